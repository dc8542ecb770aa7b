// The scoring export's CPU time per message at 1, 2, 4 and 8 threads, with the bootstrap's own
// configuration and no rule lists, so the per-message fixed path (configuration pin, rule state,
// hot-set store, thread state) is most of the work: a shared lock on it shows as CPU time that
// grows with the thread count. cpu_ns_per_message is each thread's own CPU time per message,
// averaged over the threads. Argument: the message size in bytes.
#include <benchmark/benchmark.h>

#include <ctime>
#include <mutex>
#include <string>

#include "include/tarvik.h"

namespace {

struct Message {
    std::string data;
    host_message_t record{};
    void *user_data = nullptr;
};

const host_message_t *message_record(void *m) {
    auto *x = static_cast<Message *>(m);
    x->record.data = x->data.data();
    x->record.size = x->data.size();
    return &x->record;
}
void set_user_data(void *m, void *cell) {
    static_cast<Message *>(m)->user_data = cell;
}
void *get_user_data(void *m) {
    return static_cast<Message *>(m)->user_data;
}

void boot_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        static host_sdi_v14_t table{};
        table.message_record = message_record;
        table.set_user_data = set_user_data;
        table.get_user_data = get_user_data;
        TARVIK_BOOT_SDI(14, &table);
        VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0);
    });
}

uint64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

std::string message_of(size_t size) {
    std::string m =
        "From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: Status report\r\n"
        "Date: Mon, 2 Jun 2025 10:00:00 +0000\r\nMessage-ID: <bench@example.org>\r\n\r\n";
    while (m.size() < size) m += "The quarterly figures are in line with the plan; details follow.\r\n";
    return m;
}

void BM_ScoreCpuPerMessage(benchmark::State &state) {
    boot_once();
    Message m;
    m.data = message_of(static_cast<size_t>(state.range(0)));
    uint64_t start = thread_cpu_ns();
    for (auto _ : state) {
        int score = 0;
        char *header = nullptr;
        VQ_Tarv_Result *result = nullptr;
        VQ_Tarv_ScoreMessage42(&m, nullptr, nullptr, nullptr, m.data.data(), static_cast<uint32_t>(m.data.size()),
                               50, &score, &header, &result);
        benchmark::DoNotOptimize(score);
        VQ_Tarv_Free(header);
        VQ_Tarv_Free_Result(result);
    }
    uint64_t spent = thread_cpu_ns() - start;
    double iterations = state.iterations() ? static_cast<double>(state.iterations()) : 1.0;
    state.counters["cpu_ns_per_message"] =
        benchmark::Counter(static_cast<double>(spent) / iterations, benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScoreCpuPerMessage)->Arg(1400)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
