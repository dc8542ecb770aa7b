/*
 * Times a ring queue with 276-byte records, once with pushes alone and once with each push
 * followed by a pop. The queue calls back into copy_in and copy_out to move the payload. Rates
 * count 280 bytes per record, which is 4 more than the payload.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "foundation/vq_ringq.h"

namespace {

void copy_in(void *destination, const void *item, size_t length) {
    memcpy(destination, item, length);
}

// Shared by all pops, so each one overwrites the last; it must hold the largest record, here 276
// bytes.
char sink[300];
void copy_out(void **out, const void *payload, size_t length) {
    memcpy(sink, payload, length);
    *out = sink;
}

}  // namespace

// A queue of 10,000 entries of 280 bytes, kept full: every push drops the oldest record.
static void BM_RingQueuePushFull(benchmark::State &state) {
    vq_ringq *q = vq_ringq_create(280 * 10000);
    std::string record(276, 'r');
    for (auto _ : state) benchmark::DoNotOptimize(vq_ringq_push(q, record.data(), record.size(), copy_in));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 280));
    vq_ringq_free(q);
}
BENCHMARK(BM_RingQueuePushFull);

static void BM_RingQueuePushPop(benchmark::State &state) {
    vq_ringq *q = vq_ringq_create(280 * 10000);
    std::string record(276, 'r');
    for (auto _ : state) {
        // Paired with the pop below, so records do not pile up.
        vq_ringq_push(q, record.data(), record.size(), copy_in);
        void *out;
        benchmark::DoNotOptimize(vq_ringq_pop(q, &out, nullptr, copy_out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 280));
    vq_ringq_free(q);
}
BENCHMARK(BM_RingQueuePushPop);
