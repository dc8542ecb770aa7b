/*
 * Checks the layer that turns C++ types and functions into Lua globals: registration, argument
 * checks, position arithmetic, results and object lifetimes. Most tests pass a table of one-line
 * Lua expressions to the evaluator and compare the rendered results or the full error text. Tests
 * that need state between calls build a LuaScript, compile a source into it and call its functions
 * by name. The component slots, the owned record set and the registration log outlive a single
 * test, so leftovers are visible to later ones.
 */
#include "lua/lua_component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua/lua_ip.h"
#include "lua/lua_script.h"
#include "tests/lua/lua_test_support.h"

namespace {

using luatest::eval;

// One row: a Lua expression list, and its results joined by a comma and a space, or the error
// text.
struct EvalCase {
    const char *expr;
    const char *want;
};

// Uses EXPECT and adds the expression to the failure message, so a bad row does not hide the rows
// after it.
void expect_cases(const std::vector<EvalCase> &cases) {
    for (const EvalCase &c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr;
}

#define ARG_ERROR(n, fn, msg) "error: [string \"CLF\"]:1: bad argument #" #n " to '" fn "' (" msg ")"

// ---- Registration ----

TEST(LuaBinding, ObjectTypeLayout) {
    // getmetatable hands out the methods table, so a script cannot reach the real metatable
    // through it. That table is an ordinary one and may be given a metatable of its own, while
    // setmetatable refuses the object itself because it is a userdata.
    expect_cases({
        {"type(xstring), type(xstring.new), type(t.index)", "table, function, function"},
        // getmetatable answers the methods table; method calls and calls on the global both work
        {"getmetatable(xstring.new('ab')) == xstring", "true"},
        {"tostring(xstring.new('ab')), tostring(xstring.trim(xstring.new('cd')))", "ab, cd"},
        {"setmetatable(xstring.new('ab'), {})", ARG_ERROR(1, "setmetatable", "table expected, got xstring")},
        {"setmetatable(getmetatable(xstring.new('ab')), {}) == xstring", "true"},
        {"type(xstring.new('a')), tostring(t.record()):match('^vqtestrec: ') ~= nil", "userdata, true"},
    });
}

TEST(LuaBinding, RegistryMetatableCarriesNameIndexAndProtection) {
    LuaScript s("CLF", luatest::test_components, 4096, false);
    int rc = s.protect(
        [](LuaScript *, lua_State *L, void *) -> int {
            EXPECT_EQ(luaL_getmetatable(L, "vqip"), LUA_TTABLE);
            // An absolute index, because the pushes below would shift a negative one.
            int mt = lua_gettop(L);
            EXPECT_EQ(lua_getfield(L, mt, "__name"), LUA_TSTRING);
            EXPECT_STREQ(lua_tostring(L, -1), "vqip");
            lua_getglobal(L, "vqip");
            lua_getfield(L, mt, "__index");
            lua_getfield(L, mt, "__metatable");
            // From the top down the stack holds __metatable, __index and the global, so these two
            // checks prove that all three are the same table.
            EXPECT_TRUE(lua_rawequal(L, -1, -2));
            EXPECT_TRUE(lua_rawequal(L, -1, -3));
            // is() tests the type only and never raises
            vq_ip ip{};
            lua_vqip.push(L, ip);
            EXPECT_TRUE(lua_vqip.is(L, -1));
            EXPECT_FALSE(lua_xstring.is(L, -1));
            // A light userdata carries no type of its own, so it must fail the test even though it
            // points at a real vq_ip.
            lua_pushlightuserdata(L, &ip);
            EXPECT_FALSE(lua_vqip.is(L, -1));
            lua_pushinteger(L, 1);
            EXPECT_FALSE(lua_vqip.is(L, -1));
            return 0;
        },
        nullptr, nullptr, nullptr);
    // A Lua error inside the lambda would skip the checks after it; the expected 0 is the lambda's
    // own return value.
    EXPECT_EQ(rc, 0);
}

// Kept outside the components because register_in is const and receives only the Lua state.
std::vector<std::string> registration_log;

// Registers nothing in Lua and only notes its name, which makes the order of the calls visible.
class LoggingComponent : public LuaComponent {
  public:
    LoggingComponent(const char *n, const LuaComponent *const *subs) : LuaComponent(n, subs) {}
    void register_in(lua_State *) const override { registration_log.push_back(name); }
};

const LoggingComponent leaf_a("a", nullptr);
const LoggingComponent leaf_b("b", nullptr);
// Component lists carry no length; nullptr ends them.
const LuaComponent *const inner_subs[] = {&leaf_a, &leaf_b, nullptr};
const LoggingComponent inner("inner", inner_subs);
const LoggingComponent leaf_c("c", nullptr);
const LuaComponent *const outer_subs[] = {&inner, &leaf_c, nullptr};
const LoggingComponent outer("outer", outer_subs);
const LoggingComponent after("after", nullptr);

// The tree is outer with inner (a, b) and c, followed by after on the top level. A parent comes
// before its own list and a subtree is finished before the next sibling starts, so b precedes c
// and c precedes after.
TEST(LuaBinding, SubcomponentsRegisterDepthFirstAfterTheirParent) {
    registration_log.clear();
    const LuaComponent *const extra[] = {&outer, &after, nullptr};
    LuaScript s("CLF", extra, 4096, false);
    // Registration happens while the script is constructed, so the log is complete here without
    // compiling anything.
    ASSERT_NE(s.state, nullptr);
    EXPECT_EQ(registration_log, (std::vector<std::string>{"outer", "inner", "a", "b", "c", "after"}));
}

int sub_value(lua_State *L) {
    lua_pushinteger(L, 11);
    return 1;
}
const luaL_Reg sub_methods[] = {{"value", sub_value}, {nullptr, nullptr}};
// The test creates no object of this type; it only needs the methods table to appear as a global.
const LuaObject<int> sub_type("subtype", sub_methods, nullptr, LUA_OBJECT_FREE);
const LuaComponent *const lib_subs[] = {&sub_type, nullptr};
const luaL_Reg lib_functions[] = {{"value", sub_value}, {nullptr, nullptr}};
const LuaLibrary lib_with_type("withtype", lib_functions, lib_subs);

// Only the library is handed to the script, yet its type must appear too, as a global named
// subtype beside withtype and not as a field inside it.
TEST(LuaBinding, LibraryCarriesItsSubcomponent) {
    const LuaComponent *const extra[] = {&lib_with_type, nullptr};
    LuaScript s("CLF", extra, 4096, false);
    luatest::Recorder rec;
    const std::string src = "function f() return withtype.value(), subtype.value() end";
    vq_bytebuf out{};
    // source only points into src, so src has to stay alive until compile returns.
    vq_string source{src.data(), src.size()};
    ASSERT_TRUE(s.compile(&source, &luatest::run_hooks, nullptr, &rec, &out));
    // The output buffer can go at once: compile has also loaded the functions into s, which is why
    // f can still be called.
    vq_buffer_release(&out);
    EXPECT_EQ(luatest::call_text(s, "f"), "11, 11");
}

// The order of steps matters: the empty slot is checked first, then the refused calls, then the
// call that fills it. Nothing is undone at the end, so vqip stays available to script states
// created later in the process.
TEST(LuaBinding, CommonComponentRegistry) {
    EXPECT_STREQ(luabind_common_component_name(LUA_COMMON_XSTRING), "xstring");
    EXPECT_STREQ(luabind_common_component_name(LUA_COMMON_VQEMAILADDRESS), "vqemailaddress");
    EXPECT_STREQ(luabind_common_component_name(LUA_COMMON_REGEX), "regex");
    // LUA_COMMON_COUNT is one past the last slot, so this and -1 probe both ends of the range.
    EXPECT_EQ(luabind_common_component_name(LUA_COMMON_COUNT), nullptr);
    EXPECT_EQ(luabind_common_component_name(-1), nullptr);
    // Slots keep the registration order of the host.
    const char *const order[] = {"xstring",     "vqip",           "vqcidrv4", "vqenvelope",  "vqheader",
                                 "vqheaders",   "vqmimepart",     "vqentity", "vqobject",    "vqsequence",
                                 "vqobjectset", "vqfile",         "vqurl",    "vqsignature", "vqsigindex",
                                 "vqanalysis",  "vqemailaddress", "dbg",      "environment", "xstream",
                                 "regex"};
    // The loop is bounded by the enum and not by the array, so a new slot needs an entry in order
    // as well, or the loop reads past its end.
    for (int i = 0; i < LUA_COMMON_COUNT; ++i) EXPECT_STREQ(luabind_common_component_name(i), order[i]);
    // Requires that nothing has filled this slot earlier in the process.
    EXPECT_EQ(luabind_common_component(LUA_COMMON_VQIP), nullptr);
    EXPECT_FALSE(luabind_set_common_component(LUA_COMMON_XSTRING, &lua_vqip));  // wrong name
    EXPECT_FALSE(luabind_set_common_component(LUA_COMMON_COUNT, &lua_vqip));
    // Since nullptr is refused, a slot cannot be emptied through this function.
    EXPECT_FALSE(luabind_set_common_component(LUA_COMMON_VQIP, nullptr));
    ASSERT_TRUE(luabind_set_common_component(LUA_COMMON_VQIP, &lua_vqip));
    EXPECT_EQ(luabind_common_component(LUA_COMMON_VQIP), &lua_vqip);
    // Every new state now registers it without being given it.
    const LuaComponent *const extra[] = {&luatest::test_library, nullptr};
    LuaScript s("CLF", extra, 4096, false);
    luatest::Recorder rec;
    const std::string src = "function f() return type(vqip), t.ipv4(vqip.parse('10.0.0.1')) end";
    vq_bytebuf out{};
    vq_string source{src.data(), src.size()};
    ASSERT_TRUE(s.compile(&source, &luatest::run_hooks, nullptr, &rec, &out));
    vq_buffer_release(&out);
    EXPECT_EQ(luatest::call_text(s, "f"), "table, 167772161");
}

// Plain int addresses serve as keys. Adding a key that is present or removing one that is absent
// gives false, which lets a caller notice a double add or a double release.
TEST(LuaBinding, OwnedRecordSet) {
    int a = 0, b = 0;
    EXPECT_FALSE(luabind_owned_record_contains(&a));
    EXPECT_TRUE(luabind_owned_record_add(&a));
    EXPECT_FALSE(luabind_owned_record_add(&a));
    EXPECT_TRUE(luabind_owned_record_add(&b));
    EXPECT_TRUE(luabind_owned_record_contains(&a));
    EXPECT_TRUE(luabind_owned_record_remove(&a));
    EXPECT_FALSE(luabind_owned_record_remove(&a));
    EXPECT_FALSE(luabind_owned_record_contains(&a));
    EXPECT_TRUE(luabind_owned_record_contains(&b));
    // Both addresses are taken out before a and b go out of scope; a stale entry could match
    // another object placed at the same address later.
    EXPECT_TRUE(luabind_owned_record_remove(&b));
    EXPECT_FALSE(luabind_owned_record_add(nullptr));
    EXPECT_FALSE(luabind_owned_record_remove(nullptr));
}

// ---- Type errors ----

TEST(LuaBinding, TypeErrorsUseTheStockTexts) {
    // A userdata is reported by its registered type name, such as vqip. A missing argument reads
    // "no value" and an explicit nil reads "nil"; opt_text accepts the first but not the second.
    expect_cases({
        {"xstring.trim(vqip.parse('1.2.3.4'))", ARG_ERROR(1, "trim", "xstring expected, got vqip")},
        {"xstring.trim(t.record())", ARG_ERROR(1, "trim", "xstring expected, got vqtestrec")},
        {"xstring.trim('text')", ARG_ERROR(1, "trim", "xstring expected, got string")},
        {"xstring.trim()", ARG_ERROR(1, "trim", "xstring expected, got no value")},
        {"t.text({})", ARG_ERROR(1, "text", "string or xstring expected, got table")},
        {"t.text(vqip.parse('1.2.3.4'))", ARG_ERROR(1, "text", "string or xstring expected, got vqip")},
        {"t.text()", ARG_ERROR(1, "text", "string or xstring expected, got no value")},
        {"t.opt_text(nil)", ARG_ERROR(1, "opt_text", "xstring expected, got nil")},
        {"t.opt_text(true)", ARG_ERROR(1, "opt_text", "xstring expected, got boolean")},
        {"t.ipv4({})", ARG_ERROR(1, "ipv4", "string or xstring expected, got table")},
        {"t.prefix({})", ARG_ERROR(1, "prefix", "string or xstring expected, got table")},
        {"t.index(1.5)", ARG_ERROR(1, "index", "number has no integer representation")},
        {"t.index()", ARG_ERROR(1, "index", "number expected, got no value")},
    });
}

// ---- Text arguments ----

TEST(LuaBinding, TextArguments) {
    // Numbers count as text here, although xstring.trim refuses even a plain string. test_text
    // gives false where text raises. The second result of cstr tells whether a copy was made: the
    // view 'ab\0cd' is copied and then read as a C string, so it ends at the first NUL and shows
    // ab.
    expect_cases({
        {"t.text('abc'), t.text(12), t.text(1.5), t.text(xstring.new('view'))", "abc, 12, 1.5, view"},
        {"t.test_text('a'), t.test_text(7), t.test_text({}), t.test_text(nil), t.test_text(xstring.new('v'))",
         "a, 7, false, false, v"},
        {"t.opt_text(), t.opt_text('x'), t.opt_text(xstring.new('y')), t.opt_text(3)", "false, x, y, 3"},
        // the kind of the input decides the kind of the result
        {"type(t.kind('abc')), select(2, t.kind('abc'))", "string, false"},
        {"type(t.kind(xstring.new('abc'))), select(2, t.kind(xstring.new('abc')))", "userdata, true"},
        {"tostring(t.kind(xstring.new('abc')))", "abc"},
        {"t.kind(12)", "12, false"},
        // a Lua string is used in place; a view is copied with a NUL
        {"t.cstr('abc')", "abc, false"},
        {"t.cstr(xstring.new('abc'))", "abc, true"},
        {"t.cstr(xstring.new('ab\\0cd'))", "ab, true"},
        {"t.cstr(xstring.new(''))", ", true"},
    });
}

TEST(LuaBinding, AddressArguments) {
    expect_cases({
        {"t.ip_or_text(vqip.parse('10.1.2.3'))", "address, 10.1.2.3"},
        {"t.ip_or_text(vqip.parse('::1'))", "address, ::1"},
        {"t.ip_or_text('host')", "text, host"},
        {"t.ip_or_text(xstring.new('view'))", "text, view"},
        {"t.ip_or_text(42)", "text, 42"},
        {"t.ip_or_text(42, true)", "false"},
        {"t.ip_or_text({}), t.ip_or_text(nil), t.ip_or_text(t.record())", "false, false, false"},
        {"t.ipv4('10.0.0.1'), t.ipv4(vqip.parse('10.0.0.2')), t.ipv4(xstring.new('0.0.0.3'))",
         "167772161, 167772162, 3"},
        {"t.ipv4('::ffff:10.0.0.1'), t.ipv4(vqip.parse('::ffff:10.0.0.1'))", "167772161, 167772161"},
        {"t.ipv4('::1'), t.ipv4('not an address'), t.ipv4('10.0.0'), t.ipv4(vqip.parse('2001:db8::1'))",
         "false, false, false, false"},
        {"t.prefix(24), t.prefix(0), t.prefix(33), t.prefix(-1), t.prefix(2^40)",
         "24, 0, 33, 4294967295, 4294967295"},
        {"t.prefix('255.255.255.0'), t.prefix(xstring.new('255.255.0.0')), t.prefix('0.0.0.0')", "24, 16, 0"},
        {"t.prefix('255.0.255.0')", ARG_ERROR(1, "prefix", "non-contiguous bits in mask")},
        {"t.prefix('')", ARG_ERROR(1, "prefix", "empty source")},
    });
}

// ---- Positions ----

TEST(LuaBinding, IndexRules) {
    // Results are zero-based. With n = 3, position 3 gives 2 and -3 gives 3 - 3 = 0, while -4
    // would give -1 and is refused. index knows no length, so it refuses negatives.
    // math.mininteger matters because negating it overflows. test_index gives false for a bad
    // position but still raises for a wrong type. opt_index takes n, the default and then the
    // position; with n = 0 the default 1 is out of range and gives false.
    expect_cases({
        {"t.index(1), t.index(5), t.index(math.maxinteger) == math.maxinteger - 1", "0, 4, true"},
        {"t.index(0)", ARG_ERROR(1, "index", "index cannot be zero")},
        {"t.index(-1)", ARG_ERROR(1, "index", "index cannot be negative")},
        // n = 3
        {"t.index_in(1, 3), t.index_in(3, 3), t.index_in(-1, 3), t.index_in(-3, 3)", "0, 2, 2, 0"},
        {"t.index_in(4, 3)", ARG_ERROR(1, "index_in", "index is out of bounds")},
        {"t.index_in(-4, 3)", ARG_ERROR(1, "index_in", "reverse index is out of bounds")},
        {"t.index_in(0, 3)", ARG_ERROR(1, "index_in", "index cannot be zero")},
        {"t.index_in(1, 0)", ARG_ERROR(1, "index_in", "index is out of bounds")},
        {"t.index_in(math.mininteger, 3)", ARG_ERROR(1, "index_in", "reverse index is out of bounds")},
        {"t.test_index(3, 3), t.test_index(4, 3), t.test_index(-3, 3), t.test_index(-4, 3), t.test_index(0, "
         "3)",
         "2, false, 0, false, false"},
        {"t.test_index(math.mininteger, 3), t.test_index(math.maxinteger, 3)", "false, false"},
        {"t.test_index(nil, 3)", ARG_ERROR(1, "test_index", "number expected, got nil")},
        // absent gives the default, run through the same rules
        {"t.opt_index(3, 1), t.opt_index(3, -1), t.opt_index(0, 1), t.opt_index(3, 1, 2), t.opt_index(3, 1, "
         "0)",
         "0, 2, false, 1, false"},
        {"t.opt_index(3, 1, nil)", ARG_ERROR(3, "opt_index", "number expected, got nil")},
    });
}

// An offset marks a place between bytes, so n + 1 is valid: with n = 3, offset 4 gives 3, and with
// n = 0, offset 1 gives 0 where index_in(1, 0) raises.
TEST(LuaBinding, OffsetRules) {
    // clamp moves a bad offset to the nearer end instead of raising: 99 becomes 3 and -4 becomes
    // 0. The flag of clamp_flag tells whether the input was out of range, which the offset alone
    // cannot show: 4 and 5 both give 3, but only 5 sets it. Zero sets it too, though it gives 0
    // just as 1 does.
    expect_cases({
        // n = 3: an offset may be just past the end
        {"t.offset(1, 3), t.offset(4, 3), t.offset(-1, 3), t.offset(-3, 3)", "0, 3, 2, 0"},
        {"t.offset(5, 3)", ARG_ERROR(1, "offset", "offset is out of bounds")},
        {"t.offset(-4, 3)", ARG_ERROR(1, "offset", "reverse offset is out of bounds")},
        {"t.offset(0, 3)", ARG_ERROR(1, "offset", "offset cannot be zero")},
        {"t.offset(1, 0)", "0"},
        {"t.clamp(0, 3), t.clamp(1, 3), t.clamp(4, 3), t.clamp(99, 3), t.clamp(-1, 3), t.clamp(-3, 3)",
         "0, 0, 3, 3, 2, 0"},
        {"t.clamp(-4, 3), t.clamp(math.mininteger, 3), t.clamp(math.maxinteger, 3)", "0, 0, 3"},
        {"t.clamp_flag(0, 3)", "0, true"},
        {"t.clamp_flag(2, 3)", "1, false"},
        {"t.clamp_flag(4, 3)", "3, false"},
        {"t.clamp_flag(5, 3)", "3, true"},
        {"t.clamp_flag(-3, 3)", "0, false"},
        {"t.clamp_flag(-4, 3)", "0, true"},
        {"t.opt_offset(3, 1), t.opt_offset(3, 1, 4), t.opt_offset(3, 1, 5), t.opt_offset(3, 1, -3), "
         "t.opt_offset(3, 1, -4), t.opt_offset(3, 1, 0), t.opt_offset(0, 1)",
         "0, 3, false, 0, false, false, 0"},
    });
}

TEST(LuaBinding, CountRules) {
    // within takes the limit, the answer for an absent count, and the count. A count above the
    // limit gives false and leaves 777 in place, so a caller has to preset its variable. A
    // negative count raises instead of giving false. For max_count absent means math.maxinteger,
    // and 0 is an error, not a way to ask for no limit.
    expect_cases({
        {"t.count(0), t.count(7)", "0, 7"},
        {"t.count(-1)", ARG_ERROR(1, "count", "cannot be less than zero")},
        {"t.opt_count(5), t.opt_count(5, 2)", "5, 2"},
        {"t.opt_count(5, -2)", ARG_ERROR(2, "opt_count", "cannot be less than zero")},
        // within n = 3: absent gives the caller's answer and leaves the count alone
        {"t.within(3, true)", "true, 777"},
        {"t.within(3, false)", "false, 777"},
        {"t.within(3, false, 3)", "true, 3"},
        {"t.within(3, true, 4)", "false, 777"},
        {"t.within(3, true, 0)", "true, 0"},
        {"t.within(3, true, -1)", ARG_ERROR(3, "within", "cannot be less than zero")},
        {"t.max_count() == math.maxinteger, t.max_count(1), t.max_count(9)", "true, 1, 9"},
        {"t.max_count(0)", ARG_ERROR(1, "max_count", "max count must be greater than zero")},
        {"t.max_count(-5)", ARG_ERROR(1, "max_count", "max count must be greater than zero")},
    });
}

// A span must fit as a whole and is not shortened: in 'abcdef', -2 starts at offset 4 with 2 bytes
// left, so length 2 gives ef and length 3 gives false. A start just past the end is valid and
// gives empty text.
TEST(LuaBinding, ViewsByPosition) {
    // opt_span changes meaning with its argument count: one number is a length from the start, so
    // 2 gives ab, while two are a position and a length, so 2, 2 gives bc.
    expect_cases({
        {"t.tail('abc', 1), t.tail('abc', 3), t.tail('abc', 4), t.tail('abc', -1), t.tail('abc', -3)",
         "abc, c, , c, abc"},
        {"t.tail('abc', 5), t.tail('abc', -4), t.tail('abc', 0), t.tail('', 1), t.tail('', -1)",
         "false, false, false, , false"},
        {"t.span('abcdef', 2, 3), t.span('abcdef', -2, 2), t.span('abcdef', 7, 0), t.span('abc', 1, 3)",
         "bcd, ef, , abc"},
        {"t.span('abcdef', -2, 3), t.span('abc', 1, 4), t.span('abc', 5, 0), t.span('abc', 0, 1)",
         "false, false, false, false"},
        {"t.opt_tail('abc'), t.opt_tail('abc', 2), t.opt_tail('')", "abc, bc, "},
        {"t.opt_span('abc', 2), t.opt_span('abc', 2, 2), t.opt_span('abc', 4), t.opt_span('', 0)",
         "ab, bc, false, "},
        {"tostring(xstring.new('hello'):sub(2)), tostring(xstring.new('hello'):sub(6, 6))", "ello, "},
    });
}

TEST(LuaBinding, Results) {
    // A negative count of nils yields no values, as 0 does. empty_iterator must work directly in a
    // generic for and end it before the first pass.
    expect_cases({
        {"select('#', t.nils(3)), t.nils(1)", "3, nil"},
        {"select('#', t.nils(0)), select('#', t.nils(-5))", "0, 0"},
        {"(function() local n = 0 for _ in t.empty_iterator() do n = n + 1 end return n end)()", "0"},
        {"t.bools()", "nil, false, true"},
    });
}

// ---- Objects and their messages ----

TEST(LuaBinding, ViewsOfLuaStringsKeepTheirString) {
    // string.rep builds the text at run time, so no constant of the function keeps it alive. v and
    // w are globals because they have to survive from one call to the next.
    LuaScript s("CLF", luatest::test_components, 4096, false);
    luatest::Recorder rec;
    const std::string src =
        "function make() v = xstring.new(string.rep('ab', 64) .. 'end') "
        "w = v:sub(-3) end "
        "function read() t.collect() return tostring(v) == string.rep('ab', 64) .. 'end', tostring(w) end";
    vq_bytebuf out{};
    vq_string source{src.data(), src.size()};
    ASSERT_TRUE(s.compile(&source, &luatest::run_hooks, nullptr, &rec, &out));
    vq_buffer_release(&out);
    EXPECT_EQ(luatest::call_text(s, "make"), "");
    // the long string exists only through the views now; a collection must not free it
    EXPECT_EQ(luatest::call_text(s, "read"), "true, end");
}

TEST(LuaBinding, MessageBoundObjectsAreRefusedAfterTheirMessage) {
    luatest::Recorder rec;
    bool ok = false;
    // keep stores five objects in globals: rec, view and sub belong to the message, own and fixed
    // do not. The globals outlast the message, so later calls can reach all five.
    std::string kept = luatest::compile_kept(
        "function keep() _G.rec = t.record() _G.view = t.message() _G.sub = _G.view:sub(2) "
        "_G.own = xstring.new('owned' .. tostring(1)) _G.fixed = t.static() "
        "return rec:get(), tostring(view), tostring(sub) end "
        "function use_rec() return rec:get() end "
        "function use_view() return view:trim() end "
        "function use_sub() return t.text(sub) end "
        "function use_own() return tostring(own), tostring(t.kind(own:sub(2))), tostring(fixed) end",
        &rec, &ok);
    ASSERT_TRUE(ok) << (rec.errors.empty() ? "" : rec.errors.back());
    // The kept code is loaded into a second script, and the calls below run there.
    LuaScript w("CLF", luatest::test_components, 4096, false);
    ASSERT_TRUE(w.load_kept(kept.data(), kept.size()));
    ASSERT_TRUE(w.begin_message(nullptr, nullptr));
    EXPECT_EQ(luatest::call_text(w, "keep"), "borrowed record, message bytes, essage bytes");
    // Still the same message, so a second call may use what the first one stored.
    EXPECT_EQ(luatest::call_text(w, "use_rec"), "borrowed record");
    w.end_message();
    // Another message is open before the old objects are used. Validity has to follow the object's
    // own message; a check for just any open message would accept rec again here.
    ASSERT_TRUE(w.begin_message(nullptr, nullptr));
    // stripped bytecode: errors carry no position
    EXPECT_EQ(luatest::call_text(w, "use_rec"),
              "error: calling 'get' on bad self (vqtestrec object used after its message ended)");
    EXPECT_EQ(luatest::call_text(w, "use_view"),
              "error: calling 'trim' on bad self (xstring object used after its message ended)");
    // sub was cut from view and is bound to the same message. It is passed as a plain argument, so
    // the text names argument #1, where the method calls above speak of a bad self.
    EXPECT_EQ(luatest::call_text(w, "use_sub"),
              "error: bad argument #1 to 'text' (xstring object used after its message ended)");
    // own holds text from a Lua string, so it and a view cut from it stay valid across messages.
    // fixed stays valid as well, although it shows the same bytes as the refused view.
    EXPECT_EQ(luatest::call_text(w, "use_own"), "owned1, wned1, message bytes");
    w.end_message();
}

// pcall calls trim from C, so Lua has no name for the function and writes '?', with no script
// position in front.
TEST(LuaBinding, MessageBoundObjectsMadeOutsideAMessageAreNeverValid) {
    EXPECT_EQ(eval("t.in_message(), pcall(xstring.trim, t.message())"),
              "false, false, bad argument #1 to '?' (xstring object used after its message ended)");
    EXPECT_EQ(eval("tostring(t.static()), vqip.parse('1.2.3.4') ~= nil"), "message bytes, true");
}

}  // namespace
