/*
 * Fills the table of common component slots that luabind_register_common later walks for a script
 * state, pairing each slot constant with the component object defined for it.
 */
#include "lua/lua_common.h"

#include "lua/lua_component.h"
#include "lua/lua_dbg.h"
#include "lua/lua_envelope.h"
#include "lua/lua_environment.h"
#include "lua/lua_file.h"
#include "lua/lua_ip.h"
#include "lua/lua_message.h"
#include "lua/lua_regex.h"
#include "lua/lua_signature.h"
#include "lua/lua_url.h"
#include "lua/lua_xstream.h"
#include "lua/lua_xstring.h"

// The pairing is verified at run time: a slot refuses a component whose name differs from the name
// listed for that slot in lua_component.cpp. A new component therefore needs its slot constant,
// its entry in that name list at the same position, and a line here.
bool lua_register_common_components() {
    bool ok = luabind_set_common_component(LUA_COMMON_XSTRING, &lua_xstring);
    // The call stands left of && so that it runs even when ok is already false. One refused
    // component then leaves its own slot unset while those after it are still filled, and the
    // result stays false.
    ok = luabind_set_common_component(LUA_COMMON_VQIP, &lua_vqip) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQCIDRV4, &lua_vqcidrv4) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQENVELOPE, &lua_vqenvelope) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQHEADER, &lua_vqheader) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQHEADERS, &lua_vqheaders) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQMIMEPART, &lua_vqmimepart) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQENTITY, &lua_vqentity) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQOBJECT, &lua_vqobject) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQSEQUENCE, &lua_vqsequence) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQOBJECTSET, &lua_vqobjectset) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQFILE, &lua_vqfile) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQURL, &lua_vqurl) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQSIGNATURE, &lua_vqsignature) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQSIGINDEX, &lua_vqsigindex) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQANALYSIS, &lua_vqanalysis) && ok;
    ok = luabind_set_common_component(LUA_COMMON_VQEMAILADDRESS, &lua_vqemailaddress) && ok;
    ok = luabind_set_common_component(LUA_COMMON_DBG, &lua_dbg) && ok;
    ok = luabind_set_common_component(LUA_COMMON_ENVIRONMENT, &lua_environment) && ok;
    ok = luabind_set_common_component(LUA_COMMON_XSTREAM, &lua_xstream) && ok;
    ok = luabind_set_common_component(LUA_COMMON_REGEX, &lua_regex) && ok;
    return ok;
}
