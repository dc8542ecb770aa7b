// The statistics and upload keys through the real rows: values in the generation, every
// refusal text, the dump lines, copies into later generations and the report's exclusions.
#include "config/keys/cfg_stats_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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

class StatsKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/nonexistent-tarvik", '/'), 0);
    }
    void TearDown() override {
        cfe_engine_stop();
        wl_local_shutdown();
        stop_capture();
    }
    static void expect_refused(const Outcome &o, const std::string &text) {
        EXPECT_EQ(o.result, CFE_SYNTAX_ERROR);
        EXPECT_NE(o.reason.find("(" + text + ")"), std::string::npos) << o.reason;
    }
    static std::string id() { return "(cfgid=" + std::to_string(Current()->cfgid) + ")"; }
    static bool dumped(int code, const std::string &text) {
        clear_logs();
        cfe_dump_table(HOST_LOG_DEBUG);
        return logged(HOST_LOG_DEBUG, code, id() + " " + text);
    }
};

TEST_F(StatsKeys, Booleans) {
    struct Case {
        const char *key;
        uint32_t cfg_table_t::*field;
        const char *refusal_head, *refusal_tail;
        int dump_code;
    } cases[] = {
        {"report statistics", &cfg_table_t::report_statistics, "Boolean value \"",
         "\" must be y/n/yes/no/true/false/1/0", 2109},
        {"anonymize statistics", &cfg_table_t::anonymize_statistics, "Invalid boolean value \"",
         "\" must be y/n/yes/no/true/false/1/0", 2111},
        {"enable protected upload", &cfg_table_t::enable_protected_upload, "Value \"",
         "\" must be yes/no/y/n/true/false/1/0", 2927},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, c.key, " Yes ").result, CFE_OK);
        EXPECT_EQ(current_text(c.key), "yes");
        EXPECT_EQ(Current().t->*c.field, 1u);
        EXPECT_TRUE(dumped(c.dump_code, std::string("Parameter: ") + c.key + "=true"));
        ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, c.key, "0ff").result, CFE_OK);
        EXPECT_EQ(current_text(c.key), "no");
        EXPECT_EQ(Current().t->*c.field, 0u);
        EXPECT_TRUE(dumped(c.dump_code, std::string("Parameter: ") + c.key + "=false"));
        expect_refused(commit_one(CFE_SRC_DEFAULT, c.key, "maybe"),
                       std::string(c.refusal_head) + "maybe" + c.refusal_tail);
        expect_refused(commit_one(CFE_SRC_DEFAULT, c.key, ""),
                       std::string(c.refusal_head) + "<empty>" + c.refusal_tail);
        EXPECT_EQ(Current().t->*c.field, 0u);
    }
}

TEST_F(StatsKeys, DefaultsInForce) {
    cfe_load_defaults();
    Current t;
    EXPECT_EQ(t->report_statistics, 1u);
    EXPECT_EQ(t->stats_report_interval, 60u);
    EXPECT_EQ(t->anonymize_statistics, 0u);
    EXPECT_EQ(t->max_stats_log_messages, 30u);
    EXPECT_EQ(t->stats_message_size_count, 8u);
    EXPECT_FLOAT_EQ(t->report_upload_jitter, 0.1f);
    EXPECT_EQ(t->enable_protected_upload, 0u);
    EXPECT_EQ(t->protected_upload_fallback, 1u);
    EXPECT_EQ(t->initial_report_window, 30u);
    EXPECT_NE(t->stats_host_protected, nullptr);
    EXPECT_EQ(t->stats_path_protected, nullptr);
    EXPECT_EQ(t->stats_port_protected, 0u);
}

