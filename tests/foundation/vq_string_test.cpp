/*
 * Tests the ASCII byte tables, the functions that compare, search, split, trim and parse slices,
 * and the lists and arrays built from slices. Many tests run a table of cases, with the input
 * copied into an exact-size heap block so that a sanitizer sees any read beyond it. Slices point
 * into that block, so results are often checked by address as well as by text. Outputs are preset
 * to marker values where it matters whether a call writes them.
 */
#include "foundation/vq_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/test_support.h"

using tarvik_test::str;

namespace {

// Borrows the string's bytes, so the string must outlive the slice. Embedded zero bytes are kept.
vq_string S(const std::string &s) {
    return {s.data(), s.size()};
}
// Measures up to the first zero byte, so it suits plain literals only.
vq_string S(const char *s) {
    return {s, strlen(s)};
}

// Exact-size heap copy so that reads past the slice are caught by the sanitizers.
struct Exact {
    std::vector<char> bytes;
    explicit Exact(const std::string &s) : bytes(s.begin(), s.end()) {}
    // An empty copy yields a null pointer with length 0, so tables with an empty case test the
    // null slice as well. The slice is valid as long as this object lives.
    vq_string slice() const { return {bytes.empty() ? nullptr : bytes.data(), bytes.size()}; }
    const char *begin() const { return bytes.data(); }
    const char *end() const { return bytes.data() + bytes.size(); }
};

// Reduces a comparison result to -1, 0 or 1, for functions where just the sign is compared.
int sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

TEST(VqCtype, EveryByteCarriesExactlyItsClasses) {
    struct Range {
        int lo, hi;
    };
    struct Class {
        uint16_t bit;
        // Both ends belong to the range. VQ_CTYPE_PUNCTNODOMAIN is the punctuation class with a
        // gap at 0x2D and 0x2E, which are '-' and '.'.
        std::vector<Range> ranges;
    } classes[] = {
        {VQ_CTYPE_ALNUM, {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
        {VQ_CTYPE_ALPHA, {{'A', 'Z'}, {'a', 'z'}}},
        {VQ_CTYPE_ASCII, {{0x00, 0x7F}}},
        {VQ_CTYPE_CNTRL, {{0x00, 0x1F}, {0x7F, 0x7F}}},
        {VQ_CTYPE_DIGIT, {{'0', '9'}}},
        {VQ_CTYPE_GRAPH, {{0x21, 0x7E}}},
        {VQ_CTYPE_LOWER, {{'a', 'z'}}},
        {VQ_CTYPE_PRINT, {{0x20, 0x7E}}},
        {VQ_CTYPE_PUNCT, {{0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}},
        {VQ_CTYPE_SPACE, {{0x09, 0x0D}, {0x20, 0x20}}},
        {VQ_CTYPE_UPPER, {{'A', 'Z'}}},
        {VQ_CTYPE_XDIGIT, {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
        {VQ_CTYPE_PUNCTNODOMAIN, {{0x21, 0x2C}, {0x2F, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60}, {0x7B, 0x7E}}},
        {VQ_CTYPE_PRINTSPACE, {{0x09, 0x0D}, {0x20, 0x7E}}},
    };
    for (int c = 0; c < 256; ++c) {
        // Collects the bits of every class that holds the byte. Comparing the whole mask catches a
        // surplus bit as well as a missing one, and bytes from 0x80 up must come out as 0.
        uint16_t expect = 0;
        for (const Class &k : classes)
            for (const Range &r : k.ranges)
                if (c >= r.lo && c <= r.hi) expect |= k.bit;
        EXPECT_EQ(vq_ctype[c], expect) << "byte " << c;
    }
}

TEST(VqCtype, LowerAndHexValueOfEveryByte) {
    for (int c = 0; c < 256; ++c) {
        unsigned char u = static_cast<unsigned char>(c);
        // Only the 26 ASCII capitals move, by 32: 'A' is 65 and becomes 97. Bytes from 0x80 up map
        // to themselves.
        int lower = c >= 'A' && c <= 'Z' ? c + 32 : c;
        EXPECT_EQ(vq_ascii_lower(u), lower) << "byte " << c;
        // Both letter cases count, so 'f' and 'F' are 15, and a byte that is no hex digit gives
        // -1.
        int hex = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
        EXPECT_EQ(vq_hex_value(u), hex) << "byte " << c;
    }
}

TEST(VqString, FromCstr) {
    vq_string s = {"x", 1};
    // The first argument comes back as the result, so the call can be used inside an expression.
    EXPECT_EQ(vq_string_from_cstr(&s, "abc"), &s);
    EXPECT_EQ(str(s), "abc");
    // A null C string resets the slice to empty and must not leave the old \"abc\" behind.
    vq_string_from_cstr(&s, nullptr);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.len, 0u);
    EXPECT_EQ(vq_string_from_cstr(nullptr, "abc"), nullptr);
}

TEST(VqString, DupAndCopiesOut) {
    Exact src(std::string("a\0b", 3));
    vq_string in = src.slice(), out = {};
    // The copy follows the length, so the zero byte in the middle is data. The caller owns the new
    // bytes and frees them.
    ASSERT_TRUE(vq_string_dup(&in, &out));
    EXPECT_NE(out.data, in.data);
    EXPECT_EQ(out.len, 3u);
    EXPECT_EQ(memcmp(out.data, "a\0b", 3), 0);
    free(const_cast<char *>(out.data));

    vq_string empty = {};
    // A marker, so that the checks below prove the output was reset. Copying an empty slice
    // succeeds without an allocation.
    out = {"x", 1};
    EXPECT_TRUE(vq_string_dup(&empty, &out));
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.len, 0u);
    out = {"x", 1};
    // A null input is treated like an empty slice here, while vq_string_dup_cstr below refuses it.
    EXPECT_TRUE(vq_string_dup(nullptr, &out));
    EXPECT_EQ(out.data, nullptr);
    EXPECT_FALSE(vq_string_dup(&in, nullptr));

    ASSERT_TRUE(vq_string_dup_cstr(&in, &out));
    EXPECT_EQ(out.len, 3u);
    // Compares 4 bytes although the length is 3: the extra one is the terminator, which the length
    // does not count.
    EXPECT_EQ(memcmp(out.data, "a\0b\0", 4), 0);
    free(const_cast<char *>(out.data));
    // For an empty slice this variant still allocates, because the terminator has to be stored
    // somewhere.
    ASSERT_TRUE(vq_string_dup_cstr(&empty, &out));
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(out.data[0], '\0');
    EXPECT_EQ(out.len, 0u);
    free(const_cast<char *>(out.data));
    EXPECT_FALSE(vq_string_dup_cstr(&in, nullptr));
    EXPECT_FALSE(vq_string_dup_cstr(nullptr, &out));

    Exact abc("abc");
    vq_string a = abc.slice();
    char *c = vq_string_to_cstr(&a);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "abc");
    free(c);
    c = vq_string_to_cstr(&empty);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "");
    free(c);
    EXPECT_EQ(vq_string_to_cstr(nullptr), nullptr);
}

TEST(VqString, AppendToCstr) {
    struct Case {
        const char *start;
        const char *add;
        // The size of the whole buffer, including the text already there and the NUL. With \"ab\"
        // in 5 bytes, 5 - 2 - 1 = 2 bytes are free, so \"cdef\" is cut to \"cd\" and the result is
        // the 2 bytes appended.
        size_t size;
        const char *expect;
        size_t rc;
    } cases[] = {
        {"ab", "cd", 8, "abcd", 2}, {"ab", "cdef", 5, "abcd", 2}, {"abc", "d", 4, "abc", 0},
        {"", "xyz", 2, "x", 1},     {"ab", "", 8, "ab", 0},
    };
    for (const Case &c : cases) {
        char buf[10];
        memset(buf, 'X', sizeof buf);
        strcpy(buf, c.start);
        Exact add(c.add);
        vq_string s = add.slice();
        EXPECT_EQ(vq_string_append_to_cstr(&s, buf, c.size), c.rc);
        EXPECT_STREQ(buf, c.expect);
        // The byte just behind the stated size must still hold the filler. The array has 10 bytes
        // and the largest size is 8, so the index is in range.
        EXPECT_EQ(buf[c.size], 'X');
    }
    char buf[4] = {'a', 'b', 'c', 'd'};  // no room and no NUL: nothing is written
    vq_string s = S("x");
    EXPECT_EQ(vq_string_append_to_cstr(&s, buf, 4), 0u);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
    EXPECT_EQ(vq_string_append_to_cstr(&s, buf, 0), 0u);
}

TEST(VqString, Comparisons) {
    struct Case {
        std::string a, b;
        // '[' is 0x5B and 'Z' is 0x5A, so '[' sorts later; without case 'Z' counts as 'z', 0x7A,
        // and the order turns round. Bytes compare unsigned, hence 0xFF after 0x01, and 0xC9 is
        // not folded to 0xE9.
        int cmp, cmp_nocase;
        // The common prefix respects case, so \"ABC\" and \"abc\" share 0 bytes.
        size_t prefix;
    } cases[] = {
        {"ab", "abc", -1, -1, 2},
        {"abc", "ab", 1, 1, 2},
        {"ABC", "abd", -1, -1, 0},
        {"abc", "abc", 0, 0, 3},
        {"", "", 0, 0, 0},
        {"", "a", -1, -1, 0},
        {"ABC", "abc", -1, 0, 0},
        {"[", "Z", 1, -1, 0},
        {"\xC9", "\xE9", -1, -1, 0},
        {"a\xff", "a\x01", 1, 1, 1},
        {std::string("a\0b", 3), std::string("a\0c", 3), -1, -1, 2},
    };
    for (const Case &c : cases) {
        Exact ea(c.a), eb(c.b);
        vq_string a = ea.slice(), b = eb.slice();
        // Only the sign is compared here, whereas the caseless function must return exactly -1, 0
        // or 1.
        EXPECT_EQ(sign(vq_string_compare(&a, &b)), c.cmp) << c.a << " / " << c.b;
        EXPECT_EQ(vq_string_compare_nocase(&a, &b), c.cmp_nocase) << c.a << " / " << c.b;
        EXPECT_EQ(vq_string_common_prefix_len(&a, &b), c.prefix);
        // Equality has to agree with the matching comparison returning 0.
        EXPECT_EQ(vq_string_equal(&a, &b), c.cmp == 0);
        EXPECT_EQ(vq_string_equal_nocase(&a, &b), c.cmp_nocase == 0);
    }
    // Shorter-first results are exactly -1 and 1.
    vq_string ab = S("ab"), abc = S("abc");
    EXPECT_EQ(vq_string_compare(&ab, &abc), -1);
    EXPECT_EQ(vq_string_compare(&abc, &ab), 1);
}

// Long slices go through a word-at-a-time fold; check it against a byte-at-a-time reference.
TEST(VqString, NocaseAgreesWithByteFoldOnLongSlices) {
    // The bytes next to the letter ranges, and letters with the top bit set such as 0xC1, which is
    // 'A' + 0x80. A fold of several bytes at once that lets a carry or the top bit slip would go
    // wrong on these.
    const unsigned char edge[] = {0x00, '@', 'A',  'M',  'Z',  '[',  '`',  'a',
                                  'z',  '{', 0x7F, 0x80, 0xC1, 0xDA, 0xE1, 0xFF};
    // The reference folds one byte at a time. The first differing byte decides, and if there is
    // none the shorter text comes first.
    auto ref = [](const std::string &a, const std::string &b) {
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (x >= 'A' && x <= 'Z') x += 32;
            if (y >= 'A' && y <= 'Z') y += 32;
            if (x != y) return x < y ? -1 : 1;
        }
        return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
    };
    // A fixed start value gives the same sequence on every run, so a failing round number can be
    // reproduced.
    uint32_t seed = 7;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // Drops the low bits, which repeat after short periods in a generator of this kind.
        return seed >> 16;
    };
    for (int round = 0; round < 4000; ++round) {
        // Lengths from 0 to 39 cover texts shorter than a machine word, several whole words, and
        // leftover bytes at the end.
        size_t len = next() % 40;
        std::string a(len, ' ');
        for (char &c : a) c = static_cast<char>(edge[next() % sizeof edge]);
        std::string b = a;
        for (char &c : b) {  // same text in another case
            unsigned char u = static_cast<unsigned char>(c);
            // Switches the case of about half the letters by flipping bit 0x20, so 'A' 0x41
            // becomes 'a' 0x61. Other bytes must stay, since a change there would be a real
            // difference.
            if (next() % 2 && ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')))
                c = static_cast<char>(u ^ 0x20);
        }
        // In about half of the rounds one byte is replaced, possibly by an equal one, so that
        // differences turn up at any position.
        if (len && next() % 2) b[next() % len] = static_cast<char>(edge[next() % sizeof edge]);
        // Now and then the second text is one byte longer, which leaves the decision to the length
        // rule when the rest matches.
        if (next() % 8 == 0) b.push_back('a');
        Exact ea(a), eb(b);
        vq_string x = ea.slice(), y = eb.slice();
        ASSERT_EQ(vq_string_compare_nocase(&x, &y), ref(a, b)) << round;
        ASSERT_EQ(vq_string_equal_nocase(&x, &y), ref(a, b) == 0) << round;
        // The arguments are swapped: the question is whether the second text begins with the
        // first, which is never the longer one.
        ASSERT_EQ(vq_string_has_prefix_nocase(&y, &x),
                  b.size() >= a.size() && ref(a, b.substr(0, a.size())) == 0)
            << round;
    }
}

TEST(VqString, CompareCallbackSortsRecords) {
    struct Rec {
        // Must stay the first member: the callback receives the address of a whole record and
        // reads a slice there.
        vq_string key;
        int v;
    } recs[] = {{S("pear"), 1}, {S("apple"), 2}, {S("fig"), 3}, {S("app"), 4}};
    qsort(recs, 4, sizeof(Rec), vq_string_compare_cb);
    // \"app\" sorts before \"apple\", as a text comes ahead of its own extensions.
    EXPECT_EQ(recs[0].v, 4);
    EXPECT_EQ(recs[1].v, 2);
    EXPECT_EQ(recs[2].v, 3);
    EXPECT_EQ(recs[3].v, 1);
    // The search passes a full record because the same callback serves both sides. Its number
    // plays no part in the match.
    Rec key = {S("fig"), 0};
    auto *hit = static_cast<Rec *>(bsearch(&key, recs, 4, sizeof(Rec), vq_string_compare_cb));
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->v, 3);
}

