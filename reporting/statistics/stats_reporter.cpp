/*
 * Runs the background thread that closes each statistics period, logs its summary and uploads its
 * report. stats_init sets up the host id, cipher, network and accounting, then starts
 * stats_thread, which waits for stats_set_loader_context to hand over a transfer context. A cycle
 * folds the counters, builds the texts, resets the period and sends the report with transfer_run,
 * which gets upload_cb and through it stats_upload. stats_acf_apply receives automatic
 * configuration on the side. The stop flag and the context in g_reporter have a lock each;
 * stats_shutdown joins the thread before it tears down what the thread uses.
 */
#include "reporting/statistics/stats_reporter.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config/cfe_params.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_aes.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_regex.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_sha1.h"
#include "foundation/vq_strbuf.h"
#include "foundation/vq_string.h"
#include "foundation/vq_thread.h"
#include "host/host_boot.h"
#include "host/host_log.h"
#include "net/http_result.h"
#include "net/http_transfer.h"
#include "net/net_module.h"
#include "net/transfer_machine.h"
#include "reporting/statistics/stats_period.h"
#include "reporting/statistics/stats_report.h"
#include "scoring/bootstrap.h"
#include "scoring/deploy_keys.h"
#include "updates/download_state.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

namespace {

constexpr const char *kFacility = "STATS";
constexpr const char *kModuleName = "vqstats";
constexpr const char *kAcfSource = "auto configuration";
constexpr const char *kVersionPrefix = "VQRL FullVersion ";
constexpr size_t kHostNameSize = 256;
constexpr size_t kErrorSize = 512;
// Step of each polling wait here, and so roughly the longest a sleeping thread takes to notice a
// stop.
constexpr int kStepMs = 10;

constexpr int kCodeNoHost = 2084;
constexpr int kCodeSendFailed = 2085;
constexpr int kCodeNotReceived = 2086;
constexpr int kCodeVersionNotify = 2087;
constexpr int kCodeSubmissionFailed = 2083;
constexpr int kCodeSleeping = 2107;
constexpr int kCodeSleepModified = 2108;
constexpr int kCodeAcfListener = 2116;
constexpr int kCodeUnknownHost = 2118;
constexpr int kCodeInitialized = 2119;
constexpr int kCodeCustomerNone = 2124;
constexpr int kCodeCipher = 2125;
constexpr int kCodeThread = 2126;
constexpr int kCodeShuttingDown = 2127;
constexpr int kCodeAcfRemove = 2128;
constexpr int kCodeNoNetwork = 2848;

// State of the one reporter. host_id is heap memory freed in stats_shutdown.
struct reporter {
    char *host_id;
    vq_thread thread;
    // A plain bool, so it is read and written only under stop_lock once the thread runs.
    bool stop;
    vq_mutex stop_lock;
    // context holds nothing usable until this is true; both are guarded by handover_lock.
    bool has_context;
    stats_transfer_ctx context;
    vq_mutex handover_lock;
    mu_listener_handle acf_listener;
    vq_aes cipher;
    // cipher may be used only while this is true; otherwise the report inputs get a null cipher
    // and no report can be built.
    bool cipher_ready;
    net_module *net;
    // Lives here and not in the cycle, so transfer_run gets the same session for every report.
    update_session session;
};

reporter g_reporter;

// What one upload of the transfer machine carries.
struct upload_job {
    const char *report;
    // Set by stats_upload when an answer lacks the expected phrase. It is not cleared between
    // attempts, so one such answer is enough for the error at the end of the cycle.
    bool not_received;
};

bool stop_requested() {
    vq_mutex_lock(&g_reporter.stop_lock);
    bool stop = g_reporter.stop;
    vq_mutex_unlock(&g_reporter.stop_lock);
    return stop;
}

void sleep_step() {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
}

// Sleeps ms in short steps; false when the stop flag cut it short.
bool sleep_unless_stopped(int64_t ms) {
    // Counts steps, not real time: 1000 ms is 100 steps and 25 ms is 3. For ms of 0 or less it
    // only tests the flag. The last test catches a stop that came during the final step.
    for (int64_t slept = 0; slept < ms; slept += kStepMs) {
        if (stop_requested()) return false;
        sleep_step();
    }
    return !stop_requested();
}

const cfg_table_t *config() {
    return cfg_current();
}

// False as well when there is no configuration.
bool reporting_on() {
    const cfg_table_t *c = config();
    return c && c->report_statistics;
}

// The version text of the manifest line, without its protocol prefix.
const char *version_text() {
    const char *line = version_manifest();
    if (!line) return "";
    // "VQRL FullVersion 8.1" gives "8.1". A line without the prefix is returned whole, and a
    // missing one as an empty string. The result points into the manifest line and is not to be
    // freed.
    size_t n = strlen(kVersionPrefix);
    return strncmp(line, kVersionPrefix, n) == 0 ? line + n : line;
}

bool matches(const vq_regex *regex, const char *text) {
    vq_string subject{text, strlen(text)};
    return vq_regex_match(regex, &subject, 0, 0, nullptr, nullptr, nullptr);
}

void version_notifications(const cfg_table_t *c) {
    // A missing application name is matched as an empty text, so a rule whose pattern accepts an
    // empty text still applies.
    const char *application = engine_info_lookup("application name");
    if (!application) application = "";
    const char *version = version_text();
    for (uint32_t i = 0; i < c->version_rule_count; ++i) {
        const version_notify_rule &rule = c->version_rules[i];
        // A rule needs a message and a match on both patterns. Rules are independent: each one
        // that matches logs its own line.
        if (!rule.message || !matches(rule.application_re, application) || !matches(rule.version_re, version))
            continue;
        // The message holds at most one "%s"; it is substituted here so the rule is never a format.
        std::string text = rule.message;
        size_t at = text.find("%s");
        if (at != std::string::npos) text.replace(at, 2, version);
        log_message(static_cast<int>(rule.severity), rule.facility ? rule.facility : kFacility,
                    kCodeVersionNotify, "%s", text.c_str());
    }
}

void free_source_list(char **names, char **extensions, uint32_t *majors, uint32_t *minors) {
    // Names and extensions end with a null pointer; the two number arrays have no end mark and run
    // parallel to names. Any of the four may be null.
    for (size_t i = 0; names && names[i]; ++i) free(names[i]);
    for (size_t i = 0; extensions && extensions[i]; ++i) free(extensions[i]);
    free(names);
    free(extensions);
    free(majors);
    free(minors);
}

// Protected upload needs the switch and also a host and a path for it. With one of them missing
// the choice falls back to the ordinary host instead of failing.
bool protection_choice(const cfg_table_t *c) {
    bool on = c->enable_protected_upload;
    bool targets = c->stats_host_protected && *c->stats_host_protected && c->stats_path_protected &&
                   *c->stats_path_protected;
    if (on && !targets)
        log_message(HOST_LOG_DEBUG, "CORE", HOST_LOG_CODE_DEBUG, "disabling vqstats protection");
    bool protect = on && targets;
    log_message(HOST_LOG_DEBUG, "CORE", HOST_LOG_CODE_DEBUG, "vqstats protection: %d", protect ? 1 : 0);
    return protect;
}

// Fits stats_upload to the callback of the transfer machine: user is the upload_job and request
// the transfer context, both set in stats_report_cycle.
int upload_cb(void *user, void *request, const char *name, const char *password, download_step_status *status,
              uint8_t protect) {
    auto *job = static_cast<upload_job *>(user);
    return stats_upload(job->report, static_cast<const stats_transfer_ctx *>(request), name, password, status,
                        &job->not_received, protect != 0);
}

// Returns the number of bytes taken, or 0 when the builder could not grow, so a failed append does
// not pass for a full one.
size_t collect(char *data, size_t size, size_t count, void *user) {
    size_t n = size * count;
    return vq_strbuilder_append(static_cast<vq_strbuilder *>(user), data, n) == 0 ? n : 0;
}

const mu_listener_ops kAcfOps{.receive = stats_acf_apply};

}  // namespace

