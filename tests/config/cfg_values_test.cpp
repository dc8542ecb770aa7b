// Number parsers and configuration utilities: blanks, ranges and trailing text; the text utilities;
// pattern-list helpers; the move into the var directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/pinnix_pattern_list.h"
#include "config/cfe_startup.h"
#include "config/cfg_parse.h"
#include "config/cfg_pin.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// A long run of leading zeros still gives 42, so the range is judged on the value and not on the
// digit count. 4294967295 is the largest 32-bit value and passes; 4294967296 is one more and is
// refused.
TEST(CfgParseNumbers, UnsignedDecimal) {
    struct Case {
        const char *text;
        size_t length;  // 0: the whole text
        int rc;
        uint32_t value;
    };
    const Case cases[] = {
        {" 42 ", 0, 0, 42},
        {"\t\v\f7\r\n", 0, 0, 7},
        {"0", 0, 0, 0},
        {"0000000000000000000042", 0, 0, 42},
        {"4294967295", 0, 0, 4294967295u},
        {"4294967296", 0, 1, 0},
        {"99999999999999999999999", 0, 1, 0},
        {"-1", 0, 1, 0},
        {"+1", 0, 1, 0},
        {"42x", 0, 1, 0},
        {"4 2", 0, 1, 0},
        {"", 0, 1, 0},
        {"   ", 0, 1, 0},
        {"42abc", 2, 0, 42},  // read no further than the length
        {"1234", 3, 0, 123},
    };
    for (const Case &c : cases) {
        // 777 is no row's expected value, so both a refusal that writes to the output and a
        // success that forgets to write would fail the second check.
        uint32_t out = 777;
        // The row with length 2 hands over just "42" of "42abc". An empty text still reaches the
        // parser with length 0, because strlen gives 0 for it.
        size_t len = c.length ? c.length : strlen(c.text);
        EXPECT_EQ(cfg_parse_uint(c.text, len, &out), c.rc) << c.text;
        EXPECT_EQ(out, c.rc == 0 ? c.value : 777u) << c.text;
    }
    // The text ends at a NUL inside the length.
    const char embedded[] = {'4', '\0', 'x', '2'};
    uint32_t out = 0;
    // The array has no terminator of its own, and sizeof gives 4. Parsing must stop at index 1,
    // otherwise the 'x' behind the NUL would get the text refused.
    EXPECT_EQ(cfg_parse_uint(embedded, sizeof embedded, &out), 0);
    EXPECT_EQ(out, 4u);
    EXPECT_EQ(cfg_parse_uint(nullptr, 4, &out), 1);
}

// A scan takes one number off the front of the cursor, together with the blanks on both sides of
// it. The text shrinks from "  12  34x" to "34x" and then to "x".
TEST(CfgParseNumbers, ScanMovesTheCursor) {
    const char text[] = "  12  34x";
    vq_string cursor{text, strlen(text)};
    uint32_t value = 0;
    ASSERT_EQ(cfg_scan_uint(&cursor, &value), 0);
    EXPECT_EQ(value, 12u);
    EXPECT_EQ(std::string(cursor.data, cursor.len), "34x");
    // The 'x' directly behind the digits is no error here: the scan stops in front of it and
    // leaves it to the caller, whereas cfg_parse_uint refuses "42x".
    ASSERT_EQ(cfg_scan_uint(&cursor, &value), 0);
    EXPECT_EQ(value, 34u);
    EXPECT_EQ(std::string(cursor.data, cursor.len), "x");
    EXPECT_EQ(cfg_scan_uint(&cursor, &value), 1);
    EXPECT_EQ(std::string(cursor.data, cursor.len), "x");  // unchanged on a refusal
    EXPECT_EQ(value, 34u);

    // A number too large for 32 bits is not skipped. The cursor keeps all 12 characters, so a
    // caller that loops until the text is used up must stop on a refusal.
    vq_string big{"4294967296 1", 12};
    EXPECT_EQ(cfg_scan_uint(&big, &value), 1);
    EXPECT_EQ(big.len, 12u);
    vq_string empty{nullptr, 0};
    EXPECT_EQ(cfg_scan_uint(&empty, &value), 1);
    EXPECT_EQ(cfg_scan_uint(nullptr, &value), 1);
}

