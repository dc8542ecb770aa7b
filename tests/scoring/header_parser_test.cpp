// The analysis header parser over the real bootstrap: refusals, versions, message texts,
// whitelist fields, no-content, the engine mask read first, hits looked up again in the
// hot-set, duplicate hits, the context and sender tokens, hostile lines and the IP-signature
// converter.
#include "scoring/header_parser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "analysis/pinnix_context.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "include/tarvik.h"
#include "scoring/bootstrap.h"
#include "scoring/header_writer.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/hotset/sigstore.h"
#include "scoring/msg_stats.h"
#include "scoring/scoring_services.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Counts by counter id. An id that was not touched reads as 0 through operator[], so a missing
// increment shows up as a failed comparison, not as a crash.
std::map<uint32_t, uint32_t> g_counters;

// Installed as the statistics hook in SetUp. It adds up the amounts instead of noting that a call
// took place, so a parse counted twice is visible.
void counter_add(uint32_t counter, uint32_t amount) {
    g_counters[counter] += amount;
}

// Callback for hotset_swap. The untyped pointer must be the one given as the last argument of that
// swap, here an engine table set; its sibling below expects a category table. Nothing checks the
// pairing at run time.
bool install_tables(hotset_store *store, void *user) {
    return hotset_store_set_engine_tables(store, static_cast<hotset_engine_tables_t *>(user));
}
bool install_categories(hotset_store *store, void *user) {
    return hotset_store_set_categories(store, static_cast<hotset_category_table_t *>(user));
}

// Whiplash (8) signatures of the hot-set used below.
const char kSpam[] = "aaaaaaaaaaaa";   // level 90, category 3, sub-category 4, rescan
// Both names are exactly 12 characters, the key length install_hotset passes to the table insert.
// A name of another length needs that number changed too.
const char kVirus[] = "bbbbbbbbbbbb";  // level 95, category 7

// Runs each test against a bootstrapped scoring engine with a small hot-set of its own. parse()
// resets and refills r_, and the tests then inspect r_ and the captured log lines. Settings,
// services and the hot-set are process-wide, so TearDown has to undo what SetUp and set() put
// there.
class HeaderParser : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        // Static because the installed pointer has to stay valid after SetUp returns, until
        // TearDown installs null in its place.
        static scoring_services services{};
        services.stats_counter_add = counter_add;
        scoring_services_install(&services);
        g_counters.clear();
        // Starts without a usable file path. The counters are cleared before this call, so a test
        // that compares totals relies on the bootstrap itself adding nothing to the ids it checks.
        ASSERT_EQ(VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0), 0);
        install_hotset(false);
        msgstats_init(&r_, nullptr, 0, nullptr);
    }
    void TearDown() override {
        msgstats_free(&r_);
        // The global hot-set outlives the fixture. Swapping in empty tables keeps the two verdicts
        // from scoring hits in tests that run later in the same process.
        install_hotset(true);
        // set() may have stored the mask under any of these three sources, so a null value is
        // committed to each of them. A mask left behind would silently drop hits in the next test.
        for (uint32_t source : {CFE_SRC_USER, CFE_SRC_ACF, CFE_SRC_FILE})
            commit_one(source, "supported engines mask", nullptr, false);
        scoring_shutdown();
        *cfe_bootstrap_flag() = 0;
        cfe_shutdown();
        scoring_services_install(nullptr);
        stop_capture();
    }
    // The two whiplash verdicts and categories 3 and 7, or an empty hot-set.
    void install_hotset(bool empty) {
        // Fresh tables are built in full and then handed to the store by the two swaps at the end.
        // The helper does not free them after that.
        hotset_engine_tables_t *t = hotset_engine_tables_new();
        ASSERT_NE(t, nullptr);
        hotset_category_table_t *cats = hotset_category_table_new();
        ASSERT_NE(cats, nullptr);
        if (!empty) {
            // Verdicts are kept per engine, so the lookup for "name:8" reaches these entries but
            // one for "name:9" does not. A negative index would mean that engine 8 has no slot.
            int slot = hotset_engine_slot_index(8);
            ASSERT_GE(slot, 0);
            // The order is score, category, sub-category, rescan. With {90, 3, 4, 1} a parsed hit
            // has to give score 90, category 3, sub-category 4 and rescan 1, which
            // HitsTakeTodaysVerdicts checks.
            hotset_verdict_t spam{90, 3, 4, 1}, virus{95, 7, 0, 0};
            uint32_t packed = hotset_verdict_pack(&spam);
            ASSERT_EQ(vq_hashtable_insert(&t->slots[slot].table, kSpam, 12, &packed), VQ_HT_OK);
            packed = hotset_verdict_pack(&virus);
            ASSERT_EQ(vq_hashtable_insert(&t->slots[slot].table, kVirus, 12, &packed), VQ_HT_OK);
            // These are the categories the two verdicts name; keep the list in step with the
            // verdicts above.
            for (uint32_t n : {3u, 7u}) {
                vq_string name{"c", 1};
                ASSERT_TRUE(hotset_category_table_add(cats, n, &name));
            }
        }
        // The category table is finished before it is published, so that the store receives it
        // complete.
        ASSERT_TRUE(hotset_category_table_finish(cats));
        ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_tables, t));
        ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_categories, cats));
    }
    // Frees and initialises r_ first, so each call starts from an empty record and leaves its
    // result there for the caller. Returns 0 when the line parsed and 1 when it was refused. A
    // context given here becomes the record's starting set. The null last argument means the
    // version text is not wanted.
    int parse(const std::string &line, const pinnix_context_set *context = nullptr) {
        msgstats_free(&r_);
        msgstats_init(&r_, nullptr, 0, context);
        return analysis_header_parse(line.c_str(), &r_, nullptr);
    }
    // Tries the sources in turn, because a key need not be accepted from every one. Only a refusal
    // by the last one fails the test. ASSERT leaves just this helper, so the calling test would
    // still run on.
    void set(const char *key, const char *value) {
        if (commit_one(CFE_SRC_USER, key, value, false).result == CFE_OK) return;
        if (commit_one(CFE_SRC_ACF, key, value, false).result == CFE_OK) return;
        ASSERT_EQ(commit_one(CFE_SRC_FILE, key, value, false).result, CFE_OK) << key;
    }
    // Sums all three hit lists, so a check for zero also catches a hit filed in the wrong list.
    uint32_t hits() const { return r_.scored_hit_count + r_.unscored_hit_count + r_.silent_hit_count; }
    // Zeroed at construction; parse() and TearDown both free it, so SetUp has to initialise it
    // before either runs.
    VQ_Tarv_MsgStats r_{};
};

