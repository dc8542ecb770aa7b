// xstring searches over a 1 MB view (plain find, a plain Lua pattern on the fast path, a pattern with
// classes and quantifiers) and the cost of one method call through x: and through xstring.

#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/lua/lua_bench_support.h"
#include "lua/lua_script.h"
#include "lua/lua_xstring.h"

namespace {

const LuaComponent *const components[] = {&lua_xstring, nullptr};

constexpr size_t SUBJECT_BYTES = 1 << 20;

// The 1 MB subject holds its only hit at the very end.
const char *const source =
    "local filler = string.rep('lorem ipsum dolor 12 sit amet, consectetur; ', 23831)\n"
    "big = xstring.new(filler .. 'id 2024-abc@host9 needle')\n"
    "small = xstring.new('abc')\n"
    "function find() return big:find('needle') end\n"
    "function luafind_plain() return big:luafind('needle') end\n"
    "function luafind_classes() return big:luafind('(%d%d%d%d)%-(%a+)@(%w+)') end\n"
    "function method_calls() local x = small for _ = 1, 1000 do x:isempty() end end\n"
    "function global_calls() local x, isempty = small, xstring.isempty "
    "for _ = 1, 1000 do isempty(x) end end\n"
    "function global_lookups() local x = small for _ = 1, 1000 do xstring.isempty(x) end end\n";

void run_calls(benchmark::State &state, const char *function, int64_t items, int64_t bytes) {
    luabench::run_calls(state, components, source, function, items, bytes);
}

void BM_Find(benchmark::State &state) {
    run_calls(state, "find", 1, SUBJECT_BYTES);
}
BENCHMARK(BM_Find)->Unit(benchmark::kMicrosecond);

void BM_LuafindPlain(benchmark::State &state) {
    run_calls(state, "luafind_plain", 1, SUBJECT_BYTES);
}
BENCHMARK(BM_LuafindPlain)->Unit(benchmark::kMicrosecond);

void BM_LuafindClassesAndQuantifiers(benchmark::State &state) {
    run_calls(state, "luafind_classes", 1, SUBJECT_BYTES);
}
BENCHMARK(BM_LuafindClassesAndQuantifiers)->Unit(benchmark::kMicrosecond);

// 1000 calls per iteration: items per second is calls per second.
void BM_MethodCall(benchmark::State &state) {
    run_calls(state, "method_calls", 1000, 0);
}
BENCHMARK(BM_MethodCall);

void BM_GlobalTableCall(benchmark::State &state) {
    run_calls(state, "global_calls", 1000, 0);
}
BENCHMARK(BM_GlobalTableCall);

// The same with the table lookup of xstring.isempty in every call.
void BM_GlobalTableLookupAndCall(benchmark::State &state) {
    run_calls(state, "global_lookups", 1000, 0);
}
BENCHMARK(BM_GlobalTableLookupAndCall);

}  // namespace
