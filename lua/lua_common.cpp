#include "lua/lua_common.h"

#include "lua/lua_component.h"
#include "lua/lua_dbg.h"
#include "lua/lua_environment.h"
#include "lua/lua_ip.h"
#include "lua/lua_regex.h"
#include "lua/lua_xstream.h"
#include "lua/lua_xstring.h"

bool lua_register_common_components() {
    bool ok = luabind_set_common_component(LUA_COMMON_XSTRING, &lua_xstring);
    ok = luabind_set_common_component(LUA_COMMON_VQIP, &lua_vqip) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQCIDRV4, &lua_vqcidrv4) && ok;
    ok = luabind_set_common_component(LUA_COMMON_DBG, &lua_dbg) && ok;
    ok = luabind_set_common_component(LUA_COMMON_ENVIRONMENT, &lua_environment) && ok;
    ok = luabind_set_common_component(LUA_COMMON_XSTREAM, &lua_xstream) && ok;
    ok = luabind_set_common_component(LUA_COMMON_REGEX, &lua_regex) && ok;
    return ok;
}
