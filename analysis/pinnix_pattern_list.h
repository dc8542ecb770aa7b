#pragma once
// Name pattern lists: host-name patterns, each a literal name (matched ignoring ASCII case) or
// a regular expression compiled caseless (matched by an unanchored search).
// - The list owns every entry text (a NUL-terminated copy of the name or of the pattern
//   source) and every compiled expression. The entry array starts at 32 entries at the first
//   add and doubles when full.
// - Lists never lock: build a list on one thread, then match it from any number of threads.

#include <cstdint>

#include "foundation/vq_regex.h"
#include "foundation/vq_string.h"

struct pinnix_pattern_entry {
    vq_string text;
    vq_regex *regex;  // null for a literal name
};

struct pinnix_pattern_list {
    pinnix_pattern_entry *items;
    uint64_t count;
    uint64_t capacity;
};

typedef bool (*pinnix_pattern_fn)(const pinnix_pattern_entry *entry, bool is_regex, void *user);

// An empty list (no storage yet); null when memory runs out. Free it with pinnix_pattern_list_free.
pinnix_pattern_list *pinnix_pattern_list_new();
// Appends a literal; false for null arguments or no memory (the list is unchanged).
bool pinnix_pattern_list_add_name(pinnix_pattern_list *list, const vq_string *name);
// Appends a caseless expression. error (when given) is cleared first; a compile error leaves
// the list unchanged, fills it with the regex layer's message and position and gives false.
bool pinnix_pattern_list_add_regex(pinnix_pattern_list *list, const vq_string *pattern,
                                   vq_regex_error *error);
// Deep copy (capacity = count), every expression compiled again from its source; an empty
// source gives an empty list. Null for a null list, no memory, or a failed compile.
pinnix_pattern_list *pinnix_pattern_list_copy(const pinnix_pattern_list *list);
void pinnix_pattern_list_free(pinnix_pattern_list *list);
// Calls fn for each entry in order; false as soon as fn says false, or for a null list or fn.
bool pinnix_pattern_list_foreach(const pinnix_pattern_list *list, pinnix_pattern_fn fn, void *user);
// True when any entry matches name.
bool pinnix_pattern_list_match(const pinnix_pattern_list *list, const vq_string *name);
