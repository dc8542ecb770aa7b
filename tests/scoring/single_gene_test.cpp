// single_gene over the real bootstrap, configuration engine and road, with a recording set of
// the later modules' services: the order of init's steps, its messages and early returns, the
// read-only overrides, run's pin and score, and shutdown.
#include "scoring/checks/single_gene.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_strbuf.h"
#include "include/tarvik.h"
#include "include/tarvik_checks.h"
#include "scoring/bootstrap.h"
#include "scoring/engine_state.h"
#include "scoring/header_writer.h"
#include "scoring/msg_stats.h"
#include "scoring/thread_state.h"
#include "tests/config/cfe_support.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

using namespace cfe_test;

namespace {

// Answers and records behind the recording services. The service lambdas capture nothing, so they
// reach this state through the global g_fake. calls gets one marker per recorded service in the
// order they ran, which lets a test compare a whole sequence at once.
struct Fake {
    std::vector<std::string> calls;
    // Null unless a test sets it. The tests that expect init_stall to run put a non-null pointer
    // here first.
    void *mediator = nullptr;
    // The defaults are the answers that let init go on: stall succeeds with 1 and fails with 0,
    // while tls and cert succeed with 0. stale = 1 reports a leftover pid file.
    int stall = 1, tls = 0, cert = 0, stale = 0;
    // Source names for which adding or removing a listener returns 1.
    std::vector<std::string> failing_add, failing_remove;
    std::vector<std::string> sources;
    std::vector<uint32_t> kinds;
    std::vector<std::string> listeners;
    // Runs parallel to listeners: both grow together in mu_add_listener, so index i names the same
    // listener in each.
    std::vector<void *> listener_users;
    // -1 means set_clean_shutdown was not called, which keeps that case apart from a recorded 0.
    int clean = -1;
    bool net = true;
    std::string directory_args;
};
Fake g_fake;
// Only the address matters. It serves as an opaque non-null pointer for the network module and the
// mediator, and nothing here reads through it.
int g_net_token;
int g_score = 0;

// Derives a handle from the listener's index, so removal can recompute it instead of storing it:
// index 0 gives slot 1, generation 7. Slots start at 1, so a zeroed handle matches no listener.
mu_listener_handle listener_handle(size_t i) {
    return mu_listener_handle{static_cast<uint32_t>(i + 1), 7};
}

single_gene_services recording_services() {
    single_gene_services s{};
    s.fxm_mediator = [] { return g_fake.mediator; };
    s.init_stall = [](void *) {
        g_fake.calls.push_back("init_stall");
        return g_fake.stall;
    };
    s.tls_library_init = [] {
        g_fake.calls.push_back("tls_init");
        return g_fake.tls;
    };
    s.ssl_read_local_cert_file = [] {
        g_fake.calls.push_back("cert");
        return g_fake.cert;
    };
    s.tls_library_cleanup = [] {
        g_fake.calls.push_back("tls_cleanup");
        return 0;
    };
    s.mu_ensure_directory = [](const char *path, char separator, const char *label) {
        g_fake.calls.push_back(std::string("dir ") + label);
        // A null path is replaced because building a std::string from null is undefined. The parts
        // are joined as path, separator, label and ";", so "/tmp/x", '/' and "var" are recorded as
        // "/tmp/x/var;".
        g_fake.directory_args += std::string(path ? path : "<null>") + separator + label + ";";
        return 0;
    };
    s.mu_ensure_states_directory = [] {
        g_fake.calls.push_back("states");
        return 0;
    };
    // Staleness is reported through the out parameter; the return value is 0 in both cases.
    s.pid_file_create = [](int *stale) {
        g_fake.calls.push_back("pid");
        *stale = g_fake.stale;
        return 0;
    };
    s.set_clean_shutdown = [](int clean) { g_fake.clean = clean; };
    s.stats_init = [](const char *) { g_fake.calls.push_back("stats_init"); };
    s.stats_shutdown = [] { g_fake.calls.push_back("stats_shutdown"); };
    s.sigtrack_init = [](const char *) { g_fake.calls.push_back("sigtrack_init"); };
    s.sigtrack_stop_thread = [] { g_fake.calls.push_back("sigtrack_stop"); };
    s.sigtrack_shutdown = [] { g_fake.calls.push_back("sigtrack_shutdown"); };
    s.net_subsystem_start = [](const char *) {
        g_fake.calls.push_back("net_start");
        return g_fake.net ? reinterpret_cast<net_module *>(&g_net_token) : nullptr;
    };
    s.net_subsystem_stop = [] { g_fake.calls.push_back("net_stop"); };
    s.mu_add_source = [](const char *name, const char *dir, const char *ext, uint32_t kind,
                         const mu_source_ops *ops, download_machine_fn, void *user) {
        EXPECT_STREQ(dir, ext);
        EXPECT_NE(ops, nullptr);
        EXPECT_NE(ops->decode, nullptr);
        EXPECT_EQ(ops->begin, nullptr);
        EXPECT_NE(user, nullptr);
        // Checked from inside the callback because it concerns the moment of registration: the
        // started flag must already be set when the sources are added, which a check after init
        // could not show.
        EXPECT_TRUE(single_gene_started());
        g_fake.sources.push_back(name);
        g_fake.kinds.push_back(kind);
    };
    s.mu_add_listener = [](const char *source, const mu_listener_ops *ops, void *user, mu_listener_handle *out) {
        EXPECT_NE(ops->receive, nullptr);
        EXPECT_EQ(ops->entry, nullptr);
        // A refused listener returns before anything is stored, so it has no handle and no entry.
        // The handle is otherwise taken from the size before the push, which is the index the new
        // entry gets.
        for (const std::string &f : g_fake.failing_add)
            if (f == source) return 1;
        *out = listener_handle(g_fake.listeners.size());
        g_fake.listeners.push_back(source);
        g_fake.listener_users.push_back(user);
        return 0;
    };
    // Maps the handle back to a name by recomputing the handle of each index. A handle that
    // matches none, or a name in failing_remove, returns 1 and leaves no marker in calls.
    s.mu_remove_listener = [](mu_listener_handle handle) {
        for (size_t i = 0; i < g_fake.listeners.size(); ++i)
            if (handle.slot == listener_handle(i).slot && handle.generation == listener_handle(i).generation) {
                for (const std::string &f : g_fake.failing_remove)
                    if (f == g_fake.listeners[i]) return 1;
                // sizeof counts the terminating NUL, so subtracting 1 gives the 20 characters of
                // the prefix: "signature meta-data-fsl" is recorded as "remove fsl".
                g_fake.calls.push_back("remove " +
                                       g_fake.listeners[i].substr(sizeof "signature meta-data-" - 1));
                return 0;
            }
        return 1;
    };
    s.signature_sources_register = [](void *) { g_fake.calls.push_back("hotset_register"); };
    s.signature_sources_unregister = [](void *) { g_fake.calls.push_back("hotset_unregister"); };
    s.hs_loader_stop_thread = [] { g_fake.calls.push_back("loader_stop"); };
    return s;
}

// Stands in for the scoring itself: once registered, it makes run produce whatever g_score holds
// at that moment.
void score_callback(void *, VQ_Tarv_MsgStats *record) {
    record->score = static_cast<uint32_t>(g_score);
    record->final = 1;
}

// Holds the certificate shared by the suite. The key pair is generated once, and each test copies
// the certificate into its own directory.
std::string g_cert_dir;

class SingleGene : public ::testing::Test {
  protected:
    // Needs the openssl command line tool. Its output is discarded, so a failure shows only as a
    // non-zero status from system().
    static void SetUpTestSuite() {
        // A throw-away CA certificate, as a deployment would supply its own.
        char tmpl[] = "/tmp/tarvik-sg-cert-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_cert_dir = tmpl;
        std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=Tarvik test CA' -keyout '" +
            g_cert_dir + "/key.pem' -out '" + g_cert_dir + "/vq_cert.pem' >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + g_cert_dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Gives each test its own directory, a fresh record and a newly installed service table. The
    // table is a fixture member because it is used through the pointer passed to install: a test
    // may change services_ afterwards and the change takes effect.
    void SetUp() override {
        char tmpl[] = "/tmp/tarvik-sg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string cmd = "cp '" + g_cert_dir + "/vq_cert.pem' '" + dir_ + "/'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        g_fake = Fake{};
        services_ = recording_services();
        single_gene_services_install(&services_);
        capture_logs();
        write_config("");
    }
    // Pins go first, since run leaves one held on this thread, and the loop drops one level at a
    // time until no score can be read. The later shutdown calls are still needed after an early
    // return of init, where single_gene::shutdown has nothing to undo.
    void TearDown() override {
        while (cfg_pin_score(nullptr)) cfg_pin_leave();
        // A name left here would make the next shutdown stop at that listener and leave the engine
        // started for the following test.
        g_fake.failing_remove.clear();
        single_gene::shutdown();
        single_gene_services_install(nullptr);
        scoring_shutdown();
        *cfe_bootstrap_flag() = 0;
        cfe_shutdown();
        stop_capture();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Rewrites the whole file, so a test's text replaces the default from SetUp instead of adding
    // to it. Call it before init, which reads the configuration from this directory.
    void write_config(const std::string &text) {
        FILE *f = fopen((dir_ + "/tarvik.cfg").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // DEBUG lines reach the capture.
        fputs(("tarvik max log level = debug:debug\n" + text).c_str(), f);
        fclose(f);
    }
    static std::string value_of(const char *key) {
        const cfe_param_t *row = cfe_find_row(key);
        return row && row->current_value ? row->current_value : "<none>";
    }
    static uint32_t source_of(const char *key) {
        const cfe_param_t *row = cfe_find_row(key);
        return row ? row->current_source : 99;
    }
    std::string dir_;
    single_gene_services services_;
};

// The order in which init registers the lists. meta_source_list uses the same indexes, but
// shutdown removes the listeners in a different order.
const char *const kNames[] = {"fsl",   "wpl", "csl",   "xrl", "ebl", "clfv2", "cdfv1",
                              "fmav2", "lgl", "rplv2", "mfl", "esp", "atc"};

TEST_F(SingleGene, ShutdownBeforeInitDoesNothing) {
    EXPECT_TRUE(single_gene::shutdown());
    EXPECT_TRUE(g_fake.calls.empty());
    EXPECT_FALSE(single_gene_started());
}

TEST_F(SingleGene, InitRunsEveryStepInOrder) {
    g_fake.mediator = &g_net_token;
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    std::vector<std::string> want{"init_stall",    "tls_init", "cert",      "dir micro-update",
                                  "dir var",       "states",   "pid",       "stats_init",
                                  "sigtrack_init", "net_start", "hotset_register"};
    // Comparing the whole vector catches a missing, repeated or misplaced step alike.
    EXPECT_EQ(g_fake.calls, want);
    // The analysis header's version text is made from the deployment's version key.
    EXPECT_STRNE(analysis_cv_text(), "");
    EXPECT_STRNE(analysis_cv_text(), "N/A");
    ASSERT_EQ(g_fake.sources.size(), 13u);
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(g_fake.sources[i], std::string("signature meta-data-") + kNames[i]);
        EXPECT_STREQ(meta_source_list(i), kNames[i]);
        // Only indexes 10 and 11, mfl and esp, are registered as kind 3; the other eleven are kind
        // 2.
        uint32_t kind = (i == 10 || i == 11) ? 3u : 2u;
        EXPECT_EQ(g_fake.kinds[i], kind) << kNames[i];
    }
    // Every source gets a listener, in the order the sources were added.
    EXPECT_EQ(g_fake.listeners, g_fake.sources);
    EXPECT_TRUE(single_gene_started());
    EXPECT_NE(single_gene_net_module(), nullptr);
    EXPECT_NE(engine_instance.load(), nullptr);
    EXPECT_EQ(*cfe_bootstrap_flag(), 1);
    EXPECT_TRUE(cfe_is_started());
    EXPECT_NE(header_aes_version_context(), nullptr);
    // init leaves no pin behind.
    EXPECT_FALSE(cfg_pin_score(nullptr));
    auto debug = lines_with_code(2001);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.back().text, "clean startup: no stale pid file found");
    EXPECT_EQ(debug.back().level, HOST_LOG_DEBUG);
    EXPECT_TRUE(lines_with_code(2117).empty());
    EXPECT_TRUE(lines_with_code(2708).empty());
    EXPECT_NE(g_fake.directory_args.find("/micro-update;"), std::string::npos);
    EXPECT_NE(g_fake.directory_args.find("/var;"), std::string::npos);
}

// With no table installed, init logs one critical line about the micro-update module but still
// returns true, and shutdown must cope with the missing services too.
TEST_F(SingleGene, WithoutAnyServiceInitStillSucceeds) {
    single_gene_services_install(nullptr);
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    EXPECT_EQ(lines_with_code(2117).size(), 1u);
    EXPECT_EQ(lines_with_code(2117)[0].text, "Could not initialize micro-update module");
    EXPECT_EQ(lines_with_code(2117)[0].facility, "STATS");
    EXPECT_EQ(lines_with_code(2117)[0].level, HOST_LOG_CRIT);
    EXPECT_TRUE(single_gene_started());
    EXPECT_TRUE(single_gene::shutdown());
    EXPECT_FALSE(single_gene_started());
    EXPECT_EQ(*cfe_bootstrap_flag(), 0);
}

TEST_F(SingleGene, StalePidFileIsReportedOnce) {
    g_fake.stale = 1;
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    int found = 0;
    // Code 2001 is not tied to one text, so every line is examined: the crash message must occur
    // exactly once and the clean-startup message not at all.
    for (const Line &l : lines_with_code(2001))
        if (l.text ==
            "found stale pid file: the tarvik appears to have crashed during the previous session.") {
            ++found;
            EXPECT_EQ(l.level, HOST_LOG_DEBUG);
            EXPECT_EQ(l.facility, "INIT");
        } else {
            EXPECT_NE(l.text, "clean startup: no stale pid file found");
        }
    EXPECT_EQ(found, 1);
    // The value must have been passed as 0; a skipped call would have left -1.
    EXPECT_EQ(g_fake.clean, 0);
}

// One way for init to stop early: the answers that cause it, the message expected and the last
// service that may run.
struct EarlyCase {
    const char *name;
    bool mediator;
    int stall, tls, cert;
    int code;  // 0: no message
    const char *text;
    const char *last_call;
};

// The cases share one fixture and run init one after another, so each early return must also leave
// a state from which init can be tried again.
TEST_F(SingleGene, EarlyReturnsReleaseThePin) {
    const EarlyCase cases[] = {
        {"worker", true, 0, 0, 0, 2626, "Flurrix failed to start.", "init_stall"},
        {"tls", false, 1, 1, 0, 2627, "OpenSSL failed to initialize.", "tls_init"},
        {"cert", false, 1, 0, 1, 0, nullptr, "cert"},
    };
    for (const EarlyCase &c : cases) {
        SCOPED_TRACE(c.name);
        g_fake = Fake{};
        g_fake.mediator = c.mediator ? &g_net_token : nullptr;
        g_fake.stall = c.stall;
        g_fake.tls = c.tls;
        g_fake.cert = c.cert;
        clear_logs();
        EXPECT_FALSE(single_gene::init(dir_.c_str()));
        EXPECT_FALSE(cfg_pin_score(nullptr));
        EXPECT_EQ(cfg_current(), nullptr);
        ASSERT_FALSE(g_fake.calls.empty());
        // The failing step must be the last one recorded, which shows that init went no further.
        EXPECT_EQ(g_fake.calls.back(), c.last_call);
        EXPECT_TRUE(g_fake.sources.empty());
        EXPECT_FALSE(single_gene_started());
        if (c.code) {
            auto lines = lines_with_code(c.code);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, c.text);
            EXPECT_EQ(lines[0].level, HOST_LOG_CRIT);
            EXPECT_EQ(lines[0].facility, "INIT");
        }
        // Not started: shutdown does nothing.
        EXPECT_TRUE(single_gene::shutdown());
    }
}

// Refuses two of the thirteen listeners, so eleven are recorded. hotset_register is still the last
// call: init finishes the remaining steps and reports the failure only through its return value.
TEST_F(SingleGene, ListenerFailuresAreLoggedAndFailInitAfterTheRest) {
    g_fake.failing_add = {"signature meta-data-clfv2", "signature meta-data-atc"};
    EXPECT_FALSE(single_gene::init(dir_.c_str()));
    auto clf = lines_with_code(2867);
    ASSERT_EQ(clf.size(), 1u);
    // The message says "clf" although the source is clfv2, so the text cannot be built from the
    // source name alone.
    EXPECT_EQ(clf[0].text, "Could not receive signature meta-data-clf updates");
    EXPECT_EQ(clf[0].level, HOST_LOG_ERR);
    EXPECT_EQ(clf[0].facility, "SIGNATURES");
    auto atc = lines_with_code(2739);
    ASSERT_EQ(atc.size(), 1u);
    EXPECT_EQ(atc[0].text, "Could not receive signature meta-data-atc updates");
    EXPECT_EQ(g_fake.listeners.size(), 11u);
    EXPECT_EQ(g_fake.calls.back(), "hotset_register");
    EXPECT_FALSE(cfg_pin_score(nullptr));
}

TEST_F(SingleGene, ShutdownUndoesInitInOrder) {
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    g_fake.calls.clear();
    EXPECT_TRUE(single_gene::shutdown());
    // Neither the registration order nor its reverse: xrl and csl, for instance, are removed after
    // lgl. All listeners go before the services are stopped, and the TLS cleanup comes last.
    std::vector<std::string> want{"remove fsl",        "remove wpl",        "remove ebl",  "remove clfv2",
                                  "remove cdfv1",      "remove fmav2",      "remove lgl",  "remove xrl",
                                  "remove csl",        "remove rplv2",      "remove mfl",  "remove esp",
                                  "remove atc",        "hotset_unregister", "net_stop",    "sigtrack_stop",
                                  "sigtrack_shutdown", "stats_shutdown",    "loader_stop", "tls_cleanup"};
    EXPECT_EQ(g_fake.calls, want);
    EXPECT_FALSE(single_gene_started());
    EXPECT_EQ(engine_instance.load(), nullptr);
    EXPECT_EQ(thread_state_pool_global(), nullptr);
    EXPECT_EQ(*cfe_bootstrap_flag(), 0);
    EXPECT_EQ(header_aes_version_context(), nullptr);
    // A second shutdown is a no-op; a new init brings the engine up again.
    g_fake.calls.clear();
    EXPECT_TRUE(single_gene::shutdown());
    EXPECT_TRUE(g_fake.calls.empty());
    // Emptying the record makes the fake hand out handles from slot 1 again for the second start.
    g_fake.listeners.clear();
    g_fake.sources.clear();
    EXPECT_TRUE(single_gene::init(dir_.c_str()));
    EXPECT_NE(engine_instance.load(), nullptr);
    // The capture was not cleared since SetUp, so this count covers both starts and both
    // shutdowns.
    EXPECT_EQ(lines_with_code(2951).size(), 2u);
}

TEST_F(SingleGene, ShutdownStopsAtTheFirstRemovalFailure) {
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    g_fake.failing_remove = {"signature meta-data-lgl"};
    g_fake.calls.clear();
    EXPECT_FALSE(single_gene::shutdown());
    auto lines = lines_with_code(2511);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Could not stop receiving signature meta-data-lgl updates");
    EXPECT_EQ(lines[0].level, HOST_LOG_ERR);
    EXPECT_EQ(lines[0].facility, "SIGNATURES");
    // lgl is seventh in the removal order. The six before it are recorded and the failed one is
    // not, so fmav2 is the last call, and nothing after the listeners has been stopped.
    EXPECT_EQ(g_fake.calls.back(), "remove fmav2");
    EXPECT_TRUE(single_gene_started());
    EXPECT_NE(engine_instance.load(), nullptr);
    EXPECT_EQ(*cfe_bootstrap_flag(), 1);
}

TEST_F(SingleGene, ReadOnlyForcesTheOverrides) {
    // The file asks for the opposite of what read-only demands, so the values checked below cannot
    // come from the file.
    write_config(
        "enable read-only = yes\nreport statistics = yes\nenable micro-updates = yes\n"
        "enable fingerprint tracking = yes\nmicro-update disable crash recovery = no\n");
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    for (const char *key : {"enable micro-updates", "enable quickstart", "report statistics",
                            "enable ip statistics", "enable fingerprint tracking"}) {
        EXPECT_EQ(value_of(key), "no") << key;
        EXPECT_EQ(source_of(key), CFE_SRC_OVERRIDE) << key;
        EXPECT_NE(cfe_find_row(key)->flags & 0x2, 0u) << key;
    }
    // Unlike the five keys above, this one is forced to "yes" and keeps the user source instead of
    // the override source.
    EXPECT_EQ(value_of("micro-update disable crash recovery"), "yes");
    EXPECT_EQ(source_of("micro-update disable crash recovery"), CFE_SRC_USER);
    // The host can no longer change them.
    const char *keys[] = {"report statistics"};
    const char *values[] = {"yes"};
    uint32_t results[1] = {};
    // The call's answer is not checked; what counts is that the value stays "no".
    VQ_Tarv_CFE_EXTERNAL_ChangeConfig(keys, values, results, 1, nullptr, 0);
    EXPECT_EQ(value_of("report statistics"), "no");
    g_fake.calls.clear();
    EXPECT_TRUE(single_gene::shutdown());
    // In read-only mode shutdown leaves out the loader stop that ShutdownUndoesInitInOrder
    // expects.
    for (const std::string &c : g_fake.calls) EXPECT_NE(c, "loader_stop");
}

TEST_F(SingleGene, WithoutReadOnlyTheFileHolds) {
    write_config("report statistics = yes\nenable micro-updates = no\n");
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    EXPECT_EQ(value_of("report statistics"), "yes");
    EXPECT_EQ(value_of("enable micro-updates"), "no");
    // The file does not set this key, so "no" shows that the forced "yes" belongs to read-only
    // mode.
    EXPECT_EQ(value_of("micro-update disable crash recovery"), "no");
}

// run returns false even when scoring worked. Its result is the score left in this thread's pin,
// which the msgscore_N checks then compare with their own number.
TEST_F(SingleGene, RunLeavesTheScoreInARefreshedPin) {
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    check_callback_register(score_callback);
    ASSERT_FALSE(cfg_pin_score(nullptr));
    // Without a pin there is no score to compare, so even msgscore_0 is false, and one 2262 line
    // is logged. The same count at the end shows that checks made with a pin add no more.
    EXPECT_FALSE(msgscore_0::run(nullptr));
    EXPECT_EQ(lines_with_code(2262).size(), 1u);

    g_score = 50;
    EXPECT_FALSE(single_gene::run(nullptr));
    cfg_pin_t *pin = cfg_pin_hold();
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->depth, 1u);
    EXPECT_EQ(pin->score, 50);
    EXPECT_TRUE(msgscore_50::run(nullptr));
    EXPECT_FALSE(msgscore_49::run(nullptr));
    EXPECT_FALSE(msgscore_51::run(nullptr));
    // Copied as a number because the next run refreshes the pin and may replace the current
    // configuration.
    uint64_t first_generation = cfg_current()->cfgid;

