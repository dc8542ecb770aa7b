/*
 * Creates, fills and frees the memory that one entity's scan uses. flexproc_entity_run_create
 * makes a run with one result cell per sequence of the state and a root object describing the
 * entity; the add, keep and new functions then record what the scan allocates, and
 * flexproc_entity_run_free releases those records together. The cell, object and header array
 * lists begin in a slot inside their own struct and move to the heap through reserve_spill at the
 * second entry. State, entity and context are borrowed, so freeing a run leaves them alone.
 */
#include "analysis/flexproc/flexproc_run.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "analysis/pinnix_mime_tree.h"

namespace {

constexpr uint64_t kFirstBuffers = 512;
constexpr uint64_t kFirstSpill = 512;
constexpr uint64_t kFirstCellArray = 16;

// Grows an array kept in place for its first entry: beyond it, room for the larger of the
// needed count and first, doubling after that.
template <typename T>
bool reserve_spill(T *&items, T *inline_slot, uint64_t count, uint64_t &capacity, uint64_t needed,
                   uint64_t first = kFirstSpill) {
    // The object list, for example, goes from 1 to 512 and then to 1024, while a cell, with its
    // smaller first, goes from 1 to 16 and then to 32.
    if (needed <= capacity) return true;
    uint64_t next = needed > first ? needed : first;
    if (capacity <= UINT64_MAX / 2 && capacity * 2 > next) next = capacity * 2;
    if (next > SIZE_MAX / sizeof(T)) return false;
    T *grown;
    if (items == inline_slot) {
        grown = static_cast<T *>(malloc(static_cast<size_t>(next) * sizeof(T)));
        if (!grown) return false;
        // The in-place slot holds one entry at the most, so copying a single element moves the
        // whole list.
        if (count) memcpy(static_cast<void *>(grown), inline_slot, sizeof(T));
    } else {
        // When realloc fails the old block stays valid, and items and capacity still describe it,
        // so the caller keeps a usable list.
        grown = static_cast<T *>(realloc(static_cast<void *>(items), static_cast<size_t>(next) * sizeof(T)));
        if (!grown) return false;
    }
    items = grown;
    capacity = next;
    return true;
}

// Fills the root from the entity's own fields by plain assignment. It relies on a freshly zeroed
// run: a part entity whose part is null leaves root.data as it was.
void init_root(flexproc_entity_run *run, pinnix_entity *entity) {
    pinnix_object &root = run->root;
    root.entity = entity;
    root.content = entity->content;
    switch (entity->kind) {
        case PINNIX_ENTITY_HEADERS:
            root.kind = PINNIX_OBJECT_HEADERS;
            root.data.headers = entity->data.headers;
            break;
        case PINNIX_ENTITY_MIME_PART: {
            root.kind = PINNIX_OBJECT_MIME_PART;
            const pinnix_mime_part *part = entity->data.part.part;
            if (part) root.data.mime_part = pinnix_object_mime_part{part->raw_headers, part->headers};
            break;
        }
        default:
            root.kind = PINNIX_OBJECT_MIME_PART;
            root.data.mime_part = pinnix_object_mime_part{};
            break;
    }
}

}  // namespace

flexproc_result flexproc_entity_run_create(const flexproc_state *state, pinnix_entity *entity,
                                           const pinnix_context_set *context,
                                           pinnix_kv_data **conversion_data, uint8_t flag,
                                           const mime_parse_params *params, flexproc_entity_run **run) {
    if (run) *run = nullptr;
    if (!state || !entity || !params || !run) return FLEXPROC_BAD_ARGUMENT;
    uint64_t cells = flexproc_state_sequence_count(state);
    // Tested before the cast below, which with a 32-bit size_t would cut a larger count short.
    if (cells > SIZE_MAX / sizeof(flexproc_result_cell)) return FLEXPROC_NO_MEMORY;
    flexproc_entity_run *r = new (std::nothrow) flexproc_entity_run{};
    if (!r) return FLEXPROC_NO_MEMORY;
    if (cells) {
        r->cells = static_cast<flexproc_result_cell *>(
            calloc(static_cast<size_t>(cells), sizeof(flexproc_result_cell)));
        if (!r->cells) {
            delete r;
            return FLEXPROC_NO_MEMORY;
        }
        for (uint64_t i = 0; i < cells; ++i) {
            // The cell points into itself, so the cell array must keep its address until the run
            // is freed.
            r->cells[i].objects = &r->cells[i].first;
            r->cells[i].capacity = 1;
        }
    }
    r->cell_count = cells;
    r->state = state;
    r->entity = entity;
    init_root(r, entity);
    r->objects = &r->object_inline;
    r->object_capacity = 1;
    r->header_arrays = &r->header_array_inline;
    r->header_array_capacity = 1;
    vq_arena_init(&r->arena);
    r->context = context;
    r->conversion_data = conversion_data;
    r->flag = flag;
    r->params = *params;
    *run = r;
    return FLEXPROC_OK;
}

flexproc_result flexproc_entity_run_set_trace_header(flexproc_entity_run *run, const vq_string *text) {
    if (!run) return FLEXPROC_BAD_ARGUMENT;
    run->trace_header = text ? *text : vq_string{};
    // Null data stands for no header at all, so a given but empty text needs a non-null pointer to
    // stay distinct.
    if (text && !run->trace_header.data) run->trace_header.data = "";
    return FLEXPROC_OK;
}

