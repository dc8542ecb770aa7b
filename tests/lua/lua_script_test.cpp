/*
 * Drives LuaScript from C++ and checks what reaches the host: result codes, hook reports, kept
 * bytecode, and how long globals live. A test usually compiles source in a Compiled, whose hooks
 * write into a Recorder, and then either calls functions on that same state or loads the kept
 * bytecode into a Worker. Script calls on a Worker need begin_message first and end_message
 * afterwards, while a Compiled takes calls with no message open. Expected instruction counts rest
 * on the 4096 limit that both helpers use by default. The development tests at the end also share
 * environment variables, which are process-wide.
 */
#include "lua/lua_script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/lua/lua_test_support.h"

namespace {

using luatest::call_text;
using luatest::Recorder;

// Each copy ends with a newline, so n copies of a one-instruction statement give n lines and n
// instructions. The exact budget and timing tests depend on that one-to-one count.
std::string repeat_statement(const char *statement, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += statement;
        s += '\n';
    }
    return s;
}

// A compile state that ran src; the script stays usable for calls outside a message.
struct Compiled {
    LuaScript script;
    Recorder rec;
    // Starts zeroed, so a compile that fails before writing bytecode leaves len at 0 and the
    // destructor still has a valid empty buffer to release.
    vq_bytebuf out{};
    bool ok = false;

    // The flag and the limit come in the opposite order to LuaScript's own constructor, so take
    // care when passing both.
    explicit Compiled(const std::string &src, bool development = false, uint32_t limit = 4096)
        : script("CLF", luatest::test_components, limit, development) {
        vq_string source{src.data(), src.size()};
        // compile also runs the top level of the chunk, so ok is false after a syntax error, an
        // error during that run, or a budget stop. Tests tell these apart by looking in rec and
        // out.
        ok = script.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out);
    }
    ~Compiled() { vq_buffer_release(&out); }
    // Copies the bytes out, so the result may outlive this object and the buffer it releases.
    std::string kept() const { return luatest::bytes_of(out); }
};

// A worker loaded from the kept bytecode of src.
struct Worker {
    LuaScript script;
    bool ok = false;

    // The limit is fixed at 4096 whatever the source was compiled with, and no Recorder is
    // attached, so a failed load shows only in ok.
    explicit Worker(const std::string &kept, bool development = false)
        : script("CLF", luatest::test_components, 4096, development) {
        ok = script.load_kept(kept.data(), kept.size());
    }
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void; after a failure the
// caller still gets whatever bytes were kept. The error list is tested for empty first because a
// budget stop fails the compile without adding to it.
std::string kept_of(const std::string &src) {
    Compiled c(src);
    EXPECT_TRUE(c.ok) << (c.rec.errors.empty() ? "" : c.rec.errors.back());
    return c.kept();
}

// ---- compile ----

TEST(LuaScriptCompile, SyntaxErrorReachesSlotZeroOnly) {
    // The parser fails at the second '=', so nothing runs: there is no budget report and no
    // bytecode to keep.
    Compiled c("x = = 1");
    EXPECT_FALSE(c.ok);
    ASSERT_EQ(c.rec.errors.size(), 1u);
    // The name given to the LuaScript constructor appears here as the chunk name, followed by the
    // line.
    EXPECT_EQ(c.rec.errors[0], "[string \"CLF\"]:1: unexpected symbol near '='");
    EXPECT_TRUE(c.rec.budgets.empty());
    EXPECT_EQ(c.out.len, 0u);
}

TEST(LuaScriptCompile, InitialisationErrorReachesSlotZero) {
    Compiled c("local a = 1\nerror('init failed')");
    EXPECT_FALSE(c.ok);
    ASSERT_EQ(c.rec.errors.size(), 1u);
    EXPECT_EQ(c.rec.errors[0], "[string \"CLF\"]:2: init failed");
    // the bytecode was kept before the run
    EXPECT_GT(c.out.len, 0u);
}

TEST(LuaScriptCompile, NonTextErrorValueHasNoText) {
    Compiled c("error({})");
    EXPECT_FALSE(c.ok);
    ASSERT_EQ(c.rec.errors.size(), 1u);
    EXPECT_EQ(c.rec.errors[0], "<none>");
}

TEST(LuaScriptCompile, InfiniteLoopStopsAtTheBudget) {
    Compiled c("local n = 0\nwhile true do n = n + 1 end");
    EXPECT_FALSE(c.ok);
    // A budget stop goes to its own hook and must not show up as an ordinary error as well.
    EXPECT_TRUE(c.rec.errors.empty());
    ASSERT_EQ(c.rec.budgets.size(), 1u);
    EXPECT_EQ(c.rec.budgets[0].limit, 4096u);
    // The loop sits on the second line of the source, and the unstripped compile state still knows
    // its lines.
    EXPECT_EQ(c.rec.budgets[0].line, 2u);
    EXPECT_EQ(c.rec.budget_limits[0], 4096u);
}

// Each "x = 1" is one instruction, the chunk's return another; the hook fires before the 4096th.
TEST(LuaScriptCompile, PlainCodeStopsAfterExactly4096Instructions) {
    // 4094 stores and the return make 4095 instructions, one short of the hook. With 4095 stores
    // the return becomes the 4096th, so the run stops just before finishing.
    Compiled fits(repeat_statement("x = 1", 4094));
    EXPECT_TRUE(fits.ok);
    EXPECT_TRUE(fits.rec.budgets.empty());
    Compiled over(repeat_statement("x = 1", 4095));
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.rec.budgets.size(), 1u);
}