// On success the caller owns the array and releases it with free. On a refusal there is nothing to
// release.
TEST(CfgParseNumbers, UnsignedLists) {
    // Both outputs start with junk, so the parser must set them without reading or freeing what
    // they held. An address of 1 would most likely crash if it were used.
    uint32_t *array = reinterpret_cast<uint32_t *>(1);
    size_t count = 99;
    const char sizes[] = "0 1 3 10 30 100 500 1000";
    ASSERT_EQ(cfg_parse_uint_list(sizes, strlen(sizes), &array, &count), 0);
    ASSERT_EQ(count, 8u);
    EXPECT_EQ(std::vector<uint32_t>(array, array + count),
              (std::vector<uint32_t>{0, 1, 3, 10, 30, 100, 500, 1000}));
    free(array);

    // Tabs and line breaks separate numbers just as spaces do. The pointer passed in is the one
    // freed above, so it must be treated as output alone.
    ASSERT_EQ(cfg_parse_uint_list("\t7\n 8 ", 6, &array, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(array[0], 7u);
    EXPECT_EQ(array[1], 8u);
    free(array);

    // Enough numbers to grow the array several times.
    std::string many;
    // The last number is 99 * 7 = 693, and the blank behind it must not produce a 101st entry.
    for (int i = 0; i < 100; ++i) many += std::to_string(i * 7) + " ";
    ASSERT_EQ(cfg_parse_uint_list(many.c_str(), many.size(), &array, &count), 0);
    ASSERT_EQ(count, 100u);
    EXPECT_EQ(array[99], 693u);
    free(array);

    // Several of these texts fail after a good first number. The result must still be a null array
    // and a count of 0, never a partial list.
    for (const char *bad : {"1,2", "   ", "1 4294967296", "1 -2", "12a", "1 2 x"}) {
        array = reinterpret_cast<uint32_t *>(1);
        count = 5;
        EXPECT_EQ(cfg_parse_uint_list(bad, strlen(bad), &array, &count), 1) << bad;
        EXPECT_EQ(array, nullptr) << bad;
        EXPECT_EQ(count, 0u) << bad;
    }
    array = reinterpret_cast<uint32_t *>(1);
    count = 5;
    // Zero length is a success with no array, while the text of three blanks above is refused.
    // Callers must therefore accept a null array together with a return of 0.
    EXPECT_EQ(cfg_parse_uint_list("", 0, &array, &count), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(CfgParseNumbers, Doubles) {
    struct Case {
        const char *text;
        int rc;
        double value;
    };
    // The grammar is narrower than that of strtod: no plus sign, no hexadecimal, no infinity or
    // NaN, and no bare leading point, although "-.5" passes. "1e400" lies beyond the range of a
    // double and is refused instead of becoming infinity.
    const Case cases[] = {
        {"0.1", 0, 0.1}, {" 3 ", 0, 3.0}, {"-2.5e3", 0, -2500.0}, {"1E-2\n", 0, 0.01}, {"-.5", 0, -0.5},
        {"7.", 0, 7.0},  {".1", 1, 0},    {"+1", 1, 0},           {"1e400", 1, 0},     {"-inf", 1, 0},
        {"-nan", 1, 0},  {"0x10", 1, 0},  {"1.5x", 1, 0},         {"1,5", 1, 0},       {"", 1, 0},
        {"  ", 1, 0},    {"-", 1, 0},     {"1e", 1, 0},           {"1 2", 1, 0},
    };
    for (const Case &c : cases) {
        double out = -99;
        EXPECT_EQ(cfg_parse_double(c.text, strlen(c.text), &out), c.rc) << c.text;
        EXPECT_DOUBLE_EQ(out, c.rc == 0 ? c.value : -99) << c.text;
    }
    double out = 0;
    EXPECT_EQ(cfg_parse_double("2.5x", 3, &out), 0);  // the length counts
    EXPECT_DOUBLE_EQ(out, 2.5);
    // A length of 1 leaves just the "2", so the fraction is never seen.
    EXPECT_EQ(cfg_parse_double("2.5", 1, &out), 0);
    EXPECT_DOUBLE_EQ(out, 2.0);
    EXPECT_EQ(cfg_parse_double(nullptr, 3, &out), 1);
}

TEST(CfgParseNumbers, DoublesIgnoreTheProcessLocale) {
    const char *previous = setlocale(LC_NUMERIC, nullptr);
    // The text returned by setlocale may be overwritten by the next call, so it is copied before
    // the locale changes.
    std::string saved = previous ? previous : "C";
    // Systems spell the locale's name in different ways. A failed setlocale changes nothing, so
    // skipping here needs no restore.
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8") && !setlocale(LC_NUMERIC, "de_DE.utf8"))
        GTEST_SKIP() << "no German locale installed";
    // Without this check the rest could pass under a locale with a decimal point and prove
    // nothing.
    ASSERT_EQ(strtod("0,5", nullptr), 0.5);  // the host's locale is really in force
    double out = 0;
    EXPECT_EQ(cfg_parse_double("0.5", 3, &out), 0);
    EXPECT_DOUBLE_EQ(out, 0.5);
    EXPECT_EQ(cfg_parse_double("0,5", 3, &out), 1);
    // The locale belongs to the whole process, so leaving it changed would affect later tests in
    // the same program.
    setlocale(LC_NUMERIC, saved.c_str());
}

TEST(CfgParseNumbers, Hexadecimal) {
    struct Case {
        const char *text;
        int rc;
        uint64_t value;
    };
    // The prefix is optional and may have either case, but it needs at least one digit behind it.
    // Sixteen f's are the largest 64-bit value; the next one up is refused, while extra leading
    // zeros do no harm.
    const Case cases[] = {
        {"0x003F2380", 0, 0x3F2380},
        {" ff ", 0, 0xFF},
        {"0X1f", 0, 0x1F},
        {"0", 0, 0},
        {"ffffffffffffffff", 0, 0xFFFFFFFFFFFFFFFFull},
        {"0x00000000000000000000001", 0, 1},
        {"10000000000000000", 1, 0},
        {"g1", 1, 0},
        {"0x", 1, 0},
        {"0xg", 1, 0},
        {"x12", 1, 0},
        {"12 34", 1, 0},
        {"-1", 1, 0},
        {"", 1, 0},
    };
    for (const Case &c : cases) {
        uint64_t out = 5;
        EXPECT_EQ(cfg_parse_hex(c.text, strlen(c.text), &out), c.rc) << c.text;
        EXPECT_EQ(out, c.rc == 0 ? c.value : 5u) << c.text;
    }
}

// There are three results: 0 for a number followed by the separator, 1 for malformed text, and -1
// for a number beyond 32 bits. On success rest is the text behind the separator, which may be
// empty.
TEST(CfgParseNumbers, NumberBeforeSeparator) {
    int out = 0;
    const char *rest = nullptr;
    EXPECT_EQ(cfg_parse_num_sep("12:rest", ':', &out, &rest), 0);
    EXPECT_EQ(out, 12);
    EXPECT_STREQ(rest, "rest");
    EXPECT_EQ(cfg_parse_num_sep("0,", ',', &out, &rest), 0);
    EXPECT_EQ(out, 0);
    EXPECT_STREQ(rest, "");
    // Cleared once so that the null check further down covers all five refusals in between.
    rest = nullptr;
    EXPECT_EQ(cfg_parse_num_sep("12;x", ':', &out, &rest), 1);
    // Blanks in front are refused here, unlike in cfg_parse_uint.
    EXPECT_EQ(cfg_parse_num_sep(" 12:", ':', &out, &rest), 1);
    EXPECT_EQ(cfg_parse_num_sep("12", ':', &out, &rest), 1);
    EXPECT_EQ(cfg_parse_num_sep(":", ':', &out, &rest), 1);
    EXPECT_EQ(cfg_parse_num_sep(nullptr, ':', &out, &rest), 1);
    EXPECT_EQ(rest, nullptr);
    EXPECT_EQ(cfg_parse_num_sep("4294967296:", ':', &out, &rest), -1);
    EXPECT_EQ(cfg_parse_num_sep("99999999999999999999999:", ':', &out, &rest), -1);
    EXPECT_EQ(cfg_parse_num_sep("4294967295:", ':', &out, &rest), 0);
    // The output is an int, but the accepted range is that of an unsigned 32-bit number. Values
    // above INT_MAX come back as their bit pattern, so a caller has to cast to see 4294967295.
    EXPECT_EQ(static_cast<uint32_t>(out), 4294967295u);
}

TEST(CfgTextUtilities, IsBlank) {
    // A null text counts as blank whatever length comes with it.
    EXPECT_EQ(cfg_is_blank(nullptr, 5), 1);
    EXPECT_EQ(cfg_is_blank(" \t\r\n", 4), 1);
    EXPECT_EQ(cfg_is_blank("  x", 2), 1);
    EXPECT_EQ(cfg_is_blank("  x", 3), 0);
    EXPECT_EQ(cfg_is_blank("  ", 3), 0);  // the terminator is no blank
    // Vertical tab and form feed are not blanks here, although cfg_parse_uint accepts them around
    // a number. The two notions of a blank must not be swapped for each other.
    EXPECT_EQ(cfg_is_blank("\v", 1), 0);
    EXPECT_EQ(cfg_is_blank("\f", 1), 0);
    EXPECT_EQ(cfg_is_blank("abc", 0), 1);
}

TEST(CfgTextUtilities, ShownText) {
    EXPECT_STREQ(cfg_shown_text(nullptr), "<null>");
    EXPECT_STREQ(cfg_shown_text(""), "<empty>");
    const char *value = " x ";
    // Comparing two char pointers with EXPECT_EQ compares addresses. The result therefore lives no
    // longer than the argument does.
    EXPECT_EQ(cfg_shown_text(value), value);  // the text itself, not a copy
}

TEST(CfgTextUtilities, SanitizePrintable) {
    std::string text(200, 'a');
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    // With a limit of 128 the first 125 characters stay and three dots follow, which makes 128
    // characters in all.
    cfg_sanitize_printable(buffer.data(), 128);
    EXPECT_EQ(std::string(buffer.data()), std::string(125, 'a') + "...");
    // The terminator lands at index n, so a buffer holding a text this long needs at least n + 1
    // bytes.
    EXPECT_EQ(buffer[128], '\0');

    // The literal is split because "\x01b" would be read as one longer escape. Each unprintable
    // byte turns into one dot, so the two-byte character at the end gives two.
    char control[] =
        "a\x01"
        "b\x7f"
        "c\xc3\xa9";
    cfg_sanitize_printable(control, 128);
    EXPECT_STREQ(control, "a.b.c..");

    std::string fits(126, 'b');  // positions n-3 and later become dots even when they fit
    std::vector<char> fits_buffer(fits.begin(), fits.end());
    fits_buffer.push_back('\0');
    // Here n - 3 is 125, so of the 126 characters only the last, at index 125, is replaced, and
    // the text keeps its length.
    cfg_sanitize_printable(fits_buffer.data(), 128);
    EXPECT_EQ(std::string(fits_buffer.data()), std::string(125, 'b') + ".");

    char short_text[] = "Host 1.0";
    cfg_sanitize_printable(short_text, 128);
    EXPECT_STREQ(short_text, "Host 1.0");

    char tiny[] = "abcdef";
    // With a limit below three there is no room for any original character: both positions become
    // dots and the text ends at index 2.
    cfg_sanitize_printable(tiny, 2);
    EXPECT_STREQ(tiny, "..");
    char none[] = "abc";
    // A limit of 0 still writes the terminator, at index 0.
    cfg_sanitize_printable(none, 0);
    EXPECT_STREQ(none, "");
    cfg_sanitize_printable(nullptr, 10);
}

TEST(CfgTextUtilities, StringVectors) {
    char **array = nullptr;
    size_t count = 0;
    ASSERT_TRUE(cfg_strv_append("one", &count, &array));
    // A null entry is stored and counted, so the end of the array is known from the count and not
    // from the first null.
    ASSERT_TRUE(cfg_strv_append(nullptr, &count, &array));
    ASSERT_TRUE(cfg_strv_append("three", &count, &array));
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(array[0], "one");
    EXPECT_EQ(array[1], nullptr);
    EXPECT_STREQ(array[2], "three");
    // Each string is an allocation of its own and goes before the array that holds it. The null
    // entry is harmless to free.
    for (size_t i = 0; i < count; ++i) free(array[i]);
    free(array);
    EXPECT_FALSE(cfg_strv_append("x", nullptr, &array));
}

TEST(CfgPatternHelpers, ListNamesFromFields) {
    pinnix_pattern_list *list = pinnix_pattern_list_new();
    ASSERT_NE(list, nullptr);
    cfg_list_ctx ctx{list};
    // The blanks around each field are trimmed before the name is stored, so " mime " becomes
    // "mime".
    vq_string value{" mime ,html,\tzip\t", 17};
    EXPECT_TRUE(vq_string_for_each_field(&value, ',', cfg_add_list_name, &ctx));
    ASSERT_EQ(list->count, 3u);
    EXPECT_EQ(std::string(list->items[0].text.data, list->items[0].text.len), "mime");
    EXPECT_EQ(std::string(list->items[2].text.data, list->items[2].text.len), "zip");
    // A null regex marks an entry as a plain name.
    EXPECT_EQ(list->items[0].regex, nullptr);
    vq_string probe{"MIME", 4};
    EXPECT_TRUE(pinnix_pattern_list_match(list, &probe));

    // A name must be one word: nothing left after trimming, or a blank inside, is refused and
    // leaves the list as it was.
    for (const char *bad : {"", "   ", "two words", "a\tb"}) {
        vq_string token{bad, strlen(bad)};
        EXPECT_FALSE(cfg_add_list_name(&token, 0, &ctx)) << bad;
    }
    EXPECT_EQ(list->count, 3u);
    // One empty field between two commas is enough for the whole walk to report failure.
    vq_string empty_piece{"a,,b", 4};
    EXPECT_FALSE(vq_string_for_each_field(&empty_piece, ',', cfg_add_list_name, &ctx));
    vq_string token{"ok", 2};
    cfg_list_ctx no_list{nullptr};
    EXPECT_FALSE(cfg_add_list_name(&token, 0, &no_list));
    pinnix_pattern_list_free(list);
}

TEST(CfgPatternHelpers, DumpEntryLines) {
    capture_logs();
    pinnix_pattern_list *list = pinnix_pattern_list_new();
    ASSERT_NE(list, nullptr);
    vq_string name{"mail.example.org", 16};
    vq_string re{"^mx[0-9]+\\.", 11};
    ASSERT_TRUE(pinnix_pattern_list_add_name(list, &name));
    ASSERT_TRUE(pinnix_pattern_list_add_regex(list, &re, nullptr));
    // The context carries the level, facility, message code and configuration id that end up in
    // each line: 2862 is what the lines are looked up by, and 7 shows as "(cfgid=7)".
    cfg_dump_ctx ctx{HOST_LOG_INFO, "MICROUPDATE", 2862, 7};
    EXPECT_TRUE(pinnix_pattern_list_foreach(list, cfg_dump_pattern_entry, &ctx));
    auto lines = lines_with_code(2862);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "(cfgid=7)\tmail.example.org");
    // The slashes are not part of the pattern; the dump adds them to tell a regex from a plain
    // name.
    EXPECT_EQ(lines[1].text, "(cfgid=7)\t/^mx[0-9]+\\./");
    EXPECT_EQ(lines[0].level, HOST_LOG_INFO);
    EXPECT_EQ(lines[1].facility, "MICROUPDATE");
    pinnix_pattern_list_free(list);
    stop_capture();
}

// Each test gets a fresh cache and var directory and a pinned configuration table. The table's
// paths start out unset by the fixture, and a test aims them at its own strings through point().
class MoveToVarDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this must be a writable array.
        char pattern[] = "/tmp/cfg_move_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        cache_ = root_ + "/cache";
        var_ = root_ + "/var";
        ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(var_.c_str(), 0700), 0);
        ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
        // cfg_current() gives null without a pin, so the pin has to come before the table is
        // fetched.
        cfg_pin_enter();
        table_ = cfg_current();
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override {
        // This has to happen while the pin is held and before the shutdown, so that the module is
        // not left with pointers into strings it does not own. TearDown also runs after a failed
        // SetUp, hence the null check.
        if (table_) table_->mu_cache_path = table_->var_directory = nullptr;  // test-owned texts
        cfg_pin_leave();
        cfe_shutdown();
        std::string cmd = "rm -rf '" + root_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // The table gets pointers, not copies. Both strings must outlive their use and must not be
    // resized in the meantime.
    void point(std::string &cache, std::string &var) {
        table_->mu_cache_path = cache.data();
        table_->var_directory = var.data();
    }
    static bool exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    std::string root_, cache_, var_;
    cfg_table_t *table_ = nullptr;
};

TEST_F(MoveToVarDir, MovesTheFile) {
    // The temporary stream is closed at the end of the statement, so the content is written out
    // before the move.
    std::ofstream(cache_ + "/install_id.cfg") << "12345";
    point(cache_, var_);
    EXPECT_EQ(table_->separator, '/');
    EXPECT_TRUE(cfg_move_to_var_dir("install_id.cfg"));
    EXPECT_FALSE(exists(cache_ + "/install_id.cfg"));
    std::ifstream moved(var_ + "/install_id.cfg");
    std::string text;
    moved >> text;
    EXPECT_EQ(text, "12345");
    // Nothing left to move.
    EXPECT_FALSE(cfg_move_to_var_dir("install_id.cfg"));
}

TEST_F(MoveToVarDir, NoPathMeansNoMove) {
    std::ofstream(cache_ + "/f") << "x";
    EXPECT_FALSE(cfg_move_to_var_dir("f"));  // neither directory known
    table_->mu_cache_path = cache_.data();
    EXPECT_FALSE(cfg_move_to_var_dir("f"));  // no var directory
    std::string long_cache = cache_ + "/" + std::string(990, 'd');
    point(long_cache, var_);
    EXPECT_FALSE(cfg_move_to_var_dir("f"));  // the path does not fit
    point(cache_, var_);
    EXPECT_FALSE(cfg_move_to_var_dir(nullptr));
    EXPECT_TRUE(exists(cache_ + "/f"));
    // The same file moves once both paths are good, which shows that the four refusals came from
    // the paths and the name and not from the file.
    EXPECT_TRUE(cfg_move_to_var_dir("f"));
}

// Uses no fixture, so no pin is held and there is no table to take the directories from.
TEST(MoveToVarDirUnpinned, FalseWithoutAPin) {
    EXPECT_EQ(cfg_current(), nullptr);
    EXPECT_FALSE(cfg_move_to_var_dir("install_id.cfg"));
}

}  // namespace
