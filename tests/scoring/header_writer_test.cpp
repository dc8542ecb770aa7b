// The analysis header writer: field order and forms, hit tokens, hostile texts, whitelist
// fields, truncation and the version number.
#include "scoring/header_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/pinnix_context.h"
#include "foundation/vq_strbuf.h"
#include "scoring/msg_stats.h"
#include "tests/config/cfe_support.h"

namespace {

// A fixed time makes the lines comparable as text. The writer prints it in lower-case hex as
// ts=65a1b2c3.
constexpr uint64_t kNow = 0x65a1b2c3;
// What a record with complete 1 and mode 1 starts with, 35 characters long. cv= is empty because
// no version text has been set up. The tr digit stands at index 22, which the truncation test
// relies on.
const std::string kFirst = "v=2.4 cv= c=1 sm=1 tr=0 ts=65a1b2c3";

// The defaults give the plainest line: no option on, no length limit (max 0) and the whitelist
// fields written.
struct Opts {
    uint32_t relish = 0, chipotle = 0, metadata = 0, virus = 0, max = 0;
    int whitelist = 1;
};

// Tests fill r directly, without the parser, and compare the whole written line. write() leaves
// the record as it is, so one test can write it several times with different options.
class HeaderWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        msgstats_init(&r, nullptr, 0, nullptr);
        r.complete = 1;
        r.mode = 1;
    }
    void TearDown() override { msgstats_free(&r); }

    // The line comes from the heap and is freed here after copying. A null result fails the test
    // but is turned into an empty string, so the checks that follow can still run.
    std::string write(const Opts &o = {}) {
        char *line = analysis_header_write_with(&r, o.whitelist, o.relish, o.chipotle, o.metadata, o.virus,
                                                o.max, kNow);
        EXPECT_NE(line, nullptr);
        std::string s = line ? line : "";
        free(line);
        return s;
    }
    // Appends to the scored or the unscored list and fills the new slot. The score is 90 or 0 to
    // match the list; the written token does not show it, so tests need not choose one.
    void hit(bool scored, const char *name, uint32_t type, const char *text = "", const char *source = "src",
             uint32_t category = 0, uint32_t sub = 0) {
        msgstats_hit *h = scored ? msgstats_hit_append(&r.scored_hits, &r.scored_hit_count)
                                 : msgstats_hit_append(&r.unscored_hits, &r.unscored_hit_count);
        ASSERT_NE(h, nullptr);
        vq_string n, t, s;
        msgstats_hit_fill(h, type, vq_string_from_cstr(&n, name), scored ? 90 : 0,
                          vq_string_from_cstr(&t, text), vq_string_from_cstr(&s, source), category, sub);
    }
    // The list gets a heap copy of the text, which this helper does not free.
    void category(const char *abbreviation) {
        vq_string s;
        ASSERT_TRUE(
            vq_string_list_push(&r.cc_full_abbreviations, vq_string_from_cstr(&s, strdup(abbreviation))));
    }
    VQ_Tarv_MsgStats r;
};

TEST_F(HeaderWriter, PlainRecordIsTheFirstFieldOnly) {
    EXPECT_EQ(write(), kFirst);
    r.complete = 0;
    r.mode = 3;
    EXPECT_EQ(write(), "v=2.4 cv= c=0 sm=3 tr=0 ts=65a1b2c3");
}

// A mask that fits in 32 bits is written as 8 hex digits and a larger one as 16, zero-padded: bit
// 40 gives 0000010000000000. With all 64 bits set nothing is restricted and the field is left out,
// while an empty mask is still written as 00000000. The cases share one record, so each sets both
// fields.
TEST_F(HeaderWriter, FieldForms) {
    struct Case {
        uint64_t mask;
        uint32_t bulk;
        const char *want;
    } cases[] = {
        {0x10080, 0, " m=00010080"},
        {0xFFFFFFFF, 0, " m=FFFFFFFF"},
        {1ull << 40, 0, " m=0000010000000000"},
        {UINT64_MAX - 1, 1, " m=FFFFFFFFFFFFFFFE b=1"},
        {0, 1, " m=00000000 b=1"},
        {UINT64_MAX, 1, " b=1"},
    };
    for (const Case &c : cases) {
        r.engine_mask = c.mask;
        r.bulk_sender = c.bulk;
        EXPECT_EQ(write(), kFirst + c.want) << std::hex << c.mask;
    }
}

