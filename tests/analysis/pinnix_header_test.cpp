/*
 * Exercises the header code on in-memory text: splitting a block into headers under two rule
 * versions, reading single lines, searching by name, editing a growable list and rebuilding a
 * block from that list. Headers are views into the text they were parsed from, so the tests keep
 * that text alive and release only the element storage with free(). The split tables go through
 * split(), which parses a heap copy, checks the bounds of each view and returns copied strings.
 * Later tests cover list growth, where a callback lets an owner correct its pointers before the
 * old storage goes, and compare the split with the iterator.
 */
#include "analysis/pinnix_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/pinnix_received.h"
#include "tests/test_support.h"

namespace {

// A view of length 0 gives an empty string without using its data pointer, which may be null.
std::string str(const vq_string &s) {
    return s.len ? std::string(s.data, s.len) : std::string();
}

// The view borrows the string's characters, so the string must stay alive and unchanged while the
// view, or a header made from it, is in use.
vq_string lit(const std::string &s) {
    return vq_string{s.data(), s.size()};
}

// Keeps a literal from becoming a temporary std::string for the overload above; the view would
// dangle as soon as the statement ended.
vq_string lit(const char *s) {
    return vq_string{s, strlen(s)};
}

std::string read_data(const char *name) {
    return tarvik_test::read_test_data(std::string("analysis/data/") + name);
}

// The version 1 rows count on the built-in defaults selecting that version.
mime_parse_params v1() {
    return tarvik_test::builtin_params();
}

// Up to max_invalid lines without a colon are passed over; one more ends the block. With trim, "
// Name : v" gives the name "Name", without it " Name ".
mime_parse_params v2(int64_t max_invalid = 2, bool trim = true) {
    return tarvik_test::builtin_params(
        {.header_parse_version = 2, .header_max_invalid = max_invalid, .header_name_trim = trim});
}

// Holds copies, not views, so a result can still be compared after the block it came from is
// freed.
struct Hdr {
    std::string name, value, whole;
};

// raw runs from the block's start through the last header. end can lie beyond it, when colonless
// lines were passed over after that header or the blank line was consumed.
struct Split {
    bool ok;
    std::vector<Hdr> headers;
    std::string raw;
    size_t end;  // offset of the body
};

// Splits text held in an exact-size heap block (so the sanitizers see any read past it) and
// checks that every view lies inside the block.
Split split(const std::string &text, const mime_parse_params *params) {
    // One byte is requested for an empty text because malloc(0) may return null, and the checks
    // below compare pointers with buf.
    char *buf = static_cast<char *>(malloc(text.size() ? text.size() : 1));
    memcpy(buf, text.data(), text.size());
    vq_string block{buf, text.size()};
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    vq_string raw{};
    const char *end = nullptr;
    Split out{};
    out.ok = pinnix_header_block_parse(&block, params, &list, &raw, &end);
    // An empty view passes whatever its pointer is, since nothing can be read through it.
    auto inside = [&](const vq_string &v) {
        return v.len == 0 || (v.data >= buf && v.data + v.len <= buf + text.size());
    };
    // raw and end are checked only on success, because a refused call leaves end as it was, here
    // null.
    if (out.ok) {
        EXPECT_EQ(raw.data, buf);
        EXPECT_LE(raw.len, text.size());
        EXPECT_TRUE(end >= buf && end <= buf + text.size());
        EXPECT_LE(raw.len, static_cast<size_t>(end - buf));
        out.raw = str(raw);
        out.end = static_cast<size_t>(end - buf);
    }
    for (uint64_t i = 0; i < list.count; ++i) {
        const pinnix_header &h = list.items[i];
        EXPECT_TRUE(inside(h.whole) && inside(h.name) && inside(h.value)) << text;
        EXPECT_LE(h.whole.data + h.whole.len, buf + raw.len) << "header beyond the raw block: " << text;
        // The text is copied out here because the views die with buf a few lines below.
        out.headers.push_back(Hdr{str(h.name), str(h.value), str(h.whole)});
    }
    // The list owns just its element array. The views in it point into buf, so the two are freed
    // separately.
    free(list.items);
    free(buf);
    return out;
}

// One table row: the input and its parameters, then the expected headers, raw text and end offset.
// For version 1 the max_invalid and trim values are ignored.
struct SplitCase {
    // The label becomes part of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *label;
    std::string text;
    int version;
    int64_t max_invalid;
    bool trim;
    std::vector<Hdr> headers;
    std::string raw;
    size_t end;
};

// GoogleTest calls this to describe a row; the label is easier to read than a dump of the row's
// bytes.
void PrintTo(const SplitCase &c, std::ostream *os) {
    *os << c.label;
}

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, HeadersRawBlockAndEnd) {
    const SplitCase &c = GetParam();
    mime_parse_params params = c.version == 1 ? v1() : v2(c.max_invalid, c.trim);
    Split s = split(c.text, &params);
    ASSERT_TRUE(s.ok);
    // The count is asserted before the loop, which indexes the actual headers by the expected
    // number.
    ASSERT_EQ(s.headers.size(), c.headers.size());
    for (size_t i = 0; i < c.headers.size(); ++i) {
        EXPECT_EQ(s.headers[i].name, c.headers[i].name) << i;
        EXPECT_EQ(s.headers[i].value, c.headers[i].value) << i;
        EXPECT_EQ(s.headers[i].whole, c.headers[i].whole) << i;
    }
    EXPECT_EQ(s.raw, c.raw);
    EXPECT_EQ(s.end, c.end);
}

