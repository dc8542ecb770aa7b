/*
 * Compares Boyer-Moore style searching, with and without case, with a prepared matcher and with
 * the library's memmem. The searches share one 1 MiB text whose only planned match is at the very
 * end, so a whole-text search has to cross nearly all of it. The one-shot calls include any
 * preparation of the pattern in the timing, while the prepared matcher is created once before the
 * loop.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/vq_bm.h"

namespace {

constexpr size_t kSize = 1 << 20;
const char kPattern[] = "------=_Part_1234_boundary";

// 1 MiB of mail-like text with the pattern only at the very end.
const std::string &haystack() {
    // Built on the first call and shared afterwards, so all the benchmarks here scan the same
    // bytes.
    static const std::string text = [] {
        std::mt19937 rng(42);
        const char alphabet[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ-=_0123456789\r\n";
        std::string s(kSize, ' ');
        // The minus one keeps the terminating NUL out of the choice. The alphabet has no capital
        // P, so chance text cannot hold the case-sensitive pattern.
        for (char &c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
        // The pattern is 26 characters without its NUL, so it starts at 1048576 - 26 = 1048550 and
        // ends with the text.
        memcpy(&s[kSize - (sizeof kPattern - 1)], kPattern, sizeof kPattern - 1);
        return s;
    }();
    return text;
}

void BM_BmFind(benchmark::State &state) {
    const std::string &h = haystack();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vq_bm_find(h.data(), h.size(), kPattern, sizeof kPattern - 1, 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(h.size()));
}
BENCHMARK(BM_BmFind);

void BM_BmFindNocase(benchmark::State &state) {
    const std::string &h = haystack();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vq_bm_find_nocase(h.data(), h.size(), kPattern, sizeof kPattern - 1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(h.size()));
}
BENCHMARK(BM_BmFindNocase);

// A prepared matcher over 16 KiB pieces, the way the engines scan many short buffers.
void BM_BmPreparedPieces(benchmark::State &state) {
    const std::string &h = haystack();
    vq_bm *bm = nullptr;
    vq_bm_create(&bm, kPattern, sizeof kPattern - 1, 0);
    const size_t piece = 16 << 10;
    for (auto _ : state) {
        // The piece size must divide the text size, because the full piece length is always
        // passed: 1 MiB gives exactly 64 pieces. The pattern lies wholly inside the last one.
        for (size_t at = 0; at < h.size(); at += piece) {
            benchmark::DoNotOptimize(vq_bm_search(bm, h.data() + at, piece));
        }
    }
    vq_bm_free(bm);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(h.size()));
}
BENCHMARK(BM_BmPreparedPieces);

void BM_Memmem(benchmark::State &state) {
    const std::string &h = haystack();
    for (auto _ : state) {
        benchmark::DoNotOptimize(memmem(h.data(), h.size(), kPattern, sizeof kPattern - 1));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(h.size()));
}
BENCHMARK(BM_Memmem);

}  // namespace
