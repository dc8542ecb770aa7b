#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "analysis/pinnix_index.h"

namespace {

// 10,000 stores of 20-character signature texts in the signature alphabet, half of them
// repeats of earlier ones, spread over three engines.
std::vector<pinnix_signature> &workload(std::vector<std::string> &texts) {
    static std::vector<pinnix_signature> sigs;
    if (!sigs.empty()) return sigs;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(7);
    texts.resize(5000);
    for (std::string &t : texts) {
        for (int i = 0; i < 20; ++i) t += alphabet[rng() % 64];
    }
    const uint32_t engines[] = {10, 19, 22};
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
            pinnix_signature s;
            pinnix_signature_init_texts(&s, engines[i % 3], texts[i].c_str(), "source text", "extra");
            sigs.push_back(s);
        }
    }
    std::shuffle(sigs.begin(), sigs.end(), rng);
    return sigs;
}

void BM_IndexStore10kHalfRepeats(benchmark::State &state) {
    static std::vector<std::string> texts;
    std::vector<pinnix_signature> &sigs = workload(texts);
    for (auto _ : state) {
        pinnix_analysis_index *index = pinnix_analysis_index_new();
        for (const pinnix_signature &s : sigs) {
            pinnix_signature *stored;
            bool first;
            benchmark::DoNotOptimize(pinnix_analysis_index_store(index, nullptr, &s, &stored, &first));
        }
        delete index;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sigs.size()));
}
BENCHMARK(BM_IndexStore10kHalfRepeats);

void BM_IndexCountByEngine(benchmark::State &state) {
    static std::vector<std::string> texts;
    std::vector<pinnix_signature> &sigs = workload(texts);
    pinnix_analysis_index *index = pinnix_analysis_index_new();
    for (const pinnix_signature &s : sigs) pinnix_analysis_index_store(index, nullptr, &s, nullptr, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(index->count(19, false));
    delete index;
}
BENCHMARK(BM_IndexCountByEngine);

}  // namespace
