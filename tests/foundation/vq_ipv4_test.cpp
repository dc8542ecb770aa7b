/*
 * Checks the IPv4 parsers and formatters for addresses, CIDR blocks and netmasks. Two address
 * parsers are set against each other: the dotted one fills missing octets with zeros on the right,
 * while the other lets the last number fill all remaining bytes. Block and mask parsing follow the
 * dotted rules for their address part. Failures are checked by message and by the span of input
 * they point to, and the output must keep its old value. Formatted texts are parsed back, first
 * for chosen values and at the end for random ones.
 */
#include "foundation/vq_ipv4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// A slice over s, valid until the end of the full expression that made s.
const vq_string *P(const std::string &s) {
    // Eight slots are used in turn, so a returned pointer stays good until the eighth call after
    // it overwrites the slot.
    static vq_string ring[8];
    static unsigned next;
    vq_string *v = &ring[next++ % 8];
    *v = {s.data(), s.size()};
    return v;
}

// The view must point into the record's own buffer, and the text must also be zero-terminated at
// exactly the length the view gives.
std::string text_of(const vq_ip_text &t) {
    EXPECT_EQ(t.view.data, t.buf);
    EXPECT_EQ(strlen(t.buf), t.view.len);
    return std::string(t.view.data, t.view.len);
}

// Puts the first octet in the top byte, so ip4(10, 1, 2, 3) is 0x0A010203.
constexpr uint32_t ip4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// An expected failure: the message and the span as offset and length into the input.
struct Failure {
    const char *message;
    size_t offset, len;
};

void expect_failure(const std::string &in, const vq_ipv4_parse_error &e, const Failure &f) {
    // ASSERT leaves only this helper. It still has to stop here, because a null message must not
    // reach the string comparison.
    ASSERT_NE(e.message, nullptr) << in;
    EXPECT_STREQ(e.message, f.message) << in;
    if (in.empty()) {
        EXPECT_EQ(e.span.len, 0u);
        return;
    }
    // Compares pointers, not text, so the input passed here must be the very buffer that was
    // parsed.
    EXPECT_EQ(e.span.data, in.data() + f.offset) << in;
    EXPECT_EQ(e.span.len, f.len) << in;
}

TEST(Ipv4Block, SetAndArithmetic) {
    vq_ipv4_block b;
    ASSERT_TRUE(vq_ipv4_block_set(&b, ip4(10, 1, 2, 3), 8));
    EXPECT_EQ(b.network, ip4(10, 0, 0, 0));
    EXPECT_EQ(b.prefix, 8u);
    EXPECT_EQ(vq_ipv4_block_address(&b), ip4(10, 0, 0, 0));
    EXPECT_EQ(vq_ipv4_block_last(&b), ip4(10, 255, 255, 255));
    EXPECT_EQ(vq_ipv4_block_size(&b), 1u << 24);
    EXPECT_TRUE(vq_ipv4_block_contains(&b, ip4(10, 200, 0, 1)));
    EXPECT_FALSE(vq_ipv4_block_contains(&b, ip4(11, 0, 0, 0)));

    ASSERT_TRUE(vq_ipv4_block_set(&b, ip4(192, 168, 1, 77), 32));
    EXPECT_EQ(b.network, ip4(192, 168, 1, 77));
    EXPECT_EQ(vq_ipv4_block_last(&b), ip4(192, 168, 1, 77));
    EXPECT_EQ(vq_ipv4_block_size(&b), 1u);
    EXPECT_TRUE(vq_ipv4_block_contains(&b, ip4(192, 168, 1, 77)));
    EXPECT_FALSE(vq_ipv4_block_contains(&b, ip4(192, 168, 1, 78)));

    ASSERT_TRUE(vq_ipv4_block_set(&b, ip4(172, 16, 5, 4), 0));
    EXPECT_EQ(b.network, 0u);
    EXPECT_EQ(vq_ipv4_block_last(&b), 0xFFFFFFFFu);
    // The size of /0 is 2^32, one more than 32 bits can hold, so the result has to be 64 bits
    // wide. It is also the prefix where a mask made by shifting would need a shift by 32, which C
    // leaves undefined for a 32-bit value.
    EXPECT_EQ(vq_ipv4_block_size(&b), uint64_t{1} << 32);
    for (uint32_t a : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) EXPECT_TRUE(vq_ipv4_block_contains(&b, a));

    ASSERT_TRUE(vq_ipv4_block_set(&b, ip4(255, 255, 255, 255), 1));
    EXPECT_EQ(b.network, 0x80000000u);
    EXPECT_EQ(vq_ipv4_block_size(&b), uint64_t{1} << 31);

    // A prefix above 32 is refused before either field is written.
    vq_ipv4_block keep = {1, 2};
    EXPECT_FALSE(vq_ipv4_block_set(&keep, 0, 33));
    EXPECT_EQ(keep.network, 1u);
    EXPECT_EQ(keep.prefix, 2u);
}

