/*
 * Collects tracking lines into a report of encoded parts and uploads the parts.
 * sigtrack_report_new starts a report with one open part; report_part_append encodes lines into
 * the current part, finalizes it at its line limit and opens the next. sigtrack_report_close
 * finalizes a last part that holds lines, then runs one transfer per finalized part with
 * sigtrack_send_report_part as its callback, which finds its part through state->report. The parts
 * form an owned, null-terminated array in which only the last may be open. Sizes measured at
 * closing become the estimates for the next report.
 */
#include "reporting/tracking/sigtrack_report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "host/host_log.h"
#include "net/http_transfer.h"
#include "net/net_module.h"
#include "net/transfer_machine.h"
#include "reporting/statistics/stats_period.h"
#include "reporting/tracking/sigtrack.h"
#include "scoring/deploy_keys.h"
#include "updates/data_coder.h"
#include "updates/download_state.h"

namespace {

constexpr const char *kFacility = "TRACKING";
constexpr int kCodePartMemory = 2343;
constexpr int kCodeEncoderInit = 2344;
constexpr int kCodeEncodeRead = 2345;
constexpr int kCodeFinalize = 2346;
constexpr int kCodeEncodeWrite = 2347;
constexpr int kCodeCloseFinalize = 2348;
constexpr int kCodeAppend = 2349;
constexpr int kCodeNotFinalized = 2350;
constexpr int kCodeNoPart = 2377;
constexpr int kCodeRequest = 2378;
constexpr int kCodeRefused = 2379;
constexpr int kCodeCompletion = 2381;
constexpr int kCodeConnection = 2382;
constexpr int kCodeUploadFailed = 2383;
constexpr int kCodeSent = 2384;
constexpr int kCodeInstallId = 2385;
constexpr size_t kResponseRoom = 100;
constexpr uint32_t kEstimateMinHeaders = 100;
constexpr long kRefusedAnswer = 2;

bool tracking_key(uint8_t key[DEPLOY_KEY_SIZE]) {
    return deploy_key_get(DEPLOY_KEY_TRACKING, key);
}

// Looks the part up by its number, not its index, and gives null for a missing report or an
// unknown number. The result still belongs to the report.
report_part *find_part(const sigtrack_report *report, uint32_t number) {
    if (!report || !report->parts) return nullptr;
    for (report_part **p = report->parts; *p; ++p)
        if ((*p)->number == number) return *p;
    return nullptr;
}

size_t part_count(const sigtrack_report *report) {
    size_t n = 0;
    if (report && report->parts)
        while (report->parts[n]) ++n;
    return n;
}

}  // namespace

