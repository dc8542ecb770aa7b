// The outbreak filter's costs: the intake of a 100-KB message on 1 and 8 scoring threads (into
// a queue held at 1000 items, so each call also drops the oldest), the worker's insertion of a
// message with 10 signatures while 100,000 are remembered, one re-judging pass over a signature
// carried by 100,000 messages (re-verdicts per second), and the binary key plus index lookup.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scoring/outbreak/as_mediator.h"
#include "scoring/outbreak/as_queue.h"

namespace {

// Four benchmarks drive the mediator with synthetic signatures, and stub callbacks that only
// return 0 keep host work out of the times. text_of turns a number into a repeatable text, entry
// wraps it in an AS_sig, and record builds a finished message straight from the mediator's pool,
// bypassing AS_build_msg. The intake benchmark shares one mediator between its threads through the
// borrow and return calls; the others each create their own and pass it directly.
int no_release(void *, const void *, size_t) {
    return 0;
}
int no_reverdict(uint32_t, const char *, VQ_Tarv_Result *, const void *, size_t, void *) {
    return 0;
}

// The multiplier is odd and the rotation loses no bits, so different numbers give different texts.
// Each character takes the low six bits: for i = 0 the product ends in hex C15, which gives index
// 21, 'V', then 48, 'w'.
std::string text_of(uint64_t i) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    std::string s(24, 'A');
    for (char &c : s) {
        c = kAlphabet[x & 63];
        x = x >> 6 | x << 58;
    }
    return s;
}

AS_sig entry(const std::string &text, uint32_t score) {
    AS_sig e{};
    e.engine = 10;
    e.score = score;
    // The struct starts zeroed and at most size - 1 bytes are copied, so the text stays terminated
    // even when cut.
    std::memcpy(e.text, text.data(), std::min(text.size(), sizeof e.text - 1));
    return e;
}

AS_msg *record(AS_mediator *m, const std::vector<AS_sig> &entries) {
    auto *msg = static_cast<AS_msg *>(vq_pool_alloc(m->message_pool));
    msg->raw = static_cast<char *>(std::malloc(64));
    std::memset(msg->raw, 'x', 64);
    msg->raw_len = 64;
    msg->complete = 1;
    msg->threshold = 50;
    msg->sig_count = static_cast<uint32_t>(entries.size());
    msg->entries = static_cast<AS_sig *>(std::malloc(sizeof(AS_sig) * entries.size()));
    std::memcpy(msg->entries, entries.data(), sizeof(AS_sig) * entries.size());
    return msg;
}

AS_mediator *g_intake = nullptr;

void BM_Intake(benchmark::State &state) {
    // The library holds all threads at the start of the loop, so thread 0 finishes this setup
    // before any thread borrows the mediator.
    if (state.thread_index() == 0) {
        g_intake = AS_create();
        AS_set_callbacks(g_intake, no_reverdict, no_release, nullptr);
        g_intake->queue_limit = 1000;
        g_intake->worker_running = 1;  // queue as if a worker ran; the limit keeps the backlog
    }
    const std::string raw(100 * 1024, 'r');
    AS_sig entries[10];
    for (int i = 0; i < 10; ++i) entries[i] = entry(text_of(static_cast<uint64_t>(i)), 5);
    for (auto _ : state) {
        AS_mediator *m = AS_mediator_borrow();
        benchmark::DoNotOptimize(AS_build_msg(m, raw.data(), raw.size(), entries, 10, 50));
        AS_mediator_return();
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        g_intake->worker_running = 0;
        AS_destroy(g_intake);
    }
}
BENCHMARK(BM_Intake)->Threads(1)->Threads(8)->UseRealTime();

void BM_WorkerInsert(benchmark::State &state) {
    AS_mediator *m = AS_create();
    AS_set_callbacks(m, no_reverdict, no_release, nullptr);
    uint64_t next = 0;
    auto message = [&] {
        std::vector<AS_sig> entries;
        // Message k carries numbers 10k to 10k + 9, so the 100,000 preloaded messages use each of
        // the million texts once. The first timed message wraps round to 0 to 9, which the oldest
        // message still carries.
        for (int i = 0; i < 10; ++i) entries.push_back(entry(text_of(next++ % 1000000), 5));
        return record(m, entries);
    };
    for (int i = 0; i < 100000; ++i) AS_add_msg(m, message());
    for (auto _ : state) {
        state.PauseTiming();
        AS_msg *msg = message();
        state.ResumeTiming();
        AS_add_msg(m, msg);
        // Dropping one message for each one added keeps the backlog at 100,000 however many
        // iterations run.
        AS_remove_oldest(m);
    }
    state.SetItemsProcessed(state.iterations());
    AS_destroy(m);
}
BENCHMARK(BM_WorkerInsert);

void BM_UpdateSig(benchmark::State &state) {
    const std::string hot = text_of(7);
    for (auto _ : state) {
        state.PauseTiming();
        AS_mediator *m = AS_create();
        AS_set_callbacks(m, no_reverdict, no_release, nullptr);
        for (int i = 0; i < 100000; ++i)
            AS_add_msg(m, record(m, {entry(hot, 5), entry(text_of(1000 + static_cast<uint64_t>(i)), 5)}));
        auto *changed = static_cast<AS_sig *>(std::calloc(1, sizeof(AS_sig)));
        *changed = entry(hot, 90);
        state.ResumeTiming();
        AS_update_sig(m, changed);
        state.PauseTiming();
        AS_destroy(m);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_UpdateSig)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_KeyAndLookup(benchmark::State &state) {
    AS_mediator *m = AS_create();
    std::vector<std::string> texts;
    for (uint64_t i = 0; i < 100000; ++i) {
        texts.push_back(text_of(i));
        AS_add_msg(m, record(m, {entry(texts.back(), 5)}));
    }
    size_t i = 0;
    for (auto _ : state) {
        unsigned char key[AS_KEY_MAX];
        // The length goes in as the buffer's capacity and is then used as the key's length, so it
        // must be reset on every pass.
        size_t len = sizeof key;
        mkbinsig(texts[i++ % texts.size()].c_str(), key, &len, 10);
        AS_sig *found = nullptr;
        benchmark::DoNotOptimize(vq_hashtable_find(&m->sig_index, key, len, &found));
    }
    AS_destroy(m);
}
BENCHMARK(BM_KeyAndLookup);

}  // namespace
