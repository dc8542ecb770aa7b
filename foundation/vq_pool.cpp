/*
 * Carves equal-sized objects out of large blocks and keeps the free ones in two arrays: allocation
 * pops free_stack, release appends to released, and the two swap once the stack is empty. A bitmap
 * behind each block's objects mirrors both arrays; it exposes a double release and lets compaction
 * rebuild the stack. The by_address index finds the block of a pointer, so it must follow every
 * block added, moved or dropped.
 */
#include "foundation/vq_pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

inline size_t bitmap_words(uint32_t per_block) {
    // Rounds up: 64 objects need one word, 65 need two. Widening first keeps the + 63 from
    // wrapping in 32 bits.
    return (static_cast<size_t>(per_block) + 63) / 64;
}

// Bytes of one block: the objects, then the free bitmap. False when it overflows.
bool block_bytes(uint32_t per_block, size_t object_size, size_t *out) {
    size_t objects;
    if (__builtin_mul_overflow(static_cast<size_t>(per_block), object_size, &objects)) return false;
    return !__builtin_add_overflow(objects, bitmap_words(per_block) * sizeof(uint64_t), out);
}

inline uintptr_t addr(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Index of the block whose objects span p, or -1.
int64_t find_block(const vq_pool *pool, const void *p) {
    uintptr_t a = addr(p);
    // Blocks before lo start at or below a, blocks from hi on start above it, so the candidate is
    // the one just before lo.
    uint32_t lo = 0, hi = pool->block_count;  // first block starting above a
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (addr(pool->blocks[pool->by_address[mid]].memory) <= a)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return -1;
    uint32_t index = pool->by_address[lo - 1];
    uintptr_t base = addr(pool->blocks[index].memory);
    // The bitmap behind the objects does not count as a hit: with 10 objects of 16 bytes, offset
    // 159 belongs to the block and 160 does not.
    if (a - base >= static_cast<uintptr_t>(pool->per_block) * pool->object_size) return -1;
    return index;
}

// Needed after the blocks array itself was reordered, since the old indices then name other
// blocks; add_block inserts its single index instead.
void rebuild_address_index(vq_pool *pool) {
    for (uint32_t i = 0; i < pool->block_count; ++i) pool->by_address[i] = i;
    std::sort(pool->by_address, pool->by_address + pool->block_count, [pool](uint32_t x, uint32_t y) {
        return addr(pool->blocks[x].memory) < addr(pool->blocks[y].memory);
    });
}

// Grows every array for one more block and adds a block whose objects all go on the free stack.
// Arrays that did grow before a later failure stay larger; the counts are unchanged then.
bool add_block(vq_pool *pool) {
    uint64_t slots = (static_cast<uint64_t>(pool->block_count) + 1) * pool->per_block;
    // The counts and stack positions are 32-bit, so all objects together must fit. With per_block
    // 2^30 a third block is accepted and a fourth, making 2^32, is refused.
    if (slots > UINT32_MAX) return false;
    size_t bytes, array_bytes;
    if (!block_bytes(pool->per_block, pool->object_size, &bytes)) return false;
    if (__builtin_mul_overflow(static_cast<size_t>(slots), sizeof(void *), &array_bytes)) return false;
    size_t old_array_bytes = static_cast<size_t>(pool->block_count) * pool->per_block * sizeof(void *);
    size_t n = pool->block_count;

    char *memory = static_cast<char *>(calloc(1, bytes));
    if (!memory) return false;
    void **stack = static_cast<void **>(realloc(pool->free_stack, array_bytes));
    if (!stack) goto fail;
    // Each moved array is stored at once because realloc has already freed the old one; a later
    // failure then still leaves valid pointers in the pool.
    pool->free_stack = stack;
    {
        // Sized for every object of the pool, like the stack, so a release needs no allocation and
        // the two arrays can trade places.
        void **released = static_cast<void **>(realloc(pool->released, array_bytes));
        if (!released) goto fail;
        pool->released = released;
    }
    {
        auto *blocks = static_cast<vq_pool_block *>(realloc(pool->blocks, (n + 1) * sizeof(vq_pool_block)));
        if (!blocks) goto fail;
        pool->blocks = blocks;
    }
    {
        auto *index = static_cast<uint32_t *>(realloc(pool->by_address, (n + 1) * sizeof(uint32_t)));
        if (!index) goto fail;
        pool->by_address = index;
    }
    memset(reinterpret_cast<char *>(pool->free_stack) + old_array_bytes, 0, array_bytes - old_array_bytes);
    memset(reinterpret_cast<char *>(pool->released) + old_array_bytes, 0, array_bytes - old_array_bytes);

    {
        size_t objects_bytes = static_cast<size_t>(pool->per_block) * pool->object_size;
        auto *bits = reinterpret_cast<uint64_t *>(memory + objects_bytes);
        // Bits past per_block in the last word stay 0 from calloc; compaction would otherwise push
        // objects that do not exist.
        for (uint32_t i = 0; i < pool->per_block; ++i) bits[i / 64] |= uint64_t{1} << (i % 64);
        pool->blocks[n] = {memory, pool->per_block, bits};

        uint32_t pos = 0, hi = pool->block_count;
        while (pos < hi) {
            uint32_t mid = pos + (hi - pos) / 2;
            if (addr(pool->blocks[pool->by_address[mid]].memory) < addr(memory))
                pos = mid + 1;
            else
                hi = mid;
        }
        // Opens a gap at pos, the first block above the new one, which keeps the index sorted
        // without a full sort.
        memmove(pool->by_address + pos + 1, pool->by_address + pos, (n - pos) * sizeof(uint32_t));
        pool->by_address[pos] = static_cast<uint32_t>(n);

        for (uint32_t i = 0; i < pool->per_block; ++i)
            pool->free_stack[pool->stack_top + i] = memory + static_cast<size_t>(i) * pool->object_size;
    }
    pool->stack_top += pool->per_block;
    pool->free_total += pool->per_block;
    pool->block_count++;
    return true;

fail:
    free(memory);
    return false;
}

}  // namespace

