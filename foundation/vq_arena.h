#pragma once
// Chunked bump allocator for byte copies that all die together.
// - Pieces have no headers and are never freed one by one; they never move and stay valid
//   until vq_arena_free or vq_arena_clear. A new block is the request rounded up to the unit
//   512 << shift.
// - A piece goes into the first block with room, searched from the newest towards the oldest.
// - The first block is embedded in the record and current may point at it: the record must
//   not be copied or moved while it holds blocks.
// - vq_arena_compact copies everything into one block of a new arena and reports the moves
//   as a relocation table (see vq_bytebuf.h) sorted by old address; the source stays intact.
// - All results are false on exhausted memory or a size that would overflow. Nothing locks.

#include <cstddef>

#include "foundation/vq_bytebuf.h"
#include "foundation/vq_string.h"

struct vq_arena_block {
    vq_arena_block *newer;
    vq_arena_block *older;
    char *data;
    size_t used;
    size_t size;
};

struct vq_arena {
    vq_arena_block first;     // embedded, oldest
    vq_arena_block *current;  // newest
    size_t count;             // number of blocks
    size_t shift;
};

// Zero-fills the record (shift 0; a caller may set shift before the first piece); returns 0.
int vq_arena_init(vq_arena *arena);
// Copies the bytes; an empty slice gives {null, 0} and true without a block. False and
// {null, 0} when a block cannot be added.
bool vq_arena_dup(vq_arena *arena, const vq_string *in, vq_string *out);
// Copies the bytes and a NUL (out->len excludes it); an empty slice gives a shared constant
// empty string of length 0.
bool vq_arena_dup_cstr(vq_arena *arena, const vq_string *in, vq_string *out);
// Builds destination (any previous contents are overwritten, not freed) holding all used bytes
// of source in one block, with source's shift, and calls callback(table, user) with the moves
// when given. An empty source gives an empty destination and no call.
bool vq_arena_compact(vq_arena *destination, const vq_arena *source, vq_reloc_fn callback, void *user);
// Frees every block; the record is left zeroed and must be initialised again before reuse.
void vq_arena_free(vq_arena *arena);
// Empties the arena for reuse: every piece handed out before is gone. The first block's storage
// stays (used from its start again) when it is at most keep bytes; every other block is freed.
void vq_arena_clear(vq_arena *arena, size_t keep);
