/*
 * Runs small Lua scripts against the dbg library and compares the results, posted messages and
 * error texts. The Script helper compiles a source once and then calls its functions by name, with
 * a new recorder for each call. The Lua state lives as long as the Script, so a limit set by one
 * call is still in force in the next, and the order of calls matters in some tests. The debug and
 * strict equality flags lie outside the script and are put back by DebugSwitch.
 */
#include "lua/lua_dbg.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "lua/lua_openers.h"
#include "lua/lua_xstring.h"
#include "tests/lua/lua_test_support.h"

namespace {

const LuaComponent *const components[] = {&lua_xstring, &lua_dbg, &luatest::test_library, nullptr};

// A script with the given functions; every call records its messages and errors.
struct Script {
    LuaScript s;
    // The defaults give a production script with a limit of 4096 instructions; a limit of 0 means
    // none.
    explicit Script(const std::string &src, bool development = false, uint32_t limit = 4096)
        : s("CLF", components, limit, development) {
        luatest::Recorder rec;
        vq_bytebuf out{};
        vq_string source{src.data(), src.size()};
        // Only stored, because the ASSERT macros cannot be used in a constructor. Each test checks
        // ok before its first call.
        ok = s.compile(&source, &luatest::run_hooks, nullptr, &rec, &out);
        vq_buffer_release(&out);
    }
    // Results (or "error: ...") and the messages the call posted.
    std::string call(const char *function, std::vector<std::string> *messages = nullptr) {
        luatest::Recorder rec;
        luatest::CallSpec spec;
        spec.function = function;
        spec.rec = &rec;
        int code = luatest::call_global(s, spec);
        // Replaces the caller's list, so one vector can serve many calls. It is done before the
        // error return, so messages of a failed call are delivered too.
        if (messages != nullptr) *messages = rec.messages;
        if (code != LUA_SCRIPT_OK) return "error: " + (rec.errors.empty() ? std::string() : rec.errors.back());
        return spec.results;
    }
    bool ok = false;
};

// The switch is process-wide: each test that turns it on turns it off again.
struct DebugSwitch {
    DebugSwitch() { luabind_set_script_debug(1); }
    // A destructor also runs when an ASSERT leaves the test early, so the flags do not leak into
    // later tests.
    ~DebugSwitch() {
        luabind_set_script_debug(0);
        luabind_set_strict_string_equal(0);
    }
};

TEST(LuaDbg, EchoRendersEveryValue) {
    Script sc(
        "function four() dbg.echo(1, true, nil, {a = 1}) end\n"
        "function kinds() dbg.echo('text', 2.5, xstring.new('view'), false, print, {}, {[1] = 'x', [2.5] = false}) end\n"
        "function keys() dbg.echo({[true] = 1}, {[{}] = 2}, {[xstring.new('k')] = 3}, {v = xstring.new('x')}) end\n"
        "function many() local t = {} for i = 1, 100 do t[i] = i end dbg.echo(table.unpack(t)) end\n"
        "function none() dbg.echo() end\n"
        "function deep() local t = {} local c = t for i = 1, 12 do c.n = {} c = c.n end dbg.echo(t) end\n");
    ASSERT_TRUE(sc.ok);
    std::vector<std::string> m;
    EXPECT_EQ(sc.call("four", &m), "");
    EXPECT_EQ(m, (std::vector<std::string>{"1", "true", "nil", "{a:1}"}));
    sc.call("kinds", &m);
    // A string is bare as an argument but quoted inside a table. The function print comes out as
    // nil.
    EXPECT_EQ(m, (std::vector<std::string>{"text", "2.5", "view", "false", "nil", "{}", "{1:\"x\",2.5:false}"}));
    sc.call("keys", &m);
    // Keys other than strings and numbers show only their type name. A view inside a table is
    // [userdata], although it is rendered as its text when passed directly.
    EXPECT_EQ(m, (std::vector<std::string>{"{boolean:1}", "{table:2}", "{userdata:3}", "{v:[userdata]}"}));
    sc.call("many", &m);
    // Each argument becomes its own message, and a call without arguments posts none.
    ASSERT_EQ(m.size(), 100u);
    EXPECT_EQ(m[99], "100");
    sc.call("none", &m);
    EXPECT_TRUE(m.empty());
    // below 10 levels tables are rendered, deeper ones by type name
    sc.call("deep", &m);
    ASSERT_EQ(m.size(), 1u);
    // The script nests 13 tables: ten are opened and the eleventh is replaced by [table].
    EXPECT_EQ(m[0], "{n:{n:{n:{n:{n:{n:{n:{n:{n:{n:[table]}}}}}}}}}}");
}

TEST(LuaDbg, EchoOfATableHoldingItselfStaysBounded) {
    // every level holds the table itself 1000 times: 1000^10 entries if nothing stopped it
    Script sc(
        "function big() local t = {} for i = 1, 1000 do t[i] = t end t.s = string.rep('x', 100) dbg.echo(t, 'after') end\n"
        "function wide() local t = {} for i = 1, 10 do local c = {} for j = 1, 2000 do c[j] = j end t[i] = c end "
        "dbg.echo(t) end\n",
        false, 0);
    // Both scripts run with limit 0, since filling the tables takes more than 4096 instructions.
    ASSERT_TRUE(sc.ok);
    std::vector<std::string> m;
    EXPECT_EQ(sc.call("big", &m), "");
    ASSERT_EQ(m.size(), 2u);
    // The depth limit alone would not help here, so the text is cut at exactly the cap.
    EXPECT_EQ(m[0].size(), LUA_DBG_TABLE_TEXT_CAP);
    EXPECT_EQ(m[0].compare(0, 8, "{1:{1:{1"), 0);
    // The cap ends only the text of that table; the next argument is still echoed.
    EXPECT_EQ(m[1], "after");
    sc.call("wide", &m);
    ASSERT_EQ(m.size(), 1u);
    // Ten tables of 2000 numbers end below the cap with the closing brace in place, so this text
    // was not cut off by it.
    EXPECT_LT(m[0].size(), LUA_DBG_TABLE_TEXT_CAP);
    EXPECT_EQ(m[0].back(), '}');
}

// Bypasses Script::call and calls the LuaScript with null for the last three arguments, so no
// recorder receives the echo. The function must still run on and return its value.
TEST(LuaDbg, EchoWithoutAMessageHookRendersNothing) {
    Script sc("function f() dbg.echo({1, 2}, 'x') return 'ran' end\n");
    ASSERT_TRUE(sc.ok);
    struct Body {
        static int run(LuaScript *s, lua_State *, void *data) {
            // F holds the function and, after the call, its single result on top, which is
            // rendered before leaving the protected body. If f is not found, result stays empty
            // and the test fails.
            lua_State *F = s->find_function("f");
            if (F == nullptr) return LUA_SCRIPT_FAILED;
            int code = s->call(0, 1, &luatest::run_hooks, nullptr, nullptr, nullptr);
            *static_cast<std::string *>(data) = code == LUA_SCRIPT_OK ? luatest::render(F, -1) : "failed";
            return code;
        }
    };
    std::string result;
    EXPECT_EQ(sc.s.protect(Body::run, &result, &luatest::run_hooks, nullptr), LUA_SCRIPT_OK);
    EXPECT_EQ(result, "ran");
}

TEST(LuaDbg, InstructionLimitAndCount) {
    Script prod(
        "function get() return dbg.limit() end\n"
        "function off() return dbg.limit(nil) end\n"
        "function set() return dbg.limit(100), dbg.limit() end\n"
        "function zero() return dbg.limit(0) end\n"
        "function wide() return dbg.limit(2^32 + 7), dbg.limit() end\n"
        "function quiet() return dbg.count(true) end\n"
        "function loud() return dbg.count() end\n");
    ASSERT_TRUE(prod.ok);
    std::vector<std::string> m;
    EXPECT_EQ(prod.call("get", &m), "4096");
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(prod.call("off", &m),
              "error: [string \"CLF\"]:2: cannot disable instruction limit in production mode");
    // limit returns the value in force before the call, so the setting call gives 4096 and the
    // query after it 100. Only a change posts a message.
    EXPECT_EQ(prod.call("set", &m), "4096, 100");
    EXPECT_EQ(m, (std::vector<std::string>{"instruction limit set to 100"}));
    EXPECT_EQ(prod.call("zero", &m),
              "error: [string \"CLF\"]:4: bad argument #1 to 'limit' (instruction limit must be greater than zero)");
    // The first value is still 100: the limit outlives the call that set it, and the refused 0 did
    // not alter it.
    EXPECT_EQ(prod.call("wide", &m), "100, 7");  // the low 32 bits
    // With true as argument, count gives nil where it would otherwise raise in production mode.
    EXPECT_EQ(prod.call("quiet"), "nil");
    EXPECT_EQ(prod.call("loud"), "error: [string \"CLF\"]:7: instruction count not available in production mode");

    // development mode profiles the script: into a file, not onto the test's output
    setenv("LUAPROF_FILE", (testing::TempDir() + "lua_dbg_profile.txt").c_str(), 1);
    Script dev(
        "function off() return dbg.limit(nil), dbg.limit() end\n"
        "function count() local n = 0 for i = 1, 10 do n = n + i end return math.type(dbg.count()), dbg.count() > 10 end\n",
        true, 4096);
    ASSERT_TRUE(dev.ok);
    // Switching the limit off is allowed in development mode. The script then reads it as nil,
    // while the message shows it as 0.
    EXPECT_EQ(dev.call("off", &m), "4096, nil");
    EXPECT_EQ(m, (std::vector<std::string>{"instruction limit set to 0"}));
    // Ten passes of the loop take more than ten instructions, so the test needs no exact count.
    EXPECT_EQ(dev.call("count"), "integer, true");
}

TEST(LuaDbg, DebugSwitchOffAndOn) {
    Script sc(
        "function off() return dbg.enabled(), select('#', dbg.objecttype(1)), select('#', dbg.strictstringequal(1)) end\n"
        "function args() return dbg.enabled(1) end\n"
        "function many() return dbg.strictstringequal(1, 2) end\n"
        "function types() return dbg.objecttype(xstring.new('a')), dbg.objecttype({}), dbg.objecttype(1) end\n"
        "function none() return dbg.objecttype() end\n"
        "function two() return dbg.objecttype(1, 2) end\n"
        "function strict() return dbg.strictstringequal(), dbg.strictstringequal(5), dbg.strictstringequal(0), "
        "dbg.strictstringequal(nil), dbg.strictstringequal() end\n"
        "function on() return dbg.enabled() end\n");
    ASSERT_TRUE(sc.ok);
    // While the switch is off, objecttype and strictstringequal return no value at all, not nil,
    // and the argument 1 leaves the flag at 0. Wrong argument counts still raise.
    EXPECT_EQ(sc.call("off"), "false, 0, 0");
    EXPECT_EQ(luabind_strict_string_equal(), 0u);
    EXPECT_EQ(sc.call("args"), "error: [string \"CLF\"]:2: function does not accept any arguments");
    EXPECT_EQ(sc.call("many"), "error: [string \"CLF\"]:3: function accepts 0 or 1 argument");
    // Created only here, so the calls above ran with the switch off.
    DebugSwitch on;
    EXPECT_EQ(sc.call("on"), "true");
    // Only objects of a registered type have a name; a plain table or number gives nil.
    EXPECT_EQ(sc.call("types"), "xstring, nil, nil");
    EXPECT_EQ(sc.call("none"), "error: [string \"CLF\"]:5: function expects one argument");
    EXPECT_EQ(sc.call("two"), "error: [string \"CLF\"]:6: function expects one argument");
    // each call returns the flag as it was; an argument sets it (nil means 1)
    EXPECT_EQ(sc.call("strict"), "0, 0, 1, 0, 1");
    // Traced through strict: the query gives 0, 5 is stored as 1, the call with 0 returns that 1,
    // nil sets 1 again, and the last query returns it.
    EXPECT_EQ(luabind_strict_string_equal(), 1u);
}

}  // namespace
