// Eight threads score 10,000 empty messages through the road: states are reused, so the pool
// makes at most one per thread, and every record comes back complete.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "include/tarvik.h"
#include "scoring/bootstrap.h"
#include "scoring/road.h"
#include "scoring/thread_state.h"

namespace {

TEST(RoadThreads, EightThreadsMakeAtMostEightStates) {
    ASSERT_EQ(VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0), 0);
    constexpr int kThreads = 8, kMessages = 10000;
    std::atomic<int> next{0}, complete{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            cfg_pin_enter();
            while (next.fetch_add(1) < kMessages) {
                VQ_Tarv_MsgStats r;
                msgstats_init(&r, nullptr, 0, nullptr);
                r.mode = MSGSTATS_MODE_MESSAGE;
                analyse_message(nullptr, nullptr, nullptr, &r, 1);
                if (r.complete) complete.fetch_add(1);
                msgstats_free(&r);
            }
            cfg_pin_leave();
        });
    for (auto &t : threads) t.join();
    size_t states = thread_state_pool_size(thread_state_pool_global());
    EXPECT_GE(states, 1u);
    EXPECT_LE(states, 8u);
    EXPECT_EQ(complete.load(), kMessages);
    scoring_shutdown();
    *cfe_bootstrap_flag() = 0;
    cfe_shutdown();
}

}  // namespace
