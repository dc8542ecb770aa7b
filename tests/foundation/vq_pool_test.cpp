/*
 * Exercises a pool that hands out zeroed fixed-size objects from equal blocks. New objects come
 * from a stack of free pointers, released ones gather in a separate list, and that list refills
 * the stack once it is empty; a further block is added when both have run out. Compacting merges
 * the two, gives back surplus empty blocks and orders what is left. The tests read the pool's
 * counters directly, and the last large one compares them with a model under random traffic.
 */
#include "foundation/vq_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

bool all_zero(const void *p, size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// Frees the pool even when an ASSERT leaves the test early; unique_ptr skips the deleter for a
// null pointer.
struct PoolDeleter {
    void operator()(vq_pool *p) const { vq_pool_free(p); }
};
using PoolPtr = std::unique_ptr<vq_pool, PoolDeleter>;

}  // namespace

// A request for 12 bytes becomes 16. With 4 objects in the block the addresses are base + 48, 32,
// 16 and 0, and the fifth allocation adds a block of 4 and takes one from it, leaving 3.
TEST(Pool, RoundsObjectSizeAndAddsBlockWhenEmpty) {
    PoolPtr pool(vq_pool_new(4, 12));
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->object_size, 16u);
    EXPECT_EQ(pool->block_count, 1u);
    EXPECT_EQ(pool->free_total, 4u);
    char *base = static_cast<char *>(pool->blocks[0].memory);

    // The highest address comes first, then downwards.
    for (int i = 3; i >= 0; --i) {
        void *p = vq_pool_alloc(pool.get());
        EXPECT_EQ(p, base + i * 16);
        EXPECT_TRUE(all_zero(p, 16));
    }
    EXPECT_EQ(pool->free_total, 0u);
    EXPECT_EQ(pool->blocks[0].free_count, 0u);

    void *fifth = vq_pool_alloc(pool.get());
    ASSERT_NE(fifth, nullptr);
    EXPECT_EQ(pool->block_count, 2u);
    EXPECT_EQ(pool->free_total, 3u);
    EXPECT_EQ(pool->stack_top, 3u);
}

TEST(Pool, NewRefusesUnusableSizes) {
    EXPECT_EQ(vq_pool_new(0, 16), nullptr);
    EXPECT_EQ(vq_pool_new(16, 0), nullptr);
    // SIZE_MAX leaves no room to round up, so the size must be refused rather than wrap to a small
    // one.
    EXPECT_EQ(vq_pool_new(16, SIZE_MAX), nullptr);
    EXPECT_EQ(vq_pool_new(UINT32_MAX, SIZE_MAX / 4), nullptr);  // block size overflows
}

TEST(Pool, ReleaseRefusals) {
    PoolPtr pool(vq_pool_new(4, 16));
    ASSERT_TRUE(pool);
    char *base = static_cast<char *>(pool->blocks[0].memory);

    // Every object free: any release is refused, even of a real object.
    EXPECT_EQ(vq_pool_release(pool.get(), base), 1);

    // The first two allocations are base + 48 and base + 32, so base itself is still free and
    // serves as the last case of the table.
    void *a = vq_pool_alloc(pool.get());
    void *b = vq_pool_alloc(pool.get());
    ASSERT_TRUE(a && b);
    char outside = 0;
    struct Case {
        const char *what;
        void *pointer;
    } cases[] = {
        {"null", nullptr},
        {"outside every block", &outside},
        {"one before the block", base - 16},
        {"just past the block", base + 4 * 16},
        {"inside an object", static_cast<char *>(a) + 8},
        {"an object that is free", base},
    };
    for (const Case &c : cases) {
        // A refused release must leave the counters as they were, or the pool would later hand out
        // an object it does not have.
        uint32_t before = pool->free_total;
        EXPECT_EQ(vq_pool_release(pool.get(), c.pointer), 1) << c.what;
        EXPECT_EQ(pool->free_total, before) << c.what;
        EXPECT_EQ(pool->released_count, 0u) << c.what;
    }
    EXPECT_EQ(vq_pool_release(nullptr, a), 1);

    // Dirties the object so that the zero check after the release proves that releasing clears it.
    memset(a, 0xAB, 16);
    EXPECT_EQ(vq_pool_release(pool.get(), a), 0);
    EXPECT_TRUE(all_zero(a, 16));
    EXPECT_EQ(vq_pool_release(pool.get(), a), 1) << "second release";
    EXPECT_EQ(pool->released_count, 1u);
    // Two objects were never handed out and one has come back, which makes 3 free, of which one is
    // in the released list.
    EXPECT_EQ(pool->free_total, 3u);
    EXPECT_EQ(vq_pool_release(pool.get(), b), 0);
}