// The order is fixed: scored hits, sender text, unscored hits, categories, nc, then the whitelist
// fields. Context names were added as b, a and come out as a:b.
TEST_F(HeaderWriter, EveryFieldInOrder) {
    // The record's own set is freed before it is replaced, as the pointer would otherwise be lost.
    pinnix_context_set_free(r.context_set);
    r.context_set = pinnix_context_set_new();
    vq_string n;
    pinnix_context_set_add(r.context_set, vq_string_from_cstr(&n, "b"));
    pinnix_context_set_add(r.context_set, vq_string_from_cstr(&n, "a"));
    r.engine_mask = 0x10080;
    r.bulk_sender = 1;
    r.category = 7;
    r.wl_header_hits = 1;
    r.wl_header_entry = 4;
    r.awl_host_hits = 2;
    r.awl_host_entry = 9;
    r.empty_spam = 1;
    hit(true, "P1", 8);
    hit(true, "P2", 17);
    vq_strbuilder_append_cstr(r.sender_ip_text, "a=IPSIG:117");
    hit(false, "A1", 9);
    category("spam/bulk");
    category("x");
    Opts o;
    o.virus = 1;
    EXPECT_EQ(write(o),
              kFirst +
                  " po=1 m=00010080 b=1 cx=a:b p=P1:8 p=P2:17 a=IPSIG:117 a=A1:9 cc=spam/bulk cc=x nc=1"
                  " wl=hdr:4 awl=host:9");
    // Turning the whitelist option off removes just the wl and awl fields. Turning the virus
    // option off afterwards removes po=1 from the same record.
    o.whitelist = 0;
    EXPECT_EQ(
        write(o),
        kFirst + " po=1 m=00010080 b=1 cx=a:b p=P1:8 p=P2:17 a=IPSIG:117 a=A1:9 cc=spam/bulk cc=x nc=1");
    o.virus = 0;
    EXPECT_EQ(write(o).find("po=1"), std::string::npos);
}

// Hit text needs the option for its engine: relish for type 10, chipotle for type 22, and neither
// brings it out for type 8. A source that begins with "ERROR:" holds the text back. Metadata adds
// ":c=3,4" unless the category is 0, and an absent text keeps its place, so the token reads
// "H:8::c=3,4".
TEST_F(HeaderWriter, HitTokenShapes) {
    struct Case {
        uint32_t type;
        const char *source;
        uint32_t category, relish, chipotle, metadata;
        const char *want;
    } cases[] = {
        {10, "s", 3, 0, 0, 0, " p=H:10"},          {10, "s", 3, 1, 0, 0, " p=H:10:TEXT"},
        {10, "s", 3, 0, 0, 1, " p=H:10::c=3,4"},   {10, "s", 3, 1, 0, 1, " p=H:10:TEXT:c=3,4"},
        {10, "s", 0, 1, 0, 1, " p=H:10:TEXT"},     {22, "s", 3, 0, 1, 0, " p=H:22:TEXT"},
        {22, "ERROR: bad", 3, 0, 1, 0, " p=H:22"}, {22, "ERROR: bad", 3, 1, 1, 1, " p=H:22::c=3,4"},
        {22, "s", 3, 1, 0, 0, " p=H:22"},          {8, "s", 3, 1, 1, 0, " p=H:8"},
        {8, "s", 3, 1, 1, 1, " p=H:8::c=3,4"},
    };
    for (const Case &c : cases) {
        // Frees the record and sets it up again, so that each case has one hit and not those of
        // the cases before it.
        msgstats_free(&r);
        SetUp();
        hit(true, "H", c.type, "TEXT", c.source, c.category, 4);
        Opts o;
        o.relish = c.relish;
        o.chipotle = c.chipotle;
        o.metadata = c.metadata;
        EXPECT_EQ(write(o), kFirst + c.want) << c.type << " " << c.source;
    }
}

