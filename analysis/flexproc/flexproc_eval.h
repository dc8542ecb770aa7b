#pragma once
// Sequence evaluation over one entity run, the work items that pass through a sequence's steps
// and the operator context through which an operator reads and changes its item.
// - Evaluation is lazy and memoised: a sequence is evaluated at most once per run, after the
//   sequences it reads (parents and merge sources, always earlier in index order, evaluated
//   without recursion). A step that leaves an object untouched passes the very same object on;
//   an object reached through several sequences is one object that lists every sequence name.
// - Nothing is copied until a step writes: flexproc_ctx_writable copies once into a buffer of
//   the current length, in-place writers then never write more bytes than the content had.
// - Everything an evaluation makes (objects, buffers, header arrays, URL scratch blocks, files)
//   belongs to the run and dies with it. Work items own at most one buffer; a shared buffer
//   (views point into it) is handed to the run instead of being freed or written again.
// - Failures: an operator fails only when memory (or a conversion service) fails; that fails
//   the evaluation, and the message's analysis ends. Content never fails.
// - Results of the engine calls: 0 success, 1 bad argument, 4 out of memory, 7 evaluation
//   failed. A run belongs to one thread; the state is shared read-only.

#include <cstddef>
#include <cstdint>

#include "analysis/flexproc/flexproc_run.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_analysis.h"
#include "foundation/vq_list.h"
#include "foundation/vq_string.h"
#include "foundation/vq_unicode.h"

// Result cell states (flexproc_result_cell::computed).
enum : uint8_t {
    FLEXPROC_CELL_PENDING = 0,
    FLEXPROC_CELL_COMPUTED = 1,
    FLEXPROC_CELL_NEEDED = 2,  // only while an evaluation gathers what it reads
};

// The mutable form of an object while it passes through a sequence's steps.
struct flexproc_item {
    uint32_t kind;  // PINNIX_OBJECT_*
    vq_string content;
    pinnix_object_data data;
    pinnix_object_attributes attributes;
    char *buffer;     // owned (malloc), or null when the content is a view of other bytes
    size_t capacity;  // of buffer; the content lies inside it while the item owns one
    uint64_t next_step;
    uint8_t modified;
    uint8_t eliminated;
    uint8_t has_outputs;         // further items may view its buffer
    uint8_t shared;              // the buffer must survive: written again only after a copy
    pinnix_header *own_headers;  // items of a header array parsed for this item, or null
};

struct flexproc_work_list;
struct url_scratch_block;
struct vq_rewriter;

// One operator call.
struct flexproc_ctx {
    flexproc_entity_run *run;
    flexproc_item *item;
    uint64_t step;
    uint32_t kind_before;
    uint8_t modified_before;
    uint8_t changed;
    flexproc_work_list *work;
};

// The writable bytes of an item that owns its buffer (null otherwise), and the room from there
// to the end of the buffer.
inline char *flexproc_item_bytes(const flexproc_item *item) {
    return item->buffer ? item->buffer + (item->content.data - item->buffer) : nullptr;
}
inline size_t flexproc_item_room(const flexproc_item *item) {
    return item->buffer ? item->capacity - static_cast<size_t>(item->content.data - item->buffer) : 0;
}

// ---- Operator context ----
// Every operation that alters the item sets ctx->changed. Functions answering a pointer or
// bool give null/false only when memory runs out (the evaluation then fails).

