// The update timing and cache keys through the real rows: values in the generation, display
// values and recorded sources of "micro-update interval", every refusal text and code, the
// dump lines and the timing overrides.
#include "config/keys/cfg_update_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/whitelist/wl_local.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

struct Current {
    Current() { EXPECT_EQ(cfg_table_borrow(&t), 0); }
    ~Current() { cfg_table_return(t); }
    cfg_table_t *operator->() { return t; }
    cfg_table_t *t = nullptr;
};

constexpr uint32_t O = CFE_SRC_OVERRIDE, A = CFE_SRC_ACF, U = CFE_SRC_USER, F = CFE_SRC_FILE, D = CFE_SRC_DEFAULT;

class UpdateKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/conf", '\\'), 0);
    }
    void TearDown() override {
        cfe_engine_stop();
        wl_local_shutdown();
        stop_capture();
    }
    static std::string id() { return "(cfgid=" + std::to_string(Current()->cfgid) + ")"; }
    static bool dumped(int code, const std::string &text) {
        clear_logs();
        cfe_dump_table(HOST_LOG_DEBUG);
        return logged(HOST_LOG_DEBUG, code, id() + " Parameter: " + text);
    }
    static void expect_refused(const Outcome &o, int code, const std::string &text) {
        EXPECT_EQ(o.result, code);
        EXPECT_NE(o.reason.find("(" + text + ")"), std::string::npos) << o.reason;
    }
};