// Version 1 steps over the blank line and version 2 stops in front of it. The header line takes 13
// bytes, so end is 15 for version 1 and 13 for version 2.
const std::string kOne = "Subject: hi\r\n\r\nbody";
// The line break and blanks inside a folded value are kept as they are; only the header's final
// break is left out of the value.
const std::string kFold = "A: x\r\n  y\r\n\r\n";
// Version 1 ends the block at the colonless line, offset 6. Version 2 goes on to B, and raw then
// covers 22 bytes with the skipped line among them. A limit of 0 or less makes version 2 stop at 6
// as well.
const std::string kBadMiddle = "A: 1\r\nbad line\r\nB: 2\r\n\r\nbody";
// No header follows the skipped line, so raw stops after A at 6 bytes while end moves on to the
// blank line at 11.
const std::string kBadEnd = "A: 1\r\nbad\r\n\r\nbody";
// The third bad line breaks a limit of 2, and end then falls back to 5, right after A, not to the
// line that broke it. With a limit of 3, B is reached and end is 16. The row with 1 << 40 must
// behave the same: cut to 32 bits that limit would be 0 and the block would stop at 5.
const std::string kThreeBad = "A: 1\nx\ny\nz\nB: 2\n\n";
// In version 2 a value ending in a semicolon carries on to the next line even without a leading
// blank: 27 bytes plus 18 give an end of 45. Version 1 sees a line without a colon and stops at
// 27.
const std::string kParamLine = "Content-Type: text/plain;\r\ncharset=us-ascii\r\n\r\nbody";
// Here the line after the semicolon has a colon of its own, and version 2 splits at that one. The
// name therefore takes in the whole first line and its break, up to "X-Other", and the value is "
// 1".
const std::string kParamName = "Content-Type: text/plain;\r\nX-Other: 1\r\n\r\n";
// Trimming narrows only the name view. whole and raw keep the blanks, so in version 2 end is 11
// with the flag on or off.
const std::string kTrim = " Name : v\r\n\r\n";

