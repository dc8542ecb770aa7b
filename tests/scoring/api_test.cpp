// The scoring exports through the real bootstrap and road over a version-14 fake host: outputs,
// context attributes, engine masks, the envelope IP verdict, counters, features and the result
// object's queries.
#include "scoring/api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_context.h"
#include "config/cfe_startup.h"
#include "scoring/bootstrap.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/msg_stats.h"
#include "scoring/outbreak/as_mediator.h"
#include "scoring/result.h"
#include "scoring/scoring_services.h"
#include "tests/config/cfe_support.h"
#include "tests/scoring/api_host.h"

using namespace cfe_test;

namespace {

// The keys are the counters that were bumped, so size() gives how many different ones a call
// touched. Reading through operator[] also inserts a zero entry, so a test of size() must take
// that into account.
std::map<uint32_t, uint32_t> g_counters;
int g_stats_messages = 0, g_tracked = 0;

void counter_add(uint32_t counter, uint32_t amount) {
    g_counters[counter] += amount;
}
void stats_add(const VQ_Tarv_MsgStats *) {
    ++g_stats_messages;
}
// Counts only the records whose options lack the no-tracking bit, so g_tracked can stay at 0 even
// when the service is called.
int track(VQ_Tarv_MsgStats *r, void *) {
    if (!(r->options & SCORE_OPTION_NO_TRACKING)) ++g_tracked;
    return 0;
}

// Callback for hotset_swap, which carries the tables as an untyped pointer. The caller must pass a
// hotset_engine_tables_t, since the cast checks nothing.
bool install_tables(hotset_store *store, void *user) {
    return hotset_store_set_engine_tables(store, static_cast<hotset_engine_tables_t *>(user));
}

// An array rather than a pointer, so that sizeof kMessage - 1 gives the length without the
// terminator: 23 - 1 = 22 bytes.
const char kMessage[] = "Subject: hi\r\n\r\nhello\r\n";

// The product is started once for the whole suite, so tests share its configuration and its
// hot-set. SetUp resets the logs and counters before each test and TearDown withdraws the
// settings. A test that changes anything else process-wide has to put it back itself.
class ScoringApi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        capture_logs();
        // Static storage keeps the table valid after this function returns, until
        // TearDownTestSuite installs null in its place.
        static scoring_services services{};
        services.stats_counter_add = counter_add;
        services.stats_add_message = stats_add;
        services.sigtrack_append_message = track;
        scoring_services_install(&services);
        api_host::boot();
    }
    static void TearDownTestSuite() {
        // The reverse of the start: the product stops while the services and the log capture are
        // still in place.
        api_host::shut_down();
        scoring_services_install(nullptr);
        stop_capture();
    }
    void SetUp() override {
        clear_logs();
        g_counters.clear();
        g_stats_messages = g_tracked = 0;
    }
    void TearDown() override {
        // Null is committed under all three sources because set() may have used any one of them.
        // The suite starts the product only once, so a value left behind would reach the next
        // test.
        for (const char *key : {"supported engines mask", "use envelope for ip information",
                                "context attributes", "show relish names in analysis header"}) {
            commit_one(CFE_SRC_USER, key, nullptr, false);
            commit_one(CFE_SRC_ACF, key, nullptr, false);
            commit_one(CFE_SRC_FILE, key, nullptr, false);
        }
    }
    // Some keys come from downloaded configuration only.
    void set(const char *key, const char *value) {
        // The sources are tried in turn and the first that accepts the key ends the search. The
        // last try is an ASSERT, which on failure leaves only this helper: the calling test goes
        // on without the setting.
        if (commit_one(CFE_SRC_USER, key, value, false).result == CFE_OK) return;
        if (commit_one(CFE_SRC_ACF, key, value, false).result == CFE_OK) return;
        ASSERT_EQ(commit_one(CFE_SRC_FILE, key, value, false).result, CFE_OK) << key;
    }
};

// Copies the text before freeing it, so the caller owns nothing afterwards. A null text becomes
// "<null>", because a std::string can't be built from a null pointer.
std::string take(char *text) {
    std::string s = text ? text : "<null>";
    VQ_Tarv_Free(text);
    return s;
}

