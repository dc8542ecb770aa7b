// The analysis header parser over the real bootstrap: refusals, versions, whitelist fields,
// no-content, the engine mask read first, duplicate hits and the context and sender tokens.
#include "scoring/header_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "analysis/pinnix_context.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "include/tarvik.h"
#include "scoring/bootstrap.h"
#include "scoring/msg_stats.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

class HeaderParser : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_logs();
        ASSERT_EQ(VQ_Tarv_bootstrap_initialization("/nonexistent-tarvik", nullptr, nullptr, 0), 0);
        msgstats_init(&r_, nullptr, 0, nullptr);
    }
    void TearDown() override {
        msgstats_free(&r_);
        scoring_shutdown();
        *cfe_bootstrap_flag() = 0;
        cfe_shutdown();
        stop_capture();
    }
    int parse(const std::string &line) {
        msgstats_free(&r_);
        msgstats_init(&r_, nullptr, 0, nullptr);
        return analysis_header_parse(line.c_str(), &r_, nullptr);
    }
    VQ_Tarv_MsgStats r_{};
};

TEST_F(HeaderParser, RefusalsAndVersions) {
    struct Case {
        const char *line;
        int rc;
        int code;  // the refusal's message code, 0 for none
    } cases[] = {
        {"v=2.4 cv= c=1 sm=1 tr=1 ts=0", 1, 2013},  // truncated
        {"v=2.4 c=0 sm=1 tr=0", 1, 2013},
        {"v=2.4 sm=1 tr=0", 1, 2013},
        {"v=3.0 c=1 sm=1", 1, 2014},
        {"c=1 sm=1", 1, 2014},
        {"v=2.4 c=1 tr=0", 1, 2015},
        {"v=2.4 c=1 sm=-1", 1, 2015},
        {"v=2.4 c=1 sm=x", 1, 2015},
        {"v=1.1 c=1", 0, 0},
        {"v=1.0 c=1 sm=3", 0, 0},
        {"v=3.0 v=2.4 c=1 sm=2", 0, 0},
    };
    for (const Case &c : cases) {
        clear_logs();
        EXPECT_EQ(parse(c.line), c.rc) << c.line;
        if (c.code) {
            EXPECT_EQ(lines_with_code(c.code).size(), 1u) << c.line;
        }
        EXPECT_EQ(r_.complete, c.rc == 0 ? 1u : 0u) << c.line;
    }
    EXPECT_EQ(parse("v=1.1 c=1 sm=3"), 0);
    EXPECT_EQ(r_.mode, 0u);  // older versions keep mode 0
    EXPECT_EQ(parse("v=2.4 c=1 sm=3"), 0);
    EXPECT_EQ(r_.mode, 3u);
    clear_logs();
    EXPECT_EQ(parse("v=2.4 c=1 sm=zz"), 1);
    EXPECT_EQ(lines_with_code(2012).size(), 1u);
    char *version = nullptr;
    EXPECT_EQ(analysis_header_parse("v=2.0 c=1", &r_, &version), 0);
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, "2.0");
    free(version);
}

TEST_F(HeaderParser, WhitelistFields) {
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 wl=hdr:5"), 0);
    EXPECT_EQ(r_.score, 0u);
    EXPECT_EQ(r_.final, 1u);
    EXPECT_EQ(r_.wl_header_hits, 1u);
    EXPECT_EQ(r_.wl_header_entry, 5u);
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 awl=host:7 awl=env:2 wl=body:9"), 0);
    EXPECT_EQ(r_.awl_host_entry, 7u);
    EXPECT_EQ(r_.awl_envelope_hits, 1u);
    EXPECT_EQ(r_.wl_body_entry, 9u);
    EXPECT_EQ(r_.wl_header_hits, 0u);

    clear_logs();
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 wl=xyz:3"), 0);
    EXPECT_EQ(lines_with_code(2017).size(), 1u);
    EXPECT_EQ(r_.score, 0u);
    EXPECT_EQ(r_.final, 1u);
    clear_logs();
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 wl=hdr wl=hdr:x wl=:4"), 0);
    EXPECT_EQ(lines_with_code(2016).size(), 3u);
    EXPECT_EQ(r_.wl_header_hits, 0u);

    // No content after a whitelist field leaves the score alone; alone it scores 100.
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 wl=hdr:1 nc=1"), 0);
    EXPECT_EQ(r_.score, 0u);
    EXPECT_EQ(r_.empty_spam, 0u);
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 nc=1"), 0);
    EXPECT_EQ(r_.score, 100u);
    EXPECT_EQ(r_.final, 1u);
    EXPECT_EQ(r_.empty_spam, 1u);

    // An overridable whitelist entry is not final.
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 po=1 wl=hdr:2"), 0);
    EXPECT_EQ(r_.final, 0u);
    EXPECT_EQ(r_.overridable_whitelist, 1u);
    EXPECT_EQ(r_.wl_header_entry, 2u);
}