TEST_F(HeaderWriter, SilentHitsNeverAppear) {
    msgstats_hit *h = msgstats_hit_append(&r.silent_hits, &r.silent_hit_count);
    ASSERT_NE(h, nullptr);
    strcpy(h->name, "SILENT");
    EXPECT_EQ(write(), kFirst);
}

// Blanks and control characters each become one underscore: "x", CR, LF, blank, "wl" turns into
// "x___wl". Fields are separated by blanks, so the planted "wl=hdr:1" stays part of the hit's text
// and cannot be read as a field. Colons and equals signs are left as they are.
TEST_F(HeaderWriter, HostileTextsCannotForgeFields) {
    hit(true, "a b\tc", 10, "x\r\n wl=hdr:1\x01\x7f", "s");
    category("c c\nd");
    Opts o;
    o.relish = 1;
    std::string line = write(o);
    EXPECT_EQ(line, kFirst + " p=a_b_c:10:x___wl=hdr:1__ cc=c_c_d");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find(" wl="), std::string::npos);
}

TEST_F(HeaderWriter, MissingWhitelistEntryIsLoggedAndWrittenAsZero) {
    // This fixture does not capture logs by itself, so the test starts and stops it.
    cfe_test::capture_logs();
    r.wl_body_hits = 1;
    EXPECT_EQ(write(), kFirst + " wl=body:0");
    auto lines = cfe_test::lines_with_code(2003);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, HOST_LOG_ERR);
    EXPECT_EQ(lines[0].facility, "CORE");
    EXPECT_EQ(lines[0].text,
              "Whitelist entry not recorded for whitelisted message--using entry \"0\" in analysis header");
    cfe_test::stop_capture();
}

