// The statistics log ring under 8 threads that log warnings while another drains it: every
// drained line is whole, no line is drained twice and none is lost beyond what the ring drops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/cfe_engine.h"
#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "reporting/statistics/stats_log_ring.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

TEST(LogRingThreads, AddWhileDraining) {
    capture_logs();
    ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/nonexistent-tarvik", '/'), 0);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "max stats log messages", "100000").result, CFE_OK);
    stats_log_ring_init();
    constexpr int kThreads = 8, kLines = 1000;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            cfg_pin_enter();
            for (int i = 0; i < kLines; ++i)
                stats_log_ring_add(vq_strdup(("w" + std::to_string(t) + " " + std::to_string(i)).c_str()));
            cfg_pin_leave();
        });
    std::string all;
    std::thread drainer([&] {
        while (!done.load()) {
            vq_strbuilder *b = vq_strbuilder_new(nullptr, 0);
            EXPECT_TRUE(stats_log_ring_drain(b));
            all.append(b->data, b->len);
            vq_strbuilder_free(b);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (std::thread &w : writers) w.join();
    done = true;
    drainer.join();
    vq_strbuilder *b = vq_strbuilder_new(nullptr, 0);
    stats_log_ring_drain(b);
    all.append(b->data, b->len);
    vq_strbuilder_free(b);
    std::set<std::string> seen;
    size_t lines = 0;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(seen.insert(all.substr(at, end - at)).second);
        ++lines;
        at = end + 1;
    }
    // The ring never fills here, so every line arrives exactly once.
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
    stats_log_ring_free();
    cfe_engine_stop();
    stop_capture();
}

}  // namespace
