/*
 * Brings the scoring engine up and takes its part down again. The bootstrap first connects the
 * layers and installs the keys, then makes the engine instance and the analyzer pool, loads the
 * configuration in steps and stores the host's engine information; only then does it mark the
 * engine as started and set the done flag. The instance, the pool and the engine information table
 * are process-wide state, which scoring_shutdown releases so that a later bootstrap can build them
 * anew.
 */
#include "scoring/bootstrap.h"

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_instance.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "engines/engines_startup.h"
#include "foundation/platform/vq_sys_info.h"
#include "foundation/vq_hashtable.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_wsaerr.h"
#include "host/host_log.h"
#include "include/tarvik.h"
#include "scoring/debug_mbox.h"
#include "scoring/deploy_keys.h"
#include "scoring/engine_state.h"
#include "scoring/hotset/sigstore.h"
#include "scoring/msg_stats.h"
#include "scoring/scoring_services.h"
#include "scoring/thread_state.h"

// Defined only in the test variant of the library, which uses it to stage hot-set entries and
// failing engines after a start. Hidden, so no other object loaded by the host can supply it.
extern "C" __attribute__((weak, visibility("hidden"))) void tarvik_test_after_bootstrap();
// Defined by the reporting library, the top one, which fills the service tables of the update
// and reporting modules; absent in programs that link only the lower libraries.
extern "C" __attribute__((weak, visibility("hidden"))) void reporting_register_services();

namespace {

constexpr int kCodeInitializing = 2951;
constexpr int kCodeSocketsStart = 2874;
constexpr int kCodeSocketsStop = 2873;
constexpr int kCodeEngineInfo = 2441;
constexpr int kCodeOsInfo = 2744;
// Length without the terminator: buffers for socket_text must have kSocketTextMax + 1 bytes, here
// 129.
constexpr size_t kSocketTextMax = 128;

vq_hashtable g_engine_info;
// Tells whether g_engine_info may be touched at all. Insert, lookup and free check it first, so
// they are harmless before the first bootstrap and after a shutdown.
bool g_engine_info_ready = false;

// The table stores pointers, not characters, so value is the address of a slot holding a char *.
// The pointer is copied out of the slot before the text is freed.
void free_text(void *value) {
    char *text;
    memcpy(&text, value, sizeof text);
    free(text);
}

bool engine_info_init() {
    if (g_engine_info_ready) return true;
    if (vq_hashtable_init(&g_engine_info, sizeof(char *), ENGINE_INFO_KEY_MAX, 100, free_text) != VQ_HT_OK)
        return false;
    g_engine_info_ready = true;
    return true;
}

// On VQ_HT_OK the table owns text and frees it through free_text. On any other result ownership
// stays with the caller, who must free it.
int engine_info_insert(const char *key, char *text) {
    if (!g_engine_info_ready) return VQ_HT_BAD_ARGUMENT;
    if (!key || !text) return VQ_HT_BAD_ARGUMENT;
    return vq_hashtable_insert(&g_engine_info, key, strlen(key), &text);
}

// Takes over the line in either case: it is passed to the ring or freed when no ring is
// registered. The service is looked up per line, so one registered later is picked up.
void ring_add(char *line) {
    const scoring_services *services = scoring_services_current();
    if (services->stats_log_ring_add)
        services->stats_log_ring_add(line);
    else
        free(line);
}

void socket_text(int code, char *out) {
    const char *text = vq_wsa_strerror(code);
    vq_strlcpy(out, kSocketTextMax + 1, text ? text : "unknown error");
}

// Failures here are logged but never stop the bootstrap. Null arrays count as no pairs, yet the OS
// information is still stored; a null key or value inside the arrays becomes an empty string.
void save_engine_information(const char **keys, const char **values, uint32_t count) {
    bool ready = engine_info_init();
    if (!keys || !values) count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const char *key = keys[i] ? keys[i] : "";
        const char *value = values[i] ? values[i] : "";
        char *copy = strdup(value);
        // The three cases end in one error code: table not made, copy failed, or the result of the
        // insert. The copy is then freed below, where a null one does no harm.
        int rc = !ready ? VQ_HT_BAD_ARGUMENT : copy ? engine_info_insert(key, copy) : VQ_HT_NO_MEMORY;
        if (rc != VQ_HT_OK) {
            log_message(HOST_LOG_WARNING, "INIT", kCodeEngineInfo,
                        "Could not save engine information '%s' --> '%s' (error %u)", key, value,
                        static_cast<unsigned>(rc));
            free(copy);
        }
    }
    char *os = scoring_os_info_string();
    if (!os) return;
    int rc = ready ? engine_info_insert("os info", os) : VQ_HT_BAD_ARGUMENT;
    if (rc != VQ_HT_OK) {
        // The warning prints os, so it has to come before the free.
        log_message(HOST_LOG_WARNING, "INIT", kCodeOsInfo, "Could not save OS information '%s' (error %u)",
                    os, static_cast<unsigned>(rc));
        free(os);
    }
}

}  // namespace

