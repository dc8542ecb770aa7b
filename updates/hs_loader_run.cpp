// The update loader thread's body: passes, sleeps and the caches when due.
#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "host/host_log.h"
#include "net/net_module.h"
#include "net/tls_ctx.h"
#include "scoring/hotset/hotset_payload.h"
#include "updates/hs_loader.h"
#include "updates/hs_loader_mu.h"
#include "updates/hs_loader_run.h"
#include "updates/hs_local_files.h"
#include "updates/hs_update.h"
#include "updates/mu_source.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";
constexpr int kCodeDiskFailed = 2212;
constexpr int kCodeStaleSerials = 2837;
constexpr int64_t kCrlRefreshSeconds = 3600;
constexpr int64_t kStaleWarningSeconds = 60;

bool stop_set(hs_loader *l) {
    vq_mutex_lock(&l->stop_lock);
    bool stop = l->stop != 0;
    vq_mutex_unlock(&l->stop_lock);
    return stop;
}

// The seconds a cache write took come off the sleep.
uint32_t less(uint32_t sleep, int64_t took) {
    // With a sleep of 60, a write of 15 seconds leaves 45 and one of 75 leaves 0. A negative
    // duration, from a clock set back, leaves 60.
    return took >= static_cast<int64_t>(sleep) ? 0 : sleep - static_cast<uint32_t>(took < 0 ? 0 : took);
}

bool exceeds(int64_t now, int64_t since, uint32_t interval) {
    // The unsigned cast makes a since that lies in the future count as exceeded: now 100 and since
    // 110 give 4294967286. A since of 0, meaning never, is normally exceeded as well.
    return static_cast<uint32_t>(now - since) > interval;
}

}  // namespace

