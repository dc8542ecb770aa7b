#pragma once
// Filter operators: keep or drop an object by its content, kind, size, depth, its MIME part's
// headers, disposition, file name or content type, the URL scheme or the message's context
// attributes; and the members that change content (FlexparseTruncate,
// TestMakeVirtuallyEmpty).
// - A Match operator keeps what passes its test, its Unmatch twin drops it. Which kinds a twin
//   lets through untested differs from pair to pair on purpose (UnmatchMimeHeaders drops other
//   kinds, UnmatchFilename passes them): see each operator.
// - Pattern tests run once from the start of the subject through flexproc_regex_test, so a
//   pattern in UTF-8 mode never matches a subject that is not valid UTF-8.
// - Only exhausted memory makes these operators fail.
// - Parsed arguments come from malloc and are freed by the row's free function; the pattern
//   filters keep the regex pointer itself as their arguments. Regexes belong to the state.

#include <cstddef>
#include <cstdint>

#include "analysis/flexproc/flexproc_ops.h"
#include "foundation/vq_regex.h"
#include "foundation/vq_string.h"

// Wanted dispositions of MatchSource and UnmatchSource.
enum : uint32_t {
    FLEXPROC_SOURCE_INLINE = 1,
    FLEXPROC_SOURCE_ATTACHMENT = 2,
    FLEXPROC_SOURCE_EITHER = 3,
};

struct flexproc_mask_args {
    uint32_t mask;  // MatchType: 1 << object kind; MatchUrlScheme: 1 << scheme id
};

struct flexproc_source_args {
    vq_regex *content_type;  // or null
    vq_regex *file_name;     // or null
    uint32_t disposition;    // FLEXPROC_SOURCE_*
};

struct flexproc_range_args {
    uint64_t minimum;
    uint64_t maximum;  // 4294967295 when open
};

// Attribute names copied into the same block, after the array.
struct flexproc_context_args {
    uint64_t count;
    vq_string *names;
};

struct flexproc_truncate_match_args {
    vq_regex *regex;
    uint8_t match;  // 1: cut when the header block matches; 0: when it does not
    uint32_t length;
};

bool flexproc_op_match_content(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unmatch_content(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_match_mime_headers(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unmatch_mime_headers(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_match_content_type(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unmatch_content_type(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_match_filename(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unmatch_filename(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_match_type(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unmatch_type(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_match_url_scheme(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unmatch_url_scheme(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_match_source(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unmatch_source(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_match_context(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unmatch_context(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_ensure_size(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_ensure_depth(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_flexparse_truncate(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_make_virtually_empty(flexproc_item *item, flexproc_ctx *ctx, const void *args);

// The test of MatchSource and UnmatchSource into *result: 1 matches, 0 does not, -1 not
// applicable (the entity is not a MIME part, or no criterion applies to it). False only when
// memory runs out.
bool flexproc_source_test(const flexproc_ctx *ctx, const flexproc_source_args *args, int *result);

// The eight pattern filters: one pattern.
int flexproc_parse_filter_pattern(const flexproc_operator *row, const flexproc_args *args,
                                  flexproc_state *state, void **parsed, const char **message);
// MatchType, UnmatchType: kind names.
int flexproc_parse_object_kinds(const flexproc_operator *row, const flexproc_args *args,
                                flexproc_state *state, void **parsed, const char **message);
// MatchUrlScheme, UnmatchUrlScheme: scheme names.
int flexproc_parse_url_schemes(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                               void **parsed, const char **message);
// MatchSource, UnmatchSource: the options "attachment", "inline", "filename", "mime_type".
int flexproc_parse_source(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                          void **parsed, const char **message);
// MatchContext, UnmatchContext: attribute names.
int flexproc_parse_context_names(const flexproc_operator *row, const flexproc_args *args,
                                 flexproc_state *state, void **parsed, const char **message);
// EnsureSize and EnsureDepth (told apart by the row's name): MIN, MIN-MAX or MIN-.
int flexproc_parse_range(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                         void **parsed, const char **message);
// FlexparseTruncate: length, optional "match" or "unmatch", pattern.
int flexproc_parse_flexparse_truncate(const flexproc_operator *row, const flexproc_args *args,
                                      flexproc_state *state, void **parsed, const char **message);
