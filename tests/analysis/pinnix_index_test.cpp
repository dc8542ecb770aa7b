/*
 * Exercises the signature index through its C entry points and its query methods, checking which
 * stores make a new record and which raise the count of an old one. The tests build a borrowed
 * signature with sig() or an init call, pass it through store(), and compare the returned record
 * pointer with what the queries give back. Those pointers must stay stable, because the tests use
 * them as the identity of a record long after later stores. Two tests go beyond single cases: one
 * stores 70,000 hashes to make the storage grow, the other compares the index with a std::map
 * model. A separate test covers the list of applied categories that the index also carries.
 */
#include "analysis/pinnix_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct IndexDeleter {
    void operator()(pinnix_analysis_index *index) const { delete index; }
};
using IndexPtr = std::unique_ptr<pinnix_analysis_index, IndexDeleter>;

// Uses EXPECT rather than ASSERT because the fatal gtest macros need a function that returns void.
// A failed allocation is therefore reported here, but the caller still gets the null pointer.
IndexPtr make_index() {
    IndexPtr index(pinnix_analysis_index_new());
    EXPECT_NE(index, nullptr);
    return index;
}

// A null data pointer is replaced by "" because std::string may not be built from null; such a
// string must have length 0. Copying by length keeps embedded NUL bytes, which one of the hashes
// below contains.
std::string str(const vq_string &s) {
    return std::string(s.data ? s.data : "", s.len);
}

// Keeps the texts of the signatures made below alive for the whole test program.
std::deque<std::string> g_texts;

// A deque does not move its elements when it grows at the end, so pointers returned earlier stay
// good. In a vector, short texts held inside the string object would move on reallocation and
// leave signatures dangling.
const char *keep(const std::string &text) {
    return g_texts.emplace_back(text).c_str();
}

// The texts go in as C strings, so a hash with a NUL byte in it would be cut there. Tests that
// need such bytes call pinnix_signature_init with an explicit length instead.
pinnix_signature sig(uint32_t engine, const std::string &hash, const std::string &source = "",
                     const std::string &extra = "") {
    pinnix_signature s;
    pinnix_signature_init_texts(&s, engine, keep(hash), keep(source), keep(extra));
    return s;
}

// Stores without an entity and returns the index's own record, not the signature passed in. If the
// store fails, the expectation is recorded and the result is null. The first flag tells a new
// record from a repeat.
pinnix_signature *store(pinnix_analysis_index *index, const pinnix_signature &s, bool *first_out = nullptr) {
    pinnix_signature *stored = nullptr;
    bool first = false;
    EXPECT_TRUE(pinnix_analysis_index_store(index, nullptr, &s, &stored, &first));
    if (first_out) *first_out = first;
    return stored;
}

// Most analyses store no signature: the store is made with the first record, and an empty
// index answers every query.
TEST(Index, StoreIsMadeWithTheFirstRecord) {
    IndexPtr index = make_index();
    EXPECT_EQ(index->pages, nullptr);
    EXPECT_EQ(index->nodes, nullptr);
    EXPECT_EQ(index->total(true), 0u);
    EXPECT_EQ(index->get_any(0, true), nullptr);
    EXPECT_EQ(index->get(10, 0, true), nullptr);
    // The callback would stop the walk and make it return false, so a true result shows that it
    // was not called at all.
    EXPECT_TRUE(index->for_each(10, [](const pinnix_signature *, void *) { return false; }, nullptr, true));
    pinnix_entity e{};
    pinnix_signature a = sig(10, "AbCd", "src", "x");
    pinnix_signature *sa = nullptr;
    // The last argument, the first flag, is optional and left null here.
    ASSERT_TRUE(pinnix_analysis_index_store(index.get(), &e, &a, &sa, nullptr));
    ASSERT_NE(index->pages, nullptr);
    EXPECT_EQ(index->pages->count, 1u);
    EXPECT_EQ(index->get_any(0, true), sa);
}