// Several rows end without a blank line. A value cut short by the end of data still makes a
// header, an unfinished name does not: "A: b\r\nxyz" gives end 6 in both versions, while "xyz"
// alone gives 0 in version 1 and 3 in version 2. A blank first line is stepped over by both
// versions, so "\r\nbody" ends at 2. If the limit is broken before any header was found, there is
// no header to fall back to and end stays after the bad lines, 6 for three lines of two bytes.
INSTANTIATE_TEST_SUITE_P(
    Versions, SplitTable,
    ::testing::Values(
        SplitCase{"v1_one_header",
                  kOne,
                  1,
                  0,
                  false,
                  {{"Subject", " hi", "Subject: hi\r\n"}},
                  "Subject: hi\r\n",
                  15},
        SplitCase{"v2_one_header",
                  kOne,
                  2,
                  2,
                  true,
                  {{"Subject", " hi", "Subject: hi\r\n"}},
                  "Subject: hi\r\n",
                  13},
        SplitCase{
            "v1_fold", kFold, 1, 0, false, {{"A", " x\r\n  y", "A: x\r\n  y\r\n"}}, "A: x\r\n  y\r\n", 13},
        SplitCase{
            "v2_fold", kFold, 2, 2, true, {{"A", " x\r\n  y", "A: x\r\n  y\r\n"}}, "A: x\r\n  y\r\n", 11},
        SplitCase{"v1_colonless_line", kBadMiddle, 1, 0, false, {{"A", " 1", "A: 1\r\n"}}, "A: 1\r\n", 6},
        SplitCase{"v2_colonless_line_passed_over",
                  kBadMiddle,
                  2,
                  2,
                  true,
                  {{"A", " 1", "A: 1\r\n"}, {"B", " 2", "B: 2\r\n"}},
                  "A: 1\r\nbad line\r\nB: 2\r\n",
                  22},
        SplitCase{
            "v2_colonless_before_blank", kBadEnd, 2, 2, true, {{"A", " 1", "A: 1\r\n"}}, "A: 1\r\n", 11},
        SplitCase{"v2_limit_exceeded", kThreeBad, 2, 2, true, {{"A", " 1", "A: 1\n"}}, "A: 1\n", 5},
        SplitCase{"v2_limit_3_passes",
                  kThreeBad,
                  2,
                  3,
                  true,
                  {{"A", " 1", "A: 1\n"}, {"B", " 2", "B: 2\n"}},
                  "A: 1\nx\ny\nz\nB: 2\n",
                  16},
        SplitCase{"v2_limit_0", kBadMiddle, 2, 0, true, {{"A", " 1", "A: 1\r\n"}}, "A: 1\r\n", 6},
        SplitCase{
            "v2_negative_limit_is_0", kBadMiddle, 2, -7, true, {{"A", " 1", "A: 1\r\n"}}, "A: 1\r\n", 6},
        SplitCase{"v2_huge_limit_clamped",
                  kThreeBad,
                  2,
                  int64_t{1} << 40,
                  true,
                  {{"A", " 1", "A: 1\n"}, {"B", " 2", "B: 2\n"}},
                  "A: 1\nx\ny\nz\nB: 2\n",
                  16},
        SplitCase{"v2_param_line",
                  kParamLine,
                  2,
                  2,
                  true,
                  {{"Content-Type", " text/plain;\r\ncharset=us-ascii",
                    "Content-Type: text/plain;\r\ncharset=us-ascii\r\n"}},
                  "Content-Type: text/plain;\r\ncharset=us-ascii\r\n",
                  45},
        SplitCase{"v1_param_line_ends_block",
                  kParamLine,
                  1,
                  0,
                  false,
                  {{"Content-Type", " text/plain;", "Content-Type: text/plain;\r\n"}},
                  "Content-Type: text/plain;\r\n",
                  27},
        SplitCase{
            "v2_param_resplit",
            kParamName,
            2,
            2,
            true,
            {{"Content-Type: text/plain;\r\nX-Other", " 1", "Content-Type: text/plain;\r\nX-Other: 1\r\n"}},
            "Content-Type: text/plain;\r\nX-Other: 1\r\n",
            39},
        SplitCase{"v2_trim", kTrim, 2, 2, true, {{"Name", " v", " Name : v\r\n"}}, " Name : v\r\n", 11},
        SplitCase{"v2_no_trim", kTrim, 2, 2, false, {{" Name ", " v", " Name : v\r\n"}}, " Name : v\r\n", 11},
        SplitCase{
            "v1_keeps_blanks", kTrim, 1, 0, false, {{" Name ", " v", " Name : v\r\n"}}, " Name : v\r\n", 13},
        SplitCase{
            "v2_blank_name_empty_at_colon", "  : v\n\n", 2, 2, true, {{"", " v", "  : v\n"}}, "  : v\n", 6},
        SplitCase{"v2_data_ends_in_params",
                  "A: b; c=d",
                  2,
                  2,
                  true,
                  {{"A", " b; c=d", "A: b; c=d"}},
                  "A: b; c=d",
                  9},
        SplitCase{"v2_data_ends_in_open_params", "A: b;", 2, 2, true, {{"A", " b;", "A: b;"}}, "A: b;", 5},
        SplitCase{
            "v2_params_line_then_end", "A: b;\r\n", 2, 2, true, {{"A", " b;", "A: b;\r\n"}}, "A: b;\r\n", 7},
        SplitCase{"v2_blank_line_in_params",
                  "A: b;\r\n\r\nbody",
                  2,
                  2,
                  true,
                  {{"A", " b;", "A: b;\r\n"}},
                  "A: b;\r\n",
                  7},
        SplitCase{"v1_leading_crlf", "\r\nbody", 1, 0, false, {}, "", 2},
        SplitCase{"v2_leading_crlf", "\r\nbody", 2, 2, true, {}, "", 2},
        SplitCase{"v1_leading_lf", "\nA: 1\n", 1, 0, false, {}, "", 1},
        SplitCase{"v1_empty", "", 1, 0, false, {}, "", 0}, SplitCase{"v2_empty", "", 2, 2, true, {}, "", 0},
        SplitCase{"v1_ends_in_value", "A: b", 1, 0, false, {{"A", " b", "A: b"}}, "A: b", 4},
        SplitCase{"v1_ends_after_break", "A: b\r\n", 1, 0, false, {{"A", " b", "A: b\r\n"}}, "A: b\r\n", 6},
        SplitCase{"v1_ends_in_name", "A: b\r\nxyz", 1, 0, false, {{"A", " b", "A: b\r\n"}}, "A: b\r\n", 6},
        SplitCase{"v2_ends_in_name", "A: b\r\nxyz", 2, 2, true, {{"A", " b", "A: b\r\n"}}, "A: b\r\n", 6},
        SplitCase{"v1_only_name", "xyz", 1, 0, false, {}, "", 0},
        SplitCase{"v2_only_name", "xyz", 2, 2, true, {}, "", 3},
        SplitCase{
            "v2_skipped_then_ends_in_name", "A: 1\nx\nyz", 2, 2, true, {{"A", " 1", "A: 1\n"}}, "A: 1\n", 7},
        SplitCase{"v2_skipped_then_end", "A: 1\nx\n", 2, 2, true, {{"A", " 1", "A: 1\n"}}, "A: 1\n", 7},
        SplitCase{"v2_no_header_limit_exceeded", "x\ny\nz\nA: 1\n\n", 2, 2, true, {}, "", 6},
        SplitCase{
            "v2_skipped_first_line", "x\nA: 1\n\n", 2, 2, true, {{"A", " 1", "A: 1\n"}}, "x\nA: 1\n", 7},
        SplitCase{"v1_empty_value",
                  "A:\r\nB:\n\n",
                  1,
                  0,
                  false,
                  {{"A", "", "A:\r\n"}, {"B", "", "B:\n"}},
                  "A:\r\nB:\n",
                  8},
        SplitCase{"v1_lone_cr_is_a_byte",
                  "A: x\ry\r\n\r\n",
                  1,
                  0,
                  false,
                  {{"A", " x\ry", "A: x\ry\r\n"}},
                  "A: x\ry\r\n",
                  10},
        SplitCase{
            "v1_cr_cr_lf", "A: x\r\r\n\r\n", 1, 0, false, {{"A", " x\r", "A: x\r\r\n"}}, "A: x\r\r\n", 9},
        SplitCase{"v1_cr_at_end", "A: x\r", 1, 0, false, {{"A", " x\r", "A: x\r"}}, "A: x\r", 5},
        SplitCase{"v1_tab_continuation",
                  "A: 1\n\t2\nB: 3\n\n",
                  1,
                  0,
                  false,
                  {{"A", " 1\n\t2", "A: 1\n\t2\n"}, {"B", " 3", "B: 3\n"}},
                  "A: 1\n\t2\nB: 3\n",
                  14}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.label); });

