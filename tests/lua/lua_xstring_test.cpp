/*
 * Checks the xstring Lua type in three ways: a table of expressions with literal results, a script
 * that uses views after their message has ended, and a comparison of the pattern methods with an
 * installed Lua 5.4. For the comparison, PatternGenerator draws random patterns and subjects,
 * lua_literal writes them into a Lua table, and the same driver source runs over that table in
 * both interpreters, giving one line a case to compare. Cases where the two are known to differ
 * are kept out by the generator or marked "skip" by the driver, and the expression table pins such
 * differences instead.
 */
#include "lua/lua_xstring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lua/lua_script.h"
#include "tests/lua/lua_test_support.h"

namespace {

// The null pointer ends the list, so a new component goes before it.
const LuaComponent *const components[] = {&lua_xstring, &luatest::test_library, nullptr};

// Helpers every expression below may use: X makes a view; v renders views as [text] (<null> for the
// null view); g runs an iterator and renders each step's values joined with '|', steps with ' '; L
// renders all results of a call as one text, joined with ' '.
const char prelude[] =
    "local X = xstring.new\n"
    "local function v(...) local r = table.pack(...) for i = 1, r.n do local x = r[i] "
    "if type(x) == 'userdata' then r[i] = xstring.isnil(x) and '<null>' or '[' .. tostring(x) .. ']' end "
    "end return table.unpack(r, 1, r.n) end\n"
    "local function g(it) local steps = {} for _ = 1, 20 do local r = table.pack(it()) if r[1] == nil then break end "
    "for i = 1, r.n do r[i] = tostring((v(r[i]))) end steps[#steps + 1] = table.concat(r, '|', 1, r.n) end "
    "return table.concat(steps, ' ') end\n"
    "local function L(...) local r = table.pack(...) for i = 1, r.n do r[i] = tostring((v(r[i]))) end "
    "return table.concat(r, ' ', 1, r.n) end\n";

// Runs one expression after the prelude, in the form that both the table and the final check of
// the message view test use.
std::string xeval(const std::string &expr) {
    return luatest::eval(expr, components, prelude);
}

// want is the text of all results joined with ', '. A call that returns no values adds nothing,
// which is why some rows count results with select('#', ...) to tell that from a nil.
struct Case {
    const char *expr;
    const char *want;
};

// The 5 is the line of the tested expression after the four lines of the prelude, so a line added
// there changes it. n leaves out the receiver in the colon form but counts the subject in a plain
// call: X'12':tonumber(8) reports #1, and xstring.tonumber(X'zz', 2) reports #2.
#define ARG_ERROR(n, fn, msg) "error: [string \"CLF\"]:5: bad argument #" #n " to '" fn "' (" msg ")"

// Goes on after a mismatch, and prints the expression because the rows have no other name.
void expect_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(xeval(c.expr), c.want) << c.expr;
}