    // A configuration change between two runs is seen by the second; the depth stays 1.
    const char *keys[] = {"report statistics"};
    const char *values[] = {"no"};
    uint32_t results[1] = {};
    EXPECT_EQ(VQ_Tarv_CFE_EXTERNAL_ChangeConfig(keys, values, results, 1, nullptr, 0), 0u);
    g_score = 100;
    // The pin of the first run is still held here. The second run must renew it instead of
    // nesting, or the depth would become 2 and a single leave would not release it.
    EXPECT_FALSE(single_gene::run(nullptr));
    pin = cfg_pin_hold();
    EXPECT_EQ(pin->depth, 1u);
    EXPECT_EQ(pin->score, 100);
    EXPECT_GT(cfg_current()->cfgid, first_generation);
    // With 100 in the pin only msgscore_100 can match, so the sum of the three is 1.
    int matched = 0;
    matched += msgscore_100::run(nullptr) ? 1 : 0;
    matched += msgscore_0::run(nullptr) ? 1 : 0;
    matched += msgscore_99::run(nullptr) ? 1 : 0;
    EXPECT_EQ(matched, 1);
    EXPECT_EQ(lines_with_code(2262).size(), 1u);
}

TEST_F(SingleGene, MetaDataReceive) {
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    char error[64] = "untouched";
    // No rule-list type of that name.
    EXPECT_EQ(meta_data_receive(nullptr, "nosuchlist", 0, "x", 1, error, sizeof error), 1);
    EXPECT_EQ(meta_data_receive(nullptr, nullptr, 0, "x", 1, error, sizeof error), 1);
}

