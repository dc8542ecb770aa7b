/*
 * Fetches the tracking settings from the update service and turns them into the limits and skip
 * rules that reports follow. sigtrack_settings_download posts the request through the transfer
 * machine, sigtrack_settings_parse checks the answer and stores it in the state, and
 * sigtrack_settings_apply sets the switches and builds a pending configuration from it. That one
 * is copied into the current configuration when no report is in progress, so a running report
 * keeps its limits. The input lock covers the switches and the exchange of the current
 * configuration, but not the building of the pending one.
 */
#include "reporting/tracking/sigtrack_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cfg_parse.h"
#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"
#include "net/http_transfer.h"
#include "net/transfer_machine.h"
#include "reporting/tracking/ipstats.h"
#include "reporting/tracking/sigfile.h"
#include "reporting/tracking/sigtrack.h"
#include "reporting/tracking/sigtrack_report.h"
#include "reporting/tracking/sigtrack_select.h"
#include "updates/download_state.h"

namespace {

constexpr const char *kFacility = "TRACKING";
constexpr size_t kResponseRoom = 1000;
const char *value_of(const vq_kvlist *list, const char *name) {
    const char *value = nullptr;
    if (vq_kvlist_get(list, name, &value) != 0) return nullptr;
    return value;
}

// The value of a required name that the checks have passed (0 when absent).
uint32_t number(const vq_kvlist *list, const char *name) {
    // Stays 0 when the text cannot be read, since sigtrack_read_u32 writes its result on success
    // alone.
    uint32_t v = 0;
    sigtrack_read_u32(value_of(list, name), &v, false);
    return v;
}

// Limits repeated messages about bad answers; it does not move last_warning_time itself, so
// several messages of one round can pass.
bool warning_due(const sigtrack_state *state, int64_t now) {
    return now - state->last_warning_time >= SIGTRACK_WARNING_INTERVAL;
}

// The active configuration goes before the deployment key. The caller keeps the configuration
// pinned while config is in use.
uint32_t ipstats_post_size(const sigtrack_state *state, const cfg_table_t *config) {
    if (state->current_config) return state->current_config->max_ipstats_post_size;
    return config ? config->max_ipstats_post_size : 0;
}

uint32_t bytes_per_line(const sigtrack_state *state) {
    return static_cast<uint32_t>(static_cast<double>(state->average_line_length.load()) *
                                 state->encoding_ratio);
}

// Rule files belong to the manager of the global state, so they are handed back to it and not
// freed here.
void release_file(sigfile *file) {
    if (file) sigfile_manager_release(sigtrack_state_get()->rule_files, file);
}

// Also takes rules that were filled in part: they start zeroed, and null files are skipped.
void free_rules(sigtrack_skiprules *rules) {
    if (!rules) return;
    release_file(rules->exclusion);
    release_file(rules->inclusion);
    release_file(rules->shrinking);
    free(rules->categories);
    free(rules);
}

struct RuleFile {
    const char *name;
    uint32_t type;
    // A pointer to member lets the update and the copy run one loop over the three files, so a new
    // kind of rule file needs a row in the table and its member.
    sigfile *sigtrack_skiprules::*field;
    int parse_code;
    const char *parse_text;  // the kind named by the parse failure
    int copy_code;
    const char *copy_text;
};

constexpr RuleFile kRuleFiles[] = {
    {"exclude_signatures_url", SIGFILE_EXCLUSION, &sigtrack_skiprules::exclusion, 2365, "exclusion", 2359,
     "Failed to copy exclusion sigfile"},
    {"include_signatures_url", SIGFILE_INCLUSION, &sigtrack_skiprules::inclusion, 2366, "inclusion", 2360,
     "Failed to copy inclusion sigfile"},
    {"shrink_signatures_url", SIGFILE_SHRINKING, &sigtrack_skiprules::shrinking, 2367, "shrinking", 2361,
     "Failed to copy shrinking sigfile"},
};

}  // namespace

