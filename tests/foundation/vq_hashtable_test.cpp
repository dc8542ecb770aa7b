/*
 * Tests a chained hash table that stores fixed-size values and length-counted keys in nodes taken
 * from blocks. Besides results and error codes, the tests check internal fields: bucket counts,
 * node layout, block counts and the exact traversal order. Most set up a table, insert through put
 * and look entries up again; the export and foreach tests share one order, which depends on the
 * hash and on how chains are relinked during growth. A change to either shows up in the expected
 * lists.
 */
#include "foundation/vq_hashtable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Starts as an all-zero record and frees itself. Freeing is also harmless for a table that was
// never set up or was already freed, which some tests rely on.
struct Table {
    vq_hashtable t{};
    ~Table() { vq_hashtable_free(&t); }
};

// Passes the address of an 8-byte value, so it fits only tables set up with a value size of 8.
int put(vq_hashtable *t, const std::string &key, uint64_t value) {
    return vq_hashtable_insert(t, key.data(), key.size(), &value);
}

// The callback is a plain function pointer and cannot capture, so the vector travels through the
// user pointer. Keys are copied by length, which keeps zero bytes.
std::vector<std::string> foreach_keys(const vq_hashtable *t) {
    std::vector<std::string> keys;
    EXPECT_TRUE(vq_hashtable_foreach(
        t,
        [](const vq_string *key, void *, void *user) {
            static_cast<std::vector<std::string> *>(user)->emplace_back(key->data, key->len);
            return true;
        },
        &keys));
    return keys;
}

// A hint of 0 gives the default of 16 buckets. Other hints are rounded up to a power of two, at
// least 2: 1 gives 2, 5 gives 8, 17 gives 32.
TEST(HashTable, InitBucketCounts) {
    struct Case {
        size_t hint, buckets;
    };
    for (Case c : {Case{0, 16}, {1, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {16, 16}, {17, 32}, {1000, 1024}}) {
        Table h;
        ASSERT_EQ(vq_hashtable_init(&h.t, 8, 16, c.hint, nullptr), VQ_HT_OK) << c.hint;
        EXPECT_EQ(h.t.bucket_count, c.buckets) << "hint " << c.hint;
        EXPECT_EQ(h.t.entry_count, 0u);
    }
}

TEST(HashTable, InitLayout) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 4, 64, 0, nullptr), VQ_HT_OK);
    EXPECT_EQ(h.t.nodes_per_block, 4096u);
    EXPECT_EQ(h.t.link_size, 8u);
    EXPECT_EQ(h.t.length_size, 1u);
    EXPECT_EQ(h.t.value_offset, 8u);
    // The 8-byte link comes first, then the 4-byte value at 8, the length byte at 12 and the key
    // at 13. A 64-byte key with its NUL ends at 78, which is padded to 80.
    EXPECT_EQ(h.t.length_offset, 12u);
    EXPECT_EQ(h.t.key_offset, 13u);
    EXPECT_EQ(h.t.node_size, 80u);  // 4 + 64 + 10 = 78, rounded up to 8
    EXPECT_EQ(h.t.node_size % 8, 0u);
}

TEST(HashTable, InitRefusals) {
    EXPECT_EQ(vq_hashtable_init(nullptr, 8, 16, 0, nullptr), VQ_HT_BAD_ARGUMENT);
    Table h;
    // The key length is kept in one byte, so 255 is the largest limit accepted and 256 is refused.
    EXPECT_EQ(vq_hashtable_init(&h.t, 8, 256, 0, nullptr), VQ_HT_BAD_ARGUMENT);
    EXPECT_EQ(h.t.buckets, nullptr);
    uint64_t v = 1;
    EXPECT_EQ(vq_hashtable_insert(&h.t, "a", 1, &v), VQ_HT_BAD_ARGUMENT);  // table not set up
    EXPECT_EQ(vq_hashtable_init(&h.t, 8, 255, 0, nullptr), VQ_HT_OK);
    vq_hashtable_free(&h.t);
    // Link, length byte, key and NUL add 26 bytes. On top of SIZE_MAX - 20 that would wrap around
    // to a tiny node size, so the setup has to refuse it.
    EXPECT_EQ(vq_hashtable_init(&h.t, SIZE_MAX - 20, 16, 0, nullptr), VQ_HT_BAD_ARGUMENT);
}

