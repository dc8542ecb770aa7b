/*
 * Checks the address type that holds an IPv4 number, 16 IPv6 bytes or nothing, along with its
 * parsers, formatters and raw-byte conversions. IPv4 values are numbers with the first dotted part
 * in the top byte, while IPv6 stays a byte array in text order. Many cases make their IPv6 input
 * from text through vq_inet_pton, so a fault there shows up in several tests at once. Success is
 * reported in different ways: the parsers return true, vq_inet_pton returns 0, and vq_inet_ntop
 * returns its buffer or null. Several failure cases preload the output with a marker value to
 * prove it was left alone.
 */
#include "foundation/vq_ip.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// A slice over s, valid until the end of the full expression that made s.
const vq_string *P(const std::string &s) {
    // Eight static slots are handed out in turn, so the ninth call overwrites the first slice. The
    // slices point into s without copying it, and the shared counter makes the helper fit for one
    // thread only.
    static vq_string ring[8];
    static unsigned next;
    // The counter is unsigned and its range is a multiple of 8, so the slot order holds even when
    // it wraps.
    vq_string *v = &ring[next++ % 8];
    *v = {s.data(), s.size()};
    return v;
}

// The view must point into the struct's own buffer and its length must leave out the NUL. t comes
// by reference because the view of a copied struct would still point at the original's buffer.
std::string text_of(const vq_ip_text &t) {
    EXPECT_EQ(t.view.data, t.buf);
    EXPECT_EQ(strlen(t.buf), t.view.len);
    return std::string(t.view.data, t.view.len);
}

// ASSERT macros need a function returning void, so a text that does not parse is recorded with
// EXPECT and the caller goes on with whatever b holds, zeros at the start.
std::array<uint8_t, 16> v6(const char *text) {
    std::array<uint8_t, 16> b{};
    EXPECT_EQ(vq_inet_pton(VQ_AF_INET6, text, b.data()), 0) << text;
    return b;
}

TEST(Ip, FamiliesAndKinds) {
    vq_ip ip;
    vq_ip_clear(&ip);
    EXPECT_EQ(ip.kind, VQ_IP_NONE);
    EXPECT_EQ(vq_ip_family(&ip), 0);
    vq_ip_set_v4(&ip, 0x0A000001);
    EXPECT_EQ(ip.kind, VQ_IP_V4);
    EXPECT_EQ(ip.v4, 0x0A000001u);
    EXPECT_EQ(vq_ip_family(&ip), 2);
    // The twelve bytes not listed are zero, which makes this 2001:db8::.
    uint8_t b16[16] = {0x20, 0x01, 0x0d, 0xb8};
    vq_ip_from_v6_bytes(b16, &ip);
    EXPECT_EQ(ip.kind, VQ_IP_V6);
    EXPECT_EQ(vq_ip_family(&ip), 23);
    EXPECT_EQ(memcmp(ip.v6, b16, 16), 0);
    // A kind outside the known ones must give family 0, just like an empty address.
    ip.kind = 9;
    EXPECT_EQ(vq_ip_family(&ip), 0);
    EXPECT_EQ(vq_ip_family(nullptr), 0);
}

TEST(Ip, ClearZeroesEveryByte) {
    vq_ip ip;
    // The non-zero fill makes any byte that clear skips visible, padding included, since the whole
    // struct is compared.
    memset(&ip, 0x5A, sizeof ip);
    vq_ip_clear(&ip);
    vq_ip zero;
    // memset is used because an initializer need not zero padding bytes, and memcmp would then
    // compare unspecified values.
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&ip, &zero, sizeof ip), 0);
}

TEST(Ip, FromRaw) {
    const uint8_t b4[4] = {192, 168, 1, 2};
    vq_ip ip;
    ASSERT_TRUE(vq_ip_from_raw(VQ_AF_INET, b4, &ip));
    EXPECT_EQ(ip.kind, VQ_IP_V4);
    // 192, 168, 1 and 2 are 0xC0, 0xA8, 0x01 and 0x02, with the first byte landing on top.
    EXPECT_EQ(ip.v4, 0xC0A80102u);
    auto b16 = v6("2001:db8::1");
    ASSERT_TRUE(vq_ip_from_raw(VQ_AF_INET6, b16.data(), &ip));
    EXPECT_EQ(ip.kind, VQ_IP_V6);
    EXPECT_EQ(memcmp(ip.v6, b16.data(), 16), 0);
    // Other families (including the native AF_INET6 number, 10) give kind 0.
    for (int family : {0, 1, 10, 24, -2}) {
        // Starting from a valid address shows that a refused family clears the output. vq_ip_parse
        // differs: it leaves its output as it was.
        vq_ip_set_v4(&ip, 7);
        EXPECT_FALSE(vq_ip_from_raw(family, b16.data(), &ip)) << family;
        EXPECT_EQ(ip.kind, VQ_IP_NONE);
        EXPECT_EQ(ip.v4, 0u);
    }
    EXPECT_FALSE(vq_ip_from_raw(VQ_AF_INET, nullptr, &ip));
    EXPECT_EQ(ip.kind, VQ_IP_NONE);
    vq_ip_from_v4_bytes(b4, &ip);
    EXPECT_EQ(ip.v4, 0xC0A80102u);
}

