// The outbreak filter's store driven directly on the clock seam: keys, insertion and the engine
// list, duplicates, the skip hash, reaping, the counters and their text.
#include "scoring/outbreak/as_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/scoring/outbreak/as_support.h"

using namespace as_test;

namespace {

TEST_F(Store, BinaryKeys) {
    struct Case {
        const char *text;
        uint32_t engine;
        size_t length;
        int rc;
        std::string key;
    } cases[] = {
        {"QUJD", 10, 32, 0, "ABC"},    {"QUJD", 8, 32, 0, "A"},  // the last two bytes are dropped
        {"QUJD", 20, 32, 0, "A"},      {"QUI=", 8, 32, 0, ""},   // exactly two bytes: the empty key
        {"QQ==", 20, 32, 0, ""},                                 // shorter than two: the empty key too
        {"Q*U*J*D", 10, 32, 0, "ABC"},  // characters outside the alphabet are skipped
        {"QUJD", 10, 2, 0, "AB"},       // cut to the caller's length
        {"", 10, 32, 0, ""},
    };
    for (const Case &c : cases) {
        unsigned char key[AS_KEY_MAX] = {};
        size_t len = c.length;
        EXPECT_EQ(mkbinsig(c.text, key, &len, c.engine), c.rc) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(key), len), c.key) << c.text << " " << c.engine;
    }
    // 64 characters are read whole (no terminator needed past them) and cut to 32 bytes.
    char exact[64];
    std::memset(exact, 'A', sizeof exact);
    unsigned char key[AS_KEY_MAX];
    size_t len = sizeof key;
    std::string text(exact, 64);
    EXPECT_EQ(mkbinsig(text.c_str(), key, &len, 10), 0);
    EXPECT_EQ(len, 32u);
    len = sizeof key;
    EXPECT_EQ(mkbinsig((text + "A").c_str(), key, &len, 10), -1);
    cfe_test::clear_logs();
    EXPECT_EQ(mkbinsig(nullptr, key, &len, 10), -1);
    EXPECT_EQ(mkbinsig("QUJD", key, nullptr, 10), -1);
    EXPECT_EQ(cfe_test::lines_with_code(2745).size(), 2u);
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_ERR, 2745, "invalid argument to mkbinsig()"));
    // A 32-character entry text (no terminator) is read up to its 32 bytes only.
    AS_sig full{};
    std::memset(full.text, 'B', sizeof full.text);
    full.engine = 10;
    full.score = 0xFFFFFFFF;
    len = sizeof key;
    EXPECT_EQ(as_sig_key(&full, key, &len), 0);
    EXPECT_EQ(len, 24u);
}

TEST_F(Store, EngineListAndMessagesWithoutTrackedSignatures) {
    // Engine 9 is not listed by default: the message goes back at once and counts nowhere.
    EXPECT_EQ(add("one", {entry("QUJD", 9, 1)}), 0);
    EXPECT_EQ(host().released, std::vector<std::string>{"one"});
    EXPECT_EQ(row(AS_ROW_NUM_MSGS), 0u);
    EXPECT_EQ(row(AS_ROW_MSGS_INSERTED), 0u);
    EXPECT_EQ(row(AS_ROW_NUM_SIGS), 0u);
    // No signatures at all: back at once too.
    EXPECT_EQ(add("two", {}), 0);
    EXPECT_EQ(host().release_count(), 2u);
    // Engines at or above 32 never wrap onto a listed one (72 is not 8).
    EXPECT_EQ(add("three", {entry("QUJD", 72, 1), entry("QUJE", 10, 1)}), 1);
    EXPECT_EQ(host().release_count(), 2u);
    EXPECT_EQ(row(AS_ROW_NUM_MSGS), 1u);
    EXPECT_EQ(row(AS_ROW_NUM_SIGS), 1u);
    EXPECT_EQ(indexed("QUJD", 10), nullptr);
    ASSERT_NE(indexed("QUJE", 10), nullptr);
    EXPECT_EQ(m_->messages->data != nullptr, true);
    auto *msg = static_cast<AS_msg *>(m_->messages->data);
    EXPECT_EQ(msg->sig_count, 1u);
    EXPECT_EQ(msg->entries, nullptr);  // freed once the message is indexed
    EXPECT_EQ(row(AS_ROW_SUM_MSG_SIZE), 0u);
    EXPECT_EQ(AS_counter_get_sum(m_->counters, AS_ROW_SUM_MSG_SIZE), 5u);
    EXPECT_EQ(AS_counter_get_sum(m_->counters, AS_ROW_SUM_THRESHOLD), 50u);
}

