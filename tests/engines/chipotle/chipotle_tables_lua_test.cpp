// The cdf library and the cdftable type, run from real script states bound to a loaded table set.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engines/chipotle/chipotle_tables.h"
#include "lua/lua_ip.h"
#include "lua/lua_xstring.h"
#include "tests/lua/lua_test_support.h"

namespace {

// The array ends with nullptr. It holds the value types the prelude tells apart as well as the cdf
// library itself.
const LuaComponent *const components[] = {&lua_xstring, &lua_vqip, &lua_vqcidrv4, &lua_cdf, &luatest::test_library,
                                          nullptr};

// Covers the forms the tests rely on: entries with and without a value, quoted keys and values,
// blanks around a value, a CIDR table mixing IPv4 and IPv6, a header without a version, a table
// with no entries, and a version 2 table that the tests expect to be missing. Positions in later
// expectations follow the order here, so inserting an entry or table shifts them.
const char kTables[] =
    "/1:senders\n"
    "alice@example.org=friend\n"
    "\"bob smith\"\n"
    "spam@example.net=  \"known bad\"  \n"
    "42=number key\n"
    "/1:nets,cidr\n"
    "10.0.0.0/8=wide\n"
    "10.1.0.0/16=narrow\n"
    "192.168.1.1\n"
    "2001:db8::/32=six\n"
    "/legacy\n"
    "k=v\n"
    "/1:empty\n"
    "/2:future\n"
    "x\n";

// Renders values with their kind: x"..." for an xstring, cidr for a vqcidrv4, tbl for a cdftable.
const char kPrelude[] =
    "local function s(v)\n"
    "  local mt = type(v) == 'userdata' and getmetatable(v)\n"
    "  if mt == xstring then return 'x\"' .. tostring(v) .. '\"' end\n"
    "  if mt == vqcidrv4 then return 'cidr ' .. tostring(v) end\n"
    "  if mt == cdftable then return 'tbl ' .. v:name() end\n"
    "  return tostring(v)\n"
    "end\n"
    "function show(...)\n"
    "  local out = {}\n"
    "  for i = 1, select('#', ...) do out[i] = s((select(i, ...))) end\n"
    "  return table.concat(out, ', ')\n"
    "end\n"
    // a map as sorted 'key=value' items; string keys are marked $
    "function showmap(m)\n"
    "  local out = {}\n"
    "  for k, v in pairs(m) do out[#out + 1] = (type(k) == 'string' and '$' or '') .. s(k) .. '=' .. s(v) end\n"
    "  table.sort(out)\n"
    "  return table.concat(out, ' ')\n"
    "end\n"
    "function walk(it)\n"
    "  local out = {}\n"
    "  for a, b, c in it do out[#out + 1] = show(a, b, c) end\n"
    "  return table.concat(out, ' | ')\n"
    "end\n"
    "function list(t)\n"
    "  local out = {}\n"
    "  for i = 1, #t do out[i] = s(t[i]) end\n"
    "  return #t .. ': ' .. table.concat(out, ', ')\n"
    "end\n";

// Owns one imported table set per test and at most one script bound to it. Tests normally go
// through eval, which builds a new script for each expression, so no Lua state carries over from
// one case to the next.
class CdfLua : public ::testing::Test {
  protected:
    void SetUp() override {
        // The array's size includes the terminating NUL, so one is subtracted to keep it out of
        // the imported text.
        tables = chipotle_import_cdf(vq_string{kTables, sizeof kTables - 1}, nullptr, nullptr);
        ASSERT_NE(tables, nullptr);
    }
    void TearDown() override {
        // The script holds a pointer to the bound set, so it is destroyed before the set is freed.
        // Resetting an already empty pointer does nothing, which lets tests reset the script
        // themselves.
        script.reset();
        chipotle_tables_free(tables);
    }

