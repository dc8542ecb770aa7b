#pragma once
// Relish engine (engine 10): named parsers from rplv2 lists, each a regular expression or a
// literal that scans the objects of one flexproc sequence, under options that limit where,
// when and how often it matches. The scan over a loaded engine is relish_scan.h.
// - relish_import_rpl replaces the whole parser set. Results: RELISH_OK (also for a list
//   without parsers), RELISH_MISSING (no engine or text), RELISH_NO_MEMORY (memory, or a line
//   failed without a message), RELISH_REFUSED (the first refused line: its constant message,
//   number and text, a view into the caller's text). Any failure leaves the engine empty.
// - Notices (obsolete lines, suppressions) and run-time matcher errors go to the warning
//   callback, formatted into a 4096-byte buffer; nothing is sent without one. The callback and
//   its user data survive every load.
// - The engine owns its parsers, names, matchers, expressions and tables. Once loaded it is
//   read-only: any number of threads scan it at once, each with its own scan. Loads run on one
//   thread and never while the engine is scanned.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_context.h"
#include "analysis/url_match.h"
#include "foundation/vq_string.h"

struct pinnix_object;
struct relish_parser;
struct relish_scan;
struct relish_load;

enum relish_result : int {
    RELISH_OK = 0,
    RELISH_MISSING = 1,
    RELISH_NO_MEMORY = 2,
    RELISH_REFUSED = 3,
};

// Matcher option bits; every parser starts caseless.
enum : uint8_t {
    RELISH_MATCH_UTF8 = 0x01,
    RELISH_MATCH_CASELESS = 0x02,
};

// Parser flags.
enum : uint8_t {
    RELISH_FLAG_SILENT = 0x01,
    RELISH_FLAG_BIN = 0x02,
    RELISH_FLAG_OVERLAP = 0x04,
    RELISH_FLAG_NAMED_GLOBAL = 0x08,  // named by if or unless
    RELISH_FLAG_NAMED_LOCAL = 0x10,   // named by local-if, local-unless, after or before
    RELISH_FLAG_SUPPRESSED = 0x20,
};

// Subject kinds: which text of an object a parser matches.
enum relish_subject : uint32_t {
    RELISH_SUBJECT_CONTENT = 0,
    RELISH_SUBJECT_URL_SOURCE = 1,
    RELISH_SUBJECT_URL_ORIGINAL = 2,
    RELISH_SUBJECT_URL_HOST = 3,
    RELISH_SUBJECT_URL_HOST_PREPROC = 4,
    RELISH_SUBJECT_URL_HOSTNAME = 5,
    RELISH_SUBJECT_URL_HOSTIP = 6,
    RELISH_SUBJECT_URL_AUTHORITY = 7,
    RELISH_SUBJECT_URL_PATH = 8,
    RELISH_SUBJECT_URL_PATH_NORM = 9,
    RELISH_SUBJECT_URL_QUERY = 10,
    RELISH_SUBJECT_URL_QUERY_NORM = 11,
    RELISH_SUBJECT_FILE_PATH = 12,
    RELISH_SUBJECT_FILE_NAME = 13,
    RELISH_SUBJECT_URL_HOST_REMAINDER = 14,
    RELISH_SUBJECT_URL_SCHEME = 15,
    RELISH_SUBJECT_URL_PORT = 16,
    RELISH_SUBJECT_URL_FRAGMENT = 17,
    RELISH_SUBJECT_URL_USERINFO = 18,
    RELISH_SUBJECT_URL_USERNAME = 19,
    RELISH_SUBJECT_URL_PASSWORD = 20,
    RELISH_SUBJECT_EMAIL_MAILBOX = 21,
    RELISH_SUBJECT_EMAIL_DISPLAY_NAME = 22,
    RELISH_SUBJECT_EMAIL_ADDR_SPEC = 23,
    RELISH_SUBJECT_EMAIL_LOCAL_PART = 24,
    RELISH_SUBJECT_EMAIL_SERVER_NAME = 25,
};
constexpr uint32_t RELISH_SUBJECT_COUNT = 26;

// The subject value's text ("url.host", ...), or null past the last kind.
const char *relish_subject_name(uint32_t kind);

// ---- Matchers ----

// Why exec found nothing.
enum relish_exec_code : uint32_t {
    RELISH_EXEC_NO_MATCH = 0,
    RELISH_EXEC_MATCH_LIMIT = 1,
    RELISH_EXEC_RECURSION_LIMIT = 2,
    RELISH_EXEC_STACK_LIMIT = 3,
    RELISH_EXEC_BAD_UTF8 = 5,
    RELISH_EXEC_OTHER = 6,
};

struct relish_exec_result {
    uint32_t code;  // when exec answers false
    const char *match;
    uint64_t length;
    uint64_t captures;  // capture slots filled
};

struct relish_matcher_info {
    uint64_t captures;
    uint64_t vector_bytes;  // match-offset vector the matcher needs
    uint8_t utf8;           // the compiled pattern matches UTF-8 characters
};

