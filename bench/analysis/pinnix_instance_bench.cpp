#include <benchmark/benchmark.h>

#include <mutex>

#include "analysis/pinnix_instance.h"

namespace {

pinnix_instance *shared_instance() {
    static std::once_flag once;
    static pinnix_instance *instance = nullptr;
    std::call_once(once, [] { instance = pinnix_instance_new(); });
    return instance;
}

// What a run's set-up and tear-down do with the rule state for each message.
void BM_StateAcquireReleasePerMessage(benchmark::State &state) {
    pinnix_instance *instance = shared_instance();
    pinnix_analyzer *analyzer = pinnix_analyzer_new(instance);
    for (auto _ : state) {
        pinnix_rule_state *s = pinnix_instance_acquire_state(instance);
        if (s->generation != analyzer->generation) pinnix_analyzer_rebind(analyzer, s);
        benchmark::DoNotOptimize(s->settings->values.engine_mask);
        pinnix_rule_state_release(s);
    }
    pinnix_analyzer_free(analyzer);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateAcquireReleasePerMessage)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