// Hits give way first, from the back. The start takes 35 characters and the category and whitelist
// tail 21, which leaves 456 for hits. Ten tokens of 15 and nineteen of 16 make 454, so 29 hits
// stay and the line is 510 long. The next token would bring it to 526.
TEST_F(HeaderWriter, TruncationTo512With100Hits) {
    for (int i = 0; i < 100; ++i) hit(true, ("SIGNATURE" + std::to_string(i)).c_str(), 8);
    category("cat/one");
    r.wl_envelope_hits = 1;
    r.wl_envelope_entry = 12;
    Opts full;
    std::string whole = write(full);
    ASSERT_GT(whole.size(), 512u);
    Opts o;
    o.max = 512;
    std::string line = write(o);
    const std::string tail = " cc=cat/one wl=env:12";
    EXPECT_LE(line.size(), 512u);
    ASSERT_GT(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    EXPECT_EQ(line.substr(0, kFirst.size()), "v=2.4 cv= c=1 sm=1 tr=1 ts=65a1b2c3");
    std::string head = line.substr(0, line.size() - tail.size());
    std::string whole_head = whole.substr(0, whole.size() - tail.size());
    // The cut line says tr=1 and the full one tr=0. Changing that digit makes the two heads
    // comparable.
    whole_head[22] = '1';
    // Whole tokens from the front: the kept head is a prefix ending just before a blank.
    EXPECT_EQ(whole_head.compare(0, head.size(), head), 0);
    EXPECT_EQ(whole_head[head.size()], ' ');
    // And the next token would not have fitted.
    size_t next = whole_head.find(' ', head.size() + 1);
    EXPECT_GT(next + tail.size(), 512u);
    // A limit the line fits in leaves it alone.
    o.max = static_cast<uint32_t>(whole.size());
    // The limit is inclusive: a line of exactly max characters is not cut and keeps tr=0.
    EXPECT_EQ(write(o), whole);
}

// When the categories alone are too many, they are cut from the back while nc and the whitelist
// fields stay. Those take 157 characters and the start 35, leaving 320. Categories 0 to 9 need 20
// each and 10 to 14 need 21, 305 in all, so 15 stay. The remaining 15 characters have room for the
// 12 of the hit token.
TEST_F(HeaderWriter, CategoriesGiveWayToTheWhitelistFields) {
    hit(true, "KEPTNOT", 8);
    for (int i = 0; i < 100; ++i) category(("category/number" + std::to_string(i)).c_str());
    r.empty_spam = 1;
    r.wl_header_hits = r.wl_envelope_hits = r.wl_body_hits = r.wl_host_hits = 1;
    r.awl_header_hits = r.awl_envelope_hits = r.awl_body_hits = r.awl_host_hits = 1;
    r.wl_header_entry = r.wl_envelope_entry = r.wl_body_entry = r.wl_host_entry = 4000000000u;
    r.awl_header_entry = r.awl_envelope_entry = r.awl_body_entry = r.awl_host_entry = 4000000000u;
    Opts o;
    o.max = 512;
    std::string line = write(o);
    EXPECT_LE(line.size(), 512u);
    EXPECT_EQ(line.substr(0, kFirst.size() + 1), "v=2.4 cv= c=1 sm=1 tr=1 ts=65a1b2c3 ");
    const std::string keep =
        " nc=1 wl=hdr:4000000000 wl=env:4000000000 wl=body:4000000000 wl=host:4000000000 awl=hdr:4000000000"
        " awl=env:4000000000 awl=body:4000000000 awl=host:4000000000";
    EXPECT_EQ(line.substr(line.size() - keep.size()), keep);
    // The hit token stays only in the room the whole category tokens left over.
    size_t start = line.find(" cc=");
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(start == kFirst.size() ||
                line.substr(kFirst.size(), start - kFirst.size()) == " p=KEPTNOT:8");
    std::string cats = line.substr(start, line.size() - keep.size() - start);
    EXPECT_EQ(cats.substr(0, 21), " cc=category/number0 ");
    // Whole tokens only, in order, and the next one would not have fitted.
    size_t count = 0;
    for (size_t p = 0; (p = cats.find(" cc=", p)) != std::string::npos; ++p) ++count;
    // 19 is the length of " cc=category/number". Adding the digits of the last number must land
    // exactly on the end, which proves that the last token is whole and the numbering has no gap
    // there.
    EXPECT_EQ(
        cats.rfind(" cc=category/number" + std::to_string(count - 1)) + 19 + std::to_string(count - 1).size(),
        cats.size());
    EXPECT_GT(line.size() + (" cc=category/number" + std::to_string(count)).size(), 512u);
}

// Versions are compared as whole text against a fixed set: "2.4 " with a trailing blank and a bare
// "2" are refused, and null counts as not accepted.
TEST(HeaderVersion, AcceptedVersions) {
    EXPECT_STREQ(analysis_api_version(), "2.4");
    for (const char *v : {"2.4", "2.3", "2.2", "2.1", "2.0", "1.1", "1.0"})
        EXPECT_EQ(analysis_version_accepted(v), 1);
    for (const char *v : {"2.5", "2.4 ", "", "2", "1.2", "0.9"})
        EXPECT_EQ(analysis_version_accepted(v), 0) << v;
    EXPECT_EQ(analysis_version_accepted(nullptr), 0);
}

TEST(HeaderVersion, VersionNumber) {
    struct Case {
        const char *text;
        uint32_t want;
    } cases[] = {
        {"3058.2.1.29", 58020129},
        {"3000.0.0.0", 0},
        {"3000.0.0.1", 1},
        {"2999.2.1.29", 0},
        {"3058.100.1.29", 0},
        {"3058.2.1", 0},
        {"3058.2.1.29.1", 0},
        {"3058.2.x.29", 0},
        {"", 0},
        {"4000.99.99.99", 1000999999},
    };
    for (const Case &c : cases) EXPECT_EQ(analysis_cv_number(c.text), c.want) << c.text;
    EXPECT_EQ(analysis_cv_number(nullptr), 0u);
}

// The text is shared by the whole process. It is cleared first to start from a known state, and
// cleared again at the end because the writer tests expect an empty cv= field, not "N/A".
TEST(HeaderVersion, VersionTextWithoutContextIsNotAvailable) {
    analysis_cv_clear();
    EXPECT_STREQ(analysis_cv_text(), "");
    analysis_cv_init();  // no version context was set up
    EXPECT_STREQ(analysis_cv_text(), "N/A");
    analysis_cv_clear();
}

}  // namespace
