// IP scoring through the real bootstrap: IPv4 verdicts from the hot-set, misses, IPv4-mapped
// and native IPv6 addresses, the engine mask, the quickstart set, unknown families, the
// tracking hand-off, the live-checking check, and the 40/41/42 forms alike.
#include "scoring/ip_scoring.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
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

// Values copied out of a stats record while the tracking callback runs, so tests can check them
// after the scoring call has returned. The first_ fields describe the first scored hit, or the
// first unscored one when nothing scored; with no hit they stay 0 and empty.
struct Tracked {
    uint32_t mode, score, final, bulk_sender, scored, unscored;
    uint32_t first_type;
    std::string first_name;
    bool with_message;
    uint32_t hits_splash;
    std::string first_source;
};

// One entry per tracking hand-off, in call order. SetUp empties it, and tests that score in a loop
// clear it themselves before each call.
std::vector<Tracked> g_tracked;
uint32_t g_ip_calls = 0;
// What track returns to the scoring code; a nonzero value plays a failed append.
int g_track_result = 0;

void counter_add(uint32_t counter, uint32_t amount) {
    if (counter == IP_SCORE_COUNTER) g_ip_calls += amount;
}

// Stands in for the tracking queue. The hit texts go into std::string members, so nothing in
// g_tracked points back into the record.
int track(VQ_Tarv_MsgStats *r, void *message) {
    Tracked t{r->mode,
              r->score,
              r->final,
              r->bulk_sender,
              r->scored_hit_count,
              r->unscored_hit_count,
              0,
              "",
              message != nullptr,
              r->hits_splash,
              ""};
    // Scored hits take precedence; the unscored array is read only when no hit scored, and neither
    // array is touched while its count is 0.
    const msgstats_hit *h = r->scored_hit_count     ? r->scored_hits
                            : r->unscored_hit_count ? r->unscored_hits
                                                    : nullptr;
    if (h) {
        t.first_type = h->type;
        t.first_name = h->name;
        t.first_source = h->source;
    }
    g_tracked.push_back(t);
    return g_track_result;
}

// Runs inside hotset_swap on the store being prepared; the user pointer is whatever the caller
// gave as the last argument, here the new engine tables.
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

// Expected signature text for an address in host order, made with the sigstore encoder so the
// tests hold no literal signatures. The text is copied because t ends with the function.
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

// Queries the result's signature records and returns copies, with the names moved into a separate
// vector in the same order. A record without a name gives an empty string, so names and records
// keep matching indexes.
std::vector<VQ_Tarv_Signature> signatures(VQ_Tarv_Result *result, std::vector<std::string> *names) {
    VQ_Tarv_Signature *records = nullptr;
    unsigned count = 0;
    VQ_Tarv_Query_All_Signatures41(result, &records, &count);
    std::vector<VQ_Tarv_Signature> out(records, records + count);
    for (unsigned i = 0; i < count; ++i) names->push_back(records[i].name ? records[i].name : "");
    // The strings go away with the records freed below, so the copies must not keep pointers to
    // them; callers read names instead.
    for (auto &r : out) r.name = r.text = nullptr;
    VQ_Tarv_Free_Result_Signatures41(records, count);
    return out;
}

// Exactly one line of that code carries the text, with that level and facility.
void expect_one_line(int code, int level, const char *facility, const char *text) {
    std::vector<Line> found;
    for (const Line &l : lines_with_code(code))
        if (l.text == text) found.push_back(l);
    // The size check has to come before found[0] is read. ASSERT only leaves this helper, so the
    // calling test carries on after a failure here.
    ASSERT_EQ(found.size(), 1u) << code << " " << text;
    EXPECT_EQ(found[0].level, level) << code;
    EXPECT_EQ(found[0].facility, facility) << code;
}

