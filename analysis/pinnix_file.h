#pragma once
// Files taken out of a message (attachments, archive members, decompressed streams), the
// archive record of an unpacked archive, the path split that names every file, and the entity
// run: the per-entity evaluation context that owns every object, buffer, header array and file
// made while the engines scan one entity.
// - A file's views point into the message, the run's buffers or the run's arena; only its
//   member number (malloc) and conversion metadata are its own. File records come from
//   new (std::nothrow) and belong to the run once handed over; the run frees the member number
//   and the metadata, then deletes the records.
// - Views tell "missing" (data null) from "empty" (data set, length 0): a name ending in a dot
//   has an empty extension, a name without one has none.
// - Paths are names only: a path taken from a message is never opened or written to.
// - Runs: result codes 0 success, 1 bad argument, 4 out of memory. Creation leaves nothing
//   allocated when it fails. The result cells are the evaluation's (one per sequence of the
//   state, counted by flexproc_state_sequence_count); this module only makes and frees them.
// - A run belongs to one thread. Nothing here locks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_context.h"
#include "analysis/pinnix_header.h"
#include "analysis/pinnix_kv_data.h"
#include "foundation/vq_arena.h"
#include "foundation/vq_list.h"
#include "foundation/vq_string.h"

struct flexproc_state;

// File origins.
enum : int32_t {
    PINNIX_FILE_FROM_MIME_PART = 0,
    PINNIX_FILE_FROM_ARCHIVE = 1,
    PINNIX_FILE_FROM_OTHER = 2,
};

// File kinds.
enum : uint32_t {
    PINNIX_FILE_BLOB = 0,
    PINNIX_FILE_DIRECTORY = 1,
    PINNIX_FILE_ARCHIVE = 2,
};

// Archive formats.
enum : uint32_t {
    PINNIX_ARCHIVE_OTHER = 0,
    PINNIX_ARCHIVE_7ZIP = 2,
    PINNIX_ARCHIVE_AR = 3,
    PINNIX_ARCHIVE_CAB = 4,
    PINNIX_ARCHIVE_CPIO = 5,
    PINNIX_ARCHIVE_ISO9660 = 6,
    PINNIX_ARCHIVE_RAR = 7,
    PINNIX_ARCHIVE_SHAR = 8,
    PINNIX_ARCHIVE_TAR = 9,
    PINNIX_ARCHIVE_ZIP = 10,
};

struct pinnix_file;
struct pinnix_mime_part;

struct pinnix_file_archive {
    uint32_t format;        // PINNIX_ARCHIVE_*
    pinnix_file **members;  // direct members in archive order
    uint64_t member_count;
    uint64_t nesting_max;  // deepest nesting of archives below this one
    pinnix_file **all;     // every file below: its members, then what lies below each member archive
    uint64_t all_count;
};

union pinnix_file_source {
    const pinnix_mime_part *part;  // origin 0
    const pinnix_file *archive;    // origin 1
};

struct pinnix_file {
    vq_string path;       // the full name as found
    vq_string name;       // after the last '/' or '\'; missing when the path ends in one
    vq_string extension;  // after the last '.' of the name; missing without a dot
    vq_string directory;  // before the name less its trailing separators; missing without one
    vq_string content;    // its length is the file's size
    int32_t origin;       // PINNIX_FILE_FROM_*
    pinnix_file_source source;
    uint64_t position;      // 1-based among its archive's members
    int64_t declared_size;  // as the archive states it
    uint32_t crc32;         // never set here (0)
    uint64_t nesting;       // archives between the member and the entity (0: directly in one)
    uint8_t corrupted;
    uint8_t truncated;
    uint32_t kind;                // PINNIX_FILE_*
    vq_string file_type;          // identification text in the run's arena; empty when none
    uint8_t converted;            // never set here
    pinnix_kv_data *conversion;   // never set here; owned by the file when set
    vq_string member_number;      // malloc'd, owned by the file; missing for directories
    pinnix_file_archive archive;  // kind PINNIX_FILE_ARCHIVE
};

// Sets path, name, extension and directory from path (views into it). A null or empty path
// leaves all four missing. Nothing is normalised: "../x" keeps its dots.
void pinnix_file_split_path(pinnix_file *file, const vq_string *path);

// ---- Entity runs ----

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
};

// The number of sequences of a state. Defined by the sequence-file module; while a program
// holds no such module, runs are made without result cells.
uint64_t flexproc_state_sequence_count(const flexproc_state *state);

// 0 and *run = a new run over the entity; 1 when state, entity, params or run is null; 4 when
// memory runs out (*run null, nothing allocated).
int flexproc_entity_run_create(const flexproc_state *state, pinnix_entity *entity,
                               const pinnix_context_set *context, pinnix_kv_data **conversion_data,
                               uint8_t flag, const mime_parse_params *params, flexproc_entity_run **run);
// The trace header text that operators are given (a view; null: none). 0, or 1 for a null run.
int flexproc_entity_run_set_trace_header(flexproc_entity_run *run, const vq_string *text);
// Frees the run and everything made during it. 1 for a null run, else 0.
int flexproc_entity_run_free(flexproc_entity_run *run);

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
// Frees a file record that no run owns yet: its member number, metadata and the record.
void pinnix_file_delete(pinnix_file *file);

// Frees an engine's object list storage unless it is the slot the caller passed; the list is
// left empty.
void flexproc_engine_objects_free(flexproc_object_list *list, pinnix_object **slot);
// Frees the array of an engine's sequence records; the array is left empty.
void flexproc_engine_sequences_free(pinnix_object_sequence_array *sequences);

// The step runner's work list: one item in place, then 256, then doubling. Items are
// trivially copyable; the record must not be copied or moved once used.
template <typename Item>
class FlexprocWorkList {
    static_assert(std::is_trivially_copyable_v<Item>, "work items move with realloc");

  public:
    Item *items = first_;
    size_t count = 0;
    size_t capacity = 1;

    FlexprocWorkList() = default;
    FlexprocWorkList(const FlexprocWorkList &) = delete;
    FlexprocWorkList &operator=(const FlexprocWorkList &) = delete;
    ~FlexprocWorkList() {
        if (items != first_) free(static_cast<void *>(items));
    }

    // A new zeroed item at the end, or null when memory runs out (the list unchanged). When
    // current (optional) points at an item of the list, it follows the item across a move.
    Item *append(Item **current) {
        if (count == capacity) {
            if (capacity > SIZE_MAX / 2) return nullptr;
            size_t next = items == first_ ? 256 : capacity * 2;
            if (next > SIZE_MAX / sizeof(Item)) return nullptr;
            size_t at = 0;
            uintptr_t base = reinterpret_cast<uintptr_t>(items);
            uintptr_t where = current ? reinterpret_cast<uintptr_t>(*current) : 0;
            bool inside = current && where >= base && where < base + count * sizeof(Item);
            if (inside) at = (where - base) / sizeof(Item);
            Item *grown;
            if (items == first_) {
                grown = static_cast<Item *>(malloc(next * sizeof(Item)));
                if (!grown) return nullptr;
                memcpy(static_cast<void *>(grown), first_, sizeof(first_));
            } else {
                grown = static_cast<Item *>(realloc(static_cast<void *>(items), next * sizeof(Item)));
                if (!grown) return nullptr;
            }
            items = grown;
            capacity = next;
            if (inside) *current = items + at;
        }
        Item *item = items + count++;
        memset(static_cast<void *>(item), 0, sizeof(Item));
        return item;
    }

  private:
    Item first_[1]{};
};