TEST(LuaScriptCompile, KeptBytecodeEqualsLuacStripped) {
    // The source mixes a comment, locals, upvalues, a nested function, a float and a string with a
    // line break, so that the byte comparison covers several kinds of constant and debug data.
    const std::string src =
        "-- comment\nlocal t = {1, 2, 'three', 4.5}\nfunction chipotle_end(a)\n  local s = 0\n"
        "  for i, v in ipairs(t) do if type(v) == 'number' then s = s + v end end\n  return s, "
        "[[long\nstring]]\n"
        "end\nstatic = chipotle_end(nil)\n";
    Compiled c(src);
    ASSERT_TRUE(c.ok);
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/luac_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/script.lua";
    std::string out = std::string(dir) + "/script.out";
    {
        // The inner block closes the stream, which flushes the file before luac reads it.
        std::ofstream f(in, std::ios::binary);
        f << src;
    }
    // The -s switch drops debug data, including the source name, so the temporary path cannot make
    // the output differ from a chunk named CLF.
    std::string cmd = "luac5.4 -s -o '" + out + "' '" + in + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "luac5.4 (Debian package lua5.4) is needed: " << cmd;
    std::ifstream f(out, std::ios::binary);
    std::stringstream luac;
    luac << f.rdbuf();
    EXPECT_EQ(c.kept(), luac.str());
    // rmdir only removes an empty directory, so both files must go first.
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir);
}

TEST(LuaScriptCompile, PrecompiledChunksAreAcceptedUnlessRefused) {
    std::string kept = kept_of("function f() return 'from bytecode' end");
    {
        LuaScript s("CLF", luatest::test_components, 4096, false);
        Recorder rec;
        vq_bytebuf out{};
        vq_string source{kept.data(), kept.size()};
        EXPECT_TRUE(s.compile(&source, &luatest::run_hooks, nullptr, &rec, &out));
        // Dumping an already stripped chunk again gives the same bytes, so kept bytecode can be
        // fed back through compile unchanged.
        EXPECT_EQ(luatest::bytes_of(out), kept);
        vq_buffer_release(&out);
        EXPECT_EQ(call_text(s, "f"), "from bytecode");
    }
    {
        LuaScript s("CLF", luatest::test_components, 4096, false);
        // Has to be set before compile, which is where the mode is applied.
        s.set_refuse_precompiled(true);
        Recorder rec;
        vq_bytebuf out{};
        vq_string source{kept.data(), kept.size()};
        EXPECT_FALSE(s.compile(&source, &luatest::run_hooks, nullptr, &rec, &out));
        vq_buffer_release(&out);
        ASSERT_EQ(rec.errors.size(), 1u);
        // This is Lua's own wording for a binary chunk offered to a text-only load.
        EXPECT_EQ(rec.errors[0], "attempt to load a binary chunk (mode is 't')");
    }
    {
        // a worker's own kept bytecode always loads
        LuaScript w("CLF", luatest::test_components, 4096, false);
        w.set_refuse_precompiled(true);
        ASSERT_TRUE(w.load_kept(kept.data(), kept.size()));
        ASSERT_TRUE(w.begin_message(nullptr, nullptr));
        EXPECT_EQ(call_text(w, "f"), "from bytecode");
        w.end_message();
    }
}

// ---- workers and messages ----

TEST(LuaScriptWorker, LoadRefusesWhatItCannotRun) {
    LuaScript w("CLF", luatest::test_components, 4096, false);
    // Begins with the signature of a Lua binary chunk, so it gets past the first check and has to
    // be refused for what follows. The size leaves out the terminating zero.
    const char junk[] = "\x1bLua garbage";
    EXPECT_FALSE(w.load_kept(junk, sizeof junk - 1));
    // A state whose load failed cannot open a message either.
    EXPECT_FALSE(w.begin_message(nullptr, nullptr));
    // a state loads one chunk, once
    std::string kept = kept_of("function f() end");
    // Here the first load succeeds, and it is that success which bars both a second load and a
    // later compile on the same state.
    LuaScript w2("CLF", luatest::test_components, 4096, false);
    ASSERT_TRUE(w2.load_kept(kept.data(), kept.size()));
    EXPECT_FALSE(w2.load_kept(kept.data(), kept.size()));
    vq_bytebuf out{};
    vq_string source{kept.data(), kept.size()};
    EXPECT_FALSE(w2.compile(&source, nullptr, nullptr, nullptr, &out));
    vq_buffer_release(&out);
}

