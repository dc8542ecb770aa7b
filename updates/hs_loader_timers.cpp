/*
 * Computes the loader's jittered sleeps, stops and joins its thread, logs its settings, retires
 * the quickstart set and writes the complete cache. Settings come from the pinned configuration,
 * and the functions that read it return early without one. The stop flag changes under stop_lock,
 * while the source list is walked under the registry lock. The cache write passes the acquired
 * hot-set store through a callback into a writer, which is then finished or discarded.
 */
#include "updates/hs_loader_run.h"

#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "foundation/vq_strbuf.h"
#include "host/host_log.h"
#include "net/net_module.h"
#include "net/tls_ctx.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/hotset_payload.h"
#include "updates/complete_cache.h"
#include "updates/hs_loader.h"
#include "updates/hs_loader_mu.h"
#include "updates/mu_source.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";
constexpr int kCodeQuickstartDone = 2213;
constexpr int kCodeConfiguration = 2163;
constexpr int kCodeNotUpdated = 2171;
constexpr int kCodeCacheInit = 2947;
constexpr int kCodeCacheHandler = 2948;
constexpr int kCodeCacheDone = 2949;
constexpr int kCodeCacheWritten = 2950;

mu_source *find_source(hs_loader *l, const char *name) {
    vq_rwmutex_rdlock(&l->registry_lock);
    mu_source *s = mu_source_find(name);
    vq_rwmutex_unlock(&l->registry_lock);
    return s;
}

// Fills the "will %s..." lines: 1 gives "will download", 0 gives "will not download".
const char *on_off(uint32_t on) {
    return on ? "" : "not ";
}

}  // namespace

// With r from 0 to 1 the sleep spreads evenly around the interval. For interval 300 and jitter
// 0.25, r = 0 gives 225, r = 0.5 gives 300 and r = 1 gives 375.
uint32_t hs_loader_pass_sleep(uint32_t interval, float jitter, double r) {
    float spread = static_cast<float>((2 * r - 1) * jitter);
    float seconds = spread * static_cast<float>(interval) + static_cast<float>(interval);
    // The negated test also catches NaN, and it turns an interval of 0 into 1 so that a pass
    // cannot follow another without a sleep.
    if (!(seconds >= 1.0f)) return 1;
    // As a float this constant rounds up to 2^32, so anything at or above it would not fit the
    // cast, which would then be undefined.
    if (seconds >= 4294967295.0f) return UINT32_MAX;
    return static_cast<uint32_t>(seconds);
}

// The spread is fixed at a quarter either way: a delay of 100 gives 75 for r = 0 and 125 for r =
// 1. Unlike the pass sleep, a delay of 0 stays 0, because this value is an addition and needs no
// minimum.
uint32_t hs_loader_retry_sleep(uint32_t delay, double r) {
    float d = static_cast<float>(delay);
    float seconds = d * static_cast<float>((2 * r - 1) * 0.25) + d;
    if (!(seconds >= 0.0f)) return 0;
    if (seconds >= 4294967295.0f) return UINT32_MAX;
    return static_cast<uint32_t>(seconds);
}

void hs_loader_stop_thread() {
    if (!hs_loader_state()->loader_initialised.load(std::memory_order_acquire)) return;
    hs_loader *l = hs_loader_get();
    vq_mutex_lock(&l->stop_lock);
    // The old value is taken under the same lock that sets the flag, so of several calls just the
    // first one asks the network to stop. A later call still reaches the join below.
    bool already = l->stop != 0;
    l->stop = 1;
    vq_mutex_unlock(&l->stop_lock);
    // Called after stop_lock is released, so the thread can still poll the flag while the transfer
    // is being abandoned.
    if (!already && l->net) net_request_stop(l->net);
    // Joined whenever it was created: the thread raises its started flag only once it runs, and
    // a shutdown right after init must not leave it running on a torn-down record.
    if (l->thread) vq_thread_join(&l->thread);
    hs_loader_state()->thread_started.store(false, std::memory_order_release);
}

