#pragma once
// Shared by the script benchmarks: one protected call of a global function without arguments.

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

}  // namespace luabench
