#pragma once
// The entity run: the per-entity evaluation context that owns every object, buffer, header
// array and file made while the engines scan one entity.
// - Runs: results FLEXPROC_OK, FLEXPROC_BAD_ARGUMENT, FLEXPROC_NO_MEMORY (flexproc_result).
//   Creation leaves nothing allocated when it fails. The result cells are the evaluation's (one
//   per sequence of the state, counted by flexproc_state_sequence_count); this module only makes
//   and frees them.
// - File records handed to a run belong to it (see analysis/pinnix_file.h).
// - A run belongs to one thread. Nothing here locks.

#include <cstdint>

#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_context.h"
#include "analysis/pinnix_file.h"
#include "analysis/pinnix_header.h"
#include "analysis/pinnix_kv_data.h"
#include "foundation/vq_arena.h"
#include "foundation/vq_list.h"
#include "foundation/vq_string.h"

struct flexproc_state;

// One sequence's objects for this run: the first in place, then a heap array.
struct flexproc_result_cell {
    pinnix_object **objects;  // &first while capacity is 1
    pinnix_object *first;
    uint64_t capacity;
    uint64_t count;
    uint8_t computed;
};

// An engine's flat object list; items may be the caller's single in-place slot.
struct flexproc_object_list {
    pinnix_object **items;
    uint64_t count;
    uint64_t capacity;
};

// An HTML rewrite kept for the run: a later rewrite of the same kind over equal bytes views
// its output instead of walking the bytes again.
struct flexproc_html_result {
    const void *variant;  // the rewrite's kind
    vq_string input;      // bytes no item owned: unchanged for the run
    vq_string output;     // in a buffer the run keeps, never written again
};
constexpr uint32_t FLEXPROC_HTML_RESULTS = 8;

struct flexproc_entity_run {
    const flexproc_state *state;
    pinnix_entity *entity;
    pinnix_object root;
    flexproc_result_cell *cells;  // one per sequence of the state; never moves
    uint64_t cell_count;
    // Objects made during the run (calloc'd records): one in place, then a heap array.
    pinnix_object **objects;
    pinnix_object *object_inline;
    uint64_t object_count;
    uint64_t object_capacity;
    // Buffers freed with the run: room for 512 first, then doubling.
    void **buffers;
    uint64_t buffer_count;
    uint64_t buffer_capacity;
    // Header arrays of re-parsed header blocks (items freed with the run): one in place first.
    pinnix_header_array *header_arrays;
    pinnix_header_array header_array_inline;
    uint64_t header_array_count;
    uint64_t header_array_capacity;
    vq_arena arena;
    const pinnix_context_set *context;
    vq_string trace_header;            // data null: none
    pinnix_kv_data **conversion_data;  // carried, never read here
    uint8_t flag;                      // carried, never read here
    mime_parse_params params;
    ObjectList<pinnix_file> files;
    uint64_t decompress_used;  // bytes Decompress produced in this run (its limit is per run)
    // The last base64 decode of bytes no item owned (data null: none): sequences that decode the
    // same bytes view its output, a buffer the run keeps, instead of decoding again.
    vq_string base64_input;
    vq_string base64_output;
    flexproc_html_result html_results[FLEXPROC_HTML_RESULTS];
    uint32_t html_result_count;
};

// FLEXPROC_OK and *run = a new run over the entity; FLEXPROC_BAD_ARGUMENT when state, entity,
// params or run is null; FLEXPROC_NO_MEMORY (*run null, nothing allocated).
flexproc_result flexproc_entity_run_create(const flexproc_state *state, pinnix_entity *entity,
                                           const pinnix_context_set *context,
                                           pinnix_kv_data **conversion_data, uint8_t flag,
                                           const mime_parse_params *params, flexproc_entity_run **run);
// The trace header text that operators are given (a view; null: none). FLEXPROC_OK, or
// FLEXPROC_BAD_ARGUMENT for a null run.
flexproc_result flexproc_entity_run_set_trace_header(flexproc_entity_run *run, const vq_string *text);
// Frees the run and everything made during it. FLEXPROC_BAD_ARGUMENT for a null run, else
// FLEXPROC_OK.
flexproc_result flexproc_entity_run_free(flexproc_entity_run *run);

// The cell of sequence index; null past the count.
flexproc_result_cell *flexproc_entity_run_cell(flexproc_entity_run *run, uint64_t index);
// Appends an object to a cell (16 after the one in place, then doubling). False when memory
// runs out (the cell unchanged).
bool flexproc_result_cell_append(flexproc_result_cell *cell, pinnix_object *object);
// A zeroed object owned by the run (freed with its sequence-name list); null when memory runs out.
pinnix_object *flexproc_entity_run_new_object(flexproc_entity_run *run);
// Hands a malloc'd buffer to the run, which frees it at the end. False when the list cannot
// grow; the buffer is then freed at once.
bool flexproc_entity_run_keep_buffer(flexproc_entity_run *run, void *buffer);
// Room for n more buffers. False when memory runs out (the list unchanged).
bool flexproc_entity_run_reserve_buffers(flexproc_entity_run *run, uint64_t n);
// Hands a header array (malloc'd items) to the run. False when the list cannot grow; the
// items are then freed at once.
bool flexproc_entity_run_add_header_array(flexproc_entity_run *run, const pinnix_header_array *array);
// Hands a file record to the run. False when the list cannot grow; the file (with its member
// number and metadata) is then freed at once.
bool flexproc_entity_run_add_file(flexproc_entity_run *run, pinnix_file *file);

// Frees an engine's object list storage unless it is the slot the caller passed; the list is
// left empty.
void flexproc_engine_objects_free(flexproc_object_list *list, pinnix_object **slot);
// Frees the array of an engine's sequence records; the array is left empty.
void flexproc_engine_sequences_free(pinnix_object_sequence_array *sequences);
