/*
 * Times two text-editing helpers: replacing many small spans in a 1 MiB buffer, and translating
 * spans through an offset map. The rewriter goes through init, ascending replacements, finish and
 * free on each pass.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/vq_rewriter.h"

// 10,000 replacements spread over 1 MiB, each replacement `state.range(0)` bytes for a 4-byte
// span: 2 stays in place, 12 forces the piece list.
static void BM_RewriterReplace(benchmark::State &state) {
    // step is 1048576 / 10000 = 104, so the 4-byte spans never overlap and the last one, at
    // 1039896, ends inside the buffer.
    const size_t size = 1 << 20, count = 10000, step = size / count;
    std::string source(size, 'x');
    std::string replacement(static_cast<size_t>(state.range(0)), 'R');
    vq_string rep{replacement.data(), replacement.size()};
    std::vector<char> buffer(size);
    for (auto _ : state) {
        // Edits can change the buffer, so each pass starts from a new copy; this copy is part of
        // the measured time.
        buffer.assign(source.begin(), source.end());
        vq_rewriter rw;
        vq_rewriter_init(&rw, buffer.data(), size, size);
        for (size_t i = 0; i < count; ++i) {
            vq_string span{buffer.data() + i * step, 4};
            vq_rewriter_replace(&rw, &span, &rep);
        }
        vq_string result;
        char *block = nullptr;
        vq_rewriter_finish(&rw, &result, &block, nullptr);
        benchmark::DoNotOptimize(result.len);
        free(block);
        vq_rewriter_free(&rw);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RewriterReplace)->Arg(2)->Arg(12)->Unit(benchmark::kMicrosecond);

static void BM_OffsetMapSpan(benchmark::State &state) {
    vq_offset_map map{};
    for (size_t i = 0; i < 4096; ++i) vq_offset_map_add(&map, i * 3, i * 2);
    std::string text(4096 * 3 + 64, 't');
    size_t x = 0;
    for (auto _ : state) {
        vq_string out;
        vq_offset_map_span(&out, &map, x, 16, text.data());
        benchmark::DoNotOptimize(out);
        // 97 and 8000 share no factor, so all 8000 starts occur before one repeats. A span ends at
        // 8015 at most, below the last mapped pair 12285 and 8190.
        x = (x + 97) % 8000;
    }
    vq_offset_map_free(&map);
}
BENCHMARK(BM_OffsetMapSpan);
