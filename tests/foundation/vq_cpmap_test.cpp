/*
 * Checks the map from Unicode code points to short replacement texts, both the built-in one and
 * maps made by hand. A map has a bitmap that says which code points have a row, one row array for
 * code points up to 0xFFFF and one for those above, and a pool of bytes the rows point into. The
 * order of use is to create with fixed capacities, add rows in ascending order, validate against a
 * pool, and then make the map current. The current map belongs to the calling thread, and lookups
 * read only that one.
 */
#include "foundation/vq_cpmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lookup in the calling thread's current map; "<none>" when the code point has no row.
std::string look(uint32_t cp) {
    // Preset with junk, so a lookup that reports success without setting the text shows up as
    // "junk".
    vq_string s = {"junk", 4};
    if (!vq_cpmap_lookup(cp, &s)) return "<none>";
    return s.len ? std::string(s.data, s.len) : std::string();
}

// Header and bytes are one allocation, so a single free releases both.
struct Pool {
    vq_cpmap_pool *p;
    explicit Pool(const std::string &bytes) : p(vq_cpmap_pool_new(bytes.data(), bytes.size())) {}
    ~Pool() { free(p); }
};

// The destructor first takes the map out of use, because this thread's current map could otherwise
// point at freed memory. Declare a Pool before the Map that uses it, so that the map goes first.
struct Map {
    vq_cpmap *m;
    Map(uint32_t bmp, uint32_t supp, uint32_t highest) : m(vq_cpmap_new(bmp, supp, highest)) {}
    ~Map() {
        vq_cpmap_use(nullptr, nullptr);
        vq_cpmap_free(m);
    }
};

// The first code point of a byte is its highest bit: 0x0430 is bit 7 of byte 134. There is no
// range check, so cp must be below the bitmap's count.
bool bit(const vq_cpmap *m, uint32_t cp) {
    return (m->bitmap.bits[cp / 8] >> (7 - cp % 8)) & 1;
}

TEST(VqCpmapBuiltin, RowsNamedForTheBuiltInMap) {
    vq_cpmap_use_builtin();
    struct Case {
        uint32_t cp;
        const char *text;
    } cases[] = {
        {0x00C6, "AE"},   {0x0142, "l"}, {0x0152, "OE"}, {0x03BF, "o"},  {0x0410, "A"},  {0x041D, "H"},
        {0x0430, "a"},    {0x0584, "p"}, {0x00B9, "1"},  {0x207C, "="},  {0x2160, "I"},  {0x2176, "vii"},
        {0x2482, "(15)"}, {0x24CB, "V"}, {0x32B8, "43"}, {0x33B0, "ps"}, {0x00A0, " "},  {0x2000, " "},
        {0x2005, " "},    {0x200A, " "}, {0x3000, " "},  {0x0085, "\n"}, {0x2028, "\n"}, {0x2029, "\n"},
        {0xFF04, "$"},    {0xFF21, "A"}, {0x1D400, "A"}, {0x1D7CE, "0"}, {0x1F150, "A"}, {0x1F1E6, "A"},
        {0x1F1FF, "Z"},   {0x00E9, "e"}, {0x00C5, "A"},  {0xFB01, "fi"}, {0x1D41A, "a"}, {0x2474, "(1)"},
        {0x0435, "e"},    {0x0440, "p"}, {0x03B1, "a"},  {0xFF10, "0"},  {0x2460, "1"},  {0x1F170, "A"},
    };
    for (const Case &c : cases) EXPECT_EQ(look(c.cp), c.text) << std::hex << c.cp;
    // These rows exist but replace the character with nothing, which a caller must tell apart from
    // a code point without a row: the call succeeds and the length is 0.
    for (uint32_t cp : {0x00ADu, 0x200Bu, 0x200Cu, 0x200Du, 0x2062u, 0x2063u, 0x2064u}) {
        vq_string s = {"junk", 4};
        ASSERT_TRUE(vq_cpmap_lookup(cp, &s)) << std::hex << cp;
        EXPECT_EQ(s.len, 0u) << std::hex << cp;
    }
    for (uint32_t cp : {0x41u, 0x00u, 0x7Fu, 0x1F200u, 0x10FFFFu, 0xFFFFFFFFu, 0x4E2Du}) {
        EXPECT_EQ(look(cp), "<none>") << std::hex << cp;
    }
    // The output is optional; a caller may just ask whether a row exists.
    EXPECT_TRUE(vq_cpmap_lookup(0x1D400, nullptr));
}