TEST_F(UpdateKeys, IntervalInHoursWithAutoAndItsSources) {
    struct Step {
        uint32_t source;
        const char *value;  // null: the source's item is removed
        int result;
        uint32_t seconds;
        const char *display;
        uint32_t in_force;
    };
    struct Case {
        const char *name;
        Step steps[3];
    } cases[] = {
        {"auto without automatic configuration", {{D, "auto", CFE_OK, 86400, "auto", D}}},
        {"the file's number", {{F, "12", CFE_OK, 43200, "12", F}}},
        {"a number from the automatic configuration shows auto",
         {{D, "auto", CFE_OK, 86400, "auto", D}, {A, "6", CFE_OK, 21600, "auto", A}}},
        {"a user auto, then an automatic configuration value",
         {{U, "auto", CFE_OK, 86400, "auto", D}, {A, "6", CFE_OK, 21600, "auto", A}}},
        {"an automatic configuration value, then a user auto",
         {{A, "6", CFE_OK, 21600, "auto", A}, {U, "AUTO", CFE_OK, 21600, "auto", A}}},
        {"a user number outranks the automatic configuration",
         {{A, "6", CFE_OK, 21600, "auto", A}, {U, "3", CFE_OK, 10800, "3", U}, {A, "7", CFE_LOW_PRECEDENCE,
                                                                                  10800, "3", U}}},
        {"an automatic auto does not follow its own old value",
         {{A, "6", CFE_OK, 21600, "auto", A}, {A, "auto", CFE_OK, 86400, "auto", D}}},
        {"largest hours that fit", {{U, "1193046", CFE_OK, 1193046u * 3600u, "1193046", U}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cfe_engine_stop();
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/conf", '\\'), 0);
        for (const Step &s : c.steps) {
            if (!s.source) break;
            SCOPED_TRACE(s.value);
            EXPECT_EQ(commit_one(s.source, "micro-update interval", s.value).result, s.result);
            EXPECT_EQ(Current()->mu_interval, s.seconds);
            EXPECT_EQ(current_text("micro-update interval"), s.display);
            EXPECT_EQ(current_source("micro-update interval"), s.in_force);
        }
    }
    // The item stays in its own source's store.
    EXPECT_EQ(stored(U, "micro-update interval"), "1193046");
}

TEST_F(UpdateKeys, IntervalRefusals) {
    struct Case {
        uint32_t source;
        const char *value, *shown;
    } cases[] = {{F, "0", "0"}, {U, "", "<empty>"}, {U, "1193047", "1193047"}, {A, "-3", "-3"}, {U, "12h", "12h"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        expect_refused(commit_one(c.source, "micro-update interval", c.value), CFE_SYNTAX_ERROR,
                       std::string("Invalid hours value \"") + c.shown + "\".  Must be a valid positive integer");
    }
    EXPECT_TRUE(dumped(2172, "micro-update interval=0 seconds") ||
                dumped(2172, "micro-update interval=86400 seconds"));
}

TEST_F(UpdateKeys, PicoSecondsAgainstTheInterval) {
    ASSERT_EQ(commit_one(U, "micro-update interval", "1").result, CFE_OK);
    EXPECT_EQ(commit_one(U, "pico-update interval seconds", "3600").result, CFE_OK);
    EXPECT_EQ(Current()->pico_update_interval_seconds, 3600u);
    expect_refused(commit_one(U, "pico-update interval seconds", "3601"), CFE_BAD_VALUE,
                   "Interval of \"3601\" seconds must be <= 3600 seconds, the micro-update interval.");
    expect_refused(commit_one(U, "pico-update interval seconds", "0"), CFE_SYNTAX_ERROR,
                   "Invalid seconds value \"0\".  Must be positive integer");
    EXPECT_TRUE(dumped(2173, "pico-update interval seconds=3600 seconds"));
}

TEST_F(UpdateKeys, NumbersAndTheirRefusals) {
    struct Case {
        const char *key;
        uint32_t source;
        const char *good;
        const char *bad;
        const char *refusal;  // with the bad value
        int dump_code;
        const char *dump;  // after the good value
    } cases[] = {
        {"initialization timeout", U, "30", "0", "Invalid timeout value 0, must be positive integer", 2296,
         "initialization timeout=30 seconds"},
        {"initial session window", U, "0", "x", "Invalid session delay value x, must be non-negative integer", 2933,
         "initial session window=0 seconds"},
        {"quickstart dump interval", U, "60", "", "Invalid seconds value \"<empty>\".  Must be positive integer",
         2850, "quickstart dump interval=60 seconds"},
        {"complete cache dump interval", U, "61", "0", "Invalid seconds value \"0\".  Must be positive integer",
         2944, "complete cache dump interval=61 seconds"},
        {"meta serial maximum update interval", U, "62", "0",
         "Invalid seconds value \"0\".  Must be positive integer", 2852,
         "meta serial maximum update interval=62 seconds"},
        {"micro-update minimum safe file run time", A, "3600", "0",
         "Minimum safe run duration value 0, must be positive integer", 2182,
         "micro-update minimum safe file run time=3600 seconds"},
        {"micro-update maximum recovery duration", A, "0", "-1",
         "Maximum recovery duration value -1, must be an integer greater or equal to 0", 2183,
         "micro-update maximum recovery duration=0 seconds"},
        {"micro-update download jitter", A, "0", "-0.1", "Malformed float value \"-0.1\"", 2177,
         "micro-update download jitter=0.000000 seconds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(commit_one(c.source, c.key, c.good).result, CFE_OK);
        expect_refused(commit_one(c.source, c.key, c.bad), CFE_SYNTAX_ERROR, c.refusal);
        EXPECT_TRUE(dumped(c.dump_code, c.dump));
    }
    clear_logs();
    EXPECT_EQ(commit_one(A, "micro-update maximum recovery duration", "900").result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "New mu maximum recovery duration 900"));
    EXPECT_EQ(Current()->mu_max_recovery_duration, 900u);
    EXPECT_EQ(commit_one(A, "micro-update minimum safe file run time", "120").result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "New mu minimum safe run duration 120"));
    EXPECT_EQ(Current()->mu_min_safe_run_time, 120u);
    EXPECT_EQ(commit_one(A, "micro-update download jitter", "0.25").result, CFE_OK);
    EXPECT_FLOAT_EQ(Current()->mu_download_jitter, 0.25f);
}

TEST_F(UpdateKeys, Booleans) {
    struct Case {
        const char *key;
        uint32_t source;
        uint32_t cfg_table_t::*field;
        const char *refusal;  // with "<empty>"
        int dump_code;
    } cases[] = {
        {"enable micro-updates", U, &cfg_table_t::enable_micro_updates,
         "Boolean value \"<empty>\" must be y/n/yes/no/true/false/1/0", 2176},
        {"download micro-updates before init", U, &cfg_table_t::download_before_init,
         "Boolean value \"<empty>\" must be y/n/yes/no/true/false/1/0", 2178},
        {"micro-update disable crash recovery", U, &cfg_table_t::mu_disable_crash_recovery,
         "Value \"<empty>\" must be yes/no/y/n/true/false/1/0", 2184},
        {"enable quickstart", U, &cfg_table_t::enable_quickstart,
         "Value \"<empty>\" must be yes/no/y/n/true/false/1/0", 2174},
        {"enable complete cache", U, &cfg_table_t::enable_complete_cache,
         "Value \"<empty>\" must be yes/no/y/n/true/false/1/0", 2943},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(commit_one(c.source, c.key, "true").result, CFE_OK);
        EXPECT_EQ(current_text(c.key), "yes");
        EXPECT_EQ(Current().t->*c.field, 1u);
        EXPECT_TRUE(dumped(c.dump_code, std::string(c.key) + "=true"));
        ASSERT_EQ(commit_one(c.source, c.key, "n").result, CFE_OK);
        EXPECT_EQ(Current().t->*c.field, 0u);
        expect_refused(commit_one(c.source, c.key, ""), CFE_SYNTAX_ERROR, c.refusal);
    }
}

TEST_F(UpdateKeys, DeprecatedRows) {
    for (const char *key : {"pico-update interval", "micro-update path", "micro-update filename"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(commit_one(U, key, "5").result, CFE_DEPRECATED);
    }
}

TEST_F(UpdateKeys, TimingOverrides) {
    ASSERT_EQ(commit_one(A, "micro-update download timing overrides", "up:signatures,i:never,j:0.2 up:cats,i:7200")
                  .result,
              CFE_OK);
    {
        Current c;
        ASSERT_EQ(c->mu_timing_override_count, 2u);
        EXPECT_STREQ(c->mu_timing_overrides[0].url_path, "signatures");
        EXPECT_EQ(c->mu_timing_overrides[0].interval, 4294967295u);
        EXPECT_FLOAT_EQ(c->mu_timing_overrides[0].jitter, 0.2f);
        EXPECT_STREQ(c->mu_timing_overrides[1].url_path, "cats");
        EXPECT_EQ(c->mu_timing_overrides[1].interval, 7200u);
        EXPECT_FLOAT_EQ(c->mu_timing_overrides[1].jitter, 0.0f);
    }
    EXPECT_TRUE(dumped(2836, "micro-update download timing overrides=urlpath=signatures&i=4294967295&j=0.200000 "
                             "urlpath=cats&i=7200&j=0.000000"));
    // A later generation copies the overrides.
    ASSERT_EQ(commit_one(A, "micro-update download jitter", "0.3").result, CFE_OK);
    EXPECT_EQ(Current()->mu_timing_override_count, 2u);

    struct Case {
        const char *value;
        int result;
        uint64_t count;
        const char *reason;
    } cases[] = {
        {"up:a,i:soon", CFE_SYNTAX_ERROR, 2, "Unable to extract 'interval' from i=soon"},
        {"up:a,j:fast", CFE_SYNTAX_ERROR, 2, "Unable to extract 'jitter' from j=fast"},
        {"i:60", CFE_OK, 0, nullptr},
        {"#up:x,i:1 UP:y,I:5s,J:0.5x,up:z", CFE_OK, 1, nullptr},
        {"", CFE_OK, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Outcome o = commit_one(A, "micro-update download timing overrides", c.value);
        if (c.reason)
            expect_refused(o, c.result, c.reason);
        else
            EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(Current()->mu_timing_override_count, c.count);
    }
    Current c;
    EXPECT_EQ(c->mu_timing_override_count, 0u);
}

TEST_F(UpdateKeys, OverrideWithLaterPathAndIgnoredText) {
    cfg_timing_override *list = nullptr;
    uint64_t count = 0;
    char error[256] = "";
    ASSERT_EQ(cfg_timing_overrides_parse("UP:y,I:5s,J:0.5x,up:z", &list, &count, error, sizeof error), CFE_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(list[0].url_path, "z");
    EXPECT_EQ(list[0].interval, 5u);
    EXPECT_FLOAT_EQ(list[0].jitter, 0.5f);
    cfg_timing_overrides_free(list, count);
}

TEST_F(UpdateKeys, CachePath) {
    ASSERT_EQ(commit_one(U, "micro-update cache path", "C:\\mu").result, CFE_OK);
    EXPECT_STREQ(Current()->mu_cache_path, "C:\\mu\\micro_updates");
}

}  // namespace