// A continuation right after a skipped line is skipped with it: no record mixes the skipped
// line with a header, inside the block or at its end.
TEST(HeaderSplitV2, ContinuationOfSkippedLineIsSkipped) {
    // The lines take 5, 4, 9 and 5 bytes, so end 23 is the blank line. The continuation has a
    // colon of its own, which must not turn it into a header.
    mime_parse_params p = v2(2);
    Split mid = split("A: 1\nbad\n cont: x\nB: 2\n\n", &p);
    ASSERT_TRUE(mid.ok);
    ASSERT_EQ(mid.headers.size(), 2u);
    EXPECT_EQ(mid.headers[0].whole, "A: 1\n");
    EXPECT_EQ(mid.headers[1].whole, "B: 2\n");
    EXPECT_EQ(mid.raw, "A: 1\nbad\n cont: x\nB: 2\n");
    EXPECT_EQ(mid.end, 23u);

    // With no later header, raw stays at A, but end 15 is past the bad line and its continuation.
    Split tail = split("A: 1\nbad\n cont\n\nbody", &p);
    ASSERT_TRUE(tail.ok);
    ASSERT_EQ(tail.headers.size(), 1u);
    EXPECT_EQ(tail.headers[0].whole, "A: 1\n");
    EXPECT_EQ(tail.raw, "A: 1\n");
    EXPECT_EQ(tail.end, 15u);

    // The continuation does not count as another skipped line.
    mime_parse_params one = v2(1);
    // The limit of 1 is used up by "bad" itself. If either continuation counted too, the block
    // would end before B.
    Split counted = split("A: 1\nbad\n more\n more\nB: 2\n\n", &one);
    ASSERT_TRUE(counted.ok);
    ASSERT_EQ(counted.headers.size(), 2u);
    EXPECT_EQ(counted.headers[1].name, "B");

    // When data runs out in a skipped line's continuation, end is the end of the text, 14. Compare
    // the table's "A: 1\nx\nyz", where end is 7, the start of the unfinished line.
    Split unterminated = split("A: 1\nbad\n cont", &p);
    ASSERT_TRUE(unterminated.ok);
    ASSERT_EQ(unterminated.headers.size(), 1u);
    EXPECT_EQ(unterminated.raw, "A: 1\n");
    EXPECT_EQ(unterminated.end, 14u);
}

TEST(HeaderSplit, VersionSelection) {
    const std::string text = "A: 1\nbad\nB: 2\n\n";
    Split none = split(text, nullptr);  // no parameters: version 1
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.headers.size(), 1u);
    for (int64_t version : {0, 3, -1, 100}) {
        mime_parse_params p = v2();
        p.header_parse_version = version;
        pinnix_header_list list;
        pinnix_header_list_init(&list);
        // raw and end start with marker values. An unknown version resets raw to an empty view at
        // the block's start, leaves end alone and allocates no list storage.
        vq_string block = lit(text), raw{nullptr, 99};
        const char *end = reinterpret_cast<const char *>(1);
        EXPECT_FALSE(pinnix_header_block_parse(&block, &p, &list, &raw, &end)) << version;
        EXPECT_EQ(list.count, 0u);
        EXPECT_EQ(list.items, nullptr);
        EXPECT_EQ(raw.data, text.data());
        EXPECT_EQ(raw.len, 0u);
        EXPECT_EQ(end, reinterpret_cast<const char *>(1));
    }
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    // The block and the list are required, and a call without either is refused; the parameters
    // and both outputs may be null.
    EXPECT_FALSE(pinnix_header_block_parse(nullptr, nullptr, &list, nullptr, nullptr));
    vq_string block = lit(text);
    EXPECT_FALSE(pinnix_header_block_parse(&block, nullptr, nullptr, nullptr, nullptr));
}

// The split appends to a list that already holds headers, and outputs are optional.
TEST(HeaderSplit, AppendsToList) {
    const std::string first = "A: 1\n\n", second = "B: 2\nC: 3\n\n";
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    vq_string b1 = lit(first), b2 = lit(second);
    ASSERT_TRUE(pinnix_header_block_parse(&b1, nullptr, &list, nullptr, nullptr));
    mime_parse_params p = v2();
    ASSERT_TRUE(pinnix_header_block_parse(&b2, &p, &list, nullptr, nullptr));
    ASSERT_EQ(list.count, 3u);
    EXPECT_EQ(str(list.items[2].name), "C");
    // The first storage has room for 85 elements, so the second split fits into it and the
    // capacity does not change.
    EXPECT_EQ(list.capacity, 85u);
    free(list.items);
}

TEST(HeaderSplit, SplitIntoArray) {
    const std::string text = "From: a\r\nTo: b\r\n\r\nbody";
    vq_string block = lit(text);
    // The bogus pointer and count show that the array is pure output: freeing or reading what it
    // held before would fail.
    pinnix_header_array array{reinterpret_cast<pinnix_header *>(8), 5};
    const char *end = nullptr;
    mime_parse_params p = v2();
    ASSERT_TRUE(pinnix_header_block_split(&p, &array, &block, &end));
    ASSERT_EQ(array.count, 2u);
    EXPECT_EQ(str(array.items[1].value), " b");
    // The two lines take 9 + 7 = 16 bytes and version 2 stops there. The next call has null
    // parameters, so version 1 applies and end is 18, after the blank line.
    EXPECT_EQ(end, text.data() + 16);
    free(array.items);

    end = nullptr;
    EXPECT_TRUE(pinnix_header_block_split(nullptr, nullptr, &block, &end));  // items freed
    EXPECT_EQ(end, text.data() + 18);

    p.header_parse_version = 7;
    // A refused split still overwrites the array with null and 0, so a caller can free it without
    // checking the result.
    array = pinnix_header_array{reinterpret_cast<pinnix_header *>(8), 5};
    EXPECT_FALSE(pinnix_header_block_split(&p, &array, &block, &end));
    EXPECT_EQ(array.items, nullptr);
    EXPECT_EQ(array.count, 0u);
}

