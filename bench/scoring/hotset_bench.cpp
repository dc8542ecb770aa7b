// Hot-set reads under a writer: hotset_lookup (whiplash) and sigstore_ip_find (the IPv4 table
// under its shared lock) with 1M and 10M entries, on 1 and 8 threads, while a writer swaps
// between two prebuilt table sets every 100 ms. Readers take one store per 64 lookups, as the
// scoring road takes one per message. The counter is lookups per second per thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "scoring/hotset/hotset_db.h"

namespace {

// Measures how fast readers look up entries while the tables under them are being replaced. data()
// builds two table sets per size with the same keys but different scores, and Writer alternates
// between them in the database. Each benchmark thread acquires a store, makes one batch of lookups
// on it and releases it. Thread 0 starts the writer before the timed loop and stops it afterwards;
// the other threads touch the database only inside the loop, whose start and end the benchmark
// library synchronizes across threads.
constexpr size_t kBatch = 64;

// Key i starts at byte i * 12 and belongs with addresses[i]; both are present in each of the two
// sets.
struct Data {
    size_t n = 0;
    std::vector<char> keys;  // n keys of 12 bytes
    std::vector<uint32_t> addresses;
    hotset_engine_tables_t *sets[2] = {nullptr, nullptr};
};

// The odd multiplier maps different numbers to different 64-bit values. Each character takes the
// low six bits, then the value rotates right by six; eleven characters already cover all 64 bits,
// so no two keys are equal.
void key_of(size_t i, char *out) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    for (int k = 0; k < 12; ++k) {
        out[k] = kAlphabet[x & 63];
        x = x >> 6 | x << 58;
    }
}

// All entries carry the same score, which is the only difference between the two sets. The address
// rows are sorted once, after the last insert and before the set is handed to readers. Returns
// null if the tables can't be created.
hotset_engine_tables_t *build(const Data &d, uint32_t score) {
    hotset_engine_tables_t *t = hotset_engine_tables_new();
    if (!t) return nullptr;
    hotset_verdict_t v{score, 1, 2, 0};
    uint32_t packed = hotset_verdict_pack(&v);
    for (size_t i = 0; i < d.n; ++i) {
        vq_hashtable_insert(&t->slots[0].table, &d.keys[i * 12], 12, &packed);
        sigstore_ip_insert(t->ipv4, d.addresses[i], static_cast<uint16_t>(score));
    }
    sigstore_ip_sort_rows(t->ipv4);
    return t;
}

// Built once per size and kept for the whole run.
const Data &data(size_t n) {
    static std::map<size_t, std::unique_ptr<Data>> cache;
    auto &slot = cache[n];
    if (!slot) {
        slot = std::make_unique<Data>();
        slot->n = n;
        slot->keys.resize(n * 12);
        slot->addresses.resize(n);
        for (size_t i = 0; i < n; ++i) {
            key_of(i, &slot->keys[i * 12]);
            // The product is cut to 32 bits; as the multiplier is odd, the addresses stay distinct
            // for every size used here.
            slot->addresses[i] = static_cast<uint32_t>(i * 2654435761u);
        }
        slot->sets[0] = build(*slot, 10);
        slot->sets[1] = build(*slot, 20);
    }
    return *slot;
}

// Takes a further reference for the store, so that Data keeps its own and the same set can be
// installed again after an older store is gone.
bool install(hotset_store *store, void *user) {
    auto *tables = static_cast<hotset_engine_tables_t *>(user);
    hotset_engine_tables_retain(tables);
    return hotset_store_set_engine_tables(store, tables);
}

struct Writer {
    hotset_db *db = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;

    void start(const Data &d) {
        db = hotset_db_create();
        // Set 0 is in place before the thread starts, so readers find tables from their first
        // lookup. The thread counts from 1 and therefore swaps to set 1 first.
        hotset_swap(db, nullptr, install, d.sets[0]);
        stop = false;
        thread = std::thread([this, &d] {
            for (int i = 1; !stop.load(); ++i) {
                // Ten short sleeps make up the 100 ms period, so finish() doesn't have to wait for
                // a whole one.
                for (int k = 0; k < 10 && !stop.load(); ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                hotset_swap(db, nullptr, install, d.sets[i % 2]);
            }
        });
    }
    // The thread must be joined before the database is destroyed, since it may still be in a swap.
    void finish() {
        stop = true;
        thread.join();
        hotset_db_destroy(db);
        db = nullptr;
    }
};

Writer g_writer;

void per_thread_rate(benchmark::State &state, uint64_t lookups) {
    // The library adds up the counters of all threads; the flags then divide the sum by the time
    // and by the number of threads.
    state.counters["lookups/s/thread"] = benchmark::Counter(
        static_cast<double>(lookups), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}

void BM_HotsetLookup(benchmark::State &state) {
    const Data &d = data(static_cast<size_t>(state.range(0)));
    if (state.thread_index() == 0) g_writer.start(d);
    // Threads begin at different keys. The step of 104729 shares no factor with 1,000,000 or
    // 10,000,000, so a thread visits every key before it repeats one.
    size_t i = static_cast<size_t>(state.thread_index()) * 7919;
    uint64_t found = 0;
    uint64_t lookups = 0;
    for (auto _ : state) {
        hotset_store *s = hotset_acquire(g_writer.db);
        for (size_t k = 0; k < kBatch; ++k) {
            hotset_verdict_t v;
            found += hotset_lookup(s, 8, &d.keys[(i % d.n) * 12], 12, &v);
            i += 104729;
        }
        hotset_release(s);
        lookups += kBatch;
    }
    benchmark::DoNotOptimize(found);
    per_thread_rate(state, lookups);
    if (state.thread_index() == 0) g_writer.finish();
}

void BM_SigstoreIpFind(benchmark::State &state) {
    const Data &d = data(static_cast<size_t>(state.range(0)));
    if (state.thread_index() == 0) g_writer.start(d);
    size_t i = static_cast<size_t>(state.thread_index()) * 7919;
    uint64_t found = 0;
    uint64_t lookups = 0;
    for (auto _ : state) {
        hotset_store *s = hotset_acquire(g_writer.db);
        // Borrowed from the store and used only until the store is released.
        hotset_engine_tables_t *t = s->engines;
        for (size_t k = 0; k < kBatch; ++k) {
            uint16_t value;
            // The lock is taken for each lookup and not once per batch, so its cost is part of the
            // result.
            vq_srwlock_acquire_shared(&t->ipv4_lock);
            found += sigstore_ip_find(t->ipv4, d.addresses[i % d.n], &value) == 0;
            vq_srwlock_release_shared(&t->ipv4_lock);
            i += 104729;
        }
        hotset_release(s);
        lookups += kBatch;
    }
    benchmark::DoNotOptimize(found);
    per_thread_rate(state, lookups);
    if (state.thread_index() == 0) g_writer.finish();
}

BENCHMARK(BM_HotsetLookup)->Arg(1000000)->Arg(10000000)->Threads(1)->Threads(8)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SigstoreIpFind)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
