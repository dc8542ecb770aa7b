/*
 * Checks the xstream Lua library by running short Lua sources and comparing the text of their
 * results with literals. A table of expressions covers the methods and their error messages, a
 * longer script then parses a small mail message by lines and chunks, and a last test holds a
 * stream past the end of its message and expects its use to be refused. The table relies on the
 * prelude's helpers S and L, and its error texts on the number of lines in the prelude.
 */
#include "lua/lua_xstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua/lua_regex.h"
#include "lua/lua_xstring.h"
#include "tests/lua/lua_test_support.h"

namespace {

// The null pointer ends the list, so a new component goes before it. lua_regex is needed by the
// scan_regex cases, which compile their patterns with regex.compile, and lua_xstring because a
// stream is built over an xstring.
const LuaComponent *const components[] = {&lua_xstring, &lua_regex, &lua_xstream, &luatest::test_library, nullptr};

// S makes a stream over a view of the text; L renders all results of a call (views as [text]) joined
// with ' '.
const char prelude[] =
    "local function S(text, throwing) return xstream.new(xstring.new(text), throwing) end\n"
    "local function one(x) if type(x) == 'userdata' then return '[' .. tostring(x) .. ']' end return tostring(x) end\n"
    "local function L(...) local r = table.pack(...) for i = 1, r.n do r[i] = one(r[i]) end "
    "return table.concat(r, ' ', 1, r.n) end\n";

// The 4 is the line of the tested expression: the prelude fills three lines, so a line added to it
// changes this number. The parts are joined as adjacent literals, so msg has to be a string
// literal.
#define ERROR(msg) "error: [string \"CLF\"]:4: " msg
// In the colon form n does not count the receiver: S('ab'):scan_class('digit', 'nope') reports #2
// for 'nope'.
#define ARG_ERROR(n, fn, msg) ERROR("bad argument #" #n " to '" fn "' (" msg ")")

// want holds all results of expr as one text joined with ', ', so the results 24930, nil and true
// are written "24930, nil, true".
struct Case {
    const char *expr;
    const char *want;
};

// A mismatch is reported with its expression and the loop goes on, so one run shows all the
// failing rows.
void expect_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(luatest::eval(c.expr, components, prelude), c.want) << c.expr;
}

