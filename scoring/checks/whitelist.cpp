// The whitelist checks: body, envelope, header and host rules of the local whitelist and of
// each check's backend sets, the checks' init and shutdown, and the "AWL" receive callbacks.
#include "scoring/checks/whitelist.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "analysis/pinnix_received.h"
#include "config/cfe_params.h"
#include "config/cfg_pin.h"
#include "config/whitelist/wl_local.h"
#include "config/whitelist/wl_rules.h"
#include "foundation/platform/vq_sys_sync.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_rwmutex.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_string.h"
#include "host/host_adapters.h"
#include "host/host_log.h"
#include "include/tarvik_checks.h"
#include "scoring/checks/single_gene.h"
#include "scoring/msg_stats.h"
#include "scoring/thread_state.h"

namespace {

constexpr int kCodeDebug = 2001;

enum class wl_kind : uint8_t { body, envelope, header, host };

// What tells the four checks apart: their facility, message codes and texts.
struct check_info {
    wl_kind kind;
    const char *facility;
    const char *init_failure;
    int init_failure_code;
    int enabled_code;
    int shutdown_code;
    int null_code;
    int backend_code;
};

constexpr check_info kBody{wl_kind::body, "BODYWL", "listener registration  failed", 2020, 2021, 2833,
                           2022,          2019};
constexpr check_info kEnv{
    wl_kind::envelope, "ENVWL", "listener registration failed", 2131, 2132, 2834, 2133, 2130};
constexpr check_info kHeader{
    wl_kind::header, "HWL", "listener registration  failed", 2135, 2136, 2835, 2137, 2134};
constexpr check_info kHost{wl_kind::host, "IPWL", "listener registration failed", 2258, 2259, 2838,
                           2260,          2257};

// One check's backend whitelist. Only the check's own rule types are ever filled.
struct backend_state {
    const check_info *info;
    wl_local_sets_t sets;
    vq_rwmutex lock;
    vq_once lock_once;
    std::atomic<bool> initialised;
    mu_listener_handle listener;  // {0, 0}: none
};

backend_state g_body{&kBody, {}, {}, VQ_ONCE_INIT, {false}, {}};
backend_state g_env{&kEnv, {}, {}, VQ_ONCE_INIT, {false}, {}};
backend_state g_header{&kHeader, {}, {}, VQ_ONCE_INIT, {false}, {}};
backend_state g_host{&kHost, {}, {}, VQ_ONCE_INIT, {false}, {}};

bool make_lock(void *param) {
    auto *b = static_cast<backend_state *>(param);
    if (!vq_rwmutex_init(&b->lock)) return false;
    // The host set is always a usable (possibly empty) address set.
    if (b->info->kind == wl_kind::host) wl_host_set_init(&b->sets.host_blocks);
    return true;
}

bool lock_ready(backend_state *b) {
    return vq_once_run(&b->lock_once, make_lock, b);
}

// ---- The kind's sets ----

// Empty sets of the kind; false when the host set cannot be made.
bool sets_init(wl_kind kind, wl_local_sets_t *s) {
    *s = wl_local_sets_t{};
    switch (kind) {
        case wl_kind::body:
            wl_regex_set_init(&s->body);
            return true;
        case wl_kind::envelope:
            wl_env_set_init(&s->helo);
            wl_env_set_init(&s->mail_from);
            wl_env_set_init(&s->rcpt_to);
            return true;
        case wl_kind::header:
            wl_header_set_init(&s->header);
            return true;
        case wl_kind::host:
            wl_name_list_init(&s->host_names);
            return wl_host_set_init(&s->host_blocks);
    }
    return false;
}

void sets_free(wl_kind kind, wl_local_sets_t *s) {
    switch (kind) {
        case wl_kind::body:
            wl_regex_set_free(&s->body);
            break;
        case wl_kind::envelope:
            wl_env_set_free(&s->helo);
            wl_env_set_free(&s->mail_from);
            wl_env_set_free(&s->rcpt_to);
            break;
        case wl_kind::header:
            wl_header_set_free(&s->header);
            break;
        case wl_kind::host:
            wl_host_set_free(&s->host_blocks);
            wl_name_list_free(&s->host_names);
            break;
    }
}

int sets_parse(wl_kind kind, const char *text, size_t length, wl_local_sets_t *s) {
    switch (kind) {
        case wl_kind::body:
            return wl_parse_rules(text, length, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  &s->body);
        case wl_kind::envelope:
            return wl_parse_rules(text, length, nullptr, &s->helo, &s->mail_from, &s->rcpt_to, nullptr,
                                  nullptr, nullptr, nullptr);
        case wl_kind::header:
            return wl_parse_rules(text, length, nullptr, nullptr, nullptr, nullptr, &s->header, nullptr,
                                  nullptr, nullptr);
        case wl_kind::host: {
            int rc = wl_parse_rules(text, length, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    &s->host_blocks, &s->host_names, nullptr);
            wl_name_list_sort(&s->host_names);
            return rc;
        }
    }
    return 1;
}

uint64_t sets_count(wl_kind kind, const wl_local_sets_t *s) {
    switch (kind) {
        case wl_kind::body:
            return s->body.count;
        case wl_kind::envelope:
            return uint64_t{s->helo.count} + s->mail_from.count + s->rcpt_to.count;
        case wl_kind::header:
            return s->header.count;
        case wl_kind::host:
            return wl_host_set_count(&s->host_blocks) + uint64_t{s->host_names.count};
    }
    return 0;
}

const char *entries_word(uint64_t n) {
    return n == 1 ? "entry" : "entries";
}

// ---- Reading the sets ----

// Runs fn on the local sets under the local lock (read); fn's answer, false without the lock.
template <typename Fn>
bool with_local(Fn &&fn) {
    const wl_local_sets_t *local = wl_local_read_begin();
    if (!local) return false;
    bool found = fn(local);
    wl_local_read_end();
    return found;
}

template <typename Fn>
bool with_backend(backend_state *b, Fn &&fn) {
    if (!lock_ready(b)) return false;
    vq_rwmutex_rdlock(&b->lock);
    bool found = fn(static_cast<const wl_local_sets_t *>(&b->sets));
    vq_rwmutex_unlock(&b->lock);
    return found;
}

bool matches(const vq_regex *pattern, const char *subject, size_t length) {
    vq_string s{subject ? subject : "", subject ? length : 0};
    return vq_regex_match(pattern, &s, 0, 0, nullptr, nullptr, nullptr);
}

using field = uint32_t VQ_Tarv_MsgStats::*;

void whitelist(VQ_Tarv_MsgStats *record, field hits, field entry, uint32_t number) {
    const cfg_table_t *config = cfg_current();
    record->score = 0;
    if (config && config->virus_overrides_whitelist)
        record->overridable_whitelist = 1;
    else
        record->final = 1;
    record->*hits += 1;
    record->*entry = number;
}

bool favor_analysis() {
    const cfg_table_t *config = cfg_current();
    return config && config->favor_analysis;
}

// Whether the check can look at the message; logs "null context?" when not.
bool usable(const backend_state *b, void *message, VQ_Tarv_MsgStats *record) {
    if (message && record && b->initialised.load(std::memory_order_acquire)) return true;
    log_message_ctx(HOST_LOG_ERR, b->info->facility, b->info->null_code, record, "null context?");
    return false;
}

// ---- Body ----

// The position (from 1) of the first body pattern that matches, 0 for none.
uint32_t body_match(const wl_regex_set_t &set, const char *body, size_t length) {
    for (uint32_t i = 0; i < set.count; ++i)
        if (matches(set.patterns[i], body, length)) return i + 1;
    return 0;
}

// ---- Envelope ----

struct envelope_texts {
    const char *helo;
    const char *mail_from;
    const char **rcpts;
};

int32_t env_set_match(const wl_env_set_t &set, const char *text) {
    if (!text) return 0;
    size_t length = std::strlen(text);
    for (uint32_t i = 0; i < set.count; ++i)
        if (matches(set.patterns[i], text, length)) return set.rule_numbers[i];
    return 0;
}

// The rule number of the first match: HELO, then MAIL FROM, then each recipient; 0 for none.
int32_t env_match(const wl_local_sets_t *s, const envelope_texts &e) {
    if (int32_t n = env_set_match(s->helo, e.helo)) return n;
    if (int32_t n = env_set_match(s->mail_from, e.mail_from)) return n;
    for (size_t r = 0; e.rcpts && e.rcpts[r]; ++r)
        if (int32_t n = env_set_match(s->rcpt_to, e.rcpts[r])) return n;
    return 0;
}

bool env_empty(const wl_local_sets_t *s) {
    return s->helo.count == 0 && s->mail_from.count == 0 && s->rcpt_to.count == 0;
}

// ---- Header ----

// The position (from 1) of the first rule that a header of the block matches, 0 for none.
// A header is tested against a rule only when its whole name is the rule's header name.
uint32_t header_match(const wl_header_set_t &set, const char *data, uint64_t size, VQ_Tarv_MsgStats *record) {
    if (!data || size == 0) return 0;
    const char *end = data + size;
    for (uint32_t i = 0; i < set.count; ++i) {
        vq_string rule_name;
        vq_string_from_cstr(&rule_name, set.headers[i]);
        pinnix_header_iterator it{};
        while (pinnix_header_block_next(data, end, &it) == 0) {
            vq_string name{it.name, static_cast<size_t>(it.name_length)};
            if (!vq_string_equal_nocase(&name, &rule_name)) continue;
            size_t value_length = it.value ? static_cast<size_t>(it.value_length) : 0;
            if (!matches(set.patterns[i], it.value, value_length)) continue;
            log_message_ctx(HOST_LOG_DEBUG, "HWL", kCodeDebug, record, "whitelist hit: %.*s",
                            static_cast<int>(value_length > INT32_MAX ? INT32_MAX : value_length),
                            it.value ? it.value : "");
            pinnix_header_iterator_free(&it);
            return i + 1;
        }
        pinnix_header_iterator_free(&it);
    }
    return 0;
}

// ---- Host ----

// The client's socket address: kind 0 when there is none or it is all zero.
vq_ip socket_address(void *message) {
    vq_ip ip{};
    const sockaddr *address = host_env_client_addr(message);
    if (!address) return ip;
    int family = host_env_family(message);
    if (family == HOST_AF_INET6) {
        uint8_t bytes[16];
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, sizeof bytes);
        static const uint8_t kZero[16] = {};
        if (std::memcmp(bytes, kZero, sizeof bytes) != 0) vq_ip_from_v6_bytes(bytes, &ip);
    } else if (family == HOST_AF_INET) {
        uint32_t v4 = ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr);
        if (v4 != 0) vq_ip_set_v4(&ip, v4);
    }
    return ip;
}