// Counts every kind of refusal together. Beside a check for one expected code, a total of 1 proves
// that a refused line stops at its first reason and does not log a second.
size_t refusals_logged() {
    return lines_with_code(2013).size() + lines_with_code(2014).size() + lines_with_code(2015).size();
}

TEST_F(HeaderParser, RefusalsAndVersions) {
    struct Case {
        const char *line;
        int code;  // the refusal's message code, 0 when the line parses
        int mode;  // the record's mode when parsed
    } cases[] = {
        {"v=2.4 cv= c=1 sm=1 tr=1 ts=0", 2013, 0},  // truncated
        {"v=2.4 c=0 sm=1 tr=0", 2013, 0},
        {"v=2.4 c=11 sm=1", 2013, 0},
        {"v=2.4 sm=1 tr=0", 2013, 0},
        {"tr=1 c=1", 2013, 0},  // ahead of the missing version
        {"v=2.4 c=1 sm=1 c=0", 2013, 0},
        {"v=3.0 c=1 sm=1", 2014, 0},
        {"v=2.40 c=1 sm=1", 2014, 0},
        {"c=1 sm=1", 2014, 0},
        {"v=2.4 c=1 tr=0", 2015, 0},
        {"v=2.4 c=1 sm=-1", 2015, 0},
        {"v=2.4 c=1 sm=x", 2015, 0},
        {"v=2.4 c=1 sm=4294967297", 2015, 0},  // beyond 32 bits: no score method
        {"v=2.4 c=1 sm=99999999999999999999", 2015, 0},
        {"v=1.1 c=1 v=2.4", 2015, 0},  // the later accepted version counts
        {"v=1.1 c=1", 0, 0},
        {"v=1.1 c=1 sm=3", 0, 0},  // older versions keep mode 0
        {"v=1.0 c=1 sm=-7", 0, 0},
        {"v=2.4 c=1 sm=3", 0, 3},
        {"v=2.4 c=1 sm=0 tr=0", 0, 0},
        {"v=2.4 c=1 v=1.1", 0, 0},
        {"v=3.0 v=2.4 c=1 sm=2", 0, 2},
        {"v=2.4 c=1 sm=2 v=9.9", 0, 2},  // an unaccepted version replaces nothing
        {"sm=4 c=1 v=2.4 tr=1 tr=0", 0, 4},
    };
    for (const Case &c : cases) {
        clear_logs();
        msgstats_free(&r_);
        msgstats_init(&r_, nullptr, 0, nullptr);
        // Starts as a non-null pointer that is no version string, so the null check after a
        // refusal proves that the parser wrote the output and did not just leave it alone.
        char *version = reinterpret_cast<char *>(&r_);
        int rc = analysis_header_parse(c.line, &r_, &version);
        EXPECT_EQ(rc, c.code ? 1 : 0) << c.line;
        if (c.code) {
            EXPECT_EQ(lines_with_code(c.code).size(), 1u) << c.line;
            // The first count proves the right reason was logged, this one that no other refusal
            // came with it.
            EXPECT_EQ(refusals_logged(), 1u) << c.line;
            EXPECT_EQ(version, nullptr) << c.line;
            EXPECT_EQ(r_.complete, 0u) << c.line;
        } else {
            EXPECT_EQ(refusals_logged(), 0u) << c.line;
            EXPECT_EQ(r_.complete, 1u) << c.line;
            EXPECT_EQ(r_.mode, static_cast<uint32_t>(c.mode)) << c.line;
            ASSERT_NE(version, nullptr) << c.line;
            EXPECT_TRUE(analysis_version_accepted(version)) << c.line;
            // On success the version text belongs to the caller and is released with free().
            free(version);
        }
    }
    // Two accepted versions in one line: the text handed back is that of the later one, "1.0".
    char *version = nullptr;
    EXPECT_EQ(analysis_header_parse("v=2.0 c=1 v=1.0", &r_, &version), 0);
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "1.0");
    free(version);
    // The pointer was just freed, so the parser has to overwrite it with null even when there is
    // no line at all.
    EXPECT_EQ(analysis_header_parse(nullptr, &r_, &version), 1);
    EXPECT_EQ(version, nullptr);
}

