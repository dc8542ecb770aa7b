// The guarded string and table functions of script states against the stock Lua 5.4 library:
// the same results and errors on a generated table of patterns and subjects, and the budget stop
// where the stock functions would run unbounded.
#include "lua/lua_guarded.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lua/lua_script.h"
#include "tests/lua/lua_test_support.h"

namespace {

// Renders every result of one library call, or its error, the same way in both states.
const char kProbe[] = R"lua(
local function render(ok, ...)
  local out = {ok and 'ok' or 'error'}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    out[#out + 1] = type(v) == 'string' and string.format('%q', v) or tostring(v)
  end
  local text = table.concat(out, ' ')
  local hex = {}
  for i = 1, #text do hex[i] = string.format('%02x', string.byte(text, i)) end
  return table.concat(hex)
end
local function collect(s, p)
  local out = {}
  for a, b, c in string.gmatch(s, p) do out[#out + 1] = tostring(a) .. '|' .. tostring(b) .. '|' .. tostring(c) end
  return table.concat(out, ',')
end
local repl = {a = 'A', ['1'] = false, b = 7}
function probe(kind, s, p, init)
  if kind == 'find' then return render(pcall(string.find, s, p, init))
  elseif kind == 'plain' then return render(pcall(string.find, s, p, init, true))
  elseif kind == 'match' then return render(pcall(string.match, s, p, init))
  elseif kind == 'gmatch' then return render(pcall(collect, s, p))
  elseif kind == 'gsub' then return render(pcall(string.gsub, s, p, '<%0|%1>'))
  elseif kind == 'gsubn' then return render(pcall(string.gsub, s, p, '%%', init))
  elseif kind == 'gsubf' then return render(pcall(string.gsub, s, p, function(a, b) return b and a .. b or a:upper() end))
  elseif kind == 'gsubt' then return render(pcall(string.gsub, s, p, repl))
  end
end
)lua";

// Calls probe in the stock state with four arguments and one result. The result is hex text, so a
// NUL in a match cannot cut it short when it is read as a C string.
std::string probe_stock(lua_State *L, const char *kind, const std::string &s, const std::string &p, int init) {
    lua_getglobal(L, "probe");
    lua_pushstring(L, kind);
    lua_pushlstring(L, s.data(), s.size());
    lua_pushlstring(L, p.data(), p.size());
    lua_pushinteger(L, init);
    // probe runs the library call under its own pcall, so a pattern error arrives as an ordinary
    // result. Getting here means that the probe itself failed.
    if (lua_pcall(L, 4, 1, 0) != LUA_OK) return std::string("probe failed: ") + lua_tostring(L, -1);
    // Copied before the pop, because the pointer belongs to the Lua string and is only good while
    // that string is on the stack.
    std::string out = lua_tostring(L, -1);
    lua_pop(L, 1);
    return out;
}

// Makes the same call through the script host. A run that does not end normally gives "code" and a
// number, which cannot equal a rendered result, so the comparison fails visibly.
std::string probe_guarded(LuaScript &script, const char *kind, const std::string &s, const std::string &p,
                          int init) {
    luatest::Recorder rec;
    luatest::CallSpec spec;
    spec.function = "probe";
    spec.rec = &rec;
    spec.push = [&](lua_State *L) {
        lua_pushstring(L, kind);
        lua_pushlstring(L, s.data(), s.size());
        lua_pushlstring(L, p.data(), p.size());
        lua_pushinteger(L, init);
        // The number of arguments pushed, which must match what probe_stock passes.
        return 4;
    };
    int code = luatest::call_global(script, spec);
    if (code != LUA_SCRIPT_OK) return "code " + std::to_string(code);
    // results are rendered by the test support as Lua values: strip its quoting of one string
    return spec.results;
}

// Holds two states side by side, one with the stock libraries and one with the guarded functions,
// and loads the same probe source into both. Any difference in the text therefore comes from the
// library functions or the host, not from the probe.
class GuardedAgainstStock : public ::testing::Test {
  protected:
    void SetUp() override {
        stock = luaL_newstate();
        luaL_openlibs(stock);
        ASSERT_EQ(luaL_dostring(stock, kProbe), LUA_OK);
        // The size leaves out the NUL that ends the literal.
        vq_string source{kProbe, sizeof kProbe - 1};
        vq_bytebuf out{};
        // The stock state has no budget, so the limit is raised well above the 4096 given to the
        // constructor; otherwise a budget stop in the probe's own rendering would look like a
        // difference in matching.
        script.set_instruction_limit(1000000);
        ASSERT_TRUE(script.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out));
        // The state that compiled the probe is the one called, so the kept bytes are not needed.
        vq_buffer_release(&out);
    }
    void TearDown() override { lua_close(stock); }

    void expect_same(const char *kind, const std::string &s, const std::string &p, int init) {
        std::string want = text_of(probe_stock(stock, kind, s, p, init));
        std::string got = text_of(probe_guarded(script, kind, s, p, init));
        EXPECT_EQ(got, want) << kind << " s=" << s << " p=" << p << " init=" << init;
    }

    // The probe's hex text, decoded; the two states name their chunks differently.
    static std::string text_of(const std::string &hex) {
        // Text that is not hex is passed through unchanged: "code 3" has an even length but
        // contains an 'o', so it stays readable in the failure message.
        if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return hex;
        std::string text;
        // Two digits make one byte, so 6f6b becomes "ok".
        for (size_t i = 0; i + 1 < hex.size(); i += 2) text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        // Errors raised in the probe's Lua code begin with the chunk name. The stock state shows
        // "..." because its chunk is named after the source, whose first line is empty. The
        // backslashes are part of the text, since %q escapes the quotes inside a string.
        for (const char *name : {"[string \\\"CLF\\\"]", "[string \\\"...\\\"]"}) {
            // The replacement contains neither name, so the repeated search ends.
            for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, strlen(name), "CHUNK");
        }
        return text;
    }