// Appends the separator and then one formatted value. A value too long for the buffer is cut to
// SIGTRACK_FIELD_SIZE - 1 characters and still counts as success; false means a formatting error
// or a failed append, after which the separator may already be in the builder.
bool sigtrack_add_field(vq_strbuilder *b, const char *separator, const char *format, ...) {
    char field[SIGTRACK_FIELD_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(field, sizeof field, format, args);
    va_end(args);
    if (n < 0) return false;
    // vsnprintf returns the length the full text would have had, so a result of sizeof field or
    // more means the text was cut.
    size_t length = static_cast<size_t>(n) < sizeof field ? static_cast<size_t>(n) : sizeof field - 1;
    return vq_strbuilder_append_cstr(b, separator) == 0 && vq_strbuilder_append(b, field, length) == 0;
}

void sigtrack_step_error(download_step_status *status, const char *text) {
    if (status && status->error_text && status->error_size) snprintf(status->error_text, status->error_size, "%s", text);
}

void sigtrack_set_retry(download_step_status *status, bool retry) {
    if (status) status->retry = retry ? 1 : 0;
}

// Makes an empty, open part with its own encoder. *out is null on every failure, which
// sigtrack_report_new relies on when it frees a half-built report.
int report_part_new(report_part **out, uint32_t number, uint32_t block_size, uint32_t encoded_bytes_per_part,
                    uint32_t headers_limit) {
    if (!out) return 1;
    *out = nullptr;
    auto *part = static_cast<report_part *>(calloc(1, sizeof(report_part)));
    // A fifth more than the estimate, so a part that encodes slightly worse than expected need not
    // grow its text.
    const size_t room = static_cast<size_t>(1.2 * static_cast<double>(encoded_bytes_per_part));
    if (part) part->text = vq_strbuilder_new(nullptr, room);
    if (!part || !part->text) {
        log_message(HOST_LOG_CRIT, kFacility, kCodePartMemory, "Failed to allocate memory for new report part");
        free(part);
        return 1;
    }
    uint8_t key[DEPLOY_KEY_SIZE];
    // The coder functions return 1 for success, while the functions of this module return 0.
    // Mixing the two up would turn failures into successes.
    const bool made = tracking_key(key) && data_encoder_new(&part->encoder, key, block_size) == 1;
    memset(key, 0, sizeof key);
    if (!made) {
        log_message(HOST_LOG_ERR, kFacility, kCodeEncoderInit,
                    "Fingerprint tracking report encoding initialization error");
        vq_strbuilder_free(part->text);
        free(part);
        return 1;
    }
    part->number = number;
    part->headers_limit = headers_limit;
    *out = part;
    return 0;
}

void report_part_free(report_part *part) {
    if (!part) return;
    data_coder_free(part->encoder);
    vq_strbuilder_free(part->text);
    free(part);
}

// Frees the parts up to the terminating null, so the array must stay terminated even while it is
// being grown. report->current points at one of these parts and is not freed separately.
void sigtrack_report_free(sigtrack_report *report) {
    if (!report) return;
    if (report->parts)
        for (report_part **p = report->parts; *p; ++p) report_part_free(*p);
    free(report->parts);
    free(report);
}

// Sizes the first part from the settings in force and the averages of earlier reports. Without
// settings the line limit is 0, and report_part_append then finalizes each part after a single
// line.
int sigtrack_report_new(sigtrack_state *state, sigtrack_report **out) {
    if (!out) return 1;
    *out = nullptr;
    if (!state) return 1;
    auto *report = static_cast<sigtrack_report *>(calloc(1, sizeof(sigtrack_report)));
    if (!report) {
        log_message(HOST_LOG_CRIT, kFacility, kCodePartMemory, "Failed to allocate memory for new report part");
        return 1;
    }
    // The current configuration may be replaced under this lock, so the one value needed is copied
    // out and the pointer is not kept.
    vq_mutex_lock(&state->input_lock);
    const uint32_t headers = state->current_config ? state->current_config->headers_per_part : 0;
    vq_mutex_unlock(&state->input_lock);
    report->headers_per_part = headers;
    // With 1000 lines per part, an average of 280 bytes and a ratio of 0.6 this gives 280000 plain
    // and about 168000 encoded bytes; report_part_new then reserves about 201600.
    report->plain_bytes_per_part = headers * state->average_line_length.load();
    report->encoded_bytes_per_part =
        static_cast<uint32_t>(static_cast<double>(report->plain_bytes_per_part) * state->encoding_ratio);
    report->start_time = vq_clock_now();
    // One slot for the first part and one for the terminating null.
    report->parts = static_cast<report_part **>(calloc(2, sizeof(report_part *)));
    if (!report->parts) {
        log_message(HOST_LOG_CRIT, kFacility, kCodePartMemory, "Failed to allocate memory for new report part");
        free(report);
        return 1;
    }
    if (report_part_new(&report->parts[0], 0, SIGTRACK_BLOCK_SIZE, report->encoded_bytes_per_part, headers) != 0) {
        // parts[0] is null here, so this releases just the array and the report.
        sigtrack_report_free(report);
        return 1;
    }
    report->current = report->parts[0];
    *out = report;
    return 0;
}

// Flushes what the encoder still holds back into the part's text. A second call returns 0 without
// touching the encoder, and no line can be added afterwards.
int report_part_finalize(report_part *part) {
    if (!part || !part->encoder) return 1;
    if (part->finalized) return 0;
    char error[200] = "";
    uint8_t *bytes = nullptr;
    size_t length = 0;
    if (data_encoder_finish(part->encoder, &bytes, &length, error, sizeof error) != 1 ||
        (length > 0 && vq_strbuilder_append(part->text, reinterpret_cast<const char *>(bytes), length) != 0)) {
        log_message(HOST_LOG_ERR, kFacility, kCodeFinalize, "encoder finalize encoding error: %s",
                    error[0] ? error : "out of memory");
        return 1;
    }
    // Set only once the closing bytes are in the text, so a part marked finalized is complete and
    // ready to upload.
    part->finalized = true;
    return 0;
}

// Adds one line to the current part; the item stays with the caller. A return of 1 does not always
// mean the line was left out: if the part is full and the next one cannot be made, the line is
// already in the finalized part.
int report_part_append(sigtrack_report *report, const sigtrack_item *item) {
    if (!report || !report->current || !item || !item->text) return 1;
    report_part *part = report->current;
    // Reached when an earlier call finalized the part but could not open a new one; current still
    // points at the full part, so the append is refused.
    if (part->finalized) {
        log_message(HOST_LOG_ERR, kFacility, kCodeAppend, "Failed to append header to report part");
        return 1;
    }
    const size_t length = strlen(item->text);
    if (data_coder_put(part->encoder, reinterpret_cast<const uint8_t *>(item->text), length) != 1) {
        log_message(HOST_LOG_ERR, kFacility, kCodeEncodeWrite, "report_part_append: vq_splenc_encode_write failed: %s",
                    "out of memory");
        log_message(HOST_LOG_ERR, kFacility, kCodeAppend, "Failed to append header to report part");
        return 1;
    }
    ++part->headers;
    part->plain_bytes += length;
    // Drains the encoder until it has nothing more ready. One line may yield no bytes or several
    // blocks, and what is held back comes out in later calls or in report_part_finalize.
    for (;;) {
        char error[200] = "";
        uint8_t *bytes = nullptr;
        size_t n = 0;
        if (data_encoder_next(part->encoder, &bytes, &n, error, sizeof error) != 1 ||
            (n > 0 && vq_strbuilder_append(part->text, reinterpret_cast<const char *>(bytes), n) != 0)) {
            log_message(HOST_LOG_ERR, kFacility, kCodeEncodeRead, "vq_splenc_encode_read failed (%s)",
                        error[0] ? error : "out of memory");
            log_message(HOST_LOG_ERR, kFacility, kCodeAppend, "Failed to append header to report part");
            return 1;
        }
        if (n == 0) break;
    }
    // The line that reaches the limit still belongs to this part: with a limit of 500, the 500th
    // line closes part 0 and opens part 1.
    if (part->headers >= part->headers_limit && report_part_finalize(part) != 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeAppend, "Failed to append header to report part");
        return 1;
    }
    if (!part->finalized) return 0;
    const size_t count = part_count(report);
    for (size_t i = 0; i < count; ++i) {
        // A new part may follow only finalized ones; sigtrack_report_finalized_parts stops
        // counting at the first open part and would otherwise come out too low.
        if (!report->parts[i]->finalized) {
            log_message(HOST_LOG_ERR, kFacility, kCodeNotFinalized,
                        "found non finalized part (num = %d) while appending to report", static_cast<int>(i));
            return 1;
        }
    }
    // Room for the existing parts, the new one and the terminating null: growing from one part to
    // two takes 3 slots.
    auto **grown = static_cast<report_part **>(realloc(report->parts, (count + 2) * sizeof(report_part *)));
    if (!grown) {
        log_message(HOST_LOG_CRIT, kFacility, kCodePartMemory, "Failed to allocate memory for new report part");
        return 1;
    }
    // Stored at once, because realloc may have released the old array. The null written next keeps
    // the list terminated if report_part_new fails.
    report->parts = grown;
    report->parts[count] = nullptr;
    report_part *next = nullptr;
    // The count before growing becomes the new part's number, so numbers match positions in the
    // array and start at 0.
    if (report_part_new(&next, static_cast<uint32_t>(count), SIGTRACK_BLOCK_SIZE, report->encoded_bytes_per_part,
                        report->headers_per_part) != 0)
        return 1;
    report->parts[count] = next;
    report->parts[count + 1] = nullptr;
    report->current = next;
    return 0;
}