// For a line that is refused, name and value are not compared.
struct InitCase {
    std::string line;
    bool ok;
    std::string name, value;
};

// A line is split at its first colon and neither side is trimmed, so " Pad : a:b" gives " Pad "
// and " a:b". The value loses one final LF or CRLF, while a CR without an LF is kept.
TEST(HeaderInit, Lines) {
    const InitCase cases[] = {
        {"X-Test: yes\r\n", true, "X-Test", " yes"},
        {"X-Test: yes\n", true, "X-Test", " yes"},
        {"X-Test: yes", true, "X-Test", " yes"},
        {"Name:\n", true, "Name", ""},
        {"Name:\r\n", true, "Name", ""},
        {"Name:", true, "Name", ""},
        {"Name: a\r\n\r\n", true, "Name", " a\r\n"},  // only one final break goes
        {"Name: a\r", true, "Name", " a\r"},
        {" Pad : a:b\n", true, " Pad ", " a:b"},
        {":x", true, "", "x"},
        {"no colon\r\n", false, "", ""},
        {"", false, "", ""},
    };
    for (const InitCase &c : cases) {
        // The markers reveal any write to the record when a line has no colon.
        pinnix_header h{{"keep", 4}, {"keep", 4}, {"keep", 4}};
        vq_string line = lit(c.line);
        ASSERT_EQ(pinnix_header_init(&h, &line), c.ok) << c.line;
        if (c.ok) {
            // whole is the very input, same address and length, with the final break that value
            // leaves out.
            EXPECT_EQ(h.whole.data, c.line.data());
            EXPECT_EQ(h.whole.len, c.line.size());
            EXPECT_EQ(str(h.name), c.name) << c.line;
            EXPECT_EQ(str(h.value), c.value) << c.line;
        } else {
            EXPECT_EQ(str(h.whole), "keep");  // untouched
            EXPECT_EQ(str(h.name), "keep");
        }
    }
    pinnix_header h;
    EXPECT_FALSE(pinnix_header_init(&h, nullptr));
    vq_string line = lit("A: b");
    EXPECT_FALSE(pinnix_header_init(nullptr, &line));
}

TEST(HeaderArray, FindByNameFromIndex) {
    const std::string text = "Received: a\nSubject: s\nRECEIVED: b\nreceived-x: c\nreceived: d\n\n";
    vq_string block = lit(text);
    pinnix_header_array array{};
    ASSERT_TRUE(pinnix_header_block_split(nullptr, &array, &block, nullptr));
    ASSERT_EQ(array.count, 5u);
    vq_string name = lit("received");
    // The search ignores case, includes the start index itself and needs the full name. From 1 it
    // finds RECEIVED at 2; from 3 it passes received-x and finds 4. A start at or past the count
    // finds nothing.
    struct {
        uint64_t start;
        bool found;
        uint64_t index;
    } cases[] = {{0, true, 0}, {1, true, 2},  {2, true, 2},  {3, true, 4},
                 {4, true, 4}, {5, false, 0}, {99, false, 0}};
    for (const auto &c : cases) {
        // 77 is not a possible result, so it shows that index is written only on a hit.
        uint64_t index = 77;
        EXPECT_EQ(pinnix_header_array_find(&array, &name, c.start, &index), c.found) << c.start;
        EXPECT_EQ(index, c.found ? c.index : 77u) << c.start;
    }
    // A shorter name must not match as a prefix, and an empty one must not match everything.
    vq_string shorter = lit("receive"), empty = lit("");
    uint64_t index = 0;
    EXPECT_FALSE(pinnix_header_array_find(&array, &shorter, 0, &index));
    EXPECT_FALSE(pinnix_header_array_find(&array, &empty, 0, &index));
    EXPECT_FALSE(pinnix_header_array_find(&array, nullptr, 0, &index));
    EXPECT_FALSE(pinnix_header_array_find(nullptr, &name, 0, &index));
    free(array.items);
}

// The result points into line, so callers pass strings that outlive the header. EXPECT is used
// because a fatal ASSERT returns without a value and does not compile in a function that returns
// one.
pinnix_header make(const std::string &line) {
    pinnix_header h{};
    vq_string l = lit(line);
    EXPECT_TRUE(pinnix_header_init(&h, &l));
    return h;
}

TEST(HeaderList, InsertAndReplace) {
    const std::string a = "A: 1\n", b = "B: 2\n", c = "C: 3\n", d = "D: 4\n";
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    pinnix_header ha = make(a), hb = make(b), hc = make(c), hd = make(d);
    // An index equal to the count appends; anything larger is refused before storage is allocated.
    EXPECT_FALSE(pinnix_header_list_insert(&list, 1, &ha));  // past the count
    EXPECT_EQ(list.items, nullptr);
    ASSERT_TRUE(pinnix_header_list_insert(&list, 0, &hb));
    ASSERT_TRUE(pinnix_header_list_insert(&list, 0, &ha));
    // The list goes B, AB, ABD, ABCD, which covers an empty list, the front, the end and the
    // middle.
    ASSERT_TRUE(pinnix_header_list_insert(&list, 2, &hd));
    ASSERT_TRUE(pinnix_header_list_insert(&list, 2, &hc));
    ASSERT_EQ(list.count, 4u);
    EXPECT_EQ(list.capacity, 85u);
    std::string order;
    for (uint64_t i = 0; i < list.count; ++i) order += str(list.items[i].name);
    EXPECT_EQ(order, "ABCD");

    EXPECT_FALSE(pinnix_header_list_insert(&list, 5, &ha));
    // Replacing needs an existing element, so index 4 is refused here although an insert would
    // accept it.
    EXPECT_FALSE(pinnix_header_list_replace(&list, 4, &ha));
    EXPECT_FALSE(pinnix_header_list_replace(&list, 99, &ha));
    EXPECT_EQ(list.count, 4u);
    ASSERT_TRUE(pinnix_header_list_replace(&list, 3, &ha));
    EXPECT_EQ(str(list.items[3].name), "A");
    EXPECT_FALSE(pinnix_header_list_insert(&list, 0, nullptr));
    EXPECT_FALSE(pinnix_header_list_replace(&list, 0, nullptr));

    // Inserting an element of the list itself while the storage grows.
    while (list.count < list.capacity) ASSERT_TRUE(pinnix_header_list_insert(&list, list.count, &hb));
    // The argument lies in the storage being replaced and behind the insertion point, so its
    // content has to be saved before the growth and the shift. Element 2 is C: the new copy lands
    // at 0 and the original moves to 3.
    ASSERT_TRUE(pinnix_header_list_insert(&list, 0, &list.items[2]));
    EXPECT_EQ(list.capacity, 170u);
    EXPECT_EQ(str(list.items[0].name), "C");
    EXPECT_EQ(str(list.items[3].name), "C");
    free(list.items);
}

