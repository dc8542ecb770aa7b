// The result object built from a record: attributes and their order, signature records, output
// data, the queries, serialisation and the free calls.
#include "scoring/result.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_context.h"
#include "analysis/pinnix_kv_data.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_strbuf.h"
#include "scoring/bootstrap.h"
#include "scoring/msg_stats.h"
#include "tests/config/cfe_support.h"
#include "tests/scoring/api_host.h"
#include "tests/scoring/category_table.h"

using namespace cfe_test;

namespace {

// Copies the text before VQ_Tarv_Free releases it, so the call can stand inside an EXPECT_EQ
// without leaking. A null text becomes "<null>": a failed call shows as a mismatch instead of a
// crash.
std::string take(char *text) {
    std::string s = text ? text : "<null>";
    VQ_Tarv_Free(text);
    return s;
}

// One engine is booted for the whole suite, while each test gets a fresh record. Settings outlive
// a single test in that shared engine, so TearDown has to clear each key the tests change.
class Result : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        capture_logs();
        api_host::boot();
        // The names expected below, such as "Spam:Phish", depend on this table being installed.
        ASSERT_TRUE(category_table::install());
    }
    static void TearDownTestSuite() {
        api_host::shut_down();
        stop_capture();
    }
    void SetUp() override { msgstats_init(&r, nullptr, 0, nullptr); }
    void TearDown() override {
        msgstats_free(&r);
        // set() may have put a key in either source, so both are cleared. The answers are not
        // checked, since a source may refuse a key that set() had to place in the other one.
        for (const char *key : {"show relish names in analysis header",
                                "show chipotle names in analysis header", "virus overrides whitelist"}) {
            commit_one(CFE_SRC_USER, key, nullptr, false);
            commit_one(CFE_SRC_ACF, key, nullptr, false);
        }
    }
    // Tries the user source first and falls back to CFE_SRC_ACF when that is refused, so a test
    // need not know which source a key accepts. Only a refusal by both fails the test.
    void set(const char *key, const char *value) {
        if (commit_one(CFE_SRC_USER, key, value, false).result == CFE_OK) return;
        ASSERT_EQ(commit_one(CFE_SRC_ACF, key, value, false).result, CFE_OK) << key;
    }
    // Appends a record to the scored or the unscored list of r, then fills it. The 50 and the
    // source "src" are the same for each hit because no test here checks them.
    void hit(bool scored, const char *name, uint32_t type, const char *text, uint32_t category = 0,
             uint32_t sub = 0) {
        msgstats_hit *h = scored ? msgstats_hit_append(&r.scored_hits, &r.scored_hit_count)
                                 : msgstats_hit_append(&r.unscored_hits, &r.unscored_hit_count);
        ASSERT_NE(h, nullptr);
        vq_string n, t, s{"src", 3};
        msgstats_hit_fill(h, type, vq_string_from_cstr(&n, name), 50, vq_string_from_cstr(&t, text), &s,
                          category, sub);
    }
    // Builds a result from a record that holds only the two numbers and returns the text of
    // attribute 1. Starting from a freed and newly initialised r keeps fields of an earlier call
    // out of the result.
    std::string pair_text(uint32_t category, uint32_t sub) {
        msgstats_free(&r);
        msgstats_init(&r, nullptr, 0, nullptr);
        r.category = category;
        r.subcategory = sub;
        VQ_Tarv_Result *res = result_build(&r);
        EXPECT_NE(res, nullptr);
        VQ_Tarv_Attribute *values = nullptr;
        unsigned count = 0;
        VQ_Tarv_Query_Result(res, 1, &values, &count);
        // The count is tested first because a query without a match leaves values null.
        std::string text = count == 1 && values[0].text ? values[0].text : "<none>";
        VQ_Tarv_Free_Result_Values(values, count);
        VQ_Tarv_Free_Result(res);
        return text;
    }
    // Initialised in SetUp and freed in TearDown, so a test that frees it midway must initialise
    // it again before it ends.
    VQ_Tarv_MsgStats r;
};

