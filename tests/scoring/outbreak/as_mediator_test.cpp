// The mediator with its worker: the start-up lines, a re-verdict on the worker thread, and every
// message handed back exactly once, with and without a worker and across a shutdown.
#include "scoring/outbreak/as_mediator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/scoring/outbreak/as_support.h"

using namespace as_test;

namespace {

class Mediator : public Engine {
  protected:
    // Gives one message to the current mediator, borrowed for the length of the call. Answers -1
    // when there is none to borrow; otherwise the result of AS_build_msg.
    int intake(const std::string &raw, std::vector<AS_sig> entries, int32_t threshold = 50) {
        AS_mediator *m = AS_mediator_borrow();
        if (!m) return -1;
        int rc = AS_build_msg(m, raw.data(), raw.size(), entries.data(),
                              static_cast<uint32_t>(entries.size()), threshold);
        AS_mediator_return();
        return rc;
    }
    // Also answers 0 when there is no mediator, so the tests read their rows before the shutdown.
    static uint32_t row(int32_t r, uint32_t engine = 0) {
        AS_mediator *m = AS_mediator_current();
        return m ? AS_counter_get(m->counters, engine, r) : 0;
    }
};

TEST_F(Mediator, WorkerLogsItsSettingsInOrder) {
    set("fx stall config string", "10:30");
    // The keys are set before the mediator and its worker start, here and in the other tests that
    // change one.
    AS_mediator *m = make();
    ASSERT_EQ(init_stall(m), 1);
    const std::vector<std::pair<int, std::string>> want = {
        {2569, "configuration: maximum message number = 100000"},
        {2570, "configuration: message reap frequency = 10"},
        {2571, "configuration: message age limit = 10800"},
        {2572, "configuration: input queue limit = 100000"},
        {2573, "configuration: skiphash age limit = 600"},
        {2574, "configuration: skiphash message limit = 200"},
        {2575, "configuration: stall time limit = 600"},
        {2576, "configuration: stall configuration string = 10:30"},
        {2662, "configuration: engine mask = 0x100500"},
        {2792, "configuration: enable fx fp mitigation = 0"},
    };
    // The worker logs on its own thread, so the test waits for the last line it expects; by then
    // the earlier ones are there too.
    ASSERT_TRUE(eventually([] { return !cfe_test::lines_with_code(2792).empty(); }));
    std::vector<std::pair<int, std::string>> got;
    {
        std::lock_guard<std::mutex> hold(cfe_test::log_records().mu);
        for (const cfe_test::Line &l : cfe_test::log_records().lines)
            if (l.facility == "FXM" && l.level == HOST_LOG_INFO) got.emplace_back(l.code, l.text);
    }
    // Comparing whole lists checks the order and also that the worker logged no other FXM line at
    // this level.
    EXPECT_EQ(got, want);
    EXPECT_TRUE(cfe_test::lines_with_code(2798).empty());
    // In "10:30" the first number is the index and the second the limit stored there.
    EXPECT_EQ(m->stall_info->limits[10], 30);
    EXPECT_EQ(AS_shutdown(m), 1);
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_INFO, 2581, "Flurrix Mediator is shutting down"));
    EXPECT_EQ(AS_mediator_current(), nullptr);
    EXPECT_EQ(AS_shutdown(nullptr), 0);
}

TEST_F(Mediator, MitigationWithoutFavoringAnalysisWarns) {
    set("enable fx fp mitigation", "yes");
    set("favor analysis over speed", "no");
    AS_mediator *m = make();
    ASSERT_EQ(init_stall(m), 1);
    ASSERT_TRUE(eventually([] { return !cfe_test::lines_with_code(2798).empty(); }));
    EXPECT_TRUE(cfe_test::logged(
        HOST_LOG_WARNING, 2798,
        "WARNING: Flurrix FP remediation should not be used with `favor analysis over speed' disabled"));
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_INFO, 2792, "configuration: enable fx fp mitigation = 1"));
    EXPECT_EQ(m->fp_mitigation, 1u);
}

