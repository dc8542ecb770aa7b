// single_gene: brings the engine up for a check-pipeline host, scores each message into the
// thread's pin and takes the engine down.
#include "scoring/checks/single_gene.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "host/host_log.h"
#include "include/tarvik.h"
#include "include/tarvik_checks.h"
#include "scoring/bootstrap.h"
#include "scoring/deploy_keys.h"
#include "scoring/engine_state.h"
#include "scoring/header_writer.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/sigstore.h"
#include "scoring/hotset/hotset_sources.h"
#include "scoring/msg_stats.h"
#include "scoring/outbreak/as_mediator.h"
#include "scoring/road.h"
#include "scoring/thread_state.h"

namespace {

// All members are null. It stands in whenever no table is installed, so callers test single
// members and never the table pointer itself.
const single_gene_services kNoServices{};
std::atomic<const single_gene_services *> g_services{&kNoServices};

// The meta-data receiver record: the user data of the meta-data sources and their listeners.
struct meta_data_receiver {
    pinnix_instance *instance;
};

// Registered by address as user data for each source and listener, so it must be static. Its
// instance is set before registration and cleared after the engine is down.
meta_data_receiver g_receiver;
// Plain variables without a lock: start and stop write them, so the two must not run at the same
// time.
bool g_started = false;
net_module *g_net = nullptr;

struct meta_source {
    const char *name;
    const char *list;
    uint32_t kind;
    int add_code;
    const char *add_text;
};

const meta_source kSources[META_SOURCE_COUNT] = {
    {"signature meta-data-fsl", "fsl", 2, 2506, "Could not receive signature meta-data-fsl updates"},
    {"signature meta-data-wpl", "wpl", 2, 2497, "Could not receive signature meta-data-wpl updates"},
    {"signature meta-data-csl", "csl", 2, 2498, "Could not receive signature meta-data-csl updates"},
    {"signature meta-data-xrl", "xrl", 2, 2499, "Could not receive signature meta-data-xrl updates"},
    {"signature meta-data-ebl", "ebl", 2, 2500, "Could not receive signature meta-data-ebl updates"},
    {"signature meta-data-clfv2", "clfv2", 2, 2867, "Could not receive signature meta-data-clf updates"},
    {"signature meta-data-cdfv1", "cdfv1", 2, 2868, "Could not receive signature meta-data-cdf updates"},
    {"signature meta-data-fmav2", "fmav2", 2, 2843, "Could not receive signature meta-data-fma updates"},
    {"signature meta-data-lgl", "lgl", 2, 2501, "Could not receive signature meta-data-lgl updates"},
    {"signature meta-data-rplv2", "rplv2", 2, 2502, "Could not receive signature meta-data-rplv2 updates"},
    {"signature meta-data-mfl", "mfl", 3, 2505, "Could not receive signature meta-data-mfl updates"},
    {"signature meta-data-esp", "esp", 3, 2739, "Could not receive signature meta-data-esp updates"},
    {"signature meta-data-atc", "atc", 2, 2739, "Could not receive signature meta-data-atc updates"},
};

// Indexed like kSources. A zeroed handle means no registration.
mu_listener_handle g_listeners[META_SOURCE_COUNT];

// Removal order and messages; index is the source's position in kSources.
struct meta_removal {
    size_t index;
    int code;
    const char *text;
};

// The order differs from kSources: ebl (4) comes third, and xrl (3) goes before csl (2). That is
// why each row carries an index; each source must appear exactly once or its listener would
// outlive stop.
const meta_removal kRemovals[META_SOURCE_COUNT] = {
    {0, 2518, "Could not stop receiving signature meta-data-fsl updates"},
    {1, 2509, "Could not stop receiving signature meta-data-wpl updates"},
    {4, 2510, "Could not stop receiving signature meta-data-ebl updates"},
    {5, 2869, "Could not stop receiving signature meta-data-clf updates"},
    {6, 2870, "Could not stop receiving signature meta-data-cdf updates"},
    {7, 2844, "Could not stop receiving signature meta-data-fma updates"},
    {8, 2511, "Could not stop receiving signature meta-data-lgl updates"},
    {3, 2512, "Could not stop receiving signature meta-data-xrl updates"},
    {2, 2513, "Could not stop receiving signature meta-data-csl updates"},
    {9, 2514, "Could not stop receiving signature meta-data-rplv2 updates"},
    {10, 2517, "Could not stop receiving signature meta-data-mfl updates"},
    {11, 2740, "Could not stop receiving signature meta-data-esp updates"},
    {12, 2942, "Could not stop receiving signature meta-data-atc updates"},
};

// Only the whole-file decoder is set; the four streaming slots stay null. The listener record
// below likewise has only receive, so these lists arrive as complete buffers.
const mu_source_ops kSourceOps{.decode = mu_decode_payload_cb};
const mu_listener_ops kListenerOps{.receive = meta_data_receive};

vq_aes g_version_ctx;
bool g_version_ready = false;

constexpr int kCodeAesIpv6Encrypt = 2718;
constexpr int kCodeAesIpv6Decrypt = 2719;
constexpr int kCodeAesVersion = 2708;
constexpr int kCodeFlurrix = 2626;
constexpr int kCodeTls = 2627;
constexpr int kCodeDebug = 2001;
constexpr int kCodeNoNetworking = 2117;
constexpr int kCodeUnauthenticatedScripts = 2879;

struct load_error {
    char *buffer;
    size_t size;
};

// Copies error reports only and drops other kinds. Each error overwrites the one before, so after
// a load with several errors the buffer holds the last.
void load_error_cb(const pinnix_list_type *, const vq_string *, const pinnix_load_report *report,
                   void *user) {
    auto *out = static_cast<load_error *>(user);
    if (!out || !report || report->kind != PINNIX_REPORT_ERROR) return;
    if (out->buffer && out->size)
        vq_strlncpy(out->buffer, out->size, report->message.data, report->message.len);
}

// Commits the read-only overrides: the reporting and update switches off, crash recovery off.
void apply_read_only_overrides() {
    static const char *const kOff[] = {"enable micro-updates", "enable quickstart", "report statistics",
                                       "enable ip statistics", "enable fingerprint tracking"};
    constexpr size_t kCount = sizeof kOff / sizeof kOff[0];
    cfg_item_t *items[kCount] = {};
    for (size_t i = 0; i < kCount; ++i) items[i] = cfg_item_new_src(kOff[i], "no", CFE_SRC_OVERRIDE, 0x2);
    cfe_apply_overrides(items, kCount, CFE_SRC_OVERRIDE);
    for (cfg_item_t *item : items) cfg_item_free(item);
    // Applied separately because it goes in at user level, while the five switches above go in at
    // override level.
    cfg_item_t *recovery = cfg_item_new_src("micro-update disable crash recovery", "yes", CFE_SRC_USER, 0x2);
    cfg_item_t *user_items[] = {recovery};
    cfe_apply_overrides(user_items, 1, CFE_SRC_USER);
    cfg_item_free(recovery);
}

void ensure_directories(const single_gene_services *s) {
    // With neither service installed there is nothing to create, so the configuration is not even
    // read.
    if (!s->mu_ensure_directory && !s->mu_ensure_states_directory) return;
    const cfg_table_t *config = cfg_current();
    char separator = config && config->separator ? config->separator : '/';
    if (s->mu_ensure_directory) {
        s->mu_ensure_directory(config ? config->mu_cache_path : nullptr, separator, "micro-update");
        s->mu_ensure_directory(config ? config->var_directory : nullptr, separator, "var");
    }
    if (s->mu_ensure_states_directory) s->mu_ensure_states_directory();
}

void create_pid_file(const single_gene_services *s) {
    // Stays 0 when no pid file service is installed, so that case is logged as a clean startup.
    int stale = 0;
    if (s->pid_file_create) s->pid_file_create(&stale);
    if (stale) {
        log_message(HOST_LOG_DEBUG, "INIT", kCodeDebug,
                    "found stale pid file: the tarvik appears to have crashed during the previous session.");
        if (s->set_clean_shutdown) s->set_clean_shutdown(0);
    } else {
        log_message(HOST_LOG_DEBUG, "INIT", kCodeDebug, "clean startup: no stale pid file found");
    }
}

// Defines the meta-data sources and registers a listener on each; the number of failures.
int define_meta_sources(const single_gene_services *s) {
    // All sources are defined before the first listener is added, since a listener is attached by
    // its source's name. The list name is passed twice, filling two parameters.
    for (const meta_source &src : kSources)
        if (s->mu_add_source)
            s->mu_add_source(src.name, src.list, src.list, src.kind, &kSourceOps, s->mu_downloader,
                             &g_receiver);
    int failures = 0;
    for (size_t i = 0; i < META_SOURCE_COUNT; ++i) {
        g_listeners[i] = mu_listener_handle{};
        if (!s->mu_add_listener) continue;
        // One failed registration does not stop the rest; it is logged under the source's own code
        // and counted, and start turns a non-zero count into false.
        if (s->mu_add_listener(kSources[i].name, &kListenerOps, &g_receiver, &g_listeners[i]) != 0) {
            log_message(HOST_LOG_ERR, "SIGNATURES", kSources[i].add_code, "%s", kSources[i].add_text);
            ++failures;
        }
    }
    return failures;
}

bool start(const char *arguments) {
    VQ_Tarv_bootstrap_initialization_ext(arguments, "var", nullptr, nullptr, 0);
    // The bootstrap installs the update and reporting modules' services.
    const single_gene_services *s = single_gene_services_current();
    cfe_mark_started();
    cfg_pin_enter();
    const cfg_table_t *config = cfg_current();
    if (config && config->enable_read_only != 0) {
        apply_read_only_overrides();
        // The overrides make a new configuration, which the pin picks up only on a refresh. The
        // config pointer above predates it, so later code asks cfg_current() again, as
        // ensure_directories does.
        cfg_pin_refresh();
    }
    header_aes_init();
    // The mediator lives in this library: without installed members it is called directly.
    void *mediator = s->fxm_mediator ? s->fxm_mediator() : AS_mediator_current();
    // Both calls come from the same side: an installed mediator is started by the installed
    // init_stall, the local one by the lambda, which casts the untyped pointer back. Mixing them
    // would hand one implementation the other's object.
    int (*start_worker)(void *) =
        s->fxm_mediator ? s->init_stall : [](void *m) { return init_stall(static_cast<AS_mediator *>(m)); };
    // Here 1 means success, unlike the TLS services below, which return 0. No mediator at all is
    // accepted, but a mediator without a start function fails the startup.
    if (mediator && (!start_worker || start_worker(mediator) != 1)) {
        log_message(HOST_LOG_CRIT, "INIT", kCodeFlurrix, "Flurrix failed to start.");
        cfg_pin_leave();
        return false;
    }
    if (s->tls_library_init && s->tls_library_init() != 0) {
        log_message(HOST_LOG_CRIT, "INIT", kCodeTls, "OpenSSL failed to initialize.");
        cfg_pin_leave();
        return false;
    }
    if (s->ssl_read_local_cert_file && s->ssl_read_local_cert_file() != 0) {
        cfg_pin_leave();
        return false;
    }
    ensure_directories(s);
    create_pid_file(s);
    if (s->stats_init) s->stats_init(arguments);
    if (s->sigtrack_init) s->sigtrack_init(arguments);
    analysis_cv_init();
    g_net = s->net_subsystem_start ? s->net_subsystem_start(arguments) : nullptr;
    // Missing networking is logged but does not fail the startup; scoring goes on without it, and
    // stop skips the network shutdown because g_net is null.
    if (!g_net)
        log_message(HOST_LOG_CRIT, "STATS", kCodeNoNetworking, "Could not initialize micro-update module");
    // Set before the listeners are registered, so that stop still cleans up when some
    // registrations fail and start returns false.
    g_started = true;
    // Has to be in place before any listener exists: meta_data_receive refuses every delivery
    // while the instance is null.
    g_receiver.instance = engine_instance.load(std::memory_order_acquire);
    int failures = define_meta_sources(s);
    if (s->signature_sources_register) s->signature_sources_register(signature_service_global());
    cfg_pin_leave();
    return failures == 0;
}

// Takes things down so that deliveries end before the engine does: listeners first, then signature
// sources, networking and statistics, and the instance last. Without a completed start it does
// nothing and reports success.
bool stop() {
    if (!g_started) return true;
    const single_gene_services *s = single_gene_services_current();
    for (const meta_removal &r : kRemovals) {
        if (!s->mu_remove_listener) break;
        // The first failure ends the shutdown with the engine still up and g_started still true,
        // because a listener that remains could load a list into an instance already gone. A later
        // stop starts again from the first row.
        if (s->mu_remove_listener(g_listeners[r.index]) != 0) {
            log_message(HOST_LOG_ERR, "SIGNATURES", r.code, "%s", r.text);
            return false;
        }
        g_listeners[r.index] = mu_listener_handle{};
    }
    if (s->signature_sources_unregister) s->signature_sources_unregister(signature_service_global());
    if (s->net_subsystem_stop && g_net) s->net_subsystem_stop();
    g_net = nullptr;
    g_started = false;
    if (s->sigtrack_stop_thread) s->sigtrack_stop_thread();
    if (s->sigtrack_shutdown) s->sigtrack_shutdown();
    if (s->stats_shutdown) s->stats_shutdown();
    cfg_pin_enter();
    // The refresh makes the read-only test below use the newest configuration rather than one this
    // thread pinned earlier.
    cfg_pin_refresh();
    const cfg_table_t *config = cfg_current();
    // The loader thread is stopped only when read-only mode is off; with no configuration at all
    // the call is skipped too.
    if (config && config->enable_read_only == 0 && s->hs_loader_stop_thread) s->hs_loader_stop_thread();
    cfg_pin_leave();
    // The bootstrap's counterpart: engine information, state pool, instance.
    scoring_shutdown();
    g_receiver.instance = nullptr;
    header_aes_clear();
    if (s->tls_library_cleanup) s->tls_library_cleanup();
    // A host without the update loader's shutdown can start the engine again.
    *cfe_bootstrap_flag() = 0;
    return true;
}

}  // namespace

