/*
 * Runs Lua expressions over IPv4 and IPv6 addresses and IPv4 blocks and compares the rendered
 * results with fixed text. A table row holds an expression and the text it must give; expect_cases
 * hands the expression to luatest::eval with the component list and a prelude of short names, then
 * compares strings. Errors raised by a script come back as text too, so refused arguments are
 * tested in the same tables as good ones.
 */
#include "lua/lua_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua/lua_xstring.h"
#include "tests/lua/lua_test_support.h"

namespace {

// Ends with a null pointer instead of carrying a length, so a new component goes before nullptr.
// lua_xstring is in the list because several cases pass xstring.new(...) where a plain string is
// also accepted.
const LuaComponent *const components[] = {&lua_xstring, &lua_vqip, &lua_vqcidrv4, nullptr};

// expr may be a list of Lua expressions; want then holds their results joined by a comma and a
// space, with nil spelled out. A call that gives no results is therefore counted with select('#',
// ...), which tells 0 results from one nil.
struct Case {
    const char *expr;
    const char *want;
};

// Builds the expected text at compile time: #n turns the number into a literal and the
// neighbouring literals are joined, so fn and msg must be string literals. The 2 in the text is
// the script line, which fits a prelude of one line ahead of the expression.
#define ARG_ERROR(n, fn, msg) "error: [string \"CLF\"]:2: bad argument #" #n " to '" fn "' (" msg ")"

// P parses an address, B a block; tostring renders them.
const char prelude[] = "local P, B, S = vqip.parse, vqcidrv4.parse, tostring\n";

// Uses EXPECT, so one failing row does not hide the rows after it, and prints the expression to
// tell which row failed.
void expect_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(luatest::eval(c.expr, components, prelude), c.want) << c.expr;
}

TEST(LuaIp, AddressesEdgeCases) {
    expect_cases({
        // parse: brackets, the IPv6 tag, raw text
        {"S(P(' [IPv6:::1] ')), P(' [IPv6:::1] '):isv6(), S(P('[10.1.2.3]')), P('[10.1.2.3]'):isv4()",
         "::1, true, 10.1.2.3, true"},
        {"S(P('10.1.2.3', true)), P(' 10.1.2.3', true), S(P(' 10.1.2.3 ')), S(P('[ ipv6:2001:DB8::1 ]'))",
         "10.1.2.3, nil, 10.1.2.3, 2001:db8::1"},
        {"P('[ipv6:10.1.2.3]'), P('[]'), P('junk'), S(P('[::1]')), P('['), S(P(xstring.new('1.2.3.4')))",
         "nil, nil, nil, ::1, nil, 1.2.3.4"},
        {"vqip.parse({})", ARG_ERROR(1, "parse", "string or xstring expected, got table")},
        // version, kinds, numbers
        {"P('1.2.3.4'):version(), P('1.2.3.4'):version() == 4, P('::1'):version(), math.type(P('::1'):version())",
         "4.0, true, 6.0, float"},
        {"P('::ffff:1.2.3.4'):isv6(), P('::ffff:1.2.3.4'):ismappedv6(), P('1.2.3.4'):ismappedv6(), "
         "P('::1'):ismappedv6(), P('::1'):isv4()",
         "true, true, false, false, false"},
        {"P('1.2.3.4'):tonumber(), P('::ffff:1.2.3.4'):tonumber(), P('255.255.255.255'):tonumber()",
         "16909060, nil, 4294967295"},
        {"S(P('::ffff:1.2.3.4'):tov4()), select('#', P('::1'):tov4()), "
         "(function() local a = P('1.2.3.4') return rawequal(a:tov4(), a) end)()",
         "1.2.3.4, 0, true"},
        // blocks from addresses
        {"S(P('10.1.2.3'):tocidrv4('255.255.0.0')), #P('10.1.2.3'):tocidrv4('255.255.0.0'), "
         "S(P('10.1.2.3'):tocidrv4(24)), S(P('::ffff:10.1.2.3'):tocidrv4(8)), select('#', P('::1'):tocidrv4(8))",
         "10.1/16, 65536, 10.1.2/24, 10/8, 0"},
        {"P('10.1.2.3'):tocidrv4(33)", "error: [string \"CLF\"]:2: could not set cidrv4 parameters"},
        {"P('10.1.2.3'):tocidrv4('255.0.255.0')", ARG_ERROR(1, "tocidrv4", "non-contiguous bits in mask")},
        // network and broadcast
        {"S(P('10.1.2.3'):network(8)), S(P('10.1.2.3'):broadcast(8)), S(P('10.1.2.3'):network(0)), "
         "S(P('10.1.2.3'):broadcast(0)), S(P('10.1.2.3'):network(32)), S(P('10.1.2.3'):broadcast(32))",
         "10.0.0.0, 10.255.255.255, 0.0.0.0, 255.255.255.255, 10.1.2.3, 10.1.2.3"},
        {"select('#', P('::1'):network(200)), select('#', P('::ffff:1.2.3.4'):broadcast(8))", "0, 0"},
        {"P('10.1.2.3'):network(33)", ARG_ERROR(1, "network", "network cannot have more than 32 bits")},
        {"P('10.1.2.3'):broadcast(-1)", ARG_ERROR(1, "broadcast", "network cannot have more than 32 bits")},
        {"P('10.1.2.3'):network(1.5)", ARG_ERROR(1, "network", "number has no integer representation")},
        // strict and loose IPv4 parsers, masks
        {"S(vqip.parsev4('1.2.3.4')), vqip.parsev4('10.1'), S(vqip.parsev4('10.1', true)), "
         "S(vqip.parsev4('0x7f.1', true))",
         "1.2.3.4, nil, 10.0.0.1, 127.0.0.1"},
        {"vqip.parsev4('', true)", "nil, empty source"},
        {"vqip.parsev4('1.2.3.4.5', true)", "nil, unparsable trailing content"},
        {"vqip.parsev4subnet('255.255.255.0'), vqip.parsev4subnet('0.0.0.0'), vqip.parsev4subnet('255.0.255.0')",
         "24, 0, nil, non-contiguous bits in mask"},
        {"tostring(P('2001:DB8:0:0:0:0:0:1')), tostring(P('::ffff:1.2.3.4'))", "2001:db8::1, ::ffff:1.2.3.4"},
    });
}

