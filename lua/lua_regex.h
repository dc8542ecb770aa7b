#pragma once
// regex: compiled PCRE expressions for scripts, matched over xstring views and Lua strings.
// - An object owns its obj_regex (the compiled expression, its output vector, one capture slice per
//   group and the pattern text); __gc frees them. It is bound to nothing.
// - Patterns compile with every option off; scripts set options inside the pattern. A pattern that
//   does not compile raises PCRE's message on argument 1.
// - Matching runs under the limits of vq_regex.h (a limit reached counts as no match). Results take
//   the kind of the subject: xstring views of an xstring subject, Lua strings of a Lua string.
// - gmatch iterators keep their regex and their subject as upvalues; each step refuses a subject
//   whose message has ended.
// - The component is a process-wide constant; lua_register_common_components puts it in its slot.

#include <cstdint>

#include "foundation/vq_regex.h"
#include "lua/lua_component.h"

struct obj_regex {
    vq_regex *regex;
    uint64_t capture_count;
    int *ovector;
    vq_string *captures;  // capture_count slices, null without groups
    char *pattern;        // NUL-terminated heap copy
};

extern const LuaObject<obj_regex> lua_regex;