// The calls in a row share one stream and run from left to right, so a value depends on the calls
// before it. For 'ab', u16be gives 97 * 256 + 98 = 24930, the next u16be finds nothing left and
// gives nil, and done is true. A true second argument to S turns such a nil or false into an
// error, while byte on an exhausted stream raises one even without it.
TEST(LuaXstream, EdgeCasesAndMessages) {
    // Lua cuts a call in the middle of a list to one result, so calls with several results are
    // wrapped in L. Setting a position returns the old one: on 'abcdef', position(3) gives 1,
    // position(-1) gives 3 and lands on the f, and position(0) gives 6 and returns to 1. A failed
    // move leaves the cursor alone unless a true flag asks for clamping: on 'abc' at 3, discard(2)
    // is false and stays at 3, while discard(2, true) is also false but ends at 4.
    expect_cases({
        // integers, bytes and exhaustion
        {"(function() local s = S('ab') return s:u16be(), s:u16be(), s:done() end)()", "24930, nil, true"},
        {"(function() local s = S('ab') s:u16be() return s:byte() end)()", ERROR("stream exhausted")},
        {"(function() local s = S('ab', true) s:byte() return s:u16le() end)()", ERROR("stream exhausted")},
        {"(function() local s = S('\\1\\2\\3\\4\\5') return s:u32le(), s:byte(), s:u32be() end)()", "67305985, 5, nil"},
        {"(function() local s = S('\\1\\2\\3\\4') return s:u16le(), s:u16be() end)()", "513, 772"},
        // classes
        {"(function() local s = S('ab12') return L(s:scan_class('digit')), tostring(s) end)()", "[ab], 12"},
        {"(function() local s = S('12ab') return L(s:scan_class('digit', false)), tostring(s) end)()", "[12], ab"},
        {"(function() local s = S('ab12') return L(s:scan_class('digit', true)), L(s:scan_class('space', 'punct')) end)()",
         "[ab], nil"},
        {"(function() local s = S('a1-') return L(s:scan_class('digit', 'punct', false)), tostring(s) end)()",
         "[], a1-"},
        {"S('ab'):scan_class()", ARG_ERROR(1, "scan_class", "char class name expected")},
        {"S('ab'):scan_class(true)", ARG_ERROR(1, "scan_class", "char class name expected")},
        {"S('ab'):scan_class('digit', 'nope')", ARG_ERROR(2, "scan_class", "unrecognized char class")},
        // lines
        {"(function() local s = S('a\\r\\nb') return L(s:scan_line()), L(s:scan_line()), L(s:scan_line()) end)()",
         "[a], [b], nil"},
        {"(function() local s = S('one\\ntwo\\n') s:discard(6) return L(s:rewind_line()), s:position(), "
         "L(s:rewind_line()), L(s:scan_line()), L(s:scan_line()), L(s:rewind_line()) end)()",
         "[tw], 5, [], [two], nil, nil"},
        {"(function() local s = S('ab\\ncd') s:discard(1) return L(s:rewind_line()), s:position() end)()", "[a], 1"},
        // position, remaining, rewind, discard, chunk
        {"(function() local s = S('abcdef') return s:position(3), s:position(), s:remaining(), s:remaining(4), "
         "s:remaining(5), s:position(-1), tostring(s), s:position(0), s:position() end)()",
         "1, 3, 4, true, false, 3, f, 6, 1"},
        {"S('abc', true):position(5)", ARG_ERROR(1, "position", "offset is out of bounds")},
        {"(function() local s = S('abcdef') s:discard(4) s:rewind(2) local a = s:position() s:rewind(9) "
         "local b = s:position() s:rewind(9, true) return a, b, s:position() end)()",
         "3, 3, 1"},
        {"(function() local s = S('abc', true) s:discard(1) return s:rewind(2) end)()",
         ERROR("rewinding to before start of stream")},
        {"(function() local s = S('abc') return s:discard(2), s:discard(2), s:position(), s:discard(2, true), "
         "s:position(), s:done() end)()",
         "true, false, 3, false, 4, true"},
        {"(function() local s = S('abc', true) s:discard(2) return s:discard(2) end)()", ERROR("stream exhausted")},
        {"(function() local s = S('abcdef') return L(s:chunk(2)), L(s:chunk(9)), L(s:chunk(9, true)), L(s:chunk(0)) end)()",
         "[ab], nil, [cdef], []"},
        {"(function() local s = S('abc', true) return s:chunk(4) end)()", ERROR("stream exhausted")},
        {"S('abc'):rewind(-1)", ARG_ERROR(1, "rewind", "cannot be less than zero")},
        {"S('abc'):discard(-1)", ARG_ERROR(1, "discard", "cannot be less than zero")},
        {"S('abc'):chunk(-1)", ARG_ERROR(1, "chunk", "cannot be less than zero")},
        // fork, reset, throwing, metamethods
        {"(function() local s = S('abc') s:byte() local f = s:fork() f:byte() return s:position(), f:position(), "
         "#s, #f, tostring(f) end)()",
         "2, 3, 2, 1, c"},
        {"(function() local s = S('abc') s:discard(2) s:reset() return s:position(), s:throwing(), s:throwing(true), "
         "s:throwing() end)()",
         "1, false, false, true"},
        // numbers, whitespace, delimiters
        {"(function() local s = S('  42 0x1F 017 x') return s:skip_whitespace(), L(s:scan_number()), "
         "s:skip_whitespace(), L(s:scan_number()), s:skip_whitespace(), L(s:scan_number()), s:skip_whitespace(), "
         "L(s:scan_number()), s:skip_whitespace() end)()",
         "true, 42 [42] 10, true, 31 [0x1F] 16, true, 15 [017] 8, true, nil, false"},
        {"(function() local s = S('key=value;rest') return L(s:scan_delimiter('=;')), s:byte(), "
         "L(s:scan_delimiter(';')), L(s:scan_delimiter('#')), tostring(s) end)()",
         "[key], 61, [value], nil, ;rest"},
        {"S('abc'):scan_delimiter('')", ARG_ERROR(1, "scan_delimiter", "delimiter set cannot be empty")},
        // patterns from the cursor: positions count from it
        {"(function() local s = S('xx key=val rest') s:discard(2) return L(s:scan_pattern('(%w+)=(%w+)')), "
         "tostring(s) end)()",
         "[ ] [key] [val],  rest"},
        {"(function() local s = S('ab12cd') s:discard(1) return L(s:scan_pattern('()%d+')), L(s:scan_pattern('%d')), "
         "L(s:scan_pattern('^c')), L(s:scan_pattern('^d')) end)()",
         "[b] 2, nil, [] [c], [] [d]"},
        {"S('abc'):scan_pattern('')", ARG_ERROR(1, "scan_pattern", "pattern cannot be empty")},
        {"L(S('abc'):scan_pattern('[a'))", "nil"},
        // regular expressions: from the cursor, or seeing what lies before it
        {"(function() local s = S('ab12cd34') s:discard(1) local r = regex.compile('(\\\\d)(\\\\d)(x)?') "
         "return L(s:scan_regex(r)), L(s:scan_regex(r)), L(s:scan_regex(r)) end)()",
         "[b] [12] [1] [2], [cd] [34] [3] [4], nil"},
        {"(function() local s = S('ab') s:discard(1) local r = regex.compile('(?<=a)b') "
         "return L(s:fork():scan_regex(r)), L(s:scan_regex(r, true)) end)()",
         "nil, [] [b]"},
        {"(function() local s = S('ab') s:discard(1) return L(s:scan_regex(regex.compile('^b'))), "
         "L(s:fork():scan_regex(regex.compile('^b'), true)) end)()",
         "[] [b], nil"},
        {"S('ab'):scan_regex('x')", ARG_ERROR(1, "scan_regex", "regex expected, got string")},
        {"xstream.new('text')", ARG_ERROR(1, "new", "xstring expected, got string")},
        {"S(''):done(), #S(''), L(S(''):scan_line()), L(S(''):rewind_line()), L(xstream.new(xstring.new('abc'):sub(3, 2)):chunk(0))",
         "true, 0, nil, nil, []"},
    });
}

