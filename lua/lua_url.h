#pragma once
// vqurl: a URL found in the message, with its parsed parts and anomaly flags, as a script sees it.
// - An object holds a pointer to a url_match of the analysis (the copy a URL object carries), bound to
//   the open message and refused once it has ended. Nothing is changed. Parts come back as xstring
//   views of the URL's text or scratch chain; fragment, path segments, query keys and values are Lua
//   string copies.
// - A part the URL lacks gives nothing or nil (never an error); a URL without a scheme (implied, or
//   a bare host name) has no scheme result.
// - flags names exactly the flags of url_flag_union_build, under their names in url_flag_table.
// - Methods with several results (pathsegments, querykeys, queryitem) stop pushing when the stack
//   cannot grow and return what they pushed. querykeys gives decoded keys; queryitem compares decoded
//   keys and gives decoded values unless decode is false (then both raw). Its key is a Lua string or
//   a number, never an xstring.
// - The component is a process-wide constant; lua_register_common_components puts it in its slot.

#include "analysis/url_match.h"
#include "lua/lua_component.h"

extern const LuaObject<const url_match *> lua_vqurl;