TEST(Ip, GetV4NormalizeUnmap) {
    vq_ip ip;
    uint32_t v = 0;
    vq_ip_set_v4(&ip, 0x01020304);
    EXPECT_TRUE(vq_ip_get_v4(&ip, &v));
    EXPECT_EQ(v, 0x01020304u);

    auto mapped = v6("::ffff:10.20.30.40");
    vq_ip_from_v6_bytes(mapped.data(), &ip);
    EXPECT_TRUE(vq_ip_get_v4(&ip, &v));
    EXPECT_EQ(v, 0x0A141E28u);
    vq_ip n;
    vq_ip_normalize(&n, &ip);
    EXPECT_EQ(n.kind, VQ_IP_V4);
    EXPECT_EQ(n.v4, 0x0A141E28u);
    // Normalizing wrote to n and left ip mapped, so ip can still be unmapped here; unmap rewrites
    // its argument in place.
    EXPECT_TRUE(vq_ip_unmap(&ip));
    EXPECT_EQ(ip.kind, VQ_IP_V4);
    EXPECT_EQ(ip.v4, 0x0A141E28u);

    // IPv4-compatible (bytes 10 and 11 zero) and ordinary IPv6 are not IPv4.
    for (const char *text : {"::10.20.30.40", "2001:db8::ffff:a14:1e28", "::fffe:10.20.30.40", "::1"}) {
        // The second text has ffff in the right place but non-zero bytes before it, and the third
        // is a single bit away from ffff. All twelve leading bytes have to match.
        auto b = v6(text);
        vq_ip_from_v6_bytes(b.data(), &ip);
        // The marker shows that a failed call does not touch v.
        v = 99;
        EXPECT_FALSE(vq_ip_get_v4(&ip, &v)) << text;
        EXPECT_EQ(v, 99u);
        vq_ip_normalize(&n, &ip);
        EXPECT_EQ(n.kind, VQ_IP_V6);
        EXPECT_EQ(memcmp(n.v6, b.data(), 16), 0);
        EXPECT_FALSE(vq_ip_unmap(&ip));
        EXPECT_EQ(ip.kind, VQ_IP_V6);
    }
    vq_ip_clear(&ip);
    EXPECT_FALSE(vq_ip_get_v4(&ip, &v));
    EXPECT_FALSE(vq_ip_unmap(&ip));
}

TEST(Ip, ParseKinds) {
    vq_ip ip;
    ASSERT_TRUE(vq_ip_parse(P("192.168.1.20"), &ip));
    EXPECT_EQ(ip.kind, VQ_IP_V4);
    EXPECT_EQ(ip.v4, 0xC0A80114u);
    ASSERT_TRUE(vq_ip_parse(P("2001:db8::ff00:42:8329"), &ip));
    EXPECT_EQ(ip.kind, VQ_IP_V6);
    // The text names five groups, so "::" stands for the other three: six zero bytes between 0xb8
    // and 0xff.
    const uint8_t want[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0x00, 0x42, 0x83, 0x29};
    EXPECT_EQ(memcmp(ip.v6, want, 16), 0);
    // A mapped text stays IPv6.
    ASSERT_TRUE(vq_ip_parse(P("::ffff:255.255.255.255"), &ip));
    EXPECT_EQ(ip.kind, VQ_IP_V6);
}