TEST_F(Store, ASignatureTwiceInOneMessageIsTrackedOnce) {
    set("fx engine list", "8 10 20 22");
    // Engines 10 and 22 with one text meet in one index entry.
    EXPECT_EQ(add("dup", {entry("QUJD", 10, 1), entry("QUJD", 22, 1), entry("QUJE", 10, 1)}), 1);
    auto *msg = static_cast<AS_msg *>(m_->messages->data);
    EXPECT_EQ(msg->sig_count, 2u);
    EXPECT_NE(msg->sigs[0], msg->sigs[1]);
    EXPECT_EQ(indexed("QUJD", 10)->pbucket->count, 1u);
    EXPECT_EQ(row(AS_ROW_NUM_SIGS), 2u);
    EXPECT_EQ(row(AS_ROW_SIGS_INSERTED), 2u);
    // Reaping removes it from both entries and destroys them, each once.
    AS_reap_msgs(m_, 0, 0);
    EXPECT_EQ(host().released, std::vector<std::string>{"dup"});
    EXPECT_EQ(row(AS_ROW_NUM_SIGS), 0u);
    EXPECT_EQ(row(AS_ROW_NUM_MSGS), 0u);
    EXPECT_EQ(m_->sig_index.entry_count, 0u);
    EXPECT_EQ(m_->messages, nullptr);
}

TEST_F(Store, DynamicSkipHash) {
    set("fx skiplist message limit", "2");
    set("fx skiplist age limit", "600");
    const int64_t start = fake_now();
    EXPECT_EQ(add("m1", {entry("QUJD", 10, 1)}), 1);
    EXPECT_EQ(add("m2", {entry("QUJD", 10, 1), entry("QUJE", 10, 1)}), 1);
    // The bucket is full but young: it keeps growing.
    clock_value() = start + 600;
    EXPECT_EQ(add("m3", {entry("QUJD", 10, 1)}), 1);
    EXPECT_EQ(indexed("QUJD", 10)->pbucket->count, 3u);
    // Older than the age limit: skipped from now on, for good.
    clock_value() = start + 601;
    EXPECT_EQ(add("m4", {entry("QUJD", 10, 1)}), 0);  // every signature dropped: back at once
    EXPECT_EQ(host().released, std::vector<std::string>{"m4"});
    EXPECT_EQ(row(AS_ROW_SKIPPED, 10), 1u);
    EXPECT_EQ(add("m5", {entry("QUJD", 10, 1), entry("QUJE", 10, 1)}), 1);
    auto *msg = static_cast<AS_msg *>(m_->messages->data);
    EXPECT_EQ(msg->complete, 0);
    EXPECT_EQ(msg->sig_count, 1u);
    EXPECT_EQ(row(AS_ROW_SKIPPED, 10), 1u);  // found in the skip hash, not added again
    EXPECT_EQ(indexed("QUJD", 10)->pbucket->count, 3u);
    EXPECT_EQ(row(AS_ROW_NUM_MSGS), 4u);
}

TEST_F(Store, ReapingByNumberThenByAge) {
    const int64_t start = fake_now();
    for (int i = 0; i < 5; ++i) {
        clock_value() = start + i * 100;
        EXPECT_EQ(add("m" + std::to_string(i), {entry("QUJD", 10, 1), entry(i % 2 ? "QUJF" : "QUJE", 10, 1)}),
                  1);
    }
    clock_value() = start + 1000;
    // Over the maximum: the oldest go first, whatever their age.
    AS_reap_msgs(m_, 100000, 3);
    EXPECT_EQ(host().released, (std::vector<std::string>{"m0", "m1"}));
    EXPECT_EQ(row(AS_ROW_NUM_MSGS), 3u);
    // Then by age: added at 200, 300 and 400; 600 seconds old and more go (added + A < now).
    AS_reap_msgs(m_, 700, 3);
    EXPECT_EQ(host().release_count(), 3u);
    AS_reap_msgs(m_, 600, 3);
    EXPECT_EQ(host().released, (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
    EXPECT_EQ(row(AS_ROW_NUM_SIGS), 2u);
    AS_reap_msgs(m_, 0, 0);
    EXPECT_EQ(host().release_count(), 5u);
    EXPECT_EQ(row(AS_ROW_NUM_SIGS), 0u);
    EXPECT_EQ(m_->sig_index.entry_count, 0u);
}

TEST_F(Store, IdleCounterText) {
    mediator();
    cfe_test::clear_logs();
    char *text = AS_stats_text(m_);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "fx num msgs=0\nfx num sigs=0\nfx num stalled=0\nfx input q size=0\n"
                 "fx max msgs per sig=0\nfx max sigs per msg=0\nfx max input q=0\nfx input q removed=0\n"
                 "fx msgs inserted=0\nfx sigs inserted=0\n"
                 "recent num msg CB FN=0\nrecent num msg CB FP=0\n"
                 "fx avg msg size=0\nfx avg spam threshold=0\nfx avg sigs per msg=0\n");
    std::free(text);
    auto lines = cfe_test::lines_with_code(2608);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, HOST_LOG_INFO);
    EXPECT_EQ(lines[0].facility, "FXM");
    EXPECT_EQ(lines[0].text,
              "fx num msgs=0, fx num sigs=0, fx num stalled=0, fx input q size=0, fx max msgs per sig=0, "
              "fx max sigs per msg=0, fx max input q=0, fx input q removed=0, fx msgs inserted=0, "
              "fx sigs inserted=0, recent num msg CB FN=0, recent num msg CB FP=0, fx avg msg size=0, "
              "fx avg spam threshold=0, fx avg sigs per msg=0");
    EXPECT_EQ(AS_stats_text(nullptr), nullptr);
}