TEST(LuaScriptWorker, InitialisationFailureInTheWorkerFailsTheLoad) {
    // compiled with a larger limit, the worker's default budget is too small for it
    Compiled c("local n = 0 for i = 1, 5000 do n = n + 1 end", false, 100000);
    ASSERT_TRUE(c.ok);
    // Each of the 5000 rounds takes at least an addition and a loop step, so the chunk needs over
    // 10000 instructions. That fits the 100000 used for compiling but not the 4096 of a Worker,
    // which runs the top level again on load.
    Worker w(c.kept());
    EXPECT_FALSE(w.ok);
    EXPECT_FALSE(w.script.begin_message(nullptr, nullptr));
}

TEST(LuaScriptWorker, MessageGlobalsLastForTheirMessageOnly) {
    // A plain assignment inside a message is kept apart from the static globals, while a write
    // through _G reaches the static table and stays. probe shows both sides: rawget on _G does not
    // find seen even while the message can read it.
    std::string kept = kept_of(
        "counter = 0\n"
        "function chipotle_entity_headers() seen = 'yes' counter = counter + 1 _G.static_set = true end\n"
        "function chipotle_end() return seen end\n"
        "function probe() return seen, counter, static_set, rawget(_G, 'seen') end\n"
        "function define() function later() return 'defined in a message' end end\n");
    Worker w(kept);
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    EXPECT_EQ(call_text(w.script, "chipotle_entity_headers"), "");
    EXPECT_EQ(call_text(w.script, "chipotle_end"), "yes");
    // counter was read as the static 0 and written as 1 for this message only.
    EXPECT_EQ(call_text(w.script, "probe"), "yes, 1, true, nil");
    EXPECT_EQ(call_text(w.script, "define"), "");
    // A function defined during a message can be called by name like any other until that message
    // ends.
    EXPECT_EQ(call_text(w.script, "later"), "defined in a message");
    w.script.end_message();
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    EXPECT_EQ(call_text(w.script, "chipotle_end"), "nil");
    // The message's values are gone: seen is nil and counter is back to the static 0. static_set
    // survives because it was written through _G.
    EXPECT_EQ(call_text(w.script, "probe"), "nil, 0, true, nil");
    EXPECT_EQ(call_text(w.script, "later"), "missing");
    EXPECT_EQ(call_text(w.script, "chipotle_entity_headers"), "");
    // The count starts from 0 again, so it is 1 and not 2 after the second call in total.
    EXPECT_EQ(call_text(w.script, "probe"), "yes, 1, true, nil");
    w.script.end_message();
}

