// regex.find per call from a script, against the same match made directly with vq_regex_match.

#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/lua/lua_bench_support.h"
#include "foundation/vq_regex.h"
#include "lua/lua_regex.h"
#include "lua/lua_script.h"
#include "lua/lua_xstring.h"

namespace {

// The list ends with a null pointer, as its type carries no length.
const LuaComponent *const components[] = {&lua_xstring, &lua_regex, nullptr};

const char pattern[] = "(\\d{4})-(\\d{2})-(\\d{2})";
// The date starts at offset 51, so the search must pass over both host names first. The groups are
// 2024, 01 and 31.
const char subject[] = "Received: from mx.example.org by mail.example.net; 2024-01-31 10:00:00 +0000";

// 1000 calls per iteration.
const char *const source =
    "local r = regex.compile('(\\\\d{4})-(\\\\d{2})-(\\\\d{2})')\n"
    "local s = xstring.new('Received: from mx.example.org by mail.example.net; 2024-01-31 10:00:00 +0000')\n"
    "function finds() for _ = 1, 1000 do r:find(s) end end\n";

// The pattern and string are locals set when the script loads, so each timed call runs only the
// 1000 finds. Backslashes are doubled twice, once for C++ and once for Lua.
void BM_ScriptRegexFind(benchmark::State &state) {
    luabench::run_calls(state, components, source, "finds", 1000, 0);
}
BENCHMARK(BM_ScriptRegexFind);

void BM_DirectRegexMatch(benchmark::State &state) {
    vq_regex *regex = vq_regex_compile(pattern, nullptr, nullptr);
    // Allocated once and reused, so the direct loop does not pay for an allocation per match.
    int *ovector = vq_regex_ovector_alloc(regex);
    // One slot for each of the pattern's three groups; a pattern with more groups needs a larger
    // array.
    vq_string slices[3];
    vq_string text{subject, sizeof subject - 1};
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            // Both results start empty on each round, so nothing carries over from the previous
            // match.
            vq_string match{};
            vq_regex_captures captures{slices, 0};
            benchmark::DoNotOptimize(vq_regex_match(regex, &text, 0, 0, ovector, &match, &captures));
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    free(ovector);
    vq_regex_free(regex);
}
BENCHMARK(BM_DirectRegexMatch);

}  // namespace
