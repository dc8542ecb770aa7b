// The tracking thread against the stand-in service, on the clock seam: a fake clock whose
// sleeps move it on, so periods of minutes pass in a fraction of a second.
#include "reporting/tracking/sigtrack_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/vq_clock.h"
#include "tests/reporting/tracking/service_fixture.h"

namespace {

using sigtrack_test::default_settings;
using sigtrack_test::field;
using sigtrack_test::server;
using sigtrack_test::Settings;

std::atomic<int64_t> g_ms{1700000000000};
std::atomic<uint32_t> g_longest_sleep{0};
std::atomic<bool> g_real_sleeps{false};
// While set, the thread's sleeps do not move the fake clock on (a test's steps then fall in one
// period however the threads are scheduled).
std::atomic<bool> g_clock_held{false};

int64_t fake_now() {
    return g_ms.load() / 1000;
}

const vq_clock *fake_clock() {
    static const vq_clock clock{fake_now, [] { return g_ms.load(); },
                                [](uint32_t ms) {
                                    uint32_t seen = g_longest_sleep.load();
                                    while (ms > seen && !g_longest_sleep.compare_exchange_weak(seen, ms)) {
                                    }
                                    if (g_real_sleeps)
                                        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                                    else
                                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                                    if (!g_clock_held) g_ms += ms;
                                }};
    return &clock;
}

class TrackingThread : public sigtrack_test::ServiceTest {
  protected:
    void SetUp() override {
        g_real_sleeps = false;
        g_clock_held = false;
        g_longest_sleep = 0;
        vq_clock_install(fake_clock());
    }
    void TearDown() override {
        sigtrack_stop_thread();
        ServiceTest::TearDown();
        vq_clock_install(nullptr);
    }
    // Waits (real time, up to ten seconds) until the fake clock has moved on by seconds.
    static bool advance(int64_t seconds) {
        const int64_t until = fake_now() + seconds;
        for (int i = 0; i < 2000 && fake_now() < until; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return fake_now() >= until;
    }
    // Waits until the thread has the settings and tracking on.
    void wait_settings() {
        ASSERT_EQ(wait_stored("sigtrack/update", 1).size(), 1u);
        for (int i = 0; i < 200 && s_->tracking_switch.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(s_->tracking_switch.load(), 1u);
        ASSERT_TRUE(advance(2));
    }
};

// A report period lasts the service's interval stretched by the jitter: exactly 101 s
// (the first whole second past 100) without jitter, within (90, 110] with 0.1.
TEST_F(TrackingThread, PeriodWithJitter) {
    for (const char *jitter : {"0", "0.1"}) {
        start();
        set("report upload jitter", jitter);
        Settings settings = default_settings();
        settings["interval_between_reports_seconds"] = "100";
        settings["enable_ipstats"] = "0";
        answer(settings);
        ASSERT_EQ(sigtrack_start_thread(), 0);
        wait_settings();
        push("t=1 c=1 sm=0 a=x:10\n");
        auto posts = wait_stored("sigtrack/report", 1);
        ASSERT_EQ(posts.size(), 1u) << jitter;
        const long long begin = std::stoll(field(posts[0].headers, "start_report_time"));
        const long long end = std::stoll(field(posts[0].headers, "end_report_time"));
        if (std::string(jitter) == "0") {
            EXPECT_EQ(end - begin, 101) << jitter;
        } else {
            EXPECT_GT(end - begin, 90) << jitter;
            EXPECT_LE(end - begin, 110) << jitter;
        }
        sigtrack_stop_thread();
        EXPECT_EQ(count(2420), 1u);
        ServiceTest::TearDown();
        started_ = false;
    }
}

// Before settings nothing is drained; with both keys off the thread asks for none and no sleep
// of it is longer than 100 ms, so a stop is answered at once.
TEST_F(TrackingThread, StopWithBothKeysOff) {
    start({{"enable fingerprint tracking", "0"}, {"enable ip statistics", "0"}});
    g_real_sleeps = true;
    push("t=1 a=x:10\n");
    ASSERT_EQ(sigtrack_start_thread(), 0);
    const vq_thread first = s_->thread;
    EXPECT_EQ(sigtrack_start_thread(), 0);
    EXPECT_EQ(s_->thread, first);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    const auto begin = std::chrono::steady_clock::now();
    sigtrack_stop_thread();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_LE(g_longest_sleep.load(), SIGTRACK_STOP_POLL_MS);
    EXPECT_GT(g_longest_sleep.load(), 0u);
    EXPECT_TRUE(stored("sigtrack/update").empty());
    EXPECT_EQ(queued(), 1u);
}

// Settings arrive over the protected twin; with no tracking host and no protected report or
// IP-statistics target, the thread only says so, and keeps the IP statistics.
TEST_F(TrackingThread, NoTrackingHost) {
    start();
    set("enable protected upload", "1");
    set("protected upload fallback", "0");
    set("sigtrack hostname protected", "127.0.0.1");
    set("sigtrack port protected", port_.c_str());
    set("sigtrack update path protected", "protected/sigtrack/update");
    s_->session.user = strdup("joe");
    s_->session.password = strdup("pw");
    // The key refuses an empty host; its generation stands in for a configuration without one.
    auto *generation = const_cast<cfg_table_t *>(config_);
    char *host = generation->tracking_hostname;
    generation->tracking_hostname = nullptr;
    Settings settings = default_settings();
    settings["interval_between_reports_seconds"] = "20";
    settings["interval_between_ipstats_reports_seconds"] = "20";
    answer(settings);
    ASSERT_EQ(sigtrack_start_thread(), 0);
    ASSERT_EQ(wait_stored("protected/sigtrack/update", 1).size(), 1u);
    for (int i = 0; i < 200 && s_->tracking_switch.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(advance(2));
    push("t=1 c=1 sm=0 a=" + sigtrack_test::ipv4_signature(0x0A000001) + ":117\n", 0, 1, 1);
    const bool advanced = advance(45);
    sigtrack_stop_thread();
    generation->tracking_hostname = host;
    ASSERT_TRUE(advanced);
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_DEBUG, 2001, "No valid uri for ipstats reporting"));
    // Tried once an interval (45 s: twice), not at every pass.
    size_t attempts = 0;
    for (const cfe_test::Line &l : cfe_test::lines_with_code(2001))
        attempts += l.text == "No valid uri for ipstats reporting";
    EXPECT_LE(attempts, 3u);
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_DEBUG, 2001, "No valid uri for sigtrack reporting"));
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_DEBUG, 2001, "disabling ipstats protection"));
    EXPECT_TRUE(
        cfe_test::logged(HOST_LOG_DEBUG, 2001, "disabling sigtrack protection due to misconfiguration"));
    EXPECT_EQ(s_->ipstats->tables[1].entry_count, 1u);
    EXPECT_TRUE(stored("sigtrack/ipstats").empty());
    EXPECT_TRUE(stored("sigtrack/report").empty());
    EXPECT_TRUE(stored("protected/sigtrack/ipstats").empty());
}

