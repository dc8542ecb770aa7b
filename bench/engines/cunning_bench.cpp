#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "engines/cunning/cunning.h"
#include "tests/engines/engine_lists.h"

namespace {

const std::string k_signature(28, 'S');

// 10,000 random lower-case patterns of 4 to 16 letters in one source; with `worst`, also a
// 65,500-byte pattern of one repeated byte but its first.
cunning_engine *make_engine(bool worst) {
    std::mt19937 rng(19);
    std::string list;
    for (int i = 0; i < 10000; ++i) {
        std::string p;
        for (size_t n = 4 + rng() % 13; n; --n) p += static_cast<char>('a' + rng() % 26);
        list += std::to_string(i) + " 3 s " + k_signature + " " + engine_lists::base64(p) + "\n";
    }
    if (worst)
        list += "10000 3 s " + k_signature + " " + engine_lists::base64("b" + std::string(65499, 'a')) + "\n";
    cunning_engine *engine = nullptr;
    cunning_init(&engine);
    cunning_import_csl(&engine, list.data(), list.size());
    return engine;
}

void scan(benchmark::State &state, const cunning_engine *engine, const std::string &text) {
    vq_string source{"s", 1};
    for (auto _ : state) {
        cunning_scan s;
        cunning_scan_begin(engine, &s, CUNNING_HIT_LIMIT);
        cunning_scan_content(engine, &s, text.data(), text.size(), &source);
        benchmark::DoNotOptimize(s.recorded);
        cunning_scan_end(engine, &s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// A megabyte of random letters and blanks: mostly misses, a few hits.
void BM_CunningRandomText(benchmark::State &state) {
    cunning_engine *engine = make_engine(false);
    std::mt19937 rng(1);
    std::string text(1 << 20, ' ');
    for (char &c : text) c = rng() % 7 ? static_cast<char>('a' + rng() % 26) : ' ';
    scan(state, engine, text);
    cunning_deinit(&engine);
}
BENCHMARK(BM_CunningRandomText)->Unit(benchmark::kMillisecond);

// A megabyte of the long pattern's repeated byte: no hit, every position deep in the automaton.
void BM_CunningRepeatedByteWorstCase(benchmark::State &state) {
    cunning_engine *engine = make_engine(true);
    scan(state, engine, std::string(1 << 20, 'a'));
    cunning_deinit(&engine);
}
BENCHMARK(BM_CunningRepeatedByteWorstCase)->Unit(benchmark::kMillisecond);

void BM_CunningImport10000(benchmark::State &state) {
    for (auto _ : state) {
        cunning_engine *engine = make_engine(false);
        benchmark::DoNotOptimize(engine);
        cunning_deinit(&engine);
    }
}
BENCHMARK(BM_CunningImport10000)->Unit(benchmark::kMillisecond);

}  // namespace
