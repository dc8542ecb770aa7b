/*
 * Tests the arena that copies strings into a chain of blocks, and its compaction into a single
 * block. The dup tests look straight at block sizes, fill levels and links to pin down where a
 * piece lands. The compaction tests pass a callback that receives the relocation table and rebases
 * registered pointers, after which the source arena can be freed without harming them. Filling,
 * compacting and freeing happen in that order, and each arena that holds blocks is freed by its
 * test.
 */
#include "foundation/vq_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Huge requests must come back as null allocations, not sanitizer reports.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    // AddressSanitizer looks this function up by name at start-up, so it needs C linkage and must
    // stay visible and present although no code here calls it.
    return "allocator_may_return_null=1";
}

namespace {

// Blocks from the oldest to the newest.
std::vector<const vq_arena_block *> blocks(const vq_arena &a) {
    std::vector<const vq_arena_block *> out;
    // The first block is embedded in the arena and exists even when nothing is allocated; only the
    // count tells whether it is in use.
    if (a.count == 0) return out;
    for (const vq_arena_block *b = &a.first; b; b = b->newer) out.push_back(b);
    return out;
}

bool inside(const vq_arena_block *b, const char *p) {
    return p >= b->data && p < b->data + b->size;
}

vq_string dup(vq_arena *a, const std::string &s) {
    vq_string in{s.data(), s.size()}, out{};
    EXPECT_TRUE(vq_arena_dup(a, &in, &out));
    return out;
}

TEST(Arena, PlacementSearchesFromTheNewestBlock) {
    vq_arena a;
    EXPECT_EQ(vq_arena_init(&a), 0);
    vq_string p10 = dup(&a, std::string(10, 'a'));
    ASSERT_EQ(a.count, 1u);
    EXPECT_EQ(a.current, &a.first);
    // With shift 0 the sizes are multiples of 512, so ten bytes still open a block of 512.
    EXPECT_EQ(a.first.size, 512u);
    EXPECT_EQ(p10.data, a.first.data);

    // Only 502 bytes remain in the first block, so 600 bytes need a new one, rounded up to 1024.
    vq_string p600 = dup(&a, std::string(600, 'b'));
    ASSERT_EQ(a.count, 2u);
    auto bs = blocks(a);
    ASSERT_EQ(bs.size(), 2u);
    EXPECT_EQ(bs[1]->size, 1024u);
    EXPECT_EQ(a.current, bs[1]);
    EXPECT_EQ(bs[1]->older, &a.first);
    EXPECT_TRUE(inside(bs[1], p600.data));

    // The newest block is tried first: it has 424 bytes left and takes the piece directly behind
    // the 600.
    vq_string p100 = dup(&a, std::string(100, 'c'));
    EXPECT_TRUE(inside(bs[1], p100.data));
    EXPECT_EQ(p100.data, p600.data + 600);
    // The newest block now has 1024 - 700 = 324 bytes left, too few for 450. The search falls back
    // to the first block, where the piece starts at offset 10 and brings the use to 460.
    vq_string p450 = dup(&a, std::string(450, 'd'));
    EXPECT_TRUE(inside(&a.first, p450.data));
    EXPECT_EQ(p450.data, p10.data + 10);
    EXPECT_EQ(a.count, 2u);
    EXPECT_EQ(a.first.used, 460u);
    EXPECT_EQ(bs[1]->used, 700u);
    EXPECT_EQ(std::string(p10.data, p10.len), std::string(10, 'a'));
    EXPECT_EQ(std::string(p600.data, p600.len), std::string(600, 'b'));
    EXPECT_EQ(std::string(p450.data, p450.len), std::string(450, 'd'));
    vq_arena_free(&a);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.current, nullptr);
}

TEST(Arena, BlockSizesFollowTheShift) {
    // The unit is 512 << shift, and a block is the smallest multiple of it that holds the piece.
    // For shift 7 the unit is 65536, so 65537 bytes take two units, 131072.
    struct Case {
        size_t shift, piece, block;
    } cases[] = {{0, 1, 512},       {0, 512, 512},      {0, 513, 1024}, {7, 1, 65536},
                 {7, 65536, 65536}, {7, 65537, 131072}, {1, 1025, 2048}};
    for (const Case &c : cases) {
        vq_arena a;
        vq_arena_init(&a);
        a.shift = c.shift;
        std::string s(c.piece, 'x');
        dup(&a, s);
        EXPECT_EQ(a.first.size, c.block) << c.shift << " " << c.piece;
        vq_arena_free(&a);
    }
}