bool same_address(const vq_ip &a, const vq_ip &b) {
    vq_ip x, y;
    vq_ip_normalize(&x, &a);
    vq_ip_normalize(&y, &b);
    if (x.kind != y.kind) return false;
    if (x.kind == VQ_IP_V4) return x.v4 == y.v4;
    return x.kind == VQ_IP_V6 && std::memcmp(x.v6, y.v6, 16) == 0;
}

// Looks the address up in the local blocks, then the backend blocks; whitelists on a hit.
void test_address(const vq_ip &ip, VQ_Tarv_MsgStats *record) {
    vq_ip_text text;
    vq_ip_format(&ip, &text);
    int32_t family = vq_ip_family(&ip);
    vq_ipset_value value{};
    auto lookup = [&](const wl_local_sets_t *s) {
        return vq_ipset_lookup(&s->host_blocks.blocks, family, text.view.data, text.view.len, &value) == 1;
    };
    if (with_local(lookup)) {
        whitelist(record, &VQ_Tarv_MsgStats::wl_host_hits, &VQ_Tarv_MsgStats::wl_host_entry,
                  static_cast<uint32_t>(value.first));
        return;
    }
    if (with_backend(&g_host, lookup))
        whitelist(record, &VQ_Tarv_MsgStats::awl_host_hits, &VQ_Tarv_MsgStats::awl_host_entry,
                  static_cast<uint32_t>(value.first));
}

