#pragma once
// Fixed-size object pool: objects come from large zero-filled blocks and go back to the pool,
// never to the heap one by one.
// - Results: 0 success, 1 failure. A released object is zero-filled; it is handed out again
//   only after the free stack runs empty or after a compaction.
// - Release refuses (1) a pointer that is not the start of an object of this pool and an
//   object that is already free; nothing changes then.
// - Objects are found in their block by a binary search over the blocks in address order.
// - The pool does not lock: its owner serialises every call.

#include <cstddef>
#include <cstdint>

struct vq_pool_block {
    void *memory;
    uint32_t free_count;
    uint64_t *free_bits;  // one bit per object, set while it is free; lives behind the objects
};

struct vq_pool {
    vq_pool_block *blocks;
    void **free_stack;  // the top is the last entry
    void **released;    // given back since the last fold
    uint32_t block_count;
    uint32_t per_block;
    uint32_t free_total;  // stack_top + released_count
    uint32_t stack_top;
    uint32_t released_count;
    size_t object_size;    // a multiple of 8
    uint32_t *by_address;  // block indices in ascending order of their memory
};

// One block of per_block objects, all on the free stack in address order (the highest address
// is handed out first). Null when memory runs out, per_block or object_size is 0, or the block
// size overflows.
vq_pool *vq_pool_new(uint32_t per_block, size_t object_size);
// Null when memory runs out or the pool cannot grow by another block without overflow.
void *vq_pool_alloc(vq_pool *pool);
int vq_pool_release(vq_pool *pool, void *object);
// Gives wholly free blocks back to the heap (one is kept when all are free) and orders the
// free stack so that the next objects come from the fullest blocks.
int vq_pool_compact(vq_pool *pool);
void vq_pool_free(vq_pool *pool);
