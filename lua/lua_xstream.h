#pragma once
// xstream: a cursor over the bytes of an xstring, for parsing byte- and line-oriented content.
// - obj_xstream is held by value: {cursor, end, start, throwing}. The bytes are those of the xstring
//   the stream was made from: the stream inherits its binding (refused once its message has ended)
//   and keeps a viewed Lua string alive; views it returns inherit the same.
// - A throwing stream raises "stream exhausted" (or "rewinding to before start of stream") where a
//   plain one answers nil or false and stays put. Negative counts raise "cannot be less than zero".
// - scan_pattern uses PatternMatcher over [cursor, end): position captures count from the cursor.
//   scan_regex runs under the limits of vq_regex.h.
// - The component is a process-wide constant; lua_register_common_components puts it in its slot.

#include <cstdint>

#include "lua/lua_component.h"

struct obj_xstream {
    const char *cursor;
    const char *end;
    const char *start;
    uint8_t throwing;
};

extern const LuaObject<obj_xstream> lua_xstream;
