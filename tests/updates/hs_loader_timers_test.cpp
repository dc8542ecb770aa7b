// The loader thread's pieces: the pass and Retry-After sleeps as one table, the stop of the
// thread, the configuration lines, the end of the quickstart set and the logged complete-cache
// write.
#include "updates/hs_loader_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "net/net_module.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_update.h"
#include "tests/config/cfe_support.h"
#include "updates/hs_loader.h"
#include "updates/hs_loader_mu.h"
#include "updates/mu_source.h"

using namespace cfe_test;

namespace {

// Exercises the parts of the loader thread one at a time, without running the thread. The sleep
// functions are pure and take the random number as an argument, so they are checked by value. The
// other tests share a fixture that starts the configuration on a temporary directory and works on
// the one loader from hs_loader_get(), so flags set there have to be undone. Sources are added
// first and then made visible to the loader by mu_registry_snapshot(); results are read from
// loader fields, captured log lines and files.
TEST(HsLoaderTimers, PassAndRetrySleeps) {
    struct Case {
        uint32_t interval;
        float jitter;
        double r;
        uint32_t sleep;
    } cases[] = {
        {60, 0.1f, 0.0, 54},    {60, 0.1f, 0.25, 57}, {60, 0.1f, 0.5, 60},  {60, 0.1f, 0.9999, 65},
        {60, 0.0f, 0.0, 60},    {60, 0.0f, 0.9, 60},  {1, 0.5f, 0.0, 1},    {10, 2.0f, 0.0, 1},
        {3600, 0.1f, 0.75, 3780},
    };
    // The expected values fit interval * (1 + jitter * (2r - 1)) with the fraction dropped and a
    // floor of 1. For 60, 0.1 and 0.9999 that is 65.9988, so 65; for 10, 2.0 and 0 it is -10, so
    // 1.
    for (const Case &c : cases)
        EXPECT_EQ(hs_loader_pass_sleep(c.interval, c.jitter, c.r), c.sleep) << c.interval << " " << c.jitter << " " << c.r;
    // The upper bounds are the limits as r nears 1, fraction dropped: just under 66, 150 and 375.
    // The retry sleep spreads a quarter to each side, so 120 gives 90 to 149.
    for (double r = 0; r < 1; r += 0.01) {
        uint32_t s = hs_loader_pass_sleep(60, 0.1f, r);
        EXPECT_GE(s, 54u);
        EXPECT_LE(s, 65u);
        uint32_t retry = hs_loader_retry_sleep(120, r);
        EXPECT_GE(retry, 90u);
        EXPECT_LE(retry, 149u);
        uint32_t fallback = hs_loader_retry_sleep(300, r);
        EXPECT_GE(fallback, 225u);
        EXPECT_LE(fallback, 374u);
    }
    EXPECT_EQ(hs_loader_retry_sleep(120, 0.0), 90u);
    EXPECT_EQ(hs_loader_retry_sleep(120, 0.5), 120u);
    EXPECT_EQ(hs_loader_retry_sleep(300, 0.0), 225u);
    // A zero delay stays zero; the floor of 1 belongs to the pass sleep.
    EXPECT_EQ(hs_loader_retry_sleep(0, 0.3), 0u);
}

class HsLoaderPieces : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvik-hlt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        capture_logs();
        ASSERT_EQ(deploy_keys_load(dir_.c_str()), 0);
        ASSERT_EQ(cfe_init(dir_.c_str()), 0);
        cfe_load_defaults();
        // The pin is held for the whole test because the fixture and the tests read and change
        // cfg_current() directly; TearDown leaves it after the last such access.
        cfg_pin_enter();
        ASSERT_NE(cfg_current(), nullptr);
        saved_cache_ = cfg_current()->mu_cache_path;
        // The configuration now points into dir_, so dir_ must not change during a test, and
        // TearDown restores the saved pointer before cfe_shutdown().
        cfg_current()->mu_cache_path = dir_.data();
        hs_loader_make_locks();
        loader_ = hs_loader_get();
        // Start-up has logged by now; dropping those lines lets the tests count exact numbers of
        // lines per code.
        clear_logs();
    }
    void TearDown() override {
        mu_registry_teardown(loader_);
        // The loader is shared by all the tests here, so a stop or quickstart flag left set would
        // leak into the next one.
        loader_->stop = 0;
        loader_->quickstart_in_use = 0;
        cfg_current()->mu_cache_path = saved_cache_;
        cfg_pin_leave();
        cfe_shutdown();
        stop_capture();
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    std::string dir_;
    char *saved_cache_ = nullptr;
    hs_loader *loader_ = nullptr;
};