// Every edge case of the type and its pattern methods, the cases where the pattern language departs
// from stock Lua's included.
TEST(Xstring, EdgeCases) {
    // A null view and an empty view differ: on 'abc', sub(4, 4) is empty and sits just past the
    // last byte, while sub(3, 2) is null. split(3, 1) on 'abcdef' ends the left part before offset
    // 3 and skips one byte, giving [ab] and [def]. Parts are known by their place in memory and
    // not by their text, so offsetof finds x:sub(2, 3) but gives nil for a separate X'bc'. Bits
    // count from 1 at the lowest, so byte 128 has bit 8 set, which is also bit -1.
    expect_cases({
        // sub: clipped ranges, the null view and empty views
        {"v(X'abc':sub(1), X'abc':sub(2, -2), X'abc':sub(3, 2), X'abc':sub(-10, 2))", "[abc], [b], <null>, [ab]"},
        {"X'abc':sub(4, 4):isnil(), X'abc':sub(3, 2):isnil(), v(X'abc':sub(5, 6), X'abc':sub(4, 4))",
         "false, true, <null>, []"},
        {"v(X'abc':sub(0, 2), X'abc':sub(-1), X'abc':sub(2, 100), X'abc':sub(-4, -4), X'abc':sub(1, 0))",
         "[ab], [c], [bc], [], <null>"},
        {"v(X'abc':sub(math.mininteger, math.maxinteger), X'abc':sub(math.maxinteger), X'abc':sub(4))",
         "[abc], <null>, <null>"},
        // substring
        {"v(X'abc':substring(4), X'abc':substring(4, 0), X'abc':substring(2, 5), X'abc':substring(2))",
         "nil, [], nil, [bc]"},
        {"v(X'abc':substring(2, 1), X'abc':substring(0), X'abc':substring(-1), X'abc':substring(5, 0))",
         "[b], nil, [c], nil"},
        {"X'abc':substring(1, -1)", ARG_ERROR(2, "substring", "cannot be less than zero")},
        // split by offset and by part
        {"L(X'abcdef':split(3)), L(X'abcdef':split(3, 1)), L(X'abcdef':split(10))",
         "[ab] [cdef], [ab] [def], [abcdef] nil"},
        {"L(X'abcdef':split(0)), L(X'abcdef':split(1, 7)), L(X'abcdef':split(7))",
         "nil [abcdef], [] nil, [abcdef] []"},
        {"L(X'abcdef':split(-2)), L(X'abcdef':split(-9)), L(X'abcdef':split(1)), L(X'':split(1))",
         "[abcd] [ef], nil [abcdef], [] [abcdef], [] []"},
        {"(function() local x = X'abcdef' return L(x:split(x:sub(3, 4))), L(x:split(X'cd')) end)()",
         "[ab] [ef], nil nil"},
        {"X'abc':split(2, -1)", ARG_ERROR(2, "split", "cannot be less than zero")},
        // splitdelim and splitright
        {"L(X'a=b=c':splitdelim('=')), L(X'a=b=c':splitright('='))", "[a] [b=c], [a=b] [c]"},
        {"L(X'a=b=c':splitdelim('=', true)), L(X'a=b=c':splitright('=', true))", "[a] [=b=c], [a=b] [=c]"},
        {"L(X'a::b::c':splitdelim('::')), L(X'a::b::c':splitright(X'::'))", "[a] [b::c], [a::b] [c]"},
        {"L(X'aaa':splitright('aa')), L(X'aaa':splitright('aa', true)), L(X'=':splitdelim('='))",
         "[a] [], [a] [aa], [] []"},
        {"select('#', X'abc':splitdelim('=')), select('#', X'abc':splitright('xy')), L(X'':splitdelim('='))",
         "0, 0, "},
        {"X'abc':splitdelim('')", ARG_ERROR(1, "splitdelim", "delimiter cannot be empty")},
        {"X'abc':splitright('')", ARG_ERROR(1, "splitright", "delimiter cannot be empty")},
        // tonumber
        {"X'ff':tonumber(16), select('#', X'12x':tonumber(10)), X'-12':tonumber(), X'+7':tonumber()",
         "255, 0, -12, 7"},
        {"X'FFFFFFFF':tonumber(16), select('#', X'2147483648':tonumber()), select('#', X'':tonumber(16))",
         "4294967295, 0, 0"},
        {"X'12':tonumber(8)", ARG_ERROR(1, "tonumber", "only decimal and hexadecimal conversion is supported")},
        {"xstring.tonumber(X'zz', 2)", ARG_ERROR(2, "tonumber", "only decimal and hexadecimal conversion is supported")},
        {"xstring.tonumber('12')", ARG_ERROR(1, "tonumber", "xstring expected, got string")},
        // bit, nibbles, bytes and integers
        {"xstring.bit('\\1', 1), xstring.bit('\\1', -1), xstring.bit('\\128', 8), xstring.bit('\\128', -1)",
         "true, false, true, true"},
        {"xstring.bit('\\1', 1, 2), xstring.bit(X'\\0\\2', 2, 2)", "nil, true"},
        {"xstring.bit('\\1', 9)", ARG_ERROR(2, "bit", "index is out of bounds")},
        {"xstring.bit('\\1', 0)", ARG_ERROR(2, "bit", "index cannot be zero")},
        {"xstring.bit('\\1', -9)", ARG_ERROR(2, "bit", "reverse index is out of bounds")},
        {"xstring.u16be('\\1\\2'), xstring.u16le('\\1\\2'), xstring.u16be('\\1\\2', 2), xstring.u16le('\\1\\2', 2)",
         "258, 513, nil, nil"},
        {"xstring.u32be('\\1\\2\\3\\4'), xstring.u32le(X'\\1\\2\\3\\4'), xstring.u32be('\\255\\255\\255\\255')",
         "16909060, 67305985, 4294967295"},
        {"xstring.u32le('\\0\\1\\2\\3\\4', 2), xstring.u32le('\\1\\2\\3'), xstring.u16be('ab', -2)",
         "67305985, nil, 24930"},
        {"xstring.nibblel('\\171'), xstring.nibbleh('\\171'), xstring.nibblel('\\171', 2), xstring.nibbleh('a', -1)",
         "11, 10, nil, 6"},
        {"xstring.byte('abc'), xstring.byte('abc', -1), xstring.byte('abc', 2, 3)", "97, 99, 98, 99"},
        {"xstring.byte('abc', 3, 2), xstring.byte('abc', 4), xstring.byte('abc', 1, 4), xstring.byte('')",
         "nil, nil, nil, nil"},
        {"X'abc':byte(1, -1)", "97, 98, 99"},
        {"select('#', xstring.byte(string.rep('a', 2000000), 1, -1))",
         "error: [string \"CLF\"]:5: could not size stack for all results"},
        // comparisons, with Lua strings wherever text is taken
        {"xstring.match('abc', X'abc'), xstring.match('abc', 'ABC'), xstring.match('abc', 'ABC', true), "
         "xstring.match('ab', 'abc')",
         "true, false, true, false"},
        {"X'Hello':matchprefix('He'), X'Hello':matchprefix('he'), X'Hello':matchprefix('he', 1), "
         "xstring.matchprefix('He', 'Hello')",
         "true, false, true, false"},
        {"X'Hello':matchsuffix('LLO', true), X'Hello':matchsuffix('llo'), X'Hello':matchsuffix('xllo')",
         "true, true, false"},
        {"X'abcdef':matchsubstring('cd', 3), X'abcdef':matchsubstring('CD', 3, true), "
         "X'abcdef':matchsubstring('cd', 4), X'abc':matchsubstring('cd', 3), X'abc':matchsubstring('', 4)",
         "true, true, false, false, true"},
        {"X'abc':matchsubstring('a')", ARG_ERROR(2, "matchsubstring", "number expected, got no value")},
        {"xstring.isempty(''), xstring.isempty(X''), X'a':isempty(), X'':isnil(), X'abc':sub(3, 2):isnil()",
         "true, true, false, false, true"},
        {"xstring.isnil('')", ARG_ERROR(1, "isnil", "xstring expected, got string")},
        {"xstring.isblank(' \\t\\r\\n'), xstring.isblank(''), xstring.isblank(X' x ')", "true, true, false"},
        {"xstring.isword('a_1'), xstring.isword(''), xstring.isword('a-b'), xstring.isword(X'Zz9')",
         "true, false, false, true"},
        {"xstring.isascii('a\\tb~'), xstring.isascii('\\200'), xstring.isascii('\\0'), xstring.isascii('')",
         "true, false, false, true"},
        {"xstring.tohex('\\1\\171'), xstring.tohex(X'\\1\\171', true), xstring.tohex('')", "01ab, 01AB, "},
        // positions of parts
        {"(function() local x = X'abcdef' return L(x:offsetof(x:sub(2, 3))), L(x:sub(2, 3):offsetin(x)) end)()",
         "2 3, 2 3"},
        {"(function() local x = X'abcdef' return L(x:offsetof(x:sub(7, 7))), L(x:offsetof(X'bc')) end)()",
         "7 6, nil nil"},
        {"L(X'abc':offsetof(X'abc':sub(3, 2))), L(X'abc':sub(2):offsetin(X'xbc'))", "nil nil, nil nil"},
        {"X'abc':offsetin('abc')", ARG_ERROR(1, "offsetin", "xstring expected, got string")},
        {"X'hello':findbyte('l'), X'hello':findbyte('lz'), X'hello':findbyte('l', 4), X'hello':findbyte('l', 6)",
         "3, 3, 4, nil"},
        {"X'hello':findbyte('l', 7), X'hello':findbyte(''), X'hello':findbyte('z'), X'hello':findbyte('h', -5)",
         "nil, nil, nil, 1"},
        {"X'hello':find('ll'), X'hello':find('l', 4), X'hello':find(''), X'hello':find('l', 7)", "3, 4, nil, nil"},
        {"select('#', X'hello':find('lx')), X'hello':find(X'lo', -2)", "0, 4"},
        // truncated, suffix, trims: x itself where nothing changes
        {"(function() local x = X'abc' return v(x:truncated(2)), rawequal(x:truncated(3), x), v(x:truncated(0)) end)()",
         "[ab], true, []"},
        {"(function() local x = X'abc' return v(x:suffix(2)), rawequal(x:suffix(9), x), v(x:suffix(0)) end)()",
         "[bc], true, []"},
        {"X'abc':truncated(-1)", ARG_ERROR(1, "truncated", "cannot be less than zero")},
        {"v(X'  a b \\t':trim(), X'  a b ':trimleading(), X'  a b ':trimtrailing(), X'   ':trim())",
         "[a b], [a b ], [  a b], []"},
        {"(function() local x = X'ab' return rawequal(x:trim(), x) end)()", "true"},
        // metamethods, constructor
        {"#X'abc', tostring(X'a\\0b') == 'a\\0b', #X'', v(X(12)), v(X(X'ab'))", "3, true, 0, [12], [ab]"},
        {"xstring.new({})", ARG_ERROR(1, "new", "string or xstring expected, got table")},
        {"X'abc':sub()", ARG_ERROR(1, "sub", "number expected, got no value")},

        // pattern methods
        {"L(X'xyzabc':luafind('abc')), L(X'xyzabc':luafind('^abc')), L(X'xyzabc':luafind('^xyz', 2))",
         "4 6, nil nil, nil nil"},
        {"L(X'xyzabc':luafind('^xyz')), L(X'abc':luafind('b*')), L(X'abc':luafind('c', 5)), L(X'abc':luafind('[a'))",
         "1 3, 1 0, nil nil, nil nil"},
        {"L(X'abcabc':luafind('abc', -3)), L(X'abcabc':luafind('b', 0)), L(X'abc':luafind(X'%a+', 2))",
         "4 6, nil nil, 2 3"},
        {"X'abc':luafind('')", ARG_ERROR(1, "luafind", "pattern cannot be empty")},
        {"X'abc':luamatch('')", ARG_ERROR(1, "luamatch", "pattern cannot be empty")},
        {"xstring.luagmatch(X'abc', '')", ARG_ERROR(2, "luagmatch", "pattern cannot be empty")},
        {"L(X'10-20':luamatch('(%d+)-(%d+)')), L(X'ab':luamatch('()b')), L(X'12ab':luamatch('%a+'))",
         "[10] [20], 2, [ab]"},
        {"L(X'abc':luamatch('z')), L(X'abc':luamatch('a', 5)), L(X'a1b2':luamatch('()(%d)', 3))", "nil, nil, 4 [2]"},
        {"L(X'ab':luamatch('(a(b')), L(X'key=val':luamatch('(%w+)=(%w*)', 1)), L(X'a':luamatch('(()'))",
         "nil nil, [key] [val], nil 1"},
        {"g(X'baa':luagmatch('a*'))", "[] [aa]"},
        {"g(X'ab cd':luagmatch('%a+')), g(X'a1b2':luagmatch('(%a)(%d)')), g(X'a1b2':luagmatch('()%d'))",
         "[ab] [cd], [a]|[1] [b]|[2], 2 4"},
        {"g(X'ab cd':luagmatch('%a+', 2)), g(X'ab cd':luagmatch('%a+', 6)), g(X'ab':luagmatch('%a', 9))",
         "[b] [cd], , "},
        {"X'ab':luagmatch(X'a')", ARG_ERROR(1, "luagmatch", "string expected, got xstring")},
        // where this language departs from stock Lua's
        {"L(X'xgy':luafind('%g')), L(X'a\\0b':luafind('%z')), L(X'a\\0b':luafind('[%z]')), L(X'a\\0b':luafind('%Z+', 2))",
         "2 2, 2 2, 2 2, 3 3"},
        {"L(X'abc':luafind('x*', 4)), L(X'ab':luafind('$')), L(X'':luafind('a*')), L(X'ab':luamatch('()$'))",
         "nil nil, nil nil, nil nil, nil"},
        {"g(X'ab':luagmatch('a*')), g(X'aaa':luagmatch('^a')), g(X'a^a':luagmatch('a^'))", "[a] [], [a], [a^]"},
        {"g(X'ab':luagmatch('()')), g(X'':luagmatch('a*'))", "1 2, "},
        // a malformed pattern matches nothing
        {"L(X'a':luafind('%')), L(X'a)':luafind('%a)')), L(X'a)':luafind(')')), L(X'a':luamatch('%1')), L(X'a':luamatch('%bx'))",
         "nil nil, nil nil, 2 2, nil, nil"},
        {"L(X'aaa':luafind(string.rep('(', 33))), g(X'a':luagmatch('%f')), g(X'a':luagmatch('[a'))", "nil nil, , "},
    });
}