TEST(VqCpmapBuiltin, EveryRowIsShortAsciiAndOnlySevenAreEmpty) {
    vq_cpmap_use_builtin();
    size_t rows = 0, empty = 0;
    // Scans up to 0x1F200, so rows above the last known range would need a higher bound. The
    // 7-byte limit is the most a row's length field can hold.
    for (uint32_t cp = 0; cp < 0x1F200; ++cp) {
        vq_string s;
        if (!vq_cpmap_lookup(cp, &s)) continue;
        ++rows;
        ASSERT_GE(cp, 128u);
        ASSERT_LE(s.len, 7u) << std::hex << cp;
        if (s.len == 0) ++empty;
        for (size_t i = 0; i < s.len; ++i) {
            unsigned char b = static_cast<unsigned char>(s.data[i]);
            ASSERT_TRUE((b >= 0x20 && b < 0x7F) || b == '\n') << std::hex << cp;
        }
    }
    EXPECT_EQ(empty, 7u);
    EXPECT_GT(rows, 2000u);
}

// A choice made in one thread does not reach another: the new thread finds nothing although
// earlier tests chose the built-in map here.
TEST(VqCpmapBuiltin, ThreadThatNeverChoseFindsNothing) {
    std::string seen;
    std::thread t([&] { seen = look(0x1D400); });
    t.join();
    EXPECT_EQ(seen, "<none>");
    vq_cpmap_use(nullptr, nullptr);
    EXPECT_EQ(look(0x1D400), "<none>");
    vq_cpmap_use_builtin();
    EXPECT_EQ(look(0x1D400), "A");
}

TEST(VqCpmap, NewMakesAnEmptyMap) {
    Map map(3, 2, 0x1F600);
    ASSERT_NE(map.m, nullptr);
    // The bitmap counts from 0, so it needs one bit more than the highest code point.
    EXPECT_EQ(map.m->bitmap.count, 0x1F601u);
    // The step of 97 is odd, so the samples fall on all eight bit positions of a byte.
    for (uint32_t cp = 0; cp <= 0x1F600; cp += 97) EXPECT_FALSE(bit(map.m, cp));
    EXPECT_EQ(map.m->bmp.capacity, 3u);
    EXPECT_EQ(map.m->bmp.count, 0u);
    EXPECT_EQ(map.m->supp.capacity, 2u);
    EXPECT_EQ(map.m->pool.data, nullptr);
    EXPECT_EQ(map.m->pool.len, 0u);

    Map none(0, 0, 200);
    ASSERT_NE(none.m, nullptr);
    EXPECT_FALSE(vq_cpmap_add(none.m, 0x80, 0, 1));
    // 0x110000 lies just beyond the Unicode range.
    EXPECT_EQ(vq_cpmap_new(1, 1, 0x110000), nullptr);
    vq_cpmap_free(nullptr);
}

// Rows must ascend within their array, and a refused row must leave its bitmap bit clear, or
// lookups would go searching for a row that is not there. The limits come from the packed row: the
// offset in 12 bits from bit 4, the length in 3 bits from bit 1, and bit 0 set for an empty
// replacement.
TEST(VqCpmap, AddRules) {
    Map map(3, 2, 0x1F600);
    vq_cpmap *m = map.m;
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(vq_cpmap_add(m, 0x41, 0, 1)) << "below 128";
    EXPECT_FALSE(vq_cpmap_add(m, 0x7F, 0, 1));
    EXPECT_TRUE(vq_cpmap_add(m, 0x0430, 0, 1));
    EXPECT_FALSE(vq_cpmap_add(m, 0x0410, 0, 1)) << "not ascending";
    EXPECT_FALSE(vq_cpmap_add(m, 0x0430, 0, 1)) << "not above the last row";
    EXPECT_FALSE(bit(m, 0x0410));
    EXPECT_FALSE(vq_cpmap_add(m, 0x0500, 4096, 1)) << "offset beyond the packed field";
    EXPECT_FALSE(vq_cpmap_add(m, 0x0500, 0, 8)) << "length beyond the packed field";
    EXPECT_FALSE(bit(m, 0x0500));
    EXPECT_TRUE(vq_cpmap_add(m, 0x0500, 4095, 7));
    EXPECT_TRUE(vq_cpmap_add(m, 0x0600, 99999, 0)) << "an empty replacement ignores the offset";
    EXPECT_FALSE(vq_cpmap_add(m, 0x0700, 0, 1)) << "array full";
    EXPECT_FALSE(bit(m, 0x0700));
    // Above 0xFFFF the other array is used; the order of the two arrays is independent.
    EXPECT_TRUE(vq_cpmap_add(m, 0x1F600, 2, 3));
    EXPECT_FALSE(vq_cpmap_add(m, 0x1F601, 0, 1)) << "beyond the bitmap";
    EXPECT_FALSE(vq_cpmap_add(m, 0x1F5FF, 0, 1)) << "not ascending";
    EXPECT_FALSE(vq_cpmap_add(nullptr, 0x100, 0, 1));

    ASSERT_EQ(m->bmp.count, 3u);
    EXPECT_EQ(m->bmp.rows[0].code_point, 0x0430);
    // Offset 0 and length 1 give 1 << 1 = 2; the empty row below gives just the flag 1, with its
    // offset of 99999 dropped.
    EXPECT_EQ(m->bmp.rows[0].packed, 0x0002);
    EXPECT_EQ(m->bmp.rows[1].packed, (4095 << 4) | (7 << 1));
    EXPECT_EQ(m->bmp.rows[2].packed, 0x0001);
    ASSERT_EQ(m->supp.count, 1u);
    EXPECT_EQ(m->supp.rows[0].code_point, 0x1F600u);
    EXPECT_EQ(m->supp.rows[0].packed, (2u << 4) | (3u << 1));
    EXPECT_TRUE(bit(m, 0x0430));
    EXPECT_TRUE(bit(m, 0x0500));
    EXPECT_TRUE(bit(m, 0x0600));
    EXPECT_TRUE(bit(m, 0x1F600));
}

