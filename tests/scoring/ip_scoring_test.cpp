// IP scoring through the real bootstrap: IPv4 verdicts from the hot-set, misses, IPv4-mapped
// and native IPv6 addresses, the engine mask, the quickstart set, unknown families, the
// tracking hand-off and the live-checking check.
#include "scoring/ip_scoring.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "config/cfe_startup.h"
#include "scoring/bootstrap.h"
#include "scoring/engine_state.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/sigstore.h"
#include "scoring/msg_stats.h"
#include "scoring/result.h"
#include "scoring/scoring_services.h"
#include "scoring/thread_state.h"
#include "tests/config/cfe_support.h"
#include "tests/scoring/api_host.h"

using namespace cfe_test;

namespace {

struct Tracked {
    uint32_t mode, score, final, bulk_sender, scored, unscored;
    uint32_t first_type;
    std::string first_name;
    bool with_message;
};

std::vector<Tracked> g_tracked;
uint32_t g_ip_calls = 0;
int g_track_result = 0;

void counter_add(uint32_t counter, uint32_t amount) {
    if (counter == IP_SCORE_COUNTER) g_ip_calls += amount;
}

int track(VQ_Tarv_MsgStats *r, void *message) {
    Tracked t{
        r->mode, r->score, r->final,          r->bulk_sender, r->scored_hit_count, r->unscored_hit_count,
        0,       "",       message != nullptr};
    const msgstats_hit *h = r->scored_hit_count     ? r->scored_hits
                            : r->unscored_hit_count ? r->unscored_hits
                                                    : nullptr;
    if (h) {
        t.first_type = h->type;
        t.first_name = h->name;
    }
    g_tracked.push_back(t);
    return g_track_result;
}

bool install_tables(hotset_store *store, void *user) {
    return hotset_store_set_engine_tables(store, static_cast<hotset_engine_tables_t *>(user));
}
bool install_quickstart(hotset_store *store, void *user) {
    return hotset_store_set_quickstart(store, static_cast<hotset_quickstart_t *>(user));
}

uint32_t net(const char *dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

std::vector<uint8_t> v6(const char *text) {
    std::vector<uint8_t> b(16);
    EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
    return b;
}

std::string ipv4_signature(uint32_t host_order) {
    sigstore_ip_text_t t{};
    sigstore_ipv4_encoder(host_order, &t);
    return std::string(t.text.data, t.text.len);
}

std::string ipv6_signature(const std::vector<uint8_t> &b) {
    sigstore_ip_text_t t{};
    sigstore_encode_ipv6(b.data(), &t);
    return std::string(t.text.data, t.text.len);
}

std::vector<VQ_Tarv_Signature> signatures(VQ_Tarv_Result *result, std::vector<std::string> *names) {
    VQ_Tarv_Signature *records = nullptr;
    unsigned count = 0;
    VQ_Tarv_Query_All_Signatures41(result, &records, &count);
    std::vector<VQ_Tarv_Signature> out(records, records + count);
    for (unsigned i = 0; i < count; ++i) names->push_back(records[i].name ? records[i].name : "");
    for (auto &r : out) r.name = r.text = nullptr;
    VQ_Tarv_Free_Result_Signatures41(records, count);
    return out;
}

class IpScoring : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        capture_logs();
        static scoring_services services{};
        services.stats_counter_add = counter_add;
        services.sigtrack_append_message = track;
        scoring_services_install(&services);
        static host_sdi_v14_t t;
        t = api_host::table();
        ASSERT_EQ(TARVIK_BOOT_SDI(14, &t), 14);
        ASSERT_EQ(VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0), 0);
        hotset_engine_tables_t *tables = hotset_engine_tables_new();
        ASSERT_NE(tables, nullptr);
        ASSERT_EQ(sigstore_ip_insert(tables->ipv4, 0xC0000201, 90), 0);   // 192.0.2.1
        ASSERT_EQ(sigstore_ip_insert(tables->ipv4, 0xC6336407, 100), 0);  // 198.51.100.7
        sigstore_ip_sort_rows(tables->ipv4);
        ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_tables, tables));
    }
    static void TearDownTestSuite() {
        scoring_shutdown();
        *cfe_bootstrap_flag() = 0;
        cfe_shutdown();
        scoring_services_install(nullptr);
        TARVIK_BOOT_SDI(14, nullptr);
        stop_capture();
    }
    void SetUp() override {
        clear_logs();
        g_tracked.clear();
        g_ip_calls = 0;
        g_track_result = 0;
        set("supported engines mask", "0x10000");
    }
    void TearDown() override {
        for (const char *key :
             {"supported engines mask", "perform live signature checking", "tarvik max log level"}) {
            commit_one(CFE_SRC_USER, key, nullptr, false);
            commit_one(CFE_SRC_ACF, key, nullptr, false);
            commit_one(CFE_SRC_FILE, key, nullptr, false);
        }
    }
    void set(const char *key, const char *value) {
        if (commit_one(CFE_SRC_USER, key, value, false).result == CFE_OK) return;
        if (commit_one(CFE_SRC_ACF, key, value, false).result == CFE_OK) return;
        ASSERT_EQ(commit_one(CFE_SRC_FILE, key, value, false).result, CFE_OK) << key;
    }
};

