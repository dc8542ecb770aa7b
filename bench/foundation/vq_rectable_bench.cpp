/*
 * Measures a sorted record table with 12-byte random keys: committing a million appended records,
 * merging 100000 more into a committed table, and finding keys in it. Records are first appended
 * in random order, and vq_rectable_commit then puts them in place for lookup. The two commit
 * benchmarks rebuild the table each round outside the timing, because a commit changes the state
 * being measured.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "foundation/vq_rectable.h"

namespace {

// The signature cache's shape: 12-byte keys, 4-byte values.
int cmp12(const void *a, const void *b) {
    // Compares keys as unsigned bytes, first byte most significant. The 12 must equal the key size
    // given to vq_rectable_init.
    return memcmp(a, b, 12);
}

// Returns n keys packed end to end, so key i starts at byte i * 12. The same seed gives the same
// keys.
std::vector<unsigned char> random_keys(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> keys(n * 12);
    for (unsigned char &b : keys) b = static_cast<unsigned char>(rng());
    return keys;
}

// Leaves the records appended but not committed, so the caller decides whether the commit is
// timed. Each record's value is its index.
void fill(vq_rectable *t, const std::vector<unsigned char> &keys, size_t n) {
    vq_rectable_init(t, 12, cmp12, 4, static_cast<uint32_t>(n), nullptr);
    for (uint32_t i = 0; i < n; ++i) vq_rectable_append(t, &keys[i * 12], &i);
}

}  // namespace

// Appending 1M records in random order and committing them.
static void BM_RecTableCommit1M(benchmark::State &state) {
    const size_t n = 1000000;
    std::vector<unsigned char> keys = random_keys(n, 1);
    for (auto _ : state) {
        state.PauseTiming();
        vq_rectable t;
        fill(&t, keys, n);
        state.ResumeTiming();
        vq_rectable_commit(&t);
        benchmark::DoNotOptimize(t.sorted_bytes);
        state.PauseTiming();
        vq_rectable_free(&t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_RecTableCommit1M)->Unit(benchmark::kMillisecond);

// Merging 100,000 new records into a committed table of 1M.
static void BM_RecTableMergeIntoMillion(benchmark::State &state) {
    const size_t n = 1000000, extra = 100000;
    std::vector<unsigned char> keys = random_keys(n + extra, 2);
    for (auto _ : state) {
        state.PauseTiming();
        vq_rectable t;
        fill(&t, keys, n);
        // This first commit is untimed, so the timed one below starts from a million committed
        // records and 100000 new ones.
        vq_rectable_commit(&t);
        // Takes the keys after the first n, which fill has not used.
        for (uint32_t i = 0; i < extra; ++i) vq_rectable_append(&t, &keys[(n + i) * 12], &i);
        state.ResumeTiming();
        vq_rectable_commit(&t);
        benchmark::DoNotOptimize(t.sorted_bytes);
        state.PauseTiming();
        vq_rectable_free(&t);
        state.ResumeTiming();
    }
    // Only the merged records count as items, although the commit also deals with the million
    // already there.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * extra));
}
BENCHMARK(BM_RecTableMergeIntoMillion)->Unit(benchmark::kMillisecond);

// Lookups in a committed table of 1M records, half of them misses.
static void BM_RecTableFind1M(benchmark::State &state) {
    const size_t n = 1000000;
    std::vector<unsigned char> keys = random_keys(n, 3);
    // A different seed gives keys that are practically sure to be absent, since 96 random bits
    // hardly ever coincide.
    std::vector<unsigned char> misses = random_keys(4096, 4);
    vq_rectable t;
    fill(&t, keys, n);
    vq_rectable_commit(&t);
    size_t i = 0;
    for (auto _ : state) {
        uint32_t v;
        // Even rounds look up stored keys and odd rounds the misses: i = 4 takes keys entry 2 and
        // i = 5 misses entry 2. The keys are random, so neighbours in the array lie far apart in
        // sorted order.
        const unsigned char *k = (i & 1) ? &misses[(i / 2 % 4096) * 12] : &keys[(i / 2 % n) * 12];
        benchmark::DoNotOptimize(vq_rectable_find(&t, k, &v));
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    vq_rectable_free(&t);
}
BENCHMARK(BM_RecTableFind1M);
