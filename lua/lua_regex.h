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

// False for a reported match that does not lie inside the subject: PCRE reports a start after the
// end when \K sits in a look-ahead, which would give a view of negative length. Such a match counts
// as none.
inline bool regex_match_within(const vq_string &subject, const vq_string &match) {
    if (match.data < subject.data) return false;
    size_t at = static_cast<size_t>(match.data - subject.data);
    return at <= subject.len && match.len <= subject.len - at;
}
