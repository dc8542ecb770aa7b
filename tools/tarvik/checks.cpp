// The check pipeline: the checks as a pipeline host loads them (empty_init, single_gene,
// msgscore_0 to msgscore_100) run over each message, and the host-framework manifests.
#include <unistd.h>

#include <cstdio>

#include "include/tarvik_checks.h"
#include "tools/tarvik/tarvik_tool.h"

namespace tarvik_tool {

int cmd_manifests() {
    const char *const *names = need<const char *const *(*)()>("get_attr_manifest")();
    const tarvik_attr_config_t *attrs = need<const tarvik_attr_config_t *(*)()>("get_attr_config")();
    const tarvik_corpus_config_t *corpus = need<const tarvik_corpus_config_t *(*)()>("get_corpus_config")();
    const auto *block = static_cast<const unsigned char *>(need<const void *(*)()>("KXW_CONFIG_FUNCTION")());
    size_t n = 0;
    for (; names && names[n]; ++n) {
        const tarvik_attr_config_t &a = attrs[n];
        std::printf("check %s %s %g %g\n", names[n], a.name ? a.name : "-", static_cast<double>(a.first),
                    static_cast<double>(a.second));
    }
    for (const tarvik_stage_entry_t *s = corpus->stages; s->stage; ++s)
        std::printf("stage %s %g %g\n", s->stage, static_cast<double>(s->first),
                    static_cast<double>(s->second));
    size_t entries = 0;
    for (const tarvik_corpus_entry_t *c = corpus->corpus; c->value; ++c, ++entries)
        std::printf("corpus %s %s %g %g\n", c->kind, c->value, static_cast<double>(c->weight),
                    static_cast<double>(c->factor));
    size_t zeros = 0;
    for (size_t i = 0; i < TARVIK_CONFIG_BLOCK_SIZE; ++i) zeros += block[i] == 0;
    std::printf("checks %zu, corpus entries %zu, configuration block %zu of %u bytes zero\n", n, entries,
                zeros, TARVIK_CONFIG_BLOCK_SIZE);
    return 0;
}

namespace {

typedef bool (*check_init_fn)(const char *);
typedef bool (*check_run_fn)(void *);
typedef bool (*check_shutdown_fn)();

struct Check {
    std::string name;
    check_init_fn init;
    check_run_fn run;
    check_shutdown_fn shutdown;
    const check_config_t *config;
};

// A check as a pipeline host takes it: the three calls and the exported record, which must be
// a check record (kind 3).
Check load_check(const std::string &name) {
    Check c{name, nullptr, nullptr, nullptr, nullptr};
    c.init = need<check_init_fn>(check_symbol(name, "init", "EPKc").c_str());
    c.run = need<check_run_fn>(check_symbol(name, "run", "EPv").c_str());
    // Only where the check exports one: no_content has none.
    void *shutdown = dlsym(g_lib, check_symbol(name, "shutdown", "Ev").c_str());
    std::memcpy(&c.shutdown, &shutdown, sizeof c.shutdown);
    c.config = need<const check_config_t *>(check_symbol(name, "config", "E").c_str());
    if (c.config->kind != 3) die(2, "%s::config is not a check record", name.c_str());
    return c;
}

const char *const k_plugin_checks[] = {"body_whitelist", "ip_whitelist", "env_whitelist", "header_whitelist",
                                       "no_content"};
std::vector<Check> g_plugins;
Check g_gene;
Check g_loader;
bool g_loader_up = false;

// Each hand-off replaces the file's content (it arrives on the loader thread).
void write_rls(uint64_t, const void *data, uint64_t length) {
    FILE *f = std::fopen(g_opt.rls_file.c_str(), "wb");
    bool ok = f && std::fwrite(data, 1, length, f) == length;
    if (f && std::fclose(f) != 0) ok = false;
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (ok)
        std::fprintf(stderr, "tarvik: rls hand-off of %llu bytes written to %s\n",
                     static_cast<unsigned long long>(length), g_opt.rls_file.c_str());
    else
        std::fprintf(stderr, "tarvik: cannot write the rls hand-off to %s\n", g_opt.rls_file.c_str());
}

void print_mu_info() {
    char *type = nullptr;
    int major = 0, minor = 0, state = 0;
    int64_t time = 0;
    int rc = need<int (*)(char **, int *, int *, int64_t *, int *)>("VQ_Microupdate_Info")(&type, &major, &minor,
                                                                                            &time, &state);
    std::lock_guard<std::mutex> hold(g_log_lock);
    std::printf("mu-info %d type %s major %d minor %d time %lld state %d\n", rc, type ? type : "-", major, minor,
                static_cast<long long>(time), state);
    std::fflush(stdout);
    engine_free(type);
}

// hotstuff_loader last, as the check table orders it.
bool loader_check_start() {
    if (!g_opt.rls_file.empty() &&
        need<int (*)(const char *, uint64_t, VQ_Tarv_MUCB, void *)>("VQ_Tarv_RegisterMUCB")("rls", 3, write_rls,
                                                                                              nullptr) != 0)
        die(1, "VQ_Tarv_RegisterMUCB refused \"rls\"");
    g_loader = load_check("hotstuff_loader");
    g_loader_up = true;
    if (!g_loader.init(g_opt.config_dir.c_str())) {
        std::fprintf(stderr, "tarvik: hotstuff_loader::init failed\n");
        return false;
    }
    if (g_opt.mu_info) print_mu_info();
    return true;
}

// The verdicts go out before the hold: whoever watches a held run sees them while it holds.
void hold_engine() {
    if (!g_opt.hold_seconds) return;
    std::fflush(stdout);
    sleep(g_opt.hold_seconds);
}

// After single_gene's shutdown.
bool loader_check_stop() {
    if (!g_loader_up) return true;
    g_loader_up = false;
    if (g_loader.shutdown()) return true;
    std::fprintf(stderr, "tarvik: hotstuff_loader::shutdown failed\n");
    return false;
}

}  // namespace

bool plugin_checks_start() {
    for (const char *name : k_plugin_checks) g_plugins.push_back(load_check(name));
    for (Check &c : g_plugins)
        if (!c.init("")) {
            std::fprintf(stderr, "tarvik: %s::init failed\n", c.name.c_str());
            return false;
        }
    return true;
}

bool plugin_checks_stop() {
    bool ok = true;
    for (Check &c : g_plugins)
        if (c.shutdown && !c.shutdown()) ok = false;
    g_plugins.clear();
    return ok;
}

bool engine_checks_start() {
    g_gene = load_check("single_gene");
    if (!g_gene.init(g_opt.config_dir.c_str())) {
        std::fprintf(stderr, "tarvik: single_gene::init failed\n");
        return false;
    }
    return plugin_checks_start() && loader_check_start();
}

bool engine_checks_stop() {
    hold_engine();
    bool ok = plugin_checks_stop();
    if (g_gene.shutdown && !g_gene.shutdown()) {
        std::fprintf(stderr, "tarvik: single_gene::shutdown failed\n");
        ok = false;
    }
    return loader_check_stop() && ok;
}

// The check-pipeline way, in the check table's order: empty_init (never matches), single_gene
// (scores), the whitelist checks and no_content (their callbacks run inside single_gene's
// scoring; run never matches), then every msgscore check, each standing for the score its
// record's number gives; at most one may match (none means a score above 100, which is printed,
// not a failure); hotstuff_loader last (its run is not asked: it never matches).
int cmd_checks(const std::vector<std::string> &files) {
    if (files.empty()) usage_error("checks takes FILE|DIR|MBOX ... or --manifests");
    std::vector<HostMessage> messages;
    bool ok = true;
    for (const std::string &f : files) ok = collect(f, messages) && ok;
    Check empty = load_check("empty_init");
    Check gene = load_check("single_gene");
    std::vector<Check> scores;
    for (int n = 0; n <= 100; ++n) scores.push_back(load_check("msgscore_" + std::to_string(n)));
    if (!empty.init("")) die(1, "empty_init::init failed");
    if (!gene.init(g_opt.config_dir.c_str())) die(1, "single_gene::init failed");
    if (!plugin_checks_start()) return 1;
    for (Check &c : scores)
        if (!c.init("")) die(1, "%s::init failed", c.name.c_str());
    int status = ok ? 0 : 1;
    if (!loader_check_start()) status = 1;
    for (HostMessage &m : messages) {
        message_prepare(m, Envelope{}, {});
        t_message_error = false;
        if (empty.run(&m)) {
            std::fprintf(stderr, "tarvik: empty_init::run matched %s\n", m.name.c_str());
            status = 1;
        }
        gene.run(&m);
        for (Check &c : g_plugins)
            if (c.run(&m)) {
                std::fprintf(stderr, "tarvik: %s::run matched %s\n", c.name.c_str(), m.name.c_str());
                status = 1;
            }
        std::vector<uint32_t> matched;
        for (Check &c : scores)
            if (c.run(&m)) matched.push_back(c.config->number);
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
    hold_engine();
    for (Check &c : scores)
        if (!c.shutdown()) status = 1;
    if (!plugin_checks_stop()) status = 1;
    // single_gene before hotstuff_loader, as a pipeline shuts them down.
    if (!gene.shutdown()) {
        std::fprintf(stderr, "tarvik: single_gene::shutdown failed\n");
        status = 1;
    }
    if (!loader_check_stop()) status = 1;
    if (!empty.shutdown()) status = 1;
    return status;
}

}  // namespace tarvik_tool
