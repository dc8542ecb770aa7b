/*
 * Compares two ways to encode the same 20-byte digest: from its raw bytes and from its hex text.
 * The hex is prepared before the loop, so the gap between the two is the cost of taking hex as
 * input.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engines/sig_encode.h"
#include "foundation/vq_lenient.h"

namespace {

// A SHA-1 digest, as chipotle and mishmash encode them.
const uint8_t kDigest[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                             0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};

void BM_EncodeDigestBytes(benchmark::State &state) {
    char out[28];
    for (auto _ : state) {
        benchmark::DoNotOptimize(sig_encode_bytes(kDigest, sizeof(kDigest), out, nullptr));
        // Makes the compiler assume memory is read here, so the writes to out count as used.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeDigestBytes);

void BM_EncodeDigestHex(benchmark::State &state) {
    // Two characters for each of the 20 bytes plus a terminator; the call below passes 40 and so
    // leaves the terminator out.
    char hex[41];
    vq_hex_encode(kDigest, sizeof(kDigest), hex);
    char out[28];
    for (auto _ : state) {
        benchmark::DoNotOptimize(sig_encode_hex(hex, 40, out, nullptr));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeDigestHex);

}  // namespace
