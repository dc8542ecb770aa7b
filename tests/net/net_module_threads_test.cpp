// The shared generator drawn from 8 threads: every draw is one step of the one sequence.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "net/net_module.h"

namespace {

// Replays the module's starting state through erand48 on one thread and compares those values with
// what the threads drew, both lists sorted because the interleaving is unknown.
TEST(NetModuleThreads, EightThreadsShareOneSequence) {
    net_module *m = net_subsystem_start(nullptr);
    unsigned short state[3] = {m->random[0], m->random[1], m->random[2]};
    constexpr int kThreads = 8, kDraws = 5000;
    std::vector<std::vector<double>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] {
            // Each thread appends only to its own vector and the outer one keeps its size, so no
            // lock is needed.
            for (int i = 0; i < kDraws; ++i) drawn[t].push_back(net_random());
        });
    for (std::thread &t : threads) t.join();
    std::vector<double> all, want;
    for (const auto &d : drawn) all.insert(all.end(), d.begin(), d.end());
    for (int i = 0; i < kThreads * kDraws; ++i) want.push_back(erand48(state));
    std::sort(all.begin(), all.end());
    std::sort(want.begin(), want.end());
    // A step repeated or skipped among the 40,000 draws would make the sorted lists differ.
    EXPECT_EQ(all, want);
    net_subsystem_stop();
}

}  // namespace