TEST_F(SingleGene, UnauthenticatedScriptListsAreSourceTextOnly) {
    write_config("enable ssl = no\n");
    ASSERT_TRUE(single_gene::init(dir_.c_str()));
    // Finds the user pointer registered with the fmav2 listener, so the calls below pass the
    // receiver that belongs to this list.
    void *receiver = nullptr;
    for (size_t i = 0; i < g_fake.listeners.size(); ++i)
        if (g_fake.listeners[i] == "signature meta-data-fmav2") receiver = g_fake.listener_users[i];
    ASSERT_NE(receiver, nullptr);
    lua_State *L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    const char source[] = "function get_url_invisibles() return { 0x2064 } end\n";
    ASSERT_EQ(luaL_loadstring(L, source), LUA_OK);
    std::string dumped;
    // Makes a precompiled chunk from the function on top of the stack. Lua may deliver it in
    // several pieces, so the writer appends each one; returning 0 tells Lua to continue.
    lua_dump(
        L,
        [](lua_State *, const void *p, size_t n, void *ud) {
            static_cast<std::string *>(ud)->append(static_cast<const char *>(p), n);
            return 0;
        },
        &dumped, 0);
    lua_close(L);
    char error[256] = "";
    clear_logs();
    // The same chunk is sent twice on purpose: both are refused with 1, yet the note about source
    // text is logged once. The plain source that follows is accepted.
    EXPECT_EQ(meta_data_receive(receiver, "fmav2", 0, dumped.data(), dumped.size(), error, sizeof error), 1);
    EXPECT_EQ(meta_data_receive(receiver, "fmav2", 0, dumped.data(), dumped.size(), error, sizeof error), 1);
    EXPECT_EQ(meta_data_receive(receiver, "fmav2", 0, source, sizeof source - 1, error, sizeof error), 0) << error;
    // Noted once per list for the process (no other test here loads fmav2 unauthenticated).
    auto noted = lines_with_code(2879);
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].text, "fmav2 list loaded as source text only: precompiled chunks refused without \"enable ssl\"");
}

