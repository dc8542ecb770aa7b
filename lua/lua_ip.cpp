/*
 * Gives scripts two value types, an IP address and an IPv4 block, by wrapping the vq_ip and
 * vq_ipv4 functions as Lua C functions. A method reads its object through check_ip or check_block,
 * calls the foundation function and pushes the result; the parse entries start from text instead
 * and build the object. IPv4 results meet in push_v4, text results in push_text and parser
 * messages in push_parse_failure. Addresses lead to blocks through tocidrv4, and blocks lead back
 * through address, last and member. The method tables feed the two component constants at the end.
 */
#include "lua/lua_ip.h"

#include <cstring>

namespace {

constexpr const char VQCIDRV4[] = "vqcidrv4";

const vq_ip *check_ip(lua_State *L, int arg) {
    return lua_vqip.check(L, arg);
}

const vq_ipv4_block *check_block(lua_State *L, int arg) {
    return lua_vqcidrv4.check(L, arg);
}

int push_v4(lua_State *L, uint32_t host_order) {
    vq_ip ip;
    vq_ip_clear(&ip);
    vq_ip_set_v4(&ip, host_order);
    lua_vqip.push(L, ip);
    return 1;
}

// lua_pushlstring copies the bytes, so callers may pass a vq_ip_text that lives on their own C
// stack.
int push_text(lua_State *L, const vq_ip_text &text) {
    lua_pushlstring(L, text.buf, text.view.len);
    return 1;
}

// nil and the parser's message ("" without one).
int push_parse_failure(lua_State *L, const vq_ipv4_parse_error &error) {
    lua_pushnil(L);
    lua_pushstring(L, error.message != nullptr ? error.message : "");
    return 2;
}

// The kind is tested first because the v6 bytes mean something only for an IPv6 address.
bool is_mapped(const vq_ip *ip) {
    return ip->kind == VQ_IP_V6 && vq_ipv6_is_v4mapped(ip->v6);
}

// ---- vqip ----

int ip_tostring(lua_State *L) {
    vq_ip_text text;
    vq_ip_format(check_ip(L, 1), &text);
    return push_text(L, text);  // "" for an address of kind none
}

// The numbers are pushed as floats: they compare equal to 4 and 6, but print as 4.0 and 6.0. An
// address of another kind gives no value at all rather than nil.
int ip_version(lua_State *L) {
    const vq_ip *ip = check_ip(L, 1);
    if (ip->kind == VQ_IP_V4) {
        lua_pushnumber(L, 4.0);
    } else if (ip->kind == VQ_IP_V6) {
        lua_pushnumber(L, 6.0);
    } else {
        return 0;
    }
    return 1;
}

int ip_isv4(lua_State *L) {
    return luabind_push_bool(L, check_ip(L, 1)->kind == VQ_IP_V4);
}

int ip_isv6(lua_State *L) {
    return luabind_push_bool(L, check_ip(L, 1)->kind == VQ_IP_V6);
}

int ip_ismappedv6(lua_State *L) {
    return luabind_push_bool(L, is_mapped(check_ip(L, 1)));
}

int ip_tonumber(lua_State *L) {
    const vq_ip *ip = check_ip(L, 1);
    if (ip->kind != VQ_IP_V4) return luabind_push_nil(L);
    lua_pushinteger(L, static_cast<lua_Integer>(ip->v4));
    return 1;
}

int ip_tov4(lua_State *L) {
    const vq_ip *ip = check_ip(L, 1);
    if (ip->kind == VQ_IP_V4) {
        lua_pushvalue(L, 1);
        return 1;
    }
    uint32_t v4 = 0;
    if (ip->kind != VQ_IP_V6 || vq_ipv6_get_v4mapped(ip->v6, &v4) == 0) return 0;
    return push_v4(L, v4);
}

int ip_tocidrv4(lua_State *L) {
    const vq_ip *ip = check_ip(L, 1);
    // The prefix is read before the address is looked at, so a bad prefix is dealt with even when
    // the address has no IPv4 form.
    uint32_t prefix = luabind_check_prefix_length(L, 2);
    uint32_t v4 = 0;
    if (!vq_ip_get_v4(ip, &v4)) return 0;
    vq_ipv4_block block{};
    if (!vq_ipv4_block_set(&block, v4, prefix)) return luaL_error(L, "could not set cidrv4 parameters");
    lua_vqcidrv4.push(L, block);
    return 1;
}

// network (host bits cleared) and broadcast (host bits set) of an IPv4 address.
template <bool Broadcast>
int ip_masked(lua_State *L) {
    const vq_ip *ip = check_ip(L, 1);
    lua_Integer bits = luaL_checkinteger(L, 2);
    if (ip->kind != VQ_IP_V4) return 0;
    if (bits < 0 || bits > 32) luaL_argerror(L, 2, "network cannot have more than 32 bits");
    // Zero bits needs its own case, since shifting a 32-bit value by 32 is undefined in C++.
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return push_v4(L, Broadcast ? (ip->v4 | ~mask) : (ip->v4 & mask));
}

int ip_parse(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    vq_ip ip;
    vq_ip_clear(&ip);
    // A true second argument hands the text to the parser as it stands, with no trimming or
    // bracket handling here.
    if (lua_toboolean(L, 2)) {
        if (!vq_ip_parse(&text, &ip)) return luabind_push_nil(L);
        lua_vqip.push(L, ip);
        return 1;
    }
    vq_string_trim(&text);
    // The length test keeps a lone bracket from counting as both the opening and the closing one.
    // Trimming and slicing move only the view, never the script's string.
    if (text.len > 1 && text.data[0] == '[' && text.data[text.len - 1] == ']') {
        text = {text.data + 1, text.len - 2};
        vq_string_trim(&text);
        vq_string prefix{"ipv6:", 5};
        if (vq_string_has_prefix_nocase(&text, &prefix)) {
            vq_string rest{text.data + 5, text.len - 5};
            uint8_t v6[16];
            if (!vq_ipv6_parse(&rest, v6)) return luabind_push_nil(L);
            vq_ip_from_v6_bytes(v6, &ip);
            lua_vqip.push(L, ip);
            return 1;
        }
    }
    if (!vq_ip_parse(&text, &ip)) return luabind_push_nil(L);
    lua_vqip.push(L, ip);
    return 1;
}

// The second argument picks the parser: without it a failure is a bare nil, with it the octet
// parser also supplies a message.
int ip_parsev4(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    uint32_t v4 = 0;
    if (!lua_toboolean(L, 2)) {
        if (!vq_ipv4_parse(&text, &v4)) return luabind_push_nil(L);
        return push_v4(L, v4);
    }
    vq_ipv4_parse_error error{};
    if (!vq_ipv4_parse_octets(&text, &v4, &error)) return push_parse_failure(L, error);
    return push_v4(L, v4);
}

int ip_parsev4subnet(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    uint32_t prefix = 0;
    vq_ipv4_parse_error error{};
    if (!vq_ipv4_mask_parse(&text, &prefix, &error)) return push_parse_failure(L, error);
    lua_pushinteger(L, prefix);
    return 1;
}

const luaL_Reg ip_methods[] = {
    {"version", ip_version},
    {"isv4", ip_isv4},
    {"isv6", ip_isv6},
    {"ismappedv6", ip_ismappedv6},
    {"tonumber", ip_tonumber},
    {"tov4", ip_tov4},
    {"tocidrv4", ip_tocidrv4},
    {"network", ip_masked<false>},
    {"broadcast", ip_masked<true>},
    {"parse", ip_parse},
    {"parsev4", ip_parsev4},
    {"parsev4subnet", ip_parsev4subnet},
    {nullptr, nullptr},
};

const luaL_Reg ip_metamethods[] = {{"__tostring", ip_tostring}, {nullptr, nullptr}};

// ---- vqcidrv4 ----

int block_tostring(lua_State *L) {
    vq_ip_text text;
    vq_ipv4_block_format(check_block(L, 1), false, &text);
    return push_text(L, text);
}

// This is the same size that bounds the index in block_member, so a script can loop from 1 to the
// length.
int block_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(vq_ipv4_block_size(check_block(L, 1))));
    return 1;
}

