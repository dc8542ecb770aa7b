#pragma once
// MIME and header operators: entity checks, header selection, unfolding and name removal, the
// parser's own header lines, the reconstructed trace header, transfer decoding (base64,
// quoted-printable, uuencode) and RFC 2047 encoded words.
// - Items of kinds an operator does not handle pass unchanged, except where an operator drops
//   them (SelectFirstHeader, SelectAllHeaders, ExtractMIMEHeaders, EnsureHeaders, EnsureBody).
//   Text an operator would not change passes by identity.
// - In-place decoders get one byte of room past the content for the NUL they write.
// - Only exhausted memory makes an operator fail. A DeRFC2047 word whose charset conversion
//   fails for any other reason keeps its decoded bytes as they are.
// - Parsed arguments come from malloc and are freed with free() (flexproc_free_plain) or, for
//   the header name, flexproc_free_header_select; "force" (DeBase64, UuDecode) is the static
//   record of flexproc_parse_force.

#include <cstddef>
#include <cstdint>

#include "analysis/flexproc/flexproc_ops.h"

struct flexproc_header_select {
    char *name;  // malloc'd copy, not NUL-terminated
    size_t name_len;
    uint8_t first_only;  // SelectFirstHeader
};

struct flexproc_rfc2047_args {
    int form;  // VQ_NFC .. VQ_NFKD; VQ_NFKC unless given
    uint8_t transcode;
    uint8_t normalize;
};

struct flexproc_parser_headers_args {
    uint8_t legacy;
};

bool flexproc_op_ensure_headers(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_ensure_body(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_select_headers(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_unwrap_headers(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_remove_header_names(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_extract_mime_headers(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_inject_splash_header(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_inject_parser_headers(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_transfer_decode(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_base64(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_qp(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_uu_decode(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_rfc2047(flexproc_item *item, flexproc_ctx *ctx, const void *args);

// SelectFirstHeader and SelectAllHeaders (told apart by the row's name).
int flexproc_parse_header_select(const flexproc_operator *row, const flexproc_args *args,
                                 flexproc_state *state, void **parsed, const char **message);
void flexproc_free_header_select(void *parsed);
int flexproc_parse_rfc2047(const flexproc_operator *row, const flexproc_args *args, flexproc_state *state,
                           void **parsed, const char **message);
int flexproc_parse_parser_headers(const flexproc_operator *row, const flexproc_args *args,
                                  flexproc_state *state, void **parsed, const char **message);

// Test hook: while on, every charset conversion of DeRFC2047 on the calling thread reports
// that ICU refused the text (which content alone can hardly make it do).
void flexproc_rfc2047_refuse_conversions_for_test(bool on);
