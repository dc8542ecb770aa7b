// Log core cost: a line the pinned thresholds filter out, and lines delivered to the host.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "host/host_boot.h"
#include "host/host_log.h"

namespace {

// Per thread, so a benchmark has to call setup on the thread that logs.
thread_local const host_log_levels *t_pinned = nullptr;
const host_log_levels *pinned() {
    return t_pinned;
}
// The hook owns the line it receives; freeing it at once keeps memory flat however many iterations
// run.
void ring_add(char *line) {
    std::free(line);
}
void host_log(int level, const char *facility, const char *text) {
    // Uses each argument so that the compiler can't drop the work that produced it.
    benchmark::DoNotOptimize(level);
    benchmark::DoNotOptimize(facility);
    benchmark::DoNotOptimize(text);
}

void setup(int forward, int cap) {
    static host_log_levels levels;
    // Assigned and not given as an initializer, because a static is initialized only once and
    // later calls could not change the thresholds.
    levels = {forward, cap};
    t_pinned = &levels;
    host_log_hooks hooks{.cfg_current = pinned, .stats_log_ring_add = ring_add};
    host_log_set_hooks(&hooks);
    // Only log_line is filled in and the other entries stay zero. The 14 passed below has to agree
    // with this table's type.
    host_sdi_v14_t table{};
    table.log_line = host_log;
    TARVIK_BOOT_SDI(14, &table);
}

void BM_FilteredOut(benchmark::State &state) {
    setup(6, 6);
    int i = 0;
    for (auto _ : state)
        log_message(HOST_LOG_DEBUG, "CORE", HOST_LOG_CODE_DEBUG, "entity %d of %s", ++i, "x");
}
BENCHMARK(BM_FilteredOut)->Unit(benchmark::kNanosecond);

void BM_Delivered(benchmark::State &state) {
    setup(6, 6);
    int i = 0;
    for (auto _ : state) log_message(HOST_LOG_INFO, "CORE", 2001, "entity %d of %s", ++i, "message");
}
BENCHMARK(BM_Delivered)->Unit(benchmark::kNanosecond);

// A warning also makes a ring line (one allocation).
void BM_DeliveredWithRing(benchmark::State &state) {
    setup(6, 6);
    int i = 0;
    for (auto _ : state) log_message(HOST_LOG_WARNING, "CORE", 17, "entity %d of %s", ++i, "message");
}
BENCHMARK(BM_DeliveredWithRing)->Unit(benchmark::kNanosecond);

void BM_DeliveredNoPin(benchmark::State &state) {
    setup(6, 6);
    // Must follow setup, which sets the pointer. The hook now returns null, so no pinned
    // thresholds apply to this debug line.
    t_pinned = nullptr;
    int i = 0;
    for (auto _ : state) log_message(HOST_LOG_DEBUG, nullptr, 2001, "(SIGTRACK) queued %d", ++i);
}
BENCHMARK(BM_DeliveredNoPin)->Unit(benchmark::kNanosecond);

}  // namespace