// A MIME-parser-like owner that keeps pointers to list elements.
struct Holder {
    std::vector<pinnix_header *> pointers;
    int calls = 0;
    bool saw_old_state = true;
    uint64_t expected_count = 0;
};

// Called while a full list moves to new storage. At that point moving_from holds the old address
// as an integer, it differs from new_items, and count equals capacity because the new element is
// not in yet.
void on_relocate(const pinnix_header_list *list, pinnix_header *new_items, void *user) {
    Holder *h = static_cast<Holder *>(user);
    ++h->calls;
    // The list still describes the old storage.
    if (list->moving_from == 0 || list->moving_from == reinterpret_cast<uintptr_t>(new_items) ||
        list->count != list->capacity)
        h->saw_old_state = false;
    // Taken by reference, so the entries in the owner's vector are themselves corrected and not
    // copies of them.
    for (pinnix_header *&p : h->pointers) p = pinnix_header_list_relocate_ptr(p, list, new_items);
}

TEST(HeaderList, RelocationMovesOwnersPointers) {
    std::string block;
    for (int i = 0; i < 2000; ++i) block += "H" + std::to_string(i) + ": v\n";
    block += "\nbody";
    Holder holder;
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    pinnix_header_list_set_relocate(&list, on_relocate, &holder);
    std::vector<void *> blockers;
    // Grow step by step; after each step remember pointers to a few elements and put a block
    // behind the storage so that the next growth has to move it.
    size_t at = 0;
    // The loop stops at the empty line, whose first byte is the LF, so the body is not read.
    while (at < block.size() && block[at] != '\n') {
        size_t line_end = block.find('\n', at) + 1;
        vq_string line{block.data() + at, line_end - at};
        pinnix_header one{};
        ASSERT_TRUE(pinnix_header_init(&one, &line));
        // A changed capacity reveals a growth. The element just added then sits at the index that
        // equals the old capacity, so the kept pointers are for 0, 85, 170, 340, 680 and 1360.
        uint64_t before = list.capacity;
        ASSERT_TRUE(pinnix_header_list_insert(&list, list.count, &one));
        if (list.capacity != before) {
            holder.pointers.push_back(&list.items[list.count - 1]);
            blockers.push_back(malloc(64));
        }
        at = line_end;
    }
    ASSERT_EQ(list.count, 2000u);
    // How often the storage really moves depends on the allocator, so only a lower bound is
    // checked.
    EXPECT_GE(holder.calls, 1);
    EXPECT_TRUE(holder.saw_old_state);
    EXPECT_EQ(list.moving_from, 0u);
    // Each kept pointer still designates the header it was taken for.
    uint64_t index = 0;
    for (pinnix_header *p : holder.pointers) {
        ASSERT_GE(p, list.items);
        ASSERT_LT(p, list.items + list.count);
        EXPECT_EQ(p, &list.items[p - list.items]);
        // The pointers were taken in the order of insertion, so their indices may not go down.
        EXPECT_GE(static_cast<uint64_t>(p - list.items), index);
        index = static_cast<uint64_t>(p - list.items);
    }
    EXPECT_EQ(holder.pointers.size(), 6u);  // 85, 170, ... 2720
    EXPECT_EQ(holder.pointers[0] - list.items, 0);
    EXPECT_EQ(holder.pointers[1] - list.items, 85);
    EXPECT_EQ(holder.pointers[5] - list.items, 1360);
    for (void *b : blockers) free(b);
    free(list.items);
}

