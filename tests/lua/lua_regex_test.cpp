#include "lua/lua_regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcre.h>

#include <string>
#include <vector>

#include "lua/lua_xstring.h"
#include "tests/lua/lua_test_support.h"

namespace {

const LuaComponent *const components[] = {&lua_xstring, &lua_regex, &luatest::test_library, nullptr};

// R compiles; X makes a view; L renders every result of a call (views as [text], tables of positions
// as {start-end}) joined with ' '; G renders each step of an iterator, steps joined with ';'.
const char prelude[] =
    "local R, X = regex.compile, xstring.new\n"
    "local function one(x) if type(x) == 'userdata' then return '[' .. tostring(x) .. ']' "
    "elseif type(x) == 'table' then return '{' .. x.start .. '-' .. x['end'] .. '}' end return tostring(x) end\n"
    "local function L(...) local r = table.pack(...) for i = 1, r.n do r[i] = one(r[i]) end "
    "return table.concat(r, ' ', 1, r.n) end\n"
    "local function G(it) local s = {} for _ = 1, 20 do local r = table.pack(it()) if r.n == 0 then break end "
    "s[#s + 1] = L(table.unpack(r, 1, r.n)) end return table.concat(s, ';') end\n";

#define ARG_ERROR(n, fn, msg) "error: [string \"CLF\"]:5: bad argument #" #n " to '" fn "' (" msg ")"

struct Case {
    const char *expr;
    const char *want;
};

void expect_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(luatest::eval(c.expr, components, prelude), c.want) << c.expr;
}

TEST(LuaRegex, EdgeCasesAndMessages) {
    expect_cases({
        // groups up to the highest one that took part; an unset group is nil
        {"L(R('(a)|(b)'):find('b')), L(R('(a)|(b)'):find('a'))", "1 1 nil {1-1}, 1 1 {1-1}"},
        {"L(R('(a)|(b)'):match('b')), L(R('(a)|(b)'):match(X'xa'))", "b nil b, [a] [a]"},
        {"L(R('(x*)b'):find('ab')), L(R('(x*)b'):match('ab'))", "2 2 {2-1}, b "},
        {"G(R('b'):gmatch('abab')), G(R('(%w)(b)'):gmatch(X'ab cb'))", "b;b, "},
        {"G(R('(\\\\w)(b)'):gmatch(X'ab cb')), G(R('x*'):gmatch('ab')), G(R('b'):gmatch('abab', 3))",
         "[ab] [a] [b];[cb] [c] [b], ;;, b"},
        {"G(R('b'):gmatch('abab', 5)), G(R('b'):gmatch('abab', 6)), G(R('b'):gmatch('abab', 0))", ", , "},
        // after an empty match UTF-8 mode steps one character, else one byte
        {"G(R('(*UTF8)x*'):gmatch('\\195\\169\\195\\169')), G(R('x*'):gmatch('\\195\\169\\195\\169'))",
         ";;, ;;;;"},
        // check and __call, init
        {"R('b'):check('ab'), R('b'):check('ab', 3), R('b'):check('ab', 9), R('^b'):check('ab', 2), R('b')('abc')",
         "true, false, false, false, true"},
        {"L(R('b'):find('ab', 9)), R('b'):match('ab', 0), L(R('b'):find('abab', -2)), L(R('z'):find('ab'))",
         "nil nil, nil, 4 4, nil nil"},
        // options inside the pattern only; all off by default
        {"R('A'):check('a'), R('(?i)A'):check('a'), R('^b'):check('a\\nb'), R('(?m)^b'):check('a\\nb')",
         "false, true, false, true"},
        // metamethods
        {"tostring(R('(a)(b)?')), #R('(a)(b)?'), #R('x'), type(R('x'))", "(a)(b)?, 2, 0, userdata"},
        // compile errors carry PCRE's message
        {"R('(')", ARG_ERROR(1, "R", "missing )")},
        {"regex.compile('a{2,1}')", ARG_ERROR(1, "compile", "numbers out of order in {} quantifier")},
        {"regex.compile({})", ARG_ERROR(1, "compile", "string or xstring expected, got table")},
        {"regex.find('x', 'y')", ARG_ERROR(1, "find", "regex expected, got string")},
        {"R('x'):find({})", ARG_ERROR(1, "find", "string or xstring expected, got table")},
        // a view subject gives views; a null view is an empty subject
        {"L(R('b+'):match(X'abbc':sub(2))), R('^$'):check(X'abc':sub(3, 2)), L(R('b'):find(X'abc':sub(2)))",
         "[bb], true, 1 1"},
    });
}

