#pragma once
// The tarvik program's shared pieces: the options and the loaded library, export lookup, the
// host's messages and KV objects with the service table that serves them, message reading,
// and the result forms every scoring subcommand prints.
// - Everything lives in namespace tarvik_tool; each subcommand is one cmd_ function.
// - die() ends the program with a status (main.cpp lists what each status means).
#include <dlfcn.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "include/tarvik.h"

namespace tarvik_tool {

struct Options {
    std::string library = TARVIK_DEFAULT_LIBRARY;
    std::string config_dir = TARVIK_DEFAULT_CONFIG_DIR;
    std::string state_dir;  // empty: a directory inside the working directory
    std::string boot = "14";
    int log_level = 4;  // WARNING and more severe
    bool fxm = false;   // register the outbreak-filter callbacks
    bool mu_info = false;          // print VQ_Microupdate_Info once hotstuff_loader is up
    std::string rls_file;          // where each rls hand-off is written (empty: not registered)
    unsigned hold_seconds = 0;     // the engine stays up this long after the last message
};

extern Options g_opt;
extern std::string g_workdir;
extern std::string g_cwd;  // the caller's directory: relative message paths are read from there
extern void *g_lib;

[[noreturn]] void die(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A wrong argument of the running command: the message, then that command's usage; exit 2.
[[noreturn]] void usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The usage lines of command (all of them for an empty or unknown name).
void print_usage(const std::string &command, FILE *out);
extern std::string g_command;  // the running command

struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// dlsym takes the loader's lock, so each thread looks an export up once and keeps it.
template <typename T>
T need(const char *name) {
    thread_local std::unordered_map<std::string, void *, NameHash, std::equal_to<>> found;
    void *p;
    if (auto it = found.find(std::string_view(name)); it != found.end()) {
        p = it->second;
    } else {
        p = dlsym(g_lib, name);
        if (!p) die(2, "%s does not export %s", g_opt.library.c_str(), name);
        found.emplace(name, p);
    }
    T out;
    std::memcpy(&out, &p, sizeof out);
    return out;
}

// The Itanium name of a member of a check namespace.
std::string check_symbol(const std::string &check, const char *member, const char *suffix);
// Frees what an export handed out (null allowed).
void engine_free(void *p);

// ---- Log ----

extern std::mutex g_log_lock;
// Set when the engine logs ERR 2909 or 2910 on this thread; read and cleared per message.
extern thread_local bool t_message_error;

// ---- Host messages ----

struct Envelope {
    std::string client;  // address text, empty without one
    std::string client_name;
    std::string helo;
    std::string sender;
    std::vector<std::string> recipients;
    bool given() const {
        return !client.empty() || !client_name.empty() || !helo.empty() || !sender.empty() ||
               !recipients.empty();
    }
};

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
    int family = 0;  // 0 none, HOST_AF_INET, HOST_AF_INET6
    std::vector<std::string> edit_texts;
    std::vector<host_header_edit_t> edits;
    host_message_t record{};
    void *user_data = nullptr;
};

// The recipient texts and their null-terminated pointer array.
void set_recipients(HostMessage &m, std::vector<std::string> texts);
void message_prepare(HostMessage &m, const Envelope &env,
                     const std::vector<std::pair<uint32_t, std::string>> &edits);

// ---- KV data ----

struct HostKV {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> items;
};

// ---- Boot and bootstrap ----

void boot();
void register_fxm();
// Without --state-dir the plain export, whose state directory "var" is inside our working directory.
void bootstrap();

// ---- Reading messages ----

// Returns false when an argument could not be read (reported on stderr).
bool collect(const std::string &path, std::vector<HostMessage> &out);

// ---- Text helpers ----

bool parse_int(const std::string &text, long long &out);

// ---- Results ----

// Everything a scored message hands back, printed as text or as one JSON object.
struct Verdict {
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

// What of a result to print: every attribute or those of the given ids; every signature record
// or only those whose scored flag is the given one.
struct ResultQuery {
    std::vector<int> attributes;
    int scored = -1;
};

// The engine's name of an attribute id, "?" without one.
std::string attribute_name(int id);
void take_result(VQ_Tarv_Result *result, Verdict &v, const ResultQuery &query = {});
void take_header(char *header, Verdict &v);
std::string verdict_text(const std::string &name, const Verdict &v, bool json);

// ---- Subcommands ----

// Envelope options shared by score and envelope encode; true when args[i] was one.
bool envelope_option(const std::vector<std::string> &args, size_t &i, Envelope &env);

int cmd_score(const std::vector<std::string> &args);
int cmd_categories(const std::vector<std::string> &args);
int cmd_envelope(const std::vector<std::string> &args);
int cmd_kv(const std::vector<std::string> &args);
int cmd_version();
int cmd_config(const std::vector<std::string> &args);
int cmd_manifests();
int cmd_checks(const std::vector<std::string> &files);
// The engine through the check table's calls (score --start-checks): single_gene, the
// plug-in checks, then hotstuff_loader (--rls registered before, --mu-info printed after);
// false when one refuses. engine_checks_stop holds (--hold), then shuts the plug-in checks,
// single_gene and hotstuff_loader down in that order; false when one fails.
bool engine_checks_start();
bool engine_checks_stop();
// The checks after single_gene in the check table, initialised in its order; false (after a
// message) when one refuses. plugin_checks_stop shuts down those that export a shutdown.
bool plugin_checks_start();
bool plugin_checks_stop();
int cmd_header(const std::vector<std::string> &args);
int cmd_ip(const std::vector<std::string> &args);

}  // namespace tarvik_tool
