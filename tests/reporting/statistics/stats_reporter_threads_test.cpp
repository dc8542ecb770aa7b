// The reporter's cycles and shutdown racing scoring threads: every message lands in exactly
// one period, and a shutdown in the middle of accounting is clean.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "include/tarvik.h"
#include "reporting/statistics/stats_period.h"
#include "reporting/statistics/stats_reporter.h"
#include "scoring/bootstrap.h"
#include "scoring/msg_stats.h"
#include "tests/config/cfe_support.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

using namespace cfe_test;

namespace {

// Scoring threads account messages while report cycles or a shutdown run beside them, and the
// logged summaries show whether a message was lost or counted twice. The fixture boots scoring,
// commits "report statistics" as "no" and starts the statistics; the tests drive the cycles
// themselves. Each scoring or reporting thread holds its own configuration pin while it works.
constexpr int kThreads = 8;
constexpr int kMessages = 2000;

void score_one() {
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    r.size_kib = 3;
    stats_add_message(&r);
    stats_counter_add(5, 1);
    msgstats_free(&r);
}

class StatsReporterThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0), 0);
        cfg_pin_enter();
        ASSERT_EQ(commit_one(CFE_SRC_USER, "report statistics", "no").result, 0);
        cfg_pin_refresh();
        stats_init(nullptr);
    }
    void TearDown() override {
        stats_shutdown();
        cfg_pin_leave();
        scoring_shutdown();
        *cfe_bootstrap_flag() = 0;
        cfe_shutdown();
        mu_registry_teardown(hs_loader_get());
        stop_capture();
    }
};

// The "score 0 = N" lines of every summary, added up.
uint64_t summed_scores() {
    uint64_t total = 0;
    for (const Line &l : lines_with_code(2638)) {
        size_t at = l.text.find("\t\tscore 0 = ");
        // The 12 skips the searched text, two tabs and ten characters, so stoul starts at the
        // number.
        if (at != std::string::npos) total += std::stoul(l.text.substr(at + 12));
    }
    return total;
}

TEST_F(StatsReporterThreads, ScoringThreadsAccountWhileTheReporterCycles) {
    stats_transfer_ctx ctx{1, 0};
    // Runs before the threads exist, so the period without a summary holds none of their messages.
    stats_report_cycle(&ctx);  // period 1 has no summary; the rest all do
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            cfg_pin_enter();
            for (int i = 0; i < kMessages; ++i) score_one();
            cfg_pin_leave();
            done.fetch_add(1);
        });
    std::thread reporter([&] {
        cfg_pin_enter();
        // At least one cycle while the threads may still run, however fast they are.
        do {
            stats_report_cycle(&ctx);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (done.load() < kThreads);
        cfg_pin_leave();
    });
    for (std::thread &t : threads) t.join();
    reporter.join();
    // Messages accounted after the reporter's last cycle would otherwise be in no summary and the
    // sum would fall short. With the one cycle the do loop guarantees, this makes at least two
    // summaries.
    stats_report_cycle(&ctx);
    EXPECT_GT(lines_with_code(2638).size(), 1u);
    // 8 * 2000 = 16000: less means a lost message, more means one counted in two periods.
    EXPECT_EQ(summed_scores(), static_cast<uint64_t>(kThreads) * kMessages);
}

TEST_F(StatsReporterThreads, ShutdownWhileThreadsStillAccount) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            cfg_pin_enter();
            while (!stop.load()) score_one();
            cfg_pin_leave();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stats_shutdown();
    EXPECT_FALSE(stats_accounting_enabled());
    // The threads keep scoring for these 20 ms, so accounting calls that begin after the shutdown
    // are covered too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    for (std::thread &t : threads) t.join();
}

}  // namespace