// Pins code, level, facility and wording together. The same stray token appears under 2011 and
// again under 2485, because two passes over the line each report it. A bad score method likewise
// gives 2012 for the value and, for version 2.4, the 2015 refusal as well.
TEST_F(HeaderParser, MessageTexts) {
    struct Case {
        const char *line;
        int code;
        const char *text;
    } cases[] = {
        {"v=2.4 c=1 sm=1 junk", 2011, "Malformed token in analysis header, skipping"},
        {"v=2.4 c=1 sm=z", 2012, "Cannot parse score method out of analysis string"},
        {"v=2.4 c=0 sm=1", 2013, "Incomplete analysis string"},
        {"c=1 sm=1", 2014, "Analysis string version mismatch: expecting v=2.4"},
        {"v=2.4 c=1", 2015, "Score method (sm) not found in analysis string."},
        {"v=2.4 c=1 sm=1 wl=hdr", 2016,
         "Malformed whitelist specification 'hdr' in analysis header, skipping"},
        {"v=2.4 c=1 sm=1 awl=xyz:3", 2017,
         "Malformed whitelist specification 'xyz:3' in analysis header, skipping"},
        {"v=2.4 c=1 sm=1 junk", 2485, "Malformed token in analysis header, skipping"},
        {"v=2.4 c=1 sm=1 p=abc", 2486, "Malformed signature specification in analysis header, skipping"},
    };
    for (const Case &c : cases) {
        clear_logs();
        // The return value is ignored on purpose, since the table mixes refused lines with lines
        // that parse.
        parse(c.line);
        std::vector<Line> lines = lines_with_code(c.code);
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0].level, HOST_LOG_WARNING) << c.line;
        EXPECT_EQ(lines[0].facility, "CORE") << c.line;
        EXPECT_EQ(lines[0].text, c.text) << c.line;
    }
}

// The passes split differently. The first cuts at each blank, so a doubled or leading blank yields
// an empty piece and one 2011 line; the third walks over words and sees nothing there. A trailing
// blank yields no piece. An empty value as in "cv=" counts as malformed in both passes, yet none
// of this refuses the line.
TEST_F(HeaderParser, MalformedTokens) {
    struct Case {
        std::string line;
        size_t first_pass;  // 2011 lines
        size_t third_pass;  // 2485 lines
    } cases[] = {
        {"v=2.4 c=1 sm=1 junk =x y=", 3, 3}, {"v=2.4 cv= c=1 sm=1", 1, 1},
        {"v=2.4  c=1 sm=1", 1, 0},  // an empty piece has no name; words skip it
        {" v=2.4 c=1 sm=1", 1, 0},           {"v=2.4 c=1 sm=1 = ==", 2, 2},
        {"v=2.4 c=1 sm=1 ", 0, 0},
    };
    for (const Case &c : cases) {
        clear_logs();
        EXPECT_EQ(parse(c.line), 0) << c.line;
        EXPECT_EQ(lines_with_code(2011).size(), c.first_pass) << c.line;
        EXPECT_EQ(lines_with_code(2485).size(), c.third_pass) << c.line;
    }
}