    // A script bound to the given set runs the prelude and body (top-level code sees the set too).
    void run(const std::string &body, const chipotle_tables *bound) {
        script = std::make_unique<LuaScript>("CLF", components, LUA_SCRIPT_MAX_INSTRUCTION_LIMIT, false);
        // Binding comes before compile because compile also runs the top-level code, which may
        // already ask for tables.
        ASSERT_TRUE(chipotle_cdf_bind(script->state, bound));
        luatest::Recorder rec;
        std::string src = kPrelude + body;
        vq_string source{src.data(), src.size()};
        vq_bytebuf out{};
        bool ok = script->compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out);
        // The buffer is released before the assertion, as a failed ASSERT returns at once and
        // would skip it. That return leaves only this helper, not the test that called it.
        vq_buffer_release(&out);
        ASSERT_TRUE(ok) << (rec.errors.empty() ? "" : rec.errors.back());
    }
    void run(const std::string &body) { run(body, tables); }

    // The results of `return <expr>` in a function of the bound script; errors without their position.
    std::string eval(const std::string &expr) {
        run("function f() return " + expr + "\nend\n");
        std::string out = luatest::call_text(*script, "f");
        // An error such as 'error: [string "CLF"]:31: bad argument' becomes 'error: bad argument'.
        // The search starts after the prefix, so the first ': ' found is the one behind the line
        // number. Expected texts then don't change when the prelude grows or shrinks.
        const std::string at = "error: [string \"CLF\"]:";
        if (out.compare(0, at.size(), at) == 0) {
            size_t end = out.find(": ", at.size());
            if (end != std::string::npos) out = "error: " + out.substr(end + 2);
        }
        return out;
    }

    // Set in SetUp and freed in TearDown. A test that imports another set must free that one
    // itself.
    chipotle_tables *tables = nullptr;
    std::unique_ptr<LuaScript> script;
};

TEST_F(CdfLua, CheckAnyKeyOfATable) {
    struct Case {
        const char *expr;
        const char *expected;
    } cases[] = {
        {"cdf.check('senders', 'nobody', 'alice@example.org')", "true"},
        {"cdf.check('senders', 'nobody', nil, {})", "false"},
        {"cdf.check('senders')", "false"},
        {"cdf.check('senders', 42)", "true"},  // a number counts as its text
        {"cdf.check('senders', xstring.new('bob smith'))", "true"},
        {"cdf.check(xstring.new('senders'), 'bob smith')", "true"},
        {"cdf.check('Senders', 'bob smith')", "false"},  // names are exact
        {"cdf.check('missing', 'alice@example.org')", "false"},
        {"cdf.check('future', 'x')", "false"},
        {"cdf.check('nets', '10.200.1.1', vqip.parse('192.168.1.1'))", "true"},
        {"cdf.check('nets', '192.168.1.2', 'junk', 10)", "false"},
        {"cdf.check({}, 'x')", "error: bad argument #1 to 'check' (string or xstring expected, got table)"},
    };
    // The call is the last argument of show, so all its results are rendered, not just the first.
    // Streaming the expression names the failing case.
    for (const Case &c : cases) EXPECT_EQ(eval(std::string("show(") + c.expr + ")"), c.expected) << c.expr;
}

