/*
 * Measures how lookup time in an IP set depends on the number of different prefix lengths stored.
 * Each benchmark adds 20000 generated blocks, prepares 4096 address strings and hands both to a
 * shared loop that looks them up and frees the set. Fixed seeds drive the generator, so blocks and
 * probes come from one repeatable sequence.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/vq_ipset.h"

namespace {

// Writes the highest byte first: 0xC0A80114 becomes 192.168.1.20.
std::string dotted(uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// A xorshift step that updates the caller's state, so blocks and probes continue one sequence. The
// state must not be zero, which would repeat forever.
uint32_t next_random(uint32_t &x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Looks the 4096 probes up in turn, then frees the set.
void run_lookups(benchmark::State &state, vq_ipset *set, const std::vector<std::string> &probes) {
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        // The mask replaces a modulo and needs exactly 4096 probes; fewer would let the index run
        // past the vector.
        const std::string &p = probes[i++ & 4095];
        hits += static_cast<size_t>(vq_ipset_lookup(set, 0, p.data(), p.size(), nullptr));
    }
    benchmark::DoNotOptimize(hits);
    vq_ipset_free(set);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// 20000 IPv4 blocks spread over `lengths` prefix lengths (1 to 33), looked up with random
// addresses: each lookup probes every length in use.
void BM_LookupV4(benchmark::State &state) {
    int lengths = static_cast<int>(state.range(0));
    vq_ipset set;
    vq_ipset_init(&set);
    uint32_t x = 2463534242u;
    for (int i = 0; i < 20000; ++i) {
        // With 4 lengths the blocks cycle through /32 to /29. With 33 they reach /0, which covers
        // every IPv4 address.
        uint32_t prefix = 32 - static_cast<uint32_t>(i % lengths);
        std::string text = dotted(next_random(x)) + "/" + std::to_string(prefix);
        vq_ipset_add(&set, text.data(), text.size());
    }
    std::vector<std::string> probes;
    for (int i = 0; i < 4096; ++i) probes.push_back(dotted(next_random(x)));
    run_lookups(state, &set, probes);
}
BENCHMARK(BM_LookupV4)->Arg(1)->Arg(4)->Arg(33);

void BM_LookupV6(benchmark::State &state) {
    int lengths = static_cast<int>(state.range(0));
    vq_ipset set;
    vq_ipset_init(&set);
    uint32_t x = 88172645u;
    for (int i = 0; i < 20000; ++i) {
        // The same cycle from /128 down: 129 lengths include /0.
        int prefix = 128 - (i % lengths);
        char text[64];
        // The longest result has three four-digit groups and /128, 28 characters plus the NUL, so
        // it fits in text.
        snprintf(text, sizeof text, "2001:db8:%x:%x::%x/%d", next_random(x) & 0xFFFF, next_random(x) & 0xFFFF,
                 next_random(x) & 0xFFFF, prefix);
        vq_ipset_add(&set, text, strlen(text));
    }
    std::vector<std::string> probes;
    for (int i = 0; i < 4096; ++i) {
        char text[64];
        snprintf(text, sizeof text, "2001:db8:%x:%x::%x", next_random(x) & 0xFFFF, next_random(x) & 0xFFFF,
                 next_random(x) & 0xFFFF);
        probes.emplace_back(text);
    }
    run_lookups(state, &set, probes);
}
BENCHMARK(BM_LookupV6)->Arg(1)->Arg(4)->Arg(129);

}  // namespace