// Pointers to members let one table name the hit counter and the entry field each token should
// fill. The same fields are then summed to show that nothing else moved.
TEST_F(HeaderParser, WhitelistKinds) {
    using Field = uint32_t VQ_Tarv_MsgStats::*;
    struct Case {
        const char *token;
        Field hits, entry;
    } cases[] = {
        {"wl=hdr:5", &VQ_Tarv_MsgStats::wl_header_hits, &VQ_Tarv_MsgStats::wl_header_entry},
        {"wl=env:5", &VQ_Tarv_MsgStats::wl_envelope_hits, &VQ_Tarv_MsgStats::wl_envelope_entry},
        {"wl=body:5", &VQ_Tarv_MsgStats::wl_body_hits, &VQ_Tarv_MsgStats::wl_body_entry},
        {"wl=host:5", &VQ_Tarv_MsgStats::wl_host_hits, &VQ_Tarv_MsgStats::wl_host_entry},
        {"awl=hdr:5", &VQ_Tarv_MsgStats::awl_header_hits, &VQ_Tarv_MsgStats::awl_header_entry},
        {"awl=env:5", &VQ_Tarv_MsgStats::awl_envelope_hits, &VQ_Tarv_MsgStats::awl_envelope_entry},
        {"awl=body:5", &VQ_Tarv_MsgStats::awl_body_hits, &VQ_Tarv_MsgStats::awl_body_entry},
        {"awl=host:5", &VQ_Tarv_MsgStats::awl_host_hits, &VQ_Tarv_MsgStats::awl_host_entry},
    };
    // All eight counters. A total of 1 proves that a token raised its own counter and no other;
    // for malformed values the total has to stay 0.
    const Field all_hits[] = {&VQ_Tarv_MsgStats::wl_header_hits,  &VQ_Tarv_MsgStats::wl_envelope_hits,
                              &VQ_Tarv_MsgStats::wl_body_hits,    &VQ_Tarv_MsgStats::wl_host_hits,
                              &VQ_Tarv_MsgStats::awl_header_hits, &VQ_Tarv_MsgStats::awl_envelope_hits,
                              &VQ_Tarv_MsgStats::awl_body_hits,   &VQ_Tarv_MsgStats::awl_host_hits};
    for (const Case &c : cases) {
        // A listed hit does not raise the score of a whitelisted line.
        ASSERT_EQ(parse(std::string("v=2.4 c=1 sm=1 p=") + kSpam + ":8 " + c.token), 0) << c.token;
        EXPECT_EQ(r_.score, 0u) << c.token;
        EXPECT_EQ(r_.final, 1u) << c.token;
        EXPECT_EQ(r_.*c.hits, 1u) << c.token;
        EXPECT_EQ(r_.*c.entry, 5u) << c.token;
        uint32_t total = 0;
        for (Field f : all_hits) total += r_.*f;
        EXPECT_EQ(total, 1u) << c.token;
    }

    // Malformed values still whitelist the line but count nothing.
    struct Bad {
        // 2016 stands for a value whose shape or number is wrong, 2017 for a well-formed value
        // with an unknown kind. "hdr:x:3" falls under 2016 because what follows the first colon,
        // "x:3", is no number. 4294967296 is one more than 32 bits hold. Kinds match whole and by
        // case, so "hd", "hdrx" and "HDR" are unknown.
        const char *token;
        int code;
    } bad[] = {
        {"wl=hdr", 2016},
        {"wl=hdr:", 2016},
        {"wl=hdr:x", 2016},
        {"wl=:4", 2016},
        {"awl=hdr:-1", 2016},
        {"wl=hdr:4294967296", 2016},
        {"wl=hdr:99999999999999999999", 2016},
        {"wl=xyz:3", 2017},
        {"awl=HDR:3", 2017},
        {"wl=hdrx:3", 2017},
        {"wl=hd:3", 2017},
        {"wl=hdr:x:3", 2016},
    };
    for (const Bad &b : bad) {
        clear_logs();
        ASSERT_EQ(parse(std::string("v=2.4 c=1 sm=1 p=") + kSpam + ":8 " + b.token), 0) << b.token;
        EXPECT_EQ(lines_with_code(b.code).size(), 1u) << b.token;
        // The other code must stay silent, so one bad value is reported once and not under both
        // headings.
        EXPECT_EQ(lines_with_code(b.code == 2016 ? 2017 : 2016).size(), 0u) << b.token;
        // The line also holds a hit worth 90, so a score of 0 shows that the whitelist took effect
        // in spite of the malformed value.
        EXPECT_EQ(r_.score, 0u) << b.token;
        EXPECT_EQ(r_.final, 1u) << b.token;
        uint32_t total = 0;
        for (Field f : all_hits) total += r_.*f;
        EXPECT_EQ(total, 0u) << b.token;
    }

    // A repeated kind adds to the counter but overwrites the entry: after entries 1 and 2 the
    // count is 2 and the entry is the later one, 2.
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 wl=hdr:1 wl=hdr:2"), 0);
    EXPECT_EQ(r_.wl_header_hits, 2u);
    EXPECT_EQ(r_.wl_header_entry, 2u);
}

// The order of fields matters. nc=1 sets score 100, final and empty_spam unless the line is
// already whitelisted when it is reached. A whitelist field that follows brings the score back to
// 0 but leaves empty_spam at 1. A malformed awl ahead of nc=1 is enough to hold it off. The value
// must be exactly 1, so "11" and "0" do nothing.
TEST_F(HeaderParser, NoContentAndWhitelistOrder) {
    struct Case {
        const char *line;
        uint32_t score, final, empty_spam;
    } cases[] = {
        {"v=2.4 c=1 sm=1 nc=1", 100, 1, 1},         {"v=2.4 c=1 sm=1 wl=hdr:1 nc=1", 0, 1, 0},
        {"v=2.4 c=1 sm=1 nc=1 wl=hdr:1", 0, 1, 1},  // the whitelist field comes later
        {"v=2.4 c=1 sm=1 awl=xyz:1 nc=1", 0, 1, 0}, {"v=2.4 c=1 sm=1 nc=0", 0, 0, 0},
        {"v=2.4 c=1 sm=1 nc=11", 0, 0, 0},          {"v=2.4 c=1 sm=1 nc=1 nc=1", 100, 1, 1},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse(c.line), 0) << c.line;
        EXPECT_EQ(r_.score, c.score) << c.line;
        EXPECT_EQ(r_.final, c.final) << c.line;
        EXPECT_EQ(r_.empty_spam, c.empty_spam) << c.line;
    }
}