TEST(Ipv4Parse, DottedAccepts) {
    struct Case {
        const char *in;
        uint32_t want;
    };
    const Case cases[] = {
        {"10.1.2.3", ip4(10, 1, 2, 3)},
        {"10", ip4(10, 0, 0, 0)},
        {"10.1", ip4(10, 1, 0, 0)},
        {"10.1.2", ip4(10, 1, 2, 0)},
        {"0x0a.010.1", ip4(10, 8, 1, 0)},  // hexadecimal, octal, decimal
        {"0XFF.0377.255.0", ip4(255, 255, 255, 0)},
        {"0.0.0.0", 0},
        {"00.000.0x0.0", 0},
        {"10.1.", ip4(10, 1, 0, 0)},  // a dot without a number ends the scan
    };
    for (const Case &c : cases) {
        uint32_t v = 0;
        vq_ipv4_parse_error e{};
        EXPECT_TRUE(vq_ipv4_parse_dotted(P(c.in), &v, &e)) << c.in << ": " << (e.message ? e.message : "");
        EXPECT_EQ(v, c.want) << c.in;
    }
}

TEST(Ipv4Parse, DottedFailures) {
    struct Case {
        // Held as a std::string so that the parser and expect_failure see the same buffer and the
        // span pointers can be compared.
        std::string in;
        Failure f;
    };
    // The scan runs left to right and reports the first problem: 1.2.256.4.5 fails at the 256, not
    // at the fifth number. An overflow span covers the whole number including 0x. A dot after an
    // octet is consumed while more octets may follow, so 1..2 fails at the second dot, but after
    // the fourth octet the dot itself is trailing content at offset 7.
    const Case cases[] = {
        {"", {"empty source", 0, 0}},
        {"abc", {"no recognizable octets found", 0, 0}},
        {".1.2.3", {"no recognizable octets found", 0, 0}},
        {" 10.1.2.3", {"no recognizable octets found", 0, 0}},
        {"1.2.3.4.5", {"unparsable trailing content", 7, 2}},
        {"1.2.256.4.5", {"octet overflow", 4, 3}},
        {"1.2.3.256", {"octet overflow", 6, 3}},
        {"0x100.1", {"octet overflow", 0, 5}},
        {"99999999999.1", {"octet overflow", 0, 11}},
        {"1.2.3.4 ", {"unparsable trailing content", 7, 1}},
        {"1..2", {"unparsable trailing content", 2, 2}},
        {"1.2.3.4.", {"unparsable trailing content", 7, 1}},
        {"1.2x", {"unparsable trailing content", 3, 1}},
        {"019", {"unparsable trailing content", 2, 1}},  // the 9 is no octal digit
    };
    for (const Case &c : cases) {
        uint32_t v = 0x12345678;
        vq_ipv4_parse_error e{};
        EXPECT_FALSE(vq_ipv4_parse_dotted(P(c.in), &v, &e)) << c.in;
        expect_failure(c.in, e, c.f);
        EXPECT_EQ(v, 0x12345678u) << "output written on failure: " << c.in;
    }
    EXPECT_FALSE(vq_ipv4_parse_dotted(P("1.2.3.256"), nullptr, nullptr));  // no error record needed
    vq_ipv4_parse_error e{};
    // A null source counts as an empty one.
    EXPECT_FALSE(vq_ipv4_parse_dotted(nullptr, nullptr, &e));
    EXPECT_STREQ(e.message, "empty source");
}

