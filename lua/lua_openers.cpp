#include "lua/lua_openers.h"

#include "lua/lua_guarded.h"
#include "lua/lua_script.h"

std::atomic<uint32_t> strict_string_equal{0};

uint32_t luabind_strict_string_equal() {
    return strict_string_equal.load(std::memory_order_relaxed);
}

void luabind_set_strict_string_equal(uint32_t value) {
    strict_string_equal.store(value, std::memory_order_relaxed);
}

namespace {

// Calls the stock function (upvalue 1) with the first nargs values of the stack as arguments.
void call_stock(lua_State *L, int nargs, int nresults) {
    lua_settop(L, nargs);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, nargs, nresults);
}

// setmetatable with the stock checks made here (so their errors carry the caller's position), plus the
// refusal of finalizers; the stock function (upvalue 1) then does the work.
int guarded_setmetatable(lua_State *L) {
    int t = lua_type(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
    if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL)
        return luaL_error(L, "cannot change a protected metatable");
    if (t == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        int gc = lua_rawget(L, 2);
        lua_pop(L, 1);
        if (gc != LUA_TNIL) return luaL_argerror(L, 2, "metatables with __gc are not supported");
    }
    call_stock(L, 2, 1);
    return 1;
}

// The script's xpcall handler (upvalue 1) runs only when it would run with hooks on.
int guarded_handler(lua_State *L) {
    if (LuaScript::is_stopping(L)) return 1;
    call_stock(L, lua_gettop(L), 1);
    return 1;
}

int xpcall_continue(lua_State *L, int, lua_KContext) {
    return lua_gettop(L);
}

int guarded_xpcall(lua_State *L) {
    luaL_checktype(L, 2, LUA_TFUNCTION);
    int n = lua_gettop(L);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, guarded_handler, 1);
    lua_replace(L, 2);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_callk(L, n, LUA_MULTRET, 0, xpcall_continue);
    return lua_gettop(L);
}

// coroutine.create: upvalue 1 the stock create.
int guarded_create(lua_State *L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    call_stock(L, 1, 1);
    LuaScript::arm_coroutine(lua_tothread(L, -1));
    return 1;
}

// Resuming and closing nest the C stack (deeply so for close in this Lua release).
void check_stack(lua_State *L) {
    if (LuaScript *s = LuaScript::of(L)) s->check_native_stack(L);
}

// coroutine.resume: upvalue 1 the stock resume.
int guarded_resume(lua_State *L) {
    check_stack(L);
    luaL_checktype(L, 1, LUA_TTHREAD);
    call_stock(L, lua_gettop(L), LUA_MULTRET);
    return lua_gettop(L);
}