TEST(Arena, EmptySlicesAndTheNulForm) {
    vq_arena a;
    vq_arena_init(&a);
    // The output starts with junk so that the null result below proves it was overwritten and not
    // just skipped.
    vq_string empty{}, out{"junk", 4};
    EXPECT_TRUE(vq_arena_dup(&a, &empty, &out));
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.len, 0u);
    vq_string c1{}, c2{};
    EXPECT_TRUE(vq_arena_dup_cstr(&a, &empty, &c1));
    vq_string empty_with_data{"abc", 0};
    EXPECT_TRUE(vq_arena_dup_cstr(&a, &empty_with_data, &c2));
    ASSERT_NE(c1.data, nullptr);
    EXPECT_EQ(c1.data, c2.data);  // one shared constant
    EXPECT_EQ(c1.len, 0u);
    EXPECT_STREQ(c1.data, "");
    EXPECT_EQ(a.count, 0u);  // no block for empty slices

    vq_string in{"hello", 5};
    ASSERT_TRUE(vq_arena_dup_cstr(&a, &in, &out));
    EXPECT_EQ(out.len, 5u);
    EXPECT_STREQ(out.data, "hello");
    // The terminator occupies arena space but is not part of len: 5 + 1 = 6 bytes. The plain copy
    // after it adds only 5, making 11.
    EXPECT_EQ(a.first.used, 6u);
    ASSERT_TRUE(vq_arena_dup(&a, &in, &out));
    EXPECT_EQ(a.first.used, 11u);

    EXPECT_FALSE(vq_arena_dup(nullptr, &in, &out));
    EXPECT_FALSE(vq_arena_dup(&a, nullptr, &out));
    EXPECT_FALSE(vq_arena_dup(&a, &in, nullptr));
    vq_arena_free(&a);
}

TEST(Arena, ClearKeepsOnlyASmallFirstBlock) {
    vq_arena a;
    vq_arena_init(&a);
    a.shift = 1;
    vq_string first = dup(&a, "first");
    const char *first_data = a.first.data;
    // With a unit of 1024 the first block cannot take 3000 bytes.
    dup(&a, std::string(3000, 'x'));  // a second block
    ASSERT_EQ(a.count, 2u);
    // The bound is inclusive: the first block is exactly 1024 bytes and is kept, with its memory,
    // while the newer block goes.
    vq_arena_clear(&a, 1024);
    EXPECT_EQ(a.count, 1u);
    EXPECT_EQ(a.first.data, first_data);
    EXPECT_EQ(a.first.used, 0u);
    EXPECT_EQ(a.first.newer, nullptr);
    EXPECT_EQ(a.current, &a.first);
    EXPECT_EQ(a.shift, 1u);
    // The kept block is filled from its start again.
    vq_string again = dup(&a, "again");
    EXPECT_EQ(again.data, first.data);
    EXPECT_EQ(std::string(again.data, again.len), "again");
    // A first block above the bound goes too; the shift stays.
    vq_arena_clear(&a, 512);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.first.data, nullptr);
    EXPECT_EQ(a.shift, 1u);
    vq_string after = dup(&a, "after");
    EXPECT_EQ(std::string(after.data, after.len), "after");
    // The shift survived the clearing, so the new first block again has the 1024-byte unit.
    EXPECT_EQ(a.first.size, 1024u);
    vq_arena_clear(nullptr, 0);
    vq_arena_free(&a);
    vq_arena_clear(&a, 1024);  // an empty arena stays empty
    EXPECT_EQ(a.count, 0u);
}

TEST(Arena, OversizedPiecesFailCleanly) {
    vq_arena a;
    vq_arena_init(&a);
    vq_string keep{"keep", 4}, out{};
    ASSERT_TRUE(vq_arena_dup(&a, &keep, &out));
    // Rounding to the unit would wrap; the heap refuses; the unit itself would overflow.
    vq_string wrap{"x", SIZE_MAX - 10}, huge{"x", SIZE_MAX / 4}, max{"x", SIZE_MAX};
    EXPECT_FALSE(vq_arena_dup(&a, &wrap, &out));
    EXPECT_EQ(out.data, nullptr);
    EXPECT_FALSE(vq_arena_dup(&a, &huge, &out));
    EXPECT_FALSE(vq_arena_dup_cstr(&a, &max, &out));
    EXPECT_EQ(a.count, 1u);
    // 512 << 60 would be 2 to the power of 69, beyond 64 bits. The 600 bytes need a new block and
    // fail, while ten bytes fit into the 508 left in the existing one, where the unit plays no
    // part.
    a.shift = 60;
    vq_string big{"0123456789", 10};
    std::string fill(600, 'f');
    vq_string f{fill.data(), fill.size()};
    EXPECT_FALSE(vq_arena_dup(&a, &f, &out));
    EXPECT_TRUE(vq_arena_dup(&a, &big, &out));  // still fits in the existing block
    vq_arena_free(&a);
}

