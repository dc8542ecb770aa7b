// empty_init and the msgscore checks: their config records, and run against the score kept in
// the thread's configuration pin.
#include <gtest/gtest.h>

#include <thread>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "include/tarvik_checks.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// One row of the table below, so that the tests can loop over the checks instead of naming each
// namespace.
struct Check {
    bool (*init)(const char *) noexcept;
    bool (*run)(void *) noexcept;
    bool (*shutdown)() noexcept;
    const check_config_t *config;
};

#define CHECK_ENTRY(n) \
    Check{msgscore_##n::init, msgscore_##n::run, msgscore_##n::shutdown, &msgscore_##n::config},
// The index of a row has to equal the number of its check: kMsgscore[score] further down relies on
// it, and ConfigRecordsCarryTheirNumber tests it.
const Check kMsgscore[] = {TARVIK_MSGSCORE_FOR_EACH(CHECK_ENTRY)};
#undef CHECK_ENTRY

class Msgscore : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(cfe_init("/nonexistent-tarvik-dir"), 0);
    }
    // pin_score never leaves the pin it holds, so this loop leaves pins until neither a current
    // configuration nor a score remains, and only then shuts the configuration down.
    void TearDown() override {
        while (cfg_current() || cfg_pin_score(nullptr)) cfg_pin_leave();
        cfe_shutdown();
        stop_capture();
    }
    // Leaves a pin holding the score on this thread, as single_gene's run does.
    static void pin_score(int score) {
        cfg_pin_t *pin = cfg_pin_hold();
        ASSERT_NE(pin, nullptr);
        pin->score = score;
    }
    static int matches() {
        int count = 0;
        for (const Check &c : kMsgscore) count += c.run(nullptr) ? 1 : 0;
        return count;
    }
};

TEST_F(Msgscore, ConfigRecordsCarryTheirNumber) {
    // Fatal, because the loop below indexes up to 100 and would read past the end of a shorter
    // table.
    ASSERT_EQ(sizeof kMsgscore / sizeof kMsgscore[0], 101u);
    for (uint32_t n = 0; n <= 100; ++n) {
        const check_config_t *c = kMsgscore[n].config;
        EXPECT_EQ(c->kind, 3u);
        EXPECT_EQ(c->reserved, 0u);
        EXPECT_EQ(c->flag, 0u);
        EXPECT_EQ(c->number, n);
    }
    EXPECT_EQ(msgscore_37::config.number, 37u);
    const check_config_t e = empty_init::config;
    EXPECT_EQ(e.kind, 3u);
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.flag, 0u);
    EXPECT_EQ(e.number, 0u);
}

TEST_F(Msgscore, InitAndShutdownAnswerTrue) {
    for (const Check &c : kMsgscore) {
        EXPECT_TRUE(c.init(nullptr));
        EXPECT_TRUE(c.init("/etc"));
        EXPECT_TRUE(c.shutdown());
    }
    EXPECT_TRUE(empty_init::init(nullptr));
    EXPECT_TRUE(empty_init::shutdown());
    // Code 2262 is what run logs on a thread without a score. This thread has none, so init and
    // shutdown must not look for one.
    EXPECT_TRUE(lines_with_code(2262).empty());
}

TEST_F(Msgscore, EmptyInitNeverMatches) {
    int message = 0;
    EXPECT_FALSE(empty_init::run(&message));
    // 0 is also the number in empty_init's record, so a comparison like the one msgscore_0 makes
    // would answer true here.
    pin_score(0);
    EXPECT_FALSE(empty_init::run(nullptr));
}

TEST_F(Msgscore, OnlyTheCheckOfThePinnedScoreMatches) {
    pin_score(50);
    EXPECT_TRUE(msgscore_50::run(nullptr));
    EXPECT_FALSE(msgscore_49::run(nullptr));
    EXPECT_FALSE(msgscore_51::run(nullptr));
    EXPECT_EQ(matches(), 1);
    for (int score : {0, 1, 99, 100}) {
        pin_score(score);
        EXPECT_TRUE(kMsgscore[score].run(nullptr)) << score;
        EXPECT_EQ(matches(), 1) << score;
    }
    EXPECT_TRUE(lines_with_code(2262).empty());
}

TEST_F(Msgscore, ScoresOutsideTheRangeMatchNothing) {
    // Scores must not be clamped into the range: -1 taken as 0 would match msgscore_0, and 101
    // taken as 100 would match msgscore_100.
    for (int score : {-1, 101, 127, 1000}) {
        pin_score(score);
        EXPECT_EQ(matches(), 0) << score;
    }
}

TEST_F(Msgscore, ThreadWithoutPinLogsAndAnswersFalse) {
    // The pin belongs to the thread and the tests share one, so this catches a pin left behind by
    // an earlier test.
    ASSERT_FALSE(cfg_pin_score(nullptr));
    EXPECT_FALSE(msgscore_0::run(nullptr));
    auto lines = lines_with_code(2262);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, HOST_LOG_CRIT);
    EXPECT_EQ(lines[0].facility, "CORE");
    EXPECT_EQ(lines[0].text, "Could not access message score");
}

TEST_F(Msgscore, TheScoreBelongsToItsThread) {
    pin_score(50);
    bool other = true;
    // The flag starts as true, so the test fails if the new thread never stores its answer.
    std::thread t([&other] { other = msgscore_50::run(nullptr); });
    t.join();
    EXPECT_FALSE(other);
    EXPECT_EQ(lines_with_code(2262).size(), 1u);
    EXPECT_TRUE(msgscore_50::run(nullptr));
}

}  // namespace
