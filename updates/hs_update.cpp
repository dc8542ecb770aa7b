// The per-source update from the network.
#include "updates/hs_update.h"

#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "host/host_boot.h"
#include "host/host_log.h"
#include "net/http_result.h"
#include "net/http_transfer.h"
#include "net/net_module.h"
#include "updates/download_ctx.h"
#include "updates/download_state.h"
#include "updates/hs_download_run.h"
#include "updates/hs_loader.h"
#include "updates/hs_local_files.h"
#include "updates/hs_local_paths.h"
#include "updates/hs_recovery.h"
#include "updates/hs_serial_list.h"
#include "updates/mu_source.h"
#include "updates/srl_set.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";
constexpr const char *kChecksumExtension = "cksum.txt";
// This text and the next are names of counters given to hs_loader_count; they are keys, not
// messages.
constexpr const char *kSerialFailed = "failed micro-update serial number downloads from network";
constexpr const char *kChecksumFailed = "failed decoding or parsing checksum file";
constexpr int64_t kWindowSeconds = 3600;

bool stop_requested(hs_loader *loader) {
    vq_mutex_lock(&loader->stop_lock);
    bool stop = loader->stop != 0;
    vq_mutex_unlock(&loader->stop_lock);
    return stop;
}

// Compares only the first 10 characters, so names that merely begin with "signatures" count too.
// The bookkeeping in download and the recovery rules compare the whole name instead.
bool is_signatures_family(const mu_source *source) {
    return strncmp(source->name, "signatures", 10) == 0;
}

// The budget limits start-up only: once initialization has finished the answer is false, whatever
// is left. hs_loader_fetch_text sets the budget to 0 after a timeout, which makes the next check
// here end the work early.
bool budget_spent(const hs_loader *loader) {
    return !hs_loader_init_finished() && loader->init_budget <= 0;
}

void set_error(char *error, size_t size, const char *text) {
    if (error && size) vq_strlcpy(error, size, text);
}

// The name becomes the first part of the request path, for example "hs1/srl_meta.txt".
const char *loader_name(const hs_loader *loader) {
    return loader->name ? loader->name : "hs1";
}

// The window of "signatures" incremental durations, and its three statistics values.
void record_incremental_duration(hs_loader *loader, int32_t seconds, int64_t now) {
    // Entries are appended as time passes, so the ones to drop are at the front. If none has
    // reached an hour and the array is full, the oldest makes room; either way there is a free
    // slot for the new entry afterwards.
    uint32_t drop = 0;
    while (drop < loader->duration_count && now - loader->durations[drop].at >= kWindowSeconds) ++drop;
    if (drop == 0 && loader->duration_count == HS_LOADER_DURATION_WINDOW) drop = 1;
    if (drop) {
        memmove(loader->durations, loader->durations + drop,
                (loader->duration_count - drop) * sizeof(hs_loader_duration));
        loader->duration_count -= drop;
    }
    loader->durations[loader->duration_count++] = {seconds, now};
    int64_t sum = 0;
    int32_t most = 0;
    // The new entry is already in the array, so the count is at least 1 and the division below
    // cannot be by zero. Durations of 2, 4 and 9 seconds give an average of 5 and a maximum of 9.
    for (uint32_t i = 0; i < loader->duration_count; ++i) {
        sum += loader->durations[i].seconds;
        if (loader->durations[i].seconds > most) most = loader->durations[i].seconds;
    }
    hs_loader_stats_set("average duration of last incremental signatures micro-update download over last hour",
                        static_cast<uint32_t>(sum / loader->duration_count));
    hs_loader_stats_set("maximum duration of last incremental signatures micro-update download over last hour",
                        static_cast<uint32_t>(most));
    hs_loader_stats_set("duration of last incremental signatures micro-update download", static_cast<uint32_t>(seconds));
}

// The pending mark stays set after the restore, so the source goes on with its old type and the
// next pass tries the switch again.
void restore_if_switching(mu_source *source) {
    if (source->type_switch == HS_TYPE_SWITCH_PENDING) hs_loader_restore_serials(source);
}

// A refused checksum download (HTTP 401, 403, 407) is a failure of the source for this pass.
int refusal(const hs_download_outcome &outcome, char *error, size_t error_size) {
    // A text the download already wrote is kept; this one only fills an empty buffer.
    if (error && error_size && !*error)
        vq_snprintf(error, error_size, "Checksum download refused (http return code: %d)", outcome.http_code);
    return HS_UPDATE_FAILED;
}