bool host_empty(const wl_local_sets_t *s) {
    return wl_host_set_count(&s->host_blocks) == 0 && s->host_names.count == 0;
}

// The name, then each name left after dropping up to the first '.': relay.branch.corp,
// branch.corp, corp.
void search_names(const char *name, VQ_Tarv_MsgStats *record) {
    const char *current = name;
    while (true) {
        size_t length = std::strlen(current);
        uint32_t number = 0;
        auto find = [&](const wl_local_sets_t *s) {
            return wl_name_list_find(&s->host_names, current, length, &number);
        };
        if (with_local(find)) {
            whitelist(record, &VQ_Tarv_MsgStats::wl_host_hits, &VQ_Tarv_MsgStats::wl_host_entry, number);
            return;
        }
        if (with_backend(&g_host, find)) {
            whitelist(record, &VQ_Tarv_MsgStats::awl_host_hits, &VQ_Tarv_MsgStats::awl_host_entry, number);
            return;
        }
        const char *dot = std::strchr(current, '.');
        if (!dot) return;
        current = dot + 1;
    }
}

// ---- Receiving backend rules ----

int receive(backend_state *b, int index, const char *data, size_t length, char *error, size_t error_size) {
    const check_info &info = *b->info;
    log_message(HOST_LOG_DEBUG, info.facility, kCodeDebug, "parse callback");
    auto refuse = [&](const char *text) {
        if (error && error_size) vq_strlcpy(error, error_size, text);
        return 1;
    };
    if (!b->initialised.load(std::memory_order_acquire) || !lock_ready(b))
        return refuse("Whitelist has not been initiailized.");
    if (index != 0) return refuse("Received an unexpected incomplete backend whitelist");
    wl_local_sets_t fresh;
    if (!data || !sets_init(info.kind, &fresh)) return refuse("AWL data parsing failed");
    if (sets_parse(info.kind, data, length, &fresh) != 0) {
        sets_free(info.kind, &fresh);
        return refuse("AWL data parsing failed");
    }
    uint64_t count = sets_count(info.kind, &fresh);
    vq_rwmutex_wrlock(&b->lock);
    std::swap(b->sets, fresh);
    vq_rwmutex_unlock(&b->lock);
    sets_free(info.kind, &fresh);
    int level = count > 0 ? HOST_LOG_INFO : HOST_LOG_DEBUG;
    int code = count > 0 ? info.backend_code : kCodeDebug;
    if (info.kind == wl_kind::host)
        log_message(level, info.facility, code, "Backend whitelist enabled with %" PRIu64 " %s", count,
                    entries_word(count));
    else
        log_message(level, info.facility, code, "Backend whitelist enabled with %u %s",
                    static_cast<unsigned>(count), entries_word(count));
    return 0;
}

