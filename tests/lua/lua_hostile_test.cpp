// Hostile rule scripts against the script host with the production budget (4096 instructions) and
// memory cap (256 MiB): every script ends within its budget, none crashes the host, and the next
// call of the same script still works.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lua/lua_script.h"
#include "tests/lua/lua_test_support.h"

namespace {

using luatest::Recorder;

enum class Ends { Ok, Budget, Memory, Error };

struct Outcome {
    int code = -1;
    Recorder rec;
    std::string results;
};

// One call of f(arg) in a compile state of src; then ok() must still answer "fine".
struct Hostile {
    const char *name;
    const char *src;
    Ends ends;
    const char *error = "";  // for Ends::Error: a text the one report contains
    size_t arg_bytes = 0;    // f gets a string of this many 'x' made outside the call
};

const Hostile k_scripts[] = {
    // Library calls that never return to the interpreter, so the count hook never fires.
    {"backtracking find", "function f() return string.find(string.rep('a', 10000), '.-.-.-b') end", Ends::Budget},
    {"backtracking gsub", "function f(s) return s:gsub('.-.-.-b', '') end", Ends::Budget, "", 1 << 20},
    {"rep of empty strings", "function f() return #string.rep('', math.maxinteger) end", Ends::Ok},
    {"rep of an empty separator", "function f() return #string.rep('', math.maxinteger, '') end", Ends::Ok},
    {"move of a huge range", "function f() table.move({}, 1, math.maxinteger - 1, 1, {}) end", Ends::Budget},
    {"insert below a lying length",
     "function f() table.insert(setmetatable({}, {__len = function() return math.maxinteger - 1 end}), 1, 'x') end",
     Ends::Budget},
    {"concat over a lying length",
     "function f() return table.concat(setmetatable({}, {__len = function() return math.maxinteger end})) end",
     Ends::Budget},
    {"unpack of a long range", "function f() return select('#', table.unpack({}, 1, 900000)) end", Ends::Budget},
    // Heavy work per instruction: byte-proportional work is charged.
    {"comparing made strings", "function f() local a = string.rep('x', 64 << 20) local b = a .. '' "
                               "for i = 1, 1000 do local _ = a == b end end",
     Ends::Budget},
    {"doubling by concatenation", "function f() local s = 'x' for i = 1, 26 do s = s .. s end "
                                  "local t = s .. 'y' for i = 1, 1000 do local _ = s == t end end",
     Ends::Budget},
    {"upper of a large argument", "function f(s) for i = 1, 1000 do s:upper() end end", Ends::Budget, "",
     64 << 20},
    {"gsub over a large argument", "function f(s) for i = 1, 1000 do s:gsub('x', 'y') end end", Ends::Budget, "",
     1 << 20},
    {"sub of a large argument", "function f(s) for i = 1, 1000 do local _ = s:sub(2) end end", Ends::Budget, "",
     64 << 20},
    {"sort of a large table", "function f() local t = {} for i = 1, 1000 do t[i] = -i end "
                              "for i = 1, 100 do table.sort(t) end end",
     Ends::Budget},
    // The budget cannot be reset from inside the call.
    {"limit setter in a loop", "function f() while true do t.limit(4096) end end", Ends::Budget},
    // Past the cap: refused before any work, reported as memory.
    {"rep past the cap", "function f() return #string.rep('x', 300 << 20) end", Ends::Memory},
    // Reports are bounded.
    {"long error text", "function f() error(string.rep('e', 2000), 0) end", Ends::Error, "eeee"},
};

std::string ok_function(const std::string &src) {
    return src + "\nfunction ok() return 'fine' end";
}

Outcome call_f(LuaScript &script, size_t arg_bytes) {
    Outcome out;
    std::string arg(arg_bytes, 'x');
    luatest::CallSpec spec;
    spec.function = "f";
    spec.rec = &out.rec;
    if (arg_bytes) spec.push = [&arg](lua_State *L) {
        lua_pushlstring(L, arg.data(), arg.size());
        return 1;
    };
    out.code = luatest::call_global(script, spec);
    out.results = spec.results;
    return out;
}

TEST(LuaHostile, EveryScriptEndsWithinItsBudgetAndTheScriptStaysUsable) {
    for (const Hostile &h : k_scripts) {
        SCOPED_TRACE(h.name);
        LuaScript script("CLF", luatest::test_components, 4096, false);
        Recorder rec;
        vq_bytebuf out{};
        std::string src = ok_function(h.src);
        vq_string source{src.data(), src.size()};
        ASSERT_TRUE(script.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out));
        vq_buffer_release(&out);
        Outcome o = call_f(script, h.arg_bytes);
        switch (h.ends) {
            case Ends::Ok:
                EXPECT_EQ(o.code, LUA_SCRIPT_OK);
                EXPECT_TRUE(o.rec.budgets.empty());
                break;
            case Ends::Budget:
                EXPECT_EQ(o.code, LUA_SCRIPT_RUN_ERROR);
                ASSERT_EQ(o.rec.budgets.size(), 1u);
                EXPECT_EQ(o.rec.budget_limits[0], 4096u);
                EXPECT_TRUE(o.rec.errors.empty()) << o.rec.errors[0];
                break;
            case Ends::Memory:
                EXPECT_EQ(o.code, LUA_SCRIPT_RUN_ERROR);
                ASSERT_EQ(o.rec.errors.size(), 1u);
                EXPECT_EQ(o.rec.errors[0], "not enough memory");
                break;
            case Ends::Error:
                EXPECT_EQ(o.code, LUA_SCRIPT_RUN_ERROR);
                ASSERT_EQ(o.rec.errors.size(), 1u);
                EXPECT_NE(o.rec.errors[0].find(h.error), std::string::npos);
                break;
        }
        EXPECT_EQ(luatest::call_text(script, "ok"), "fine");
    }
}