TEST_F(StatsKeys, Numbers) {
    struct Good {
        const char *value;
        uint32_t stored;
        const char *dump;
    };
    struct Bad {
        const char *value;
        const char *text;
    };
    struct Case {
        const char *key;
        uint32_t cfg_table_t::*field;
        int dump_code;
        std::vector<Good> good;
        std::vector<Bad> bad;
    } cases[] = {
        {"stats report interval",
         &cfg_table_t::stats_report_interval,
         2110,
         {{"15", 15, "=15 minutes"}, {"1", 1, "=1 minutes"}},
         {{"0", "Invalid minutes value \"0\".  Must be a valid positive integer"},
          {"", "Invalid minutes value \"<empty>\".  Must be a valid positive integer"},
          {"ten", "Invalid minutes value \"ten\".  Must be a valid positive integer"}}},
        {"max stats log messages",
         &cfg_table_t::max_stats_log_messages,
         2113,
         {{"0", 0, "=0 entries"}, {"45", 45, "=45 entries"}},
         {{"-1", "Invalid limit \"-1\".  Must be a valid positive integer"},
          {"", "Invalid limit \"<empty>\".  Must be a valid positive integer"}}},
        {"protected upload fallback",
         &cfg_table_t::protected_upload_fallback,
         2928,
         {{"0", 0, "=0"}, {"3", 3, "=3"}},
         {{"abc", "Invalid fallback threshold \"abc\".  Must be an non-negative integer."},
          {"", "Invalid fallback threshold \"<empty>\".  Must be an non-negative integer."}}},
        {"initial report window",
         &cfg_table_t::initial_report_window,
         2934,
         {{"0", 0, "=0 seconds"}, {"90", 90, "=90 seconds"}},
         {{"-5", "Invalid session delay value -5, must be non-negative integer"},
          {"", "Invalid session delay value , must be non-negative integer"}}},
        {"stats port protected",
         &cfg_table_t::stats_port_protected,
         2935,
         {{"65535", 65535, "=65535"}, {"1", 1, "=1"}},
         {{"65536", "Invalid micro-update port value 65536, must be a positive integer <=65535"},
          {"0", "Invalid micro-update port value 0, must be a positive integer <=65535"},
          {"", "Invalid micro-update port value, must be a positive integer <=65535"}}},
        {"stats ssl protected",
         &cfg_table_t::stats_ssl_protected,
         2936,
         {{"443", 443, "=443"}},
         {{"70000", "Invalid micro-update port value 70000, must be a positive integer <=65535"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        for (const Good &g : c.good) {
            ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, c.key, g.value).result, CFE_OK) << g.value;
            EXPECT_EQ(Current().t->*c.field, g.stored);
            EXPECT_TRUE(dumped(c.dump_code, std::string("Parameter: ") + c.key + g.dump)) << g.value;
        }
        uint32_t kept = Current().t->*c.field;
        for (const Bad &b : c.bad) expect_refused(commit_one(CFE_SRC_DEFAULT, c.key, b.value), b.text);
        EXPECT_EQ(Current().t->*c.field, kept);
    }
}

TEST_F(StatsKeys, UploadJitter) {
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "report upload jitter", "0").result, CFE_OK);
    EXPECT_EQ(Current()->report_upload_jitter, 0.0f);
    EXPECT_TRUE(dumped(2932, "Parameter: report upload jitter=0.000000 seconds"));
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "report upload jitter", "0.25").result, CFE_OK);
    EXPECT_EQ(Current()->report_upload_jitter, 0.25f);
    expect_refused(commit_one(CFE_SRC_DEFAULT, "report upload jitter", "-0.5"),
                   "Malformed float value \"-0.5\"");
    expect_refused(commit_one(CFE_SRC_DEFAULT, "report upload jitter", "much"),
                   "Malformed float value \"much\"");
    expect_refused(commit_one(CFE_SRC_DEFAULT, "report upload jitter", ""),
                   "Malformed float value \"<empty>\"");
    EXPECT_EQ(Current()->report_upload_jitter, 0.25f);
}

TEST_F(StatsKeys, ProtectedHostAndPath) {
    struct Case {
        const char *key;
        char *cfg_table_t::*field;
        int dump_code;
    } cases[] = {
        {"stats hostname protected", &cfg_table_t::stats_host_protected, 2921},
        {"stats path protected", &cfg_table_t::stats_path_protected, 2924},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, c.key, " stats.example.net/x ").result, CFE_OK);
        EXPECT_STREQ(Current().t->*c.field, " stats.example.net/x ");
        EXPECT_TRUE(dumped(c.dump_code, std::string("Parameter: ") + c.key + "= stats.example.net/x "));
        expect_refused(commit_one(CFE_SRC_DEFAULT, c.key, ""), "Invalid url value \"<empty>\"");
        // A later generation holds its own copy.
        ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "stats report interval", "7").result, CFE_OK);
        EXPECT_STREQ(Current().t->*c.field, " stats.example.net/x ");
    }
}

