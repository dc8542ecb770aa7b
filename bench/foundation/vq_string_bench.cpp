/*
 * Times searching and comparing over 1 MiB texts arranged so that the answer depends on the very
 * last bytes. make_text returns the same lower-case text on every call, which lets the benchmarks
 * plant upper-case bytes that occur nowhere else. The vq_string values only point into the
 * std::string objects, so they are taken after the last edit.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "foundation/vq_string.h"

namespace {

constexpr size_t kSize = 1 << 20;

// Mail-like text: lower-case words and spaces from a fixed generator.
std::string make_text(size_t n) {
    std::string s(n, ' ');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 20 because the low bits of such a generator repeat after short periods.
        // Values 0 to 25 become letters and 26 to 31 become spaces, about 19 percent.
        unsigned r = (x >> 16) % 32;
        s[i] = r < 26 ? static_cast<char>('a' + r) : ' ';
    }
    return s;
}

// The needle sits only at the very end, so every call scans the whole text.
void BM_Find(benchmark::State &state) {
    const size_t needle_len = static_cast<size_t>(state.range(0));
    std::string text = make_text(kSize);
    std::string needle(needle_len, 'Q');
    // Replaces as many bytes as it inserts, so the text stays at kSize. No earlier byte is 'Q', so
    // there are no partial matches on the way.
    text.replace(text.size() - needle_len, needle_len, needle);
    vq_string hay = {text.data(), text.size()}, nd = {needle.data(), needle.size()};
    for (auto _ : state) {
        const char *hit = vq_string_find(&hay, &nd);
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_Find)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

void BM_FindChar(benchmark::State &state) {
    std::string text = make_text(kSize);
    text.back() = 'Q';
    vq_string hay = {text.data(), text.size()};
    for (auto _ : state) {
        const char *hit = vq_string_find_char(&hay, 'Q');
        benchmark::DoNotOptimize(hit);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_FindChar);

// Two copies that differ only in the last byte.
template <int (*Compare)(const vq_string *, const vq_string *)>
void BM_Compare(benchmark::State &state) {
    std::string a = make_text(kSize), b = a;
    // The generator never yields an upper-case letter, so the exact comparison must run to this
    // byte to find the difference.
    b.back() = 'Z';
    vq_string x = {a.data(), a.size()}, y = {b.data(), b.size()};
    for (auto _ : state) {
        int r = Compare(&x, &y);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK_TEMPLATE(BM_Compare, vq_string_compare);
BENCHMARK_TEMPLATE(BM_Compare, vq_string_compare_nocase);

void BM_EqualNocase(benchmark::State &state) {
    std::string a = make_text(kSize), b = a;
    // Every letter differs in case and the texts are otherwise equal, so no early mismatch can end
    // the comparison.
    for (char &c : b)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    vq_string x = {a.data(), a.size()}, y = {b.data(), b.size()};
    for (auto _ : state) {
        bool r = vq_string_equal_nocase(&x, &y);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_EqualNocase);

}  // namespace
