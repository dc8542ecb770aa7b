/*
 * Measures what appending costs when a byte buffer starts with no requested capacity and has to
 * grow on the way. One benchmark only appends chunks; the other also keeps a pointer to each
 * record and has them rebased through the buffer's growth callback. Each round builds and releases
 * its own buffer, so the growth is repeated every time.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/vq_bytebuf.h"

namespace {

// Fills a buffer with range(1)-byte chunks up to range(0) bytes.
void BM_BytebufGrowth(benchmark::State &state) {
    const size_t total = static_cast<size_t>(state.range(0));
    const std::string chunk(static_cast<size_t>(state.range(1)), 'c');
    for (auto _ : state) {
        vq_bytebuf bb;
        vq_bytebuf_init(&bb, 0);
        // Appends whole chunks, so the chunk size should divide the total: 1 MiB in 64-byte chunks
        // takes 16384 appends.
        for (size_t n = 0; n < total; n += chunk.size()) vq_bytebuf_append(&bb, chunk.data(), chunk.size());
        benchmark::DoNotOptimize(bb.data);
        vq_buffer_release(&bb);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_BytebufGrowth)->Args({1 << 20, 64})->Args({1 << 20, 4096})->Args({16 << 20, 4096});

struct Kept {
    std::vector<const char *> slots;
};

void rebase_all(vq_reloc_table *table, void *argument) {
    // Binding by reference passes the address of the stored slot itself, so the rebase can update
    // the pointer in place.
    for (const char *&p : static_cast<Kept *>(argument)->slots) vq_reloc_rebase(table, &p);
}

// The same growth with an owner that keeps a pointer to every 64-byte record.
void BM_BytebufGrowthWithRebase(benchmark::State &state) {
    const size_t total = static_cast<size_t>(state.range(0));
    const std::string chunk(64, 'r');
    for (auto _ : state) {
        Kept kept;
        vq_bytebuf bb;
        vq_bytebuf_init(&bb, 0);
        // The callback and its argument must be set before the first append, which may already
        // grow the buffer.
        bb.on_grow = rebase_all;
        bb.argument = &kept;
        for (size_t n = 0; n < total; n += chunk.size()) {
            // The offset is taken before the append and turned into a pointer after it, since the
            // append may move the data.
            size_t at = bb.len;
            vq_bytebuf_append(&bb, chunk.data(), chunk.size());
            kept.slots.push_back(bb.data + at);
        }
        benchmark::DoNotOptimize(kept.slots.back());
        vq_buffer_release(&bb);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_BytebufGrowthWithRebase)->Arg(1 << 16)->Arg(1 << 20);

}  // namespace
