// Road overhead per message with no rule content, and the cost of recording hits.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "config/cfg_pin.h"
#include "include/tarvik.h"
#include "scoring/road.h"

namespace {

void BM_RoadEmptyMessage(benchmark::State &state) {
    if (state.thread_index() == 0)
        VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0);
    cfg_pin_enter();
    for (auto _ : state) {
        VQ_Tarv_MsgStats r;
        msgstats_init(&r, nullptr, 0, nullptr);
        r.mode = MSGSTATS_MODE_MESSAGE;
        analyse_message(nullptr, nullptr, nullptr, &r, 1);
        benchmark::DoNotOptimize(r.complete);
        msgstats_free(&r);
    }
    cfg_pin_leave();
}
BENCHMARK(BM_RoadEmptyMessage)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_RecordHits(benchmark::State &state) {
    auto config = std::make_unique<cfg_table_t>();
    memset(static_cast<void *>(config.get()), 0, sizeof(cfg_table_t));
    config->score_ceiling = 1000;
    const int hits = static_cast<int>(state.range(0));
    std::vector<std::string> names;
    for (int i = 0; i < hits; ++i) names.push_back("sig" + std::to_string(i));
    for (auto _ : state) {
        VQ_Tarv_MsgStats r;
        msgstats_init(&r, nullptr, 0, nullptr);
        analysis_context c{};
        c.config = config.get();
        c.record = &r;
        for (int i = 0; i < hits; ++i) {
            pinnix_signature s;
            pinnix_signature_init_texts(&s, 8, names[i].c_str(), "source text", "extra");
            pinnix_signature_disposition d{static_cast<uint32_t>(i % 100), 3, 0, 0};
            s.verdict = &d;
            msgstats_record_hit(&s, &c, nullptr);
        }
        benchmark::DoNotOptimize(r.scored_hit_count);
        msgstats_free(&r);
    }
    state.SetItemsProcessed(state.iterations() * hits);
}
BENCHMARK(BM_RecordHits)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