// Makes the content writable in place: an owned, unshared buffer stays; otherwise a new
// zero-filled buffer of the content's length receives its first min(keep, length) bytes and
// the length becomes that (an old shared buffer goes to the run). *capacity (optional) = the
// room at flexproc_item_bytes. Marks the item modified.
flexproc_item *flexproc_ctx_writable(flexproc_ctx *ctx, size_t keep, size_t *capacity);
flexproc_item *flexproc_ctx_writable_all(flexproc_ctx *ctx);
// Content becomes a view of bytes owned elsewhere (they may lie in the item's own buffer).
bool flexproc_ctx_set_view(flexproc_ctx *ctx, const char *bytes, size_t length);
// Content becomes a malloc'd buffer the item now owns (capacity >= length). On failure the
// buffer is freed.
bool flexproc_ctx_set_owned(flexproc_ctx *ctx, char *buffer, size_t length, size_t capacity);
void flexproc_ctx_touch(flexproc_ctx *ctx);
void flexproc_ctx_eliminate(flexproc_ctx *ctx);
void flexproc_ctx_share_buffer(flexproc_ctx *ctx);
// New items run the steps after the current one and start modified. The current item stays
// valid (ctx->item and the operator's own pointer): work items never move.
// A new item owning a fresh buffer of capacity bytes (first byte NUL, length 0; none for 0).
flexproc_item *flexproc_ctx_emit_buffer(flexproc_ctx *ctx, uint32_t kind, size_t capacity, char **buffer);
// A new item owning buffer (malloc'd, length bytes); on failure the buffer is freed.
flexproc_item *flexproc_ctx_emit_owned(flexproc_ctx *ctx, uint32_t kind, char *buffer, size_t length);
// A new item viewing bytes of the current item, with its attributes and, when both are
// mimepart items, its header block and array. The current item's buffer becomes shared.
flexproc_item *flexproc_ctx_emit_view(flexproc_ctx *ctx, uint32_t kind, const vq_string *slice);
// A mimepart item's header block becomes text (kept alive by the caller, for instance with
// flexproc_ctx_keep) with a newly parsed header array held by the run. Other kinds: nothing.
bool flexproc_ctx_set_part_headers(flexproc_ctx *ctx, const char *text, size_t length);
// The run frees the malloc'd buffer at its end; on failure it is freed at once.
bool flexproc_ctx_keep(flexproc_ctx *ctx, void *buffer);
// The run frees each block of a URL scratch chain at its end; on failure the rest is freed at once.
bool flexproc_ctx_keep_scratch(flexproc_ctx *ctx, url_scratch_block *block);
pinnix_entity *flexproc_ctx_entity(const flexproc_ctx *ctx);
// The MIME part of the entity, or null when the entity is not a part.
const pinnix_mime_part *flexproc_ctx_part(const flexproc_ctx *ctx);
// The reconstructed trace header, or null.
const vq_string *flexproc_ctx_trace_header(const flexproc_ctx *ctx);
bool flexproc_ctx_has_context(const flexproc_ctx *ctx, const vq_string *name);
bool flexproc_ctx_arena_copy(flexproc_ctx *ctx, const vq_string *text, vq_string *copy);
bool flexproc_ctx_part_filename(const flexproc_ctx *ctx, vq_string *name);
bool flexproc_ctx_entity_is_html(const flexproc_ctx *ctx);
// The run owns the files from then on (on failure they are freed).
bool flexproc_ctx_add_file(flexproc_ctx *ctx, pinnix_file *file);
bool flexproc_ctx_add_files(flexproc_ctx *ctx, List<pinnix_file *, 64> *files);
// Converts UTF-16 text to UTF-8 into the item (in place only into an owned, unshared buffer
// with room, else a new owned buffer) and sets the UTF-8 attribute.
bool flexproc_ctx_set_utf8(flexproc_ctx *ctx, const vq_u16string *text);
const mime_parse_params *flexproc_ctx_params(const flexproc_ctx *ctx);
// Finishes a rewriter begun over the item's writable bytes: its result becomes the content, in
// place or as the rewrite's new block, which the item then owns. The caller still frees rw.
bool flexproc_ctx_finish_rewrite(flexproc_ctx *ctx, vq_rewriter *rw);

// ---- Evaluation ----

// Evaluates the sequence (once per run) and gives its objects (views of the run's cell).
bool flexproc_sequence_evaluate(flexproc_entity_run *run, const flexproc_sequence *sequence,
                                pinnix_object *const **objects, uint64_t *count);
// All objects of the sequences assigned to the engine, each once, in order of first
// appearance. On entry *out may hold the caller's storage (items and capacity, count 0), used
// until it is full; the list then moves to a heap array of at least 512 entries. Free it with
// flexproc_engine_objects_free. An engine without assignment gets an empty list.
flexproc_result flexproc_engine_objects(flexproc_entity_run *run, uint64_t engine_id,
                                        flexproc_object_list *out);
// One record per assigned sequence that produced objects, in assignment order, and the total
// object count (optional). Free with flexproc_engine_sequences_free.
flexproc_result flexproc_engine_sequences(flexproc_entity_run *run, uint64_t engine_id,
                                          pinnix_object_sequence_array *out, uint64_t *total);