// With the engine mask at 0 there are no signatures, so what is left in the outputs comes from the
// context "a,b": cx=a:b in the header and two attributes in the result.
TEST_F(ScoringApi, Message42WithContextAndNoEngines) {
    set("supported engines mask", "0");
    api_host::Message m = api_host::make(kMessage);
    int score = -1;
    char *header = nullptr;
    VQ_Tarv_Result *result = nullptr;
    EXPECT_EQ(VQ_Tarv_ScoreMessage42(&m, "a,b", nullptr, nullptr, kMessage, sizeof kMessage - 1, 50, &score,
                                     &header, &result),
              0);
    EXPECT_EQ(score, 0);
    std::string line = take(header);
    // regex_match has to cover the whole line, so an extra field fails the test. The ts value
    // changes from run to run and is checked only as hex digits.
    EXPECT_TRUE(std::regex_match(line, std::regex("^v=2\\.4 cv= c=1 sm=1 tr=0 ts=[0-9a-f]+ cx=a:b$")))
        << line;
    ASSERT_NE(result, nullptr);
    // The context names come out as attributes with id 8, the name in str and num empty, in the
    // same order as in cx=. The serialized text belongs to the caller, and take() frees it.
    EXPECT_EQ(
        take(VQ_Tarv_Serialize_Result(result)),
        "<vqae_results><vqae_result v=\"1\"><attr id=\"8\" str=\"a\" num=\"\"/><attr id=\"8\" str=\"b\" "
        "num=\"\"/></vqae_result></vqae_results>");
    EXPECT_EQ(result->signature_count, 0u);
    VQ_Tarv_Free_Result(result);
    EXPECT_EQ(g_counters[SCORE_COUNTER_MESSAGE], 1u);
    EXPECT_EQ(g_stats_messages, 1);
    // Scoring must leave nothing attached to the host's message once the call is over.
    EXPECT_EQ(m.user_data, nullptr);
}

TEST_F(ScoringApi, RefusedContextGivesNoAttributesAndAWarning) {
    const std::string warning = "failed to set context from \"%s\", ignoring attributes for this message";
    // The refused forms are an empty name in the middle, a character outside the allowed set, and
    // an empty name at the end and at the start.
    for (const char *context : {"a,,b", "a-b", "a,", ",a"}) {
        // Cleared in each round, so that the count of one warning below belongs to this context
        // alone.
        clear_logs();
        api_host::Message m = api_host::make(kMessage);
        char *header = nullptr;
        VQ_Tarv_Result *result = nullptr;
        // The call still returns 0: a refused context costs the message its attributes, not its
        // scoring.
        EXPECT_EQ(
            VQ_Tarv_ScoreMessage42(&m, context, nullptr, nullptr, nullptr, 0, 0, nullptr, &header, &result),
            0);
        std::string line = take(header);
        EXPECT_EQ(line.find("cx="), std::string::npos) << context;
        std::string text = "failed to set context from \"" + std::string(context) +
                           "\", ignoring attributes for this message";
        auto lines = lines_with_code(SCORE_CODE_BAD_CONTEXT);
        ASSERT_EQ(lines.size(), 1u) << context;
        EXPECT_EQ(lines[0].level, HOST_LOG_WARNING);
        EXPECT_EQ(lines[0].facility, "SIGNATURES");
        EXPECT_EQ(lines[0].text, text);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->attribute_count, 0u);
        VQ_Tarv_Free_Result(result);
    }
    // An empty text is an empty set, without a warning; no text takes the configured set.
    clear_logs();
    api_host::Message m = api_host::make(kMessage);
    char *header = nullptr;
    VQ_Tarv_ScoreMessage42(&m, "", nullptr, nullptr, nullptr, 0, 0, nullptr, &header, nullptr);
    EXPECT_EQ(take(header).find("cx="), std::string::npos);
    EXPECT_TRUE(lines_with_code(SCORE_CODE_BAD_CONTEXT).empty());
    set("context attributes", "zz yy");
    // This export has no context parameter, so the configured set applies. The setting separates
    // names by spaces, while the header joins them with colons in sorted order: "zz yy" becomes
    // yy:zz.
    VQ_Tarv_ScoreMessage(&m, nullptr, 0, 0, nullptr, &header, nullptr);
    std::string line = take(header);
    EXPECT_NE(line.find(" cx=yy:zz"), std::string::npos) << line;
}

