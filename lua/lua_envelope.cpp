/*
 * Exposes the message's envelope to scripts as read-only methods. Each one gets the envelope
 * pointer through check_envelope, which raises for a wrong type or an ended message before any
 * field is read, and then converts what the pinnix_envelope accessor returns into a Lua value.
 */
#include "lua/lua_envelope.h"

#include "lua/lua_ip.h"

namespace {

constexpr const char VQENVELOPE[] = "vqenvelope";

// The userdata block holds a pointer, not the envelope itself, hence the one dereference of what
// check returns.
const pinnix_envelope *check_envelope(lua_State *L, int arg) {
    return *lua_vqenvelope.check(L, arg);
}

int push_text_or_nil(lua_State *L, const vq_string *text) {
    if (text == nullptr) return luabind_push_nil(L);
    return luabind_push_text(L, text);
}

int envelope_tostring(lua_State *L) {
    const vq_string *host = pinnix_envelope_host(check_envelope(L, 1));
    if (host == nullptr) {
        // Lua's tostring raises when __tostring gives something other than a string, so nil cannot
        // be used here.
        lua_pushliteral(L, "");
        return 1;
    }
    return luabind_push_text(L, host);
}

int envelope_ip(lua_State *L) {
    const vq_ip *ip = pinnix_envelope_ip(check_envelope(L, 1));
    if (ip == nullptr) return luabind_push_nil(L);
    lua_vqip.push(L, *ip);
    return 1;
}

int envelope_host(lua_State *L) {
    return push_text_or_nil(L, pinnix_envelope_host(check_envelope(L, 1)));
}

int envelope_helo(lua_State *L) {
    return push_text_or_nil(L, pinnix_envelope_helo(check_envelope(L, 1)));
}

int envelope_from(lua_State *L) {
    return push_text_or_nil(L, pinnix_envelope_from(check_envelope(L, 1)));
}

int envelope_to(lua_State *L) {
    const vq_string_list *list = pinnix_envelope_recipients(check_envelope(L, 1));
    size_t count = list != nullptr ? list->count : 0;
    // The size is only a hint: from 1048576 recipients on it is 0 and the table grows as it is
    // filled.
    lua_createtable(L, count < (1u << 20) ? static_cast<int>(count) : 0, 0);
    for (size_t i = 0; i < count; ++i) {
        luabind_push_text(L, &list->items[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

const luaL_Reg envelope_methods[] = {
    {"ip", envelope_ip},     {"host", envelope_host}, {"helo", envelope_helo},
    {"from", envelope_from}, {"to", envelope_to},     {nullptr, nullptr},
};

const luaL_Reg envelope_metamethods[] = {{"__tostring", envelope_tostring}, {nullptr, nullptr}};

}  // namespace

const LuaObject<const pinnix_envelope *> lua_vqenvelope(VQENVELOPE, envelope_methods, envelope_metamethods,
                                                        LUA_OBJECT_MESSAGE);
