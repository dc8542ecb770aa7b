/*
 * Stores string copies in malloc'd blocks that are released together, not one by one. The first
 * block's header sits inside the arena and later ones on the heap; place searches from current
 * along the older links, while compacting and freeing follow the newer links from first. count
 * tells whether first is in use. Since current can point into the arena itself, the struct must
 * not be moved by plain copying once it holds a block.
 */
#include "foundation/vq_arena.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kUnitBase = 512;
// Shared by all empty results of vq_arena_dup_cstr, which thus get a terminated string without
// using arena space.
const char kEmpty[1] = "";

// n rounded up to the arena's unit; false when the unit or the result would overflow.
bool round_to_unit(size_t shift, size_t n, size_t *out) {
    // 512 is 2 to the 9th, so with a 64-bit size_t the largest shift is 54; a bigger one would
    // push the bit out of the unit.
    if (shift >= sizeof(size_t) * 8 - 9) return false;
    size_t unit = kUnitBase << shift;
    // Keeps the addition below from wrapping. At shift 0, 512 stays 512 and 513 becomes 1024.
    if (n > SIZE_MAX - (unit - 1)) return false;
    *out = (n + unit - 1) / unit * unit;
    return true;
}

// Room for n bytes: the first block with room from the newest, else a new block.
char *place(vq_arena *arena, size_t n) {
    // Older blocks are tried too, so space left behind when a long string forced a new block can
    // still be filled.
    for (vq_arena_block *b = arena->count ? arena->current : nullptr; b; b = b->older) {
        if (b->size - b->used >= n) {
            char *at = b->data + b->used;
            b->used += n;
            return at;
        }
    }
    size_t size;
    if (!round_to_unit(arena->shift, n, &size)) return nullptr;
    // Both allocations come before any link changes, so a failure leaves the arena as it was.
    char *data = static_cast<char *>(malloc(size));
    if (!data) return nullptr;
    vq_arena_block *block;
    if (arena->count == 0) {
        block = &arena->first;
        *block = vq_arena_block{};
    } else {
        block = static_cast<vq_arena_block *>(malloc(sizeof(vq_arena_block)));
        if (!block) {
            free(data);
            return nullptr;
        }
        *block = vq_arena_block{};
        block->older = arena->current;
        arena->current->newer = block;
    }
    block->data = data;
    block->size = size;
    block->used = n;
    arena->current = block;
    ++arena->count;
    return data;
}

}  // namespace

int vq_arena_init(vq_arena *arena) {
    if (arena) *arena = vq_arena{};
    return 0;
}

bool vq_arena_dup(vq_arena *arena, const vq_string *in, vq_string *out) {
    // out is emptied before in is read, so the two must be different objects.
    if (out) *out = vq_string{};
    if (!arena || !in || !out || (!in->data && in->len)) return false;
    if (in->len == 0) return true;
    char *at = place(arena, in->len);
    if (!at) return false;
    memcpy(at, in->data, in->len);
    *out = vq_string{at, in->len};
    return true;
}

bool vq_arena_dup_cstr(vq_arena *arena, const vq_string *in, vq_string *out) {
    if (out) *out = vq_string{};
    if (!arena || !in || !out || (!in->data && in->len)) return false;
    if (in->len == 0) {
        *out = vq_string{kEmpty, 0};
        return true;
    }
    // One more byte for the terminator would wrap the length to 0.
    if (in->len == SIZE_MAX) return false;
    char *at = place(arena, in->len + 1);
    if (!at) return false;
    memcpy(at, in->data, in->len);
    at[in->len] = '\0';
    *out = vq_string{at, in->len};
    return true;
}

bool vq_arena_compact(vq_arena *destination, const vq_arena *source, vq_reloc_fn callback, void *user) {
    // destination is overwritten without being freed, so it must not own blocks on entry.
    if (!destination || !source || destination == source) return false;
    *destination = vq_arena{};
    destination->shift = source->shift;
    if (source->count == 0) return true;

    size_t total = 0;
    for (const vq_arena_block *b = &source->first; b; b = b->newer) {
        if (b->used > SIZE_MAX - total) return false;
        total += b->used;
    }
    // Blocks can exist with nothing used, as after vq_arena_clear; destination then stays empty
    // and callback is not called.
    if (total == 0) return true;
    size_t size;
    if (!round_to_unit(source->shift, total, &size)) return false;

    // A single block needs just one table entry, which lives on the stack and must not be passed
    // to free.
    vq_reloc frame{};
    vq_reloc_table table{&frame, 0, 1};
    if (source->count > 1) {
        if (source->count > SIZE_MAX / sizeof(vq_reloc)) return false;
        table.items = static_cast<vq_reloc *>(malloc(source->count * sizeof(vq_reloc)));
        if (!table.items) return false;
        table.capacity = source->count;
    }
    char *data = static_cast<char *>(malloc(size));
    if (!data) {
        if (table.items != &frame) free(table.items);
        return false;
    }

    size_t offset = 0;
    // Packs the blocks from oldest to newest without gaps: used sizes of 300 and 200 land at
    // offsets 0 and 300. Each entry records the old start, the length and the new start.
    for (const vq_arena_block *b = &source->first; b; b = b->newer) {
        if (b->used) memcpy(data + offset, b->data, b->used);
        // The table holds one entry per block: it never grows here.
        table.items[table.count++] = vq_reloc{reinterpret_cast<uintptr_t>(b->data), b->used, data + offset};
        offset += b->used;
    }

    destination->first.data = data;
    destination->first.size = size;
    destination->first.used = total;
    destination->current = &destination->first;
    destination->count = 1;

    if (callback) {
        // Entries were added in order of block age, which says nothing about their addresses.
        qsort(table.items, table.count, sizeof(vq_reloc), vq_reloc_compare_start);
        // source still holds its blocks during the call, but the table ends with it, so callback
        // must not keep a pointer to it.
        callback(&table, user);
    }
    if (table.items != &frame) free(table.items);
    return true;
}

void vq_arena_free(vq_arena *arena) {
    if (!arena) return;
    if (arena->count) {
        vq_arena_block *b = arena->first.newer;
        // Only the data is freed for the first block, as its header is part of the arena.
        free(arena->first.data);
        while (b) {
            vq_arena_block *next = b->newer;
            free(b->data);
            free(b);
            b = next;
        }
    }
    *arena = vq_arena{};
}

void vq_arena_clear(vq_arena *arena, size_t keep) {
    if (!arena || arena->count == 0) return;
    if (arena->first.size > keep) {
        // vq_arena_free resets every field, so the shift is carried across it.
        size_t shift = arena->shift;
        vq_arena_free(arena);
        arena->shift = shift;
        return;
    }
    // The first block fits within keep and stays for reuse; with keep 4096 and a first block of
    // 1024, only the later blocks are freed.
    for (vq_arena_block *b = arena->first.newer; b;) {
        vq_arena_block *next = b->newer;
        free(b->data);
        free(b);
        b = next;
    }
    arena->first.newer = nullptr;
    arena->first.used = 0;
    arena->current = &arena->first;
    arena->count = 1;
}
