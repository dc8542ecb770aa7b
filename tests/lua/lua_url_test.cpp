// vqurl: parts, flags, path and query forms of URLs parsed on their own and found by the extractor,
// and the URLs of an HTML message read by a script against what msgdump prints for it.

#include "lua/lua_url.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_run.h"
#include "analysis/flexproc/flexproc_runtime.h"
#include "analysis/url_extract.h"
#include "lua/lua_common.h"
#include "lua/lua_message.h"
#include "tests/analysis/flexproc/flexproc_message_fixture.h"
#include "tests/lua/lua_test_support.h"

namespace {

// Records the scripts read; cleared between tests.
std::deque<std::string> g_texts;
// A deque does not move its elements when it grows at the end, so a pointer to one URL given to
// Lua stays valid while later calls add more. A vector would break those pointers when it
// reallocates.
std::deque<url_match> g_matches;
// Scratch blocks that came with the parsed or extracted URLs. This list owns them, and
// clear_records() frees them.
std::vector<url_scratch_block *> g_blocks;
// What u.urls() hands to the script. It only borrows its object array, so the test that sets it
// must keep that array alive while the script runs.
pinnix_object_sequence g_urls{};

// Call this only when no Lua state can still use a URL: it frees the blocks and drops the URLs and
// the texts they were parsed from. g_urls is left alone.
void clear_records() {
    for (url_scratch_block *b : g_blocks) url_scratch_block_free(b);
    g_blocks.clear();
    g_matches.clear();
    g_texts.clear();
}

// u.parse(text): the URL text parsed on its own.
int u_parse(lua_State *L) {
    size_t n = 0;
    const char *text = luaL_checklstring(L, 1, &n);
    // The Lua string may be collected once the call returns, so the URL is parsed from a copy that
    // lives until clear_records(). Passing the length keeps text after an embedded NUL.
    const std::string &kept = g_texts.emplace_back(text, n);
    vq_string s{kept.data(), kept.size()};
    url_match &m = g_matches.emplace_back();
    url_scratch_block *block = nullptr;
    // luaL_error does not return. This frame holds only references and plain values at this point,
    // so leaving it this way skips no destructor.
    if (!url_match_parse(&s, &m, &block)) return luaL_error(L, "parse failed");
    g_blocks.push_back(block);
    lua_vqurl.push(L, &m);
    return 1;
}

// Called by the extractor for each URL it finds. It takes the match and its scratch block through
// the context, so that both outlast the extraction, and asks to continue so that one find does not
// end the search.
uint32_t keep_found(const url_match *, const url_found_context *context, void *) {
    url_match &m = g_matches.emplace_back();
    url_scratch_block *block = nullptr;
    url_match_take(context, &m, &block);
    g_blocks.push_back(block);
    return URL_FOUND_CONTINUE;
}

// u.extract(text, html, unanchored): an array of every URL the extractor finds, nested ones included.
int u_extract(lua_State *L) {
    size_t n = 0;
    const char *text = luaL_checklstring(L, 1, &n);
    const std::string &kept = g_texts.emplace_back(text, n);
    // Earlier calls in the same script may have left URLs in g_matches, so this call's own begin
    // at this index. With 3 kept before, g_matches[3] goes into slot 1 of the returned array.
    size_t first = g_matches.size();
    // An argument left out reads as false, so u.extract(text) alone scans plain text and does not
    // ask for unanchored URLs.
    int r = url_extract(kept.data(), kept.size(), lua_toboolean(L, 2) ? URL_EXTRACT_HTML : URL_EXTRACT_TEXT,
                        4, lua_toboolean(L, 3) != 0, keep_found, nullptr);
    if (r != URL_EXTRACT_DONE) return luaL_error(L, "extract failed");
    lua_createtable(L, static_cast<int>(g_matches.size() - first), 0);
    for (size_t i = first; i < g_matches.size(); ++i) {
        lua_vqurl.push(L, &g_matches[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i - first + 1));
    }
    return 1;
}

// u.odd(): a record with path, query, port and IP flags but none of the anchors that make them count.
int u_odd(lua_State *L) {
    // The record contradicts itself on purpose: it has an IP host, a port flag and a segment count
    // of 2, but the fragment is its only anchor and no segments are filled in. Methods that
    // skipped the anchor check would report these parts or read segments that are not there. The
    // text is static, so no scratch block has to be kept.
    url_match &m = g_matches.emplace_back();
    static const char text[] = "odd";
    m.text = vq_string{text, 3};
    m.host_kind = URL_HOST_IP;
    m.host_detail.ip_kind = URL_IP_V4;
    m.host_detail.ip_flags = IP_PACKED;
    m.authority_flags = AUTHORITY_PORT | AUTHORITY_USERINFO;
    m.port_flags = PORT_OVERFLOW;
    m.path.flags = PATH_RELATIVE | PATH_RELATIVE_STACKING;
    m.path.segment_count = 2;
    m.query.flags = QUERY_NON_NORMAL;
    m.anchor_flags = ANCHOR_FRAGMENT;
    m.fragment = vq_string{text, 3};
    lua_vqurl.push(L, &m);
    return 1;
}

// u.count(f, ...): the number of results of f(...), counted where no further call needs the stack.
int u_count(lua_State *L) {
    // The function is at index 1 with its arguments above it, so all but one of the slots are
    // arguments. The call removes them all and leaves just the results, which makes the new top
    // their number: for u.count(f, x, 'a') two arguments are passed, and five results give a top
    // of 5.
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    int n = lua_gettop(L);
    // The results may have filled the stack up to its limit. They are dropped first so that there
    // is room to push the count.
    lua_settop(L, 0);
    lua_pushinteger(L, n);
    return 1;
}

// u.urls(): the URL objects of the message as a sequence.
int u_urls(lua_State *L) {
    lua_vqsequence.push(L, g_urls);
    return 1;
}

const luaL_Reg u_functions[] = {
    {"parse", u_parse}, {"extract", u_extract}, {"odd", u_odd},
    {"urls", u_urls},   {"count", u_count},     {nullptr, nullptr},
};
const LuaLibrary u_library("u", u_functions);
// The same list must be used to compile a script and to load its bytecode, as script() and
// compile() do. A null pointer ends it.
const LuaComponent *const components[] = {&u_library, nullptr};

// Sorted flag names of a URL's flags table, joined with spaces.
const char k_prelude[] =
    "local function flags(x) local t = {} for k, v in pairs(x:flags()) do "
    "  if v ~= true then error('flag ' .. k .. ' is not true') end t[#t + 1] = k end "
    "  table.sort(t) return table.concat(t, ' ') end\n";

// Tests with a single message go through script(). A test that needs several messages in one Lua
// state creates its own LuaScript and calls compile() on it. The base class supplies the message
// run that the HTML test takes its URL objects from.
class LuaUrl : public FlexprocMessageTest {
  protected:
    // The component list above names only u, so the xstring and vqurl names used by the rows
    // depend on this registration, which is done once before the first test.
    static void SetUpTestSuite() { ASSERT_TRUE(lua_register_common_components()); }