TEST_F(Result, EmptyRecord) {
    VQ_Tarv_Result *res = result_build(&r);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->attribute_count, 0u);
    EXPECT_EQ(res->signature_count, 0u);
    EXPECT_EQ(res->output_data, nullptr);
    EXPECT_EQ(take(VQ_Tarv_Serialize_Result(res)),
              "<vqae_results><vqae_result v=\"1\"></vqae_result></vqae_results>");
    // The pointer value 1 and the count 9 are sentinels: a query that returned early without
    // writing its outputs would leave them in place and fail the checks.
    VQ_Tarv_Attribute *values = reinterpret_cast<VQ_Tarv_Attribute *>(1);
    unsigned count = 9;
    VQ_Tarv_Query_All_Results(res, &values, &count);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(count, 0u);
    VQ_Tarv_Signature *records = reinterpret_cast<VQ_Tarv_Signature *>(1);
    VQ_Tarv_Query_All_Signatures41(res, &records, &count);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(count, 0u);
    // With no output data held and no target given the answer is 2;
    // OutputDataMovesAndReachesTheHost gets 0 with both present.
    EXPECT_EQ(VQ_Tarv_Query_Output_Data41(res, nullptr), 2);
    VQ_Tarv_Free_Result(res);
    VQ_Tarv_Free_Result(nullptr);
}

// Each half of the pair is looked up by itself, and an unknown number is spelled out in its own
// half: (3, 2) keeps "Spam" and only the second half reads "unknown sub-category 2".
TEST_F(Result, CategoryPairTexts) {
    EXPECT_EQ(pair_text(3, 4), "Spam:Phish");
    EXPECT_EQ(pair_text(3, 0), "Spam:");  // no sub-category 0, the name still reads
    EXPECT_EQ(pair_text(9, 0), "Empty:");
    EXPECT_EQ(pair_text(7, 0), "Virus:");
    EXPECT_EQ(pair_text(3, 2), "Spam:unknown sub-category 2");
    EXPECT_EQ(pair_text(200, 5), "unknown category 200:unknown sub-category 5");
    // Category 0 means no pair at all, even with a sub-category set.
    EXPECT_EQ(pair_text(0, 5), "<none>");
}

