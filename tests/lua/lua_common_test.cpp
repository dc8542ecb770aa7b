/*
 * Checks that filling the component slots at start-up makes the script libraries globals of script
 * states created afterwards. The slot pointers are compared first, then a script looks up the type
 * of each global; cp and content_category stay nil. The slots outlive the script states, so what
 * is filled here stays filled for later tests in the process.
 */
#include "lua/lua_common.h"

#include <gtest/gtest.h>

#include "lua/lua_dbg.h"
#include "lua/lua_environment.h"
#include "lua/lua_ip.h"
#include "lua/lua_regex.h"
#include "lua/lua_xstream.h"
#include "lua/lua_xstring.h"
#include "tests/lua/lua_test_support.h"

namespace {

TEST(LuaCommon, StartUpFillsTheSlotsOfTheScriptLibraries) {
    EXPECT_TRUE(lua_register_common_components());
    EXPECT_TRUE(lua_register_common_components());  // again: nothing changes
    EXPECT_EQ(luabind_common_component(LUA_COMMON_XSTRING), &lua_xstring);
    EXPECT_EQ(luabind_common_component(LUA_COMMON_VQIP), &lua_vqip);
    EXPECT_EQ(luabind_common_component(LUA_COMMON_VQCIDRV4), &lua_vqcidrv4);
    EXPECT_EQ(luabind_common_component(LUA_COMMON_DBG), &lua_dbg);
    EXPECT_EQ(luabind_common_component(LUA_COMMON_ENVIRONMENT), &lua_environment);
    EXPECT_EQ(luabind_common_component(LUA_COMMON_XSTREAM), &lua_xstream);
    EXPECT_EQ(luabind_common_component(LUA_COMMON_REGEX), &lua_regex);
    // every script state has them now without asking for them
    EXPECT_EQ(luatest::eval("type(xstring), type(vqip), type(vqcidrv4), type(dbg), type(environment), "
                            "type(xstream), type(regex), type(cp), type(content_category)",
                            nullptr),
              "table, table, table, table, table, table, table, nil, nil");
    // Runs one library function for real: 'b' is found in 'ab' from position 2 to 2.
    EXPECT_EQ(luatest::eval("xstring.luafind(xstring.new('ab'), 'b')", nullptr), "2, 2");
}

}  // namespace
