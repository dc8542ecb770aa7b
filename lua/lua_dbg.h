#pragma once
// dbg: the script library for output, the instruction budget and development aids.
// - echo renders its arguments to text and hands them to script-hook slot 0 of the running script;
//   without that hook it renders nothing. A table's text stops growing at LUA_DBG_TABLE_TEXT_CAP bytes
//   (rendering stops there too), and nesting below 10 levels is shown by type name, so no table can
//   make it run long: time in native code is outside the instruction budget.
// - The script debug switch is process-wide and 0 at start; nothing in the product sets it. With it
//   off, objecttype and strictstringequal do nothing. luabind_set_script_debug exists for tests.
// - The component is a process-wide constant; lua_register_common_components puts it in its slot.

#include <cstddef>
#include <cstdint>

#include "lua/lua_component.h"

inline constexpr size_t LUA_DBG_TABLE_TEXT_CAP = size_t{1} << 20;

extern const LuaLibrary lua_dbg;

uint32_t luabind_script_debug();
// Tests only: the product never turns the switch on.
void luabind_set_script_debug(uint32_t value);