// The complete-set interval of the source before jitter, and its jitter.
void base_interval(const cfg_table_t *config, const mu_source *source, uint32_t remote_incremental,
                   uint32_t *interval, float *jitter) {
    *interval = 0;
    *jitter = 0;
    if (!config) return;
    // A source with an incremental serial on the server uses the general interval and jitter. The
    // overrides per directory are looked at only when there is none.
    if (remote_incremental != 0) {
        *interval = config->mu_interval;
        *jitter = config->mu_download_jitter;
        return;
    }
    for (uint64_t i = 0; i < config->mu_timing_override_count; ++i) {
        const cfg_timing_override &o = config->mu_timing_overrides[i];
        // The first entry whose path equals the server directory, ignoring case, decides. A jitter
        // of 0 in it means the general one. Without a match both values stay 0, and the interval
        // drawn from them is 0 as well.
        if (o.url_path && source->server_directory && strcasecmp(o.url_path, source->server_directory) == 0) {
            *interval = o.interval;
            *jitter = o.jitter != 0 ? o.jitter : config->mu_download_jitter;
            return;
        }
    }
}

// The serial of the source in the recorded current set (or the safe set when that is unreadable).
uint32_t recorded_serial(const mu_source *source) {
    // The result is 0 when neither set can be read. Unless the source has a serial in memory, the
    // caller then takes any complete serial above 0 on the server as newer.
    srl_set *set = nullptr;
    if (srl_set_new(&set) != 0) return 0;
    uint32_t serial = 0;
    if (srl_set_read_kind(SRL_SET_CURRENT, set) == 0 || srl_set_read_kind(SRL_SET_SAFE, set) == 0)
        srl_set_find(set, source->name, &serial);
    srl_set_free(set);
    return serial;
}

// Deletes the listed files of the old type except the new serial (keeping none).
bool remove_listed(const uint32_t *serials, uint32_t count, uint32_t keep_serial, const char *extension,
                   const char *label, char *error, size_t error_size) {
    // An empty list counts as done, so the caller still goes on to the checksum files.
    if (!serials || !count) return true;
    auto *rest = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t)));
    if (!rest) return false;
    uint32_t n = 0;
    // The old list may hold the very number that was just downloaded for the new type. With old
    // files 118, 119 and 120 and new serial 120, only 118 and 119 are deleted and the new file
    // survives.
    for (uint32_t i = 0; i < count; ++i)
        if (serials[i] != keep_serial) rest[n++] = serials[i];
    bool ok = hs_loader_remove_old_files(rest, n, 0, extension, label, error, error_size) == 0;
    free(rest);
    return ok;
}

// The file of the given kind through the source's machine, with the loader's bookkeeping of a
// success. Logs nothing but the one step line.
hs_download_outcome download(hs_loader *loader, http_transfer_pair *pair, mu_source *source, int index,
                             uint32_t major, uint32_t minor, char *error, size_t error_size) {
    const uint32_t serial = index == DOWNLOAD_INCREMENTAL ? minor : major;
    // Set when the incremental carries the same number as the complete file the source already
    // holds, as in the fetch right after a complete download.
    const int matching = index == DOWNLOAD_INCREMENTAL && minor == source->major_serial;
    const int64_t start = vq_clock_now();
    hs_download_outcome outcome =
        hs_download_run(loader, pair, source, DOWNLOAD_START, index, serial, matching, nullptr, error, error_size);
    // On an outcome other than success this function leaves the serials and times of the source as
    // they were, so a failed download does not look like progress.
    if (outcome.final_state != DOWNLOAD_SUCCESS) return outcome;
    const int64_t now = vq_clock_now();
    source->major_serial = major;
    source->minor_serial = minor;
    if (index == DOWNLOAD_COMPLETE) {
        // A new complete file starts a new series of incrementals, so its own time is noted and
        // the time of the last incremental is cleared.
        source->last_complete_download = now;
        source->last_incremental_download = 0;
    } else {
        source->last_incremental_download = now;
    }
    // The serial marker and the duration statistics are kept for the exact name "signatures" only,
    // not for the wider family.
    if (strcmp(source->name, "signatures") == 0) {
        hs_loader_write_serial_marker(loader, major, minor);
        if (index == DOWNLOAD_COMPLETE)
            hs_loader_stats_set("duration of last complete signatures micro-update download",
                                static_cast<uint32_t>(now - start));
        else
            record_incremental_duration(loader, static_cast<int32_t>(now - start), now);
    }
    return outcome;
}

}  // namespace

// libcurl takes a return value that differs from the number of bytes offered as an error and ends
// the transfer, so returning 0 for a non-empty chunk stops the download. The chunks are collected
// in the caller's builder, and the reason for a stop goes into the caller's error buffer where one
// is given.
size_t hs_loader_body_cb(char *data, size_t size, size_t count, void *user) {
    auto *state = static_cast<hs_body_state *>(user);
    const size_t n = size * count;
    if (!state || !state->text) return 0;
    if (n == 0) {
        set_error(state->error, state->error_size, "Received negative data length while fetching--");
        return CURL_WRITEFUNC_ERROR;
    }
    // Tested before the append, so the collected text does not grow past HS_SERIAL_LIST_MAX,
    // whatever length the server sends.
    if (state->text->len + n > HS_SERIAL_LIST_MAX) {
        set_error(state->error, state->error_size, "Serial list too long");
        return 0;
    }
    return vq_strbuilder_append(state->text, data, n) == 0 ? n : 0;
}