// The first call comes before the snapshot and the network start and must leave stop at 0. The
// second finds both in place, sets stop and passes the request on to the network module.
TEST_F(HsLoaderPieces, StopThreadOnlyWhileInitialisedAndOnce) {
    hs_loader_stop_thread();
    EXPECT_EQ(loader_->stop, 0);
    mu_registry_snapshot(loader_);
    net_module *net = net_subsystem_start(dir_.c_str());
    ASSERT_NE(net, nullptr);
    loader_->net = net;
    hs_loader_stop_thread();
    EXPECT_EQ(loader_->stop, 1);
    EXPECT_TRUE(net_stop_requested(net));
    // Detach the module before it is stopped, so the shared loader keeps no pointer to it.
    loader_->net = nullptr;
    net_subsystem_stop();
}

TEST_F(HsLoaderPieces, ConfigurationLinesAndSourcesNotUpdatedYet) {
    mu_add_source("alpha", "a", "a", MU_KIND_OTHER, nullptr, nullptr, nullptr);
    mu_add_source("beta", "b", "b", MU_KIND_OTHER, nullptr, nullptr, nullptr);
    mu_registry_snapshot(loader_);
    // A nonzero major serial counts as updated, so of the two sources alpha alone is reported as
    // waiting.
    mu_source_find("beta")->major_serial = 5;
    char etc[] = "/etc/tarvik";
    loader_->config_dir = etc;
    loader_->first_run = false;
    hs_loader_log_configuration(loader_);
    auto lines = lines_with_code(2163);
    ASSERT_EQ(lines.size(), 1u);
    const std::string &t = lines[0].text;
    EXPECT_EQ(t.rfind("Micro-update configuration:\n\tetc directory: /etc/tarvik\n\tpath separator: /\n", 0), 0u) << t;
    EXPECT_NE(t.find("\tmicro-update cache path: " + dir_ + "\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\twill download micro-updates from the network in addition to files present on disk\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("\twill not download micro-updates before completing init\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\tmicro-update signature type: sp_sender_rep.4\n\tmicro-update host: "), std::string::npos) << t;
    auto waiting = lines_with_code(2171);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].text.rfind("Have not updated alpha yet--pinnix will be affected", 0), 0u);
    // The first run says nothing about sources not updated yet.
    clear_logs();
    loader_->first_run = true;
    hs_loader_log_configuration(loader_);
    EXPECT_TRUE(lines_with_code(2171).empty());
    // config_dir points at the local array etc, which ends with this test.
    loader_->config_dir = nullptr;
}

TEST_F(HsLoaderPieces, QuickstartEndsOnceSignaturesIsCurrent) {
    mu_add_source("signatures", "sp_sender_rep.4", "hs2.z.aes", MU_KIND_SIGNATURE, nullptr, nullptr, nullptr);
    mu_registry_snapshot(loader_);
    mu_source *s = mu_source_find("signatures");
    loader_->quickstart_in_use = 1;
    // Micro-updates on: caught up is what counts.
    s->major_serial = 8123;
    hs_loader_check_quickstart_done(loader_);
    EXPECT_EQ(loader_->quickstart_in_use, 1);
    s->caught_up = 1;
    hs_loader_check_quickstart_done(loader_);
    EXPECT_EQ(loader_->quickstart_in_use, 0);
    EXPECT_EQ(lines_with_code(2213).size(), 1u);
    // Micro-updates off: any major serial.
    cfg_current()->enable_micro_updates = 0;
    // caught_up is cleared so that the serial 8123 is the sole reason left for ending quickstart.
    s->caught_up = 0;
    loader_->quickstart_in_use = 1;
    hs_loader_check_quickstart_done(loader_);
    EXPECT_EQ(loader_->quickstart_in_use, 0);
    cfg_current()->enable_micro_updates = 1;
}

TEST_F(HsLoaderPieces, CompleteCacheWriteIsLogged) {
    mu_source s{};
    char ext[] = "hs2.z.aes";
    s.extension = ext;
    // The minor serial names both files: 8125.hs2.z.aes and 8125.cksum.txt.
    s.minor_serial = 8125;
    EXPECT_TRUE(hs_loader_write_complete_cache(&s));
    auto ok = lines_with_code(2950);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].text.rfind("Successful complete cache write (serial 8125) took ", 0), 0u) << ok[0].text;
    struct stat st;
    EXPECT_EQ(stat((dir_ + "/8125.hs2.z.aes").c_str(), &st), 0);
    EXPECT_EQ(stat((dir_ + "/8125.cksum.txt").c_str(), &st), 0);

    // A directory under the temporary file's name makes opening it for writing fail, even for
    // root.
    ASSERT_EQ(mkdir((dir_ + "/8126.hs2.z.aes.tmp").c_str(), 0700), 0);
    s.minor_serial = 8126;
    EXPECT_FALSE(hs_loader_write_complete_cache(&s));
    auto failed = lines_with_code(2947);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text.rfind("Failed complete cache write (complete_cache_handler_init: failed to open complete_cache "
                                   "file: ",
                                   0),
              0u)
        << failed[0].text;
    // A failed data write must not leave a checksum file for a serial that has no data.
    EXPECT_NE(stat((dir_ + "/8126.cksum.txt").c_str(), &st), 0);
}

}  // namespace
