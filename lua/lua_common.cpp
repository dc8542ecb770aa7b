#include "lua/lua_common.h"

#include "lua/lua_component.h"
#include "lua/lua_xstring.h"

bool lua_register_common_components() {
    bool ok = luabind_set_common_component(LUA_COMMON_XSTRING, &lua_xstring);
    return ok;
}
