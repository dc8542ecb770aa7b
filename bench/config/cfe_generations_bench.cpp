// Borrow and return of the current configuration generation on 1, 8 and all-core threads while
// a committer publishes a new generation every millisecond (argument 1), against the same
// readers with no committer (argument 0). The commits' handlers do deliberate work on every
// copy, so readers that waited for commits would show more slow borrows (over_50us) and a higher
// time per borrow with argument 1; what remains with argument 0 is the readers meeting each
// other inside the lock, and scheduling noise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/cfe_engine.h"

namespace {

constexpr uint32_t kUFD[] = {CFE_SRC_USER, CFE_SRC_FILE, CFE_SRC_DEFAULT, 0};

cfe_result busy_handler(int kind, const cfe_param_t *, cfg_table_t *table, cfe_parse_req_t *req, char *,
                        size_t) {
    if (kind == CFE_COPY) {
        uint64_t h = table->cfgid;
        for (int i = 0; i < 2000; ++i) h = h * 6364136223846793005ULL + 1442695040888963407ULL;
        benchmark::DoNotOptimize(h);
        req->dest->mu_port = table->mu_port;
    } else if (kind == CFE_PARSE) {
        table->mu_port = static_cast<uint32_t>(std::strtoul(req->value, nullptr, 10));
    }
    return CFE_OK;
}

cfe_param_t g_rows[32];
std::atomic<bool> g_stop{false};
std::atomic<long> g_commits{0};
std::thread g_committer;

void commit_value(uint32_t value) {
    vq_hashtable store{};
    cfe_store_init(&store, 10, true);
    std::string text = std::to_string(value);
    cfe_store_insert(&store, cfg_item_new("key 0", text.c_str()));
    cfe_engine_lock();
    cfe_commit(&store, CFE_SRC_USER, false);
    cfe_engine_unlock();
    vq_hashtable_free(&store);
}

void start_committer(const benchmark::State &state) {
    for (size_t i = 0; i < sizeof(g_rows) / sizeof(g_rows[0]); ++i) {
        g_rows[i] = cfe_param_t{};
        std::string name = "key " + std::to_string(i);
        name.copy(g_rows[i].name, sizeof g_rows[i].name - 1);
        g_rows[i].section = "CORE";
        g_rows[i].handler = busy_handler;
        g_rows[i].precedence = kUFD;
    }
    cfe_engine_start(g_rows, sizeof(g_rows) / sizeof(g_rows[0]), "/d", '/');
    commit_value(0);
    g_stop.store(false);
    g_commits.store(0);
    if (state.range(0) == 0) return;
    g_committer = std::thread([] {
        uint32_t v = 1;
        while (!g_stop.load(std::memory_order_acquire)) {
            commit_value(v++);
            g_commits.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

void stop_committer(const benchmark::State &) {
    g_stop.store(true, std::memory_order_release);
    if (g_committer.joinable()) g_committer.join();
    cfe_engine_stop();
}

void BM_BorrowReturn(benchmark::State &state) {
    long commits_before = g_commits.load();
    for (auto _ : state) {
        cfg_table_t *t = nullptr;
        cfg_table_borrow(&t);
        benchmark::DoNotOptimize(t->mu_port);
        cfg_table_return(t);
    }
    if (state.thread_index() == 0)
        state.counters["commits"] = static_cast<double>(g_commits.load() - commits_before);
}

void BM_BorrowReturnWorstLatency(benchmark::State &state) {
    int64_t worst = 0;
    int64_t slow = 0;
    long commits_before = g_commits.load();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        cfg_table_t *t = nullptr;
        cfg_table_borrow(&t);
        benchmark::DoNotOptimize(t->mu_port);
        cfg_table_return(t);
        int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                .count();
        worst = std::max(worst, ns);
        slow += ns > 50000;
    }
    state.counters["worst_ns"] =
        benchmark::Counter(static_cast<double>(worst), benchmark::Counter::kAvgThreads);
    state.counters["over_50us"] = static_cast<double>(slow);
    if (state.thread_index() == 0)
        state.counters["commits"] = static_cast<double>(g_commits.load() - commits_before);
}

int all_cores() {
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

BENCHMARK(BM_BorrowReturn)
    ->Setup(start_committer)
    ->Teardown(stop_committer)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Threads(all_cores())
    ->UseRealTime();
BENCHMARK(BM_BorrowReturnWorstLatency)
    ->Setup(start_committer)
    ->Teardown(stop_committer)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Threads(all_cores())
    ->UseRealTime();
