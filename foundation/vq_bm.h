#pragma once
// Boyer-Moore-Horspool search for a fixed byte pattern, optionally without regard to ASCII
// case (A-Z/a-z only, no locale).
// - A prepared matcher (vq_bm_create) owns two heap copies of its pattern and is read-only
//   while searching, so one matcher may serve many threads. Its table has the guard 0x7FFF and
//   scans buffers of at most reach (32766 - length) bytes itself; longer buffers go to a
//   one-shot table (vq_bm_find), which works for any length and never allocates.
// - Results point into the searched buffer; null means no match (and for an empty pattern,
//   a pattern longer than the buffer or a null argument).

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

struct vq_bm {
    char *pattern;  // heap copy as given
    size_t length;
    int32_t caseless;   // 1 for case-insensitive
    char *folded;       // heap copy, upper-cased when caseless; used by the search
    int32_t reach;      // 32766 - length, at least 0
    int32_t guard;      // 0x7FFF
    int32_t skip[256];  // zero, with last_shift, for a pattern of 32767 bytes or more
    int32_t last_shift;
};

// 1 and *out = the matcher; 0 and *out = null for an empty pattern or exhausted memory.
int vq_bm_create(vq_bm **out, const char *pattern, size_t length, int caseless);
const char *vq_bm_search(const vq_bm *matcher, const char *buffer, size_t length);
int vq_bm_free(vq_bm *matcher);  // null allowed; returns 1

// One-shot search with a temporary table whose guard is max(0x7FFF, length + pattern length + 1).
const char *vq_bm_find(const char *buffer, size_t length, const char *pattern, size_t pattern_length,
                       int caseless);
const char *vq_bm_find_nocase(const char *buffer, size_t length, const char *pattern, size_t pattern_length);

// Called per occurrence with (match, bytes since the previous match or the haystack start,
// position after the match, match number from 1, user); false stops the walk.
typedef bool (*vq_bm_match_fn)(const vq_string *match, const vq_string *between, const char *after,
                               size_t number, void *user);
// Reports non-overlapping occurrences: the first to first_callback when given (else to
// callback), later ones to callback. Returns false when a callback answered false or the
// matcher cannot be built (empty needle, no memory, null argument); true otherwise, also
// when the haystack is shorter than the needle.
bool vq_bm_foreach_match(const vq_string *needle, int caseless, const vq_string *haystack,
                         vq_bm_match_fn callback, vq_bm_match_fn first_callback, void *user);