TEST_F(Mediator, ReverdictOnTheWorkerThread) {
    set("fx stall time limit", "0");
    AS_mediator *m = make();
    ASSERT_EQ(init_stall(m), 1);
    // The length is given because the text holds a NUL byte: 14 bytes up to the body, 4 for
    // "body", 1 for the NUL, 10 for the words and 2 for the line end make 31.
    const std::string raw("Subject: x\r\n\r\nbody\0with a NUL\r\n", 31);
    ASSERT_EQ(intake(raw, {entry("QUJD", 10, 10)}), 1);
    // A score of 10 is below the threshold of 50, so the message is remembered. The feed must wait
    // until the worker has counted it, or there would be nothing to judge again.
    ASSERT_TRUE(eventually([] { return row(AS_ROW_NUM_MSGS) == 1; }));
    EXPECT_EQ(host().release_count(), 0u);
    ASSERT_EQ(AS_feed_current("QUJD", 10, 90, 4, 2), 1);
    ASSERT_TRUE(eventually([] { return host().reverdict_count() == 1; }));
    {
        std::lock_guard<std::mutex> hold(host().mu);
        const Reverdict &r = host().reverdicts[0];
        EXPECT_EQ(r.score, 90u);
        EXPECT_EQ(r.raw, raw);
        EXPECT_NE(r.thread, std::this_thread::get_id());
        EXPECT_NE(r.header.find(" sm=0 "), std::string::npos) << r.header;
        EXPECT_NE(r.header.find("p=QUJD:10"), std::string::npos) << r.header;
        EXPECT_NE(r.result.find("unknown category 4:unknown sub-category 2"), std::string::npos) << r.result;
    }
    // The callback is counted under the signature's engine, 10, the remembered messages under 0.
    // After its re-verdict the message is no longer remembered, so the shutdown must not hand it
    // back again.
    EXPECT_EQ(row(AS_ROW_CB_FN, 10), 1u);
    EXPECT_EQ(row(AS_ROW_NUM_MSGS), 0u);
    AS_shutdown_current();
    EXPECT_EQ(host().total, 1);
}

// init_stall is not called, so there is no worker to remember a message: even a score of 10 under
// a threshold of 50 comes back at once, in the order given.
TEST_F(Mediator, WithoutAWorkerEveryMessageComesStraightBack) {
    AS_mediator *m = make();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(intake("m" + std::to_string(i), {entry("QUJD", 10, 10)}), 1);
    EXPECT_EQ(host().released, (std::vector<std::string>{"m0", "m1", "m2"}));
    EXPECT_EQ(AS_feed_current("QUJD", 10, 90, 0, 0), 0);
    EXPECT_EQ(m->queue, nullptr);
    EXPECT_EQ(AS_release_msg(m, "raw", 3), 1);
    // An empty message answers 1 too but is not handed back: three messages and one "raw" make
    // four.
    EXPECT_EQ(AS_release_msg(m, "raw", 0), 1);
    EXPECT_EQ(host().release_count(), 4u);
    EXPECT_EQ(AS_shutdown(m), 1);
    EXPECT_EQ(host().total, 4);
}

TEST_F(Mediator, EveryMessageOnceAcrossAShutdownWithItemsQueued) {
    AS_mediator *m = make();
    ASSERT_EQ(init_stall(m), 1);
    constexpr int kMessages = 3000;
    for (int i = 0; i < kMessages; ++i) {
        // Odd messages reach the threshold and come back at once; even ones are remembered.
        uint32_t score = i % 2 ? 90 : 10;
        ASSERT_EQ(intake("m" + std::to_string(i), {entry(i % 3 ? "QUJD" : "QUJE", 10, score)}), 1);
    }
    // There is no wait after this: the messages still queued or remembered must be back by the
    // time AS_shutdown returns.
    EXPECT_EQ(AS_shutdown(m), 1);
    EXPECT_EQ(host().total, kMessages);
    // The total alone would miss one message lost and another returned twice. Nothing is fed here,
    // so no re-verdicts are due and the released list must hold every name.
    std::set<std::string> unique(host().released.begin(), host().released.end());
    EXPECT_EQ(unique.size(), static_cast<size_t>(kMessages));
    // Afterwards the intake has no mediator at all.
    EXPECT_EQ(intake("late", {entry("QUJD", 10, 10)}), -1);
}

}  // namespace