// Lowers the line limit to what the bandwidth carries in one interval. With 1 megabit, 300 seconds
// and 400 bytes per line: 131072 bytes a second, 39321600 bytes in all, 98304 lines. A negative
// bandwidth sets no bound, while 0 allows no lines.
uint32_t sigtrack_bandwidth_bound(uint32_t max_headers, double megabits, uint32_t interval,
                                  uint32_t bytes_per_line) {
    const double per_second = megabits * 1024.0 * 1024.0 * 0.125;
    // The cut to 31 bits keeps the product with a 32-bit interval below within 64 signed bits.
    const auto bandwidth = static_cast<int64_t>(per_second > 2147483647.0 ? 2147483647.0 : per_second);
    if (bandwidth < 0 || bytes_per_line == 0) return max_headers;
    const int64_t lines = bandwidth * static_cast<int64_t>(interval) / static_cast<int64_t>(bytes_per_line);
    return lines < static_cast<int64_t>(max_headers) ? static_cast<uint32_t>(lines) : max_headers;
}

// A missing or empty value is no error and leaves *out alone, as does a failed read, so the
// caller's default stands.
int sigtrack_settings_get_u32(const vq_kvlist *list, const char *name, uint32_t *out) {
    const char *value = value_of(list, name);
    if (!value || !*value || !out) return 0;
    uint32_t v = 0;
    const int rc = sigtrack_read_u32(value, &v, true);
    if (rc == 0) *out = v;
    return rc;
}

// Frees what the connection holds but not the struct itself, which sigtrack_settings_download
// keeps on its stack. The members are nulled so that no stale pointer is left in it.
void sigtrack_connection_free(sigtrack_connection *connection) {
    if (!connection) return;
    http_transfer_free(connection->transfer);
    vq_strbuilder_free(connection->response);
    connection->transfer = nullptr;
    connection->response = nullptr;
}

// Posts one settings request for the transfer machine and gathers the answer in
// connection->response. Failures while the request is being put together are marked as not to be
// retried; a failed transfer is marked for another try.
int sigtrack_settings_request_cb(void *user, void *, const char *user_name, const char *password,
                                 download_step_status *status, uint8_t protect) {
    auto *request = static_cast<sigtrack_settings_request *>(user);
    sigtrack_state *state = request ? request->state : nullptr;
    sigtrack_connection *connection = request ? request->connection : nullptr;
    // Left null when the state or the connection is missing, so the one test below covers bad user
    // data as well as lack of memory.
    vq_strbuilder *text = state && connection ? vq_strbuilder_new(nullptr, 512) : nullptr;
    if (!text || sigtrack_report_header(state->network, text) != 0) {
        log_message(HOST_LOG_ERR, kFacility, 2386, "failed to initialize the HTTP connection");
        vq_strbuilder_free(text);
        sigtrack_step_error(status, "failed to initialize the HTTP connection");
        sigtrack_set_retry(status, false);
        return HTTP_FAILED;
    }
    int throughput = 0;
    const int64_t elapsed = vq_clock_now() - state->report_start;
    // Lines per second since the report began, in whole numbers: 900 selected, 50 random and 50
    // dropped in 100 seconds give 10. Without a report, or within its first second, 0 is sent and
    // no division takes place.
    if (state->report && state->report_start != 0 && elapsed > 0) {
        const uint64_t lines =
            static_cast<uint64_t>(state->report->selected) + state->report->random + state->report->dropped;
        throughput = static_cast<int>(lines / static_cast<uint64_t>(elapsed));
    }
    if (!sigtrack_add_field(text, "&", "avg_throughput=%d", throughput)) {
        vq_strbuilder_free(text);
        sigtrack_step_error(status, "out of memory");
        sigtrack_set_retry(status, false);
        return HTTP_FAILED;
    }
    // The host, path and port come from the pinned configuration, and the pin is held until
    // http_request returns because it is given those strings directly.
    cfg_pin_enter();
    const cfg_table_t *config = cfg_current();
    const bool tls = config && config->enable_ssl != 0;
    const char *host = !config   ? nullptr
                       : protect ? config->sigtrack_host_protected
                                 : config->tracking_hostname;
    const char *path = !config   ? nullptr
                       : protect ? config->sigtrack_update_path_protected
                                 : SIGTRACK_UPDATE_PATH;
    const uint32_t port = !config   ? 0
                          : protect ? (tls ? config->sigtrack_ssl_protected : config->sigtrack_port_protected)
                                    : (tls ? config->https_port : config->mu_port);
    char own_error[200] = "";
    // Errors go straight into the step status when it has a buffer, else into a local one, so
    // http_request has somewhere to write in both cases.
    char *error = status && status->error_text ? status->error_text : own_error;
    const size_t error_size = status && status->error_text ? status->error_size : sizeof own_error;
    int rc = HTTP_FAILED;
    if (host && *host && path) {
        // Emptied before each attempt; otherwise a retry would append its answer to the remains of
        // the earlier one and the parser would read both.
        vq_strbuilder_reset(connection->response);
        rc = http_request(connection->transfer, host, port, path, protect ? user_name : nullptr,
                          protect ? password : nullptr, text->data, static_cast<uint32_t>(text->len), true,
                          nullptr, nullptr, response_append_cb, connection->response, error, error_size,
                          nullptr, tls, false, false);
    } else {
        vq_snprintf(error, error_size, "No valid uri for sigtrack update");
    }
    cfg_pin_leave();
    vq_strbuilder_free(text);
    if (rc == HTTP_FAILED) sigtrack_set_retry(status, true);
    // sigtrack_settings_download makes both names point to the same buffer, and formatting a
    // buffer into itself is undefined, so the copy is made just when they differ.
    if (error != request->error) vq_snprintf(request->error, sizeof request->error, "%s", error);
    return rc;
}