// The whole flow: tracking lines of scored messages are queued, the thread takes the
// settings, uploads one report part with the lines (the envelope's a=...:117 token
// included) and one IP-statistics report whose record holds the client address.
TEST_F(TrackingThread, SettingsReportAndIpStatistics) {
    start();
    set("report upload jitter", "0");
    Settings settings = default_settings();
    settings["interval_between_reports_seconds"] = "20";
    settings["interval_between_ipstats_reports_seconds"] = "20";
    settings["max_header_count_per_report"] = "1000";
    answer(settings);
    ASSERT_EQ(sigtrack_start_thread(), 0);
    wait_settings();

    const std::string client = "a=" + sigtrack_test::ipv4_signature(0xC0A80102) + ":117";
    sigtrack_test::Message message{{"one@example.com", "two@example.com"}, {}};
    std::vector<std::string> lines;
    g_clock_held = true;  // both lines in one report period
    for (int spam = 0; spam < 2; ++spam) {
        sigtrack_test::Record r;
        r.r.score = spam ? 90 : 0;
        r.hit(spam != 0, "Rule", 10, "text");
        r.client(client.c_str());
        ASSERT_EQ(sigtrack_append_message_at(&r.r, &message, static_cast<uint64_t>(fake_now())), 0);
    }
    g_clock_held = false;
    auto reports = wait_stored("sigtrack/report", 1);
    auto ipstats = wait_stored("sigtrack/ipstats", 1);
    sigtrack_stop_thread();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(ipstats.size(), 1u);
    EXPECT_EQ(stored("sigtrack/update").size(), 1u);
    const std::string decoded =
        sigtrack_test::codec("decode " + sigtrack_test::key_hex(), reports[0].payload);
    EXPECT_NE(decoded.find(" rc=2 "), std::string::npos) << decoded;
    EXPECT_NE(decoded.find(" a=Rule:10:text " + client + "\n"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find(" p=Rule:10:text " + client + "\n"), std::string::npos) << decoded;
    EXPECT_EQ(std::count(decoded.begin(), decoded.end(), '\n'), 2);
    EXPECT_EQ(field(reports[0].headers, "rules_id"), "41");
    EXPECT_EQ(sigtrack_test::codec("decode " + sigtrack_test::key_hex(), ipstats[0].payload),
              "3|c0a80102|2|1|4|2\n");
    EXPECT_EQ(field(ipstats[0].headers, "rules_id"), "41");
    EXPECT_EQ(counter(IPSTATS_COUNTER_UPLOADED), 1);
    EXPECT_EQ(counter(SIGTRACK_COUNTER_UPLOADED), 1);
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_INFO, 2408, "IP Statistics report sent (srl=1)."));
}