TEST(HeaderList, RelocatePointerOutsideElementsIsKept) {
    pinnix_header old_storage[4];
    pinnix_header fresh[4];
    // Set up by hand to look like a list in the middle of a callback: three elements in use, room
    // for four, and the old address in moving_from. The fourth slot is part of the storage but not
    // an element.
    pinnix_header_list list{old_storage, 3, 4, nullptr, nullptr, reinterpret_cast<uintptr_t>(old_storage)};
    // A pointer five bytes into element 1 comes back as the start of the new element 1; the offset
    // inside the element is dropped.
    char *inner = reinterpret_cast<char *>(&old_storage[1]) + 5;
    EXPECT_EQ(pinnix_header_list_relocate_ptr(reinterpret_cast<pinnix_header *>(inner), &list, fresh),
              &fresh[1]);
    EXPECT_EQ(pinnix_header_list_relocate_ptr(&old_storage[0], &list, fresh), &fresh[0]);
    EXPECT_EQ(pinnix_header_list_relocate_ptr(&old_storage[2], &list, fresh), &fresh[2]);
    EXPECT_EQ(pinnix_header_list_relocate_ptr(&old_storage[3], &list, fresh), &old_storage[3]);  // past count
    pinnix_header other;
    EXPECT_EQ(pinnix_header_list_relocate_ptr(&other, &list, fresh), &other);
    // A const pointer is accepted as well and is mapped in the same way.
    const pinnix_header *c = &old_storage[2];
    EXPECT_EQ(pinnix_header_list_relocate_ptr(c, &list, fresh), &fresh[2]);
    EXPECT_EQ(pinnix_header_list_relocate_ptr(static_cast<pinnix_header *>(nullptr), &list, fresh), nullptr);
    list.moving_from = 0;  // outside a callback nothing moves
    EXPECT_EQ(pinnix_header_list_relocate_ptr(&old_storage[0], &list, fresh), &old_storage[0]);
}

// The first allocation has no old elements, so no owner can hold a pointer that needs correcting
// and the callback stays silent.
TEST(HeaderList, NoCallbackOnFirstStorage) {
    Holder holder;
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    pinnix_header_list_set_relocate(&list, on_relocate, &holder);
    const std::string text = "A: 1\n\n";
    vq_string block = lit(text);
    ASSERT_TRUE(pinnix_header_block_parse(&block, nullptr, &list, nullptr, nullptr));
    EXPECT_EQ(holder.calls, 0);
    EXPECT_EQ(list.relocate, on_relocate);
    pinnix_header_block rec;
    vq_string raw = lit(text);
    // The element array passes to rec and the list is emptied, so freeing rec alone is enough. rec
    // was not initialised before, so the call has to fill it without relying on its contents.
    pinnix_header_block_take(&rec, &raw, &list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.capacity, 0u);
    EXPECT_EQ(list.relocate, on_relocate);  // the callback stays
    EXPECT_EQ(rec.headers.count, 1u);
    EXPECT_EQ(rec.raw.data, text.data());
    pinnix_header_block_free(&rec);
    EXPECT_EQ(rec.headers.items, nullptr);
    EXPECT_EQ(rec.raw.len, 0u);
}

TEST(HeaderBlock, RebuildAddsMissingLineBreaks) {
    const std::string first = "X-First: one";  // no line break
    const std::string rest = "From: a\r\nTo: b\n\n";
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    vq_string block = lit(rest);
    ASSERT_TRUE(pinnix_header_block_parse(&block, nullptr, &list, nullptr, nullptr));
    pinnix_header h = make(first);
    // The new header views a different string from its neighbours, so the block is no longer one
    // stretch of memory and has to be put together in a new buffer.
    ASSERT_TRUE(pinnix_header_list_insert(&list, 1, &h));

    pinnix_header_block rec;
    pinnix_header_block_init(&rec);
    char *buffer = nullptr;
    ASSERT_TRUE(pinnix_header_block_rebuild(&rec, &list, &buffer));
    ASSERT_NE(buffer, nullptr);
    // Only the missing break is added, as a single LF. The CRLF after From and the LF after To
    // stay as they were.
    EXPECT_EQ(str(rec.raw), "From: a\r\nX-First: one\nTo: b\n");
    EXPECT_EQ(rec.raw.data, buffer);
    ASSERT_EQ(rec.headers.count, 3u);
    const char *names[] = {"From", "X-First", "To"};
    const char *values[] = {" a", " one", " b"};
    const char *wholes[] = {"From: a\r\n", "X-First: one\n", "To: b\n"};
    for (int i = 0; i < 3; ++i) {
        const pinnix_header &n = rec.headers.items[i];
        EXPECT_EQ(str(n.name), names[i]);
        EXPECT_EQ(str(n.value), values[i]);
        EXPECT_EQ(str(n.whole), wholes[i]);
        // The text comparisons above would also pass for views into the old strings. These bounds
        // prove that the headers point into the new buffer, in the order name, then value, inside
        // whole.
        EXPECT_TRUE(n.whole.data >= buffer && n.whole.data + n.whole.len <= buffer + rec.raw.len);
        EXPECT_TRUE(n.name.data >= n.whole.data && n.value.data + n.value.len <= n.whole.data + n.whole.len);
    }
    // The text buffer and the element array are two allocations: the caller frees the buffer, and
    // pinnix_header_block_free releases the array.
    free(buffer);
    pinnix_header_block_free(&rec);
    free(list.items);
}

TEST(HeaderBlock, RebuildOfNothing) {
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    // The bogus pointers would cause a failure if the rebuild freed or read the old contents; it
    // must simply overwrite them.
    pinnix_header_block rec{{"x", 1}, {reinterpret_cast<pinnix_header *>(8), 3}};
    char *buffer = reinterpret_cast<char *>(8);
    ASSERT_TRUE(pinnix_header_block_rebuild(&rec, &list, &buffer));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(rec.raw.len, 0u);
    EXPECT_EQ(rec.headers.items, nullptr);
    EXPECT_EQ(rec.headers.count, 0u);

    // Headers without any text are dropped: two of them give no bytes, so the buffer is null and
    // the count 0, not 2.
    pinnix_header empty{};
    ASSERT_TRUE(pinnix_header_list_insert(&list, 0, &empty));
    ASSERT_TRUE(pinnix_header_list_insert(&list, 0, &empty));
    buffer = reinterpret_cast<char *>(8);
    ASSERT_TRUE(pinnix_header_block_rebuild(&rec, &list, &buffer));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(rec.headers.count, 0u);
    EXPECT_FALSE(pinnix_header_block_rebuild(&rec, &list, nullptr));
    free(list.items);
}