// Views of message bytes, views derived from them and iterators over them are refused once the
// message has ended; views of Lua strings stay usable, and an iterator keeps its subject alive.
TEST(Xstring, MessageViewsAreRefusedAfterTheirMessage) {
    luatest::Recorder rec;
    bool ok = false;
    // The objects are kept in globals to outlast the call that makes them. The text in own is
    // joined at run time, so no constant of the script holds it, and once own is nil the iterator
    // oit is what still refers to it.
    std::string kept = luatest::compile_kept(
        "function keep() _G.m = t.message() _G.word = m:luamatch('(%a+)') _G.it = m:luagmatch('%a+') "
        "_G.own = xstring.new(string.rep('ab', 50) .. 'end') _G.oit = own:luagmatch('e(n)d') _G.own = nil "
        "return tostring(word), tostring(it()), tostring(m:sub(-5)), #m end "
        "function use_view() return m:sub(2) end "
        "function use_word() return tostring(word) end "
        "function use_it() return tostring(it()) end "
        "function use_text() return xstring.isblank(m) end "
        "function use_own() t.collect() return tostring(oit()), select('#', oit()) end",
        &rec, &ok, components);
    ASSERT_TRUE(ok) << (rec.errors.empty() ? "" : rec.errors.back());
    LuaScript w("CLF", components, 4096, false);
    ASSERT_TRUE(w.load_kept(kept.data(), kept.size()));
    ASSERT_TRUE(w.begin_message(nullptr, nullptr));
    // The first step of the iterator is taken here, so the next call to it has to give the second
    // word.
    EXPECT_EQ(luatest::call_text(w, "keep"), "message, message, bytes, 13");
    // The iterator keeps its place between calls as long as the message is open.
    EXPECT_EQ(luatest::call_text(w, "use_it"), "bytes");
    w.end_message();
    // With a new message open, a refusal can only come from the views belonging to the earlier
    // one.
    ASSERT_TRUE(w.begin_message(nullptr, nullptr));
    const std::string stale = "xstring object used after its message ended";
    // The same refusal is worded by the way the view is reached: a colon call names the bad self,
    // tostring goes through a metamethod that has no name and shows '?', and a plain library call
    // such as isblank names argument 1.
    EXPECT_EQ(luatest::call_text(w, "use_view"), "error: calling 'sub' on bad self (" + stale + ")");
    EXPECT_EQ(luatest::call_text(w, "use_word"), "error: bad argument #1 to '?' (" + stale + ")");
    EXPECT_THAT(luatest::call_text(w, "use_it"), testing::HasSubstr(stale));
    EXPECT_EQ(luatest::call_text(w, "use_text"), "error: bad argument #1 to 'isblank' (" + stale + ")");
    // The view of a Lua string does not depend on the message. The pattern e(n)d gives its capture
    // n once, and the finished iterator then returns no values at all, hence the 0.
    EXPECT_EQ(luatest::call_text(w, "use_own"), "n, 0");
    w.end_message();
    // outside any message a message view is never valid
    EXPECT_EQ(xeval("pcall(xstring.sub, t.message(), 1)"),
              "false, bad argument #1 to '?' (" + stale + ")");
}