// A 3-byte value and a 5-byte key need 18 bytes in all. Without rounding the node size up to 24,
// the second node in a block would start at an unaligned address.
TEST(HashTable, NodesAreEightByteAligned) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 3, 5, 0, nullptr), VQ_HT_OK);
    for (int i = 0; i < 10; ++i) {
        vq_hashtable_node *node = nullptr;
        char key[2] = {static_cast<char>('a' + i), 0};
        uint8_t value[3] = {1, 2, 3};
        ASSERT_EQ(vq_hashtable_insert_node(&h.t, key, 1, &node, value), VQ_HT_OK);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(node) % 8, 0u);
    }
}

TEST(HashTable, InsertFindAndDuplicates) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 8, 16, 0, nullptr), VQ_HT_OK);
    EXPECT_EQ(put(&h.t, "alpha", 1), VQ_HT_OK);
    EXPECT_EQ(put(&h.t, "beta", 2), VQ_HT_OK);
    EXPECT_EQ(put(&h.t, "alpha", 99), VQ_HT_EXISTS);
    uint64_t v = 0;
    EXPECT_EQ(vq_hashtable_find(&h.t, "alpha", 5, &v), VQ_HT_OK);
    EXPECT_EQ(v, 1u);  // the old value stays
    // A prefix of a stored key is a different key, because the length takes part in the
    // comparison.
    EXPECT_EQ(vq_hashtable_find(&h.t, "alph", 4, &v), VQ_HT_NOT_FOUND);
    EXPECT_EQ(vq_hashtable_find(&h.t, "Alpha", 5, &v), VQ_HT_NOT_FOUND);  // case matters
    EXPECT_EQ(vq_hashtable_find(&h.t, "beta", 4, nullptr), VQ_HT_OK);
    EXPECT_EQ(h.t.entry_count, 2u);
}

TEST(HashTable, KeyLengthLimitsAndEmptyKey) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 8, 4, 0, nullptr), VQ_HT_OK);
    EXPECT_EQ(put(&h.t, "abcd", 4), VQ_HT_OK);
    EXPECT_EQ(put(&h.t, "abcde", 5), VQ_HT_BAD_ARGUMENT);
    // A key above the limit can never be stored, yet looking it up is reported as a bad argument
    // and not as missing.
    EXPECT_EQ(vq_hashtable_find(&h.t, "abcde", 5, nullptr), VQ_HT_BAD_ARGUMENT);
    // An empty key is valid as long as its pointer is not null; a null pointer is refused even
    // with length 0.
    EXPECT_EQ(put(&h.t, "", 7), VQ_HT_OK);
    uint64_t v = 0;
    EXPECT_EQ(vq_hashtable_find(&h.t, "", 0, &v), VQ_HT_OK);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(put(&h.t, "", 8), VQ_HT_EXISTS);
    // Keys with zero bytes inside are keys like any other.
    EXPECT_EQ(put(&h.t, std::string("a\0b", 3), 9), VQ_HT_OK);
    // Only "a\0b" has been stored. Were keys compared as C strings, this lookup would wrongly find
    // it.
    EXPECT_EQ(vq_hashtable_find(&h.t, "a", 1, nullptr), VQ_HT_NOT_FOUND);
    // The key is stored with a NUL after it.
    vq_hashtable_node *node = nullptr;
    ASSERT_EQ(vq_hashtable_find_node(&h.t, "abcd", 4, &node), VQ_HT_OK);
    const char *stored = reinterpret_cast<const char *>(node) + h.t.key_offset;
    EXPECT_EQ(std::string(stored), "abcd");
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(node)[h.t.length_offset], 4);
}

