/*
 * Runs the background thread that turns queued lines into IP statistics and tracking reports.
 * After a first successful settings download, the loop drains the input queue, then checks three
 * timers in turn: IP-statistics report, settings download, end of the report period. All of it
 * works on one shared state: the input lock covers the queues and the two switches, the state lock
 * covers the stop flag, and the report and configurations are used here without a lock. Stopping
 * is cooperative: the flag is polled between steps, and the stop call joins the thread.
 */
#include "reporting/tracking/sigtrack_thread.h"

#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "foundation/vq_strbuf.h"
#include "host/host_log.h"
#include "net/net_module.h"
#include "net/transfer_machine.h"
#include "reporting/statistics/stats_period.h"
#include "reporting/tracking/ipstats.h"
#include "reporting/tracking/sigfile.h"
#include "reporting/tracking/sigtrack.h"
#include "reporting/tracking/sigtrack_report.h"
#include "reporting/tracking/sigtrack_settings.h"

namespace {

constexpr const char *kFacility = "TRACKING";
constexpr int64_t kPinRefreshSeconds = 60;
// Compared with ">" in both places that use it, so a failed download is not repeated on each pass:
// 10 s after an attempt is still too early, 11 s is enough.
constexpr int64_t kSettingsRetrySeconds = 10;
constexpr size_t kIpstatsRoom = 500000;

bool stop_requested(sigtrack_state *s) {
    vq_mutex_lock(&s->state_lock);
    const bool stop = s->stop != 0;
    vq_mutex_unlock(&s->state_lock);
    return stop;
}

// Sleeps ms in steps of SIGTRACK_STOP_POLL_MS; false when a stop cut it short.
bool idle(sigtrack_state *s, uint32_t ms) {
    // The last step is cut to the remainder: with a step of 200, a sleep of 500 runs as 200, 200
    // and 100. With ms 0 only the stop flag is checked.
    for (uint32_t slept = 0; slept < ms; slept += SIGTRACK_STOP_POLL_MS) {
        if (stop_requested(s)) return false;
        vq_clock_sleep_ms(ms - slept < SIGTRACK_STOP_POLL_MS ? ms - slept : SIGTRACK_STOP_POLL_MS);
    }
    return !stop_requested(s);
}

// Takes the input lock although the switch is atomic, so the change cannot fall between the two
// loads of read_switches or of sigtrack_drain.
void tracking_off(sigtrack_state *s) {
    vq_mutex_lock(&s->input_lock);
    s->tracking_switch.store(0, std::memory_order_release);
    vq_mutex_unlock(&s->input_lock);
}

// Both switches are loaded under one lock, so the pair belongs to the same settings even if
// another holder of the lock changes them.
void read_switches(sigtrack_state *s, uint32_t *tracking, uint32_t *ipstats) {
    vq_mutex_lock(&s->input_lock);
    *tracking = s->tracking_switch.load(std::memory_order_acquire);
    *ipstats = s->ipstats_switch.load(std::memory_order_acquire);
    vq_mutex_unlock(&s->input_lock);
}

bool has_text(const char *text) {
    return text && *text;
}

// The member pointer names the counter to raise, selected or random. It rises only after a
// successful append, so the quota in sigtrack_drain measures lines really in the report; a failed
// append counts as dropped. The caller still owns and frees the item.
void append_or_drop(sigtrack_report *report, sigtrack_item *item, uint32_t sigtrack_report::*taken) {
    if (report_part_append(report, item) != 0) {
        log_message(HOST_LOG_ERR, kFacility, 2374, "Failed to append header to report");
        ++report->dropped;
        return;
    }
    ++(report->*taken);
}

// Needs non-null rules; sigtrack_drain ensures this, because without a configuration its quota is
// 0 and it drops the line before calling here.
void select_line(sigtrack_state *s, sigtrack_report *report, const sigtrack_skiprules *rules,
                 sigtrack_item *item) {
    switch (sigtrack_select_line(rules, item)) {
        case SIGTRACK_DROP:
            ++report->dropped;
            return;
        case SIGTRACK_RANDOM: {
            // A random candidate is packed into the second queue and not counted yet.
            // sigtrack_drain takes it out again after the input lines and decides then whether the
            // quota has room, so directly selected lines go first.
            vq_mutex_lock(&s->input_lock);
            vq_ringq_push(s->random_queue, item, strlen(item->text) + SIGTRACK_ITEM_HEADER,
                          sigtrack_item_pack);
            vq_mutex_unlock(&s->input_lock);
            return;
        }
        case SIGTRACK_SELECT:
            break;
    }
    if (sigtrack_shrink_line(rules, item) != 0) {
        ++report->dropped;
        return;
    }
    append_or_drop(report, item, &sigtrack_report::selected);
}

// Holds the lock for the pop alone, so producers are not blocked while the line is processed. The
// result belongs to the caller; null means nothing usable came out, and whatever the unpacking
// left behind has been freed.
sigtrack_item *pop(sigtrack_state *s, vq_ringq *queue) {
    void *item = nullptr;
    vq_mutex_lock(&s->input_lock);
    const int rc = vq_ringq_pop(queue, &item, nullptr, sigtrack_item_unpack);
    vq_mutex_unlock(&s->input_lock);
    if (rc != 0) {
        sigtrack_item_free(static_cast<sigtrack_item *>(item));
        return nullptr;
    }
    return static_cast<sigtrack_item *>(item);
}

uint32_t queued(sigtrack_state *s, vq_ringq *queue) {
    vq_mutex_lock(&s->input_lock);
    const uint32_t n = queue ? queue->count : 0;
    vq_mutex_unlock(&s->input_lock);
    return n;
}

// "enable protected upload" with both texts set; otherwise the misconfiguration note.
bool protection(const cfg_table_t *config, const char *host, const char *path, const char *disabled,
                const char *chosen) {
    bool protect = false;
    if (config && config->enable_protected_upload) {
        protect = has_text(host) && has_text(path);
        if (!protect) log_message(HOST_LOG_DEBUG, "CORE", 2001, "%s", disabled);
    }
    log_message(HOST_LOG_DEBUG, "CORE", 2001, "%s: %d", chosen, protect ? 1 : 0);
    return protect;
}

// The IP-statistics report of one pass. Without a target the counts stay and the next attempt
// waits an interval, so the pass goes on to the settings and the report period.
void ipstats_report(sigtrack_state *s, vq_strbuilder *text) {
    char error[200] = "";
    // A failed build and an empty record set both fall through to the reset at the end, so the
    // shared text buffer starts the next report empty.
    if (ipstats_build_report(s->ipstats, text, error, sizeof error) == 1) {
        log_message(HOST_LOG_ERR, kFacility, 2406, "Failed to build ipstats report: %s", error);
    } else if (ipstats_record_count(s->ipstats) != 0) {
        const cfg_table_t *config = cfg_current();
        const bool protect = protection(config, config ? config->ipstats_host_protected : nullptr,
                                        config ? config->ipstats_path_protected : nullptr,
                                        "disabling ipstats protection", "ipstats protection");
        // A null config leaves here too, since protection() returns false for it; the code below
        // may therefore dereference config.
        if (!protect && (!config || !has_text(config->tracking_hostname))) {
            log_message(HOST_LOG_DEBUG, "CORE", 2001, "No valid uri for ipstats reporting");
            vq_strbuilder_reset(text);
            ipstats_discard_report(s->ipstats);
            return;
        }
        // The post size limit comes from the configuration in force, or from the local
        // configuration as long as none has been activated.
        ipstats_upload upload{.state = s->ipstats,
                              .max_post_size = s->current_config ? s->current_config->max_ipstats_post_size
                                                                 : config->max_ipstats_post_size,
                              .report = text,
                              .error = error,
                              .error_size = sizeof error};
        download_step_status status{.error_text = error, .error_size = sizeof error};
        int flag = 1;
        transfer_machine machine{.transfer = ipstats_upload_cb,
                                 .user = &upload,
                                 .request = &flag,
                                 .session = &s->session,
                                 .status = &status,
                                 .protect = static_cast<uint8_t>(protect ? 1 : 0)};
        if (transfer_run(&machine) != 0) {
            log_message(HOST_LOG_ERR, kFacility, 2407, "Failed to upload ipstats report: %s", error);
            stats_counter_add(IPSTATS_COUNTER_FAILED, 1);
        } else {
            // The serial logged is the current one minus one: a serial of 8 after the upload is
            // logged as srl=7.
            log_message(HOST_LOG_INFO, kFacility, 2408, "IP Statistics report sent (srl=%d).",
                        static_cast<int>(ipstats_report_serial(s->ipstats) - 1));
            stats_counter_add(IPSTATS_COUNTER_UPLOADED, 1);
        }
    }
    vq_strbuilder_reset(text);
}

// The end of a report period; false when the thread is to end.
bool period_end(sigtrack_state *s, int64_t now) {
    const cfg_table_t *config = cfg_current();
    const bool protect =
        protection(config, config ? config->sigtrack_host_protected : nullptr,
                   config ? config->sigtrack_path_protected : nullptr,
                   "disabling sigtrack protection due to misconfiguration", "sigtrack protection");
    // Only a report with at least one selected or random line is closed for sending. In all cases
    // it is freed next, so lines that could not be sent do not carry over into the new period.
    if (!protect && (!config || !has_text(config->tracking_hostname)))
        log_message(HOST_LOG_DEBUG, "CORE", 2001, "No valid uri for sigtrack reporting");
    else if (s->report && s->report->selected + s->report->random != 0)
        sigtrack_report_close(s, protect);
    // The report must be gone before the activation below, because a configuration may only be
    // replaced while no report exists.
    sigtrack_report_free(s->report);
    s->report = nullptr;
    // With a settings interval of 0 the main loop does not download on a timer; the end of a
    // report period takes over that job.
    if (s->settings_interval == 0 && now - s->last_settings_attempt > kSettingsRetrySeconds)
        sigtrack_settings_download(s);
    sigtrack_dynconfig *pending = nullptr;
    // Estimates the encoded size of a line, cut to whole bytes: an average length of 240 and a
    // ratio of 0.5 give 120. A result of 0 makes the configuration fall back to its default line
    // size.
    const auto bytes_per_line =
        static_cast<uint32_t>(static_cast<double>(s->average_line_length.load()) * s->encoding_ratio);
    // Rebuilds the pending configuration so its line limit follows the current throughput and line
    // length. The null transfer keeps this step off the network: only cached rule files are found.
    // If it fails, the partial copy is released and the earlier pending configuration stays.
    if (s->settings && sigtrack_dynconfig_new(&pending) == 0 &&
        sigtrack_dynconfig_apply(pending, s->settings, bytes_per_line, nullptr) == 0) {
        sigtrack_dynconfig_free(s->pending_config);
        s->pending_config = pending;
    } else {
        sigtrack_dynconfig_free(pending);
    }
    sigtrack_dynconfig_activate(s);
    // Read after the activation, which puts a different object in force; a pointer taken earlier
    // would be stale.
    const sigtrack_dynconfig *current = s->current_config;
    // Settings applied just now may have made a report already; the period gets a new one.
    sigtrack_report_free(s->report);
    s->report = nullptr;
    if (current && current->max_headers_per_report > 0 && current->headers_per_part > 0) {
        if (sigtrack_report_new(s, &s->report) != 0) {
            log_message(HOST_LOG_ERR, kFacility, 2412,
                        "Failed to initialize new fingerprint tracking report");
            return false;
        }
    } else {
        // A zero limit means nothing may be reported, so tracking is switched off, but the thread
        // lives on and can still serve IP statistics.
        tracking_off(s);
    }
    return true;
}

// Holds the configuration pin for the life of background_loop; the destructor releases it on each
// of the early returns. The loop fetches cfg_current() again after a refresh instead of keeping
// the older pointer.
struct Pin {
    int64_t refreshed = vq_clock_now();
    Pin() { cfg_pin_enter(); }
    ~Pin() { cfg_pin_leave(); }
    void refresh_when_due() {
        const int64_t now = vq_clock_now();
        if (now - refreshed > kPinRefreshSeconds) {
            cfg_pin_refresh();
            refreshed = now;
        }
    }
};

bool keys_off(const cfg_table_t *config) {
    return !config || (!config->enable_fingerprint_tracking && !config->enable_ip_statistics);
}

}  // namespace