TEST_F(Store, CountersAndTheirText) {
    EXPECT_EQ(add("abcd", {entry("QUJD", 10, 1), entry("QUJE", 20, 1)}, 40), 1);
    EXPECT_EQ(add("ab", {entry("QUJD", 10, 1)}, 60), 1);
    AS_counters *c = m_->counters;
    // An engine equal to the array's size is counted; one above grows it to exactly that engine.
    EXPECT_EQ(AS_counter_size(c, AS_ROW_CB_FN), 32u);
    AS_counter_inc(c, 32, AS_ROW_CB_FN);
    AS_counter_inc(c, 10, AS_ROW_CB_FN);
    AS_counter_inc(c, 10, AS_ROW_CB_FN);
    AS_counter_inc(c, 40, AS_ROW_CB_FP);
    EXPECT_EQ(AS_counter_size(c, AS_ROW_CB_FP), 40u);
    EXPECT_EQ(AS_counter_get(c, 40, AS_ROW_CB_FP), 1u);
    EXPECT_EQ(AS_counter_get(c, 41, AS_ROW_CB_FP), 0u);
    AS_counter_inc(c, 0, AS_ROW_CB_FP);  // engine 0 does nothing
    EXPECT_EQ(AS_counter_get(c, 0, AS_ROW_CB_FP), 0u);
    AS_counter_inc(c, 0, 99);  // rows outside the table do nothing and read 0
    EXPECT_EQ(AS_counter_get(c, 0, 99), 0u);
    AS_counter_set(c, 9, AS_ROW_SKIPPED, 4);
    AS_counter_max(c, AS_ROW_MAX_INPUT_Q, 7);
    AS_counter_max(c, AS_ROW_MAX_INPUT_Q, 3);
    EXPECT_EQ(row(AS_ROW_MAX_INPUT_Q), 7u);
    char *text = AS_stats_text(m_);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "fx num msgs=2\nfx num sigs=2\nfx num stalled=0\nfx input q size=0\n"
                 "fx num skipped e9=4\n"
                 "fx max msgs per sig=2\nfx max sigs per msg=0\nfx max input q=7\nfx input q removed=0\n"
                 "fx msgs inserted=2\nfx sigs inserted=2\n"
                 "fx num msg CB FN e10=2\nfx num msg CB FN e32=1\nrecent num msg CB FN=3\n"
                 "fx num msg CB FP e40=1\nrecent num msg CB FP=1\n"
                 "fx avg msg size=3\nfx avg spam threshold=50\nfx avg sigs per msg=1\n");
    std::free(text);
    // The period rows start again; the current ones stay.
    EXPECT_EQ(row(AS_ROW_MSGS_INSERTED), 0u);
    EXPECT_EQ(row(AS_ROW_MAX_INPUT_Q), 0u);
    EXPECT_EQ(row(AS_ROW_CB_FN, 10), 0u);
    EXPECT_EQ(AS_counter_get_sum(c, AS_ROW_SUM_MSG_SIZE), 0u);
    EXPECT_EQ(row(AS_ROW_NUM_MSGS), 2u);
    EXPECT_EQ(row(AS_ROW_SKIPPED, 9), 4u);
}

TEST_F(Store, Pbuckets) {
    pbucket *b = pbucket_new(nullptr, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->created, fake_now());
    vq_clist nodes[20];
    for (vq_clist &n : nodes) EXPECT_EQ(pbucket_add(b, &n), 0);
    EXPECT_EQ(pbucket_add(b, &nodes[3]), 0);  // already present: no change
    EXPECT_EQ(b->count, 20u);
    EXPECT_EQ(b->capacity, 32u);
    EXPECT_EQ(pbucket_remove(b, &nodes[0]), 0);
    EXPECT_EQ(pbucket_remove(b, &nodes[0]), 0);  // absent: no error
    EXPECT_EQ(pbucket_get(b, 0), &nodes[1]);
    EXPECT_EQ(pbucket_get(b, 18), &nodes[19]);
    EXPECT_EQ(pbucket_get(b, 19), nullptr);
    pbucket_free(b);
    // From the pools: the first growth leaves the item pool behind.
    AS_mediator *m = mediator();
    b = pbucket_new(m->pbucket_pool, m->pbucket_items_pool);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(pbucket_add(b, &nodes[i]), 0);
    EXPECT_EQ(b->items_pool, nullptr);
    EXPECT_EQ(b->bucket_pool, m->pbucket_pool);
    pbucket_free(b);
}

}  // namespace