// Carries data both ways through the callback's user pointer: slots are filled in before the
// compaction, entries and capacity by collect during it.
struct Moves {
    std::vector<vq_reloc> entries;
    size_t capacity = 0;
    std::vector<const char **> slots;
};

// Takes its own copy of the entries, so the tests can examine them after the compaction has
// returned. Each slot is the address of a pointer, which the rebase call rewrites in place.
void collect(vq_reloc_table *table, void *user) {
    Moves *m = static_cast<Moves *>(user);
    m->entries.assign(table->items, table->items + table->count);
    m->capacity = table->capacity;
    for (const char **slot : m->slots) vq_reloc_rebase(table, slot);
}

// Builds a source arena by hand: blocks holding the given texts (empty ones included).
void make_blocks(vq_arena *a, const std::vector<std::string> &texts) {
    vq_arena_init(a);
    vq_arena_block *prev = nullptr;
    for (const std::string &t : texts) {
        vq_arena_block *b =
            prev ? static_cast<vq_arena_block *>(calloc(1, sizeof(vq_arena_block))) : &a->first;
        b->data = static_cast<char *>(malloc(512));
        b->size = 512;
        b->used = t.size();
        memcpy(b->data, t.data(), t.size());
        b->older = prev;
        if (prev) prev->newer = b;
        prev = b;
        a->current = b;
        ++a->count;
    }
}

TEST(Arena, CompactionReportsEveryBlockSortedByOldAddress) {
    vq_arena src;
    make_blocks(&src, {std::string(10, 'a'), "", std::string(20, 'c')});
    auto old = blocks(src);
    // The used bytes are joined without gaps, so this pointer should end up at 10 + 0 + 5 = 15 in
    // the new block.
    const char *kept = old[2]->data + 5;  // a pointer into the old third block
    Moves m;
    m.slots.push_back(&kept);
    vq_arena dst;
    ASSERT_TRUE(vq_arena_compact(&dst, &src, collect, &m));
    EXPECT_EQ(dst.count, 1u);
    EXPECT_EQ(dst.current, &dst.first);
    EXPECT_EQ(dst.first.size, 512u);
    EXPECT_EQ(dst.first.used, 30u);
    EXPECT_EQ(std::string(dst.first.data, 30), std::string(10, 'a') + std::string(20, 'c'));
    ASSERT_EQ(m.entries.size(), 3u);
    int empty = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (i) {
            // The heap may hand out blocks in any address order, so the table's order can differ
            // from the chain's. The test therefore counts empty entries instead of expecting one
            // at a fixed index.
            EXPECT_LT(m.entries[i - 1].old_start, m.entries[i].old_start);
        }
        if (m.entries[i].length == 0) ++empty;
    }
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(kept, dst.first.data + 15);
    EXPECT_EQ(*kept, 'c');
    // The source is intact.
    EXPECT_EQ(src.count, 3u);
    EXPECT_EQ(std::string(old[2]->data, 20), std::string(20, 'c'));
    vq_arena_free(&src);
    vq_arena_free(&dst);
}

TEST(Arena, CompactionOfOneBlockUsesTheInFrameEntry) {
    vq_arena src;
    vq_arena_init(&src);
    src.shift = 1;
    vq_string s = dup(&src, "abc");
    Moves m;
    m.slots.push_back(&s.data);
    vq_arena dst;
    ASSERT_TRUE(vq_arena_compact(&dst, &src, collect, &m));
    EXPECT_EQ(m.capacity, 1u);
    EXPECT_EQ(dst.shift, 1u);
    // The shift is carried over, so three used bytes still get a block of the 1024-byte unit.
    EXPECT_EQ(dst.first.size, 1024u);
    EXPECT_EQ(s.data, dst.first.data);
    vq_arena_free(&src);
    vq_arena_free(&dst);

    vq_arena none, out;
    vq_arena_init(&none);
    Moves n;
    ASSERT_TRUE(vq_arena_compact(&out, &none, collect, &n));
    EXPECT_EQ(out.count, 0u);
    EXPECT_TRUE(n.entries.empty());
    // Here the arena has two blocks but nothing to move: the compaction succeeds, creates no block
    // and reports no entries. That differs from an empty block beside filled ones, which is
    // reported with length 0.
    make_blocks(&none, {"", ""});  // blocks without used bytes
    ASSERT_TRUE(vq_arena_compact(&out, &none, collect, &n));
    EXPECT_EQ(out.count, 0u);
    EXPECT_TRUE(n.entries.empty());
    // An arena cannot be compacted into itself; the call fails and leaves its blocks to be freed
    // below.
    EXPECT_FALSE(vq_arena_compact(&none, &none, nullptr, nullptr));
    vq_arena_free(&none);
}