TEST_F(ScoringApi, EngineMaskAndModesInTheHeader) {
    set("supported engines mask", "0");
    api_host::Message m = api_host::make(kMessage);
    const uint64_t mask = 0x10080;
    struct Case {
        // A plain function pointer accepts only lambdas without captures, so each lambda declares
        // its own mask constant instead of using one from the test.
        int (*run)(api_host::Message &, char **);
        const char *want;
        uint32_t counter;
    } cases[] = {
        {[](api_host::Message &x, char **h) {
             // A mask passed by the caller shows up as m= in the header. 0x10080 fits in 32 bits
             // and is printed with 8 digits, 00010080.
             const uint64_t k = 0x10080;
             return VQ_Tarv_ScoreMessage40(&x, &k, nullptr, 0, 0, nullptr, h, nullptr);
         },
         " c=1 sm=1 tr=0 ts=[0-9a-f]+ m=00010080", SCORE_COUNTER_MESSAGE},
        {[](api_host::Message &x, char **h) {
             // Bit 40 lies above the low 32 bits, so the mask is printed with 16 digits: 1 << 40
             // is 0000010000000000.
             const uint64_t k = 1ull << 40;
             return VQ_Tarv_ScoreContent41(&x, nullptr, &k, nullptr, 0, 0, nullptr, h, nullptr);
         },
         " c=1 sm=2 tr=0 ts=[0-9a-f]+ m=0000010000000000", SCORE_COUNTER_CONTENT},
        {[](api_host::Message &x, char **h) {
             return VQ_Tarv_ScoreContent(&x, nullptr, 0, 0, nullptr, h, nullptr);
         },
         " c=1 sm=2 tr=0 ts=[0-9a-f]+", SCORE_COUNTER_CONTENT},
        {[](api_host::Message &x, char **h) {
             return VQ_Tarv_ScoreSender(&x, nullptr, 0, 0, nullptr, h, nullptr);
         },
         " c=. sm=3 tr=0 ts=[0-9a-f]+", SCORE_COUNTER_SENDER},
        {[](api_host::Message &x, char **h) {
             return VQ_Tarv_ScoreSender41(&x, nullptr, nullptr, 0, 0, nullptr, h, nullptr);
         },
         " c=. sm=3 tr=0 ts=[0-9a-f]+", SCORE_COUNTER_SENDER},
        {[](api_host::Message &x, char **h) {
             return VQ_Tarv_ScoreSender42(&x, "q", nullptr, nullptr, 0, 0, nullptr, h, nullptr);
         },
         " c=. sm=3 tr=0 ts=[0-9a-f]+ cx=q", SCORE_COUNTER_SENDER},
    };
    (void)mask;
    // One message object serves all the cases, so a call that left state on it would disturb the
    // next one.
    for (const Case &c : cases) {
        g_counters.clear();
        char *header = nullptr;
        EXPECT_EQ(c.run(m, &header), 0);
        std::string line = take(header);
        EXPECT_TRUE(std::regex_match(line, std::regex(std::string("^v=2\\.4 cv=") + c.want + "$"))) << line;
        EXPECT_EQ(g_counters[c.counter], 1u) << c.want;
        // Together with the line above, this shows that the call bumped the expected counter once
        // and no other.
        EXPECT_EQ(g_counters.size(), 1u);
    }
}

