// Protected data-block coder throughput: 1 MiB blocks at compression levels 2 and -1, the
// input handed over in 2048-byte pieces (as libcurl delivers a download) and in one piece.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "updates/data_coder.h"

namespace {

// Generated text of 4 MiB goes through the block encoder and back through the decoder. encode_all
// feeds it in pieces, drains the finished blocks after each piece and finally asks for the
// remainder. BM_Encode times all of that, while BM_Decode encodes once before its loop and times
// only the way back. Every run creates and frees its own coder, so that cost is included.
constexpr size_t kBlock = 1u << 20;
constexpr size_t kTotal = 4u << 20;
const uint8_t kKey[DATA_CODER_KEY_SIZE] = {7};

// Signature-list-like text: compressible, not trivially so.
const std::string &plaintext() {
    static const std::string text = [] {
        std::string s;
        uint32_t x = 2463534242u;
        while (s.size() < kTotal) {
            // This xorshift generator yields the same text on each run; its seed must not be zero,
            // since zero would only produce zero.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            s += "sig " + std::to_string(x % 1000003) + " score " + std::to_string(x % 101) + " cat " +
                 std::to_string((x >> 8) % 40) + "\n";
        }
        // The last line usually overshoots, and BM_Decode relies on the exact total to detect
        // loss.
        s.resize(kTotal);
        return s;
    }();
    return text;
}

std::string encode_all(int level, size_t piece, size_t *blocks) {
    const std::string &plain = plaintext();
    data_coder *c = nullptr;
    data_encoder_new(&c, kKey, kBlock);
    data_coder_set_level(c, level);
    std::string out;
    char error[128];
    uint8_t *block = nullptr;
    size_t n = 0;
    for (size_t at = 0; at < plain.size(); at += piece) {
        size_t len = std::min(piece, plain.size() - at);
        data_coder_put(c, reinterpret_cast<const uint8_t *>(plain.data()) + at, len);
        // One put may complete no block or several: at 2048 bytes it takes 512 pieces to fill 1
        // MiB, while the single piece holds four blocks' worth.
        for (;;) {
            data_encoder_next(c, &block, &n, error, sizeof error);
            if (!block) break;
            out.append(reinterpret_cast<char *>(block), n);
            ++*blocks;
        }
    }
    data_encoder_finish(c, &block, &n, error, sizeof error);
    if (block) {
        out.append(reinterpret_cast<char *>(block), n);
        ++*blocks;
    }
    data_coder_free(c);
    return out;
}

void BM_Encode(benchmark::State &state) {
    int level = static_cast<int>(state.range(0));
    // Zero stands for the whole input and must be replaced here, because a step of zero would
    // never advance the loop.
    size_t piece = state.range(1) ? static_cast<size_t>(state.range(1)) : kTotal;
    for (auto _ : state) {
        size_t blocks = 0;
        benchmark::DoNotOptimize(encode_all(level, piece, &blocks));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_Decode(benchmark::State &state) {
    int level = static_cast<int>(state.range(0));
    size_t blocks = 0;
    const std::string file = encode_all(level, kTotal, &blocks);
    // In one piece means the encoded size here, not the plaintext size.
    size_t piece = state.range(1) ? static_cast<size_t>(state.range(1)) : file.size();
    char error[128];
    for (auto _ : state) {
        data_coder *c = nullptr;
        data_decoder_new(&c, kKey);
        size_t produced = 0;
        for (size_t at = 0; at < file.size(); at += piece) {
            size_t len = std::min(piece, file.size() - at);
            data_coder_put(c, reinterpret_cast<const uint8_t *>(file.data()) + at, len);
            for (;;) {
                const uint8_t *out = nullptr;
                size_t n = 0;
                // An error ends this loop just as missing output does, and then shows up as a
                // short total below.
                if (data_decoder_next(c, &out, &n, error, sizeof error) != 1 || !out) break;
                produced += n;
            }
        }
        data_coder_free(c);
        if (produced != kTotal) state.SkipWithError("decode lost data");
    }
    // Both directions count plaintext bytes, so their rates compare whatever the compression
    // ratio.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Arguments: level, piece size (0 = one piece).
BENCHMARK(BM_Encode)->Args({2, 2048})->Args({2, 0})->Args({-1, 2048})->Args({-1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Args({2, 2048})->Args({2, 0})->Args({-1, 2048})->Args({-1, 0})->Unit(benchmark::kMillisecond);

}  // namespace