double stats_sleep_factor(double jitter, double r) {
    return 1.0 + static_cast<float>(jitter * (2 * r - 1));
}

// Fractions of a second are dropped: an interval of 90 with factor 1.25 is 112.5 and gives 112.
uint32_t stats_sleep_seconds(double interval_seconds, double factor) {
    double seconds = interval_seconds * factor;
    // A jitter above 1 could make the sleep negative; it never drops below one second.
    if (!(seconds >= 1)) return 1;
    // Converting a double too large for uint32_t is undefined, so the value is capped first.
    if (seconds >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(seconds);
}

// Copies the context, so the caller's object need not outlive the call. The thread takes its own
// copy once, when it first sees has_context; a later call does not change what it works with. A
// null context is ignored and leaves the thread waiting.
void stats_set_loader_context(const stats_transfer_ctx *ctx) {
    if (!ctx) return;
    vq_mutex_lock(&g_reporter.handover_lock);
    g_reporter.context = *ctx;
    g_reporter.has_context = true;
    vq_mutex_unlock(&g_reporter.handover_lock);
}

int stats_acf_apply(void *, const char *, int index, const char *data, size_t length, char *error,
                    size_t error_size) {
    // Only the whole file, index 0, is accepted. On failure the result is 1 and the reason goes to
    // error when the caller gave a buffer.
    if (index != 0) {
        if (error && error_size) vq_strlcpy(error, error_size, "Incremental updates not supported");
        return 1;
    }
    // cfe_apply_acf reads a terminated text; the file may hold any bytes.
    std::string text(data ? data : "", data ? length : 0);
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "New auto-configuration %s", text.c_str());
    // No further pin is taken here: the loader's own refresh picks the new configuration up.
    if (cfe_apply_acf(text.c_str()) == CFE_FAILED) {
        if (error && error_size) vq_strlcpy(error, error_size, "Could not apply automatic configuration");
        return 1;
    }
    return 0;
}

