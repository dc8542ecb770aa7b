// Parsing a downloaded sequence list: every line looks up sequence names (its own, to refuse a
// second definition, and its parent's). At 10x the lines the time grows 10x.
#include <benchmark/benchmark.h>

#include <string>

#include "analysis/flexproc/flexproc_state.h"

namespace {

// n sequences, each applied to the one before it and assigned to an engine.
std::string make_list(int64_t n) {
    std::string text = "11 seq s0 DeCR\n";
    for (int64_t i = 1; i < n; ++i)
        text += "11 seq s" + std::to_string(i) + " apply s" + std::to_string(i - 1) + " DeCR\n";
    for (int64_t i = 0; i < n; i += 2) text += "11 assign s" + std::to_string(i) + " 8\n";
    return text;
}

void BM_ParseSequenceList(benchmark::State &state) {
    const std::string text = make_list(state.range(0));
    flexproc_state *fs = nullptr;
    if (flexproc_state_new(&fs) != FLEXPROC_OK) {
        state.SkipWithError("no state");
        return;
    }
    for (auto _ : state) {
        int rc = flexproc_state_parse(fs, text.data(), text.size(), nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(rc);
    }
    flexproc_state_free(fs);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseSequenceList)
    ->Arg(4000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
