#include "lua/lua_pattern.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>
#include <vector>

namespace {

const luabind_text_kind STRINGS{};  // captures pushed as Lua strings

std::string view_text(vq_string v) {
    return v.data == nullptr ? "<null>" : std::string(v.data, v.len);
}

// "start:text" of the match, "none" without one.
std::string match_text(const PatternMatcher &m, const char *subject) {
    if (!m.has_match) return "none";
    vq_string w = m.whole_match();
    return std::to_string(w.data - m.subject_start) + ":" + view_text(w) +
           (m.subject_start == subject ? "" : "?");
}

struct Search {
    const char *pattern;
    std::string subject;
    int offset;  // find from it; -1 - k for match_at(k)
    std::string want;
    const char *failure;  // null for none
};

TEST(PatternMatcher, SearchesAndFailureReasons) {
    const std::string open33(33, '(');
    const std::vector<Search> cases = {
        // empty subject: find tries no position at the end, match_at does
        {"a*", "", 0, "none", nullptr},
        {"a*", "", -1, "0:", nullptr},
        {"x*", "abc", 3, "none", nullptr},
        {"a*", "baa", 0, "0:", nullptr},
        {"a+", "baa", 0, "1:aa", nullptr},
        // plain fast path, anchored forms
        {"abc", "xyzabc", 0, "3:abc", nullptr},
        {"abc", "xyzabc", 4, "none", nullptr},
        {"^abc", "xyzabc", 0, "none", nullptr},
        {"^xyz", "xyzabc", 0, "0:xyz", nullptr},
        {"^xyz", "xyzabc", 1, "none", nullptr},
        {"^", "", 0, "0:", nullptr},
        {"c$", "abc", 0, "2:c", nullptr},
        {"b$", "abc", 0, "none", nullptr},
        {"a$b", "a$b", 0, "0:a$b", nullptr},
        // bytes past the view are never read: the subject is a prefix of a longer buffer
        {"%bxy", "ax", 0, "none", nullptr},
        {"%f[%w]", "ab ", 2, "none", nullptr},
        {"%f[%W]", "ab", 1, "none", nullptr},
        {"%f[%W]", "ab", -3, "2:", nullptr},
        {"%bxy", "ax", -2, "none", nullptr},
        {"%f[%w]%w+", "  ab", 0, "2:ab", nullptr},
        {"%b()", "x(a(b)c)d", 0, "1:(a(b)c)", nullptr},
        {"(a)%1", "xaab", 0, "1:aa", nullptr},
        {"()%1", "aa", 0, "none", nullptr},
        {"[]]", "a]", 0, "1:]", nullptr},
        {"[^%d]+", "12ab3", 0, "2:ab", nullptr},
        {"[a-c%s]+", "zb a cz", 0, "1:b a c", nullptr},
        {"%z", std::string("a\0b", 3), 0, "1:" + std::string(1, '\0'), nullptr},
        {"%g", "xgy", 0, "1:g", nullptr},
        {"a-b", "aaab", 0, "0:aaab", nullptr},
        {"a?b", "ab", 0, "0:ab", nullptr},
        // malformed patterns: no match and the reason
        {"a%", "a", 0, "none", PATTERN_ENDS_WITH_ESCAPE},
        {"[a", "a", 0, "none", PATTERN_MISSING_BRACKET},
        {"[a%", "a", 0, "none", PATTERN_MISSING_BRACKET},
        {"%fa", "a", 0, "none", PATTERN_FRONTIER_WITHOUT_SET},
        {"%f", "a", 0, "none", PATTERN_FRONTIER_WITHOUT_SET},
        {"%1", "a", 0, "none", PATTERN_INVALID_CAPTURE_INDEX},
        {"%0", "a", 0, "none", PATTERN_INVALID_CAPTURE_INDEX},
        {"(a%1)", "aa", 0, "none", PATTERN_INVALID_CAPTURE_INDEX},
        {"%b", "a", 0, "none", PATTERN_UNBALANCED},
        {"%bx", "x", 0, "none", PATTERN_UNBALANCED},
        {"a)", "a", 0, "none", nullptr},  // plain: never parsed
        {"%a)", "a", 0, "none", PATTERN_INVALID_CAPTURE},
        {open33.c_str(), "a", 0, "none", PATTERN_TOO_MANY_CAPTURES},
    };
    for (const Search &c : cases) {
        // the view ends before the trailing bytes, which a read past its end would see
        std::string buffer = c.subject + "xy)ab";
        PatternMatcher m;
        m.init(c.pattern, vq_string{buffer.data(), c.subject.size()}, STRINGS);
        bool found = c.offset < 0 ? m.match_at(static_cast<size_t>(-1 - c.offset))
                                  : m.find(static_cast<size_t>(c.offset));
        EXPECT_EQ(found, m.has_match) << c.pattern;
        EXPECT_EQ(match_text(m, buffer.data()), c.want) << c.pattern << " on '" << c.subject << "'";
        EXPECT_STREQ(m.failure, c.failure) << c.pattern;
    }
}

TEST(PatternMatcher, IterationNeverTriesTheEnd) {
    struct Case {
        const char *pattern;
        const char *subject;
        size_t cursor;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"a*", "baa", 0, {"0:", "1:aa"}},
        {"a*", "ab", 0, {"0:a", "1:"}},
        {"%d+", "1 22 333", 0, {"0:1", "2:22", "5:333"}},
        {"%d+", "1 22 333", 3, {"3:2", "5:333"}},
        {"^a", "aaa", 0, {"0:a"}},
        {"^a", "aaa", 1, {}},
        {"^", "", 0, {"0:"}},
        {"x", "xxx", 9, {}},
        {"", "ab", 0, {"0:", "1:"}},
    };
    for (const Case &c : cases) {
        PatternMatcher m;
        m.init(c.pattern, vq_string{c.subject, strlen(c.subject)}, STRINGS);
        m.set_cursor(c.cursor);
        std::vector<std::string> got;
        while (m.next() && got.size() < 10) got.push_back(match_text(m, c.subject));
        EXPECT_EQ(got, c.want) << c.pattern << " on '" << c.subject << "'";
    }
}

