#include <benchmark/benchmark.h>

#include <string>

#include "foundation/vq_arena.h"

namespace {

constexpr int kBlocks = 10000;

// 10,000 blocks of 512 bytes: the oldest has 100 bytes free, the newest 500, all others none.
void fill(vq_arena *a) {
    vq_arena_init(a);
    std::string oldest(412, 'o'), full(512, 'f'), newest(12, 'n');
    vq_string in{oldest.data(), oldest.size()}, out{};
    vq_arena_dup(a, &in, &out);
    in = vq_string{full.data(), full.size()};
    for (int i = 2; i < kBlocks; ++i) vq_arena_dup(a, &in, &out);
    in = vq_string{newest.data(), newest.size()};
    vq_arena_dup(a, &in, &out);
}

// Pieces that fit in the newest block: the search stops at once.
void BM_ArenaNewestHasRoom(benchmark::State &state) {
    vq_arena a;
    fill(&a);
    vq_string in{"0123456789", 10}, out{};
    for (auto _ : state) {
        vq_arena_dup(&a, &in, &out);
        a.current->used -= 10;  // give the bytes back so every round sees the same arena
        benchmark::DoNotOptimize(out.data);
    }
    vq_arena_free(&a);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ArenaNewestHasRoom);

// A piece that only the oldest block can take: all 10,000 blocks are visited.
void BM_ArenaOnlyOldestHasRoom(benchmark::State &state) {
    vq_arena a;
    fill(&a);
    a.current->used = a.current->size;
    vq_string in{"x", 1}, out{};
    for (auto _ : state) {
        vq_arena_dup(&a, &in, &out);
        a.first.used -= 1;
        benchmark::DoNotOptimize(out.data);
    }
    vq_arena_free(&a);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ArenaOnlyOldestHasRoom);

// Pieces that no block can take: a full walk, then a new block (which then cannot take the
// next piece either).
void BM_ArenaNoRoomAnywhere(benchmark::State &state) {
    std::string big(400, 'b');
    vq_string in{big.data(), big.size()}, out{};
    for (auto _ : state) {
        state.PauseTiming();
        vq_arena a;
        fill(&a);
        a.current->used = a.current->size;
        state.ResumeTiming();
        for (int i = 0; i < 100; ++i) vq_arena_dup(&a, &in, &out);
        benchmark::DoNotOptimize(out.data);
        state.PauseTiming();
        vq_arena_free(&a);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_ArenaNoRoomAnywhere);

// Filling an empty arena in order: one block touched per piece.
void BM_ArenaFillInOrder(benchmark::State &state) {
    std::string piece(48, 'p');
    vq_string in{piece.data(), piece.size()}, out{};
    for (auto _ : state) {
        vq_arena a;
        vq_arena_init(&a);
        for (int i = 0; i < 10000; ++i) vq_arena_dup(&a, &in, &out);
        benchmark::DoNotOptimize(out.data);
        vq_arena_free(&a);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}
BENCHMARK(BM_ArenaFillInOrder);

void BM_ArenaCompact(benchmark::State &state) {
    vq_arena a;
    fill(&a);
    for (auto _ : state) {
        vq_arena dst;
        vq_arena_compact(&dst, &a, nullptr, nullptr);
        benchmark::DoNotOptimize(dst.first.data);
        vq_arena_free(&dst);
    }
    vq_arena_free(&a);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * 512);
}
BENCHMARK(BM_ArenaCompact);

}  // namespace