// compile: null with *message (a constant text; null when memory ran out) on failure.
// exec: one search of subject from start; vector holds the engine's largest vector; captures
// the engine's largest capture count. Errors other than no match are warned through the scan.
struct relish_matcher_ops {
    void *(*compile)(const vq_string *pattern, uint8_t options, const char **message);
    void (*free)(void *matcher);
    void (*info)(const void *matcher, relish_matcher_info *out);
    bool (*exec)(const void *matcher, int *vector, const vq_string *subject, uint64_t start, relish_scan *scan,
                 bool content_utf8, relish_exec_result *out, vq_string *captures);
};

extern const relish_matcher_ops relish_regex_ops;    // the default
extern const relish_matcher_ops relish_literal_ops;  // option bm: Boyer-Moore-Horspool

// Most capturing groups a pattern may have.
constexpr uint64_t RELISH_MAX_CAPTURES = 40;

// ---- Parsers ----

struct relish_parser_group {
    relish_parser **parsers;
    uint64_t count;
    uint8_t negate;  // 1 for unless and local-unless
};

struct relish_parser {
    vq_string name;  // owned, NUL-terminated
    uint64_t line_number;
    uint64_t record_index;
    uint64_t sequence_index;
    vq_string sequence_name;  // views the sequence table's copy
    uint32_t type;            // 1 to 7
    uint32_t subject;         // relish_subject
    const relish_matcher_ops *ops;
    uint8_t matcher_options;
    void *matcher;
    relish_parser_group *groups;  // if, unless
    uint64_t group_count;
    relish_parser_group *local_groups;  // local-if, local-unless
    uint64_t local_group_count;
    relish_parser *after;
    relish_parser *before;
    Expression<pinnix_context_set const> *context;
    Expression<url_flag_union_t> *url_flags;
    uint64_t max_matches;  // per object
    uint64_t size_min;
    uint64_t size_max;
    uint64_t bit_word;  // matched bit, for parsers named by if or unless
    uint64_t bit_mask;
    uint64_t local_slot;  // per sequence, for parsers named by a local reference
    uint8_t flags;
};

// The warning callback: load notices pass the parser concerned and no object; run-time matcher
// errors the current parser, its sequence and the current object.
typedef void (*relish_warning_fn)(const vq_string *message, uint64_t line_number, const relish_parser *parser,
                                  const vq_string *sequence, const pinnix_object *object, void *user);

// An option handler: null when the value is taken, else the refusal's constant message.
typedef const char *(*relish_option_fn)(relish_load *load, relish_parser *parser, const vq_string *value,
                                        bool has_value);

enum : uint32_t {
    RELISH_ARGUMENT_NONE = 0,
    RELISH_ARGUMENT_OPTIONAL = 1,
    RELISH_ARGUMENT_REQUIRED = 2,
};

struct relish_option {
    vq_string name;
    relish_option_fn handler;
    uint32_t argument;
    uint32_t repeatable;
};

struct relish_option_table {
    const relish_option *rows;  // sorted bytewise by name
    uint64_t count;
};

// The options of a parser type (1 to 7); an empty table otherwise.
relish_option_table relish_options_for_type(uint32_t type);

// ---- Engine ----

struct relish_sequence {
    vq_string name;  // owned, NUL-terminated
    uint64_t index;
};

struct relish_sequence_parsers {
    relish_parser **parsers;
    uint64_t count;
    uint64_t local_slots;
};

// Where each region of a scan block lies (bytes from its start).
struct relish_scan_layout {
    size_t size;
    size_t bits;
    size_t slots;
    size_t bases;
    size_t captures;
    size_t vector;
};

struct relish_engine {
    relish_sequence *sequences;
    uint64_t sequence_count;
    relish_parser *parsers;
    uint64_t parser_count;  // kept
    uint64_t parser_total;  // with the one being read
    uint64_t parser_capacity;
    relish_parser **run_order;
    uint64_t run_count;
    relish_sequence_parsers *per_sequence;  // sequence_count lists
    uint64_t bit_words;
    uint64_t max_captures;
    uint64_t max_vector_bytes;
    uint64_t bit_position;  // within the last word; 64 opens a new one
    relish_scan_layout layout;
    relish_warning_fn warning;
    void *warning_user;
};

// A new empty engine, or null when memory is short.
relish_engine *relish_init();
// Frees the engine and everything it owns; null is ignored.
void relish_deinit(relish_engine *engine);
void relish_set_warning_callback(relish_engine *engine, relish_warning_fn callback, void *user);
int relish_import_rpl(relish_engine *engine, const char *text, size_t length, const char **message,
                      uint64_t *line_number, vq_string *line);

// Formats and sends a warning (nothing without a callback).
void relish_warn(const relish_engine *engine, uint64_t line_number, const relish_parser *parser,
                 const vq_string *sequence, const pinnix_object *object, const char *format, ...)
    __attribute__((format(printf, 6, 7)));
void relish_vwarn(const relish_engine *engine, uint64_t line_number, const relish_parser *parser,
                  const vq_string *sequence, const pinnix_object *object, const char *format, va_list args)
    __attribute__((format(printf, 6, 0)));
