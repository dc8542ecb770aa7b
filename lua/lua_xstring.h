#pragma once
// xstring: the script-side view of a vq_string, and the "xstring" global table with its constructor
// and methods.
// - An object is {pointer, length} of bytes that lie elsewhere (mostly in the message being analysed);
//   it owns nothing. Views into the message are bound to it and refused once it has ended; a view of a
//   Lua string keeps the string alive; a view derived from a view inherits both (see lua_component.h).
// - The null view (no pointer, length 0) differs from an empty view, which has a pointer.
// - Methods never copy the viewed bytes except where they return Lua strings (tostring, tohex).
//   Positions are 1-based, negative from the end; absent data gives nil, false or nothing; only
//   malformed arguments raise.
// - Pattern methods (luafind, luamatch, luagmatch) use PatternMatcher (lua_pattern.h): a malformed or
//   too costly pattern behaves as if nothing matched. The luagmatch iterator keeps its subject alive
//   itself and refuses it once its message has ended.
// - The component is a process-wide constant; lua_register_common_components puts it in its slot.

#include "foundation/vq_string.h"
#include "lua/lua_component.h"

// Objects pushed with push() are bound to the open message; push_view() inherits from its source.
extern const LuaObject<vq_string> lua_xstring;
