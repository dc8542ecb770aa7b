// The hotstuff_loader check over the real registry on the clock seam: init and shutdown (with
// the loader thread, read-only without it), a second init, a cancelled init, the timers of the
// thread's passes, the last complete download dated from the cache, and the host's calls
// before, during and after the loader's life.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "include/tarvik.h"
#include "include/tarvik_checks.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_update.h"
#include "scoring/outbreak/as_mediator.h"
#include "tests/config/cfe_support.h"
#include "tests/net/stand_in.h"
#include "tests/updates/hotset_update_support.h"
#include "updates/download_machine.h"
#include "updates/hs_loader.h"
#include "updates/hs_loader_mu.h"
#include "updates/hs_loader_run.h"
#include "updates/hs_loader_services.h"
#include "updates/hs_local_files.h"
#include "updates/mu_source.h"

using namespace cfe_test;

namespace {

// A clock whose seconds pass as fast as the thread sleeps them.
constexpr int64_t kStart = 1800000000;
std::atomic<int64_t> g_ms{0};
int64_t fake_now() {
    return kStart + g_ms.load() / 1000;
}
int64_t fake_monotonic() {
    return g_ms.load();
}
// Real microseconds each sleep takes; a test that reads the clock while the thread sleeps slows it.
std::atomic<int> g_sleep_us{20};
void fake_sleep(uint32_t ms) {
    g_ms += ms;
    std::this_thread::sleep_for(std::chrono::microseconds(g_sleep_us.load()));
}
const vq_clock kFakeClock{fake_now, fake_monotonic, fake_sleep};

std::atomic<int> g_tracking_starts{0}, g_contexts{0}, g_ring_frees{0};
stats_transfer_ctx g_context{};
void set_context(const stats_transfer_ctx *ctx) {
    g_context = *ctx;
    ++g_contexts;
}
int start_tracking() {
    ++g_tracking_starts;
    return 0;
}
void ring_free() {
    ++g_ring_frees;
}

class HotstuffLoader : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvik-hsl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // A key's first line counts: a fixture's own settings come before the common ones.
        std::ofstream(dir_ + "/tarvik.cfg") << extra_config() << "micro-update cache path = " << dir_ << "/cache\n"
                                            << "var directory = " << dir_ << "\n"
                                            << "enable ssl = no\n"
                                            << "pico-update interval seconds = 60\n"
                                            << "micro-update download jitter = 0.1\n"
                                            // Passes fail at once on loopback instead of waiting on
                                            // the system resolver for the default update host.
                                            << "micro-update hostname = 127.0.0.1\n"
                                            << "micro-update port = " << refusing_.port << "\n";
        add_files();
        ASSERT_EQ(mkdir((dir_ + "/cache").c_str(), 0700), 0);
        g_ms = 0;
        g_sleep_us = 20;
        vq_clock_install(&kFakeClock);
        capture_logs();
        static const hs_loader_services kServices{.stats_set_loader_context = set_context,
                                                  .sigtrack_start_thread = start_tracking,
                                                  .stats_log_ring_free = ring_free};
        hs_loader_services_install(&kServices);
        g_tracking_starts = g_contexts = g_ring_frees = 0;
        ASSERT_EQ(deploy_keys_load(dir_.c_str()), 0);
        ASSERT_EQ(cfe_init(dir_.c_str()), 0);
        cfe_load_defaults();
        int loaded = cfe_load_file(dir_.c_str());
        ASSERT_TRUE(loaded == CFE_OK || loaded == CFE_OK_WARNING) << loaded;
        cfg_pin_enter();
        cache_ = cfg_current()->mu_cache_path;
        cfg_pin_leave();
        ASSERT_EQ(system(("mkdir -p '" + cache_ + "'").c_str()), 0);
        mu_add_source("signatures", "sp_sender_rep.4", "hs2.z.aes", MU_KIND_SIGNATURE, nullptr, nullptr, nullptr);
        mu_add_source("auto configuration", "acf", "acf", MU_KIND_OTHER, nullptr, nullptr, nullptr);
        clear_logs();
    }
    void TearDown() override {
        hotstuff_loader::shutdown();
        mu_registry_teardown(hs_loader_get());
        hs_loader_services_install(nullptr);
        vq_clock_install(nullptr);
        stop_capture();
        ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    virtual std::string extra_config() { return ""; }
    // Files of the configuration and var directory (dir_) beside tarvik.cfg.
    virtual void add_files() {}
    // The cache's "states" directory, which single_gene's init makes before the loader starts.
    static void make_states_directory() {
        cfg_pin_enter();
        ASSERT_EQ(mu_ensure_states_directory(), 0);
        cfg_pin_leave();
    }
    // The configuration engine again, as a host's next start has it after a shutdown.
    void restart_configuration() {
        ASSERT_EQ(cfe_init(dir_.c_str()), 0);
        cfe_load_defaults();
        int loaded = cfe_load_file(dir_.c_str());
        ASSERT_TRUE(loaded == CFE_OK || loaded == CFE_OK_WARNING) << loaded;
    }
    // Waits (in real time) until count lines of the code were logged.
    static bool wait_for(int code, size_t count) {
        for (int i = 0; i < 20000; ++i) {
            if (lines_with_code(code).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    static bool wait_for_debug(const std::string &text) {
        for (int i = 0; i < 20000; ++i) {
            if (!debug_lines(text).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    static std::vector<std::string> debug_lines(const std::string &prefix) {
        std::vector<std::string> out;
        for (const Line &l : lines_with_code(HOST_LOG_CODE_DEBUG))
            if (l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
        return out;
    }
    std::string dir_;
    std::string cache_;  // the full "micro-update cache path"
    const stand_in::Refusing refusing_;  // the update service of fixtures that name none
};

TEST_F(HotstuffLoader, NullDirectoryIsRefused) {
    EXPECT_FALSE(hotstuff_loader::init(nullptr));
    auto lines = lines_with_code(2218);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Invalid configuration directory");
    EXPECT_FALSE(hs_loader_state()->loader_initialised.load());
}

TEST_F(HotstuffLoader, StartsTheThreadAndStopsItAtShutdown) {
    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    EXPECT_TRUE(hs_loader_init_finished());
    EXPECT_TRUE(hs_loader_state()->sources_ready.load());
    EXPECT_EQ(g_tracking_starts.load(), 1);
    ASSERT_EQ(g_contexts.load(), 1);
    EXPECT_EQ(g_context.initialised, 0);
    EXPECT_EQ(g_context.budget, 120);
    ASSERT_EQ(lines_with_code(2919).size(), 1u);
    EXPECT_EQ(lines_with_code(2919)[0].text, std::string("Tarvik started (") + TARVIK_VERSION() + ")");
    EXPECT_EQ(lines_with_code(2658)[0].text, "SSL encryption disabled");
    ASSERT_TRUE(wait_for(2163, 1));
    EXPECT_NE(lines_with_code(2163)[0].text.find("\tetc directory: " + dir_ + "\n"), std::string::npos);

    // A second init changes nothing and answers as the first.
    EXPECT_TRUE(hotstuff_loader::init(dir_.c_str()));
    EXPECT_EQ(lines_with_code(2233).size(), 1u);
    EXPECT_EQ(g_tracking_starts.load(), 1);

    ASSERT_TRUE(wait_for(HOST_LOG_CODE_DEBUG, 3));
    EXPECT_TRUE(hotstuff_loader::shutdown());
    EXPECT_EQ(debug_lines("Download thread signaled. Exiting download loop.").size(), 1u);
    EXPECT_EQ(lines_with_code(2231).size(), 1u);
    EXPECT_EQ(lines_with_code(2920).size(), 1u);
    EXPECT_EQ(g_ring_frees.load(), 1);
    EXPECT_FALSE(hs_loader_state()->loader_initialised.load());
    EXPECT_FALSE(hs_loader_state()->thread_started.load());
    EXPECT_EQ(*cfe_bootstrap_flag(), 0);
    // The host's calls after shutdown answer as before init.
    int major = -1, minor = -1, state = -1;
    int64_t time = -1;
    char *type = nullptr;
    EXPECT_EQ(VQ_Microupdate_Info(&type, &major, &minor, &time, &state), 0);
    EXPECT_EQ(type, nullptr);
    EXPECT_EQ(major, -1);
    EXPECT_EQ(VQ_Tarv_RegisterMUCB("rls", 3, nullptr, nullptr), 0);
}

// The "signatures" source as a host's earlier start left it.
void set_signatures_source() {
    mu_source *s = mu_source_find("signatures");
    s->major_serial = 8123;
    s->minor_serial = 8125;
    s->last_incremental_download = 1700000600;
    s->state = 1;
}

// What VQ_Microupdate_Info reports of that source, with the state given.
void expect_info(int expected_state) {
    char *type = nullptr;
    int major = 0, minor = 0, state = -1;
    int64_t time = 0;
    ASSERT_EQ(VQ_Microupdate_Info(&type, &major, &minor, &time, &state), 0);
    EXPECT_STREQ(type, "sp_sender_rep.4");
    VQ_Tarv_Free(type);
    EXPECT_EQ(major, 8123);
    EXPECT_EQ(minor, 8125);
    EXPECT_EQ(time, 1700000600);
    EXPECT_EQ(state, expected_state);
}

// The thread's first pass cannot reach the service: the host sees that pass's state, the
// serials and dates kept.
TEST_F(HotstuffLoader, InfoReportsThePassOfTheThread) {
    set_signatures_source();
    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    ASSERT_TRUE(wait_for_debug("Sleeping for "));
    expect_info(0);
}

TEST_F(HotstuffLoader, PassesSleepTheirJitteredIntervalAndTheCachesAreWritten) {
    hotset_complete_update_t *u = hotset_complete_update_new(hotset_db_global());
    ASSERT_NE(u, nullptr);
    const char kEntries[] = "s=0123456789ab&e=8&scr=70\ns=ABC&e=10&scr=50&c=3&sc=4\n";
    ASSERT_TRUE(hotset_feed(&u->parser, kEntries, sizeof kEntries - 1, nullptr, nullptr));
    ASSERT_TRUE(hotset_install_tables(u));
    hotset_complete_update_free(u);
    mu_source *s = mu_source_find("signatures");
    s->major_serial = 8123;
    s->minor_serial = 8125;
    s->caught_up = 1;
    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    ASSERT_TRUE(wait_for(HOST_LOG_CODE_DEBUG, 1));
    // Ten passes of 54 to 65 seconds.
    for (int i = 0; i < 10000 && debug_lines("Sleeping for ").size() < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::string> sleeps = debug_lines("Sleeping for ");
    ASSERT_GE(sleeps.size(), 10u);
    std::regex re("Sleeping for ([0-9]+) secs");
    for (const std::string &t : sleeps) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(t, m, re)) << t;
        int v = std::stoi(m[1]);
        EXPECT_GE(v, 54) << t;
        EXPECT_LE(v, 65) << t;
    }
    struct stat st;
    // The quickstart cache in the first pass, although its interval has not passed.
    EXPECT_EQ(stat((cache_ + "/quickstart_cache").c_str(), &st), 0);
    // The serial list was never fetched: the stale warning at once, then at most once a minute.
    auto stale = lines_with_code(2837);
    ASSERT_GE(stale.size(), 1u);
    EXPECT_LE(stale.size(), sleeps.size());
    EXPECT_EQ(stale[0].level, HOST_LOG_CRIT);
    // The complete cache once its interval (3600 s) has passed, once for the serial.
    while (g_ms.load() < 3700 * 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(wait_for(2950, 1));
    EXPECT_EQ(stat((cache_ + "/8125.hs2.z.aes").c_str(), &st), 0);
    EXPECT_EQ(stat((cache_ + "/8125.cksum.txt").c_str(), &st), 0);
    EXPECT_EQ(debug_lines("last complete cache write ").size(), 1u);
    // A stop during a sleep ends the thread within a second of its clock.
    hs_loader *l = hs_loader_get();
    vq_mutex_lock(&l->stop_lock);
    l->stop = 1;
    int64_t before = g_ms.load();
    vq_mutex_unlock(&l->stop_lock);
    ASSERT_TRUE(wait_for_debug("Download thread signaled. Exiting download loop."));
    EXPECT_LE(g_ms.load() - before, 1000);
    EXPECT_TRUE(hotstuff_loader::shutdown());
    EXPECT_EQ(lines_with_code(2950).size(), 1u);
    EXPECT_EQ(debug_lines("Skipping rewriting cached complete 8125.").size(), 1u);
}

TEST_F(HotstuffLoader, LastCompleteDownloadIsDatedFromTheCachedFile) {
    mu_source *s = mu_source_find("signatures");
    s->major_serial = 8123;
    std::string path = cache_ + "/8123.hs2.z.aes";
    std::ofstream(path) << "x";
    utimbuf times{kStart - 86400, kStart - 86400};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    EXPECT_EQ(s->last_complete_download, kStart - 86400);
    auto lines = debug_lines("Setting last complete download time for signatures to time: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" from file: " + path), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

// Shut down before the thread has run: it is joined all the same.
TEST_F(HotstuffLoader, ShutdownRightAfterInitJoinsTheThread) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
        EXPECT_TRUE(hotstuff_loader::shutdown());
        EXPECT_FALSE(hs_loader_state()->thread_started.load());
        EXPECT_EQ(hs_loader_get()->thread, nullptr);
        restart_configuration();
        mu_add_source("signatures", "sp_sender_rep.4", "hs2.z.aes", MU_KIND_SIGNATURE, nullptr, nullptr, nullptr);
    }
}

// What the outbreak filter handed back, with the threads it was handed back on.
struct FxmHost {
    std::mutex mu;
    std::vector<std::string> released;
    std::set<std::thread::id> threads;
    int reverdicts = 0;
};
FxmHost g_fxm;
int fxm_release(void *user, const void *raw, size_t length) {
    EXPECT_EQ(user, &g_fxm);
    std::lock_guard<std::mutex> hold(g_fxm.mu);
    g_fxm.released.emplace_back(static_cast<const char *>(raw), length);
    g_fxm.threads.insert(std::this_thread::get_id());
    return 0;
}
int fxm_reverdict(uint32_t, const char *, VQ_Tarv_Result *, const void *, size_t, void *) {
    std::lock_guard<std::mutex> hold(g_fxm.mu);
    ++g_fxm.reverdicts;
    return 0;
}

// The mediator stops after the loader: shutdown joins its worker, which has handed back every
// message it remembered or still had queued, once each and on its own thread, before shutdown
// returns; the mediator is gone and nothing is handed back afterwards.
TEST_F(HotstuffLoader, ShutdownStopsTheOutbreakFilterWorker) {
    {
        std::lock_guard<std::mutex> hold(g_fxm.mu);
        g_fxm.released.clear();
        g_fxm.threads.clear();
        g_fxm.reverdicts = 0;
    }
    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    AS_mediator *m = AS_create();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(AS_set_callbacks(m, fxm_reverdict, fxm_release, &g_fxm), 1);
    ASSERT_EQ(init_stall(m), 1);
    auto intake = [m](int i) {
        AS_sig e{};
        e.engine = 10;
        e.score = 10;  // below the threshold: remembered
        std::memcpy(e.text, "QUJD", 4);
        const std::string raw = "message " + std::to_string(i);
        return AS_build_msg(m, raw.data(), raw.size(), &e, 1, 50);
    };
    constexpr int kRemembered = 50, kQueued = 2000;
    for (int i = 0; i < kRemembered; ++i) ASSERT_EQ(intake(i), 1);
    bool taken = false;
    for (int i = 0; i < 20000 && !taken; ++i) {
        taken = AS_counter_get(m->counters, 0, AS_ROW_NUM_MSGS) == kRemembered;
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(taken);
    {
        std::lock_guard<std::mutex> hold(g_fxm.mu);
        EXPECT_TRUE(g_fxm.released.empty());
    }
    // The last ones are most likely still in the queue when the worker is told to stop.
    for (int i = kRemembered; i < kRemembered + kQueued; ++i) ASSERT_EQ(intake(i), 1);
    EXPECT_TRUE(hotstuff_loader::shutdown());
    EXPECT_EQ(AS_mediator_current(), nullptr);
    {
        std::lock_guard<std::mutex> hold(g_fxm.mu);
        EXPECT_EQ(g_fxm.released.size(), static_cast<size_t>(kRemembered + kQueued));
        EXPECT_EQ(std::set<std::string>(g_fxm.released.begin(), g_fxm.released.end()).size(),
                  static_cast<size_t>(kRemembered + kQueued));
        EXPECT_EQ(g_fxm.reverdicts, 0);
        ASSERT_EQ(g_fxm.threads.size(), 1u);
        EXPECT_NE(*g_fxm.threads.begin(), std::this_thread::get_id());
    }
    // In the loader's order: its own lines, the mediator, then the end.
    std::vector<int> order;
    {
        std::lock_guard<std::mutex> hold(log_records().mu);
        for (const Line &l : log_records().lines)
            if (l.code == 2231 || l.code == 2581 || l.code == 2920) order.push_back(l.code);
    }
    EXPECT_EQ(order, (std::vector<int>{2231, 2581, 2920}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> hold(g_fxm.mu);
    EXPECT_EQ(g_fxm.released.size(), static_cast<size_t>(kRemembered + kQueued));
}

std::atomic<int> g_handoffs{0};
std::string g_handoff;
void on_handoff(uint64_t, const void *data, uint64_t length) {
    g_handoff.assign(static_cast<const char *>(data), length);
    ++g_handoffs;
}

// The rls source and its listener: a registration made before init receives the file a
// source delivers, encrypted; shutdown removes the listener with the source.
TEST_F(HotstuffLoader, RlsSourceHandsItsFilesToTheHost) {
    g_handoffs = 0;
    ASSERT_EQ(VQ_Tarv_RegisterMUCB("rls", 3, on_handoff, nullptr), 0);
    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    mu_source *rls = mu_source_find("signature meta-data-rls");
    ASSERT_NE(rls, nullptr);
    EXPECT_STREQ(rls->server_directory, "rls");
    EXPECT_STREQ(rls->extension, "rls");
    EXPECT_EQ(rls->kind, static_cast<uint32_t>(MU_KIND_SIG_GEN));
    EXPECT_EQ(rls->download_machine, &mu_downloader);
    ASSERT_EQ(rls->listener_count, 1u);
    EXPECT_NE(rls->ops, nullptr);
    mu_file file{};
    char error[256] = "";
    const std::string text = "rls rule list\n";
    ASSERT_EQ(mu_file_begin(&file, rls, 0, 0, error, sizeof error), 0) << error;
    ASSERT_EQ(mu_file_entry(&file, text.data(), text.size(), error, sizeof error), 0) << error;
    ASSERT_EQ(mu_file_receive(&file, error, sizeof error), 0) << error;
    ASSERT_EQ(mu_file_end(&file, 0, error, sizeof error), 0) << error;
    ASSERT_EQ(g_handoffs.load(), 1);
    uint8_t key[DEPLOY_KEY_SIZE];
    ASSERT_TRUE(deploy_key_get(DEPLOY_KEY_RLS, key));
    std::string hex;
    char b[3];
    for (uint8_t c : key) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    std::ofstream(dir_ + "/handoff", std::ios::binary) << g_handoff;
    std::string cmd = "openssl enc -d -aes-256-cbc -K " + hex + " -iv 00000000000000000000000000000000 -in '" + dir_ +
                      "/handoff' -out '" + dir_ + "/plain'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream plain(dir_ + "/plain", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(plain), {}), text);
    EXPECT_TRUE(hotstuff_loader::shutdown());
    EXPECT_EQ(mu_source_find("signature meta-data-rls"), nullptr);
    EXPECT_TRUE(lines_with_code(2890).empty());
}

class HotstuffLoaderReadOnly : public HotstuffLoader {
    std::string extra_config() override { return "enable read-only = yes\n"; }
};

// Without the thread nothing changes the source after init: the host sees it as it was.
TEST_F(HotstuffLoaderReadOnly, InfoReportsTheSignaturesSourceWhileUp) {
    set_signatures_source();
    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    ASSERT_FALSE(hs_loader_state()->thread_started.load());
    expect_info(1);
}

TEST_F(HotstuffLoaderReadOnly, NoThreadButTracking) {
    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    EXPECT_FALSE(hs_loader_state()->thread_started.load());
    EXPECT_EQ(g_tracking_starts.load(), 1);
    EXPECT_TRUE(hs_loader_state()->sources_ready.load());
    EXPECT_TRUE(hotstuff_loader::shutdown());
    EXPECT_TRUE(debug_lines("Download thread signaled.").empty());
}

class HotstuffLoaderBudget : public HotstuffLoader {
    std::string extra_config() override { return "initialization timeout = 1\ninitial session window = 600\n"; }
};

// The start-up wait spends the budget of one second: init gives up, the statistics reporter
// gets no context and the tracking thread is not started.
TEST_F(HotstuffLoaderBudget, SpentBudgetCancelsInit) {
    EXPECT_FALSE(hotstuff_loader::init(dir_.c_str()));
    auto lines = lines_with_code(2917);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Initialization canceled (timed out after 1 seconds)");
    EXPECT_FALSE(hs_loader_init_finished());
    EXPECT_TRUE(hs_loader_state()->loader_initialised.load());
    EXPECT_FALSE(hs_loader_state()->thread_started.load());
    EXPECT_EQ(g_contexts.load(), 0);
    EXPECT_EQ(g_tracking_starts.load(), 0);
    // The loader is initialised: the host sees the "signatures" source.
    char *type = nullptr;
    int major = -1, minor = -1, state = -1;
    int64_t time = -1;
    EXPECT_EQ(VQ_Microupdate_Info(&type, &major, &minor, &time, &state), 0);
    VQ_Tarv_Free(type);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(time, 0);
    // A second init answers as the cancelled one; shutdown releases everything.
    EXPECT_FALSE(hotstuff_loader::init(dir_.c_str()));
    EXPECT_TRUE(hotstuff_loader::shutdown());
    EXPECT_FALSE(hs_loader_state()->loader_initialised.load());
}

// A full update before init against a port that never answers: the transfer's time-out spends
// the budget of one second and init gives up.
class HotstuffLoaderSilentService : public HotstuffLoader {
  protected:
    std::string extra_config() override {
        return "initialization timeout = 1\nenable micro-updates = yes\ndownload micro-updates before init = yes\n"
               "micro-update hostname = 127.0.0.1\nmicro-update port = " +
               std::to_string(silent_.port) + "\n";
    }
    stand_in::Silent silent_;
};

TEST_F(HotstuffLoaderSilentService, UnansweredUpdateBeforeInitCancelsInit) {
    vq_clock_install(nullptr);  // the transfer waits on the real clock
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hotstuff_loader::init(dir_.c_str()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 30.0);
    ASSERT_EQ(lines_with_code(2224).size(), 1u);
    auto lines = lines_with_code(2917);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Initialization canceled (timed out after 1 seconds)");
    EXPECT_EQ(hs_loader_get()->init_budget, 0);
    EXPECT_EQ(g_contexts.load(), 0);
    EXPECT_EQ(g_tracking_starts.load(), 0);
    EXPECT_FALSE(hs_loader_state()->thread_started.load());
    EXPECT_TRUE(hotstuff_loader::shutdown());
}

// The loader against the stand-in update service, one server for each test suite.
using HotstuffLoaderService = stand_in::SuiteServer<HotstuffLoader>;

// The fake clock when each "Sleeping for" line was logged, oldest first.
std::mutex g_sleep_marks_mu;
std::vector<int64_t> g_sleep_marks;
void mark_sleeps(int level, const char *facility, int code, const char *text) {
    if (code == HOST_LOG_CODE_DEBUG && text && std::strncmp(text, "Sleeping for ", 13) == 0) {
        std::lock_guard<std::mutex> hold(g_sleep_marks_mu);
        g_sleep_marks.push_back(g_ms.load());
    }
    log_callback(level, facility, code, text);
}

// The serial list answers 503 with a Retry-After of 120 seconds, its name in either case: the
// thread's next sleep is the pass's own plus 90 to 149 seconds.
class HotstuffLoaderRetryAfter : public HotstuffLoaderService, public ::testing::WithParamInterface<const char *> {
  protected:
    std::string extra_config() override {
        return "enable micro-updates = yes\nmicro-update hostname = 127.0.0.1\nmicro-update port = " +
               std::to_string(server_->plain) + "\n";
    }
};

TEST_P(HotstuffLoaderRetryAfter, AddsToTheNextSleep) {
    if (!available_) GTEST_SKIP() << stand_in::skip_text();
    server_->choose("hs1/srl_meta.txt", 503, std::string(GetParam()) + ": 120");
    // The clock is read as each sleep is logged, on the thread that sleeps: a test thread that
    // polls falls behind it by whole seconds on a loaded machine.
    {
        std::lock_guard<std::mutex> hold(g_sleep_marks_mu);
        g_sleep_marks.clear();
    }
    TARVIK_BOOT_LOGCB_WCODE(mark_sleeps);
    // 5 ms a second of sleep: passes that follow each other take real time.
    g_sleep_us = 5000;
    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    for (int i = 0; i < 20000 && debug_lines("Sleeping for ").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_sleep_us = 20;
    std::vector<std::string> sleeps = debug_lines("Sleeping for ");
    ASSERT_GE(sleeps.size(), 2u);
    int64_t first = 0, second = 0;
    {
        std::lock_guard<std::mutex> hold(g_sleep_marks_mu);
        ASSERT_GE(g_sleep_marks.size(), 2u);
        first = g_sleep_marks[0];
        second = g_sleep_marks[1];
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(sleeps[0], m, std::regex("Sleeping for ([0-9]+) secs"))) << sleeps[0];
    const int64_t added = (second - first) / 1000 - std::stoi(m[1]);
    EXPECT_GE(added, 90) << GetParam();
    EXPECT_LE(added, 149) << GetParam();
    server_->unchoose("hs1/srl_meta.txt");
    EXPECT_TRUE(hotstuff_loader::shutdown());
}

INSTANTIATE_TEST_SUITE_P(BothSpellings, HotstuffLoaderRetryAfter,
                         ::testing::Values("Retry-After", "retry-after"));

// The loader over TLS to the stand-in (its root as the CA file, its valid CRL in the var
// directory), with the hot set's own "signatures" registration over a database of the test.
class HotstuffLoaderTransfer : public HotstuffLoaderService {
  protected:
    void SetUp() override {
        if (!available_) GTEST_SKIP() << stand_in::skip_text();
        HotstuffLoader::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sigstore_init());
        single_gene_services_install(&download_test::k_update_services);
        make_states_directory();
        start_hotset();
    }
    void TearDown() override {
        if (!available_) return;
        HotstuffLoader::TearDown();
        single_gene_services_install(nullptr);
        hotset_db_destroy(db_);
    }
    std::string extra_config() override {
        return "enable ssl = yes\nenable micro-updates = yes\nmicro-update hostname = 127.0.0.1\nhttps port = " +
               std::to_string(server_->tls) +
               "\nservice hostname = 127.0.0.1\nupdate session credentials = joe:pw\nenable quickstart = no\n"
               "enable complete cache = no\n";
    }
    void add_files() override {
        stand_in::write_file(dir_ + "/vq_cert.pem", stand_in::slurp(server_->ca_file()));
        stand_in::write_file(dir_ + "/vq_crl.pem", stand_in::slurp(server_->crl("valid")));
    }
    // A fresh database with nothing loaded and the sources defined on it, as at a start.
    void start_hotset() {
        if (db_) hotset_db_destroy(db_);
        ASSERT_NE(db_ = hotset_db_create(), nullptr);
        service_ = signature_service{};
        service_.db = db_;
        cfg_pin_enter();
        signature_sources_register(&service_);
        cfg_pin_leave();
        mu_add_source("auto configuration", "acf", "acf", MU_KIND_OTHER, nullptr, nullptr, nullptr);
    }
    int score() { return hotset_update_test::hotset_score(db_, hotset_update_test::kAddress); }
    // Waits (in real time, up to the seconds given) until the check holds.
    template <typename Check>
    static bool wait_until(Check check, int seconds) {
        for (int i = 0; i < seconds * 100; ++i) {
            if (check()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return check();
    }
    hotset_db *db_ = nullptr;
    signature_service service_{};
};

// Serial 100 is on disk; the service offers 101 at 4 KiB/s, over a minute on the wire. A
// shutdown in the middle of that download aborts the transfer through the stop and returns
// within a few seconds, leaving no partial file; the hot set keeps the set from disk. The
// shutdown comes alone, or in a pipeline's order: single_gene's part first (the hot set's
// listeners removed during the file, then the thread stopped), then the loader's. The next
// start loads the set from disk again and, the service no longer slowed, the download completes.
class HotstuffLoaderTransferStop : public HotstuffLoaderTransfer, public ::testing::WithParamInterface<bool> {};

TEST_P(HotstuffLoaderTransferStop, ShutdownDuringATransferKeepsTheLastGoodSet) {
    namespace dl = download_test;
    const bool pipeline = GetParam();
    const std::string old_set = dl::protect(hotset_update_test::scattered_set(100, 40, 2000), dl::kFileKeyHex);
    stand_in::write_file(cache_ + "/100.hs2.z.aes", old_set);
    stand_in::write_file(cache_ + "/100.cksum.txt", dl::checksum_text(old_set));
    const std::string new_set = dl::protect(hotset_update_test::scattered_set(101, 90, 50000), dl::kFileKeyHex);
    ASSERT_GT(new_set.size(), 300u * 1024);
    dl::place_signatures(*server_, 101, new_set, dl::checksum_text(new_set));
    server_->place("hs1/srl_meta.txt", "sp_sender_rep.4 101 0\n");
    const std::string path = "hs1/sp_sender_rep.4/complete/101.hs2.z.aes";
    server_->slow(path, true);
    // Passes that follow each other take real time: the service is not flooded.
    g_sleep_us = 5000;

    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    EXPECT_EQ(score(), 40);
    const std::string part = cache_ + "/101.hs2.z.aes.part";
    auto exists = [](const std::string &file) {
        struct stat st {};
        return stat(file.c_str(), &st) == 0;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            struct stat st {};
            return stat(part.c_str(), &st) == 0 && st.st_size > 0;
        },
        60))
        << "the download of 101 did not start";
    EXPECT_EQ(score(), 40);
    const auto started = std::chrono::steady_clock::now();
    if (pipeline) {
        signature_sources_unregister(&service_);
        hs_loader_stop_thread();
    }
    EXPECT_TRUE(hotstuff_loader::shutdown());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(10)) << "shutdown waited for the transfer";
    EXPECT_FALSE(debug_lines("URL https://127.0.0.1:" + std::to_string(server_->tls) + "/" + path).empty());
    EXPECT_FALSE(debug_lines("write_sigs_curlcb: got signaled").empty());
    EXPECT_EQ(debug_lines("Download thread signaled. Exiting download loop.").size(), 1u);
    EXPECT_TRUE(lines_with_code(2202).empty());
    EXPECT_FALSE(hs_loader_state()->thread_started.load());
    EXPECT_EQ(score(), 40);
    EXPECT_FALSE(exists(cache_ + "/101.hs2.z.aes"));
    EXPECT_FALSE(exists(part));
    EXPECT_TRUE(exists(cache_ + "/100.hs2.z.aes"));

    // The next start, on a fresh hot set.
    restart_configuration();
    start_hotset();
    clear_logs();
    server_->slow(path, false);
    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    EXPECT_EQ(score(), 40);
    EXPECT_TRUE(wait_until([&] { return score() == 90; }, 120)) << score();
    EXPECT_TRUE(wait_for(2202, 1));
    EXPECT_TRUE(exists(cache_ + "/101.hs2.z.aes"));
}

INSTANTIATE_TEST_SUITE_P(AloneAndInAPipeline, HotstuffLoaderTransferStop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "PipelineOrder" : "LoaderAlone";
                         });

// The first start finds an empty cache and no installation id: the automatic configuration,
// the quickstart cache and the sources have nothing on disk yet, which is no news. A later
// start (the id file present) reports each of them.
class HotstuffLoaderStart : public HotstuffLoader, public ::testing::WithParamInterface<bool> {
  protected:
    std::string extra_config() override {
        return "enable micro-updates = yes\nenable quickstart = yes\nmicro-update hostname = 127.0.0.1\n"
               "micro-update port = " + std::to_string(refusing_.port) + "\n";
    }
    void add_files() override {
        if (!GetParam()) stand_in::write_file(dir_ + "/install_id.cfg", "123456\n");
    }
};

TEST_P(HotstuffLoaderStart, MissingFilesAreReportedOnlyAfterTheFirstStart) {
    const bool first = GetParam();
    make_states_directory();
    clear_logs();
    ASSERT_TRUE(hotstuff_loader::init(dir_.c_str()));
    // The thread's first pass comes after its configuration lines.
    ASSERT_TRUE(wait_for_debug("Sleeping for "));
    EXPECT_TRUE(hotstuff_loader::shutdown());
    struct Expected {
        int code;
        std::string text;
    };
    const Expected rows[] = {
        {2221, "Could not update auto configuration from disk (No cached serial numbers)."},
        {2227, "Failed to load quickstart sigs from disk (read failed for file: " + cache_ + "/quickstart_cache: ["},
        {2228, "Could not update signatures from disk (No cached serial numbers)."},
        {2171, "Have not updated signatures yet--pinnix will be affected until content is successfully downloaded "
               "from the network. This process may take a few minutes."},
    };
    for (const Expected &row : rows) {
        SCOPED_TRACE(row.code);
        std::vector<Line> lines = lines_with_code(row.code);
        if (first) {
            EXPECT_TRUE(lines.empty()) << lines[0].text;
            continue;
        }
        bool found = false;
        for (const Line &l : lines) {
            found = found || l.text.rfind(row.text, 0) == 0;
            EXPECT_EQ(l.level, HOST_LOG_INFO) << l.text;
        }
        EXPECT_TRUE(found) << (lines.empty() ? std::string("no line") : lines[0].text);
    }
    // Whatever its code, no line of a first start speaks of the missing files.
    if (first) {
        std::lock_guard<std::mutex> hold(log_records().mu);
        for (const Line &l : log_records().lines) {
            EXPECT_EQ(l.text.find("quickstart"), std::string::npos) << l.code << ": " << l.text;
            EXPECT_EQ(l.text.find("from disk"), std::string::npos) << l.code << ": " << l.text;
            EXPECT_EQ(l.text.find("Have not updated"), std::string::npos) << l.code << ": " << l.text;
        }
    }
    // Both starts report the start itself.
    EXPECT_EQ(lines_with_code(2658).size(), 1u);
    EXPECT_EQ(lines_with_code(2163).size(), 1u);
    EXPECT_EQ(lines_with_code(2919).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FirstAndLater, HotstuffLoaderStart, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "FirstStart" : "LaterStart";
                         });

}  // namespace
