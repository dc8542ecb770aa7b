// The test variant of libtarvik.so: after every start it stages what the environment asks for,
// so end-to-end tests can drive the real program to any score and to a failed analysis.
// - TARVIK_TEST_IPV4_LEVELS=A.B.C.D: the hot set gets A.B.C.D + N at level N for N 0 to 127,
//   and a stand-in for the Received-header engine takes the relay address from the first
//   "[a.b.c.d]" of the first Received line, so a message relayed by A.B.C.D + N scores N.
// - TARVIK_TEST_FAIL_MARKER=TEXT: a message with a header line containing TEXT fails its
//   analysis (an entity hook of the chipotle engine that returns false).
// - TARVIK_TEST_NO_ANALYZER=1: the engine instance is freed, so no thread state gets an
//   analyzer and every message ends before its analysis.
// - TARVIK_TEST_RULES=DIR (absolute): each file of DIR whose extension names a list kind ("x.wpl") is loaded
//   into the engine instance, in name order; load reports and non-zero results go to standard
//   error. Rule lists otherwise reach the product only through updates.
// - TARVIK_TEST_OVERRIDE=NAME=VALUE[;NAME=VALUE...]: each key is committed from the override
//   source, for keys a configuration file cannot set ("tracking hostname", "report upload
//   jitter"); a refused key goes to standard error.
// Nothing here is part of the product library.
#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "analysis/pinnix_run.h"
#include "config/cfe_engine.h"
#include "config/cfe_params.h"
#include "scoring/engine_state.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/sigstore.h"

namespace {

constexpr uint32_t kLevels = 128;

bool install_tables(hotset_store *store, void *user) {
    return hotset_store_set_engine_tables(store, static_cast<hotset_engine_tables_t *>(user));
}

void stage_levels(const char *first) {
    in_addr base{};
    if (inet_pton(AF_INET, first, &base) != 1) return;
    uint32_t start = ntohl(base.s_addr);
    hotset_engine_tables_t *tables = hotset_engine_tables_new();
    if (!tables) return;
    for (uint32_t n = 0; n < kLevels; ++n)
        sigstore_ip_insert(tables->ipv4, start + n, static_cast<uint16_t>(n));
    sigstore_ip_sort_rows(tables->ipv4);
    hotset_swap(hotset_db_global(), nullptr, install_tables, tables);
}

// The Received-header step's engine call: 1 with the relay's signature and dotted address.
int received_standin(void *, const pinnix_splash_hints *, const char *block, size_t length, char *signature,
                     char *address, char **rebuilt, size_t *rebuilt_length, uint32_t *hop) {
    *rebuilt = nullptr;
    *rebuilt_length = 0;
    *hop = 0;
    static const char kField[] = "Received:";
    const char *end = block + length;
    const char *line = static_cast<const char *>(memmem(block, length, kField, sizeof kField - 1));
    if (!line) return 0;
    const char *eol = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!eol) eol = end;
    const char *open = static_cast<const char *>(memchr(line, '[', static_cast<size_t>(eol - line)));
    const char *close =
        open ? static_cast<const char *>(memchr(open, ']', static_cast<size_t>(eol - open))) : nullptr;
    if (!close || close - open - 1 >= 16) return 0;
    char dotted[16] = {0};
    memcpy(dotted, open + 1, static_cast<size_t>(close - open - 1));
    in_addr relay{};
    if (inet_pton(AF_INET, dotted, &relay) != 1) return 0;
    sigstore_ip_text_t text;
    sigstore_ipv4_encoder(ntohl(relay.s_addr), &text);
    if (!text.text.len || text.text.len > 24) return 0;
    memcpy(signature, text.text.data, text.text.len);
    signature[text.text.len] = '\0';
    memcpy(address, dotted, sizeof dotted);
    return 1;
}

void stage_received_standin() {
    const pinnix_run_engine_hooks *current = pinnix_run_engines();
    pinnix_run_engine_hooks hooks{};
    if (current) hooks = *current;
    hooks.splash_len = received_standin;
    pinnix_run_engines_install(&hooks);
}

const char *g_marker = nullptr;