TEST(PatternMatcher, OnePatternOverManySubjects) {
    PatternMatcher m;
    m.init_pattern("^x%d");
    const char *names[] = {"x1.txt", "ax1", "x", "x9"};
    std::vector<bool> got;
    for (const char *name : names) {
        m.set_subject(vq_string{name, strlen(name)});
        got.push_back(m.find(0));
    }
    EXPECT_EQ(got, (std::vector<bool>{true, false, false, true}));
    // a plain byte range, and a pattern given by length with a 0 byte in it
    const char bytes[] = {'a', 0, 'b', 'c'};
    m.init_pattern(vq_string{"\0b", 2});
    m.set_subject(vq_string{bytes, sizeof bytes});
    ASSERT_TRUE(m.find(0));
    EXPECT_EQ(m.match_start, bytes + 1);
    m.init_range("[bc]+", bytes, bytes + sizeof bytes, STRINGS);
    ASSERT_TRUE(m.find(0));
    EXPECT_EQ(view_text(m.whole_match()), "bc");
    // a null subject is the empty subject
    m.init("a*", vq_string{nullptr, 0}, STRINGS);
    EXPECT_FALSE(m.find(0));
    EXPECT_TRUE(m.match_at(0));
    EXPECT_EQ(m.whole_match().len, 0u);
}

TEST(PatternMatcher, ClassesFollowTheCLocaleWhateverTheHostLocale) {
    // a host locale that classifies high bytes must not change the answers
    std::setlocale(LC_CTYPE, "C.UTF-8");
    struct Class {
        char letter;
        int (*test)(int);
    };
    const Class classes[] = {{'a', isalpha}, {'c', iscntrl}, {'d', isdigit}, {'l', islower}, {'p', ispunct},
                             {'s', isspace}, {'u', isupper}, {'w', isalnum}, {'x', isxdigit}};
    PatternMatcher m;
    for (const Class &k : classes) {
        for (int c = 0; c < 256; ++c) {
            const char byte = static_cast<char>(c);
            const bool want = c < 128 && k.test(c) != 0;
            const char lower[] = {'%', k.letter, 0};
            const char upper[] = {'%', static_cast<char>(k.letter - 32), 0};
            const char set[] = {'[', '%', k.letter, ']', 0};
            m.init(lower, vq_string{&byte, 1}, STRINGS);
            EXPECT_EQ(m.match_at(0), want) << lower << " " << c;
            m.init(upper, vq_string{&byte, 1}, STRINGS);
            EXPECT_EQ(m.match_at(0), !want) << upper << " " << c;
            m.init(set, vq_string{&byte, 1}, STRINGS);
            EXPECT_EQ(m.match_at(0), want) << set << " " << c;
        }
    }
    std::setlocale(LC_CTYPE, "C");
}