vq_pool *vq_pool_new(uint32_t per_block, size_t object_size) {
    if (per_block == 0 || object_size == 0 || object_size > SIZE_MAX - 7) return nullptr;
    auto *pool = static_cast<vq_pool *>(calloc(1, sizeof(vq_pool)));
    if (!pool) return nullptr;
    pool->per_block = per_block;
    // Rounds up to a multiple of 8, 13 becoming 16, which also aligns the 64-bit bitmap words
    // placed behind the objects.
    pool->object_size = (object_size + 7) & ~size_t{7};
    if (!add_block(pool)) {
        // Works on the half-built pool, as calloc left its block count 0 and its unset arrays
        // null.
        vq_pool_free(pool);
        return nullptr;
    }
    return pool;
}

void *vq_pool_alloc(vq_pool *pool) {
    if (!pool) return nullptr;
    // The total covers the released list too, so a new block is made only when both arrays are
    // empty.
    if (pool->free_total == 0 && !add_block(pool)) return nullptr;
    if (pool->stack_top == 0) {
        // Swapping pointers folds the list in constant time. With 5 released objects stack_top
        // becomes 5, and the one released last is handed out first.
        std::swap(pool->free_stack, pool->released);
        pool->stack_top = pool->released_count;
        pool->released_count = 0;
    }
    void *object = pool->free_stack[--pool->stack_top];
    // The lookup cannot miss, since the stack holds only objects of this pool's blocks.
    vq_pool_block &block = pool->blocks[find_block(pool, object)];
    size_t i = (addr(object) - addr(block.memory)) / pool->object_size;
    block.free_bits[i / 64] &= ~(uint64_t{1} << (i % 64));
    block.free_count--;
    pool->free_total--;
    return object;
}

