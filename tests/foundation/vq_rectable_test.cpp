/*
 * Tests a table of fixed-size records, each a key, a flag byte and a value back to back in one
 * block. Appended records stay pending until a commit sorts and merges them; find refuses to
 * search while some are pending. Export gives a header copy and the block, and import checks such
 * a pair before it adopts the block. Results are 0 for success, 1 for not found, 2 for an unusable
 * size or state, 3 for a missing argument and 4 for a refused image.
 */
#include "foundation/vq_rectable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Keys are 4 bytes, big-endian, so that byte order is numeric order.
struct Key {
    unsigned char b[4];
};

// Puts the highest byte first: 258 becomes 00 00 01 02, so memcmp orders keys as their numbers.
Key key(uint32_t v) {
    return Key{{static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}};
}

uint32_t key_value(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Compares 4 bytes whatever the table's key size is, so it fits tables with 4-byte keys; the init
// tests with other sizes never compare anything.
int cmp4(const void *a, const void *b) {
    return memcmp(a, b, 4);
}

// Collects the values passed to the release callback. It is global because the callback receives
// nothing but the value pointer, so it must be cleared before each use.
std::vector<uint32_t> released;
void record_release(void *value) {
    uint32_t v;
    // Copied with memcpy because a value starts 5 bytes into a 9-byte record and is generally not
    // aligned.
    memcpy(&v, value, 4);
    released.push_back(v);
}

// Keys of the sorted part, in stored order.
std::vector<uint32_t> sorted_keys(const vq_rectable &t) {
    std::vector<uint32_t> out;
    // Stops at sorted_bytes, so pending records are left out, while records that are flagged
    // deleted but not yet dropped are still listed.
    for (uint32_t off = 0; off < t.sorted_bytes; off += t.record_size) out.push_back(key_value(t.data + off));
    return out;
}

int append(vq_rectable *t, uint32_t k, uint32_t v) {
    Key kk = key(k);
    return vq_rectable_append(t, &kk, &v);
}

// A null v asks just whether the key is there.
int find(const vq_rectable *t, uint32_t k, uint32_t *v) {
    Key kk = key(k);
    return vq_rectable_find(t, &kk, v);
}

// Gives a test an empty table with 4-byte keys and values, so a record takes 4 + 1 + 4 = 9 bytes.
// An expected count of 0 is taken as 4 records, 36 bytes, which makes the first capacity 128.
class RecTable : public ::testing::Test {
  protected:
    void SetUp() override {
        released.clear();
        ASSERT_EQ(vq_rectable_init(&t, 4, cmp4, 4, 0, record_release), 0);
    }
    void TearDown() override { vq_rectable_free(&t); }
    vq_rectable t;
};

// The capacity is 2 to the power of the bit length plus one. For 51 bytes the bit length is 6, so
// the block gets 2^7 = 128 bytes, always more than twice what was asked for.
TEST(RecTableInit, CapacityFollowsRecordSizeTimesExpected) {
    struct Case {
        uint32_t key_size, value_size, expected, capacity;
    } cases[] = {
        {12, 4, 0, 256},      // 17 x 4 = 68: bit length 7
        {12, 4, 1, 64},       // 17: bit length 5
        {12, 4, 3, 128},      // 51: bit length 6
        {1, 0, 1, 8},         // 2: bit length 2
        {4, 0, 1000, 16384},  // 5000: bit length 13
    };
    for (const Case &c : cases) {
        vq_rectable t;
        ASSERT_EQ(vq_rectable_init(&t, c.key_size, cmp4, c.value_size, c.expected, nullptr), 0);
        EXPECT_EQ(t.capacity, c.capacity) << c.key_size << "+" << c.value_size << " x " << c.expected;
        EXPECT_EQ(t.record_size, c.key_size + 1 + c.value_size);
        EXPECT_EQ(t.flag_offset, c.key_size);
        EXPECT_EQ(t.value_offset, c.key_size + 1);
        // One sum checks that the three fields all start at zero.
        EXPECT_EQ(t.sorted_bytes + t.pending_bytes + t.changed, 0u);
        for (uint32_t i = 0; i < t.capacity; ++i) ASSERT_EQ(t.data[i], 0) << "block not zero-filled";
        vq_rectable_free(&t);
        EXPECT_EQ(t.data, nullptr);
    }
}

TEST(RecTableInit, RefusesBadArguments) {
    vq_rectable t;
    EXPECT_EQ(vq_rectable_init(&t, 0, cmp4, 4, 0, nullptr), 2);
    // The table was uninitialised, so a null here shows that a refused init still sets data.
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(vq_rectable_init(&t, 4, nullptr, 4, 0, nullptr), 2);
    EXPECT_EQ(t.data, nullptr);
    // Capacities above 2^31 bytes are refused instead of wrapping.
    EXPECT_EQ(vq_rectable_init(&t, 1u << 30, cmp4, 0, 1, nullptr), 2);
    // The record size is 2^33 - 1, which 32-bit arithmetic would cut to 2^32 - 1; the sum has to
    // be made in a wider type.
    EXPECT_EQ(vq_rectable_init(&t, 0xFFFFFFFFu, cmp4, 0xFFFFFFFFu, 1, nullptr), 2);
    // Here the record size of 2001 is harmless and the product with the expected count is what
    // goes past the limit.
    EXPECT_EQ(vq_rectable_init(&t, 1000, cmp4, 1000, 0xFFFFFFFFu, nullptr), 2);
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(vq_rectable_init(nullptr, 4, cmp4, 4, 0, nullptr), 3);
}

TEST_F(RecTable, CommitSortsAndFindWaitsForIt) {
    ASSERT_EQ(append(&t, 3, 30), 0);
    ASSERT_EQ(append(&t, 1, 10), 0);
    ASSERT_EQ(append(&t, 2, 20), 0);
    uint32_t v = 0;
    // The key has been appended, but with records pending the answer is 2, not 1: the table cannot
    // yet say whether a key is absent.
    EXPECT_EQ(find(&t, 1, &v), 2);
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    EXPECT_EQ(sorted_keys(t), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(t.pending_bytes, 0u);
    for (uint32_t k : {1u, 2u, 3u}) {
        EXPECT_EQ(find(&t, k, &v), 0);
        EXPECT_EQ(v, k * 10);
    }
    EXPECT_EQ(find(&t, 4, &v), 1);
    EXPECT_EQ(find(&t, 0, nullptr), 1);
    EXPECT_EQ(find(&t, 2, nullptr), 0);
    EXPECT_TRUE(released.empty());
}

// Two pending records share a key. Commit keeps the later one and passes the value of the earlier
// one to the release callback.
TEST_F(RecTable, LaterAppendOfEqualKeyWins) {
    ASSERT_EQ(append(&t, 5, 'a'), 0);
    ASSERT_EQ(append(&t, 5, 'b'), 0);
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    EXPECT_EQ(sorted_keys(t), (std::vector<uint32_t>{5}));
    uint32_t v = 0;
    EXPECT_EQ(find(&t, 5, &v), 0);
    EXPECT_EQ(v, uint32_t{'b'});
    EXPECT_EQ(released, (std::vector<uint32_t>{'a'}));
}

// Here the older record is already sorted when the new one arrives. Commit replaces it without
// calling release, unlike duplicates within one batch, so a caller whose values own something
// cannot rely on the callback for this case.
TEST_F(RecTable, PendingRecordReplacesSortedOneWithoutRelease) {
    ASSERT_EQ(append(&t, 5, 'a'), 0);
    ASSERT_EQ(append(&t, 7, 'x'), 0);
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    ASSERT_EQ(append(&t, 5, 'c'), 0);
    ASSERT_EQ(append(&t, 6, 'y'), 0);
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    EXPECT_EQ(sorted_keys(t), (std::vector<uint32_t>{5, 6, 7}));
    uint32_t v = 0;
    EXPECT_EQ(find(&t, 5, &v), 0);
    EXPECT_EQ(v, uint32_t{'c'});
    EXPECT_TRUE(released.empty());
}

TEST_F(RecTable, DeletedRecordIsAbsentAndDroppedByCommit) {
    for (uint32_t k : {1u, 2u, 3u, 4u}) ASSERT_EQ(append(&t, k, k), 0);
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    // A caller deletes by setting the flag in the block itself. Record 1 has its flag at 1 x 9 + 4
    // = 13. Find respects the flag at once, though the record keeps its place.
    t.data[1 * t.record_size + t.flag_offset] |= VQ_RECTABLE_DELETED;  // key 2
    t.data[3 * t.record_size + t.flag_offset] |= VQ_RECTABLE_DELETED;  // key 4
    EXPECT_EQ(find(&t, 2, nullptr), 1);
    EXPECT_EQ(find(&t, 4, nullptr), 1);
    EXPECT_EQ(find(&t, 3, nullptr), 0);
    // Without changed and without pending records a commit does nothing.
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    EXPECT_EQ(sorted_keys(t).size(), 4u);
    // Setting changed tells commit that there are flagged records to drop even when nothing is
    // pending; commit resets it to 0.
    t.changed = 1;
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    EXPECT_EQ(sorted_keys(t), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(t.changed, 0u);
    // A deleted sorted record is dropped in a merge too, and may come back appended.
    t.data[t.flag_offset] |= VQ_RECTABLE_DELETED;  // key 1
    // The pending record alone makes this commit do its work, since changed is still 0. Key 1 goes
    // because of its flag, and key 2, dropped earlier, comes back with a new value.
    ASSERT_EQ(append(&t, 2, 22), 0);
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    EXPECT_EQ(sorted_keys(t), (std::vector<uint32_t>{2, 3}));
    uint32_t v = 0;
    EXPECT_EQ(find(&t, 2, &v), 0);
    EXPECT_EQ(v, 22u);
}

TEST_F(RecTable, NullValueLeavesValueBytes) {
    Key k = key(9);
    ASSERT_EQ(vq_rectable_append(&t, &k, nullptr), 0);
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    uint32_t v = 77;
    EXPECT_EQ(vq_rectable_find(&t, &k, &v), 0);
    EXPECT_EQ(v, 0u);  // the zero-filled block
}

// A null table or key gives 3 from each call that returns a code, and freeing a null table is
// accepted.
TEST_F(RecTable, MissingArguments) {
    Key k = key(1);
    EXPECT_EQ(vq_rectable_append(nullptr, &k, nullptr), 3);
    EXPECT_EQ(vq_rectable_append(&t, nullptr, nullptr), 3);
    EXPECT_EQ(vq_rectable_find(nullptr, &k, nullptr), 3);
    EXPECT_EQ(vq_rectable_find(&t, nullptr, nullptr), 3);
    EXPECT_EQ(vq_rectable_commit(nullptr), 3);
    vq_rectable h;
    size_t hs, ds;
    const void *d;
    EXPECT_EQ(vq_rectable_export(nullptr, &h, &hs, &d, &ds), 3);
    EXPECT_EQ(vq_rectable_export(&t, nullptr, &hs, &d, &ds), 3);
    vq_rectable_free(nullptr);
}

TEST(RecTableFree, FreedTableHasNoData) {
    vq_rectable t;
    ASSERT_EQ(vq_rectable_init(&t, 4, cmp4, 4, 0, nullptr), 0);
    vq_rectable_free(&t);
    // A freed table behaves as empty for find, but it has no block to append to or export.
    EXPECT_EQ(find(&t, 1, nullptr), 1);
    EXPECT_EQ(append(&t, 1, 1), 2);
    vq_rectable h;
    size_t hs, ds;
    const void *d;
    EXPECT_EQ(vq_rectable_export(&t, &h, &hs, &d, &ds), 2);
}

TEST_F(RecTable, GrowthKeepsRoomForTwicePending) {
    uint32_t last = t.capacity;
    for (uint32_t i = 0; i < 1000; ++i) {
        // 7919 and 1000 have no common factor, so the keys are the numbers 0 to 999 in mixed
        // order, each once. That is why the final commit keeps 1000 records.
        ASSERT_EQ(append(&t, i * 7919 % 1000, i), 0);
        // The spare room equal to the pending part must be there after each append. With 8 records
        // pending, 72 bytes need 144, and the block grows from 128 to 512.
        EXPECT_GE(uint64_t{t.capacity}, uint64_t{t.sorted_bytes} + 2 * uint64_t{t.pending_bytes});
        // A power of two has a single bit set, so this test gives 0 for it.
        EXPECT_EQ(t.capacity & (t.capacity - 1), 0u);
        EXPECT_GE(t.capacity, last);
        last = t.capacity;
    }
    // 128 (36: bit length 6), 512 (need 144), 2048 (522), 8192 (2070), 32768 (8208: bit length 14).
    EXPECT_EQ(t.capacity, 32768u);
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    EXPECT_EQ(t.sorted_bytes, 1000u * 9);
}

// Reference model: a map in which the later value wins, deletions drop keys.
TEST(RecTableModel, RandomAppendsAndCommitsMatchAMap) {
    // The seed is fixed, so a failing round can be run again with the same data.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        vq_rectable t;
        released.clear();
        ASSERT_EQ(vq_rectable_init(&t, 4, cmp4, 4, static_cast<uint32_t>(rng() % 50), record_release), 0);
        std::map<uint32_t, uint32_t> model;
        size_t expected_releases = 0;
        uint32_t counter = 0;
        int batches = 1 + static_cast<int>(rng() % 6);
        for (int b = 0; b < batches; ++b) {
            std::map<uint32_t, int> batch;
            int n = static_cast<int>(rng() % 400);
            uint32_t range = 1 + rng() % 300;
            for (int i = 0; i < n; ++i) {
                uint32_t k = rng() % range;
                // The counter gives every append its own value, so a wrong winner among equal keys
                // is noticed.
                ASSERT_EQ(append(&t, k, ++counter), 0);
                model[k] = counter;
                ++batch[k];
            }
            // A key appended c times in one batch causes c - 1 releases. Replaced sorted records
            // and deleted ones cause none, so nothing is added for them.
            for (auto &[k, c] : batch) expected_releases += static_cast<size_t>(c - 1);
            if (rng() % 3 == 0 && t.sorted_bytes) {
                // Mark one committed record deleted; its key leaves the model unless re-appended.
                uint32_t at = static_cast<uint32_t>(rng() % (t.sorted_bytes / t.record_size));
                uint32_t k = key_value(t.data + at * t.record_size);
                t.data[at * t.record_size + t.flag_offset] |= VQ_RECTABLE_DELETED;
                // Needed for the case where the batch was empty; commit would otherwise do nothing
                // and the flagged record would remain.
                t.changed = 1;
                // If the key was also appended in this batch, the pending record takes the place
                // of the deleted one and the model keeps its new value.
                if (!batch.count(k)) model.erase(k);
            }
            ASSERT_EQ(vq_rectable_commit(&t), 0);
            std::vector<uint32_t> keys = sorted_keys(t);
            ASSERT_EQ(keys.size(), model.size());
            size_t i = 0;
            for (auto &[k, v] : model) {
                // The map iterates in ascending key order, which is the order the sorted part must
                // have.
                ASSERT_EQ(keys[i++], k);
                uint32_t got = 0;
                ASSERT_EQ(find(&t, k, &got), 0);
                ASSERT_EQ(got, v) << "key " << k;
            }
            // Keys are drawn below 300 at the most, so this one is always absent.
            ASSERT_EQ(find(&t, 100000, nullptr), 1);
        }
        EXPECT_EQ(released.size(), expected_releases);
        vq_rectable_free(&t);
    }
}

// ---- Image ----

std::string image_of(vq_rectable *t) {
    vq_rectable h;
    size_t hs = 0, ds = 0;
    const void *d = nullptr;
    EXPECT_EQ(vq_rectable_export(t, &h, &hs, &d, &ds), 0);
    // The image is the header bytes followed directly by the block, so a reader splits it at
    // offset 80.
    std::string out(reinterpret_cast<const char *>(&h), hs);
    out.append(static_cast<const char *>(d), ds);
    return out;
}

// The copy comes from malloc because a successful import takes the block over and vq_rectable_free
// later releases it. At least one byte is requested, since malloc(0) may return null.
void *heap_copy(const std::string &s, size_t from) {
    size_t n = s.size() - from;
    void *p = malloc(n ? n : 1);
    memcpy(p, s.data() + from, n);
    return p;
}

TEST_F(RecTable, ExportGivesTaggedHeaderCopyWithoutPointers) {
    for (uint32_t k = 0; k < 10; ++k) ASSERT_EQ(append(&t, k, k), 0);
    vq_rectable h;
    size_t hs = 0, ds = 0;
    const void *d = nullptr;
    EXPECT_EQ(vq_rectable_export(&t, &h, &hs, &d, &ds), 2) << "records pending";
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    ASSERT_EQ(vq_rectable_export(&t, &h, &hs, &d, &ds), 0);
    EXPECT_EQ(hs, 80u);
    EXPECT_EQ(ds, t.capacity);
    // Export hands out the table's own block, not a copy, so the pointer must be used before the
    // table is freed.
    EXPECT_EQ(d, t.data);
    EXPECT_EQ(std::string(h.tag, 16), std::string("1 VQ_TARGET_BIT\0", 16));
    // Pointers mean nothing in another process, so the copy has them cleared; the importer
    // supplies its own compare function.
    EXPECT_EQ(h.data, nullptr);
    EXPECT_EQ(h.compare, nullptr);
    EXPECT_EQ(h.release, nullptr);
    EXPECT_EQ(h.sorted_bytes, t.sorted_bytes);
    EXPECT_EQ(h.capacity, t.capacity);
    // Little-endian field bytes at their offsets.
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&h);
    // Reading one byte is enough because the values are small and stored lowest byte first: key
    // size 4, record size 4 + 1 + 4 = 9, sorted bytes 10 x 9 = 90.
    EXPECT_EQ(raw[16], 4);
    EXPECT_EQ(raw[24], 9);
    EXPECT_EQ(raw[48], 90);
    EXPECT_EQ(t.compare, cmp4) << "the table keeps its callbacks";
}

TEST_F(RecTable, SavedAndReloadedTableAnswersAsBefore) {
    std::mt19937 rng(7);
    std::map<uint32_t, uint32_t> model;
    for (int i = 0; i < 3000; ++i) {
        // 3000 draws from 5000 keys leave some repeated and many absent, so the lookups below meet
        // both hits and misses.
        uint32_t k = rng() % 5000, v = rng();
        ASSERT_EQ(append(&t, k, v), 0);
        model[k] = v;
    }
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    std::string img = image_of(&t);

    vq_rectable u;
    ASSERT_EQ(vq_rectable_import(&u, img.data(), 80, heap_copy(img, 80), img.size() - 80, cmp4, 4, 4), 0);
    EXPECT_EQ(u.release, nullptr);
    EXPECT_EQ(u.compare, cmp4);
    for (uint32_t k = 0; k < 5000; ++k) {
        // Both start at 0, so after a miss in both tables the values still compare equal.
        uint32_t a = 0, b = 0;
        int ra = find(&t, k, &a), rb = find(&u, k, &b);
        ASSERT_EQ(ra, rb) << k;
        ASSERT_EQ(a, b) << k;
        ASSERT_EQ(rb, model.count(k) ? 0 : 1);
    }
    // A loaded table takes further records.
    ASSERT_EQ(append(&u, 6000, 1), 0);
    // Key 0 may or may not be in the loaded table already; in either case the value read back must
    // be 2.
    ASSERT_EQ(append(&u, 0, 2), 0);
    ASSERT_EQ(vq_rectable_commit(&u), 0);
    uint32_t v = 0;
    EXPECT_EQ(find(&u, 6000, &v), 0);
    EXPECT_EQ(find(&u, 0, &v), 0);
    EXPECT_EQ(v, 2u);
    vq_rectable_free(&u);

    // Any key and value size is accepted when none is expected.
    ASSERT_EQ(vq_rectable_import(&u, img.data(), 80, heap_copy(img, 80), img.size() - 80, cmp4, 0, 0), 0);
    vq_rectable_free(&u);
}

TEST_F(RecTable, ImportRefusesMismatchedOrCraftedHeaders) {
    for (uint32_t k = 0; k < 20; ++k) ASSERT_EQ(append(&t, k, k), 0);
    ASSERT_EQ(vq_rectable_commit(&t), 0);
    const std::string good = image_of(&t);
    const size_t data_size = good.size() - 80;

    // Overwrites one 32-bit header field in the image; memcpy avoids any demand on the string's
    // alignment.
    auto set32 = [](std::string &img, size_t off, uint32_t v) { memcpy(&img[off], &v, 4); };
    // Each row spoils one thing. Where a header field is overwritten after the tag, the expected
    // sizes are 0, which switches that comparison off, so the refusal must come from the header's
    // own consistency. For example, 91 sorted bytes are not a multiple of 9, while 9000 are but
    // exceed the 512-byte capacity.
    struct Case {
        const char *what;
        size_t header_size;
        size_t data_size;
        uint32_t key_size, value_size;  // expected
        size_t field;                   // offset of a u32 to overwrite, 0 for none
        uint32_t value;
    } cases[] = {
        {"header size 79", 79, data_size, 4, 4, 0, 0},
        {"header size 81", 81, data_size, 4, 4, 0, 0},
        {"data size short", 80, data_size - 1, 4, 4, 0, 0},
        {"data size long", 80, data_size + 1, 4, 4, 0, 0},
        {"other tag", 80, data_size, 4, 4, 12, 0x00585858},
        {"expected key size", 80, data_size, 12, 4, 0, 0},
        {"expected value size", 80, data_size, 4, 8, 0, 0},
        {"key size", 80, data_size, 0, 0, 16, 5},
        {"value size", 80, data_size, 0, 0, 20, 3},
        {"record size", 80, data_size, 0, 0, 24, 10},
        {"record size 0", 80, data_size, 0, 0, 24, 0},
        {"flag offset", 80, data_size, 0, 0, 28, 5},
        {"value offset", 80, data_size, 0, 0, 32, 4},
        {"sorted bytes not whole records", 80, data_size, 0, 0, 48, 91},
        {"sorted bytes beyond capacity", 80, data_size, 0, 0, 48, 9 * 1000},
        {"pending bytes", 80, data_size, 0, 0, 52, 9},
    };
    for (const Case &c : cases) {
        std::string img = good;
        if (c.field) set32(img, c.field, c.value);
        void *data = heap_copy(img, 80);
        vq_rectable u;
        // The pattern lets the check below detect a refused import that has already written to the
        // table.
        memset(&u, 0xA5, sizeof u);
        EXPECT_EQ(vq_rectable_import(&u, img.data(), c.header_size, data, c.data_size, cmp4, c.key_size,
                                     c.value_size),
                  4)
            << c.what;
        EXPECT_EQ(u.key_size, 0xA5A5A5A5u) << c.what << ": table changed";
        free(data);  // not adopted
    }
    // A capacity that is not a power of two, with a data size to match.
    for (uint32_t cap : {0u, 3u, 96u * 9u, 0x80000001u}) {
        std::string img = good;
        set32(img, 56, cap);
        // Zero sorted bytes fit any capacity, so the refusal cannot be blamed on the sorted part.
        set32(img, 48, 0);
        void *data = malloc(1);
        vq_rectable u;
        EXPECT_EQ(vq_rectable_import(&u, img.data(), 80, data, cap, cmp4, 0, 0), 4) << cap;
        free(data);
    }
    void *data = heap_copy(good, 80);
    vq_rectable u;
    EXPECT_EQ(vq_rectable_import(nullptr, good.data(), 80, data, data_size, cmp4, 0, 0), 3);
    EXPECT_EQ(vq_rectable_import(&u, nullptr, 80, data, data_size, cmp4, 0, 0), 3);
    EXPECT_EQ(vq_rectable_import(&u, good.data(), 80, nullptr, data_size, cmp4, 0, 0), 3);
    EXPECT_EQ(vq_rectable_import(&u, good.data(), 80, data, data_size, nullptr, 0, 0), 3);
    // After these refusals the block still belongs to the caller, who has to free it.
    free(data);
}

// The compare function gets two pointers and no length, so the key size reaches it through this
// global, which must be set before the table is used.
uint32_t g_key_size;
int cmp_sized(const void *a, const void *b) {
    return memcmp(a, b, g_key_size);
}

// Crafted headers that pass the checks must still keep every access inside the block.
TEST(RecTableImage, AcceptedCraftedHeadersStayInBounds) {
    std::mt19937 rng(99);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        vq_rectable h;
        memset(&h, 0, sizeof h);
        memcpy(h.tag, vq_rectable_tag, 16);
        uint32_t pick[] = {0, 1, 2, 3, 4, 5, 8, 16, 17, 64, 0xFFFFFFFFu, 0x7FFFFFFFu};
        h.key_size = pick[rng() % 12];
        h.value_size = pick[rng() % 12];
        // Half the headers get a record size that agrees with their parts, otherwise hardly any
        // would pass. With key size 0xFFFFFFFF and value size 0 the sum wraps to 0, which import
        // has to see through.
        h.record_size = rng() % 2 ? h.key_size + 1 + h.value_size : pick[rng() % 12];
        h.flag_offset = rng() % 4 ? h.key_size : pick[rng() % 12];
        h.value_offset = rng() % 4 ? h.key_size + 1 : pick[rng() % 12];
        h.capacity = 1u << (rng() % 10);
        // Two times in three the sorted part is a whole number of records, up to 39, which may
        // still be more than the capacity holds.
        h.sorted_bytes = rng() % 3 ? (h.record_size ? h.record_size * (rng() % 40) : 0) : rng() % 2048;
        h.pending_bytes = rng() % 5 ? 0 : h.record_size;
        h.changed = rng() % 2;
        unsigned char *data = static_cast<unsigned char *>(malloc(h.capacity));
        // Random content also gives random flag bytes, so some records count as deleted.
        for (uint32_t i = 0; i < h.capacity; ++i) data[i] = static_cast<unsigned char>(rng());
        vq_rectable u;
        g_key_size = h.key_size;
        int rc = vq_rectable_import(&u, &h, 80, data, h.capacity, cmp_sized, 0, 0);
        if (rc != 0) {
            EXPECT_EQ(rc, 4);
            free(data);
            continue;
        }
        ++accepted;
        EXPECT_LE(uint64_t{u.sorted_bytes}, uint64_t{u.capacity});
        std::vector<unsigned char> k(u.key_size < 64 ? u.key_size + 4 : 68, 0x41);
        std::vector<unsigned char> v(u.value_size < 64 ? u.value_size + 4 : 68);
        // The buffers hold at most 68 bytes, so tables with larger keys or values are just freed
        // and not searched.
        if (u.key_size <= 64 && u.value_size <= 64) {
            // Results are ignored because random records need not be in order. What matters is
            // that find, append with its growth, and commit stay within their memory.
            vq_rectable_find(&u, k.data(), v.data());
            vq_rectable_append(&u, k.data(), v.data());
            vq_rectable_commit(&u);
            vq_rectable_find(&u, k.data(), v.data());
        }
        vq_rectable_free(&u);
    }
    // Guards against a test that passes because import refused nearly every header.
    EXPECT_GT(accepted, 50);
}

