// The hotstuff_loader check: the update loader's start-up (sources, crash recovery, the first
// loads within the initialisation budget, the loader and tracking threads) and its shutdown.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_time.h"
#include "host/host_log.h"
#include "include/tarvik.h"
#include "include/tarvik_checks.h"
#include "net/net_module.h"
#include "net/tls_ctx.h"
#include "scoring/checks/single_gene.h"
#include "scoring/hotset/hotset_payload.h"
#include "scoring/outbreak/as_mediator.h"
#include "updates/download_machine.h"
#include "updates/hs_loader.h"
#include "updates/hs_loader_mu.h"
#include "updates/hs_loader_run.h"
#include "updates/hs_loader_services.h"
#include "updates/hs_local_files.h"
#include "updates/hs_recovery.h"
#include "updates/hs_update.h"
#include "updates/mu_source.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";
constexpr int kCodeInitAgain = 2233;
constexpr int kCodeInvalidDir = 2218;
constexpr int kCodeNoNetwork = 2219;
constexpr int kCodeNoAcf = 2220;
constexpr int kCodeAcfDisk = 2221;
constexpr int kCodeSignatureType = 2222;
constexpr int kCodeCleanCache = 2223;
constexpr int kCodeUpdatingAll = 2224;
constexpr int kCodeUpdateSignalled = 2225;
constexpr int kCodeDiskFailed = 2228;
constexpr int kCodeQuickstartOk = 2226;
constexpr int kCodeQuickstartFailed = 2227;
constexpr int kCodeNoThread = 2229;
constexpr int kCodeNoTracking = 2230;
constexpr int kCodeShuttingDown = 2231;
constexpr int kCodePidFile = 2232;
constexpr int kCodeSsl = 2658;
constexpr int kCodeRlsListener = 2888;
constexpr int kCodeRlsEncoder = 2889;
constexpr int kCodeRlsRemove = 2890;
constexpr int kCodeCanceled = 2917;
constexpr int kCodeStarted = 2919;
constexpr int kCodeStopped = 2920;

const mu_source_ops kRlsSourceOps{.decode = mu_decode_payload_cb};
const mu_listener_ops kRlsListenerOps{.receive = hs_loader_rls_receive};

// The result of the init that set the loader up, which a second init returns.
bool g_init_result = false;

// Without a configuration the answer is false, so the caller goes on as in a normal writable
// set-up.
bool read_only() {
    const cfg_table_t *c = cfg_current();
    return c && c->enable_read_only != 0;
}

// Charges a step that began at t0 to the budget; false when the budget is spent.
bool charge(hs_loader *l, int64_t t0) {
    // Zero means spent and stays so: later charges fail at once, whatever their step cost.
    if (l->init_budget == 0) return false;
    // The budget is in seconds. With 60 left, a step from 100 to 130 leaves 100 + 60 - 130 = 30;
    // had it ended at 160, the result 0 would count as spent.
    l->init_budget = t0 + l->init_budget - vq_clock_now();
    if (l->init_budget > 0) return true;
    l->init_budget = 0;
    return false;
}

// Leaves the pin that init entered, so a caller must return straight after it and not leave the
// pin again. The message gives the configured timeout, not the time used. init_finished stays
// false, as setup cleared it.
bool cancel() {
    const cfg_table_t *c = cfg_current();
    log_message(HOST_LOG_ERR, kFacility, kCodeCanceled, "Initialization canceled (timed out after %d seconds)",
                c ? static_cast<int>(c->initialization_timeout) : 0);
    cfg_pin_leave();
    g_init_result = false;
    return false;
}

// A "signatures" file of the current major serial on disk dates the last complete download.
void date_last_complete(hs_loader *l) {
    const cfg_table_t *c = cfg_current();
    mu_source *s = nullptr;
    // Takes the first source whose name begins with these ten characters. "signature
    // meta-data-rls" does not match, because its tenth character is a space.
    for (uint32_t i = 0; i < l->source_count && !s; ++i)
        if (strncmp(l->sources[i]->name, "signatures", 10) == 0) s = l->sources[i];
    if (!s || !c || s->type_switch != 0 || !c->mu_cache_path) return;
    char path[1024];
    // With cache path "/var/mu", separator '/', major serial 12 and extension "sig" this gives
    // "/var/mu/12.sig". The file's modification time then stands for the download time.
    if (vq_snprintf(path, sizeof path, "%s%c%u.%s", c->mu_cache_path, c->separator, s->major_serial, s->extension) != 0)
        return;
    struct stat st;
    // A file stamped now or in the future is not accepted as a past download.
    if (stat(path, &st) != 0 || st.st_mtime >= vq_clock_now()) return;
    char text[64];
    if (!vq_ctime(st.st_mtime, text, sizeof text)) return;
    size_t n = strlen(text);
    if (n < 2 || n > 32) return;
    // Cuts the last character, where ctime puts its newline. The length check above keeps the
    // index in range, and the date is stored only once its text is usable.
    text[n - 1] = '\0';
    s->last_complete_download = st.st_mtime;
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                "Setting last complete download time for %s to time: %s from file: %s", "signatures", text, path);
}

}  // namespace