int vq_pool_release(vq_pool *pool, void *object) {
    if (!pool || !object || pool->block_count == 0) return 1;
    // With every object free there is nothing a caller could validly return.
    if (pool->free_total == static_cast<uint64_t>(pool->block_count) * pool->per_block) return 1;
    int64_t index = find_block(pool, object);
    if (index < 0) return 1;
    vq_pool_block &block = pool->blocks[index];
    size_t offset = addr(object) - addr(block.memory);
    if (offset % pool->object_size != 0) return 1;
    size_t i = offset / pool->object_size;
    uint64_t bit = uint64_t{1} << (i % 64);
    if (block.free_bits[i / 64] & bit) return 1;

    // Clearing here, together with calloc for new blocks, is what lets allocation hand out objects
    // without zeroing them.
    memset(object, 0, pool->object_size);
    block.free_bits[i / 64] |= bit;
    // Cannot run past the array: the bitmap check admits an object once until it is allocated
    // again, and there is a slot for each object.
    pool->released[pool->released_count++] = object;
    block.free_count++;
    pool->free_total++;
    return 0;
}

int vq_pool_compact(vq_pool *pool) {
    if (!pool || pool->block_count == 0) return 1;
    // The free bitmaps hold every free object, so the stack and the released list are rebuilt
    // from them below; that folds the released list too.
    std::sort(pool->blocks, pool->blocks + pool->block_count,
              [](const vq_pool_block &x, const vq_pool_block &y) {
                  // Fullest blocks come first and wholly free ones last, ready to be cut off the
                  // tail. The free_bits pointers survive the move because they point into block
                  // memory, which stays put.
                  if (x.free_count != y.free_count) return x.free_count < y.free_count;
                  return addr(x.memory) < addr(y.memory);
              });

    uint32_t empty = 0;
    for (uint32_t i = 0; i < pool->block_count; ++i)
        if (pool->blocks[i].free_count == pool->per_block) empty++;
    // If all of three blocks are free, two go and the one at the lowest address stays.
    if (empty == pool->block_count) empty--;
    for (uint32_t i = pool->block_count - empty; i < pool->block_count; ++i) free(pool->blocks[i].memory);
    pool->block_count -= empty;
    // Required even when no block was freed, because the sort above changed what each index means.
    rebuild_address_index(pool);

    // Emptiest blocks at the bottom, fullest on top; within a block the highest address on top.
    uint32_t top = 0;
    for (uint32_t b = pool->block_count; b-- > 0;) {
        const vq_pool_block &block = pool->blocks[b];
        for (size_t w = 0; w < bitmap_words(pool->per_block); ++w) {
            // Clearing the lowest set bit visits the free objects in ascending order: 0b1010 gives
            // 1, then 3.
            for (uint64_t bits = block.free_bits[w]; bits; bits &= bits - 1) {
                size_t i = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                pool->free_stack[top++] = static_cast<char *>(block.memory) + i * pool->object_size;
            }
        }
    }
    pool->stack_top = top;
    pool->free_total = top;
    pool->released_count = 0;

    if (empty > 0) {
        // Shrinking never loses data; when the heap refuses, the larger arrays stay.
        size_t array_bytes = static_cast<size_t>(pool->block_count) * pool->per_block * sizeof(void *);
        // At least one block remains, so the size is not zero, and the rebuilt stack fits within
        // it.
        if (void *p = realloc(pool->free_stack, array_bytes)) pool->free_stack = static_cast<void **>(p);
        if (void *p = realloc(pool->released, array_bytes)) pool->released = static_cast<void **>(p);
    }
    return 0;
}

void vq_pool_free(vq_pool *pool) {
    if (!pool) return;
    // Block memory goes first, while the array holding its pointers still exists; the bitmaps go
    // with it.
    for (uint32_t i = 0; i < pool->block_count; ++i) free(pool->blocks[i].memory);
    free(pool->blocks);
    free(pool->free_stack);
    free(pool->released);
    free(pool->by_address);
    free(pool);
}