// With po=1 a whitelist entry is still recorded but does not close the record, so hits after it
// are looked at. Of the two, the spam hit at 90 is dropped and the virus hit in category 7 gives
// the score of 95. With po=0 the whitelist is final as usual and the same virus hit scores
// nothing.
TEST_F(HeaderParser, OverridableWhitelistEntry) {
    // Only a virus hit is recorded and scores.
    ASSERT_EQ(parse(std::string("v=2.4 c=1 sm=1 po=1 wl=hdr:2 p=") + kSpam + ":8 p=" + kVirus + ":8"), 0);
    EXPECT_EQ(r_.final, 0u);
    EXPECT_EQ(r_.overridable_whitelist, 1u);
    EXPECT_EQ(r_.wl_header_entry, 2u);
    ASSERT_EQ(r_.scored_hit_count, 1u);
    EXPECT_STREQ(r_.scored_hits[0].name, kVirus);
    EXPECT_EQ(r_.score, 95u);
    EXPECT_EQ(r_.category, 7u);

    ASSERT_EQ(parse(std::string("v=2.4 c=1 sm=1 po=0 wl=hdr:2 p=") + kVirus + ":8"), 0);
    EXPECT_EQ(r_.final, 1u);
    EXPECT_EQ(r_.score, 0u);
}

// The prefix in the line does not decide either. kSpam scores 90 under "a=" as well as "p=", and
// the unknown name lands in the unscored list although it was written with "p=".
TEST_F(HeaderParser, HitsTakeTodaysVerdicts) {
    // The score and categories written in the line are not read; the hot-set gives them.
    ASSERT_EQ(
        parse(std::string("v=2.4 c=1 sm=1 p=") + kSpam + ":8::c=9,9 a=" + kSpam + ":8 p=cccccccccccc:8:t"),
        0);
    // The line names kSpam twice, with different prefixes; the second is a duplicate and is not
    // added again.
    ASSERT_EQ(r_.scored_hit_count, 1u);
    EXPECT_STREQ(r_.scored_hits[0].name, kSpam);
    EXPECT_EQ(r_.scored_hits[0].score, 90u);
    EXPECT_EQ(r_.scored_hits[0].category, 3u);
    ASSERT_EQ(r_.unscored_hit_count, 1u);
    EXPECT_STREQ(r_.unscored_hits[0].text, "t");
    EXPECT_EQ(r_.score, 90u);
    EXPECT_EQ(r_.category, 3u);
    EXPECT_EQ(r_.subcategory, 4u);
    EXPECT_EQ(r_.rescan, 1u);
    // Stays at 1 although three tokens name engine 8: one repeats a hit and one has no verdict.
    EXPECT_EQ(r_.hits_whiplash, 1u);

    // -1 is no possible result here, so each output equal to its verdict proves that the export
    // wrote it. The line uses version 1.1, which needs no sm, and its "c=1,1" is ignored too.
    int score = -1, category = -1, sub = -1, rescan = -1;
    EXPECT_EQ(VQ_Tarv_Score_Analysis((std::string("v=1.1 c=1 a=") + kSpam + ":8:x:c=1,1").c_str(), &score,
                                     &category, &sub, &rescan),
              0);
    EXPECT_EQ(score, 90);
    EXPECT_EQ(category, 3);
    EXPECT_EQ(sub, 4);
    EXPECT_EQ(rescan, 1);
}

// Engine n is allowed by bit n-1 of the mask. m=00000080 sets bit 7 alone, so "x:8" counts and
// "y:9" does not; m=ffffffffffffff7f clears that same bit and drops "x:8", even though it stands
// after the hit. Unknown engine numbers make no hit and no log line, while a number that is
// signed, not all digits, too large or longer than 19 digits is logged as malformed. Prefixes
// match whole and by case.
TEST_F(HeaderParser, HitTokens) {
    const std::string head = "v=2.4 c=1 sm=1 ";
    const std::string long_name(40, 'f');
    struct Case {
        std::string tokens;
        uint32_t unscored;  // hits made
        size_t malformed;   // 2486 lines
    } cases[] = {
        {"p=abcdefabcdef:8 p=abcdefabcdef:8:text a=other:8:x:c=1,2", 2, 0},
        {"p=abcdefabcdef:8 a=abcdefabcdef:8", 1, 0},  // the same hit by either prefix
        {"p=abcdefabcdef:8 p=abcdefabcdef:9", 2, 0},  // another engine is another hit
        {"p=" + long_name + ":8 p=" + long_name + ":8", 1, 0},
        {"p=x:6017 p=x:1017 p=x:99 p=x:0 p=x:23 p=x:4294967295", 0, 0},
        {"p=x p=x: p=x:abc p=x:+8 p=x:-8 p=x:8x p=x:4294967296 p=x:12345678901234567890", 0, 8},
        {"p=x:" + std::string(18, '0') + "8", 1, 0},  // 19 digits
        {"p=x:" + std::string(19, '0') + "8", 0, 1},
        {"p=x:8 m=ffffffffffffff7f", 0, 0},  // the mask is read first, wherever it stands
        {"m=00000080 p=x:8 p=y:9", 1, 0},
        {"pp=x:8 ap=x:8 P=x:8", 0, 0},
    };
    for (const Case &c : cases) {
        clear_logs();
        ASSERT_EQ(parse(head + c.tokens), 0) << c.tokens;
        EXPECT_EQ(r_.unscored_hit_count, c.unscored) << c.tokens;
        EXPECT_EQ(r_.scored_hit_count, 0u) << c.tokens;
        EXPECT_EQ(lines_with_code(2486).size(), c.malformed) << c.tokens;
        EXPECT_EQ(r_.score, 0u) << c.tokens;
    }
    // A name longer than the record's field is cut to leave room for the terminator. The case
    // above with two equal 40-character names shows that duplicates are still recognised.
    ASSERT_EQ(parse(head + "p=" + long_name + ":8"), 0);
    ASSERT_EQ(r_.unscored_hit_count, 1u);
    EXPECT_EQ(std::string(r_.unscored_hits[0].name), long_name.substr(0, MSGSTATS_NAME_SIZE - 1));

    // An engine left out of "supported engines mask" makes no hit.
    set("supported engines mask", "0x100");
    ASSERT_EQ(parse(head + "p=x:8 p=y:9"), 0);
    ASSERT_EQ(r_.unscored_hit_count, 1u);
    EXPECT_EQ(r_.unscored_hits[0].type, 9u);
}