bool fail_marked(pinnix_run *run, flexproc_entity_run *) {
    const pinnix_header_array &headers = run->analysis->headers.headers;
    size_t marker = strlen(g_marker);
    for (uint64_t i = 0; i < headers.count; ++i) {
        const vq_string &line = headers.items[i].whole;
        if (line.len >= marker && memmem(line.data, line.len, g_marker, marker)) return false;
    }
    return true;
}

constexpr pinnix_run_hooks k_fail_hooks = {.entity = fail_marked};

void print_report(const pinnix_list_type *type, const vq_string *, const pinnix_load_report *report, void *user) {
    const char *file = static_cast<const char *>(user);
    const char *kind = report->kind == PINNIX_REPORT_NOTICE ? "notice" : "error";
    if (report->position) {
        const pinnix_load_position &at = *report->position;
        fprintf(stderr, "rules %s (%s): %s: %.*s (line %llu: %.*s)\n", file, type ? type->name : "?", kind,
                static_cast<int>(report->message.len), report->message.data,
                static_cast<unsigned long long>(at.line_number), static_cast<int>(at.line.len), at.line.data);
    } else {
        fprintf(stderr, "rules %s (%s): %s: %.*s\n", file, type ? type->name : "?", kind,
                static_cast<int>(report->message.len), report->message.data);
    }
}

void stage_rules(const char *dir) {
    pinnix_instance *instance = engine_instance.load();
    if (!instance) return;
    std::vector<std::string> names;
    DIR *d = opendir(dir);
    if (!d) {
        // tarvik works in a directory of its own by the time this runs: DIR must be absolute.
        fprintf(stderr, "rules %s: cannot open the directory: %s\n", dir, strerror(errno));
        return;
    }
    while (dirent *entry = readdir(d)) names.emplace_back(entry->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    static const pinnix_load_callbacks callbacks{.error = print_report};
    for (const std::string &name : names) {
        size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        const pinnix_list_type *type = pinnix_list_type_find(name.c_str() + dot + 1);
        if (!type) continue;
        std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string bytes = text.str();
        vq_string list{bytes.data(), bytes.size()};
        int rc = pinnix_instance_load_list(instance, type, false, &list, &callbacks,
                                           const_cast<char *>(name.c_str()));
        if (rc != PINNIX_LOAD_OK) fprintf(stderr, "rules %s (%s): load result %d\n", name.c_str(), type->name, rc);
    }
}

void stage_overrides(const char *list) {
    vq_hashtable request{};
    if (cfe_store_init(&request, 16, true) != 0) return;
    std::string text = list;
    std::vector<cfg_item_t *> items;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        std::string pair = text.substr(at, end - at);
        at = end + 1;
        size_t eq = pair.find('=');
        if (eq == std::string::npos) continue;
        cfg_item_t *item = cfg_item_new_src(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), 0, 0);
        if (!item) continue;
        if (cfe_store_insert(&request, item) != 0) {
            cfg_item_free(item);
            continue;
        }
        items.push_back(item);
    }
    cfe_engine_lock();
    cfe_commit(&request, CFE_SRC_OVERRIDE, true);
    cfe_engine_unlock();
    for (const cfg_item_t *item : items)
        if (item->result != CFE_OK && item->result != CFE_OK_WARNING) fprintf(stderr, "override %s: refused (%d)\n", item->key, item->result);
    vq_hashtable_free(&request);
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void tarvik_test_after_bootstrap() {
    if (const char *first = getenv("TARVIK_TEST_IPV4_LEVELS")) {
        stage_levels(first);
        stage_received_standin();
    }
    const char *marker = getenv("TARVIK_TEST_FAIL_MARKER");
    if (marker && *marker) {
        g_marker = marker;
        pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &k_fail_hooks);
    }
    const char *overrides = getenv("TARVIK_TEST_OVERRIDE");
    if (overrides && *overrides) stage_overrides(overrides);
    const char *rules = getenv("TARVIK_TEST_RULES");
    if (rules && *rules) stage_rules(rules);
    const char *no_analyzer = getenv("TARVIK_TEST_NO_ANALYZER");
    if (no_analyzer && *no_analyzer) pinnix_instance_free(engine_instance.exchange(nullptr));
}
