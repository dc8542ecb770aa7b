#pragma once
// The library set and base library of every script state, and the strict string/userdata flag.
// - luabind_openlibs opens exactly _G (luabind_open_base), coroutine, table, string, math and utf8, in
//   this order, each through luaL_requiref with its global set: no package, io, os or debug.
// - luabind_open_base installs assert, error, getmetatable, ipairs, next, pairs, pcall, warn, rawequal,
//   rawlen, rawget, rawset, select, setmetatable, tonumber, tostring, type, xpcall, then _G and
//   _VERSION ("Lua 5.4"). The stock opener runs into a scratch table and the allowed functions are
//   copied across, so collectgarbage, dofile, loadfile, load and print never exist.
// - Departures that keep the instruction budget inescapable (Lua runs finalizers, and code that
//   handles an error raised inside a hook, with hooks off): setmetatable refuses a metatable that holds
//   __gc; xpcall skips the script's handler while the call is being stopped; coroutine.create and
//   coroutine.wrap arm each new coroutine with its script's budget hook; coroutine.close and wrapped
//   coroutines never run the __close handlers of a coroutine killed inside a budget hook; resume,
//   close and wrapped steps refuse to nest past the script host's C-stack bound; the string and
//   table libraries are the guarded ones of lua_guarded.h.
// - These functions raise Lua errors (exhausted memory): call them protected. They never take over a
//   host's own luaL_openlibs or luaopen_base.
// - strict_string_equal: a process-wide flag, 0 at start, read by every state without a lock. The
//   equality check it switches sits inside the VM's equality routine, which the shared Lua library does
//   not let us change: the flag is kept and set here, the check itself is not made.

#include <atomic>
#include <cstdint>
#include <lua.hpp>

extern std::atomic<uint32_t> strict_string_equal;

uint32_t luabind_strict_string_equal();
void luabind_set_strict_string_equal(uint32_t value);

int luabind_open_base(lua_State *L);
int luabind_open_coroutine(lua_State *L);
void luabind_openlibs(lua_State *L);