TEST(Index, SameHashFromTwoEntitiesIsOneRecord) {
    IndexPtr index = make_index();
    pinnix_entity e1{}, e2{};
    e2.index = 1;
    std::string source1 = "parser1 capture one", source2 = "parser1 capture two";
    pinnix_signature a = sig(10, "AbCdEfGhIjKl", source1, "parser1");
    pinnix_signature b = sig(10, "AbCdEfGhIjKl", source2, "other");
    pinnix_signature *sa = nullptr, *sb = nullptr;
    // The flags start at the opposite of the expected answers, so a store that forgot to write
    // them would be noticed.
    bool fa = false, fb = true;
    ASSERT_TRUE(pinnix_analysis_index_store(index.get(), &e1, &a, &sa, &fa));
    ASSERT_TRUE(pinnix_analysis_index_store(index.get(), &e2, &b, &sb, &fb));
    EXPECT_TRUE(fa);
    EXPECT_FALSE(fb);
    EXPECT_EQ(sa, sb);
    // The record counts stores, so the repeat from the second entity raises it to 2 while the
    // totals below stay at 1.
    EXPECT_EQ(sa->count, 2u);
    // The first one's texts are kept, as copies.
    EXPECT_EQ(str(sa->source), source1);
    EXPECT_EQ(str(sa->extra), "parser1");
    EXPECT_NE(sa->source.data, source1.data());
    EXPECT_NE(sa->hash.data, a.hash.data);
    EXPECT_EQ(index->total(true), 1u);
    EXPECT_EQ(index->count(10, true), 1u);
    EXPECT_EQ(index->get_any(0, true), sa);
    // Position 1 is empty because the second store added to the record at position 0 and made none
    // of its own.
    EXPECT_EQ(index->get_any(1, true), nullptr);
}

// Hashes that share leading bytes must still be told apart by their full length. The longest goes
// in first, so "abc" and "abcd" both end partway through a hash already held, and "abx" leaves it
// after "ab".
TEST(Index, PrefixHashesAreTwoRecords) {
    IndexPtr index = make_index();
    pinnix_signature *longer = store(index.get(), sig(17, "abcdef"));
    pinnix_signature *shorter = store(index.get(), sig(17, "abc"));
    pinnix_signature *middle = store(index.get(), sig(17, "abcd"));
    pinnix_signature *sibling = store(index.get(), sig(17, "abx"));
    EXPECT_NE(longer, shorter);
    EXPECT_EQ(index->total(true), 4u);
    // Each repeat must find the same address again, even though the later stores rearranged what
    // lies around it. Four repeats leave the total at 4 and bring each count to 2.
    EXPECT_EQ(store(index.get(), sig(17, "abcdef")), longer);
    EXPECT_EQ(store(index.get(), sig(17, "abc")), shorter);
    EXPECT_EQ(store(index.get(), sig(17, "abcd")), middle);
    EXPECT_EQ(store(index.get(), sig(17, "abx")), sibling);
    EXPECT_EQ(index->total(true), 4u);
    EXPECT_EQ(longer->count, 2u);
    EXPECT_EQ(shorter->count, 2u);
    // A key that ends inside a label is new.
    bool first = false;
    // "ab" begins all four stored hashes but was never stored itself, so it must count as new and
    // bring the total to 5.
    store(index.get(), sig(17, "ab"), &first);
    EXPECT_TRUE(first);
    EXPECT_EQ(index->total(true), 5u);
}

// Hashes whose bytes are treated alike on the way down must still end as different records. The
// list has 14 distinct entries, among them the empty hash and one with a NUL in the middle, which
// needs the explicit length 3 because the plain constructor would stop at "x".
TEST(Index, SharedSlotsAndBytesOutsideTheAlphabet) {
    IndexPtr index = make_index();
    // "+" and "_" share a child slot, so do "-" and "/"; "=" and bytes >= 0x80 are outside the table.
    const std::vector<std::string> hashes = {
        "ab+c", "ab_c",  "ab-c",  "ab/c",  "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAA=A",
        "x=",   "x\x80", "x\xC0", "x\x01", std::string("x\0y", 3),     "",
        "+",    "_"};
    // Runs parallel to hashes: stored[i] is the record made for hashes[i], which the second loop
    // relies on.
    std::vector<pinnix_signature *> stored;
    for (const std::string &h : hashes) {
        bool first = false;
        pinnix_signature s;
        vq_string hv{h.data(), h.size()};
        pinnix_signature_init(&s, 17, &hv, nullptr, nullptr);
        stored.push_back(store(index.get(), s, &first));
        EXPECT_TRUE(first) << h;
    }
    EXPECT_EQ(index->total(true), hashes.size());
    // The second pass starts first at true and stores everything again. Each hash must lead back
    // to its own record, and comparing the whole text catches two hashes merged into one.
    for (size_t i = 0; i < hashes.size(); ++i) {
        bool first = true;
        pinnix_signature s;
        vq_string hv{hashes[i].data(), hashes[i].size()};
        pinnix_signature_init(&s, 17, &hv, nullptr, nullptr);
        EXPECT_EQ(store(index.get(), s, &first), stored[i]) << i;
        EXPECT_FALSE(first);
        EXPECT_EQ(str(stored[i]->hash), hashes[i]);
    }
    EXPECT_EQ(index->total(true), hashes.size());
}