flexproc_result flexproc_entity_run_free(flexproc_entity_run *run) {
    if (!run) return FLEXPROC_BAD_ARGUMENT;
    for (uint64_t i = 0; i < run->cell_count; ++i) {
        flexproc_result_cell &cell = run->cells[i];
        // The cell owns its pointer array but not the objects in it; those from
        // flexproc_entity_run_new_object are freed by the next loop.
        if (cell.objects != &cell.first) free(static_cast<void *>(cell.objects));
    }
    free(run->cells);
    for (uint64_t i = 0; i < run->object_count; ++i) {
        pinnix_object *object = run->objects[i];
        free(object->sequences.items);
        free(object);
    }
    if (run->objects != &run->object_inline) free(static_cast<void *>(run->objects));
    // The root is embedded in the run and absent from the object list, so its sequence records
    // need a free of their own.
    free(run->root.sequences.items);
    for (uint64_t i = 0; i < run->header_array_count; ++i) free(run->header_arrays[i].items);
    if (run->header_arrays != &run->header_array_inline) free(run->header_arrays);
    for (uint64_t i = 0; i < run->buffer_count; ++i) free(run->buffers[i]);
    free(static_cast<void *>(run->buffers));
    vq_arena_free(&run->arena);
    for (size_t i = 0; i < run->files.count; ++i) {
        pinnix_file_delete(run->files.items[i]);
        run->files.items[i] = nullptr;
    }
    // The run came from new, unlike the calloc'd objects, so it has to go through delete.
    delete run;
    return FLEXPROC_OK;
}

flexproc_result_cell *flexproc_entity_run_cell(flexproc_entity_run *run, uint64_t index) {
    return run && index < run->cell_count ? &run->cells[index] : nullptr;
}

bool flexproc_result_cell_append(flexproc_result_cell *cell, pinnix_object *object) {
    if (!cell || !reserve_spill(cell->objects, &cell->first, cell->count, cell->capacity, cell->count + 1,
                                kFirstCellArray))
        return false;
    cell->objects[cell->count++] = object;
    return true;
}

pinnix_object *flexproc_entity_run_new_object(flexproc_entity_run *run) {
    if (!run) return nullptr;
    // The slot is reserved before the object is allocated, so a new object can always be recorded
    // and a failure leaves nothing to undo.
    if (!reserve_spill(run->objects, &run->object_inline, run->object_count, run->object_capacity,
                       run->object_count + 1))
        return nullptr;
    pinnix_object *object = static_cast<pinnix_object *>(calloc(1, sizeof(pinnix_object)));
    if (!object) return nullptr;
    run->objects[run->object_count++] = object;
    return object;
}

bool flexproc_entity_run_reserve_buffers(flexproc_entity_run *run, uint64_t n) {
    if (!run) return false;
    if (n > UINT64_MAX - run->buffer_count) return false;
    // After success the next n calls of flexproc_entity_run_keep_buffer find a free slot and
    // cannot fail.
    uint64_t needed = run->buffer_count + n;
    if (needed <= run->buffer_capacity) return true;
    // With 512 slots, 500 used and 20 more wanted, needed is 520 and next becomes 1024. A first
    // request for 600 gets exactly 600.
    uint64_t next;
    if (run->buffer_capacity == 0) {
        next = n > kFirstBuffers ? n : kFirstBuffers;
    } else {
        if (run->buffer_capacity > UINT64_MAX / 2) return false;
        next = run->buffer_capacity * 2;
    }
    if (next < needed) next = needed;
    if (next > SIZE_MAX / sizeof(void *)) return false;
    void **grown = static_cast<void **>(
        realloc(static_cast<void *>(run->buffers), static_cast<size_t>(next) * sizeof(void *)));
    if (!grown) return false;
    run->buffers = grown;
    run->buffer_capacity = next;
    return true;
}

bool flexproc_entity_run_keep_buffer(flexproc_entity_run *run, void *buffer) {
    if (!run) {
        free(buffer);
        return false;
    }
    // A null buffer counts as kept and takes no slot, so false still means that the list could not
    // grow.
    if (!buffer) return true;
    if (run->buffer_count == run->buffer_capacity) {
        // One at a time: 512 first, then doubling.
        uint64_t grow = run->buffer_capacity ? run->buffer_capacity : 1;
        // With a full list of 512, asking for 512 more makes needed 1024, which is also the
        // doubled capacity.
        if (!flexproc_entity_run_reserve_buffers(run, grow)) {
            free(buffer);
            return false;
        }
    }
    run->buffers[run->buffer_count++] = buffer;
    return true;
}

bool flexproc_entity_run_add_header_array(flexproc_entity_run *run, const pinnix_header_array *array) {
    if (!array) return false;
    if (!run || !reserve_spill(run->header_arrays, &run->header_array_inline, run->header_array_count,
                               run->header_array_capacity, run->header_array_count + 1)) {
        free(array->items);
        return false;
    }
    // The record is copied but its items pointer is shared, so the caller must not free the items
    // after this.
    run->header_arrays[run->header_array_count++] = *array;
    return true;
}

bool flexproc_entity_run_add_file(flexproc_entity_run *run, pinnix_file *file) {
    if (!file) return false;
    if (!run || !run->files.append(file)) {
        pinnix_file_delete(file);
        return false;
    }
    return true;
}

void flexproc_engine_objects_free(flexproc_object_list *list, pinnix_object **slot) {
    if (!list) return;
    // items equal to slot is the caller's own storage, which was not malloc'd here and must not
    // reach free.
    if (list->items && list->items != slot) free(static_cast<void *>(list->items));
    *list = flexproc_object_list{};
}

void flexproc_engine_sequences_free(pinnix_object_sequence_array *sequences) {
    if (!sequences) return;
    free(sequences->items);
    *sequences = pinnix_object_sequence_array{};
}