// In this form the last number fills all bytes that are left, as in the classic inet_aton
// notation. For 192.168.257 two bytes are left, and 257 is 0x0101, which gives 192.168.1.1. A last
// number that is too big is cut to the bits available instead of refused.
TEST(Ipv4Parse, OctetsAccepts) {
    struct Case {
        const char *in;
        uint32_t want;
    };
    // For 1.2.70000, 70000 is 0x11170, and its low 16 bits 0x1170 give the octets 17 and 112.
    const Case cases[] = {
        {"3232235777", ip4(192, 168, 1, 1)},
        {"192.168.257", ip4(192, 168, 1, 1)},  // the last number fills 16 bits
        {"10.1", ip4(10, 0, 0, 1)},
        {"10.0x10203", ip4(10, 1, 2, 3)},
        {"1.2.3.4", ip4(1, 2, 3, 4)},
        {"0x7f.1", ip4(127, 0, 0, 1)},
        {"017700000001", ip4(127, 0, 0, 1)},
        {"1.2.3.4.", ip4(1, 2, 3, 4)},  // one trailing dot
        {"10.1.", ip4(10, 0, 0, 1)},
        {"1.2.3.300", ip4(1, 2, 3, 44)},       // cut to 8 bits
        {"1.2.70000", ip4(1, 2, 0x11, 0x70)},  // cut to 16 bits
        {"4294967295", 0xFFFFFFFFu},
        {"4294967297", 1},  // overflowed: modulo 2^32
        {"1.0x1ffffffff", ip4(1, 255, 255, 255)},
        {"0x123456789", 0x23456789u},
        {"1.2.3.4294967552", ip4(1, 2, 3, 0)},  // 2^32 + 256
    };
    for (const Case &c : cases) {
        uint32_t v = 0;
        vq_ipv4_parse_error e{};
        EXPECT_TRUE(vq_ipv4_parse_octets(P(c.in), &v, &e)) << c.in << ": " << (e.message ? e.message : "");
        EXPECT_EQ(v, c.want) << c.in;
    }
}

TEST(Ipv4Parse, OctetsFailures) {
    struct Case {
        std::string in;
        Failure f;
    };
    // Only the last number may be cut; an earlier one above 255 is an error. This parser consumes
    // one trailing dot, so for 1.2.3.4.5 the span starts at the 5, offset 8, where the dotted
    // parser starts at the dot, offset 7.
    const Case cases[] = {
        {"", {"empty source", 0, 0}},
        {"x1", {"no recognizable octets found", 0, 0}},
        {"300.1.1.1", {"overflow before terminal octet", 0, 3}},
        {"1.2.0x100.1", {"overflow before terminal octet", 4, 5}},
        {"1.99999999999.1", {"overflow before terminal octet", 2, 11}},
        {"1.2.3.4.5", {"unparsable trailing content", 8, 1}},
        {"1.2.3.4..", {"unparsable trailing content", 8, 1}},
        {"10.1..", {"unparsable trailing content", 5, 1}},
        {"1.2.3.4 ", {"unparsable trailing content", 7, 1}},
        {"1.2/8", {"unparsable trailing content", 3, 2}},
    };
    for (const Case &c : cases) {
        uint32_t v = 7;
        vq_ipv4_parse_error e{};
        EXPECT_FALSE(vq_ipv4_parse_octets(P(c.in), &v, &e)) << c.in;
        expect_failure(c.in, e, c.f);
        EXPECT_EQ(v, 7u);
    }
}

