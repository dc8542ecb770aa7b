/*
 * Checks a UTF-8 encoder, a validator and a search for the first well-formed non-ASCII sequence.
 * The encoder follows the older scheme of up to six bytes and 31 bits, while the validator stops
 * at U+10FFFF and rejects surrogates, so the encoder can produce bytes that the validator refuses.
 * The validator answers with a pointer to the failing byte or to the end of the input. The tests
 * turn it into an offset and compare it with a table and with a reference built on ICU's U8_NEXT.
 */
#include "foundation/vq_utf8.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exact-size heap copy so that a read past the end is caught by the sanitizers.
struct Bytes {
    std::vector<char> v;
    // Takes ints so that values above 0x7F can be written in braces without a narrowing error
    // where char is signed.
    Bytes(std::initializer_list<int> b) {
        for (int x : b) v.push_back(static_cast<char>(x));
    }
    explicit Bytes(const std::string &s) : v(s.begin(), s.end()) {}
    // Empty input is passed as a null pointer with size 0, so the validator must cope with that
    // pair.
    const char *data() const { return v.empty() ? nullptr : v.data(); }
    size_t size() const { return v.size(); }
};

TEST(VqUtf8Encode, LengthsAndBytesOfTheThirtyOneBitScheme) {
    // The rows sit on both sides of each length change: 0x7FF is the last value in two bytes and
    // 0x800 the first in three. 0xD800 is encoded like its neighbours, as the encoder does not
    // single out surrogates.
    struct Case {
        uint32_t cp;
        std::vector<int> bytes;
    } cases[] = {
        {0x00, {0x00}},
        {0x41, {0x41}},
        {0x7F, {0x7F}},
        {0x80, {0xC2, 0x80}},
        {0x7FF, {0xDF, 0xBF}},
        {0x800, {0xE0, 0xA0, 0x80}},
        {0x20AC, {0xE2, 0x82, 0xAC}},
        {0xD800, {0xED, 0xA0, 0x80}},
        {0xFFFF, {0xEF, 0xBF, 0xBF}},
        {0x10000, {0xF0, 0x90, 0x80, 0x80}},
        {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}},
        {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}},
        {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {0x3FFFFFF, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}},
        {0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
        {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cp);
        // With a null output the function only measures, and the length must match the one from
        // the writing call.
        EXPECT_EQ(vq_utf8_encode_cp(c.cp, nullptr), c.bytes.size());
        char out[8];
        // The longest encoding is six bytes, so in an array of eight there is always a filled byte
        // behind it to reveal an overrun.
        memset(out, 0x55, sizeof out);
        ASSERT_EQ(vq_utf8_encode_cp(c.cp, out), c.bytes.size());
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(static_cast<unsigned char>(out[i]), c.bytes[i]);
        EXPECT_EQ(out[c.bytes.size()], 0x55) << "wrote past the encoding";
    }
}

TEST(VqUtf8Encode, TopBitSetGivesZeroAndWritesNothing) {
    // The six-byte form carries 31 bits, so values from 0x80000000 up have no encoding.
    for (uint32_t cp : {0x80000000u, 0xFFFFFFFFu}) {
        char out[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(vq_utf8_encode_cp(cp, out), 0u);
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(vq_utf8_encode_cp(cp, nullptr), 0u);
    }
}

TEST(VqUtf8Check, AnswersTheFailingPosition) {
    // No real offset can be SIZE_MAX; the loop below replaces it with the length of the row.
    const size_t kEnd = SIZE_MAX;
    // A sequence cut short by the end of input fails at its lead byte: F0 9F 98 gives 0. A wrong
    // byte that is present fails at itself: E2 41 gives 1. C0 can't start a valid sequence, yet C0
    // AF gives 1 and only a lone C0 gives 0. In the row with 29, 16 + 2 + 11 good bytes stand
    // before the cut-off E2.
    struct Case {
        Bytes bytes;
        size_t expect;  // kEnd: well-formed
    } cases[] = {
        {{}, kEnd},
        {{0x61, 0x62}, kEnd},
        {{0xE2, 0x82, 0xAC}, kEnd},
        {{0xF0, 0x9F, 0x98, 0x80}, kEnd},
        {{0xF4, 0x8F, 0xBF, 0xBF}, kEnd},
        {{0xED, 0x9F, 0xBF}, kEnd},
        {{0xC2, 0x80}, kEnd},
        {{0xC0, 0xAF}, 1},
        {{0xC1, 0xBF}, 1},
        {{0x61, 0xED, 0xA0, 0x80}, 2},
        {{0xF0, 0x9F, 0x98}, 0},
        {{0xE2, 0x41}, 1},
        {{0xE0, 0x80}, 1},
        {{0xE0, 0x9F, 0x80}, 1},
        {{0xE0, 0xA0}, 0},
        {{0xF0, 0x8F, 0x80, 0x80}, 1},
        {{0xF4, 0x90, 0x80, 0x80}, 1},
        {{0xF5, 0x80, 0x80, 0x80}, 1},
        {{0xF7, 0xBF}, 1},
        {{0xF5}, 0},
        {{0xC0}, 0},
        {{0xC2}, 0},
        {{0xF8}, 0},
        {{0xFC, 0x80, 0x80, 0x80, 0x80, 0x80}, 0},
        {{0xFF}, 0},
        {{0x80}, 0},
        {{0x61, 0xBF}, 1},
        {{0xE2, 0x82, 0x41}, 2},
        {{0xF0, 0x9F, 0x98, 0x41}, 3},
        {{0xF0, 0x9F, 0x41}, 2},
        {{0xE2, 0x82, 0xAC, 0xE2, 0x82}, 3},
        // The ASCII fast path hands over to the byte walk at the right place.
        {Bytes(std::string("0123456789abcdef") + "\xC3\xA9" + "ghijklmnopq\xE2\x82"), 29},
        {Bytes(std::string("0123456789abcdefghijklmnop") + "\x80"), 26},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.bytes.v.begin(), c.bytes.v.end()));
        const char *r = vq_utf8_check(c.bytes.data(), c.bytes.size());
        size_t want = c.expect == kEnd ? c.bytes.size() : c.expect;
        EXPECT_EQ(static_cast<size_t>(r - c.bytes.data()), want);
    }
}