TEST(VqString, EqualAndPrefixCstr) {
    struct Case {
        std::string s;
        // The C string ends at its NUL, the slice at its length. So the 3 bytes a, 0, b start with
        // \"a\" but are not equal to it, and \"ab\" against \"abc\" must not read a third byte
        // from the slice.
        const char *c;
        bool equal, equal_nocase, prefix, prefix_nocase;
    } cases[] = {
        {"ab", "abc", false, false, false, false},
        {"ab", "ab", true, true, true, true},
        {"abc", "ab", false, false, true, true},
        {"abc", "", false, false, true, true},
        {"", "", true, true, true, true},
        {"", "a", false, false, false, false},
        {"abc", "abd", false, false, false, false},
        {"AbC", "aBc", false, true, false, true},
        {"ABc", "ab", false, false, false, true},
        {std::string("a\0b", 3), "a", false, false, true, true},
        {"\xC9", "\xE9", false, false, false, false},
    };
    for (const Case &c : cases) {
        Exact e(c.s);
        vq_string s = e.slice();
        EXPECT_EQ(vq_string_equal_cstr(&s, c.c), c.equal) << c.s << " / " << c.c;
        EXPECT_EQ(vq_string_equal_cstr_nocase(&s, c.c), c.equal_nocase) << c.s << " / " << c.c;
        EXPECT_EQ(vq_string_has_prefix_cstr(&s, c.c), c.prefix) << c.s << " / " << c.c;
        EXPECT_EQ(vq_string_has_prefix_cstr_nocase(&s, c.c), c.prefix_nocase) << c.s << " / " << c.c;
    }
}