TEST(HashTable, BadArguments) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 8, 16, 0, nullptr), VQ_HT_OK);
    uint64_t v = 1;
    vq_hashtable_node *node = nullptr;
    EXPECT_EQ(vq_hashtable_insert(nullptr, "a", 1, &v), VQ_HT_BAD_ARGUMENT);
    EXPECT_EQ(vq_hashtable_insert(&h.t, nullptr, 0, &v), VQ_HT_BAD_ARGUMENT);
    // A null value is refused because this table stores 8 bytes per entry; with a value size of 0
    // it is accepted.
    EXPECT_EQ(vq_hashtable_insert(&h.t, "a", 1, nullptr), VQ_HT_BAD_ARGUMENT);
    EXPECT_EQ(vq_hashtable_find(nullptr, "a", 1, &v), VQ_HT_BAD_ARGUMENT);
    EXPECT_EQ(vq_hashtable_find(&h.t, nullptr, 1, &v), VQ_HT_BAD_ARGUMENT);
    EXPECT_EQ(vq_hashtable_find_node(&h.t, "a", 1, nullptr), VQ_HT_BAD_ARGUMENT);
    EXPECT_EQ(vq_hashtable_remove(&h.t, nullptr, 1), VQ_HT_BAD_ARGUMENT);
    EXPECT_EQ(vq_hashtable_take(&h.t, "a", 1, nullptr), VQ_HT_BAD_ARGUMENT);
    EXPECT_EQ(vq_hashtable_take_node(&h.t, nullptr, &v), VQ_HT_BAD_ARGUMENT);
    EXPECT_EQ(vq_hashtable_take_node(nullptr, node, &v), VQ_HT_BAD_ARGUMENT);
    EXPECT_FALSE(vq_hashtable_foreach(
        nullptr, [](const vq_string *, void *, void *) { return true; }, nullptr));
    EXPECT_FALSE(vq_hashtable_foreach(&h.t, nullptr, nullptr));
    vq_string *keys = nullptr;
    EXPECT_EQ(vq_hashtable_export(&h.t, nullptr, nullptr), VQ_HT_BAD_ARGUMENT);
    EXPECT_EQ(vq_hashtable_export(nullptr, &keys, nullptr), VQ_HT_BAD_ARGUMENT);
    // None of the refused calls may have left an entry behind.
    EXPECT_EQ(h.t.entry_count, 0u);
}

// Growth relinks nodes into new buckets without moving them, so callers may hold node pointers
// while inserting. Starting with 2 buckets, 5001 entries force many doublings.
TEST(HashTable, FindNodeStaysValidAcrossGrowth) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 8, 16, 2, nullptr), VQ_HT_OK);
    vq_hashtable_node *first = nullptr;
    uint64_t v = 42;
    ASSERT_EQ(vq_hashtable_insert_node(&h.t, "first", 5, &first, &v), VQ_HT_OK);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(put(&h.t, "n" + std::to_string(i), i), VQ_HT_OK);
    vq_hashtable_node *found = nullptr;
    ASSERT_EQ(vq_hashtable_find_node(&h.t, "first", 5, &found), VQ_HT_OK);
    EXPECT_EQ(found, first);
    uint64_t stored;
    // The value lies in raw node memory, so it is copied out by offset rather than read through a
    // cast pointer.
    memcpy(&stored, reinterpret_cast<char *>(found) + h.t.value_offset, 8);
    EXPECT_EQ(stored, 42u);
    EXPECT_EQ(vq_hashtable_find_node(&h.t, "absent", 6, &found), VQ_HT_NOT_FOUND);
    // A failed lookup clears the output pointer, unlike a failed insert, which leaves it as it
    // was.
    EXPECT_EQ(found, nullptr);
    // A failed insert leaves the holder alone.
    vq_hashtable_node *holder = first;
    EXPECT_EQ(vq_hashtable_insert_node(&h.t, "first", 5, &holder, &v), VQ_HT_EXISTS);
    EXPECT_EQ(holder, first);
}

// The table doubles before an insert when the entry count has reached half the bucket count. From
// 16 buckets the ninth key makes it 32, and the seventeenth makes it 64.
TEST(HashTable, GrowsAtHalfLoad) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 8, 16, 16, nullptr), VQ_HT_OK);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(put(&h.t, "k" + std::to_string(i), i), VQ_HT_OK);
    EXPECT_EQ(h.t.bucket_count, 16u);
    ASSERT_EQ(put(&h.t, "k8", 8), VQ_HT_OK);  // entry_count 8 >= 8: doubles first
    EXPECT_EQ(h.t.bucket_count, 32u);
    for (int i = 9; i < 16; ++i) ASSERT_EQ(put(&h.t, "k" + std::to_string(i), i), VQ_HT_OK);
    EXPECT_EQ(h.t.bucket_count, 32u);
    ASSERT_EQ(put(&h.t, "k16", 16), VQ_HT_OK);
    EXPECT_EQ(h.t.bucket_count, 64u);
    // A duplicate does not grow the table.
    Table d;
    ASSERT_EQ(vq_hashtable_init(&d.t, 8, 16, 2, nullptr), VQ_HT_OK);
    ASSERT_EQ(put(&d.t, "a", 1), VQ_HT_OK);
    // With 2 buckets and 1 entry the table is due to grow, so the unchanged count shows that the
    // duplicate is found before any growth.
    EXPECT_EQ(put(&d.t, "a", 1), VQ_HT_EXISTS);
    EXPECT_EQ(d.t.bucket_count, 2u);
    for (int i = 0; i < 17; ++i) {
        uint64_t v;
        // All keys must still be found after two rehashes, with their values unchanged.
        EXPECT_EQ(
            vq_hashtable_find(&h.t, ("k" + std::to_string(i)).c_str(), ("k" + std::to_string(i)).size(), &v),
            VQ_HT_OK);
        EXPECT_EQ(v, static_cast<uint64_t>(i));
    }
}

