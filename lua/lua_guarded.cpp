#include "lua/lua_guarded.h"

#include <climits>
#include <cstdint>

#include "lua/lua_script.h"

namespace {

// An element moved or compared costs as much as a pointer-sized copy.
constexpr uint64_t ELEMENT_BYTES = 8;

void charge_bytes(lua_State *L, uint64_t bytes) {
    if (LuaScript *s = LuaScript::of(L)) s->charge(L, bytes);
}

void charge_elements(lua_State *L, uint64_t count) {
    charge_bytes(L, count > UINT64_MAX / ELEMENT_BYTES ? UINT64_MAX : count * ELEMENT_BYTES);
}

// Calls the stock function (upvalue 1) with the stack as it is.
int call_stock(lua_State *L) {
    int n = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, n, LUA_MULTRET);
    return lua_gettop(L);
}

// ---- string ----

int guarded_rep(lua_State *L) {
    size_t l = 0, lsep = 0;
    luaL_checklstring(L, 1, &l);
    lua_Integer n = luaL_checkinteger(L, 2);
    luaL_optlstring(L, 3, "", &lsep);
    if (n <= 0 || l + lsep == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    // Sizes that overflow are the stock function's error ("resulting string too large").
    uint64_t count = static_cast<uint64_t>(n);
    if (l + lsep >= l && count <= UINT64_MAX / (l + lsep)) {
        uint64_t total = count * (l + lsep);
        LuaScript *s = LuaScript::of(L);
        // Past the cap the stock function's first allocation is refused before any work.
        if (s != nullptr && (s->memory_limit == 0 || s->memory_in_use() > s->memory_limit ||
                             total <= s->memory_limit - s->memory_in_use()))
            s->charge(L, total);
    }
    return call_stock(L);
}

// sub: the bytes of the result, as the stock function clamps the range.
int guarded_sub(lua_State *L) {
    size_t l = 0;
    luaL_checklstring(L, 1, &l);
    lua_Integer i = luaL_checkinteger(L, 2);
    lua_Integer j = luaL_optinteger(L, 3, -1);
    lua_Integer len = static_cast<lua_Integer>(l);
    if (i < 0) i = i < -len ? 1 : len + i + 1;
    if (i == 0) i = 1;
    if (j < 0) j = j < -len ? 0 : len + j + 1;
    if (j > len) j = len;
    if (i <= j) charge_bytes(L, static_cast<uint64_t>(j - i + 1));
    return call_stock(L);
}

// upper, lower, reverse: as many bytes as the subject.
int guarded_whole(lua_State *L) {
    size_t l = 0;
    luaL_checklstring(L, 1, &l);
    charge_bytes(L, l);
    return call_stock(L);
}

// ---- table ----

enum TableUse : int { TAB_R = 1, TAB_W = 2, TAB_L = 4 };

bool has_metafield(lua_State *L, const char *key, int n) {
    lua_pushstring(L, key);
    return lua_rawget(L, -n) != LUA_TNIL;
}

// A table, or a value whose metatable gives what the function uses (as the stock library accepts).
void check_table(lua_State *L, int arg, int what) {
    if (lua_type(L, arg) == LUA_TTABLE) return;
    int n = 1;
    if (lua_getmetatable(L, arg) && (!(what & TAB_R) || has_metafield(L, "__index", ++n)) &&
        (!(what & TAB_W) || has_metafield(L, "__newindex", ++n)) &&
        (!(what & TAB_L) || has_metafield(L, "__len", ++n))) {
        lua_pop(L, n);
    } else {
        luaL_checktype(L, arg, LUA_TTABLE);
    }
}

lua_Integer checked_length(lua_State *L, int arg, int what) {
    check_table(L, arg, what | TAB_L);
    return luaL_len(L, arg);
}

int guarded_insert(lua_State *L) {
    lua_Integer e = checked_length(L, 1, TAB_R | TAB_W);
    e = static_cast<lua_Integer>(static_cast<lua_Unsigned>(e) + 1u);  // the first empty slot
    lua_Integer pos;
    switch (lua_gettop(L)) {
        case 2:
            pos = e;
            break;
        case 3: {
            pos = luaL_checkinteger(L, 2);
            luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2,
                          "position out of bounds");
            charge_elements(L, static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(pos));
            for (lua_Integer i = e; i > pos; --i) {
                lua_geti(L, 1, i - 1);
                lua_seti(L, 1, i);
            }
            break;
        }
        default:
            return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_seti(L, 1, pos);
    return 0;
}

int guarded_move(lua_State *L) {
    lua_Integer f = luaL_checkinteger(L, 2);
    lua_Integer e = luaL_checkinteger(L, 3);
    luaL_checkinteger(L, 4);
    check_table(L, 1, TAB_R);
    check_table(L, lua_isnoneornil(L, 5) ? 1 : 5, TAB_W);
    if (e >= f && (f > 0 || e < LUA_MAXINTEGER + f))
        charge_elements(L, static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(f) + 1u);
    return call_stock(L);
}

// concat and unpack: the range made explicit, so a __len metamethod is asked once, and charged.
int guarded_concat(lua_State *L) {
    check_table(L, 1, TAB_R | TAB_L);
    luaL_optlstring(L, 2, "", nullptr);
    lua_Integer i = luaL_optinteger(L, 3, 1);
    lua_Integer last = lua_isnoneornil(L, 4) ? luaL_len(L, 1) : luaL_checkinteger(L, 4);
    if (lua_isnoneornil(L, 2)) {
        lua_pushliteral(L, "");
        lua_replace(L, 2);
    }
    lua_settop(L, 2);
    lua_pushinteger(L, i);
    lua_pushinteger(L, last);
    if (i <= last) charge_elements(L, static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(i) + 1u);
    return call_stock(L);
}

int guarded_unpack(lua_State *L) {
    lua_Integer i = luaL_optinteger(L, 2, 1);
    lua_Integer e = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
    lua_settop(L, 1);
    lua_pushinteger(L, i);
    lua_pushinteger(L, e);
    // A range too long for the stack is the stock function's error, before any work.
    if (i <= e && static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(i) < static_cast<lua_Unsigned>(INT_MAX))
        charge_elements(L, static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(i) + 1u);
    return call_stock(L);
}

int guarded_sort(lua_State *L) {
    if (LuaScript *s = LuaScript::of(L)) s->check_native_stack(L);
    lua_Integer n = checked_length(L, 1, TAB_R | TAB_W);
    luaL_argcheck(L, n <= 1 || n < INT_MAX, 1, "array too big");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    if (n > 1) {
        uint64_t log2 = 0;
        for (uint64_t v = static_cast<uint64_t>(n); v > 1; v >>= 1) ++log2;
        charge_elements(L, static_cast<uint64_t>(n) * (log2 + 1));
    }
    return call_stock(L);
}

struct Guard {
    const char *name;
    lua_CFunction guard;
};

// Wraps each named function of the library table at lib with its guard (the stock function as upvalue 1).
void wrap(lua_State *L, int lib, const Guard *guards, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (guards[i].guard == nullptr) continue;
        lua_getfield(L, lib, guards[i].name);
        lua_pushcclosure(L, guards[i].guard, 1);
        lua_setfield(L, lib, guards[i].name);
    }
}

}  // namespace

int luabind_open_string(lua_State *L) {
    luaopen_string(L);
    static const Guard guards[] = {
        {"rep", guarded_rep},         {"sub", guarded_sub},         {"upper", guarded_whole},
        {"lower", guarded_whole},     {"reverse", guarded_whole},
    };
    wrap(L, lua_gettop(L), guards, sizeof guards / sizeof guards[0]);
    return 1;
}

int luabind_open_table(lua_State *L) {
    luaopen_table(L);
    int lib = lua_gettop(L);
    lua_pushcfunction(L, guarded_insert);
    lua_setfield(L, lib, "insert");
    static const Guard guards[] = {
        {"move", guarded_move},
        {"concat", guarded_concat},
        {"unpack", guarded_unpack},
        {"sort", guarded_sort},
    };
    wrap(L, lib, guards, sizeof guards / sizeof guards[0]);
    return 1;
}
