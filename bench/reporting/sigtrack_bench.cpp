// The tracking line: one append (format and push) on one thread, in ns per line, and the
// throughput of eight appending threads with one thread draining, as the tracking thread does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_strbuf.h"
#include "reporting/tracking/sigtrack.h"
#include "scoring/msg_stats.h"

namespace {

// Measures the cost of appending a tracking line, first alone and then with eight producers
// against one consumer. Both benchmarks call module() first, which on first use starts the engine,
// commits the setting and initializes tracking, and then append the same prepared record again and
// again. Whoever takes an item from the queue must free it, and each benchmark ends with drain()
// so that its leftover lines don't reach the next one.
void commit(const char *key, const char *value) {
    vq_hashtable store{};
    cfe_store_init(&store, 4, true);
    cfg_item_t *item = cfg_item_new_src(key, value, 0, 0);
    // A nonzero result means the store did not take the item, so it is freed here.
    if (item && cfe_store_insert(&store, item) != 0) cfg_item_free(item);
    cfe_engine_lock();
    cfe_commit(&store, CFE_SRC_USER, false);
    cfe_engine_unlock();
    vq_hashtable_free(&store);
}

// The module over the built-in defaults with tracking on and both switches set.
struct Module {
    // The setting is committed before sigtrack_init(). The pin taken here is not left again, so
    // the thread that first calls module() stays pinned, while the producer threads take their
    // own.
    Module() {
        cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/nonexistent", '/');
        cfe_load_defaults();
        commit("enable fingerprint tracking", "yes");
        cfg_pin_enter();
        sigtrack_init(nullptr);
        sigtrack_set_switches(1, 1);
    }
};

Module &module() {
    static Module m;
    return m;
}

// A typical scored message: two relish hits, an IP hit, a category and the client address.
struct Typical {
    VQ_Tarv_MsgStats r{};
    Typical() {
        uint64_t mask = 0xFFFF;
        msgstats_init(&r, &mask, 0, nullptr);
        r.complete = 1;
        r.score = 90;
        add(&r.scored_hits, &r.scored_hit_count, "Y2hpcG90bGUxMjM0NTY3OA", 10, "Buy now", 4, 1);
        add(&r.scored_hits, &r.scored_hit_count, "cmVsaXNoMTIzNDU2Nzg5MA", 10, "", 4, 1);
        add(&r.unscored_hits, &r.unscored_hit_count, "PTUTKApECWUlBL4wRwaSpA==", 17, "", 0, 0);
        const char client[] = "a=PTUTKApECWUlBL4wRwaSpA==:117";
        vq_strbuilder_set(r.sender_ip_text, client, strlen(client));
    }
    ~Typical() { msgstats_free(&r); }
    // Appends a slot to the list, raising its count, and fills it from pointer-and-length views;
    // the source text is empty.
    static void add(msgstats_hit **hits, uint32_t *count, const char *name, uint32_t type, const char *text,
                    uint32_t category, uint32_t subcategory) {
        vq_string n{name, strlen(name)}, t{text, strlen(text)}, s{"", 0};
        msgstats_hit_fill(msgstats_hit_append(hits, count), type, &n, 0, &t, &s, category, subcategory);
    }
};

// A pointer still null after the call means that no line was waiting, which ends the loop.
void drain() {
    for (;;) {
        sigtrack_item *item = nullptr;
        sigtrack_take_line(&item);
        if (!item) return;
        sigtrack_item_free(item);
    }
}

void BM_AppendOneThread(benchmark::State &state) {
    module();
    Typical record;
    // No line is taken during the loop, so taking and freeing stay out of the measured time.
    for (auto _ : state) benchmark::DoNotOptimize(sigtrack_append_message(&record.r, nullptr));
    state.SetItemsProcessed(state.iterations());
    drain();
}
BENCHMARK(BM_AppendOneThread);

void BM_EightProducersOneConsumer(benchmark::State &state) {
    module();
    constexpr int kProducers = 8;
    const int lines_each = static_cast<int>(state.range(0));
    uint64_t total = 0, taken = 0;
    for (auto _ : state) {
        std::atomic<int> running{kProducers};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&running, lines_each] {
                cfg_pin_enter();
                Typical record;
                for (int i = 0; i < lines_each; ++i) sigtrack_append_message(&record.r, nullptr);
                cfg_pin_leave();
                // Counted down after the last append, so a consumer that reads zero knows no
                // further line will come.
                running.fetch_sub(1);
            });
        // Lines may still be queued when the last producer finishes. The drain() after the joins
        // removes them without adding to taken, so drained_share shows how well one consumer kept
        // up while the producers ran.
        while (running.load() > 0) {
            sigtrack_item *item = nullptr;
            sigtrack_take_line(&item);
            if (item) {
                ++taken;
                sigtrack_item_free(item);
            } else {
                std::this_thread::yield();
            }
        }
        for (std::thread &t : producers) t.join();
        drain();
        // With the argument 20000 this adds 8 * 20000 = 160000 lines per iteration.
        total += static_cast<uint64_t>(kProducers) * lines_each;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    state.counters["drained_share"] = total ? static_cast<double>(taken) / static_cast<double>(total) : 0;
}
// Real time is used because the appending happens on threads other than the benchmark's own.
BENCHMARK(BM_EightProducersOneConsumer)->Arg(20000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