// Makes one attempt and leaves repeats to the transfer machine through status->retry, which is 1
// only when http_request returned HTTP_FAILED. Failures before the request set it to 0 because
// nothing about them would change on a second try within the cycle.
int stats_upload(const char *report, const stats_transfer_ctx *ctx, const char *user, const char *password,
                 download_step_status *status, bool *not_received, bool protect) {
    if (!stats_accounting_enabled() || !report) {
        if (status) status->retry = 0;
        return HTTP_FAILED;
    }
    const cfg_table_t *c = config();
    if (!c) {
        if (status) status->retry = 0;
        return HTTP_FAILED;
    }
    uint32_t connect_timeout = c->mu_timeout;
    uint32_t total_timeout = c->mu_short_end_to_end_timeout;
    // A context that is not yet initialised replaces both configured timeouts by its budget. With
    // timeouts 30 and 120 and a budget of 20, both become 20; a negative budget counts as 0.
    if (ctx && !ctx->initialised) {
        uint32_t budget = ctx->budget > 0 ? static_cast<uint32_t>(ctx->budget) : 0;
        connect_timeout = total_timeout = budget;
    }
    int proxy_auth = HTTP_PROXY_AUTH_NONE;
    const char *proxy_credentials = nullptr;
    // NTLM credentials win when both kinds are set; empty strings count as not set.
    if (c->proxy_ntlm_credentials && *c->proxy_ntlm_credentials) {
        proxy_auth = HTTP_PROXY_AUTH_NTLM;
        proxy_credentials = c->proxy_ntlm_credentials;
    } else if (c->proxy_basic_credentials && *c->proxy_basic_credentials) {
        proxy_auth = HTTP_PROXY_AUTH_BASIC;
        proxy_credentials = c->proxy_basic_credentials;
    }
    http_transfer *transfer = nullptr;
    if (http_transfer_new(&transfer, c->local_address_text, c->http_proxy_host, c->http_proxy_port,
                          proxy_auth, proxy_credentials, version_manifest(), c->customer_id, connect_timeout,
                          total_timeout, c->follow_http_redirections) != 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeSubmissionFailed, "Stats submission failed.");
        if (status) status->retry = 0;
        return HTTP_FAILED;
    }
    const char *host;
    uint32_t port;
    std::string path;
    // The protected target has its own host, path and pair of ports. In both cases enable_ssl
    // selects the port, and it is also passed to the request, so the two agree.
    if (protect) {
        host = c->stats_host_protected;
        port = c->enable_ssl ? c->stats_ssl_protected : c->stats_port_protected;
        path = c->stats_path_protected ? c->stats_path_protected : "";
    } else {
        host = c->mu_hostname;
        port = c->enable_ssl ? c->https_port : c->mu_port;
        path = kModuleName;
    }
    // Added for both targets: the ordinary path is "vqstats/".
    path += "/";
    vq_strbuilder *response = vq_strbuilder_new(nullptr, 0);
    char error[kErrorSize] = "";
    int rc = response ? http_request(transfer, host ? host : "", port, path.c_str(), user, password, report,
                                     0, false, nullptr, nullptr, collect, response, error, sizeof error,
                                     nullptr, c->enable_ssl != 0, false, false)
                      : static_cast<int>(HTTP_FAILED);
    // Without a response buffer no request is made. rc is then HTTP_FAILED, so this text reaches
    // the status and a retry is allowed.
    if (!response) vq_strlcpy(error, sizeof error, "out of memory");
    if (rc != HTTP_SENT) {
        if (status) {
            if (status->error_text && status->error_size)
                vq_strlcpy(status->error_text, status->error_size, error);
            status->retry = rc == HTTP_FAILED ? 1 : 0;
        }
    } else {
        // The body is copied by length, so zero bytes in the answer do not cut the search short.
        // An answer without the phrase still returns HTTP_SENT: the report counts as sent and is
        // not repeated, and only the flag tells the caller.
        std::string body(response->data, response->len);
        if (body.find("Thank You!") == std::string::npos && not_received) *not_received = true;
    }
    http_transfer_free(transfer);
    vq_strbuilder_free(response);
    return rc;
}

