/*
 * Takes an entity's objects through the steps of each sequence and keeps the resulting objects in
 * one cell per sequence, so later requests reuse a computed cell. evaluate marks the earlier
 * sequences that the wanted one reads, then computes them in index order through compute_cell. For
 * each input object, run_steps applies the steps on a work list that grows as operators emit
 * items, and collect_outputs turns the remaining items into objects. Operators act through the
 * flexproc_ctx_ functions, which settle whether bytes are written in place, copied, freed or
 * handed to the run. A failing step fails the whole cell, which returns to pending.
 */
#include "analysis/flexproc/flexproc_eval.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "analysis/flexproc/flexproc_ops.h"
#include "analysis/pinnix_context.h"
#include "analysis/pinnix_mime_tree.h"
#include "analysis/url_match.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_rewriter.h"
#include "foundation/vq_strbuf.h"

// ---- Work list: items never move, so operators may keep their item pointer across emits ----

namespace {

// Most sequences make one item or a few; a large first block cost a big malloc and free per step
// list that emits at all.
constexpr uint64_t kFirstBlock = 8;
// Blocks double in size, so 48 of them cover 8 * (2^48 - 1) items; memory runs out long before the
// slots do.
constexpr int kBlockSlots = 48;
// Smallest capacity object_list_push gives a heap array.
constexpr uint64_t kFirstEngineObjects = 512;

}  // namespace

// The first item lives inside the struct, so an input whose steps emit nothing needs no block.
// Later items fill the blocks, and count includes eliminated items, since indexes are not reused.
struct flexproc_work_list {
    flexproc_item first;
    flexproc_item *blocks[kBlockSlots];  // block k holds 8 << k items; made in order
    int block_count;                     // blocks made
    uint64_t count;
};