// ---- init and shutdown ----

const mu_source_ops kAwlSourceOps{.decode = awl_decode_cb};

bool check_init(backend_state *b, const mu_listener_ops *listener_ops, check_callback_fn callback) {
    const check_info &info = *b->info;
    const single_gene_services *s = single_gene_services_current();
    cfg_pin_enter();
    bool ready = lock_ready(b);
    if (ready) {
        vq_rwmutex_wrlock(&b->lock);
        sets_free(info.kind, &b->sets);
        sets_init(info.kind, &b->sets);
        vq_rwmutex_unlock(&b->lock);
        b->initialised.store(true, std::memory_order_release);
    }
    if (ready && info.kind == wl_kind::body && s->mu_add_source)
        s->mu_add_source(AWL_SOURCE_NAME, AWL_SERVER_DIRECTORY, AWL_EXTENSION, AWL_SOURCE_KIND,
                         &kAwlSourceOps, s->mu_downloader, nullptr);
    b->listener = {};
    if (!ready || (s->mu_add_listener &&
                   s->mu_add_listener(AWL_SOURCE_NAME, listener_ops, nullptr, &b->listener) != 0)) {
        log_message(HOST_LOG_ERR, info.facility, info.init_failure_code, "%s", info.init_failure);
        cfg_pin_leave();
        return false;
    }
    uint64_t local = 0;
    with_local([&](const wl_local_sets_t *l) {
        local = sets_count(info.kind, l);
        return true;
    });
    if (local > 0) {
        if (info.kind == wl_kind::host)
            log_message(HOST_LOG_INFO, info.facility, info.enabled_code, "enabled with %" PRIu64 " %s", local,
                        entries_word(local));
        else
            log_message(HOST_LOG_INFO, info.facility, info.enabled_code, "enabled with %u %s",
                        static_cast<unsigned>(local), entries_word(local));
    }
    check_callback_register(callback);
    cfg_pin_leave();
    return true;
}