// Runs on the stats thread. It closes the period even when report_statistics is off; only the
// building and upload of the report are then left out, so the summary still appears.
void stats_report_cycle(stats_transfer_ctx *ctx) {
    if (!stats_accounting_enabled()) return;
    const cfg_table_t *c = config();
    if (!c) return;
    bool protect = protection_choice(c);
    // Returns before the fold, so nothing is lost: the counts stay, the serial does not move and
    // the next cycle covers the longer time. No summary is logged either.
    if (!protect && (!c->mu_hostname || !*c->mu_hostname)) {
        log_message(HOST_LOG_ERR, kFacility, kCodeNoHost, "Could not send statistics report (%s)",
                    "no valid uri is set to report stats");
        return;
    }
    char **names = nullptr, **extensions = nullptr;
    uint32_t *majors = nullptr, *minors = nullptr;
    mu_source_list(&names, &extensions, &majors, &minors);
    size_t count = 0;
    while (names && names[count]) ++count;
    // The entries borrow their names from the list, which is why both are freed only after the
    // report is built. If this allocation fails, the texts simply have no source lines.
    stats_source_serial *sources =
        count ? static_cast<stats_source_serial *>(calloc(count, sizeof *sources)) : nullptr;
    if (!sources) count = 0;
    for (size_t i = 0; i < count; ++i) sources[i] = {names[i], majors[i], minors[i]};
    // inputs may point into this array, so it has to live until the report is built.
    char install_id[32];
    stats_report_inputs inputs{
        .host_id = g_reporter.host_id ? g_reporter.host_id : "",
        .clean_shutdown = get_clean_shutdown(),
        .installation_id = install_id_get(install_id, sizeof install_id) == 0 ? install_id : nullptr,
        .sources = sources,
        .source_count = count,
        .cipher = g_reporter.cipher_ready ? &g_reporter.cipher : nullptr,
    };

    // The fold takes period_lock itself and so has to come before stats_period_read_begin, which
    // keeps that lock.
    stats_period_fold();
    const stats_period *period = stats_period_read_begin();
    // Copied now because the reset below clears it; the next period then gets serial + 1.
    uint32_t serial = period->serial;
    version_notifications(c);
    // The first period, serial 1, gets no summary.
    if (serial > 1) stats_log_summary(period, &inputs);
    vq_strbuilder *report = c->report_statistics ? stats_build_report(period, &inputs) : nullptr;
    stats_period_read_end();
    // The period is reset whether or not a report was built, and before the upload. A slow
    // transfer therefore does not hold the lock, and the counts of a report that fails to arrive
    // are not added to the next one.
    stats_period_reset();
    stats_period_set_serial(serial + 1);
    free(sources);
    free_source_list(names, extensions, majors, minors);
    if (!report) return;

    char error[kErrorSize] = "";
    download_step_status status{.error_text = error, .error_size = sizeof error};
    upload_job job{report->data, false};
    // Stands in for a missing context. Being marked as initialised, it makes stats_upload use the
    // configured timeouts.
    stats_transfer_ctx none{1, 0};
    transfer_machine machine{
        .transfer = upload_cb,
        .user = &job,
        .request = ctx ? ctx : &none,
        .session = &g_reporter.session,
        .status = &status,
        .protect = static_cast<uint8_t>(protect ? 1 : 0),
    };
    int rc = transfer_run(&machine);
    // The error is logged only when the machine marked the failure as fatal.
    if (rc != 0 && status.fatal)
        log_message(HOST_LOG_ERR, kFacility, kCodeSendFailed, "Could not send statistics report (%s)", error);
    if (job.not_received)
        log_message(HOST_LOG_ERR, kFacility, kCodeNotReceived,
                    "Stats were not received correctly by Velquin. Check configuration.");
    vq_strbuilder_free(report);
}