TEST(Ipv4Block, ParseAccepts) {
    struct Case {
        const char *in;
        uint32_t network, prefix;
    };
    // The two sides of the slash follow different number rules: 010 in the address is octal 8, but
    // 008 after the slash is decimal 8. Blanks around the prefix length are ignored, and without a
    // slash the length is 32.
    const Case cases[] = {
        {"10/8", ip4(10, 0, 0, 0), 8},
        {"10.1.2.3/8", ip4(10, 0, 0, 0), 8},  // host bits dropped
        {"192.168.1.0/24", ip4(192, 168, 1, 0), 24},
        {"192.168.1.77", ip4(192, 168, 1, 77), 32},
        {"1.2.3.4/0", 0, 0},
        {"1.2.3.4/32", ip4(1, 2, 3, 4), 32},
        {"172.16/ 12 ", ip4(172, 16, 0, 0), 12},
        {"0x0a.010.1/24", ip4(10, 8, 1, 0), 24},
        {"10/008", ip4(10, 0, 0, 0), 8},
    };
    for (const Case &c : cases) {
        vq_ipv4_block b{};
        vq_ipv4_parse_error e{};
        EXPECT_TRUE(vq_ipv4_block_parse(P(c.in), &b, &e)) << c.in << ": " << (e.message ? e.message : "");
        EXPECT_EQ(b.network, c.network) << c.in;
        EXPECT_EQ(b.prefix, c.prefix) << c.in;
    }
}

TEST(Ipv4Block, ParseFailures) {
    struct Case {
        std::string in;
        Failure f;
    };
    // The token is everything after the first slash with outer blanks removed, so 10/8/8 reports
    // 8/8, and in "10/ 8x " the span starts at offset 4. 33 is a readable number that is out of
    // bounds, while 4294967296 does not fit 32 bits and counts as unparsable. A blank before the
    // slash belongs to the address and fails there.
    const Case cases[] = {
        {"10/33", {"out of bounds bit length", 3, 2}},
        {"10/4294967296", {"unparsable bit length token", 3, 10}},
        {"10/x", {"unparsable bit length token", 3, 1}},
        {"10/", {"unparsable bit length token", 3, 0}},
        {"10/-1", {"unparsable bit length token", 3, 2}},
        {"10/0x8", {"unparsable bit length token", 3, 3}},
        {"10/8/8", {"unparsable bit length token", 3, 3}},
        {"10/ 8x ", {"unparsable bit length token", 4, 2}},
        {"/8", {"empty address specifier", 0, 0}},
        {"", {"empty address specifier", 0, 0}},
        {"256.0.0.0/8", {"octet overflow", 0, 3}},
        {"1.2.3.4.5/8", {"unparsable trailing content", 7, 2}},
        {"abc/8", {"no recognizable octets found", 0, 0}},
        {"10 /8", {"unparsable trailing content", 2, 1}},
    };
    for (const Case &c : cases) {
        vq_ipv4_block b = {5, 6};
        vq_ipv4_parse_error e{};
        EXPECT_FALSE(vq_ipv4_block_parse(P(c.in), &b, &e)) << c.in;
        expect_failure(c.in, e, c.f);
        // Both fields keep their marker values, even when the address was fine and only the prefix
        // length failed.
        EXPECT_EQ(b.network, 5u);
        EXPECT_EQ(b.prefix, 6u);
    }
}