TEST(VqUtf8Check, AppendingBytesKeepsAnInvalidAnswer) {
    // An answer for a byte that is present and invalid stays when more bytes follow.
    const std::vector<std::vector<int>> prefixes = {{0xE2, 0x41}, {0xE0, 0x80}, {0xF5, 0x80}, {0xED, 0xA0}};
    // Each prefix fails at offset 1, whatever follows. A cut-off sequence is different: E2 82
    // fails at 0 but becomes well-formed once AC arrives.
    for (const auto &p : prefixes) {
        for (int extra : {0x80, 0xBF, 0x41, 0xE2}) {
            std::vector<char> a(p.begin(), p.end());
            size_t before = vq_utf8_check(a.data(), a.size()) - a.data();
            a.push_back(static_cast<char>(extra));
            EXPECT_EQ(static_cast<size_t>(vq_utf8_check(a.data(), a.size()) - a.data()), before);
        }
    }
}

// Reference from ICU's U8_NEXT, which stops an ill-formed sequence after its maximal valid part:
// a stray continuation byte or a byte from 0xF8 fails at itself, a valid part that runs to the
// end fails at its lead, anything else at the byte that broke the sequence.
size_t reference_check(const unsigned char *s, size_t n) {
    int32_t i = 0, len = static_cast<int32_t>(n);
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        // On ill-formed input the macro sets c negative and leaves i behind the part it consumed.
        U8_NEXT(s, i, len, c);
        if (c >= 0) continue;
        unsigned char lead = s[start];
        if ((lead >= 0x80 && lead <= 0xBF) || lead >= 0xF8) return start;
        // For E2 82, i reaches the end and the answer is the lead at 0; for E2 41, i stops at 1,
        // the byte that broke the sequence.
        return i == len ? start : i;
    }
    return n;
}

void expect_like_reference(const unsigned char *s, size_t n) {
    const char *p = reinterpret_cast<const char *>(s);
    size_t got = vq_utf8_check(p, n) - p;
    size_t want = reference_check(s, n);
    if (got != want) {
        std::string hex;
        for (size_t i = 0; i < n; ++i) hex += " " + std::to_string(s[i]);
        // FAIL returns from this helper only, so the caller's loops go on and can report further
        // mismatches.
        FAIL() << "bytes" << hex << ": got " << got << ", want " << want;
    }
}

TEST(VqUtf8Check, AgreesWithIcuOnEveryShortSequence) {
    unsigned char s[4];
    for (int a = 0; a < 256; ++a) {
        s[0] = static_cast<unsigned char>(a);
        expect_like_reference(s, 1);
        for (int b = 0; b < 256; ++b) {
            s[1] = static_cast<unsigned char>(b);
            expect_like_reference(s, 2);
        }
    }
    // One and two bytes are tried in full, but four would mean 2^32 inputs. These 29 values sit at
    // the edges of the lead and continuation ranges, which gives 29^4 = 707281 sequences of four
    // bytes.
    const unsigned char pick[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                  0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1,
                                  0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFB, 0xFC, 0xFE, 0xFF};
    for (unsigned char a : pick)
        for (unsigned char b : pick)
            for (unsigned char c : pick) {
                s[0] = a, s[1] = b, s[2] = c;
                expect_like_reference(s, 3);
                for (unsigned char d : pick) {
                    s[3] = d;
                    expect_like_reference(s, 4);
                }
            }
}

TEST(VqUtf8FindNonAscii, FindsTheFirstWellFormedSequence) {
    // Ill-formed bytes are passed over and the search goes on behind them. In the row with E2 82
    // before a space, the cut-off pair at 2 is skipped and C2 A0 is found at 5.
    struct Case {
        std::string text;
        bool found;
        size_t pos;
    } cases[] = {
        {"", false, 0},
        {"plain ascii text here", false, 0},
        {"caf\xC3\xA9", true, 3},
        {"\xC0\xAF\xC3\xA9", true, 2},                   // overlong passed over
        {"\xED\xA0\x80\xE2\x82\xAC", true, 3},           // surrogate passed over
        {"\xF4\x90\x80\x80x\xF0\x9F\x98\x80", true, 5},  // above U+10FFFF passed over
        {"\x80\xBF\xF8\xFF", false, 0},
        {"ab\xE2\x82", false, 0},  // cut off
        {"ab\xE2\x82 \xC2\xA0", true, 5},
        {"0123456789abcdefghij\xF0\x9F\x98\x80", true, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Bytes b(c.text);
        vq_string s{b.data(), b.size()};
        size_t pos = 999;
        EXPECT_EQ(vq_utf8_find_non_ascii(&s, &pos), c.found);
        if (c.found) {
            // The position is compared only after a hit; a miss promises nothing about it here.
            EXPECT_EQ(pos, c.pos);
        }
        // The position pointer is optional, for callers that only need the yes or no.
        EXPECT_EQ(vq_utf8_find_non_ascii(&s, nullptr), c.found);
    }
    EXPECT_FALSE(vq_utf8_find_non_ascii(nullptr, nullptr));
}

}  // namespace