// Builds the pair from the pinned configuration with the short end-to-end timeout;
// hs_loader_update_source changes that for a complete signatures file. The caller owns the pair
// and frees it with http_transfer_pair_free. Without a configuration the result is 1 and *out is
// null.
int hs_loader_make_pair(hs_loader *loader, http_transfer_pair **out) {
    (void)loader;
    const cfg_table_t *c = cfg_current();
    if (!out) return 1;
    *out = nullptr;
    if (!c) return 1;
    uint32_t connect = c->mu_timeout, total = c->mu_short_end_to_end_timeout;
    hs_download_cut_timeouts(&connect, &total);
    // NTLM credentials win over basic ones when both are set. With neither, the null basic
    // credentials are passed on together with the "none" mode.
    int auth = c->proxy_ntlm_credentials ? HTTP_PROXY_AUTH_NTLM
                                         : (c->proxy_basic_credentials ? HTTP_PROXY_AUTH_BASIC : HTTP_PROXY_AUTH_NONE);
    const char *credentials = auth == HTTP_PROXY_AUTH_NTLM ? c->proxy_ntlm_credentials : c->proxy_basic_credentials;
    return http_transfer_pair_new(out, c->local_address_text, c->http_proxy_host, c->http_proxy_port, auth,
                                  credentials, version_manifest(), c->customer_id, connect, total,
                                  c->follow_http_redirections);
}

// Gets one list by name into the caller's builder and returns 0 or -1. Two effects reach beyond
// the call: after initialization a 503 answer stores the retry time in the loader, and during
// initialization a timeout empties the budget, so that budget_spent can stop the remaining work
// instead of waiting out further timeouts.
int hs_loader_fetch_text(hs_loader *loader, http_transfer_pair *pair, const char *name, vq_strbuilder *text,
                         char *error, size_t error_size, bool cache_control) {
    const cfg_table_t *c = cfg_current();
    if (!c || !c->mu_hostname || !*c->mu_hostname) {
        set_error(error, error_size, "Out of options for mu servers - will retry after timeout");
        return -1;
    }
    char path[HS_PATH_MAX];
    if (vq_snprintf(path, sizeof path, "%s/%s", loader_name(loader), name) != 0) {
        set_error(error, error_size, "Serial list path too long");
        return -1;
    }
    // Cleared so that a text from an earlier attempt is not reported as the reason for this one.
    if (error && error_size) *error = '\0';
    uint32_t retry_after = 0;
    int http_code = 0;
    hs_body_state body{text, error, error_size};
    const bool tls = c->enable_ssl != 0;
    int rc = http_pair_get_file(pair, c->mu_hostname, tls ? c->https_port : c->mu_port, path, hs_loader_header_cb,
                                &retry_after, hs_loader_body_cb, &body, error, error_size, &http_code, tls,
                                cache_control);
    if (rc == HTTP_SENT) return 0;
    if (hs_loader_init_finished()) {
        if (http_code == 503) hs_loader_set_retry_after(loader, retry_after);
    } else if (http_code == HTTP_CODE_TIMED_OUT) {
        loader->init_budget = 0;
    }
    return -1;
}

// Answers from a cached copy of the meta list and downloads it again only when its time has come,
// so several sources in a pass can share one request. Returns 1 when there is no list or the
// directory is not in it, which sends hs_loader_remote_serial to the single lists.
int hs_loader_meta_serial(hs_loader *loader, http_transfer_pair *pair, mu_source *source, int index,
                          uint32_t *serial, char *error, size_t error_size) {
    const cfg_table_t *c = cfg_current();
    const int64_t now = vq_clock_now();
    if (now >= loader->serial_list_next_fetch) {
        int64_t half = c ? c->pico_update_interval_seconds / 2 : 0;
        // Set before the request, so a failed fetch also has to wait its turn. An interval of 60
        // seconds gives 30; an interval of 1 gives 0, which is raised to 1.
        loader->serial_list_next_fetch = now + (half < 1 ? 1 : half);
        vq_strbuilder *text = vq_strbuilder_new(nullptr, 1024);
        if (!text || hs_loader_fetch_text(loader, pair, "srl_meta.txt", text, error, error_size, true) != 0) {
            vq_strbuilder_free(text);
            // The old list is not kept after a failure: until the next fetch is due, lookups find
            // nothing here and use the single lists.
            free(loader->serial_list);
            loader->serial_list = nullptr;
            loader->serial_list_length = 0;
            return 1;
        }
        // The change time moves only when the content differs. A list dropped after a failure
        // counts as changed when it comes back, as there is nothing left to compare it with.
        if (!loader->serial_list || loader->serial_list_length != text->len ||
            memcmp(loader->serial_list, text->data, text->len) != 0)
            loader->serial_list_changed = now;
        free(loader->serial_list);
        // The length is taken before the detach, which hands the buffer over to the loader.
        loader->serial_list_length = text->len;
        loader->serial_list = vq_strbuilder_detach(text);
        if (!loader->serial_list) loader->serial_list_length = 0;
    }
    if (!loader->serial_list || !source->server_directory) return 1;
    return hs_serial_list_find(loader->serial_list, loader->serial_list_length, source->server_directory, index,
                               serial)
               ? 0
               : 1;
}