// Keys are tried in argument order and the first hit ends the search: 'x' misses, alice gives
// friend, and bob is not reported. An entry without a value gives true. On a miss the library
// function returns a single nil, but the method returns two. The returned key is the table's
// entry, so an address comes back as the block that covers it.
TEST_F(CdfLua, LookupGivesValueAndKey) {
    struct Case {
        const char *expr;
        const char *expected;
    } cases[] = {
        {"cdf.lookup('senders', 'x', 'alice@example.org', 'bob smith')", "x\"friend\", x\"alice@example.org\""},
        {"cdf.lookup('senders', 'bob smith')", "true, x\"bob smith\""},
        {"cdf.lookup('senders', 'spam@example.net')", "x\"known bad\", x\"spam@example.net\""},
        {"cdf.lookup('senders', 'nobody')", "nil"},
        {"cdf.lookup('missing', 'alice@example.org')", "nil"},
        // longest prefix wins; an IPv4 key comes back as a block
        {"cdf.lookup('nets', '10.1.2.3')", "x\"narrow\", cidr 10.1/16"},
        {"cdf.lookup('nets', '10.2.0.1')", "x\"wide\", cidr 10/8"},
        {"cdf.lookup('nets', vqip.parse('10.1.255.255'))", "x\"narrow\", cidr 10.1/16"},
        {"cdf.lookup('nets', xstring.new('192.168.1.1'))", "true, cidr 192.168.1.1/32"},
        {"cdf.lookup('nets', '2001:db8:1::5')", "x\"six\", x\"2001:db8::/32\""},
        {"cdf.lookup('nets', vqip.parse('2001:db8::1'))", "x\"six\", x\"2001:db8::/32\""},
        {"cdf.lookup('nets', '11.0.0.1', '10.0.0.0/8', 'junk')", "nil"},
        {"cdf.table('nets'):lookup('9.9.9.9', '10.9.9.9')", "x\"wide\", cidr 10/8"},
        {"cdf.table('nets'):lookup('9.9.9.9')", "nil, nil"},
        {"cdf.table('senders'):lookup()", "nil, nil"},
        {"cdf.table('legacy'):lookup('k')", "x\"v\", x\"k\""},
    };
    for (const Case &c : cases) EXPECT_EQ(eval(std::string("show(") + c.expr + ")"), c.expected) << c.expr;
}

TEST_F(CdfLua, TableObjects) {
    // The length operator gives the number of entries, here the four lines under senders.
    EXPECT_EQ(eval("show(cdf.table('senders'):name(), cdf.table('senders'):version(), cdf.table('senders'):isnull(), "
                   "#cdf.table('senders'))"),
              "senders, 1, false, 4");
    // A header without a version reports 0. A table that exists but has no entries is not the null
    // table, so isnull is what tells the two apart.
    EXPECT_EQ(eval("show(cdf.table('legacy'):version(), #cdf.table('empty'), cdf.table('empty'):isnull())"),
              "0, 0, false");
    // a missing table: the null table, or nil on request
    EXPECT_EQ(eval("show(cdf.table('nope'):isnull(), #cdf.table('nope'), cdf.table('nope'):name(), "
                   "cdf.table('nope'):version(), cdf.table('nope'):check('x'), cdf.table('nope', true), "
                   "cdf.table('nope', false):isnull())"),
              "true, 0, , 0, false, nil, true");
    // The null table answers each of these methods with an empty result, so a script can chain
    // calls without testing for nil first.
    EXPECT_EQ(eval("show(cdf.table('nope'):lookup('x'))"), "nil, nil");
    EXPECT_EQ(eval("show(cdf.table('nope'):index(1))"), "nil, nil");
    // The three results are '', '0: ' and '', which show joins with ', ' to give ', 0: , '.
    EXPECT_EQ(eval("show(walk(cdf.table('nope'):iterate()), list(cdf.table('nope'):keys()), "
                   "showmap(cdf.table('nope'):lookup_keys({x = 1})))"),
              ", 0: , ");
    // The global cdftable is the metatable of the objects and also holds their methods, so a
    // method can be called as a plain function with the object as first argument.
    EXPECT_EQ(eval("show(getmetatable(cdf.table('senders')) == cdftable, cdftable.name(cdf.table('nets')))"),
              "true, nets");
    // Called this way, the first argument can be a value of another type, so the method has to
    // check it and raise an argument error.
    EXPECT_EQ(eval("cdftable.name(xstring.new('senders'))"),
              "error: bad argument #1 to 'name' (cdftable expected, got xstring)");
    EXPECT_EQ(eval("cdftable.check(nil, 'x')"), "error: bad argument #1 to 'check' (cdftable expected, got nil)");
}

