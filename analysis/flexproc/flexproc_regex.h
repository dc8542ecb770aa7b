#pragma once
// Regular-expression operators: Regsub and DeRegex (and their UTF8 forms) rewrite every match,
// ExtractRegex turns every match into an object of its own; and the subject check that every
// flexproc pattern test goes through.
// - Matches are found left to right without overlap by vq_regex_foreach_match, which also
//   steps past empty matches. Subjects beyond 2147483647 bytes are searched in that prefix.
// - A pattern in UTF-8 mode (the UTF8 operators, a named regex defined with utf8, a pattern
//   that turns UTF-8 on itself) sees only content that vq_utf8_check accepts: the check runs
//   once per subject and the library's own check is then skipped; invalid content finds no
//   match, whatever the item's UTF-8 attribute says.
// - Only exhausted memory (in PCRE or here) or a failed output item makes an operator fail;
//   any other library error ends the search as if nothing further matched.
// - Parsed arguments come from malloc and are freed by the row's free function; DeRegex keeps
//   the regex pointer itself as its arguments. Regexes belong to the state.

#include <cstddef>
#include <cstdint>

#include "analysis/flexproc/flexproc_ops.h"
#include "foundation/vq_regex.h"
#include "foundation/vq_string.h"

struct flexproc_regsub_args {
    vq_regex *regex;
    const char *replacement;  // copy in the same block, after the record; may be empty
    size_t replacement_len;
};

struct flexproc_extract_regex_args {
    vq_regex *regex;
    uint8_t has_extract;   // the pattern has a group named "extract"
    size_t extract_index;  // that group's 0-based index among the capture slices
    uint64_t max;          // 0: no limit
};

// Whether the regex may run on the subject, and the match mode to use: for a pattern in UTF-8
// mode the subject is checked here (false when it is not valid UTF-8) and *mode tells the
// library to skip its check; otherwise *mode is 0.
bool flexproc_regex_subject_ok(const vq_regex *regex, const vq_string *subject, int *mode);
// One match attempt from the start of the subject, through the check above.
bool flexproc_regex_test(const vq_regex *regex, const vq_string *subject);
// A pattern argument resolved through flexproc_regex_ref, answered as argument parsers answer:
// 0 with *regex, 1 out of memory, 3 with *message the refusal's text.
int flexproc_regex_argument(flexproc_state *state, const vq_string *pattern, uint32_t options,
                            vq_regex **regex, const char **message);

bool flexproc_op_regsub(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_regex(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_extract_regex(flexproc_item *item, flexproc_ctx *ctx, const void *args);

// Regsub and UTF8Regsub (told apart by the row's name): pattern, replacement.
int flexproc_parse_regsub(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                          void **parsed, const char **message);
// DeRegex and UTF8DeRegex: pattern.
int flexproc_parse_de_regex(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                            void **parsed, const char **message);
// ExtractRegex: pattern, then the option "max".
int flexproc_parse_extract_regex(const flexproc_operator *row, const flexproc_args *args,
                                 flexproc_state *state, void **parsed, const char **message);
