// xstream.scan_line over a 1 MB text of 80-byte lines, from a script.

#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/lua/lua_bench_support.h"
#include "lua/lua_script.h"
#include "lua/lua_xstream.h"
#include "lua/lua_xstring.h"

namespace {

// Times a Lua function that opens a new stream over one shared text and calls scan_line until it
// returns a false value, so each call walks the whole text.
const LuaComponent *const components[] = {&lua_xstring, &lua_xstream, nullptr};

constexpr size_t TEXT_BYTES = 80 * 13108;

// The doubled backslashes leave the line-end escapes for Lua to interpret.
const char *const source =
    "local text = xstring.new(string.rep(string.rep('x', 77) .. '\\r\\n', 13108))\n"
    "function lines() local s = xstream.new(text) local n = 0 "
    "while s:scan_line() do n = n + 1 end return n end\n";

void BM_ScanLine(benchmark::State &state) {
    luabench::run_calls(state, components, source, "lines", 0, static_cast<int64_t>(TEXT_BYTES));
}
BENCHMARK(BM_ScanLine)->Unit(benchmark::kMicrosecond);

}  // namespace