// ---- Comparison with stock Lua ----

// A Lua literal for any bytes.
std::string lua_literal(const std::string &s) {
    std::string out = "\"";
    // A backslash, three digits and the terminating zero need 5 bytes.
    char buf[8];
    // The unsigned type matters twice: isalnum is undefined for negative values other than EOF,
    // and byte 0xe9 has to be printed as 233.
    for (unsigned char c : s) {
        if (isalnum(c) || c == ' ') {
            out += static_cast<char>(c);
        } else {
            // The three digits are padded with zeros because Lua reads up to three after the
            // backslash. Byte 1 followed by the character 2 becomes \0012, whereas \12 would be
            // read as the single byte 12.
            snprintf(buf, sizeof buf, "\\%03u", c);
            out += buf;
        }
    }
    return out + "\"";
}

// One random case. init is the start position handed to the Lua functions: it counts from 1, and
// may be negative or lie past the end of the subject.
struct Generated {
    std::string pattern;
    std::string subject;
    long init;
    bool gmatch;  // the pattern cannot match empty: compare gmatch too
};

// Draws cases from a seeded generator, so the same seed gives the same sequence. An added, removed
// or reordered draw changes the cases after it, and with them the counts checked at the end of the
// comparison test.
class PatternGenerator {
  public:
    explicit PatternGenerator(uint32_t seed) : rng(seed) {}