TEST_F(Result, AttributesInOrder) {
    set("virus overrides whitelist", "yes");
    r.category = 7;
    r.rescan = 1;
    r.bulk_sender = 1;
    vq_string s;
    ASSERT_TRUE(vq_string_list_push(&r.cc_full_names, vq_string_from_cstr(&s, strdup("Adult & <Dating>"))));
    // Attribute 4 carries the full name, so "a/d" must not turn up in the expected text.
    ASSERT_TRUE(vq_string_list_push(&r.cc_full_abbreviations, vq_string_from_cstr(&s, strdup("a/d"))));
    r.wl_body_hits = 1;
    // Larger than a signed 32-bit number can hold (2147483647), so formatting the entry as signed
    // would print a negative number.
    r.wl_body_entry = 4000000000u;
    // Filled after the body entry yet listed before it: the order comes from result_build, not
    // from the order of filling.
    r.wl_header_hits = 2;
    r.wl_header_entry = 3;
    r.awl_host_hits = 1;
    r.awl_host_entry = 17;
    r.awl_envelope_entry = 5;  // no hit counter: not listed
    pinnix_context_set_add(r.context_set, vq_string_from_cstr(&s, "ctx"));
    VQ_Tarv_Result *res = result_build(&r);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(take(VQ_Tarv_Serialize_Result(res)),
              "<vqae_results><vqae_result v=\"1\">"
              "<attr id=\"1\" str=\"Virus:\" num=\"\"/>"
              "<attr id=\"2\" str=\"\" num=\"1\"/>"
              "<attr id=\"3\" str=\"\" num=\"1\"/>"
              "<attr id=\"4\" str=\"Adult &amp; &lt;Dating&gt;\" num=\"\"/>"
              "<attr id=\"5\" str=\"hdr:3\" num=\"\"/>"
              "<attr id=\"5\" str=\"body:4000000000\" num=\"\"/>"
              "<attr id=\"6\" str=\"host:17\" num=\"\"/>"
              "<attr id=\"7\" str=\"\" num=\"1\"/>"
              "<attr id=\"8\" str=\"ctx\" num=\"\"/>"
              "</vqae_result></vqae_results>");
    VQ_Tarv_Attribute *values = nullptr;
    unsigned count = 0;
    VQ_Tarv_Query_Result(res, 5, &values, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(values[1].text, "body:4000000000");
    VQ_Tarv_Free_Result_Values(values, count);
    // values still holds the freed pointer of the query above, so an id without a match must reset
    // it to null.
    VQ_Tarv_Query_Result(res, 99, &values, &count);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(count, 0u);
    VQ_Tarv_Query_All_Results(res, &values, &count);
    // Ids 1 to 8 once each, plus the second entry of id 5.
    EXPECT_EQ(count, 9u);
    VQ_Tarv_Free_Result_Values(values, count);
    VQ_Tarv_Free_Result(res);
}

TEST_F(Result, SerialisationEscapesEveryMarkupCharacter) {
    VQ_Tarv_Attribute a{4, 0, const_cast<char *>("\"'&<>")};
    // 5000 characters make the serialised text grow several times on the way.
    std::string long_text(5000, 'x');
    VQ_Tarv_Attribute b{8, 0, long_text.data()};
    VQ_Tarv_Attribute attrs[] = {a, b};
    // Points at storage of this test, so it must not go to VQ_Tarv_Free_Result; only the
    // serialised text is freed, by take().
    VQ_Tarv_Result res{2, attrs, 0, nullptr, nullptr};
    EXPECT_EQ(take(VQ_Tarv_Serialize_Result(&res)),
              "<vqae_results><vqae_result v=\"1\"><attr id=\"4\" str=\"&quot;&apos;&amp;&lt;&gt;\" num=\"\"/>"
              "<attr id=\"8\" str=\"" +
                  long_text + "\" num=\"\"/></vqae_result></vqae_results>");
}

// The records come out as unscored hits, then the sender IP signature, then scored hits, which
// gives the indexes 0, 1, 2 and 3 checked below.
TEST_F(Result, SignatureRecordsAndTheirTexts) {
    hit(false, "UNSCORED", 8, "u-text");
    vq_strbuilder_append_cstr(r.sender_ip_signature, "IPSIGNATURE");
    r.sender_ip_type = 617;
    hit(true, "RELISH", 10, "relish-text", 3, 4);
    hit(true, "CHIPOTLE", 22, "chip-text");
    r.final = 1;
    VQ_Tarv_Result *res = result_build(&r);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->signature_count, 4u);
    EXPECT_STREQ(res->signatures[0].name, "UNSCORED");
    EXPECT_EQ(res->signatures[1].type, 617);
    EXPECT_STREQ(res->signatures[1].name, "IPSIGNATURE");
    EXPECT_EQ(res->signatures[1].text, nullptr);
    EXPECT_STREQ(res->signatures[2].text, "relish-text");  // held, though not handed out below
    EXPECT_EQ(res->signatures[2].category, 3);
    EXPECT_EQ(res->signatures[2].subcategory, 4);

    // Flattens each record to name:type:scored:text, with "-" for a null text, so that one
    // comparison covers both the order and the fields.
    auto query = [&](int scored) {
        VQ_Tarv_Signature *records = nullptr;
        unsigned count = 0;
        VQ_Tarv_Query_Signatures41(res, scored, &records, &count);
        std::vector<std::string> out;
        for (unsigned i = 0; i < count; ++i)
            out.push_back(std::string(records[i].name) + ":" + std::to_string(records[i].type) + ":" +
                          std::to_string(records[i].scored) + ":" +
                          (records[i].text ? records[i].text : "-"));
        VQ_Tarv_Free_Result_Signatures41(records, count);
        return out;
    };
    EXPECT_EQ(query(1), (std::vector<std::string>{"RELISH:10:1:-", "CHIPOTLE:22:1:-"}));
    EXPECT_EQ(query(0), (std::vector<std::string>{"UNSCORED:8:0:-", "IPSIGNATURE:617:0:-"}));
    // The flag is matched exactly: 2 is not taken as "scored".
    EXPECT_TRUE(query(2).empty());
    set("show relish names in analysis header", "yes");
    // The same result object answers differently after the commit, so the setting is read at query
    // time and not when the result is built. It releases the relish text alone.
    EXPECT_EQ(query(1), (std::vector<std::string>{"RELISH:10:1:relish-text", "CHIPOTLE:22:1:-"}));
    set("show chipotle names in analysis header", "yes");
    EXPECT_EQ(query(1), (std::vector<std::string>{"RELISH:10:1:relish-text", "CHIPOTLE:22:1:chip-text"}));
    VQ_Tarv_Free_Result(res);

    // Records exist, but none has the asked flag.
    msgstats_free(&r);
    msgstats_init(&r, nullptr, 0, nullptr);
    hit(true, "ONLY", 8, "");
    res = result_build(&r);
    VQ_Tarv_Signature *records = reinterpret_cast<VQ_Tarv_Signature *>(1);
    unsigned count = 7;
    VQ_Tarv_Query_Signatures41(res, 0, &records, &count);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(count, 0u);
    VQ_Tarv_Free_Result(res);
}