TEST(Ip, ParseAcceptsExactlyThePosixForms) {
    struct Case {
        const char *text;
        bool ok;
    };
    // Ports, brackets, zone names, prefix lengths and surrounding spaces are all refused, so a
    // caller holding such text must strip them first.
    const Case cases[] = {
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"1.2.3.256", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"01.2.3.4", false},  // no octal, no leading zeros
        {"0x1.2.3.4", false},
        {"1.2.3.4 ", false},
        {" 1.2.3.4", false},
        {"1.2.3.4:25", false},
        {"", false},
        {"::", true},
        {"::1", true},
        {"1::", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {"::ffff:1.2.3.4", true},
        {"FE80::ABCD", true},
        {"1::2::3", false},
        {"12345::", false},
        {"[::1]", false},
        {"[::1]:25", false},
        {"fe80::1%eth0", false},
        {"fe80::1%1", false},
        {"::1/128", false},
        {"g::1", false},
    };
    for (const Case &c : cases) {
        vq_ip ip;
        // Clearing first gives the failure check below a known state: any kind other than
        // VQ_IP_NONE would mean the parser wrote to ip.
        vq_ip_clear(&ip);
        EXPECT_EQ(vq_ip_parse(P(c.text), &ip), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(ip.kind, VQ_IP_NONE) << "output written on failure: " << c.text;
        }
    }
}

TEST(Ip, ParseLengthLimits) {
    vq_ip ip;
    // 23 bytes are only tried as IPv6: zero bytes after a dotted quad end the text of the
    // IPv4 attempt, so 22 bytes parse and 23 do not.
    std::string padded = std::string("1.2.3.4") + std::string(15, '\0');
    ASSERT_EQ(padded.size(), 22u);
    EXPECT_TRUE(vq_ip_parse(P(padded), &ip));
    EXPECT_EQ(ip.kind, VQ_IP_V4);
    padded += '\0';
    EXPECT_FALSE(vq_ip_parse(P(padded), &ip));
    uint32_t v;
    // The IPv4 parser on its own has the same limit, so 23 bytes fail here too.
    EXPECT_FALSE(vq_ipv4_parse(P(padded), &v));
    // The longest IPv6 texts fit; 66 bytes do not, whatever they hold.
    std::string longest = "0000:0000:0000:0000:0000:ffff:255.255.255.255";
    // This text has 45 characters: six groups of four digits with their colons make 30, and the
    // dotted part adds 15.
    ASSERT_TRUE(vq_ip_parse(P(longest), &ip));
    EXPECT_EQ(ip.kind, VQ_IP_V6);
    std::string too_long(66, ':');
    EXPECT_FALSE(vq_ip_parse(P(too_long), &ip));
    std::string big(100000, '1');
    EXPECT_FALSE(vq_ip_parse(P(big), &ip));
    EXPECT_FALSE(vq_ip_parse(nullptr, &ip));
    EXPECT_FALSE(vq_ip_parse(P("1.2.3.4"), nullptr));
}

TEST(Ip, ZeroByteEndsTheText) {
    std::string t("10.0.0.1\0garbage", 16);
    uint32_t v = 0;
    EXPECT_TRUE(vq_ipv4_parse(P(t), &v));
    EXPECT_EQ(v, 0x0A000001u);
    vq_ip ip;
    EXPECT_TRUE(vq_ip_parse(P(t), &ip));
    EXPECT_EQ(ip.v4, 0x0A000001u);
}

TEST(Ip, Ipv4ParseFormatLoadStore) {
    uint32_t v = 5;
    EXPECT_TRUE(vq_ipv4_parse(P("127.0.0.1"), &v));
    EXPECT_EQ(v, 0x7F000001u);
    v = 5;
    EXPECT_FALSE(vq_ipv4_parse(P("127.1"), &v));
    EXPECT_FALSE(vq_ipv4_parse(P("::1"), &v));
    // These 25 digits are over the IPv4 length limit. The check that follows shows that none of
    // the three failures changed v.
    EXPECT_FALSE(vq_ipv4_parse(P("1111111111111111111111111"), &v));
    EXPECT_EQ(v, 5u);

    vq_ip_text t;
    struct Case {
        uint32_t v;
        const char *text;
    };
    // Only the first element spells out Case, which is enough to deduce the type of the list. The
    // last value has four different bytes, so a reversed order would print 97.98.99.100.
    for (Case c : {Case{0, "0.0.0.0"},
                   {0xFFFFFFFF, "255.255.255.255"},
                   {0x0A00FF09, "10.0.255.9"},
                   {0x64636261, "100.99.98.97"}}) {
        vq_ipv4_format(c.v, &t);
        EXPECT_EQ(text_of(t), c.text);
    }
    const uint8_t b[4] = {0xC0, 0xA8, 0x00, 0x01};
    uint32_t loaded = 0;
    // The value comes back as the result and also through the pointer, which may be left out as in
    // the call after next.
    EXPECT_EQ(vq_ipv4_load(b, &loaded), 0xC0A80001u);
    EXPECT_EQ(loaded, 0xC0A80001u);
    EXPECT_EQ(vq_ipv4_load(b), 0xC0A80001u);
    uint8_t out[4];
    vq_ipv4_store(0x01020304, out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[3], 4);
}