// Counts the finalized parts from the front. Since only the last part can be open, this is the
// number that will be uploaded, and it is sent as chunks_num.
uint32_t sigtrack_report_finalized_parts(const sigtrack_report *report) {
    uint32_t n = 0;
    if (report && report->parts)
        while (report->parts[n] && report->parts[n]->finalized) ++n;
    return n;
}

// Collects the response body in the builder and returns the number of bytes taken. It returns 0
// when the append fails or when size * count would overflow.
size_t response_append_cb(char *data, size_t size, size_t count, void *builder) {
    auto *b = static_cast<vq_strbuilder *>(builder);
    if (!b || size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) return 0;
    const size_t n = size * count;
    return vq_strbuilder_append(b, data, n) == 0 ? n : 0;
}

// Writes the fields that identify the sender, and so must run first on an empty request: its first
// field has no "&" before it. On failure the builder may hold part of the fields, and the caller
// frees it.
int sigtrack_report_header(net_module *module, vq_strbuilder *out) {
    if (!out) return 1;
    cfg_pin_enter();
    const cfg_table_t *config = cfg_current();
    // Points into the configuration, so the field is formatted before the pin is left.
    const char *customer = config && config->customer_id ? config->customer_id : "";
    bool ok = sigtrack_add_field(out, "", "protocol_version=%s", SIGTRACK_PROTOCOL_VERSION) &&
              sigtrack_add_field(out, "&", "customer_id=%s", customer);
    cfg_pin_leave();
    char id[32] = "";
    if (install_id_get(id, sizeof id) != 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeInstallId, "failed to find the installation id");
        return 1;
    }
    char host[256] = "";
    // The result is not looked at: host starts out empty, so if no name is filled in, host_id is
    // sent empty and the request still goes out.
    net_local_fqdn(module, host, sizeof host);
    ok = ok && sigtrack_add_field(out, "&", "installation_id=%s", id) &&
         sigtrack_add_field(out, "&", "host_id=%s", host);
    return ok ? 0 : 1;
}

