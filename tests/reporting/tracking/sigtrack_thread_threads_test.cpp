// The tracking thread with other threads around it (run under ThreadSanitizer): appenders and
// settings that switch tracking while the thread drains, a stop in the middle of an upload,
// and a shutdown after a full run that leaves nothing behind (LeakSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "reporting/tracking/sigtrack_thread.h"
#include "tests/reporting/tracking/service_fixture.h"

namespace {

using sigtrack_test::default_settings;
using sigtrack_test::server;
using sigtrack_test::Settings;

std::atomic<int64_t> g_ms{1700000000000};

const vq_clock *fake_clock() {
    static const vq_clock clock{[] { return g_ms.load() / 1000; }, [] { return g_ms.load(); },
                                [](uint32_t ms) {
                                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                                    g_ms += ms;
                                }};
    return &clock;
}

class TrackingThreads : public sigtrack_test::ServiceTest {
  protected:
    void SetUp() override { vq_clock_install(fake_clock()); }
    void TearDown() override {
        sigtrack_stop_thread();
        ServiceTest::TearDown();
        vq_clock_install(nullptr);
    }
    void wait_tracking() {
        for (int i = 0; i < 500 && s_->tracking_switch.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(s_->tracking_switch.load(), 1u);
    }
};

// Eight threads append while the thread drains and the service switches tracking on and off
// at every settings download.
TEST_F(TrackingThreads, DrainWhileAppendingAndSwitching) {
    start({{"tracking input queue size", "50"}});
    Settings on = default_settings();
    on["interval_between_updates_seconds"] = "20";
    on["interval_between_reports_seconds"] = "20";
    on["interval_between_ipstats_reports_seconds"] = "20";
    Settings off = on;
    off["enable_sigtrack"] = "0";
    answer(on);
    ASSERT_EQ(sigtrack_start_thread(), 0);
    wait_tracking();

    std::atomic<bool> done{false};
    std::atomic<uint64_t> appended{0};
    std::vector<std::thread> appenders;
    const std::string client = "a=" + sigtrack_test::ipv4_signature(0x0A000001) + ":117";
    for (int t = 0; t < 8; ++t)
        appenders.emplace_back([&, t] {
            cfg_pin_enter();
            sigtrack_test::Message message{{"r@example.com"}, {}};
            while (!done) {
                sigtrack_test::Record r;
                r.r.score = t % 2 ? 50 : 0;
                r.hit(t % 2 != 0, "Rule", 10, "text");
                r.client(client.c_str());
                sigtrack_append_message_at(&r.r, &message, static_cast<uint64_t>(g_ms.load() / 1000));
                ++appended;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            cfg_pin_leave();
        });
    // Until the thread has asked six times (at most half a minute).
    for (int i = 0; i < 750 && stored("sigtrack/update").size() < 6; ++i) {
        answer(i % 2 ? on : off);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    done = true;
    for (std::thread &t : appenders) t.join();
    sigtrack_stop_thread();
    EXPECT_GT(appended.load(), 100u);
    EXPECT_GT(stored("sigtrack/update").size(), 3u);
    EXPECT_GT(count(2393) + count(2394), 0u);
    EXPECT_FALSE(s_->thread_started);
}

// A stop that arrives while an upload hangs waits for that upload and ends the thread before
// another pass: the clock, which only passes sleep, stands still from the hang to the join.
TEST_F(TrackingThreads, StopJoinsWithinThePass) {
    stand_in::Silent silent;
    start({{"micro-update timeout", "2"}, {"micro-update end to end timeout", "2"}});
    set("enable protected upload", "1");
    set("protected upload fallback", "0");
    set("ipstats hostname protected", "127.0.0.1");
    set("ipstats port protected", std::to_string(silent.port).c_str());
    set("ipstats path protected", "protected/sigtrack/ipstats");
    Settings settings = default_settings();
    settings["interval_between_ipstats_reports_seconds"] = "20";
    answer(settings);
    ASSERT_EQ(sigtrack_start_thread(), 0);
    wait_tracking();
    push("t=1 c=1 sm=0 a=" + sigtrack_test::ipv4_signature(0x0A000001) + ":117\n", 0, 1, 1);
    // Wait for the clock to stand still: the thread is in the upload.
    int64_t seen = g_ms.load();
    for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int64_t now = g_ms.load();
        if (now == seen) break;
        seen = now;
    }
    const auto begin = std::chrono::steady_clock::now();
    sigtrack_stop_thread();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(g_ms.load(), seen);
    EXPECT_LT(took, std::chrono::seconds(6));
    EXPECT_EQ(count(2407), 1u);
    EXPECT_EQ(counter(IPSTATS_COUNTER_FAILED), 1);
}

// A full run, then shutdown: rule files held by both configurations, a report with lines, IP
// statistics with counts, the settings list and the random queue are all released.
TEST_F(TrackingThreads, ShutdownFreesEverything) {
    start();
    stand_in::write_file(
        server()->tracking_dir() + "/files/shrink_5.hs2.z.aes",
        sigtrack_test::codec("encode " + sigtrack_test::key_hex() + " 1000", "s=p=Rule:10&e=1\n"));
    Settings settings = default_settings();
    settings["shrink_signatures_url"] = "sigtrack/files/shrink_5.hs2.z.aes";
    settings["include_random_headers"] = "1";
    settings["include_legit"] = "0";
    answer(settings);
    ASSERT_EQ(sigtrack_start_thread(), 0);
    wait_tracking();
    for (int i = 0; i < 20; ++i)
        push("t=1 c=1 sm=0 p=Rule:10 a=" + sigtrack_test::ipv4_signature(0x0A000000 + i) + ":117\n", 0, 1, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sigtrack_stop_thread();
    EXPECT_NE(s_->pending_config, nullptr);
    EXPECT_NE(s_->current_config, nullptr);
    sigtrack_shutdown();
    EXPECT_FALSE(s_->set_up.load());
    EXPECT_EQ(s_->ipstats, nullptr);
    EXPECT_EQ(s_->settings, nullptr);
    EXPECT_EQ(s_->current_config, nullptr);
    EXPECT_EQ(s_->report, nullptr);
}

}  // namespace