// Tells whether one number of the answer is present and in range: 0 when it is, else 1. Text
// without digits reads as 0 and so passes wherever 0 is allowed.
int sigtrack_settings_check_number(sigtrack_state *state, const vq_kvlist *list, const char *name,
                                   uint32_t minimum, bool zero_allowed) {
    const int64_t now = vq_clock_now();
    const char *value = value_of(list, name);
    if (!value) {
        if (warning_due(state, now))
            log_message(HOST_LOG_ERR, kFacility, 2388,
                        "Missing %s parameter in tracking update server response.", name);
        return 1;
    }
    uint32_t v = 0;
    if (sigtrack_read_u32(value, &v, false) == 0 && (v >= minimum || (v == 0 && zero_allowed))) return 0;
    if (warning_due(state, now))
        log_message(HOST_LOG_ERR, kFacility, 2389, "%s must be >=%ld (bad value=%s)", name,
                    static_cast<long>(minimum), value);
    return 1;
}

// Takes an answer as a whole or not at all: the state's former settings stay in place until every
// check has passed, and a refused list is freed here.
int sigtrack_settings_parse(sigtrack_state *state, sigtrack_connection *connection) {
    vq_kvlist *list = vq_kvlist_new();
    const char *text = connection && connection->response && connection->response->data
                           ? connection->response->data
                           : nullptr;
    if (!list || !text || vq_kvlist_parse(list, text) != 0) {
        log_message(HOST_LOG_ERR, kFacility, 2390, "Failed to parse fingerprint tracking update.");
        vq_kvlist_free(list);
        return 1;
    }
    struct Check {
        const char *name;
        uint32_t minimum;
        bool zero_allowed;
    };
    // Where zero is allowed, it passes beside the values from the minimum up: an update interval
    // of 0 or 20 is accepted, one of 10 is refused. A report interval of 0 is refused, as its row
    // does not allow it.
    static constexpr Check kChecks[] = {
        {"enable_sigtrack", 0, true},
        {"enable_ipstats", 0, true},
        {"interval_between_updates_seconds", 20, true},
        {"max_post_size_bytes", 5000, false},
        {"interval_between_reports_seconds", 20, false},
        {"max_header_count_per_report", 1, false},
        {"rules_id", 0, true},
        {"interval_between_ipstats_reports_seconds", 20, true},
        {"min_ip_frequency", 1, false},
    };
    bool accepted = true;
    for (const Check &c : kChecks)
        if (sigtrack_settings_check_number(state, list, c.name, c.minimum, c.zero_allowed) != 0) {
            accepted = false;
            // Stops at the first bad name, so one answer logs one detailed message.
            break;
        }
    // "reset_now" has no range, but an answer without it must not be half applied.
    const int64_t now = vq_clock_now();
    if (accepted && !value_of(list, "reset_now")) {
        if (warning_due(state, now))
            log_message(HOST_LOG_ERR, kFacility, 2388,
                        "Missing %s parameter in tracking update server response.", "reset_now");
        accepted = false;
    }
    if (accepted) {
        // The state takes over the new list, which must not be freed on this path.
        vq_kvlist_free(state->settings);
        state->settings = list;
        return 0;
    }
    if (warning_due(state, now)) {
        log_message(HOST_LOG_ERR, kFacility, 2391, "Malformed fingerprint tracking settings update.");
        // Set after the detailed message and this summary, so both appear together and later
        // rounds then stay quiet for the warning interval.
        state->last_warning_time = now;
    }
    vq_kvlist_free(list);
    return 1;
}