// Boots the engine once for the whole suite and shares its tables, settings and services between
// the tests. A test that changes any of these has to put it back, apart from the settings keys
// that TearDown resets.
class IpScoring : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        capture_logs();
        static scoring_services services{};
        services.stats_counter_add = counter_add;
        services.sigtrack_append_message = track;
        scoring_services_install(&services);
        api_host::boot();
        hotset_engine_tables_t *tables = hotset_engine_tables_new();
        ASSERT_NE(tables, nullptr);
        ASSERT_EQ(sigstore_ip_insert(tables->ipv4, 0xC0000201, 90), 0);   // 192.0.2.1
        ASSERT_EQ(sigstore_ip_insert(tables->ipv4, 0xC6336407, 100), 0);  // 198.51.100.7
        sigstore_ip_sort_rows(tables->ipv4);
        ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_tables, tables));
    }
    // Undoes the setup backwards: the engine stops while the services it may call are still
    // installed, and log capture ends last.
    static void TearDownTestSuite() {
        api_host::shut_down();
        scoring_services_install(nullptr);
        stop_capture();
    }
    // The mask set at the end is bit 16 alone (1 << 16 = 0x10000), which enables engine 17: engine
    // n sits at bit n - 1. Without it the lookups would be skipped.
    void SetUp() override {
        clear_logs();
        g_tracked.clear();
        g_ip_calls = 0;
        g_track_result = 0;
        set("supported engines mask", "0x10000");
    }
    // set does not report which source accepted a key, so each key gets a null commit in all three
    // sources. A key that a new test changes has to join this list, or its value leaks into the
    // tests that follow.
    void TearDown() override {
        for (const char *key : {"supported engines mask", "perform live signature checking",
                                "tarvik max log level", "context attributes"}) {
            commit_one(CFE_SRC_USER, key, nullptr, false);
            commit_one(CFE_SRC_ACF, key, nullptr, false);
            commit_one(CFE_SRC_FILE, key, nullptr, false);
        }
    }
    // Offers the value to the user, ACF and file sources in turn and stops at the first that
    // accepts it. Refusals by the first two are expected for some keys; only a refusal by the file
    // source as well fails the test.
    void set(const char *key, const char *value) {
        if (commit_one(CFE_SRC_USER, key, value, false).result == CFE_OK) return;
        if (commit_one(CFE_SRC_ACF, key, value, false).result == CFE_OK) return;
        ASSERT_EQ(commit_one(CFE_SRC_FILE, key, value, false).result, CFE_OK) << key;
    }
};

// Follows one hit through every output: the score, the single type 17 record named by the
// address's signature, the tracking record and the call counter. A score of 90 is below the
// ceiling, so final stays 0.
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

// The counterpart to the 90 case: a level of exactly 100 already sets final, so the limit is
// inclusive.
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

TEST_F(IpScoring, EveryFormScoresAlikeAndIgnoresContextAndKvData) {
    // A configured default context set and the 42 form's text must not reach the result.
    set("context attributes", "alpha beta");
    // Only the address of this int is passed, in place of real kv data, so the test holds only as
    // long as the 41 and 42 forms do not read through that pointer. It is static so that the
    // lambdas below can name it without a capture and still convert to plain function pointers.
    static int kv_stand_in = 0;
    using Form = int (*)(int, const void *, int *, VQ_Tarv_Result **);
    struct {
        const char *name;
        Form call;
    } forms[] = {
        {"40",
         [](int f, const void *a, int *s, VQ_Tarv_Result **r) { return VQ_Tarv_ScoreIP40(f, a, s, r); }},
        {"41", [](int f, const void *a, int *s,
                  VQ_Tarv_Result **r) { return VQ_Tarv_ScoreIP41(&kv_stand_in, f, a, s, r); }},
        {"42", [](int f, const void *a, int *s,
                  VQ_Tarv_Result **r) { return VQ_Tarv_ScoreIP42("gamma,delta", &kv_stand_in, f, a, s, r); }},
    };

    uint32_t known = net("192.0.2.1"), missing = net("203.0.113.9");
    std::vector<uint8_t> mapped = v6("::ffff:192.0.2.1"), mapped_missing = v6("::ffff:203.0.113.9"),
                         native = v6("2001:db8::1");
    // The plain form sets the reference scores that the 40, 41 and 42 forms have to reproduce for
    // the same addresses.
    int plain_known = -1, plain_missing = -1;
    ASSERT_EQ(VQ_Tarv_ScoreIP(known, &plain_known, nullptr), 0);
    ASSERT_EQ(VQ_Tarv_ScoreIP(missing, &plain_missing, nullptr), 0);
    EXPECT_EQ(plain_known, 90);
    EXPECT_EQ(plain_missing, 0);

    // Lies outside the score range, so a call that leaves the output alone can be told from one
    // that writes 0.
    constexpr int kUnwritten = -7;
    // One input with everything expected of it. Mapped addresses expect the same record as their
    // IPv4 twin, while native IPv6 returns 1 with type 6017 (17 + 6000), and an unknown family
    // returns 0 with no record and an unwritten score.
    struct Case {
        const char *what;
        int family;
        const void *address;
        int rc, score;
        int32_t type;  // 0: no signature record
        uint8_t scored;
        std::string name, source;
    } cases[] = {
        {"v4 known", VQ_AF_INET, &known, 0, plain_known, 17, 1, ipv4_signature(0xC0000201), "192.0.2.1"},
        {"v4 missing", VQ_AF_INET, &missing, 0, plain_missing, 1017, 0, ipv4_signature(0xCB007109),
         "203.0.113.9"},
        {"mapped known", VQ_AF_INET6, mapped.data(), 0, plain_known, 17, 1, ipv4_signature(0xC0000201),
         "192.0.2.1"},
        {"mapped missing", VQ_AF_INET6, mapped_missing.data(), 0, plain_missing, 1017, 0,
         ipv4_signature(0xCB007109), "203.0.113.9"},
        {"native v6", VQ_AF_INET6, native.data(), 1, 0, 6017, 0, ipv6_signature(native), "2001:db8::1"},
        {"family 0", 0, &known, 0, kUnwritten, 0, 0, "", ""},
    };
    // Runs 3 forms over 6 cases, 18 calls in one test. SetUp runs only once for all of them, so
    // the captured state is reset by hand on each pass.
    for (const auto &form : forms) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(form.name) + " " + c.what);
            g_tracked.clear();
            g_ip_calls = 0;
            int score = kUnwritten;
            VQ_Tarv_Result *result = nullptr;
            EXPECT_EQ(form.call(c.family, c.address, &score, &result), c.rc);
            EXPECT_EQ(score, c.score);
            ASSERT_NE(result, nullptr);
            // Neither the configured context set nor the 42 form's "gamma,delta" may turn into an
            // attribute.
            EXPECT_EQ(result->attribute_count, 0u);
            std::vector<std::string> names;
            auto records = signatures(result, &names);
            // The names are already copied, so the result can go before the remaining checks; a
            // failing ASSERT below then leaks nothing.
            VQ_Tarv_Free_Result(result);
            // Counting and tracking happen on every call, even for family 0, where nothing is
            // looked up.
            EXPECT_EQ(g_ip_calls, 1u);
            ASSERT_EQ(g_tracked.size(), 1u);
            EXPECT_EQ(g_tracked[0].mode, MSGSTATS_MODE_IP);
            EXPECT_FALSE(g_tracked[0].with_message);
            if (!c.type) {
                EXPECT_TRUE(records.empty());
                continue;
            }
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].type, c.type);
            EXPECT_EQ(records[0].scored, c.scored);
            EXPECT_EQ(names[0], c.name);
            EXPECT_EQ(names[0].size(), SIGSTORE_SIGNATURE_LEN);
            // For a mapped address the source is the dotted IPv4 text, not the ::ffff: form, which
            // shows that it is unwrapped before it is recorded.
            EXPECT_EQ(g_tracked[0].first_source, c.source);
            EXPECT_EQ(g_tracked[0].hits_splash, c.scored);
        }
    }
}

