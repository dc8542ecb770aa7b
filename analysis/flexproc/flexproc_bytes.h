#pragma once
// Byte-cleaning operators: line ends, NUL bytes, ASCII case, byte sets, character classes,
// byte translation, fixed-string removal and content windows.
// - Each scans for the first byte it would change and leaves the item untouched (the object
//   passes by identity) when there is none; otherwise it makes the content writable keeping
//   the unchanged prefix and rewrites the rest in place, never writing more bytes than it read.
//   DeTrailingLF and Truncate only narrow the view.
// - Only exhausted memory makes them fail. Parsed arguments come from malloc (DeStr's holds a
//   prepared matcher) and are freed by the row's free function.

#include <cstdint>

#include "analysis/flexproc/flexproc_ops.h"
#include "foundation/vq_bm.h"

struct flexproc_byte_set {
    uint8_t member[256];
    char replacement;  // CollapseChars
};

struct flexproc_class_args {
    uint16_t mask;     // VQ_CTYPE_* bits of the named classes
    char replacement;  // CollapseCharClass
};

struct flexproc_translation {
    uint8_t member[256];
    char to[256];
};

struct flexproc_truncate_args {
    uint32_t length;
    int32_t offset;
};

bool flexproc_op_de_cr(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_crlf(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_null(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_trailing_lf(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_to_lower(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_to_upper(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_chars(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_collapse_chars(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_char_class(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_keep_char_class(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_collapse_char_class(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_translate_chars(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_str(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_truncate(flexproc_item *item, flexproc_ctx *ctx, const void *args);

int flexproc_parse_de_chars(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                            void **parsed, const char **message);
int flexproc_parse_collapse_chars(const flexproc_operator *row, const flexproc_args *args,
                                  flexproc_state *state, void **parsed, const char **message);
// DeCharClass and KeepCharClass: one or more class names.
int flexproc_parse_char_classes(const flexproc_operator *row, const flexproc_args *args,
                                flexproc_state *state, void **parsed, const char **message);
int flexproc_parse_collapse_char_class(const flexproc_operator *row, const flexproc_args *args,
                                       flexproc_state *state, void **parsed, const char **message);
int flexproc_parse_translate_chars(const flexproc_operator *row, const flexproc_args *args,
                                   flexproc_state *state, void **parsed, const char **message);
int flexproc_parse_de_str(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                          void **parsed, const char **message);
int flexproc_parse_truncate(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                            void **parsed, const char **message);

void flexproc_free_de_str(void *parsed);