// A map passes only when both arrays are filled to capacity and each row ends within the pool:
// offset 0 with length 6 and offset 5 with length 1 both end exactly at 6.
TEST(VqCpmap, ValidateChecksEveryRowAndTheCounts) {
    Pool pool("abcdef");
    ASSERT_NE(pool.p, nullptr);
    {
        Map map(2, 1, 0x10000);
        ASSERT_TRUE(vq_cpmap_add(map.m, 0x100, 0, 6));
        ASSERT_TRUE(vq_cpmap_add(map.m, 0x101, 0, 0));
        EXPECT_FALSE(vq_cpmap_validate(pool.p, map.m)) << "the array above 0xFFFF is not filled";
        ASSERT_TRUE(vq_cpmap_add(map.m, 0x10000, 5, 1));
        EXPECT_TRUE(vq_cpmap_validate(pool.p, map.m));
        EXPECT_EQ(map.m->pool.data, pool.p->data) << "validation binds the pool";
        EXPECT_EQ(map.m->pool.len, 6u);
        EXPECT_FALSE(vq_cpmap_validate(nullptr, map.m));
        EXPECT_FALSE(vq_cpmap_validate(pool.p, nullptr));
    }
    {
        // A row that points past the pool, as a bad catalog list would give.
        Map map(1, 0, 0x200);
        // 4 + 3 = 7, one past the 6 bytes of the pool.
        ASSERT_TRUE(vq_cpmap_add(map.m, 0x100, 4, 3));
        EXPECT_FALSE(vq_cpmap_validate(pool.p, map.m));
        EXPECT_EQ(map.m->pool.data, nullptr) << "a refused map stays unbound";
    }
    {
        Map map(1, 0, 0x200);
        ASSERT_TRUE(vq_cpmap_add(map.m, 0x100, 7, 1));
        EXPECT_FALSE(vq_cpmap_validate(pool.p, map.m));
    }
    {
        // Empty replacements take no room, even in an empty pool.
        Pool empty("");
        ASSERT_NE(empty.p, nullptr);
        Map map(1, 0, 0x200);
        ASSERT_TRUE(vq_cpmap_add(map.m, 0x100, 0, 0));
        EXPECT_TRUE(vq_cpmap_validate(empty.p, map.m));
    }
}

TEST(VqCpmap, PoolIsOneCopiedBlock) {
    std::string bytes("a\0b", 3);
    vq_cpmap_pool *p = vq_cpmap_pool_new(bytes.data(), bytes.size());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->len, 3u);
    // The bytes follow the header directly, so data must not be freed by itself.
    EXPECT_EQ(p->data, reinterpret_cast<const char *>(p + 1));
    EXPECT_EQ(std::string(p->data, p->len), bytes);
    // Changing the source afterwards shows that the pool holds its own copy.
    bytes[0] = 'z';
    EXPECT_EQ(p->data[0], 'a');
    free(p);
    // Null bytes are accepted only together with a length of 0.
    EXPECT_EQ(vq_cpmap_pool_new(nullptr, 2), nullptr);
    p = vq_cpmap_pool_new(nullptr, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->len, 0u);
    free(p);
}