    // Builds the pattern first, then the subject, and the start position last because its range
    // depends on the subject's length. Whether gmatch is compared follows from what item()
    // recorded while the pattern was built.
    Generated next() {
        Generated g;
        captures_open = 0;
        // The capture bookkeeping belongs to one pattern. Numbers left from the previous one would
        // let item() write a back reference to a capture that this pattern does not have.
        closed.clear();
        opened = 0;
        mandatory = false;
        bool anchored = pick(8) == 0;
        if (anchored) g.pattern += '^';
        int items = 1 + pick(4);
        for (int i = 0; i < items; ++i) g.pattern += item(0);
        while (captures_open > 0) {
            g.pattern += ')';
            --captures_open;
        }
        // The final '$' consumes nothing, so it has no effect on mandatory.
        if (pick(8) == 0) g.pattern += '$';
        g.subject = subject();
        long n = static_cast<long>(g.subject.size());
        // An anchored pattern starts at 1. Otherwise, for a subject of 5 bytes, case 1 gives -5 to
        // -1, case 2 gives 6 or 7, and the default gives 1 to 6. Zero is not drawn, because stock
        // Lua takes it as 1 while the expression table expects luafind with 0 to find nothing.
        switch (anchored ? 0 : pick(6)) {
            case 0: g.init = 1; break;
            // The test for an empty subject keeps pick from being called with 0.
            case 1: g.init = n > 0 ? -(1 + pick(static_cast<int>(n))) : 1; break;
            case 2: g.init = n + 1 + pick(2); break;
            default: g.init = 1 + pick(static_cast<int>(n) + 1); break;
        }
        // gmatch is left out where the two languages differ. Stock Lua's gmatch does not treat a
        // leading '^' as an anchor, and it also yields an empty match at the very end: '()' over
        // 'ab' gives 1 2 3 there, but 1 2 in the expression table.
        g.gmatch = mandatory && !anchored;
        return g;
    }