TEST(VqString, PrefixAndSuffix) {
    struct Case {
        std::string s, p;
        // The empty text is a prefix and a suffix of everything, itself included. For \"ab\"
        // against \"abc\" the length must be compared first, because the start of the suffix, 2 -
        // 3, would wrap.
        bool prefix, prefix_nocase, suffix, suffix_nocase;
    } cases[] = {
        {"abc", "ab", true, true, false, false},   {"abc", "bc", false, false, true, true},
        {"abc", "", true, true, true, true},       {"", "", true, true, true, true},
        {"ab", "abc", false, false, false, false}, {"abC", "AB", false, true, false, false},
        {"abC", "Bc", false, false, false, true},  {"abc", "abc", true, true, true, true},
    };
    for (const Case &c : cases) {
        Exact es(c.s), ep(c.p);
        vq_string s = es.slice(), p = ep.slice();
        EXPECT_EQ(vq_string_has_prefix(&s, &p), c.prefix) << c.s << " / " << c.p;
        EXPECT_EQ(vq_string_has_prefix_nocase(&s, &p), c.prefix_nocase) << c.s << " / " << c.p;
        EXPECT_EQ(vq_string_has_suffix(&s, &p), c.suffix) << c.s << " / " << c.p;
        EXPECT_EQ(vq_string_has_suffix_nocase(&s, &p), c.suffix_nocase) << c.s << " / " << c.p;
    }
}

