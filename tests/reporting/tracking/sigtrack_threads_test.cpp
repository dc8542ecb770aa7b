// Eight scoring threads append tracking lines while one thread drains the queue, as the
// tracking thread will, and another flips the switches under the input lock. Every line taken
// out is whole and belongs to the switch values of its start.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reporting/tracking/sigtrack.h"
#include "tests/reporting/tracking/sigtrack_support.h"

using namespace sigtrack_test;

namespace {

constexpr int kProducers = 8;
constexpr int kLinesEach = 3000;

TEST(TrackingThreads, ProducersAndOneConsumer) {
    // The queue setting of 50 is far below the 8 * 3000 = 24000 appends, so the test doesn't
    // expect every line to come out: the checks at the end only bound the taken lines by the
    // appended ones.
    start({{"enable fingerprint tracking", "yes"}, {"tracking input queue size", "50"}});
    sigtrack_set_switches(1, 1);
    // Each producer lowers this as its last act, after its final append. Both the flipper and the
    // draining loop run until it reaches 0.
    std::atomic<int> running{kProducers};
    std::atomic<uint64_t> appended{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, &running, &appended] {
            cfg_pin_enter();
            Record record;
            // The category carries the producer's number, so the consumer can rebuild the expected
            // text from the item alone: producer 3 must give category 3 and " sm=0 p=T3:10:text
            // a=IP:17\n". A line mixed from two producers fails the match.
            record.r.category = static_cast<uint32_t>(p);
            record.hit(true, ("T" + std::to_string(p)).c_str(), 10, "text");
            record.hit(false, "IP", 17);
            for (int i = 0; i < kLinesEach; ++i) {
                EXPECT_EQ(sigtrack_append_message_at(&record.r, nullptr, static_cast<uint64_t>(i)), 0);
                // Relaxed order is enough, because the total is read only after the producers are
                // joined.
                appended.fetch_add(1, std::memory_order_relaxed);
            }
            cfg_pin_leave();
            running.fetch_sub(1);
        });
    }
    std::thread flipper([&running] {
        uint32_t n = 0;
        while (running.load() > 0) {
            // Runs on, on, off in turn. The second switch stays 1, so lines with only the IP part
            // are also valid.
            sigtrack_set_switches(n % 3 != 2, 1);
            ++n;
            std::this_thread::yield();
        }
        sigtrack_set_switches(1, 1);
    });
    uint64_t taken = 0, tracking_lines = 0, ip_only_lines = 0;
    bool bad = false;
    // Runs on the test's own thread only, so its counters need no atomics. A null item ends the
    // pass.
    auto take_all = [&] {
        for (;;) {
            sigtrack_item *item = nullptr;
            if (sigtrack_take_line(&item) != 0) bad = true;
            if (!item) return;
            ++taken;
            const std::string line = item->text;
            const std::string own = " sm=0 p=T" + std::to_string(item->category) + ":10:text a=IP:17\n";
            const std::string ip_only = " sm=0 a=IP:17\n";
            auto ends_with = [&line](const std::string &tail) {
                return line.size() > tail.size() &&
                       line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
            };
            if (line.rfind("t=", 0) != 0)
                bad = true;
            else if (ends_with(own))
                ++tracking_lines;
            else if (ends_with(ip_only))
                ++ip_only_lines;
            else
                bad = true;
            sigtrack_item_free(item);
        }
    };
    while (running.load() > 0) {
        take_all();
        std::this_thread::yield();
    }
    for (std::thread &t : producers) t.join();
    flipper.join();
    // Picks up lines appended between the loop's last pass and the end of the producers.
    take_all();
    EXPECT_FALSE(bad);
    EXPECT_EQ(appended.load(), static_cast<uint64_t>(kProducers) * kLinesEach);
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(taken, tracking_lines + ip_only_lines);
    EXPECT_LE(taken, appended.load());
    stop();
}

}  // namespace