// Stores the pointer, not a copy, so the table must stay alive and unchanged while installed. The
// release store pairs with the acquire load in single_gene_services_current: a thread that sees
// the pointer also sees the members filled in before it. Null puts the empty table back.
void single_gene_services_install(const single_gene_services *services) {
    g_services.store(services ? services : &kNoServices, std::memory_order_release);
}

const single_gene_services *single_gene_services_current() {
    return g_services.load(std::memory_order_acquire);
}

bool single_gene_started() {
    return g_started;
}

net_module *single_gene_net_module() {
    return g_net;
}

// An index past the end gives null, so a caller can walk the names without knowing the count.
const char *meta_source_name(size_t index) {
    return index < META_SOURCE_COUNT ? kSources[index].name : nullptr;
}

const char *meta_source_list(size_t index) {
    return index < META_SOURCE_COUNT ? kSources[index].list : nullptr;
}

namespace {

// Once per script list: its precompiled chunks are refused while nothing authenticates it.
void note_source_only(const pinnix_list_type *type) {
    static std::atomic<bool> noted[2];
    const char *names[2] = {"clfv2", "fmav2"};
    for (int i = 0; i < 2; ++i) {
        if (strcmp(type->name, names[i]) != 0) continue;
        // exchange returns the old value, so when several threads arrive together just one sees
        // false and logs. The flag is never reset, so a restart of the engine in the same process
        // does not repeat the notice.
        if (!noted[i].exchange(true))
            log_message(HOST_LOG_NOTICE, "SIGNATURES", kCodeUnauthenticatedScripts,
                        "%s list loaded as source text only: precompiled chunks refused without \"enable ssl\"",
                        names[i]);
        return;
    }
}

}  // namespace