TEST_F(IpScoring, KnownAddressGivesTheTableScore) {
    ASSERT_EQ(ipv4_signature(0xC0000201).size(), SIGSTORE_SIGNATURE_LEN);
    int score = -1;
    VQ_Tarv_Result *result = nullptr;
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, &result), 0);
    EXPECT_EQ(score, 90);
    ASSERT_NE(result, nullptr);
    std::vector<std::string> names;
    auto records = signatures(result, &names);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 17);
    EXPECT_EQ(records[0].scored, 1);
    EXPECT_EQ(names[0], ipv4_signature(0xC0000201));
    VQ_Tarv_Free_Result(result);

    ASSERT_EQ(g_tracked.size(), 1u);
    EXPECT_EQ(g_tracked[0].mode, MSGSTATS_MODE_IP);
    EXPECT_FALSE(g_tracked[0].with_message);
    EXPECT_EQ(g_tracked[0].score, 90u);
    EXPECT_EQ(g_tracked[0].final, 0u);
    EXPECT_EQ(g_ip_calls, 1u);
    EXPECT_TRUE(lines_with_code(IP_SCORE_CODE_MISSING_SIGNATURE).empty());
}

TEST_F(IpScoring, ScoreAtTheCeilingIsFinal) {
    int score = -1;
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("198.51.100.7"), &score, nullptr), 0);
    EXPECT_EQ(score, 100);
    ASSERT_EQ(g_tracked.size(), 1u);
    EXPECT_EQ(g_tracked[0].final, 1u);
}

TEST_F(IpScoring, UnknownAddressGivesOneUnscoredRecord) {
    int score = -1;
    VQ_Tarv_Result *result = nullptr;
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("203.0.113.9"), &score, &result), 0);
    EXPECT_EQ(score, 0);
    std::vector<std::string> names;
    auto records = signatures(result, &names);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 1017);
    EXPECT_EQ(records[0].scored, 0);
    EXPECT_EQ(names[0], ipv4_signature(0xCB007109));
    VQ_Tarv_Free_Result(result);
    ASSERT_EQ(g_tracked.size(), 1u);
    EXPECT_EQ(g_tracked[0].unscored, 1u);
    EXPECT_EQ(g_tracked[0].first_type, 1017u);
}

TEST_F(IpScoring, MappedIpv6ScoresAsItsIpv4Address) {
    std::vector<uint8_t> mapped = v6("::ffff:192.0.2.1");
    int plain = -1, via40 = -1, via41 = -1, via42 = -1;
    VQ_Tarv_ScoreIP(net("192.0.2.1"), &plain, nullptr);
    VQ_Tarv_Result *result = nullptr;
    EXPECT_EQ(VQ_Tarv_ScoreIP40(VQ_AF_INET6, mapped.data(), &via40, &result), 0);
    EXPECT_EQ(VQ_Tarv_ScoreIP41(nullptr, VQ_AF_INET6, mapped.data(), &via41, nullptr), 0);
    EXPECT_EQ(VQ_Tarv_ScoreIP42("a,b", nullptr, VQ_AF_INET6, mapped.data(), &via42, nullptr), 0);
    EXPECT_EQ(plain, 90);
    EXPECT_EQ(via40, plain);
    EXPECT_EQ(via41, plain);
    EXPECT_EQ(via42, plain);
    std::vector<std::string> names;
    auto records = signatures(result, &names);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 17);
    EXPECT_EQ(names[0], ipv4_signature(0xC0000201));
    VQ_Tarv_Free_Result(result);
    EXPECT_EQ(g_ip_calls, 4u);
    EXPECT_EQ(g_tracked.size(), 4u);
}

