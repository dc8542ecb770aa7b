#pragma once
// Header records, header lists and arrays, and the split of a header block into records.
// - A pinnix_header is three views into text that someone else owns; nothing here copies
//   header text except pinnix_header_block_rebuild.
// - Line breaks: LF, or CR directly followed by LF (the pair needs both bytes in the block); a
//   lone CR is an ordinary byte. The line cursor and header iterator (pinnix_received.h) end a
//   line at a lone CR as well; callers rely on each rule, so the two differ on purpose.
// - Item arrays (list storage, split arrays, rebuilt items) and rebuilt buffers come from
//   malloc/realloc; their holder frees them with free() (a block record with
//   pinnix_header_block_free).
// - Relocation: when growth moves a list's storage, the callback runs before the list is
//   updated. The list then still describes the old storage, whose address survives only as the
//   number in moving_from: the old block is gone, so a callback never reads list->items; it
//   moves its pointers with pinnix_header_list_relocate_ptr, which only compares addresses.
// - Message content never makes a split fail: lines that are no headers are passed over or
//   end the block. Splits fail only on exhausted memory (the list keeps what it got) and on a
//   header_parse_version other than 1 or 2 (nothing appended).
// - Nothing here locks.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

struct pinnix_header {
    vq_string whole;  // name through the line break of the last line (continuations included)
    vq_string name;   // before the first ':'
    vq_string value;  // after that ':' up to the final line break; inner folds stay
};

struct pinnix_header_array {
    pinnix_header *items;
    uint64_t count;
};

// The raw block covers the stored headers from the start of the block through the line break
// of the last one; never the blank line.
struct pinnix_header_block {
    vq_string raw;
    pinnix_header_array headers;
};

struct pinnix_header_list;

// Called with the list as it was (old count and capacity, moving_from set) and the new storage.
typedef void (*pinnix_header_relocate_fn)(const pinnix_header_list *list, pinnix_header *new_items,
                                          void *user);

struct pinnix_header_list {
    pinnix_header *items;
    uint64_t count;
    uint64_t capacity;  // 0, then 85 entries, then doubling
    pinnix_header_relocate_fn relocate;
    void *relocate_user;
    uintptr_t moving_from;  // during the callback only: the old storage's address; else 0
};

// Parser parameters of one analysis run; the split reads the first three.
struct mime_parse_params {
    int64_t header_parse_version;  // 1 strict, 2 tolerant; anything else fails the split
    int64_t header_max_invalid;    // version 2: colon-less lines in a row that are passed over,
                                   // clamped to 0 .. 4294967295
    bool header_name_trim;         // version 2: drop space-class bytes around each name
    int64_t mime_part_depth_max;
    int64_t mime_rfc822_depth_max;
    int64_t mime_boundary_version;
    bool mime_param_value_clean;
};

// The built-in parameters, in force when no script supplies its own.
void mime_parse_params_builtin(mime_parse_params *params);

// ---- Split ----

// Splits the header block at the start of block (which may go on into the body) and appends
// the headers to list. raw (optional) is first set to an empty view at the block start, then
// to the raw block; end (optional) receives where the body begins. Null params: version 1.
// On failure raw stays empty and end is not written.
bool pinnix_header_block_parse(const vq_string *block, const mime_parse_params *params,
                               pinnix_header_list *list, vq_string *raw, const char **end);
// The same split into a new list handed out as an array (the caller frees its items); without
// an array output the items are freed. On failure the array output is empty and nothing is
// left allocated.
bool pinnix_header_block_split(const mime_parse_params *params, pinnix_header_array *array,
                               const vq_string *block, const char **end);
// One raw header line: whole = line, name = before the first ':', value = after it less one
// final LF or CRLF. False (header untouched) for an empty line or one without ':'.
bool pinnix_header_init(pinnix_header *header, const vq_string *line);

// ---- Arrays and lists ----

// The first header at index >= start whose name equals name under ASCII case folding.
bool pinnix_header_array_find(const pinnix_header_array *array, const vq_string *name, uint64_t start,
                              uint64_t *index);

void pinnix_header_list_init(pinnix_header_list *list);
void pinnix_header_list_set_relocate(pinnix_header_list *list, pinnix_header_relocate_fn fn, void *user);
// Inserts at index 0..count (later headers move up); false past the count or out of memory,
// the list unchanged. The header may be an element of the list itself.
bool pinnix_header_list_insert(pinnix_header_list *list, uint64_t index, const pinnix_header *header);
// Overwrites the header at index < count; false otherwise, the list unchanged.
bool pinnix_header_list_replace(pinnix_header_list *list, uint64_t index, const pinnix_header *header);
// Inside a relocation callback: a pointer into element i (< count) of the old storage becomes
// &new_items[i]; any other pointer comes back unchanged.
pinnix_header *pinnix_header_list_relocate_ptr(pinnix_header *pointer, const pinnix_header_list *list,
                                               pinnix_header *new_items);
const pinnix_header *pinnix_header_list_relocate_ptr(const pinnix_header *pointer,
                                                     const pinnix_header_list *list,
                                                     pinnix_header *new_items);

// ---- Block records ----

void pinnix_header_block_init(pinnix_header_block *block);
void pinnix_header_block_free(pinnix_header_block *block);  // frees the items, leaves it empty
// One contiguous block from a list whose views may point anywhere: every non-empty whole is
// copied in order and given a final LF where it lacks one; a new items array gets the headers
// with their views moved into the buffer (*buffer, the caller's to free). No bytes at all:
// empty block, no items, *buffer null. False when memory runs out (nothing allocated, the
// record and *buffer untouched).
bool pinnix_header_block_rebuild(pinnix_header_block *block, const pinnix_header_list *list, char **buffer);
// Takes the split result without copying: raw from the split, the list's items and count; the
// list is left empty (its callback stays).
void pinnix_header_block_take(pinnix_header_block *block, const vq_string *raw, pinnix_header_list *list);
