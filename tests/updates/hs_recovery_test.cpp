// Crash recovery as one table on the test clock: the safe-set bootstrap, the marking after a
// crash and after a clean restart, the rules of loading from disk and of the network update,
// and leaving recovery.
#include "updates/hs_recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net/net_module.h"
#include "tests/updates/hs_cache_support.h"

using namespace cfe_test;
using namespace hs_test;

namespace {

// Drives crash recovery through the safe and unsafe serial sets on disk and two timers in each
// source. A crash marks a source by setting its recovery timer and listing its newest file as
// unsafe; loading from disk and the network step then consult that state, and a new file, a
// timeout or a setting ends it. The fixture supplies two ordinary sources and signatures, which
// stays out of recovery. Time comes from clock_now(), which the rows move by hand, so limits are
// tested to the second.
class Recovery : public CacheDir {
  public:
    void SetUp() override {
        // The base goes first, since the settings and source() below rely on what it starts.
        CacheDir::SetUp();
        config()->mu_disable_crash_recovery = 0;
        config()->mu_min_safe_run_time = 3600;
        config()->mu_max_recovery_duration = 7200;
        config()->enable_read_only = 0;
        fsl_ = source("fsl", "fsl", "fsl");
        cats_ = source("cats", "cats", "cat");
        sigs_ = source("signatures", "sp", "hs2.z.aes", MU_KIND_SIGNATURE);
        set_clean_shutdown(1);
    }
    void TearDown() override {
        // A row may leave the flag at crashed; reset it before the base fixture shuts down.
        set_clean_shutdown(1);
        CacheDir::TearDown();
    }
    mu_source *fsl_ = nullptr, *cats_ = nullptr, *sigs_ = nullptr;
};

struct Case {
    const char *name;
    // Each row gets the fixture as an argument, because the lambdas do not capture this.
    std::function<void(Recovery &)> run;
};

TEST_F(Recovery, Table) {
    const int64_t t0 = 1'700'000'000;
    Case cases[] = {
        {"the first safe set is the package set without signatures, minors 0",
         [](Recovery &r) {
             // signatures is left out by rule and ghost because no such source is registered. The
             // minors 411 and 8 become 0.
             r.state("srl_set.package", "sp\nsignatures 9 9\nfsl 410 411\nghost 3 3\ncats 7 8\n");
             hs_loader_bootstrap_safe(hs_loader_get());
             EXPECT_EQ(r.state_text("srl_set.safe"), "sp\nfsl 410 0\ncats 7 0\n");
             EXPECT_TRUE(logged(HOST_LOG_INFO, 2196, "Copied package micro-update files to \"safe\" set"));
         }},
        {"an existing safe set stays",
         [](Recovery &r) {
             r.state("srl_set.package", "sp\nfsl 410 411\n");
             r.state("srl_set.safe", "sp\nfsl 300 0\n");
             // Package serial 410 is newer than the safe 300, yet the existing set is not touched.
             hs_loader_bootstrap_safe(hs_loader_get());
             EXPECT_EQ(r.state_text("srl_set.safe"), "sp\nfsl 300 0\n");
             EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "hs_loader_bootstrap_safe: found srl_set.safe, returning"));
         }},
        {"no package set: nothing",
         [](Recovery &r) {
             hs_loader_bootstrap_safe(hs_loader_get());
             EXPECT_FALSE(r.state_exists("srl_set.safe"));
             EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "hs_loader_bootstrap_safe: no srl_set.package found"));
         }},
        {"after a crash the newest file that is not the safe one is unsafe",
         [t0](Recovery &r) {
             // For fsl the newest file is 411 and the safe one 410, so 411 is suspect. For cats
             // the newest, 7, is itself the safe one. signatures has a file and no safe entry but
             // is not marked.
             r.put("410.fsl");
             r.put("411.fsl");
             r.put("7.cat");
             r.put("9.hs2.z.aes");
             r.state("srl_set.safe", "sp\nfsl 410 0\ncats 7 0\n");
             set_clean_shutdown(0);
             tag_recovering_sources(hs_loader_get());
             EXPECT_EQ(r.fsl_->recovery_timer, t0);
             EXPECT_EQ(r.cats_->recovery_timer, 0);
             EXPECT_EQ(r.sigs_->recovery_timer, 0);
             // The comparison starts after the first line, which holds the signature type and not
             // a serial.
             EXPECT_EQ(r.state_text("srl_set.unsafe").substr(r.state_text("srl_set.unsafe").find('\n') + 1),
                       "fsl 411 0\n");
         }},
        {"after a crash without a safe set every newest file is unsafe",
         [t0](Recovery &r) {
             r.put("411.fsl");
             r.put("7.cat");
             set_clean_shutdown(0);
             tag_recovering_sources(hs_loader_get());
             EXPECT_EQ(r.fsl_->recovery_timer, t0);
             EXPECT_EQ(r.cats_->recovery_timer, t0);
         }},
        {"marking is off with a maximum recovery duration of 0, or crash recovery disabled",
         [](Recovery &r) {
             r.put("411.fsl");
             set_clean_shutdown(0);
             r.config()->mu_max_recovery_duration = 0;
             tag_recovering_sources(hs_loader_get());
             // The duration is restored first, so that the second call is stopped by the disable
             // switch alone.
             r.config()->mu_max_recovery_duration = 7200;
             r.config()->mu_disable_crash_recovery = 1;
             tag_recovering_sources(hs_loader_get());
             EXPECT_EQ(r.fsl_->recovery_timer, 0);
             EXPECT_FALSE(r.state_exists("srl_set.unsafe"));
         }},
        {"a clean restart re-marks a source whose newest file is still unsafe",
         [t0](Recovery &r) {
             r.put("411.fsl");
             r.put("7.cat");
             // The unsafe set lists cats 7, but 8 is newer by now, so the entry no longer
             // describes the file that would be loaded.
             r.put("8.cat");
             r.state("srl_set.unsafe", "sp\nfsl 411 0\ncats 7 0\n");
             tag_recovering_sources(hs_loader_get());
             EXPECT_EQ(r.fsl_->recovery_timer, t0);
             EXPECT_EQ(r.cats_->recovery_timer, 0);
             EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "Source fsl marked as recovering, 411.fsl is unsafe"));
         }},
        {"a recovering source with safe 410 and files 410, 412 takes 410",
         [](Recovery &r) {
             r.state("srl_set.safe", "sp\nfsl 410 0\n");
             // Any nonzero timer means recovering; 5 is just such a value.
             r.fsl_->recovery_timer = 5;
             char error[256] = "";
             // The arguments after the source are the candidate serial, the newest serial on disk,
             // the path, and whether the server has a newer file. True means do not load this
             // file.
             EXPECT_TRUE(hs_recovery_skip_candidate(r.fsl_, 412, 412, "/c/412.fsl", false, error, sizeof error));
             EXPECT_STREQ(error, "/c/412.fsl is not safe");
             EXPECT_TRUE(logged(HOST_LOG_INFO, 2186, "Will load source fsl from safe set (/c/412.fsl is not safe)"));
             EXPECT_FALSE(hs_recovery_skip_candidate(r.fsl_, 410, 412, "/c/410.fsl", false, error, sizeof error));
         }},
        {"without a safe file the newest is skipped only when the server has a newer one",
         [](Recovery &r) {
             r.fsl_->recovery_timer = 5;
             char error[256] = "";
             EXPECT_TRUE(hs_recovery_skip_candidate(r.fsl_, 412, 412, "/c/412.fsl", true, error, sizeof error));
             EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001,
                                "No safe file for fsl and newer file available on server, skipping 412 load from disk"));
             // With nothing safe on disk and nothing newer to fetch, the suspect file is better
             // than none and is loaded.
             EXPECT_FALSE(hs_recovery_skip_candidate(r.fsl_, 412, 412, "/c/412.fsl", false, error, sizeof error));
         }},
        {"a source that is not recovering loads anything",
         [](Recovery &r) {
             r.state("srl_set.safe", "sp\nfsl 410 0\n");
             char error[256] = "";
             // 412 is not the safe serial and the server has a newer file, but with the recovery
             // timer at 0 neither counts.
             EXPECT_FALSE(hs_recovery_skip_candidate(r.fsl_, 412, 412, "/c/412.fsl", true, error, sizeof error));
         }},
        {"a file loaded at start-up is safe on the first update more than 3600 s later",
         [t0](Recovery &r) {
             r.state("srl_set.safe", "sp\ncats 7 0\n");
             hs_recovery_loaded(r.fsl_, 412);
             EXPECT_EQ(r.fsl_->safe_timer, t0);
             r.fsl_->major_serial = 412;
             // The limit is exclusive: at exactly 3600 s the set is unchanged, one second later
             // 412 is added.
             clock_now() = t0 + 3600;
             EXPECT_FALSE(hs_recovery_network_step(r.fsl_, 412));
             EXPECT_EQ(r.state_text("srl_set.safe"), "sp\ncats 7 0\n");
             clock_now() = t0 + 3601;
             // Promotion happens inside the network step; false means that the download is not
             // held back. The timer is cleared so that the file is added once.
             EXPECT_FALSE(hs_recovery_network_step(r.fsl_, 412));
             EXPECT_EQ(r.state_text("srl_set.safe"), "sp\ncats 7 0\nfsl 412 0\n");
             EXPECT_EQ(r.fsl_->safe_timer, 0);
             EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "412.fsl added to safe set"));
         }},
        {"loading the safe file starts no safe timer",
         [](Recovery &r) {
             // 410 is already in the safe set, so there is nothing to prove by running on it.
             r.state("srl_set.safe", "sp\nfsl 410 0\n");
             hs_recovery_loaded(r.fsl_, 410);
             EXPECT_EQ(r.fsl_->safe_timer, 0);
         }},
        {"the unsafe serial is not downloaded until recovery times out",
         [t0](Recovery &r) {
             r.state("srl_set.unsafe", "sp\nfsl 412 0\n");
             r.fsl_->recovery_timer = t0;
             clock_now() = t0 + 7200;
             // At exactly 7200 s the source is still recovering and the unsafe 412 is refused,
             // while 413 is allowed at the same moment. At 7201 s recovery ends and 412 may be
             // fetched again.
             EXPECT_TRUE(hs_recovery_network_step(r.fsl_, 412));
             EXPECT_FALSE(hs_recovery_network_step(r.fsl_, 413));
             clock_now() = t0 + 7201;
             EXPECT_FALSE(hs_recovery_network_step(r.fsl_, 412));
             EXPECT_EQ(r.fsl_->recovery_timer, 0);
             EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "Recovery timer timed out, exiting recovery mode for source fsl"));
             // The next step finds the unsafe set without serials and deletes it.
             EXPECT_FALSE(hs_recovery_network_step(r.fsl_, 412));
             EXPECT_FALSE(r.state_exists("srl_set.unsafe"));
         }},
        {"a new complete file ends recovery and starts the safe timer",
         [t0](Recovery &r) {
             // The cats entry must survive, because recovery ends for each source separately.
             r.state("srl_set.unsafe", "sp\nfsl 412 0\ncats 7 0\n");
             r.fsl_->recovery_timer = t0 - 10;
             hs_recovery_new_file(r.fsl_);
             EXPECT_EQ(r.fsl_->recovery_timer, 0);
             EXPECT_EQ(r.fsl_->safe_timer, t0);
             EXPECT_EQ(r.state_text("srl_set.unsafe"), "sp\ncats 7 0\n");
             // For signatures the same call starts no safe timer.
             hs_recovery_new_file(r.sigs_);
             EXPECT_EQ(r.sigs_->safe_timer, 0);
         }},
        {"a maximum recovery duration of 0 ends recovery at the next load from disk",
         [](Recovery &r) {
             r.state("srl_set.unsafe", "sp\nfsl 412 0\n");
             r.state("srl_set.safe", "sp\nfsl 410 0\n");
             r.fsl_->recovery_timer = 5;
             r.config()->mu_max_recovery_duration = 0;
             char error[256] = "";
             // Without the zero duration 412 would be skipped, since the safe serial is 410.
             // Ending recovery takes fsl out of the unsafe set but leaves the file with its type
             // line.
             EXPECT_FALSE(hs_recovery_skip_candidate(r.fsl_, 412, 412, "/c/412.fsl", true, error, sizeof error));
             EXPECT_EQ(r.fsl_->recovery_timer, 0);
             EXPECT_EQ(r.state_text("srl_set.unsafe"), "sp\n");
             EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001,
                                "Resetting recovery timer to 0 for source fsl because ACF has CR disabled"));
         }},
        {"signatures takes no part",
         [](Recovery &r) {
             r.sigs_->recovery_timer = 5;
             char error[256] = "";
             EXPECT_FALSE(hs_recovery_skip_candidate(r.sigs_, 9, 9, "/c/9", true, error, sizeof error));
             EXPECT_FALSE(hs_recovery_applies(r.sigs_));
             EXPECT_TRUE(hs_recovery_applies(r.fsl_));
         }},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so files, sets, timers and the changed settings are all
        // reset here. A new row that alters anything else has to add it to this reset.
        for (const std::string &f : files()) unlink(path(f).c_str());
        for (const char *f : {"srl_set.safe", "srl_set.unsafe", "srl_set.package", "srl_set.current"})
            unlink(path(std::string("states/") + f).c_str());
        for (mu_source *s : {fsl_, cats_, sigs_}) {
            s->recovery_timer = 0;
            s->safe_timer = 0;
            s->major_serial = 0;
        }
        config()->mu_disable_crash_recovery = 0;
        config()->mu_max_recovery_duration = 7200;
        set_clean_shutdown(1);
        // Rows move the clock forward; each one starts again at t0, which the expected timer
        // values rely on.
        clock_now() = t0;
        clear_logs();
        c.run(*this);
    }
}

}  // namespace
