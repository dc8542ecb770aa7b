/*
 * Checks a list of patterns that mixes literal names with regular expressions and matches both
 * without regard to case. List owns one for the length of a test, its helpers add entries, and
 * matches then asks for a verdict. The other tests look at the storage behind it: deep copies,
 * failed adds that change nothing, growth of the array, and a walk in insertion order that a
 * callback can stop.
 */
#include "analysis/pinnix_pattern_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The view borrows the bytes of s, which must outlive it. strlen ends at the first NUL, so a text
// with a NUL inside has to be built by hand with its length.
vq_string S(const char *s) {
    return vq_string{s, strlen(s)};
}

struct List {
    pinnix_pattern_list *list = pinnix_pattern_list_new();
    ~List() { pinnix_pattern_list_free(list); }
    void name(const char *n) {
        vq_string s = S(n);
        ASSERT_TRUE(pinnix_pattern_list_add_name(list, &s));
    }
    void regex(const char *p) {
        vq_string s = S(p);
        // Starts with a message set, so the null check after the add shows that a success clears
        // it.
        vq_regex_error err{"x", nullptr};
        ASSERT_TRUE(pinnix_pattern_list_add_regex(list, &s, &err)) << p;
        EXPECT_EQ(err.message, nullptr);
    }
};

bool matches(const pinnix_pattern_list *l, const char *name) {
    vq_string s = S(name);
    return pinnix_pattern_list_match(l, &s);
}

TEST(PatternList, MatchTable) {
    List l;
    l.name("mx1.example.com");
    l.regex("^relay[0-9]+\\.");
    l.regex("gateway");
    // RELAY12.corp fits the relay expression through "12" and the dot, while relay.example.com has
    // no digit for the + to take.
    struct Case {
        const char *name;
        bool match;
    } cases[] = {
        {"mx1.example.com", true},    {"MX1.Example.COM", true},
        {"mx1.example.com.", false},  // literals match whole names only
        {"xmx1.example.com", false},  {"relay7.example.com", true},
        {"RELAY12.corp", true},       {"old-relay7.example.com", false},  // anchored at the start
        {"relay.example.com", false}, {"my-GateWay.example", true},       // unanchored: contained anywhere
        {"gate.way", false},          {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(matches(l.list, c.name), c.match) << c.name;
    EXPECT_FALSE(pinnix_pattern_list_match(nullptr, nullptr));
    vq_string s = S("mx1.example.com");
    EXPECT_FALSE(pinnix_pattern_list_match(nullptr, &s));
    EXPECT_FALSE(pinnix_pattern_list_match(l.list, nullptr));
}

TEST(PatternList, CopyKeepsEverythingCaseless) {
    List l;
    l.name("Literal.Example");
    l.regex("^host[a-c]\\.net$");
    pinnix_pattern_list *copy = pinnix_pattern_list_copy(l.list);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->count, 2u);
    // The source went to 32 slots on its first add, but the copy is sized to its two entries.
    EXPECT_EQ(copy->capacity, 2u);
    for (const pinnix_pattern_list *p :
         {static_cast<const pinnix_pattern_list *>(l.list), static_cast<const pinnix_pattern_list *>(copy)}) {
        EXPECT_TRUE(matches(p, "HOSTB.NET"));
        EXPECT_TRUE(matches(p, "hostc.net"));
        EXPECT_FALSE(matches(p, "hostd.net"));
        EXPECT_TRUE(matches(p, "literal.example"));
    }
    // Text and compiled expression must be separate objects, because both lists are freed and a
    // shared pointer would be freed twice.
    EXPECT_NE(copy->items[0].text.data, l.list->items[0].text.data);
    EXPECT_NE(copy->items[1].regex, l.list->items[1].regex);
    EXPECT_STREQ(copy->items[1].text.data, "^host[a-c]\\.net$");
    EXPECT_EQ(copy->items[0].regex, nullptr);
    EXPECT_TRUE(vq_regex_options_get(copy->items[1].regex)->caseless);
    pinnix_pattern_list_free(copy);

    List empty;
    pinnix_pattern_list *e = pinnix_pattern_list_copy(empty.list);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 0u);
    pinnix_pattern_list_free(e);
    EXPECT_EQ(pinnix_pattern_list_copy(nullptr), nullptr);
}