// The shipped sample messages: real folded Received chains, LF line ends.
TEST(HeaderSamples, NonSpamBothVersionsAndIterator) {
    const std::string text = read_data("sample-nonspam.hdr");
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.substr(text.size() - 2), "\n\n");
    mime_parse_params p1 = v1(), p2 = v2();
    // A body line is appended so that there is text after the blank line which neither version may
    // take in.
    Split s1 = split(text + "body\n", &p1), s2 = split(text + "body\n", &p2);
    ASSERT_TRUE(s1.ok && s2.ok);
    ASSERT_EQ(s1.headers.size(), 20u);
    ASSERT_EQ(s2.headers.size(), s1.headers.size());
    // The sample's blank line is a single LF. Version 1 ends after it, at text.size(), and version
    // 2 in front of it, one byte earlier.
    EXPECT_EQ(s1.end, text.size());
    EXPECT_EQ(s2.end, text.size() - 1);
    EXPECT_EQ(s1.raw, text.substr(0, text.size() - 1));
    EXPECT_EQ(s2.raw, s1.raw);
    int received = 0;
    for (size_t i = 0; i < s1.headers.size(); ++i) {
        EXPECT_EQ(s1.headers[i].whole, s2.headers[i].whole);
        if (s1.headers[i].name == "Received") ++received;
    }
    EXPECT_EQ(received, 8);
    EXPECT_EQ(
        s1.headers[2].value,
        " from europe.std.com (europe.std.com [199.172.62.20])\n\tby mail.netnoteinc.com (Postfix) with "
        "ESMTP id 392E1114061\n\tfor <foo@foo.com>; Fri, 20 Apr 2001 21:34:46 +0000 (Eire)");
    EXPECT_EQ(s1.headers[19].name, "Reply-To");

    // The iterator sees the same headers, each unfolded and without the blank after the colon.
    pinnix_header_iterator it{};
    const char *b = text.data(), *e = text.data() + text.size();
    size_t n = 0;
    while (pinnix_header_block_next(b, e, &it) == 0) {
        ASSERT_LT(n, s1.headers.size());
        EXPECT_EQ(std::string(it.name, it.name_length), s1.headers[n].name);
        std::string unfolded;
        // Unfolding takes out the LF but keeps the blank after it, so "\n\tby" becomes a tab and
        // "by".
        for (char c : s1.headers[n].value)
            if (c != '\n') unfolded += c;
        size_t lead = unfolded.find_first_not_of(" \t");
        EXPECT_EQ(std::string(it.value, it.value_length), unfolded.substr(lead)) << n;
        // A folded value has to be joined in a copy, while a value on one line needs none.
        // owns_copy must therefore follow the line breaks.
        EXPECT_EQ(it.owns_copy != 0, s1.headers[n].value.find('\n') != std::string::npos);
        ++n;
    }
    EXPECT_EQ(n, s1.headers.size());
    // The loop frees nothing itself, so at the end the iterator must not be left holding a copy.
    EXPECT_EQ(it.owns_copy, 0u);
}

TEST(HeaderSamples, SpamSample) {
    const std::string text = read_data("sample-spam.hdr");
    mime_parse_params p2 = v2();
    Split s = split(text, &p2);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.headers.size(), 9u);
    EXPECT_EQ(s.headers[0].name, "Subject");
    EXPECT_EQ(s.headers[0].value, " Test spam mail (GTUBE)");
    EXPECT_EQ(s.headers[7].value, " text/plain; charset=us-ascii");
    EXPECT_EQ(s.end, text.size() - 1);
}

// The split and the iterator on the same inputs: only the iterator ends a line at a lone CR.
TEST(LineBreakRules, LoneCrDiffersBetweenSplitAndIterator) {
    // For the iterator "\r\r\n" and "\r\r" each pass as one break, since it still finds B after
    // them. The split needs an LF: in the third row A's value runs on through "B: 2", and in the
    // last row the CR becomes the first byte of the name "\rB".
    struct Case {
        std::string text;
        std::vector<std::string> split_names;
        std::vector<std::string> iterator_names;
    } cases[] = {
        {"Subject: a\rX-Next: b\r\n\r\n", {"Subject"}, {"Subject", "X-Next"}},
        {"A: 1\r\r\nB: 2\r\n\r\n", {"A", "B"}, {"A", "B"}},
        {"A: 1\r\rB: 2\n\n", {"A"}, {"A", "B"}},
        {"A: 1\r\n\rB: 2\n\n", {"A", "\rB"}, {"A"}},  // iterator: a line at a lone CR is blank
    };
    for (const Case &c : cases) {
        Split s = split(c.text, nullptr);
        ASSERT_TRUE(s.ok);
        std::vector<std::string> names;
        for (const Hdr &h : s.headers) names.push_back(h.name);
        EXPECT_EQ(names, c.split_names) << c.text;
        pinnix_header_iterator it{};
        names.clear();
        while (pinnix_header_block_next(c.text.data(), c.text.data() + c.text.size(), &it) == 0)
            names.push_back(std::string(it.name, it.name_length));
        EXPECT_EQ(names, c.iterator_names) << c.text;
    }
    // The value runs to the CRLF, so what the iterator reports as a second header is plain value
    // text here, colon included.
    Split s = split("Subject: a\rX-Next: b\r\n\r\n", nullptr);
    EXPECT_EQ(s.headers[0].value, " a\rX-Next: b");
}

}  // namespace