// Makes one upload attempt for the part named in the sigtrack_upload. It returns HTTP_SENT, or
// another code with the reason in the error text and the retry flag saying whether another attempt
// makes sense. Problems on this side, such as a missing part or no memory, clear that flag.
int sigtrack_send_report_part(void *user, void *, const char *user_name, const char *password,
                              download_step_status *status, uint8_t protect) {
    auto *upload = static_cast<sigtrack_upload *>(user);
    sigtrack_state *state = upload ? upload->state : nullptr;
    sigtrack_report *report = state ? state->report : nullptr;
    report_part *part = upload ? find_part(report, upload->part_number) : nullptr;
    if (!part) {
        log_message(HOST_LOG_ERR, kFacility, kCodeNoPart, "sigtrack_send_report_part: can't find part number %d",
                    upload ? static_cast<int>(upload->part_number) : -1);
        sigtrack_step_error(status, "no such report part");
        sigtrack_set_retry(status, false);
        return HTTP_FAILED;
    }
    vq_strbuilder *request = vq_strbuilder_new(nullptr, 1024);
    if (!request || sigtrack_report_header(state->network, request) != 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeRequest, "failed to initialize the HTTP connection");
        vq_strbuilder_free(request);
        sigtrack_step_error(status, "failed to initialize the HTTP connection");
        sigtrack_set_retry(status, false);
        return HTTP_FAILED;
    }
    vq_mutex_lock(&state->input_lock);
    // Copied under the lock, so that neither the formatting nor the network transfer runs while
    // scoring threads wait for it.
    const unsigned long rules_id = state->current_config ? state->current_config->rules_id : 0;
    vq_mutex_unlock(&state->input_lock);
    const uint32_t taken = report->selected + report->random;
    // The share of lines dropped: 80 selected, 10 random and 10 dropped give 10 / 100 = 0.1. A
    // report without lines gives 0 instead of dividing by zero.
    const double skip_rate =
        taken + report->dropped ? static_cast<double>(report->dropped) / (taken + report->dropped) : 0.0;

    cfg_pin_enter();
    const cfg_table_t *config = cfg_current();
    // The && chain stops at the first failed field, and a missing configuration makes ok false
    // before config is used. sequence counts from 1 while part numbers count from 0, so three
    // parts go out as 1, 2 and 3 with chunks_num 3.
    bool ok = config && sigtrack_add_field(request, "&", "rules_id=%lu", rules_id) &&
              sigtrack_add_field(request, "&", "report_serial=%u", state->report_serial) &&
              sigtrack_add_field(request, "&", "chunks_num=%u", sigtrack_report_finalized_parts(report)) &&
              sigtrack_add_field(request, "&", "sequence=%u", part->number + 1) &&
              sigtrack_add_field(request, "&", "skip_rate=%f", skip_rate) &&
              sigtrack_add_field(request, "&", "start_report_time=%lld", static_cast<long long>(report->start_time)) &&
              sigtrack_add_field(request, "&", "end_report_time=%lld", static_cast<long long>(report->end_time)) &&
              sigtrack_add_field(request, "&", "favor_analysis_over_speed=%u", config->favor_analysis);
    const bool tls = config && config->enable_ssl != 0;
    const char *host = nullptr;
    const char *path = SIGTRACK_REPORT_PATH;
    uint32_t port = 0;
    // Protected uploads have their own host, ports and path; the user name and password are passed
    // on just for those.
    if (config && protect) {
        host = config->sigtrack_host_protected;
        port = tls ? config->sigtrack_ssl_protected : config->sigtrack_port_protected;
        path = config->sigtrack_path_protected;
    } else if (config) {
        host = config->tracking_hostname;
        port = tls ? config->https_port : config->mu_port;
    }
    // A null response stands for every preparation failure at once: no configuration, a failed
    // field, no host or path, or no memory.
    vq_strbuilder *response = ok && host && path ? vq_strbuilder_new(nullptr, kResponseRoom) : nullptr;
    if (!response) {
        cfg_pin_leave();
        vq_strbuilder_free(request);
        log_message(HOST_LOG_ERR, kFacility, kCodeRequest, "failed to initialize the HTTP connection");
        sigtrack_step_error(status, "failed to initialize the HTTP connection");
        sigtrack_set_retry(status, false);
        return HTTP_FAILED;
    }
    // The form points straight at the request and the part's text without copying, so both must
    // stay unchanged until http_post_form returns.
    const http_form_part form[2] = {
        {.name = "headers", .contents = request->data, .content_type = "text/plain",
         .length = static_cast<int>(request->len)},
        {.name = "payload", .contents = part->text->data ? part->text->data : "",
         .content_type = "application/x-compress", .length = static_cast<int>(part->text->len)},
    };
    // Errors go to the caller's buffer when there is one, else to the upload's own, so
    // http_post_form has a place to write either way.
    char *error = status && status->error_text ? status->error_text : upload->error;
    const size_t error_size = status && status->error_text ? status->error_size : sizeof upload->error;
    const int rc = http_post_form(upload->transfer, host, port, path, protect ? user_name : nullptr,
                                  protect ? password : nullptr, 2, form, response_append_cb, response, error,
                                  error_size, nullptr, tls);
    // The pin is held across the whole transfer because host and path may point into the
    // configuration.
    cfg_pin_leave();
    vq_strbuilder_free(request);
    if (rc != HTTP_SENT) {
        // Only HTTP_FAILED is worth another attempt; any other unsuccessful code ends the upload
        // of this part.
        sigtrack_set_retry(status, rc == HTTP_FAILED);
        // Copied so the text is also found in the upload. The test avoids printing the buffer onto
        // itself, which snprintf does not allow.
        if (error != upload->error) snprintf(upload->error, sizeof upload->error, "%s", error);
        vq_strbuilder_free(response);
        return rc;
    }
    char *end = nullptr;
    errno = 0;
    // Just a leading number equal to kRefusedAnswer counts as a refusal: "2" fails the part, while
    // "0", an empty body or plain words count as sent. end and errno rule out a text without
    // digits and a number out of range.
    const long answer = response->data ? strtol(response->data, &end, 10) : 0;
    const bool number = response->data && end != response->data && errno == 0;
    vq_strbuilder_free(response);
    if (number && answer == kRefusedAnswer) {
        log_message(HOST_LOG_ERR, kFacility, kCodeRefused, "sigtrack_send_report_part: failure: server code = %ld",
                    answer);
        stats_counter_add(SIGTRACK_COUNTER_FAILED, 1);
        snprintf(upload->error, sizeof upload->error, "server code = %ld", answer);
        sigtrack_step_error(status, upload->error);
        sigtrack_set_retry(status, false);
        // Tells sigtrack_report_close that the failure was counted here, so it does not add it
        // again.
        upload->refused = true;
        return HTTP_FAILED;
    }
    return HTTP_SENT;
}