TEST(PatternList, InvalidPatternLeavesListUnchanged) {
    List l;
    l.name("a");
    const char *bad = "ab(c";
    vq_string s = S(bad);
    vq_regex_error err{"stale", bad};
    EXPECT_FALSE(pinnix_pattern_list_add_regex(l.list, &s, &err));
    ASSERT_NE(err.message, nullptr);
    EXPECT_GT(strlen(err.message), 0u);
    // The position points into the caller's pattern. Its end, bad + 4, is allowed too, since a
    // group left open shows only there.
    EXPECT_TRUE(err.position >= bad && err.position <= bad + 4);
    EXPECT_EQ(l.list->count, 1u);

    // The length 3 is given by hand to take in the NUL, which is then reported at index 1.
    vq_string nul{"a\0b", 3};
    EXPECT_FALSE(pinnix_pattern_list_add_regex(l.list, &nul, &err));
    EXPECT_STREQ(err.message, "pattern cannot contain literal NULL byte");
    EXPECT_EQ(err.position, nul.data + 1);
    EXPECT_EQ(l.list->count, 1u);

    // The record is cleared first, so a success leaves it empty.
    vq_string good = S("x+");
    EXPECT_TRUE(pinnix_pattern_list_add_regex(l.list, &good, &err));
    EXPECT_EQ(err.message, nullptr);
    EXPECT_EQ(err.position, nullptr);
    EXPECT_FALSE(pinnix_pattern_list_add_regex(nullptr, &good, nullptr));
    EXPECT_FALSE(pinnix_pattern_list_add_regex(l.list, nullptr, nullptr));
    EXPECT_FALSE(pinnix_pattern_list_add_name(nullptr, &good));
    EXPECT_FALSE(pinnix_pattern_list_add_name(l.list, nullptr));
}

TEST(PatternList, CapacityStartsAt32AndDoubles) {
    List l;
    EXPECT_EQ(l.list->capacity, 0u);
    std::vector<uint64_t> caps;
    for (int i = 0; i < 65; ++i) {
        // The temporary string dies with this statement, so the match on H64 below works only if
        // the list copied the name.
        l.name(("h" + std::to_string(i)).c_str());
        // Adds 1 and 32 fit in 32 slots, add 33 doubles them to 64, and add 65 doubles them to
        // 128.
        if (i == 0 || i == 31 || i == 32 || i == 63 || i == 64) caps.push_back(l.list->capacity);
    }
    EXPECT_EQ(caps, (std::vector<uint64_t>{32, 32, 64, 64, 128}));
    EXPECT_TRUE(matches(l.list, "H64"));
    EXPECT_EQ(l.list->items[10].text.data[l.list->items[10].text.len], '\0');
}

struct Walk {
    std::vector<std::string> seen;
    std::vector<bool> regex;
    size_t refuse_at;
};

bool walk(const pinnix_pattern_entry *entry, bool is_regex, void *user) {
    auto *w = static_cast<Walk *>(user);
    w->seen.emplace_back(entry->text.data, entry->text.len);
    w->regex.push_back(is_regex);
    // Refuses once refuse_at entries are seen. A refuse_at of 0 never refuses, as the count is at
    // least 1 here.
    return w->seen.size() != w->refuse_at;
}

TEST(PatternList, Foreach) {
    List l;
    l.name("one");
    l.regex("two");
    l.name("three");
    Walk all{{}, {}, 0};
    EXPECT_TRUE(pinnix_pattern_list_foreach(l.list, walk, &all));
    EXPECT_EQ(all.seen, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(all.regex, (std::vector<bool>{false, true, false}));
    Walk second{{}, {}, 2};
    EXPECT_FALSE(pinnix_pattern_list_foreach(l.list, walk, &second));
    EXPECT_EQ(second.seen.size(), 2u);
    EXPECT_FALSE(pinnix_pattern_list_foreach(nullptr, walk, &all));
    EXPECT_FALSE(pinnix_pattern_list_foreach(l.list, nullptr, &all));
    List empty;
    // An empty walk succeeds because no entry refused, unlike a walk with a null list or callback.
    EXPECT_TRUE(pinnix_pattern_list_foreach(empty.list, walk, &all));
    pinnix_pattern_list_free(nullptr);
}

}  // namespace