    // The array behind g_urls can be a local of the test body and already gone here, so the
    // sequence is emptied without being read.
    void TearDown() override {
        clear_records();
        g_urls = {};
        FlexprocMessageTest::TearDown();
    }

    // Runs f() with the prelude inside one message; its results or the error text.
    std::string script(const std::string &body) {
        LuaScript s("CLF", components, LUA_SCRIPT_MAX_INSTRUCTION_LIMIT, false);
        // A body that does not compile also ends up here, so "no message" in a failed comparison
        // may just mean a Lua syntax error in the row.
        if (!compile(&s, body) || !s.begin_message(nullptr, nullptr)) return "no message";
        std::string out = luatest::call_text(s, "f");
        // The results were already rendered into a std::string, so they stay usable after the
        // message and the Lua state are gone.
        s.end_message();
        return out;
    }

    // Compiles the prelude, f() and extra_source in a separate compile state and loads the
    // bytecode into s. The closing "end" of f() is on the same line as the end of body, so body
    // must not finish with a Lua line comment. The recorded error text is not passed on; the
    // caller gets only false.
    bool compile(LuaScript *s, const std::string &body) {
        luatest::Recorder rec;
        bool ok = false;
        std::string kept = luatest::compile_kept(
            std::string(k_prelude) + "function f() " + body + " end\n" + extra_source, &rec, &ok, components);
        return ok && s->load_kept(kept.data(), kept.size());
    }

