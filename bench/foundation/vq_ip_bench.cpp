/*
 * Measures parsing IP addresses from text and formatting one back. Parsing runs on separate IPv4,
 * IPv6 and malformed lists, so each kind gets its own figure.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/vq_ip.h"

namespace {

void BM_Parse(benchmark::State &state, std::vector<std::string> texts) {
    size_t i = 0, ok = 0;
    for (auto _ : state) {
        const std::string &t = texts[i++ % texts.size()];
        // Only points into the list's string, which outlives the call, so no text is copied in the
        // loop.
        vq_string s = {t.data(), t.size()};
        vq_ip ip;
        ok += vq_ip_parse(&s, &ip);
        benchmark::DoNotOptimize(ip);
    }
    benchmark::DoNotOptimize(ok);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_Parse, ipv4, std::vector<std::string>{"192.168.1.20", "10.0.0.1", "203.0.113.255"});
BENCHMARK_CAPTURE(BM_Parse, ipv6,
                  std::vector<std::string>{"2001:db8::ff00:42:8329", "fe80::1", "::ffff:10.1.2.3"});
BENCHMARK_CAPTURE(BM_Parse, invalid, std::vector<std::string>{"mail.example.com", "10.1.2", "[::1]"});

void BM_Format(benchmark::State &state) {
    vq_ip ip;
    // The 22 is the length of the literal without its NUL and must change with it.
    vq_string s = {"2001:db8::ff00:42:8329", 22};
    vq_ip_parse(&s, &ip);
    vq_ip_text t;
    for (auto _ : state) {
        vq_ip_format(&ip, &t);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_Format);

}  // namespace