// Copies the switches and intervals from the stored settings into the state;
// sigtrack_settings_apply calls it under the input lock. It works from top to bottom, so when a
// name is missing the values before it have already taken effect. *reset is written on success
// alone.
int sigtrack_settings_read_switches(sigtrack_state *state, uint32_t *reset) {
    const vq_kvlist *list = state ? state->settings : nullptr;
    if (!list) return 1;
    // The key's values are copied out so that the pin need not be held during the logging and
    // resets below.
    cfg_pin_enter();
    const cfg_table_t *config = cfg_current();
    const bool tracking_key = config && config->enable_fingerprint_tracking;
    const bool ipstats_key = config && config->enable_ip_statistics;
    const uint32_t key_post_size = config ? config->max_ipstats_post_size : 0;
    cfg_pin_leave();
    int rc = 0;
    // Sets rc through the captured reference, which is why the early returns after it yield 1.
    auto missing = [&](int code, const char *name) {
        log_message(HOST_LOG_ERR, kFacility, code, "missing %s parameter in update server response", name);
        rc = 1;
    };
    const char *tracking = value_of(list, "enable_sigtrack");
    if (!tracking) {
        missing(2397, "enable_sigtrack");
        return rc;
    }
    uint32_t v = 0;
    sigtrack_read_u32(tracking, &v, false);
    // The service can turn tracking on only where the deployment key permits it; otherwise the
    // switch is 0 whatever the answer says.
    state->tracking_switch.store(tracking_key ? v : 0, std::memory_order_release);

    const char *ipstats = value_of(list, "enable_ipstats");
    if (!ipstats) {
        missing(2398, "enable_ipstats");
        return rc;
    }
    v = 0;
    sigtrack_read_u32(ipstats, &v, false);
    const uint32_t next = ipstats_key ? v : 0;
    const uint32_t previous = state->ipstats_switch.load(std::memory_order_acquire);
    // The statistics start afresh on each change of the value, not just between off and on; a
    // repeated value leaves the collected data alone.
    if (next != previous) {
        const uint32_t post_size =
            state->current_config ? state->current_config->max_ipstats_post_size : key_post_size;
        ipstats_reset(state->ipstats, post_size);
        if (previous && !next) log_message(HOST_LOG_INFO, kFacility, 2399, "IP Statistics is turned off.");
        if (!previous && next) log_message(HOST_LOG_INFO, kFacility, 2400, "IP Statistics is turned on.");
    }
    // Stored after the reset with release order, so a thread that loads the new value with acquire
    // order also sees the reset statistics.
    state->ipstats_switch.store(next, std::memory_order_release);

    // These three are optional at this point: a missing one keeps the earlier value and is not an
    // error.
    if (value_of(list, "interval_between_ipstats_reports_seconds"))
        state->ipstats_interval = number(list, "interval_between_ipstats_reports_seconds");
    if (value_of(list, "min_ip_frequency"))
        ipstats_set_min_frequency(state->ipstats, number(list, "min_ip_frequency"));
    if (value_of(list, "rules_id")) ipstats_set_rules_id(state->ipstats, number(list, "rules_id"));

    if (!value_of(list, "interval_between_updates_seconds")) {
        missing(2401, "interval_between_updates_seconds");
        return rc;
    }
    state->settings_interval = number(list, "interval_between_updates_seconds");
    if (!value_of(list, "reset_now")) {
        missing(2402, "reset_now");
        return rc;
    }
    if (reset) *reset = number(list, "reset_now");
    return 0;
}