// A return of 1 comes with usable outputs here: the score is written as 0 and the result holds one
// unscored record, so a caller must still free the result.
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

// Clears the mask that SetUp enabled, so even the listed address scores 0 and leaves no record,
// not even an unscored one. The log level is raised to debug because the skip is reported only at
// that level.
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
    expect_one_line(HOST_LOG_CODE_DEBUG, HOST_LOG_DEBUG, "SIGNATURES",
                    "Skipping engine 17 (not in supported engines mask)");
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

// A null address is handled like an unknown family: the call returns 0, the result is empty, the
// score keeps its -7 and the call is still tracked. Family 10 counts as unknown too, so
// VQ_AF_INET6 cannot have that value.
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
        // The total count and the exact text are checked separately; together they rule out a
        // second line of this code with another text.
        EXPECT_EQ(lines_with_code(IP_SCORE_CODE_BAD_FAMILY).size(), 1u) << c.family;
        expect_one_line(IP_SCORE_CODE_BAD_FAMILY, HOST_LOG_ERR, "SIGNATURES",
                        "cannot convert IP address from binary to string");
        ASSERT_EQ(g_tracked.size(), 1u);
        EXPECT_EQ(g_tracked[0].mode, MSGSTATS_MODE_IP);
    }
}

// Score and result are both optional. Leaving them out changes neither the return value, 0 for
// IPv4 and 1 for native IPv6, nor the tracking of each call.
TEST_F(IpScoring, NullOutputsAreAllowed) {
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), nullptr, nullptr), 0);
    std::vector<uint8_t> b = v6("2001:db8::2");
    EXPECT_EQ(VQ_Tarv_ScoreIP40(VQ_AF_INET6, b.data(), nullptr, nullptr), 1);
    EXPECT_EQ(g_tracked.size(), 2u);
}

// A failed append must not cost the caller the verdict: the return value and the score are the
// same as without the failure, and only a log line tells of it.
TEST_F(IpScoring, TrackingFailureIsAWarning) {
    g_track_result = 1;
    int score = -1;
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, nullptr), 0);
    EXPECT_EQ(score, 90);
    EXPECT_EQ(lines_with_code(IP_SCORE_CODE_TRACKING).size(), 1u);
    expect_one_line(IP_SCORE_CODE_TRACKING, HOST_LOG_WARNING, "SIGTRACK",
                    "failed to append score ip message to sigtrack queue");
}