// A global stored through the registry's globals entry belongs to the message.
TEST(LuaScriptWorker, GlobalsSetByTheHostBelongToTheMessage) {
    Worker w(kept_of("function get() return host_value end"));
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    // The body stores the global with lua_setglobal, as host code would, with no script function
    // involved. protect hands back the body's own return value, here 0.
    int rc = w.script.protect(
        [](LuaScript *, lua_State *L, void *) -> int {
            lua_pushliteral(L, "set by the host");
            lua_setglobal(L, "host_value");
            return 0;
        },
        nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(call_text(w.script, "get"), "set by the host");
    w.script.end_message();
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    // The value went with the message, just like one that a script assigns.
    EXPECT_EQ(call_text(w.script, "get"), "nil");
    w.script.end_message();
}

TEST(LuaScriptWorker, FindFunctionOfANonFunctionLeavesOnlyTheHandler) {
    Worker w(kept_of("tbl = {} num = 3 function fn() end"));
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    int rc = w.script.protect(
        [](LuaScript *s, lua_State *L, void *) -> int {
            // The body starts with one value on the stack, a C function that serves as the message
            // handler. Later calls rely on it staying at index 1.
            EXPECT_EQ(lua_gettop(L), 1);
            EXPECT_EQ(lua_tocfunction(L, 1) != nullptr, true);
            // A global that exists but is no function gives null, and its value must be popped
            // again, or the stack would grow with each failed lookup.
            EXPECT_EQ(s->find_function("tbl"), nullptr);
            EXPECT_EQ(lua_gettop(L), 1);
            EXPECT_EQ(s->find_function("num"), nullptr);
            EXPECT_EQ(s->find_function("absent"), nullptr);
            EXPECT_EQ(lua_gettop(L), 1);
            // On success the function is left on top of the handler and the returned pointer is
            // the thread to push arguments on.
            EXPECT_EQ(s->find_function("fn"), L);
            EXPECT_EQ(lua_gettop(L), 2);
            EXPECT_EQ(s->call(0, 0, nullptr, nullptr, nullptr, nullptr), LUA_SCRIPT_OK);
            // The call takes the function off the stack and leaves the handler for the next
            // lookup.
            EXPECT_EQ(lua_gettop(L), 1);
            return 7;
        },
        nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, 7);
    w.script.end_message();
}

TEST(LuaScriptWorker, CallsOutsideProtectAreRefused) {
    Worker w(kept_of("function fn() end"));
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    // Lua aborts the process when an error is raised with no protected call around it, so
    // find_function and call both have to be refused here.
    EXPECT_EQ(w.script.find_function("fn"), nullptr);
    EXPECT_EQ(w.script.call(0, 0, nullptr, nullptr, nullptr, nullptr), LUA_SCRIPT_FAILED);
    EXPECT_FALSE(w.script.begin_message(nullptr, nullptr));  // one message at a time
    w.script.end_message();
    w.script.end_message();  // a second end does nothing
    // With the message over there is no thread to run on, so the null body must never be reached.
    EXPECT_EQ(w.script.protect(nullptr, nullptr, nullptr, nullptr), LUA_SCRIPT_FAILED);
}

TEST(LuaScriptWorker, ArgumentsAndResults) {
    Worker w(kept_of("function add(a, b) return a + b, type(b) end"));
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    Recorder rec;
    luatest::CallSpec spec;
    spec.function = "add";
    spec.rec = &rec;
    // The callback must return how many arguments it pushed, since that number tells the call
    // where the function lies on the stack.
    spec.push = [](lua_State *L) {
        lua_pushinteger(L, 40);
        lua_pushinteger(L, 2);
        return 2;
    };
    EXPECT_EQ(luatest::call_global(w.script, spec), LUA_SCRIPT_OK);
    EXPECT_EQ(spec.results, "42, number");
    w.script.end_message();
}

// ---- result codes ----

TEST(LuaScriptCall, RunTimeErrorIsCodeThreeWithItsPosition) {
    // Level 0 in g tells error to add no position, whereas f uses the default level and gets its
    // line.
    Compiled c("function f()\n  error('boom')\nend\nfunction g() error('no position', 0) end");
    ASSERT_TRUE(c.ok);
    Recorder rec;
    luatest::CallSpec spec;
    spec.function = "f";
    spec.rec = &rec;
    EXPECT_EQ(luatest::call_global(c.script, spec), LUA_SCRIPT_RUN_ERROR);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], "[string \"CLF\"]:2: boom");
    EXPECT_EQ(call_text(c.script, "g"), "error: no position");
    // in a worker the stripped chunk has no position to add
    Worker w(c.kept());
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    // The same function as above now gives bare text, because the kept bytecode holds no line
    // data.
    EXPECT_EQ(call_text(w.script, "f"), "error: boom");
    w.script.end_message();
}

TEST(LuaScriptCall, StopTokenIsCodeOneWithTheSamePointer) {
    // In all but the first function the stop is raised where Lua would normally swallow it: under
    // pcall, in a coroutine, or under a handler that replaces the value. None of them may get as
    // far as its own return.
    Compiled c(
        "function direct() t.stop() end\n"
        "function caught() pcall(t.stop) return 'went on' end\n"
        "function caught_twice() for i = 1, 3 do pcall(t.stop) end x = 1 end\n"
        "function in_coroutine() coroutine.resume(coroutine.create(t.stop)) return 'went on' end\n"
        "function in_handler() xpcall(t.stop, function(e) return 'handled' end) return 'went on' end\n");
    ASSERT_TRUE(c.ok);
    for (const char *fn : {"direct", "caught", "caught_twice", "in_coroutine", "in_handler"}) {
        Recorder rec;
        luatest::CallSpec spec;
        spec.function = fn;
        spec.rec = &rec;
        EXPECT_EQ(luatest::call_global(c.script, spec), LUA_SCRIPT_STOPPED) << fn;
        // The token is compared by address, so the host can tell which stop it raised.
        EXPECT_EQ(spec.token, &luatest::stop_token_target) << fn;
        // A stop is the host's own decision and is reported neither as an error nor as a budget
        // stop.
        EXPECT_TRUE(rec.errors.empty()) << fn;
        EXPECT_TRUE(rec.budgets.empty()) << fn;
    }
    // the next call starts afresh
    EXPECT_EQ(call_text(c.script, "caught"), "stopped");
}

