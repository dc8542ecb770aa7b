#pragma once
// Shared by the script benchmarks: one protected call of a global function without arguments, and a
// benchmark loop over such calls in a script compiled from source.

#include <benchmark/benchmark.h>

#include <cstring>

#include "lua/lua_script.h"

namespace luabench {

struct CallWork {
    const char *function;
    int code;
};

// A LuaScriptBody: calls the global function named in CallWork, keeps its result code.
inline int call_body(LuaScript *s, lua_State *, void *data) {
    CallWork *w = static_cast<CallWork *>(data);
    if (s->find_function(w->function) == nullptr) return LUA_SCRIPT_FAILED;
    w->code = s->call(0, 0, nullptr, nullptr, nullptr, nullptr);
    return w->code;
}

// Compiles source (no instruction limit) with the components and calls function once per iteration;
// items and bytes are counted per call (0: not reported).
inline void run_calls(benchmark::State &state, const LuaComponent *const *components, const char *source,
                      const char *function, int64_t items, int64_t bytes) {
    LuaScript s("CLF", components, 0, false);
    vq_bytebuf out{};
    vq_string src{source, strlen(source)};
    bool ok = s.compile(&src, nullptr, nullptr, nullptr, &out);
    vq_buffer_release(&out);
    if (!ok) {
        state.SkipWithError("script did not load");
        return;
    }
    CallWork work{function, -1};
    for (auto _ : state) s.protect(call_body, &work, nullptr, nullptr);
    if (work.code != LUA_SCRIPT_OK) state.SkipWithError("call failed");
    if (items != 0) state.SetItemsProcessed(state.iterations() * items);
    if (bytes != 0) state.SetBytesProcessed(state.iterations() * bytes);
}

}  // namespace luabench