// Life of the thread: wait for the context, send a first report, then repeat sleep and cycle until
// stopped, and send a last one. It holds a configuration pin throughout and moves to the current
// configuration only at cfg_pin_refresh, so settings do not change in the middle of a cycle.
unsigned stats_thread(void *) {
    cfg_pin_enter();
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "First stats report pending init.");
    stats_transfer_ctx ctx{};
    bool have = false;
    for (;;) {
        vq_mutex_lock(&g_reporter.handover_lock);
        have = g_reporter.has_context;
        if (have) ctx = g_reporter.context;
        vq_mutex_unlock(&g_reporter.handover_lock);
        // have is tested first, so a context handed over before a stop is remembered for the check
        // below. A stop without any context skips every report.
        if (have || stop_requested()) break;
        sleep_step();
    }
    if (have && !stop_requested()) {
        cfg_pin_refresh();
        if (reporting_on()) {
            auto started = std::chrono::steady_clock::now();
            // A random part of the window, so that hosts started together do not all report at
            // once. A window of 60 and a draw of 0.25 give 15000 ms.
            int64_t wait_ms = static_cast<int64_t>(net_random() * config()->initial_report_window * 1000.0);
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                        "Waiting %d ms to upload first stats report.", static_cast<int>(wait_ms));
            // A stop only shortens this wait; the first report is still made.
            sleep_unless_stopped(wait_ms);
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Sending initial stats report.");
            stats_report_cycle(&ctx);
            // Set only after the first cycle, because that cycle reports the value found at start.
            set_clean_shutdown(1);
            auto spent =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
            ctx.budget = ctx.budget > spent.count() ? ctx.budget - spent.count() : 0;
        }
        const cfg_table_t *c = config();
        // The setting is in minutes and is turned into seconds; without a configuration the thread
        // wakes after 60 seconds.
        double interval = c ? c->stats_report_interval * 60.0 : 60.0;
        while (!stop_requested()) {
            c = config();
            double factor = stats_sleep_factor(c ? c->report_upload_jitter : 0, net_random());
            uint32_t n = stats_sleep_seconds(interval, factor);
            log_message(HOST_LOG_INFO, kFacility, kCodeSleeping, "Sleeping for %u secs", n);
            for (uint32_t slept = 0; slept < n; ++slept) {
                // Refreshing every second lets a new setting act during a long sleep. The table is
                // fetched again afterwards, since the refresh may have replaced it.
                cfg_pin_refresh();
                c = config();
                double now = c ? c->stats_report_interval * 60.0 : interval;
                // Only a shorter interval changes a sleep under way; a longer one waits until the
                // cycle is done. The same factor is kept and the seconds already slept still
                // count: going from 3600 to 600 with factor 1 after 100 seconds leaves 500. If
                // more than the new length has passed, the sleep ends after one more second.
                if (now != interval && now < interval) {
                    interval = now;
                    n = stats_sleep_seconds(now, factor);
                    log_message(HOST_LOG_INFO, kFacility, kCodeSleepModified,
                                "Sleeping for %u secs (sleep time modified)", n);
                }
                if (!sleep_unless_stopped(1000)) break;
            }
            // Once the loader has finished its start, the budget no longer applies and uploads use
            // the configured timeouts. Until then the cycles below are skipped and the counts go
            // on collecting in the same period.
            if (!ctx.initialised && hs_loader_init_finished()) ctx = {1, 0};
            if (stop_requested()) break;
            if (ctx.initialised) stats_report_cycle(&ctx);
            c = config();
            if (c) interval = c->stats_report_interval * 60.0;
        }
    }
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                "Stats thread signalled. Exiting background loop.");
    // Takes in the newest configuration, so the last report follows the current report_statistics
    // setting.
    cfg_pin_refresh();
    if (have && reporting_on() && ctx.initialised) {
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Sending final stats report.");
        stats_report_cycle(&ctx);
    }
    cfg_pin_leave();
    return 0;
}