TEST(RecTableImage, GrowthPastTwoGiBFailsInsteadOfWrapping) {
    // A header that declares a 2 GiB block nearly full: the next append would need 4 GiB. The
    // append must refuse before touching the block, so a small stand-in block is enough here.
    vq_rectable h;
    memset(&h, 0, sizeof h);
    memcpy(h.tag, vq_rectable_tag, 16);
    h.key_size = 4;
    h.record_size = 5;
    h.flag_offset = 4;
    h.value_offset = 5;
    h.capacity = 0x80000000u;
    // The next record would need 2147483645 + 2 x 5 = 2147483655 bytes, just over the limit of
    // 2^31 = 2147483648.
    h.sorted_bytes = 0x80000000u - 3;  // 2147483645 = 5 x 429496729
    void *data = malloc(16);
    vq_rectable u;
    ASSERT_EQ(vq_rectable_import(&u, &h, 80, data, 0x80000000u, cmp4, 4, 0), 0);
    Key k = key(1);
    EXPECT_EQ(vq_rectable_append(&u, &k, nullptr), 2);
    EXPECT_EQ(u.capacity, 0x80000000u);
    EXPECT_EQ(u.pending_bytes, 0u);
    // The refused append must leave the table as it was, with the same block, so that freeing it
    // still releases the right memory.
    EXPECT_EQ(u.data, data);
    vq_rectable_free(&u);
}

}  // namespace
