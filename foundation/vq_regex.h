#pragma once
// Regular expressions over PCRE 8 (8-bit library), studied with JIT compilation.
// - A vq_regex owns its compiled pattern and study data; vq_regex_free releases them. A compiled
//   regex is read-only while matching, so one regex may be matched by any number of threads at
//   once; each thread uses its own JIT stack (made on first use, freed when the thread ends).
// - Subjects are byte slices, never copied; match and capture results are slices of the subject.
//   Subjects longer than 0x7FFFFFFF bytes are searched only in their first 0x7FFFFFFF bytes.
// - Every match runs under a match limit and, in the interpreter (used when a pattern could not
//   be JIT-compiled), a recursion limit small enough for a 256 KiB thread stack. Hitting a limit,
//   exhausting the JIT stack, an invalid UTF-8 subject and every other library error count as
//   "no match"; only vq_regex_foreach_match tells a library out-of-memory apart.
// - UTF-8 mode is taken from the compiled pattern, so a pattern that switches it on itself
//   ("(*UTF8)") is matched as UTF-8.
// - Compile errors give a constant message and a position in the caller's pattern text.
// - Heap results (vq_regex_ovector_alloc, the regex) come from malloc.

#include <pcre.h>

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

struct vq_regex_options {
    bool utf8;
    bool ucp;  // Unicode properties for \w, \d, ...; only together with utf8
    bool caseless;
    bool multiline;
    bool reserved;  // stored and returned, no effect on compiling or matching
    bool ungreedy;  // quantifiers are lazy unless followed by '?'
    bool dotall;    // '.' matches line breaks too
};

struct vq_regex {
    pcre *code;
    pcre_extra *extra;  // study data (always made) carrying the match limits and the JIT code
    vq_regex_options options;
    uint32_t exec_options;  // added to every match call; 0 after compiling
    size_t capture_count;
    size_t ovector_len;  // 3 * (capture_count + 1) ints
    bool utf8_mode;      // the compiled pattern is in UTF-8 mode (options or the pattern itself)
};

struct vq_regex_error {
    const char *message;   // constant text, or null
    const char *position;  // into the caller's pattern, or null
};

// One slice per capture group, group 1 first.
struct vq_regex_captures {
    vq_string *slices;
    size_t count;
};

// Mode for the match calls: the caller knows the subject is valid UTF-8 (the library's UTF-8
// check is skipped for UTF-8 patterns). Any other mode lets the library check it.
constexpr int VQ_REGEX_MODE_VALID_UTF8 = 2;

// Callback of vq_regex_foreach_match: true to go on. The slice array lives only for the call.
typedef bool (*vq_regex_match_fn)(const vq_string *match, const vq_regex_captures *captures,
                                  const vq_string *between, size_t number, void *user);

void vq_regex_options_init(vq_regex_options *options);

// Compiles a NUL-terminated pattern (null options: all off). Returns null with *error filled
// when known: "no pattern supplied", or the library's compile message with the position of the
// error, or its study message without one; null and no message when memory ran out.
vq_regex *vq_regex_compile(const char *pattern, const vq_regex_options *options, vq_regex_error *error);
// The same for a slice: null gives "no pattern supplied"; a NUL byte inside gives
// "pattern cannot contain literal NULL byte" at that byte; error positions point into the slice.
vq_regex *vq_regex_compile_string(const vq_string *pattern, const vq_regex_options *options,
                                  vq_regex_error *error);

// One match attempt from byte offset start. ovector: ovector_len ints from
// vq_regex_ovector_alloc, or null for a temporary one. On a match: *match (when given) = the
// matched slice; captures (when given) gets the group slices in its array, which must hold
// capture_count entries, and their count (groups above the highest set one are not written).
// False for a null regex or subject, a start past the (capped) length, or no match.
bool vq_regex_match(const vq_regex *regex, const vq_string *subject, int mode, size_t start, int *ovector,
                    vq_string *match, vq_regex_captures *captures);

// One match attempt under the same limits, answering the library's result code: the number of
// vector pairs filled (> 0) on a match, else PCRE_ERROR_NOMATCH or the error that ended the
// attempt, so callers can tell PCRE_ERROR_MATCHLIMIT, PCRE_ERROR_RECURSIONLIMIT and
// PCRE_ERROR_JIT_STACKLIMIT apart. ovector: ovector_len ints (required). PCRE_ERROR_NULL for a
// null argument, PCRE_ERROR_BADOFFSET for a start past the (capped) length.
int vq_regex_exec(const vq_regex *regex, const vq_string *subject, int mode, size_t start, int *ovector);

// Every non-overlapping match from start, left to right: first_callback (when given) for match
// 1, callback for the others, with the match, its captures, the bytes between the previous
// match (or start) and this one, and the match number from 1. The next search starts at the
// end of the match, or one character after an empty one; it stops when a callback says false,
// when a match starts at the end of the subject, or when nothing more is found. Outputs (each
// optional): count of matches, the last match, the rest after it (the whole subject when there
// was none). Returns the last callback's answer; true when nothing matched; false for a null
// regex, subject or callback, a start past the length, or when the library ran out of memory.
bool vq_regex_foreach_match(const vq_regex *regex, const vq_string *subject, int mode, size_t start,
                            vq_regex_match_fn callback, vq_regex_match_fn first_callback, void *user,
                            size_t *out_count, vq_string *out_last, vq_string *out_rest);

// Groups 1 to rc - 1 of an output vector as slices of the subject starting at subject_start
// (an unset group gives {null, 0}); returns rc - 1, 0 when rc is 1 or less.
size_t vq_regex_ovector_to_slices(int rc, const int *ovector, const char *subject_start, vq_string *slices);

size_t vq_regex_capture_count(const vq_regex *regex);  // 0 for null
// The number of the group called name; false when there is none or an argument is null.
bool vq_regex_group_number(const vq_regex *regex, const char *name, int *number);
const vq_regex_options *vq_regex_options_get(const vq_regex *regex);  // null for null
int *vq_regex_ovector_alloc(const vq_regex *regex);                   // null for null
void vq_regex_free(vq_regex *regex);                                  // null is ignored