  private:
    std::mt19937 rng;
    int captures_open = 0;
    // Captures opened so far in this pattern, which is also the number of the latest one, since
    // Lua numbers captures by their opening parenthesis.
    int opened = 0;
    std::vector<int> closed;  // numbers of the captures closed so far
    // Set once the pattern holds an item that has to consume at least one byte. Captures take no
    // quantifier, so such an item counts even inside one.
    bool mandatory = false;

    // Gives 0 to n - 1, and n has to be positive because of the modulo. mt19937 output is fixed by
    // the C++ standard while the library distributions are not, so plain modulo keeps the cases
    // the same across standard libraries.
    int pick(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }

    // Returns a piece that matches exactly one byte, so the caller may put a quantifier after it.
    // Half the draws are literals, and a quarter each are classes and sets.
    std::string single() {
        // %g is absent because the expression table has it match the letter g alone, while in
        // stock Lua it stands for printable characters.
        static const char *const classes[] = {"%a", "%d", "%s", "%w", "%p", "%l", "%u", "%x", "%c",
                                              "%A", "%D", "%S", "%W", "%P", "%X", "."};
        // Several sets place a special character where it is literal: ']' right after the opening
        // bracket, '-' just before the closing one, and ']' after '%'.
        static const char *const sets[] = {"[ab]", "[^a]", "[a-c]", "[%d.]", "[^%s%d]", "[]a]", "[%a_-]",
                                           "[\xe9\x01]", "[%]]", "[x-]"};
        // Repeated letters raise the odds of a match with the subjects, which draw from much the
        // same bytes. In C a hex escape swallows all the hex digits after it, so nothing like an
        // 'a' may directly follow \xe9.
        static const char literals[] = "aabbc1 .-(x\xe9";
        switch (pick(4)) {
            case 0: return classes[pick(sizeof classes / sizeof *classes)];
            case 1: return sets[pick(sizeof sets / sizeof *sets)];
            default: {
                // The - 1 leaves out the terminating zero of the array, which strchr below would
                // otherwise report as found.
                char c = literals[pick(sizeof literals - 1)];
                // Magic characters are escaped, so '.' becomes "%." and stands for itself. An
                // unescaped '(' would open a capture that the bookkeeping does not know of.
                if (strchr("^$*+?.([%-])", c) != nullptr) return std::string("%") + c;
                return std::string(1, c);
            }
        }
    }