// A run hook that wants the script stopped (the engine's signature hook halting the analysis).
TEST(LuaScriptCall, RunHooksMayStopTheScript) {
    Compiled c(
        "function err() error('reported') end\n"
        "function loop() while true do end end\n"
        "function caught() pcall(error, 'x') return 'went on' end\n"
        "function huge() return #string.rep('x', 300 * 1024 * 1024) end\n");
    ASSERT_TRUE(c.ok);
    for (const char *fn : {"err", "loop", "huge"}) {
        Recorder rec;
        // With both fields set, the recorder's hooks raise this token on the script while they are
        // handling a report.
        rec.script = &c.script;
        rec.raise_token = &luatest::stop_token_target;
        luatest::CallSpec spec;
        spec.function = fn;
        spec.rec = &rec;
        EXPECT_EQ(luatest::call_global(c.script, spec), LUA_SCRIPT_STOPPED) << fn;
        EXPECT_EQ(spec.token, &luatest::stop_token_target) << fn;
        // err and huge report through the error hook and loop through the budget hook, so the sum
        // is 1 in each case even though the call ends as stopped.
        EXPECT_EQ(rec.errors.size() + rec.budgets.size(), 1u) << fn;
    }
    // errors a script catches reach no hook
    Recorder rec;
    rec.script = &c.script;
    rec.raise_token = &luatest::stop_token_target;
    luatest::CallSpec spec;
    spec.function = "caught";
    spec.rec = &rec;
    EXPECT_EQ(luatest::call_global(c.script, spec), LUA_SCRIPT_OK);
    // The stop was armed here too, but pcall caught the error before any hook ran.
    EXPECT_EQ(spec.results, "went on");
    // outside any hook and run there is nothing to stop
    EXPECT_EQ(c.script.raise(&luatest::stop_token_target), 0);
}

TEST(LuaScriptWorker, EndMessageWaitsForTheProtectedRun) {
    Worker w(kept_of("function f() return t.in_message() end"));
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    int rc = w.script.protect(
        [](LuaScript *s, lua_State *, void *) -> int {
            // Ending the message here would take away the thread that the running body stands on,
            // so the call has to leave it in place.
            s->end_message();
            return s->thread != nullptr ? 0 : 1;
        },
        nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, 0);
    // The earlier end_message is not carried out later either: the message is still open after
    // protect returns and needs its own end.
    EXPECT_EQ(call_text(w.script, "f"), "true");
    w.script.end_message();
    EXPECT_EQ(w.script.thread, nullptr);
}

TEST(LuaScriptCall, FailuresOutsideTheCallAreFive) {
    Worker w(kept_of("function f() end"));
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    int rc = w.script.protect(
        [](LuaScript *, lua_State *L, void *) -> int { return luaL_error(L, "raised by the host"); }, nullptr,
        nullptr, nullptr);
    // An error raised by the host's body itself, and not inside call, is a failure of the run and
    // not a script error.
    EXPECT_EQ(rc, LUA_SCRIPT_FAILED);
    // The same holds for a stop token: raised outside call it gives the failure code, not
    // LUA_SCRIPT_STOPPED.
    rc = w.script.protect(
        [](LuaScript *s, lua_State *L, void *) -> int { return s->raise(L, &luatest::stop_token_target); },
        nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, LUA_SCRIPT_FAILED);
    // and the script still runs
    EXPECT_EQ(call_text(w.script, "f"), "");
    w.script.end_message();
}

// ---- the instruction budget cannot be escaped ----

struct StopCase {
    // Only labels failures; body is the text placed inside function f.
    const char *name;
    const char *body;
};

TEST(LuaScriptBudget, EveryEscapeStopsWithOneReport) {
    // The cases fall into groups: catching the stop and going on, spreading work over many
    // coroutines, looping inside a __close handler that runs while the stack unwinds, and looping
    // in a callback reached through sort, gsub or a metamethod.
    const StopCase cases[] = {
        {"loop", "while true do end"},
        {"pcall", "pcall(function() while true do end end) while true do end"},
        {"pcall_loop", "while true do pcall(function() while true do end end) end"},
        {"pcall_error", "while true do pcall(error, 'x') end"},
        {"xpcall_handler", "xpcall(function() while true do end end, function() while true do end end)"},
        {"xpcall_loop",
         "while true do xpcall(function() while true do end end, function(e) return e end) end"},
        {"coroutine", "local co = coroutine.create(function() while true do end end) coroutine.resume(co)"},
        {"coroutine_loop",
         "while true do coroutine.resume(coroutine.create(function() for i = 1, 100 do end end)) end"},
        {"wrap_pcall", "while true do pcall(coroutine.wrap(function() while true do end end)) end"},
        {"nested",
         "local function spawn(d) return coroutine.wrap(function() while true do if d < 100 then "
         "pcall(spawn(d + 1)) end end end) end spawn(0)()"},
        {"tree",
         "local function spawn(d) return coroutine.wrap(function() for i = 1, 3 do if d < 30 then "
         "pcall(spawn(d + 1)) end end end) end while true do pcall(spawn(0)) end"},
        {"yield_loop",
         "local co = coroutine.wrap(function() while true do coroutine.yield() end end) while true do co() "
         "end"},
        {"close_in_dead_wrap",
         "local w = coroutine.wrap(function() local x <close> = setmetatable({}, {__close = function() "
         "while true do end end}) while true do end end) w()"},
        {"close_in_dead_coroutine",
         "local co = coroutine.create(function() local x <close> = setmetatable({}, {__close = function() "
         "while true do end end}) while true do end end) coroutine.resume(co) coroutine.close(co)"},
        {"close_on_unwind",
         "local x <close> = setmetatable({}, {__close = function() while true do end end}) while true do "
         "end"},
        {"sort_comparator", "local t = {3, 2, 1, 4} table.sort(t, function(a, b) while true do end end)"},
        {"gsub_callback", "string.gsub('aaaa', 'a', function() while true do end end)"},
        {"index_metamethod",
         "local t = setmetatable({}, {__index = function() while true do end end}) return t.x"},
    };
    for (const StopCase &c : cases) {
        // Wrapping the body in a function keeps the top level cheap, so the compile succeeds and
        // the loop first runs in the call that has its own recorder.
        std::string src = std::string("function f() ") + c.body + " end";
        Compiled script(src);
        ASSERT_TRUE(script.ok) << c.name;
        Recorder rec;
        luatest::CallSpec spec;
        spec.function = "f";
        spec.rec = &rec;
        EXPECT_EQ(luatest::call_global(script.script, spec), LUA_SCRIPT_RUN_ERROR) << c.name;
        // Exactly one report is wanted, even where the script catches the stop and runs into the
        // limit again.
        EXPECT_EQ(rec.budgets.size(), 1u) << c.name;
        EXPECT_TRUE(rec.errors.empty()) << c.name << ": " << (rec.errors.empty() ? "" : rec.errors[0]);
    }
}