TEST_F(HeaderParser, HitTokens) {
    // Whiplash (8) hits that the hot-set lacks are unscored; the same token twice gives one hit.
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 p=abcdefabcdef:8 p=abcdefabcdef:8:text a=other:8:x:c=1,2"), 0);
    ASSERT_EQ(r_.unscored_hit_count, 2u);
    EXPECT_STREQ(r_.unscored_hits[0].name, "abcdefabcdef");
    EXPECT_EQ(r_.unscored_hits[0].type, 8u);
    EXPECT_STREQ(r_.unscored_hits[1].text, "x");
    EXPECT_EQ(r_.score, 0u);

    // The mask is read first, wherever it stands.
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 p=abcdefabcdef:8 m=ffffffffffffff7f"), 0);
    EXPECT_EQ(r_.unscored_hit_count, 0u);
    EXPECT_EQ(r_.engine_mask, 0xffffffffffffff7full);

    // Unknown engines and IP types make no hit; malformed specifications are logged.
    clear_logs();
    ASSERT_EQ(
        parse("v=2.4 c=1 sm=1 p=x:6017 p=x:1017 p=x:99 p=x p=x:abc p=x:99999999999 p=x:12345678901234567890"),
        0);
    EXPECT_EQ(r_.unscored_hit_count + r_.scored_hit_count, 0u);
    EXPECT_EQ(lines_with_code(2486).size(), 4u);

    // Sender tokens go to the sender text.
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 a=SIG:117 a=SIG6:617"), 0);
    EXPECT_EQ(std::string(r_.sender_ip_text->data, r_.sender_ip_text->len), "a=SIG:117 a=SIG6:617");
    EXPECT_EQ(r_.unscored_hit_count, 0u);
}

TEST_F(HeaderParser, ContextBulkAndMalformedTokens) {
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 b=1 cx=one:two:bad-name: cc=news"), 0);
    EXPECT_EQ(r_.bulk_sender, 1u);
    ASSERT_NE(r_.context_set, nullptr);
    vq_string one{"one", 3}, two{"two", 3}, bad{"bad-name", 8};
    EXPECT_TRUE(pinnix_context_set_contains(r_.context_set, &one));
    EXPECT_TRUE(pinnix_context_set_contains(r_.context_set, &two));
    EXPECT_FALSE(pinnix_context_set_contains(r_.context_set, &bad));
    ASSERT_EQ(r_.cc_full_abbreviations.count, 1u);
    EXPECT_EQ(std::string(r_.cc_full_abbreviations.items[0].data, r_.cc_full_abbreviations.items[0].len),
              "news");
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 b=2"), 0);
    EXPECT_EQ(r_.bulk_sender, 0u);

    clear_logs();
    ASSERT_EQ(parse("v=2.4 c=1 sm=1 junk =x y="), 0);
    EXPECT_EQ(lines_with_code(2011).size(), 3u);
    EXPECT_EQ(lines_with_code(2485).size(), 3u);
}

TEST_F(HeaderParser, ExportWritesOnlyWhenParsed) {
    int score = -1, category = -1, sub = -1, rescan = -1;
    EXPECT_EQ(VQ_Tarv_Score_Analysis("v=2.4 c=1 sm=1 tr=1", &score, &category, &sub, &rescan), 1);
    EXPECT_EQ(score, -1);
    EXPECT_EQ(VQ_Tarv_Score_Analysis(nullptr, &score, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(VQ_Tarv_Score_Analysis("v=2.4 c=1 sm=0 nc=1", &score, &category, &sub, &rescan), 0);
    EXPECT_EQ(score, 100);
    EXPECT_EQ(category, 0);
    EXPECT_EQ(VQ_Tarv_Score_Analysis("v=2.4 c=1 sm=0", nullptr, nullptr, nullptr, nullptr), 0);
}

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
    for (uint32_t i = 0; i < result->attribute_count; ++i) {
        bulk |= result->attributes[i].id == 3;
        whitelist |= result->attributes[i].id == 5 && result->attributes[i].text &&
                     std::string(result->attributes[i].text) == "env:7";
    }
    EXPECT_TRUE(bulk);
    EXPECT_TRUE(whitelist);
    VQ_Tarv_Free_Result(result);

    // The written line parses back to the same record.
    ASSERT_EQ(parse(line), 0);
    EXPECT_EQ(r_.unscored_hit_count, 1u);
    EXPECT_EQ(r_.score, 0u);
    EXPECT_EQ(r_.final, 1u);
    EXPECT_EQ(r_.bulk_sender, 1u);

    // Each output only when asked for.
    EXPECT_EQ(VQ_Tarv_ScoreAnalysisResult("v=2.4 c=1 sm=0 nc=1", nullptr, nullptr, nullptr), 0);
    score = -1;
    EXPECT_EQ(VQ_Tarv_ScoreAnalysisResult("v=2.4 c=1 sm=0 nc=1", &score, nullptr, nullptr), 0);
    EXPECT_EQ(score, 100);
}

TEST_F(HeaderParser, SignatureToIpv4) {
    uint32_t address = 0;
    clear_logs();
    EXPECT_EQ(VQ_Tarv_sig_to_ipv4("short", &address, &r_), 1);
    EXPECT_EQ(lines_with_code(2482).size(), 1u);
    EXPECT_EQ(VQ_Tarv_sig_to_ipv4(nullptr, &address, nullptr), 1);
    EXPECT_EQ(lines_with_code(2482).size(), 1u);  // no record, no line
}

}  // namespace
