// The word parsers (booleans, the tri-state, level names) and the text setters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "config/cfg_parse.h"

namespace {

// A word must match whole, so "yess" is refused, but for digits the first one decides: "10" and
// "1abc" give 1 and "0ff" gives 0. Case and surrounding white space are ignored.
TEST(CfgParseWords, Booleans) {
    struct Case {
        const char *text;
        int rc;
        int value;
    } cases[] = {
        {" Yes ", 0, 1},       {"y", 0, 1},      {"TRUE", 0, 1},  {"10", 0, 1},       {"1abc", 0, 1},
        {"\v\fyes\r\n", 0, 1}, {"0ff", 0, 0},    {"No", 0, 0},    {"n", 0, 0},        {"False", 0, 0},
        {"0", 0, 0},           {"maybe", 1, 42}, {"yess", 1, 42}, {"relaxed", 1, 42}, {"   ", 1, 42},
        {"on", 1, 42},         {" 1", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from -7 separates three outcomes: a parsed 0 or 1, the fallback 42 for an
        // unknown word, and no store at all.
        int out = -7;
        EXPECT_EQ(cfg_parse_bool(c.text, &out, 42), c.rc);
        EXPECT_EQ(out, c.value);
    }
    int out = -7;
    EXPECT_EQ(cfg_parse_bool("", &out, 42), -1);
    EXPECT_EQ(cfg_parse_bool(nullptr, &out, 42), -1);
    EXPECT_EQ(out, -7);  // nothing stored
}

TEST(CfgParseWords, TriState) {
    int out = -7;
    EXPECT_EQ(cfg_parse_tristate("RELAXED", &out, 0), 0);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(cfg_parse_tristate(" relaxed\t", &out, 0), 0);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(cfg_parse_tristate("yes", &out, 0), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(cfg_parse_tristate("no", &out, 2), 0);
    EXPECT_EQ(out, 0);
    // A shortened word is unknown: it returns 1 and stores the fallback. An empty value returns -1
    // instead and leaves out alone.
    EXPECT_EQ(cfg_parse_tristate("relax", &out, 2), 1);
    EXPECT_EQ(out, 2);
    out = -7;
    EXPECT_EQ(cfg_parse_tristate("", &out, 1), -1);
    EXPECT_EQ(out, -7);
}

TEST(CfgParseWords, LevelNames) {
    const char *names[] = {"emergency", "alert", "critical", "error", "warning", "notice", "info", "debug"};
    // The position in the array is the level number, from 0 for emergency to 7 for debug.
    for (int i = 0; i < 8; ++i) {
        int out = -1;
        EXPECT_TRUE(cfg_parse_level_name(names[i], &out));
        EXPECT_EQ(out, i);
    }
    int out = -1;
    EXPECT_TRUE(cfg_parse_level_name("Warning", &out));
    EXPECT_EQ(out, 4);
    // Unlike the booleans, level names are not trimmed or shortened. Any of these stores 6, the
    // number of "info", so the result must be read from the return value and not from out.
    for (const char *bad : {" info", "info ", "err", "debugx", "", "warn"}) {
        SCOPED_TRACE(bad);
        out = -1;
        EXPECT_FALSE(cfg_parse_level_name(bad, &out));
        EXPECT_EQ(out, 6);
    }
    out = -1;
    EXPECT_FALSE(cfg_parse_level_name(nullptr, &out));
    EXPECT_EQ(out, 6);
    EXPECT_TRUE(cfg_parse_level_name("DEBUG", nullptr));
}

TEST(CfgParseWords, TextSetters) {
    char *field = nullptr;
    cfg_set_str(&field, "one");
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, "one");
    const char *text = "two";
    // Replaces the earlier copy with a new one; the field must not point at the caller's literal,
    // which could not be freed.
    cfg_set_str(&field, text);
    EXPECT_STREQ(field, "two");
    EXPECT_NE(field, text);
    cfg_set_str(&field, nullptr);
    EXPECT_EQ(field, nullptr);
    // Four bytes hold "own" and its terminator. cfg_take_str keeps this very pointer instead of
    // copying, so it has to come from the heap and the test must not free it itself.
    char *owned = static_cast<char *>(std::malloc(4));
    std::memcpy(owned, "own", 4);
    cfg_take_str(&field, owned);
    EXPECT_EQ(field, owned);
    cfg_free_str(&field);
    EXPECT_EQ(field, nullptr);
    // Freeing an empty field, a null field address and setting through a null address must all do
    // nothing.
    cfg_free_str(&field);
    cfg_free_str(nullptr);
    cfg_set_str(nullptr, "x");
}

}  // namespace