// Loads one delivered list into the running instance: the extension selects the list type, index 0
// replaces with a complete file and any other value marks an incremental one, and errors reach the
// caller's buffer through load_error_cb.
int meta_data_receive(void *user, const char *extension, int index, const char *data, size_t length,
                      char *error, size_t error_size) {
    const pinnix_list_type *type = extension ? pinnix_list_type_find(extension) : nullptr;
    if (!type) return 1;
    auto *receiver = static_cast<meta_data_receiver *>(user);
    pinnix_instance *instance = receiver ? receiver->instance : nullptr;
    if (!instance) return 1;
    // Cleared first, because load_error_cb writes only when an error is reported; otherwise old
    // text could pass for this load's.
    if (error && error_size) error[0] = '\0';
    load_error sink{error, error_size};
    // Lua does not check precompiled chunks: they load only from content the deployment's CA
    // authenticated, which needs "enable ssl".
    static const pinnix_load_callbacks kAuthenticated{.error = load_error_cb, .authenticated = true};
    static const pinnix_load_callbacks kSourceOnly{.error = load_error_cb, .authenticated = false};
    const cfg_table_t *config = cfg_current();
    // Read from the configuration on every delivery, so a changed setting applies from the next
    // one. With no configuration the content counts as unauthenticated.
    const bool authenticated = config && config->enable_ssl != 0;
    if (!authenticated) note_source_only(type);
    vq_string text{data ? data : "", data ? length : 0};
    int rc = pinnix_instance_load_list(instance, type, index != 0, &text,
                                       authenticated ? &kAuthenticated : &kSourceOnly, &sink);
    // Results up to 2 are accepted and 3 or more is a failure. The buffer may hold an error text
    // even when 0 is returned.
    return rc > 2 ? 1 : 0;
}

