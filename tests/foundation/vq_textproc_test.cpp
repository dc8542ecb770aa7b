/*
 * Checks the text decoding helpers with tables of inputs and exact results, then with seeded
 * random buffers that test only bounds. The decoders work in place: a caller passes a buffer and a
 * length, and the length comes back as the size of the result. The qp helper wraps both
 * quoted-printable forms and carries its own expectations, so a test that ignores its return value
 * still verifies something. Other tests cover finding where a message body starts, base64 and
 * uuencode, hex digits and the sorted table of character class names.
 */
#include "foundation/vq_textproc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- Body start ----

TEST(VqMessageBodyStart, Table) {
    // The offset counts an optional "From " line, the complete header lines with their folded
    // continuations, and one blank line. In the first row that is 7 for "From x\n", 5 for "A:
    // 1\n", 3 for " B\n" and 2 for "\r\n", giving 17. Text that doesn't begin with a header yields
    // 0.
    struct Case {
        std::string text;
        size_t body;  // offset of the body start
    } cases[] = {
        {"From x\nA: 1\n B\n\r\nbody", 17},
        {"A: 1\nnot a header\n", 5},
        {"A: 1", 0},    // the header reaches the end without a line feed
        {"A: 1\n", 5},  // header block up to the end: empty body
        {"A: 1\nB:2\n\nbody", 10},
        {"A: 1\r\nB: 2\r\n\r\nbody", 14},
        {"A : 1\n\tcont\n\t\n\nx", 15},  // blanks before ':' and folded lines
        {"A: 1\n B", 0},                 // a continuation that runs to the end
        {"\nbody", 1},
        {"\r\nbody", 2},
        {"body only", 0},
        {": no name\n", 0},
        {"A:\nB: 1\n", 0},     // an empty rest makes no header
        {"A:\r\n\r\nb", 6},    // a CR is a rest
        {"A\x01: x\n\nb", 0},  // control bytes are no name
        {"A:\t \n\nb", 0},
        {"From ", 5},
        {"From x", 6},
        {"From x\n", 7},
        {"From x\nbody", 7},
        {"Fromx\n", 0},
        {"X-\xc3\xa9: v\n\nb", 9},  // bytes above 0x7F belong to names
        {"\r", 1},
        {"\rx", 1},
    };
    for (const Case &c : cases) {
        const char *start = vq_message_body_start(c.text.data(), c.text.size());
        // This must be an ASSERT, because the next line subtracts pointers and a null result would
        // make that meaningless.
        ASSERT_NE(start, nullptr) << c.text;
        EXPECT_EQ(static_cast<size_t>(start - c.text.data()), c.body) << c.text;
    }
    // Null is kept for a missing buffer or zero length; text without headers returns its own start
    // instead.
    EXPECT_EQ(vq_message_body_start(nullptr, 4), nullptr);
    EXPECT_EQ(vq_message_body_start("A: 1\n", 0), nullptr);
}

TEST(VqMessageBodyStart, StaysInsideTheGivenLength) {
    // The bytes past the length are never looked at: here they would make a header.
    const char text[] = "A: 1\nB: 2\n";
    // Length 7 cuts the text just after "B:", so only the first header counts and the body begins
    // at 5. Length 4 drops the first line feed, so not even that header is complete.
    EXPECT_EQ(vq_message_body_start(text, 7), text + 5);  // "B: " reaches the end
    EXPECT_EQ(vq_message_body_start(text, 4), text);
    std::mt19937 rng(3);
    // The alphabet holds just the characters that steer the parser, so short random strings often
    // form near-headers. The fixed seed makes a failure repeatable.
    const char alphabet[] = "A: \t\r\n-F";
    for (int i = 0; i < 5000; ++i) {
        size_t n = 1 + rng() % 30;
        char *buf = static_cast<char *>(malloc(n));  // exact size, so ASan sees overreads
        // Subtracting 1 keeps the literal's terminating NUL out of the choice.
        for (size_t k = 0; k < n; ++k) buf[k] = alphabet[rng() % (sizeof alphabet - 1)];
        const char *s = vq_message_body_start(buf, n);
        // The end pointer is allowed, since a header block may fill the whole buffer and leave an
        // empty body.
        ASSERT_TRUE(s >= buf && s <= buf + n);
        free(buf);
    }
}

// ---- Quoted-printable ----