TEST(Pool, ReleasedObjectWaitsUntilStackRunsEmpty) {
    PoolPtr pool(vq_pool_new(4, 8));
    ASSERT_TRUE(pool);
    void *a = vq_pool_alloc(pool.get());
    void *b = vq_pool_alloc(pool.get());
    // With a back in the released list, the stack still holds two other objects, and c and d must
    // be those.
    ASSERT_EQ(vq_pool_release(pool.get(), a), 0);
    void *c = vq_pool_alloc(pool.get());
    void *d = vq_pool_alloc(pool.get());
    EXPECT_NE(c, a);
    EXPECT_NE(d, a);
    EXPECT_EQ(pool->stack_top, 0u);
    // The stack is empty now: the released list becomes the stack.
    EXPECT_EQ(vq_pool_alloc(pool.get()), a);
    EXPECT_EQ(pool->block_count, 1u);
    EXPECT_EQ(pool->free_total, 0u);
    (void)b;
}

TEST(Pool, CompactKeepsOneOfTwoWhollyFreeBlocks) {
    PoolPtr pool(vq_pool_new(2, 8));
    ASSERT_TRUE(pool);
    void *objects[3];
    for (void *&p : objects) p = vq_pool_alloc(pool.get());
    ASSERT_EQ(pool->block_count, 2u);
    // Both blocks are now wholly free, 4 objects in total. Compact keeps one block, so 2 remain,
    // and the stack is rebuilt to give the higher address first.
    for (void *p : objects) ASSERT_EQ(vq_pool_release(pool.get(), p), 0);
    EXPECT_EQ(vq_pool_compact(pool.get()), 0);
    EXPECT_EQ(pool->block_count, 1u);
    EXPECT_EQ(pool->free_total, 2u);
    EXPECT_EQ(pool->stack_top, 2u);
    EXPECT_EQ(pool->released_count, 0u);
    char *base = static_cast<char *>(pool->blocks[0].memory);
    EXPECT_EQ(vq_pool_alloc(pool.get()), base + 8);
    EXPECT_EQ(vq_pool_alloc(pool.get()), base);
}

TEST(Pool, CompactFreesTheEmptyBlockAndDropsItsObjects) {
    PoolPtr pool(vq_pool_new(2, 8));
    ASSERT_TRUE(pool);
    void *first[2] = {vq_pool_alloc(pool.get()), vq_pool_alloc(pool.get())};
    void *second[2] = {vq_pool_alloc(pool.get()), vq_pool_alloc(pool.get())};
    ASSERT_EQ(pool->block_count, 2u);
    // Only the second block becomes free; the first is still fully in use, so after the compact
    // the pool has no free object at all.
    for (void *p : second) ASSERT_EQ(vq_pool_release(pool.get(), p), 0);
    EXPECT_EQ(vq_pool_compact(pool.get()), 0);
    EXPECT_EQ(pool->block_count, 1u);
    EXPECT_EQ(pool->free_total, 0u);
    EXPECT_EQ(pool->stack_top, 0u);
    // Objects of the kept block still belong to the pool, those of the freed one no longer do.
    EXPECT_EQ(vq_pool_release(pool.get(), first[0]), 0);
    void *again = vq_pool_alloc(pool.get());
    EXPECT_EQ(again, first[0]);
    void *fresh = vq_pool_alloc(pool.get());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(pool->block_count, 2u);
}

