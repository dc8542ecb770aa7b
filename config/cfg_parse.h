#pragma once
// Value parsers of the key handlers and the small text utilities beside them.
// - Blank, unless a function says otherwise: space, tab, line feed, vertical tab, form feed,
//   carriage return. Parsers taking (text, length) read at most length bytes and stop early at
//   a NUL; parsers taking a text read up to its terminator. A null text is refused.
// - The parsers return 0 on success and 1 on a refusal, leaving *out untouched on a refusal
//   unless the function says it stores a default. Nothing depends on the process locale.
// - Owned texts come from malloc and are freed with free.
// - Everything here is reentrant; cfg_move_to_var_dir reads the calling thread's pin.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

struct pinnix_pattern_list;
struct pinnix_pattern_entry;

// "y", "yes", "true" (any case) or a first character '1' give 1; "n", "no", "false" or a first
// character '0' give 0 (blanks around the word ignored): 0. Any other text stores dflt and
// gives 1. A null or empty text gives -1 and stores nothing.
int cfg_parse_bool(const char *text, int *out, int dflt);
// As cfg_parse_bool, and "relaxed" (any case) gives 2.
int cfg_parse_tristate(const char *text, int *out, int dflt);
// Blanks, a decimal number up to 0xFFFFFFFF, blanks, nothing else.
int cfg_parse_uint(const char *text, size_t length, uint32_t *out);
// From a cursor over the rest of a text: blanks, a decimal number up to 0xFFFFFFFF, blanks.
// 0 with the number, the cursor moved past the number and the blanks after it; 1 (cursor
// unchanged) for no number, a first non-blank that is no digit, or a number out of range.
int cfg_scan_uint(vq_string *cursor, uint32_t *out);
// Decimal numbers up to 0xFFFFFFFF separated by blanks: 0 with a malloc'd array and its count
// (an empty text gives null and 0); 1 with null and 0 for any other character, a number out of
// range, a text of blanks only, or no memory.
int cfg_parse_uint_list(const char *text, size_t length, uint32_t **array, size_t *count);
// Blanks, a decimal floating-point number that starts with a digit or '-', blanks: "+1", ".5",
// hexadecimal, infinite and out-of-range values are refused. Read in the C locale always.
int cfg_parse_double(const char *text, size_t length, double *out);
// Blanks, a hexadecimal number with an optional "0x" / "0X", blanks; at most 64 bits.
int cfg_parse_hex(const char *text, size_t length, uint64_t *out);
// A decimal number at the very start, immediately followed by separator: 0 with the number
// (its u32 bit pattern) and *rest after the separator; 1 for a null text, no leading digit or
// a missing separator; -1 when the number exceeds 0xFFFFFFFF.
int cfg_parse_num_sep(const char *text, char separator, int *out, const char **rest);
// "emergency" ... "debug" (any case, nothing around them): true with 0 to 7; false with 6.
bool cfg_parse_level_name(const char *text, int *out);

// 1 when text is null or its first n characters are all space, tab, line feed or carriage
// return; 0 when one of them is anything else, the terminator included.
int cfg_is_blank(const char *text, size_t n);
// Walks at most n characters up to the terminator: a non-printable character, and any at
// position n-3 or later, becomes '.'; the text is then terminated after the last one walked.
// A text longer than n is therefore cut to n characters (the buffer holds them all).
void cfg_sanitize_printable(char *text, size_t n);
// How dumps, reports and refusals show a value: "<null>" for a null text, "<empty>" for an
// empty one, else the text itself.
const char *cfg_shown_text(const char *text);
// Frees *field and stores a copy of text (null stays null; null also when the copy cannot be
// made).
void cfg_set_str(char **field, const char *text);
// Frees *field and stores text itself (ownership passes).
void cfg_take_str(char **field, char *text);
void cfg_free_str(char **field);
// Grows *array by one entry holding a copy of text (null stays null): true; false with the
// array and count unchanged when memory runs out.
bool cfg_strv_append(const char *text, size_t *count, char ***array);

// The user data of cfg_add_list_name.
struct cfg_list_ctx {
    pinnix_pattern_list *list;
};
// vq_string_for_each_field callback: the trimmed token is appended to ctx->list as a literal
// name. False for an empty token, one with a blank inside, or a failed append.
bool cfg_add_list_name(const vq_string *token, size_t index, void *ctx);

// The user data of cfg_dump_pattern_entry: the dump request's level and facility, the key's
// message code and the generation number.
struct cfg_dump_ctx {
    int level;
    const char *facility;
    int code;
    unsigned long cfgid;
};
// pinnix_pattern_list_foreach callback: logs "(cfgid=N)\t" and the entry, between two '/' when
// it is a regular expression. Always true.
bool cfg_dump_pattern_entry(const pinnix_pattern_entry *entry, bool is_regex, void *ctx);

// Renames name in the pinned generation's full micro-update cache path to the same name in its
// var directory. True when the file was moved; false when the thread holds no generation, a
// path is missing or longer than 999 bytes, or the rename fails.
bool cfg_move_to_var_dir(const char *name);