TEST(LuaIp, BlocksEdgeCases) {
    expect_cases({
        {"S(B('192.168.1.0/30'):member(-1)), B('192.168.1.0/30'):member(5), S(B('192.168.1.0/30'):member(1)), "
         "B('192.168.1.0/30'):member(-5), S(B('192.168.1.0/30'):member(4))",
         "192.168.1.3, nil, 192.168.1.0, nil, 192.168.1.3"},
        {"B('192.168.1.0/30'):member(0)", "nil"},
        {"S(B('192.168.1.77/30'):address()), B('192.168.1.0/30'):subnet(), B('192.168.1.0/30'):bits(), "
         "S(B('192.168.1.0/30'):last()), #B('192.168.1.0/30'), S(B('192.168.1.0/30'))",
         "192.168.1.76, 255.255.255.252, 30, 192.168.1.3, 4, 192.168.1.0/30"},
        {"B('192.168.1.0/30'):contains('192.168.1.2'), B('192.168.1.0/30'):contains(P('192.168.1.9')), "
         "B('192.168.1.0/30'):contains('::ffff:192.168.1.1'), B('192.168.1.0/30'):contains('junk'), "
         "B('192.168.1.0/30'):contains(xstring.new('192.168.1.1')), B('0.0.0.0/0'):contains('::1')",
         "true, false, true, false, true, false"},
        {"B('10.0.0.0/8'):contains({})", ARG_ERROR(1, "contains", "string or xstring expected, got table")},
        {"S(B('10/8')), #B('0/0'), S(B('0/0')), B('0/0'):subnet(), S(B('1.2.3.4')), #B('1.2.3.4')",
         "10/8, 4294967296, 0/0, 0.0.0.0, 1.2.3.4/32, 1"},
        {"B('10.0.0.0/33')", "nil, out of bounds bit length"},
        {"B('')", "nil, empty address specifier"},
        {"S(B('10.1.2.3/16'):member(-1)), S(B('10.1.2.3/16'):last()), B('10.1.2.3/16'):member(65537)",
         "10.1.255.255, 10.1.255.255, nil"},
    });
}

}  // namespace
