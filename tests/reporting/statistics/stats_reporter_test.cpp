// The statistics reporter against the stand-in statistics service: report cycles, the
// upload and its refusals, version notifications, the auto-configuration listener, and the
// thread's initial and final reports.
#include "reporting/statistics/stats_reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "host/host_boot.h"
#include "include/tarvik.h"
#include "net/http_result.h"
#include "reporting/statistics/stats_period.h"
#include "scoring/bootstrap.h"
#include "scoring/msg_stats.h"
#include "tests/config/cfe_support.h"
#include "tests/net/stand_in.h"
#include "updates/download_state.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

using namespace cfe_test;

namespace {

constexpr char kKeyHex[] = "3f1e5a7c9b2d4f6e8a0c1e3f5a7b9c1d3e5f7a9b1c3d5e7f9a1b3c5d7e9f1a2b";

stand_in::Server *g_server = nullptr;
bool g_available = false;

// Returns a text even on failure, since gtest's fatal assertions need a void function: a short
// marker or an empty string, which then fails the caller's checks.
std::string decode(const std::string &outer) {
    char path[] = "/tmp/stats_reporter_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "<no file>";
    close(fd);
    std::ofstream(path, std::ios::binary) << outer;
    std::string cmd = std::string("python3 '") + TARVIK_TEST_DATA_DIR +
                      "/reporting/statistics/data/stats_decode.py' " + kKeyHex + " < '" + path + "'";
    FILE *pipe = popen(cmd.c_str(), "r");
    std::string decoded;
    if (pipe) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) decoded.append(buf, n);
        pclose(pipe);
    }
    std::remove(path);
    return decoded;
}

// The newline put in front lets the first line match like the others. A line must also end in one,
// so an unfinished last line is not found.
bool has_line(const std::string &text, const std::string &line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

void score_one() {
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    r.size_kib = 1;
    stats_add_message(&r);
    msgstats_free(&r);
}

class StatsReporter : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_server = new stand_in::Server;
        g_available = g_server->start();
    }
    static void TearDownTestSuite() {
        g_server->stop();
        delete g_server;
        g_server = nullptr;
    }
    void SetUp() override {
        // The skip returns with booted_ still false, and TearDown, which gtest runs all the same,
        // then leaves the library alone.
        if (!g_available) GTEST_SKIP() << stand_in::skip_text();
        g_server->clear_stats_posts();
        g_server->reset_stats_answer();
        dir_ = g_server->dir + "/etc-stats";
        mkdir(dir_.c_str(), 0755);
        stand_in::write_file(dir_ + "/tarvik.keys", std::string("statistics report = ") + kKeyHex + "\n");
        // The port is known only once the server runs, so the file is written here. SSL is off
        // because this port is the server's plain one.
        stand_in::write_file(
            dir_ + "/tarvik.cfg",
            "micro-update hostname = 127.0.0.1\nmicro-update port = " + std::to_string(g_server->plain) +
                "\nreport statistics = yes\nenable ssl = no\ninitial report window = 0\n"
                "customer id = stats@example.com\nprotected upload fallback = 0\n"
                "tarvik max log level = debug:debug\n");
        capture_logs();
        const char *keys[] = {"vqae version", "application name"};
        const char *values[] = {"9.1.0", "mailhost"};
        ASSERT_EQ(VQ_Tarv_bootstrap_initialization(dir_.c_str(), keys, values, 2), 0);
        cfg_pin_enter();
        booted_ = true;
    }
    void TearDown() override {
        if (!booted_) return;
        // Comes first, so background reporting has stopped before the configuration goes. Two
        // tests have already called it by then, so a second call must do no harm.
        stats_shutdown();
        cfg_pin_leave();
        scoring_shutdown();
        *cfe_bootstrap_flag() = 0;
        cfe_shutdown();
        mu_registry_teardown(hs_loader_get());
        stop_capture();
    }
    static void set(const char *key, const char *value, uint32_t source = CFE_SRC_OVERRIDE) {
        Outcome o = commit_one(source, key, value);
        ASSERT_EQ(o.result, 0) << key << ": " << o.reason;
        cfg_pin_refresh();
    }
    // Waits up to five seconds for count posts.
    static std::vector<std::string> posts(size_t count) {
        std::vector<std::string> out;
        // Running out of time is no failure here: the shorter list is returned and the callers
        // check its size. count is a minimum, so more posts may come back.
        for (int i = 0; i < 100; ++i) {
            out = g_server->stats_posts();
            if (out.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return out;
    }
    std::string dir_;
    bool booted_ = false;
};

TEST_F(StatsReporter, CyclesUploadNumberedReportsAndNotifyOldVersions) {
    set("version notify", "v=3058&a=.&f=STATS&m=old %s %d");
    stats_init(dir_.c_str());
    stats_transfer_ctx ctx{1, 0};
    score_one();
    clear_logs();
    stats_report_cycle(&ctx);
    score_one();
    score_one();
    stats_report_cycle(&ctx);
    std::vector<std::string> got = posts(2);
    ASSERT_EQ(got.size(), 2u);
    std::string first = decode(got[0]), second = decode(got[1]);
    EXPECT_EQ(first.rfind("vqae version=", 0), 0u) << first;
    EXPECT_TRUE(has_line(first, "report serial=1")) << first;
    EXPECT_TRUE(has_line(second, "report serial=2")) << second;
    EXPECT_TRUE(has_line(first, "application name=mailhost")) << first;
    EXPECT_EQ(g_server->lines_for("/vqstats/").size(), 2u);
    // The rule's "%d" is no format: its "%" is a blank; once per cycle.
    std::string version = version_manifest() + strlen("VQRL FullVersion ");
    std::vector<Line> notes = lines_with_code(2087);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].level, HOST_LOG_ERR);
    EXPECT_EQ(notes[0].facility, "STATS");
    EXPECT_EQ(notes[0].text, "old " + version + "  d");
    // Only the second cycle had an earlier period behind it.
    EXPECT_EQ(lines_with_code(2638).size(), 1u);
}