// Puts the stored settings into effect in four steps: switches and resets under the lock, a new
// pending configuration outside it, its activation when no report is left, and last a new report
// if tracking was turned on or reset.
int sigtrack_settings_apply(sigtrack_state *state, sigtrack_connection *connection) {
    if (!state) return 1;
    bool new_report = false;
    uint32_t reset = 0;
    vq_mutex_lock(&state->input_lock);
    // Read before sigtrack_settings_read_switches overwrites it; the comparison below would
    // otherwise find no change.
    const uint32_t was_tracking = state->tracking_switch.load(std::memory_order_acquire);
    if (sigtrack_settings_read_switches(state, &reset) != 0) {
        vq_mutex_unlock(&state->input_lock);
        return 1;
    }
    const uint32_t tracking = state->tracking_switch.load(std::memory_order_acquire);
    if (tracking != was_tracking) {
        // A change of the switch discards the report in progress without uploading it.
        sigtrack_report_free(state->report);
        state->report = nullptr;
        // The input queue also feeds the IP statistics, so it is emptied only when both switches
        // are off.
        if (tracking == 0 && state->ipstats_switch.load(std::memory_order_acquire) == 0) {
            vq_ringq_clear(state->input_queue);
            log_message(HOST_LOG_INFO, kFacility, 2393, "Fingerprint tracking is turned off.");
        }
        // Exactly 1 starts a report; another nonzero value does not.
        if (tracking == 1) {
            log_message(HOST_LOG_INFO, kFacility, 2394, "Fingerprint tracking is turned on.");
            new_report = true;
        }
    }
    // A reset asked for by the service throws away queued lines, the report and the statistics,
    // even when the switches did not change.
    if (reset != 0) {
        vq_ringq_clear(state->input_queue);
        sigtrack_report_free(state->report);
        state->report = nullptr;
        cfg_pin_enter();
        ipstats_reset(state->ipstats, ipstats_post_size(state, cfg_current()));
        cfg_pin_leave();
        if (tracking == 1) new_report = true;
    }
    vq_mutex_unlock(&state->input_lock);

    // Built without the lock because getting the rule files may use the transfer, and the input
    // side should not wait for that.
    sigtrack_dynconfig *pending = nullptr;
    if (sigtrack_dynconfig_new(&pending) != 0 ||
        sigtrack_dynconfig_apply(pending, state->settings, bytes_per_line(state),
                                 connection ? connection->transfer : nullptr) != 0) {
        log_message(HOST_LOG_ERR, kFacility, 2395, "Failed to update dynamic configuration");
        sigtrack_dynconfig_free(pending);
        // With an earlier pending configuration the failure is survivable and work goes on with
        // that one; without it there is nothing to activate.
        if (!state->pending_config) return 1;
    } else {
        sigtrack_dynconfig_free(state->pending_config);
        state->pending_config = pending;
    }
    // Comes before sigtrack_report_new, which takes its headers per part from the current
    // configuration. With a report still running, the new settings stay pending.
    if (!state->report) {
        sigtrack_dynconfig_activate(state);
        vq_mutex_lock(&state->input_lock);
        const sigtrack_dynconfig *current = state->current_config;
        const bool no_room =
            !current || current->max_headers_per_report == 0 || current->headers_per_part == 0;
        // A limit of 0 leaves no line to report, so tracking is turned off and the call still
        // succeeds. The stored 0 also makes a later answer that enables tracking count as a
        // change, which starts a report again.
        if (no_room) state->tracking_switch.store(0, std::memory_order_release);
        vq_mutex_unlock(&state->input_lock);
        if (no_room) return 0;
    }
    if (new_report) {
        if (sigtrack_report_new(state, &state->report) != 0) {
            log_message(HOST_LOG_ERR, kFacility, 2396, "Failed to initialize a new report");
            return 1;
        }
        // The base of the throughput sent with the next settings request.
        state->report_start = vq_clock_now();
    }
    return 0;
}

