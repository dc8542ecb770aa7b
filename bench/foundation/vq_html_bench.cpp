/*
 * Measures name lookups for an HTML tokenizer: character references by name, and tags in mixed
 * case. Both loops cycle through a small fixed list, and the strlen of each name is part of the
 * timed work.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "foundation/vq_html.h"

namespace {

// Names a tokenizer meets: common references, long ones and misses.
const char *const kEntityNames[] = {"amp",    "nbsp",  "lt",     "gt",
                                    "quot",   "copy",  "eacute", "hellip",
                                    "mdash",  "rsquo", "zwnj",   "CounterClockwiseContourIntegral",
                                    "nosuch", "Amp",   "x",      "euro"};

void BM_EntityFind(benchmark::State &state) {
    size_t i = 0;
    const size_t n = sizeof(kEntityNames) / sizeof(kEntityNames[0]);
    for (auto _ : state) {
        const char *name = kEntityNames[i++ % n];
        benchmark::DoNotOptimize(vq_html_entity_find(name, strlen(name)));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EntityFind);

void BM_TagLookup(benchmark::State &state) {
    // The tag trie is held from before the first lookup until after the last, so acquiring and
    // releasing it stay outside the timing.
    vq_html_tag_trie_acquire();
    const char *const names[] = {"div", "TABLE", "td", "span", "blink", "a", "Script", "figcaption"};
    size_t i = 0;
    for (auto _ : state) {
        // The 8 must match the number of names above, or some would be skipped or the index would
        // run past the array.
        const char *name = names[i++ % 8];
        benchmark::DoNotOptimize(vq_html_tag_lookup(name, strlen(name)));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    vq_html_tag_trie_release();
}
BENCHMARK(BM_TagLookup);

}  // namespace