// Brings the record to its starting state, also when it was used before: strings are freed and
// replaced, counters and flags reset. The locks come first because later lines take them. A failed
// listener or encoder is logged and setup goes on.
void hs_loader_setup(hs_loader *l, const char *directory) {
    hs_loader_make_locks();
    mu_add_source("signature meta-data-rls", "rls", "rls", MU_KIND_SIG_GEN, &kRlsSourceOps, mu_downloader, l);
    l->rls_registered = 0;
    // rls_registered remembers whether the listener was added, so that teardown removes only one
    // that exists.
    if (mu_add_listener("signature meta-data-rls", &kRlsListenerOps, l, &l->rls_listener) == 0)
        l->rls_registered = 1;
    else
        log_message(HOST_LOG_ERR, "SIGNATURES", kCodeRlsListener, "Could not receive signature meta-data-rls updates");
    free(l->name);
    l->name = vq_strdup("hs1");
    // An empty directory keeps the one the record already has.
    if (directory && *directory) {
        free(l->config_dir);
        l->config_dir = vq_strdup(directory);
    }
    l->retry_after = 0;
    l->retry_after_seen = 0;
    vq_mutex_lock(&l->stop_lock);
    // Cleared before init starts the loader and tracking threads, so a stop request from an
    // earlier run does not carry over.
    l->stop = 0;
    vq_mutex_unlock(&l->stop_lock);
    vq_rwmutex_wrlock(&l->stats_stopped_lock);
    l->stats_stopped = 0;
    vq_rwmutex_unlock(&l->stats_stopped_lock);
    int rc = hs_loader_rls_setup(l);
    if (rc != 0)
        log_message(HOST_LOG_CRIT, "CORE", kCodeRlsEncoder, "Failed to initialize encoding engine for VQAE MU API (error %d)",
                    rc);
    l->decoder = nullptr;
    l->net = nullptr;
    free(l->serial_list);
    l->serial_list = nullptr;
    l->serial_list_length = 0;
    l->serial_list_changed = 0;
    l->serial_list_next_fetch = 0;
    l->last_download = 0;
    l->failed_attempts = 0;
    // Both times begin at the present rather than zero, so an age taken from them counts from this
    // start-up.
    l->last_quickstart_dump = l->last_complete_cache_write = vq_clock_now();
    l->complete_cache_serial = 0;
    l->quickstart_in_use = 0;
    l->duration_count = 0;
    std::atomic_ref<bool>(l->init_finished).store(false, std::memory_order_release);
    const cfg_table_t *c = cfg_current();
    // The whole initialisation timeout becomes the budget that charge draws down. Without a
    // configuration it is 0, which charge treats as already spent.
    l->init_budget = c ? c->initialization_timeout : 0;
    // Assumed until init finds an install id; while it holds, several "could not load from disk"
    // messages are held back.
    l->first_run = true;
    mu_registry_snapshot(l);
    vq_rwmutex_rdlock(&l->registry_lock);
    hs_loader_publish_info(mu_source_find("signatures"));
    vq_rwmutex_unlock(&l->registry_lock);
}

// Undoes setup in an order that matters: the listener goes and the loader thread is stopped before
// the name, sources and serial list it could use are released. Does nothing if the loader was not
// initialised.
void hs_loader_teardown(hs_loader *l) {
    if (!hs_loader_state()->loader_initialised.load(std::memory_order_acquire)) return;
    if (l->rls_registered && mu_remove_listener(l->rls_listener) != 0)
        log_message(HOST_LOG_ERR, "SIGNATURES", kCodeRlsRemove, "Could not stop receiving signature meta-data-rls updates");
    l->rls_registered = 0;
    // In read-only mode init starts no loader thread, so there is none to stop.
    if (!read_only()) hs_loader_stop_thread();
    std::atomic_ref<bool>(l->init_finished).store(false, std::memory_order_release);
    hs_loader_clear_info();
    free(l->name);
    l->name = nullptr;
    hs_loader_rls_teardown(l);
    mu_registry_teardown(l);
    if (l->net) net_subsystem_stop();
    l->net = nullptr;
    free(l->serial_list);
    // Nulled because setup frees this pointer again on the next init.
    l->serial_list = nullptr;
    l->serial_list_length = 0;
}