int sigtrack_settings_download(sigtrack_state *state) {
    if (!state) return 1;
    // Noted before anything can fail, whereas last_settings_time is set at the very end, so the
    // two differ after a failed attempt.
    state->last_settings_attempt = vq_clock_now();
    sigtrack_connection connection{};
    if (!http_transfer_new_default(&connection.transfer)) {
        log_message(HOST_LOG_ERR, kFacility, 2351, "failed to initialize the HTTP connection");
        return 1;
    }
    connection.response = vq_strbuilder_new(nullptr, kResponseRoom);
    if (!connection.response) {
        log_message(HOST_LOG_ERR, kFacility, 2351, "failed to initialize the HTTP connection");
        sigtrack_connection_free(&connection);
        return 1;
    }
    cfg_pin_enter();
    const cfg_table_t *config = cfg_current();
    bool protect = false;
    if (config && config->enable_protected_upload) {
        // Protection needs both the protected host and the protected path; if either is missing or
        // empty the request goes to the ordinary host. This block just decides: the callback reads
        // the configuration again under a pin of its own.
        protect = config->sigtrack_host_protected && *config->sigtrack_host_protected &&
                  config->sigtrack_update_path_protected && *config->sigtrack_update_path_protected;
        if (!protect)
            log_message(HOST_LOG_DEBUG, "CORE", 2001,
                        "disabling sigtrack update protection due to misconfiguration");
    }
    cfg_pin_leave();
    log_message(HOST_LOG_DEBUG, "CORE", 2001, "sigtrack update protection: %d", protect ? 1 : 0);

    sigtrack_settings_request request{.state = state, .connection = &connection, .error = ""};
    // The status points at request.error, so the text written by the callback is the one logged
    // after a failure.
    download_step_status status{.error_text = request.error, .error_size = sizeof request.error};
    int flag = 1;
    transfer_machine machine{.transfer = sigtrack_settings_request_cb,
                             .user = &request,
                             .request = &flag,
                             .session = &state->session,
                             .status = &status,
                             .protect = static_cast<uint8_t>(protect ? 1 : 0)};
    if (transfer_run(&machine) != 0) {
        const int64_t now = vq_clock_now();
        // A failure that is not fatal returns 1 without a message, and fatal ones are logged at
        // most once per warning interval.
        if (status.fatal && now - state->last_warning_time > SIGTRACK_WARNING_INTERVAL) {
            log_message(HOST_LOG_ERR, kFacility, 2387,
                        "Failed to download fingerprint tracking settings update (%s).", request.error);
            state->last_warning_time = now;
        }
        sigtrack_connection_free(&connection);
        return 1;
    }
    // The order matters: the parse stores the list in state->settings, from which the apply reads.
    // If the apply fails, the new list stays stored but the download counts as failed.
    if (sigtrack_settings_parse(state, &connection) != 0 ||
        sigtrack_settings_apply(state, &connection) != 0) {
        sigtrack_connection_free(&connection);
        return 1;
    }
    log_message(HOST_LOG_INFO, kFacility, 2392, "Successful fingerprint tracking update download.");
    sigtrack_connection_free(&connection);
    state->last_settings_time = vq_clock_now();
    return 0;
}

// Gives both the configuration and its skip rules, or nothing: *out is null after a failure, which
// sigtrack_dynconfig_free accepts. Zeroed rules mean no files, no masks and no switches.
int sigtrack_dynconfig_new(sigtrack_dynconfig **out) {
    if (!out) return 1;
    *out = static_cast<sigtrack_dynconfig *>(calloc(1, sizeof(sigtrack_dynconfig)));
    if (*out) (*out)->skip_rules = static_cast<sigtrack_skiprules *>(calloc(1, sizeof(sigtrack_skiprules)));
    if (!*out || !(*out)->skip_rules) {
        free(*out);
        *out = nullptr;
        return 1;
    }
    return 0;
}

void sigtrack_dynconfig_free(sigtrack_dynconfig *config) {
    if (!config) return;
    free_rules(config->skip_rules);
    free(config);
}