// The key of a record is the engine together with the hash, so one hash under engines 8 and 20
// gives two records.
TEST(Index, EnginesAreSeparate) {
    IndexPtr index = make_index();
    pinnix_signature *a = store(index.get(), sig(8, "samehash"));
    pinnix_signature *b = store(index.get(), sig(20, "samehash"));
    EXPECT_NE(a, b);
    EXPECT_EQ(index->count(8, true), 1u);
    EXPECT_EQ(index->count(20, true), 1u);
    EXPECT_EQ(index->total(true), 2u);
    // Ids without an engine fail the store.
    pinnix_signature bad = sig(11, "x");
    pinnix_signature *out = reinterpret_cast<pinnix_signature *>(1);
    EXPECT_FALSE(pinnix_analysis_index_store(index.get(), nullptr, &bad, &out, nullptr));
    // 23 is refused just as 11 was, so ids on either side of this value's range are not simply
    // clamped to a valid engine.
    bad.engine = 23;
    EXPECT_FALSE(pinnix_analysis_index_store(index.get(), nullptr, &bad, nullptr, nullptr));
    EXPECT_FALSE(pinnix_analysis_index_store(nullptr, nullptr, &bad, nullptr, nullptr));
    EXPECT_FALSE(pinnix_analysis_index_store(index.get(), nullptr, nullptr, nullptr, nullptr));
    pinnix_signature broken = sig(8, "x");
    // A text with a length but no data is malformed, and the whole signature is refused for it.
    broken.source = {nullptr, 3};
    EXPECT_FALSE(pinnix_analysis_index_store(index.get(), nullptr, &broken, nullptr, nullptr));
    // None of the five failed stores left a record behind. Asking for the count of an id without
    // an engine is no error and gives 0.
    EXPECT_EQ(index->total(true), 2u);
    EXPECT_EQ(index->count(11, true), 0u);
}

// The flag can only go from set to clear. A record stays silent while all its stores were silent,
// the first non-silent one clears it, and a later silent store does not bring it back.
TEST(Index, SilentIsClearedByANonSilentRepeat) {
    IndexPtr index = make_index();
    pinnix_signature a = sig(21, "h1");
    a.silent = 1;
    pinnix_signature *s = store(index.get(), a);
    EXPECT_EQ(s->silent, 1);
    store(index.get(), a);
    EXPECT_EQ(s->silent, 1);
    pinnix_signature b = sig(21, "h1");
    store(index.get(), b);
    EXPECT_EQ(s->silent, 0);
    a.silent = 1;
    store(index.get(), a);
    EXPECT_EQ(s->silent, 0);
    // Silent and non-silent stores count alike: four stores, count 4.
    EXPECT_EQ(s->count, 4u);
}