void add_entries(vq_reloc_table *table, void *) {
    // 600 additional entries go far beyond a table made for one or three blocks, so it has to grow
    // while the compaction is still using it.
    vq_reloc extra{1, 1, nullptr};
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(vq_reloc_table_push(table, &extra));
}

TEST(Arena, CallbackMayGrowTheTable) {
    for (int blocks_wanted : {1, 3}) {
        vq_arena src;
        vq_arena_init(&src);
        // 400 bytes leave 112 free in a 512-byte block, so each piece gets a block of its own.
        for (int i = 0; i < blocks_wanted; ++i) dup(&src, std::string(400, 'x'));
        ASSERT_EQ(src.count, static_cast<size_t>(blocks_wanted));
        vq_arena dst;
        ASSERT_TRUE(vq_arena_compact(&dst, &src, add_entries, nullptr));  // leak-checked
        vq_arena_free(&src);
        vq_arena_free(&dst);
    }
}

TEST(Arena, RandomisedPiecesSurviveCompaction) {
    // The fixed seed makes each run produce the same pieces, so a failure can be repeated.
    std::mt19937 rng(777);
    for (int round = 0; round < 20; ++round) {
        vq_arena a;
        vq_arena_init(&a);
        a.shift = rng() % 3;
        std::vector<vq_string> pieces;
        std::vector<std::string> expect;
        std::vector<bool> terminated;
        int n = 50 + static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i) {
            // About a quarter of the pieces may reach 4999 bytes and the others 299, which mixes
            // shared blocks with ones larger than a unit; a length of 0 can occur in both ranges.
            size_t len = rng() % 4 == 0 ? rng() % 5000 : rng() % 300;
            std::string s(len, ' ');
            for (char &c : s) c = static_cast<char>('a' + rng() % 26);
            vq_string in{s.data(), s.size()}, out{};
            bool cstr = rng() & 1;
            ASSERT_TRUE(cstr ? vq_arena_dup_cstr(&a, &in, &out) : vq_arena_dup(&a, &in, &out));
            pieces.push_back(out);
            expect.push_back(s);
            terminated.push_back(cstr);
        }
        size_t used = 0;
        for (const vq_arena_block *b : blocks(a)) {
            ASSERT_LE(b->used, b->size);
            ASSERT_EQ(b->size % (512u << a.shift), 0u);
            used += b->used;
        }
        for (size_t i = 0; i < pieces.size(); ++i) {
            // A plain copy of an empty slice has a null data pointer, from which a std::string
            // must not be built.
            ASSERT_EQ(std::string(pieces[i].data ? pieces[i].data : "", pieces[i].len), expect[i]);
            if (terminated[i]) {
                ASSERT_EQ(pieces[i].data[pieces[i].len], '\0');
            }
        }
        Moves m;
        for (vq_string &p : pieces) {
            // Empty pieces point at null or at the shared constant and not into a block, so there
            // is nothing to rebase. The slots are addresses inside pieces, which therefore must
            // not grow from here on.
            if (p.len) m.slots.push_back(&p.data);
        }
        vq_arena dst;
        ASSERT_TRUE(vq_arena_compact(&dst, &a, collect, &m));
        EXPECT_EQ(m.entries.size(), a.count);
        vq_arena_free(&a);  // rebased pieces must no longer point into the old blocks
        // The total matches exactly, so no padding is put between the joined blocks. Terminators
        // count as used bytes and move along, as the check below confirms.
        EXPECT_EQ(dst.first.used, used);
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (!pieces[i].len) continue;
            ASSERT_TRUE(inside(&dst.first, pieces[i].data));
            ASSERT_EQ(std::string(pieces[i].data, pieces[i].len), expect[i]) << round << " " << i;
            if (terminated[i]) {
                ASSERT_EQ(pieces[i].data[pieces[i].len], '\0');
            }
        }
        vq_arena_free(&dst);
    }
}

}  // namespace