std::string qp(const std::string &in, bool q_form) {
    // The copy is needed because decoding overwrites its input.
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('#');  // sentinel: must survive
    size_t len = in.size();
    if (q_form) {
        VQ_TEXTPROC_de_rfc2047_q(buf.data(), &len);
    } else {
        VQ_TEXTPROC_de_qp(buf.data(), &len);
    }
    EXPECT_EQ(buf[in.size()], '#') << "wrote past the input";
    EXPECT_LE(len, in.size());
    // A NUL is expected only when the result shrank. At full length there is no spare byte, and
    // the position after the text belongs to the sentinel.
    if (len < in.size()) {
        EXPECT_EQ(buf[len], '\0') << "no NUL after a shorter result";
    }
    return std::string(buf.data(), len);
}

TEST(VqQuotedPrintable, Table) {
    // In the first row "=3D" becomes "=", "=\r\n" vanishes as a soft break, and the final "="
    // stays because nothing follows it. Ten bytes shrink to five. Malformed escapes are copied
    // through unchanged, and only the q form turns "_" into a space.
    struct Case {
        std::string in;
        std::string out;
        bool q;
    } cases[] = {
        {"a=3Db=\r\nc=", "a=bc=", false},
        {"a_b", "a_b", false},
        {"a_b", "a b", true},
        {"=41=42=43", "ABC", false},
        {"=4a=4A", "JJ", false},
        {"=00x", std::string("\0x", 2), false},
        {"=FF", "\xff", false},
        {"line=\nnext", "linenext", false},
        {"ab=\n", "ab", false},     // soft break as the last two bytes
        {"ab=\r", "ab=\r", false},  // CR without LF stays
        {"a=\r\n", "a", false},
        {"=G1", "=G1", false},
        {"=4", "=4", false},
        {"a=", "a=", false},
        {"==41", "=A", false},
        {"=_41", "=_41", false},
        {"=5F_", "_ ", true},  // an encoded underscore stays an underscore
        {"x", "x", false},     // shorter than 2: unchanged
        {"_", "_", true},
        {"", "", false},
    };
    for (const Case &c : cases) EXPECT_EQ(qp(c.in, c.q), c.out) << c.in;
}

TEST(VqQuotedPrintable, ShortOrMissingInputIsLeftAlone) {
    char one[] = "=";
    size_t len = 1;
    VQ_TEXTPROC_de_qp(one, &len);
    EXPECT_EQ(len, 1u);
    EXPECT_STREQ(one, "=");
    VQ_TEXTPROC_de_qp(nullptr, &len);
    VQ_TEXTPROC_de_qp(one, nullptr);
    VQ_TEXTPROC_de_rfc2047_q(nullptr, nullptr);
}

TEST(VqQuotedPrintable, RandomInputStaysInBounds) {
    std::mt19937 rng(11);
    const char alphabet[] = "=\r\n_aF0g";
    for (int i = 0; i < 5000; ++i) {
        std::string s;
        size_t n = rng() % 24;
        for (size_t k = 0; k < n; ++k) s.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        // The result is dropped on purpose: the checks inside qp are the test.
        qp(s, rng() % 2);
    }
}

// ---- Forwards to the lenient codecs ----