// Tries the meta list first and falls back to a request for the directory's own one-number file.
// Returns 0 when a serial was found, or -1 with the reason in error.
int hs_loader_remote_serial(hs_loader *loader, http_transfer_pair *pair, mu_source *source, int index,
                            uint32_t *serial, char *error, size_t error_size) {
    if (hs_loader_meta_serial(loader, pair, source, index, serial, error, error_size) == 0) return 0;
    if (error && error_size) *error = '\0';
    // Checked only at this point, so a serial found in the meta list is still used after the
    // budget has run out; just the extra request is saved.
    if (budget_spent(loader)) {
        set_error(error, error_size, "The initialization time is spent");
        return -1;
    }
    char name[HS_PATH_MAX];
    vq_snprintf(name, sizeof name, "%s/%s", source->server_directory ? source->server_directory : "",
                index == DOWNLOAD_INCREMENTAL ? "srl_incremental.txt" : "srl_complete.txt");
    vq_strbuilder *body = vq_strbuilder_new(nullptr, 1024);
    // The transfer gets a buffer of its own, because the message below quotes its text and error
    // cannot be both the source and the target of the formatting.
    char transfer_error[512] = "";
    int rc = body ? hs_loader_fetch_text(loader, pair, name, body, transfer_error, sizeof transfer_error, true) : -1;
    if (rc != 0) {
        if (error && error_size) vq_snprintf(error, error_size, "Could not fetch serial %s [%s]", name, transfer_error);
        vq_strbuilder_free(body);
        return -1;
    }
    const char *text = body->data ? body->data : "";
    uint32_t value = 0;
    // Tested before the parse, so that an error page is reported as a missing file and not as a
    // malformed number.
    if (hs_serial_text_missing(text, body->len)) {
        set_error(error, error_size, "File not found on server");
        rc = -1;
    } else if (!hs_serial_text_parse(text, body->len, &value)) {
        if (error && error_size) vq_snprintf(error, error_size, "Malformed/truncated serial number '%s'", text);
        rc = -1;
    } else if (serial) {
        *serial = value;
    }
    vq_strbuilder_free(body);
    return rc;
}

namespace {

// Runs download for one file and turns its final state into a result. The optional outputs get
// their defaults first, so they are valid on each return path. A refusal is reported apart from
// the result, because it also ends as failed, yet hs_loader_update_source must neither count nor
// retry it.
int fetch_file(hs_loader *loader, http_transfer_pair *pair, mu_source *source, int index, uint32_t major,
               uint32_t minor, char *error, size_t error_size, int *checksum_failed, int *http_code, bool *refused) {
    if (refused) *refused = false;
    if (checksum_failed) *checksum_failed = 0;
    if (http_code) *http_code = 0;
    const bool incremental = index == DOWNLOAD_INCREMENTAL;
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Updating %s with %s file %u.%u from network",
                source->name, incremental ? "incremental" : "complete", major, minor);
    hs_download_outcome outcome = download(loader, pair, source, index, major, minor, error, error_size);
    if (http_code) *http_code = outcome.http_code;
    if (outcome.final_state == DOWNLOAD_SIGNALED) return HS_UPDATE_SIGNALLED;
    // Without this step the loop in hs_loader_update_source would ask for the same serial again.
    // Failures that end in other states leave minor_serial alone, so that the file can be tried
    // once more.
    if (incremental &&
        (outcome.final_state == DOWNLOAD_INTERNAL_ERROR_WAIT || outcome.final_state == DOWNLOAD_MU_DISCARD)) {
        // The file is passed over: the next pass goes on with the serial after it.
        source->minor_serial = minor;
        log_message(HOST_LOG_ERR, kFacility, 2209, "Could not update %s from network (%s).", source->name,
                    error ? error : "");
    }
    if (outcome.final_state == DOWNLOAD_CHECKSUM_FILE_ERROR && checksum_failed) *checksum_failed = 1;
    if (outcome.final_state == DOWNLOAD_INVALID_SESSION_WAIT) {
        if (refused) *refused = true;
        return refusal(outcome, error, error_size);
    }
    return outcome.step_result;
}

}  // namespace

// The form for callers that need no separate word on a refusal; they see it as HS_UPDATE_FAILED.
int hs_loader_fetch_file(hs_loader *loader, http_transfer_pair *pair, mu_source *source, int index, uint32_t major,
                         uint32_t minor, char *error, size_t error_size, int *checksum_failed, int *http_code) {
    return fetch_file(loader, pair, source, index, major, minor, error, error_size, checksum_failed, http_code,
                      nullptr);
}