// One table row is followed through the score, the header, the result queries, the features and
// the older export. The later steps rely on the tables and settings made at the top, so their
// order matters.
TEST_F(ScoringApi, EnvelopeAddressAtTheCeiling) {
    hotset_engine_tables_t *t = hotset_engine_tables_new();
    ASSERT_NE(t, nullptr);
    // The 100 stored with the address is the score expected below once the envelope setting is on.
    ASSERT_EQ(sigstore_ip_insert(t->ipv4, 0xC0000201, 100), 0);  // 192.0.2.1
    // The table is completed before the swap makes it visible to scoring.
    sigstore_ip_sort_rows(t->ipv4);
    ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_tables, t));
    // The analysis library makes the envelope IP signature only with splash supported.
    set("supported engines mask", "0x10000");
    api_host::Message m = api_host::make(kMessage);
    api_host::set_ipv4(m, "192.0.2.1");

    // Off by default: the address gives no verdict.
    int score = -1;
    char *header = nullptr;
    VQ_Tarv_ScoreMessage(&m, nullptr, 0, 0, &score, &header, nullptr);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(take(header).find("p="), std::string::npos);

    set("use envelope for ip information", "yes");
    VQ_Tarv_Result *result = nullptr;
    // The message and the tables are the same as in the call before, so the change from 0 to 100
    // comes from the setting alone.
    EXPECT_EQ(VQ_Tarv_ScoreMessage(&m, nullptr, 0, 0, &score, &header, &result), 0);
    EXPECT_EQ(score, 100);
    std::string line = take(header);
    EXPECT_TRUE(std::regex_search(line, std::regex("^v=2\\.4 cv= c=0 sm=1 tr=0 ts=[0-9a-f]+ "))) << line;
    std::smatch match;
    // The match holds iterators into line, so line must stay alive and unchanged while match is
    // read. Both fields must carry the same name, with type 17 under p= and 117 under a=.
    ASSERT_TRUE(std::regex_search(line, match, std::regex(" p=([^ :]+):17 a=([^ :]+):117$"))) << line;
    EXPECT_EQ(match[1].str(), match[2].str());

    // The queries: scored 1 is the p= hit, scored 0 the sender address record.
    ASSERT_NE(result, nullptr);
    VQ_Tarv_Signature *records = nullptr;
    unsigned count = 0;
    VQ_Tarv_Query_Signatures41(result, 1, &records, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(records[0].type, 17);
    EXPECT_EQ(records[0].scored, 1);
    EXPECT_EQ(std::string(records[0].name), match[1].str());
    // The next query overwrites records and count, so this array has to be freed first, with the
    // count it came with.
    VQ_Tarv_Free_Result_Signatures41(records, count);
    VQ_Tarv_Query_Signatures41(result, 0, &records, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(records[0].type, 117);
    EXPECT_EQ(records[0].scored, 0);
    EXPECT_EQ(records[0].text, nullptr);
    VQ_Tarv_Free_Result_Signatures41(records, count);
    VQ_Tarv_Query_All_Signatures41(result, &records, &count);
    ASSERT_EQ(count, 2u);
    // The full list puts the 117 record before the 17 one, the opposite of the header's p= and a=
    // order.
    EXPECT_EQ(records[0].type, 117);
    EXPECT_EQ(records[1].type, 17);
    VQ_Tarv_Free_Result_Signatures41(records, count);
    VQ_Tarv_Free_Result(result);

    // The features: the splash hit's source text, marked as an IP.
    VQ_Tarv_Feature *features = nullptr;
    unsigned n = 0;
    // The scoring calls above have already counted, so everything is reset to see what the
    // features call does by itself: it bumps its own counter but adds no message statistics and no
    // tracking.
    g_counters.clear();
    g_stats_messages = g_tracked = 0;
    EXPECT_EQ(VQ_Tarv_FeaturesMessage(&m, &features, &n), 0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(features[0].is_ip, 1);
    EXPECT_STRNE(features[0].text, "");
    // Each text is an allocation of its own and must be freed before the array that holds its
    // pointer.
    VQ_Tarv_Free(features[0].text);
    VQ_Tarv_Free(features);
    EXPECT_EQ(g_counters[SCORE_COUNTER_FEATURES], 1u);
    EXPECT_EQ(g_stats_messages, 0);
    EXPECT_EQ(g_tracked, 0);
    // A features pointer without a count lists nothing and writes nothing through null.
    features = reinterpret_cast<VQ_Tarv_Feature *>(&n);
    EXPECT_EQ(VQ_Tarv_FeaturesMessage(&m, &features, nullptr), 0);
    EXPECT_EQ(features, nullptr);

    // VQ_Tarv_Score hands out the same verdict.
    int category = -1, sub = -1, rescan = -1;
    score = -1;
    g_counters.clear();
    VQ_Tarv_Score(&m, &score, &category, &sub, &rescan, &header);
    EXPECT_EQ(score, 100);
    EXPECT_EQ(category, 0);
    EXPECT_EQ(sub, 0);
    EXPECT_EQ(rescan, 0);
    EXPECT_TRUE(std::regex_search(take(header), std::regex("^v=2\\.4 cv= c=0 sm=0 ")));
    EXPECT_EQ(g_counters[SCORE_COUNTER_SCORE], 1u);
    // Each output of this export may be null.
    VQ_Tarv_Score(&m, nullptr, nullptr, nullptr, nullptr, nullptr);

    ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_tables, hotset_engine_tables_new()));
}