TEST(Ipv4Block, Format) {
    struct Case {
        uint32_t network, prefix;
        const char *shortform, *full;
    };
    const Case cases[] = {
        {ip4(192, 168, 1, 0), 24, "192.168.1/24", "192.168.1.0/24"},
        {ip4(10, 0, 0, 0), 8, "10/8", "10.0.0.0/8"},
        {ip4(10, 128, 0, 0), 9, "10.128/9", "10.128.0.0/9"},
        {ip4(172, 16, 0, 0), 16, "172.16/16", "172.16.0.0/16"},
        {ip4(172, 16, 128, 0), 17, "172.16.128/17", "172.16.128.0/17"},
        {ip4(1, 2, 3, 0), 25, "1.2.3.0/25", "1.2.3.0/25"},
        {ip4(1, 2, 3, 4), 32, "1.2.3.4/32", "1.2.3.4/32"},
        {0x80000000u, 1, "128/1", "128.0.0.0/1"},
        {0, 0, "0/0", "0.0.0.0/0"},
    };
    for (const Case &c : cases) {
        vq_ipv4_block b = {c.network, c.prefix};
        vq_ip_text t;
        vq_ipv4_block_format(&b, false, &t);
        EXPECT_EQ(text_of(t), c.shortform);
        vq_ipv4_block_format(&b, true, &t);
        EXPECT_EQ(text_of(t), c.full);
        // Both forms read back as the same block.
        vq_ipv4_block back{};
        ASSERT_TRUE(vq_ipv4_block_parse(P(c.shortform), &back, nullptr)) << c.shortform;
        EXPECT_EQ(back.network, c.network);
        EXPECT_EQ(back.prefix, c.prefix);
    }
}

TEST(Ipv4Mask, Parse) {
    struct Case {
        const char *in;
        uint32_t prefix;
    };
    const Case cases[] = {
        {"255.255.255.255", 32}, {"255.255.240.0", 20},   {"0.0.0.0", 0},
        {"128.0.0.0", 1},        {"255.255.255.254", 31}, {"255", 8},
        {"255.255.240", 20},     {"0xff.0xff.0.0", 16},   {"0", 0},
    };
    for (const Case &c : cases) {
        uint32_t p = 99;
        vq_ipv4_parse_error e{};
        EXPECT_TRUE(vq_ipv4_mask_parse(P(c.in), &p, &e)) << c.in << ": " << (e.message ? e.message : "");
        EXPECT_EQ(p, c.prefix) << c.in;
    }
    struct Bad {
        std::string in;
        Failure f;
    };
    // All ones must come before all zeros. The 253 in the third row is 11111101 in binary, and 127
    // starts with a zero bit. Such a mask is faulty as a whole, so the span covers the entire
    // text, while an octet that cannot be read keeps its own narrower span.
    const Bad bad[] = {
        {"255.0.255.0", {"non-contiguous bits in mask", 0, 11}},
        {"0.0.0.1", {"non-contiguous bits in mask", 0, 7}},
        {"255.255.255.253", {"non-contiguous bits in mask", 0, 15}},
        {"127.0.0.0", {"non-contiguous bits in mask", 0, 9}},
        {"256.0.0.0", {"octet overflow", 0, 3}},
        {"", {"empty source", 0, 0}},
        {"/8", {"no recognizable octets found", 0, 0}},
    };
    for (const Bad &b : bad) {
        uint32_t p = 99;
        vq_ipv4_parse_error e{};
        EXPECT_FALSE(vq_ipv4_mask_parse(P(b.in), &p, &e)) << b.in;
        expect_failure(b.in, e, b.f);
        EXPECT_EQ(p, 99u);
    }
}

TEST(Ipv4Mask, ParseEveryPrefix) {
    for (uint32_t prefix = 0; prefix <= 32; ++prefix) {
        vq_ip_text t;
        ASSERT_TRUE(vq_ipv4_mask_format(prefix, true, &t));
        // 99 is no possible prefix length, so a parse that reports success without writing would
        // be noticed.
        uint32_t back = 99;
        ASSERT_TRUE(vq_ipv4_mask_parse(&t.view, &back, nullptr)) << t.buf;
        EXPECT_EQ(back, prefix);
    }
}