// Compares the configured type with the directory the source uses now and, if they differ or force
// is set, moves the source to the configured one. Nothing is downloaded here: a switch is only
// marked as pending, and the next hs_loader_update_source carries it out.
int hs_loader_check_signature_type(hs_loader *loader, int force) {
    (void)loader;
    mu_source *source = mu_source_find("signatures");
    if (!source) {
        log_message(HOST_LOG_ERR, kFacility, 2200, "Cannot find the \"signatures\" source");
        return 1;
    }
    const cfg_table_t *c = cfg_current();
    const char *configured = c && c->mu_signature_type ? c->mu_signature_type : "";
    if (!force && source->server_directory && strcmp(configured, source->server_directory) == 0) return 0;
    srl_set *set = nullptr;
    if (srl_set_new(&set) == 0) {
        // Pending is set only when the recorded set can be read and names another type. Otherwise,
        // as on a forced call with an unchanged type, the directory is simply set.
        if (srl_set_read_kind(SRL_SET_CURRENT, set) == 0 && strcmp(set->signature_type, configured) != 0)
            source->type_switch = HS_TYPE_SWITCH_PENDING;
        srl_set_free(set);
    }
    // The copy is made before the old text is freed, so running out of memory leaves the source
    // with the directory it had.
    if (char *copy = vq_strdup(configured)) {
        free(source->server_directory);
        source->server_directory = copy;
    }
    return 0;
}

// Undoes the in-memory part of a type switch from the recorded current set: both serials and the
// directory. The source is not changed unless the set can be read and lists it.
int hs_loader_restore_serials(mu_source *source) {
    srl_set *set = nullptr;
    if (!source || srl_set_new(&set) != 0) return 1;
    if (srl_set_read_kind(SRL_SET_CURRENT, set) != 0) {
        srl_set_free(set);
        log_message(HOST_LOG_ERR, kFacility, 2198, "Failed to read current serials from disk");
        return 1;
    }
    const srl_entry *entry = nullptr;
    for (uint32_t i = 0; i < set->capacity && !entry; ++i)
        if (set->slots[i] && strcmp(set->slots[i]->name, source->name) == 0) entry = set->slots[i];
    if (!entry) {
        srl_set_free(set);
        log_message(HOST_LOG_ERR, kFacility, 2199, "Could not find source %s in current serial state file",
                    source->name);
        return 1;
    }
    // The entry points into the set, so its values are copied out before the set is freed.
    source->major_serial = entry->major;
    source->minor_serial = entry->minor;
    // The old type's directory comes back with its serials.
    if (set->signature_type[0])
        if (char *copy = vq_strdup(set->signature_type)) {
            free(source->server_directory);
            source->server_directory = copy;
        }
    srl_set_free(set);
    return 0;
}