// Body of the loader thread; arg is the loader record. It may first load from disk, then repeats
// update pass, cache writes and sleep until stopped, and ends with a last cache write. The
// configuration is pinned from the start to just before the return.
unsigned hs_loader_run(void *arg) {
    auto *l = static_cast<hs_loader *>(arg);
    int64_t last_crl = vq_clock_now();
    hs_loader_state()->thread_started.store(true, std::memory_order_release);
    cfg_pin_enter();
    hs_loader_log_configuration(l);
    bool stop = stop_set(l);
    char error[512];

    // Only a result of 1 is logged as a failure; a spent initialisation budget (-1) passes without
    // a message.
    if (l->quickstart_in_use) {
        vq_rwmutex_rdlock(&l->registry_lock);
        for (uint32_t i = 0; i < l->source_count; ++i) {
            error[0] = '\0';
            if (hs_loader_update_from_disk(l, l->sources[i], error, sizeof error) == 1)
                log_message(HOST_LOG_INFO, kFacility, kCodeDiskFailed, "Could not update %s from disk (%s).",
                            l->sources[i]->name, error);
        }
        hs_loader_publish_info(mu_source_find("signatures"));
        vq_rwmutex_unlock(&l->registry_lock);
        hs_loader_check_quickstart_done(l);
    }

    vq_rwmutex_rdlock(&l->registry_lock);
    // Looked up once and used until the thread ends. This depends on teardown stopping the thread
    // before it destroys the sources.
    mu_source *signatures = mu_source_find("signatures");
    vq_rwmutex_unlock(&l->registry_lock);
    int64_t last_stale_warning = 0;
    bool warned = false;
    for (bool first = true; !stop; first = false) {
        // The read lock covers the whole pass and the publication, so the registry cannot be torn
        // down under either of them.
        vq_rwmutex_rdlock(&l->registry_lock);
        int signalled = hs_loader_update_all(l);
        hs_loader_publish_info(signatures);
        vq_rwmutex_unlock(&l->registry_lock);
        if (signalled == 1 || stop) break;
        hs_loader_check_quickstart_done(l);
        // Refreshed once a pass and before c is fetched, so that long-running threads pick up
        // configuration changes; the rest of the pass then works from one table.
        cfg_pin_refresh();
        const cfg_table_t *c = cfg_current();
        if (!c) break;

        uint32_t sleep = hs_loader_pass_sleep(c->pico_update_interval_seconds, c->mu_download_jitter, net_random());
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Sleeping for %u secs", sleep);
        // A server's Retry-After lengthens the normal interval and does not replace it.
        if (l->retry_after_seen) sleep += hs_loader_retry_sleep(l->retry_after, net_random());

        // The first pass saves whatever the interval says. The time is noted without looking at a
        // result, so the next save waits for the interval in any case.
        if (c->enable_quickstart && (first || exceeds(vq_clock_now(), l->last_quickstart_dump, c->quickstart_dump_interval))) {
            int64_t began = vq_clock_now();
            quickstart_cache_save(error, sizeof error);
            l->last_quickstart_dump = vq_clock_now();
            sleep = less(sleep, l->last_quickstart_dump - began);
        }

        if (c->enable_complete_cache && signatures) {
            vq_rwmutex_rdlock(&l->registry_lock);
            uint32_t major = signatures->major_serial;
            uint32_t minor = signatures->minor_serial;
            bool caught_up = signatures->caught_up != 0;
            vq_rwmutex_unlock(&l->registry_lock);
            int64_t now = vq_clock_now();
            // A write needs a loaded source that has caught up, a minor serial other than the last
            // one written, and an elapsed interval. An unchanged source is therefore not rewritten
            // however long ago the last write was.
            if (major != 0 && caught_up && minor != l->complete_cache_serial &&
                exceeds(now, l->last_complete_cache_write, c->complete_cache_dump_interval)) {
                log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "last complete cache write %lld seconds ago",
                            static_cast<long long>(now - l->last_complete_cache_write));
                vq_rwmutex_rdlock(&l->registry_lock);
                bool written = hs_loader_write_complete_cache(signatures);
                vq_rwmutex_unlock(&l->registry_lock);
                // After a failed write neither value moves, so the next pass tries again without
                // waiting for the interval. The time spent still comes off the sleep.
                if (written) {
                    l->complete_cache_serial = minor;
                    l->last_complete_cache_write = vq_clock_now();
                }
                sleep = less(sleep, vq_clock_now() - now);
            }
        }

        if (vq_clock_now() - last_crl > kCrlRefreshSeconds) {
            crl_refresh();
            last_crl = vq_clock_now();
        }

        int64_t now = vq_clock_now();
        // The first warning goes out at once, later ones at least 60 seconds apart: with passes 20
        // seconds apart, every third pass warns. The warned flag makes the first one independent
        // of last_stale_warning's starting value.
        if (c->enable_micro_updates && static_cast<uint64_t>(now - l->serial_list_changed) > c->meta_serial_max_interval &&
            (!warned || now - last_stale_warning >= kStaleWarningSeconds)) {
            log_message(HOST_LOG_CRIT, kFacility, kCodeStaleSerials,
                        "Micro-update serial number list has not been updated in %d seconds",
                        static_cast<int>(now - l->serial_list_changed));
            last_stale_warning = now;
            warned = true;
        }

        // Sleeping in one-second slices lets a stop request end even a long sleep within about a
        // second.
        for (uint32_t slept = 0; slept < sleep && !stop; ++slept) {
            vq_clock_sleep_ms(1000);
            stop = stop_set(l);
        }
        // Cleared only after the sleep has used it; hs_loader_set_retry_after ignores new values
        // while the seen flag is set, so without this the next pass could not record its own.
        l->retry_after = 0;
        l->retry_after_seen = 0;
    }

    const cfg_table_t *c = cfg_current();
    // The last chance to save the current state, so the dump interval is not consulted; only a
    // serial already written, an unloaded source or one not caught up prevents the write.
    if (c && c->enable_complete_cache && signatures) {
        vq_rwmutex_rdlock(&l->registry_lock);
        if (signatures->minor_serial == l->complete_cache_serial)
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Skipping rewriting cached complete %u.",
                        signatures->minor_serial);
        else if (signatures->major_serial != 0 && signatures->caught_up &&
                 hs_loader_write_complete_cache(signatures))
            l->complete_cache_serial = signatures->minor_serial;
        vq_rwmutex_unlock(&l->registry_lock);
    }
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Download thread signaled. Exiting download loop.");
    // c belongs to the pinned configuration and must not be read after this.
    cfg_pin_leave();
    return 0;
}