// With the check on, an IPv4 call is expected to end with exactly one unscored record. The miss
// meets that; the listed address gives a scored record instead, so it logs the error, yet its
// score of 90 is still returned.
TEST_F(IpScoring, LiveCheckingWantsOneUnscoredIpv4Record) {
    set("perform live signature checking", "yes");
    int score = -1;
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("203.0.113.9"), &score, nullptr), 0);
    EXPECT_TRUE(lines_with_code(IP_SCORE_CODE_MISSING_SIGNATURE).empty());
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, nullptr), 0);
    EXPECT_EQ(score, 90);
    EXPECT_EQ(lines_with_code(IP_SCORE_CODE_MISSING_SIGNATURE).size(), 1u);
    expect_one_line(IP_SCORE_CODE_MISSING_SIGNATURE, HOST_LOG_ERR, "CORE",
                    "Missing signature in stats in call to ScoreIP");
    // IPv6 forms are not checked.
    clear_logs();
    // This mapped address is the listed one that has just logged the error, so the silence comes
    // from the address form and not from a different lookup result.
    std::vector<uint8_t> mapped = v6("::ffff:192.0.2.1");
    EXPECT_EQ(VQ_Tarv_ScoreIP40(VQ_AF_INET6, mapped.data(), &score, nullptr), 0);
    EXPECT_TRUE(lines_with_code(IP_SCORE_CODE_MISSING_SIGNATURE).empty());
}

// With the pool gone the call logs an error but still reaches the table and scores 90. The pool is
// global, so it has to be rebuilt before the test ends; the last call shows that the error stops
// once it is back.
TEST_F(IpScoring, NoThreadStateStillLooksTheAddressUp) {
    thread_state_pool_delete_global();
    int score = -1;
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, nullptr), 0);
    EXPECT_EQ(score, 90);
    expect_one_line(2908, HOST_LOG_ERR, "CORE", "could not acquire a thread state for analysis");
    ASSERT_TRUE(thread_state_pool_rebuild_global());
    clear_logs();
    EXPECT_EQ(VQ_Tarv_ScoreIP(net("192.0.2.1"), &score, nullptr), 0);
    EXPECT_TRUE(lines_with_code(2908).empty());
}

// Calls the recording functions directly, below the public API, and adds the same address twice to
// one record. The second addition has to change nothing: the known address ends with one hit and a
// score of 90, not two hits or 180.
TEST_F(IpScoring, AnAddressIsRecordedOncePerRecord) {
    std::vector<uint8_t> native = v6("2001:db8::1");
    struct Case {
        const char *what;
        uint32_t v4;                // host order; 0 for the IPv6 address
        uint32_t scored, unscored;  // hit counts after two additions
        uint32_t type, score;
    } cases[] = {
        {"known", 0xC0000201, 1, 0, 17, 90},
        {"missing", 0xCB007109, 0, 1, 1017, 0},
        {"ipv6", 0, 0, 1, 6017, 0},
    };
    // The public entry points are bypassed, so the test takes the config pin itself and holds it
    // around all the direct calls; it must be matched by the leave at the end.
    cfg_pin_enter();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VQ_Tarv_MsgStats record;
        msgstats_init(&record, nullptr, 0, nullptr);
        for (int i = 0; i < 2; ++i) {
            if (c.v4)
                ip_score_ipv4(c.v4, &record);
            else
                ip_record_ipv6(native.data(), &record);
        }
        EXPECT_EQ(record.scored_hit_count, c.scored);
        EXPECT_EQ(record.unscored_hit_count, c.unscored);
        EXPECT_EQ(record.hits_splash, c.scored);
        EXPECT_EQ(record.score, c.score);
        // Each case expects hits in just one of the two arrays, and the pointer is read as that
        // array's first element.
        const msgstats_hit *hit = c.scored ? record.scored_hits : record.unscored_hits;
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->type, c.type);
        EXPECT_EQ(hit->score, c.score);
        EXPECT_EQ(hit->category, 0u);
        EXPECT_EQ(hit->subcategory, 0u);
        msgstats_free(&record);
    }
    cfg_pin_leave();
}

TEST_F(IpScoring, BulkSenderListMarksTheRecord) {
    const char list[] = "# senders\n198.18.0.0/24\n";
    // The length leaves out the terminating zero of the array, which is not part of the list text.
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
        // The attribute appears once for a marked record and is absent otherwise, so the expected
        // flag doubles as the expected value count.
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
