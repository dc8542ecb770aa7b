#pragma once
// environment: the host's per-message context attributes and name/value data, read and written by
// scripts through the options of the running script (lua_script.h).
// - context and data read; out_data reads and writes the message's output data, making the list
//   when the run has none yet (the analysis owns and frees it).
// - Without options (outside a message) a name gives false (context) or nil (data, out_data gives 0)
//   and every call without arguments returns nothing.
// - The component is a process-wide constant; lua_register_common_components puts it in its slot.

#include "lua/lua_component.h"

extern const LuaLibrary lua_environment;