TEST(VqString, NullArgumentsAnswerFalse) {
    vq_string a = S("a");
    EXPECT_FALSE(vq_string_equal(nullptr, &a));
    EXPECT_FALSE(vq_string_equal(&a, nullptr));
    EXPECT_FALSE(vq_string_equal_nocase(nullptr, &a));
    EXPECT_FALSE(vq_string_equal_cstr(nullptr, "a"));
    EXPECT_FALSE(vq_string_equal_cstr(&a, nullptr));
    EXPECT_FALSE(vq_string_equal_cstr_nocase(&a, nullptr));
    EXPECT_FALSE(vq_string_has_prefix(&a, nullptr));
    EXPECT_FALSE(vq_string_has_prefix_nocase(nullptr, &a));
    // False even for the empty prefix, which an empty but existing slice does have.
    EXPECT_FALSE(vq_string_has_prefix_cstr(nullptr, ""));
    EXPECT_FALSE(vq_string_has_prefix_cstr_nocase(&a, nullptr));
    EXPECT_FALSE(vq_string_has_suffix(nullptr, &a));
    EXPECT_FALSE(vq_string_has_suffix_nocase(&a, nullptr));
    EXPECT_EQ(vq_string_find(nullptr, &a), nullptr);
    EXPECT_EQ(vq_string_find(&a, nullptr), nullptr);
    EXPECT_EQ(vq_string_find_char(nullptr, 'a'), nullptr);
    EXPECT_FALSE(vq_string_has_space(nullptr));
    EXPECT_FALSE(vq_string_is_printspace(nullptr, nullptr));
    EXPECT_FALSE(vq_string_is_blank(nullptr));
    EXPECT_FALSE(vq_string_is_word(nullptr));
    EXPECT_FALSE(vq_string_intersect(nullptr, &a, nullptr));
    EXPECT_FALSE(vq_string_contains_span(&a, nullptr));
    // The outputs are null as well, but those are optional; it is the null input that makes these
    // calls fail.
    EXPECT_FALSE(vq_string_split_at(nullptr, 0, nullptr, nullptr));
    EXPECT_FALSE(vq_string_split_char(nullptr, 'a', nullptr, nullptr));
    EXPECT_FALSE(vq_string_rsplit_char(nullptr, 'a', nullptr, nullptr));
    EXPECT_FALSE(vq_string_for_each_line(nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(vq_string_to_int(nullptr, nullptr));
    EXPECT_FALSE(vq_string_to_uint(nullptr, nullptr));
    EXPECT_FALSE(vq_string_hex_to_uint(nullptr, nullptr));
    // These change a slice in place and return nothing, so the test is that a null argument passes
    // without a crash.
    vq_string_trim(nullptr);
    vq_string_trim_leading(nullptr);
    vq_string_trim_trailing(nullptr);
    vq_string_skip_newlines(nullptr);
}

TEST(VqString, Find) {
    struct Case {
        std::string hay, needle;
        // An empty needle counts as not found, unlike with strstr. \"ababc\" in \"abababc\" needs
        // a new start inside a partial match: offset 0 fails on the fifth byte, and the hit is at
        // 2.
        long at;  // -1: not found
    } cases[] = {
        {"abc", "", -1},
        {"abc", "abc", 0},
        {"abc", "abcd", -1},
        {"abcabc", "ca", 2},
        {"aab", "ab", 1},
        {"abc", "c", 2},
        {"abc", "x", -1},
        {"", "a", -1},
        {"", "", -1},
        {"abababc", "ababc", 2},
        {"xabcab", "ab", 1},
        {std::string("a\0b\0c", 5), std::string("\0c", 2), 3},
        {"ab\xff\xfe", "\xff\xfe", 2},
    };
    for (const Case &c : cases) {
        Exact eh(c.hay), en(c.needle);
        vq_string h = eh.slice(), n = en.slice();
        const char *hit = vq_string_find(&h, &n);
        if (c.at < 0) {
            EXPECT_EQ(hit, nullptr) << c.hay << " / " << c.needle;
        } else {
            // The result is an address within the searched slice, not an index.
            EXPECT_EQ(hit, h.data + c.at) << c.hay << " / " << c.needle;
        }
    }
    vq_string s = S("a,b,c");
    EXPECT_EQ(vq_string_find_char(&s, ','), s.data + 1);
    EXPECT_EQ(vq_string_find_char(&s, ';'), nullptr);
    vq_string empty = {};
    EXPECT_EQ(vq_string_find_char(&empty, 'a'), nullptr);
    // 0xFF is negative where char is signed, so the search must compare it as a byte value.
    std::string hi("\x01\xff");
    vq_string h = S(hi);
    EXPECT_EQ(vq_string_find_char(&h, '\xff'), h.data + 1);
}

TEST(VqString, Classification) {
    struct Case {
        std::string s;
        // An empty slice is blank and printspace but not a word. Underscore and digits belong in a
        // word, a hyphen does not.
        bool has_space, printspace, blank, word;
        // Offset of the first byte that is neither printable nor white space; it has no meaning
        // where printspace is true.
        size_t bad_pos;
    } cases[] = {
        {"", false, true, true, false, 0},
        {"abc_09", false, true, false, true, 0},
        {"ab c", true, true, false, false, 0},
        {" \t\r\n\v\f", true, true, true, false, 0},
        {"ab\x01", false, false, false, false, 2},
        {"a\x7f", false, false, false, false, 1},
        {"\xe9t\xe9", false, false, false, false, 0},
        {"a-b", false, true, false, false, 0},
        {std::string("a\0", 2), false, false, false, false, 1},
    };
    for (const Case &c : cases) {
        Exact e(c.s);
        vq_string s = e.slice();
        EXPECT_EQ(vq_string_has_space(&s), c.has_space) << c.s;
        size_t pos = 777;
        EXPECT_EQ(vq_string_is_printspace(&s, &pos), c.printspace) << c.s;
        // The position is written only on failure, so after a success the marker 777 must still be
        // there.
        EXPECT_EQ(pos, c.printspace ? 777u : c.bad_pos) << c.s;
        EXPECT_TRUE(vq_string_is_printspace(&s, nullptr) == c.printspace);
        EXPECT_EQ(vq_string_is_blank(&s), c.blank) << c.s;
        EXPECT_EQ(vq_string_is_word(&s), c.word) << c.s;
    }
}

TEST(VqString, IntersectAndContains) {
    // All slices below point into this one text, because overlap and containment are decided by
    // address and not by content.
    const char *b = "abcdefgh";
    struct Case {
        // Offsets with the end excluded. 0..2 and 2..4 only touch, which counts as meeting with an
        // empty overlap at 2, while 0..2 and 3..5 leave a gap and do not meet.
        size_t a0, a1, b0, b1;
        bool meets;
        size_t o0, o1;
    } cases[] = {
        {0, 4, 2, 6, true, 2, 4},  {2, 6, 0, 4, true, 2, 4}, {0, 2, 2, 4, true, 2, 2},
        {0, 2, 3, 5, false, 0, 0}, {0, 8, 2, 3, true, 2, 3}, {3, 3, 3, 3, true, 3, 3},
    };
    for (const Case &c : cases) {
        vq_string x = {b + c.a0, c.a1 - c.a0}, y = {b + c.b0, c.b1 - c.b0}, out = {};
        EXPECT_EQ(vq_string_intersect(&x, &y, &out), c.meets);
        EXPECT_EQ(vq_string_intersect(&x, &y, nullptr), c.meets);
        if (c.meets) {
            EXPECT_EQ(out.data, b + c.o0);
            EXPECT_EQ(out.len, c.o1 - c.o0);
        }
    }
    // Covers offsets 2 to 6. An empty slice placed exactly at 6 is still inside, one at 7 is not.
    vq_string outer = {b + 2, 4};
    struct In {
        size_t i0, i1;
        bool inside;
    } ins[] = {{2, 6, true}, {3, 4, true}, {6, 6, true}, {1, 3, false}, {5, 7, false}, {7, 7, false}};
    for (const In &c : ins) {
        vq_string inner = {b + c.i0, c.i1 - c.i0};
        EXPECT_EQ(vq_string_contains_span(&outer, &inner), c.inside) << c.i0 << ".." << c.i1;
    }
    vq_string none = {};
    // Length 0 alone is not enough: a null slice has no position within the outer one.
    EXPECT_FALSE(vq_string_contains_span(&outer, &none));
}

TEST(VqString, FirstLineAndLineNext) {
    struct Case {
        std::string text;
        // The line without its ending. A CR is dropped only directly before an LF, so \"\\r\"
        // stays text and \"\\r\\r\\n\" keeps its first CR.
        std::string line;
        size_t next;      // offset after the line
        // Equals the offset of the CR or LF that ends the line. A last line without an LF ends at
        // the range end, and so does the next position.
        size_t line_end;  // vq_line_next's end of line
    } cases[] = {
        {"x\r\ny", "x", 3, 1}, {"\r\n", "", 2, 0},       {"abc", "abc", 3, 3},
        {"\n", "", 1, 0},      {"\r", "\r", 1, 1},       {"a\rb\n", "a\rb", 4, 3},
        {"", "", 0, 0},        {"ab\n\ncd", "ab", 3, 2}, {"\r\r\n", "\r", 3, 1},
    };
    for (const Case &c : cases) {
        Exact e(c.text);
        const char *first = e.begin(), *last = e.end();
        vq_string line = {};
        const char *next = nullptr;
        EXPECT_EQ(vq_string_first_line(&line, first, last, &next), &line);
        EXPECT_EQ(str(line), c.line) << c.text;
        EXPECT_EQ(line.data, first);
        EXPECT_EQ(next, first + c.next) << c.text;
        const char *end = nullptr;
        // Both functions must agree on where the next line begins, or callers that mix them would
        // drift apart.
        EXPECT_EQ(vq_line_next(first, last, &end), first + c.next) << c.text;
        EXPECT_EQ(end, first + c.line_end) << c.text;
    }
}

TEST(VqString, LineStart) {
    const std::string text = "ab\r\ncd\nef";
    const char *t = text.data();
    struct Case {
        // Position to look back from, lowest position that may be read, start of the line, and end
        // of the line before. In this text the CR is at 2 and the LFs are at 3 and 6. From 5 the
        // line starts at 4 and the previous one ends at 2; with a lower bound of 3 the CR is out
        // of reach, so it ends at 3.
        size_t pos, lower, start, prev_end;
    } cases[] = {
        {5, 0, 4, 2},  // after a CRLF: previous line ends at the CR
        {8, 0, 7, 6},  // after a bare LF
        {7, 0, 7, 6},  // at the start of a line
        {1, 0, 0, 0},  // no LF: lower
        {5, 3, 4, 3},  // the CR lies below lower
        {5, 4, 4, 4},  // the LF lies below lower
        {0, 0, 0, 0}, {4, 0, 4, 2},
    };
    for (const Case &c : cases) {
        const char *prev = nullptr;
        EXPECT_EQ(vq_line_start(t + c.pos, t + c.lower, &prev), t + c.start) << c.pos << "/" << c.lower;
        EXPECT_EQ(prev, t + c.prev_end) << c.pos << "/" << c.lower;
    }
}

struct LineCall {
    std::string line;
    // Line numbers count from 1, and the offset is that of the line's first byte from the start of
    // the text.
    size_t number, offset;
    // Lets the tests compare whole vectors of calls in one expectation.
    bool operator==(const LineCall &o) const = default;
};

struct LineLog {
    std::vector<LineCall> calls;
    // 0 matches no line, as numbering starts at 1, so by default the walk runs to the end.
    size_t stop_at = 0;
};

// Records the call before deciding, so the line that stops the walk is in the log too. Returning
// false ends the walk.
bool log_line(const char *start, const char *end, size_t number, size_t offset, void *user) {
    auto *log = static_cast<LineLog *>(user);
    log->calls.push_back({std::string(start, end), number, offset});
    return number != log->stop_at;
}

TEST(VqString, ForEachLine) {
    using V = std::vector<LineCall>;
    struct Case {
        std::string text;
        V calls;
        // Number of the last line visited, 0 for an empty text. A final LF closes its line without
        // opening another: \"a\\n\" is one line and \"\\n\\n\" is two.
        size_t last;
    } cases[] = {
        {"\na\r\nb", {{"", 1, 0}, {"a", 2, 1}, {"b", 3, 4}}, 3},
        {"a\n", {{"a", 1, 0}}, 1},
        {"a\r", {{"a\r", 1, 0}}, 1},
        {"\n\n", {{"", 1, 0}, {"", 2, 1}}, 2},
        {"\r\n", {{"", 1, 0}}, 1},
        {"x\r\ny\nz\r", {{"x", 1, 0}, {"y", 2, 3}, {"z\r", 3, 5}}, 3},
        {"", {}, 0},
    };
    for (const Case &c : cases) {
        Exact e(c.text);
        vq_string s = e.slice();
        LineLog log;
        // Preset, so that the empty text proves the counter is set to 0 and not just left alone.
        size_t number = 99;
        EXPECT_TRUE(vq_string_for_each_line(&s, log_line, &log, &number, nullptr)) << c.text;
        EXPECT_EQ(log.calls, c.calls) << c.text;
        EXPECT_EQ(number, c.last) << c.text;
    }
}

TEST(VqString, ForEachLineStopsAndReportsTheLine) {
    Exact e("one\r\ntwo\nthree");
    vq_string s = e.slice();
    // Stops at each of the three lines in turn. The number and the line handed back must be those
    // of the refused call, and the line must point into the text.
    for (size_t stop = 1; stop <= 3; ++stop) {
        LineLog log;
        log.stop_at = stop;
        size_t number = 0;
        vq_string line = {};
        EXPECT_FALSE(vq_string_for_each_line(&s, log_line, &log, &number, &line));
        EXPECT_EQ(log.calls.size(), stop);
        EXPECT_EQ(number, stop);
        EXPECT_EQ(str(line), log.calls.back().line);
        EXPECT_EQ(line.data, s.data + log.calls.back().offset);
    }
    // A null pointer with a length above 0 is not a valid slice and is refused before the callback
    // runs, which here would get a null log.
    vq_string bad = {nullptr, 3};
    EXPECT_FALSE(vq_string_for_each_line(&bad, log_line, nullptr, nullptr, nullptr));
    EXPECT_FALSE(vq_string_for_each_line(&s, nullptr, nullptr, nullptr, nullptr));
    vq_string empty = {};
    // An empty text has no line to report, so even a missing callback is no error.
    EXPECT_TRUE(vq_string_for_each_line(&empty, nullptr, nullptr, nullptr, nullptr));
}

TEST(VqString, SkipNewlines) {
    struct Case {
        std::string in;
        // Leading bytes removed. A CR goes only together with its LF: \"\\r\\n\\r\" loses 2 bytes
        // and keeps the last CR, and \"\\r\\rab\" loses none.
        size_t dropped;
    } cases[] = {{"\n\r\nab", 3}, {"\r\rab", 0}, {"\r", 0}, {"\n\n", 2}, {"ab\n", 0}, {"\r\n\r", 2}, {"", 0}};
    for (const Case &c : cases) {
        Exact e(c.in);
        vq_string s = e.slice();
        vq_string_skip_newlines(&s);
        EXPECT_EQ(s.len, c.in.size() - c.dropped) << c.in;
        // For an empty input only the length is checked.
        if (!c.in.empty()) {
            EXPECT_EQ(s.data, e.begin() + c.dropped) << c.in;
        }
    }
}

TEST(VqString, Trim) {
    struct Case {
        std::string in;
        size_t lead;   // bytes trim_leading drops
        size_t trail;  // bytes trim_trailing drops
        // Start offset and length after trimming both ends. \"\\t x \\r\\n\" has 6 bytes and loses
        // 2 in front and 3 behind, leaving 1 at offset 2. The byte 0xA0 is not white space here,
        // and a space inside the text stays.
        size_t both_at, both_len;
    } cases[] = {
        {"\t x \r\n", 2, 3, 2, 1}, {"   ", 3, 3, 3, 0},       {"", 0, 0, 0, 0},
        {"x", 0, 0, 0, 1},         {"\xa0x\xa0", 0, 0, 0, 3}, {"\v\fa b\v", 2, 1, 2, 3},
    };
    for (const Case &c : cases) {
        Exact e(c.in);
        vq_string s = e.slice();
        vq_string_trim(&s);
        // For a text of spaces only, the front is trimmed first, so the empty result sits at the
        // end, offset 3.
        EXPECT_EQ(s.data, e.begin() + c.both_at) << c.in;
        EXPECT_EQ(s.len, c.both_len) << c.in;
        // Trimming changes the slice itself, so each variant begins with a fresh one.
        s = e.slice();
        vq_string_trim_leading(&s);
        EXPECT_EQ(s.data, e.begin() + c.lead) << c.in;
        EXPECT_EQ(s.len, c.in.size() - c.lead) << c.in;
        s = e.slice();
        vq_string_trim_trailing(&s);
        // Trimming the end must not move the start, even when nothing is left.
        EXPECT_EQ(s.data, e.begin()) << c.in;
        EXPECT_EQ(s.len, c.in.size() - c.trail) << c.in;
    }
}

TEST(VqString, SplitAt) {
    Exact e("abc");
    vq_string s = e.slice(), h = {}, t = {};
    // The length itself is a valid offset and gives an empty tail that points at the end. One
    // more, 4, is refused below.
    for (size_t off = 0; off <= 3; ++off) {
        ASSERT_TRUE(vq_string_split_at(&s, off, &h, &t));
        EXPECT_EQ(h.data, s.data);
        EXPECT_EQ(h.len, off);
        EXPECT_EQ(t.data, s.data + off);
        EXPECT_EQ(t.len, 3 - off);
    }
    EXPECT_FALSE(vq_string_split_at(&s, 4, &h, &t));
    // Both outputs may be left out, which turns the call into a plain range check.
    EXPECT_TRUE(vq_string_split_at(&s, 1, nullptr, nullptr));
    vq_string empty = {};
    EXPECT_TRUE(vq_string_split_at(&empty, 0, &h, &t));
    EXPECT_EQ(t.len, 0u);
}

TEST(VqString, SplitAtAByte) {
    struct Case {
        std::string in;
        bool split, rsplit, cut;
        // Expected parts for a cut at the first '=', at the last '=', and for cut_field. \"a=b=c\"
        // splits into \"a\" and \"b=c\" from the front, but into \"a=b\" and \"c\" from the back.
        std::string head, tail, rhead, rtail, cut_head;
    } cases[] = {
        {"a=b", true, true, true, "a", "b", "a", "b", "a"},
        {"=b", true, true, true, "", "b", "", "b", ""},
        {"a=", true, true, true, "a", "", "a", "", "a"},
        {"ab", false, false, false, "", "", "", "", "ab"},
        {"", false, false, false, "", "", "", "", ""},
        {"a=b=c", true, true, true, "a", "b=c", "a=b", "c", "a"},
    };
    for (const Case &c : cases) {
        Exact e(c.in);
        vq_string s = e.slice();
        // Markers that differ from every expected part, so a result that was not written shows up.
        vq_string h = {"?", 1}, t = {"?", 1};
        EXPECT_EQ(vq_string_split_char(&s, '=', &h, &t), c.split) << c.in;
        if (c.split) {
            EXPECT_EQ(str(h), c.head);
            EXPECT_EQ(str(t), c.tail);
        }
        h = t = {"?", 1};
        EXPECT_EQ(vq_string_rsplit_char(&s, '=', &h, &t), c.rsplit) << c.in;
        if (c.rsplit) {
            EXPECT_EQ(str(h), c.rhead);
            EXPECT_EQ(str(t), c.rtail);
            // The tail begins one byte behind the head, past the separator, and shares the input's
            // memory.
            EXPECT_EQ(t.data, s.data + c.rhead.size() + 1);
        }
        h = t = {"?", 1};
        // Unlike the two splits, this one fills the head even when no separator is found: it then
        // holds the whole input and the result is false.
        EXPECT_EQ(vq_string_cut_field(&s, '=', &h, &t), c.cut) << c.in;
        EXPECT_EQ(str(h), c.cut_head) << c.in;
        if (c.cut) {
            EXPECT_EQ(str(t), c.tail);
        } else {
            EXPECT_EQ(t.data[0], '?');  // tail untouched when not found
        }
        if (c.in.empty()) {
            // The head of an empty input takes over its null pointer, which also proves that the
            // marker was replaced.
            EXPECT_EQ(h.data, nullptr);
        }
    }
}

TEST(VqString, CutFieldIntoItself) {
    Exact e("k1;k2;k3");
    vq_string rest = e.slice(), field = {};
    std::vector<std::string> fields;
    vq_string cur = rest;
    for (;;) {
        vq_string tail = {};
        bool found = vq_string_cut_field(&cur, ';', &field, &tail);
        // The field is stored before the result is tested, because the last field arrives together
        // with false. Breaking first would lose \"k3\".
        fields.push_back(str(field));
        if (!found) break;
        cur = tail;
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"k1", "k2", "k3"}));
    vq_string same = e.slice(), tail = {};
    // Input and head are the same object here, so the function must be done reading the input
    // before it writes the head.
    EXPECT_TRUE(vq_string_cut_field(&same, ';', &same, &tail));
    EXPECT_EQ(str(same), "k1");
    EXPECT_EQ(str(tail), "k2;k3");
}

