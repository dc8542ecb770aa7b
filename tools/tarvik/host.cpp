// Loading the library and the service table: the program's globals, export lookup, the log
// callbacks, the host-message and KV accessors the engine calls, the boot with the table of
// the chosen interface version, the outbreak-filter callbacks and the bootstrap.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "tools/tarvik/tarvik_tool.h"

namespace tarvik_tool {

// main fills the options before boot() reads them.
Options g_opt;
// Empty until main has made the directory; remove_workdir does nothing while it is empty.
std::string g_workdir;
std::string g_cwd;  // the caller's directory: relative message paths are read from there
void *g_lib = nullptr;

void die(int status, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("tarvik: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::fflush(stdout);
    // std::exit runs the atexit handlers, so the temporary working directory is removed on this
    // path too.
    std::exit(status);
}

void usage_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("tarvik: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    // g_command is set before a subcommand runs, so the usage shown is that command's own. While
    // it is empty, print_usage falls back to the global text.
    print_usage(g_command, stderr);
    std::fflush(stdout);
    std::exit(2);
}

// The Itanium name of a member of a check namespace.
std::string check_symbol(const std::string &check, const char *member, const char *suffix) {
    // Each name is preceded by its length: "single_gene", "init" and "Ev" give
    // "_ZN11single_gene4initEv". The suffix has to supply the closing E and the parameter types.
    return "_ZN" + std::to_string(check.size()) + check + std::to_string(std::strlen(member)) + member +
           suffix;
}

// Frees what an export handed out (null allowed).
void engine_free(void *p) {
    need<void (*)(void *)>("VQ_Tarv_Free")(p);
}

// Shared by the log callbacks and the outbreak-filter callbacks, which may run on different
// threads, so their lines do not mix.
std::mutex g_log_lock;
// Per thread, so messages scored in parallel do not mark each other. It stays set until cleared,
// and an error logged on another thread does not show here.
thread_local bool t_message_error = false;

namespace {

// ---- Log ----

const char *const k_level_names[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};

const char *level_name(int level) {
    // The level comes from the engine and is used as an index, so anything outside 0 to 7 becomes
    // "?".
    return level >= 0 && level <= 7 ? k_level_names[level] : "?";
}

void log_wcode(int level, const char *facility, int code, const char *text) {
    // Comes before the level filter, so a low --log-level hides the line but not the fact that the
    // message failed.
    if (level == 3 && (code == 2909 || code == 2910)) t_message_error = true;
    // Lower numbers are more severe: with a log level of 4, EMERG to WARNING pass and NOTICE, 5,
    // is dropped.
    if (level > g_opt.log_level) return;
    std::lock_guard<std::mutex> hold(g_log_lock);
    std::fprintf(stderr, "%s %s %d %s\n", level_name(level), facility ? facility : "-", code,
                 text ? text : "");
}

// This callback receives no code, so it prints "-" in that column and cannot set t_message_error.
void log_line(int level, const char *facility, const char *text) {
    if (level > g_opt.log_level) return;
    std::lock_guard<std::mutex> hold(g_log_lock);
    std::fprintf(stderr, "%s %s - %s\n", level_name(level), facility ? facility : "-", text ? text : "");
}

HostMessage *msg(void *p) {
    // The cast is unchecked: every message pointer given to the engine has to be a HostMessage.
    return static_cast<HostMessage *>(p);
}

int s_envelope_present(void *p) {
    return p && msg(p)->has_envelope ? 1 : 0;
}
// The engine's decoded envelope record, valid during the call only: its fields are copied.
struct EngineEnvelope {
    // The order and types of these fields are the layout read from the engine's memory, so they
    // cannot be rearranged.
    void *address;  // sockaddr_in or sockaddr_in6 by family
    int32_t family;
    char *helo;
    char *mail_from;
    char *host;
    uint32_t recipient_count;
    char **recipients;
};

int s_set_envelope(void *p, void *envelope) {
    if (!p || !envelope) return 1;
    HostMessage &m = *msg(p);
    const auto *e = static_cast<const EngineEnvelope *>(envelope);
    m.has_envelope = true;
    // Cleared first, so a missing address or an unknown family leaves the message with no address
    // rather than an old one.
    m.family = 0;
    if (e->address && e->family == HOST_AF_INET) {
        std::memcpy(&m.address4, e->address, sizeof m.address4);
        // The copied structure gets the system's own family constant, while m.family keeps the
        // HOST_AF_ value that the engine asks for.
        m.address4.sin_family = AF_INET;
        m.family = HOST_AF_INET;
    } else if (e->address && e->family == HOST_AF_INET6) {
        std::memcpy(&m.address6, e->address, sizeof m.address6);
        m.address6.sin6_family = AF_INET6;
        m.family = HOST_AF_INET6;
    }
    m.helo = e->helo ? e->helo : "";
    m.sender = e->mail_from ? e->mail_from : "";
    m.client_name = e->host ? e->host : "";
    std::vector<std::string> recipients;
    // A null array gives no recipients whatever the count says. A null entry becomes an empty
    // string, so the number of recipients is kept.
    for (uint32_t i = 0; e->recipients && i < e->recipient_count; ++i)
        recipients.emplace_back(e->recipients[i] ? e->recipients[i] : "");
    set_recipients(m, std::move(recipients));
    return 0;
}
const char *s_client_host_name(void *p) {
    // An empty name is reported as null, meaning none was given. The pointer borrows from the
    // message and lasts until client_name changes or the message goes away.
    return p && !msg(p)->client_name.empty() ? msg(p)->client_name.c_str() : nullptr;
}
const sockaddr *s_client_address(void *p) {
    if (!p) return nullptr;
    if (msg(p)->family == HOST_AF_INET) return reinterpret_cast<const sockaddr *>(&msg(p)->address4);
    if (msg(p)->family == HOST_AF_INET6) return reinterpret_cast<const sockaddr *>(&msg(p)->address6);
    return nullptr;
}
// Versions 10 to 12 know only IPv4.
const sockaddr *s_client_address_v4(void *p) {
    // An IPv6 client therefore looks like a message without a client address under these tables.
    return p && msg(p)->family == HOST_AF_INET ? reinterpret_cast<const sockaddr *>(&msg(p)->address4)
                                               : nullptr;
}
int s_client_family(void *p) {
    return p ? msg(p)->family : 0;
}
const char *s_helo(void *p) {
    return p && !msg(p)->helo.empty() ? msg(p)->helo.c_str() : nullptr;
}
const char *s_mail_from(void *p) {
    return p && !msg(p)->sender.empty() ? msg(p)->sender.c_str() : nullptr;
}
const char **s_recipients(void *p) {
    // The pointers come from recipients but the count from recipient_texts, so the two have to be
    // kept in step.
    return p && msg(p)->recipient_texts.size() ? msg(p)->recipients.data() : nullptr;
}
int s_recipient_count(void *p) {
    return p ? static_cast<int>(msg(p)->recipient_texts.size()) : 0;
}
const char *s_body(void *p) {
    return p ? msg(p)->data.c_str() + msg(p)->body_offset : nullptr;
}
uint32_t s_body_length(void *p) {
    // body_offset must not exceed the data size, or the subtraction wraps. With 1000 bytes and an
    // offset of 200, s_body points at byte 200 and this returns 800.
    return p ? static_cast<uint32_t>(msg(p)->data.size() - msg(p)->body_offset) : 0;
}
const char *s_message_data(void *p) {
    return p ? msg(p)->data.c_str() : nullptr;
}
uint32_t s_message_size(void *p) {
    return p ? static_cast<uint32_t>(msg(p)->data.size()) : 0;
}
const host_message_t *s_message_record(void *p) {
    return p ? &msg(p)->record : nullptr;
}
void s_set_user_data(void *p, void *cell) {
    // The cell belongs to the engine; the host stores the pointer and hands it back without
    // reading or freeing it.
    if (p) msg(p)->user_data = cell;
}
void *s_get_user_data(void *p) {
    return p ? msg(p)->user_data : nullptr;
}

// ---- KV data ----

struct HostKVIter {
    std::vector<std::pair<std::string, std::string>> items;  // a snapshot
    // Index of the next item to hand out; equal to the item count when the iteration is over.
    size_t at = 0;
};

void s_kv_add(void *kv, const char *key, const char *value, uint32_t length) {
    if (!kv || !key) return;
    auto *h = static_cast<HostKV *>(kv);
    std::lock_guard<std::mutex> hold(h->lock);
    // The value is taken by length, so it may contain zero bytes. A repeated key is appended as a
    // second pair and does not replace the first.
    h->items.emplace_back(key, value ? std::string(value, length) : std::string());
}
void *s_kv_iter_begin(void *kv) {
    if (!kv) return nullptr;
    auto *h = static_cast<HostKV *>(kv);
    std::lock_guard<std::mutex> hold(h->lock);
    // If this allocation fails the engine gets null, which s_kv_iter_done reports as finished.
    auto *it = new (std::nothrow) HostKVIter;
    // Copied under the lock, so the later steps need none, and pairs added meanwhile do not appear
    // in this iteration.
    if (it) it->items = h->items;
    return it;
}
void s_kv_iter_free(void *it) {
    delete static_cast<HostKVIter *>(it);
}
int s_kv_iter_done(void *it) {
    auto *i = static_cast<HostKVIter *>(it);
    return !i || i->at >= i->items.size() ? 1 : 0;
}
void s_kv_iter_next(void *it, const char **key, const char **value, uint32_t *length) {
    auto *i = static_cast<HostKVIter *>(it);
    // At the end the outputs are left untouched, so the caller has to ask s_kv_iter_done first.
    if (!i || i->at >= i->items.size()) return;
    // The pointers handed out refer to the snapshot and stay valid until s_kv_iter_free, even if
    // the HostKV changes.
    const auto &item = i->items[i->at++];
    if (key) *key = item.first.c_str();
    if (value) *value = item.second.data();
    if (length) *length = static_cast<uint32_t>(item.second.size());
}

// ---- Boot and bootstrap ----

// The slots every table version has.
template <typename Table>
void fill_common_slots(Table &t) {
    // A template because the table versions are separate types that share these slot names.
    t.log_line = log_line;
    t.envelope_present = s_envelope_present;
    t.client_host_name = s_client_host_name;
    t.helo = s_helo;
    t.mail_from = s_mail_from;
    t.recipients = s_recipients;
}

// The slots versions 13 and 14 share.
template <typename Table>
void fill_record_slots(Table &t) {
    fill_common_slots(t);
    t.client_address = s_client_address;
    t.client_family = s_client_family;
    t.recipient_count = s_recipient_count;
    t.message_record = s_message_record;
    t.set_user_data = s_set_user_data;
    t.get_user_data = s_get_user_data;
}

}  // namespace

void boot() {
    auto set_cb = need<void (*)(log_cb_wcode_t)>("TARVIK_BOOT_LOGCB_WCODE");
    if (g_opt.boot == "plain" || g_opt.boot == "11" || g_opt.boot == "12") {
        // The braces value-initialise the table, so a slot that is not assigned below does not
        // hold garbage.
        host_sdi_v11_t t{};
        fill_common_slots(t);
        t.client_address = s_client_address_v4;
        t.body = s_body;
        t.body_length = s_body_length;
        t.message_data = s_message_data;
        t.message_size = s_message_size;
        if (g_opt.boot == "plain") {
            // This export returns nothing, so unlike the TARVIK_BOOT_SDI calls a refusal cannot be
            // noticed here.
            need<void (*)(const host_sdi_v11_t *)>("TARVIK_BOOT")(&t);
        } else {
            // Versions 11 and 12 use the same table and differ only in the number announced. The
            // export answers with the version it accepted, and any other answer ends the program.
            int version = g_opt.boot == "11" ? 11 : 12;
            if (need<int (*)(int, const void *)>("TARVIK_BOOT_SDI")(version, &t) != version)
                die(1, "TARVIK_BOOT_SDI refused version %d", version);
        }
    } else if (g_opt.boot == "13") {
        host_sdi_v13_t t{};
        fill_record_slots(t);
        if (need<int (*)(int, const void *)>("TARVIK_BOOT_SDI")(13, &t) != 13)
            die(1, "TARVIK_BOOT_SDI refused 13");
    } else if (g_opt.boot == "14") {
        host_sdi_v14_t t{};
        fill_record_slots(t);
        // Version 14 adds the slots through which the engine writes back: the decoded envelope and
        // the KV pairs. The envelope and kv decode commands depend on them.
        t.set_envelope = s_set_envelope;
        t.kv_add = s_kv_add;
        t.kv_iter_begin = s_kv_iter_begin;
        t.kv_iter_free = s_kv_iter_free;
        t.kv_iter_next = s_kv_iter_next;
        t.kv_iter_done = s_kv_iter_done;
        if (need<int (*)(int, const void *)>("TARVIK_BOOT_SDI")(14, &t) != 14)
            die(1, "TARVIK_BOOT_SDI refused 14");
    } else {
        // main stores the --boot value unchecked, so a bad one is caught here and ends with the
        // usage status 2.
        die(2, "--boot takes plain, 11, 12, 13 or 14, not '%s'", g_opt.boot.c_str());
    }
    // TARVIK_BOOT clears the callback, so it is set after the boot.
    set_cb(log_wcode);
}

// The outbreak filter's re-verdicts and releases, printed as they come.
int fxm_reverdict(uint32_t score, const char *header, VQ_Tarv_Result *, const void *, size_t raw_length,
                  void *) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    std::printf("fxm reverdict %u %s (%zu bytes)\n", score, header ? header : "", raw_length);
    return 0;
}

int fxm_release(void *, const void *, size_t raw_length) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    std::printf("fxm release (%zu bytes)\n", raw_length);
    return 0;
}

