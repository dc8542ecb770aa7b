// The TRACKING keys and "ip statistics ipv6 aggregations" through the real rows: stored values,
// refusal texts, dumps, generation copies and the host lookup of "tracking hostname".
#include "config/keys/cfg_tracking_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "foundation/vq_ipset.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

std::vector<std::string> g_lookups;

int failing_resolver(const char *host, char *error_text, size_t error_size) {
    g_lookups.emplace_back(host);
    vq_strlcpy(error_text, error_size, "Name or service not known");
    return 1;
}

struct Current {
    Current() { EXPECT_EQ(cfg_table_borrow(&t), 0); }
    ~Current() { cfg_table_return(t); }
    cfg_table_t *operator->() { return t; }
    cfg_table_t *t = nullptr;
};

bool has(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

class TrackingKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        g_lookups.clear();
        static const cfg_tracking_hooks hooks{.resolve_host = failing_resolver};
        cfg_tracking_set_hooks(&hooks);
        ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/etc/tarvik", '/'), 0);
        int rc = cfe_load_defaults();
        ASSERT_TRUE(rc == CFE_OK || rc == CFE_OK_WARNING) << rc;
    }
    void TearDown() override {
        cfe_engine_stop();
        cfg_tracking_set_hooks(nullptr);
        stop_capture();
    }
    static void expect_refused(const Outcome &o, const std::string &text) {
        EXPECT_EQ(o.result, CFE_SYNTAX_ERROR) << o.reason;
        EXPECT_TRUE(has(o.reason, "(" + text + ")")) << o.reason;
    }
    static std::string cfgid() { return "(cfgid=" + std::to_string(Current()->cfgid) + ") Parameter: "; }
    static bool dumped(int code, const std::string &tail) {
        clear_logs();
        cfe_dump_table(HOST_LOG_DEBUG);
        return logged(HOST_LOG_DEBUG, code, cfgid() + tail);
    }
};

TEST_F(TrackingKeys, DefaultsAfterStart) {
    Current t;
    EXPECT_STREQ(t->tracking_hostname, CFE_TRACKING_SERVICE_HOST);
    EXPECT_DOUBLE_EQ(t->max_tracking_bandwidth, 1.0);
    EXPECT_EQ(t->tracking_input_queue_size, 100u);
    EXPECT_EQ(t->enable_fingerprint_tracking, 0u);
    EXPECT_EQ(t->enable_ip_statistics, 1u);
    EXPECT_EQ(t->max_tracking_post_size, 1000000u);
    EXPECT_EQ(t->max_ipstats_post_size, 1000000u);
    ASSERT_NE(t->ipstats_v6_aggregations, nullptr);
    EXPECT_STREQ(t->ipstats_v6_aggregations_text, "::/0;56");
    vq_ipset_value v{};
    EXPECT_EQ(vq_ipset_lookup(t->ipstats_v6_aggregations, 0, "2001:db8::1", 11, &v), 1);
    EXPECT_EQ(v.first, 56);
    EXPECT_EQ(v.second, 1);
    EXPECT_EQ(t->sigtrack_host_protected, nullptr);
    EXPECT_EQ(t->sigtrack_ssl_protected, 0u);
    // Tracking is off by default, so the default host was not looked up.
    EXPECT_TRUE(g_lookups.empty());
}

struct NumberCase {
    const char *key;
    const char *value;
    const char *refusal;  // null: accepted
};

const NumberCase kNumbers[] = {
    {"max tracking post size bytes", "9999",
     "fingerprint tracking max post size bytes must be an integer greater or equal to 10000"},
    {"max tracking post size bytes", "10000", nullptr},
    {"max tracking post size bytes", "lots",
     "fingerprint tracking max post size bytes: malformed integer value \"lots\""},
    {"max ipstats post size bytes", "9999",
     "ipstats max post size bytes must be an integer greater or equal to 10000"},
    {"max ipstats post size bytes", "", "ipstats max post size bytes: malformed integer value \"\""},
    {"max ipstats post size bytes", "10000", nullptr},
    {"max tracking bandwidth megabits", "0.005",
     "Maximum sigtrack bandwidth must be a float number greater or equal to 0.010"},
    {"max tracking bandwidth megabits", "fast", "Maximum sigtrack bandwidth: malformed float value \"fast\""},
    {"max tracking bandwidth megabits", "0.01", nullptr},
    {"tracking input queue size", "0", nullptr},
    {"tracking input queue size", "-1",
     "fingerprint tracking input queue size value -1, must be an integer greater than or equal to 0"},
    {"sigtrack ssl protected", "70000",
     "Invalid micro-update ssl port value 70000, must be a positive integer <=65535"},
    {"ipstats ssl protected", "70000",
     "Invalid micro-update port value 70000, must be a positive integer <=65535"},
    {"sigtrack port protected", "0", "Invalid micro-update port value 0, must be a positive integer <=65535"},
    {"ipstats port protected", "65535", nullptr},
    {"sigtrack path protected", "", "Invalid url value \"<empty>\""},
    {"sigtrack update path protected", "sigtrack/update", nullptr},
    {"enable fingerprint tracking", "maybe", "Boolean value \"maybe\" must be y/n/yes/no/true/false/1/0"},
    {"enable ip statistics", "", "Boolean value \"<empty>\" must be y/n/yes/no/true/false/1/0"},
    {"tracking hostname", "", "Bad host specification \"<empty>\", must be valid host name"},
};

