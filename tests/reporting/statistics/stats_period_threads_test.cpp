// The accounting under load: 8 scoring threads account while a reporter folds every 10 ms
// (every message and bump lands in exactly one period), and a stop while 8 threads still add.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "reporting/statistics/stats_period.h"
#include "scoring/msg_stats.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

class StatsPeriodThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/nonexistent-tarvik", '/'), 0);
        cfe_load_defaults();
    }
    void TearDown() override {
        cfe_engine_stop();
        stop_capture();
    }
};

void score_messages(int count, std::atomic<bool> *stop) {
    cfg_pin_enter();
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    for (int i = 0; (count < 0 && !stop->load()) || i < count; ++i) {
        r.size_kib = static_cast<uint32_t>(i % 2000);
        r.score = static_cast<uint32_t>(i % 128);
        r.wl_host_entry = static_cast<uint32_t>(i % 5);
        r.category = static_cast<uint32_t>(i % 3);
        stats_add_message(&r);
        stats_counter_add(24, 1);
    }
    msgstats_free(&r);
    cfg_pin_leave();
}

TEST_F(StatsPeriodThreads, EveryMessageLandsInExactlyOnePeriod) {
    stats_accounting_start();
    constexpr int kThreads = 8, kMessages = 20000;
    std::atomic<bool> done{false};
    int64_t messages = 0, bumps = 0, hosts = 0;
    auto collect = [&] {
        const stats_period *p = stats_period_read_begin();
        for (uint32_t s = 0; s < STATS_SCORES; ++s) messages += p->score_count[s];
        bumps += p->api_counters[24];
        if (p->wl_counts[1])
            for (uint32_t e = 0; e <= p->wl_max[1]; ++e) hosts += p->wl_counts[1][e];
        stats_period_read_end();
        stats_period_reset();
    };
    std::thread reporter([&] {
        while (!done.load()) {
            stats_period_fold();
            collect();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::vector<std::thread> scorers;
    for (int t = 0; t < kThreads; ++t) scorers.emplace_back(score_messages, kMessages, nullptr);
    for (std::thread &t : scorers) t.join();
    done = true;
    reporter.join();
    // Two folds: the last messages of a period may have started the next one.
    stats_period_fold();
    collect();
    stats_period_fold();
    collect();
    EXPECT_EQ(messages, int64_t{kThreads} * kMessages);
    EXPECT_EQ(bumps, int64_t{kThreads} * kMessages);
    EXPECT_EQ(hosts, int64_t{kThreads} * kMessages * 4 / 5);
    stats_accounting_stop();
}

TEST_F(StatsPeriodThreads, StopWhileThreadsStillAdd) {
    stats_accounting_start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> scorers;
    for (int t = 0; t < 8; ++t) scorers.emplace_back(score_messages, -1, &stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stats_accounting_stopping();
    stats_accounting_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Started again while they still run: the new period counts only what comes after.
    stats_accounting_start();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (std::thread &t : scorers) t.join();
    stats_period_fold();
    stats_period_fold();
    const stats_period *p = stats_period_read_begin();
    int64_t messages = 0;
    for (uint32_t s = 0; s < STATS_SCORES; ++s) messages += p->score_count[s];
    // A message and its bump are two calls: a start between them splits at most one pair per
    // thread.
    EXPECT_GT(messages, 0);
    EXPECT_LE(std::abs(messages - p->api_counters[24]), 8);
    stats_period_read_end();
    stats_accounting_stop();
}

}  // namespace