TEST(LuaXstream, ReadsAMessageInChunksAndLines) {
    // The body is ten digits plus CRLF, 12 bytes, which must agree with both the Content-Length
    // text and the chunk(12) in the script. The second line starts with a tab, so it continues the
    // Received header.
    const std::string message =
        "Received: from mx.example.org\r\n\tby mail.example.net; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
        "Subject: hello\r\n"
        "Content-Length: 12\r\n"
        "\r\n"
        "0123456789\r\n"
        "trailer";
    // The loop ends on a nil line as well as on an empty one, so input without a blank line cannot
    // keep it running. A line without a name and colon at its start, such as the one starting with
    // a tab, is recorded as '+'. chunk(99, true) then takes the 7 bytes that are left.
    const std::string src =
        "function parse(text) local s = xstream.new(xstring.new(text)) local out = {} "
        "while true do local line = s:scan_line() if line == nil or #line == 0 then break end "
        "local name = line:luamatch('^([%w-]+):') out[#out + 1] = name and tostring(name) or '+' end "
        "local body = s:chunk(12) out[#out + 1] = tostring(body) out[#out + 1] = tostring(s:chunk(99, true)) "
        "out[#out + 1] = tostring(s:done()) return table.concat(out, '|') end";
    luatest::Recorder rec;
    LuaScript script("CLF", components, 0, false);
    vq_bytebuf out{};
    // This is a pointer and a length into src, so src has to outlive the compile call.
    vq_string source{src.data(), src.size()};
    ASSERT_TRUE(script.compile(&source, &luatest::run_hooks, nullptr, &rec, &out));
    // Nothing here reads the buffer, so it is released as soon as compile has returned.
    vq_buffer_release(&out);
    luatest::CallSpec spec;
    spec.function = "parse";
    spec.rec = &rec;
    // Pushes the arguments and returns how many there are. The explicit length keeps the whole
    // text whatever bytes it holds, and lua_pushlstring copies it into a Lua string.
    spec.push = [&](lua_State *L) {
        lua_pushlstring(L, message.data(), message.size());
        return 1;
    };
    ASSERT_EQ(luatest::call_global(script, spec), LUA_SCRIPT_OK);
    EXPECT_EQ(spec.results, "Received|+|Subject|Content-Length|0123456789\r\n|trailer|true");
}

TEST(LuaXstream, StreamsOverMessageBytesAreRefusedAfterTheMessage) {
    luatest::Recorder rec;
    bool ok = false;
    // The stream and its chunk are stored in globals so that later calls, made after the message
    // has ended, can still reach them.
    std::string kept = luatest::compile_kept(
        "function keep() _G.s = xstream.new(t.message()) _G.w = s:chunk(7) return tostring(s), tostring(w) end "
        "function again() return s:remaining() end "
        "function view() return tostring(w) end",
        &rec, &ok, components);
    ASSERT_TRUE(ok) << (rec.errors.empty() ? "" : rec.errors.back());
    LuaScript w("CLF", components, 4096, false);
    ASSERT_TRUE(w.load_kept(kept.data(), kept.size()));
    ASSERT_TRUE(w.begin_message(nullptr, nullptr));
    // chunk(7) takes "message" and leaves the cursor before the space, which is why the rest
    // starts with one.
    EXPECT_EQ(luatest::call_text(w, "keep"), " bytes, message");
    w.end_message();
    // A second message is opened first, so the refusals below show that the objects are bound to
    // the message they came from and not merely to some message being open.
    ASSERT_TRUE(w.begin_message(nullptr, nullptr));
    EXPECT_EQ(luatest::call_text(w, "again"),
              "error: calling 'remaining' on bad self (xstream object used after its message ended)");
    // The chunk is refused as an xstring and not as a stream: it carries its own tie to the ended
    // message.
    EXPECT_THAT(luatest::call_text(w, "view"), testing::HasSubstr("xstring object used after its message ended"));
    w.end_message();
}

}  // namespace
