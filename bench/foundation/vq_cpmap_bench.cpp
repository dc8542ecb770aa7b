/*
 * Measures code point lookups in the built-in map, once with a mix of scripts and symbols and once
 * with a run of ideographs meant to miss. Both benchmarks select the built-in map before timing
 * starts.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "foundation/vq_cpmap.h"

namespace {

// Code points of obfuscated text: mostly mapped look-alikes, some without a row.
const uint32_t kCodePoints[] = {0x0430, 0x0435, 0x043E, 0x0440, 0x00E9, 0x00A0,  0x1D400, 0x1D41A,
                                0xFF21, 0x2460, 0x200B, 0x4E2D, 0x0627, 0x1F600, 0x00FC,  0x0391};

void BM_LookupBuiltin(benchmark::State &state) {
    vq_cpmap_use_builtin();
    size_t i = 0;
    const size_t n = sizeof(kCodePoints) / sizeof(kCodePoints[0]);
    for (auto _ : state) {
        vq_string s;
        // Cycles through the 16 code points, so the average covers the whole mix.
        benchmark::DoNotOptimize(vq_cpmap_lookup(kCodePoints[i++ % n], &s));
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupBuiltin);

void BM_LookupMiss(benchmark::State &state) {
    // Code points the bitmap rules out at once.
    vq_cpmap_use_builtin();
    uint32_t cp = 0x4E00;
    for (auto _ : state) {
        vq_string s;
        benchmark::DoNotOptimize(vq_cpmap_lookup(cp, &s));
        // Walks the 20992 code points from 0x4E00 to 0x9FFF and wraps, so successive lookups
        // differ.
        cp = cp == 0x9FFF ? 0x4E00 : cp + 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupMiss);

}  // namespace