// Types 117 and 617 are kept as text instead of becoming hits. Each is stored with an "a=" prefix,
// even if it came with "p=", and joined to the previous one by a single blank. Unlike hits,
// duplicates are kept. The type has to match in full, so 1170 is neither sender text nor a hit.
TEST_F(HeaderParser, SenderTokens) {
    struct Case {
        const char *tokens;
        const char *text;
    } cases[] = {
        {"a=SIG:117 a=SIG6:617", "a=SIG:117 a=SIG6:617"},
        {"p=SIG:117:x:y", "a=SIG:117:x:y"},
        {"a=SIG:117 a=SIG:117", "a=SIG:117 a=SIG:117"},
        {"a=SIG:1170", ""},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse(std::string("v=2.4 c=1 sm=1 ") + c.tokens), 0) << c.tokens;
        ASSERT_NE(r_.sender_ip_text, nullptr);
        // Built from pointer and length, as the text is a counted buffer.
        EXPECT_EQ(std::string(r_.sender_ip_text->data, r_.sender_ip_text->len), c.text) << c.tokens;
        EXPECT_EQ(hits(), 0u) << c.tokens;
    }
}

// The record starts from the context set it is given, and a cx= field replaces that set as a
// whole. "one:two:bad-name:" therefore yields one and two, drops the name with the hyphen and
// ignores the trailing colon, and the inherited "old" is gone.
TEST_F(HeaderParser, ContextAndBulk) {
    pinnix_context_set *old = pinnix_context_set_new();
    ASSERT_NE(old, nullptr);
    vq_string one{"one", 3}, two{"two", 3}, bad{"bad-name", 8}, gone{"old", 3};
    ASSERT_TRUE(pinnix_context_set_add(old, &gone));

    // The set is replaced, not added to.
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 b=1 cx=one:two:bad-name: cc=news", old), 0);
    EXPECT_EQ(r_.bulk_sender, 1u);
    ASSERT_NE(r_.context_set, nullptr);
    EXPECT_TRUE(pinnix_context_set_contains(r_.context_set, &one));
    EXPECT_TRUE(pinnix_context_set_contains(r_.context_set, &two));
    EXPECT_FALSE(pinnix_context_set_contains(r_.context_set, &bad));
    EXPECT_FALSE(pinnix_context_set_contains(r_.context_set, &gone));
    ASSERT_EQ(r_.cc_full_abbreviations.count, 1u);
    EXPECT_EQ(std::string(r_.cc_full_abbreviations.items[0].data, r_.cc_full_abbreviations.items[0].len),
              "news");

    // A second cx= replaces the first, so "one" does not survive. Without any cx= the inherited
    // set stays in force, as the parse after this one shows.
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 cx=one cx=two", old), 0);
    EXPECT_FALSE(pinnix_context_set_contains(r_.context_set, &one));
    EXPECT_TRUE(pinnix_context_set_contains(r_.context_set, &two));
    ASSERT_EQ(parse("v=2.4 c=1 sm=1", old), 0);
    EXPECT_TRUE(pinnix_context_set_contains(r_.context_set, &gone));
    // The set stays the caller's to free; the parses below no longer pass it.
    pinnix_context_set_free(old);

    // The value must be exactly 1 and the last field counts: in "b=1 b=11" and "b=1 b=0" the later
    // field takes the flag back.
    for (const char *b : {"b=2", "b=0", "b=1 b=11", "b=1 b=0"}) {
        ASSERT_EQ(parse(std::string("v=2.4 c=1 sm=1 ") + b), 0);
        EXPECT_EQ(r_.bulk_sender, 0u) << b;
    }
}