    lua_State *stock = nullptr;
    LuaScript script{"CLF", luatest::test_components, 4096, false};
    luatest::Recorder rec;
};

TEST_F(GuardedAgainstStock, EdgeCases) {
    // What init means depends on kind: a start position for find, plain and match, the maximum
    // number of replacements for gsubn, and unused by the others.
    struct Case {
        const char *kind, *s, *p;
        int init;
    };
    // Among the edges are start positions around the end of the subject: in "baa", "a*" at 4 still
    // matches the empty string, while 5 is past the end and finds nothing. '^' anchors find but is
    // an ordinary character in gmatch. For gsubt, "a1b" becomes "A17": a maps to 'A', false keeps
    // the 1, and b maps to the number 7. The malformed patterns must give the same error text in
    // both states.
    const Case cases[] = {
        {"find", "baa", "a*", 1},        {"find", "baa", "a*", 4},      {"find", "baa", "a*", 5},
        {"find", "abc", "", 4},          {"find", "abc", "x*", -1},     {"match", "abc", "()", 4},
        {"find", "a.b", ".", 1},         {"plain", "a.b", ".", 1},      {"plain", "a.b", "", 9},
        {"find", "hello", "^l", 3},      {"find", "hello", "^h", 1},    {"match", "^a", "^^a", 1},
        {"gmatch", "^a^a", "^a", 1},     {"gmatch", "ab", "a*", 1},     {"gmatch", "abc", "", 1},
        {"gsub", "abc", "", 1},          {"gsub", "abc", "b*", 1},      {"gsub", "hello world", "(o)", 1},
        {"gsubn", "abc", "%w", 2},       {"gsubt", "a1b", "%w", 1},     {"gsubf", "k=v, x=y", "(%w+)=(%w+)", 1},
        {"gsub", "abc", "^.", 1},        {"match", "x(a(b)c)y", "%b()", 1},
        {"match", "THE (quick) fox", "%f[%a]%a+", 5},                  {"match", "a\tb c", "%g+", 2},
        {"match", "zz\0", "%z", 1},      {"match", "a,b", "%p", 1},     {"match", "key = val", "(%w+)%s*=%s*(%w+)", 1},
        {"match", "aaa", "(a)%1", 1},    {"match", "abc", "(a", 1},     {"match", "abc", "a)", 1},
        {"match", "abc", "%", 1},        {"match", "abc", "[a", 1},     {"match", "abc", "%f", 1},
        {"match", "abc", "%2", 1},       {"match", "abc", "%b", 1},     {"gsub", "abc", "b", 1},
        {"find", "abc", "[%a-z]", 1},    {"find", "a]b", "[]]", 1},     {"find", "a-b", "[a-]", 2},
        {"find", "\xe9t\xe9", "%a+", 1}, {"match", "  x", "^%s*()", 1}, {"match", "ab", ".-b", 1},
        {"match", "abc", "a?b?c?d?", 1}, {"find", "abc", "$", 1},       {"find", "a$c", "$c", 1},
    };
    for (const Case &c : cases) {
        std::string s = c.s;
        // The subjects are C strings and so end at their first NUL. The one that "%z" has to match
        // is added here, making "zz" three bytes long.
        if (std::string(c.p) == "%z") s.push_back('\0');
        expect_same(c.kind, s, c.p, c.init);
    }
}