namespace hotstuff_loader {

const check_config_t config = {3, 0, 1, 0};

// Runs start-up in stages under a configuration pin, which each return path must leave exactly
// once. Most failures are logged and start-up continues with what it has; a null directory or a
// spent budget makes it return false.
bool init(const char *directory) noexcept {
    cfg_pin_enter();
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "init");
    // Only null is refused. An empty string passes, and setup then keeps the record's earlier
    // directory.
    if (!directory) {
        log_message(HOST_LOG_ERR, kFacility, kCodeInvalidDir, "Invalid configuration directory");
        cfg_pin_leave();
        return false;
    }
    hs_loader *l = hs_loader_get();
    if (hs_loader_state()->loader_initialised.load(std::memory_order_acquire)) {
        // Setting up again would redo a live record under a running thread.
        log_message(HOST_LOG_WARNING, kFacility, kCodeInitAgain,
                    "hotstuff_loader init called again before shutdown; keeping the loader as it is");
        cfg_pin_leave();
        // Repeats the earlier outcome, so a second call after a cancelled start also gets false.
        return g_init_result;
    }
    char error[512];
    hs_loader_setup(l, directory);
    // Uses the record's directory, not the argument, which may be empty.
    l->net = net_subsystem_start(l->config_dir);
    if (!l->net) log_message(HOST_LOG_CRIT, kFacility, kCodeNoNetwork, "Could not initialize micro-update module");
    if (!read_only()) hs_loader_bootstrap_safe(l);
    if (install_id_present()) l->first_run = false;
    if (!read_only()) tag_recovering_sources(l);

    mu_source *acf = mu_source_find("auto configuration");
    if (!acf) {
        log_message(HOST_LOG_ERR, kFacility, kCodeNoAcf, "Cannot find the \"auto configuration\" source");
    } else {
        int64_t t0 = vq_clock_now();
        // Emptied before the call so that the message below prints an empty reason, not stale
        // bytes, if no text is written.
        error[0] = '\0';
        vq_rwmutex_rdlock(&l->registry_lock);
        int rc = hs_loader_update_from_disk(l, acf, error, sizeof error);
        vq_rwmutex_unlock(&l->registry_lock);
        if (rc == 1 && !l->first_run)
            log_message(HOST_LOG_INFO, kFacility, kCodeAcfDisk, "Could not update %s from disk (%s).", acf->name, error);
        // The load is charged whether or not it succeeded; only a spent budget ends init here.
        if (!charge(l, t0)) return cancel();
    }

    // Refreshed after the "auto configuration" load so that later stages read current settings.
    // The pointer is fetched again after a refresh, not carried over.
    cfg_pin_refresh();
    const cfg_table_t *c = cfg_current();
    log_message(HOST_LOG_INFO, kFacility, kCodeSsl, "SSL encryption %s", c && c->enable_ssl ? "enabled" : "disabled");
    if (!read_only()) {
        // The file every transfer loads, not the distribution point's path.
        char *crl = crl_file_path();
        struct stat st;
        // The refresh, and its charge, happen only when the file is absent; an existing one is
        // used as it is.
        if (crl && stat(crl, &st) != 0) {
            int64_t t0 = vq_clock_now();
            crl_refresh();
            if (!charge(l, t0)) {
                // cancel does not know about this string, so it is freed before the early return.
                free(crl);
                return cancel();
            }
        }
        free(crl);
        if (c && c->initial_session_window) {
            int64_t t0 = vq_clock_now();
            // The window is in seconds and the sleep in milliseconds: a window of 10 and a draw of
            // 0.25 wait 2500 ms. The wait counts against the budget.
            vq_clock_sleep_ms(static_cast<uint32_t>(net_random() * c->initial_session_window * 1000.0));
            if (!charge(l, t0)) return cancel();
        }
    }

    cfg_pin_refresh();
    if (hs_loader_check_signature_type(l, 1) != 0)
        log_message(HOST_LOG_ERR, kFacility, kCodeSignatureType, "Failed to check for a \"signature type\" update");
    vq_rwmutex_rdlock(&l->registry_lock);
    if (hs_loader_clean_cache(l) != 0)
        log_message(HOST_LOG_WARNING, kFacility, kCodeCleanCache, "Failed to clean up the micro-updates cache directory");
    vq_rwmutex_unlock(&l->registry_lock);