int sigtrack_drain(sigtrack_state *s) {
    if (!s) return 0;
    const sigtrack_dynconfig *config = s->current_config;
    // The quota is computed once per drain from the time elapsed in the period, which spreads the
    // report's lines over the interval. Without a configuration it is 0 and tracked lines are
    // dropped.
    const uint32_t quota = config
                               ? sigtrack_rate_quota(config->max_headers_per_report, config->report_interval,
                                                     vq_clock_now() - s->report_start)
                               : 0;
    const sigtrack_skiprules *rules = config ? config->skip_rules : nullptr;
    sigtrack_report *report = s->report;
    // Dereferences report, so both loops test report before calling it.
    auto taken = [&] { return report->selected + report->random; };

    uint32_t tracking = 0, ipstats = 0;
    vq_mutex_lock(&s->input_lock);
    tracking = s->tracking_switch.load(std::memory_order_acquire);
    ipstats = s->ipstats_switch.load(std::memory_order_acquire);
    // The count is a snapshot: lines arriving during the drain wait for the next pass, and a long
    // queue is worked off in portions of SIGTRACK_DRAIN_LINES.
    const uint32_t n = s->input_queue ? s->input_queue->count : 0;
    vq_mutex_unlock(&s->input_lock);

    for (uint32_t i = 0; i < n && i < SIGTRACK_DRAIN_LINES; ++i) {
        sigtrack_item *item = pop(s, s->input_queue);
        if (!item) continue;
        if (ipstats)
            ipstats_add_line(s->ipstats, item->text, item->category, item->positive, item->recipients);
        // IP lookup lines feed the IP statistics above but stay out of the report, and they are
        // not counted as dropped.
        if (tracking && report && !sigtrack_is_ip_lookup_line(item->text)) {
            if (taken() >= quota)
                ++report->dropped;
            else
                select_line(s, report, rules, item);
        }
        sigtrack_item_free(item);
    }
    // Random candidates get what the selected lines left of the quota. With a quota of 100, 97
    // lines taken and 5 candidates, the first 3 are appended and the other 2 dropped, provided
    // shrinking and appending succeed. Without a report the items are just popped and freed.
    while (queued(s, s->random_queue) > 0) {
        sigtrack_item *item = pop(s, s->random_queue);
        if (!item) continue;
        if (report) {
            if (taken() >= quota || sigtrack_shrink_line(rules, item) == 1)
                ++report->dropped;
            else
                append_or_drop(report, item, &sigtrack_report::random);
        }
        sigtrack_item_free(item);
    }
    vq_mutex_lock(&s->input_lock);
    if (s->random_queue) vq_ringq_clear(s->random_queue);
    vq_mutex_unlock(&s->input_lock);
    return 0;
}