// Runs one pass for one source: it gets the remote serials, applies the recovery rules, fetches a
// newer complete file if the interval allows, then the incrementals one by one, and finally
// removes old files. HS_UPDATE_OK also covers a pass that had nothing to fetch or skipped the
// download. After the first two checks each return goes through finish, directly or by way of
// leave, so that the two serial lists are freed.
int hs_loader_update_source(hs_loader *loader, mu_source *source, char *error, size_t error_size) {
    if (!loader || !source) return HS_UPDATE_FAILED;
    if (error && error_size) *error = '\0';
    if (stop_requested(loader)) return HS_UPDATE_SIGNALLED;
    uint32_t *old_files = nullptr, old_count = 0, *old_sums = nullptr, old_sum_count = 0;
    auto finish = [&](int result) {
        free(old_files);
        free(old_sums);
        return result;
    };
    const cfg_table_t *c = cfg_current();
    if (c && c->enable_micro_updates) {
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Getting serial numbers for source %s",
                    source->name);
        if (source->type_switch == HS_TYPE_SWITCH_PENDING) {
            // A failed attempt brought the old type's directory back; every attempt is at the
            // configured type.
            if (c->mu_signature_type && (!source->server_directory ||
                                         strcmp(source->server_directory, c->mu_signature_type) != 0))
                if (char *copy = vq_strdup(c->mu_signature_type)) {
                    free(source->server_directory);
                    source->server_directory = copy;
                }
            log_message(HOST_LOG_INFO, kFacility, 2201, "Switching to signature type %s",
                        source->server_directory ? source->server_directory : "");
            char listing[512];
            // Listed now, before a file of the new type arrives, so that the old files can be told
            // from the new one afterwards.
            if (get_local_serials(loader, source->extension, &old_files, &old_count, listing, sizeof listing) != 0) {
                log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                            "Failed to read the serials of the files on disk.");
                // Without this list nothing can be picked for deletion, so the end of the pass
                // closes the switch without removing files.
                source->type_switch = HS_TYPE_SWITCH_UNLISTED;
            }
            if (source->checksum_files &&
                get_local_serials(loader, kChecksumExtension, &old_sums, &old_sum_count, listing, sizeof listing) != 0) {
                log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                            "Failed to read the serials of the checksum files on disk.");
                source->type_switch = HS_TYPE_SWITCH_UNLISTED;
            }
            // Serials of two types cannot be compared: with the old type at 5000 and the new one
            // at 120, the old number would block the download. Zeroing the serials and the times
            // and asking for a new interval makes the complete file due at once.
            source->major_serial = source->minor_serial = 0;
            source->last_complete_download = source->last_incremental_download = 0;
            source->complete_interval = -1;
        }
        http_transfer_pair *pair = nullptr;
        if (hs_loader_make_pair(loader, &pair) != 0) {
            set_error(error, error_size, "Failed to initialize the download manager");
            restore_if_switching(source);
            return finish(HS_UPDATE_FAILED);
        }
        // Used once the pair exists. The restore acts only while a type switch is pending, so
        // ordinary updates keep their serials whichever flag is passed.
        auto leave = [&](int result, bool restore) {
            http_transfer_pair_free(pair);
            if (restore) restore_if_switching(source);
            return finish(result);
        };
        uint32_t remote_complete = 0, remote_incremental = 0;
        // Without a complete serial there is nothing to compare, so the pass fails. A missing
        // incremental serial further down is tolerated and counts as 0.
        if (hs_loader_remote_serial(loader, pair, source, DOWNLOAD_COMPLETE, &remote_complete, error, error_size) != 0) {
            hs_loader_count(kSerialFailed, 1);
            return leave(HS_UPDATE_FAILED, true);
        }
        // The recorded serial is the old type's while a switch is pending: the new type starts at 0.
        const uint32_t recorded =
            source->type_switch == HS_TYPE_SWITCH_PENDING ? 0 : recorded_serial(source);
        c = cfg_current();
        // The network step moves timers and rewrites the safe and unsafe sets, so it stands last
        // in the condition and runs only for a source that takes part while recovery is on.
        if (c && !c->mu_disable_crash_recovery && hs_recovery_applies(source) &&
            hs_recovery_network_step(source, remote_complete)) {
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                        "Skipping %s download from network as this file is tagged as unsafe (%d.%s)", source->name,
                        static_cast<int>(remote_complete), source->extension);
            return leave(HS_UPDATE_OK, true);
        }
        if (hs_loader_remote_serial(loader, pair, source, DOWNLOAD_INCREMENTAL, &remote_incremental, error,
                                    error_size) != 0)
            remote_incremental = 0;
        // A failed lookup of the incremental serial leaves a text behind, which must not be
        // reported as the reason for a later failure.
        if (error && error_size) *error = '\0';
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                    "Latest serial number for source %s: %u.%u current serial number: %u.%u", source->name,
                    remote_complete, remote_incremental, source->major_serial, source->minor_serial);

        uint32_t interval = 0;
        float jitter = 0;
        base_interval(cfg_current(), source, remote_incremental, &interval, &jitter);
        // An interval is drawn when none is set (-1) or when the configured base has changed.
        // Otherwise the earlier draw stays, so the due time does not jump from pass to pass.
        if (source->complete_interval == -1 || source->base_interval != interval) {
            const double r = net_random();
            // An r of 0 gives the full jitter downwards, 0.5 gives none and 1 gives it upwards.
            // With an interval of 300, a jitter of 0.2 and r = 0.75, j is 0.1 and the result is
            // 330 seconds.
            const float j = static_cast<float>((2.0 * r - 1.0) * static_cast<double>(jitter));
            const double drawn = (1.0 + static_cast<double>(j)) * static_cast<double>(interval);
            // A jitter above 1 can make the product negative. It becomes 0 then, because -1 is the
            // mark for drawing again.
            source->complete_interval = drawn < 0 ? 0 : static_cast<int64_t>(drawn);
            if (source->complete_interval > 0)
                log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                            "Download interval for '%s' (%s) complete set to %d seconds", source->name,
                            source->server_directory ? source->server_directory : "",
                            static_cast<int>(source->complete_interval));
            source->base_interval = interval;
        }

        const int64_t now = vq_clock_now();
        // With no serial in memory the recorded one is used, so with 1200 recorded and 1200 on the
        // server the complete file is not fetched again.
        const uint32_t local = source->major_serial ? source->major_serial : recorded;
        // A last download time of 0 means none yet and lets the download go ahead. With an
        // interval of 330 the source still waits after 330 seconds and is free after 331.
        const bool interval_running =
            source->last_complete_download && source->complete_interval >= now - source->last_complete_download;
        if (!interval_running && remote_complete > local) {
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Updating %s to complete serial %u.%u from network",
                        source->name, remote_complete, remote_incremental);
            c = cfg_current();
            // A complete file of the signatures family gets the plain end-to-end timeout in place
            // of the short one the pair was made with. Only the connect timeout is handed over for
            // cutting; the total stays as configured.
            if (is_signatures_family(source) && c) {
                uint32_t connect = c->mu_timeout, total = c->mu_end_to_end_timeout;
                hs_download_cut_timeouts(&connect, nullptr);
                http_set_timeouts(pair->second, connect, total);
            }
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Updating %s with %s file %u.%u from network",
                        source->name, "complete", remote_complete, remote_complete);
            hs_download_outcome outcome = download(loader, pair, source, DOWNLOAD_COMPLETE, remote_complete,
                                                   remote_complete, error, error_size);
            if (outcome.final_state == DOWNLOAD_SIGNALED) {
                log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Failed to update %s: %s", source->name,
                            error ? error : "");
                return leave(HS_UPDATE_SIGNALLED, true);
            }
            int result = outcome.step_result;
            if (outcome.final_state == DOWNLOAD_INVALID_SESSION_WAIT) {
                // Refused: no further request for this source in this pass, and no counter moves.
                refusal(outcome, error, error_size);
                return leave(HS_UPDATE_FAILED, true);
            }
            // A result of -1 is a failure and is counted, -2 ends the pass quietly as done, and
            // other values go back to the caller as they are.
            if (result == -1) {
                hs_loader_count(mu_kind_counter(source->kind, true, false), 1);
                if (source->kind == MU_KIND_SIGNATURE && outcome.final_state == DOWNLOAD_CHECKSUM_FILE_ERROR)
                    hs_loader_count(kChecksumFailed, 1);
                if (!budget_spent(loader))
                    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Failed to update %s: %s",
                                source->name, error ? error : "");
                return leave(HS_UPDATE_FAILED, true);
            }
            if (result == -2) return leave(HS_UPDATE_OK, true);
            if (result != 0) {
                log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Failed to update %s: %s", source->name,
                            error ? error : "");
                return leave(result, true);
            }
            // Asks for a new draw in the next pass, so each complete download is followed by a
            // fresh jitter.
            source->complete_interval = -1;
            // The incremental with the same number as the complete file is fetched too, once the
            // server's incrementals have reached it. With complete 1200 and incremental 1205,
            // number 1200 comes here and the loop below goes on with 1201 to 1205. An ordinary
            // failure here is only logged, and the pass continues.
            if (remote_incremental >= remote_complete) {
                c = cfg_current();
                if (c) {
                    // Back to the short timeout for the incrementals, since the complete download
                    // may have run with the other one.
                    uint32_t connect = c->mu_timeout, total = c->mu_short_end_to_end_timeout;
                    hs_download_cut_timeouts(&connect, &total);
                    http_set_timeouts(pair->second, connect, total);
                }
                int cks = 0, code = 0;
                bool refused = false;
                int rc = fetch_file(loader, pair, source, DOWNLOAD_INCREMENTAL, remote_complete, remote_complete,
                                    error, error_size, &cks, &code, &refused);
                log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                            rc == 0 ? "hs_loader_update_source: successfully loaded incremental matching complete %d"
                                    : "hs_loader_update_source: failed to load incremental matching complete %d",
                            static_cast<int>(remote_incremental));
                // No restore on this path or the next: the source already holds the serials of the
                // complete file just downloaded.
                if (rc == HS_UPDATE_SIGNALLED) return leave(HS_UPDATE_SIGNALLED, false);
                if (refused || (rc == -1 && budget_spent(loader))) return leave(HS_UPDATE_FAILED, false);
            }
            log_message(HOST_LOG_INFO, kFacility, 2202, "Successful %s download from network (new serial %u.%u).",
                        source->name, source->major_serial, source->minor_serial);
            hs_loader_count(mu_kind_counter(source->kind, true, true), 1);
            hs_recovery_new_file(source);
        }

        // Incrementals belong to a complete file, so a source with major serial 0 fetches none.
        if (source->major_serial != 0 && source->minor_serial < remote_incremental) {
            uint32_t failures = 0;
            // A success moves minor_serial forward by one, and so does a file that fetch_file
            // passes over. After another failure the next round asks for the same number again.
            // The third failure in a row ends the loop; a success sets the count back to 0.
            while (source->minor_serial < remote_incremental) {
                const uint32_t next = source->minor_serial + 1;
                log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                            "Updating %s to incremental serial %u.%u from network", source->name, source->major_serial,
                            next);
                int cks = 0, code = 0;
                bool refused = false;
                int rc = fetch_file(loader, pair, source, DOWNLOAD_INCREMENTAL, source->major_serial, next, error,
                                    error_size, &cks, &code, &refused);
                // Refused: no further request for this source in this pass, and no counter moves.
                if (refused) return leave(HS_UPDATE_FAILED, true);
                bool stop = false;
                if (rc == 0) {
                    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                                "Successful %s incremental download from network (new serial %u.%u).", source->name,
                                source->major_serial, source->minor_serial);
                    hs_loader_count(mu_incremental_counter(true), 1);
                    failures = 0;
                    continue;
                }
                if (rc == -1) {
                    hs_loader_count(mu_incremental_counter(false), 1);
                    if (cks) hs_loader_count(kChecksumFailed, 1);
                    ++failures;
                    if (budget_spent(loader)) return leave(HS_UPDATE_FAILED, true);
                    // For the signatures family a 404 ends the loop at once while last_download is
                    // 0; in other cases it takes three failures.
                    stop = (is_signatures_family(source) && code == 404 && loader->last_download == 0) ||
                           failures >= 3;
                } else if (rc == -2) {
                    return leave(HS_UPDATE_OK, true);
                } else {
                    stop = true;
                }
                if (!stop) continue;
                http_transfer_pair_free(pair);
                pair = nullptr;
                restore_if_switching(source);
                if (is_signatures_family(source) && code == 404 && (loader->last_download == 0 || failures >= 3)) {
                    log_message(HOST_LOG_INFO, kFacility, 2203,
                                "Stale %s incremental %u.%u because of http return code: 404, will retry complete.",
                                source->name, source->major_serial, next);
                    // With the time cleared, the interval no longer holds the complete file back,
                    // so the next pass can take a newer one as soon as the server has it.
                    source->last_complete_download = 0;
                    source->complete_interval = -1;
                    return finish(HS_UPDATE_STALE);
                }
                return finish(rc);
            }
            log_message(HOST_LOG_INFO, kFacility, 2204,
                        "Successful %s incremental download from network (new serial %u.%u).", source->name,
                        source->major_serial, source->minor_serial);
            // Reached only when no incremental is left to fetch; the branch below covers a source
            // that had none to fetch in the first place.
            source->caught_up = 1;
        } else if (source->major_serial != 0) {
            source->caught_up = 1;
        }
        http_transfer_pair_free(pair);
    }

    char prune_error[512] = "";
    if (source->type_switch == HS_TYPE_SWITCH_PENDING) {
        // The checksum files are deleted only if the old data files could be removed. Both lists
        // date from before the download, so a file with a number not in them is not touched.
        if (remove_listed(old_files, old_count, source->major_serial, source->extension, source->name, prune_error,
                          sizeof prune_error) &&
            source->checksum_files)
            remove_listed(old_sums, old_sum_count, source->major_serial, kChecksumExtension, "checksum", prune_error,
                          sizeof prune_error);
        source->type_switch = HS_TYPE_SWITCH_NONE;
        c = cfg_current();
        log_message(HOST_LOG_INFO, kFacility, 2205, "Successful switch to signature type %s",
                    c && c->mu_signature_type ? c->mu_signature_type : "");
    } else if (source->type_switch == HS_TYPE_SWITCH_UNLISTED) {
        source->type_switch = HS_TYPE_SWITCH_NONE;
        c = cfg_current();
        log_message(HOST_LOG_INFO, kFacility, 2206, "Successful switch to signature type %s",
                    c && c->mu_signature_type ? c->mu_signature_type : "");
    } else if (hs_loader_prune_files(loader, source, prune_error, sizeof prune_error) != 0 && !loader->first_run) {
        // Only a warning, because the result of the update does not depend on the clean-up. During
        // the loader's first run it is not logged.
        log_message(HOST_LOG_WARNING, kFacility, 2207, "Can not remove old %s files (%s).", source->name, prune_error);
    }
    // Refreshed after the last use of c and before the type check, which then sees a newly
    // configured signature type and marks the switch for the next pass.
    cfg_pin_refresh();
    if (hs_loader_check_signature_type(loader, 0) != 0)
        log_message(HOST_LOG_ERR, kFacility, 2208, "Failed to check for a \"signature type\" update");
    return finish(HS_UPDATE_OK);
}