TEST(LuaHostile, ErrorTextIsCutWithAMarker) {
    LuaScript script("CLF", luatest::test_components, 4096, false);
    Recorder rec;
    vq_bytebuf out{};
    std::string src = "function f() error(string.rep('e', 2000), 0) end\nfunction g() error('short', 0) end";
    vq_string source{src.data(), src.size()};
    ASSERT_TRUE(script.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out));
    vq_buffer_release(&out);
    Outcome o = call_f(script, 0);
    ASSERT_EQ(o.rec.errors.size(), 1u);
    const std::string &text = o.rec.errors[0];
    EXPECT_EQ(text.size(), LUA_SCRIPT_REPORT_MAX);
    EXPECT_EQ(text.substr(text.size() - strlen(LUA_SCRIPT_REPORT_CUT)), LUA_SCRIPT_REPORT_CUT);
    EXPECT_EQ(text.substr(0, 4), "eeee");
    EXPECT_EQ(luatest::call_text(script, "g"), "error: short");
}

// A raised limit applies from the next call, and never past the deployment cap.
TEST(LuaHostile, LimitsApplyFromTheNextCallUnderTheCap) {
    LuaScript script("CLF", luatest::test_components, 4096, false);
    Recorder rec;
    vq_bytebuf out{};
    std::string src =
        "function raise() t.limit(0xFFFFFFFF) local n = 0 for i = 1, 100000 do n = n + 1 end return n end\n"
        "function loop() while true do end end";
    vq_string source{src.data(), src.size()};
    ASSERT_TRUE(script.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out));
    vq_buffer_release(&out);
    luatest::CallSpec spec;
    Recorder r1;
    spec.function = "raise";
    spec.rec = &r1;
    EXPECT_EQ(luatest::call_global(script, spec), LUA_SCRIPT_RUN_ERROR);  // still 4096 for this call
    ASSERT_EQ(r1.budget_limits.size(), 1u);
    EXPECT_EQ(r1.budget_limits[0], 4096u);
    Recorder r2;
    spec.function = "loop";
    spec.rec = &r2;
    EXPECT_EQ(luatest::call_global(script, spec), LUA_SCRIPT_RUN_ERROR);
    ASSERT_EQ(r2.budget_limits.size(), 1u);
    EXPECT_EQ(r2.budget_limits[0], LUA_SCRIPT_MAX_INSTRUCTION_LIMIT);
}

// Scripts that nest native calls, run on a thread with the stack the header asks hosts for.
const char *const k_nesting[] = {
    // Coroutines resumed at the top, then closed in a chain from inside each other's __close: every
    // close starts from the count its coroutine had at its last resume, so Lua's own limit never
    // trips.
    "local cos = {}\nfunction f() for i = 1, 20000 do cos[i] = coroutine.create(function() "
    "local x <close> = setmetatable({}, {__close = function() if cos[i + 1] then coroutine.close(cos[i + 1]) end "
    "end}) coroutine.yield() end) coroutine.resume(cos[i]) end coroutine.close(cos[1]) end",
    // Each __close handler closes another coroutine from inside the close of the last.
    "local function nest() local co = coroutine.create(function() "
    "local x <close> = setmetatable({}, {__close = function() nest() end}) coroutine.yield() end) "
    "coroutine.resume(co) coroutine.close(co) end\n"
    "function f() nest() end",
    "local function nest() local co = coroutine.wrap(function() nest() end) co() end\nfunction f() nest() end",
    "local function nest() coroutine.resume(coroutine.create(nest)) end\nfunction f() nest() end",
    "local function r(s) return (s:gsub('.', r)) end\nfunction f() return r('aaaa') end",
    "local function r() table.sort({3, 2, 1}, function(a, b) r() return a < b end) end\nfunction f() r() end",
};

struct NestingRun {
    const char *src;
    int code = -1;
    std::string later;
};