    // Returns one piece of a pattern and updates the capture state. Of 20 kinds, 0 and 1 open a
    // capture, 2 is a position capture, 3 a back reference, 4 a balanced match and 5 a frontier.
    // The others, and the capture and back reference kinds when their conditions fail, end in a
    // single-byte piece with or without a quantifier. The depth test allows two nested levels, and
    // a pattern has at most four captures.
    std::string item(int depth) {
        int kind = pick(20);
        if (kind < 2 && depth < 2 && opened < 4) {
            std::string s = "(";
            // The number is taken before the inner items are drawn, because they may open captures
            // of their own: in "((a))" the outer one is 1 and the inner one 2, although the inner
            // one closes first.
            int number = ++opened;
            ++captures_open;
            int inner = 1 + pick(3);
            for (int i = 0; i < inner; ++i) s += item(depth + 1);
            s += ')';
            --captures_open;
            // Recorded only after the inner items, since stock Lua raises an error for a back
            // reference to a capture that is still open, as in "(a%1)".
            closed.push_back(number);
            return s;
        }
        if (kind == 2 && opened < 4) {
            ++opened;
            // A position capture takes a number like the others and is complete at once, so a
            // later back reference may name it.
            closed.push_back(opened);
            return "()";
        }
        // A back reference does not set mandatory, because the captured text may be empty.
        if (kind == 3 && !closed.empty()) return "%" + std::to_string(closed[pick(static_cast<int>(closed.size()))]);
        if (kind == 4) {
            // A balanced match consumes at least its opening and closing characters.
            mandatory = true;
            return pick(2) ? "%b()" : "%bab";
        }
        // A frontier tests the place between two bytes and consumes nothing, so mandatory stays as
        // it is.
        if (kind == 5) return pick(2) ? "%f[%w]" : "%f[%s]";
        std::string s = single();
        // '*', '-' and '?' accept zero bytes, so only '+' and the bare piece, drawn two times in
        // six, set mandatory.
        switch (pick(6)) {
            case 0: return s + "*";
            case 1: mandatory = true; return s + "+";
            case 2: return s + "-";
            case 3: return s + "?";
            default: mandatory = true; return s;
        }
    }

    // Gives 0 to 15 bytes. They include a non-ASCII byte and now and then a zero byte, which would
    // cut the text short if it were handled as a C string.
    std::string subject() {
        static const char bytes[] = "aaabbc1 2.-(x)\xe9\t";
        int n = pick(16);
        std::string s;
        for (int i = 0; i < n; ++i) {
            // The zero byte has its own draw because the - 1 below leaves out the array's
            // terminator.
            if (pick(40) == 0) {
                s += '\0';
            } else {
                s += bytes[pick(sizeof bytes - 1)];
            }
        }
        return s;
    }
};

// Runs over the cases in either Lua with the given find, match and gmatch; one line per case, "skip"
// for a case whose first match is the empty match at the very end, which this matcher never tries.
const char driver[] = R"(
local function render(...)
  local r = table.pack(...)
  for i = 1, r.n do
    local x = r[i]
    if type(x) == 'number' then r[i] = string.format('%d', x)
    elseif x == nil then r[i] = 'nil'
    else r[i] = string.format('%q', tostring(x)) end
  end
  return table.concat(r, ',', 1, r.n)
