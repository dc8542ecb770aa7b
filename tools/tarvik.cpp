// tarvik: a host program for trying the engine from the shell. It loads libtarvik.so with
// dlopen, boots it with a service table of its own, brings it up with a configuration
// directory and a state directory, and runs one subcommand (see usage()).
// - Every export is looked up by name when a subcommand needs it; a missing one ends the
//   program with a message naming it (exit 2).
// - The program works in a temporary directory of its own, removed at exit, so the engine's
//   relative paths (state files, pid file) never land in the caller's directory.
// - Exit status: 0 done, 1 a message could not be read, an export returned non-zero, the
//   engine logged ERR 2909 or 2910 for a message, or a pipeline rule failed; 2 usage or
//   loading errors.
#include "include/tarvik.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "include/tarvik_checks.h"
#include "tools/common/mbox_reader.h"

namespace {

// ---- Options ----

struct Options {
    // Both defaults are macros from the engine's header. main passes a path through absolute()
    // only when its option is given, so these two are used exactly as they are written there.
    std::string library = TARVIK_DEFAULT_LIBRARY;
    std::string config_dir = TARVIK_DEFAULT_CONFIG_DIR;
    std::string state_dir;  // empty: a directory inside the working directory
    // Kept as text because "plain" is one of the choices. boot() compares it and rejects anything
    // it doesn't know, so main takes the value unchecked.
    std::string boot = "14";
    int log_level = 4;      // WARNING and more severe
    bool fxm = false;       // register the outbreak-filter callbacks
    int32_t threshold = 0;  // passed to the scoring exports for the outbreak filter
};

// Written only by main's option loop, before the library is loaded and before a worker thread
// exists. The log callbacks and scoring threads then read it without a lock, so a later write
// would need one.
Options g_opt;
// Stays empty until mkdtemp has succeeded. remove_workdir tests for that, so it can't start
// deleting from an unset path.
std::string g_workdir;
std::string g_cwd;  // the caller's directory: relative message paths are read from there
// Set once by main and never closed. The addresses cached in need() and the record pointers in
// Check depend on it staying loaded.
void *g_lib = nullptr;

// Callers rely on this not returning: cmd_ip, for example, goes on to use the family it parsed
// without another test. It ends through std::exit, so the atexit handler still removes the working
// directory, but the destructors of the callers' local objects do not run.
[[noreturn]] void die(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void die(int status, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("tarvik: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::fflush(stdout);
    std::exit(status);
}

// Together with equal_to<>, is_transparent lets the map in need() be searched with a string_view,
// so a repeated lookup builds no std::string. The standard guarantees that a string and a
// string_view of the same text hash alike, which the search depends on.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// dlsym takes the loader's lock, so each thread looks an export up once and keeps it.
template <typename T>
T need(const char *name) {
    // There is one map for each T and thread, since a thread_local in a template belongs to one
    // instantiation. No lock is needed, and new threads start with empty maps.
    thread_local std::unordered_map<std::string, void *, NameHash, std::equal_to<>> found;
    void *p;
    if (auto it = found.find(std::string_view(name)); it != found.end()) {
        p = it->second;
    } else {
        p = dlsym(g_lib, name);
        // A null address is treated as a missing export and ends the program here, so callers use
        // the returned pointer without testing it.
        if (!p) die(2, "%s does not export %s", g_opt.library.c_str(), name);
        // The key is a copy of the name. load_check passes the c_str() of a temporary string,
        // which is gone once the call has ended.
        found.emplace(name, p);
    }
    T out;
    // The bytes are copied because a cast from void * to a function pointer is only conditionally
    // supported in C++. T must therefore be a pointer of the same size. It may also be a data
    // pointer: for a check's config symbol the result is the address of the exported record
    // itself.
    std::memcpy(&out, &p, sizeof out);
    return out;
}

// The Itanium name of a member of a check namespace.
std::string check_symbol(const std::string &check, const char *member, const char *suffix) {
    // Each name is preceded by its length. For check "single_gene", member "init" and suffix
    // "EPKc" this gives "_ZN11single_gene4initEPKc", which is single_gene::init(const char *). The
    // suffix closes the nested name with E and then lists the parameter types. A variable has
    // none, so config takes just "E".
    return "_ZN" + std::to_string(check.size()) + check + std::to_string(std::strlen(member)) + member +
           suffix;
}

// Frees what an export handed out (null allowed).
void engine_free(void *p) {
    need<void (*)(void *)>("VQ_Tarv_Free")(p);
}

// ---- Log ----

const char *const k_level_names[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};

// The number comes from the engine, so a value outside 0 to 7 gives "?" instead of reading past
// the table.
const char *level_name(int level) {
    return level >= 0 && level <= 7 ? k_level_names[level] : "?";
}

// Keeps output lines whole when several threads write. The outbreak-filter callbacks and the
// progress line of cmd_score take it too, so it must not be held while calling into the engine,
// which may log.
std::mutex g_log_lock;
// Set when the engine logs ERR 2909 or 2910 on this thread; read and cleared per message.
thread_local bool t_message_error = false;

void log_wcode(int level, const char *facility, int code, const char *text) {
    // Tested before the level filter, so the exit status doesn't depend on --log-level: with
    // --log-level 2 an ERR 2909 is not printed but still marks the message as failed.
    if (level == 3 && (code == 2909 || code == 2910)) t_message_error = true;
    // A larger number is less severe. With the default 4, WARNING (4) and ERR (3) are printed and
    // NOTICE (5) is dropped.
    if (level > g_opt.log_level) return;
    std::lock_guard<std::mutex> hold(g_log_lock);
    std::fprintf(stderr, "%s %s %d %s\n", level_name(level), facility ? facility : "-", code,
                 text ? text : "");
}

// The log slot of the service table. It carries no code, so a "-" stands in that column and the
// message error flag is left alone. Only log_wcode can set it.
void log_line(int level, const char *facility, const char *text) {
    if (level > g_opt.log_level) return;
    std::lock_guard<std::mutex> hold(g_log_lock);
    std::fprintf(stderr, "%s %s - %s\n", level_name(level), facility ? facility : "-", text ? text : "");
}

// ---- Host messages ----

struct Envelope {
    std::string client;  // address text, empty without one
    std::string client_name;
    std::string helo;
    std::string sender;
    std::vector<std::string> recipients;
    // One field is enough: --helo alone makes the message count as having an envelope, and the
    // getters for the other fields then return null or 0.
    bool given() const {
        return !client.empty() || !client_name.empty() || !helo.empty() || !sender.empty() ||
               !recipients.empty();
    }
};

// One message as the engine sees it: exports get the address of this object as an opaque pointer,
// and the service callbacks cast it back with msg(). The recipients, edits and record members
// point into strings held by the same object, so once message_prepare has run it must not be moved
// or copied.
struct HostMessage {
    std::string name;
    std::string data;
    size_t body_offset = 0;
    bool has_envelope = false;
    std::string client_name, helo, sender;
    std::vector<std::string> recipient_texts;
    std::vector<const char *> recipients;
    sockaddr_in6 address6{};
    sockaddr_in address4{};
    // Decides which of the two address members is valid. The callbacks read address4 or address6
    // only after testing it.
    int family = 0;  // 0 none, HOST_AF_INET, HOST_AF_INET6
    std::vector<std::string> edit_texts;
    std::vector<host_header_edit_t> edits;
    host_message_t record{};
    // A cell the engine stores and reads back through the service table. The host only keeps the
    // pointer and doesn't look at or free what it points to.
    void *user_data = nullptr;
};

// The recipient texts and their null-terminated pointer array.
void set_recipients(HostMessage &m, std::vector<std::string> texts) {
    // The texts are put in place first and the pointers taken from them afterwards. Any later
    // change to recipient_texts must come through here again, or the array would point at old
    // strings. With no recipients the array holds just the closing null.
    m.recipient_texts = std::move(texts);
    m.recipients.clear();
    for (const std::string &r : m.recipient_texts) m.recipients.push_back(r.c_str());
    m.recipients.push_back(nullptr);
}

// Finds the first blank line in either line-ending style and returns the offset after it. For "A:
// 1\r\n\r\nx" the CRLF pair is found at 4 and the body starts at 8. When both styles occur, the
// earlier one ends the header. Without a blank line the whole text is header and the body is
// empty, at offset data.size().
size_t find_body(const std::string &data) {
    size_t at = data.find("\n\n");
    size_t crlf = data.find("\r\n\r\n");
    if (crlf != std::string::npos && (at == std::string::npos || crlf < at)) return crlf + 4;
    return at == std::string::npos ? data.size() : at + 2;
}

// Fills everything derived from the data, envelope and edits. Call it once for a message that is
// already at its final address: it stores pointers into the object, and the edit lists are
// appended to, not cleared first.
void message_prepare(HostMessage &m, const Envelope &env,
                     const std::vector<std::pair<uint32_t, std::string>> &edits) {
    m.body_offset = find_body(m.data);
    m.has_envelope = env.given();
    m.client_name = env.client_name;
    m.helo = env.helo;
    m.sender = env.sender;
    set_recipients(m, env.recipients);
    if (!env.client.empty()) {
        // IPv4 is tried first, then IPv6. Text that is neither leaves family at 0, so the engine
        // is given no client address although the envelope still counts as present.
        if (inet_pton(AF_INET, env.client.c_str(), &m.address4.sin_addr) == 1) {
            m.address4.sin_family = AF_INET;
            m.family = HOST_AF_INET;
        } else if (inet_pton(AF_INET6, env.client.c_str(), &m.address6.sin6_addr) == 1) {
            m.address6.sin6_family = AF_INET6;
            m.family = HOST_AF_INET6;
        }
    }
    // All texts are stored before the next loop takes pointers to them. Doing both in one loop
    // would leave dangling pointers, since a growing vector moves its strings and a short string
    // keeps its characters inside the string object.
    for (const auto &[op, text] : edits) m.edit_texts.push_back(text);
    for (size_t i = 0; i < edits.size(); ++i)
        m.edits.push_back({m.edit_texts[i].c_str(), m.edit_texts[i].size(), edits[i].first});
    // Comes last because it takes the address of the finished edits array. Without edits the
    // pointer is null and the count 0.
    m.record = {m.data.data(), m.data.size(), m.edits.empty() ? nullptr : m.edits.data(),
                static_cast<uint32_t>(m.edits.size())};
}

HostMessage *msg(void *p) {
    return static_cast<HostMessage *>(p);
}

int s_envelope_present(void *p) {
    return p && msg(p)->has_envelope ? 1 : 0;
}
// The engine's decoded envelope record, valid during the call only: its fields are copied.
struct EngineEnvelope {
    // The engine's pointer is cast straight to this struct, so the order and types of the members
    // are a binary contract and can't be rearranged.
    void *address;  // sockaddr_in or sockaddr_in6 by family
    int32_t family;
    char *helo;
    char *mail_from;
    char *host;
    uint32_t recipient_count;
    char **recipients;
};

// Replaces the envelope of a message with the one the engine decoded; cmd_envelope prints the
// outcome. Returns 0 when the fields were taken and 1 when either pointer is null.
int s_set_envelope(void *p, void *envelope) {
    if (!p || !envelope) return 1;
    HostMessage &m = *msg(p);
    const auto *e = static_cast<const EngineEnvelope *>(envelope);
    m.has_envelope = true;
    // Cleared first, so a record without an address, or with an unknown family, doesn't leave the
    // previous client address in force.
    m.family = 0;
    if (e->address && e->family == HOST_AF_INET) {
        std::memcpy(&m.address4, e->address, sizeof m.address4);
        // The copy brings the engine's own family field along. It is set again so that the address
        // holds the platform's AF value whatever the record had there.
        m.address4.sin_family = AF_INET;
        m.family = HOST_AF_INET;
    } else if (e->address && e->family == HOST_AF_INET6) {
        std::memcpy(&m.address6, e->address, sizeof m.address6);
        m.address6.sin6_family = AF_INET6;
        m.family = HOST_AF_INET6;
    }
    // Null texts become empty strings here, and the getters below turn empty strings back into
    // null, so "not given" survives the round trip.
    m.helo = e->helo ? e->helo : "";
    m.sender = e->mail_from ? e->mail_from : "";
    m.client_name = e->host ? e->host : "";
    std::vector<std::string> recipients;
    // The null test on the array covers a record that gives a count but no list. A null entry is
    // kept as an empty recipient, so the number of recipients still matches the record.
    for (uint32_t i = 0; e->recipients && i < e->recipient_count; ++i)
        recipients.emplace_back(e->recipients[i] ? e->recipients[i] : "");
    set_recipients(m, std::move(recipients));
    return 0;
}
// An absent name is reported as null, not as an empty string. The pointer belongs to the message
// and holds until the envelope is replaced by s_set_envelope.
const char *s_client_host_name(void *p) {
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
    return p && msg(p)->family == HOST_AF_INET ? reinterpret_cast<const sockaddr *>(&msg(p)->address4)
                                               : nullptr;
}
// Returns the engine's HOST_AF values, not the platform's AF constants found inside the address
// itself. 0 means no address.
int s_client_family(void *p) {
    return p ? msg(p)->family : 0;
}
const char *s_helo(void *p) {
    return p && !msg(p)->helo.empty() ? msg(p)->helo.c_str() : nullptr;
}
const char *s_mail_from(void *p) {
    return p && !msg(p)->sender.empty() ? msg(p)->sender.c_str() : nullptr;
}
// Null when there are no recipients, otherwise an array closed by a null pointer. boot() fills a
// recipient count slot only for versions 13 and 14, so with the older tables that closing null is
// the only end mark.
const char **s_recipients(void *p) {
    return p && msg(p)->recipient_texts.size() ? msg(p)->recipients.data() : nullptr;
}
int s_recipient_count(void *p) {
    return p ? static_cast<int>(msg(p)->recipient_texts.size()) : 0;
}
// body_offset is at most the data size, so for a message without a body this points at the
// terminating null and s_body_length gives 0.
const char *s_body(void *p) {
    return p ? msg(p)->data.c_str() + msg(p)->body_offset : nullptr;
}
uint32_t s_body_length(void *p) {
    return p ? static_cast<uint32_t>(msg(p)->data.size() - msg(p)->body_offset) : 0;
}
const char *s_message_data(void *p) {
    return p ? msg(p)->data.c_str() : nullptr;
}
uint32_t s_message_size(void *p) {
    return p ? static_cast<uint32_t>(msg(p)->data.size()) : 0;
}
// The record is filled by message_prepare. Before that it holds null pointers and zero counts.
const host_message_t *s_message_record(void *p) {
    return p ? &msg(p)->record : nullptr;
}
void s_set_user_data(void *p, void *cell) {
    if (p) msg(p)->user_data = cell;
}
void *s_get_user_data(void *p) {
    return p ? msg(p)->user_data : nullptr;
}

// ---- KV data ----

struct HostKV {
    // Guards items while the engine adds to them or starts an iteration. The host's own code reads
    // items without it, but only after the export that was given this object has returned.
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> items;
};

// The copy lets a walk go on without holding the lock, and a later s_kv_add can't move the strings
// whose pointers the walk has handed out.
struct HostKVIter {
    std::vector<std::pair<std::string, std::string>> items;  // a snapshot
    size_t at = 0;
};

void s_kv_add(void *kv, const char *key, const char *value, uint32_t length) {
    if (!kv || !key) return;
    auto *h = static_cast<HostKV *>(kv);
    std::lock_guard<std::mutex> hold(h->lock);
    // The value is taken by length, so it may contain null bytes. A null value is stored as empty
    // text. Keys are not compared: a repeated key is kept as a second entry, in the order added.
    h->items.emplace_back(key, value ? std::string(value, length) : std::string());
}
void *s_kv_iter_begin(void *kv) {
    if (!kv) return nullptr;
    auto *h = static_cast<HostKV *>(kv);
    std::lock_guard<std::mutex> hold(h->lock);
    // A failed allocation of the iterator gives null, and s_kv_iter_done reports a null iterator
    // as finished, so the engine's loop simply ends.
    auto *it = new (std::nothrow) HostKVIter;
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
// Hands out the current entry and then advances, so the caller tests s_kv_iter_done before each
// call. At the end the output arguments are left untouched. The pointers stay valid until the
// iterator is freed, and the value's size is given by length, not by its terminator.
void s_kv_iter_next(void *it, const char **key, const char **value, uint32_t *length) {
    auto *i = static_cast<HostKVIter *>(it);
    if (!i || i->at >= i->items.size()) return;
    const auto &item = i->items[i->at++];
    if (key) *key = item.first.c_str();
    if (value) *value = item.second.data();
    if (length) *length = static_cast<uint32_t>(item.second.size());
}

// ---- Boot and bootstrap ----

// The slots every table version has.
template <typename Table>
void fill_common_slots(Table &t) {
    // A template because the table versions are separate struct types that share these slot names.
    // A slot that some version lacks would stop the build for that version.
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

// Gives the engine the service table chosen by --boot. The three struct types are different
// layouts, so the version number passed to TARVIK_BOOT_SDI has to match the struct whose address
// goes with it; the export takes a void pointer and the compiler can't check that.
void boot() {
    auto set_cb = need<void (*)(log_cb_wcode_t)>("TARVIK_BOOT_LOGCB_WCODE");
    if (g_opt.boot == "plain" || g_opt.boot == "11" || g_opt.boot == "12") {
        // The braces zero the table, so a slot that is not filled below is null and not a stray
        // value.
        host_sdi_v11_t t{};
        fill_common_slots(t);
        t.client_address = s_client_address_v4;
        t.body = s_body;
        t.body_length = s_body_length;
        t.message_data = s_message_data;
        t.message_size = s_message_size;
        if (g_opt.boot == "plain") {
            need<void (*)(const host_sdi_v11_t *)>("TARVIK_BOOT")(&t);
        } else {
            // Versions 11 and 12 use the same struct as the plain boot; only the number announced
            // to the engine differs.
            int version = g_opt.boot == "11" ? 11 : 12;
            // The export answers with the version it accepted, so anything other than the number
            // passed in counts as a refusal.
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
        // These slots are installed for version 14 only. Decoded envelopes and KV data reach the
        // host's objects through them, so the envelope and kv subcommands depend on this branch.
        t.set_envelope = s_set_envelope;
        t.kv_add = s_kv_add;
        t.kv_iter_begin = s_kv_iter_begin;
        t.kv_iter_free = s_kv_iter_free;
        t.kv_iter_next = s_kv_iter_next;
        t.kv_iter_done = s_kv_iter_done;
        if (need<int (*)(int, const void *)>("TARVIK_BOOT_SDI")(14, &t) != 14)
            die(1, "TARVIK_BOOT_SDI refused 14");
    } else {
        // The value is first checked here, after the library has been loaded. The version
        // subcommand and the manifests return before the boot and so ignore a wrong one.
        die(2, "--boot takes plain, 11, 12, 13 or 14, not '%s'", g_opt.boot.c_str());
    }
    // TARVIK_BOOT clears the callback, so it is set after the boot.
    set_cb(log_wcode);
}

// The outbreak filter's re-verdicts and releases, printed as they come.
int fxm_reverdict(uint32_t score, const char *header, VQ_Tarv_Result *, const void *, size_t raw_length,
                  void *) {
    // The line goes to stdout but uses the log lock, so it isn't mixed with what other callbacks
    // are printing.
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
    // A refusal is only a warning. The run goes on without outbreak-filter callbacks, and the exit
    // status is not affected.
    if (rc != 0)
        std::fprintf(stderr, "tarvik: VQ_Tarv_FXM_Init %d: the outbreak filter took no callbacks\n", rc);
}

// Without --state-dir the plain export, whose state directory "var" is inside our working directory.
void bootstrap() {
    int rc;
    if (g_opt.state_dir.empty())
        rc = need<int (*)(const char *, const char **, const char **, uint32_t)>(
            "VQ_Tarv_bootstrap_initialization")(g_opt.config_dir.c_str(), nullptr, nullptr, 0);
    else
        rc = need<int (*)(const char *, const char *, const char **, const char **, uint32_t)>(
            "VQ_Tarv_bootstrap_initialization_ext")(g_opt.config_dir.c_str(), g_opt.state_dir.c_str(),
                                                    nullptr, nullptr, 0);
    if (rc != 0) die(1, "the engine could not be brought up");
}

// ---- Reading messages ----

bool read_file(const std::string &path, std::string &out) {
    // An empty file is a successful read with empty contents: inserting nothing sets the fail bit
    // on the string stream, not on the file stream that the return value tests.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

// main has already changed into the temporary directory, so a relative path must be joined to the
// caller's. g_cwd ends in "/.": with "/srv/mail/." the argument "a.eml" becomes
// "/srv/mail/./a.eml".
std::string from_caller(const std::string &path) {
    return path.empty() || path[0] == '/' ? path : g_cwd + "/" + path;
}

// Returns false when an argument could not be read (reported on stderr).
bool collect(const std::string &path, std::vector<HostMessage> &out) {
    // Appends the messages of one argument to out: one for a plain message file, one per part for
    // an mbox, and those of the regular files directly inside a directory. Error texts show the
    // path as the caller typed it, while every file access goes through from_caller.
    struct stat st {};
    if (stat(from_caller(path).c_str(), &st) != 0) {
        std::fprintf(stderr, "tarvik: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        if (DIR *d = opendir(from_caller(path).c_str())) {
            // Names that start with a dot are skipped, which also drops the "." and ".." entries.
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.emplace_back(e->d_name);
            closedir(d);
        }
        // readdir promises no order, so the names are sorted to make the message order the same on
        // every run.
        std::sort(names.begin(), names.end());
        bool ok = true;
        for (const std::string &n : names) {
            std::string sub = path + "/" + n;
            struct stat s2 {};
            // Only regular files are passed on, so the recursion goes one level deep and
            // subdirectories are ignored. stat follows symbolic links, so a link to a file counts
            // as a file. collect stands before ok in the condition, or the first failure would
            // stop the remaining files from being read.
            if (stat(from_caller(sub).c_str(), &s2) == 0 && S_ISREG(s2.st_mode)) ok = collect(sub, out) && ok;
        }
        return ok;
    }
    std::string data;
    if (!read_file(from_caller(path), data)) {
        std::fprintf(stderr, "tarvik: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<std::string_view> parts;
    // The parts are views into data. In the single-message case they are no longer needed, so data
    // can be moved into the message.
    if (mbox_split(data, &parts) == MboxKind::kSingleMessage) {
        HostMessage m;
        m.name = path;
        m.data = std::move(data);
        out.push_back(std::move(m));
        return true;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        HostMessage m;
        m.name = path + "#" + std::to_string(i + 1);
        // The part is copied because data ends with this function. Parts are numbered from 1, so
        // the first message of "box" is named "box#1".
        m.data = std::string(parts[i]);
        out.push_back(std::move(m));
    }
    return true;
}

// ---- Text helpers ----

bool parse_int(const std::string &text, long long &out) {
    // Accepts the text only if the whole of it is a decimal number: "12x" fails because parsing
    // stops before the end, and "+5" or a leading space fails because from_chars takes neither.
    // "-5" is accepted. A number too large for long long is refused as well, so callers need only
    // check their own range.
    const char *end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, out);
    return r.ec == std::errc() && r.ptr == end && !text.empty();
}

// ---- Results ----

std::string json_text(const char *text) {
    std::string out = "\"";
    for (const char *c = text ? text : ""; *c; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u == '"' || u == '\\') {
            out += '\\';
            out += *c;
        } else if (u < 0x20) {
            // The longest text written here is six characters and the terminating null, seven
            // bytes in all.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += *c;
        }
    }
    return out + "\"";
}

void append(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: the first pass only measures, the second writes behind the existing text. A
// va_list can't be read twice, hence the copy.
void append(std::string &out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        size_t at = out.size();
        // vsnprintf also writes a terminating null, so there is one byte more than the text needs,
        // removed again below. For "  score 7\n" n is 10: the string grows by 11 and ends up 10
        // longer.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// Everything a scored message hands back, printed as text or as one JSON object.
struct Verdict {
    // The values of -1 mean that no export filled the member in. verdict_text relies on it to
    // leave out the category line, which only the score mode sets.
    int rc = 0;
    int score = -1;
    int category = -1, subcategory = -1, rescan = -1;  // the plain score only
    std::string header;
    std::vector<std::string> categories;  // category:sub-category texts, with names
    std::vector<std::string> attributes;
    std::vector<std::string> signatures;
    std::vector<std::pair<std::string, std::string>> output;
    std::vector<std::pair<int, std::string>> features;
    std::string xml;
    bool scored = true;  // false for the features list, which has no score
};

// Adds the engine's names to a category pair: "3:7" is looked up as category 3, sub-category 7 and
// comes back as "3:7 NAME/SUBNAME". Text that isn't two numbers in range, or a pair the engine
// doesn't know, is returned without names.
std::string category_names(const char *pair) {
    long long cat = 0, sub = 0;
    std::string text = pair ? pair : "";
    size_t colon = text.find(':');
    if (colon == std::string::npos || !parse_int(text.substr(0, colon), cat) ||
        !parse_int(text.substr(colon + 1), sub) || cat < INT32_MIN || cat > INT32_MAX || sub < 0 ||
        sub > UINT32_MAX)
        return text;
    char *cname = nullptr, *sname = nullptr;
    if (need<int (*)(int, unsigned, char **, char **)>("VQ_Tarv_DescribeCategory")(
            static_cast<int>(cat), static_cast<unsigned>(sub), &cname, &sname) == 0) {
        text += std::string(" ") + (cname ? cname : "") + "/" + (sname ? sname : "");
        engine_free(cname);
        engine_free(sname);
    }
    return text;
}

// What of a result to print: every attribute or those of the given ids; every signature record
// or only those whose scored flag is the given one.
struct ResultQuery {
    std::vector<int> attributes;
    int scored = -1;
};

// The engine's name of an attribute id, "?" without one.
std::string attribute_name(int id) {
    // The return code is not needed: name stays null unless the export sets it, and a null name
    // gives "?".
    char *name = nullptr;
    need<int (*)(int, char **)>("VQ_Tarv_Describe_Attribute")(id, &name);
    std::string out = name ? name : "?";
    engine_free(name);
    return out;
}

// Turns the engine's attribute array into text lines and then releases it, so the caller must not
// use attrs afterwards.
void take_attributes(VQ_Tarv_Attribute *attrs, unsigned n, Verdict &v) {
    for (unsigned i = 0; i < n; ++i) {
        const VQ_Tarv_Attribute &a = attrs[i];
        std::string line = std::to_string(a.id) + " " + attribute_name(a.id) + " ";
        // An attribute with a text is shown by it; one without is shown by its number.
        line += a.text ? a.text : std::to_string(a.number);
        v.attributes.push_back(line);
        // The text of attribute 1 is a category pair, so it is listed a second time with the names
        // filled in.
        if (a.id == 1 && a.text) v.categories.push_back(category_names(a.text));
    }
    need<void (*)(VQ_Tarv_Attribute *, unsigned)>("VQ_Tarv_Free_Result_Values")(attrs, n);
}

// Copies what the query asks for out of a result and frees it, so the caller gives up ownership. A
// null result is allowed and leaves the verdict as it was.
void take_result(VQ_Tarv_Result *result, Verdict &v, const ResultQuery &query = {}) {
    if (!result) return;
    VQ_Tarv_Attribute *attrs = nullptr;
    unsigned n = 0;
    if (query.attributes.empty()) {
        need<void (*)(const VQ_Tarv_Result *, VQ_Tarv_Attribute **, unsigned *)>("VQ_Tarv_Query_All_Results")(
            result, &attrs, &n);
        take_attributes(attrs, n, v);
    }
    // Does nothing when no ids were given, as the block above has then fetched every attribute.
    // The pointer and count are reset on each round because take_attributes has released the
    // previous array.
    for (int id : query.attributes) {
        attrs = nullptr;
        n = 0;
        need<void (*)(const VQ_Tarv_Result *, int, VQ_Tarv_Attribute **, unsigned *)>("VQ_Tarv_Query_Result")(
            result, id, &attrs, &n);
        take_attributes(attrs, n, v);
    }
    VQ_Tarv_Signature *sigs = nullptr;
    n = 0;
    if (query.scored < 0)
        need<void (*)(const VQ_Tarv_Result *, VQ_Tarv_Signature **, unsigned *)>(
            "VQ_Tarv_Query_All_Signatures41")(result, &sigs, &n);
    else
        need<void (*)(const VQ_Tarv_Result *, int, VQ_Tarv_Signature **, unsigned *)>(
            "VQ_Tarv_Query_Signatures41")(result, query.scored, &sigs, &n);
    for (unsigned i = 0; i < n; ++i) {
        const VQ_Tarv_Signature &g = sigs[i];
        std::string line;
        append(line, "%d %s %s %d:%d", g.type, g.name ? g.name : "", g.scored ? "scored" : "unscored",
               g.category, g.subcategory);
        if (g.text) line += std::string(" ") + g.text;
        v.signatures.push_back(line);
    }
    need<void (*)(VQ_Tarv_Signature *, unsigned)>("VQ_Tarv_Free_Result_Signatures41")(sigs, n);
    // Passed as an opaque pointer, which s_kv_add casts back to HostKV. The entries are kept only
    // when the export returns 0.
    HostKV out;
    if (need<int (*)(const VQ_Tarv_Result *, void *)>("VQ_Tarv_Query_Output_Data41")(result, &out) == 0)
        v.output = out.items;
    if (char *xml = need<char *(*)(const VQ_Tarv_Result *)>("VQ_Tarv_Serialize_Result")(result)) {
        v.xml = xml;
        engine_free(xml);
    }
    // Has to come last: every query above reads from this result.
    need<void (*)(VQ_Tarv_Result *)>("VQ_Tarv_Free_Result")(result);
}

// Copies the header text and frees the engine's string. Null is allowed and leaves the verdict's
// header empty.
void take_header(char *header, Verdict &v) {
    if (!header) return;
    v.header = header;
    engine_free(header);
}

// The JSON form is a single line with its own newline, so the verdicts of several messages printed
// one after another give one object per line. Both forms leave out parts that have no value, such
// as the score in the features mode, though the JSON lists appear even when empty.
std::string verdict_text(const std::string &name, const Verdict &v, bool json) {
    std::string out;
    if (json) {
        append(out, "{\"message\":%s,\"rc\":%d", json_text(name.c_str()).c_str(), v.rc);
        if (v.scored) append(out, ",\"score\":%d", v.score);
        if (v.category >= 0)
            append(out, ",\"category\":%d,\"subcategory\":%d,\"rescan\":%d", v.category, v.subcategory,
                   v.rescan);
        out += ",\"header\":" + json_text(v.header.c_str());
        // The comma is written before the key and before every item but the first, so the list can
        // follow any earlier member.
        auto list = [&out](const char *key, const std::vector<std::string> &items) {
            out += std::string(",\"") + key + "\":[";
            for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_text(items[i].c_str());
            out += "]";
        };
        list("categories", v.categories);
        list("attributes", v.attributes);
        list("signatures", v.signatures);
        out += ",\"output\":{";
        for (size_t i = 0; i < v.output.size(); ++i)
            out += (i ? "," : "") + json_text(v.output[i].first.c_str()) + ":" +
                   json_text(v.output[i].second.c_str());
        out += "}";
        if (!v.features.empty()) {
            out += ",\"features\":[";
            // The first half of a feature is the engine's is_ip flag and not an address, so "ip"
            // is a flag in the JSON too. The text form prints it as the word ip or text.
            for (size_t i = 0; i < v.features.size(); ++i)
                append(out, "%s{\"ip\":%d,\"text\":%s}", i ? "," : "", v.features[i].first,
                       json_text(v.features[i].second.c_str()).c_str());
            out += "]";
        }
        out += ",\"xml\":" + json_text(v.xml.c_str()) + "}\n";
        return out;
    }
    append(out, "%s\n", name.c_str());
    if (v.scored) append(out, "  score %d\n", v.score);
    if (v.rc != 0) append(out, "  export returned %d\n", v.rc);
    if (v.category >= 0) append(out, "  category %d:%d rescan %d\n", v.category, v.subcategory, v.rescan);
    if (!v.header.empty()) append(out, "  header %s\n", v.header.c_str());
    for (const std::string &c : v.categories) append(out, "  category %s\n", c.c_str());
    for (const std::string &a : v.attributes) append(out, "  attribute %s\n", a.c_str());
    for (const std::string &g : v.signatures) append(out, "  signature %s\n", g.c_str());
    for (const auto &[k, val] : v.output) append(out, "  output %s=%s\n", k.c_str(), val.c_str());
    for (const auto &[ip, text] : v.features)
        append(out, "  feature %s %s\n", ip ? "ip" : "text", text.c_str());
    if (!v.xml.empty()) append(out, "  xml %s\n", v.xml.c_str());
    return out;
}

// ---- Scoring ----

struct ScoreOptions {
    // cmd_score admits only the known modes and forms. score_one depends on that: its last
    // branches treat whatever is left as the message mode and form 42.
    std::string mode = "message";
    std::string form = "42";
    // Separates "no mask given" from a mask of 0: without the option the exports get a null
    // pointer. have_context does the same for the context.
    bool have_mask = false;
    uint64_t mask = 0;
    bool json = false;
    bool have_context = false;
    std::string context;
    unsigned threads = 1;
    bool bench = false;
    std::vector<std::pair<std::string, std::string>> kv;
    std::vector<std::pair<uint32_t, std::string>> edits;
    Envelope env;
    ResultQuery query;
};

// The function types of the scoring exports. need() converts an untyped address to them, so
// neither compiler nor loader notices a wrong parameter list. Form 41 puts the KV data before the
// engine mask, and form 42 puts the context before the KV data; the sender types have no mask.
typedef int (*score_plain_fn)(void *, const char *, uint32_t, int32_t, int *, char **, VQ_Tarv_Result **);
typedef int (*score_40_fn)(void *, const uint64_t *, const char *, uint32_t, int32_t, int *, char **,
                           VQ_Tarv_Result **);
typedef int (*score_41_fn)(void *, void *, const uint64_t *, const char *, uint32_t, int32_t, int *, char **,
                           VQ_Tarv_Result **);
typedef int (*score_42_fn)(void *, const char *, void *, const uint64_t *, const char *, uint32_t, int32_t,
                           int *, char **, VQ_Tarv_Result **);
typedef int (*sender_41_fn)(void *, void *, const char *, uint32_t, int32_t, int *, char **,
                            VQ_Tarv_Result **);
typedef int (*sender_42_fn)(void *, const char *, void *, const char *, uint32_t, int32_t, int *, char **,
                            VQ_Tarv_Result **);

// Scores one message and collects everything the engine hands back. Worker threads run it side by
// side: the options are shared and only read, while the message belongs to one call at a time.
Verdict score_one(HostMessage &m, const ScoreOptions &o) {
    Verdict v;
    HostKV kv;
    // Each call gets its own copy of the KV entries, so anything the engine adds for one message
    // doesn't show up in the next or in another thread.
    kv.items = o.kv;
    const uint64_t *mask = o.have_mask ? &o.mask : nullptr;
    const char *context = o.have_context ? o.context.c_str() : nullptr;
    char *header = nullptr;
    VQ_Tarv_Result *result = nullptr;
    const char *raw = m.data.data();
    auto raw_length = static_cast<uint32_t>(m.data.size());
    if (o.mode == "score") {
        // This export returns nothing, so rc stays 0, and an error becomes visible only through
        // the flag that log_wcode sets. It yields no result object either, and take_result then
        // has nothing to do.
        need<void (*)(void *, int *, int *, int *, int *, char **)>("VQ_Tarv_Score")(
            &m, &v.score, &v.category, &v.subcategory, &v.rescan, &header);
    } else if (o.mode == "features") {
        v.scored = false;
        VQ_Tarv_Feature *features = nullptr;
        unsigned count = 0;
        v.rc = need<int (*)(void *, VQ_Tarv_Feature **, unsigned *)>("VQ_Tarv_FeaturesMessage")(&m, &features,
                                                                                                &count);
        auto free_fn = need<void (*)(void *)>("VQ_Tarv_Free");
        for (unsigned i = 0; i < count; ++i) {
            v.features.emplace_back(features[i].is_ip, features[i].text ? features[i].text : "");
            // Each text is a separate allocation and is freed before the array that holds its
            // pointer.
            free_fn(features[i].text);
        }
        free_fn(features);
    } else {
        // The mode's export with the form's number (none for 0). The sender forms take no engine
        // mask, so the sender's 40 is called as the plain form is.
        bool sender = o.mode == "sender";
        // Builds the export's name from mode and form: sender with 42 gives
        // "VQ_Tarv_ScoreSender42", message with 0 gives "VQ_Tarv_ScoreMessage".
        std::string name = sender                ? "VQ_Tarv_ScoreSender"
                           : o.mode == "content" ? "VQ_Tarv_ScoreContent"
                                                 : "VQ_Tarv_ScoreMessage";
        if (o.form != "0") name += o.form;
        const char *export_name = name.c_str();
        const int32_t th = g_opt.threshold;
        // The order of these tests matters. Sender forms 0 and 40 are taken here and 41 next, so
        // the bare sender test after them can only mean 42. The same holds for the last branch,
        // which is left with message or content in form 42.
        if (o.form == "0" || (sender && o.form == "40"))
            v.rc = need<score_plain_fn>(export_name)(&m, raw, raw_length, th, &v.score, &header, &result);
        else if (sender && o.form == "41")
            v.rc = need<sender_41_fn>(export_name)(&m, &kv, raw, raw_length, th, &v.score, &header, &result);
        else if (sender)
            v.rc = need<sender_42_fn>(export_name)(&m, context, &kv, raw, raw_length, th, &v.score, &header,
                                                   &result);
        else if (o.form == "40")
            v.rc = need<score_40_fn>(export_name)(&m, mask, raw, raw_length, th, &v.score, &header, &result);
        else if (o.form == "41")
            v.rc = need<score_41_fn>(export_name)(&m, &kv, mask, raw, raw_length, th, &v.score, &header,
                                                  &result);
        else
            v.rc = need<score_42_fn>(export_name)(&m, context, &kv, mask, raw, raw_length, th, &v.score,
                                                  &header, &result);
    }
    take_header(header, v);
    take_result(result, v, o.query);
    return v;
}

// Reads a decimal number, or a hexadecimal one after 0x: "0x1F" gives 31. from_chars does not
// accept the prefix itself, so it is skipped by hand. A bare "0x" is too short for that branch and
// fails as a decimal number, as does "1F" without the prefix. A minus sign is refused because the
// type is unsigned.
bool parse_mask(const std::string &text, uint64_t &out) {
    const char *first = text.data(), *last = text.data() + text.size();
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        first += 2;
        base = 16;
    }
    auto r = std::from_chars(first, last, out, base);
    return r.ec == std::errc() && r.ptr == last && first != last;
}

// Envelope options shared by score and envelope encode; true when args[i] was one.
bool envelope_option(const std::vector<std::string> &args, size_t &i, Envelope &env) {
    const std::string &a = args[i];
    // Each of these options needs a value, so the last argument can't be one. It is left to the
    // caller, which either takes it for something else or reports it.
    if (i + 1 >= args.size()) return false;
    // On a match i is moved on to the value, and the caller's loop then steps past it. --rcpt adds
    // a recipient each time, while for the others the last one given wins.
    if (a == "--client")
        env.client = args[++i];
    else if (a == "--client-name")
        env.client_name = args[++i];
    else if (a == "--helo")
        env.helo = args[++i];
    else if (a == "--sender")
        env.sender = args[++i];
    else if (a == "--rcpt")
        env.recipients.push_back(args[++i]);
    else
        return false;
    return true;
}

// Parses the options, loads all messages, scores them, and prints at the end. Results are stored
// by message index, so the output keeps the order of the input however many threads ran.
int cmd_score(const std::vector<std::string> &args) {
    ScoreOptions o;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        bool has_value = i + 1 < args.size();
        if (envelope_option(args, i, o.env)) continue;
        if (a == "--json") {
            o.json = true;
        } else if (a == "--bench") {
            o.bench = true;
        } else if (a == "--mode" && has_value) {
            o.mode = args[++i];
            if (o.mode != "message" && o.mode != "content" && o.mode != "sender" && o.mode != "score" &&
                o.mode != "features")
                die(2, "--mode takes message, content, sender, score or features");
        } else if (a == "--form" && has_value) {
            o.form = args[++i];
            if (o.form != "0" && o.form != "40" && o.form != "41" && o.form != "42")
                die(2, "--form takes 0, 40, 41 or 42");
        } else if (a == "--engines" && has_value) {
            if (!parse_mask(args[++i], o.mask)) die(2, "--engines takes a number (0x for hexadecimal)");
            o.have_mask = true;
        } else if (a == "--kv" && has_value) {
            const std::string &kv = args[++i];
            size_t eq = kv.find('=');
            // The first '=' divides the pair, so "a=b=c" is key "a" with value "b=c". An empty key
            // is refused, an empty value is not.
            if (eq == std::string::npos || eq == 0) die(2, "--kv takes K=V, not '%s'", kv.c_str());
            o.kv.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a == "--header-edit" && has_value) {
            const std::string &e = args[++i];
            // Only the first colon separates the operation from the line, because a header line
            // has a colon of its own: "1:X-Test: yes" is operation 1 with the line "X-Test: yes".
            size_t colon = e.find(':');
            long long op = 0;
            if (colon == std::string::npos || !parse_int(e.substr(0, colon), op) || op < 0 || op > UINT32_MAX)
                die(2, "--header-edit takes OP:LINE, not '%s'", e.c_str());
            o.edits.emplace_back(static_cast<uint32_t>(op), e.substr(colon + 1));
        } else if (a == "--context" && has_value) {
            o.context = args[++i];
            o.have_context = true;
        } else if (a == "--attribute" && has_value) {
            long long id = 0;
            // Asks the engine itself whether it knows the id. This works during option parsing
            // because main has brought the engine up before calling a subcommand.
            if (!parse_int(args[++i], id) || id < INT32_MIN || id > INT32_MAX ||
                !need<int (*)(int)>("VQ_Tarv_Supported_Attribute")(static_cast<int>(id)))
                die(2, "--attribute takes a supported attribute id, not '%s'", args[i].c_str());
            o.query.attributes.push_back(static_cast<int>(id));
        } else if (a == "--signatures" && has_value) {
            const std::string &which = args[++i];
            if (which == "all")
                o.query.scored = -1;
            else if (which == "scored" || which == "unscored")
                o.query.scored = which == "scored" ? 1 : 0;
            else
                die(2, "--signatures takes all, scored or unscored");
        } else if (a == "--threads" && has_value) {
            long long n = 0;
            if (!parse_int(args[++i], n) || n < 1 || n > 256) die(2, "--threads takes 1 to 256");
            o.threads = static_cast<unsigned>(n);
        } else if (a.compare(0, 2, "--") == 0) {
            die(2, "score does not take '%s'", a.c_str());
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) die(2, "score takes FILE|DIR|MBOX ...");
    std::vector<HostMessage> messages;
    bool ok = true;
    for (const std::string &f : files) ok = collect(f, messages) && ok;
    // Waits until every argument has been collected. While the vector still grows it moves its
    // elements, and the pointers that message_prepare stores inside a message would then refer to
    // the old place.
    for (HostMessage &m : messages) message_prepare(m, o.env, o.edits);
    std::vector<std::string> texts(messages.size());
    // char and not bool: vector<bool> packs several flags into one byte, and threads writing
    // neighbouring flags would overwrite each other.
    std::vector<char> failed(messages.size(), 0);
    std::vector<double> latency(messages.size());  // microseconds
    std::atomic<size_t> next{0}, done{0};
    auto worker = [&]() {
        // fetch_add gives each index to exactly one worker. A thread stops at the first index past
        // the end, so slow and fast messages spread themselves over the threads.
        for (size_t i; (i = next.fetch_add(1)) < messages.size();) {
            // The thread keeps the flag from its previous message, so it is cleared before each
            // one. It must be read on this same thread after scoring, as is done below.
            t_message_error = false;
            auto start = std::chrono::steady_clock::now();
            Verdict v = score_one(messages[i], o);
            // The time covers the export and also fetching, copying and freeing its results.
            // Formatting the verdict text is outside it.
            latency[i] =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
            failed[i] = v.rc != 0 || t_message_error;
            texts[i] = verdict_text(messages[i].name, v, o.json);
            // Counts finished messages, where next counts those handed out. The number returned by
            // fetch_add is unique, so each full thousand is reported once.
            size_t n = done.fetch_add(1) + 1;
            if (n % 1000 == 0) {
                std::lock_guard<std::mutex> hold(g_log_lock);
                std::fprintf(stderr, "tarvik: scored %zu of %zu\n", n, messages.size());
            }
        }
    };
    auto run_start = std::chrono::steady_clock::now();
    if (o.threads == 1) {
        worker();
    } else {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < o.threads; ++t) pool.emplace_back(worker);
        // Joining makes the workers' writes to texts, failed and latency visible here, so they can
        // be read below without a lock.
        for (std::thread &t : pool) t.join();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
    int status = ok ? 0 : 1;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (!o.bench) std::fputs(texts[i].c_str(), stdout);
        if (failed[i]) status = 1;
    }
    // The test for an empty list also protects the index calculation, where size() - 1 would wrap
    // round.
    if (o.bench && !latency.empty()) {
        std::sort(latency.begin(), latency.end());
        auto at = [&latency](double q) {
            // Takes the sample at the rounded-down position without interpolation. With 200
            // samples p99 is index 197 (0.99 * 199 = 197.01) and p50 is index 99.
            return latency[static_cast<size_t>(q * static_cast<double>(latency.size() - 1))];
        };
        std::printf("%zu messages, %u threads, %.1f messages/s, p50 %.1f us, p99 %.1f us\n", latency.size(),
                    o.threads, seconds > 0 ? static_cast<double>(latency.size()) / seconds : 0.0, at(0.50),
                    at(0.99));
    }
    return status;
}

// ---- Categories, envelope and KV strings ----

int cmd_categories(const std::vector<std::string> &args) {
    // Looked up before the query, so a library without the matching release function is reported
    // before there is an array to release.
    auto free_descs = need<void (*)(char **, unsigned)>("VQ_Tarv_Free_Category_Descs");
    char **names = nullptr;
    int count = 0;
    int rc;
    if (args.empty()) {
        rc = need<int (*)(char ***, int *)>("VQ_Tarv_Describe_Categories")(&names, &count);
    } else {
        long long n = 0;
        if (args.size() != 1 || !parse_int(args[0], n) || n < INT32_MIN || n > INT32_MAX)
            die(2, "categories takes [N]");
        rc = need<int (*)(int, char ***, int *)>("VQ_Tarv_Describe_Sub_Categories")(static_cast<int>(n),
                                                                                    &names, &count);
    }
    if (rc != 0) {
        std::printf("unknown category\n");
        return 1;
    }
    // The position in the array is the category number that is printed, and the one to pass as N
    // for its sub-categories. A null name prints as empty.
    for (int i = 0; i < count; ++i) std::printf("%d %s\n", i, names[i] ? names[i] : "");
    free_descs(names, static_cast<unsigned>(count));
    return 0;
}

int cmd_envelope(const std::vector<std::string> &args) {
    auto free_fn = need<void (*)(void *)>("VQ_Tarv_Free");
    if (args.empty()) die(2, "envelope takes encode|decode");
    bool protect = false;
    Envelope env;
    std::string text;
    // args[0] is the action, so options start at 1. For decode, the first argument that isn't an
    // option is the encoded text, and a second one is an error.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--protect")
            protect = true;
        else if (envelope_option(args, i, env))
            continue;
        else if (args[0] == "decode" && text.empty())
            text = args[i];
        else
            die(2, "envelope does not take '%s'", args[i].c_str());
    }
    HostMessage m;
    if (args[0] == "encode") {
        // The message has an envelope but no data, since only the envelope callbacks matter for
        // encoding.
        message_prepare(m, env, {});
        char *out = nullptr;
        int rc = need<int (*)(void *, char **, int)>("VQ_Tarv_EnvelopeGetEncodedString40")(&m, &out, protect);
        std::printf("VQ_Tarv_EnvelopeGetEncodedString40 %d\n", rc);
        if (out) std::printf("%s\n", out);
        free_fn(out);
        return rc == 0 ? 0 : 1;
    }
    if (args[0] != "decode") die(2, "envelope takes encode|decode");
    // Decoding starts from a message without an envelope. The decoded fields can reach it only
    // through s_set_envelope, a slot that boot() fills for version 14.
    message_prepare(m, Envelope{}, {});
    int rc = need<int (*)(void *, const char *, int)>("VQ_Tarv_InitEnvelopeFromEncodedString41")(
        &m, text.c_str(), protect);
    std::printf("VQ_Tarv_InitEnvelopeFromEncodedString41 %d\n", rc);
    if (rc != 0) return 1;
    // Stays empty when the decoded envelope has no client address, and the client line is then
    // printed without a value. The size is enough for either family.
    char address[INET6_ADDRSTRLEN] = "";
    if (m.family == HOST_AF_INET) inet_ntop(AF_INET, &m.address4.sin_addr, address, sizeof address);
    if (m.family == HOST_AF_INET6) inet_ntop(AF_INET6, &m.address6.sin6_addr, address, sizeof address);
    std::printf("client %s\nclient-name %s\nhelo %s\nsender %s\n", address, m.client_name.c_str(),
                m.helo.c_str(), m.sender.c_str());
    for (const std::string &r : m.recipient_texts) std::printf("rcpt %s\n", r.c_str());
    return 0;
}

int cmd_kv(const std::vector<std::string> &args) {
    auto free_fn = need<void (*)(void *)>("VQ_Tarv_Free");
    if (args.empty()) die(2, "kv takes encode K=V ... | decode TEXT");
    HostKV kv;
    if (args[0] == "encode") {
        // Pairs follow the same rule as --kv: the first '=' splits, and the key may not be empty.
        // The engine gets the list as an opaque pointer and walks it through the iterator slots of
        // the service table.
        for (size_t i = 1; i < args.size(); ++i) {
            size_t eq = args[i].find('=');
            if (eq == std::string::npos || eq == 0) die(2, "kv encode takes K=V, not '%s'", args[i].c_str());
            kv.items.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
        }
        char *out = nullptr;
        int rc = need<int (*)(void *, char **, int)>("VQ_Tarv_KVDataGetEncodedString41")(&kv, &out, 1);
        std::printf("VQ_Tarv_KVDataGetEncodedString41 %d\n", rc);
        if (out) std::printf("%s\n", out);
        free_fn(out);
        return rc == 0 ? 0 : 1;
    }
    if (args[0] != "decode" || args.size() != 2) die(2, "kv takes encode K=V ... | decode TEXT");
    int rc = need<int (*)(const char *, int, void *)>("VQ_Tarv_InitKVDataFromEncodedString41")(
        args[1].c_str(), 1, &kv);
    std::printf("VQ_Tarv_InitKVDataFromEncodedString41 %d\n", rc);
    // Printed whatever the return code is, so entries added before a failure can still be seen.
    // The exit status then tells whether the decoding succeeded.
    for (const auto &[k, v] : kv.items) std::printf("%s=%s\n", k.c_str(), v.c_str());
    return rc == 0 ? 0 : 1;
}

// ---- Subcommands ----

int cmd_version() {
    // main runs this before boot(), so it uses only exports that are called here without a service
    // table or configuration.
    std::printf("SDI %u\n", need<uint32_t (*)()>("TARVIK_SDI")());
    std::printf("SDIS");
    // The list of versions ends with a zero. A null pointer is treated as an empty list.
    for (const uint32_t *v = need<const uint32_t *(*)()>("TARVIK_SDIS")(); v && *v; ++v)
        std::printf(" %u", *v);
    std::printf("\nVERSION %s\n", need<const char *(*)()>("TARVIK_VERSION")());
    int *ids = nullptr, count = 0;
    need<void (*)(int **, int *)>("VQ_Tarv_All_Supported_Attributes")(&ids, &count);
    std::printf("ATTRIBUTES");
    for (int i = 0; i < count; ++i) std::printf(" %d=%s", ids[i], attribute_name(ids[i]).c_str());
    std::printf("\n");
    engine_free(ids);
    return 0;
}

// All --set pairs go to the engine in one call, in the order given, and the query follows. Using
// both options therefore shows the configuration after the change, wherever --query stood on the
// command line.
int cmd_config(const std::vector<std::string> &args) {
    auto free_fn = need<void (*)(void *)>("VQ_Tarv_Free");
    std::vector<std::string> keys, values;
    bool query = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--query") {
            query = true;
        } else if (args[i] == "--set" && i + 1 < args.size()) {
            const std::string &kv = args[++i];
            size_t eq = kv.find('=');
            if (eq == std::string::npos) die(2, "--set takes KEY=VALUE, not '%s'", kv.c_str());
            keys.push_back(kv.substr(0, eq));
            values.push_back(kv.substr(eq + 1));
        } else {
            die(2, "config takes --set KEY=VALUE and --query, not '%s'", args[i].c_str());
        }
    }
    int status = 0;
    if (!keys.empty()) {
        auto change = need<uint32_t (*)(const char **, const char **, uint32_t *, size_t, char **, size_t)>(
            "VQ_Tarv_CFE_EXTERNAL_ChangeConfig");
        size_t n = keys.size();
        std::vector<const char *> k(n), v(n);
        std::vector<uint32_t> results(n);
        // One 256-byte buffer per key for the engine's message. They start zeroed, so one that the
        // engine leaves alone prints as nothing. The same size is passed as the last argument of
        // the call and has to change along with this one.
        std::vector<std::vector<char>> texts(n, std::vector<char>(256));
        std::vector<char *> text_ptrs(n);
        for (size_t i = 0; i < n; ++i) {
            // The pointers are taken once keys, values and texts have their final size, as growing
            // those vectors could move what they point at.
            k[i] = keys[i].c_str();
            v[i] = values[i].c_str();
            text_ptrs[i] = texts[i].data();
        }
        uint32_t rc = change(k.data(), v.data(), results.data(), n, text_ptrs.data(), 256);
        for (size_t i = 0; i < n; ++i)
            std::printf("set %s = %s: %u%s%s\n", k[i], v[i], results[i], texts[i][0] ? " " : "",
                        texts[i].data());
        std::printf("ChangeConfig %u\n", rc);
        // A failed change doesn't stop the program: a query that was asked for still runs, and the
        // exit status remembers the failure.
        if (rc != 0) status = 1;
    }
    if (query) {
        auto q = need<uint32_t (*)(char ***, char ***, uint32_t *)>("VQ_Tarv_CFE_EXTERNAL_QueryConfig");
        char **names = nullptr, **vals = nullptr;
        uint32_t count = 0;
        uint32_t rc = q(&names, &vals, &count);
        for (uint32_t i = 0; i < count; ++i) {
            std::printf("%s = %s\n", names[i] ? names[i] : "", vals[i] ? vals[i] : "(null)");
            // Each name and value is an allocation of its own. They are freed one by one, and the
            // two arrays after them.
            free_fn(names[i]);
            free_fn(vals[i]);
        }
        free_fn(names);
        free_fn(vals);
        if (rc != 0) {
            std::printf("QueryConfig %u\n", rc);
            status = 1;
        }
    }
    return status;
}

int cmd_manifests() {
    const char *const *names = need<const char *const *(*)()>("get_attr_manifest")();
    const tarvik_attr_config_t *attrs = need<const tarvik_attr_config_t *(*)()>("get_attr_config")();
    const tarvik_corpus_config_t *corpus = need<const tarvik_corpus_config_t *(*)()>("get_corpus_config")();
    const auto *block = static_cast<const unsigned char *>(need<const void *(*)()>("KXW_CONFIG_FUNCTION")());
    size_t n = 0;
    // The name list ends with a null pointer and sets the length of attrs as well, which is read
    // at the same index and isn't tested for an end of its own.
    for (; names && names[n]; ++n) {
        const tarvik_attr_config_t &a = attrs[n];
        std::printf("check %s %s %g %g\n", names[n], a.name ? a.name : "-", static_cast<double>(a.first),
                    static_cast<double>(a.second));
    }
    // Neither array in this record comes with a count: the stages end at a null stage and the
    // corpus entries at a null value.
    for (const tarvik_stage_entry_t *s = corpus->stages; s->stage; ++s)
        std::printf("stage %s %g %g\n", s->stage, static_cast<double>(s->first),
                    static_cast<double>(s->second));
    size_t entries = 0;
    for (const tarvik_corpus_entry_t *c = corpus->corpus; c->value; ++c, ++entries)
        std::printf("corpus %s %s %g %g\n", c->kind, c->value, static_cast<double>(c->weight),
                    static_cast<double>(c->factor));
    size_t zeros = 0;
    // The comparison adds 1 for each byte that is zero, over exactly the block size that the
    // engine's header declares.
    for (size_t i = 0; i < TARVIK_CONFIG_BLOCK_SIZE; ++i) zeros += block[i] == 0;
    std::printf("checks %zu, corpus entries %zu, configuration block %zu of %u bytes zero\n", n, entries,
                zeros, TARVIK_CONFIG_BLOCK_SIZE);
    return 0;
}

// These types have to agree with the name suffixes used in load_check: EPKc for a const char *,
// EPv for a void * and Ev for no parameter. The mangled name leaves out the return type, so a
// wrong one would not be noticed by the lookup.
typedef bool (*check_init_fn)(const char *);
typedef bool (*check_run_fn)(void *);
typedef bool (*check_shutdown_fn)();

struct Check {
    std::string name;
    check_init_fn init;
    check_run_fn run;
    check_shutdown_fn shutdown;
    // Points at the record inside the loaded library, so it isn't freed and stays valid for the
    // rest of the run.
    const check_config_t *config;
};

// A check as a pipeline host takes it: the three calls and the exported record, which must be
// a check record (kind 3).
Check load_check(const std::string &name) {
    Check c{name, nullptr, nullptr, nullptr, nullptr};
    c.init = need<check_init_fn>(check_symbol(name, "init", "EPKc").c_str());
    c.run = need<check_run_fn>(check_symbol(name, "run", "EPv").c_str());
    c.shutdown = need<check_shutdown_fn>(check_symbol(name, "shutdown", "Ev").c_str());
    c.config = need<const check_config_t *>(check_symbol(name, "config", "E").c_str());
    // The symbol lookup proves only that something called config exists. The kind is tested before
    // cmd_checks uses the record's number.
    if (c.config->kind != 3) die(2, "%s::config is not a check record", name.c_str());
    return c;
}

// The check-pipeline way, in the check table's order: empty_init (never matches), single_gene
// (scores), then every msgscore check, each standing for the score its record's number gives; at
// most one may match (none means a score above 100, which is printed, not a failure).
int cmd_checks(const std::vector<std::string> &files) {
    // main calls this after boot() but without bootstrap(); the configuration directory goes to
    // single_gene::init instead. As a result --state-dir and --fxm have no effect on this
    // subcommand.
    if (files.empty()) die(2, "checks takes FILE|DIR|MBOX ... or --manifests");
    std::vector<HostMessage> messages;
    bool ok = true;
    for (const std::string &f : files) ok = collect(f, messages) && ok;
    Check empty = load_check("empty_init");
    Check gene = load_check("single_gene");
    std::vector<Check> scores;
    // Loads 101 checks, msgscore_0 to msgscore_100, so a missing one ends the program before any
    // check has been initialised.
    for (int n = 0; n <= 100; ++n) scores.push_back(load_check("msgscore_" + std::to_string(n)));
    if (!empty.init("")) die(1, "empty_init::init failed");
    if (!gene.init(g_opt.config_dir.c_str())) die(1, "single_gene::init failed");
    for (Check &c : scores)
        if (!c.init("")) die(1, "%s::init failed", c.name.c_str());
    int status = ok ? 0 : 1;
    for (HostMessage &m : messages) {
        // messages doesn't grow any more at this point, so the pointers stored inside m stay good
        // while the checks run.
        message_prepare(m, Envelope{}, {});
        t_message_error = false;
        if (empty.run(&m)) {
            std::fprintf(stderr, "tarvik: empty_init::run matched %s\n", m.name.c_str());
            status = 1;
        }
        // The return value is not used. What counts is the order: this is the scoring step, so it
        // has to run before the msgscore checks look at the same message.
        gene.run(&m);
        std::vector<uint32_t> matched;
        for (Check &c : scores)
            if (c.run(&m)) matched.push_back(c.config->number);
        // The number comes from the matching check's own record. For an index n in scores the name
        // is msgscore_n, but the record decides what is printed.
        if (matched.size() == 1) {
            std::printf("%s: msgscore_%u\n", m.name.c_str(), matched[0]);
        } else if (matched.empty()) {
            std::printf("%s: no msgscore check matched (score above 100)\n", m.name.c_str());
        } else {
            std::printf("%s: %zu msgscore checks matched\n", m.name.c_str(), matched.size());
            status = 1;
        }
        if (t_message_error) status = 1;
    }
    // Shuts down in the reverse order of the groups' initialisation: msgscore checks, single_gene,
    // empty_init. A failure is noted in the status, and the remaining checks are still shut down.
    for (Check &c : scores)
        if (!c.shutdown()) status = 1;
    if (!gene.shutdown()) {
        std::fprintf(stderr, "tarvik: single_gene::shutdown failed\n");
        status = 1;
    }
    if (!empty.shutdown()) status = 1;
    return status;
}

int cmd_header(const std::vector<std::string> &args) {
    bool result = false;
    std::string line;
    // The header line has to be one shell argument. A second piece of text is an error and is not
    // joined to the first.
    for (const std::string &a : args) {
        if (a == "--result")
            result = true;
        else if (line.empty())
            line = a;
        else
            die(2, "header takes [--result] LINE");
    }
    if (!result) {
        auto fn = need<int (*)(const char *, int *, int *, int *, int *)>("VQ_Tarv_Score_Analysis");
        // Starting at -1 makes a value that the export left alone recognisable in the output.
        int score = -1, category = -1, sub = -1, rescan = -1;
        int rc = fn(line.c_str(), &score, &category, &sub, &rescan);
        std::printf("VQ_Tarv_Score_Analysis %d\n", rc);
        if (rc != 0) return 1;
        std::printf("score %d\ncategory %d\nsubcategory %d\nrescan %d\n", score, category, sub, rescan);
        return 0;
    }
    auto fn = need<int (*)(const char *, int *, char **, VQ_Tarv_Result **)>("VQ_Tarv_ScoreAnalysisResult");
    Verdict v;
    char *header = nullptr;
    VQ_Tarv_Result *res = nullptr;
    int rc = fn(line.c_str(), &v.score, &header, &res);
    std::printf("VQ_Tarv_ScoreAnalysisResult %d\n", rc);
    if (rc != 0) return 1;
    // Header and result are taken over only after a return code of 0, and both helpers free what
    // they copy from.
    take_header(header, v);
    take_result(res, v);
    std::fputs(verdict_text("header", v, false).c_str(), stdout);
    return 0;
}

int cmd_ip(const std::vector<std::string> &args) {
    std::string form = "0", address, context;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--form" && i + 1 < args.size())
            form = args[++i];
        else if (args[i] == "--context" && i + 1 < args.size())
            context = args[++i];
        else if (address.empty())
            address = args[i];
        else
            die(2, "ip takes [--form 0|40|41|42] [--context NAMES] ADDRESS");
    }
    // Large enough for either family. inet_pton writes 4 bytes for IPv4 and 16 for IPv6, in
    // network order, and family tells the exports which of the two it is.
    unsigned char bytes[16] = {};
    int family = 0;
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1)
        family = HOST_AF_INET;
    else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        family = HOST_AF_INET6;
    else
        die(2, "'%s' is not an IPv4 or IPv6 address", address.c_str());
    Verdict v;
    VQ_Tarv_Result *result = nullptr;
    HostKV kv;
    if (form == "0") {
        if (family != HOST_AF_INET) die(2, "the form 0 takes an IPv4 address");
        uint32_t network;
        std::memcpy(&network, bytes, 4);
        v.rc =
            need<int (*)(uint32_t, int *, VQ_Tarv_Result **)>("VQ_Tarv_ScoreIP")(network, &v.score, &result);
    } else if (form == "40") {
        v.rc = need<int (*)(int, const void *, int *, VQ_Tarv_Result **)>("VQ_Tarv_ScoreIP40")(
            family, bytes, &v.score, &result);
    } else if (form == "41") {
        v.rc = need<int (*)(void *, int, const void *, int *, VQ_Tarv_Result **)>("VQ_Tarv_ScoreIP41")(
            &kv, family, bytes, &v.score, &result);
    } else if (form == "42") {
        // Without --context an empty text is passed here, whereas score_one passes a null pointer
        // in that case.
        v.rc = need<int (*)(const char *, void *, int, const void *, int *, VQ_Tarv_Result **)>(
            "VQ_Tarv_ScoreIP42")(context.c_str(), &kv, family, bytes, &v.score, &result);
    } else {
        die(2, "--form takes 0, 40, 41 or 42");
    }
    std::printf("VQ_Tarv_ScoreIP%s %d\n", form == "0" ? "" : form.c_str(), v.rc);
    take_result(result, v);
    std::fputs(verdict_text(address, v, false).c_str(), stdout);
    return v.rc == 0 ? 0 : 1;
}

// ---- Working directory ----

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    // nftw stops at the first non-zero return, so an entry that can't be removed ends the removal
    // and what is left stays on disk.
    return remove(path);
}

void remove_workdir() {
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS doesn't follow symbolic links, so a link is deleted and its target is left alone.
    if (!g_workdir.empty()) nftw(g_workdir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Has to be called before main changes directory, since it uses the current one. For --lib it also
// means that a bare file name becomes a path, so dlopen opens that file and doesn't search the
// library directories. If the current directory can't be read, the path is returned unchanged.
std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

void usage() {
    std::fputs(
        "usage: tarvik [--lib PATH] [--config-dir DIR] [--state-dir DIR] [--boot plain|11|12|13|14]\n"
        "              [--log-level 0-7] [--fxm] [--threshold N] COMMAND ...\n"
        "  version                     interface versions and the engine version\n"
        "  config --set K=V | --query  the external configuration API\n"
        "  score [OPTIONS] FILE|DIR|MBOX ...   score each message; options: --mode\n"
        "                              message|content|sender|score|features, --form 0|40|41|42,\n"
        "                              --engines MASK, --kv K=V, --header-edit OP:LINE, --json,\n"
        "                              --client ADDR, --client-name NAME, --helo NAME, --sender ADDR,\n"
        "                              --rcpt ADDR, --context NAMES, --attribute ID (those attributes\n"
        "                              only), --signatures all|scored|unscored, --threads N, --bench\n"
        "                              (messages per second and p50/p99 latency instead of the results)\n"
        "  categories [N]              category names, or the sub-category names of N\n"
        "  envelope encode [--protect] ENVELOPE-OPTIONS | decode [--protect] TEXT\n"
        "  kv encode K=V ... | decode TEXT   KV-data strings (protected form)\n"
        "  checks FILE|DIR|MBOX ...    empty_init, single_gene and msgscore_0 to msgscore_100 on each\n"
        "                              message\n"
        "  checks --manifests          the host-framework manifests\n"
        "  header [--result] LINE      an analysis header parsed back\n"
        "  ip [--form 0|40|41|42] [--context NAMES] ADDRESS   IP scoring\n",
        stderr);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    // Global options end at the first argument that doesn't start with two dashes, which is the
    // command. Everything after it goes to the subcommand untouched, so global options placed
    // there are not seen here.
    for (; i < args.size() && args[i].compare(0, 2, "--") == 0; ++i) {
        const std::string &a = args[i];
        if (i + 1 >= args.size()) break;
        if (a == "--lib")
            g_opt.library = absolute(args[++i]);
        else if (a == "--config-dir")
            g_opt.config_dir = absolute(args[++i]);
        else if (a == "--state-dir")
            g_opt.state_dir = absolute(args[++i]);
        else if (a == "--boot")
            g_opt.boot = args[++i];
        else if (a == "--fxm") {
            // The one global option without a value, so i is not moved on.
            g_opt.fxm = true;
        } else if (a == "--threshold") {
            long long threshold;
            // The range is checked before the cast, as the scoring exports take the threshold as a
            // 32-bit signed number.
            if (!parse_int(args[++i], threshold) || threshold < INT32_MIN || threshold > INT32_MAX)
                die(2, "--threshold takes a 32-bit number");
            g_opt.threshold = static_cast<int32_t>(threshold);
        } else if (a == "--log-level") {
            long long level;
            if (!parse_int(args[++i], level) || level < 0 || level > 7) die(2, "--log-level takes 0 to 7");
            g_opt.log_level = static_cast<int>(level);
        } else
            break;
    }
    if (i >= args.size()) {
        usage();
        return 2;
    }
    std::string command = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    // Stored before the chdir below, because from_caller needs the directory the user started in.
    g_cwd = absolute(".");

    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarvik.XXXXXX";
    if (!mkdtemp(tmpl)) die(2, "cannot make a working directory: %s", std::strerror(errno));
    g_workdir = tmpl;
    // Registered as soon as the directory exists, so a later die() or a return from main removes
    // it. The name is stored first because the handler reads it from g_workdir.
    std::atexit(remove_workdir);
    if (chdir(g_workdir.c_str()) != 0) die(2, "cannot enter %s", g_workdir.c_str());

    // RTLD_NOW makes an unresolved function show up here and not in the middle of a run.
    // RTLD_LOCAL keeps the engine's symbols out of the lookups of other libraries, so they are
    // reached through dlsym on this handle.
    g_lib = dlopen(g_opt.library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!g_lib) die(2, "cannot load %s: %s", g_opt.library.c_str(), dlerror());

    // The order of the next steps matters. version and the manifests need no service table and
    // return first; the rest needs boot(). checks then brings up its own part of the engine, and
    // the other commands go through bootstrap().
    if (command == "version") return cmd_version();
    if (command == "checks" && !rest.empty() && rest[0] == "--manifests") return cmd_manifests();
    boot();
    if (command == "checks") return cmd_checks(rest);
    // The callbacks are registered between boot and bootstrap, so they are in place before the
    // configuration is loaded.
    if (g_opt.fxm) register_fxm();
    bootstrap();
    if (command == "config") return cmd_config(rest);
    if (command == "header") return cmd_header(rest);
    if (command == "score") return cmd_score(rest);
    if (command == "categories") return cmd_categories(rest);
    if (command == "envelope") return cmd_envelope(rest);
    if (command == "kv") return cmd_kv(rest);
    if (command == "ip") return cmd_ip(rest);
    // An unknown command is noticed only here, after the engine has been brought up. If loading or
    // the bootstrap fails, that error is reported instead.
    usage();
    return 2;
}