// A wrapped coroutine's step: upvalue 1 the coroutine, 2 the stock resume, 3 the stock close.
int wrap_step(lua_State *L) {
    check_stack(L);
    lua_State *co = lua_tothread(L, lua_upvalueindex(1));
    int n = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_rotate(L, 1, 2);
    lua_call(L, n + 1, LUA_MULTRET);
    if (lua_toboolean(L, 1)) return lua_gettop(L) - 1;
    // Error: as the stock wrap, close the dead coroutine's variables and propagate, with the position
    // for a text error; a coroutine killed in a budget hook is left unclosed.
    lua_settop(L, 2);
    int status = co ? lua_status(co) : LUA_OK;
    if (status != LUA_OK && status != LUA_YIELD && !LuaScript::killed_in_hook(co)) {
        lua_pushvalue(L, lua_upvalueindex(3));
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_call(L, 1, 2);
    }
    if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

// coroutine.wrap: upvalues 1 create, 2 resume, 3 close (all stock), so the armed coroutine is
// made as guarded_create makes it.
int guarded_wrap(lua_State *L) {
    guarded_create(L);
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushvalue(L, lua_upvalueindex(3));
    lua_pushcclosure(L, wrap_step, 3);
    return 1;
}

// coroutine.close: upvalue 1 the stock close. The status errors are raised here so that they carry the
// caller's position.
int guarded_close(lua_State *L) {
    check_stack(L);
    luaL_checktype(L, 1, LUA_TTHREAD);
    lua_State *co = lua_tothread(L, 1);
    int status = lua_status(co);
    if (co == L) return luaL_error(L, "cannot close a running coroutine");
    if (status == LUA_OK) {
        lua_Debug ar;
        if (lua_getstack(co, 0, &ar)) return luaL_error(L, "cannot close a normal coroutine");
    } else if (status != LUA_YIELD && LuaScript::killed_in_hook(co)) {
        // Report its error as the stock close would, without running its handlers.
        lua_pushboolean(L, 0);
        if (lua_gettop(co) > 0 && lua_checkstack(co, 1)) {
            lua_pushvalue(co, -1);
            lua_xmove(co, L, 1);
        } else {
            lua_pushnil(L);
        }
        return 2;
    }
    call_stock(L, 1, LUA_MULTRET);
    return lua_gettop(L);
}

struct BaseFunction {
    const char *name;
    lua_CFunction guard;  // wraps the stock function (its upvalue), or null
};

const BaseFunction base_functions[] = {
    {"assert", nullptr},       {"error", nullptr},
    {"getmetatable", nullptr}, {"ipairs", nullptr},
    {"next", nullptr},         {"pairs", nullptr},
    {"pcall", nullptr},        {"warn", nullptr},
    {"rawequal", nullptr},     {"rawlen", nullptr},
    {"rawget", nullptr},       {"rawset", nullptr},
    {"select", nullptr},       {"setmetatable", guarded_setmetatable},
    {"tonumber", nullptr},     {"tostring", nullptr},
    {"type", nullptr},         {"xpcall", guarded_xpcall},
};

}  // namespace

int luabind_open_base(lua_State *L) {
    lua_pushglobaltable(L);
    int globals = lua_gettop(L);
    lua_newtable(L);
    int scratch = lua_gettop(L);
    lua_pushvalue(L, scratch);
    lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushcfunction(L, luaopen_base);
    lua_call(L, 0, 0);
    lua_pushvalue(L, globals);
    lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    for (const BaseFunction &f : base_functions) {
        lua_getfield(L, scratch, f.name);
        if (f.guard) lua_pushcclosure(L, f.guard, 1);
        lua_setfield(L, globals, f.name);
    }
    lua_pushvalue(L, globals);
    lua_setfield(L, globals, "_G");
    lua_pushliteral(L, LUA_VERSION);
    lua_setfield(L, globals, "_VERSION");
    lua_settop(L, globals);
    return 1;
}

int luabind_open_coroutine(lua_State *L) {
    lua_pushcfunction(L, luaopen_coroutine);
    lua_call(L, 0, 1);
    int lib = lua_gettop(L);
    lua_getfield(L, lib, "create");
    lua_pushcclosure(L, guarded_create, 1);
    lua_getfield(L, lib, "create");
    lua_getfield(L, lib, "resume");
    lua_getfield(L, lib, "close");
    lua_pushcclosure(L, guarded_wrap, 3);
    lua_getfield(L, lib, "close");
    lua_pushcclosure(L, guarded_close, 1);
    lua_setfield(L, lib, "close");
    lua_setfield(L, lib, "wrap");
    lua_setfield(L, lib, "create");
    lua_getfield(L, lib, "resume");
    lua_pushcclosure(L, guarded_resume, 1);
    lua_setfield(L, lib, "resume");
    lua_settop(L, lib);
    return 1;
}

void luabind_openlibs(lua_State *L) {
    static const luaL_Reg libs[] = {
        {"_G", luabind_open_base},       {LUA_COLIBNAME, luabind_open_coroutine},
        {LUA_TABLIBNAME, luabind_open_table}, {LUA_STRLIBNAME, luabind_open_string},
        {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8},
    };
    for (const luaL_Reg &lib : libs) {
        luaL_requiref(L, lib.name, lib.func, 1);
        lua_pop(L, 1);
    }
}