TEST_F(TrackingKeys, AcceptedAndRefusedValues) {
    for (const NumberCase &c : kNumbers) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        Outcome o = commit_one(CFE_SRC_DEFAULT, c.key, c.value);
        if (c.refusal)
            expect_refused(o, c.refusal);
        else
            EXPECT_EQ(o.result, CFE_OK) << o.reason;
    }
    Current t;
    EXPECT_EQ(t->max_tracking_post_size, 10000u);
    EXPECT_EQ(t->max_ipstats_post_size, 10000u);
    EXPECT_DOUBLE_EQ(t->max_tracking_bandwidth, 0.01);
    EXPECT_EQ(t->tracking_input_queue_size, 0u);
    EXPECT_EQ(t->ipstats_port_protected, 65535u);
    EXPECT_EQ(t->sigtrack_ssl_protected, 0u);
    EXPECT_STREQ(t->sigtrack_update_path_protected, "sigtrack/update");
}

TEST_F(TrackingKeys, StoresLogAtDebug) {
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "tracking input queue size", "7").result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "New fingerprint tracking input queue size 7"));
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "max tracking post size bytes", "20000").result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "New fingerprint tracking max post size bytes 20000"));
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "max ipstats post size bytes", "30000").result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "New ipstats max post size bytes 30000"));
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "max tracking bandwidth megabits", "2.5").result, CFE_OK);
    EXPECT_TRUE(logged(HOST_LOG_DEBUG, 2001, "New maximum sigtrack bandwidth: 2.500000 Mbits"));
}

TEST_F(TrackingKeys, Dumps) {
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "enable fingerprint tracking", "1").result, CFE_OK);
    EXPECT_EQ(current_text("enable fingerprint tracking"), "yes");
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "sigtrack hostname protected", "p.example").result, CFE_OK);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "ipstats path protected", "ip/path").result, CFE_OK);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "sigtrack ssl protected", "8443").result, CFE_OK);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "tracking input queue size", "100").result, CFE_OK);
    struct Dump {
        int code;
        std::string tail;
    };
    const Dump dumps[] = {
        {2413, std::string("tracking hostname=") + CFE_TRACKING_SERVICE_HOST},
        {2416, "max tracking bandwidth megabits=1.000000 megabits"},
        {2418, "tracking input queue size=100 bytes"},
        {2414, "enable fingerprint tracking=true"},
        {2415, "enable ip statistics=true"},
        {2417, "max tracking post size bytes=1000000 bytes"},
        {2878, "ip statistics ipv6 aggregations=::/0;56"},
        {2879, "max ipstats post size bytes=1000000 bytes"},
        {2922, "ipstats hostname protected=<null>"},
        {2923, "sigtrack hostname protected=p.example"},
        {2925, "ipstats path protected=ip/path"},
        {2926, "sigtrack path protected=<null>"},
        {2937, "ipstats port protected=0"},
        {2938, "ipstats ssl protected=0"},
        {2939, "sigtrack port protected=0"},
        {2940, "sigtrack ssl protected=8443"},
        {2941, "sigtrack update path protected=<null>"},
    };
    clear_logs();
    cfe_dump_table(HOST_LOG_DEBUG);
    for (const Dump &d : dumps) EXPECT_TRUE(logged(HOST_LOG_DEBUG, d.code, cfgid() + d.tail)) << d.tail;
}

TEST_F(TrackingKeys, HostnameLookedUpOnlyWithTrackingOn) {
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "tracking hostname", "nowhere.invalid").result, CFE_OK);
    EXPECT_TRUE(g_lookups.empty());
    EXPECT_STREQ(Current()->tracking_hostname, "nowhere.invalid");

    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "enable fingerprint tracking", "yes").result, CFE_OK);
    Outcome o = commit_one(CFE_SRC_DEFAULT, "tracking hostname", "elsewhere.invalid");
    EXPECT_EQ(o.result, CFE_OK);
    // Only the commit's trace line shows the warning.
    EXPECT_TRUE(
        any_log_contains("res=\"Ok\" key=\"tracking hostname\" ERR=Can not resolve sigtrack hostname "
                         "elsewhere.invalid (Name or service not known), expect sigtrack related "
                         "operations to fail."));
    ASSERT_EQ(g_lookups.size(), 1u);
    EXPECT_EQ(g_lookups[0], "elsewhere.invalid");
    EXPECT_STREQ(Current()->tracking_hostname, "elsewhere.invalid");

    // Validation alone answers the warning code.
    char error[CFE_ERROR_SIZE] = "";
    cfe_parse_req_t request{};
    request.value = "third.invalid";
    EXPECT_EQ(cfg_tracking_hostname_handler(CFE_VALIDATE, cfe_find_row("tracking hostname"), Current().t,
                                            &request, error, sizeof error),
              CFE_OK_WARNING);
    EXPECT_TRUE(has(error, "Can not resolve sigtrack hostname third.invalid")) << error;
}