bool check_shutdown(backend_state *b) {
    const check_info &info = *b->info;
    const single_gene_services *s = single_gene_services_current();
    bool registered = b->listener.slot != 0 || b->listener.generation != 0;
    if (registered && s->mu_remove_listener && s->mu_remove_listener(b->listener) != 0)
        log_message(HOST_LOG_ERR, info.facility, info.shutdown_code,
                    "Could not stop receiving automatic whitelist updates");
    else
        b->listener = {};
    if (b->initialised.load(std::memory_order_acquire)) {
        b->initialised.store(false, std::memory_order_release);
        vq_rwmutex_wrlock(&b->lock);
        sets_free(info.kind, &b->sets);
        sets_init(info.kind, &b->sets);
        vq_rwmutex_unlock(&b->lock);
    }
    return true;
}

const mu_listener_ops kBodyListener{.receive = awl_body_receive};
const mu_listener_ops kEnvListener{.receive = awl_env_receive};
const mu_listener_ops kHeaderListener{.receive = awl_header_receive};
const mu_listener_ops kHostListener{.receive = awl_ip_receive};

}  // namespace

int awl_body_receive(void *, const char *, int index, const char *data, size_t length, char *error,
                     size_t error_size) {
    return receive(&g_body, index, data, length, error, error_size);
}

int awl_env_receive(void *, const char *, int index, const char *data, size_t length, char *error,
                    size_t error_size) {
    return receive(&g_env, index, data, length, error, error_size);
}

int awl_header_receive(void *, const char *, int index, const char *data, size_t length, char *error,
                       size_t error_size) {
    return receive(&g_header, index, data, length, error, error_size);
}

int awl_ip_receive(void *, const char *, int index, const char *data, size_t length, char *error,
                   size_t error_size) {
    return receive(&g_host, index, data, length, error, error_size);
}

void wl_body_check(void *message, VQ_Tarv_MsgStats *record) {
    if (!usable(&g_body, message, record)) return;
    const char *body = host_msg_body(message);
    if (!body) return;
    size_t length = static_cast<size_t>(host_msg_body_len(message));
    uint32_t position = 0;
    auto find = [&](const wl_local_sets_t *s) {
        position = body_match(s->body, body, length);
        return position != 0;
    };
    if (with_local(find))
        whitelist(record, &VQ_Tarv_MsgStats::wl_body_hits, &VQ_Tarv_MsgStats::wl_body_entry, position);
    else if (with_backend(&g_body, find))
        whitelist(record, &VQ_Tarv_MsgStats::awl_body_hits, &VQ_Tarv_MsgStats::awl_body_entry, position);
}

void wl_env_check(void *message, VQ_Tarv_MsgStats *record) {
    if (!usable(&g_env, message, record)) return;
    bool local_empty = true, backend_empty = true;
    with_local([&](const wl_local_sets_t *s) { return !(local_empty = env_empty(s)); });
    with_backend(&g_env, [&](const wl_local_sets_t *s) { return !(backend_empty = env_empty(s)); });
    if (local_empty && backend_empty) return;
    envelope_texts e{nullptr, nullptr, host_env_rcpts(message)};
    e.helo = host_env_helo(message);
    e.mail_from = host_env_mail_from(message);
    int32_t number = 0;
    auto find = [&](const wl_local_sets_t *s) {
        number = env_match(s, e);
        return number != 0;
    };
    if (with_local(find))
        whitelist(record, &VQ_Tarv_MsgStats::wl_envelope_hits, &VQ_Tarv_MsgStats::wl_envelope_entry,
                  static_cast<uint32_t>(number));
    else if (with_backend(&g_env, find))
        whitelist(record, &VQ_Tarv_MsgStats::awl_envelope_hits, &VQ_Tarv_MsgStats::awl_envelope_entry,
                  static_cast<uint32_t>(number));
    host_env_rcpts_release(e.rcpts);
}