TEST(Pool, CompactHandsOutObjectsOfTheFullestBlockFirst) {
    PoolPtr pool(vq_pool_new(4, 8));
    ASSERT_TRUE(pool);
    std::vector<void *> all;
    for (int i = 0; i < 12; ++i) all.push_back(vq_pool_alloc(pool.get()));
    ASSERT_EQ(pool->block_count, 3u);
    // Returns the start of the block that holds p, 4 objects of 8 bytes making the 32. The address
    // identifies a block where an index could not, because compact may reorder the blocks array.
    auto block_of = [&](void *p) {
        for (uint32_t b = 0; b < pool->block_count; ++b) {
            auto *m = static_cast<char *>(pool->blocks[b].memory);
            if (static_cast<char *>(p) >= m && static_cast<char *>(p) < m + 32) return m;
        }
        return static_cast<char *>(nullptr);
    };
    // Block of all[0..3]: 3 free; block of all[4..7]: 1 free; block of all[8..11]: 2 free.
    for (int i : {0, 1, 2, 5, 8, 9}) ASSERT_EQ(vq_pool_release(pool.get(), all[i]), 0);
    char *fullest = block_of(all[5]);
    char *middle = block_of(all[8]);
    char *emptiest = block_of(all[0]);
    EXPECT_EQ(vq_pool_compact(pool.get()), 0);
    EXPECT_EQ(pool->block_count, 3u);
    EXPECT_EQ(pool->free_total, 6u);
    EXPECT_EQ(pool->blocks[0].free_count, 1u);
    EXPECT_EQ(pool->blocks[2].free_count, 3u);
    std::vector<char *> order;
    for (int i = 0; i < 6; ++i) order.push_back(block_of(vq_pool_alloc(pool.get())));
    std::vector<char *> expected = {fullest, middle, middle, emptiest, emptiest, emptiest};
    EXPECT_EQ(order, expected);
}

TEST(Pool, CompactOfNullPoolFails) {
    EXPECT_EQ(vq_pool_compact(nullptr), 1);
}

// Random traffic against a model: no object is handed out twice, counts always agree.
TEST(Pool, RandomTrafficMatchesModel) {
    PoolPtr pool(vq_pool_new(64, 24));
    ASSERT_TRUE(pool);
    // The fixed seed makes a failure repeatable. Out of 100 draws about 55 allocate, 44 release
    // and 1 compacts, so the pool tends to grow.
    std::mt19937 rng(7);
    std::vector<void *> live;
    std::set<void *> live_set;
    for (int step = 0; step < 20000; ++step) {
        unsigned r = rng() % 100;
        if (r < 55 || live.empty()) {
            void *p = vq_pool_alloc(pool.get());
            ASSERT_NE(p, nullptr);
            ASSERT_TRUE(all_zero(p, 24));
            ASSERT_TRUE(live_set.insert(p).second) << "handed out twice";
            // Leaves the object dirty, so the zero check on a later allocation of the same memory
            // means something.
            memset(p, 0x5A, 24);
            live.push_back(p);
        } else if (r < 99) {
            size_t i = rng() % live.size();
            void *p = live[i];
            // Fills the gap with the last element, which makes removal cheap; the order of live
            // does not matter.
            live[i] = live.back();
            live.pop_back();
            live_set.erase(p);
            ASSERT_EQ(vq_pool_release(pool.get(), p), 0);
            // The immediate second release must fail, since the object is already free.
            ASSERT_EQ(vq_pool_release(pool.get(), p), 1);
        } else {
            ASSERT_EQ(vq_pool_compact(pool.get()), 0);
        }
        uint64_t capacity = uint64_t{pool->block_count} * pool->per_block;
        // Three views of the same total must agree after every step: capacity less live objects,
        // stack plus released list, and the sum of the per-block counts.
        ASSERT_EQ(pool->free_total + live.size(), capacity);
        ASSERT_EQ(pool->free_total, pool->stack_top + pool->released_count);
        uint64_t block_free = 0;
        for (uint32_t b = 0; b < pool->block_count; ++b) block_free += pool->blocks[b].free_count;
        ASSERT_EQ(block_free, pool->free_total);
    }
    for (void *p : live) EXPECT_EQ(vq_pool_release(pool.get(), p), 0);
    EXPECT_EQ(vq_pool_compact(pool.get()), 0);
    // With every object returned, compact still keeps one block, so the pool never shrinks to
    // nothing here.
    EXPECT_EQ(pool->block_count, 1u);
}