TEST(PatternMatcher, PushesCapturesAsStringsOrPositions) {
    lua_State *L = luaL_newstate();
    PatternMatcher m;
    const char subject[] = "10-20";
    m.init("(%d+)-(%d+)", vq_string{subject, 5}, STRINGS);
    ASSERT_TRUE(m.find(0));
    ASSERT_EQ(m.push_captures(L), 2);
    EXPECT_STREQ(lua_tostring(L, -2), "10");
    EXPECT_STREQ(lua_tostring(L, -1), "20");
    lua_settop(L, 0);
    m.init("()b", vq_string{"ab", 2}, STRINGS);
    ASSERT_TRUE(m.find(0));
    ASSERT_EQ(m.push_captures(L), 1);
    EXPECT_TRUE(lua_isinteger(L, -1));
    EXPECT_EQ(lua_tointeger(L, -1), 2);
    lua_settop(L, 0);
    // positions count from the subject start, wherever the search began
    m.init("()%d", vq_string{"a1b2", 4}, STRINGS);
    ASSERT_TRUE(m.find(2));
    ASSERT_EQ(m.push_captures(L), 1);
    EXPECT_EQ(lua_tointeger(L, -1), 4);
    lua_settop(L, 0);
    // no capture: the whole match; an unclosed capture: nil; no match: nothing
    m.init("%a+", vq_string{"12ab", 4}, STRINGS);
    ASSERT_TRUE(m.find(0));
    ASSERT_EQ(m.push_captures(L), 1);
    EXPECT_STREQ(lua_tostring(L, -1), "ab");
    lua_settop(L, 0);
    m.init("(a(b", vq_string{"ab", 2}, STRINGS);
    ASSERT_TRUE(m.find(0));
    ASSERT_EQ(m.push_captures(L), 2);
    EXPECT_TRUE(lua_isnil(L, -1));
    EXPECT_TRUE(lua_isnil(L, -2));
    lua_settop(L, 0);
    m.init("z", vq_string{"ab", 2}, STRINGS);
    EXPECT_FALSE(m.find(0));
    EXPECT_EQ(m.push_captures(L), 0);
    lua_close(L);
}

TEST(PatternMatcher, DeepAndCostlyPatternsStopWithNoMatch) {
    // nesting: each matched 'a?' is one level deeper
    std::string deep;
    for (int i = 0; i < 250; ++i) deep += "a?";
    std::string as(300, 'a');
    PatternMatcher m;
    m.init(deep.c_str(), vq_string{as.data(), as.size()}, STRINGS);
    EXPECT_FALSE(m.find(0));
    EXPECT_STREQ(m.failure, PATTERN_TOO_COMPLEX);
    // within the depth the same kind of pattern matches
    std::string shallow;
    for (int i = 0; i < 150; ++i) shallow += "a?";
    m.init(shallow.c_str(), vq_string{as.data(), as.size()}, STRINGS);
    EXPECT_TRUE(m.find(0));
    EXPECT_EQ(m.failure, nullptr);
    EXPECT_EQ(m.whole_match().len, 150u);

    // patterns that backtrack badly over 1 MB end on the step bound, in each search call
    const std::string big(1 << 20, 'a');
    const vq_string subject{big.data(), big.size()};
    const char *costly[] = {"a-b", "a*a*a*b", "(.-)%1b", "a*.-b", ".-.-.-.-c", "%bab"};
    for (const char *p : costly) {
        m.init(p, subject, STRINGS);
        EXPECT_FALSE(m.find(0)) << p;
        EXPECT_STREQ(m.failure, PATTERN_TOO_COMPLEX) << p;
        EXPECT_LE(m.steps, PATTERN_STEP_LIMIT + subject.len) << p;
        m.set_cursor(0);
        EXPECT_FALSE(m.next()) << p;
        EXPECT_STREQ(m.failure, PATTERN_TOO_COMPLEX) << p;
    }
    // an ordinary scan over the same bytes stays well inside the bound
    m.init("a+$", subject, STRINGS);
    EXPECT_TRUE(m.find(0));
    EXPECT_EQ(m.whole_match().len, big.size());
    // a fresh search starts a fresh count
    m.init("a-b", vq_string{big.data(), 1000}, STRINGS);
    EXPECT_FALSE(m.find(0));
    EXPECT_EQ(m.failure, nullptr);
}

}  // namespace