void background_loop(sigtrack_state *s) {
    Pin pin;
    if (!s->input_queue) {
        log_message(HOST_LOG_INFO, kFacility, 2403, "Fingerprint tracking is turned off.");
        return;
    }
    // Nothing is collected before the first settings are in place. With both features disabled the
    // loop only idles, but keeps refreshing the pin so that a configuration enabling them is
    // noticed.
    while (s->last_settings_time == 0) {
        if (stop_requested(s)) return;
        if (!keys_off(cfg_current())) sigtrack_settings_download(s);
        if (s->last_settings_time != 0) break;
        if (!idle(s, SIGTRACK_IDLE_MS)) return;
        pin.refresh_when_due();
    }
    s->report_start = vq_clock_now();
    ipstats_set_last_report_time(s->ipstats, s->report_start);
    uint32_t tracking = 0, ipstats = 0;
    read_switches(s, &tracking, &ipstats);
    // Applying the settings may already have created a report, hence the test before making one.
    if (tracking && !s->report && sigtrack_report_new(s, &s->report) != 0) {
        log_message(HOST_LOG_ERR, kFacility, 2404, "Failed to initialize first report");
        tracking_off(s);
        return;
    }
    // One buffer serves all IP-statistics reports of the thread. Should it be missing, the check
    // of text in the loop skips those reports while tracking goes on.
    vq_strbuilder *text = vq_strbuilder_new(nullptr, kIpstatsRoom);
    bool jitter_due = true;
    float jitter = 0.0f;
    for (;;) {
        if (stop_requested(s)) break;
        pin.refresh_when_due();
        const cfg_table_t *config = cfg_current();
        if (jitter_due) {
            const float j = config ? config->report_upload_jitter : 0.0f;
            // Maps the random number to a factor between -j and +j, so that hosts do not all
            // report at once. With 0.75 drawn and j = 0.1 the jitter is 0.05, and an interval of
            // 3600 s falls due after more than 3780 s. The draw is kept until one of the three
            // timers fires.
            jitter = static_cast<float>((2.0 * net_random() - 1.0) * j);
            jitter_due = false;
        }
        if (keys_off(config)) {
            // The result can be ignored, since the loop's first statement checks for a stop again.
            idle(s, SIGTRACK_IDLE_MS);
            continue;
        }
        vq_clock_sleep_ms(SIGTRACK_PASS_MS);
        if (tracking || ipstats) sigtrack_drain(s);

        const double stretch = 1.0 + static_cast<double>(jitter);
        int64_t now = vq_clock_now();
        if (ipstats && s->ipstats && text &&
            static_cast<double>(now - ipstats_last_report_time(s->ipstats)) >
                static_cast<double>(s->ipstats_interval) * stretch) {
            jitter_due = true;
            ipstats_report(s, text);
        }
        // The clock is read again before each timer, because an upload or download in between may
        // have taken long.
        now = vq_clock_now();
        if (s->settings_interval != 0 &&
            static_cast<double>(now - s->last_settings_time) >
                static_cast<double>(s->settings_interval) * stretch &&
            now - s->last_settings_attempt > kSettingsRetrySeconds) {
            jitter_due = true;
            sigtrack_settings_download(s);
        }
        // Read after the download, which may have changed the switches. The values also decide
        // whether the next pass drains at all.
        read_switches(s, &tracking, &ipstats);
        if (!tracking) continue;
        const sigtrack_dynconfig *current = s->current_config;
        now = vq_clock_now();
        if (current && static_cast<double>(now - s->report_start) >
                           static_cast<double>(current->report_interval) * stretch) {
            jitter_due = true;
            // A false result means no new report could be made; the thread then ends with tracking
            // off instead of draining without one.
            if (!period_end(s, now)) {
                vq_strbuilder_free(text);
                tracking_off(s);
                return;
            }
        }
    }
    vq_strbuilder_free(text);
    tracking_off(s);
}

