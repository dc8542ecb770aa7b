/*
 * Measures a pool of 48-byte records holding a million live records: the cost of swapping one
 * record at random, and the cost of compacting the pool after part of it has been released.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "foundation/vq_pool.h"

// One million live 48-byte records in 1,000 blocks; each iteration drops one and takes one.
static void BM_PoolReleaseAlloc(benchmark::State &state) {
    vq_pool *pool = vq_pool_new(1000, 48);
    std::vector<void *> live(1000000);
    for (void *&p : live) p = vq_pool_alloc(pool);
    std::mt19937 rng(1);
    for (auto _ : state) {
        size_t i = rng() % live.size();
        vq_pool_release(pool, live[i]);
        // The new record takes the released one's slot, so live keeps only valid pointers and the
        // pool stays equally full.
        live[i] = vq_pool_alloc(pool);
        benchmark::DoNotOptimize(live[i]);
    }
    // Read before vq_pool_free, while the pool still exists.
    state.counters["blocks"] = pool->block_count;
    vq_pool_free(pool);
}
BENCHMARK(BM_PoolReleaseAlloc);

static void BM_PoolCompact(benchmark::State &state) {
    for (auto _ : state) {
        // Compaction changes the pool, so each round builds and frees its own with the clock
        // stopped.
        state.PauseTiming();
        vq_pool *pool = vq_pool_new(1000, 48);
        std::vector<void *> live(1000000);
        for (void *&p : live) p = vq_pool_alloc(pool);
        for (size_t i = 0; i < live.size(); i += 3) vq_pool_release(pool, live[i]);
        for (size_t i = 500000; i < 600000; ++i) vq_pool_release(pool, live[i]), live[i] = nullptr;
        state.ResumeTiming();
        benchmark::DoNotOptimize(vq_pool_compact(pool));
        state.PauseTiming();
        vq_pool_free(pool);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PoolCompact)->Unit(benchmark::kMillisecond);