    // More Lua functions to define next to f(). It has to be set before compile() is called, and
    // is empty at the start of each test because every test gets a new fixture.
    std::string extra_source;
};

// One row is one script: setup becomes the local x, and the values of expr are compared as a
// single joined string.
struct Case {
    const char *setup;  // a Lua expression giving the URL
    // Lua cuts a call in the middle of a list to one value and turns no result into nil, so a call
    // with several results is placed last, and select('#', ...) tells "no result" from nil. The
    // extra parentheses in tostring((x:port())) keep the text and drop the number that follows it.
    const char *expr;   // results of the expression list, over the URL x
    // Values are joined with ", ", so an empty string shows as nothing between two separators, as
    // in "x, y, , v". Userdata would be rendered as just its type name, which is why rows wrap
    // such results in tostring(). Errors begin with "error: ".
    const char *want;
};

// Each row: a URL and what the methods give for it.
const Case k_cases[] = {
    // every part of a full URL
    {"u.parse('http://user:pw@Example.COM:8080/a/./b/../c?x=%41&&y#frag')",
     "tostring(x), #x, tostring(x:source()), tostring(x:content()), x:depth(), x:isrecursive(), x:issplit(), "
     "x:base()",
     "http://user:pw@Example.COM:8080/a/./b/../c?x=%41&&y#frag, 56, "
     "http://user:pw@Example.COM:8080/a/./b/../c?x=%41&&y#frag, "
     "http://user:pw@Example.COM:8080/a/./b/../c?x=%41&&y#frag, 0, false, false, nil"},
    {"u.parse('http://user:pw@Example.COM:8080/a/./b/../c?x=%41&&y#frag')",
     "tostring(x:scheme()), x:ishttp(), x:hasauthority(), x:haspath(), x:hasquery(), x:hasfragment(), "
     "x:hasuserinfo(), x:hasport(), tostring(x:host()), tostring(x:host(true)), x:hostisip(), x:hostip(), "
     "tostring(x:hostname())",
     "http, true, true, true, true, true, true, true, Example.COM, Example.COM, false, nil, Example.COM"},
    {"u.parse('http://user:pw@Example.COM:8080/a/./b/../c?x=%41&&y#frag')",
     "tostring(x:userinfo()), tostring(x:username()), tostring(x:password()), tostring((x:port())), "
     "select(2, x:port()), math.type(select(2, x:port())), tostring(x:path()), tostring(x:path(true)), "
     "x:pathisrelative(), x:pathisstacked()",
     "user:pw, user, pw, 8080, 8080.0, float, /a/./b/../c, /a/c, false, true"},
    {"u.parse('http://user:pw@Example.COM:8080/a/./b/../c?x=%41&&y#frag')",
     "flags(x), x:fragment(), type(x:fragment()), tostring(x:query()), x:querykeys()",
     "ANCHOR_AUTHORITY ANCHOR_FRAGMENT ANCHOR_PATH ANCHOR_QUERY AUTHORITY_PORT AUTHORITY_USERINFO "
     "PATH_RELATIVE_SEGMENT PATH_RELATIVE_STACKING QUERY_NON_NORMAL, frag, string, x=%41&&y, x, y"},
    // path segments: raw, decoded, by index against the raw count, of the resolved path
    {"u.parse('http://h/a/./b/../c')", "x:pathsegments()", "a, ., b, .., c"},
    {"u.parse('http://h/a/./b/../c')",
     "tostring(x:pathsegment(-1)), x:pathsegment(0), tostring(x:pathsegment(1)), x:pathsegment(6), "
     "x:pathsegment(-6), tostring(x:pathsegment(2, true)), x:pathsegment(3, true), "
     "tostring(x:pathsegment(-5))",
     "c, nil, a, nil, nil, c, nil, a"},
    {"u.parse('http://h/%41%2fb//c%20d')", "x:pathsegments(true)", "A/b, c d"},
    {"u.parse('http://h/%41%2fb//c%20d')", "x:pathsegments()", "%41%2fb, c%20d"},
    {"u.parse('http://h')",
     "x:haspath(), select('#', x:path()), select('#', x:pathsegments()), x:pathsegment(1)",
     "false, 0, 0, nil"},
    {"u.parse('a/b')", "x:pathisrelative(), tostring(x:path()), x:pathsegments()", "true, a/b, a, b"},
    // the query of the edge cases
    {"u.parse('http://h/?a=1&A=2&a=%41')", "x:queryitem('a')", "1, A"},
    {"u.parse('http://h/?a=1&A=2&a=%41')", "x:queryitem('a', false)", "1, 2, A"},
    {"u.parse('http://h/?a=1&A=2&a=%41')", "x:queryitem('a', true, false)", "1, %41"},
    {"u.parse('http://h/?a=1&A=2&a=%41')", "x:queryitem('a', false, false)", "1, 2, %41"},
    {"u.parse('http://h/?a=1&A=2&a=%41')", "x:queryitem('a', nil)", "1, 2, A"},
    {"u.parse('http://h/?a=1&A=2&a=%41')", "x:queryitem('a', true, nil)", "1, %41"},
    {"u.parse('http://h/?a=1&A=2&a=%41')", "select('#', x:queryitem('b'))", "0"},
    {"u.parse('http://h/?a=1&A=2&a=%41')", "x:queryitem(xstring.new('a'))",
     "error: bad argument #1 to 'queryitem' (search key must be string)"},
    {"u.parse('http://h/?a=1&A=2&a=%41')", "x:queryitem({})",
     "error: bad argument #1 to 'queryitem' (search key must be string)"},
    {"u.parse('http://h/?a=1&A=2&a=%41')", "x:queryitem()",
     "error: bad argument #1 to 'queryitem' (search key must be string)"},
    {"u.parse('http://h/?12=x&%41%42=y&k&=v')",
     "x:queryitem(12), x:queryitem('AB'), x:queryitem('k'), x:queryitem('')", "x, y, , v"},
    {"u.parse('http://h/?12=x&%41%42=y&k&=v')", "x:queryitem('%41%42', true, false), x:querykeys()",
     "y, 12, AB, k, "},
    {"u.parse('http://h/')",
     "select('#', x:query()), select('#', x:querykeys()), select('#', x:queryitem('a'))", "0, 0, 0"},
    {"u.parse('http://h/')", "select('#', x:queryitem(1.5))", "0"},
    // a URL without a scheme: no scheme result at all, so a table constructor gets no element
    {"u.parse('www.example.com/x')",
     "#{x:scheme()}, select('#', x:scheme()), x:ishttp(), select('#', x:host())", "0, 0, false, 0"},
    {"u.parse('www.example.com/x')", "flags(x)", "ANCHOR_PATH PATH_RELATIVE SCHEME_IMPLIED"},
    {"u.parse('www.example.com/x')",
     "select('#', x:fragment()), select('#', x:port()), select('#', x:userinfo())", "0, 0, 0"},
    // userinfo without ':': a user and no password
    {"u.parse('http://user@host/')",
     "tostring(x:userinfo()), tostring(x:username()), select('#', x:password()), x:hasuserinfo(), "
     "x:hasport()",
     "user, user, 0, true, false"},
    {"u.parse('http://a@b@host/')", "tostring(x:userinfo()), tostring(x:host())", "b, host"},
    // the host as written and decoded
    {"u.parse('http://%61b.example./')",
     "tostring(x:host()), tostring(x:host(true)), tostring(x:hostname()), flags(x)",
     "%61b.example., ab.example., ab.example, ANCHOR_AUTHORITY ANCHOR_PATH HOST_ENCODED HOST_TRAILING_DOT"},
    // IP hosts
    {"u.parse('http://[::1]:8080/')",
     "x:hostisip(), tostring(x:hostip()), tostring(x:hostip(true)), x:hostname(), tostring(x:host()), "
     "flags(x)",
     "true, ::1, ::1, nil, [::1], ANCHOR_AUTHORITY ANCHOR_PATH AUTHORITY_PORT HOST_BRACKETED"},
    {"u.parse('http://3232235777/')", "x:hostisip(), tostring(x:hostip()), flags(x)",
     "true, 192.168.1.1, ANCHOR_AUTHORITY ANCHOR_PATH IP_PACKED"},
    {"u.parse('http://1.2.3.4.5/')", "x:hostisip(), x:hostip(), x:hostname()", "false, nil, nil"},
    {"u.parse('http://a.b).')", "tostring(x:hostname()), tostring(x:host()), flags(x)",
     "a.b, a.b)., ANCHOR_AUTHORITY HOST_TRAILING_DOT"},
    // ports: raw and decoded text, the number as a float
    {"u.parse('http://h:%38%30/')", "tostring((x:port())), select(2, x:port())", "%38%30, 80.0"},
    {"u.parse('http://h:%38%30/')", "tostring((x:port(true))), flags(x)",
     "80, ANCHOR_AUTHORITY ANCHOR_PATH AUTHORITY_PORT PORT_ENCODED"},
    {"u.parse('http://h:/')", "tostring((x:port())), select(2, x:port()), flags(x)",
     ", 0.0, ANCHOR_AUTHORITY ANCHOR_PATH AUTHORITY_PORT PORT_UNPARSABLE"},
    // no authority: the authority methods give nothing
    {"u.parse('mailto:x@y.z?subject=hi')",
     "select('#', x:host()), x:hostisip(), x:hostip(), x:hostname(), select('#', x:port()), "
     "select('#', x:username()), tostring(x:path()), x:queryitem('subject'), x:ishttp(), "
     "tostring(x:scheme())",
     "0, false, nil, nil, 0, 0, x@y.z, hi, false, mailto"},
    // what the extractor marks
    {"u.extract('see http://h.example/a%2541 now')[1]", "flags(x), tostring(x:source()), tostring(x:path())",
     "ANCHOR_AUTHORITY ANCHOR_PATH DOUBLE_PERCENT_ENCODING PATH_ENCODED_UNRESERVED, http://h.example/a%2541, "
     "/a%41"},
    {"u.extract('<base href=\"http://b.example/d/\"><a href=\"x/y?q=1\">t</a>', true)[1]",
     "x:issplit(), tostring(x:base()), tostring(x), tostring(x:source()), tostring(x:content()), #x, "
     "tostring(x:host()), x:flags().HTML_SPLIT_BASE, x:flags().HTML_ATTRIBUTE",
     "true, http://b.example/d/, http://b.example/d/x/y?q=1, x/y?q=1, http://b.example/d/x/y?q=1, 26, "
     "b.example, true, true"},
    {"u.extract('http://a.example/r?u=http://b.example/z')[2]",
     "x:isrecursive(), x:depth(), tostring(x), x:flags().RECURSIVE", "true, 1, http://b.example/z, true"},
    {"u.extract('http://a.example/r?u=http://b.example/z')[1]",
     "x:isrecursive(), x:depth(), x:flags().RECURSIVE", "false, 0, nil"},
    // flags of a word count only with their anchor
    {"u.odd()",
     "flags(x), x:pathisrelative(), x:pathisstacked(), x:hasport(), x:hasuserinfo(), x:hostisip(), "
     "select('#', x:pathsegments()), x:pathsegment(1), select('#', x:queryitem('a')), x:fragment()",
     "ANCHOR_FRAGMENT, false, false, false, false, false, 0, nil, 0, odd"},
    // the type check of argument 1
    {"u.parse('http://h/')", "vqurl.flags(xstring.new('x'))",
     "error: bad argument #1 to 'flags' (vqurl expected, got xstring)"},
};

TEST_F(LuaUrl, PartsFlagsAndForms) {
    for (const Case &c : k_cases) {
        EXPECT_EQ(script(std::string("local x = ") + c.setup + " return " + c.expr), c.want)
            << c.setup << ": " << c.expr;
        // The row's LuaScript was destroyed when script() returned, so no URL object is left that
        // could read the freed records.
        clear_records();
    }
}

// Beyond the stack's limit the multiple-result methods return what fitted, without an error.
TEST_F(LuaUrl, ManyResultsStopAtTheStackLimit) {
    std::string path = "http://h";
    std::string query = "http://h/?";
    // Lua's usual stack limit is one million slots, so 1.2 million segments or query items cannot
    // all be returned. A count between 900000 and 1200000 shows that the method stopped near the
    // limit, with some allowance for slots already in use.
    for (int i = 0; i < 1200000; ++i) {
        path += "/a";
        query += "a&";
    }
    std::string out = script("local p, q = u.parse('" + path + "'), u.parse('" + query +
                             "') "
                             "local n, m = u.count(p.pathsegments, p), u.count(q.queryitem, q, 'a') "
                             "return n > 900000 and n < 1200000, m > 900000 and m < 1200000, "
                             "u.count(q.querykeys, q) > 900000");
    EXPECT_EQ(out, "true, true, true");
}

// URL objects and views kept past their message are refused; the next message's are fine.
TEST_F(LuaUrl, StaleObjectsAreRefused) {
    // script() would use a new state each time; here one state has to live through two messages,
    // so that values kept in the first are still there in the second.
    LuaScript s("CLF", components, LUA_SCRIPT_MAX_INSTRUCTION_LIMIT, false);
    // keep() stores through _G, and the expected errors rely on both values still being there in
    // the second message. If they were gone, the calls would fail on a nil value with a different
    // text.
    extra_source =
        "function keep() _G.kept = u.parse('http://h/p?a=1') _G.view = kept:path() return #kept end\n"
        "function use_url() return kept:queryitem('a') end\n"
        "function use_view() return tostring(view) end\n"
        "function use_len() return #kept end\n";
    // f() is never called here. The body is only a filler to get the functions of extra_source
    // compiled.
    ASSERT_TRUE(compile(&s, "return 0"));
    ASSERT_TRUE(s.begin_message(nullptr, nullptr));
    EXPECT_EQ(luatest::call_text(s, "keep"), "14");
    EXPECT_EQ(luatest::call_text(s, "use_url"), "1");
    // g_matches is not cleared here, so the record behind the kept URL still exists. The refusals
    // below therefore come from the end of the message, not from missing memory.
    s.end_message();
    ASSERT_TRUE(s.begin_message(nullptr, nullptr));
    // The three texts differ by the way Lua reaches the check: a method call blames self, the
    // length operator has the name 'len', and tostring calls the metamethod from C, where Lua
    // knows no name and prints '?'.
    EXPECT_EQ(luatest::call_text(s, "use_url"),
              "error: calling 'queryitem' on bad self (vqurl object used after its message ended)");
    EXPECT_EQ(luatest::call_text(s, "use_len"),
              "error: bad argument #1 to 'len' (vqurl object used after its message ended)");
    EXPECT_EQ(luatest::call_text(s, "use_view"),
              "error: bad argument #1 to '?' (xstring object used after its message ended)");
    // A new keep() replaces both stale values, which shows that the refused calls did not harm the
    // state or the open message.
    EXPECT_EQ(luatest::call_text(s, "keep"), "14");
    s.end_message();
}

// ---- The URLs of an HTML message, against msgdump ----

std::string html_message() {
    // If the data file cannot be opened, the message has headers but no body. The test then stops
    // at its check for a minimum number of URLs.
    std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/tests/analysis/data/newsletter.html",
                     std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return "Subject: spring\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
           ss.str();
}

// msgdump's URL list: one "url|host|flags" line each (flags sorted), sorted.
std::vector<std::string> msgdump_urls(const std::string &file) {
    // The quotes hold a path with spaces together, and msgdump's error output is dropped so that
    // only its listing is parsed. If the command cannot be started the list stays empty.
    std::string command = std::string(TARVIK_BINARY_DIR) + "/tools/msgdump '" + file + "' 2>/dev/null";
    std::vector<std::string> lines;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return lines;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    // Strings from the position after an opening quote, unescaped; pos ends after the closing quote.
    auto string_at = [&out](size_t *pos) {
        std::string s;
        size_t i = *pos;
        for (; i < out.size() && out[i] != '"'; ++i) {
            if (out[i] == '\\' && i + 1 < out.size()) {
                char e = out[++i];
                if (e == 'u' && i + 4 < out.size()) {
                    // Four hex digits become one byte: the escape u000a gives 0x0a. Adding 4 puts
                    // i on the last digit, and the loop's own step then moves past it.
                    s += static_cast<char>(std::stoi(out.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                } else {
                    // Other escaped characters are added as they are, as JSON needs for a quote, a
                    // slash or a backslash.
                    s += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
                }
                continue;
            }
            s += out[i];
        }
        *pos = i + 1;
        return s;
    };
    size_t at = out.find("\"urls\": [");
    if (at == std::string::npos) return lines;
    // The keys are matched literally, spaces included, and searched only forward from pos. Each
    // entry must therefore list url, host and flags in this order, or a value would be taken from
    // a later entry.
    const std::string url_key = "{\"url\": \"", host_key = "\"host\": \"", flags_key = "\"flags\": [";
    for (size_t pos = out.find(url_key, at); pos != std::string::npos; pos = out.find(url_key, pos)) {
        pos += url_key.size();
        std::string url = string_at(&pos);
        pos = out.find(host_key, pos) + host_key.size();
        std::string host = string_at(&pos);
        pos = out.find(flags_key, pos) + flags_key.size();
        std::vector<std::string> flags;
        while (pos < out.size() && out[pos] != ']') {
            // Commas and spaces between the names are skipped. The increment also moves pos past
            // an opening quote, which is where string_at() has to start.
            if (out[pos++] != '"') continue;
            flags.push_back(string_at(&pos));
        }
        // The script sorts its flag names and its lines as well, so the comparison does not depend
        // on the order in which either side lists them. Duplicate lines are kept, so their number
        // must match too.
        std::sort(flags.begin(), flags.end());
        std::string line = url + "|" + host + "|";
        for (size_t i = 0; i < flags.size(); ++i) line += (i ? " " : "") + flags[i];
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Every URL object of the run, once each, over the sequences of every engine.
std::vector<pinnix_object *> url_objects(flexproc_entity_run *run) {
    std::vector<pinnix_object *> urls;
    // Engine ids are simply tried from 1 to 32, and an id that gives no sequences is skipped.
    for (uint32_t id = 1; id <= 32; ++id) {
        pinnix_object_sequence_array set{nullptr, 0};
        if (flexproc_engine_sequences(run, id, &set, nullptr) != FLEXPROC_OK) continue;
        for (uint64_t s = 0; s < set.count; ++s) {
            for (uint64_t k = 0; k < set.items[s].count; ++k) {
                pinnix_object *o = set.items[s].objects[k];
                // Objects are compared by address: one object found in several sequences is listed
                // once, while two objects with the same URL text both stay.
                if (o->kind == PINNIX_OBJECT_URL && std::find(urls.begin(), urls.end(), o) == urls.end())
                    urls.push_back(o);
            }
        }
        // The object pointers collected so far are used after the set is freed, so they depend on
        // the run staying alive, not on the set.
        flexproc_engine_sequences_free(&set);
    }
    return urls;
}

TEST_F(LuaUrl, HtmlMessageUrlsMatchMsgdump) {
    std::string text = html_message();
    std::string file = testing::TempDir() + "lua_url_newsletter.eml";
    {
        // The inner block closes the file, which writes out buffered text before msgdump opens it.
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    std::vector<std::string> want = msgdump_urls(file);
    // The file is removed before the next check, because a failed ASSERT leaves the test at once.
    std::remove(file.c_str());
    // Without a lower bound, two empty lists would compare equal and the test would prove nothing.
    ASSERT_GT(want.size(), 50u) << "msgdump listed too few URLs";

    vq_string list = flexproc_builtin_list();
    load(std::string(list.data, list.len));
    message(text);
    on(1);
    std::vector<pinnix_object *> objects = url_objects(run);
    // The sequence points into the vector's own array, so objects must not grow or go away before
    // the script has run.
    g_urls = pinnix_object_sequence{{"urls", 4}, objects.data(), objects.size()};
    // Each URL's flags also agree with the methods that test single flags.
    std::string out = script(
        "local lines = {} "
        "for o in u.urls():iterate() do local x = o:url() local f = x:flags() "
        "  if x:hasauthority() ~= (f.ANCHOR_AUTHORITY == true) or x:haspath() ~= (f.ANCHOR_PATH == true) or "
        "     x:hasquery() ~= (f.ANCHOR_QUERY == true) or x:hasfragment() ~= (f.ANCHOR_FRAGMENT == true) or "
        "     x:hasport() ~= (f.AUTHORITY_PORT == true) or x:hasuserinfo() ~= (f.AUTHORITY_USERINFO == true) "
        "or "
        "     x:isrecursive() ~= (f.RECURSIVE == true) or x:issplit() ~= (f.HTML_SPLIT_BASE == true) or "
        "     x:pathisrelative() ~= (f.PATH_RELATIVE == true) or x:pathisstacked() ~= "
        "(f.PATH_RELATIVE_STACKING == true) "
        "  then error('flag methods disagree for ' .. tostring(x)) end "
        "  lines[#lines + 1] = tostring(x:source()) .. '|' .. tostring(x:host(true) or '') .. '|' .. "
        "flags(x) end "
        "table.sort(lines) return table.concat(lines, '\\n')");
    std::string joined;
    for (size_t i = 0; i < want.size(); ++i) joined += (i ? "\n" : "") + want[i];
    EXPECT_EQ(out, joined);
}

// vqobject.url: the URL of a URL object, nil for other objects.
TEST_F(LuaUrl, ObjectUrl) {
    // g_urls still points at these arrays after the test body ends, and static storage keeps them
    // valid until TearDown() empties it. The values last between repeated runs, so both objects
    // are reset below before use.
    static pinnix_object objects[2]{};
    static pinnix_object *refs[2] = {&objects[0], &objects[1]};
    static const char text[] = "http://h.example/p";
    objects[0] = {};
    objects[0].kind = PINNIX_OBJECT_URL;
    objects[0].content = vq_string{text, sizeof text - 1};
    url_scratch_block *block = nullptr;
    ASSERT_TRUE(url_match_parse(&objects[0].content, &objects[0].data.url, &block));
    // From here clear_records() frees the block. script() does not call it, so the parsed URL
    // stays valid for the whole test.
    g_blocks.push_back(block);
    objects[1] = {};
    objects[1].kind = PINNIX_OBJECT_RAW;
    g_urls = pinnix_object_sequence{{"urls", 4}, refs, 2};
    // object() counts from 1, so object(2) is the raw one and must give nil. Equal metatables show
    // that url() returns the same Lua type as u.parse().
    EXPECT_EQ(script("local q = u.urls() return tostring(q:object(1):url():hostname()), q:object(2):url(), "
                     "getmetatable(q:object(1):url()) == getmetatable(u.parse('x'))"),
              "h.example, nil, true");
}

}  // namespace