struct FieldLog {
    std::vector<std::pair<std::string, size_t>> calls;
    // No field reaches this index, so by default the walk is not stopped. 0 would not do, since
    // fields count from 0 while lines count from 1.
    size_t stop_at = SIZE_MAX;
};

// Logs first and then decides, so the field that stops the walk is recorded as well.
bool log_field(const vq_string *f, size_t index, void *user) {
    auto *log = static_cast<FieldLog *>(user);
    log->calls.emplace_back(str(*f), index);
    return index != log->stop_at;
}

TEST(VqString, ForEachField) {
    using V = std::vector<std::pair<std::string, size_t>>;
    struct Case {
        std::string in;
        // Separators divide and do not terminate: n of them give n + 1 fields. \"a,\" ends with an
        // empty field, and an empty input has one empty field.
        V calls;
    } cases[] = {
        {"a,,b", {{"a", 0}, {"", 1}, {"b", 2}}},
        {"", {{"", 0}}},
        {"a,", {{"a", 0}, {"", 1}}},
        {",", {{"", 0}, {"", 1}}},
        {"abc", {{"abc", 0}}},
    };
    for (const Case &c : cases) {
        Exact e(c.in);
        vq_string s = e.slice();
        FieldLog log;
        EXPECT_TRUE(vq_string_for_each_field(&s, ',', log_field, &log));
        EXPECT_EQ(log.calls, c.calls) << c.in;
    }
    Exact e("a,b,c");
    vq_string s = e.slice();
    FieldLog log;
    log.stop_at = 1;
    EXPECT_FALSE(vq_string_for_each_field(&s, ',', log_field, &log));
    // The calls for index 0 and 1 were made, and the false for index 1 kept \"c\" from being
    // visited.
    EXPECT_EQ(log.calls.size(), 2u);
    EXPECT_FALSE(vq_string_for_each_field(&s, ',', nullptr, nullptr));
    EXPECT_FALSE(vq_string_for_each_field(nullptr, ',', log_field, &log));
}

