#pragma once
// Destructive tokenizers for small line formats ("name=value&name=value", "name = value;"
// with bracketed values) and a name/value list built from them.
// - The cutting functions write NULs into the NUL-terminated text they are given and return
//   pointers into it; the text must stay alive while those are used.
// - "Space" is the VQ_CTYPE_SPACE class; bytes are compared exactly (no case folding).
// - vq_kvtok results: 0 success, 1 end of text/line, missing argument or exhausted memory.
// - vq_kvlist owns its entries (heap strings); the caller frees the list with vq_kvlist_free.
// - Nothing here locks.

#include <cstdint>

#include "foundation/vq_clist.h"

// Skips separator bytes at *cursor, cuts the next token at the following separator (a NUL over
// it) and returns the token; *out_sep (optional) gets that separator, 0 when the text ended.
// *cursor moves past the separator, or becomes null at the end of the text. Null (and a null
// *cursor) when only separators or nothing remained.
char *vq_strtok(char **cursor, const char *separators, char *out_sep);

// Reads fields from a NUL-terminated text without changing it: after text come triples
// (const char *separators, char *buffer, int size), ended by a null separator set. Each triple
// takes the next token with those separators, drops its leading space and copies it into the
// buffer. Stops at the end of the text or at a token that does not fit (length + 1 > size).
// Returns the number of fields filled.
int vq_split_fields(const char *text, ...);

// Cuts the next line (up to line_sep, a NUL written over it) from *cursor and splits it at
// its first nv_sep into a name and a value, both trimmed of space. quotes, when given, is a
// two-byte string {open, close}: line_sep does not cut inside them (they nest unless the two
// bytes are equal), and a value wrapped in them loses the opening and a final closing byte.
// A line without nv_sep gives the trimmed line as name and a null value; an empty or all-space
// line gives null for both. Returns 0 for a null cursor or at the end of the text, else 1.
int vq_next_assignment(char **cursor, char **name, char **value, char nv_sep, char line_sep,
                       const char *quotes);

typedef void (*vq_kvtok_release_fn)(void *text);

struct vq_kvtok {
    char empty;  // the empty string handed out for absent names and values
    char nv_sep;
    char pair_sep;
    char line_sep;
    char *separators;  // heap {pair_sep, line_sep, NUL}
    char *text;        // the text being cut, owned through release
    vq_kvtok_release_fn release;
    char *line;        // start of the next line, null at the end
    char *pair;        // next pair of the current line, null when the line is used up
    uint32_t comment;  // the current line began with '#'
};

// Zero-fills the record and stores the separators; 1 for a null tok or exhausted memory.
int vq_kvtok_init(vq_kvtok *tok, char nv_sep, char pair_sep, char line_sep);
// Hands over a NUL-terminated text to be cut in place, releasing a previous one first
// (release may be null: the caller keeps the text). 1 for a null tok or text.
int vq_kvtok_set_text(vq_kvtok *tok, char *text, vq_kvtok_release_fn release);
// Moves to the next non-empty line; *comment (optional) = 1 when it begins with '#'.
// 1 at the end of the text.
int vq_kvtok_next_line(vq_kvtok *tok, int *comment);
// Next pair of the current line, names and values trimmed of space and never null (empty parts
// are tok->empty); on a comment line the text after '#' once, as both name and value. 1 when
// the line has no more pairs.
int vq_kvtok_next_pair(vq_kvtok *tok, char **name, char **value);
// Releases the text, frees the separators and zero-fills the record; null is ignored.
void vq_kvtok_free(vq_kvtok *tok);

struct vq_kvlist {
    vq_clist *head;  // each node's data is a vq_kvlist_entry
};

struct vq_kvlist_entry {
    char *name;
    char *value;
};

vq_kvlist *vq_kvlist_new();
// Adds every pair of "name=value&name=value" lines (lines beginning with '#' skipped) at the
// front, so the last occurrence of a name is found first. 1 for a null list or text, or when
// memory runs out (the pairs added until then stay).
int vq_kvlist_parse(vq_kvlist *list, const char *text);
// *value = the value of the frontmost entry named exactly name, or null. 0, or 1 for a null or
// empty list or a null name (*value is then null too).
int vq_kvlist_get(const vq_kvlist *list, const char *name, const char **value);
// Frees every entry; 1 when the list was null or already empty.
int vq_kvlist_clear(vq_kvlist *list);
void vq_kvlist_free(vq_kvlist *list);