// Fills the configuration from the settings, held within the limits of the deployment key. A
// missing name returns 1 with the earlier fields already set, so the caller has to discard the
// configuration.
int sigtrack_dynconfig_apply(sigtrack_dynconfig *config, const vq_kvlist *list, uint32_t bytes_per_line,
                             http_transfer *transfer) {
    if (!config || !list) return 1;
    // Also keeps the divisions by b from dividing by zero before an average line length is known.
    const uint32_t b = bytes_per_line ? bytes_per_line : SIGTRACK_DEFAULT_LINE_BYTES;
    auto missing = [](int code, const char *name) {
        log_message(HOST_LOG_ERR, kFacility, code, "missing %s parameter in update server response", name);
        return 1;
    };
    cfg_pin_enter();
    const cfg_table_t *key = cfg_current();
    const uint32_t key_post_size = key ? key->max_tracking_post_size : 0;
    const uint32_t key_ipstats_size = key ? key->max_ipstats_post_size : 0;
    const double megabits = key ? key->max_tracking_bandwidth : 0.0;
    cfg_pin_leave();

    if (!value_of(list, "max_post_size_bytes")) return missing(2353, "max_post_size_bytes");
    const uint32_t post_size = number(list, "max_post_size_bytes");
    // The smaller limit decides: 100000 from the service and 60000 from the key at 300 bytes per
    // line give 200 lines. A size below one line gives 0, which later turns tracking off.
    config->headers_per_part = (post_size < key_post_size ? post_size : key_post_size) / b;

    const char *ipstats_size = value_of(list, "max_ipstats_post_size_bytes");
    // The key's size is the ceiling; the service can lower it but not raise it.
    config->max_ipstats_post_size = key_ipstats_size;
    if (ipstats_size && *ipstats_size) {
        const uint32_t v = number(list, "max_ipstats_post_size_bytes");
        if (v < key_ipstats_size) config->max_ipstats_post_size = v;
    }
    if (!value_of(list, "interval_between_reports_seconds"))
        return missing(2354, "interval_between_reports_seconds");
    config->report_interval = number(list, "interval_between_reports_seconds");
    if (!value_of(list, "max_header_count_per_report")) return missing(2355, "max_header_count_per_report");
    // Uses report_interval, so that must be read first.
    config->max_headers_per_report = sigtrack_bandwidth_bound(number(list, "max_header_count_per_report"),
                                                              megabits, config->report_interval, b);
    if (!value_of(list, "rules_id")) return missing(2356, "rules_id");
    config->rules_id = number(list, "rules_id");
    if (sigtrack_skiprules_update(config->skip_rules, list, transfer) != 0) {
        log_message(HOST_LOG_ERR, kFacility, 2357, "Failed to update the skip rules");
        return 1;
    }
    return 0;
}

// Reads each rule on its own: a value that cannot be read is logged and keeps what the rules held
// before, while the others still apply. For that reason bad values do not make the result nonzero.
int sigtrack_skiprules_update(sigtrack_skiprules *rules, const vq_kvlist *list, http_transfer *transfer) {
    if (!rules || !list) return 0;
    struct Switch {
        const char *name;
        uint32_t sigtrack_skiprules::*field;
    };
    static constexpr Switch kSwitches[] = {
        {"exclude_legit", &sigtrack_skiprules::exclude_legit},
        {"exclude_spam", &sigtrack_skiprules::exclude_spam},
        {"include_legit", &sigtrack_skiprules::include_legit},
        {"include_spam", &sigtrack_skiprules::include_spam},
        {"include_random_headers", &sigtrack_skiprules::include_random_headers},
    };
    for (const Switch &s : kSwitches) {
        const int rc = sigtrack_settings_get_u32(list, s.name, &(rules->*s.field));
        if (rc != 0) {
            // The call is used in its GNU form, which returns the text and need not place it in
            // this buffer.
            char reason[128];
            log_message(HOST_LOG_ERR, kFacility, 2362, "Can't parse %s = %s (%s)", s.name,
                        value_of(list, s.name), strerror_r(rc, reason, sizeof reason));
        }
    }
    struct Mask {
        const char *name;
        uint64_t sigtrack_skiprules::*field;
        int code;
    };
    static constexpr Mask kMasks[] = {
        {"include_engine_mask", &sigtrack_skiprules::include_engine_mask, 2363},
        {"shrink_engine_mask", &sigtrack_skiprules::shrink_engine_mask, 2364},
    };
    for (const Mask &m : kMasks) {
        const char *value = value_of(list, m.name);
        if (!value || !*value) continue;
        uint64_t mask = 0;
        if (cfg_parse_hex(value, strlen(value), &mask) == 0)
            rules->*m.field = mask;
        else
            log_message(HOST_LOG_ERR, kFacility, m.code, "Can't parse %s = %s", m.name, value);
    }
    const char *categories = value_of(list, "include_category");
    if (categories && *categories) {
        uint32_t *list_out = nullptr;
        uint32_t count = 0;
        // The old list is freed only once the new one exists, so without memory the earlier
        // categories remain.
        if (sigtrack_read_categories(categories, &list_out, &count)) {
            free(rules->categories);
            rules->categories = list_out;
            rules->category_count = count;
        }
    }
    sigfile_manager *manager = sigtrack_state_get()->rule_files;
    for (const RuleFile &r : kRuleFiles) {
        const char *url = value_of(list, r.name);
        if (!url || !*url) continue;
        uint32_t serial = 0;
        if (!sigtrack_url_serial(url, &serial)) {
            log_message(HOST_LOG_ERR, kFacility, r.parse_code, "Failed to parse %s url (%s)", r.parse_text,
                        url);
            continue;
        }
        sigfile *file = nullptr;
        // A file that cannot be had becomes null, which switches that rule off; a path without a
        // readable serial, above, leaves the member as it was.
        if (sigfile_manager_get(manager, transfer, r.type, serial, url, &file) != 0) file = nullptr;
        release_file(rules->*r.field);
        rules->*r.field = file;
    }
    return 0;
}