// Row 0x0445 has offset 1 and length 2, which reads "xy" from this pool and "BC" from the other
// one below.
TEST(VqCpmap, CatalogMapBecomesCurrent) {
    Pool pool("Oxy0<>");
    Map map(3, 1, 0x1D7CE);
    ASSERT_TRUE(vq_cpmap_add(map.m, 0x00D8, 0, 1));
    ASSERT_TRUE(vq_cpmap_add(map.m, 0x0445, 1, 2));
    ASSERT_TRUE(vq_cpmap_add(map.m, 0x200B, 0, 0));
    ASSERT_TRUE(vq_cpmap_add(map.m, 0x1D7CE, 3, 1));
    ASSERT_TRUE(vq_cpmap_validate(pool.p, map.m));
    vq_cpmap_use(pool.p, map.m);
    EXPECT_EQ(look(0x00D8), "O");
    EXPECT_EQ(look(0x0445), "xy");
    EXPECT_EQ(look(0x200B), "");
    EXPECT_EQ(look(0x1D7CE), "0");
    EXPECT_EQ(look(0x0446), "<none>");
    EXPECT_EQ(look(0x1D7CF), "<none>") << "at the bit count";
    EXPECT_EQ(look(0x00E9), "<none>") << "the built-in map is not consulted";
    // A null pool takes the one bound at validation.
    vq_cpmap_use(nullptr, map.m);
    EXPECT_EQ(look(0x0445), "xy");
    // Another pool given to use serves this thread only and leaves the map alone.
    Pool other("ABCDEF");
    vq_cpmap_use(other.p, map.m);
    EXPECT_EQ(look(0x0445), "BC");
    EXPECT_EQ(map.m->pool.data, pool.p->data);
    // Has to happen before the end of the scope: other is destroyed before map, and the thread
    // would still be reading from it.
    vq_cpmap_use_builtin();
    EXPECT_EQ(look(0x00E9), "e");
}

// Without validation the lookup itself cuts rows to the pool. Offset 1 with length 7 in a pool of
// 3 leaves 2 bytes, and a start at or past the end leaves none, yet the row still counts as found.
TEST(VqCpmap, UnvalidatedRowsAreClampedToThePool) {
    // The exact-size pool lets the address sanitizer catch any read past it.
    Pool pool("abc");
    Map map(3, 0, 0x300);
    ASSERT_TRUE(vq_cpmap_add(map.m, 0x100, 1, 7));     // runs past the end
    ASSERT_TRUE(vq_cpmap_add(map.m, 0x101, 4000, 2));  // starts past the end
    ASSERT_TRUE(vq_cpmap_add(map.m, 0x102, 3, 1));     // starts at the end
    vq_cpmap_use(pool.p, map.m);
    EXPECT_EQ(look(0x100), "bc");
    EXPECT_EQ(look(0x101), "");
    EXPECT_EQ(look(0x102), "");
    vq_cpmap_use(nullptr, map.m);  // never bound: no pool at all
    EXPECT_EQ(look(0x100), "");
    vq_string s;
    ASSERT_TRUE(vq_cpmap_lookup(0x100, &s));
    EXPECT_EQ(s.len, 0u);
}

TEST(VqCpmap, BitWithoutRowIsNotFound) {
    // A hand-made map whose bitmap claims rows that the arrays do not hold.
    uint8_t bits[0x20000 / 8] = {};
    // Marks the eight code points 0x100 to 0x107, of which only 0x101 gets a row; the next line
    // does the same from 0x1F000, where the upper array is empty.
    bits[0x100 / 8] = 0xFF;
    bits[0x1F000 / 8] = 0xFF;
    vq_cpmap_row16 r16[1] = {{0x101, 0x0002}};
    vq_cpmap m = {{"x", 1}, {bits, 0x20000}, {r16, 1, 1}, {nullptr, 0, 0}};
    vq_cpmap_use(nullptr, &m);
    EXPECT_EQ(look(0x100), "<none>");
    EXPECT_EQ(look(0x101), "x");
    EXPECT_EQ(look(0x102), "<none>");
    EXPECT_EQ(look(0x1F000), "<none>");
    // The map, its bits and its rows live in this stack frame, so the thread must let go of them
    // before returning.
    vq_cpmap_use(nullptr, nullptr);
}

TEST(VqCpmap, OnlyTheLow16BitsOfAWideRowAreRead) {
    uint8_t bits[0x10100 / 8] = {};
    // The highest bit of the byte stands for 0x10000 itself.
    bits[0x10000 / 8] = 0x80;
    // The low half is 0x0014, offset 1 and length 2, hence "yz"; the 0xABCD above it must not leak
    // into the offset.
    vq_cpmap_row32 r32[1] = {{0x10000, 0xABCD0000u | (1u << 4) | (2u << 1)}};
    vq_cpmap m = {{"xyz", 3}, {bits, 0x10100}, {nullptr, 0, 0}, {r32, 1, 1}};
    vq_cpmap_use(nullptr, &m);
    EXPECT_EQ(look(0x10000), "yz");
    vq_cpmap_use(nullptr, nullptr);
}

}  // namespace
