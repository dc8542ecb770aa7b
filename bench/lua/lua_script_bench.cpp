// Cost of one message around a script call, and of the budget hook on a 4,000-instruction loop.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "foundation/vq_bytebuf.h"
#include "bench/lua/lua_bench_support.h"
#include "lua/lua_script.h"

namespace {

std::string kept_of(const char *src, uint32_t limit) {
    LuaScript s("CLF", nullptr, limit, false);
    vq_bytebuf out{};
    vq_string source{src, strlen(src)};
    std::string kept;
    if (s.compile(&source, nullptr, nullptr, nullptr, &out)) kept.assign(out.data, out.len);
    vq_buffer_release(&out);
    return kept;
}

using luabench::call_body;
using luabench::CallWork;

const char *const source =
    "function empty() end\n"
    // about 4,000 instructions: three per round of the loop
    "function loop() local n = 0 for i = 1, 1333 do n = n + i end return n end\n"
    "function coloop() return coroutine.wrap(loop)() end\n";

void BM_MessageWithOneEmptyCall(benchmark::State &state) {
    std::string kept = kept_of(source, 4096);
    LuaScript w("CLF", nullptr, 4096, false);
    if (kept.empty() || !w.load_kept(kept.data(), kept.size())) {
        state.SkipWithError("script did not load");
        return;
    }
    CallWork work{"empty", -1};
    for (auto _ : state) {
        w.begin_message(nullptr, nullptr);
        w.protect(call_body, &work, nullptr, nullptr);
        w.end_message();
    }
    if (work.code != LUA_SCRIPT_OK) state.SkipWithError("call failed");
}
BENCHMARK(BM_MessageWithOneEmptyCall)->Unit(benchmark::kMicrosecond);

// Limit 0: no hook at all; 4096: the production hook, due once per 4096 instructions.
void BM_LoopUnderBudget(benchmark::State &state) {
    uint32_t limit = static_cast<uint32_t>(state.range(0));
    std::string kept = kept_of(source, 0);
    LuaScript w("CLF", nullptr, limit, false);
    if (kept.empty() || !w.load_kept(kept.data(), kept.size()) || !w.begin_message(nullptr, nullptr)) {
        state.SkipWithError("script did not load");
        return;
    }
    CallWork work{state.range(1) != 0 ? "coloop" : "loop", -1};
    for (auto _ : state) w.protect(call_body, &work, nullptr, nullptr);
    w.end_message();
    if (work.code != LUA_SCRIPT_OK) state.SkipWithError("call failed");
}
// Second argument 1: the loop runs in a coroutine, where every instruction is counted.
BENCHMARK(BM_LoopUnderBudget)
    ->Args({0, 0})
    ->Args({4096, 0})
    ->Args({0, 1})
    ->Args({1 << 20, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
