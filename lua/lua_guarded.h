#pragma once
// The string and table libraries of script states, with every native loop bounded by the script
// budget (lua_script.h): a library call does no unbounded work that the instruction count cannot see.
// - string: rep, sub, upper, lower and reverse charge the bytes they produce before they start (rep
//   past the memory cap is left to the cap, which refuses it before any work); rep of empty
//   strings returns "" at once.
// - table: insert (done here, so a __len metamethod is asked once), move, concat, unpack and sort
//   charge the elements they go through (LUA_SCRIPT_BYTES_PER_INSTRUCTION / 8 per instruction) before
//   they start; sort also refuses to nest too deep on the C stack.
// - Results and error messages are the stock functions' own; only the budget stop is new.
// - Called from luabind_openlibs only; they raise Lua errors (call them protected).

#include <lua.hpp>

int luabind_open_string(lua_State *L);
int luabind_open_table(lua_State *L);