// Joins random pieces into patterns, many of them malformed, such as a lone "(". That is intended,
// as errors are compared as strictly as matches.
TEST_F(GuardedAgainstStock, GeneratedPatternsAndSubjects) {
    const char *pieces[] = {"a", "b", ".", "%a", "%d", "%s", "%w", "%g", "[ab]", "[^a]", "[%d_]", "%f[%w]",
                            "%b()", "(", ")", "()", "*", "+", "-", "?", "$", "%1", "%.", "x"};
    const char subject_bytes[] = "ab(c)1 _a.b";
    // The seed is fixed and the standard defines this generator's output, so a failure repeats on
    // the next run. The numbers are reduced with % because the library's distributions may differ
    // between platforms. Adding or removing a draw changes the cases that follow it.
    std::mt19937 rng(2024);
    const char *kinds[] = {"find", "match", "gmatch", "gsub", "gsubf"};
    for (int n = 0; n < 3000; ++n) {
        std::string p = rng() % 4 == 0 ? "^" : "";
        // One to four pieces, after a leading '^' in about one pattern of four.
        int k = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < k; ++i) p += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        std::string s;
        int len = static_cast<int>(rng() % 12);
        // The index leaves out the literal's NUL; subjects are 0 to 11 bytes long.
        for (int i = 0; i < len; ++i) s += subject_bytes[rng() % (sizeof subject_bytes - 1)];
        // Gives -1 to 3, so negative, zero and ordinary start positions all occur.
        int init = static_cast<int>(rng() % 5) - 1;
        expect_same(kinds[rng() % 5], s, p, init);
    }
}

// Backtracking that the stock matcher would run for seconds stops at the budget.
TEST(GuardedPatterns, BacktrackingStopsAtTheBudget) {
    luatest::Recorder rec;
    LuaScript script("CLF", luatest::test_components, 4096, false);
    // The subjects contain neither a 'b' nor a '-', so no pattern in f, g, h or k can match, and
    // the matcher would have to try every way of dividing the text. One function each covers find,
    // match, gmatch and gsub.
    std::string src =
        "function f() return string.find(string.rep('a', 10000), '.-.-.-b') end\n"
        "function g() return (string.rep('a', 3000)):match('(.-)-(.-)-(.-)-$') end\n"
        "function h() for w in string.gmatch(string.rep('a', 3000), '.-.-.-b') do end end\n"
        "function k() return (string.rep('a', 3000)):gsub('.-.-.-b', 'x') end\n"
        "function ok() return ('key=value'):match('(%w+)=(%w+)') end";
    vq_string source{src.data(), src.size()};
    vq_bytebuf out{};
    ASSERT_TRUE(script.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out));
    vq_buffer_release(&out);
    for (const char *fn : {"f", "g", "h", "k"}) {
        // A new recorder for each call, so the one budget report counted below belongs to this
        // function alone.
        luatest::Recorder r;
        luatest::CallSpec spec;
        spec.function = fn;
        spec.rec = &r;
        EXPECT_EQ(luatest::call_global(script, spec), LUA_SCRIPT_RUN_ERROR) << fn;
        EXPECT_EQ(r.budgets.size(), 1u) << fn;
        // A budget stop goes to its own report and must not appear as a script error as well.
        EXPECT_TRUE(r.errors.empty()) << fn;
    }
    // The same script has just been stopped four times, so this shows that a stop leaves the state
    // usable and that the next call gets a new budget.
    EXPECT_EQ(luatest::call_text(script, "ok"), "key, value");
}

// Without a budget (development mode lifts it) one search still ends, as "pattern too complex".
TEST(GuardedPatterns, OneSearchEndsWithoutABudget) {
    luatest::Recorder rec;
    // The limit of 0 and the final true select development mode, so no instruction count can end
    // this search.
    LuaScript script("CLF", luatest::test_components, 0, true);
    std::string src = "function f() return pcall(string.find, string.rep('a', 10000), '.-.-.-b') end";
    vq_string source{src.data(), src.size()};
    vq_bytebuf out{};
    ASSERT_TRUE(script.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out));
    vq_buffer_release(&out);
    // The search ends with an ordinary Lua error: the script's own pcall catches it and returns
    // false and the message, where a budget stop ends the whole call.
    EXPECT_EQ(luatest::call_text(script, "f"), "false, pattern too complex");
}

}  // namespace