// The same positions and groups as PCRE itself gives, over a table of patterns and subjects.
TEST(LuaRegex, ResultsAgreeWithPcre) {
    const char *patterns[] = {"a+",          "(a)(b)?c",      "(\\d+)-(\\d+)", "^\\s*(\\w+)\\s*=\\s*(.*?)\\s*$",
                              "(x)|(y)|(z)", "(?i)hello",     "\\bw\\w*",      "(a*)*b",
                              "[^\\x00-\\x7f]+", "(?<n>\\d)\\k<n>", "", "(?=b)"};
    const char *subjects[] = {"", "aaa", "abc ac", "10-20 x 3-4", "  key = some value  ", "y z x",
                              "HeLLo world", "why words", "aaab", "caf\xc3\xa9 \xff", "1123", "ab"};
    luatest::Recorder rec;
    std::string src = "function f(p, s, i) return regex.compile(p):find(s, i) end";
    LuaScript script("CLF", components, 0, false);
    vq_bytebuf out{};
    vq_string source{src.data(), src.size()};
    ASSERT_TRUE(script.compile(&source, &luatest::run_hooks, nullptr, &rec, &out));
    vq_buffer_release(&out);
    size_t matched = 0;
    for (const char *p : patterns) {
        const char *err = nullptr;
        int erroffset = 0;
        pcre *code = pcre_compile(p, 0, &err, &erroffset, nullptr);
        ASSERT_NE(code, nullptr) << p;
        for (const char *s : subjects) {
            for (int init = 1; init <= static_cast<int>(strlen(s)) + 1; init += 2) {
                int ov[60];
                int rc = pcre_exec(code, nullptr, s, static_cast<int>(strlen(s)), init - 1, 0, ov, 60);
                std::string want = "nil, nil";
                if (rc > 0) {
                    ++matched;
                    want = std::to_string(ov[0] + 1) + ", " + std::to_string(ov[1]);
                    for (int g = 1; g < rc; ++g)
                        want += ov[2 * g] < 0 ? ", nil" : ", table";
                }
                luatest::CallSpec spec;
                spec.function = "f";
                spec.rec = &rec;
                spec.push = [&](lua_State *L) {
                    lua_pushstring(L, p);
                    lua_pushstring(L, s);
                    lua_pushinteger(L, init);
                    return 3;
                };
                luatest::call_global(script, spec);
                EXPECT_EQ(spec.results, want) << p << " on '" << s << "' from " << init;
            }
        }
        pcre_free(code);
    }
    EXPECT_GT(matched, 50u);
}

TEST(LuaRegex, IteratorsKeepTheirObjectsAndRefuseStaleViews) {
    luatest::Recorder rec;
    bool ok = false;
    std::string kept = luatest::compile_kept(
        "function keep() _G.it = regex.compile('(\\\\w+)'):gmatch(t.message()) "
        "_G.own = regex.compile('e'):gmatch(string.rep('x', 40) .. 'e' .. 'e') "
        "t.collect() return tostring(it()), tostring(it()) end "
        "function again() return it() end "
        "function use_own() t.collect() return own(), own(), select('#', own()) end",
        &rec, &ok, components);
    ASSERT_TRUE(ok) << (rec.errors.empty() ? "" : rec.errors.back());
    LuaScript w("CLF", components, 4096, false);
    ASSERT_TRUE(w.load_kept(kept.data(), kept.size()));
    ASSERT_TRUE(w.begin_message(nullptr, nullptr));
    EXPECT_EQ(luatest::call_text(w, "keep"), "message, bytes");
    w.end_message();
    ASSERT_TRUE(w.begin_message(nullptr, nullptr));
    EXPECT_THAT(luatest::call_text(w, "again"), testing::HasSubstr("xstring object used after its message ended"));
    EXPECT_EQ(luatest::call_text(w, "use_own"), "e, e, 0");
    w.end_message();
}

// PCRE can report a match that ends before it starts (\K in a look-ahead): such a match is none.
TEST(LuaRegex, MatchesOutsideTheSubjectCountAsNone) {
    const char text[] = "abcd";
    const vq_string subject{text, 4};
    EXPECT_TRUE(regex_match_within(subject, vq_string{text + 1, 2}));
    EXPECT_TRUE(regex_match_within(subject, vq_string{text + 4, 0}));
    EXPECT_FALSE(regex_match_within(subject, vq_string{text + 2, static_cast<size_t>(-2)}));
    EXPECT_FALSE(regex_match_within(subject, vq_string{text + 3, 2}));
    EXPECT_FALSE(regex_match_within(vq_string{text + 1, 3}, vq_string{text, 1}));
    // whatever PCRE reports for such patterns, the results stay inside the subject
    EXPECT_EQ(luatest::eval("(function() local r = regex.compile('(?=ab\\\\K)') local m = r:match('ab') "
                            "return m == nil or #m <= 2 end)()",
                            components),
              "true");
}

TEST(LuaRegex, CollectedObjectsFreeWhatTheyOwn) {
    // under the leak checker: every compiled regex, its vectors and its pattern are freed
    EXPECT_EQ(luatest::eval("(function() for i = 1, 200 do local r = regex.compile('(a)(b)(' .. i .. ')') end "
                            "t.collect() return 'done' end)()",
                            components),
              "done");
}

}  // namespace