int block_address(lua_State *L) {
    return push_v4(L, vq_ipv4_block_address(check_block(L, 1)));
}

int block_subnet(lua_State *L) {
    vq_ip_text text;
    vq_ipv4_mask_format(check_block(L, 1)->prefix, true, &text);
    return push_text(L, text);
}

int block_bits(lua_State *L) {
    lua_pushinteger(L, check_block(L, 1)->prefix);
    return 1;
}

int block_last(lua_State *L) {
    return push_v4(L, vq_ipv4_block_last(check_block(L, 1)));
}

int block_contains(lua_State *L) {
    const vq_ipv4_block *block = check_block(L, 1);
    uint32_t v4 = 0;
    // An argument that yields no IPv4 address counts as not contained: the answer is false, not
    // nil.
    if (!luabind_check_ipv4(L, 2, &v4)) return luabind_push_false(L);
    return luabind_push_bool(L, vq_ipv4_block_contains(block, v4));
}

int block_member(lua_State *L) {
    const vq_ipv4_block *block = check_block(L, 1);
    size_t index = 0;
    if (!luabind_test_index(L, 2, static_cast<size_t>(vq_ipv4_block_size(block)), &index))
        return luabind_push_nil(L);
    return push_v4(L, block->network + static_cast<uint32_t>(index));
}

int block_parse(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    vq_ipv4_block block{};
    vq_ipv4_parse_error error{};
    if (!vq_ipv4_block_parse(&text, &block, &error)) return push_parse_failure(L, error);
    lua_vqcidrv4.push(L, block);
    return 1;
}

const luaL_Reg block_methods[] = {
    {"address", block_address},
    {"subnet", block_subnet},
    {"bits", block_bits},
    {"last", block_last},
    {"contains", block_contains},
    {"member", block_member},
    {"parse", block_parse},
    {nullptr, nullptr},
};

const luaL_Reg block_metamethods[] = {{"__tostring", block_tostring}, {"__len", block_len}, {nullptr, nullptr}};

}  // namespace

// The extern declarations in lua_ip.h give these constants external linkage; a namespace-scope
// const without them would be private to this source.
const LuaObject<vq_ip> lua_vqip(LUABIND_VQIP, ip_methods, ip_metamethods, LUA_OBJECT_FREE);
const LuaObject<vq_ipv4_block> lua_vqcidrv4(VQCIDRV4, block_methods, block_metamethods, LUA_OBJECT_FREE);
