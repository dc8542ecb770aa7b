// stats_counter_add and stats_add_message, time per call at 1, 8 and 16 threads: each thread
// writes its own shard, so the cost should stay flat as threads are added.
#include <benchmark/benchmark.h>

#include <mutex>

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "reporting/statistics/stats_period.h"
#include "scoring/msg_stats.h"

namespace {

void start_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/nonexistent-tarvik", '/');
        cfe_load_defaults();
        stats_accounting_start();
    });
}

void BM_CounterAdd(benchmark::State &state) {
    start_once();
    for (auto _ : state) stats_counter_add(24, 1);
}
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

void BM_AddMessage(benchmark::State &state) {
    start_once();
    cfg_pin_enter();
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    r.size_kib = 12;
    r.score = 42;
    r.wl_host_entry = 3;
    r.hits_relish = 1;
    for (auto _ : state) stats_add_message(&r);
    msgstats_free(&r);
    cfg_pin_leave();
}
BENCHMARK(BM_AddMessage)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

}  // namespace