// Coroutines draw on the call's budget: a call that runs them executes at most twice the limit.
TEST(LuaScriptBudget, CoroutineWorkCountsInstructionByInstruction) {
    // rounds is a global so that count can still read it after f has been stopped.
    Compiled c(
        "function f() rounds = 0 local co = coroutine.wrap(function() while true do for i = 1, 100 do end "
        "coroutine.yield() end end) while true do rounds = rounds + 1 co() end end\n"
        "function count() return rounds end");
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(call_text(c.script, "f"), "code 3");
    // a round is over 200 instructions in the coroutine and a few in the caller
    int rounds = std::stoi(call_text(c.script, "count"));
    // Integer division makes the bounds 18 and 40. If only the caller's few instructions per round
    // were counted, the loop would run for hundreds of rounds and break the upper one.
    EXPECT_GE(rounds, 4096 / 220);
    EXPECT_LE(rounds, 2 * 4096 / 200);
}

TEST(LuaScriptBudget, CoroutinesShareTheBudget) {
    Compiled c(
        "function f() n = 0 local co = coroutine.wrap(function() while true do n = n + 1 coroutine.yield() "
        "end end) "
        "while true do co() end end\n"
        "function count() return n end");
    ASSERT_TRUE(c.ok);
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the result does not begin with "error".
    EXPECT_EQ(call_text(c.script, "f").rfind("error", 0), std::string::npos);
    std::string n = call_text(c.script, "count");
    // each round takes at least 8 instructions in the two threads together
    EXPECT_GT(std::stoi(n), 0);
    // The bound is 1024 rounds; a coroutine that got a new budget at each resume would let the
    // loop go far beyond it.
    EXPECT_LT(std::stoi(n), 2 * 4096 / 8);
}

TEST(LuaScriptBudget, KilledCoroutineKeptForALaterCallIsNeverClosed) {
    // kill leaves a dead coroutine in a global with a pending __close handler that loops for ever.
    Compiled c(
        "function kill() co = coroutine.create(function() local x <close> = setmetatable({}, {__close = "
        "function() while true do end end}) while true do end end) coroutine.resume(co) end\n"
        "function later() local ok, e = coroutine.close(co) return coroutine.status(co), ok, e end\n"
        "function normal() local closed = 0 local c2 = coroutine.create(function() local x <close> = "
        "setmetatable({}, {__close = function() closed = closed + 1 end}) error('e', 0) end) "
        "coroutine.resume(c2) local ok, e = coroutine.close(c2) return closed, ok, e end");
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(call_text(c.script, "kill"), "code 3");
    // Had close run the pending handler, this call would end in "code 3". Instead it returns at
    // once with false and the value true, and does so again the second time.
    EXPECT_EQ(call_text(c.script, "later"), "dead, false, true");
    EXPECT_EQ(call_text(c.script, "later"), "dead, false, true");
    // coroutines that die of an ordinary error still close their variables
    EXPECT_EQ(call_text(c.script, "normal"), "1, false, e");
}

TEST(LuaScriptBudget, ScriptsCanChangeTheLimitForLaterCalls) {
    Compiled c(
        "function lower() t.limit(100) end\nfunction loop() while true do end end\n"
        "function work() local n = 0 for i = 1, 1000 do n = n + i end return n end");
    ASSERT_TRUE(c.ok);
    // The sum of 1 to 1000 takes somewhat over 2000 instructions, which fits 4096 but not the 100
    // set next.
    EXPECT_EQ(call_text(c.script, "work"), "500500");
    EXPECT_EQ(call_text(c.script, "lower"), "");
    EXPECT_EQ(c.script.get_instruction_limit(), 100u);
    Recorder rec;
    luatest::CallSpec spec;
    spec.function = "loop";
    spec.rec = &rec;
    EXPECT_EQ(luatest::call_global(c.script, spec), LUA_SCRIPT_RUN_ERROR);
    ASSERT_EQ(rec.budgets.size(), 1u);
    EXPECT_EQ(rec.budgets[0].limit, 100u);
    EXPECT_EQ(call_text(c.script, "work"), "code 3");
    // Zero lifts the limit altogether, so the same function finishes again.
    c.script.set_instruction_limit(0);
    EXPECT_EQ(call_text(c.script, "work"), "500500");
}