// Runs without init, since the callback needs only the installed service table.
TEST_F(SingleGene, PayloadDecodeFailureText) {
    vq_strbuilder *builder = vq_strbuilder_new("", 0);
    ASSERT_NE(builder, nullptr);
    vq_strbuilder &out = *builder;
    char error[64] = "";
    EXPECT_EQ(mu_decode_payload_cb(nullptr, "abc", 3, &out, error, sizeof error), 1);
    EXPECT_STREQ(error, "could not decode microupdate");
    // Six bytes hold five characters and the NUL, so the message is cut to "could" and remains
    // terminated.
    char small[6] = "";
    EXPECT_EQ(mu_decode_payload_cb(nullptr, "abc", 3, &out, small, sizeof small), 1);
    EXPECT_STREQ(small, "could");
    // With a codec the plain text replaces the builder's.
    services_.hotset_payload_decode = [](const char *bytes, size_t length, vq_bytebuf *plain) {
        return vq_bytebuf_append(plain, "plain:", 6) && vq_bytebuf_append(plain, bytes, length);
    };
    // The old content shows whether decoding replaces or appends: the result must be "plain:abc",
    // not "oldplain:abc".
    vq_strbuilder_set(&out, "old", 3);
    EXPECT_EQ(mu_decode_payload_cb(nullptr, "abc", 3, &out, error, sizeof error), 0);
    EXPECT_EQ(std::string(out.data, out.len), "plain:abc");
    // A codec that is present but reports failure gives the same result, 1, as a missing one.
    services_.hotset_payload_decode = [](const char *, size_t, vq_bytebuf *) { return false; };
    EXPECT_EQ(mu_decode_payload_cb(nullptr, "abc", 3, &out, error, sizeof error), 1);
    vq_strbuilder_free(builder);
}

}  // namespace