// Failures are logged and do not end the start: without a cipher, for example, messages are still
// counted and summaries logged, but each report fails at its encryption step.
void stats_init(const char *arguments) {
    // Clears the whole record, so it must come before the locks are initialised and before
    // anything is stored in it.
    g_reporter = reporter{};
    vq_mutex_init(&g_reporter.stop_lock);
    vq_mutex_init(&g_reporter.handover_lock);
    mu_add_source(kAcfSource, "acf", "acf", 3, nullptr, nullptr, nullptr);
    if (mu_add_listener(kAcfSource, &kAcfOps, nullptr, &g_reporter.acf_listener) != 0)
        log_message(HOST_LOG_ERR, kFacility, kCodeAcfListener,
                    "Could not receive automatic configuration updates");
    g_reporter.net = net_subsystem_start(arguments);
    if (!g_reporter.net)
        log_message(HOST_LOG_CRIT, kFacility, kCodeNoNetwork, "Could not initialize micro-update module");
    char host[kHostNameSize] = "";
    net_local_fqdn(g_reporter.net, host, sizeof host);
    if (strcmp(host, "unknown") == 0)
        log_message(HOST_LOG_WARNING, kFacility, kCodeUnknownHost,
                    "Could not determine hostname, using a host identifier of \"unknown\"");
    const cfg_table_t *c = config();
    bool anonymize = c && c->anonymize_statistics;
    // Either way host_id becomes a heap string owned by the reporter; with anonymize_statistics on
    // it is the SHA-1 of the name in hex.
    g_reporter.host_id = anonymize ? vq_sha1_hex(host, strlen(host)) : strdup(host);
    if (c) {
        std::string text = "Statistics initialized. Current settings:\n";
        text += "\tWill collect statistics every " + std::to_string(c->stats_report_interval) + " minutes\n";
        text += std::string("\tWill ") + (c->report_statistics ? "" : "not ") +
                "report statistics to micro-updates host\n";
        if (anonymize) text += "\twill anonymize host information when reporting statistics";
        text += "\texclude from statistics reports = ";
        if (c->exclude_proxy_auth) text += "proxy auth";
        if (c->exclude_proxy_auth && c->exclude_whitelist) text += ",";
        if (c->exclude_whitelist) text += "whitelist";
        log_message(HOST_LOG_INFO, kFacility, kCodeInitialized, "%s", text.c_str());
        if (c->report_statistics && c->customer_id && strcmp(c->customer_id, "none") == 0)
            log_message(HOST_LOG_WARNING, kFacility, kCodeCustomerNone,
                        "Statistics reporting is enabled but \"customer id\" is set to \"none\"; please set "
                        "\"customer id\" to your feedback address");
    }
    uint8_t key[DEPLOY_KEY_SIZE];
    uint8_t iv[16] = {};
    // The cipher is initialised only when the key was obtained, and it is ready only when both
    // steps succeed.
    g_reporter.cipher_ready =
        deploy_key_get(DEPLOY_KEY_STATS_REPORT, key) &&
        vq_aes_init(&g_reporter.cipher, VQ_AES_CBC, VQ_AES_ENCRYPT, key, VQ_AES_256, iv) == 0;
    memset(key, 0, sizeof key);
    if (!g_reporter.cipher_ready)
        log_message(HOST_LOG_ERR, kFacility, kCodeCipher,
                    "Could not initialize encryption, expect problems reporting statistics");
    // Comes before the thread is created, because a cycle returns at once while accounting is off.
    stats_accounting_start();
    if (vq_thread_create(&g_reporter.thread, stats_thread, nullptr) != 0)
        log_message(HOST_LOG_ERR, kFacility, kCodeThread,
                    "Could not start background statistics thread, will not log or report statistics");
}

