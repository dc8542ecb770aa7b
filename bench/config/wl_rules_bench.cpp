// Parsing whitelist rule text: each new rule is checked against the rules of its kind for a
// duplicate. At 10x the rules the time grows 10x.
#include <benchmark/benchmark.h>

#include <string>

#include "config/whitelist/wl_rules.h"

namespace {

void BM_ParseBodyRules(benchmark::State &state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i)
        text += "type=body;regex=offer number " + std::to_string(i) + "\n";
    for (auto _ : state) {
        wl_regex_set_t body;
        wl_regex_set_init(&body);
        int rc = wl_parse_rules(text.data(), text.size(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, &body);
        benchmark::DoNotOptimize(rc);
        wl_regex_set_free(&body);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseBodyRules)->Arg(4000)->Arg(40000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
