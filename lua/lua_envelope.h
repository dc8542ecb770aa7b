#pragma once
// vqenvelope: the SMTP envelope of the message being analysed, as a script sees it.
// - An object holds a pointer to the caller's pinnix_envelope, bound to the open message and refused
//   once it has ended. Every method copies the texts out as Lua strings; nothing is changed.
// - An unset field gives nil (tostring of an unset host gives ""); no recipients give an empty array.
// - The component is a process-wide constant; lua_register_common_components puts it in its slot.

#include "analysis/pinnix_analysis.h"
#include "lua/lua_component.h"

extern const LuaObject<const pinnix_envelope *> lua_vqenvelope;
