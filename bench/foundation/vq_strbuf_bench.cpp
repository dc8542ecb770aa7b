/*
 * Times building text by repeated appends with the string builder, with std::string as a baseline,
 * and with StringBuffer for one short path. Each iteration starts from a new, empty or short
 * object, so growth and release are measured along with the copying.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/vq_strbuf.h"

namespace {

// Appends 16-byte pieces until the text holds range(0) bytes.
void BM_StrbuilderAppend(benchmark::State &state) {
    const size_t total = static_cast<size_t>(state.range(0));
    const char piece[] = "0123456789abcdef";
    for (auto _ : state) {
        vq_strbuilder *b = vq_strbuilder_new(nullptr, 0);
        // Sizes should be multiples of 16, since the last piece is always whole: 1 KiB takes 64
        // appends and 1 MiB takes 65536. The length 16 leaves out the array's closing NUL.
        for (size_t n = 0; n < total; n += 16) vq_strbuilder_append(b, piece, 16);
        benchmark::DoNotOptimize(b->data);
        vq_strbuilder_free(b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_StrbuilderAppend)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

void BM_StrbuilderAppendf(benchmark::State &state) {
    for (auto _ : state) {
        vq_strbuilder *b = vq_strbuilder_new(nullptr, 0);
        // The numbers widen from one to three digits, so a pass writes 10 * 6 + 90 * 7 + 900 * 8 =
        // 7890 bytes.
        for (int i = 0; i < 1000; ++i) vq_strbuilder_appendf(b, "%s=%d;", "key", i);
        benchmark::DoNotOptimize(b->data);
        vq_strbuilder_free(b);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_StrbuilderAppendf);

// Baseline for the same appends.
void BM_StdStringAppend(benchmark::State &state) {
    const size_t total = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // Declared inside the loop so that capacity from one pass does not help the next.
        std::string s;
        for (size_t n = 0; n < total; n += 16) s.append("0123456789abcdef", 16);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_StdStringAppend)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);

// StringBuffer grows to exactly what is needed: fine for short texts built from a few pieces.
void BM_StringBufferPath(benchmark::State &state) {
    for (auto _ : state) {
        // The 14-byte start grows in four steps to 39 bytes.
        StringBuffer sb("/var/lib/state");
        sb.push_back('/');
        sb.append_cstr("updates");
        sb.push_back('/');
        benchmark::DoNotOptimize(sb.append_cstr("quickstart.cache"));
    }
}
BENCHMARK(BM_StringBufferPath);

}  // namespace
