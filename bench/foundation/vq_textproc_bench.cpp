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
        if (column >= 73) {
            s += "=\r\n";
            column = 0;
        }
    }
    return s;
}

}  // namespace

static void BM_DecodeQuotedPrintable(benchmark::State &state) {
    const std::string body = qp_body(1 << 20);
    std::string buf;
    for (auto _ : state) {
        state.PauseTiming();
        buf = body;
        state.ResumeTiming();
        size_t len = buf.size();
        VQ_TEXTPROC_de_qp(buf.data(), &len);
        benchmark::DoNotOptimize(len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeQuotedPrintable);

static void BM_DecodeRfc2047Q(benchmark::State &state) {
    const std::string body = qp_body(1 << 20);
    std::string buf;
    for (auto _ : state) {
        state.PauseTiming();
        buf = body;
        state.ResumeTiming();
        size_t len = buf.size();
        VQ_TEXTPROC_de_rfc2047_q(buf.data(), &len);
        benchmark::DoNotOptimize(len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRfc2047Q);

// Body location over a message with 40 header lines, some of them folded.
static void BM_MessageBodyStart(benchmark::State &state) {
    std::string msg = "From sender@example.com Mon Jan  1 00:00:00 2024\n";
    for (int i = 0; i < 40; ++i) {
        msg += "X-Header-" + std::to_string(i) + ": some value of a typical length here\r\n";
        if (i % 5 == 0) msg += "\tcontinued on a folded line\r\n";
    }
    msg += "\r\n" + std::string(4096, 'b');
    for (auto _ : state) benchmark::DoNotOptimize(vq_message_body_start(msg.data(), msg.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (msg.size() - 4096)));
}
BENCHMARK(BM_MessageBodyStart);