// The capture is a slice of the source, so in the copy it has to point into the copied source at
// the same offset. Here that is offset 5 and length 8 of "rule captured text", which is
// "captured".
TEST(Index, CaptureCountAndVerdictOfTheCopy) {
    IndexPtr index = make_index();
    std::string source = "rule captured text";
    pinnix_signature_disposition verdict{3, 4, 5, 1};
    pinnix_signature a;
    vq_string src{source.data(), source.size()};
    pinnix_signature_init_hash_text(&a, 10, "HASH", &src, "rule");
    a.capture = {source.data() + 5, 8};
    a.count = 6;
    a.error = 1;
    a.verdict = &verdict;
    pinnix_signature *s = store(index.get(), a);
    EXPECT_EQ(str(s->capture), "captured");
    EXPECT_EQ(s->capture.data, s->source.data + 5);
    // The incoming count is a starting value to which this store adds one: 6 + 1 = 7.
    EXPECT_EQ(s->count, 7u);
    EXPECT_EQ(s->error, 1);
    // The verdict is kept as the caller's pointer and not copied, so the object behind it must
    // outlive the record's use.
    EXPECT_EQ(s->verdict, &verdict);

    // A capture outside the source becomes empty.
    std::string elsewhere = "elsewhere";
    pinnix_signature b = sig(10, "HASH2", "abc");
    // This pointer lies in another string, so it has no offset within the source "abc" that could
    // be carried over to the copy.
    b.capture = {elsewhere.data(), elsewhere.size()};
    EXPECT_EQ(store(index.get(), b)->capture.len, 0u);
    EXPECT_EQ(store(index.get(), b)->capture.data, nullptr);
    // NUL-terminated copies.
    EXPECT_EQ(s->hash.data[s->hash.len], '\0');
    EXPECT_EQ(s->source.data[s->source.len], '\0');
}

// Four records are used: three for engine 10, of which R2 carries an error, and one for engine 8.
// The bool at the end of each query says whether error records are included, so most questions are
// asked both ways.
TEST(Index, ErrorRecordsAndQueries) {
    IndexPtr index = make_index();
    pinnix_signature r1 = sig(10, "R1", "src one", "ParserA");
    pinnix_signature r2 = sig(10, "R2", "src two", "parsera");
    r2.error = 1;
    pinnix_signature r3 = sig(10, "R3", "SRC THREE", "ParserB");
    pinnix_signature w1 = sig(8, "W1", "src one", "ParserA");
    pinnix_signature *s1 = store(index.get(), r1);
    pinnix_signature *s2 = store(index.get(), r2);
    pinnix_signature *s3 = store(index.get(), r3);
    pinnix_signature *sw = store(index.get(), w1);

    EXPECT_EQ(index->count(10, false), 2u);
    EXPECT_EQ(index->count(10, true), 3u);
    EXPECT_EQ(index->total(false), 3u);
    EXPECT_EQ(index->total(true), 4u);

    vq_string parsera = {"PARSERA", 7};
    // The caseless comparison matches "ParserA" and "parsera". The second belongs to the error
    // record R2, so the answer is 1 without errors and 2 with them.
    EXPECT_EQ(index->count_by_extra(10, &parsera, false), 1u);
    EXPECT_EQ(index->count_by_extra(10, &parsera, true), 2u);
    EXPECT_EQ(index->count_by_extra(10, nullptr, true), 0u);
    EXPECT_EQ(index->find_by_extra(10, &parsera, false), s1);
    vq_string exact = {"ParserA", 7};

    auto counter = [](const pinnix_signature *, void *user) {
        ++*static_cast<int *>(user);
        return true;
    };
    int n = 0;
    // Caseless counting finds it, the exact walk does not.
    EXPECT_TRUE(index->for_each_with_extra(10, &parsera, counter, &n, true));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(index->for_each_with_extra(10, &exact, counter, &n, true));
    EXPECT_EQ(n, 1);

    EXPECT_EQ(index->get(10, 0, false), s1);
    // Positions are counted after filtering. Without errors R3 moves up to position 1, while with
    // errors that position belongs to R2.
    EXPECT_EQ(index->get(10, 1, false), s3);
    EXPECT_EQ(index->get(10, 2, false), nullptr);
    EXPECT_EQ(index->get(10, 1, true), s2);
    EXPECT_EQ(index->get(8, 0, true), sw);
    EXPECT_EQ(index->get(99, 0, true), nullptr);
    EXPECT_EQ(index->get_any(1, false), s3);
    // Across engines the order is that of storing, not of engine ids: the engine 8 record was
    // stored last and comes last. Leaving out R2 shortens the list to three, so position 3 is then
    // empty.
    EXPECT_EQ(index->get_any(3, true), sw);
    EXPECT_EQ(index->get_any(3, false), nullptr);

    // The source is compared without regard to case, since the stored text is "SRC THREE".
    vq_string three = {"src three", 9};
    EXPECT_EQ(index->find_by_source(10, &three, false), s3);
    vq_string two = {"src two", 7};
    EXPECT_EQ(index->find_by_source(10, &two, false), nullptr);
    EXPECT_EQ(index->find_by_source(10, &two, true), s2);
    EXPECT_EQ(index->find_by_source(8, &three, true), nullptr);

    auto is_r3 = [](const pinnix_signature *s, void *) { return str(s->hash) == "R3"; };
    EXPECT_EQ(index->count_if(10, is_r3, nullptr, false), 1u);
    EXPECT_EQ(index->count_if(8, is_r3, nullptr, true), 0u);
    // A null predicate matches nothing, for counting as for finding.
    EXPECT_EQ(index->count_if(10, nullptr, nullptr, true), 0u);
    EXPECT_EQ(index->find_if(10, is_r3, nullptr, false), s3);
    EXPECT_EQ(index->find_if(10, nullptr, nullptr, false), nullptr);

    std::vector<std::string> order;
    auto collect = [](const pinnix_signature *s, void *user) {
        static_cast<std::vector<std::string> *>(user)->push_back(str(s->hash));
        return true;
    };
    EXPECT_TRUE(index->for_each(10, collect, &order, false));
    EXPECT_EQ(order, (std::vector<std::string>{"R1", "R3"}));
    auto stop = [](const pinnix_signature *, void *) { return false; };
    // A walk returns false only when the callback stops it. With no records, or with no callback,
    // nothing stops it and the answer is true.
    EXPECT_FALSE(index->for_each(10, stop, nullptr, true));
    EXPECT_TRUE(index->for_each(11, stop, nullptr, true));
    EXPECT_TRUE(index->for_each(10, nullptr, nullptr, true));
    EXPECT_FALSE(index->for_each_with_extra(10, &exact, stop, nullptr, true));

    // The virtual interface reaches the same answers.
    pinnix_analysis_scope *scope = index.get();
    EXPECT_EQ(scope->count(10, true), 3u);
}