void wl_header_check(void *message, VQ_Tarv_MsgStats *record) {
    if (!usable(&g_header, message, record)) return;
    const char *data = host_msg_data(message);
    uint64_t size = data ? host_msg_size(message) : 0;
    uint32_t position = 0;
    auto find = [&](const wl_local_sets_t *s) {
        position = header_match(s->header, data, size, record);
        return position != 0;
    };
    if (with_local(find))
        whitelist(record, &VQ_Tarv_MsgStats::wl_header_hits, &VQ_Tarv_MsgStats::wl_header_entry, position);
    else if (with_backend(&g_header, find))
        whitelist(record, &VQ_Tarv_MsgStats::awl_header_hits, &VQ_Tarv_MsgStats::awl_header_entry, position);
}

void wl_ip_check(void *message, VQ_Tarv_MsgStats *record) {
    if (!usable(&g_host, message, record)) return;
    bool local_empty = true, backend_empty = true;
    with_local([&](const wl_local_sets_t *s) { return !(local_empty = host_empty(s)); });
    with_backend(&g_host, [&](const wl_local_sets_t *s) { return !(backend_empty = host_empty(s)); });
    if (local_empty && backend_empty) return;
    vq_ip client = socket_address(message);
    if (client.kind != VQ_IP_NONE) test_address(client, record);
    if (record->final && !favor_analysis()) return;
    const char *name = host_env_client_name(message);
    if (!name) return;
    // The name comes from reverse DNS, which the connecting party controls: an address it
    // spells counts only where it cannot contradict the socket address.
    vq_string text;
    vq_string_from_cstr(&text, name);
    vq_ip spelled{};
    if (vq_ipv4_parse(&text, &spelled.v4)) {
        spelled.kind = VQ_IP_V4;
    } else if (vq_ipv6_parse(&text, spelled.v6)) {
        spelled.kind = VQ_IP_V6;
    }
    if (spelled.kind != VQ_IP_NONE && (client.kind == VQ_IP_NONE || same_address(client, spelled))) {
        test_address(spelled, record);
        if (record->final && !favor_analysis()) return;
    }
    if (name[0] == '\0' || name[0] == '[') return;
    search_names(name, record);
}

// ---- The checks ----

namespace body_whitelist {
const check_config_t config = {3, 0, 1, 0};
bool init(const char *) noexcept {
    return check_init(&g_body, &kBodyListener, wl_body_check);
}
bool run(void *) noexcept {
    return false;
}
bool shutdown() noexcept {
    return check_shutdown(&g_body);
}
}  // namespace body_whitelist

namespace env_whitelist {
const check_config_t config = {3, 0, 1, 0};
bool init(const char *) noexcept {
    return check_init(&g_env, &kEnvListener, wl_env_check);
}
bool run(void *) noexcept {
    return false;
}
bool shutdown() noexcept {
    return check_shutdown(&g_env);
}
}  // namespace env_whitelist

namespace header_whitelist {
const check_config_t config = {3, 0, 1, 0};
bool init(const char *) noexcept {
    return check_init(&g_header, &kHeaderListener, wl_header_check);
}
bool run(void *) noexcept {
    return false;
}
bool shutdown() noexcept {
    check_shutdown(&g_header);
    // The last of the four: the local whitelist goes with it.
    wl_local_shutdown();
    return true;
}
}  // namespace header_whitelist

namespace ip_whitelist {
const check_config_t config = {3, 0, 1, 0};
bool init(const char *) noexcept {
    return check_init(&g_host, &kHostListener, wl_ip_check);
}
bool run(void *) noexcept {
    return false;
}
bool shutdown() noexcept {
    return check_shutdown(&g_host);
}
}  // namespace ip_whitelist