TEST_F(CdfLua, LookupKeys) {
    struct Case {
        const char *expr;
        const char *expected;
    } cases[] = {
        // keys of the argument are looked up, never its values; results are keyed by Lua strings
        {"cdf.table('senders'):lookup_keys({['alice@example.org'] = 'x', ['bob smith'] = false, nobody = 1, "
         "[xstring.new('spam@example.net')] = 0, [42] = 'num', [1] = 'alice@example.org'})",
         "$alice@example.org=x\"friend\" $bob smith=true $spam@example.net=x\"known bad\""},
        {"cdf.table('senders'):lookup_keys({})", ""},
        {"cdf.table('senders'):lookup_keys(nil)", ""},
        {"cdf.table('senders'):lookup_keys()", ""},
        {"cdf.table('nets'):lookup_keys({['10.1.9.9'] = 1, ['10.7.0.1'] = 1, ['8.8.8.8'] = 1, "
         "[vqip.parse('192.168.1.1')] = 1})",
         "$10.0.0.0/8=x\"wide\" $10.1.0.0/16=x\"narrow\""},
    };
    // Table traversal has no fixed order in Lua, so showmap sorts its items to make the text
    // comparable.
    for (const Case &c : cases) EXPECT_EQ(eval(std::string("showmap(") + c.expr + ")"), c.expected) << c.expr;
    // With a dot call the object is argument 1, so the term table is reported as argument 2.
    EXPECT_EQ(eval("cdftable.lookup_keys(cdf.table('senders'), 'alice@example.org')"),
              "error: bad argument #2 to 'lookup_keys' (table expected, got string)");
    // Surplus arguments are counted rather than tested for a value, so even an explicit nil is
    // refused, as the method call below shows.
    EXPECT_EQ(eval("cdftable.lookup_keys(cdf.table('senders'), {}, {})"),
              "error: bad argument #3 to 'lookup_keys' (only one lookup term allowed)");
    // as a method call Lua counts the arguments after the object
    EXPECT_EQ(eval("cdf.table('senders'):lookup_keys({}, nil)"),
              "error: bad argument #2 to 'lookup_keys' (only one lookup term allowed)");
}

// Positions start at 1 and negative ones count from the end: with four entries, -1 is the fourth
// and -4 the first. Position 0, 5 and -5 fall outside and give two nils. Passing true as second
// argument returns nil instead of true for an entry without a value, so the caller can tell it
// from one that has a value.
TEST_F(CdfLua, IndexByPosition) {
    struct Case {
        const char *expr;
        const char *expected;
    } cases[] = {
        {"t:index(1)", "x\"friend\", x\"alice@example.org\""},
        {"t:index(2)", "true, x\"bob smith\""},
        {"t:index(2, true)", "nil, x\"bob smith\""},
        {"t:index(1, true)", "x\"friend\", x\"alice@example.org\""},
        {"t:index(-1)", "x\"number key\", x\"42\""},
        {"t:index(-4)", "x\"friend\", x\"alice@example.org\""},
        {"t:index(0)", "nil, nil"},
        {"t:index(5)", "nil, nil"},
        {"t:index(-5)", "nil, nil"},
        {"n:index(3)", "true, cidr 192.168.1.1/32"},
        {"n:index(-1)", "x\"six\", x\"2001:db8::/32\""},
    };
    // The wrapper function gives the short names t and n to the two tables, so the cases stay
    // readable.
    for (const Case &c : cases)
        EXPECT_EQ(eval(std::string("(function(t, n) return show(") + c.expr +
                       ") end)(cdf.table('senders'), cdf.table('nets'))"),
                  c.expected)
            << c.expr;
}