TEST(LuaScriptBudget, BudgetLineIsAllOnesInStrippedCode) {
    Worker w(kept_of("function f()\n while true do end\nend"));
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    Recorder rec;
    luatest::CallSpec spec;
    spec.function = "f";
    spec.rec = &rec;
    EXPECT_EQ(luatest::call_global(w.script, spec), LUA_SCRIPT_RUN_ERROR);
    ASSERT_EQ(rec.budgets.size(), 1u);
    // Lua gives -1 as the current line when a chunk has no line data, and as an unsigned 32-bit
    // number that is UINT32_MAX.
    EXPECT_EQ(rec.budgets[0].line, UINT32_MAX);
    // the next call gets a fresh budget
    EXPECT_EQ(call_text(w.script, "f"), "code 3");
    w.script.end_message();
}

// ---- memory ----

TEST(LuaScriptMemory, RefusalByTheCapIsARunError) {
    Compiled c(
        "function huge() local s = string.rep('x', 300 * 1024 * 1024) return #s end\n"
        "function fill() local t = {} for i = 1, 1e9 do t[i] = i end end\n"
        "function small() return #string.rep('y', 1000) end");
    ASSERT_TRUE(c.ok);
    Recorder rec;
    luatest::CallSpec spec;
    spec.function = "huge";
    spec.rec = &rec;
    EXPECT_EQ(luatest::call_global(c.script, spec), LUA_SCRIPT_RUN_ERROR);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], "not enough memory");
    // The 300 MiB request is refused before anything is allocated, so usage stays under 16 MiB.
    EXPECT_LT(c.script.memory_in_use(), static_cast<size_t>(16) << 20);
    // a script that fills its state up to the cap
    c.script.set_instruction_limit(0);
    // Leaves 4 MiB of room above what the state already holds, so the growing table soon meets the
    // cap.
    c.script.set_memory_limit(c.script.memory_in_use() + (static_cast<size_t>(4) << 20));
    EXPECT_EQ(call_text(c.script, "fill"), "error: not enough memory");
    EXPECT_LE(c.script.memory_in_use(), c.script.memory_limit);
    // The refusal must leave the state usable, with room for an ordinary small string.
    EXPECT_EQ(call_text(c.script, "small"), "1000");
}

TEST(LuaScriptMemory, CapRefusalOutsideTheCallIsReported) {
    Worker w(kept_of("function f() end"));
    ASSERT_TRUE(w.ok);
    ASSERT_TRUE(w.script.begin_message(nullptr, nullptr));
    Recorder rec;
    // Only 4096 bytes of room are left, so the 1 MiB string pushed by the body must be refused.
    w.script.set_memory_limit(w.script.memory_in_use() + 4096);
    int rc = w.script.protect(
        [](LuaScript *, lua_State *L, void *) -> int {
            std::string big(1 << 20, 'z');
            lua_pushlstring(L, big.data(), big.size());
            return 0;
        },
        nullptr, &luatest::run_hooks, &rec);
    // Unlike other errors raised in the host's body, a refusal by the cap counts as a run error
    // and reaches the error hook.
    EXPECT_EQ(rc, LUA_SCRIPT_RUN_ERROR);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], "not enough memory");
    // Zero removes the cap, and the script works again.
    w.script.set_memory_limit(0);
    EXPECT_EQ(call_text(w.script, "f"), "");
    w.script.end_message();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// 64 TiB cannot be had: the allocator itself fails, which no cap caused.
int alloc_huge(lua_State *L) {
    lua_newuserdatauv(L, static_cast<size_t>(1) << 46, 0);
    return 1;
}

