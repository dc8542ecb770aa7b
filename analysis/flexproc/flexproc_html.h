#pragma once
// HTML operators: DeHTML, DeInvalidHTML, DeHTMLAttributes, DeHTMLComments, RenderHTML,
// ExtractHTML and NormalizeURIHTML rewrite HTML through the tokenizer's events, each with its
// own writers for text, comments, malformed tags, tags, attributes and raw text.
// - A mimepart item is rewritten only when the entity is an HTML part or "force" was given;
//   items of other kinds always are. The content is made writable with nothing kept and the
//   writers fill it from its start; no writer produces more bytes than the event it handles.
//   Every write is still checked: it never passes the buffer's end nor, when the item is
//   rewritten in place, the input the tokenizer has yet to read (a failed check fails the step).
// - Element properties come from the shared element table, which the state holds a reference
//   to for as long as it lives.
// - Character references decode to UTF-8; with the look-alike setting (DeHTMLAttributes,
//   RenderHTML, NormalizeURIHTML) code points above 127 that the calling thread's look-alike
//   map knows become its replacement when it is not longer than the reference, else nothing.
// - Only a tokenizer failure or exhausted memory makes an operator fail.
// - Arguments: flexproc_parse_force.

#include <cstdint>

#include "analysis/flexproc/flexproc_ops.h"

bool flexproc_op_de_html(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_invalid_html(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_html_attributes(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_de_html_comments(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_render_html(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_extract_html(flexproc_item *item, flexproc_ctx *ctx, const void *args);
bool flexproc_op_normalize_uri_html(flexproc_item *item, flexproc_ctx *ctx, const void *args);