int mu_decode_payload_cb(void *, const char *raw, size_t raw_length, vq_strbuilder *out, char *error,
                         size_t error_size) {
    static const char kFailed[] = "could not decode microupdate";
    const single_gene_services *s = single_gene_services_current();
    vq_bytebuf plain{};
    // The chain stops at the first missing piece, so without an installed decoder every payload is
    // refused. An empty result is passed on as "" with length 0 rather than as null.
    bool ok = s->hotset_payload_decode && raw && out && s->hotset_payload_decode(raw, raw_length, &plain) &&
              vq_strbuilder_set(out, plain.data ? plain.data : "", plain.len) == 0;
    // Runs on success and failure alike; plain starts zeroed, so it is in a defined state even
    // when the decoder was never called.
    vq_buffer_release(&plain);
    if (ok) return 0;
    if (error && error_size) vq_strlcpy(error, error_size, kFailed);
    return 1;
}

void header_aes_init() {
    const vq_aes *encrypt = nullptr;
    const vq_aes *decrypt = nullptr;
    sigstore_contexts(&encrypt, &decrypt);
    // The two address contexts are only checked for presence here. If either is missing, the
    // function logs and returns without setting up the version context, and start carries on,
    // since nothing is returned.
    if (!encrypt) {
        log_message(HOST_LOG_ERR, "CORE", kCodeAesIpv6Encrypt, "AES init failed for IPv6 encoding");
        return;
    }
    if (!decrypt) {
        log_message(HOST_LOG_ERR, "CORE", kCodeAesIpv6Decrypt, "AES init failed for IPv6 encoding");
        return;
    }
    uint8_t key[DEPLOY_KEY_SIZE];
    bool ok = deploy_key_get(DEPLOY_KEY_VERSION, key) &&
              vq_aes_init(&g_version_ctx, VQ_AES_CBC, VQ_AES_ENCRYPT, key, VQ_AES_256, nullptr) == 0;
    // Wiped before the result is looked at, so the key bytes leave the stack array on failure as
    // well.
    OPENSSL_cleanse(key, sizeof key);
    g_version_ready = ok;
    if (!ok) log_message(HOST_LOG_ERR, "MICROUPDATE", kCodeAesVersion, "AES init failed for CV encoding");
}

