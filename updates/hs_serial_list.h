#pragma once
// Readers of the update service's serial lists, which are hostile input: "srl_meta.txt" (one
// line per server directory: directory, blank, complete serial, blank, incremental serial) and
// the one-number lists "srl_complete.txt" and "srl_incremental.txt". Pure functions over
// (pointer, length); nothing is allocated, logged or locked.

#include <cstddef>
#include <cstdint>

// The directory's serial in a meta list (index 0 complete, 1 incremental): found after a line
// feed, or at the very start, as "<directory> <digits> <digits>" with each field at most 19
// digits that fit 32 bits, the second ended by a blank, a line end or the end. True when found.
bool hs_serial_list_find(const char *list, size_t length, const char *directory, int index, uint32_t *serial);
// A one-number list: blanks, an unsigned decimal that fits 32 bits, blanks. True when it is one.
bool hs_serial_text_parse(const char *body, size_t length, uint32_t *serial);
// The list holds the text "404 Not Found" (a missing list).
bool hs_serial_text_missing(const char *body, size_t length);