TEST(Index, ManySignaturesKeepTheirAddresses) {
    IndexPtr index = make_index();
    std::vector<pinnix_signature *> first;
    std::vector<std::string> hashes;
    char buf[32];
    for (int i = 0; i < 70000; ++i) {
        // 7919 and 100003 share no factor, so the number part differs for all i below 100003 and
        // the hashes are distinct, yet arrive out of order. For i = 13 the product 102947 leaves
        // 2944, giving "H0002944+0". The largest product is about 554 million and fits an int.
        snprintf(buf, sizeof buf, "H%07d+%d", i * 7919 % 100003, i % 13);
        hashes.push_back(buf);
    }
    for (const std::string &h : hashes) first.push_back(store(index.get(), sig(22, h)));
    // 70,000 records span several directory pages of 255 blocks... and more than 256 blocks.
    EXPECT_EQ(index->total(true), hashes.size());
    EXPECT_GT(index->node_count, 70000u);
    // Every 97th hash is enough of a sample here, 722 in all. Storing it again must return the
    // address from the first pass, so growth may not move records.
    for (size_t i = 0; i < hashes.size(); i += 97) {
        EXPECT_EQ(store(index.get(), sig(22, hashes[i])), first[i]);
        EXPECT_EQ(str(first[i]->hash), hashes[i]);
    }
    // The repeats above did not disturb the order of storing.
    EXPECT_EQ(index->get(22, 12345, true), first[12345]);
    EXPECT_NE(index->pages->next, nullptr);
}