// The returned pointer is the table's own text, not a copy. The caller must not free it or use it
// after engine_info_free.
const char *engine_info_lookup(const char *key) {
    if (!g_engine_info_ready || !key) return nullptr;
    char *text = nullptr;
    if (vq_hashtable_find(&g_engine_info, key, strlen(key), &text) != VQ_HT_OK) return nullptr;
    return text;
}

const char *config_signature_type(const cfg_table_t *table) {
    return table ? table->mu_signature_type : nullptr;
}

void engine_info_free() {
    if (!g_engine_info_ready) return;
    vq_hashtable_free(&g_engine_info);
    g_engine_info_ready = false;
}

void bootstrap_register_services(const char *config_dir) {
    // A weak function that was not linked has a null address, so the test skips the call in
    // programs without the reporting library.
    if (reporting_register_services) reporting_register_services();
    // Static because the logger is given only the address of this table and may use it after this
    // function has returned.
    static const host_log_hooks log_hooks{
        .cfg_current = cfg_current_log_levels,
        .stats_log_ring_add = ring_add,
        .message_id = msgstats_message_id,
    };
    host_log_set_hooks(&log_hooks);
    engine_state_attach_config();
    // The runtimes set up their ciphers when the instance is made, so the keys go in first.
    deploy_keys_load(config_dir);
    deploy_keys_install_analysis();
    sigstore_init();
    sigstore_frontend_install();
    engines_install_all();
}

void scoring_shutdown() {
    engine_info_free();
    // The pooled analyzers were made from the instance, so the pool has to go first.
    thread_state_pool_delete_global();
    // The exchange empties engine_instance before the instance is freed, so the next bootstrap
    // finds null and makes a new one.
    pinnix_instance_free(engine_instance.exchange(nullptr, std::memory_order_acq_rel));
    engine_set_started(false);
    check_callbacks_scoring_ended();
}

int VQ_Tarv_bootstrap_initialization_ext(const char *config_dir, const char *state_dir, const char **keys,
                                         const char **values, uint32_t count) {
    int *done = cfe_bootstrap_flag();
    if (*done) return 0;
    log_message(HOST_LOG_INFO, "INIT", kCodeInitializing, "Initializing Tarvik %s", TARVIK_VERSION());

    bootstrap_register_services(config_dir);
    // An instance that outlived an earlier start stays: the pooled analyzers were made from it.
    if (!engine_instance.load(std::memory_order_acquire)) {
        pinnix_instance *instance = pinnix_instance_new();
        if (!instance) return 1;
        engine_instance.store(instance, std::memory_order_release);
    }
    // Needs the instance in place, whether it was just made or kept from an earlier start.
    thread_state_pool_rebuild_global();

    scoring_stats_log_ring_init();
    cfe_init(config_dir);
    // Entered only after the last early return, so the failure exit above has no pin to undo.
    cfg_pin_enter();
    // Networking is up only while the configuration is loaded. A failed start is logged and the
    // bootstrap goes on, with the matching stop still attempted afterwards.
    int rc = vq_sys_sockets_start();
    if (rc != 0) {
        char text[kSocketTextMax + 1];
        socket_text(rc, text);
        log_message(HOST_LOG_ERR, "MICROUPDATE", kCodeSocketsStart,
                    "Can not start networking subsystem (%s), expect network operations to fail", text);
    }
    cfe_load_defaults();
    // The state directory is applied after the defaults and before the configuration file is read.
    // Null or an empty string leaves the setting as the defaults made it.
    if (state_dir && *state_dir) {
        cfg_item_t *item = cfg_item_new("var directory", state_dir);
        if (item) {
            cfg_item_t *items[] = {item};
            cfe_apply_user(items, 1);
            // The item remains owned here after it was applied, so it is freed whatever
            // cfe_apply_user returned.
            cfg_item_free(item);
        }
    }
    cfe_load_file(config_dir);
    rc = vq_sys_sockets_stop();
    if (rc != 0) {
        char text[kSocketTextMax + 1];
        socket_text(rc, text);
        log_message(HOST_LOG_ERR, "MICROUPDATE", kCodeSocketsStop,
                    "Could not shut down networking subsystem (%s).", text);
    }
    // The pin was taken before the settings were loaded, so it is renewed once they are complete.
    cfg_pin_refresh();
    save_engine_information(keys, values, count);
    engine_set_started(true);
    *done = 1;
    cfg_pin_leave();
    if (tarvik_test_after_bootstrap) tarvik_test_after_bootstrap();
    return 0;
}

int VQ_Tarv_bootstrap_initialization(const char *config_dir, const char **keys, const char **values,
                                     uint32_t count) {
    // Without a state directory argument, the relative name "var" is used.
    return VQ_Tarv_bootstrap_initialization_ext(config_dir, "var", keys, values, count);
}