TEST_F(TrackingKeys, Aggregations) {
    ASSERT_EQ(
        commit_one(CFE_SRC_DEFAULT, "ip statistics ipv6 aggregations", "  ::/0;56 2001:db8::/32;64 ").result,
        CFE_OK);
    {
        Current t;
        vq_ipset *set = t->ipstats_v6_aggregations;
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->table.entry_count, 2u);
        vq_ipset_value v{};
        ASSERT_EQ(vq_ipset_lookup(set, 0, "2001:db8::5", 11, &v), 1);
        EXPECT_EQ(v.first, 64);
        EXPECT_EQ(v.second, 2);
        ASSERT_EQ(vq_ipset_lookup(set, 0, "2a00::1", 7, &v), 1);
        EXPECT_EQ(v.first, 56);
        EXPECT_EQ(v.second, 1);
    }
    const std::string head =
        "ip statistics ipv6 aggregations list of ipv6 ranges must be of the form cidr;precision, "
        "separated by spaces: \"";
    for (const char *bad : {"::/0;56 ::/0;48", "::/0;", "2001:db8::/32;6x", "2001:db8::/32", "::/0;200",
                            "not-an-address;10", ";56"}) {
        SCOPED_TRACE(bad);
        expect_refused(commit_one(CFE_SRC_DEFAULT, "ip statistics ipv6 aggregations", bad),
                       head + bad + "\"");
    }
    // The refusals left the stored set alone.
    EXPECT_STREQ(Current()->ipstats_v6_aggregations_text, "  ::/0;56 2001:db8::/32;64 ");

    // A precision cuts the 128-bit key, so an IPv4 range takes up to 128 too.
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "ip statistics ipv6 aggregations", "10.0.0.0/8;128").result,
              CFE_OK);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "ip statistics ipv6 aggregations", "").result, CFE_OK);
    {
        Current t;
        ASSERT_NE(t->ipstats_v6_aggregations, nullptr);
        EXPECT_EQ(t->ipstats_v6_aggregations->table.entry_count, 0u);
        EXPECT_STREQ(t->ipstats_v6_aggregations_text, "");
    }
    EXPECT_TRUE(dumped(2878, "ip statistics ipv6 aggregations="));
}

TEST_F(TrackingKeys, LaterGenerationsHoldTheirOwnCopies) {
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "ip statistics ipv6 aggregations", "2001:db8::/32;48").result,
              CFE_OK);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "sigtrack path protected", "sigtrack/p").result, CFE_OK);
    cfg_table_t *before = nullptr;
    ASSERT_EQ(cfg_table_borrow(&before), 0);
    ASSERT_EQ(commit_one(CFE_SRC_DEFAULT, "score ceiling", "50").result, CFE_OK);
    {
        Current t;
        ASSERT_NE(t.t, before);
        ASSERT_NE(t->ipstats_v6_aggregations, nullptr);
        EXPECT_NE(t->ipstats_v6_aggregations, before->ipstats_v6_aggregations);
        EXPECT_NE(t->sigtrack_path_protected, before->sigtrack_path_protected);
        EXPECT_STREQ(t->sigtrack_path_protected, "sigtrack/p");
        vq_ipset_value v{};
        EXPECT_EQ(vq_ipset_lookup(t->ipstats_v6_aggregations, 0, "2001:db8::1", 11, &v), 1);
        EXPECT_EQ(v.first, 48);
    }
    cfg_table_return(before);
}

TEST(TrackingKeysParse, AggregationEntries) {
    char error[CFE_ERROR_SIZE];
    vq_ipset set{};
    ASSERT_EQ(cfg_parse_ipv6_aggregations("k", "::/0;0 ::ffff:0:0/96;128", &set, error, sizeof error),
              CFE_OK);
    EXPECT_EQ(set.table.entry_count, 2u);
    vq_ipset_free(&set);
    EXPECT_EQ(cfg_parse_ipv6_aggregations("k", nullptr, &set, error, sizeof error), CFE_SYNTAX_ERROR);
    EXPECT_STREQ(error,
                 "k list of ipv6 ranges must be of the form cidr;precision, separated by spaces: \"<null>\"");
    EXPECT_EQ(cfg_parse_ipv6_aggregations("k", "::/0;99999999999", &set, error, sizeof error),
              CFE_SYNTAX_ERROR);
}

}  // namespace
