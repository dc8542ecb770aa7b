// Log core under concurrency: pinned and unpinned threads log at once while the callback comes
// and goes and the host boots another table layout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "host/host_boot.h"
#include "host/host_log.h"
#include "tests/host/fake_host.h"
#include "tests/host/log_stand_ins.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 4000;

TEST(HostLogThreads, ConcurrentLinesAreEachDeliveredOnce) {
    stand_in::install();
    host_sdi_v14_t v14 = fake_host::table_v14();
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &v14), 14);
    fake_host::reset();
    stand_in::ring_reset();

    std::atomic<bool> go{false};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go, &running] {
            while (!go.load()) std::this_thread::yield();
            // Even threads hold a table with "warning"; odd ones hold none.
            std::unique_ptr<stand_in::Pin> pin;
            if (t % 2 == 0) pin = std::make_unique<stand_in::Pin>(4, 4);
            // Short enough that the "(T<n>)" token still lies in the first 16 characters.
            std::string id = "<" + std::to_string(t) + "@x>";
            stand_in::Record record{id.c_str()};
            for (int i = 0; i < kLinesPerThread; ++i)
                log_message_ctx(i % 8, nullptr, i, stand_in::as_message(record), "(T%d) line %d", t, i);
            running.fetch_sub(1);
        });
    }
    go.store(true);
    // Meanwhile the host boots version 13 once, and the callback comes and goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    host_sdi_v13_t v13 = fake_host::table_v13();
    EXPECT_EQ(TARVIK_BOOT_SDI(13, &v13), 13);
    int flips = 0;
    while (running.load() > 0) {
        TARVIK_BOOT_LOGCB_WCODE((flips++ % 2) ? nullptr : fake_host::log_callback);
        std::this_thread::yield();
    }
    for (auto &th : threads) th.join();
    TARVIK_BOOT_LOGCB_WCODE(nullptr);

    // Pinned threads: levels 0 to 4 of every 8 reach host and ring; unpinned: all reach the host.
    const size_t pinned_host = kLinesPerThread / 8 * 5;
    const size_t expected_host = (kThreads / 2) * pinned_host + (kThreads / 2) * kLinesPerThread;
    auto lines = fake_host::lines();
    EXPECT_EQ(lines.size(), expected_host);
    EXPECT_EQ(stand_in::ring_lines().size(), (kThreads / 2) * pinned_host);
    std::set<int> routes;
    for (const auto &line : lines) {
        routes.insert(line.route);
        ASSERT_TRUE(line.facility.has_value());
        ASSERT_EQ(line.facility->front(), 'T');
        ASSERT_EQ(line.text.rfind("line ", 0), 0u) << line.text;
        if (line.route == 0) {
            ASSERT_EQ("line " + std::to_string(line.code), line.text);
        }
    }
    for (int route : routes) EXPECT_TRUE(route == 0 || route == 13 || route == 14) << route;
    EXPECT_TRUE(fake_host::calls().empty());
    host_log_set_hooks(nullptr);
}

}  // namespace
