// Configuration pins: a nested enter and leave (one thread-local read and a count), the
// outermost enter and leave (a lock-free borrow and return) on 1 and 8 threads,
// cfg_current, the per-message hold of single_gene's run, and a DEBUG line that the pinned
// generation's thresholds filter out through the log core's hook.
#include <benchmark/benchmark.h>

#include <mutex>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "host/host_log.h"

namespace {

void engine_up() {
    static std::once_flag once;
    std::call_once(once, [] {
        cfe_init("/etc/tarvik");
        cfe_load_defaults();
        static const host_log_hooks hooks{.cfg_current = cfg_current_log_levels};
        host_log_set_hooks(&hooks);
    });
}

void BM_NestedEnterLeave(benchmark::State &state) {
    engine_up();
    cfg_pin_enter();
    for (auto _ : state) {
        cfg_pin_enter();
        cfg_pin_leave();
    }
    cfg_pin_leave();
}
BENCHMARK(BM_NestedEnterLeave);

void BM_OutermostEnterLeave(benchmark::State &state) {
    engine_up();
    for (auto _ : state) {
        cfg_pin_enter();
        benchmark::DoNotOptimize(cfg_current());
        cfg_pin_leave();
    }
}
BENCHMARK(BM_OutermostEnterLeave)->Threads(1)->Threads(8)->UseRealTime();

void BM_Current(benchmark::State &state) {
    engine_up();
    cfg_pin_enter();
    for (auto _ : state) benchmark::DoNotOptimize(cfg_current());
    cfg_pin_leave();
}
BENCHMARK(BM_Current);

void BM_HoldPerMessage(benchmark::State &state) {
    engine_up();
    for (auto _ : state) cfg_pin_hold()->score = 1;
    cfg_pin_leave();
}
BENCHMARK(BM_HoldPerMessage)->Threads(1)->Threads(8)->UseRealTime();

void BM_FilteredDebugLine(benchmark::State &state) {
    engine_up();
    cfg_pin_enter();
    for (auto _ : state) log_message(HOST_LOG_DEBUG, "CORE", HOST_LOG_CODE_DEBUG, "filtered %d", 42);
    cfg_pin_leave();
}
BENCHMARK(BM_FilteredDebugLine);

}  // namespace