// Makes a copy that can be freed independently of its source. Any failure frees the partial copy,
// including the files taken so far, and leaves *out null.
int sigtrack_dynconfig_copy(sigtrack_dynconfig **out, const sigtrack_dynconfig *source) {
    if (!out) return 1;
    *out = nullptr;
    if (!source) {
        log_message(HOST_LOG_ERR, kFacility, 2352, "sigtrack_dynconfig_copy: null argument");
        return 1;
    }
    if (!source->skip_rules) {
        log_message(HOST_LOG_ERR, kFacility, 2358, "sigtrack_skiprules_copy: null argument");
        return 1;
    }
    sigtrack_dynconfig *copy = nullptr;
    if (sigtrack_dynconfig_new(&copy) != 0) return 1;
    sigtrack_skiprules *rules = copy->skip_rules;
    *rules = *source->skip_rules;
    // The assignment above also copied the source's pointers. They are cleared before anything can
    // fail, since freeing the copy would otherwise release the source's files and categories.
    rules->exclusion = rules->inclusion = rules->shrinking = nullptr;
    rules->categories = nullptr;
    rules->category_count = 0;
    sigfile_manager *manager = sigtrack_state_get()->rule_files;
    for (const RuleFile &r : kRuleFiles) {
        const sigfile *file = source->skip_rules->*r.field;
        if (!file) continue;
        sigfile *again = nullptr;
        // Each configuration releases its own files, so the copy asks the manager for the same
        // type, serial and path again instead of sharing the pointer. No transfer is passed along.
        if (sigfile_manager_get(manager, nullptr, file->type, file->serial, file->url_path, &again) != 0) {
            log_message(HOST_LOG_ERR, kFacility, r.copy_code, "%s", r.copy_text);
            sigtrack_dynconfig_free(copy);
            return 1;
        }
        rules->*r.field = again;
    }
    if (source->skip_rules->category_count) {
        rules->categories =
            static_cast<uint32_t *>(calloc(source->skip_rules->category_count, sizeof(uint32_t)));
        if (!rules->categories) {
            sigtrack_dynconfig_free(copy);
            return 1;
        }
        memcpy(rules->categories, source->skip_rules->categories,
               source->skip_rules->category_count * sizeof(uint32_t));
        // Set after the array is filled, so the count never goes with a null list.
        rules->category_count = source->skip_rules->category_count;
    }
    // Fields of the configuration are copied one by one and a new one must be added here; plain
    // fields of the skip rules come along with the struct assignment.
    copy->rules_id = source->rules_id;
    copy->report_interval = source->report_interval;
    copy->max_headers_per_report = source->max_headers_per_report;
    copy->headers_per_part = source->headers_per_part;
    copy->max_ipstats_post_size = source->max_ipstats_post_size;
    *out = copy;
    return 0;
}

// Makes a copy of the pending configuration the current one. The pending one is kept, so it can be
// activated again and serves as the fallback when a later update fails.
int sigtrack_dynconfig_activate(sigtrack_state *state) {
    if (!state || !state->pending_config) return 1;
    sigtrack_dynconfig *copy = nullptr;
    if (sigtrack_dynconfig_copy(&copy, state->pending_config) != 0) {
        log_message(HOST_LOG_ERR, kFacility, 2380, "Failed to copy dynconfig");
        return 1;
    }
    vq_mutex_lock(&state->input_lock);
    // Only the pointers are exchanged under the lock; the copy is complete by then, so a reader
    // holding the lock finds either the old or the new configuration whole.
    sigtrack_dynconfig *previous = state->current_config;
    state->current_config = copy;
    vq_mutex_unlock(&state->input_lock);
    // Freed outside the lock: releasing rule files logs.
    sigtrack_dynconfig_free(previous);
    return 0;
}
