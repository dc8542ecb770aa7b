#pragma once
// Process-wide settings of URL extraction: the invisible code points that HTML URL decoding
// drops, and the switch that makes plain-text extraction unanchored.
// - The invisible set is a sorted array of code points, read under the shared side of a slim
//   reader-writer lock and replaced under the exclusive side; a reader sees the old or the new
//   set, never a freed one. The built-in default (U+00AD, U+180E, U+200B, U+200C, U+2060,
//   U+2063, U+FEFF) is static and current from start-up.
// - url_invisibles_install takes ownership of a malloc'd array (sorted in place); the set it
//   replaces is freed unless it is the built-in default. count 0 installs an empty set.
// - The unanchored switch is an atomic process-wide value plus a per-analysis copy held by the
//   analysing thread: url_unanchored_analysis_begin copies the process-wide value, and
//   url_set_unanchored writes the process-wide value and, inside an analysis, the calling
//   thread's copy, so one thread's message never sees another thread's value. Outside an
//   analysis url_unanchored_get answers the process-wide value.

#include <cstddef>
#include <cstdint>

// Makes cps[0..count) the current invisible set. False, with nothing taken, for a null array
// with a non-zero count.
bool url_invisibles_install(uint32_t *cps, size_t count);
bool url_is_invisible(uint32_t cp);

void url_set_unanchored(bool on);
// The value plain-text extraction on this thread uses.
bool url_unanchored_get();
// Bracket one analysis on the calling thread.
void url_unanchored_analysis_begin();
void url_unanchored_analysis_end();