TEST(VqString, NextFieldAndWord) {
    struct FieldCase {
        std::string in;
        bool ok;
        std::string field;
        // Where the next call goes on: behind the separator, or at the range end if there was
        // none. An empty range has no field here, although vq_string_for_each_field reports one
        // empty field for it.
        size_t next;
    } fields[] = {{"a,b", true, "a", 2}, {",", true, "", 1}, {"ab", true, "ab", 2}, {"", false, "", 0}};
    for (const FieldCase &c : fields) {
        Exact e(c.in);
        vq_string f = {};
        const char *next = nullptr;
        EXPECT_EQ(vq_next_field(e.begin(), e.end(), ',', &f, &next), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(str(f), c.field);
            EXPECT_EQ(next, e.begin() + c.next);
        }
    }
    struct WordCase {
        std::string in;
        bool ok;
        std::string word;
        // Offset just behind the word, with the white space after it not yet skipped: in \"  ab
        // cd\" the word covers 2 and 3, so this is 4. The following call skips the gap.
        size_t next;
    } words[] = {
        {"  ab cd", true, "ab", 4}, {"   ", false, "", 0},     {"ab", true, "ab", 2},
        {"", false, "", 0},         {"\t\nx\r", true, "x", 3},
    };
    for (const WordCase &c : words) {
        Exact e(c.in);
        vq_string w = {};
        const char *next = nullptr;
        EXPECT_EQ(vq_next_word(e.begin(), e.end(), &w, &next), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(str(w), c.word);
            EXPECT_EQ(next, e.begin() + c.next);
        }
    }
    // Walking all words of a text.
    Exact e(" size  10 20\t");
    std::vector<std::string> got;
    vq_string w;
    // The same pointer is the start and the output, so each call continues where the last word
    // ended. Trailing white space yields no word and ends the loop.
    for (const char *p = e.begin(); vq_next_word(p, e.end(), &w, &p);) got.push_back(str(w));
    EXPECT_EQ(got, (std::vector<std::string>{"size", "10", "20"}));
}

