// The tracking thread's work: one drain pass of 100 lines with three rule files of 100,000 keys
// each and IP statistics on (it must stay far below the 100-ms period), counting one line in
// the IP statistics, and building the IP-statistics report of 100,000 addresses.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_strbuf.h"
#include "reporting/tracking/ipstats.h"
#include "reporting/tracking/sigfile.h"
#include "reporting/tracking/sigtrack.h"
#include "reporting/tracking/sigtrack_report.h"
#include "reporting/tracking/sigtrack_settings.h"
#include "reporting/tracking/sigtrack_thread.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/sigstore.h"

namespace {

// Measures what happens to tracking lines once they are queued: draining them through the rule
// files, counting them in the IP statistics and building a report from those. All three benchmarks
// call module(), which on first use sets up one shared state with its configuration, rule files,
// report and 100 prepared lines. The drain benchmark queues those lines and works on the shared
// state, while the two statistics benchmarks count into objects of their own and free them at the
// end.
void commit(const char *key, const char *value) {
    vq_hashtable store{};
    cfe_store_init(&store, 4, true);
    cfg_item_t *item = cfg_item_new_src(key, value, 0, 0);
    if (item && cfe_store_insert(&store, item) != 0) cfg_item_free(item);
    cfe_engine_lock();
    cfe_commit(&store, CFE_SRC_USER, false);
    cfe_engine_unlock();
    vq_hashtable_free(&store);
}

// The encoder writes into a local struct, so the text is copied out by its length before the
// struct goes away.
std::string ipv4_signature(uint32_t address) {
    sigstore_ip_text_t s;
    sigstore_ipv4_encoder(address, &s);
    return std::string(s.text.data, s.text.len);
}

// Keys have the form prefix, Rule, number, :10; with the prefix p= and i = 997 the key is
// p=Rule997:10. The pointer handed back is the one the manager finds for this type and id.
sigfile *rule_file(sigtrack_state *s, uint32_t type, const char *prefix) {
    sigfile *f = sigfile_new(type, 1 + type, "sigtrack/files/bench.hs2.z.aes");
    uint32_t one = 1;
    for (int i = 0; i < 100000; ++i) {
        const std::string key = std::string(prefix) + "Rule" + std::to_string(i) + ":10";
        vq_hashtable_insert(&f->keys, key.data(), key.size(), &one);
    }
    sigfile_manager_insert(s->rule_files, f);
    return sigfile_manager_lookup(s->rule_files, type, 1 + type);
}

// The module over the built-in defaults with tracking and IP statistics on, a configuration
// in force with three rule files and a report.
struct Module {
    sigtrack_state *s = nullptr;
    std::vector<std::string> lines;
    // The three settings are committed before sigtrack_init(), and keys and sigstore are set up
    // before ipv4_signature() is used for the lines. The queue size of 1000 is ten times what
    // push_all() adds in a pass.
    Module() {
        cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/nonexistent", '/');
        cfe_load_defaults();
        commit("enable fingerprint tracking", "yes");
        commit("enable ip statistics", "yes");
        commit("tracking input queue size", "1000");
        cfg_pin_enter();
        deploy_keys_load(nullptr);
        sigstore_init();
        sigtrack_init(nullptr);
        s = sigtrack_state_get();
        sigtrack_dynconfig_new(&s->current_config);
        // The highest possible limit keeps the report from reaching its header maximum during the
        // run.
        s->current_config->max_headers_per_report = UINT32_MAX;
        s->current_config->report_interval = 1;
        s->current_config->headers_per_part = 100000;
        sigtrack_skiprules *r = s->current_config->skip_rules;
        r->exclusion = rule_file(s, SIGFILE_EXCLUSION, "");
        r->inclusion = rule_file(s, SIGFILE_INCLUSION, "");
        r->shrinking = rule_file(s, SIGFILE_SHRINKING, "p=");
        r->include_spam = 1;
        sigtrack_report_new(s, &s->report);
        s->report_start = 1;
        sigtrack_set_switches(1, 1);
        // The largest rule number is 99 * 997 = 98703, below the 100,000 keys of a rule file, so
        // the first hit of each line has a matching name there, while Other has none. The two
        // addresses differ from line to line.
        for (int i = 0; i < 100; ++i)
            lines.push_back("t=1700000000 c=1 rc=2 sm=0 m=0000FFFF p=Rule" + std::to_string(i * 997) +
                            ":10:Buy now:c=4,1 p=Other:10::c=4,1 a=" + ipv4_signature(0x0A000000 + i) +
                            ":17 a=" + ipv4_signature(0xC0A80000 + i) + ":117\n");
    }
    void push_all() {
        for (std::string &line : lines) {
            // The item only points at the stored line, which stays in the vector and is pushed
            // again in the next pass.
            sigtrack_item item{line.data(), 4, 1, 2};
            vq_mutex_lock(&s->input_lock);
            vq_ringq_push(s->input_queue, &item, line.size() + SIGTRACK_ITEM_HEADER, sigtrack_item_pack);
            vq_mutex_unlock(&s->input_lock);
        }
    }
};

Module &module() {
    static Module m;
    return m;
}

void BM_DrainPass(benchmark::State &state) {
    Module &m = module();
    for (auto _ : state) {
        // Refilling the queue and replacing the report are kept out of the measured time.
        state.PauseTiming();
        m.push_all();
        // A pass adds 100 lines, so starting over above 50,000 headers keeps the report well below
        // the 100,000 headers of a part.
        if (m.s->report->current->headers > 50000) {
            sigtrack_report_free(m.s->report);
            sigtrack_report_new(m.s, &m.s->report);
        }
        state.ResumeTiming();
        sigtrack_drain(m.s);
    }
    state.counters["lines"] =
        benchmark::Counter(100.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrainPass)->Unit(benchmark::kMicrosecond);

// After the first 100 iterations the lines repeat, so the time is mostly that of counting
// addresses already seen.
void BM_IpstatsAddLine(benchmark::State &state) {
    Module &m = module();
    ipstats_state *stats = ipstats_new(nullptr, 1000000);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ipstats_add_line(stats, m.lines[i % m.lines.size()].c_str(), 4, 1, 2));
        ++i;
    }
    ipstats_free(stats);
}
BENCHMARK(BM_IpstatsAddLine);

// The 100,000 lines carry different addresses, and a % 3 spreads them over three values of the
// first number argument.
void BM_IpstatsBuildReport(benchmark::State &state) {
    module();
    ipstats_state *stats = ipstats_new(nullptr, UINT32_MAX);
    for (uint32_t a = 0; a < 100000; ++a) {
        const std::string line = "t=1 c=1 sm=0 a=" + ipv4_signature(0x0A000000 + a) + ":117\n";
        ipstats_add_line(stats, line.c_str(), a % 3, 1, 1);
    }
    vq_strbuilder *out = vq_strbuilder_new(nullptr, 500000);
    char error[200];
    for (auto _ : state) {
        // Zeroed for each build, so the counters after the loop describe one report and not the
        // sum of all iterations.
        stats->records_written = stats->bytes_written = 0;
        vq_strbuilder_reset(out);
        benchmark::DoNotOptimize(ipstats_build_report(stats, out, error, sizeof error));
    }
    state.counters["records"] = stats->records_written;
    state.counters["bytes"] = static_cast<double>(out->len);
    vq_strbuilder_free(out);
    ipstats_free(stats);
}
BENCHMARK(BM_IpstatsBuildReport)->Unit(benchmark::kMillisecond);

}  // namespace