void *run_nesting(void *p) {
    NestingRun *run = static_cast<NestingRun *>(p);
    LuaScript script("CLF", luatest::test_components, 4096, false);
    script.set_instruction_limit(1000000);  // depth, not the budget, must end these
    Recorder rec;
    vq_bytebuf out{};
    std::string src = ok_function(run->src);
    vq_string source{src.data(), src.size()};
    if (script.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out)) {
        Outcome o = call_f(script, 0);
        run->code = o.code;
        run->later = luatest::call_text(script, "ok");
    }
    vq_buffer_release(&out);
    return nullptr;
}

TEST(LuaHostile, NestedNativeCallsStopBeforeTheStackEnds) {
    for (const char *src : k_nesting) {
        SCOPED_TRACE(src);
        NestingRun run{src};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, LUA_SCRIPT_MIN_THREAD_STACK);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attr, run_nesting, &run), 0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_NE(run.code, -1);
        EXPECT_EQ(run.later, "fine");
    }
}

// A worker whose static globals fill the state to the cap is rebuilt before its next message.
TEST(LuaHostile, AStateLeftFullIsRebuiltBeforeTheNextMessage) {
    Recorder rec;
    vq_bytebuf out{};
    std::string src =
        "keep = {}\nfunction fill() local k = _G.keep for i = 1, 1e9 do k[#k + 1] = string.rep('k', 64) .. i end end\n"
        "function count() return #_G.keep end";
    std::string kept;
    {
        LuaScript compiler("CLF", luatest::test_components, 4096, false);
        vq_string source{src.data(), src.size()};
        ASSERT_TRUE(compiler.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out));
        kept = luatest::bytes_of(out);
        vq_buffer_release(&out);
    }
    LuaScript worker("CLF", luatest::test_components, 4096, false);
    ASSERT_TRUE(worker.load_kept(kept.data(), kept.size()));
    worker.set_memory_limit(worker.memory_in_use() + (static_cast<size_t>(8) << 20));
    worker.set_instruction_limit(LUA_SCRIPT_MAX_INSTRUCTION_LIMIT);
    ASSERT_TRUE(worker.begin_message(nullptr, nullptr));
    EXPECT_EQ(luatest::call_text(worker, "fill"), "error: not enough memory");
    EXPECT_TRUE(worker.rebuild_pending());
    worker.end_message();
    ASSERT_TRUE(worker.begin_message(nullptr, nullptr));
    EXPECT_FALSE(worker.rebuild_pending());
    EXPECT_EQ(luatest::call_text(worker, "count"), "0");
    EXPECT_LT(worker.memory_in_use(), worker.memory_limit / 2);
    worker.end_message();
}

// The extra set-up step runs in every state, the rebuilt one too, with its data.
int g_setups = 0;
void count_setup(lua_State *L, const void *data) {
    if (L != nullptr && data == &g_setups) ++g_setups;
}

TEST(LuaHostile, ARebuiltStateGetsTheExtraSetUpAgain) {
    std::string src = "keep = {}\nfunction fill() local k = _G.keep for i = 1, 1e9 do k[#k + 1] = string.rep('k', 64) .. i end end";
    vq_bytebuf out{};
    std::string kept;
    {
        LuaScript compiler("CLF", luatest::test_components, 4096, false);
        vq_string source{src.data(), src.size()};
        ASSERT_TRUE(compiler.compile(&source, nullptr, nullptr, nullptr, &out));
        kept = luatest::bytes_of(out);
        vq_buffer_release(&out);
    }
    g_setups = 0;
    LuaScript worker("CLF", luatest::test_components, 4096, false, count_setup, &g_setups);
    EXPECT_EQ(g_setups, 1);
    ASSERT_TRUE(worker.load_kept(kept.data(), kept.size()));
    worker.set_memory_limit(worker.memory_in_use() + (static_cast<size_t>(8) << 20));
    worker.set_instruction_limit(LUA_SCRIPT_MAX_INSTRUCTION_LIMIT);
    ASSERT_TRUE(worker.begin_message(nullptr, nullptr));
    EXPECT_EQ(luatest::call_text(worker, "fill"), "error: not enough memory");
    ASSERT_TRUE(worker.rebuild_pending());
    worker.end_message();
    ASSERT_TRUE(worker.begin_message(nullptr, nullptr));
    EXPECT_EQ(g_setups, 2);
    worker.end_message();
}

// A call that hit the cap but left nothing behind keeps its state.
TEST(LuaHostile, AStateThatEmptiesAfterTheCapIsKept) {
    LuaScript script("CLF", luatest::test_components, 4096, false);
    Recorder rec;
    vq_bytebuf out{};
    std::string src = "function fill() local t = {} for i = 1, 1e9 do t[i] = i end end";
    vq_string source{src.data(), src.size()};
    ASSERT_TRUE(script.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out));
    vq_buffer_release(&out);
    script.set_memory_limit(script.memory_in_use() + (static_cast<size_t>(8) << 20));
    script.set_instruction_limit(LUA_SCRIPT_MAX_INSTRUCTION_LIMIT);
    EXPECT_EQ(luatest::call_text(script, "fill"), "error: not enough memory");
    EXPECT_FALSE(script.rebuild_pending());
}

}  // namespace