TEST(Ip, Ipv6FormatIsRfc5952) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
        {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
        {"1:0:0:4:5:6:7:8", "1::4:5:6:7:8"},
        {"fe80::0abc:0000:00d0", "fe80::abc:0:d0"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::ffff:0:0", "::ffff:0.0.0.0"},
        {"::ffff:ffff:ffff", "::ffff:255.255.255.255"},
        {"::2:3", "::2:3"},          // not written as ::0.2.0.3
        {"::1.2.3.4", "::102:304"},  // IPv4-compatible: plain hexadecimal
        {"::fffe:1.2.3.4", "::fffe:102:304"},
        {"0:0:0:0:0:ffff:0:1", "::ffff:0.0.0.1"},
        {"1:0:0:0:0:ffff:1.2.3.4", "1::ffff:102:304"},
    };
    for (const Case &c : cases) {
        auto b = v6(c.in);
        vq_ip_text t;
        // In "2001:db8:0:0:1:0:0:1" both zero runs are two groups long, so the first becomes "::"
        // and the second is written out as 0:0.
        vq_ipv6_format(b.data(), &t);
        EXPECT_EQ(text_of(t), c.out) << c.in;
        char buf[65];
        // vq_inet_ntop must give the same text as the formatter, so a change to one has to be
        // matched in the other.
        EXPECT_EQ(vq_inet_ntop(VQ_AF_INET6, b.data(), buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.out);
        // What we write parses back to the same bytes.
        uint8_t back[16];
        EXPECT_TRUE(vq_ipv6_parse(P(c.out), back));
        EXPECT_EQ(memcmp(back, b.data(), 16), 0) << c.out;
    }
}

TEST(Ip, FormatKinds) {
    vq_ip ip;
    vq_ip_text t;
    // The fill proves that formatting an empty address really writes a zero length and a NUL.
    memset(&t, 'x', sizeof t);
    vq_ip_clear(&ip);
    vq_ip_format(&ip, &t);
    EXPECT_EQ(t.view.len, 0u);
    EXPECT_EQ(t.buf[0], '\0');
    vq_ip_set_v4(&ip, 0xC0000201);
    vq_ip_format(&ip, &t);
    EXPECT_EQ(text_of(t), "192.0.2.1");
    auto b = v6("2001:db8::2");
    vq_ip_from_v6_bytes(b.data(), &ip);
    vq_ip_format(&ip, &t);
    EXPECT_EQ(text_of(t), "2001:db8::2");
    // t still holds the IPv6 text at this point, so an unknown kind must reset the length and not
    // leave the old text in view.
    ip.kind = 77;
    vq_ip_format(&ip, &t);
    EXPECT_EQ(t.view.len, 0u);
}

TEST(Ip, MappedHelpers) {
    auto m = v6("::ffff:192.0.2.7");
    EXPECT_TRUE(vq_ipv6_is_v4mapped(m.data()));
    uint32_t v = 0;
    EXPECT_EQ(vq_ipv6_get_v4mapped(m.data(), &v), 1);
    EXPECT_EQ(v, 0xC0000207u);
    // The output pointer is optional: with null the call only answers whether the address is
    // mapped.
    EXPECT_EQ(vq_ipv6_get_v4mapped(m.data(), nullptr), 1);
    auto c = v6("::192.0.2.7");
    EXPECT_FALSE(vq_ipv6_is_v4mapped(c.data()));
    // The marker must survive both a non-mapped address and a null one.
    v = 3;
    EXPECT_EQ(vq_ipv6_get_v4mapped(c.data(), &v), 0);
    EXPECT_EQ(v, 3u);
    EXPECT_FALSE(vq_ipv6_is_v4mapped(nullptr));
    EXPECT_EQ(vq_ipv6_get_v4mapped(nullptr, &v), 0);

    uint8_t dst[16] = {};
    vq_ipv6_copy(m.data(), dst);
    EXPECT_EQ(memcmp(dst, m.data(), 16), 0);
}

TEST(Ip, Ipv6ParseLimits) {
    uint8_t out[16];
    memset(out, 0xEE, sizeof out);
    // A bare dotted quad is not turned into a mapped address; the IPv4 part is accepted only
    // inside an IPv6 text.
    EXPECT_FALSE(vq_ipv6_parse(P("1.2.3.4"), out));
    EXPECT_FALSE(vq_ipv6_parse(P(std::string(66, '0')), out));
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_TRUE(vq_ipv6_parse(P("::ffff:1.2.3.4"), out));
    EXPECT_EQ(out[10], 0xFF);
    EXPECT_EQ(out[15], 4);
}

TEST(Ip, InetPton) {
    uint8_t out[16];
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(vq_inet_pton(VQ_AF_INET, "10.1.2.3", out), 0);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[3], 3);
    EXPECT_EQ(out[4], 0xEE);  // only 4 bytes written
    EXPECT_EQ(vq_inet_pton(VQ_AF_INET6, "2001:db8::1", out), 0);
    EXPECT_EQ(out[0], 0x20);
    EXPECT_EQ(out[15], 1);

    // The successful calls above overwrote out, so the marker is set again before the refusals.
    memset(out, 0xEE, sizeof out);
    EXPECT_NE(vq_inet_pton(VQ_AF_INET6, "not an address", out), 0);
    EXPECT_NE(vq_inet_pton(VQ_AF_INET6, "[::1]", out), 0);
    EXPECT_NE(vq_inet_pton(VQ_AF_INET6, "fe80::1%eth0", out), 0);
    EXPECT_NE(vq_inet_pton(VQ_AF_INET6, "10.1.2.3", out), 0);
    EXPECT_NE(vq_inet_pton(VQ_AF_INET, "::1", out), 0);
    EXPECT_NE(vq_inet_pton(VQ_AF_INET, "10.1.2.3:25", out), 0);
    EXPECT_NE(vq_inet_pton(VQ_AF_INET, "10.1", out), 0);
    EXPECT_EQ(out[0], 0xEE);
    // The two error codes separate text that is no address from a bad call, meaning a null pointer
    // or an unknown family.
    EXPECT_EQ(vq_inet_pton(VQ_AF_INET, "bad", out), VQ_INET_NOT_ADDRESS);
    EXPECT_EQ(vq_inet_pton(VQ_AF_INET, "1.2.3.4", nullptr), VQ_INET_BAD_ARGUMENT);
    EXPECT_EQ(vq_inet_pton(VQ_AF_INET, nullptr, out), VQ_INET_BAD_ARGUMENT);
    EXPECT_EQ(vq_inet_pton(10, "::1", out), VQ_INET_BAD_ARGUMENT);  // the native AF_INET6 number
    EXPECT_EQ(vq_inet_pton(0, "1.2.3.4", out), VQ_INET_BAD_ARGUMENT);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(Ip, InetNtop) {
    const uint8_t b4[4] = {203, 0, 113, 9};
    char buf[65];
    EXPECT_EQ(vq_inet_ntop(VQ_AF_INET, b4, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "203.0.113.9");
    // Exactly the room for the text and its NUL, and one byte less.
    char small[12];
    // The text has 11 characters, so 12 bytes are just enough with the NUL.
    EXPECT_EQ(vq_inet_ntop(VQ_AF_INET, b4, small, 12), small);
    EXPECT_STREQ(small, "203.0.113.9");
    EXPECT_EQ(vq_inet_ntop(VQ_AF_INET, b4, small, 11), nullptr);
    // A buffer that is too small ends up as an empty string, not a cut-off address, and no longer
    // holds the text of the call before.
    EXPECT_STREQ(small, "");
    EXPECT_EQ(vq_inet_ntop(VQ_AF_INET, b4, small, 0), nullptr);
    // Neither 3 nor the 10 tried next is a supported family, and both are refused with null
    // although the bytes and the buffer are good.
    EXPECT_EQ(vq_inet_ntop(2 + 1, b4, buf, sizeof buf), nullptr);
    EXPECT_EQ(vq_inet_ntop(10, b4, buf, sizeof buf), nullptr);
    EXPECT_EQ(vq_inet_ntop(VQ_AF_INET, nullptr, buf, sizeof buf), nullptr);
    EXPECT_EQ(vq_inet_ntop(VQ_AF_INET, b4, nullptr, 10), nullptr);
    auto b = v6("2001:db8::1");
    EXPECT_EQ(vq_inet_ntop(VQ_AF_INET6, b.data(), buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "2001:db8::1");
}

}  // namespace