TEST(Ipv4Mask, Format) {
    struct Case {
        uint32_t prefix;
        const char *shortform, *full;
    };
    // Trailing octets the prefix does not reach are dropped, as in the block form: /8 is 255, /9
    // is 255.128, and /0 keeps a single 0.
    const Case cases[] = {
        {20, "255.255.240", "255.255.240.0"},
        {0, "0", "0.0.0.0"},
        {1, "128", "128.0.0.0"},
        {8, "255", "255.0.0.0"},
        {9, "255.128", "255.128.0.0"},
        {24, "255.255.255", "255.255.255.0"},
        {25, "255.255.255.128", "255.255.255.128"},
        {32, "255.255.255.255", "255.255.255.255"},
    };
    for (const Case &c : cases) {
        vq_ip_text t;
        ASSERT_TRUE(vq_ipv4_mask_format(c.prefix, false, &t));
        EXPECT_EQ(text_of(t), c.shortform);
        ASSERT_TRUE(vq_ipv4_mask_format(c.prefix, true, &t));
        EXPECT_EQ(text_of(t), c.full);
    }
    vq_ip_text t;
    // The marker text shows that a prefix of 33 is refused without touching the buffer.
    strcpy(t.buf, "keep");
    EXPECT_FALSE(vq_ipv4_mask_format(33, true, &t));
    EXPECT_STREQ(t.buf, "keep");
}

}  // namespace

namespace {

// Random short texts over the bytes these parsers care about: nothing may read outside the
// input, every error span lies inside it, and whatever parses formats and parses back alike.
TEST(Ipv4Parse, RandomTextsStayInBounds) {
    // Listing the dot three times makes it more frequent, so more texts look like addresses. The
    // byte 0x80 is negative where char is signed, which matters to code that classifies
    // characters.
    const char alphabet[] = "0123456789xX.../ abcdefABCDEF\t-+:\x80";
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 23, so empty input comes up as well.
        std::string text(next() % 24, ' ');
        for (char &c : text) c = alphabet[next() % (sizeof alphabet - 1)];
        // A heap copy of exactly the text, so that reading past it is caught.
        std::unique_ptr<char[]> exact(new char[text.size() + 1]);
        memcpy(exact.get(), text.data(), text.size());
        // An empty text is passed as a null pointer with length 0, so the parsers must check the
        // length before they read.
        vq_string s = {text.empty() ? nullptr : exact.get(), text.size()};
        auto span_inside = [&](const vq_ipv4_parse_error &e) {
            ASSERT_NE(e.message, nullptr);
            // An empty span need not point into the input, so only spans with a length are
            // compared.
            if (e.span.len) {
                EXPECT_GE(e.span.data, s.data) << text;
                EXPECT_LE(e.span.data + e.span.len, s.data + s.len) << text;
            }
        };
        uint32_t v;
        vq_ipv4_parse_error e{};
        if (!vq_ipv4_parse_dotted(&s, &v, &e)) span_inside(e);
        // Cleared before each parser, so that a message left by the previous one cannot pass for a
        // new one.
        e = {};
        if (!vq_ipv4_parse_octets(&s, &v, &e)) span_inside(e);
        e = {};
        if (!vq_ipv4_mask_parse(&s, &v, &e)) span_inside(e);
        e = {};
        vq_ipv4_block b;
        if (vq_ipv4_block_parse(&s, &b, &e)) {
            vq_ip_text t;
            // The short form is the harder one to read back, since the parser has to restore the
            // dropped octets as zeros.
            vq_ipv4_block_format(&b, false, &t);
            vq_ipv4_block back{};
            ASSERT_TRUE(vq_ipv4_block_parse(&t.view, &back, nullptr)) << text << " -> " << t.buf;
            EXPECT_EQ(back.network, b.network);
            EXPECT_EQ(back.prefix, b.prefix);
        } else {
            span_inside(e);
        }
    }
}

}  // namespace