TEST_F(Result, OutputDataMovesAndReachesTheHost) {
    ASSERT_EQ(pinnix_kv_data_new(&r.output_data), 0);
    ASSERT_EQ(pinnix_kv_data_set(r.output_data, "first", "one", 3), 0);
    // The length 5 counts the zero byte inside the value: t, w, o, zero, x.
    ASSERT_EQ(pinnix_kv_data_set(r.output_data, "second", "two\0x", 5), 0);
    VQ_Tarv_Result *res = result_build(&r);
    ASSERT_NE(res, nullptr);
    // The result now owns the data. The record's pointer must be null, or msgstats_free in
    // TearDown would release it a second time.
    EXPECT_EQ(r.output_data, nullptr);
    api_host::Kv kv;
    EXPECT_EQ(VQ_Tarv_Query_Output_Data41(res, &kv), 0);
    ASSERT_EQ(kv.pairs.size(), 2u);
    EXPECT_EQ(kv.pairs[0].first, "first");
    EXPECT_EQ(kv.pairs[0].second, "one");
    // Built with an explicit length, since a plain C string would end at "two".
    EXPECT_EQ(kv.pairs[1].second, std::string("two\0x", 5));
    VQ_Tarv_Free_Result(res);
}

TEST(ResultAttributes, SupportedAndDescribed) {
    // Indexed by id - 1, so the order has to follow the attribute ids.
    const char *names[] = {"category:sub-category pair", "rescan",           "bulk sender",
                           "content category",           "whitelist entry",  "awl entry",
                           "precedence order",           "context attribute"};
    for (int id = 1; id <= 8; ++id) {
        EXPECT_EQ(VQ_Tarv_Supported_Attribute(id), 1);
        char *name = nullptr;
        EXPECT_EQ(VQ_Tarv_Describe_Attribute(id, &name), 1);
        EXPECT_EQ(take(name), names[id - 1]);
    }
    // 0 and 9 are the nearest ids outside the range 1 to 8.
    for (int id : {0, 9, -1, 1000}) {
        EXPECT_EQ(VQ_Tarv_Supported_Attribute(id), 0);
        // A refused id must leave the caller's pointer untouched, unlike the result queries, which
        // set theirs to null.
        char sentinel = 0;
        char *name = &sentinel;
        EXPECT_EQ(VQ_Tarv_Describe_Attribute(id, &name), 0);
        EXPECT_EQ(name, &sentinel);
    }
    int *ids = nullptr;
    int count = 0;
    VQ_Tarv_All_Supported_Attributes(&ids, &count);
    ASSERT_EQ(count, 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ids[i], i + 1);
    VQ_Tarv_Free(ids);
    // A null array with a count of 3 must be accepted without walking it.
    VQ_Tarv_Free_Result_Values(nullptr, 3);
    VQ_Tarv_Free_Result_Signatures41(nullptr, 3);
}

}  // namespace