// With no outputs to look at, the two counters show that the calls really ran.
TEST_F(ScoringApi, NullOutputsAreNotWritten) {
    api_host::Message m = api_host::make(kMessage);
    EXPECT_EQ(VQ_Tarv_ScoreMessage41(&m, nullptr, nullptr, kMessage, sizeof kMessage - 1, 0, nullptr, nullptr,
                                     nullptr),
              0);
    EXPECT_EQ(VQ_Tarv_ScoreSender40(&m, nullptr, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(g_counters[SCORE_COUNTER_MESSAGE], 1u);
    EXPECT_EQ(g_counters[SCORE_COUNTER_SENDER], 1u);
}

int reverdict(uint32_t, const char *, VQ_Tarv_Result *, const void *, size_t, void *) {
    return 0;
}
int release(void *, const void *, size_t) {
    return 0;
}

// With either callback missing, the init returns 1 and no mediator may exist afterwards. With both
// it returns 0, and the mediator it made must be shut down here because it is process-wide.
TEST_F(ScoringApi, OutbreakFilterTakesBothCallbacksOnly) {
    EXPECT_EQ(VQ_Tarv_FXM_Init(nullptr, release, nullptr), 1);
    EXPECT_EQ(VQ_Tarv_FXM_Init(reverdict, nullptr, nullptr), 1);
    EXPECT_EQ(AS_mediator_current(), nullptr);
    EXPECT_EQ(VQ_Tarv_FXM_Init(reverdict, release, nullptr), 0);
    ASSERT_NE(AS_mediator_current(), nullptr);
    EXPECT_EQ(AS_shutdown_current(), 1);
    EXPECT_EQ(AS_mediator_current(), nullptr);
}

// An empty text and a refused one must stay distinct: "" gives a set with count 0, "a,,b" gives
// null. Duplicates collapse, so "a,a" counts 1.
TEST(ScoreContext, Fields) {
    struct Case {
        const char *text;
        int count;  // -1 refused
    } cases[] = {{"a,b", 2},  {"", 0},    {"a", 1},  {"a,a", 1},   {"a,,b", -1},
                 {"a-b", -1}, {"a,", -1}, {",", -1}, {"A_1,z9", 2}};
    for (const Case &c : cases) {
        pinnix_context_set *set = score_context_from_text(c.text);
        if (c.count < 0) {
            EXPECT_EQ(set, nullptr) << c.text;
        } else {
            ASSERT_NE(set, nullptr) << c.text;
            EXPECT_EQ(set->count, static_cast<uint64_t>(c.count)) << c.text;
        }
        // Also reached with null for the refused texts.
        pinnix_context_set_free(set);
    }
}

// Of five hits only types 8 and 17 with a source survive, in the order of the hits, and only the
// one of type 17 is marked as an IP.
TEST(CollectHitTexts, MaskSourceAndType) {
    msgstats_hit hits[5] = {};
    vq_string n{"N", 1}, t{"T", 1}, s{"SRC", 3}, none{"", 0};
    msgstats_hit_fill(&hits[0], 8, &n, 0, &t, &s, 0, 0);
    msgstats_hit_fill(&hits[1], 17, &n, 0, &t, &s, 0, 0);
    msgstats_hit_fill(&hits[2], 10, &n, 0, &t, &s, 0, 0);    // outside the mask
    msgstats_hit_fill(&hits[3], 8, &n, 0, &t, &none, 0, 0);  // no source
    msgstats_hit_fill(&hits[4], 1017, &n, 0, &t, &s, 0, 0);  // no engine bit
    VQ_Tarv_Feature *array = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(result_collect_hit_texts(hits, 5, SCORE_FEATURES_ENGINE_MASK, &array, &count));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(array[0].is_ip, 0);
    EXPECT_STREQ(array[0].text, "SRC");
    EXPECT_EQ(array[1].is_ip, 1);
    for (unsigned i = 0; i < count; ++i) free(array[i].text);
    free(array);
}

}  // namespace