namespace {

// Block and offset of item index i >= 1.
void locate(uint64_t i, int *block, uint64_t *offset) {
    // Blocks before k hold 8 * (2^k - 1) items in all, so k is the position of the highest set bit
    // of j / 8 + 1. Item 8 has j = 7 and m = 1, giving block 0, offset 7; item 9 has j = 8 and m =
    // 2, giving block 1, offset 0; item 25 has j = 24 and m = 4, giving block 2, offset 0. Since m
    // is at least 1, the bit count is defined.
    uint64_t j = i - 1;
    uint64_t m = j / kFirstBlock + 1;
    int k = 63 - __builtin_clzll(m);
    *block = k;
    *offset = j - kFirstBlock * ((uint64_t{1} << k) - 1);
}

// i must be below count, because the blocks past block_count hold unset pointers.
flexproc_item *work_at(flexproc_work_list *work, uint64_t i) {
    if (i == 0) return &work->first;
    int k;
    uint64_t off;
    locate(i, &k, &off);
    return work->blocks[k] + off;
}

// Adds a zeroed item at the end, or returns null when memory or slots run out, leaving count as it
// was. Zero bytes mean no buffer, no headers and all flags clear, which the cleanup code relies
// on.
flexproc_item *work_append(flexproc_work_list *work) {
    if (work->count == 0) {
        work->count = 1;
        memset(static_cast<void *>(&work->first), 0, sizeof(flexproc_item));
        return &work->first;
    }
    int k;
    uint64_t off;
    locate(work->count, &k, &off);
    if (k >= kBlockSlots) return nullptr;
    // Indexes grow by one, so the first index that falls in a new block finds k equal to
    // block_count; the blocks below it already exist.
    if (k == work->block_count) {
        uint64_t n = kFirstBlock << k;
        if (n > SIZE_MAX / sizeof(flexproc_item)) return nullptr;
        work->blocks[k] =
            static_cast<flexproc_item *>(malloc(static_cast<size_t>(n) * sizeof(flexproc_item)));
        if (!work->blocks[k]) return nullptr;
        work->block_count = k + 1;
    }
    flexproc_item *item = work->blocks[k] + off;
    memset(static_cast<void *>(item), 0, sizeof(flexproc_item));
    ++work->count;
    return item;
}

// Frees the blocks but not what their items own, so collect_outputs or work_free_owned must have
// run before.
void work_release_blocks(flexproc_work_list *work) {
    for (int k = 0; k < work->block_count; ++k) free(static_cast<void *>(work->blocks[k]));
    work->block_count = 0;
}

// Frees what the items still own (after a failure).
void work_free_owned(flexproc_work_list *work) {
    for (uint64_t i = 0; i < work->count; ++i) {
        flexproc_item *item = work_at(work, i);
        // The pointers are cleared as they are freed, so a second pass over the list would free
        // nothing twice.
        free(item->buffer);
        item->buffer = nullptr;
        free(item->own_headers);
        item->own_headers = nullptr;
    }
}

// The two flags have different lifetimes: modified stays with the item and makes collect_outputs
// build a new object, while changed belongs to the current step's context and makes run_steps
// refresh the kind data.
void mark_modified(flexproc_ctx *ctx) {
    ctx->item->modified = 1;
    ctx->changed = 1;
}

// The item gives up its buffer: handed to the run when something may view it (or when keep_run
// says the new content lies in it), freed otherwise. False when the run could not take it.
bool release_buffer(flexproc_ctx *ctx, bool keep_run) {
    flexproc_item *item = ctx->item;
    char *buffer = item->buffer;
    bool keep = keep_run || item->shared || item->has_outputs;
    // The item forgets the buffer before its fate is settled, so work_free_owned cannot free it
    // again if the run refuses it. The flags described that buffer and are cleared with it.
    item->buffer = nullptr;
    item->capacity = 0;
    item->shared = 0;
    item->has_outputs = 0;
    if (!buffer) return true;
    if (!keep) {
        free(buffer);
        return true;
    }
    return flexproc_entity_run_keep_buffer(ctx->run, buffer);
}

// An emitted item starts at the step after the one that made it: an item made in step 2 first runs
// step 3. It counts as modified from the start because no existing object could stand for it in
// the outputs.
flexproc_item *new_item(flexproc_ctx *ctx, uint32_t kind) {
    flexproc_item *item = work_append(ctx->work);
    if (!item) return nullptr;
    item->kind = kind;
    item->next_step = ctx->step + 1;
    item->modified = 1;
    return item;
}

// Replaces the item's header array with one split from its current content. own_headers and
// data.headers then point at the same array: the first records ownership, the second is what
// readers use.
bool parse_item_headers(flexproc_entity_run *run, flexproc_item *item) {
    free(item->own_headers);
    item->own_headers = nullptr;
    pinnix_header_array array = {nullptr, 0};
    if (!pinnix_header_block_split(&run->params, &array, &item->content, nullptr)) return false;
    item->data.headers = array;
    item->own_headers = array.items;
    return true;
}

// After a step that changed the item: header arrays and URLs follow the new content.
bool refresh_kind_data(flexproc_ctx *ctx) {
    flexproc_item *item = ctx->item;
    // A header array belongs to a HEADERS item; when a step turned the item into another kind, its
    // array is dropped here.
    if (item->kind != PINNIX_OBJECT_HEADERS) {
        free(item->own_headers);
        item->own_headers = nullptr;
    } else if (!parse_item_headers(ctx->run, item)) {
        return false;
    }
    if (item->kind == PINNIX_OBJECT_URL) {
        // Parsing the new text builds a fresh match, so the RECURSIVE flag and depth are carried
        // over from the old one. That applies when the item was a URL before the step; otherwise
        // data held another kind's fields and the values read above are not used.
        bool was_url = ctx->kind_before == PINNIX_OBJECT_URL;
        uint32_t recursive = item->data.url.general_flags & RECURSIVE;
        uint32_t depth = item->data.url.depth;
        url_match match;
        url_scratch_block *block = nullptr;
        if (!url_match_parse(&item->content, &match, &block)) return false;
        // The scratch blocks go to the run before the match is stored, so they outlive this step.
        if (!flexproc_ctx_keep_scratch(ctx, block)) return false;
        if (was_url) {
            match.general_flags = (match.general_flags & ~RECURSIVE) | recursive;
            match.depth = depth;
        }
        item->data.url = match;
    }
    return true;
}

// ---- Objects of one cell ----

// Appends a sequence name to an object's list. Only this fills those lists, so their room
// follows from the count: 4, then doubling (one realloc per name made an object passed through
// many sequences, the entity's root above all, cost a heap call per sequence).
bool push_sequence_name(vq_string_list *list, const vq_string *name) {
    size_t n = list->count;
    // The list is full exactly when its count is zero or a power of two from 4 up. Names 1 to 4
    // share the first allocation; the fifth finds n = 4 and grows to 8, the ninth finds n = 8 and
    // grows to 16. Code that filled the list in another way would break this.
    if (n == 0 || (n >= 4 && (n & (n - 1)) == 0)) {
        size_t next = n ? n * 2 : 4;
        if (n > SIZE_MAX / 2 / sizeof(vq_string)) return false;
        auto *items = static_cast<vq_string *>(realloc(static_cast<void *>(list->items), next * sizeof(vq_string)));
        if (!items) return false;
        list->items = items;
    }
    list->items[n] = *name;
    list->count = n + 1;
    return true;
}

// Records on the object which sequence produced it, then puts it in that sequence's cell. An
// object passed through several sequences gathers one name from each.
bool add_output(const flexproc_sequence *sequence, flexproc_result_cell *cell, pinnix_object *object) {
    return push_sequence_name(&object->sequences, &sequence->name) && flexproc_result_cell_append(cell, object);
}

// Turns the finished work list into outputs; false when memory ran out (what the items still
// own is then freed by the caller).
bool collect_outputs(flexproc_entity_run *run, const flexproc_sequence *sequence, pinnix_object *input,
                     flexproc_work_list *work, flexproc_result_cell *cell) {
    // Room for the buffers is reserved in one request before any are handed over. The count is an
    // upper bound, since buffers of eliminated items may be freed instead.
    uint64_t buffers = 0;
    for (uint64_t i = 0; i < work->count; ++i)
        if (work_at(work, i)->buffer) ++buffers;
    if (buffers && !flexproc_entity_run_reserve_buffers(run, buffers)) return false;
    for (uint64_t i = 0; i < work->count; ++i) {
        flexproc_item *item = work_at(work, i);
        if (item->eliminated) {
            char *buffer = item->buffer;
            item->buffer = nullptr;
            if (buffer) {
                // Outputs may view a buffer that had outputs or was shared.
                if (item->has_outputs || item->shared) {
                    if (!flexproc_entity_run_keep_buffer(run, buffer)) return false;
                } else {
                    free(buffer);
                }
            }
            free(item->own_headers);
            item->own_headers = nullptr;
            continue;
        }
        // An item no step changed yields the input object itself, not a copy, so later sequences
        // can recognise it by its pointer.
        if (!item->modified) {
            if (!add_output(sequence, cell, input)) return false;
            continue;
        }
        pinnix_object *object = flexproc_entity_run_new_object(run);
        if (!object) return false;
        object->entity = input->entity;
        object->kind = item->kind;
        object->content = item->content;
        // The new object points back to the input it came from, even when its item was emitted by
        // another item along the way.
        object->parent = input;
        object->source = input;
        object->attributes = item->attributes;
        object->data = item->data;
        if (item->buffer) {
            char *buffer = item->buffer;
            // Ownership leaves the item before the run is asked to take the buffer, so a failure
            // here does not lead to a second free. The header array below follows the same order.
            item->buffer = nullptr;
            if (!flexproc_entity_run_keep_buffer(run, buffer)) return false;
        }
        if (item->own_headers) {
            pinnix_header_array array = {item->own_headers,
                                         item->kind == PINNIX_OBJECT_HEADERS ? item->data.headers.count : 0};
            item->own_headers = nullptr;
            if (!flexproc_entity_run_add_header_array(run, &array)) return false;
        }
        if (!add_output(sequence, cell, object)) return false;
    }
    return true;
}

// Applies the steps to one input and appends the results to the cell. Outputs come in work list
// order: the input's own item first, then emitted items in the order they were made.
bool run_steps(flexproc_entity_run *run, const flexproc_sequence *sequence, pinnix_object *input,
               flexproc_result_cell *cell) {
    flexproc_work_list work;  // blocks are set when made
    work.block_count = 0;
    work.count = 1;
    // The first item: the input's data copied whole over a record cleared around it.
    flexproc_item *first = &work.first;
    constexpr size_t data_start = offsetof(flexproc_item, data);
    constexpr size_t data_end = data_start + sizeof(first->data);
    // Clearing stops short of data, which is about to be overwritten whole. The zeroed buffer and
    // own_headers say that the first item owns nothing: its bytes belong to the input, so a write
    // must copy them.
    memset(static_cast<void *>(first), 0, data_start);
    memset(reinterpret_cast<char *>(first) + data_end, 0, sizeof(flexproc_item) - data_end);
    first->kind = input->kind;
    first->content = input->content;
    first->data = input->data;
    first->attributes = input->attributes;
    bool ok = true;
    // work.count is read again on each pass, so items emitted during the loop are picked up by it.
    // If step 0 emits two items, the first item finishes all its steps, then items 1 and 2 run
    // from step 1.
    for (uint64_t i = 0; ok && i < work.count; ++i) {
        flexproc_item *item = work_at(&work, i);
        // New header items get the array of what their maker wrote.
        if (i > 0 && item->kind == PINNIX_OBJECT_HEADERS && !item->own_headers && !item->eliminated &&
            !parse_item_headers(run, item)) {
            ok = false;
            break;
        }
        for (uint64_t s = item->next_step; s < sequence->step_count; ++s) {
            const flexproc_op &step = sequence->steps[s];
            // The context is rebuilt for each step, so changed starts at zero and the item's kind
            // is recorded before the operator can alter it.
            flexproc_ctx ctx = {run, item, s, item->kind, item->modified, 0, &work};
            if (!step.op->apply || !step.op->apply(item, &ctx, step.args)) {
                ok = false;
                break;
            }
            // An eliminated item runs no further steps and skips the refresh, but it stays on the
            // list: collect_outputs must still settle its buffer, and the items it emitted go on.
            if (item->eliminated) break;
            if (ctx.changed && !refresh_kind_data(&ctx)) {
                ok = false;
                break;
            }
        }
    }
    if (ok) ok = collect_outputs(run, sequence, input, &work, cell);
    if (!ok) {
        // A shared decode or HTML rewrite may lie in a buffer freed here.
        run->base64_input = vq_string{nullptr, 0};
        run->html_result_count = 0;
        work_free_owned(&work);
    }
    work_release_blocks(&work);
    return ok;
}

// ---- Merge inputs: the sources' objects, each once, in order of first appearance ----

struct PointerSet {
    const void **slots;
    uint64_t mask;
};

// The set takes its slot from the low bits, which barely vary between aligned pointers, so the
// high bits are mixed down first.
uint64_t pointer_hash(const void *p) {
    uint64_t x = reinterpret_cast<uintptr_t>(p);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// True when p was not yet in the set (it is now).
bool pointer_set_insert(PointerSet *set, const void *p) {
    uint64_t i = pointer_hash(p) & set->mask;
    // Probing stops at a match or a free slot. merge_inputs makes at least twice as many slots as
    // there are pointers, so a free one exists.
    while (set->slots[i]) {
        if (set->slots[i] == p) return false;
        i = (i + 1) & set->mask;
    }
    set->slots[i] = p;
    return true;
}

// On success the caller owns *inputs and must free it; it is null when the sources hold nothing.
// The sources' cells must already be computed.
bool merge_inputs(flexproc_entity_run *run, const flexproc_sequence *sequence, pinnix_object ***inputs,
                  uint64_t *count) {
    const flexproc_state *state = run->state;
    flexproc_sequence *const *sources = flexproc_sequence_sources(state, sequence);
    uint64_t total = 0;
    for (uint64_t i = 0; i < sequence->source_count; ++i) {
        uint64_t n = run->cells[sources[i]->index].count;
        if (n > UINT64_MAX - total) return false;
        total += n;
    }
    *inputs = nullptr;
    *count = 0;
    if (total == 0) return true;
    // The set may have almost four slots per object after rounding up to a power of two, so this
    // bound covers both the list and the table. For 10 objects the size goes from 16 to 32, the
    // first power of two not below 20.
    if (total > SIZE_MAX / sizeof(pinnix_object *) / 4) return false;
    auto *list = static_cast<pinnix_object **>(malloc(static_cast<size_t>(total) * sizeof(pinnix_object *)));
    if (!list) return false;
    uint64_t size = 16;
    while (size < total * 2) size *= 2;
    PointerSet set = {static_cast<const void **>(calloc(static_cast<size_t>(size), sizeof(void *))),
                      size - 1};
    if (!set.slots) {
        free(static_cast<void *>(list));
        return false;
    }
    // The list has room for every source object, and duplicates leave its tail unused: sources {A,
    // B} and {B, C} give A, B, C.
    uint64_t n = 0;
    for (uint64_t i = 0; i < sequence->source_count; ++i) {
        const flexproc_result_cell &source = run->cells[sources[i]->index];
        for (uint64_t j = 0; j < source.count; ++j)
            if (pointer_set_insert(&set, source.objects[j])) list[n++] = source.objects[j];
    }
    free(static_cast<void *>(set.slots));
    *inputs = list;
    *count = n;
    return true;
}

// Computes one cell whose inputs are all computed.
bool compute_cell(flexproc_entity_run *run, const flexproc_sequence *sequence) {
    flexproc_result_cell *cell = &run->cells[sequence->index];
    pinnix_object *root = &run->root;
    // A sequence that neither merges nor has a parent reads the root object as its single input.
    pinnix_object **inputs = &root;
    uint64_t input_count = 1;
    pinnix_object **merged = nullptr;
    if (sequence->kind == FLEXPROC_SEQUENCE_MERGE) {
        if (!merge_inputs(run, sequence, &merged, &input_count)) return false;
        inputs = merged;
    } else if (sequence->parent) {
        const flexproc_result_cell &parent = run->cells[sequence->parent->index];
        // The parent's array is read in place. Results are appended to this sequence's own cell,
        // so the array does not move during the loop.
        inputs = parent.objects;
        input_count = parent.count;
    }
    bool ok = true;
    for (uint64_t i = 0; ok && i < input_count; ++i) {
        // A sequence without steps passes its inputs on by identity and just adds its name to
        // them.
        if (sequence->step_count == 0)
            ok = add_output(sequence, cell, inputs[i]);
        else
            ok = run_steps(run, sequence, inputs[i], cell);
    }
    free(static_cast<void *>(merged));
    // Partial results are dropped, so a later attempt fills the cell from the start.
    if (!ok) cell->count = 0;
    return ok;
}

// The last test compares pointers, so a sequence from another state is refused even when its index
// is in range.
bool valid_sequence(const flexproc_entity_run *run, const flexproc_sequence *sequence) {
    return run && sequence && run->state && sequence->index < run->cell_count &&
           sequence->index < run->state->sequence_count && run->state->sequences[sequence->index] == sequence;
}

// Evaluates and returns the cell, or null on failure.
flexproc_result_cell *evaluate(flexproc_entity_run *run, const flexproc_sequence *sequence) {
    if (!valid_sequence(run, sequence)) return nullptr;
    flexproc_result_cell *cells = run->cells;
    uint64_t top = sequence->index;
    if (cells[top].computed == FLEXPROC_CELL_COMPUTED) return &cells[top];
    const flexproc_state *state = run->state;
    // Sequences read only earlier ones: mark what is needed walking down, compute walking up.
    // Nothing below the lowest cell marked is needed.
    cells[top].computed = FLEXPROC_CELL_NEEDED;
    uint64_t low = top;
    // Marks a pending cell as needed and widens the walk. Cells already computed or marked are
    // left alone, so shared sources are handled once.
    auto mark = [cells, &low](uint64_t index) {
        if (cells[index].computed != FLEXPROC_CELL_PENDING) return;
        cells[index].computed = FLEXPROC_CELL_NEEDED;
        if (index < low) low = index;
    };
    // low drops while the loop runs, which extends it. If sequence 9 has parent 5, and 5 has
    // parent 2, the walk starts with low = 9, moves it to 5 and then to 2, and ends after index 2.
    for (uint64_t i = top + 1; i-- > low;) {
        if (cells[i].computed != FLEXPROC_CELL_NEEDED) continue;
        const flexproc_sequence *s = state->sequences[i];
        if (s->kind == FLEXPROC_SEQUENCE_MERGE) {
            flexproc_sequence *const *sources = flexproc_sequence_sources(state, s);
            for (uint64_t j = 0; j < s->source_count; ++j) mark(sources[j]->index);
        } else if (s->parent) {
            mark(s->parent->index);
        }
    }
    for (uint64_t i = low; i <= top; ++i) {
        if (cells[i].computed != FLEXPROC_CELL_NEEDED) continue;
        if (!compute_cell(run, state->sequences[i])) {
            // Cells below i are finished and keep their results. From i on, the marks go back to
            // pending; a leftover mark would be skipped by the next walk, and its own inputs would
            // not be marked.
            for (uint64_t j = i; j <= top; ++j)
                if (cells[j].computed == FLEXPROC_CELL_NEEDED) cells[j].computed = FLEXPROC_CELL_PENDING;
            return nullptr;
        }
        cells[i].computed = FLEXPROC_CELL_COMPUTED;
    }
    return &cells[top];
}

// Appends an object, growing the array when full. The caller's array is neither reallocated nor
// freed: its contents move to a heap array the first time it overflows. A caller's array of 100 is
// followed by one of 512, then 1024.
bool object_list_push(flexproc_object_list *list, pinnix_object **caller_items, pinnix_object *object) {
    if (list->count == list->capacity) {
        uint64_t next = list->capacity * 2;
        if (next < kFirstEngineObjects) next = kFirstEngineObjects;
        if (list->capacity > UINT64_MAX / 2 || next > SIZE_MAX / sizeof(pinnix_object *)) return false;
        pinnix_object **grown;
        if (!list->items || list->items == caller_items) {
            grown =
                static_cast<pinnix_object **>(malloc(static_cast<size_t>(next) * sizeof(pinnix_object *)));
            if (!grown) return false;
            if (list->count)
                memcpy(static_cast<void *>(grown), list->items, list->count * sizeof(pinnix_object *));
        } else {
            grown = static_cast<pinnix_object **>(realloc(
                static_cast<void *>(list->items), static_cast<size_t>(next) * sizeof(pinnix_object *)));
            if (!grown) return false;
        }
        list->items = grown;
        list->capacity = next;
    }
    list->items[list->count++] = object;
    return true;
}

}  // namespace

// ---- Context operations ----

flexproc_item *flexproc_ctx_writable(flexproc_ctx *ctx, size_t keep, size_t *capacity) {
    flexproc_item *item = ctx->item;
    if (item->buffer && !item->shared) {
        mark_modified(ctx);
        if (capacity) *capacity = flexproc_item_room(item);
        return item;
    }
    size_t length = item->content.len;
    // Empty content still gets one byte, so the item has a real buffer afterwards.
    size_t size = length ? length : 1;
    char *buffer = static_cast<char *>(malloc(size));
    if (!buffer) return nullptr;
    size_t kept = keep < length ? keep : length;
    if (kept) memcpy(buffer, item->content.data, kept);
    memset(buffer + kept, 0, size - kept);
    // The old buffer is given up after the copy, because the content may lie in it.
    if (!release_buffer(ctx, false)) {
        free(buffer);
        return nullptr;
    }
    item->buffer = buffer;
    item->capacity = size;
    item->content = {buffer, kept};
    mark_modified(ctx);
    if (capacity) *capacity = size;
    return item;
}

flexproc_item *flexproc_ctx_writable_all(flexproc_ctx *ctx) {
    return flexproc_ctx_writable(ctx, ctx->item->content.len, nullptr);
}

// Makes the content a view of bytes the item does not own, so the next flexproc_ctx_writable
// copies them. bytes must stay valid for as long as the resulting object is used.
bool flexproc_ctx_set_view(flexproc_ctx *ctx, const char *bytes, size_t length) {
    flexproc_item *item = ctx->item;
    bool inside = false;
    if (item->buffer && bytes) {
        uintptr_t b = reinterpret_cast<uintptr_t>(item->buffer);
        uintptr_t p = reinterpret_cast<uintptr_t>(bytes);
        // The end of the buffer counts as inside, so an empty view just past the last byte also
        // keeps the buffer with the run instead of freeing it.
        inside = p >= b && p <= b + item->capacity;
    }
    if (!release_buffer(ctx, inside)) return false;
    item->content = {bytes, length};
    mark_modified(ctx);
    return true;
}

// Takes ownership of buffer, even on failure, when it is freed here. It must not be the item's
// current buffer, which is released first. A capacity below length is raised to length, and a null
// buffer gives empty content.
bool flexproc_ctx_set_owned(flexproc_ctx *ctx, char *buffer, size_t length, size_t capacity) {
    flexproc_item *item = ctx->item;
    if (!release_buffer(ctx, false)) {
        free(buffer);
        return false;
    }
    item->buffer = buffer;
    item->capacity = buffer ? (capacity < length ? length : capacity) : 0;
    item->content = {buffer, buffer ? length : 0};
    mark_modified(ctx);
    return true;
}

// For operators that changed the item without going through the other calls: it makes run_steps
// refresh the header array or URL match and makes the item a new object.
void flexproc_ctx_touch(flexproc_ctx *ctx) {
    mark_modified(ctx);
}

void flexproc_ctx_eliminate(flexproc_ctx *ctx) {
    ctx->item->eliminated = 1;
}

void flexproc_ctx_share_buffer(flexproc_ctx *ctx) {
    // The next write will copy and the old bytes will stay with the run. Without a buffer there is
    // nothing to mark, as a write copies borrowed content anyway.
    if (ctx->item->buffer) ctx->item->shared = 1;
}

// The new item's content has length zero, so the operator must set the length after filling the
// buffer. With capacity 0 there is no allocation and *buffer is null.
flexproc_item *flexproc_ctx_emit_buffer(flexproc_ctx *ctx, uint32_t kind, size_t capacity, char **buffer) {
    char *bytes = nullptr;
    if (capacity) {
        bytes = static_cast<char *>(malloc(capacity));
        if (!bytes) return nullptr;
        bytes[0] = '\0';
    }
    flexproc_item *item = new_item(ctx, kind);
    if (!item) {
        free(bytes);
        return nullptr;
    }
    item->buffer = bytes;
    item->capacity = capacity;
    item->content = {bytes, 0};
    if (buffer) *buffer = bytes;
    return item;
}

// Takes ownership of buffer whether or not the item can be made.
flexproc_item *flexproc_ctx_emit_owned(flexproc_ctx *ctx, uint32_t kind, char *buffer, size_t length) {
    flexproc_item *item = new_item(ctx, kind);
    if (!item) {
        free(buffer);
        return nullptr;
    }
    item->buffer = buffer;
    item->capacity = buffer ? length : 0;
    item->content = {buffer, buffer ? length : 0};
    return item;
}

// Emits an item that borrows its bytes instead of copying them. Unlike the other two emitting
// calls, it passes on the current item's attributes and, from part to part, the part data.
flexproc_item *flexproc_ctx_emit_view(flexproc_ctx *ctx, uint32_t kind, const vq_string *slice) {
    flexproc_item *current = ctx->item;
    flexproc_item *item = new_item(ctx, kind);
    if (!item) return nullptr;
    item->content = slice ? *slice : vq_string{nullptr, 0};
    item->attributes = current->attributes;
    if (kind == PINNIX_OBJECT_MIME_PART && current->kind == PINNIX_OBJECT_MIME_PART)
        item->data.mime_part = current->data.mime_part;
    // Set even when the current item has no buffer yet; release_buffer reads it to decide whether
    // a buffer must outlive the item.
    current->has_outputs = 1;
    // The children view these bytes: a later write must copy first.
    if (current->buffer) current->shared = 1;
    return item;
}

// Does nothing, successfully, for items that are not MIME parts. raw_headers points straight at
// text, which must therefore outlive the object.
bool flexproc_ctx_set_part_headers(flexproc_ctx *ctx, const char *text, size_t length) {
    flexproc_item *item = ctx->item;
    if (item->kind != PINNIX_OBJECT_MIME_PART) return true;
    vq_string block = {text, text ? length : 0};
    pinnix_header_array array = {nullptr, 0};
    if (!pinnix_header_block_split(&ctx->run->params, &array, &block, nullptr)) return false;
    // The array goes to the run rather than to own_headers, because refresh_kind_data frees
    // own_headers of any item that is not of kind HEADERS.
    if (array.items && !flexproc_entity_run_add_header_array(ctx->run, &array)) return false;
    item->data.mime_part.raw_headers = block;
    item->data.mime_part.headers = array;
    mark_modified(ctx);
    return true;
}

bool flexproc_ctx_keep(flexproc_ctx *ctx, void *buffer) {
    return flexproc_entity_run_keep_buffer(ctx->run, buffer);
}

bool flexproc_ctx_keep_scratch(flexproc_ctx *ctx, url_scratch_block *block) {
    while (block) {
        // Each block is handed over as a separate buffer, so the chain is taken apart first. On
        // failure the blocks not yet offered are freed here.
        url_scratch_block *next = block->next;
        block->next = nullptr;
        if (!flexproc_entity_run_keep_buffer(ctx->run, block)) {
            url_scratch_block_free(next);
            return false;
        }
        block = next;
    }
    return true;
}

pinnix_entity *flexproc_ctx_entity(const flexproc_ctx *ctx) {
    return ctx->run->entity;
}

// Null when the run has no entity or the entity is not a MIME part; the callers below treat that
// as a plain no.
const pinnix_mime_part *flexproc_ctx_part(const flexproc_ctx *ctx) {
    const pinnix_entity *entity = ctx->run->entity;
    return entity && entity->kind == PINNIX_ENTITY_MIME_PART ? entity->data.part.part : nullptr;
}

const vq_string *flexproc_ctx_trace_header(const flexproc_ctx *ctx) {
    return ctx->run->trace_header.data ? &ctx->run->trace_header : nullptr;
}

bool flexproc_ctx_has_context(const flexproc_ctx *ctx, const vq_string *name) {
    return ctx->run->context && pinnix_context_set_contains(ctx->run->context, name);
}

bool flexproc_ctx_arena_copy(flexproc_ctx *ctx, const vq_string *text, vq_string *copy) {
    return vq_arena_dup(&ctx->run->arena, text, copy);
}

// A missing or empty name gives false and leaves *name untouched. name may be null when the answer
// alone is wanted.
bool flexproc_ctx_part_filename(const flexproc_ctx *ctx, vq_string *name) {
    const pinnix_mime_part *part = flexproc_ctx_part(ctx);
    if (!part) return false;
    const vq_string &file_name = part->file_name;
    if (!file_name.data || file_name.len == 0) return false;
    if (name) *name = file_name;
    return true;
}

// Both major types are tried with both subtypes, ignoring case: text/html and
// application/xhtml+xml match, image/html does not.
bool flexproc_ctx_entity_is_html(const flexproc_ctx *ctx) {
    const pinnix_mime_part *part = flexproc_ctx_part(ctx);
    if (!part) return false;
    const pinnix_mime_effective_type &type = part->type;
    if (type.major != PINNIX_MIME_MAJOR_TEXT && type.major != PINNIX_MIME_MAJOR_APPLICATION) return false;
    return vq_string_equal_cstr_nocase(&type.subtype, "html") ||
           vq_string_equal_cstr_nocase(&type.subtype, "xhtml+xml");
}

bool flexproc_ctx_add_file(flexproc_ctx *ctx, pinnix_file *file) {
    return flexproc_entity_run_add_file(ctx->run, file);
}

// Empties the list whatever happens, so the caller keeps no file. After the first one the run
// refuses, the rest are deleted instead of offered.
bool flexproc_ctx_add_files(flexproc_ctx *ctx, List<pinnix_file *, 64> *files) {
    if (!files) return true;
    bool ok = true;
    for (size_t i = 0; i < files->count; ++i) {
        if (ok)
            ok = flexproc_entity_run_add_file(ctx->run, files->items[i]);
        else
            pinnix_file_delete(files->items[i]);
    }
    files->count = 0;
    return ok;
}

bool flexproc_ctx_set_utf8(flexproc_ctx *ctx, const vq_u16string *text) {
    if (!text) return false;
    flexproc_item *item = ctx->item;
    vq_bytebuf spill = {};
    // An unshared buffer is reused, so text that fits costs no allocation. The keep of 0 has no
    // effect on this path; the call is made for the room.
    if (item->buffer && !item->shared) {
        size_t room = 0;
        flexproc_ctx_writable(ctx, 0, &room);
        char *bytes = flexproc_item_bytes(item);
        vq_fixbuf fixed;
        vq_fixbuf_init(&fixed, bytes, room);
        if (!vq_utf16_to_utf8_fixed(text, &fixed, &spill)) {
            vq_buffer_release(&spill);
            return false;
        }
        // An empty spill means the whole text fitted in place. Otherwise the spill buffer becomes
        // the item's content below.
        if (spill.len == 0) {
            item->content = {bytes, fixed.len};
            item->attributes.utf8 = 1;
            mark_modified(ctx);
            return true;
        }
    } else if (!vq_utf16_to_utf8(text, &spill)) {
        vq_buffer_release(&spill);
        return false;
    }
    if (!flexproc_ctx_set_owned(ctx, spill.data, spill.len, spill.capacity)) return false;
    item->attributes.utf8 = 1;
    return true;
}

const mime_parse_params *flexproc_ctx_params(const flexproc_ctx *ctx) {
    return &ctx->run->params;
}

// Makes the rewriter's result the item's content. A separate block replaces the item's buffer;
// text left in place keeps the buffer with the item, which is why flexproc_ctx_set_view, which
// gives the buffer up, is not used.
bool flexproc_ctx_finish_rewrite(flexproc_ctx *ctx, vq_rewriter *rw) {
    vq_string result;
    char *block = nullptr;
    size_t capacity = 0;
    if (!vq_rewriter_finish(rw, &result, &block, &capacity)) return false;
    if (block) return flexproc_ctx_set_owned(ctx, block, result.len, capacity);
    // Without a block the text is in place, or empty out of pieces: a view of the buffer's start.
    ctx->item->content = {rw->start, result.data == rw->start ? result.len : 0};
    mark_modified(ctx);
    return true;
}

// ---- Evaluation ----

bool flexproc_sequence_evaluate(flexproc_entity_run *run, const flexproc_sequence *sequence,
                                pinnix_object *const **objects, uint64_t *count) {
    flexproc_result_cell *cell = evaluate(run, sequence);
    if (!cell) return false;
    if (objects) *objects = cell->objects;
    if (count) *count = cell->count;
    return true;
}

// Collects the objects of an engine's sequences, each once, in order of first appearance: results
// {root, A} and {root, B} give root, A, B. A caller's array is used when capacity is not zero. If
// it overflows, out->items points to a heap array afterwards, so the caller must compare pointers
// to know what to free. An engine without sequences gives an empty list and success.
flexproc_result flexproc_engine_objects(flexproc_entity_run *run, uint64_t engine_id,
                                        flexproc_object_list *out) {
    if (!run || !out || !run->state) return FLEXPROC_BAD_ARGUMENT;
    pinnix_object **caller_items = out->capacity ? out->items : nullptr;
    if (!caller_items) *out = flexproc_object_list{};
    out->count = 0;
    flexproc_sequence *const *sequences = nullptr;
    uint64_t sequence_count = 0;
    if (!flexproc_state_engine_sequences(run->state, engine_id, &sequences, &sequence_count))
        return FLEXPROC_OK;
    // The listed marks are left set by earlier calls, so they are cleared before being used to
    // spot duplicates.
    run->root.listed = 0;
    for (uint64_t i = 0; i < run->object_count; ++i) run->objects[i]->listed = 0;
    flexproc_result result = FLEXPROC_OK;
    for (uint64_t i = 0; i < sequence_count && result == FLEXPROC_OK; ++i) {
        flexproc_result_cell *cell = evaluate(run, sequences[i]);
        if (!cell) {
            result = FLEXPROC_EVAL_FAILED;
            break;
        }
        for (uint64_t j = 0; j < cell->count; ++j) {
            pinnix_object *object = cell->objects[j];
            if (object->listed) continue;
            if (!object_list_push(out, caller_items, object)) {
                result = FLEXPROC_NO_MEMORY;
                break;
            }
            object->listed = 1;
        }
    }
    if (result != FLEXPROC_OK) {
        if (out->items && out->items != caller_items) free(static_cast<void *>(out->items));
        *out = caller_items ? flexproc_object_list{caller_items, 0, out->capacity} : flexproc_object_list{};
    }
    return result;
}

// Lists the engine's sequences that produced something, each with its objects. The caller frees
// out->items, but the object arrays inside belong to the cells. On failure out stays empty and
// *total stays 0.
flexproc_result flexproc_engine_sequences(flexproc_entity_run *run, uint64_t engine_id,
                                          pinnix_object_sequence_array *out, uint64_t *total) {
    if (total) *total = 0;
    if (!run || !out || !run->state) return FLEXPROC_BAD_ARGUMENT;
    *out = pinnix_object_sequence_array{};
    flexproc_sequence *const *sequences = nullptr;
    uint64_t sequence_count = 0;
    if (!flexproc_state_engine_sequences(run->state, engine_id, &sequences, &sequence_count) ||
        sequence_count == 0)
        return FLEXPROC_OK;
    if (sequence_count > SIZE_MAX / sizeof(pinnix_object_sequence)) return FLEXPROC_NO_MEMORY;
    auto *items = static_cast<pinnix_object_sequence *>(
        malloc(static_cast<size_t>(sequence_count) * sizeof(pinnix_object_sequence)));
    if (!items) return FLEXPROC_NO_MEMORY;
    uint64_t n = 0, objects = 0;
    for (uint64_t i = 0; i < sequence_count; ++i) {
        flexproc_result_cell *cell = evaluate(run, sequences[i]);
        if (!cell) {
            free(items);
            return FLEXPROC_EVAL_FAILED;
        }
        if (cell->count == 0) continue;
        // The cell's array can be stored while later sequences are evaluated, because a computed
        // cell is not filled again.
        items[n++] = {sequences[i]->name, cell->objects, cell->count};
        // An object found by two sequences counts twice, unlike in flexproc_engine_objects.
        objects += cell->count;
    }
    if (n == 0) {
        free(items);
    } else {
        out->items = items;
        out->count = n;
    }
    if (total) *total = objects;
    return FLEXPROC_OK;
}