unsigned sigtrack_thread_main(void *state) {
    if (state) background_loop(static_cast<sigtrack_state *>(state));
    return 0;
}

// Start and stop use thread_started without a lock, so the two must not be called concurrently.
int sigtrack_start_thread() {
    sigtrack_state *s = sigtrack_state_get();
    if (!s->set_up.load(std::memory_order_acquire)) return 1;
    if (s->thread_started) return 0;  // one thread: a second start would lose the first's handle
    vq_mutex_lock(&s->state_lock);
    // Cleared before the thread exists; otherwise a restart could see the flag of the previous
    // stop and end at once.
    s->stop = 0;
    vq_mutex_unlock(&s->state_lock);
    if (vq_thread_create(&s->thread, sigtrack_thread_main, s) != 0) {
        cfg_pin_enter();
        log_message(HOST_LOG_ERR, kFacility, 2419, "failed to start sigtrack thread");
        cfg_pin_leave();
        return 1;
    }
    s->thread_started = true;
    return 0;
}

// Returns only once the thread has ended, which can take as long as a transfer in progress, since
// the flag is polled between steps. A thread that ended by itself still counts as started, so its
// handle is joined here too.
void sigtrack_stop_thread() {
    sigtrack_state *s = sigtrack_state_get();
    if (!s->set_up.load(std::memory_order_acquire) || !s->thread_started) return;
    vq_mutex_lock(&s->state_lock);
    s->stop = 1;
    vq_mutex_unlock(&s->state_lock);
    vq_thread_join(&s->thread);
    log_message(HOST_LOG_INFO, kFacility, 2420,
                "Fingerprint tracking thread signaled. Exiting background loop.");
    s->thread_started = false;
}