TEST_F(IpScoring, FamilyTwoFormsMatchThePlainForm) {
    uint32_t a = net("192.0.2.1");
    int s40 = -1, s41 = -1, s42 = -1;
    EXPECT_EQ(VQ_Tarv_ScoreIP40(VQ_AF_INET, &a, &s40, nullptr), 0);
    EXPECT_EQ(VQ_Tarv_ScoreIP41(nullptr, VQ_AF_INET, &a, &s41, nullptr), 0);
    EXPECT_EQ(VQ_Tarv_ScoreIP42(nullptr, nullptr, VQ_AF_INET, &a, &s42, nullptr), 0);
    EXPECT_EQ(s40, 90);
    EXPECT_EQ(s41, 90);
    EXPECT_EQ(s42, 90);
}

TEST_F(IpScoring, NativeIpv6ReturnsOneWithAnUnscoredRecord) {
    std::vector<uint8_t> b = v6("2001:db8::1");
    int score = -1;
    VQ_Tarv_Result *result = nullptr;
    EXPECT_EQ(VQ_Tarv_ScoreIP40(VQ_AF_INET6, b.data(), &score, &result), 1);
    EXPECT_EQ(score, 0);
    ASSERT_NE(result, nullptr);
    std::vector<std::string> names;
    auto records = signatures(result, &names);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 6017);
    EXPECT_EQ(records[0].scored, 0);
    EXPECT_EQ(names[0], ipv6_signature(b));
    EXPECT_EQ(names[0].size(), SIGSTORE_SIGNATURE_LEN);
    VQ_Tarv_Free_Result(result);
    ASSERT_EQ(g_tracked.size(), 1u);
    EXPECT_EQ(g_tracked[0].mode, MSGSTATS_MODE_IP);
}

TEST_F(IpScoring, SplashOutsideTheEngineMaskLooksNothingUp) {
    set("supported engines mask", "0");
    set("tarvik max log level", "debug");
    int score = -1;
    VQ_Tarv_Result *result = nullptr;
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, &result), 0);
    EXPECT_EQ(score, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->signature_count, 0u);
    VQ_Tarv_Free_Result(result);
    EXPECT_TRUE(
        logged(HOST_LOG_DEBUG, HOST_LOG_CODE_DEBUG, "Skipping engine 17 (not in supported engines mask)"));
}

TEST_F(IpScoring, QuickstartSetMakesEveryIpv4LookupMiss) {
    hotset_quickstart_t *q = hotset_quickstart_new();
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_quickstart, q));
    int score = -1;
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, nullptr), 0);
    EXPECT_EQ(score, 0);
    ASSERT_EQ(g_tracked.size(), 1u);
    EXPECT_EQ(g_tracked[0].first_type, 1017u);
    ASSERT_TRUE(hotset_drop_quickstart(hotset_db_global()));
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, nullptr), 0);
    EXPECT_EQ(score, 90);
}

TEST_F(IpScoring, UnknownFamilyOrNullAddressLeavesTheScoreUnwritten) {
    uint32_t a = net("192.0.2.1");
    struct Case {
        int family;
        const void *address;
    } cases[] = {{0, &a}, {10, &a}, {-1, &a}, {VQ_AF_INET, nullptr}, {VQ_AF_INET6, nullptr}};
    for (const Case &c : cases) {
        clear_logs();
        g_tracked.clear();
        int score = -7;
        VQ_Tarv_Result *result = nullptr;
        EXPECT_EQ(VQ_Tarv_ScoreIP40(c.family, c.address, &score, &result), 0) << c.family;
        EXPECT_EQ(score, -7) << c.family;
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->signature_count, 0u);
        VQ_Tarv_Free_Result(result);
        auto lines = lines_with_code(IP_SCORE_CODE_BAD_FAMILY);
        ASSERT_EQ(lines.size(), 1u) << c.family;
        EXPECT_EQ(lines[0].level, HOST_LOG_ERR);
        EXPECT_EQ(lines[0].facility, "SIGNATURES");
        EXPECT_EQ(lines[0].text, "cannot convert IP address from binary to string");
        ASSERT_EQ(g_tracked.size(), 1u);
        EXPECT_EQ(g_tracked[0].mode, MSGSTATS_MODE_IP);
    }
}