// Expected orders follow from the hash (bytes sign-extended) and the chain rules: new nodes at
// the head of their chain, rehash moving old chains bucket by bucket to the heads of the new.
TEST(HashTable, ForeachOrderWithoutGrowth) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 8, 16, 0, nullptr), VQ_HT_OK);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(put(&h.t, "k" + std::to_string(i), i), VQ_HT_OK);
    // Eight keys in 16 buckets stay just below the first doubling, so this order comes from the
    // hash and head insertion alone.
    std::vector<std::string> expected = {"k5", "k1", "k6", "k7", "k0", "k2", "k3", "k4"};
    EXPECT_EQ(foreach_keys(&h.t), expected);
}

TEST(HashTable, ForeachOrderAfterGrowth) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 8, 16, 0, nullptr), VQ_HT_OK);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(put(&h.t, "k" + std::to_string(i), i), VQ_HT_OK);
    // The doublings happen at 8, 16 and 32 entries, giving 32, 64 and 128 buckets; the next would
    // come at 64 entries.
    EXPECT_EQ(h.t.bucket_count, 128u);
    std::vector<std::string> expected = {
        "k28", "k36", "k24", "k35", "k5",  "k37", "k14", "k15", "k27", "k34", "k38", "k0",  "k3",  "k4",
        "k29", "k30", "k2",  "k20", "k25", "k39", "k1",  "k33", "k11", "k31", "k26", "k19", "k18", "k10",
        "k6",  "k22", "k7",  "k23", "k32", "k17", "k8",  "k9",  "k21", "k13", "k16", "k12"};
    EXPECT_EQ(foreach_keys(&h.t), expected);
}

TEST(HashTable, HashSignExtendsHighBytes) {
    // In 16 buckets "\x80" falls in bucket 7 and "\xff" in bucket 4 (with the bytes taken as
    // unsigned they would fall in 11 and 13); "k2" is in bucket 9.
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 8, 16, 0, nullptr), VQ_HT_OK);
    ASSERT_EQ(put(&h.t, "k2", 0), VQ_HT_OK);
    ASSERT_EQ(put(&h.t, "\x80", 0), VQ_HT_OK);
    ASSERT_EQ(put(&h.t, "\xff", 0), VQ_HT_OK);
    // Traversal goes through the buckets in ascending order, so keys in buckets 4, 7 and 9 come
    // out this way whatever the order of insertion.
    std::vector<std::string> expected = {"\xff", "\x80", "k2"};
    EXPECT_EQ(foreach_keys(&h.t), expected);
    int bucket_of_80 = -1;
    for (size_t b = 0; b < h.t.bucket_count; ++b) {
        // Walks the chains directly to find the bucket itself, since the traversal order shows
        // only the relative positions.
        for (vq_hashtable_node *n = h.t.buckets[b]; n; n = n->next) {
            if (reinterpret_cast<const char *>(n)[h.t.key_offset] == '\x80')
                bucket_of_80 = static_cast<int>(b);
        }
    }
    EXPECT_EQ(bucket_of_80, 7);
}

TEST(HashTable, ForeachStopsAndCopiesValues) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 2, 16, 0, nullptr), VQ_HT_OK);
    for (int i = 0; i < 6; ++i) {
        uint16_t v = static_cast<uint16_t>(100 + i);
        std::string key = "k" + std::to_string(i);
        ASSERT_EQ(vq_hashtable_insert(&h.t, key.data(), key.size(), &v), VQ_HT_OK);
    }
    struct State {
        int calls = 0;
        bool values_ok = true;
    } st;
    bool all = vq_hashtable_foreach(
        &h.t,
        [](const vq_string *key, void *value, void *user) {
            auto *s = static_cast<State *>(user);
            uint16_t v;
            memcpy(&v, value, 2);
            // The value is derived from the digit in the key: "k5" was stored with 105.
            if (v != 100 + (key->data[1] - '0')) s->values_ok = false;
            memset(value, 0xAB, 8);  // the copy area is at least 8 bytes, and only a copy
            // Returns true for the first two calls and false on the third, which ends the
            // traversal and makes vq_hashtable_foreach return false.
            return ++s->calls < 3;
        },
        &st);
    EXPECT_FALSE(all);
    EXPECT_EQ(st.calls, 3);
    EXPECT_TRUE(st.values_ok);
    uint16_t v = 0;
    // By the order tested above, the three visited keys are k5, k1 and k0. The callback has
    // overwritten its copy of k0's value, and the stored 100 must be untouched.
    ASSERT_EQ(vq_hashtable_find(&h.t, "k0", 2, &v), VQ_HT_OK);
    EXPECT_EQ(v, 100);
}