// Null until header_aes_init has succeeded and again after header_aes_clear, so callers must check
// it before encrypting.
const vq_aes *header_aes_version_context() {
    return g_version_ready ? &g_version_ctx : nullptr;
}

void header_aes_clear() {
    vq_aes_clear(&g_version_ctx);
    g_version_ready = false;
}

namespace single_gene {

const check_config_t config = {3, 0, 1, 0};

// Being noexcept, an exception that escaped start would end the process through std::terminate, so
// failures have to come back as false.
bool init(const char *arguments) noexcept {
    return start(arguments);
}

bool run(void *message) noexcept {
    // Hold the thread's pin on the newest generation: the score stays in it for the msgscore checks.
    cfg_pin_t *pin = cfg_pin_hold();
    VQ_Tarv_MsgStats record;
    msgstats_init(&record, nullptr, 0, nullptr);
    record.mode = MSGSTATS_MODE_PLAIN;
    analyse_message(message, nullptr, nullptr, &record, 1);
    // The only result that outlives the call, copied before the record is freed. A score of 73
    // here later makes msgscore_73 match. Without a pin the message is still analysed, but the
    // score is dropped.
    if (pin) pin->score = static_cast<int32_t>(record.score);
    msgstats_free(&record);
    // Never reports a hit itself; the verdict reaches the host through the msgscore checks, which
    // the manifest lists after this one.
    return false;
}

bool shutdown() noexcept {
    return stop();
}

}  // namespace single_gene