// Finishes and uploads the report but leaves it in state->report. It returns 1 when the last part
// cannot be finalized or no transfer can be made, and then the serial number does not move on.
// Once uploading has begun it returns 0 even if no part got through; the log and the counters
// carry those failures.
int sigtrack_report_close(sigtrack_state *state, bool protect) {
    sigtrack_report *report = state ? state->report : nullptr;
    if (!report || !report->parts) return 1;
    for (report_part **p = report->parts; *p; ++p) {
        // Skips to the first open part, which is the last one if there is any. An open part
        // without lines stays open and is therefore not uploaded.
        if ((*p)->finalized) continue;
        if ((*p)->headers > 0) {
            if (report_part_finalize(*p) != 0) {
                log_message(HOST_LOG_ERR, kFacility, kCodeCloseFinalize,
                            "sigtrack_report_close: failed to finalize last part");
                log_message(HOST_LOG_ERR, kFacility, kCodeCompletion, "Fingerprint report completion failure");
                return 1;
            }
            report->end_time = vq_clock_now();
        }
        break;
    }
    // One transfer object serves all the parts and is freed after the last of them.
    http_transfer *transfer = nullptr;
    if (!http_transfer_new_default(&transfer)) {
        log_message(HOST_LOG_ERR, kFacility, kCodeConnection, "Failed to initialize HTTP connection for tracking report");
        return 1;
    }
    uint64_t headers = 0, plain = 0, encoded = 0;
    uint32_t sent = 0;
    char last_error[200] = "";
    for (report_part **p = report->parts; *p; ++p) {
        if (!(*p)->finalized) continue;
        sigtrack_upload upload{.state = state, .transfer = transfer, .part_number = (*p)->number};
        char step_text[200] = "";
        // Fresh for each part, so neither an error text nor a retry flag carries over from the
        // part before.
        download_step_status status{.error_text = step_text, .error_size = sizeof step_text};
        int flag = 1;
        transfer_machine machine{.transfer = sigtrack_send_report_part,
                                 .user = &upload,
                                 .request = &flag,
                                 .session = &state->session,
                                 .status = &status,
                                 .protect = static_cast<uint8_t>(protect ? 1 : 0)};
        if (transfer_run(&machine) == 0) {
            ++sent;
            stats_counter_add(SIGTRACK_COUNTER_UPLOADED, 1);
        } else {
            // A refusal was counted by the callback already.
            if (!upload.refused) stats_counter_add(SIGTRACK_COUNTER_FAILED, 1);
            // Later failures overwrite earlier ones, and the text is logged only when no part was
            // sent at all.
            snprintf(last_error, sizeof last_error, "%s", step_text[0] ? step_text : upload.error);
        }
        // Parts that failed to upload are added too, because these totals measure line length and
        // encoding, not delivery.
        headers += (*p)->headers;
        plain += (*p)->plain_bytes;
        encoded += (*p)->text->len;
    }
    // One part that got through is enough for the report to be logged as sent.
    if (sent == 0)
        log_message(HOST_LOG_ERR, kFacility, kCodeUploadFailed, "Failed to upload fingerprint tracking report (%s).",
                    last_error);
    else
        log_message(HOST_LOG_INFO, kFacility, kCodeSent,
                    "Fingerprint tracking report sent (srl=%d, selected=%d, dropped=%d).",
                    static_cast<int>(state->report_serial), static_cast<int>(report->selected + report->random),
                    static_cast<int>(report->dropped));
    http_transfer_free(transfer);
    // Moves on even when the upload failed, so the next report goes out under a new number.
    ++state->report_serial;
    state->report_start = vq_clock_now();
    // Small reports are ignored so that a few unusual lines do not skew the estimates. With 1000
    // lines, 250000 plain and 150000 encoded bytes, the average becomes 250 and the ratio 0.6;
    // sigtrack_report_new uses both, and build_line uses the average.
    if (headers > kEstimateMinHeaders && plain > 0) {
        state->average_line_length.store(static_cast<uint32_t>(plain / headers));
        state->encoding_ratio = static_cast<double>(encoded) / static_cast<double>(plain);
    }
    return 0;
}