// Very long tokens, runs of separators and over-long numbers must neither overrun the record's
// fixed fields nor make the parser refuse a line whose required fields are intact. The lines
// expected to return 1 lack a usable c=1, version or score method.
TEST_F(HeaderParser, HostileLines) {
    const std::string head = "v=2.4 c=1 sm=1 ";
    const std::string big(100000, 'z');
    const std::string digits20 = "99999999999999999999";
    struct Case {
        std::string line;
        int rc;
    } cases[] = {
        {head + big + "=1", 0},
        {head + "p=" + big + ":8", 0},
        {head + "p=abc:8:" + big, 0},
        {head + "p=abc:8:" + big + ":c=1,2", 0},
        {head + "cx=" + big, 0},
        {head + "cx=" + std::string(5000, ':'), 0},
        {head + "cc=" + big, 0},
        {head + "wl=" + big + ":1", 0},
        {head + "wl=hdr:" + big, 0},
        {head + "m=" + std::string(40, 'F'), 0},
        {head + "m=" + digits20 + " p=x:8", 0},
        {head + "p=x:" + digits20, 0},
        {head + "p=: p=:: p=::: a=x:8: a=x:8:: cx=::: wl=: awl=:: === ::: :=: b=", 0},
        {head + std::string(5000, ' ') + "p=x:8", 0},
        {"v=2.4 c=1 sm=" + digits20, 1},
        {head + "v=" + big + " tr=" + big + " c=" + big.substr(0, 10), 1},
        {std::string(20000, ' '), 1},
        {"", 1},
    };
    // No line here may give more than one hit. "a=x:8:" and "a=x:8::" name the same one, which the
    // duplicate check folds together. Messages print 80 characters at most, since some lines are
    // 100000 long.
    for (const Case &c : cases) {
        EXPECT_EQ(parse(c.line), c.rc) << c.line.substr(0, 80);
        EXPECT_LE(hits(), 1u) << c.line.substr(0, 80);
        if (r_.unscored_hit_count) {
            // Strictly less than the field size, which proves that the terminator fits inside the
            // field.
            EXPECT_LT(std::strlen(r_.unscored_hits[0].name), MSGSTATS_NAME_SIZE);
            EXPECT_LT(std::strlen(r_.unscored_hits[0].text), MSGSTATS_TEXT_SIZE);
        }
    }
    ASSERT_EQ(parse(head + "p=abc:8:" + big), 0);
    ASSERT_EQ(r_.unscored_hit_count, 1u);
    // Over-long hit text is cut at the front part that fits, not rejected.
    EXPECT_EQ(std::string(r_.unscored_hits[0].text), big.substr(0, MSGSTATS_TEXT_SIZE - 1));
}

// The count rises once for each line, whether it parses or not and whichever entry point is used.
// The first and last lines here are refused, the other two parse, and the total is 4.
TEST_F(HeaderParser, EachParseIsCounted) {
    parse("v=2.4 c=1 sm=1 tr=1");
    parse("v=2.4 c=1 sm=1");
    VQ_Tarv_Score_Analysis("v=2.4 c=1 sm=1", nullptr, nullptr, nullptr, nullptr);
    VQ_Tarv_ScoreAnalysisResult("c=1", nullptr, nullptr, nullptr);
    EXPECT_EQ(g_counters[28], 4u);
}

