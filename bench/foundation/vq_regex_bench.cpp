/*
 * Times counting all matches of a pattern over a fixed 1 MiB text, with PCRE's JIT code and with
 * its interpreter. Every benchmark goes through run, which compiles the pattern, sets the JIT flag
 * for the variant, and passes count a pointer to its local counter. The text is built once and
 * shared by all of them. The address pattern finds one hit about every 350 bytes.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/vq_regex.h"

namespace {

// A 1 MiB text of mail-like words with an address every few hundred bytes.
const std::string &subject() {
    static const std::string text = [] {
        std::string s;
        for (int i = 0; s.size() < (1u << 20); i++) {
            s += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor ";
            if (i % 4 == 0) s += "write to user" + std::to_string(i) + "@example.com today\r\n";
        }
        // The last round overshoots, so the tail is cut to give every run the same length.
        s.resize(1u << 20);
        return s;
    }();
    return text;
}

bool count(const vq_string *, const vq_regex_captures *, const vq_string *, size_t, void *user) {
    ++*static_cast<size_t *>(user);
    return true;
}

void run(benchmark::State &state, const char *pattern, bool jit) {
    vq_regex *re = vq_regex_compile(pattern, nullptr, nullptr);
    if (re == nullptr) {
        state.SkipWithError("pattern did not compile");
        return;
    }
    unsigned long saved = re->extra->flags & PCRE_EXTRA_EXECUTABLE_JIT;
    // pcre_exec takes the interpreter when this bit is clear, even if JIT code exists.
    if (!jit) re->extra->flags &= ~static_cast<unsigned long>(PCRE_EXTRA_EXECUTABLE_JIT);
    vq_string s{subject().data(), subject().size()};
    size_t matches = 0;
    for (auto _ : state) {
        // Reset on each pass, so the reported counter is the matches of one scan and not a sum.
        matches = 0;
        vq_regex_foreach_match(re, &s, 0, 0, count, nullptr, &matches, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(matches);
    }
    state.counters["matches"] = static_cast<double>(matches);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.len));
    // Puts the JIT bit back only if it was set, before the regex is freed.
    re->extra->flags |= saved;
    vq_regex_free(re);
}

void BM_RegexAddressesJit(benchmark::State &state) {
    run(state, "(\\w+)@(\\w+)\\.com", true);
}
void BM_RegexAddressesInterpreter(benchmark::State &state) {
    run(state, "(\\w+)@(\\w+)\\.com", false);
}
void BM_RegexRareWordJit(benchmark::State &state) {
    // A near miss: the text is full of "tempor", which agrees up to "temp", so the count stays 0.
    run(state, "t[ae]mpus", true);
}
void BM_RegexRareWordInterpreter(benchmark::State &state) {
    run(state, "t[ae]mpus", false);
}
BENCHMARK(BM_RegexAddressesJit);
BENCHMARK(BM_RegexAddressesInterpreter);
BENCHMARK(BM_RegexRareWordJit);
BENCHMARK(BM_RegexRareWordInterpreter);

}  // namespace
