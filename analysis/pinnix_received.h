#pragma once
// Raw header text without header records: a line cursor and a header iterator over the header
// block at the start of a message, and the parser of one Received header value.
// - Line breaks here: a line ends at the first CR or LF; the break is every CR there, then at
//   most one LF. So a lone CR ends a line, and CR CR LF is one break. The header split
//   (pinnix_header.h) takes only LF and CR LF; both rules are relied on and stay different.
// - Cursor and iterator are the caller's, zeroed before the first step. The iterator's header
//   text lives until the next step: a header with continuation lines is a heap copy (owns_copy)
//   freed by the next step, by the step that ends the block, or by
//   pinnix_header_iterator_free for a walk stopped early.
// - pinnix_received_parse keeps every text in one heap block that the record owns
//   (pinnix_received_free); the views point into the value passed in. Malformed content never
//   crashes it: without "from ", " by " or a client address the parse answers 0.
// - Nothing here locks; every function is safe on distinct records from any thread.

#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_domain_suffix.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_string.h"

enum : uint32_t {
    PINNIX_LINE_BLANK = 0,         // the header block ends here
    PINNIX_LINE_END = 1,           // end of the data
    PINNIX_LINE_HEADER = 2,        // starts with anything but a space or tab
    PINNIX_LINE_CONTINUATION = 3,  // starts with a space or tab
};

struct pinnix_header_line_cursor {
    const char *line;  // null before the first step
    uint64_t length;   // without the line break
    uint32_t kind;
    const char *next;  // where the following line starts
    const char *end;
    const char *lf;  // the first LF at or after an earlier line's start (end: none), kept so
                     // that lines ending in a lone CR do not search the rest again each step
};

struct pinnix_header_iterator {
    const char *name;
    uint64_t name_length;
    const char *value;  // null when empty
    uint64_t value_length;
    pinnix_header_line_cursor cursor;  // the line after the current header
    const char *text;                  // the current header's text
    uint64_t text_length;
    uint32_t owns_copy;
};

// Texts point into copy, each NUL-terminated there (null when absent); the views point into
// the value that was parsed, trimmed of space-class bytes ({null, 0} when absent).
struct pinnix_received {
    char *from_text;     // lower-cased; cut to its first word when a suffix set was given
    char *from_host;     // registered domain or IPv4 address of that word, lower-cased
    char *from_ip_text;  // the client address with leading zeros dropped from its fields
    char *by_text;
    char *by_host;
    char *recipient_text;  // the address of the for clause; its domain lower-cased
    char *via_text;
    char *with_text;
    char *id_text;
    char *date_text;  // comments blanked
    char *copy;
    vq_string from;
    vq_string from_domain;
    vq_string from_ip_source;  // the client address as written
    vq_ip from_ip;             // kind 0 when the text does not parse
    vq_string by;
    vq_string by_domain;
    vq_string recipient;
    vq_string via;
    vq_string with;
    vq_string id;
    vq_string date;
};

// ---- Header block ----

// 0 with the next line in the cursor (kind 2 or 3), 1 when the block is over (kind 0 or 1).
// The first step (cursor line null) starts at start and keeps end; later steps ignore both.
int pinnix_header_line_next(const char *start, const char *end, pinnix_header_line_cursor *cursor);
// 0 with the next header (continuation lines joined without their line breaks), 1 at the end of
// the block. Pass the same start and end on every step. Should a continuation copy not get
// memory, the header keeps its first line and the continuation lines are passed over.
int pinnix_header_block_next(const char *start, const char *end, pinnix_header_iterator *iterator);
// Frees a held header copy; the iterator then describes no header.
void pinnix_header_iterator_free(pinnix_header_iterator *iterator);

// ---- Received ----

// 1 with the record filled, 0 on failure (record zeroed, nothing to free). With a recipient
// output, a found recipient is also handed out as a separate heap copy (else null there).
int pinnix_received_parse(const pinnix_domain_suffix_set *suffixes, const char *value, size_t length,
                          pinnix_received *record, char **recipient, bool allow_ipv6);
void pinnix_received_free(pinnix_received *record);  // the record is zeroed
// Drops in place every '0' at the start of the text or right after a '.' that a digit follows,
// judged on the text written so far ("001" gives "1"); a lone "0" field stays.
void pinnix_received_ip_strip_zeros(char *text);
// The rightmost qualifying address in text: 1 with its start and length, 0 otherwise (also
// for null or empty text). Outputs may be null.
int pinnix_received_find_ipv4(const char *text, size_t length, const char **start, size_t *out_length);
int pinnix_received_find_ipv6(const char *text, size_t length, const char **start, size_t *out_length);