TEST(HashTable, ExportInForeachOrder) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 8, 16, 0, nullptr), VQ_HT_OK);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(put(&h.t, "k" + std::to_string(i), 1000 + i), VQ_HT_OK);
    vq_string *keys = nullptr;
    void *values = nullptr;
    // Hands back two separately allocated arrays with matching indexes, which the caller releases
    // with free.
    ASSERT_EQ(vq_hashtable_export(&h.t, &keys, &values), VQ_HT_OK);
    std::vector<std::string> order = foreach_keys(&h.t);
    ASSERT_EQ(order.size(), 40u);
    const uint64_t *vals = static_cast<const uint64_t *>(values);
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(std::string(keys[i].data, keys[i].len), order[i]);
        // The number in the key gives the value: "k17" must be paired with 1017.
        EXPECT_EQ(vals[i], 1000u + std::stoul(order[i].substr(1)));
    }
    // Both arrays have one zeroed element behind the 40 entries, so a caller can walk the keys to
    // a null data pointer without knowing the count.
    EXPECT_EQ(keys[40].data, nullptr);
    EXPECT_EQ(keys[40].len, 0u);
    EXPECT_EQ(vals[40], 0u);
    free(keys);
    free(values);

    Table empty;
    ASSERT_EQ(vq_hashtable_init(&empty.t, 8, 16, 0, nullptr), VQ_HT_OK);
    // The values array is optional. An empty table still yields a keys array, holding just the
    // terminator.
    ASSERT_EQ(vq_hashtable_export(&empty.t, &keys, nullptr), VQ_HT_OK);
    EXPECT_EQ(keys[0].data, nullptr);
    free(keys);
}

int g_freed;
uint64_t g_last_freed;
// Receives a pointer to the value bytes, not the value itself, and remembers the last one so that
// the tests can tell which entry was released.
void count_free(void *value) {
    ++g_freed;
    memcpy(&g_last_freed, value, 8);
}

TEST(HashTable, RemoveCallsOnFreeTakeDoesNot) {
    g_freed = 0;
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 8, 16, 0, count_free), VQ_HT_OK);
    ASSERT_EQ(put(&h.t, "a", 11), VQ_HT_OK);
    ASSERT_EQ(put(&h.t, "b", 22), VQ_HT_OK);
    ASSERT_EQ(put(&h.t, "c", 33), VQ_HT_OK);
    uint64_t v = 0;
    // Taking hands the value over to the caller, so on_free must not run for it; otherwise an
    // owned resource would be released twice.
    EXPECT_EQ(vq_hashtable_take(&h.t, "a", 1, &v), VQ_HT_OK);
    EXPECT_EQ(v, 11u);
    EXPECT_EQ(g_freed, 0);
    EXPECT_EQ(vq_hashtable_take(&h.t, "a", 1, &v), VQ_HT_NOT_FOUND);
    EXPECT_EQ(vq_hashtable_remove(&h.t, "b", 1), VQ_HT_OK);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(g_last_freed, 22u);
    EXPECT_EQ(vq_hashtable_remove(&h.t, "b", 1), VQ_HT_NOT_FOUND);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(h.t.entry_count, 1u);
    vq_hashtable_free(&h.t);
    // Freeing the table runs on_free for what is still stored. Only "c" is left, as "a" was taken
    // and "b" was removed.
    EXPECT_EQ(g_freed, 2);  // "c"
    EXPECT_EQ(g_last_freed, 33u);
    EXPECT_EQ(h.t.buckets, nullptr);
    EXPECT_EQ(h.t.entry_count, 0u);
    EXPECT_EQ(h.t.block_count, 0u);
    // A freed record refuses work instead of crashing, and frees again harmlessly.
    EXPECT_EQ(vq_hashtable_find(&h.t, "c", 1, &v), VQ_HT_BAD_ARGUMENT);
    // With no entries the callback is never called, so the result is true although the callback
    // would return false.
    EXPECT_TRUE(vq_hashtable_foreach(
        &h.t, [](const vq_string *, void *, void *) { return false; }, nullptr));
    vq_hashtable_free(&h.t);
    vq_hashtable_free(nullptr);
}

