/*
 * Exercises an IP set that holds addresses and CIDR blocks given as text, each with a pair of
 * integers, and answers lookups with the longest prefix that covers an address. IPv4 and IPv6
 * share one 128-bit key space, so the tests often check that an IPv4 entry and its mapped IPv6
 * form are the same thing. The tests build their sets through a small wrapper that initialises and
 * frees them, and look at the entry count and per-prefix counters as well as at return codes.
 * Later tests cover the key parser, copy, swap and free, the 128-bit helpers, a recorded fixture
 * and random texts.
 */
#include "foundation/vq_ipset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/vq_ip.h"

namespace {

// Ties init and free to scope, so a test that returns early through an ASSERT still frees its set.
// The constructor uses EXPECT because the fatal ASSERT macros contain a return of a value and
// cannot be used in a constructor.
struct Set {
    vq_ipset s;
    Set() { EXPECT_EQ(vq_ipset_init(&s), 0); }
    ~Set() { vq_ipset_free(&s); }
    int add(const std::string &t) { return vq_ipset_add(&s, t.data(), t.size()); }
    // Takes the pair in the order lookup reports it and swaps it for the C call, which wants
    // second before first.
    int add(const std::string &t, int32_t first, int32_t second) {
        return vq_ipset_add_values(&s, t.data(), t.size(), second, first);
    }
    // {found, first, second}
    std::vector<int32_t> lookup(const std::string &t, int32_t family = 0) const {
        // The -7 pair marks the output as not yet written, so a miss that stores something in
        // first is noticed below.
        vq_ipset_value v = {-7, -7};
        int r = vq_ipset_lookup(&s, family, t.data(), t.size(), &v);
        if (r != 1) {
            EXPECT_EQ(v.first, -7) << "output written for a miss: " << t;
            // A miss gives a one-element vector, so tests compare with V{0}, and an unexpected
            // return code shows up in the failure message.
            return {r};
        }
        return {r, v.first, v.second};
    }
    // True when some entry covers the address, while exact asks for an entry with the same network
    // and the same prefix length.
    bool contains(const std::string &t) const { return vq_ipset_contains(&s, t.data(), t.size()); }
    bool exact(const std::string &t) const { return vq_ipset_contains_exact(&s, t.data(), t.size()); }
};

using V = std::vector<int32_t>;

TEST(IpSet, LongestPrefixWins) {
    Set set;
    ASSERT_EQ(set.add("10.0.0.0/8", 8, 0), VQ_IPSET_ADDED);
    ASSERT_EQ(set.add("10.1.0.0/16", 16, 0), VQ_IPSET_ADDED);
    EXPECT_EQ(set.lookup("10.1.2.3"), (V{1, 16, 0}));
    EXPECT_EQ(set.lookup("10.2.3.4"), (V{1, 8, 0}));
    EXPECT_EQ(set.lookup("11.0.0.1"), (V{0}));
    ASSERT_EQ(set.add("10.1.2.0/24", 24, 0), VQ_IPSET_ADDED);
    EXPECT_EQ(set.lookup("10.1.2.3"), (V{1, 24, 0}));
    EXPECT_EQ(set.lookup("10.1.3.3"), (V{1, 16, 0}));
    EXPECT_EQ(set.s.table.entry_count, 3u);
    // Counters are indexed by the prefix length in the 128-bit space, where an IPv4 length is 96
    // higher: /8 is counted at 104.
    EXPECT_EQ(set.s.prefix_counts[8 + 96], 1u);
    EXPECT_EQ(set.s.prefix_counts[16 + 96], 1u);
    EXPECT_EQ(set.s.prefix_counts[24 + 96], 1u);
}

TEST(IpSet, BareAddressesMatchOnlyThemselves) {
    Set set;
    ASSERT_EQ(set.add("192.0.2.1"), VQ_IPSET_ADDED);
    ASSERT_EQ(set.add("2001:db8::1"), VQ_IPSET_ADDED);
    // Both bare addresses are full-length keys: the IPv4 one is 32 + 96 = 128, the same slot as
    // the IPv6 one.
    EXPECT_EQ(set.s.prefix_counts[128], 2u);
    EXPECT_TRUE(set.contains("192.0.2.1"));
    EXPECT_FALSE(set.contains("192.0.2.0"));
    EXPECT_FALSE(set.contains("192.0.2.2"));
    EXPECT_TRUE(set.contains("2001:db8::1"));
    EXPECT_TRUE(set.contains("2001:0db8:0:0:0:0:0:0001"));
    EXPECT_FALSE(set.contains("2001:db8::2"));
    EXPECT_FALSE(set.contains("2001:db8::"));
    // The mapped text of an IPv4 entry is the same address.
    EXPECT_TRUE(set.contains("::ffff:192.0.2.1"));
    // This form has zeros where the mapped form has ffff, so it is a different 128-bit address.
    EXPECT_FALSE(set.contains("::192.0.2.1"));
}

TEST(IpSet, AddValuesOrder) {
    Set set;
    // The fourth argument is stored as `second`, the fifth as `first`.
    ASSERT_EQ(vq_ipset_add_values(&set.s, "10.0.0.0/8", 10, 11, 22), VQ_IPSET_ADDED);
    vq_ipset_value v{};
    ASSERT_EQ(vq_ipset_lookup(&set.s, 0, "10.9.9.9", 8, &v), 1);
    EXPECT_EQ(v.first, 22);
    EXPECT_EQ(v.second, 11);
    ASSERT_EQ(set.add("11.0.0.0/8"), VQ_IPSET_ADDED);
    EXPECT_EQ(set.lookup("11.1.1.1"), (V{1, 1, 0}));  // plain add stores {1, 0}
    // The output pointer may be null when only the found flag is wanted.
    EXPECT_EQ(vq_ipset_lookup(&set.s, 0, "11.1.1.1", 8, nullptr), 1);
}

TEST(IpSet, AddedTwice) {
    Set set;
    EXPECT_EQ(set.add("10.0.0.0/8"), VQ_IPSET_ADDED);
    EXPECT_EQ(set.add("10.0.0.0/8"), VQ_IPSET_PRESENT);
    // The pair {5, 5} is dropped here, because adding a network that is present does not update
    // its value.
    EXPECT_EQ(set.add("10.9.8.7/8", 5, 5), VQ_IPSET_PRESENT);  // same network once host bits go
    EXPECT_EQ(set.add(" 10/8 "), VQ_IPSET_PRESENT);
    EXPECT_EQ(set.add("::ffff:10.0.0.0/104"), VQ_IPSET_PRESENT);  // one key space
    EXPECT_EQ(set.lookup("10.0.0.1"), (V{1, 1, 0}));              // the first value stays
    EXPECT_EQ(set.s.table.entry_count, 1u);
    EXPECT_EQ(set.s.prefix_counts[104], 1u);
    // The address bits are the same as in the /8, but the prefix length is part of the key, so
    // this is a new entry.
    EXPECT_EQ(set.add("10.0.0.0/9"), VQ_IPSET_ADDED);
}

// An entry whose value is {0, 0} occupies the table and its counter, yet behaves as absent in
// every query made here. It cannot be given a value later by adding it again, so a caller must not
// use {0, 0} as an ordinary value.
TEST(IpSet, ZeroValueCountsAsAbsent) {
    Set set;
    ASSERT_EQ(set.add("10.0.0.0/8", 5, 0), VQ_IPSET_ADDED);
    ASSERT_EQ(set.add("10.1.0.0/16", 0, 0), VQ_IPSET_ADDED);
    // 112 is 16 + 96: the zero entry is counted even though it cannot be found.
    EXPECT_EQ(set.s.prefix_counts[112], 1u);
    EXPECT_FALSE(set.exact("10.1.0.0/16"));
    EXPECT_TRUE(set.exact("10.0.0.0/8"));
    // The lookup passes over the {0, 0} entry to the shorter prefix.
    EXPECT_EQ(set.lookup("10.1.2.3"), (V{1, 5, 0}));
    // Adding it again fails with 1, whatever the value, and changes nothing.
    EXPECT_EQ(set.add("10.1.0.0/16", 7, 7), VQ_IPSET_REFUSED);
    EXPECT_EQ(set.add("10.1.0.0/16"), VQ_IPSET_REFUSED);
    EXPECT_EQ(set.lookup("10.1.2.3"), (V{1, 5, 0}));
    EXPECT_EQ(set.s.prefix_counts[112], 1u);
    EXPECT_EQ(set.s.table.entry_count, 2u);
    // Either half non-zero is a value.
    ASSERT_EQ(set.add("192.0.2.0/24", 0, -1), VQ_IPSET_ADDED);
    EXPECT_EQ(set.lookup("192.0.2.9"), (V{1, 0, -1}));
}

TEST(IpSet, MappedBlockCoversEveryIpv4Text) {
    Set set;
    ASSERT_EQ(set.add("::ffff:0:0/96", 96, 0), VQ_IPSET_ADDED);
    for (const char *t : {"0.0.0.0", "1.2.3.4", "10.0.0.1", "255.255.255.255", "::ffff:8.8.8.8"}) {
        EXPECT_EQ(set.lookup(t), (V{1, 96, 0})) << t;
    }
    EXPECT_EQ(set.lookup("::8.8.8.8"), (V{0}));
    EXPECT_EQ(set.lookup("2001:db8::1"), (V{0}));
    // A whole-space block matches everything, and longer entries still win.
    ASSERT_EQ(set.add("::/0", 1, 0), VQ_IPSET_ADDED);
    EXPECT_EQ(set.s.prefix_counts[0], 1u);
    EXPECT_EQ(set.lookup("2001:db8::1"), (V{1, 1, 0}));
    // Both ::/0 and the /96 cover this address, and 96 is the longer prefix.
    EXPECT_EQ(set.lookup("1.2.3.4"), (V{1, 96, 0}));
    EXPECT_EQ(set.add("0.0.0.0/0", 4, 0), VQ_IPSET_PRESENT);  // IPv4 /0 is the IPv6 /96
}

TEST(IpSet, LookupFamilies) {
    Set set;
    ASSERT_EQ(set.add("10.0.0.0/8", 8, 0), VQ_IPSET_ADDED);
    ASSERT_EQ(set.add("2001:db8::/32", 32, 0), VQ_IPSET_ADDED);
    EXPECT_EQ(set.lookup("10.1.1.1", VQ_AF_INET), (V{1, 8, 0}));
    EXPECT_EQ(set.lookup("10.1.1.1", VQ_AF_INET6), (V{0}));
    EXPECT_EQ(set.lookup("::ffff:10.1.1.1", VQ_AF_INET6), (V{1, 8, 0}));
    EXPECT_EQ(set.lookup("::ffff:10.1.1.1", VQ_AF_INET), (V{0}));
    EXPECT_EQ(set.lookup("2001:db8:1::5", VQ_AF_INET6), (V{1, 32, 0}));
    EXPECT_EQ(set.lookup("2001:db8:1::5", VQ_AF_INET), (V{0}));
    // An unknown family is a miss, not an error. Linux uses 10 for its own AF_INET6, so passing
    // the system constant there would find nothing.
    EXPECT_EQ(set.lookup("10.1.1.1", 10), (V{0}));
    EXPECT_TRUE(vq_ipset_contains_family(&set.s, VQ_AF_INET6, "2001:db8::", 10));
    EXPECT_FALSE(vq_ipset_contains_family(&set.s, VQ_AF_INET, "2001:db8::", 10));
}

TEST(IpSet, LookupsAreStrict) {
    Set set;
    ASSERT_EQ(set.add("10.0.0.0/8"), VQ_IPSET_ADDED);
    for (const char *t :
         {"10.1", "10", " 10.0.0.1", "10.0.0.1 ", "010.0.0.1", "10.0.0.0/8", "0x0a.0.0.1", ""}) {
        EXPECT_EQ(set.lookup(t), (V{0})) << t;
    }
    // A null text and a null set are both plain misses.
    EXPECT_EQ(vq_ipset_lookup(&set.s, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(vq_ipset_lookup(nullptr, 0, "10.0.0.1", 8, nullptr), 0);
}

TEST(IpSet, LookupLengthLimit) {
    Set set;
    ASSERT_EQ(set.add("10.0.0.0/8"), VQ_IPSET_ADDED);
    // The copy ends at the first zero byte, so padding shows where the length limit lies.
    std::string t74 = std::string("10.0.0.1") + std::string(66, '\0');
    // 8 characters plus 66 zero bytes make 74, the longest text that lookup still reads.
    ASSERT_EQ(t74.size(), 74u);
    EXPECT_EQ(set.lookup(t74), (V{1, 1, 0}));
    // One more zero byte makes 75, and the lookup misses although the text before the first zero
    // is unchanged.
    EXPECT_EQ(set.lookup(t74 + '\0'), (V{0}));
    std::string t80 = "10.0.0.1" + std::string(72, ' ');
    EXPECT_EQ(set.lookup(t80), (V{0}));
    EXPECT_EQ(set.lookup(std::string(100000, '1')), (V{0}));
}

TEST(IpSet, EntryForms) {
    struct Case {
        const char *text;
        int code;  // against a set holding nothing before
    };
    // Code 0 means the entry was stored and 1 that it was refused. Blanks are accepted around the
    // whole text and after the slash, but not before the slash or inside the address. The prefix
    // length is decimal, may carry a plus sign and leading zeros, and is limited by the form of
    // the address: 32 for IPv4, 128 for IPv6. Brackets, zone names and hexadecimal octets are
    // refused.
    const Case cases[] = {
        {"10.0.0.0/8", 0},
        {"10/8", 0},
        {"10.1/16", 0},
        {"10.1.2/24", 0},
        {"010.001.0.0/16", 0},  // leading zeros are decimal
        {"  10.0.0.0/8\t\r\n", 0},
        {"10.0.0.0/ 8", 0},
        {"10.0.0.0/+8", 0},
        {"10.0.0.0/008", 0},
        {"1.2.3.4/32", 0},
        {"1.2.3.4/0", 0},
        {"::/0", 0},
        {"2001:db8::/32", 0},
        {"2001:DB8::/32", 0},
        {"::ffff:1.2.3.4", 0},
        {"::ffff:1.2.3.4/128", 0},
        {"fe80::/10", 0},
        {"10.0.0.0/", 1},
        {"10.0.0.0/x", 1},
        {"10.0.0.0/8x", 1},
        {"10.0.0.0/8 x", 1},
        {"10.0.0.0/-8", 1},
        {"10.0.0.0/-0", 1},
        {"10.0.0.0/33", 1},
        {"10.0.0.0/99999999999999999999999", 1},
        {"10.0.0.0/8/8", 1},
        {"::/129", 1},
        {"::1/", 1},
        {"256.0.0.0/8", 1},
        {"1.2.3.4.5", 1},
        {"1..3.4", 1},
        {"1.2.3.", 1},
        {".1.2.3", 1},
        {"0x0a/8", 1},
        {"10. 1/16", 1},
        {"10.0.0.0 /8", 1},
        {"/8", 1},
        {"", 1},
        {"   ", 1},
        {"fe80::1%eth0", 1},
        {"[::1]", 1},
        {"[::1]/128", 1},
        {"1::2::3", 1},
        {"::1 /128", 1},
        {"host.example", 1},
    };
    for (const Case &c : cases) {
        Set set;
        EXPECT_EQ(set.add(c.text), c.code) << '"' << c.text << '"';
        // A refused entry must leave nothing behind in the table.
        EXPECT_EQ(set.s.table.entry_count, c.code == 0 ? 1u : 0u) << c.text;
    }
    Set set;
    EXPECT_EQ(vq_ipset_add(&set.s, nullptr, 0), VQ_IPSET_REFUSED);
    EXPECT_EQ(vq_ipset_add(nullptr, "1.2.3.4", 7), VQ_IPSET_REFUSED);
}

TEST(IpSet, EntryTextLengthLimit) {
    // 74 bytes after trimming are read; 75 are refused rather than cut (a cut here would
    // read the prefix as 0 and add the whole IPv4 space).
    std::string t74 = "10.0.0.0/" + std::string(64, '0') + "8";
    // The address and slash take 9 bytes, the zeros 64 and the final digit 1.
    ASSERT_EQ(t74.size(), 74u);
    std::string t75 = "10.0.0.0/" + std::string(65, '0') + "8";
    {
        Set set;
        // Blanks are trimmed before the length is measured: this text has 3 + 74 + 2 = 79 bytes
        // and is still accepted.
        EXPECT_EQ(set.add("   " + t74 + "  "), VQ_IPSET_ADDED);
        EXPECT_TRUE(set.exact("10.0.0.0/8"));
        EXPECT_TRUE(set.exact(t74));
    }
    {
        Set set;
        EXPECT_EQ(set.add(t75), VQ_IPSET_REFUSED);
        EXPECT_EQ(set.s.table.entry_count, 0u);
        EXPECT_FALSE(set.exact(t75));
        vq_ipset_key *key = nullptr;
        // The key parser refuses the same 75 bytes and leaves the caller's pointer null, so there
        // is nothing to free.
        EXPECT_EQ(vq_ipset_key_parse(0, t75.data(), t75.size(), &key), 1);
        EXPECT_EQ(key, nullptr);
    }
}

TEST(IpSet, ContainsExact) {
    Set set;
    ASSERT_EQ(set.add("10.0.0.0/8"), VQ_IPSET_ADDED);
    ASSERT_EQ(set.add("2001:db8::/32"), VQ_IPSET_ADDED);
    EXPECT_TRUE(set.exact("10.0.0.0/8"));
    EXPECT_TRUE(set.exact("10.200.1.1/8"));
    EXPECT_TRUE(set.exact("10/8"));
    EXPECT_TRUE(set.exact("::ffff:10.0.0.0/104"));
    EXPECT_FALSE(set.exact("10.0.0.0/9"));
    EXPECT_FALSE(set.exact("10.0.0.0"));
    EXPECT_FALSE(set.exact("10.1.2.3"));
    EXPECT_TRUE(set.exact("2001:db8:ffff::/32"));
    EXPECT_FALSE(set.exact("2001:db8::"));
    EXPECT_FALSE(set.exact("garbage"));
    EXPECT_FALSE(vq_ipset_contains_exact(nullptr, "10/8", 4));
}

TEST(IpSet, KeyParse) {
    struct Case {
        int32_t family;
        const char *text;
        uint64_t high, low;
        uint8_t prefix;
    };
    // The last two rows straddle the 64-bit boundary: /64 shifts the address entirely into low,
    // and /65 leaves one bit in high.
    const Case cases[] = {
        {0, "10.1.2.3/8", 0, 0xFFFF0Aull, 104},
        {VQ_AF_INET, "10.1.2.3", 0, 0xFFFF0A010203ull, 128},
        {0, "0.0.0.0/0", 0, 0xFFFFull, 96},
        {0, "2001:db8::/32", 0, 0x20010db8ull, 32},
        {VQ_AF_INET6, "2001:db8::1", 0x20010db800000000ull, 1, 128},
        {0, "8000::/1", 0, 1, 1},
        {0, "::/0", 0, 0, 0},
        {0, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/64", 0, 0xFFFFFFFFFFFFFFFFull, 64},
        {0, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/65", 1, 0xFFFFFFFFFFFFFFFFull, 65},
    };
    for (const Case &c : cases) {
        vq_ipset_key *key = nullptr;
        ASSERT_EQ(vq_ipset_key_parse(c.family, c.text, strlen(c.text), &key), 0) << c.text;
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->high, c.high) << c.text;
        EXPECT_EQ(key->low, c.low) << c.text;
        EXPECT_EQ(key->prefix, c.prefix) << c.text;
        // Padding comes back as zeros, so no leftover memory shows through in a key.
        for (uint8_t b : key->pad) EXPECT_EQ(b, 0);
        // The key is heap memory that belongs to the caller once parsing succeeds.
        free(key);
    }
    vq_ipset_key *key = nullptr;
    // A text of the other family, an unknown family and a null output are all refused with 1. The
    // same pointer is passed to the first three calls and checked once at the end.
    EXPECT_EQ(vq_ipset_key_parse(VQ_AF_INET, "::1", 3, &key), 1);
    EXPECT_EQ(vq_ipset_key_parse(VQ_AF_INET6, "10.0.0.1", 8, &key), 1);
    EXPECT_EQ(vq_ipset_key_parse(10, "::1", 3, &key), 1);
    EXPECT_EQ(vq_ipset_key_parse(0, "10.0.0.1", 8, nullptr), 1);
    EXPECT_EQ(key, nullptr);
}

TEST(IpSet, CopySwapFree) {
    Set a;
    ASSERT_EQ(a.add("10.0.0.0/8", 8, 80), VQ_IPSET_ADDED);
    ASSERT_EQ(a.add("10.1.0.0/16", 0, 0), VQ_IPSET_ADDED);
    ASSERT_EQ(a.add("2001:db8::/32", 32, 320), VQ_IPSET_ADDED);
    // The 300 addresses are distinct, so each add must return 0: i from 0 to 255 gives
    // 192.168.i.0, and i from 256 to 299 starts again at 192.168.0.7.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(a.add("192.168." + std::to_string(i % 256) + "." + std::to_string(i / 256 * 7)), 0);

    vq_ipset copy;
    // The fill pattern would be taken for pointers and counts if the copy looked at the old
    // contents of its target.
    memset(&copy, 0x55, sizeof copy);  // initialised by the copy, not freed
    ASSERT_EQ(vq_ipset_copy(&copy, &a.s), 0);
    EXPECT_EQ(copy.table.entry_count, a.s.table.entry_count);
    EXPECT_EQ(memcmp(copy.prefix_counts, a.s.prefix_counts, sizeof copy.prefix_counts), 0);
    vq_ipset_value v{};
    ASSERT_EQ(vq_ipset_lookup(&copy, 0, "10.1.2.3", 8, &v), 1);
    EXPECT_EQ(v.first, 8);
    EXPECT_EQ(v.second, 80);
    EXPECT_EQ(vq_ipset_add_values(&copy, "10.1.0.0/16", 12, 1, 1), VQ_IPSET_REFUSED);  // {0, 0} copied too
    // The copy is independent of its source.
    ASSERT_EQ(vq_ipset_add(&copy, "172.16.0.0/12", 13), VQ_IPSET_ADDED);
    EXPECT_FALSE(a.contains("172.16.0.1"));
    EXPECT_TRUE(vq_ipset_contains(&copy, "172.16.0.1", 10));

    vq_ipset_swap(&a.s, &copy);
    EXPECT_TRUE(a.contains("172.16.0.1"));
    EXPECT_FALSE(vq_ipset_contains(&copy, "172.16.0.1", 10));
    EXPECT_TRUE(vq_ipset_contains(&copy, "2001:db8::7", 11));
    vq_ipset_free(&copy);
    EXPECT_FALSE(vq_ipset_contains(&copy, "2001:db8::7", 11));
    EXPECT_EQ(vq_ipset_add(&copy, "1.2.3.4", 7), VQ_IPSET_REFUSED);  // freed: nothing to add to
    // Free may be called again on a set that was already freed.
    vq_ipset_free(&copy);

    vq_ipset untouched;
    memset(&untouched, 0, sizeof untouched);
    // Copy reports bad arguments with 3, and the zeroed target shows that a null source leaves it
    // untouched.
    EXPECT_EQ(vq_ipset_copy(&untouched, nullptr), 3);
    EXPECT_EQ(untouched.table.buckets, nullptr);
    EXPECT_EQ(vq_ipset_copy(nullptr, &a.s), 3);
    // Copying a set onto itself is refused and must not clear it first, which the lookup on the
    // next line confirms.
    EXPECT_EQ(vq_ipset_copy(&a.s, &a.s), 3);
    EXPECT_TRUE(a.contains("172.16.0.1"));
    EXPECT_EQ(vq_ipset_init(nullptr), 3);
    vq_ipset_free(nullptr);
}

// The shift count is taken modulo 256: 128 to 255 clear the value, while 256 leaves it alone and
// 260 acts like 4. In C, shifting a 64-bit half by 64 or more is undefined, so the rows around 64
// and 128 test the counts that need their own path.
TEST(U128, Shifts) {
    struct Case {
        unsigned n;
        vq_u128 left, right;  // 0x0123456789abcdef_fedcba9876543210 shifted by n
    };
    const vq_u128 x = {0x0123456789abcdefull, 0xfedcba9876543210ull};
    // For a shift of 4 to the left, the top digit f of the low half moves into the bottom of the
    // high half: 0x0123456789abcdef becomes 0x123456789abcdeff.
    const Case cases[] = {
        {0, x, x},
        {4, {0x123456789abcdeffull, 0xedcba98765432100ull}, {0x00123456789abcdeull, 0xffedcba987654321ull}},
        {63, {0xff6e5d4c3b2a1908ull, 0ull}, {0ull, 0x02468acf13579bdfull}},
        {64, {0xfedcba9876543210ull, 0}, {0, 0x0123456789abcdefull}},
        {68, {0xedcba98765432100ull, 0}, {0, 0x00123456789abcdeull}},
        {127, {0ull, 0ull}, {0, 0}},
        {128, {0, 0}, {0, 0}},
        {200, {0, 0}, {0, 0}},
        {255, {0, 0}, {0, 0}},
        {256, x, x},  // modulo 256
        {260, {0x123456789abcdeffull, 0xedcba98765432100ull}, {0x00123456789abcdeull, 0xffedcba987654321ull}},
    };
    for (const Case &c : cases) {
        vq_u128 l = x, r = x;
        vq_u128_shl(&l, c.n);
        vq_u128_shr(&r, c.n);
        EXPECT_EQ(l.high, c.left.high) << c.n;
        EXPECT_EQ(l.low, c.left.low) << c.n;
        EXPECT_EQ(r.high, c.right.high) << c.n;
        EXPECT_EQ(r.low, c.right.low) << c.n;
    }
    // The value x has a zero bit at both ends, so its row for 127 is zero either way. A single set
    // bit shows that 127 still carries a bit from one end to the other and back.
    vq_u128 one = {0, 1};
    vq_u128_shl(&one, 127);
    EXPECT_EQ(one.high, 0x8000000000000000ull);
    EXPECT_EQ(one.low, 0u);
    vq_u128_shr(&one, 127);
    EXPECT_EQ(one.high, 0u);
    EXPECT_EQ(one.low, 1u);
    // Null operands are ignored.
    vq_u128_shl(nullptr, 3);
    vq_u128_shr(nullptr, 3);
}

TEST(U128, LoadAndCopy) {
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(i + 1);
    vq_u128 a{}, c{};
    // Network order puts the first byte on top, so bytes 1 to 8 form the high half and 9 to 16 the
    // low half.
    vq_u128_from_net_bytes(&a, b);
    EXPECT_EQ(a.high, 0x0102030405060708ull);
    EXPECT_EQ(a.low, 0x090a0b0c0d0e0f10ull);
    vq_ip ip;
    vq_ip_from_v6_bytes(b, &ip);
    // Loading through the vq_ip form must give the same number as loading the raw bytes.
    vq_u128_from_net(&c, ip.v6);
    EXPECT_EQ(c.high, a.high);
    EXPECT_EQ(c.low, a.low);

    vq_u128 mask = {0xFFFF0000FFFF0000ull, 0x00000000000000FFull};
    vq_u128_and(&a, &mask);
    EXPECT_EQ(a.high, 0x0102000005060000ull);
    EXPECT_EQ(a.low, 0x10ull);
    vq_u128 d = {9, 9};
    vq_u128_copy(&d, &a);
    EXPECT_EQ(d.high, a.high);
    EXPECT_EQ(d.low, a.low);
    // With a null on either side nothing is written, so d keeps the value copied above.
    vq_u128_copy(&d, nullptr);
    vq_u128_copy(nullptr, &a);
    vq_u128_and(nullptr, &a);
    EXPECT_EQ(d.low, 0x10ull);
}

// Random entries and lookups with results from Python's ipaddress module (see
// data/gen_ipset_lpm.py).
TEST(IpSet, RandomisedLongestPrefixFixture) {
    std::ifstream in(TARVIK_TEST_DATA_DIR "/foundation/data/ipset_lpm.txt");
    ASSERT_TRUE(in) << "fixture missing";
    // One set serves the whole file, so the order of lines matters: a lookup sees just the entries
    // added above it.
    Set set;
    std::string line;
    size_t adds = 0, lookups = 0, hits = 0, line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t')) f.push_back(field);
        // Add lines hold A, text, first, second and return code; lookup lines hold L, text, found
        // flag, first and second. Splitting with getline yields no field after a final tab, so the
        // last column must not be empty.
        ASSERT_EQ(f.size(), 5u) << "line " << line_no;
        if (f[0] == "A") {
            int32_t first = std::stoi(f[2]), second = std::stoi(f[3]);
            EXPECT_EQ(set.add(f[1], first, second), std::stoi(f[4])) << "line " << line_no << ": " << f[1];
            ++adds;
        } else {
            ASSERT_EQ(f[0], "L");
            // The value columns are read for hits only, so a miss may hold non-numeric text there.
            V want = f[2] == "1" ? V{1, std::stoi(f[3]), std::stoi(f[4])} : V{0};
            EXPECT_EQ(set.lookup(f[1]), want) << "line " << line_no << ": " << f[1];
            ++lookups;
            hits += f[2] == "1";
        }
    }
    // These bounds guard against a truncated or one-sided fixture, which could otherwise pass
    // without testing much.
    EXPECT_GT(adds, 1000u);
    EXPECT_GT(lookups, 1000u);
    EXPECT_GT(hits, lookups / 4);
    EXPECT_LT(hits, lookups);
    // Every prefix-length counter matches the entries held.
    uint64_t total = 0;
    for (uint32_t c : set.s.prefix_counts) total += c;
    // Entries with the value {0, 0} are in both numbers, so the sum holds for them too.
    EXPECT_EQ(total, set.s.table.entry_count);
}

}  // namespace

namespace {

// Hostile entry and lookup texts: nothing may crash or read outside the text, and an entry
// that was added is found again.
TEST(IpSet, RandomTextsStayInBounds) {
    // The alphabet contains a zero byte of its own. Using sizeof minus one drops only the
    // terminator, where strlen would also lose everything from the embedded zero on.
    const char alphabet[] = "0123456789abcdefABCDEF.:/ \t%[]x\0\xff";
    uint32_t seed = 777;
    auto next = [&seed] {
        // A linear congruential generator with a fixed start repeats the same texts in each run.
        // The upper half is returned because the low bits of such a generator have short periods.
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    Set set;
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 89, on both sides of the 74-byte limit.
        size_t len = next() % 90;
        // The buffer has exactly the length of the text and no terminator, so a memory checker can
        // report a read past its end.
        std::unique_ptr<char[]> text(new char[len ? len : 1]);
        for (size_t i = 0; i < len; ++i) text[i] = alphabet[next() % (sizeof alphabet - 1)];
        int r = vq_ipset_add(&set.s, text.get(), len);
        ASSERT_TRUE(r == 0 || r == 1 || r == 2);
        // This can hold for each new entry because a plain add stores {1, 0}, never the pair that
        // counts as absent.
        if (r == 0) {
            EXPECT_TRUE(vq_ipset_contains_exact(&set.s, text.get(), len)) << std::string(text.get(), len);
        }
        vq_ipset_value v;
        // The family is 0, 2 or 23. The result is checked only for range, as most random texts are
        // no valid address.
        int found = vq_ipset_lookup(&set.s, static_cast<int32_t>(next() % 3 == 0 ? 0 : 2 + 21 * (next() % 2)),
                                    text.get(), len, &v);
        EXPECT_TRUE(found == 0 || found == 1);
        vq_ip ip;
        vq_string s = {text.get(), len};
        (void)vq_ip_parse(&s, &ip);
    }
}

}  // namespace
