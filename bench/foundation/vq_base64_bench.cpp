/*
 * Measures base64 encoding and three ways of decoding: strict on unbroken text, loose on
 * mail-style lines, and in place on the same kind of lines. Random bytes from a fixed seed are
 * encoded once to make the decoder inputs, so runs see the same data. The in-place decoder is
 * paired with a reference byte loop that gets identical input, which makes their rates directly
 * comparable. Decoder rates count encoded bytes read, line breaks included, while the encoder rate
 * counts plain bytes.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/vq_base64.h"
#include "foundation/vq_lenient.h"
#include "tests/foundation/vq_base64_reference.h"

namespace {

std::string random_bytes(size_t n) {
    std::mt19937 rng(1);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
}

std::string encoded(const std::string &plain) {
    // The computed size has one byte more than the text, so pop_back drops it before the string is
    // used as decoder input.
    std::string out(vq_base64_encoded_size(plain.size()), '\0');
    vq_base64_encode_buf(plain.data(), plain.size(), out.data());
    out.pop_back();
    return out;
}

void BM_Base64Encode(benchmark::State &state) {
    std::string plain = random_bytes(static_cast<size_t>(state.range(0)));
    // Room for whole groups plus one partial group: 64 bytes give 21 * 4 + 4 = 88, exactly the
    // padded length. A multiple of three would leave four bytes spare.
    std::vector<char> room(plain.size() / 3 * 4 + 4);
    vq_string in{plain.data(), plain.size()};
    for (auto _ : state) {
        // A new descriptor with zero length each round makes the encoder write from the start of
        // the same storage again.
        vq_fixbuf out{room.data(), 0, room.size()};
        benchmark::DoNotOptimize(vq_base64_encode(&in, &out));
        // Makes the compiler treat the bytes written to room as observed, so the stores cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);

void BM_Base64DecodeStrict(benchmark::State &state) {
    std::string text = encoded(random_bytes(static_cast<size_t>(state.range(0))));
    // Decoded data is at most three quarters of the text, so the text length is more than enough.
    std::vector<char> room(text.size());
    vq_string in{text.data(), text.size()};
    for (auto _ : state) {
        vq_fixbuf out{room.data(), 0, room.size()};
        benchmark::DoNotOptimize(vq_base64_decode(&in, &out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64DecodeStrict)->Arg(64)->Arg(64 << 10)->Arg(1 << 20);

// Message bodies: 76-character lines with CR LF, as mail carries them.
std::string mail_body(size_t plain_bytes) {
    std::string text = encoded(random_bytes(plain_bytes)), body;
    // The last line may be short: 64 KiB encodes to 87384 characters, which makes 1149 full lines
    // and one of 60, each followed by CR LF.
    for (size_t i = 0; i < text.size(); i += 76) body += text.substr(i, 76) + "\r\n";
    return body;
}

void BM_Base64DecodeLoose(benchmark::State &state) {
    std::string body = mail_body(static_cast<size_t>(state.range(0)));
    std::vector<char> room(body.size());
    vq_string in{body.data(), body.size()};
    for (auto _ : state) {
        // The storage belongs to the vector, so the buffer is not released here. Its capacity is
        // the full body length, well above the decoded size.
        vq_bytebuf out{room.data(), 0, room.size(), nullptr, nullptr};
        benchmark::DoNotOptimize(vq_base64_decode_loose(&in, &out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Base64DecodeLoose)->Arg(64 << 10)->Arg(1 << 20);

void BM_Base64DecodeInplace(benchmark::State &state) {
    std::string body = mail_body(static_cast<size_t>(state.range(0)));
    // The extra byte leaves room for the NUL appended each round, so refilling the string needs no
    // new allocation.
    std::string work(body.size() + 1, '\0');
    for (auto _ : state) {
        // Decoding overwrites its input, so the body is copied back before each round, with the
        // clock stopped to keep the copy out of the result.
        state.PauseTiming();
        work.assign(body);
        work.push_back('\0');
        state.ResumeTiming();
        // The decoder takes the length by address and may change it, so it must be set again each
        // round.
        size_t len = body.size();
        vq_base64_decode_inplace(work.data(), &len);
        benchmark::DoNotOptimize(len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Base64DecodeInplace)->Arg(64 << 10)->Arg(1 << 20);

// The byte loop the in-place decoder had before its four-byte fast path, for the comparison.
void BM_Base64DecodeInplaceByteLoop(benchmark::State &state) {
    std::string body = mail_body(static_cast<size_t>(state.range(0)));
    std::string work(body.size() + 1, '\0');
    for (auto _ : state) {
        state.PauseTiming();
        work.assign(body);
        work.push_back('\0');
        state.ResumeTiming();
        size_t len = body.size();
        vq_base64_decode_inplace_reference(work.data(), &len);
        benchmark::DoNotOptimize(len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Base64DecodeInplaceByteLoop)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