TEST(VqString, ToInt) {
    struct Case {
        std::string in;
        bool ok;
        // The accepted range is symmetric, so -2147483648 is refused although it fits in int32_t.
        // Leading zeros count towards a length limit: with one zero more, the longest accepted
        // form of 1 fails.
        int32_t value;
    } cases[] = {
        {"-2147483647", true, -2147483647},
        {"2147483647", true, 2147483647},
        {"+5", true, 5},
        {"-0", true, 0},
        {"0", true, 0},
        {"0000000000000000001", true, 1},
        {"-0000000000000000001", true, -1},
        {"-2147483648", false, 0},
        {"2147483648", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"", false, 0},
        {"12a", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"--1", false, 0},
        {"+-1", false, 0},
        {"12345678901234567890", false, 0},
        {"00000000000000000001", false, 0},
        {"10000000000", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        Exact e(c.in);
        vq_string s = e.slice();
        // A marker that has to survive every failure, so callers can preset a default. The whole
        // slice must be the number, without spaces or trailing text.
        int32_t v = 12345;
        EXPECT_EQ(vq_string_to_int(&s, &v), c.ok) << c.in;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.in;
    }
}

TEST(VqString, ToUintAndHex) {
    struct Case {
        std::string in;
        bool ok;
        // No sign is allowed, not even a plus. The hex form takes either case, no 0x prefix and at
        // most 8 digits, so \"0000000F\" is 15 while one more leading zero is refused.
        uint32_t value;
    } dec[] =
        {
            {"4294967295", true, 4294967295u},
            {"0", true, 0},
            {"0000000000000000042", true, 42},
            {"4294967296", false, 0},
            {"00000000000000000042", false, 0},
            {"+1", false, 0},
            {"-1", false, 0},
            {"", false, 0},
            {"1x", false, 0},
        },
      hex[] = {
          {"FFFFFFFF", true, 0xFFFFFFFFu},
          {"ffffffff", true, 0xFFFFFFFFu},
          {"0", true, 0},
          {"1a2B", true, 0x1A2B},
          {"0000000F", true, 15},
          {"100000000", false, 0},
          {"00000000F", false, 0},
          {"0x1", false, 0},
          {"", false, 0},
          {"g", false, 0},
          {"-1", false, 0},
      };
    for (const Case &c : dec) {
        Exact e(c.in);
        vq_string s = e.slice();
        // As with the signed parser, a failed call must leave the output alone.
        uint32_t v = 777;
        EXPECT_EQ(vq_string_to_uint(&s, &v), c.ok) << c.in;
        EXPECT_EQ(v, c.ok ? c.value : 777u) << c.in;
    }
    for (const Case &c : hex) {
        Exact e(c.in);
        vq_string s = e.slice();
        uint32_t v = 777;
        EXPECT_EQ(vq_string_hex_to_uint(&s, &v), c.ok) << c.in;
        EXPECT_EQ(v, c.ok ? c.value : 777u) << c.in;
    }
}

TEST(VqString, ScanNumber) {
    struct Case {
        std::string in;
        bool ok;
        // 0 for decimal, 1 for octal, 2 for hex. A leading zero means octal only if no 8 or 9 cuts
        // the digits short: \"017\" is octal 15, but \"0178\" stops before the 8 and gives decimal
        // 17.
        uint32_t base;
        uint32_t value;
        // Characters consumed from the start, prefix and leading zeros included. For \"0x1F.\"
        // that is 4, and the dot is left for the caller.
        size_t span;
        // The digits without prefix and leading zeros, though a value of zero keeps one \"0\".
        std::string digits;
        // A number that is too large is still scanned to its end and reported as a success with
        // this flag. Octal 40000000000 is 4 * 2^30 = 2^32, one more than 32 bits can hold.
        bool overflow;
    } cases[] = {
        {"0x1F.", true, 2, 31, 4, "1F", false},
        {"0x", true, 2, 0, 2, "x", false},
        {"0X0g", true, 2, 0, 3, "0", false},
        {"0x00000000FF", true, 2, 255, 12, "FF", false},
        {"0xffffffff", true, 2, 0xFFFFFFFFu, 10, "ffffffff", false},
        {"0x100000000", true, 2, 0, 11, "100000000", true},
        {"017", true, 1, 15, 3, "17", false},
        {"00017", true, 1, 15, 5, "17", false},
        {"037777777777", true, 1, 0xFFFFFFFFu, 12, "37777777777", false},
        {"040000000000", true, 1, 0, 12, "40000000000", true},
        {"00", true, 0, 0, 2, "0", false},
        {"0", true, 0, 0, 1, "0", false},
        {"0.1", true, 0, 0, 1, "0", false},
        {"0129", true, 0, 12, 3, "12", false},
        {"08", true, 0, 0, 1, "0", false},
        {"0178", true, 0, 17, 3, "17", false},
        {"123abc", true, 0, 123, 3, "123", false},
        {"1.2.3.4", true, 0, 1, 1, "1", false},
        {"4294967295", true, 0, 4294967295u, 10, "4294967295", false},
        {"4294967296", true, 0, 0, 10, "4294967296", true},
        {"99999999999999999999999999", true, 0, 0, 26, "99999999999999999999999999", true},
        {"x1", false, 0, 0, 0, "", false},
        {"", false, 0, 0, 0, "", false},
        {" 1", false, 0, 0, 0, "", false},
        {"-1", false, 0, 0, 0, "", false},
    };
    for (const Case &c : cases) {
        Exact e(c.in);
        vq_string span = {"?", 1};
        vq_number_info info = {};
        // Shows that a failed scan writes no value; the end pointer is checked in the same way.
        info.value = 4242;
        const char *end = nullptr;
        EXPECT_EQ(vq_scan_number(e.begin(), e.end(), &span, &info, &end), c.ok) << c.in;
        if (!c.ok) {
            EXPECT_EQ(info.value, 4242u);
            EXPECT_EQ(end, nullptr);
            continue;
        }
        EXPECT_EQ(info.base, c.base) << c.in;
        EXPECT_EQ(info.overflow, c.overflow) << c.in;
        // On overflow the value is not defined by this test, so only the flag and the spans are
        // compared.
        if (!c.overflow) {
            EXPECT_EQ(info.value, c.value) << c.in;
        }
        EXPECT_EQ(span.data, e.begin());
        EXPECT_EQ(span.len, c.span) << c.in;
        EXPECT_EQ(end, e.begin() + c.span) << c.in;
        EXPECT_EQ(str(info.digits), c.digits) << c.in;
        // The digits are a slice of the input and not a copy, so they must lie within its bounds.
        EXPECT_TRUE(info.digits.data >= e.begin() && info.digits.data + info.digits.len <= e.end());
    }
    // The range end bounds the scan, and every output is optional.
    Exact e("12345");
    const char *end = nullptr;
    // The range ends after \"123\" although more digits follow in memory, so the scan must stop at
    // the limit it was given.
    EXPECT_TRUE(vq_scan_number(e.begin(), e.begin() + 3, nullptr, nullptr, &end));
    EXPECT_EQ(end, e.begin() + 3);
    vq_number_info info;
    EXPECT_TRUE(vq_scan_number(e.begin(), e.begin() + 3, nullptr, &info, nullptr));
    EXPECT_EQ(info.value, 123u);
    EXPECT_FALSE(vq_scan_number(nullptr, nullptr, nullptr, nullptr, nullptr));
}

// Copies the items out as strings, so that a whole list can be compared with one expectation.
std::vector<std::string> items(const vq_string_list &l) {
    std::vector<std::string> out;
    for (size_t i = 0; i < l.count; ++i) out.push_back(str(l.items[i]));
    return out;
}

TEST(VqStringList, InitPushInsert) {
    // The count starts out wrong on purpose, so init has to set it.
    vq_string_list l = {nullptr, 5};
    // A capacity of 0 allocates nothing; the first push does.
    ASSERT_TRUE(vq_string_list_init(&l, 0));
    EXPECT_EQ(l.items, nullptr);
    EXPECT_EQ(l.count, 0u);
    vq_string a = S("a"), b = S("b"), c = S("c"), d = S("d");
    ASSERT_TRUE(vq_string_list_push(&l, &b));
    ASSERT_TRUE(vq_string_list_push(&l, &d));
    ASSERT_TRUE(vq_string_list_insert_at(&l, &a, 0));
    ASSERT_TRUE(vq_string_list_insert_at(&l, &c, 2));
    // The list holds 4 items. Index 5 would leave a hole and is refused, while index 4, equal to
    // the count, appends.
    EXPECT_FALSE(vq_string_list_insert_at(&l, &c, 5));
    EXPECT_EQ(items(l), (std::vector<std::string>{"a", "b", "c", "d"}));
    ASSERT_TRUE(vq_string_list_insert_at(&l, &a, 4));
    EXPECT_EQ(items(l), (std::vector<std::string>{"a", "b", "c", "d", "a"}));
    EXPECT_FALSE(vq_string_list_push(&l, nullptr));
    EXPECT_FALSE(vq_string_list_push(nullptr, &a));
    // The list owns only its array. The slices point to bytes that belong to others, so one free
    // is enough.
    free(l.items);

    ASSERT_TRUE(vq_string_list_init(&l, 3));
    // Reserving room does not create items: there is an array, but the count is 0.
    EXPECT_NE(l.items, nullptr);
    EXPECT_EQ(l.count, 0u);
    free(l.items);
    EXPECT_FALSE(vq_string_list_init(nullptr, 1));
}

TEST(VqStringList, InsertSortedPutsEqualItemsFirst) {
    // A zeroed list is ready for use without a call to init.
    vq_string_list l = {};
    const std::string abc = "abc", b2 = "b";
    // The three slices point into one string, so equal texts can later be told apart by address.
    vq_string a = {abc.data(), 1}, b = {abc.data() + 1, 1}, c = {abc.data() + 2, 1};
    ASSERT_TRUE(vq_string_list_insert_sorted(&l, &c));
    ASSERT_TRUE(vq_string_list_insert_sorted(&l, &a));
    ASSERT_TRUE(vq_string_list_insert_sorted(&l, &b));
    EXPECT_EQ(items(l), (std::vector<std::string>{"a", "b", "c"}));
    vq_string nb = S(b2);
    ASSERT_TRUE(vq_string_list_insert_sorted(&l, &nb));
    EXPECT_EQ(items(l), (std::vector<std::string>{"a", "b", "b", "c"}));
    // The new \"b\" went ahead of the equal one that was there, so repeated inserts of equal texts
    // end up in reverse order.
    EXPECT_EQ(l.items[1].data, b2.data());
    EXPECT_EQ(l.items[2].data, abc.data() + 1);
    // An empty slice sorts before everything, and \"zz\" after everything.
    vq_string z = S("zz"), empty = {};
    ASSERT_TRUE(vq_string_list_insert_sorted(&l, &z));
    ASSERT_TRUE(vq_string_list_insert_sorted(&l, &empty));
    EXPECT_EQ(items(l), (std::vector<std::string>{"", "a", "b", "b", "c", "zz"}));
    free(l.items);
}

TEST(VqStringList, InsertSortedGoesBeforeTheFirstItemNotSmaller) {
    vq_string_list l = {};
    // The list is deliberately unsorted, to pin down which position is chosen when the order does
    // not hold.
    for (const char *w : {"c", "a", "d"}) {
        vq_string s = S(w);
        ASSERT_TRUE(vq_string_list_push(&l, &s));
    }
    vq_string b = S("b");
    ASSERT_TRUE(vq_string_list_insert_sorted(&l, &b));
    // \"c\" at index 0 is already not smaller than \"b\", so the item goes there, although \"a\"
    // follows later.
    EXPECT_EQ(items(l), (std::vector<std::string>{"b", "c", "a", "d"}));
    free(l.items);
}

TEST(VqStringList, QueriesAndOwnedCopies) {
    vq_string_list l = {};
    const char *words[] = {"alpha", "beta", "", "gamma"};
    for (const char *w : words) {
        vq_string s = S(w);
        ASSERT_TRUE(vq_string_list_push(&l, &s));
    }
    vq_string beta = S("beta"), bet = S("bet"), gam = S("gamm"), x = S("x"), empty = {};
    EXPECT_TRUE(vq_string_list_contains(&l, &beta));
    // An item must match as a whole; \"bet\" is merely the start of \"beta\", which is enough for
    // the prefix query below.
    EXPECT_FALSE(vq_string_list_contains(&l, &bet));
    // A null slice of length 0 equals the stored empty text, whatever the pointers are.
    EXPECT_TRUE(vq_string_list_contains(&l, &empty));
    EXPECT_FALSE(vq_string_list_contains(&l, nullptr));
    EXPECT_TRUE(vq_string_list_any_has_prefix(&l, &bet));
    EXPECT_TRUE(vq_string_list_any_has_prefix(&l, &gam));
    EXPECT_FALSE(vq_string_list_any_has_prefix(&l, &x));
    // 5 + 4 + 0 + 5, without counting terminators.
    EXPECT_EQ(vq_string_list_total_len(&l), 14u);

    vq_string_list owned = {};
    ASSERT_TRUE(vq_string_list_copy_owned(&owned, &l));
    ASSERT_EQ(owned.count, 4u);
    for (size_t i = 0; i < owned.count; ++i) {
        // Each item has bytes of its own, also the empty one, so the copy can outlive the source.
        EXPECT_NE(owned.items[i].data, l.items[i].data);
        EXPECT_EQ(owned.items[i].len, l.items[i].len);
        EXPECT_STREQ(owned.items[i].data, words[i]);  // terminated copies
    }
    // Frees the copied bytes as well as the array and resets the list. It fits owned copies only,
    // since the items of the source list are literals.
    vq_string_list_free_owned(&owned);
    EXPECT_EQ(owned.items, nullptr);
    EXPECT_EQ(owned.count, 0u);

    vq_string_list none = {};
    // The target holds an address that did not come from malloc, so the copy must overwrite the
    // old contents and not try to free them.
    owned = {reinterpret_cast<vq_string *>(&none), 3};
    EXPECT_TRUE(vq_string_list_copy_owned(&owned, &none));
    EXPECT_EQ(owned.items, nullptr);
    EXPECT_EQ(owned.count, 0u);
    // A null source counts as an empty list, but a null target is an error.
    EXPECT_TRUE(vq_string_list_copy_owned(&owned, nullptr));
    EXPECT_EQ(owned.count, 0u);
    EXPECT_FALSE(vq_string_list_copy_owned(nullptr, &l));
    vq_string_list_free_owned(nullptr);
    free(l.items);
}

TEST(VqStringArray, CapacityGrowsFrom256ByDoubling) {
    vq_string_array a = {};
    vq_string s = S("x");
    ASSERT_TRUE(vq_string_array_push(&a, &s));
    EXPECT_EQ(a.capacity, 256u);
    // Fills the first block to its last place, 256 items, without growth.
    for (int i = 1; i < 256; ++i) ASSERT_TRUE(vq_string_array_push(&a, &s));
    EXPECT_EQ(a.capacity, 256u);
    // Item 257 finds the block full and doubles the capacity to 512.
    ASSERT_TRUE(vq_string_array_push(&a, &s));
    EXPECT_EQ(a.capacity, 512u);
    EXPECT_EQ(a.count, 257u);
    // The new item must land right behind the old 256. The array stores slices, so the address is
    // that of the original text.
    EXPECT_EQ(a.items[256].data, s.data);
    EXPECT_FALSE(vq_string_array_push(&a, nullptr));
    EXPECT_FALSE(vq_string_array_push(nullptr, &s));
    // As with the list, only the array is released, since the text was never copied.
    free(a.items);
}

}  // namespace
