// Rule-script chunks as a hostile list author writes them: the first byte picks source text or a
// binary chunk (which is refused), the rest is the chunk. A compiled chunk's functions f and g are
// then called with the production budget and a small memory cap. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lua/lua_script.h"

namespace {

void ignore_error(const LuaErrorText *, void *) {}
void ignore_budget(const LuaBudgetReport *, uint32_t, void *) {}
const LuaRunHooks k_hooks = {ignore_error, ignore_budget};

struct CallWork {
    const char *name;
};

int call_body(LuaScript *s, lua_State *, void *data) {
    const char *name = static_cast<CallWork *>(data)->name;
    lua_State *F = s->find_function(name);
    if (F == nullptr) return LUA_SCRIPT_OK;
    lua_pushliteral(F, "subject (text) of a message, 1.2.3.4 <a@b.example>");
    return s->call(1, 1, &k_hooks, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    bool binary = (data[0] & 1) != 0;
    std::string chunk;
    if (binary) chunk = "\x1bLua";  // a binary chunk's signature, so the binary loader is reached
    chunk.append(reinterpret_cast<const char *>(data) + 1, size - 1);
    LuaScript script("FUZ", nullptr, 4096, false);
    if (script.state == nullptr) return 0;
    script.set_memory_limit(static_cast<size_t>(32) << 20);
    script.set_refuse_precompiled(true);
    vq_string source{chunk.data(), chunk.size()};
    vq_bytebuf out{};
    bool ok = script.compile(&source, &k_hooks, nullptr, nullptr, &out);
    if (binary && ok) abort();  // binary chunks are always refused
    vq_buffer_release(&out);
    if (ok) {
        for (const char *name : {"f", "g"}) {
            CallWork work{name};
            script.protect(call_body, &work, &k_hooks, nullptr);
        }
    }
    return 0;
}