TEST_F(StatsReporter, AnAnswerWithoutThanksIsNotReceivedAndNotSentAgain) {
    stats_init(dir_.c_str());
    g_server->set_stats_answer("busy");
    stats_transfer_ctx ctx{1, 0};
    clear_logs();
    stats_report_cycle(&ctx);
    EXPECT_TRUE(
        logged(HOST_LOG_ERR, 2086, "Stats were not received correctly by Velquin. Check configuration."));
    EXPECT_EQ(posts(1).size(), 1u);
    // Leaves time for a second attempt to arrive, then checks that there was none.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(g_server->stats_posts().size(), 1u);
}

TEST_F(StatsReporter, UploadTargetsAndRefusals) {
    stats_init(dir_.c_str());
    char error[256] = "";
    download_step_status status{.error_text = error, .error_size = sizeof error};
    bool not_received = false;
    // Protected: the service's Digest challenge is answered with the session's credentials.
    set("stats hostname protected", "127.0.0.1");
    set("stats port protected", std::to_string(g_server->plain).c_str());
    set("stats path protected", "protected/vqstats");
    // The last argument picks the protected target with name and password; the calls with false go
    // to the plain one.
    EXPECT_EQ(stats_upload("report=x", nullptr, "joe", "pw", &status, &not_received, true), HTTP_SENT)
        << error;
    EXPECT_FALSE(not_received);
    // The challenge (401) is logged first; the answered request's line may follow a little later.
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
        lines = g_server->lines_for(std::string(stand_in::Server::STATS_PROTECTED_PATH) + "/");
        if (!lines.empty() && lines.back().find(" 200 ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" 200 "), std::string::npos) << lines.back();
    // The log escapes the quotes inside the header, so the text looked for holds backslashes.
    EXPECT_NE(lines.back().find("\"Digest username=\\\"joe\\\""), std::string::npos) << lines.back();
    EXPECT_EQ(posts(1).at(0), "report=x");
    // Wrong credentials are refused, not retried.
    status.retry = 1;
    EXPECT_EQ(stats_upload("report=y", nullptr, "joe", "bad", &status, &not_received, true), HTTP_REFUSED);
    EXPECT_EQ(status.retry, 0);
    // An unreachable service fails with its reason and may be retried.
    set("micro-update port", std::to_string(stand_in::free_port()).c_str(), CFE_SRC_USER);
    // retry is 0 from the refusal, so the 1 afterwards was set by this call; the null report then
    // has to clear it again.
    EXPECT_EQ(stats_upload("report=z", nullptr, nullptr, nullptr, &status, &not_received, false),
              HTTP_FAILED);
    EXPECT_EQ(status.retry, 1);
    EXPECT_STRNE(error, "");
    // A null report is refused at once.
    EXPECT_EQ(stats_upload(nullptr, nullptr, nullptr, nullptr, &status, &not_received, false), HTTP_FAILED);
    EXPECT_EQ(status.retry, 0);
}

TEST_F(StatsReporter, BeforeTheLoaderIsUpTheBudgetBoundsTheUpload) {
    stats_init(dir_.c_str());
    stand_in::Silent silent;
    set("micro-update port", std::to_string(silent.port).c_str(), CFE_SRC_USER);
    char error[256] = "";
    download_step_status status{.error_text = error, .error_size = sizeof error};
    bool not_received = false;
    // The 0 says that the loader is not up yet and the 1 is the budget. The peer gives no answer,
    // so only that budget can end the upload; the limit of 4 seconds leaves room for a slow
    // machine.
    stats_transfer_ctx early{0, 1};
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(stats_upload("report=x", &early, nullptr, nullptr, &status, &not_received, false),
              HTTP_TIMED_OUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(StatsReporter, AutoConfigurationListener) {
    char error[128] = "";
    const char text[] = "stats report interval = 30\n";
    // An incremental update is refused with 1 and a reason; the same text sent as a full one is
    // applied under the auto-configuration source.
    EXPECT_EQ(stats_acf_apply(nullptr, "acf", 1, text, strlen(text), error, sizeof error), 1);
    EXPECT_STREQ(error, "Incremental updates not supported");
    EXPECT_EQ(stats_acf_apply(nullptr, "acf", 0, text, strlen(text), error, sizeof error), 0);
    EXPECT_EQ(current_text("stats report interval"), "30");
    EXPECT_EQ(current_source("stats report interval"), CFE_SRC_ACF);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "New auto-configuration stats report interval = 30\n"));
}

TEST_F(StatsReporter, ThreadSendsAnInitialAndAFinalReport) {
    stats_init(dir_.c_str());
    EXPECT_TRUE(lines_with_code(2126).empty());
    EXPECT_TRUE(
        any_log_contains("Statistics initialized. Current settings:\n\tWill collect statistics every"));
    score_one();
    stats_transfer_ctx handed{1, 30};
    // The thread sends nothing until it has a loader context; handing one over releases the
    // initial report.
    stats_set_loader_context(&handed);
    // The wait keeps the periods apart: without it the next two messages could join the first
    // report, or the shutdown could overtake it.
    ASSERT_EQ(posts(1).size(), 1u);
    score_one();
    score_one();
    // Shutdown itself sends what was added since, as serial 2.
    stats_shutdown();
    std::vector<std::string> got = posts(2);
    ASSERT_EQ(got.size(), 2u);
    std::string initial = decode(got[0]), final = decode(got[1]);
    EXPECT_TRUE(has_line(initial, "report serial=1")) << initial;
    EXPECT_TRUE(has_line(final, "report serial=2")) << final;
    EXPECT_TRUE(has_line(final, "clean shutdown=1")) << final;
    EXPECT_TRUE(logged(HOST_LOG_INFO, 2127, "Shutting down, stopping background stats reporting."));
    EXPECT_FALSE(stats_accounting_enabled());
}

TEST_F(StatsReporter, ShutdownBeforeTheLoaderContextSendsNothing) {
    stats_init(dir_.c_str());
    score_one();
    // Gives the thread time to reach its wait; the longer pause after the shutdown gives an
    // unwanted post time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stats_shutdown();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(g_server->stats_posts().empty());
    EXPECT_TRUE(any_log_contains("Stats thread signalled. Exiting background loop."));
}

TEST(StatsReporterSleep, PassLengths) {
    struct Case {
        double interval, jitter, r;
        uint32_t low, high;
    };
    // The length is the interval times 1 + jitter * (2r - 1), at least one second: 3600 with 0.1
    // gives 3600 * 0.9 = 3240 for r = 0, 3600 for 0.5 and just under 3960 as r nears 1. With
    // jitter 2 and r = 0, 60 * -1 is negative and becomes 1.
    const Case cases[] = {
        {3600, 0.1, 0.0, 3239, 3240},       // the shortest: the single-precision jitter may cut a second
        {3600, 0.1, 0.999999, 3959, 3960},  // the longest
        {3600, 0.1, 0.5, 3600, 3600},
        {3600, 0, 0.3, 3600, 3600},
        {60, 2.0, 0.0, 1, 1},  // a negative length becomes one second
        {0, 0.1, 0.5, 1, 1},
    };
    for (const Case &c : cases) {
        uint32_t n = stats_sleep_seconds(c.interval, stats_sleep_factor(c.jitter, c.r));
        EXPECT_GE(n, c.low) << c.interval << " " << c.jitter << " " << c.r;
        EXPECT_LE(n, c.high) << c.interval << " " << c.jitter << " " << c.r;
    }
}

}  // namespace