// The categories are the addresses of plain ints, cast to the category type. This works only as
// long as the index compares the pointers and does not read through them.
TEST(Index, AppliedCategories) {
    IndexPtr index = make_index();
    int a = 0, b = 0, c = 0;
    auto *ca = reinterpret_cast<pinnix_content_category *>(&a);
    auto *cb = reinterpret_cast<pinnix_content_category *>(&b);
    auto *cc = reinterpret_cast<pinnix_content_category *>(&c);
    EXPECT_EQ(index->category_view.count, 0u);
    EXPECT_TRUE(pinnix_analysis_index_add_category(index.get(), ca));
    EXPECT_TRUE(pinnix_analysis_index_add_category(index.get(), cb));
    EXPECT_TRUE(pinnix_analysis_index_add_category(index.get(), ca));  // already there
    EXPECT_TRUE(pinnix_analysis_index_add_category(index.get(), cc));
    ASSERT_EQ(index->category_view.count, 3u);
    EXPECT_EQ(index->category_view.items[0], ca);
    EXPECT_EQ(index->category_view.items[2], cc);

    uint64_t remaining = 99;
    int never = 0;
    // Removing an unknown category fails but still reports how many remain, so the 99 must be
    // overwritten with 3.
    EXPECT_FALSE(pinnix_analysis_index_remove_category(
        index.get(), reinterpret_cast<pinnix_content_category *>(&never), &remaining));
    EXPECT_EQ(remaining, 3u);
    EXPECT_EQ(index->category_view.count, 3u);
    EXPECT_TRUE(pinnix_analysis_index_remove_category(index.get(), ca, &remaining));
    EXPECT_EQ(remaining, 2u);
    ASSERT_EQ(index->category_view.count, 2u);
    // Removal closes the gap and keeps the order: a, b, c becomes b, c.
    EXPECT_EQ(index->category_view.items[0], cb);
    EXPECT_EQ(index->category_view.items[1], cc);
    // For removal a null category means all of them, whereas adding null is refused further down.
    // The list can be used again after it was emptied.
    EXPECT_TRUE(pinnix_analysis_index_remove_category(index.get(), nullptr, &remaining));
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(index->category_view.count, 0u);
    EXPECT_TRUE(pinnix_analysis_index_add_category(index.get(), cc));
    EXPECT_EQ(index->category_view.count, 1u);
    EXPECT_FALSE(pinnix_analysis_index_add_category(index.get(), nullptr));
    EXPECT_FALSE(pinnix_analysis_index_remove_category(nullptr, nullptr, nullptr));

    // 200 distinct categories grow the list past its first 64.
    std::vector<int> many(200);
    for (int &m : many)
        EXPECT_TRUE(
            pinnix_analysis_index_add_category(index.get(), reinterpret_cast<pinnix_content_category *>(&m)));
    // The 200 new ones join the one added after the clearing. The view must follow the list when
    // it moves to larger storage, or it would point at the old array.
    EXPECT_EQ(index->category_view.count, 201u);
    EXPECT_EQ(index->category_view.items, index->categories.items);
}

// A model of the index: a map from (engine, hash) to the first stored record.
TEST(Index, RandomHashesAgainstAModel) {
    IndexPtr index = make_index();
    std::map<std::pair<uint32_t, std::string>, pinnix_signature *> model;
    std::map<std::pair<uint32_t, std::string>, uint32_t> counts;
    const char alphabet[] = "AB+_-/=\x80";
    uint32_t seed = 12345;
    // A fixed seed makes each run use the same sequence. The unsigned arithmetic wraps by
    // definition, and the result is 15 bits taken from the upper part of the seed.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    const uint32_t engines[] = {8, 10, 17};
    for (int i = 0; i < 20000; ++i) {
        std::string h;
        // Lengths run from 0 to 6. Up to length 2 there are only 1 + 8 + 64 = 73 hashes for each
        // engine, so repeats are frequent, while the longer ones are mostly new.
        size_t len = next() % 7;
        for (size_t k = 0; k < len; ++k) h += alphabet[next() % 8];
        uint32_t e = engines[next() % 3];
        bool first = false;
        pinnix_signature s;
        vq_string hv{h.data(), h.size()};
        pinnix_signature_init(&s, e, &hv, nullptr, nullptr);
        pinnix_signature *stored = store(index.get(), s, &first);
        auto key = std::make_pair(e, h);
        auto it = model.find(key);
        if (it == model.end()) {
            EXPECT_TRUE(first);
            model[key] = stored;
        } else {
            EXPECT_FALSE(first);
            EXPECT_EQ(stored, it->second);
        }
        // Counts each draw, new or repeated, so that the final loop can compare it with the
        // record's own count.
        ++counts[key];
    }
    EXPECT_EQ(index->total(true), model.size());
    for (auto &[key, record] : model) {
        EXPECT_EQ(record->engine, key.first);
        EXPECT_EQ(str(record->hash), key.second);
        EXPECT_EQ(record->count, counts[key]);
    }
}

}  // namespace