TEST(HashTable, TakeNodeAndNodeReuse) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 8, 16, 0, nullptr), VQ_HT_OK);
    vq_hashtable_node *node = nullptr;
    uint64_t v = 5;
    ASSERT_EQ(vq_hashtable_insert_node(&h.t, "key", 3, &node, &v), VQ_HT_OK);
    ASSERT_EQ(put(&h.t, "other", 6), VQ_HT_OK);
    uint64_t out = 0;
    // Unlinks the entry through its node pointer, without the key. After this the pointer is good
    // only for comparing addresses, because the node may be handed out again.
    EXPECT_EQ(vq_hashtable_take_node(&h.t, node, &out), VQ_HT_OK);
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(vq_hashtable_find(&h.t, "key", 3, nullptr), VQ_HT_NOT_FOUND);
    EXPECT_EQ(vq_hashtable_find(&h.t, "other", 5, nullptr), VQ_HT_OK);
    // The freed node is the next one handed out.
    vq_hashtable_node *again = nullptr;
    ASSERT_EQ(vq_hashtable_insert_node(&h.t, "new", 3, &again, &v), VQ_HT_OK);
    EXPECT_EQ(again, node);
    EXPECT_EQ(h.t.block_count, 1u);
}

TEST(HashTable, NodeBlocksOf4096) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 4, 8, 0, nullptr), VQ_HT_OK);
    // Setting up the table allocates no nodes; the first block comes with the first insert.
    EXPECT_EQ(h.t.block_count, 0u);
    for (uint32_t i = 0; i < 4096; ++i) {
        // The key is the four raw bytes of the number, so most keys contain zero bytes.
        ASSERT_EQ(vq_hashtable_insert(&h.t, &i, sizeof i, &i), VQ_HT_OK);
    }
    EXPECT_EQ(h.t.block_count, 1u);
    uint32_t extra = 4096;
    ASSERT_EQ(vq_hashtable_insert(&h.t, &extra, sizeof extra, &extra), VQ_HT_OK);
    // The first 4096 entries fill one block exactly, and entry 4097 needs a second.
    EXPECT_EQ(h.t.block_count, 2u);
    // Removing and re-adding reuses nodes: no third block.
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(vq_hashtable_remove(&h.t, &i, sizeof i), VQ_HT_OK);
    // One hundred new keys take the one hundred nodes just released, so the count returns to 4097
    // with the same two blocks.
    for (uint32_t i = 5000; i < 5100; ++i) ASSERT_EQ(vq_hashtable_insert(&h.t, &i, sizeof i, &i), VQ_HT_OK);
    EXPECT_EQ(h.t.block_count, 2u);
    EXPECT_EQ(h.t.entry_count, 4097u);
    // Keys 0 to 99 were removed; the rest must have kept their own values while nodes were being
    // reused.
    for (uint32_t i = 100; i <= 4096; ++i) {
        uint32_t v = 0;
        ASSERT_EQ(vq_hashtable_find(&h.t, &i, sizeof i, &v), VQ_HT_OK);
        ASSERT_EQ(v, i);
    }
}

// With a value size of 0 the table acts as a set of keys, and a null value pointer is accepted on
// insert. Exporting must still work when a values array is requested.
TEST(HashTable, ZeroSizeValues) {
    Table h;
    ASSERT_EQ(vq_hashtable_init(&h.t, 0, 16, 0, nullptr), VQ_HT_OK);
    EXPECT_EQ(vq_hashtable_insert(&h.t, "a", 1, nullptr), VQ_HT_OK);
    EXPECT_EQ(vq_hashtable_find(&h.t, "a", 1, nullptr), VQ_HT_OK);
    vq_string *keys = nullptr;
    void *values = nullptr;
    ASSERT_EQ(vq_hashtable_export(&h.t, &keys, &values), VQ_HT_OK);
    EXPECT_EQ(std::string(keys[0].data, keys[0].len), "a");
    free(keys);
    free(values);
}

}  // namespace