TEST(LuaScriptMemory, RealExhaustionIsCodeFour) {
    Compiled c("function f() return huge() end");
    ASSERT_TRUE(c.ok);
    // With no cap set, a refusal can only come from the allocator itself.
    c.script.set_memory_limit(0);
    int rc = c.script.protect(
        [](LuaScript *, lua_State *L, void *) -> int {
            // Registered from a protected body because setting a global may itself raise an error.
            lua_pushcfunction(L, alloc_huge);
            lua_setglobal(L, "huge");
            return 0;
        },
        nullptr, nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    Recorder rec;
    luatest::CallSpec spec;
    spec.function = "f";
    spec.rec = &rec;
    // Real exhaustion has its own code and reaches no hook, whereas a refusal by the cap is a
    // reported run error.
    EXPECT_EQ(luatest::call_global(c.script, spec), LUA_SCRIPT_MEMORY);
    EXPECT_TRUE(rec.errors.empty());
    rc = c.script.protect(
        [](LuaScript *, lua_State *L, void *) -> int {
            alloc_huge(L);
            return 0;
        },
        nullptr, &luatest::run_hooks, &rec);
    // The code is the same when the host's body runs out of memory, even though hooks were passed
    // this time.
    EXPECT_EQ(rc, LUA_SCRIPT_MEMORY);
    EXPECT_TRUE(rec.errors.empty());
}
#endif

// ---- messages and development mode ----

TEST(LuaScriptMessages, PostMessagesReachScriptHookZero) {
    Compiled c("function f() return t.echo('hello') end");
    ASSERT_TRUE(c.ok);
    Recorder rec;
    luatest::CallSpec spec;
    spec.function = "f";
    spec.rec = &rec;
    EXPECT_EQ(luatest::call_global(c.script, spec), LUA_SCRIPT_OK);
    // The script sees the outcome of posting as a boolean, while the text goes to the host's hook.
    EXPECT_EQ(spec.results, "true");
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0], "hello");
    EXPECT_FALSE(c.script.post_messages(nullptr, 0));  // no hooks outside a call
}

class LuaScriptDevelopment : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the profile path is in the environment
    // before any development script is built.
    static void SetUpTestSuite() {
        static char dir[] = "/tmp/luaprof_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/profile.txt";
        setenv("LUAPROF_FILE", path.c_str(), 1);
        unsetenv("LUAPROF_TYPE");
    }
    // Static because SetUpTestSuite has no object to store it in; setenv copies the text, so the
    // variable does not depend on this string.
    static std::string path;
};

std::string LuaScriptDevelopment::path;

TEST_F(LuaScriptDevelopment, CountsEveryInstructionAndReportsTiming) {
    Compiled c(repeat_statement("x = 1", 10) +
                   "function f() local n = 0 for i = 1, 10 do n = n + 1 end "
                   "local c = t.count_now() return c end",
               true);
    ASSERT_TRUE(c.ok);
    // The run of the top level during compile is timed too, before any function is called.
    ASSERT_EQ(c.rec.timings.size(), 1u);
    EXPECT_EQ(c.rec.timings[0].instructions, 13u);  // ten stores, the closure and its store, the return
    Recorder rec;
    luatest::CallSpec spec;
    spec.function = "f";
    spec.rec = &rec;
    EXPECT_EQ(luatest::call_global(c.script, spec), LUA_SCRIPT_OK);
    ASSERT_EQ(rec.timings.size(), 1u);
    EXPECT_EQ(rec.timings[0].instructions, std::stoul(spec.results) + 1);  // and the return
}

TEST_F(LuaScriptDevelopment, BudgetHoldsForEveryProfileKind) {
    // The last kind is not a real one; an unknown value must not switch the budget off.
    for (const char *kind : {"calls", "lines", "samples", "bogus"}) {
        setenv("LUAPROF_TYPE", kind, 1);
        // f only jumps, while g also allocates a table in each round, so the count must hold with
        // the collector working as well.
        Compiled c("function f() while true do end end\nfunction g() while true do local x = {} end end",
                   true);
        ASSERT_TRUE(c.ok) << kind;
        for (const char *fn : {"f", "g"}) {
            Recorder rec;
            luatest::CallSpec spec;
            spec.function = fn;
            spec.rec = &rec;
            EXPECT_EQ(luatest::call_global(c.script, spec), LUA_SCRIPT_RUN_ERROR) << kind;
            ASSERT_EQ(rec.budgets.size(), 1u) << kind;
            EXPECT_EQ(rec.budgets[0].limit, 4096u) << kind;  // the count at the stop
            // A call cut short by the budget still gets its timing report.
            ASSERT_EQ(rec.timings.size(), 1u) << kind;
            EXPECT_EQ(rec.timings[0].instructions, 4096u) << kind;
        }
    }
    // The variable would otherwise stay set to the last kind for the tests that follow in this
    // process.
    unsetenv("LUAPROF_TYPE");
}

TEST_F(LuaScriptDevelopment, DevelopmentModeMayLiftTheLimit) {
    Compiled c("function f() local n = 0 for i = 1, 3000 do n = n + i end return n end", true);
    ASSERT_TRUE(c.ok);
    EXPECT_TRUE(c.script.is_development_mode());
    // 3000 rounds of at least two instructions need over 6000, so the default 4096 stops the loop
    // even in development mode.
    EXPECT_EQ(call_text(c.script, "f"), "code 3");
    c.script.set_instruction_limit(0);
    // The full sum, 3000 * 3001 / 2, shows that the loop ran to its end.
    EXPECT_EQ(call_text(c.script, "f"), "4501500");
}

}  // namespace