// A refused line must leave the caller's variables as they were, hence the -1 values. A parsed
// line writes all four, with zeros for the category, sub-category and rescan of a no-content line.
// Each output pointer may be null.
TEST_F(HeaderParser, ExportWritesOnlyWhenParsed) {
    int score = -1, category = -1, sub = -1, rescan = -1;
    EXPECT_EQ(VQ_Tarv_Score_Analysis("v=2.4 c=1 sm=1 tr=1", &score, &category, &sub, &rescan), 1);
    EXPECT_EQ(score, -1);
    EXPECT_EQ(category, -1);
    EXPECT_EQ(sub, -1);
    EXPECT_EQ(rescan, -1);
    EXPECT_EQ(VQ_Tarv_Score_Analysis(nullptr, &score, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(VQ_Tarv_Score_Analysis("v=2.4 c=1 sm=0 nc=1", &score, &category, &sub, &rescan), 0);
    EXPECT_EQ(score, 100);
    EXPECT_EQ(category, 0);
    EXPECT_EQ(sub, 0);
    EXPECT_EQ(rescan, 0);
    EXPECT_EQ(VQ_Tarv_Score_Analysis("v=2.4 c=1 sm=0", nullptr, nullptr, nullptr, nullptr), 0);
}

// Whatever version the line came in, the header is written anew as v=2.4. Tokens are regrouped by
// today's verdict: the unscored "p=abcdefabcdef:8" comes out with "a=", and the listed kSpam given
// as "a=" comes out with "p=".
TEST_F(HeaderParser, ResultExportWritesHeaderAndResult) {
    int score = -1;
    char *header = nullptr;
    VQ_Tarv_Result *result = nullptr;
    EXPECT_EQ(VQ_Tarv_ScoreAnalysisResult("v=2.4 c=1 sm=1 tr=1", &score, &header, &result), 1);
    EXPECT_EQ(score, -1);
    EXPECT_EQ(header, nullptr);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(VQ_Tarv_ScoreAnalysisResult(nullptr, &score, &header, &result), 1);

    ASSERT_EQ(
        VQ_Tarv_ScoreAnalysisResult("v=1.1 c=1 wl=env:7 p=abcdefabcdef:8 b=1", &score, &header, &result), 0);
    EXPECT_EQ(score, 0);
    ASSERT_NE(header, nullptr);
    // Copied before the header is released, because the text is parsed again further down.
    std::string line = header;
    VQ_Tarv_Free(header);
    EXPECT_EQ(line.compare(0, 6, "v=2.4 "), 0) << line;
    EXPECT_NE(line.find(" a=abcdefabcdef:8"), std::string::npos) << line;
    EXPECT_NE(line.find(" wl=env:7"), std::string::npos) << line;
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->signature_count, 1u);
    EXPECT_EQ(result->signatures[0].type, 8);
    EXPECT_STREQ(result->signatures[0].name, "abcdefabcdef");
    EXPECT_EQ(result->signatures[0].scored, 0);
    bool bulk = false, whitelist = false;
    // Attributes are searched by id, so their order is not fixed by this test. The text is checked
    // for null before a string is made from it.
    for (uint32_t i = 0; i < result->attribute_count; ++i) {
        bulk |= result->attributes[i].id == 3;
        whitelist |= result->attributes[i].id == 5 && result->attributes[i].text &&
                     std::string(result->attributes[i].text) == "env:7";
    }
    EXPECT_TRUE(bulk);
    EXPECT_TRUE(whitelist);
    // The result is released through its own function, the header through VQ_Tarv_Free.
    VQ_Tarv_Free_Result(result);

    // The written line parses back to the same record.
    ASSERT_EQ(parse(line), 0);
    EXPECT_EQ(r_.unscored_hit_count, 1u);
    EXPECT_EQ(r_.score, 0u);
    EXPECT_EQ(r_.final, 1u);
    EXPECT_EQ(r_.bulk_sender, 1u);

    // A scored hit comes back as a scored token with today's verdict.
    ASSERT_EQ(VQ_Tarv_ScoreAnalysisResult((std::string("v=2.4 c=1 sm=1 a=") + kSpam + ":8").c_str(), &score,
                                          &header, nullptr),
              0);
    EXPECT_EQ(score, 90);
    ASSERT_NE(header, nullptr);
    EXPECT_NE(std::string(header).find(std::string(" p=") + kSpam + ":8"), std::string::npos) << header;
    VQ_Tarv_Free(header);

    // Each output only when asked for.
    EXPECT_EQ(VQ_Tarv_ScoreAnalysisResult("v=2.4 c=1 sm=0 nc=1", nullptr, nullptr, nullptr), 0);
    // Reset so that the 100 below must come from this call and not from an earlier one.
    score = -1;
    EXPECT_EQ(VQ_Tarv_ScoreAnalysisResult("v=2.4 c=1 sm=0 nc=1", &score, nullptr, nullptr), 0);
    EXPECT_EQ(score, 100);
}

// The address goes in as a number and comes back in network byte order. Reading it byte by byte
// gives 192, 0, 2, 1 on any host, where comparing whole numbers would depend on the byte order.
TEST_F(HeaderParser, SignatureToIpv4) {
    sigstore_ip_text_t sig;
    sigstore_encode_ipv4(0xC0000201, &sig);  // 192.0.2.1
    ASSERT_EQ(sig.text.len, SIGSTORE_SIGNATURE_LEN);
    uint32_t address = 0;
    clear_logs();
    ASSERT_EQ(VQ_Tarv_sig_to_ipv4(sig.buf, &address, &r_), 0);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&address);
    EXPECT_EQ(bytes[0], 192);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 2);
    EXPECT_EQ(bytes[3], 1);
    EXPECT_EQ(lines_with_code(2482).size(), 0u);

    // Covers a text that is too short, one character too long, made of characters that do not
    // decode, and empty. The length has to match exactly; a valid signature with a tail is
    // refused.
    std::string longer = std::string(sig.buf) + "A";
    for (const std::string &bad : {std::string("short"), longer, std::string(24, '!'), std::string()}) {
        clear_logs();
        // A marker value: a failed conversion must leave the caller's address alone.
        address = 7;
        EXPECT_EQ(VQ_Tarv_sig_to_ipv4(bad.c_str(), &address, &r_), 1) << bad;
        EXPECT_EQ(address, 7u);
        std::vector<Line> lines = lines_with_code(2482);
        ASSERT_EQ(lines.size(), 1u) << bad;
        EXPECT_EQ(lines[0].level, HOST_LOG_WARNING);
        EXPECT_EQ(lines[0].facility, "SIGNATURES");
        EXPECT_EQ(lines[0].text, "Could not convert signature " + bad + ", skipping");
    }
    clear_logs();
    EXPECT_EQ(VQ_Tarv_sig_to_ipv4("short", &address, nullptr), 1);
    EXPECT_EQ(VQ_Tarv_sig_to_ipv4(nullptr, &address, nullptr), 1);
    EXPECT_EQ(lines_with_code(2482).size(), 0u);  // no record, no line
}

}  // namespace