    c = cfg_current();
    // This stage and the quickstart stage below exclude each other, as they need opposite values
    // of download_before_init.
    if (c && c->enable_micro_updates && c->download_before_init) {
        log_message(HOST_LOG_INFO, kFacility, kCodeUpdatingAll,
                    "Micro-updates enabled, updating all micro-update files from network and/or disk before "
                    "continuing...");
        vq_rwmutex_rdlock(&l->registry_lock);
        int rc = hs_loader_update_all(l);
        vq_rwmutex_unlock(&l->registry_lock);
        if (rc == 1) log_message(HOST_LOG_WARNING, kFacility, kCodeUpdateSignalled, "Could not update sources (signalled?)");
        // The update is not charged here; init only looks at what is left of the budget
        // afterwards, and zero cancels.
        if (l->init_budget == 0) return cancel();
    }
    c = cfg_current();
    if (c && !c->download_before_init && c->enable_quickstart) {
        int64_t t0 = vq_clock_now();
        error[0] = '\0';
        if (quickstart_cache_load(error, sizeof error)) {
            l->quickstart_in_use = 1;
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                        "Success loading quickstart sigs from disk in: %lld seconds.",
                        static_cast<long long>(vq_clock_now() - t0));
            log_message(HOST_LOG_INFO, kFacility, kCodeQuickstartOk, "Quickstart successful.");
        } else if (!l->first_run) {
            log_message(HOST_LOG_INFO, kFacility, kCodeQuickstartFailed, "Failed to load quickstart sigs from disk (%s).",
                        error);
        }
    }

    vq_rwmutex_rdlock(&l->registry_lock);
    c = cfg_current();
    // One source's failure does not stop the others. With micro-updates off the disk is the
    // remaining supply, so a failure is an error even on a first run; otherwise it is
    // informational, and silent on a first run.
    for (uint32_t i = 0; i < l->source_count; ++i) {
        error[0] = '\0';
        if (hs_loader_update_from_disk(l, l->sources[i], error, sizeof error) != 1) continue;
        if (c && !c->enable_micro_updates)
            log_message(HOST_LOG_ERR, kFacility, kCodeDiskFailed, "Could not update %s from disk (%s).",
                        l->sources[i]->name, error);
        else if (!l->first_run)
            log_message(HOST_LOG_INFO, kFacility, kCodeDiskFailed, "Could not update %s from disk (%s).",
                        l->sources[i]->name, error);
    }
    // Stays under the registry read lock because it walks the source list, and comes before the
    // publish so the date is already set by then.
    date_last_complete(l);
    hs_loader_publish_info(mu_source_find("signatures"));
    vq_rwmutex_unlock(&l->registry_lock);

    // Set after the first disk loads and before the loader thread exists; the release order makes
    // those loads visible to a thread that reads the flag with acquire.
    hs_loader_state()->sources_ready.store(true, std::memory_order_release);
    cfg_pin_refresh();
    if (!read_only()) {
        // A failed start is not fatal: init still returns true, and the files loaded above stay in
        // use.
        if (vq_thread_create(&l->thread, hs_loader_run, l) != 0)
            log_message(HOST_LOG_ERR, kFacility, kCodeNoThread,
                        "Can not start thread for background loader. Will only use local micro-update files.");
    }
    // Passes on the unspent part of the budget, before the tracking thread is started.
    stats_transfer_ctx handover{0, l->init_budget};
    hs_loader_stats_set_loader_context(&handover);
    if (hs_loader_sigtrack_start_thread() != 0)
        log_message(HOST_LOG_ERR, "INIT", kCodeNoTracking, "failed to start sigtrack reporting thread.");
    cfg_pin_leave();
    // Stored with release after the start-up work, so a reader that acquires true also sees the
    // finished record.
    std::atomic_ref<bool>(l->init_finished).store(true, std::memory_order_release);
    log_message(HOST_LOG_INFO, "INIT", kCodeStarted, "Tarvik started (%s)", TARVIK_VERSION());
    g_init_result = true;
    return true;
}

// Does no work of its own and returns false for any argument.
bool run(void *) noexcept {
    return false;
}

// Takes things down from the top: pid file, loader, mediator, then the configuration engine the
// earlier steps still read. The pin is left before the mediator is stopped.
bool shutdown() noexcept {
    log_message(HOST_LOG_INFO, kFacility, kCodeShuttingDown, "Shutting down, stopping background micro-update loader.");
    cfg_pin_enter();
    cfg_pin_refresh();
    if (pid_file_remove() != 0) log_message(HOST_LOG_WARNING, "SHUTDOWN", kCodePidFile, "Failed to remove pid file");
    hs_loader_teardown(hs_loader_get());
    cfg_pin_leave();
    // After the loader, so no update feeds the mediator any more; its worker hands back every
    // message it still holds before the configuration engine goes.
    AS_mediator *fxm = AS_mediator_current();
    // No mediator counts as stopped. Any result but 1 ends shutdown here with the configuration
    // engine still up, since messages may still be held.
    if (fxm && AS_shutdown(fxm) != 1) return false;
    log_message(HOST_LOG_NOTICE, "SHUTDOWN", kCodeStopped, "Tarvik stopped");
    cfe_shutdown();
    *cfe_bootstrap_flag() = 0;
    hs_loader_stats_log_ring_free();
    return true;
}

}  // namespace hotstuff_loader
