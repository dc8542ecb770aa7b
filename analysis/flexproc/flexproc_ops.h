#pragma once
// The flexproc operator table, the argument and option parsers' contract, and the framework's
// own operators.
// - The table has 82 rows in a fixed order and is looked up by exact, case-sensitive name.
//   A row: {name; apply; argument parser or null (the step takes no arguments); argument
//   free or null}. Families not part of this build answer "undefined function name" from
//   their parser, so a list using them is refused as an older reader would refuse it.
// - apply (item, context, parsed arguments) answers false only when memory (or a conversion
//   service) fails; content it cannot handle passes unchanged or is dropped.
// - Argument parsers answer 0 parsed, 1 out of memory, 2 wrong number of arguments, 3 error
//   with *message (a static text). On any answer but 0 nothing stays allocated.
// - Regexes from flexproc_regex_ref belong to the state: argument free never frees them.
// - The table is constant; everything here may be used by any number of threads.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

struct flexproc_item;
struct flexproc_ctx;
struct flexproc_state;
struct flexproc_operator;

struct flexproc_args {
    const vq_string *items;  // unescaped
    uint64_t count;
};

enum : int {
    FLEXPROC_ARGS_OK = 0,
    FLEXPROC_ARGS_NO_MEMORY = 1,
    FLEXPROC_ARGS_COUNT = 2,
    FLEXPROC_ARGS_MESSAGE = 3,
};

typedef bool (*flexproc_apply_fn)(flexproc_item *item, flexproc_ctx *ctx, const void *args);
typedef int (*flexproc_parse_fn)(const flexproc_operator *row, const flexproc_args *args,
                                 flexproc_state *state, void **parsed, const char **message);
typedef void (*flexproc_free_fn)(void *parsed);

struct flexproc_operator {
    const char *name;
    size_t name_len;
    flexproc_apply_fn apply;
    flexproc_parse_fn parse;
    flexproc_free_fn free_args;
};

constexpr size_t FLEXPROC_OPERATOR_COUNT = 82;
extern const flexproc_operator flexproc_operators[FLEXPROC_OPERATOR_COUNT];

// The row of that exact name, or null (also for a null name).
const flexproc_operator *flexproc_operator_find(const vq_string *name);

// The parser of the rows whose family this build lacks: always 3, "undefined function name".
int flexproc_parse_unbuilt(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                           void **parsed, const char **message);

// ---- Options ----

// One option: "name" (flag handler) or "name=value" (value handler). Handlers answer false
// with *message set on a refused value, or with *message null when memory ran out.
struct flexproc_option {
    const char *name;
    size_t name_len;
    bool (*flag)(void *record, flexproc_state *state, const char **message);
    bool (*value)(const vq_string *value, void *record, flexproc_state *state, const char **message);
    uint8_t may_repeat;
};

constexpr size_t FLEXPROC_OPTION_ROWS_MAX = 64;

// Parses every argument as an option of the table (at most FLEXPROC_OPTION_ROWS_MAX rows) into
// record. False with *message set ("unrecognized option", "option cannot be specified more
// than once", "option does not allow an argument", "option requires an argument", or a
// handler's text), or with *message null when memory ran out. A value of at least two bytes
// enclosed in double quotes loses them.
bool flexproc_parse_options(const flexproc_option *rows, size_t row_count, const flexproc_args *args,
                            void *record, flexproc_state *state, const char **message);
// A numeric value of decimal digits only (no sign, no blanks) that is at most limit; *out is
// written only on success.
bool flexproc_parse_decimal(const vq_string *value, uint64_t limit, uint64_t *out);

// ---- Framework operators ----

// Drops every object (TestEliminate, CvtdExtractText).
bool flexproc_op_eliminate(flexproc_item *item, flexproc_ctx *ctx, const void *args);
// Fails the evaluation (TestAlwaysFails).
bool flexproc_op_always_fails(flexproc_item *item, flexproc_ctx *ctx, const void *args);
// The parsed "force" word (a static record); a step without it has no parsed arguments.
struct flexproc_force_args {
    uint8_t force;
};
// Nothing or the word "force" (DeBase64, UuDecode, the HTML operators, DeURI,
// NormalizeURIText): more than one argument is a count error (2), any other word
// "unrecognized type identifier" (3). No free function.
int flexproc_parse_force(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                         void **parsed, const char **message);
// Accepts and ignores any arguments (CvtdExtractText).
int flexproc_parse_ignored(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                           void **parsed, const char **message);
// The argument free of every record that is one malloc'd block: free().
void flexproc_free_plain(void *parsed);