void hs_loader_log_configuration(hs_loader *l) {
    const cfg_table_t *c = cfg_current();
    if (!c) return;
    vq_strbuilder *text = vq_strbuilder_new(nullptr, 2048);
    // If the builder cannot be allocated, the settings message is dropped but the list of sources
    // not yet updated is still logged.
    if (text) {
        vq_strbuilder_append_cstr(text, "Micro-update configuration:\n");
        vq_strbuilder_appendf(text, "\tetc directory: %s\n", l->config_dir ? l->config_dir : "");
        vq_strbuilder_appendf(text, "\tpath separator: %c\n", c->separator);
        vq_strbuilder_appendf(text, "\tmicro-update download interval: %u seconds\n", c->mu_interval);
        vq_strbuilder_appendf(text, "\tincremental micro-update download interval: %u seconds\n",
                              c->pico_update_interval_seconds);
        vq_strbuilder_appendf(text, "\tmicro-update download jitter: %f\n", static_cast<double>(c->mu_download_jitter));
        vq_strbuilder_appendf(text, "\tmicro-update cache path: %s\n", c->mu_cache_path ? c->mu_cache_path : "");
        vq_strbuilder_appendf(text,
                              "\twill %sdownload micro-updates from the network in addition to files present on "
                              "disk\n",
                              on_off(c->enable_micro_updates));
        vq_strbuilder_appendf(text, "\twill %sdownload micro-updates before completing init\n",
                              on_off(c->download_before_init));
        vq_strbuilder_appendf(text, "\twill %sperform live signature checking\n", on_off(c->live_signature_checking));
        vq_strbuilder_appendf(text, "\tmicro-update signature type: %s\n",
                              c->mu_signature_type ? c->mu_signature_type : "");
        // The networking module gets the builder before the text is logged, so the lines it adds
        // belong to the same message.
        net_log_configuration(l->net, text);
        log_message(HOST_LOG_INFO, kFacility, kCodeConfiguration, "%s", text->data ? text->data : "");
        vq_strbuilder_free(text);
    }
    if (l->first_run) return;
    vq_rwmutex_rdlock(&l->registry_lock);
    for (uint32_t i = 0; i < l->source_count; ++i) {
        const mu_source *s = l->sources[i];
        // Both serials must be 0: a source with either one set already has content and is not
        // listed.
        if (s->major_serial == 0 && s->minor_serial == 0)
            log_message(HOST_LOG_INFO, kFacility, kCodeNotUpdated,
                        "Have not updated %s yet--pinnix will be affected until content is successfully downloaded "
                        "from the network. This process may take a few minutes.",
                        s->name);
    }
    vq_rwmutex_unlock(&l->registry_lock);
}

void hs_loader_check_quickstart_done(hs_loader *l) {
    if (!l->quickstart_in_use) return;
    const cfg_table_t *c = cfg_current();
    mu_source *s = find_source(l, "signatures");
    if (!s || !c) return;
    // With downloads on, having some serial is not enough, since it may be an old file from disk;
    // the source must have caught up. With downloads off nothing newer will be fetched, so any
    // loaded major serial counts.
    bool current = c->enable_micro_updates ? s->caught_up != 0 : s->major_serial != 0;
    if (!current) return;
    // Cleared whatever the drop returns, so later calls leave at the first test.
    l->quickstart_in_use = 0;
    if (hotset_drop_quickstart(hotset_db_global()))
        log_message(HOST_LOG_INFO, kFacility, kCodeQuickstartDone, "Quickstart completed, now using full micro-updates");
}

bool hs_loader_write_complete_cache(mu_source *source) {
    int64_t start = vq_clock_monotonic_ms();
    complete_cache_writer w;
    // A failed init returns before the store is acquired, so there is only the writer to discard.
    if (!complete_cache_handler_init(&w, source)) {
        log_message(HOST_LOG_WARNING, kFacility, kCodeCacheInit,
                    "Failed complete cache write (complete_cache_handler_init: %s).", w.error);
        complete_cache_discard(&w);
        return false;
    }
    hotset_store *store = hotset_acquire(hotset_db_global());
    hotset_for_each_signature(store, complete_cache_handler, &w);
    bool ok = false;
    // The walk returns no result here; a failure in the callback shows up in the writer's good
    // flag, with its reason in w.error.
    if (w.good) {
        ok = complete_cache_handler_done(&w);
        // The time covers init, walk and finish, and is cut to whole seconds: 1999 ms is logged as
        // 1.
        if (ok)
            log_message(HOST_LOG_INFO, kFacility, kCodeCacheWritten,
                        "Successful complete cache write (serial %d) took %lld seconds", static_cast<int>(w.serial),
                        static_cast<long long>((vq_clock_monotonic_ms() - start) / 1000));
        else
            log_message(HOST_LOG_WARNING, kFacility, kCodeCacheDone,
                        "writing complete cache (complete_cache_handler_done: %s).", w.error);
    } else {
        log_message(HOST_LOG_WARNING, kFacility, kCodeCacheHandler, "writing complete cache (complete_cache_handler: %s).",
                    w.error);
    }
    // Comes after the logging above, which still needs w.error.
    if (!ok) complete_cache_discard(&w);
    hotset_release(store);
    return ok;
}

