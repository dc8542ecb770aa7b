// The input queue and its limit, the stall configuration, stalling and the destall pass, and
// the re-judging of changed signatures, driven directly on the clock seam without a worker.
#include "scoring/outbreak/as_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/scoring/outbreak/as_support.h"

using namespace as_test;

namespace {

AS_work_item *message_item(AS_mediator *m, const std::string &raw) {
    auto *msg = static_cast<AS_msg *>(vq_pool_alloc(m->message_pool));
    msg->raw = static_cast<char *>(std::malloc(raw.size()));
    std::memcpy(msg->raw, raw.data(), raw.size());
    msg->raw_len = raw.size();
    auto *item = static_cast<AS_work_item *>(std::malloc(sizeof(AS_work_item)));
    *item = AS_work_item{AS_WORK_MESSAGE, msg};
    return item;
}

AS_sig *change(const char *text, uint32_t engine, uint32_t score) {
    auto *sig = static_cast<AS_sig *>(std::calloc(1, sizeof(AS_sig)));
    *sig = entry(text, engine, score);
    return sig;
}

class Queue : public Store {
  protected:
    // The stall structures as the worker's start builds them.
    void stall(int32_t default_time, const char *config) {
        ASSERT_EQ(as_stall_setup(mediator(), default_time, config), 1);
    }
};

TEST_F(Queue, LimitDropsTheOldestWithoutACallback) {
    AS_mediator *m = mediator();
    m->queue_limit = 3;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(as_queue_item(m, message_item(m, "m" + std::to_string(i))), 0);
    EXPECT_EQ(row(AS_ROW_INPUT_Q_SIZE), 3u);
    EXPECT_EQ(row(AS_ROW_INPUT_Q_REMOVED), 2u);
    EXPECT_EQ(row(AS_ROW_MAX_INPUT_Q), 3u);
    EXPECT_EQ(host().release_count(), 0u);
    // The oldest left are m2 (at the back) to m4 (at the front).
    EXPECT_EQ(
        std::string(static_cast<AS_msg *>(static_cast<AS_work_item *>(m->queue->prev->data)->item)->raw, 2),
        "m2");
    // Limit 0: every queueing empties the queue first.
    m->queue_limit = 0;
    ASSERT_EQ(as_queue_item(m, message_item(m, "m5")), 0);
    EXPECT_EQ(row(AS_ROW_INPUT_Q_SIZE), 1u);
    EXPECT_EQ(row(AS_ROW_INPUT_Q_REMOVED), 5u);
    // A stopped mediator queues nothing.
    m->running = 0;
    AS_work_item *late = message_item(m, "late");
    EXPECT_EQ(as_queue_item(m, late), -2);
    AS_work_item_destroy(late, m->message_pool);
    // Shutdown's drain hands the queued message back once.
    as_drain_queue(m, true);
    EXPECT_EQ(host().released, std::vector<std::string>{"m5"});
    EXPECT_EQ(m->queue, nullptr);
}

TEST_F(Queue, StallConfiguration) {
    AS_mediator *m = mediator();
    ASSERT_EQ(resize_stall_info(m, 600, "8:300 10:60"), 1);
    EXPECT_EQ(m->stall_info->count, 10u);
    EXPECT_EQ(m->stall_info->limits[0], 600);
    EXPECT_EQ(m->stall_info->limits[8], 300);
    EXPECT_EQ(m->stall_info->limits[9], -1);
    EXPECT_EQ(m->stall_info->limits[10], 60);
    struct Case {
        uint32_t engine;
        bool stallable;
    } cases[] = {{8, true}, {9, true}, {10, true}, {20, true}};
    for (const Case &c : cases) {
        AS_sig s = entry("QUJD", c.engine, 1);
        EXPECT_EQ(is_sig_stallable(m, &s), c.stallable) << c.engine;
    }
    // A stall time of 0 switches stalling off, for one engine or for the default.
    ASSERT_EQ(resize_stall_info(m, 0, "10:0 17:5"), 1);
    EXPECT_EQ(m->stall_info->count, 17u);
    for (const Case &c : {Case{10, false}, Case{17, true}, Case{8, false}, Case{22, false}}) {
        AS_sig s = entry("QUJD", c.engine, 1);
        EXPECT_EQ(is_sig_stallable(m, &s), c.stallable) << c.engine;
    }
    ASSERT_EQ(resize_stall_info(m, 5, ""), 1);
    EXPECT_EQ(m->stall_info->count, 0u);
    // Only the first line is read.
    ASSERT_EQ(resize_stall_info(m, 5, "9:1\n11:3"), 1);
    EXPECT_EQ(m->stall_info->count, 9u);
    struct Refusal {
        const char *text;
        int code;
    } refused[] = {{"11:300", 2649}, {"10:abc", 2647}, {"   ", 2554}};
    for (const Refusal &r : refused) {
        cfe_test::clear_logs();
        EXPECT_EQ(resize_stall_info(m, 5, r.text), 0) << r.text;
        EXPECT_EQ(m->stall_info, nullptr);
        EXPECT_EQ(cfe_test::lines_with_code(r.code).size(), 1u) << r.text;
    }
}

TEST_F(Queue, ChangesWithinTheStallTimeApplyOnceWithTheLastScore) {
    stall(600, "10:60");
    AS_mediator *m = mediator();
    ASSERT_EQ(add("msg", {entry("QUJD", 10, 5)}, 50), 1);
    const int64_t start = fake_now();
    for (uint32_t score : {20u, 30u, 95u}) EXPECT_EQ(AS_stall_sig(m, change("QUJD", 10, score)), 1);
    EXPECT_EQ(row(AS_ROW_NUM_STALLED), 1u);
    EXPECT_EQ(m->stall_hash->entry_count, 1u);
    // Exactly the limit is not yet past it.
    as_destall_pass(m, start + 60);
    EXPECT_EQ(host().reverdict_count(), 0u);
    as_destall_pass(m, start + 61);
    ASSERT_EQ(host().reverdict_count(), 1u);
    EXPECT_EQ(host().reverdicts[0].score, 95u);
    EXPECT_EQ(row(AS_ROW_NUM_STALLED), 0u);
    EXPECT_EQ(m->stall_hash->entry_count, 0u);
    EXPECT_EQ(row(AS_ROW_NUM_MSGS), 0u);
}

TEST_F(Queue, ChangesToScoreZero) {
    stall(600, "");
    AS_mediator *m = mediator();
    ASSERT_EQ(add("msg", {entry("QUJD", 10, 5)}, 50), 1);
    // Not stalled yet: dropped without touching the index.
    EXPECT_EQ(AS_stall_sig(m, change("QUJD", 10, 0)), 1);
    EXPECT_EQ(row(AS_ROW_NUM_STALLED), 0u);
    EXPECT_EQ(indexed("QUJD", 10)->score, 5u);
    // Already stalled: it takes the 0 and is dropped at destall time.
    EXPECT_EQ(AS_stall_sig(m, change("QUJD", 10, 70)), 1);
    EXPECT_EQ(AS_stall_sig(m, change("QUJD", 10, 0)), 1);
    as_destall_pass(m, fake_now() + 601);
    EXPECT_EQ(host().reverdict_count(), 0u);
    EXPECT_EQ(indexed("QUJD", 10)->score, 5u);
    EXPECT_EQ(row(AS_ROW_NUM_STALLED), 0u);
    // Without stalling the change goes straight to the re-judging, which stores the 0.
    ASSERT_EQ(resize_stall_info(m, 0, ""), 1);
    m->queue_limit = 10;
    auto *item = static_cast<AS_work_item *>(std::malloc(sizeof(AS_work_item)));
    *item = AS_work_item{AS_WORK_SIGNATURE, change("QUJD", 10, 0)};
    set("fx stall time limit", "0");
    cfg_pin_refresh();
    ASSERT_EQ(as_queue_item(m, item), 0);
    as_process_queue(m);
    EXPECT_EQ(indexed("QUJD", 10)->score, 0u);
    EXPECT_EQ(host().reverdict_count(), 0u);
}

TEST_F(Queue, ReverdictToBad) {
    AS_mediator *m = mediator();
    ASSERT_EQ(add("raw bytes", {entry("QUJD", 10, 10), entry("QUJE", 10, 5)}, 50), 1);
    ASSERT_EQ(add("other", {entry("QUJE", 10, 5)}, 50), 1);
    // Still below the threshold: kept, and the entry takes the new score.
    EXPECT_EQ(AS_update_sig(m, change("QUJD", 10, 30)), 1);
    EXPECT_EQ(host().reverdict_count(), 0u);
    EXPECT_EQ(indexed("QUJD", 10)->score, 30u);
    AS_sig *bad = change("QUJD", 10, 90);
    bad->category = 4;
    bad->subcategory = 2;
    EXPECT_EQ(AS_update_sig(m, bad), 1);
    ASSERT_EQ(host().reverdict_count(), 1u);
    const Reverdict &r = host().reverdicts[0];
    EXPECT_EQ(r.score, 90u);
    EXPECT_EQ(r.raw, "raw bytes");
    EXPECT_NE(r.header.find(" sm=0 "), std::string::npos) << r.header;
    EXPECT_NE(r.header.find(" c=1 "), std::string::npos) << r.header;
    EXPECT_NE(r.header.find("p=QUJD:10"), std::string::npos) << r.header;
    EXPECT_NE(r.header.find("a=QUJE:10"), std::string::npos) << r.header;
    // The result carries the update's category.
    EXPECT_NE(r.result.find("<attr id=\"1\" str=\"unknown category 4:unknown sub-category 2\""),
              std::string::npos)
        << r.result;
    EXPECT_EQ(row(AS_ROW_CB_FN, 10), 1u);
    // The message left every signature: QUJD's entry is gone, QUJE keeps the other message.
    EXPECT_EQ(indexed("QUJD", 10), nullptr);
    ASSERT_NE(indexed("QUJE", 10), nullptr);
    EXPECT_EQ(indexed("QUJE", 10)->pbucket->count, 1u);
    EXPECT_EQ(row(AS_ROW_NUM_MSGS), 1u);
    EXPECT_EQ(row(AS_ROW_NUM_SIGS), 1u);
    // A change nobody carries does nothing.
    EXPECT_EQ(AS_update_sig(m, change("QUJF", 10, 99)), 0);
    EXPECT_EQ(host().reverdict_count(), 1u);
}

TEST_F(Queue, TwoSignaturesTurningBadReverdictOnce) {
    AS_mediator *m = mediator();
    ASSERT_EQ(add("msg", {entry("QUJD", 10, 1), entry("QUJE", 10, 1)}, 50), 1);
    EXPECT_EQ(AS_update_sig(m, change("QUJD", 10, 80)), 1);
    EXPECT_EQ(AS_update_sig(m, change("QUJE", 10, 80)), 0);  // no longer tracked
    EXPECT_EQ(host().reverdict_count(), 1u);
    EXPECT_EQ(host().release_count(), 0u);
    EXPECT_EQ(m->sig_index.entry_count, 0u);
}

TEST_F(Queue, MitigationReverdictsToGoodWhenEverySignatureFell) {
    AS_mediator *m = mediator();
    m->fp_mitigation = 1;
    ASSERT_EQ(add("bad", {entry("QUJD", 10, 80), entry("QUJE", 10, 60)}, 50), 1);
    EXPECT_EQ(AS_update_sig(m, change("QUJD", 10, 10)), 1);
    EXPECT_EQ(host().reverdict_count(), 0u);  // QUJE still reaches the threshold
    EXPECT_EQ(AS_update_sig(m, change("QUJE", 10, 20)), 1);
    ASSERT_EQ(host().reverdict_count(), 1u);
    EXPECT_EQ(host().reverdicts[0].score, 20u);
    EXPECT_EQ(host().reverdicts[0].header.find("p="), std::string::npos);
    EXPECT_NE(host().reverdicts[0].header.find("a=QUJD:10"), std::string::npos);
    EXPECT_EQ(row(AS_ROW_CB_FP, 10), 1u);
    EXPECT_EQ(row(AS_ROW_CB_FN, 10), 0u);
}

TEST_F(Queue, AFailedPassLeavesNoMessagePointingAtTheDroppedEntry) {
    AS_mediator *m = mediator();
    ASSERT_EQ(add("kept", {entry("QUJD", 10, 1), entry("QUJE", 10, 1)}, 50), 1);
    // A broken bucket: a null node between two messages stops the pass there.
    pbucket *b = indexed("QUJD", 10)->pbucket;
    b->items[b->count++] = nullptr;
    ASSERT_EQ(add("rest", {entry("QUJD", 10, 1)}, 50), 1);
    ASSERT_EQ(b->count, 3u);
    cfe_test::clear_logs();
    EXPECT_EQ(AS_update_sig(m, change("QUJD", 10, 20)), 0);
    EXPECT_EQ(cfe_test::lines_with_code(2601).size(), 1u);
    // The entry left the index; both messages forgot it and stay remembered.
    EXPECT_EQ(indexed("QUJD", 10), nullptr);
    EXPECT_EQ(row(AS_ROW_NUM_SIGS), 1u);
    EXPECT_EQ(row(AS_ROW_NUM_MSGS), 2u);
    for (vq_clist *node = m->messages, *first = m->messages; node;) {
        auto *msg = static_cast<AS_msg *>(node->data);
        for (uint32_t j = 0; j < msg->sig_count; ++j) {
            if (msg->sigs[j]) {
                EXPECT_EQ(msg->sigs[j], indexed("QUJE", 10));
            }
        }
        node = node->next == first ? nullptr : node->next;
    }
    // Reaping them touches no freed entry or bucket (ASan), and each goes back once.
    AS_reap_msgs(m, 0, 0);
    EXPECT_EQ(host().released, (std::vector<std::string>{"kept", "rest"}));
    EXPECT_EQ(m->sig_index.entry_count, 0u);
}

TEST_F(Queue, FeedTextsOfThirtyTwoNeverMatchIntakeTexts) {
    const std::string text(40, 'Q');
    AS_mediator *m = mediator();
    ASSERT_EQ(add("msg", {entry(text.substr(0, 31).c_str(), 10, 1)}, 50), 1);
    AS_sig *changed = change(text.c_str(), 10, 99);  // cut to 32, no terminator
    EXPECT_EQ(AS_update_sig(m, changed), 0);
    EXPECT_EQ(host().reverdict_count(), 0u);
}

}  // namespace