TEST_F(IpScoring, NullOutputsAreAllowed) {
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), nullptr, nullptr), 0);
    std::vector<uint8_t> b = v6("2001:db8::2");
    EXPECT_EQ(VQ_Tarv_ScoreIP40(VQ_AF_INET6, b.data(), nullptr, nullptr), 1);
    EXPECT_EQ(g_tracked.size(), 2u);
}

TEST_F(IpScoring, TrackingFailureIsAWarning) {
    g_track_result = 1;
    int score = -1;
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, nullptr), 0);
    EXPECT_EQ(score, 90);
    auto lines = lines_with_code(IP_SCORE_CODE_TRACKING);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, HOST_LOG_WARNING);
    EXPECT_EQ(lines[0].facility, "SIGTRACK");
    EXPECT_EQ(lines[0].text, "failed to append score ip message to sigtrack queue");
}

TEST_F(IpScoring, LiveCheckingWantsOneUnscoredIpv4Record) {
    set("perform live signature checking", "yes");
    int score = -1;
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("203.0.113.9"), &score, nullptr), 0);
    EXPECT_TRUE(lines_with_code(IP_SCORE_CODE_MISSING_SIGNATURE).empty());
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, nullptr), 0);
    EXPECT_EQ(score, 90);
    auto lines = lines_with_code(IP_SCORE_CODE_MISSING_SIGNATURE);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, HOST_LOG_ERR);
    EXPECT_EQ(lines[0].facility, "CORE");
    EXPECT_EQ(lines[0].text, "Missing signature in stats in call to ScoreIP");
    // IPv6 forms are not checked.
    clear_logs();
    std::vector<uint8_t> mapped = v6("::ffff:192.0.2.1");
    EXPECT_EQ(VQ_Tarv_ScoreIP40(VQ_AF_INET6, mapped.data(), &score, nullptr), 0);
    EXPECT_TRUE(lines_with_code(IP_SCORE_CODE_MISSING_SIGNATURE).empty());
}

TEST_F(IpScoring, NoThreadStateStillLooksTheAddressUp) {
    thread_state_pool_delete_global();
    int score = -1;
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, nullptr), 0);
    EXPECT_EQ(score, 90);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2908, "could not acquire a thread state for analysis"));
    ASSERT_TRUE(thread_state_pool_rebuild_global());
    clear_logs();
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, nullptr), 0);
    EXPECT_TRUE(lines_with_code(2908).empty());
}

TEST_F(IpScoring, BulkSenderListMarksTheRecord) {
    const char list[] = "# senders\n198.18.0.0/24\n";
    vq_string text{list, sizeof list - 1};
    const pinnix_load_callbacks callbacks{};
    ASSERT_EQ(pinnix_instance_load_list(engine_instance.load(), pinnix_list_type_find("esp"), false, &text,
                                        &callbacks, nullptr),
              0);
    std::vector<uint8_t> mapped = v6("::ffff:198.18.0.5");
    std::vector<uint8_t> other = v6("2001:db8::5");
    uint32_t a = net("198.18.0.5");
    struct Case {
        int family;
        const void *address;
        uint32_t bulk;
    } cases[] = {{VQ_AF_INET, &a, 1}, {VQ_AF_INET6, mapped.data(), 1}, {VQ_AF_INET6, other.data(), 0}};
    for (const Case &c : cases) {
        g_tracked.clear();
        VQ_Tarv_Result *result = nullptr;
        VQ_Tarv_ScoreIP40(c.family, c.address, nullptr, &result);
        ASSERT_EQ(g_tracked.size(), 1u);
        EXPECT_EQ(g_tracked[0].bulk_sender, c.bulk) << c.family;
        VQ_Tarv_Attribute *values = nullptr;
        unsigned count = 0;
        VQ_Tarv_Query_Result(result, RESULT_ATTR_BULK_SENDER, &values, &count);
        EXPECT_EQ(count, c.bulk) << c.family;
        VQ_Tarv_Free_Result_Values(values, count);
        VQ_Tarv_Free_Result(result);
    }
    g_tracked.clear();
    VQ_Tarv_ScoreIP(net("203.0.113.9"), nullptr, nullptr);
    ASSERT_EQ(g_tracked.size(), 1u);
    EXPECT_EQ(g_tracked[0].bulk_sender, 0u);
}

}  // namespace