void register_fxm() {
    int rc = need<int (*)(FXM_reverdict_cb, FXM_release_cb, void *)>("VQ_Tarv_FXM_Init")(
        fxm_reverdict, fxm_release, nullptr);
    // A refusal is only a warning and the run goes on without the callbacks, whereas a failed
    // bootstrap() ends the program.
    if (rc != 0)
        std::fprintf(stderr, "tarvik: VQ_Tarv_FXM_Init %d: the outbreak filter took no callbacks\n", rc);
}

// Without --state-dir the plain export, whose state directory "var" is inside our working directory.
void bootstrap() {
    int rc;
    // The second export takes the state directory as an extra argument. Paths given on the command
    // line were made absolute by main before it changed directory, so they still resolve here.
    if (g_opt.state_dir.empty())
        rc = need<int (*)(const char *, const char **, const char **, uint32_t)>(
            "VQ_Tarv_bootstrap_initialization")(g_opt.config_dir.c_str(), nullptr, nullptr, 0);
    else
        rc = need<int (*)(const char *, const char *, const char **, const char **, uint32_t)>(
            "VQ_Tarv_bootstrap_initialization_ext")(g_opt.config_dir.c_str(), g_opt.state_dir.c_str(),
                                                    nullptr, nullptr, 0);
    if (rc != 0) die(1, "the engine could not be brought up");
}

}  // namespace tarvik_tool