TEST_F(StatsKeys, ExcludeFromReports) {
    const char *key = "exclude from stats reports";
    // The report writes the whitelist's rules in base64.
    const std::string kShown = "whitelist=u:dHlwZT1ib2R5O3JlZ2V4PXNlY3JldCBwYXR0ZXJu";
    ASSERT_EQ(commit_one(CFE_SRC_USER, "whitelist", "type=body;regex=secret pattern").result, CFE_OK);
    EXPECT_EQ(report_line(report(CFE_SRC_USER), "whitelist"), kShown);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, key, " whitelist , proxy auth ").result, CFE_OK);
    EXPECT_EQ(Current()->exclude_whitelist, 1u);
    EXPECT_EQ(Current()->exclude_proxy_auth, 1u);
    EXPECT_TRUE(dumped(2112, "Parameter: exclude from stats reports=proxy auth,whitelist"));
    EXPECT_EQ(report_line(report(CFE_SRC_USER), "whitelist"), "whitelist=u:<excluded>");
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, key, "whitelist").result, CFE_OK);
    EXPECT_EQ(Current()->exclude_proxy_auth, 0u);
    EXPECT_TRUE(dumped(2112, "Parameter: exclude from stats reports=whitelist"));
    expect_refused(commit_one(CFE_SRC_DEFAULT, key, "Whitelist"),
                   "Unrecognized token \"Whitelist\" (valid values are \"proxy auth\" and \"whitelist\")");
    expect_refused(commit_one(CFE_SRC_DEFAULT, key, "proxy auth, bogus "),
                   "Unrecognized token \"bogus\" (valid values are \"proxy auth\" and \"whitelist\")");
    EXPECT_EQ(Current()->exclude_whitelist, 1u);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, key, ",, ,").result, CFE_OK);
    EXPECT_EQ(Current()->exclude_whitelist, 0u);
    EXPECT_EQ(Current()->exclude_proxy_auth, 0u);
    EXPECT_TRUE(dumped(2112, "Parameter: exclude from stats reports="));
    EXPECT_EQ(report_line(report(CFE_SRC_USER), "whitelist"), kShown);
}

std::vector<uint32_t> sizes() {
    Current t;
    return std::vector<uint32_t>(t->stats_message_sizes,
                                 t->stats_message_sizes + t->stats_message_size_count);
}

TEST_F(StatsKeys, MessageSizes) {
    const char *key = "statistics message sizes";
    cfe_load_defaults();
    EXPECT_EQ(sizes(), (std::vector<uint32_t>{0, 1, 3, 10, 30, 100, 500, 1000}));
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, key, "0 10 100").result, CFE_OK);
    EXPECT_EQ(sizes(), (std::vector<uint32_t>{0, 10, 100}));
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    EXPECT_TRUE(
        logged(HOST_LOG_DEBUG, 2449, id() + " Parameter: statistics message sizes (sizes listed below)"));
    std::vector<std::string> classes;
    for (const Line &l : lines_with_code(2450)) classes.push_back(l.text);
    EXPECT_EQ(classes, (std::vector<std::string>{id() + "\tsize [0 : 10)", id() + "\tsize [10 : 100)",
                                                 id() + "\tsize [100 : 4294967295)"}));
    // Kept as given, unsorted and repeated; copied into later generations.
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, key, "  100\t10 10 ").result, CFE_OK);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "stats report interval", "7").result, CFE_OK);
    EXPECT_EQ(sizes(), (std::vector<uint32_t>{100, 10, 10}));
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, key, "4294967295 0000000000000000001").result, CFE_OK);
    EXPECT_EQ(sizes(), (std::vector<uint32_t>{4294967295u, 1}));
    for (const char *bad : {"0 1k", "4294967296", "00000000000000000001", "-1", "1,2"})
        expect_refused(commit_one(CFE_SRC_DEFAULT, key, bad),
                       "statistics message sizes contains unparsable integer value");
    EXPECT_EQ(sizes(), (std::vector<uint32_t>{4294967295u, 1}));
    // A value of blanks stores no boundaries.
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, key, "  ").result, CFE_OK);
    EXPECT_EQ(Current()->stats_message_sizes, nullptr);
    EXPECT_EQ(Current()->stats_message_size_count, 0u);
    // Room grows past the first 64 boundaries.
    std::string many;
    for (int i = 0; i < 200; ++i) many += std::to_string(i * 10) + " ";
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, key, many.c_str()).result, CFE_OK);
    std::vector<uint32_t> got = sizes();
    ASSERT_EQ(got.size(), 200u);
    EXPECT_EQ(got[199], 1990u);
}

}  // namespace