// The iterator yields key, value and position, the reverse of the value and key order of index.
// The key has to come first because a Lua for loop stops when the first result is nil, and the
// value is nil for entries without one. The argument is the starting position, counted as in
// index; one outside the table yields nothing.
TEST_F(CdfLua, IterateEntries) {
    struct Case {
        const char *expr;
        const char *expected;
    } cases[] = {
        {"t:iterate()",
         "x\"alice@example.org\", x\"friend\", 1 | x\"bob smith\", nil, 2 | x\"spam@example.net\", x\"known bad\", 3 | "
         "x\"42\", x\"number key\", 4"},
        {"t:iterate(3)", "x\"spam@example.net\", x\"known bad\", 3 | x\"42\", x\"number key\", 4"},
        {"t:iterate(-1)", "x\"42\", x\"number key\", 4"},
        {"t:iterate(-4)", "x\"alice@example.org\", x\"friend\", 1 | x\"bob smith\", nil, 2 | x\"spam@example.net\", "
                          "x\"known bad\", 3 | x\"42\", x\"number key\", 4"},
        {"t:iterate(0)", ""},
        {"t:iterate(5)", ""},
        {"t:iterate(-5)", ""},
        // CIDR keys are xstrings here
        {"n:iterate(2)", "x\"10.1.0.0/16\", x\"narrow\", 2 | x\"192.168.1.1\", nil, 3 | x\"2001:db8::/32\", x\"six\", 4"},
        {"cdf.table('empty'):iterate()", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eval(std::string("(function(t, n) return walk(") + c.expr +
                       ") end)(cdf.table('senders'), cdf.table('nets'))"),
                  c.expected)
            << c.expr;
}

// Both lists follow the order of the entries, so the same index in keys and values belongs to one
// entry. Values uses true where an entry has none, as a nil would leave a hole and make the list's
// length unreliable. Here IPv4 keys are vqcidrv4 objects, unlike those from iterate.
TEST_F(CdfLua, KeysAndValues) {
    EXPECT_EQ(eval("list(cdf.table('senders'):keys())"),
              "4: x\"alice@example.org\", x\"bob smith\", x\"spam@example.net\", x\"42\"");
    EXPECT_EQ(eval("list(cdf.table('senders'):values())"), "4: x\"friend\", true, x\"known bad\", x\"number key\"");
    EXPECT_EQ(eval("list(cdf.table('nets'):keys())"),
              "4: cidr 10/8, cidr 10.1/16, cidr 192.168.1.1/32, x\"2001:db8::/32\"");
    EXPECT_EQ(eval("list(cdf.table('nets'):values())"), "4: x\"wide\", x\"narrow\", true, x\"six\"");
    EXPECT_EQ(eval("list(cdf.table('empty'):keys())"), "0: ");
}

// The iterator yields a table and its position; the third nil comes from walk, which always shows
// three values. The version 2 table takes no position, so the count ends at 4. The pattern may
// match anywhere in a name unless anchored, as 'et.' does within nets.
TEST_F(CdfLua, TableIterateInAcceptedOrder) {
    struct Case {
        const char *expr;
        const char *expected;
    } cases[] = {
        {"cdf.table_iterate()", "tbl senders, 1, nil | tbl nets, 2, nil | tbl legacy, 3, nil | tbl empty, 4, nil"},
        {"cdf.table_iterate(nil)", "tbl senders, 1, nil | tbl nets, 2, nil | tbl legacy, 3, nil | tbl empty, 4, nil"},
        // positions count every table, matched or not
        {"cdf.table_iterate('^[el]')", "tbl legacy, 3, nil | tbl empty, 4, nil"},
        {"cdf.table_iterate('s$')", "tbl senders, 1, nil | tbl nets, 2, nil"},
        {"cdf.table_iterate(xstring.new('et.'))", "tbl nets, 2, nil"},
        {"cdf.table_iterate('future')", ""},
        {"cdf.table_iterate('[')", ""},  // a malformed pattern matches nothing
    };
    for (const Case &c : cases) EXPECT_EQ(eval(std::string("walk(") + c.expr + ")"), c.expected) << c.expr;
    // A pattern of the wrong type raises an error, while a malformed one just ends the iteration.
    EXPECT_EQ(eval("cdf.table_iterate({})"),
              "error: bad argument #1 to 'table_iterate' (string or xstring expected, got table)");
}

// A replacing table is yielded last, where the owned list put it.
TEST_F(CdfLua, ReplacedTablesIterateLast) {
    // Table t is read first, then u, then t again with a new value. The second t replaces the
    // first, leaving u at position 1 and t at position 2.
    const char text[] = "/t\na=old\n/u\n/1:t\na=new\n";
    chipotle_tables *other = chipotle_import_cdf(vq_string{text, sizeof text - 1}, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    run("function f() return walk(cdf.table_iterate()), show(cdf.lookup('t', 'a')) end\n", other);
    EXPECT_EQ(luatest::call_text(*script, "f"), "tbl u, 1, nil | tbl t, 2, nil, x\"new\", x\"a\"");
    // This set is local to the test, so the script bound to it must go before the set is freed,
    // not later in TearDown.
    script.reset();
    chipotle_tables_free(other);
}

// Three states have to behave alike: bound to null, never bound, and unbound after use. In each,
// check gives false, lookup nil, table the null table or nil on request, and both iterations yield
// nothing.
TEST_F(CdfLua, NoBoundSetMeansEveryNameIsMissing) {
    const char *body =
        "function f() return show(cdf.check('senders', 'alice@example.org'), cdf.lookup('senders', 'bob smith'), "
        "cdf.table('senders'):isnull(), cdf.table('senders', true), walk(cdf.table_iterate()), "
        "walk(cdf.table_iterate('s'))) end\n";
    // Six results are joined here. The lookup is not the last argument, so Lua keeps only its
    // first value, and the two empty walks leave the trailing ', , '.
    const char *expected = "false, nil, true, nil, , ";
    run(body, nullptr);
    EXPECT_EQ(luatest::call_text(*script, "f"), expected);
    // never bound at all
    script = std::make_unique<LuaScript>("CLF", components, LUA_SCRIPT_MAX_INSTRUCTION_LIMIT, false);
    EXPECT_EQ(chipotle_cdf_bound(script->state), nullptr);
    luatest::Recorder rec;
    std::string src = std::string(kPrelude) + body;
    vq_string source{src.data(), src.size()};
    vq_bytebuf out{};
    ASSERT_TRUE(script->compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out));
    vq_buffer_release(&out);
    EXPECT_EQ(luatest::call_text(*script, "f"), expected);
    // bound, then unbound again
    ASSERT_TRUE(chipotle_cdf_bind(script->state, tables));
    EXPECT_EQ(chipotle_cdf_bound(script->state), tables);
    // The same compiled function now finds alice, so the bound set is read at each call and not
    // fixed when the script is compiled.
    EXPECT_EQ(luatest::call_text(*script, "f").substr(0, 4), "true");
    ASSERT_TRUE(chipotle_cdf_bind(script->state, nullptr));
    EXPECT_EQ(luatest::call_text(*script, "f"), expected);
    // Binding null tables succeeds and clears the set, but a null state is refused.
    EXPECT_FALSE(chipotle_cdf_bind(nullptr, tables));
}

// A worker runs kept bytecode; objects made at start-up stay usable in every message.
TEST_F(CdfLua, WorkerKeepsTableObjectsAcrossMessages) {
    luatest::Recorder rec;
    bool ok = false;
    // The two locals are filled by top-level code and captured by f, so they must outlive the
    // message in which they are used. index returns two values, of which first keeps only
    // 'friend'.
    std::string kept = luatest::compile_kept(std::string(kPrelude) +
                                                 "local senders = cdf.table('senders')\n"
                                                 "local first = senders:index(1)\n"
                                                 "function f(k) local v, key = senders:lookup(k) return show(v, key, first, #senders) end\n",
                                             &rec, &ok, components);
    ASSERT_TRUE(ok) << (rec.errors.empty() ? "" : rec.errors.back());
    LuaScript worker("CLF", components, 4096, false);
    // The set must be bound before the bytecode is loaded. Loading runs the top-level code, and
    // without a set senders would be the null table for the worker's whole life.
    ASSERT_TRUE(chipotle_cdf_bind(worker.state, tables));
    ASSERT_TRUE(worker.load_kept(kept.data(), kept.size()));
    // Two messages run in one worker, so the second shows that ending the first left the kept
    // objects intact.
    for (const char *key : {"alice@example.org", "bob smith"}) {
        ASSERT_TRUE(worker.begin_message(nullptr, nullptr));
        luatest::CallSpec spec;
        spec.function = "f";
        spec.rec = &rec;
        // The callback pushes the arguments for f and returns how many it pushed.
        spec.push = [key](lua_State *L) {
            lua_pushstring(L, key);
            return 1;
        };
        EXPECT_EQ(luatest::call_global(worker, spec), LUA_SCRIPT_OK);
        // For 'bob smith' this gives true, x"bob smith", x"friend", 4. The last two come from the
        // kept objects and are the same in both messages.
        EXPECT_EQ(spec.results, std::string(key[0] == 'a' ? "x\"friend\"" : "true") + ", x\"" + key +
                                    "\", x\"friend\", 4");
        worker.end_message();
    }
}

// Large tables load and answer every key from a script.
TEST_F(CdfLua, HundredThousandEntries) {
    constexpr int n = 100000;
    std::string text = "/1:big\n";
    for (int i = 0; i < n; ++i) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    text += "/1:bignet,cidr\n";
    // The index is spread over the last three octets, so no two addresses are equal. The last one,
    // 99999, is 1 * 65536 + 134 * 256 + 159 and becomes 10.1.134.159.
    for (int i = 0; i < n; ++i)
        text += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                std::to_string(i & 255) + "=" + std::to_string(i) + "\n";
    chipotle_tables *big = chipotle_import_cdf(vq_string{text.data(), text.size()}, nullptr, nullptr);
    ASSERT_NE(big, nullptr);
    const ChipotleDataTable *hash = chipotle_tables_find(big, vq_string{"big", 3});
    const ChipotleDataTable *cidr = chipotle_tables_find(big, vq_string{"bignet", 6});
    ASSERT_NE(hash, nullptr);
    ASSERT_NE(cidr, nullptr);
    // All keys are distinct, so the counts must equal n; a smaller one would mean that entries
    // were dropped or merged.
    EXPECT_EQ(hash->entries.count, static_cast<size_t>(n));
    EXPECT_EQ(cidr->entries.count, static_cast<size_t>(n));

    run("function f(n)\n"
        "  local hits, nets = 0, 0\n"
        "  for i = 0, n - 1 do\n"
        "    local v = cdf.lookup('big', 'k' .. i)\n"
        "    if v and tostring(v) == tostring(i) then hits = hits + 1 end\n"
        "    local w = cdf.lookup('bignet', '10.' .. (i >> 16) .. '.' .. ((i >> 8) & 255) .. '.' .. (i & 255))\n"
        "    if w and tostring(w) == tostring(i) then nets = nets + 1 end\n"
        "  end\n"
        "  return hits, nets, cdf.check('big', 'k' .. n), cdf.check('bignet', '10.1.134.160'), #cdf.table('big')\n"
        "end\n",
        big);
    luatest::Recorder rec;
    luatest::CallSpec spec;
    spec.function = "f";
    spec.rec = &rec;
    // The lambda needs no capture for n, as it is a compile-time constant.
    spec.push = [](lua_State *L) {
        lua_pushinteger(L, n);
        return 1;
    };
    EXPECT_EQ(luatest::call_global(*script, spec), LUA_SCRIPT_OK) << (rec.errors.empty() ? "" : rec.errors.back());
    EXPECT_EQ(spec.results, "100000, 100000, false, false, 100000");
    // The script is bound to this local set and not to the fixture's, so it is destroyed first.
    script.reset();
    chipotle_tables_free(big);
}

}  // namespace
