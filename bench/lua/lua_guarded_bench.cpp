// The guarded string and table functions of script states against the stock library, on the
// short strings ordinary rule work uses: the same loop in a script state and in a plain state.
#include <benchmark/benchmark.h>

#include <string>

#include "lua/lua_script.h"

namespace {

// One round adds 16 for the find, 3 for 'you', 28 for the upper-case copy, 32 for the joined
// table, 7 for the slice and 56 for the repeat: 142, so 100 rounds return 14200. Returning the sum
// puts every result to use.
const char kWork[] = R"lua(
function work(n)
  local s, k = 'Subject: cheap offer for you', 0
  for i = 1, n do
    local a, b = s:find('offer', 1, true)
    local w = s:match('(%w+)$')
    local r = s:gsub('%s', '_')
    local u = s:upper()
    local t = {}
    table.insert(t, w) table.insert(t, r)
    k = k + a + #w + #u + #table.concat(t, ',') + #s:sub(2, 8) + #s:rep(2)
  end
  return k
end
)lua";

// Many rounds per call, so the cost of entering the script is spread thin and the library calls
// dominate.
constexpr int kLoops = 100;

struct CallWork {
    int n;
};

int call_work(LuaScript *s, lua_State *, void *data) {
    lua_State *F = s->find_function("work");
    // The argument goes on the stack of the state that find_function returned, above the function,
    // before call runs with one argument and one result.
    lua_pushinteger(F, static_cast<CallWork *>(data)->n);
    return s->call(1, 1, nullptr, nullptr, nullptr, nullptr);
}

void BM_GuardedLibraryCalls(benchmark::State &state) {
    // This state runs under the largest instruction limit; the plain state below has none.
    LuaScript script("CLF", nullptr, LUA_SCRIPT_MAX_INSTRUCTION_LIMIT, false);
    vq_string source{kWork, sizeof kWork - 1};
    vq_bytebuf out{};
    if (!script.compile(&source, nullptr, nullptr, nullptr, &out)) state.SkipWithError("compile failed");
    vq_buffer_release(&out);
    CallWork work{kLoops};
    for (auto _ : state) {
        int rc = script.protect(call_work, &work, nullptr, nullptr);
        if (rc != LUA_SCRIPT_OK) state.SkipWithError("call failed");
    }
    state.SetItemsProcessed(state.iterations() * kLoops);
}
BENCHMARK(BM_GuardedLibraryCalls);

void BM_StockLibraryCalls(benchmark::State &state) {
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_dostring(L, kWork) != LUA_OK) state.SkipWithError("load failed");
    for (auto _ : state) {
        lua_getglobal(L, "work");
        lua_pushinteger(L, kLoops);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) state.SkipWithError("call failed");
        // lua_pcall leaves exactly one value, the result or the error message, so one pop keeps
        // the stack level either way.
        lua_pop(L, 1);
    }
    state.SetItemsProcessed(state.iterations() * kLoops);
    lua_close(L);
}
BENCHMARK(BM_StockLibraryCalls);

}  // namespace
