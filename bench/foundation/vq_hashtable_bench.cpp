/*
 * Measures inserting about a million entries into a hash table and finding them again, with
 * 12-byte and 24-byte keys. Both benchmarks take their keys from one generator and store the
 * entry's index as the value. Insertion builds and frees a whole table per round, while finding
 * fills one table before timing and makes a single lookup per round.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/vq_hashtable.h"

namespace {

constexpr size_t kEntries = 1 << 20;

// Distinct keys of key_len bytes (12 or 24) made from a counter and a mixing step.
std::vector<uint8_t> make_keys(size_t n, size_t key_len) {
    std::vector<uint8_t> keys(n * key_len);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < n; ++i) {
        uint8_t *k = &keys[i * key_len];
        uint64_t id = i;
        // The counter in the first 8 bytes makes the keys distinct whatever follows. It also means
        // key_len must be at least 8.
        memcpy(k, &id, 8);
        for (size_t j = 8; j < key_len; ++j) {
            // A xorshift step fills the rest one byte at a time: a 12-byte key gets 4 such bytes.
            // The state must start nonzero, as zero would stay zero.
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            k[j] = static_cast<uint8_t>(x);
        }
    }
    return keys;
}

void BM_Insert(benchmark::State &state) {
    size_t key_len = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> keys = make_keys(kEntries, key_len);
    for (auto _ : state) {
        vq_hashtable t;
        vq_hashtable_init(&t, 8, 32, 0, nullptr);
        for (size_t i = 0; i < kEntries; ++i) {
            uint64_t v = i;
            vq_hashtable_insert(&t, &keys[i * key_len], key_len, &v);
        }
        benchmark::DoNotOptimize(t.entry_count);
        vq_hashtable_free(&t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}
BENCHMARK(BM_Insert)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State &state) {
    size_t key_len = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> keys = make_keys(kEntries, key_len);
    vq_hashtable t;
    vq_hashtable_init(&t, 8, 32, 0, nullptr);
    for (size_t i = 0; i < kEntries; ++i) {
        uint64_t v = i;
        vq_hashtable_insert(&t, &keys[i * key_len], key_len, &v);
    }
    size_t i = 0;
    uint64_t sum = 0;
    for (auto _ : state) {
        uint64_t v = 0;
        vq_hashtable_find(&t, &keys[i * key_len], key_len, &v);
        sum += v;
        // The odd step and the power-of-two count let the index reach all 1048576 keys before
        // repeating. Jumping 7919 keys at a time also avoids walking neighbouring memory.
        i = (i + 7919) & (kEntries - 1);
    }
    benchmark::DoNotOptimize(sum);
    vq_hashtable_free(&t);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Find)->Arg(12)->Arg(24);

}  // namespace
