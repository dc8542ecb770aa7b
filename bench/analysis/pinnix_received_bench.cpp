#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_received.h"

namespace {

// A 20-hop chain of folded Received values, as a relay path leaves them.
std::vector<std::string> make_chain() {
    std::vector<std::string> hops;
    for (int i = 0; i < 20; ++i) {
        std::string n = std::to_string(i);
        hops.push_back(
            " from relay" + n + ".example.com (relay" + n + ".example.com [192.0.2." + std::to_string(i + 1) +
            "])\r\n\tby mx" + n + ".mail.example.net (Postfix) with ESMTPS id 4Q" + std::to_string(1000 + i) +
            "\r\n\tfor <user@example.net>; Tue, 2 Jan 2024 10:00:" + std::to_string(10 + i) + " +0000 (UTC)");
    }
    return hops;
}

// Registered domain: the last two labels.
int last_two_labels(const void *, const char *host, size_t length, const char **start, size_t *out_length) {
    int dots = 0;
    for (size_t i = length; i > 0; --i) {
        if (host[i - 1] == '.' && ++dots == 2) {
            *start = host + i;
            *out_length = length - i;
            return 1;
        }
    }
    if (!dots) return 0;
    *start = host;
    *out_length = length;
    return 1;
}

void parse_chain(benchmark::State &state, const pinnix_domain_suffix_set *set) {
    const std::vector<std::string> hops = make_chain();
    for (auto _ : state) {
        for (const std::string &h : hops) {
            pinnix_received r;
            int rc = pinnix_received_parse(set, h.data(), h.size(), &r, nullptr, true);
            benchmark::DoNotOptimize(rc);
            benchmark::DoNotOptimize(r.from_ip);
            pinnix_received_free(&r);
        }
    }
    state.counters["per_parse"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 20.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReceivedChain(benchmark::State &state) {
    parse_chain(state, nullptr);
}
BENCHMARK(BM_ReceivedChain);

void BM_ReceivedChainWithSuffixes(benchmark::State &state) {
    static const pinnix_domain_suffix_set set{last_two_labels, nullptr};
    parse_chain(state, &set);
}
BENCHMARK(BM_ReceivedChainWithSuffixes);

void BM_FindIpv4(benchmark::State &state) {
    const char *clause = "relay7.example.com (relay7.example.com [192.0.2.77])";
    size_t len = strlen(clause);
    for (auto _ : state) {
        const char *start;
        size_t n;
        int rc = pinnix_received_find_ipv4(clause, len, &start, &n);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(start);
    }
}
BENCHMARK(BM_FindIpv4);

// The header iterator over a block whose lines end in a lone CR and whose only line feed comes
// after them: at 10x the lines the time grows 10x (each step used to search the rest of the
// block for that line feed).
void BM_IterateLoneCrLines(benchmark::State &state) {
    std::string text;
    for (int64_t i = 0; i < state.range(0); ++i) text += "X-Header-" + std::to_string(i) + ": some value\r";
    text += "\n\nbody\n";
    const char *b = text.data(), *e = b + text.size();
    for (auto _ : state) {
        pinnix_header_iterator it{};
        uint64_t n = 0;
        while (pinnix_header_block_next(b, e, &it) == 0) ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_IterateLoneCrLines)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