// A service that turns tracking off with limits of 0 is not possible (the checks refuse
// them), but an IP-statistics upload that fails is counted and loses the period.
TEST_F(TrackingThread, FailedIpstatsUploadCounted) {
    start();
    set("report upload jitter", "0");
    server()->answer("sigtrack/ipstats", "1");
    Settings settings = default_settings();
    settings["interval_between_ipstats_reports_seconds"] = "20";
    answer(settings);
    ASSERT_EQ(sigtrack_start_thread(), 0);
    wait_settings();
    push("t=1 c=1 sm=0 a=" + sigtrack_test::ipv4_signature(0x0A000001) + ":117\n", 0, 1, 1);
    ASSERT_EQ(wait_stored("sigtrack/ipstats", 1).size(), 1u);
    ASSERT_TRUE(advance(1));
    sigtrack_stop_thread();
    EXPECT_EQ(counter(IPSTATS_COUNTER_FAILED), 1);
    EXPECT_EQ(counter(IPSTATS_COUNTER_UPLOADED), 0);
    EXPECT_TRUE(cfe_test::logged(HOST_LOG_ERR, 2407,
                                 "Failed to upload ipstats report: ipstats server returned error: 1"));
    EXPECT_EQ(s_->ipstats->tables[1].entry_count, 0u);
}

// A settings interval of 0: the settings come at each period end, and a reset in them makes a
// report of its own, which the period's new report replaces (nothing is left behind).
TEST_F(TrackingThread, SettingsAtEachPeriodEnd) {
    start();
    set("report upload jitter", "0");
    Settings settings = default_settings();
    settings["interval_between_updates_seconds"] = "0";
    settings["interval_between_reports_seconds"] = "20";
    settings["reset_now"] = "1";
    answer(settings);
    ASSERT_EQ(sigtrack_start_thread(), 0);
    wait_settings();
    ASSERT_TRUE(advance(70));
    sigtrack_stop_thread();
    EXPECT_GE(stored("sigtrack/update").size(), 3u);
    EXPECT_NE(s_->report, nullptr);
}

// A period without a line neither uploads nor restarts: the first line after it goes out at
// the next pass, not a whole interval later.
TEST_F(TrackingThread, EmptyPeriodIsNotRestarted) {
    start();
    set("report upload jitter", "0");
    Settings settings = default_settings();
    settings["interval_between_reports_seconds"] = "20";
    settings["enable_ipstats"] = "0";
    answer(settings);
    ASSERT_EQ(sigtrack_start_thread(), 0);
    wait_settings();
    ASSERT_TRUE(advance(50));
    EXPECT_TRUE(stored("sigtrack/report").empty());
    const int64_t pushed = fake_now();
    push("t=1 c=1 sm=0 a=x:10\n");
    auto posts = wait_stored("sigtrack/report", 1);
    sigtrack_stop_thread();
    ASSERT_EQ(posts.size(), 1u);
    const long long end = std::stoll(sigtrack_test::field(posts[0].headers, "end_report_time"));
    EXPECT_LE(end - pushed, 2);
}

TEST(TrackingThreadStart, NotSetUp) {
    EXPECT_EQ(sigtrack_start_thread(), 1);
    sigtrack_stop_thread();
}

}  // namespace
