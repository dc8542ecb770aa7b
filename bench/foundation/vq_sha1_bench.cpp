/*
 * Times SHA-1 over a whole buffer in one call, and over 1 MiB fed in pieces through init, update
 * and final. Comparing the two shows what splitting the input costs.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/vq_sha1.h"

namespace {

void BM_Sha1OneShot(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'd');
    unsigned char out[20];
    for (auto _ : state) benchmark::DoNotOptimize(vq_sha1(data.data(), data.size(), out));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1OneShot)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);

void BM_Sha1Streaming(benchmark::State &state) {
    std::string data(1 << 20, 'd');
    const size_t piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        vq_sha1_ctx ctx;
        vq_sha1_init(&ctx);
        // Each update passes a full piece, so the piece size must divide 1 MiB: 4 KiB gives 256
        // updates and 64 KiB gives 16.
        for (size_t pos = 0; pos < data.size(); pos += piece) vq_sha1_update(&ctx, data.data() + pos, piece);
        vq_sha1_final(&ctx);
        benchmark::DoNotOptimize(ctx.digest[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha1Streaming)->Arg(4 << 10)->Arg(64 << 10);

}  // namespace
