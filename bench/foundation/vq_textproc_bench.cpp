/*
 * Times in-place decoding of quoted text, and finding where a message's body starts. Both quoted
 * decoders share one benchmark function, which receives the decoder as an argument and runs it
 * over the same generated body. The input comes from a fixed seed, so runs can be compared.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/vq_textproc.h"

namespace {

// Mostly plain text with escapes and soft line breaks, as quoted-printable mail bodies are.
std::string qp_body(size_t n) {
    std::mt19937 rng(1);
    std::string s;
    s.reserve(n);
    size_t column = 0;
    while (s.size() < n) {
        unsigned r = rng() % 100;
        // Of 100 draws, 8 give a three-byte escape, 2 an underscore and 90 a letter. The
        // underscore stands for a space in the Q encoding but for itself in quoted-printable.
        if (r < 8) {
            const char hex[] = "0123456789ABCDEF";
            s += '=';
            s += hex[rng() % 16];
            s += hex[rng() % 16];
            column += 3;
        } else if (r < 10) {
            s += '_';
            ++column;
        } else {
            s += static_cast<char>('a' + rng() % 26);
            ++column;
        }
        // A token starts at column 72 at most and can end at 75; the closing '=' then makes 76,
        // the longest line quoted-printable allows.
        if (column >= 73) {
            s += "=\r\n";
            column = 0;
        }
    }
    return s;
}

}  // namespace

// The quoted-printable and the RFC 2047 Q decoders over the same 1 MiB body.
static void BM_DecodeQuoted(benchmark::State &state, void (*decode)(char *, size_t *)) {
    const std::string body = qp_body(1 << 20);
    std::string buf;
    for (auto _ : state) {
        // The decoder overwrites its input, so each pass needs a new copy, which is kept out of
        // the time.
        state.PauseTiming();
        buf = body;
        state.ResumeTiming();
        size_t len = buf.size();
        decode(buf.data(), &len);
        benchmark::DoNotOptimize(len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK_CAPTURE(BM_DecodeQuoted, quoted_printable, VQ_TEXTPROC_de_qp);
BENCHMARK_CAPTURE(BM_DecodeQuoted, rfc2047_q, VQ_TEXTPROC_de_rfc2047_q);

// Body location over a message with 40 header lines, some of them folded.
static void BM_MessageBodyStart(benchmark::State &state) {
    std::string msg = "From sender@example.com Mon Jan  1 00:00:00 2024\n";
    for (int i = 0; i < 40; ++i) {
        msg += "X-Header-" + std::to_string(i) + ": some value of a typical length here\r\n";
        if (i % 5 == 0) msg += "\tcontinued on a folded line\r\n";
    }
    msg += "\r\n" + std::string(4096, 'b');
    for (auto _ : state) benchmark::DoNotOptimize(vq_message_body_start(msg.data(), msg.size()));
    // The 4096 body bytes are left out, so the rate covers the envelope line, headers and blank
    // line.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (msg.size() - 4096)));
}
BENCHMARK(BM_MessageBodyStart);