TEST(VqTextprocForwards, Base64AndUu) {
    // Padding may occur mid-stream: "QQ==" gives "A" and "QUI=" gives "AB", hence "AAB". A lone
    // "Q" has value 16, whose six bits shifted left by two give 0x40.
    struct Case {
        std::string in;
        std::string out;
    } b64[] = {{"QUJD", "ABC"}, {"QQ==QUI=", "AAB"}, {"QU JD", "ABC"}, {"Q", "\x40"}};
    for (const Case &c : b64) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back(0);
        size_t len = c.in.size();
        VQ_TEXTPROC_de_base64(buf.data(), &len);
        EXPECT_EQ(std::string(buf.data(), len), c.out) << c.in;
        EXPECT_EQ(buf[len], '\0');
    }

    // "#" encodes a line length of 3 (35 - 32), and "86)C" carries the 24 bits of "abc".
    std::string uu = "begin 644 f\n#86)C\n`\nend\n";
    std::vector<char> buf(uu.begin(), uu.end());
    buf.push_back(0);
    size_t len = uu.size();
    VQ_TEXTPROC_de_uu(buf.data(), &len);
    EXPECT_EQ(std::string(buf.data(), len), "abc");

    struct Enc {
        std::string in;
        const char *out;
    } enc[] = {{"ABC", "QUJD"}, {"AB", "QUI="}, {"A", "QQ=="}, {"ABCD", "QUJDRA=="}};
    for (const Enc &e : enc) {
        size_t size = VQ_TEXTPROC_en_base64_size(e.in.size());
        // The size includes the terminating NUL: four characters for each started group of three
        // bytes, plus one. Seven bytes make three groups, so 13.
        EXPECT_EQ(size, strlen(e.out) + 1);
        std::vector<char> out(size, 'X');
        EXPECT_EQ(VQ_TEXTPROC_en_base64(e.in.data(), e.in.size(), out.data()), out.data());
        EXPECT_STREQ(out.data(), e.out);
    }
    char out[8];
    // Empty input returns null rather than an empty string, although the size function still
    // reports 1 for it.
    EXPECT_EQ(VQ_TEXTPROC_en_base64("", 0, out), nullptr);
    struct Size {
        size_t n, size;
    } sizes[] = {{0, 1}, {1, 5}, {2, 5}, {3, 5}, {4, 9}, {6, 9}, {7, 13}};
    for (const Size &s : sizes) EXPECT_EQ(VQ_TEXTPROC_en_base64_size(s.n), s.size) << s.n;
}

// ---- Hex byte and class names ----

TEST(VqHexByte, TwoUpperCaseDigits) {
    char buf[5] = "....";
    // The returned pointer is just past the two digits, so calls can be chained. The array's own
    // terminator at index 4 ends the string after the second call.
    char *end = vq_hex_byte(buf, 0xAB);
    EXPECT_EQ(end, buf + 2);
    end = vq_hex_byte(end, 0x0F);
    EXPECT_STREQ(buf, "AB0F");
    vq_hex_byte(buf, 0);
    EXPECT_EQ(std::string(buf, 2), "00");
    vq_hex_byte(buf, 0xFF);
    EXPECT_EQ(std::string(buf, 2), "FF");
}

TEST(VqCharclass, LookupTable) {
    struct Case {
        const char *name;
        bool found;
        uint16_t mask;
    } cases[] = {
        {"alnum", true, 0x0001},
        {"alpha", true, 0x0002},
        {"ascii", true, 0x0004},
        {"cntrl", true, 0x0008},
        {"digit", true, 0x0010},
        {"graph", true, 0x0020},
        {"lower", true, 0x0040},
        {"print", true, 0x0080},
        {"printspace", true, 0x2000},
        {"punct", true, 0x0100},
        {"punctnodomain", true, 0x1000},
        {"space", true, 0x0200},
        {"upper", true, 0x0400},
        {"xdigit", true, 0x0800},
        {"Alpha", false, 0},
        {"alph", false, 0},
        {"alphas", false, 0},
        {"", false, 0},
        {"printspac", false, 0},
        {"zzz", false, 0},
        {"aaa", false, 0},
    };
    for (const Case &c : cases) {
        vq_string s{c.name, strlen(c.name)};
        // No class has this mask, so finding it intact after a failed lookup shows that the output
        // was not touched.
        uint16_t mask = 0xFFFF;
        EXPECT_EQ(vq_charclass_lookup(&s, &mask), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(mask, c.mask) << c.name;
        } else {
            EXPECT_EQ(mask, 0xFFFF) << c.name;
        }
    }
    // The slice length counts, not a NUL.
    vq_string cut{"digits", 5};
    // A null mask pointer is accepted when only the presence of the name matters.
    EXPECT_TRUE(vq_charclass_lookup(&cut, nullptr));
    EXPECT_FALSE(vq_charclass_lookup(nullptr, nullptr));
    // The table is sorted for the binary search, and its lengths are right.
    for (size_t i = 0; i < 14; ++i) {
        EXPECT_EQ(strlen(vq_charclass_names[i].name), vq_charclass_names[i].length);
        if (i) {
            vq_string a{vq_charclass_names[i - 1].name, vq_charclass_names[i - 1].length};
            vq_string b{vq_charclass_names[i].name, vq_charclass_names[i].length};
            EXPECT_LT(vq_string_compare(&a, &b), 0);
        }
    }
}

}  // namespace