// Updates the sources one after the other; a failure of one does not stop the others unless the
// start-up budget is spent. Returns 1 only when a stop was requested, and then without writing the
// current set.
int hs_loader_update_all(hs_loader *loader) {
    if (!loader) return 0;
    for (uint32_t i = 0; i < loader->source_count; ++i) {
        mu_source *source = loader->sources[i];
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Updating source %s (%u of %u sources total)",
                    source->name, i, loader->source_count);
        char error[512] = "";
        int rc = hs_loader_update_source(loader, source, error, sizeof error);
        if (rc == HS_UPDATE_OK) {
            source->state = 1;
        } else if (rc == HS_UPDATE_SIGNALLED) {
            return 1;
        } else if (rc == HS_UPDATE_STALE) {
            // A stale source keeps the state it had: it is neither updated nor failed until the
            // complete file has been tried again.
            continue;
        } else {
            source->state = 0;
            log_message(HOST_LOG_ERR, kFacility, 2209, "Could not update %s from %s (%s).", source->name, "network",
                        error);
            // The sources after this one are not tried and keep their state.
            if (budget_spent(loader)) break;
        }
    }
    const cfg_table_t *c = cfg_current();
    // Not written when initialization ran out of time, so a pass that was cut short does not
    // replace the recorded set.
    if (c && c->enable_micro_updates && (hs_loader_init_finished() || loader->init_budget > 0) &&
        hs_loader_write_current_set() != 0)
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Failed to write the current serial state file to disk");
    return 0;
}
