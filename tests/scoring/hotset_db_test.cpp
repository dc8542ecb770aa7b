// The signature hot-set: packed verdicts, lookups per engine and for IPv4, the quickstart set,
// copy-on-write swaps, category tables with precedence ranks, enumeration, the reclaim list
// and a missing database.
#include "scoring/hotset/hotset_db.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/sigstore.h"
#include "tests/test_support.h"

using tarvik_test::view_of;

namespace {

// Takes the fields in the order score, category, sub-category, rescan, so the tests can state a
// table value as one call. Packing goes through the real hotset_verdict_pack, whose bit layout
// Verdicts.PackedLayout pins down with literal values.
uint32_t pack(uint32_t score, uint32_t category, uint32_t sub, bool rescan) {
    hotset_verdict_t v{score, category, sub, static_cast<uint8_t>(rescan)};
    return hotset_verdict_pack(&v);
}

// Writes straight into the slot's hash table without taking the slot lock, which is fine while the
// tables are still private to the test and not yet swapped in. An engine without a slot gives
// index -1, so the check must come before the array is indexed.
bool put(hotset_engine_tables_t *t, uint32_t engine, const std::string &sig, uint32_t packed) {
    int slot = hotset_engine_slot_index(engine);
    if (slot < 0) return false;
    return vq_hashtable_insert(&t->slots[slot].table, sig.data(), sig.size(), &packed) == VQ_HT_OK;
}

// Mutator for hotset_swap: user carries the new tables, and the result decides whether the swap
// succeeds. After a successful swap the tests no longer release the tables; the store has taken
// them over.
bool install_tables(hotset_store *store, void *user) {
    return hotset_store_set_engine_tables(store, static_cast<hotset_engine_tables_t *>(user));
}

bool install_categories(hotset_store *store, void *user) {
    return hotset_store_set_categories(store, static_cast<hotset_category_table_t *>(user));
}

bool install_quickstart(hotset_store *store, void *user) {
    return hotset_store_set_quickstart(store, static_cast<hotset_quickstart_t *>(user));
}

// Stands for a mutator that fails, so that the swap has to give up its new store.
bool refuse(hotset_store *, void *) {
    return false;
}

class Hotset : public ::testing::Test {
  protected:
    // Runs once, before the first Hotset test. The keys are loaded from a fresh, empty directory,
    // which still has to give 0, and the directory can go as soon as the load returns. mkdtemp
    // writes the final name over the X characters, so dir has to be a writable array and not a
    // pointer to a literal.
    static void SetUpTestSuite() {
        char dir[] = "/tmp/hotset_db_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(deploy_keys_load(dir), 0);
        rmdir(dir);
        ASSERT_TRUE(sigstore_init());
    }
    void SetUp() override { ASSERT_NE(db = hotset_db_create(), nullptr); }
    // GoogleTest calls TearDown even when SetUp failed fatally, so db may still be null here;
    // hotset_db_destroy accepts that.
    void TearDown() override { hotset_db_destroy(db); }
    hotset_db *db = nullptr;
};

// The layout, from the low end: rescan in bit 0, score in bits 1 to 7, category in bits 8 to 15,
// sub-category in bits 16 to 31. In 0x00070305 the low byte 0x05 is binary 0000010 followed by 1,
// which gives score 2 with rescan set; the next byte is category 3 and the upper half is
// sub-category 7.
TEST(Verdicts, PackedLayout) {
    hotset_verdict_t v{};
    hotset_verdict_unpack(0x00070305, &v);
    EXPECT_EQ(v.score, 2u);
    EXPECT_EQ(v.category, 3u);
    EXPECT_EQ(v.subcategory, 7u);
    EXPECT_EQ(v.rescan, 1);
    EXPECT_EQ(hotset_verdict_pack(&v), 0x00070305u);
    // All bits set gives the largest value each field can hold, so these four numbers are also the
    // field limits.
    hotset_verdict_unpack(0xFFFFFFFF, &v);
    EXPECT_EQ(std::make_tuple(v.score, v.category, v.subcategory, v.rescan),
              std::make_tuple(127u, 255u, 65535u, uint8_t{1}));
    // Values too large for their field lose their upper bits; they are not clamped and do not
    // spill into the neighbouring field. 200 becomes 72, 300 becomes 44 and 70000 becomes 4464.
    hotset_verdict_t wide{200, 300, 70000, 1};
    EXPECT_EQ(hotset_verdict_pack(&wide), pack(200 & 127, 300 & 255, 70000 & 65535, true));
}

TEST(UintList, AddUniqueKeepsTheFirstPlace) {
    uint_list *l = uint_list_new();
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(uint_list_add_unique(l, 7));
    // The first add makes room for 256 numbers. The loop below brings the list to 2 + 300 = 302
    // entries, which no longer fit, so the capacity doubles to 512.
    EXPECT_EQ(l->capacity, 256u);
    EXPECT_TRUE(uint_list_add_unique(l, 3));
    // A duplicate is reported with false and does not move the number, so 7 stays ahead of 3. The
    // precedence list depends on this, because there the position decides the rank.
    EXPECT_FALSE(uint_list_add_unique(l, 7));
    const uint32_t *items = nullptr;
    ASSERT_EQ(uint_list_items(l, &items), 2u);
    EXPECT_EQ(items[0], 7u);
    EXPECT_EQ(items[1], 3u);
    for (uint32_t i = 100; i < 400; ++i) ASSERT_TRUE(uint_list_add_unique(l, i));
    EXPECT_EQ(l->capacity, 512u);
    uint_list *c = uint_list_copy(l);
    ASSERT_NE(c, nullptr);
    // The output pointer may be null when only the count is wanted.
    EXPECT_EQ(uint_list_items(c, nullptr), 302u);
    uint_list_free(c);
    uint_list_free(l);
    EXPECT_FALSE(uint_list_add_unique(nullptr, 1));
    // items still points into the list freed above; a null list must reset it to null as well as
    // return a count of 0.
    EXPECT_EQ(uint_list_items(nullptr, &items), 0u);
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(uint_list_copy(nullptr), nullptr);
    uint_list_free(nullptr);
}

// The rows stand in slot order, so the row number is also the expected slot index. The longest key
// a table takes equals the signature length of its engine. Engine 17 has only 16 buckets; the
// lookups for it further down are answered from the separate IPv4 table.
TEST(EngineTables, SizedAndLimitedPerEngine) {
    struct Row {
        uint32_t id;
        size_t max_key;
        size_t buckets;
    };
    const Row rows[HOTSET_ENGINE_COUNT] = {
        {8, 12, 65536},   {9, 20, 524288}, {10, 12, 131072}, {14, 20, 16384}, {17, 24, 16},
        {18, 16, 524288}, {19, 28, 16384}, {20, 12, 65536},  {21, 16, 65536}, {22, 20, 65536}};
    hotset_engine_tables_t *t = hotset_engine_tables_new();
    ASSERT_NE(t, nullptr);
    for (uint32_t i = 0; i < HOTSET_ENGINE_COUNT; ++i) {
        EXPECT_EQ(t->slots[i].engine, rows[i].id);
        EXPECT_EQ(hotset_engine_slot_index(rows[i].id), static_cast<int>(i));
        EXPECT_EQ(hotset_engine_signature_length(rows[i].id), rows[i].max_key);
        EXPECT_EQ(t->slots[i].table.max_key, rows[i].max_key);
        EXPECT_EQ(t->slots[i].table.bucket_count, rows[i].buckets) << rows[i].id;
        EXPECT_EQ(t->slots[i].table.value_size, 4u);
    }
    ASSERT_NE(t->ipv4, nullptr);
    EXPECT_EQ(sigstore_ip_count(t->ipv4), 0u);
    // The numbers lie before, between and after the known engines. An unknown engine gives -1 as
    // its slot and 0 as its length, so callers have to test the slot before they index with it.
    for (uint32_t id : {0u, 1u, 7u, 11u, 15u, 16u, 23u, 100u}) {
        EXPECT_EQ(hotset_engine_slot_index(id), -1);
        EXPECT_EQ(hotset_engine_signature_length(id), 0u);
    }
    hotset_engine_tables_release(t);
}

// A new database already has a store, so readers get a non-null store with empty tables before the
// first swap. Engine 17 is left out of the loop because its signature has to be encoded from an
// address.
TEST_F(Hotset, TheFirstStoreMissesEverything) {
    hotset_store *s = hotset_acquire(db);
    ASSERT_NE(s, nullptr);
    hotset_verdict_t v{};
    for (uint32_t engine : {8u, 9u, 10u, 14u, 18u, 19u, 20u, 21u, 22u})
        EXPECT_FALSE(hotset_lookup(s, engine, "AAAAAAAAAAAA", 12, &v)) << engine;
    sigstore_ip_text_t sig;
    sigstore_ipv4_encoder(0x0A000001, &sig);
    EXPECT_FALSE(hotset_lookup(s, 17, sig.text.data, sig.text.len, &v));
    EXPECT_FALSE(hotset_lookup_ipv4(s, 0x0A000001, &v));
    vq_ip ip;
    vq_ip_set_v4(&ip, 0x0A000001);
    EXPECT_FALSE(hotset_lookup_ip(s, &ip, &v));
    const hotset_category_t *cats = nullptr;
    // Starts at 9 so that the zero expected below can only come from the call.
    uint64_t count = 9;
    hotset_categories(s, &cats, &count, nullptr, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(hotset_category_by_number(s, 0), nullptr);
    EXPECT_EQ(s->quickstart, nullptr);
    hotset_release(s);
    // Without a precedence the answer is an empty list, not null, and the caller has to free it.
    uint_list *p = hotset_get_category_precedence(db);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(uint_list_items(p, nullptr), 0u);
    uint_list_free(p);
}

TEST_F(Hotset, LookupsReadTheSwappedTables) {
    hotset_engine_tables_t *t = hotset_engine_tables_new();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(put(t, 8, "ABCDEFGHIJKL", pack(90, 3, 12, false)));
    ASSERT_TRUE(put(t, 10, "ABC", pack(72, 0, 0, true)));  // shorter than relish's 12
    ASSERT_TRUE(put(t, 19, std::string(28, 'c'), pack(5, 255, 65535, false)));
    ASSERT_EQ(sigstore_ip_insert(t->ipv4, 0xC0A80001, 50), 0);
    ASSERT_EQ(sigstore_ip_insert(t->ipv4, 0x01020304, 200), 0);  // beyond the score bits
    // Two addresses were inserted, so the rows are sorted before the tables are handed over and
    // readers can see them.
    sigstore_ip_sort_rows(t->ipv4);

    // Acquired before the swap, so this store keeps the old, empty tables. The misses on it below
    // show that the swap builds a new store and does not change the one a reader holds.
    hotset_store *before = hotset_acquire(db);
    ASSERT_TRUE(hotset_swap(db, nullptr, install_tables, t));
    hotset_store *after = hotset_acquire(db);
    ASSERT_NE(before, after);

    hotset_verdict_t v{};
    EXPECT_FALSE(hotset_lookup(before, 8, "ABCDEFGHIJKL", 12, &v));
    ASSERT_TRUE(hotset_lookup(after, 8, "ABCDEFGHIJKL", 12, &v));
    EXPECT_EQ(std::make_tuple(v.score, v.category, v.subcategory, v.rescan),
              std::make_tuple(90u, 3u, 12u, uint8_t{0}));
    ASSERT_TRUE(hotset_lookup(after, 10, "ABC", 3, &v));
    EXPECT_EQ(std::make_tuple(v.score, v.rescan), std::make_tuple(72u, uint8_t{1}));
    ASSERT_TRUE(hotset_lookup(after, 19, std::string(28, 'c').data(), 28, &v));
    EXPECT_EQ(std::make_tuple(v.score, v.category, v.subcategory), std::make_tuple(5u, 255u, 65535u));
    // Other engines, other lengths, too long, unknown engines: misses.
    EXPECT_FALSE(hotset_lookup(after, 9, "ABCDEFGHIJKL", 12, &v));
    EXPECT_FALSE(hotset_lookup(after, 8, "ABCDEFGHIJK", 11, &v));
    EXPECT_FALSE(hotset_lookup(after, 19, std::string(29, 'c').data(), 29, &v));
    EXPECT_FALSE(hotset_lookup(after, 5, "ABC", 3, &v));
    // A null signature is a miss even with a plausible length.
    EXPECT_FALSE(hotset_lookup(after, 8, nullptr, 12, &v));

    // Engine 17: the 24-character signature of an address in the IPv4 table.
    sigstore_ip_text_t sig;
    sigstore_ipv4_encoder(0xC0A80001, &sig);
    // Every field is preset to 1. An IPv4 record carries only a score, so the lookup itself has to
    // write zero into category, sub-category and rescan; otherwise the old values would show
    // through.
    v = hotset_verdict_t{1, 1, 1, 1};
    ASSERT_TRUE(hotset_lookup(after, 17, sig.text.data, sig.text.len, &v));
    EXPECT_EQ(std::make_tuple(v.score, v.category, v.subcategory, v.rescan),
              std::make_tuple(50u, 0u, 0u, uint8_t{0}));
    // The same text one character short misses, and so does a text of the right length that stands
    // for no address in the table.
    EXPECT_FALSE(hotset_lookup(after, 17, sig.text.data, 23, &v));
    EXPECT_FALSE(hotset_lookup(after, 17, "ABCDEFGHIJKLMNOPQRSTUVWX", 24, &v));
    ASSERT_TRUE(hotset_lookup_ipv4(after, 0x01020304, &v));
    // The 200 stored in the IPv4 table is cut to seven bits on the way out: 200 - 128 = 72.
    EXPECT_EQ(v.score, 200u & 0x7F);
    vq_ip ip;
    vq_ip_set_v4(&ip, 0xC0A80001);
    EXPECT_TRUE(hotset_lookup_ip(after, &ip, &v));
    // Only IPv4 addresses are looked up here; an address of kind VQ_IP_V6 and a null pointer both
    // miss.
    vq_ip v6{};
    v6.kind = VQ_IP_V6;
    EXPECT_FALSE(hotset_lookup_ip(after, &v6, &v));
    EXPECT_FALSE(hotset_lookup_ip(after, nullptr, &v));
    EXPECT_FALSE(hotset_lookup_ipv4(before, 0xC0A80001, &v));

    hotset_release(before);
    hotset_release(after);
}

// A swap runs an optional prestep on the database and then an optional mutator on the new store.
// If either returns false, the swap returns false and the current store stays, which the pointer
// comparison below checks.
TEST_F(Hotset, AFailingMutatorOrPrestepLeavesTheStore) {
    hotset_store *s = hotset_acquire(db);
    EXPECT_FALSE(hotset_swap(db, nullptr, refuse, nullptr));
    EXPECT_FALSE(hotset_swap(
        db, [](hotset_db *, void *) { return false; }, install_tables, nullptr));
    // A prestep without a mutator counts as success, yet nothing new is published: the store
    // acquired afterwards is still the same object.
    EXPECT_TRUE(hotset_swap(
        db, [](hotset_db *, void *) { return true; }, nullptr, nullptr));
    hotset_store *now = hotset_acquire(db);
    EXPECT_EQ(now, s);
    hotset_release(now);
    hotset_release(s);
    EXPECT_FALSE(hotset_store_set_engine_tables(nullptr, nullptr));
    EXPECT_FALSE(hotset_store_set_categories(nullptr, nullptr));
}

// While a quickstart set is installed it replaces the normal tables for lookups. Engine 8 is
// answered from it, and the other engines miss even though their tables hold the key. Dropping the
// set brings the normal tables back into view.
TEST_F(Hotset, QuickstartAnswersWhiplashOnly) {
    hotset_engine_tables_t *t = hotset_engine_tables_new();
    ASSERT_TRUE(put(t, 9, std::string(20, 'm'), pack(60, 1, 0, false)));
    ASSERT_EQ(sigstore_ip_insert(t->ipv4, 0x0A000001, 40), 0);
    ASSERT_TRUE(hotset_swap(db, nullptr, install_tables, t));

    hotset_quickstart_t *q = hotset_quickstart_new();
    ASSERT_NE(q, nullptr);
    uint32_t packed = pack(80, 4, 2, true);
    ASSERT_EQ(vq_rectable_append(&q->table, "WHIPLASHSIG1", &packed), 0);
    // The appended row is committed before the set is swapped in, so readers only meet a finished
    // table.
    ASSERT_EQ(vq_rectable_commit(&q->table), 0);
    ASSERT_TRUE(hotset_swap(db, nullptr, install_quickstart, q));

    hotset_store *s = hotset_acquire(db);
    hotset_verdict_t v{};
    ASSERT_TRUE(hotset_lookup(s, 8, "WHIPLASHSIG1", 12, &v));
    EXPECT_EQ(std::make_tuple(v.score, v.category, v.subcategory, v.rescan),
              std::make_tuple(80u, 4u, 2u, uint8_t{1}));
    // Quickstart keys match at their exact 12 bytes: one byte more or one byte less misses,
    // although the first bytes agree.
    EXPECT_FALSE(hotset_lookup(s, 8, "WHIPLASHSIG1X", 13, &v));
    EXPECT_FALSE(hotset_lookup(s, 8, "WHIPLASHSIG", 11, &v));
    EXPECT_FALSE(hotset_lookup(s, 9, std::string(20, 'm').data(), 20, &v));
    EXPECT_FALSE(hotset_lookup_ipv4(s, 0x0A000001, &v));
    hotset_release(s);

    ASSERT_TRUE(hotset_drop_quickstart(db));
    s = hotset_acquire(db);
    EXPECT_EQ(s->quickstart, nullptr);
    EXPECT_TRUE(hotset_lookup(s, 9, std::string(20, 'm').data(), 20, &v));
    EXPECT_TRUE(hotset_lookup_ipv4(s, 0x0A000001, &v));
    // Dropping the set does not carry its entries over into the engine tables, so this signature
    // is unknown again.
    EXPECT_FALSE(hotset_lookup(s, 8, "WHIPLASHSIG1", 12, &v));
    hotset_release(s);
}

// Leaves the table unfinished so that the caller can still add sub-categories before
// hotset_category_table_finish. It uses EXPECT because the fatal ASSERT macros cannot be used in a
// function that returns a value.
hotset_category_table_t *table_of(std::initializer_list<std::pair<uint32_t, const char *>> cats) {
    hotset_category_table_t *t = hotset_category_table_new();
    for (auto &[number, name] : cats) {
        vq_string n = view_of(name);
        EXPECT_TRUE(hotset_category_table_add(t, number, &n));
    }
    return t;
}

// A listed category gets the list length minus its position as its rank, so the first entry ranks
// highest. With {14, 10, 15} the ranks are 3, 2 and 1, and the unlisted 16 gets 0.
TEST(CategoryTable, RanksFollowThePrecedenceList) {
    hotset_category_table_t *t = table_of({{10, "ten"}, {14, "fourteen"}, {15, "fifteen"}, {16, "sixteen"}});
    ASSERT_TRUE(hotset_category_table_finish(t));
    const uint32_t list[] = {14, 10, 15, 99};
    // The length 3 leaves the trailing 99 out; the second call passes 4 and takes it in, which
    // lifts the other ranks by one.
    hotset_category_table_set_ranks(t, list, 3);
    // by_number turns a category number into an index in categories. The lambda does not check for
    // gaps, so it may only be asked for numbers the table holds.
    auto rank = [t](uint32_t number) { return t->categories[t->by_number[number]].desc.rank; };
    EXPECT_EQ(rank(14), 3u);
    EXPECT_EQ(rank(10), 2u);
    EXPECT_EQ(rank(15), 1u);
    EXPECT_EQ(rank(16), 0u);
    // A listed number without a category counts for the positions but ranks nobody.
    hotset_category_table_set_ranks(t, list, 4);
    EXPECT_EQ(rank(14), 4u);
    EXPECT_EQ(rank(15), 2u);
    // An empty list clears the ranks set before.
    hotset_category_table_set_ranks(t, nullptr, 0);
    EXPECT_EQ(rank(14), 0u);
    hotset_category_table_release(t);
}

TEST(CategoryTable, NumbersSubCategoriesAndCopies) {
    hotset_category_table_t *t = table_of({{3, "Retail Offers"}, {200, "Big"}});
    // The index needs a place for each number up to the highest, so 200 makes it 201 long. It does
    // not shrink below 128 for small numbers, as the table with only number 9 shows at the end.
    EXPECT_EQ(t->by_number_size, 201u);
    vq_string coupons = view_of("Coupons");
    vq_string other = view_of("Other");
    vq_string later = view_of("Later");
    ASSERT_TRUE(hotset_category_table_add_sub(t, 3, 7, &coupons));
    ASSERT_TRUE(hotset_category_table_add_sub(t, 200, 0, &other));
    ASSERT_TRUE(hotset_category_table_add_sub(t, 3, 2, &other));
    ASSERT_TRUE(hotset_category_table_add_sub(t, 3, 7, &later));  // the later one is found by number
    // Both parents are missing, but in different ways: 4 lies inside the index without a category,
    // while 5000 lies beyond its end. Neither may create a category.
    EXPECT_FALSE(hotset_category_table_add_sub(t, 4, 1, &other));
    EXPECT_FALSE(hotset_category_table_add_sub(t, 5000, 1, &other));
    ASSERT_TRUE(hotset_category_table_finish(t));

    hotset_db *db = hotset_db_create();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(hotset_swap(db, nullptr, install_categories, t));
    hotset_store *s = hotset_acquire(db);
    const hotset_category_t *c3 = hotset_category_by_number(s, 3);
    ASSERT_NE(c3, nullptr);
    EXPECT_EQ(std::string(c3->desc.name.data, c3->desc.name.len), "Retail Offers");
    // Both sub-categories numbered 7 are kept and counted, though only the later one can be
    // reached by number.
    EXPECT_EQ(c3->sub_count, 3u);
    // The highest sub-category number is 7, so the index has 8 places, 0 to 7.
    EXPECT_EQ(c3->subs_by_number_size, 8u);
    const hotset_subcategory_t *s7 = hotset_subcategory_by_number(s, 3, 7);
    ASSERT_NE(s7, nullptr);
    EXPECT_EQ(std::string(s7->name.data, s7->name.len), "Later");
    // parent holds an index into categories and not a category number, hence the step through the
    // array.
    EXPECT_EQ(s->categories->categories[s7->parent].desc.number, 3u);
    const hotset_subcategory_t *s2 = hotset_subcategory_by_number(s, 3, 2);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(std::string(s2->name.data), "Other");
    // 5 falls on an unused place within the index and 8 is the first number past its end; both
    // must give null.
    EXPECT_EQ(hotset_subcategory_by_number(s, 3, 5), nullptr);
    EXPECT_EQ(hotset_subcategory_by_number(s, 3, 8), nullptr);
    // 0 is a valid sub-category number and must not be taken for "none".
    EXPECT_NE(hotset_subcategory_by_number(s, 200, 0), nullptr);
    EXPECT_EQ(hotset_category_by_number(s, 4), nullptr);
    EXPECT_EQ(hotset_category_by_number(s, 201), nullptr);
    // The largest 32-bit number checks that the bounds test does not wrap around.
    EXPECT_EQ(hotset_category_by_number(s, 0xFFFFFFFF), nullptr);
    // The sub-categories are sorted by (parent number, number).
    const hotset_category_table_t *ct = s->categories;
    // Neighbours may be equal, because the sub-categories of 3 are numbered 2, 7 and 7. Writing
    // the bound as i + 1 avoids a subtraction that would wrap for an unsigned count of zero.
    for (uint64_t i = c3->first_sub; i + 1 < c3->first_sub + c3->sub_count; ++i)
        EXPECT_LE(ct->subcategories[i].number, ct->subcategories[i + 1].number);

    hotset_category_table_t *copy = hotset_category_table_copy(ct);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->count, ct->count);
    // The copy owns its names. If the pointers were shared, releasing one table would leave the
    // other with dangling text.
    EXPECT_NE(copy->categories[0].desc.name.data, ct->categories[0].desc.name.data);
    EXPECT_STREQ(copy->categories[0].desc.name.data, "Retail Offers");
    // sub_index is one array for the whole table, and subs_by_number is the offset where a
    // category's part begins. The offset comes from the original's category 3 and is used on the
    // copy, so this also checks that both are laid out alike.
    EXPECT_STREQ(copy->subcategories[copy->sub_index[c3->subs_by_number + 7]].name.data, "Later");
    hotset_category_table_release(copy);
    EXPECT_EQ(hotset_category_table_copy(nullptr), nullptr);

    // A number given twice refers to the later category.
    hotset_category_table_t *twice = table_of({{9, "first"}, {9, "second"}});
    ASSERT_TRUE(hotset_category_table_finish(twice));
    EXPECT_STREQ(twice->categories[twice->by_number[9]].desc.name.data, "second");
    EXPECT_EQ(twice->by_number_size, 128u);
    hotset_category_table_release(twice);

    hotset_release(s);
    hotset_db_destroy(db);
}

// A precedence change publishes a new store with a copied and re-ranked category table, while the
// engine tables are shared between the old store and the new one. A reader on the old store
// therefore goes on seeing rank 0 for 14.
TEST_F(Hotset, SettingThePrecedenceCopiesTheCategoryTable) {
    hotset_category_table_t *t = table_of({{10, "ten"}, {14, "fourteen"}, {15, "fifteen"}, {16, "sixteen"}});
    ASSERT_TRUE(hotset_category_table_finish(t));
    ASSERT_TRUE(hotset_swap(db, nullptr, install_categories, t));
    hotset_store *before = hotset_acquire(db);

    uint_list *list = uint_list_new();
    for (uint32_t n : {14u, 10u, 15u}) ASSERT_TRUE(uint_list_add_unique(list, n));
    ASSERT_TRUE(hotset_set_category_precedence(db, list));
    // The database must have taken its own copy: the late 16 may neither gain a rank nor appear in
    // the list read back below.
    ASSERT_TRUE(uint_list_add_unique(list, 16));  // the caller's list stays its own
    hotset_store *after = hotset_acquire(db);
    EXPECT_NE(after->categories, before->categories);
    EXPECT_EQ(after->engines, before->engines);
    EXPECT_EQ(hotset_category_by_number(after, 14)->desc.rank, 3u);
    EXPECT_EQ(hotset_category_by_number(after, 10)->desc.rank, 2u);
    EXPECT_EQ(hotset_category_by_number(after, 15)->desc.rank, 1u);
    EXPECT_EQ(hotset_category_by_number(after, 16)->desc.rank, 0u);
    EXPECT_EQ(hotset_category_by_number(before, 14)->desc.rank, 0u);
    // The ranks order categories for the analysis core.
    EXPECT_LT(pinnix_category_compare(&hotset_category_by_number(after, 14)->desc,
                                      &hotset_category_by_number(after, 10)->desc),
              0);

    // The caller gets a copy of its own and has to free it; the order is the one that was set.
    uint_list *got = hotset_get_category_precedence(db);
    const uint32_t *items = nullptr;
    ASSERT_EQ(uint_list_items(got, &items), 3u);
    EXPECT_EQ(std::vector<uint32_t>(items, items + 3), (std::vector<uint32_t>{14, 10, 15}));
    uint_list_free(got);

    EXPECT_FALSE(hotset_set_category_precedence(db, nullptr));
    EXPECT_FALSE(hotset_set_category_precedence(nullptr, list));
    uint_list_free(list);
    hotset_release(before);
    hotset_release(after);
}

// One callback call, kept for comparison. The signature is copied with its length, because keys
// may contain zero bytes.
struct Seen {
    uint32_t engine;
    std::string signature;
    uint32_t score, category, subcategory;
};

// Returns true each time so that the enumeration runs to its end. user must point to a vector as
// soon as there is anything to visit.
bool collect(const char *signature, size_t length, uint32_t engine, uint32_t score, uint32_t category,
             uint32_t subcategory, void *user) {
    auto *seen = static_cast<std::vector<Seen> *>(user);
    seen->push_back(Seen{engine, std::string(signature, length), score, category, subcategory});
    return true;
}

TEST_F(Hotset, EnumerationPassesEveryKeyWithItsLength) {
    hotset_engine_tables_t *t = hotset_engine_tables_new();
    ASSERT_TRUE(put(t, 8, "SHORT", pack(1, 2, 3, true)));
    ASSERT_TRUE(put(t, 22, std::string(20, 'z'), pack(4, 5, 6, false)));
    // The explicit length 3 is needed, since a string built from the literal alone would end at
    // the zero byte.
    ASSERT_TRUE(put(t, 9, std::string("A\0B", 3), pack(7, 0, 0, false)));
    ASSERT_EQ(sigstore_ip_insert(t->ipv4, 0x01020304, 99), 0);
    ASSERT_EQ(sigstore_ip_insert(t->ipv4, 0xC0A80001, 130), 0);
    ASSERT_TRUE(hotset_swap(db, nullptr, install_tables, t));
    hotset_store *s = hotset_acquire(db);

    std::vector<Seen> seen;
    ASSERT_TRUE(hotset_for_each_signature(s, collect, &seen));
    ASSERT_EQ(seen.size(), 5u);
    // Engine-list order: whiplash, mishmash, ..., splash, ..., chipotle.
    EXPECT_EQ(seen[0].engine, 8u);
    EXPECT_EQ(seen[0].signature, "SHORT");
    EXPECT_EQ(std::make_tuple(seen[0].score, seen[0].category, seen[0].subcategory),
              std::make_tuple(1u, 2u, 3u));
    EXPECT_EQ(seen[1].engine, 9u);
    EXPECT_EQ(seen[1].signature, std::string("A\0B", 3));
    EXPECT_EQ(seen[2].engine, 17u);
    // Enumeration gives an address as eight hexadecimal digits, not as the 24-character signature
    // that hotset_lookup takes for engine 17. The records come in the IPv4 table's own order: this
    // address was inserted second and is visited first.
    EXPECT_EQ(seen[2].signature, "C0A80001");
    EXPECT_EQ(seen[2].score, 130u & 0x7F);
    EXPECT_EQ(seen[3].signature, "01020304");
    EXPECT_EQ(std::make_tuple(seen[3].score, seen[3].category, seen[3].subcategory),
              std::make_tuple(99u, 0u, 0u));
    EXPECT_EQ(seen[4].engine, 22u);
    EXPECT_EQ(seen[4].signature, std::string(20, 'z'));

    // A false answer stops at a hash-table entry but not among the IPv4 records.
    size_t calls = 0;
    auto stop_at_splash = [](const char *, size_t, uint32_t engine, uint32_t, uint32_t, uint32_t,
                             void *user) {
        ++*static_cast<size_t *>(user);
        return engine != 17;
    };
    // The callback returns false for both IPv4 records, yet the engine 22 entry after them is
    // still visited: 2 hash entries, 2 addresses and 1 more hash entry make 5 calls, and the
    // result is true.
    EXPECT_TRUE(hotset_for_each_signature(s, stop_at_splash, &calls));
    EXPECT_EQ(calls, 5u);
    calls = 0;
    auto stop_at_first = [](const char *, size_t, uint32_t, uint32_t, uint32_t, uint32_t, void *user) {
        ++*static_cast<size_t *>(user);
        return false;
    };
    // Here the first false comes from a hash-table entry, so the walk ends after one call and
    // reports false.
    EXPECT_FALSE(hotset_for_each_signature(s, stop_at_first, &calls));
    EXPECT_EQ(calls, 1u);
    hotset_release(s);
}

// Replaced tables live as long as a store refers to them. Dropping the last reference on the
// reader's side only parks them on the database's reclaim list, and the next swap empties that
// list.
TEST_F(Hotset, ASupersededStoreWaitsForTheWriterToFreeIt) {
    hotset_store *reader = hotset_acquire(db);
    hotset_engine_tables_t *old_tables = reader->engines;
    ASSERT_TRUE(hotset_swap(db, nullptr, install_tables, hotset_engine_tables_new()));
    EXPECT_EQ(db->reclaim->head, nullptr);  // the reader still holds the old tables
    hotset_release(reader);                 // the last reference: parked, not freed here
    ASSERT_NE(db->reclaim->head, nullptr);
    // old_tables may still be compared and followed here because parking has not freed it; after
    // the next swap the pointer is dead. The null reclaim_next shows that it is the only entry.
    EXPECT_EQ(db->reclaim->head, &old_tables->head);
    EXPECT_EQ(db->reclaim->head->reclaim_next, nullptr);
    ASSERT_TRUE(hotset_swap(db, nullptr, install_tables, hotset_engine_tables_new()));
    EXPECT_EQ(db->reclaim->head, nullptr);

    // Parked at destroy time: freed by the destroy (LeakSanitizer checks).
    reader = hotset_acquire(db);
    // Builds the parked state once more and leaves it in place, so that TearDown destroys a
    // database whose reclaim list is not empty.
    ASSERT_TRUE(hotset_swap(db, nullptr, install_tables, hotset_engine_tables_new()));
    hotset_release(reader);
    EXPECT_NE(db->reclaim->head, nullptr);
}

// Destroys the database while a store is still held. The store must go on answering lookups, and
// its release then has to free what remains without relying on the database.
TEST(HotsetDb, AStoreOutlivingItsDatabaseFreesWhatIsLeft) {
    hotset_db *db = hotset_db_create();
    ASSERT_NE(db, nullptr);
    hotset_store *s = hotset_acquire(db);
    hotset_db_destroy(db);
    hotset_verdict_t v{};
    EXPECT_FALSE(hotset_lookup(s, 8, "ABCDEFGHIJKL", 12, &v));
    hotset_release(s);
}

TEST(HotsetDb, AMissingDatabaseReadsAsEmpty) {
    EXPECT_EQ(hotset_acquire(nullptr), nullptr);
    hotset_release(nullptr);
    hotset_verdict_t v{};
    EXPECT_FALSE(hotset_lookup(nullptr, 8, "ABCDEFGHIJKL", 12, &v));
    EXPECT_FALSE(hotset_lookup_ipv4(nullptr, 1, &v));
    vq_ip ip;
    vq_ip_set_v4(&ip, 1);
    EXPECT_FALSE(hotset_lookup_ip(nullptr, &ip, &v));
    EXPECT_EQ(hotset_category_by_number(nullptr, 0), nullptr);
    EXPECT_EQ(hotset_subcategory_by_number(nullptr, 0, 0), nullptr);
    // The pointers made from 1 are not dereferenced. They and the fives only show that each output
    // is overwritten when there is no store.
    const hotset_category_t *cats = reinterpret_cast<const hotset_category_t *>(1);
    uint64_t n = 5;
    const uint32_t *by = reinterpret_cast<const uint32_t *>(1);
    uint64_t size = 5;
    hotset_categories(nullptr, &cats, &n, &by, &size);
    EXPECT_EQ(std::make_tuple(cats, n, by, size),
              std::make_tuple(static_cast<const hotset_category_t *>(nullptr), uint64_t{0},
                              static_cast<const uint32_t *>(nullptr), uint64_t{0}));
    // With no store there is nothing to visit, so the enumeration counts as complete. collect is
    // not called, which is why its user pointer may be null here.
    EXPECT_TRUE(hotset_for_each_signature(nullptr, collect, nullptr));
    EXPECT_FALSE(hotset_swap(nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(hotset_drop_quickstart(nullptr));
    EXPECT_EQ(hotset_get_category_precedence(nullptr), nullptr);
    hotset_db_destroy(nullptr);
}

// The global database is shared by the whole process, so the test compares the pointers and does
// not destroy it.
TEST(HotsetDb, TheGlobalDatabaseIsMadeOnce) {
    hotset_db *a = hotset_db_global();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(hotset_db_global(), a);
}

}  // namespace