end
function run(cases, find, match, gmatch)
  local lines = {}
  for _, c in ipairs(cases) do
    local p, s, init, gm = c[1], c[2], c[3], c[4]
    local ok, a, b = pcall(find, s, p, init)
    if ok and a ~= nil and a == #s + 1 then
      lines[#lines + 1] = 'skip'
    else
      local line = (ok and a ~= nil) and (a .. ':' .. b) or 'nil'
      local m = table.pack(pcall(match, s, p, init))
      line = line .. ' ' .. (m[1] and render(table.unpack(m, 2, m.n)) or 'nil')
      if gm then
        local steps = {}
        local okg, err = pcall(function()
          for a1, a2, a3 in gmatch(s, p, init) do steps[#steps + 1] = render(a1, a2, a3) end
        end)
        line = line .. ' [' .. (okg and table.concat(steps, ';') or 'error') .. ']'
      end
      lines[#lines + 1] = line
    end
  end
  return table.concat(lines, '\n')
end
)";

// Needs a lua5.4 command on the path and is skipped without one. That release is also the one
// whose string.gmatch takes a start position, which the driver passes as third argument.
TEST(Xstring, PatternsAgreeWithStockLua) {
    // The shell's command -v prints a path only if it finds the program, so reading no line means
    // it is not there. The pipe is closed in either case.
    FILE *probe = popen("command -v lua5.4", "r");
    char path[256] = {0};
    bool have = probe != nullptr && fgets(path, sizeof path, probe) != nullptr;
    if (probe != nullptr) pclose(probe);
    if (!have) GTEST_SKIP() << "lua5.4 is not installed";

    PatternGenerator gen(20261227);
    std::vector<Generated> cases;
    // The cases become Lua source, so both interpreters read the same text and no separate input
    // format is needed.
    std::string table = "cases = {\n";
    for (int i = 0; i < 6000; ++i) {
        Generated g = gen.next();
        table += "{" + lua_literal(g.pattern) + "," + lua_literal(g.subject) + "," + std::to_string(g.init) + "," +
                 (g.gmatch ? "true" : "false") + "},\n";
        cases.push_back(g);
    }
    table += "}\n";

    // stock Lua
    std::string script = std::string(driver) + table + "io.write(run(cases, string.find, string.match, string.gmatch))\n";
    std::string file = testing::TempDir() + "xstring_oracle.lua";
    FILE *f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Written by length, in a file opened as binary, so the bytes reach Lua unchanged.
    fwrite(script.data(), 1, script.size(), f);
    // Closing flushes the buffered text, which has to be in the file before the command below
    // reads it.
    fclose(f);
    FILE *pipe = popen(("lua5.4 " + file).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string stock;
    char buf[4096];
    size_t got = 0;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) stock.append(buf, got);
    // pclose waits for the command and returns its status, so an error in the script ends the test
    // here. All output has been read by then, so the command cannot be stuck on a full pipe.
    ASSERT_EQ(pclose(pipe), 0);

    // ours, through the xstring methods
    std::string ours_src = std::string(driver) + table +
                           "local X = xstring.new\n"
                           "function main() return run(cases, "
                           "function(s, p, i) return xstring.luafind(X(s), p, i) end, "
                           "function(s, p, i) return xstring.luamatch(X(s), p, i) end, "
                           "function(s, p, i) return xstring.luagmatch(X(s), p, i) end) end\n";
    LuaScript s("CLF", components, 0, false);
    luatest::Recorder rec;
    vq_bytebuf out{};
    // Only points into ours_src, which has to stay alive until compile returns.
    vq_string source{ours_src.data(), ours_src.size()};
    ASSERT_TRUE(s.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out))
        << (rec.errors.empty() ? "" : rec.errors.back());
    vq_buffer_release(&out);
    std::string ours = luatest::call_text(s, "main");

    // Splitting at line breaks is sound because the subjects contain no newline, which %q would
    // write as a real line break inside a case.
    std::vector<std::string> stock_lines, our_lines;
    std::string line;
    for (std::istringstream in(stock); std::getline(in, line);) stock_lines.push_back(line);
    for (std::istringstream in(ours); std::getline(in, line);) our_lines.push_back(line);
    // Both counts have to hold before the loop, which uses one index for the cases and the two
    // lists of lines.
    ASSERT_EQ(stock_lines.size(), cases.size());
    ASSERT_EQ(our_lines.size(), cases.size());
    size_t compared = 0, matched = 0, iterated = 0, mismatches = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        // The stock line decides what is skipped: there the first match is the empty one at
        // position #s + 1, which this matcher does not try, so its own line differs by design.
        if (stock_lines[i] == "skip") continue;
        ++compared;
        // A line starts with "nil " when find gave nothing or raised an error, and with start and
        // end, such as "4:6", when it matched.
        if (stock_lines[i].rfind("nil ", 0) != 0) ++matched;
        if (cases[i].gmatch) ++iterated;
        // The increment is reached only for lines that differ. All of them are counted, but just
        // the first 20 are printed, to keep the report readable.
        if (our_lines[i] != stock_lines[i] && ++mismatches <= 20)
            ADD_FAILURE() << "pattern " << lua_literal(cases[i].pattern) << " subject "
                          << lua_literal(cases[i].subject) << " init " << cases[i].init << "\n  stock: "
                          << stock_lines[i] << "\n  ours:  " << our_lines[i];
    }
    EXPECT_EQ(mismatches, 0u);
    // the table exercises matches, misses and iteration alike
    EXPECT_GT(compared, 5000u);
    // These lower bounds fail if a change to the generator leaves too few cases of a kind, which
    // zero mismatches alone would not reveal.
    EXPECT_GT(matched, 1200u);
    EXPECT_GT(compared - matched, 1200u);
    EXPECT_GT(iterated, 3000u);
}

}  // namespace
