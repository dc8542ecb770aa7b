// The scoring export round trip (score, header, result, freed again) on a 50 KB message over a
// version-14 host at 1 and 8 threads, and the header writer for a record of 50 hits.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <string>

#include "include/tarvik.h"
#include "scoring/header_writer.h"
#include "scoring/msg_stats.h"

namespace {

// Times the scoring export as a host would call it, and the header writer alone on a record filled
// by hand. Message plays the host's message object: the library gets it as an untyped pointer and
// reaches its data and user cell through the three callbacks. boot_once() registers those
// callbacks and must come before the first scoring call.
struct Message {
    std::string data;
    host_message_t record{};
    void *user_data = nullptr;
};

// The record is refreshed from data on each call, so it follows later changes to the string. The
// pointer returned leads into the Message and is valid only while that lives.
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

// All benchmark threads call this, and call_once makes the others wait until the first has
// finished. The table is static so that its address stays valid after the lambda returns, and it
// is registered before the bootstrap call.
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

// Lines are added whole, so the result is at least 51,200 bytes and exceeds that by less than one
// line.
std::string message_50k() {
    std::string m = "From: a@example.org\r\nTo: b@example.net\r\nSubject: benchmark\r\n\r\n";
    while (m.size() < 50 * 1024)
        m += "Lorem ipsum dolor sit amet, http://example.com/path?q=1 consectetur.\r\n";
    return m;
}

void BM_ScoreMessage42RoundTrip(benchmark::State &state) {
    boot_once();
    // Each thread has its own Message, because the callbacks write to its record and user cell.
    Message m;
    m.data = message_50k();
    for (auto _ : state) {
        int score = 0;
        char *header = nullptr;
        VQ_Tarv_Result *result = nullptr;
        VQ_Tarv_ScoreMessage42(&m, "bench", nullptr, nullptr, m.data.data(),
                               static_cast<uint32_t>(m.data.size()), 50, &score, &header, &result);
        benchmark::DoNotOptimize(score);
        // The caller owns both the header and the result, and each has its own free function; both
        // calls are part of the measured round trip.
        VQ_Tarv_Free(header);
        VQ_Tarv_Free_Result(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(m.data.size()));
}
BENCHMARK(BM_ScoreMessage42RoundTrip)->Threads(1)->Threads(8)->UseRealTime();

void BM_HeaderWrite50Hits(benchmark::State &state) {
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    for (int i = 0; i < 50; ++i) {
        // Odd numbers go to the scored list and even ones to the unscored list, 25 each.
        // Independently of that, every third hit gets type 10 and the others type 8.
        msgstats_hit *h = i % 2 ? msgstats_hit_append(&r.scored_hits, &r.scored_hit_count)
                                : msgstats_hit_append(&r.unscored_hits, &r.unscored_hit_count);
        std::string name = "SIGNATURE" + std::to_string(i);
        vq_string n{name.data(), name.size()}, t{"rule text", 9}, s{"source", 6};
        msgstats_hit_fill(h, i % 3 ? 8 : 10, &n, 40, &t, &s, 3, 4);
    }
    for (auto _ : state) {
        char *line = analysis_header_write_with(&r, 1, 1, 1, 1, 0, ANALYSIS_HEADER_DEFAULT_MAX, 0x65a1b2c3);
        benchmark::DoNotOptimize(line);
        VQ_Tarv_Free(line);
    }
    msgstats_free(&r);
}
BENCHMARK(BM_HeaderWrite50Hits);

}  // namespace