// Blocks until the thread has ended, which includes a last report and its upload when one is due.
// The order of the steps matters and is explained at each.
void stats_shutdown() {
    cfg_pin_enter();
    log_message(HOST_LOG_INFO, kFacility, kCodeShuttingDown,
                "Shutting down, stopping background stats reporting.");
    hs_loader_stop_counting();
    // Done before the accounting check, so the listener is taken off even when accounting is not
    // on.
    if (mu_remove_listener(g_reporter.acf_listener) != 0)
        log_message(HOST_LOG_ERR, kFacility, kCodeAcfRemove,
                    "Could not stop receiving automatic configuration updates");
    g_reporter.acf_listener = {};
    if (!stats_accounting_enabled()) {
        cfg_pin_leave();
        return;
    }
    // Ends the setting of counters but leaves accounting enabled, which the last cycle and its
    // upload both check.
    stats_accounting_stopping();
    vq_mutex_lock(&g_reporter.stop_lock);
    g_reporter.stop = true;
    vq_mutex_unlock(&g_reporter.stop_lock);
    // The thread still uses the locks, the cipher, the host id, the period and the network for its
    // last report. Everything below frees one of these and must stay after the join.
    vq_thread_join(&g_reporter.thread);
    stats_accounting_stop();
    if (g_reporter.cipher_ready) vq_aes_clear(&g_reporter.cipher);
    g_reporter.cipher_ready = false;
    vq_mutex_destroy(&g_reporter.stop_lock);
    vq_mutex_destroy(&g_reporter.handover_lock);
    free(g_reporter.host_id);
    g_reporter.host_id = nullptr;
    // Stopped only when the start succeeded, to keep the two calls paired.
    if (g_reporter.net) net_subsystem_stop();
    g_reporter.net = nullptr;
    cfg_pin_leave();
}
