/*
 * Checks which globals a script finds once the libraries are opened, and that the functions left
 * in behave like stock Lua, apart from setmetatable refusing __gc. Most tests are tables of an
 * expression and its expected text, passed one by one through luatest::eval, so results and error
 * messages are compared as a single string. Two tests inspect the globals table itself: one
 * through a compiled LuaScript, the other through a bare lua_State that has had luabind_openlibs
 * and nothing else. The last test changes a flag that lives outside the Lua states, so it must put
 * the value back.
 */
#include "lua/lua_openers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lua/lua_script.h"
#include "tests/lua/lua_test_support.h"

namespace {

using luatest::eval;

// want holds all results joined by ", ", with strings unquoted and a table shown by its type name,
// so pcall(error, {}) reads "false, table". An uncaught error reads "error: " followed by the Lua
// message.
struct EvalCase {
    const char *expr;
    const char *want;
};

TEST(LuaOpeners, RemovedFunctionsAndLibrariesAreNil) {
    // In the warn row the middle call returns nothing but is adjusted to one value, nil, while the
    // last call expands to no value at all. That is why three expressions give the two results
    // "function, nil".
    const EvalCase cases[] = {
        {"print, load, loadfile, dofile, collectgarbage", "nil, nil, nil, nil, nil"},
        {"require, package, io, os, debug", "nil, nil, nil, nil, nil"},
        {"type(coroutine), type(table), type(string), type(math), type(utf8)",
         "table, table, table, table, table"},
        {"_VERSION", "Lua 5.4"},
        {"_G == _ENV, _G._G == _G", "true, true"},
        {"type(warn), warn('@on'), warn('nothing happens')", "function, nil"},
    };
    // All rows share this one source line, so the streamed expression is what identifies a failing
    // row.
    for (const EvalCase &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

TEST(LuaOpeners, CallingARemovedFunctionFailsAsANilGlobal) {
    // A removed function is just an absent global: the chunk still compiles and the error comes
    // when the nil is called. Lua shows a chunk name without a leading = or @ as [string "CLF"].
    const EvalCase cases[] = {
        {"print('x')", "error: [string \"CLF\"]:1: attempt to call a nil value (global 'print')"},
        {"load('return 1')", "error: [string \"CLF\"]:1: attempt to call a nil value (global 'load')"},
        {"loadfile('x')", "error: [string \"CLF\"]:1: attempt to call a nil value (global 'loadfile')"},
        {"dofile('x')", "error: [string \"CLF\"]:1: attempt to call a nil value (global 'dofile')"},
        {"collectgarbage()",
         "error: [string \"CLF\"]:1: attempt to call a nil value (global 'collectgarbage')"},
    };
    for (const EvalCase &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

// Lua randomises hash order per state: the set of names is compared, not their order.
TEST(LuaOpeners, GlobalNamesAreExactlyTheLibrariesFunctionsAndComponents) {
    LuaScript s("CLF", luatest::test_components, 4096, false);
    luatest::Recorder rec;
    // The list is local, so the only global this chunk adds is names itself, which the expected
    // set includes.
    const std::string src =
        "function names() local n = {} for k in next, _G do n[#n + 1] = k end table.sort(n) "
        "return table.concat(n, ' ') end";
    bool ok = false;
    vq_bytebuf out{};
    // This is a pointer and a length into src, so src has to outlive the compile call.
    vq_string source{src.data(), src.size()};
    ok = s.compile(&source, &luatest::run_hooks, nullptr, &rec, &out);
    // Released before the assertion, because a failing ASSERT_TRUE returns from the test at once
    // and would skip the release.
    vq_buffer_release(&out);
    ASSERT_TRUE(ok);
    std::string got = luatest::call_text(s, "names");
    std::set<std::string> names;
    size_t start = 0;
    // Splits at single spaces. For "a b" the first round takes bytes 0 to 1 and sets start to 2;
    // the second finds no space, takes the rest and sets start to 4, past the size of 3, which
    // ends the loop.
    while (start < got.size()) {
        size_t end = got.find(' ', start);
        if (end == std::string::npos) end = got.size();
        names.insert(got.substr(start, end - start));
        start = end + 1;
    }
    const std::set<std::string> want = {// libraries
                                        "coroutine", "table", "string", "math", "utf8",
                                        // base functions
                                        "assert", "error", "getmetatable", "ipairs", "next", "pairs", "pcall",
                                        "warn", "rawequal", "rawlen", "rawget", "rawset", "select",
                                        "setmetatable", "tonumber", "tostring", "type", "xpcall",
                                        // the globals table and the version
                                        "_G", "_VERSION",
                                        // registered components
                                        "xstring", "vqip", "vqtestrec", "t",
                                        // defined by the chunk
                                        "names"};
    // Set equality fails in both directions, so a new global has to be added to the list above
    // just as a removed one has to leave it.
    EXPECT_EQ(names, want);
}

TEST(LuaOpeners, BaseLibraryOpenerFillsOnlyTheGlobalsItIsGiven) {
    // luaL_newstate opens no library, so whatever is counted below was put there by
    // luabind_openlibs.
    lua_State *L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    // Running the opener under lua_pcall turns a Lua error into a status; outside a protected call
    // it would end in the panic function and abort the process.
    lua_pushcfunction(L, [](lua_State *S) -> int {
        luabind_openlibs(S);
        return 0;
    });
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_OK);
    int count = 0;
    lua_pushglobaltable(L);
    lua_pushnil(L);
    // lua_next takes the key and pushes the next key and value. Popping one slot drops the value
    // and leaves the key for the next round; at the end the key is gone too and just the globals
    // table remains.
    while (lua_next(L, -2) != 0) {
        ++count;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    // Five libraries, 18 base functions, then _G and _VERSION: 25 names. Registered components and
    // chunk functions are absent because no LuaScript is involved.
    EXPECT_EQ(count, 5 + 18 + 2);
    // The stock functions that were left out are nowhere in the state.
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    // The loaded table is on top here. The nil pushed by this call moves it to -2 for the next
    // lookup, and the three slots are popped together.
    EXPECT_EQ(lua_getfield(L, -1, "package"), LUA_TNIL);
    EXPECT_EQ(lua_getfield(L, -2, "io"), LUA_TNIL);
    lua_pop(L, 3);
    lua_close(L);
}

TEST(LuaOpeners, SetmetatableKeepsStockBehaviourAndRefusesFinalizers) {
    // The {__gc = false} row shows that the presence of the field decides, not whether it can be
    // called. The endless finalizer in the row before it would hang the run if it were accepted
    // and later executed.
    const EvalCase cases[] = {
        {"getmetatable(setmetatable({}, {__index = {a = 7}})).__index.a", "7"},
        {"setmetatable({}, {__index = {a = 7}}).a", "7"},
        {"getmetatable(setmetatable(setmetatable({}, {}), nil))", "nil"},
        {"setmetatable(1, {})",
         "error: [string \"CLF\"]:1: bad argument #1 to 'setmetatable' (table expected, got number)"},
        {"setmetatable({}, 1)",
         "error: [string \"CLF\"]:1: bad argument #2 to 'setmetatable' (nil or table expected, got number)"},
        {"setmetatable(setmetatable({}, {__metatable = 'locked'}), {})",
         "error: [string \"CLF\"]:1: cannot change a protected metatable"},
        {"setmetatable({}, {__gc = function() while true do end end})",
         "error: [string \"CLF\"]:1: bad argument #2 to 'setmetatable' (metatables with __gc are not "
         "supported)"},
        {"setmetatable({}, {__gc = false})",
         "error: [string \"CLF\"]:1: bad argument #2 to 'setmetatable' (metatables with __gc are not "
         "supported)"},
        // A __gc added later does not make the table finalizable (stock Lua), so it is allowed.
        {"(function() local mt = {} local t = setmetatable({}, mt) mt.__gc = function() end return type(t) "
         "end)()",
         "table"},
    };
    for (const EvalCase &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

TEST(LuaOpeners, XpcallAndPcallKeepStockBehaviour) {
    // The handler is checked first, so xpcall(1) complains about argument 2. In the first row
    // error is called straight from C, so no position is put before 'x'. The select row counts
    // true plus three results, and the yield row gives a bare 4 because xpcall has not returned
    // yet.
    const EvalCase cases[] = {
        {"xpcall(error, function(e) return 'handled: ' .. e end, 'x')", "false, handled: x"},
        {"xpcall(function(a, b) return a + b end, error, 2, 3)", "true, 5"},
        {"xpcall(1)",
         "error: [string \"CLF\"]:1: bad argument #2 to 'xpcall' (function expected, got no value)"},
        {"pcall(error, {})", "false, table"},
        {"select('#', pcall(function() return 1, 2, 3 end))", "4"},
        // xpcall inside a coroutine may yield across it
        {"coroutine.wrap(function() return xpcall(function() return coroutine.yield(4) end, error) end)()",
         "4"},
    };
    for (const EvalCase &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

TEST(LuaOpeners, CoroutinesKeepStockBehaviour) {
    // resume puts true before the results, while wrap returns them bare and raises errors again.
    // Only string errors get a position, and level 0 suppresses it, hence plain 'e' and 'dead'.
    // The main thread counts as running when it closes itself, but as normal when a coroutine it
    // resumed tries to close it.
    const EvalCase cases[] = {
        {"coroutine.resume(coroutine.create(function(a) return a * 2 end), 21)", "true, 42"},
        {"coroutine.wrap(function(a) local b = coroutine.yield(a + 1) return b end)(1)", "2"},
        {"pcall(coroutine.wrap(function() error('boom') end))", "false, [string \"CLF\"]:1: boom"},
        {"pcall(coroutine.wrap(function() error({}) end))", "false, table"},
        {"(function() local w = coroutine.wrap(function() end) w() return pcall(w) end)()",
         "false, cannot resume dead coroutine"},
        {"coroutine.create(1)",
         "error: [string \"CLF\"]:1: bad argument #1 to 'create' (function expected, got number)"},
        {"coroutine.wrap(1)",
         "error: [string \"CLF\"]:1: bad argument #1 to 'wrap' (function expected, got number)"},
        {"coroutine.close(1)",
         "error: [string \"CLF\"]:1: bad argument #1 to 'close' (thread expected, got number)"},
        {"coroutine.close(coroutine.running())",
         "error: [string \"CLF\"]:1: cannot close a running coroutine"},
        {"coroutine.wrap(function(m) return pcall(coroutine.close, m) end)(coroutine.running())",
         "false, cannot close a normal coroutine"},
        {"coroutine.status(coroutine.create(type))", "suspended"},
        // __close handlers of a suspended coroutine run on close; an error in the body closes too
        {"(function() local closed = false local co = coroutine.create(function() local x <close> = "
         "setmetatable({}, {__close = function() closed = true end}) coroutine.yield() end) "
         "coroutine.resume(co) "
         "return coroutine.close(co), closed end)()",
         "true, true"},
        {"(function() local closed = false local w = coroutine.wrap(function() local x <close> = "
         "setmetatable({}, {__close = function() closed = true end}) error('e', 0) end) local ok, e = "
         "pcall(w) "
         "return ok, e, closed end)()",
         "false, e, true"},
        {"(function() local co = coroutine.create(function() error('dead', 0) end) coroutine.resume(co) "
         "return coroutine.close(co) end)()",
         "false, dead"},
    };
    for (const EvalCase &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

TEST(LuaOpeners, StrictStringEqualFlagStartsAtZeroAndIsNotEnforced) {
    EXPECT_EQ(luabind_strict_string_equal(), 0u);
    // The flag stays at 1 while the comparison below is evaluated; with 0 that check would say
    // nothing about enforcement.
    luabind_set_strict_string_equal(1);
    EXPECT_EQ(luabind_strict_string_equal(), 1u);
    EXPECT_EQ(strict_string_equal.load(), 1u);
    // The VM's equality routine is the stock one: a view and a string are simply unequal.
    EXPECT_EQ(eval("xstring.new('a') == 'a', 'a' == xstring.new('a')"), "false, false");
    // Later tests in the process would otherwise see 1. The checks above are EXPECT, not ASSERT,
    // so this reset is reached even when one of them fails.
    luabind_set_strict_string_equal(0);
    EXPECT_EQ(luabind_strict_string_equal(), 0u);
}

}  // namespace
