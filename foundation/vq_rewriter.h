#pragma once
// Span editing and output collection without needless copies.
// - vq_piece_list: (pointer, length) pieces that borrow their bytes; capacity 256, then
//   doubling. Free its array with vq_piece_list_free.
// - vq_rewriter: edits a buffer in place from left to right. Spans passed to delete and replace
//   lie in the unread source, in increasing order, without overlap; other spans are refused
//   (false, nothing done). A replacement may point into the buffer: one that lies in the
//   unchanged bytes before its span is read from where the rewrite moves them; one whose bytes
//   that move would overwrite is refused. When a replacement does not fit in the room freed so
//   far, the rewrite switches to pieces and the result is a new heap block.
//   Do not copy or move a rewriter between init and free (its spill buffer refers to it).
// - vq_spillbuf: output collected in one fixed block until the first append that does not fit;
//   from then on every append is a borrowed piece (the caller keeps those bytes alive until the
//   detach). The detached block is the caller's to free.
// - vq_offset_map: pairs {source offset, copy offset} in ascending order of both; maps spans
//   of a cleaned copy back to the source text. A pair below the last one is refused.
// - Heap blocks come from malloc; false (or null) means memory ran out unless a comment says
//   otherwise. Nothing here locks.

#include <cstddef>

#include "foundation/vq_bytebuf.h"
#include "foundation/vq_string.h"

struct vq_piece_list {
    vq_string *items;
    size_t count;
    size_t capacity;
    size_t total;  // sum of the piece lengths
};

struct vq_rewriter {
    char *read;       // next unread source byte
    char *end;        // end of the source
    char *write;      // next output position, never beyond read
    char *start;      // buffer start
    char *limit;      // start + capacity of the buffer
    char *run_start;  // start of the in-place output no piece covers yet
    vq_piece_list pieces;
    vq_bytebuf spill;  // replacement bytes that did not fit in place
};

struct vq_spillbuf {
    char *start;  // fixed block
    char *limit;
    char *cursor;  // end of the bytes in the fixed block
    vq_piece_list pieces;
};

struct vq_offset_pair {
    size_t source;
    size_t copy;
};

struct vq_offset_map {
    vq_offset_pair *items;
    size_t count;
    size_t capacity;
};

// ---- Piece list ----

void vq_piece_list_init(vq_piece_list *list);
// False when memory runs out or the total would overflow; a null piece is refused.
bool vq_piece_list_push(vq_piece_list *list, const char *data, size_t len);
bool vq_piece_list_push_string(vq_piece_list *list, const vq_string *piece);
// Copies every piece in order to destination, which holds list->total bytes.
void vq_piece_list_gather(const vq_piece_list *list, char *destination);
void vq_piece_list_free(vq_piece_list *list);  // frees the array, leaves the list empty

// ---- Rewriter ----

// Rewrites the length bytes at buffer, a block of capacity bytes.
void vq_rewriter_init(vq_rewriter *rw, char *buffer, size_t length, size_t capacity);
// Keeps the bytes up to the span and skips the span.
bool vq_rewriter_delete(vq_rewriter *rw, const vq_string *span);
// Keeps the bytes up to the span, skips it and writes the replacement.
bool vq_rewriter_replace(vq_rewriter *rw, const vq_string *span, const vq_string *replacement);
// The rewritten text (result is required). In place: *result lies in the buffer, *block is null and *capacity
// is the buffer's capacity. Otherwise *result is a new heap block that *block and *capacity describe (the
// caller frees it; an empty result has a null block). False when the block cannot be allocated (nothing
// changes then).
bool vq_rewriter_finish(vq_rewriter *rw, vq_string *result, char **block, size_t *capacity);
// Frees the piece array and the spill buffer, not the source buffer.
void vq_rewriter_free(vq_rewriter *rw);

// ---- Spill buffer ----

// Allocates the fixed block of size bytes (none for 0); false when memory runs out.
bool vq_spillbuf_init(vq_spillbuf *sb, size_t size);
// No fixed block: every append becomes a piece.
void vq_spillbuf_zero(vq_spillbuf *sb);
// Empty input: true. Copies into the fixed block while there are no pieces and the bytes fit,
// else records a borrowed piece.
bool vq_spillbuf_append(vq_spillbuf *sb, const vq_string *bytes);
// The collected bytes and their length. Without pieces: the fixed block itself, which the spill
// buffer gives up (null when it never had one). With pieces: a new block holding the fixed
// block's bytes and then every piece; the spill buffer is emptied and keeps its fixed block.
// Null with *length 0 when memory runs out (nothing changes then).
char *vq_spillbuf_detach(vq_spillbuf *sb, size_t *length);
void vq_spillbuf_free(vq_spillbuf *sb);

// ---- Offset map ----

// Appends a pair; false when memory runs out or the pair lies below the last one.
bool vq_offset_map_add(vq_offset_map *map, size_t source, size_t copy);
// Maps the copy span [offset, offset + length) to a slice of the source text at base: a copy
// offset x maps through the last pair whose copy offset does not exceed x ({0, 0} when none
// does) to base + source + (x - copy). A span whose mapped end would lie before its mapped
// start, or whose end overflows, maps to an empty slice at the start. Returns out.
vq_string *vq_offset_map_span(vq_string *out, const vq_offset_map *map, size_t offset, size_t length,
                              const char *base);
void vq_offset_map_free(vq_offset_map *map);  // frees the array, leaves the map empty
