/*
 * Checks lenient in-place decoders for base64 and uuencoded text, the base64 and hex encoders, and
 * the cleaning of URL tokens. The decoders take a buffer and a pointer to its length, write the
 * shorter result over the input and update the length. Helpers copy each input into a block of its
 * own, call the decoder and return the result as a string. The base64 decoder is also compared
 * with a reference byte loop on random input, and the encoders are checked with buffers of exactly
 * the needed size.
 */
#include "foundation/vq_lenient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "foundation/vq_base64.h"
#include "tests/foundation/vq_base64_reference.h"

namespace {

// The text in a heap block of exactly len + 1 bytes (the one byte of room the in-place decoders
// need), so that the sanitizers see any write beyond it.
struct Exact {
    std::unique_ptr<char[]> buf;
    size_t len;
    explicit Exact(const std::string &s) : buf(new char[s.size() + 1]), len(s.size()) {
        memcpy(buf.get(), s.data(), s.size());
        // The spare byte is not NUL, so the input arrives unterminated and a decoder has to stop
        // by the length.
        buf[s.size()] = '#';
    }
    std::string text() const { return std::string(buf.get(), len); }
};

// Returns the decoded text and also checks that a NUL follows it. That NUL may land in the spare
// byte but not beyond it.
std::string base64_inplace(const std::string &in) {
    Exact e(in);
    vq_base64_decode_inplace(e.buf.get(), &e.len);
    EXPECT_EQ(e.buf[e.len], '\0') << "not terminated: " << in;
    return e.text();
}

TEST(VqBase64Inplace, DecodesAcrossBlanksAndConcatenatedBlocks) {
    // Bytes outside the alphabet are skipped, and '=' closes a group after which decoding goes on:
    // "QQ==" gives "A" and "QUI=" gives "AB". A lone digit still yields a byte: Q is 16, and its
    // six bits moved to the top of a byte make 0x40. Further '=' signs without digits add nothing.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"QQ==QUI=", "AAB"},
        {"QU JD", "ABC"},
        {"Q", std::string(1, '\x40')},
        {"QUJD", "ABC"},
        {"QUJD\r\nQUJD", "ABCABC"},
        {" \t\r\n QUJD", "ABC"},
        {"QU\x01J!D", "ABC"},
        {"QUJD====QUI", "ABCAB"},
        {"Zm9vYmFy", "foobar"},
        {"Zm9vYg==Zm9v", "foobfoo"},
        {"%%%", ""},
        {"====", ""},
        {"QQ", "A"},
        {"Q=Q=Q", std::string(3, '\x40')},
    };
    for (const Case &c : cases) EXPECT_EQ(base64_inplace(c.in), c.out) << c.in;
}

TEST(VqBase64Inplace, DiffersFromTheRunByRunDecoderOnBlanks) {
    EXPECT_EQ(base64_inplace("QU JD"), "ABC");

    char room[8];
    vq_bytebuf bb{room, 0, sizeof room, nullptr, nullptr};
    vq_string in{"QU JD", 5};
    // The loose decoder starts a new group after the blank: "QU" gives 0x41 and "JD", with the
    // digits 9 and 3, gives 0x24. The in-place decoder joins the digits across the blank into one
    // group, so the two cannot replace each other.
    ASSERT_TRUE(vq_base64_decode_loose(&in, &bb));
    EXPECT_EQ(std::string(bb.data, bb.len), std::string("\x41\x24", 2));
}

// The four-byte fast path against the byte loop it stands in front of: random bytes, random
// alphabet text broken by blanks, "=", bytes outside the alphabet and groups cut at every
// offset, so that the fast path hands over at every position of a group.
TEST(VqBase64Inplace, FastPathMatchesTheByteLoop) {
    static const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char k_breaks[] = " \t\r\n=\x01\x80\xff-*%";
    std::mt19937 rng(47);
    size_t compared = 0;
    for (int round = 0; round < 4000; ++round) {
        size_t size = rng() % 300;
        std::string in(size, '\0');
        // Style 0 is purely random bytes. The others draw alphabet characters in 97, 85 and 50
        // percent of the positions, which goes from long unbroken runs to runs that seldom fill a
        // group.
        int style = round % 4;
        for (char &c : in) {
            uint32_t roll = rng() % 100;
            if (style == 0)
                c = static_cast<char>(rng());
            else if (roll < (style == 1 ? 97u : style == 2 ? 85u : 50u))
                c = k_alphabet[rng() % 64];
            else
                c = k_breaks[rng() % (sizeof k_breaks - 1)];
        }
        // Also decodes the first half and the text less its last byte, so that inputs end in the
        // middle of a group. For size 0 the three cuts are all 0.
        for (size_t cut : {size, size / 2, size > 0 ? size - 1 : 0}) {
            std::string part = in.substr(0, cut);
            Exact fast(part);
            Exact slow(part);
            vq_base64_decode_inplace(fast.buf.get(), &fast.len);
            vq_base64_decode_inplace_reference(slow.buf.get(), &slow.len);
            ASSERT_EQ(fast.len, slow.len) << round;
            ASSERT_EQ(fast.text(), slow.text()) << round;
            // An empty input is left untouched and thus gets no NUL, so the terminator is checked
            // only when something was decoded.
            if (fast.len) {
                ASSERT_EQ(fast.buf[fast.len], '\0');
            }
            ++compared;
        }
    }
    // Mail bodies: 76-character lines of a long text, CR LF ends, padding at the end.
    std::string body;
    // 7 and 64 have no common factor, so the steps of 7 run through all 64 characters before they
    // repeat.
    for (int i = 0; i < 2000; ++i) body += k_alphabet[(i * 7) % 64];
    for (const char *end : {"", "=", "==", "\r\n", "=\r\n"}) {
        std::string mail;
        for (size_t i = 0; i < body.size(); i += 76) mail += body.substr(i, 76) + "\r\n";
        mail += end;
        Exact fast(mail);
        Exact slow(mail);
        vq_base64_decode_inplace(fast.buf.get(), &fast.len);
        vq_base64_decode_inplace_reference(slow.buf.get(), &slow.len);
        ASSERT_EQ(fast.text(), slow.text()) << end;
        ++compared;
    }
    // 4000 rounds with three cuts and the five mail endings make 12005 comparisons, so this fails
    // if a good part of them is dropped.
    EXPECT_GT(compared, 12000u);
}

TEST(VqBase64Inplace, NullOrEmptyDoesNothing) {
    size_t len = 4;
    vq_base64_decode_inplace(nullptr, &len);
    EXPECT_EQ(len, 4u);
    char buf[2] = {'Q', 'X'};
    vq_base64_decode_inplace(buf, nullptr);
    len = 0;
    // With a length of 0 not even a terminator is written, so the buffer must keep its first byte.
    vq_base64_decode_inplace(buf, &len);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(buf[0], 'Q');
    EXPECT_EQ(buf[1], 'X');
}

TEST(VqBase64EncodedSize, FourPerThreeAndTheNul) {
    // Each started group of three bytes takes four characters, plus one for the NUL: 4 bytes are
    // two groups, so 8 + 1 = 9.
    struct Case {
        size_t n, size;
    } cases[] = {{0, 1}, {1, 5}, {2, 5}, {3, 5}, {4, 9}, {6, 9}, {7, 13}};
    for (const Case &c : cases) EXPECT_EQ(vq_base64_encoded_size(c.n), c.size) << c.n;
    EXPECT_EQ(vq_base64_encoded_size(SIZE_MAX), 0u);
    // The largest input whose size still fits: SIZE_MAX / 4 groups of four characters come to
    // SIZE_MAX - 3, and the NUL makes it SIZE_MAX - 2. One group more would overflow, and 0
    // reports that, so callers must test for 0 before they allocate.
    EXPECT_EQ(vq_base64_encoded_size(SIZE_MAX / 4 * 3), SIZE_MAX - 2);
    EXPECT_EQ(vq_base64_encoded_size(SIZE_MAX / 4 * 3 + 3), 0u);
}

TEST(VqBase64EncodeBuf, Rfc4648VectorsIntoExactRoom) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"ABC", "QUJD"},       {"AB", "QUI="},
        {"A", "QQ=="},         {std::string("\0\xff", 2), "AP8="},
    };
    for (const Case &c : cases) {
        size_t size = vq_base64_encoded_size(c.in.size());
        ASSERT_EQ(size, c.out.size() + 1);
        // No byte to spare, so a sanitizer would catch a write past the computed size.
        std::unique_ptr<char[]> out(new char[size]);
        EXPECT_EQ(vq_base64_encode_buf(c.in.data(), c.in.size(), out.get()), out.get());
        EXPECT_STREQ(out.get(), c.out.c_str());
    }
}

TEST(VqBase64EncodeBuf, NullOrEmptyGivesNull) {
    char out[8] = "xxxxxxx";
    EXPECT_EQ(vq_base64_encode_buf(nullptr, 3, out), nullptr);
    // Empty input gives null and not an empty string, and the output buffer stays as it was.
    EXPECT_EQ(vq_base64_encode_buf("abc", 0, out), nullptr);
    EXPECT_EQ(vq_base64_encode_buf("abc", 3, nullptr), nullptr);
    EXPECT_STREQ(out, "xxxxxxx");
}

std::string uudecode(const std::string &in) {
    Exact e(in);
    vq_uudecode(e.buf.get(), &e.len);
    EXPECT_EQ(e.buf[e.len], '\0') << "not terminated";
    return e.text();
}

TEST(VqUudecode, Bodies) {
    // The first character of a line is its byte count plus 32: '#' is 35, so 3 bytes. In "86)C"
    // the values 24, 22, 9 and 35 join to 24 bits that spell "abc". With '!' the count is 1, so
    // only the "a" of the group is kept. A line shorter than its count adds nothing, while a bad
    // character keeps the groups decoded before it.
    struct Case {
        const char *name;
        std::string in, out;
    } cases[] = {
        {"lf", "begin 644 f\n#86)C\n`\nend\n", "abc"},
        {"crlf stops after the first data line", "begin 644 f\r\n#86)C\r\n`\r\nend\r\n", "abc"},
        {"begin in any case", "BeGiN 600 x\n\n\n#86)C\n", "abc"},
        {"no begin line", "#86)C\n#86)C\n", "abcabc"},
        {"short length takes bytes back", "!80``\n", "a"},
        {"two of three", "\"86(`\n", "ab"},
        {"space and backquote both zero", "!80  \n", "a"},
        {"lower case read as upper", "#aaaa\n", uudecode("#AAAA\n")},
        {"zero-length line continues", " \n#86)C\nEND\n#86)C\n", "abc"},
        {"end without LF is a length byte", "#86)C\nend", "abc"},
        {"invalid length byte stops", "#86)C\n~86)C\n", "abc"},
        {"line cut short stops", "#86)C\n&86)C\n", "abc"},
        {"invalid data character stops at once", "&86)C8~)C\n", "abc"},
        {"begin line without LF leaves nothing", "begin 644 f", ""},
        {"begin line alone", "begin 644 f\n\n", ""},
        {"short text is not a begin line", "begin", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(uudecode(c.in), c.out) << c.name;
}

TEST(VqUudecode, NullOrEmptyDoesNothing) {
    size_t len = 3;
    vq_uudecode(nullptr, &len);
    EXPECT_EQ(len, 3u);
    char buf[1] = {'#'};
    len = 0;
    vq_uudecode(buf, &len);
    EXPECT_EQ(buf[0], '#');
}

TEST(VqHexEncode, IntoBufferAndAllocated) {
    const unsigned char bytes[] = {0x00, 0xFF, 0x1a, 0xB0};
    // Two digits for each of the two bytes and the NUL.
    char out[5];
    EXPECT_EQ(vq_hex_encode(bytes, 2, out), out);
    EXPECT_STREQ(out, "00ff");

    // Without an output buffer the result is allocated, and the caller releases it with free.
    char *heap = vq_hex_encode(bytes, 4, nullptr);
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap, "00ff1ab0");
    free(heap);

    // Null input is accepted as long as the count is 0 and then gives an allocated empty string;
    // with a count above 0 it gives null.
    char *empty = vq_hex_encode(nullptr, 0, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
    EXPECT_EQ(vq_hex_encode(nullptr, 1, out), nullptr);
}

// Cleans a copy of the text and checks that the token still starts at the same address: leading
// blanks are removed by moving the text forward, not the pointer.
bool normalize(const std::string &in, std::string *out) {
    std::string buf = in;
    vq_string token{buf.data(), buf.size()};
    bool ok = vq_url_token_normalize(&token);
    EXPECT_EQ(token.data, buf.data());
    *out = std::string(token.data, token.len);
    return ok;
}

TEST(VqUrlTokenNormalize, Cleans) {
    // Escapes are decoded only for letters, digits and "-._~", and "%20" becomes '+'; "%2f" and
    // "%3A" stay as written. The part before the first ':' is lowercased only if it starts with a
    // letter, so "1HTTP:X" is kept. Some literals are split because a hex escape takes in
    // following hex digits: "\x01b" would be the single byte 0x1b.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  HTTP://a b/%41%2f%20'x'  ", "http://a+b/A%2f+x"},
        {"MailTo:Bob@Example", "mailto:Bob@Example"},
        {"ht\ttp:x", "http:x"},
        {"a\r\nb\x0b\x0c"
         "c",
         "abc"},
        {"1HTTP:X", "1HTTP:X"},
        {":ABC", ":ABC"},
        {"HTTP", "HTTP"},
        {"a\"b'c", "abc"},
        {"%7E%2D%2e%5F%30%7a", "~-._0z"},
        {"%zz%4", "%zz%4"},
        {"%%41", "%A"},
        {"%3A%3a", "%3A%3a"},
        {"%20", "+"},
        {"\x01x\x01", "x"},
        {"a\x01"
         "b",
         "a\x01"
         "b"},
        {"x%", "x%"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_TRUE(normalize(c.in, &out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(VqUrlTokenNormalize, RefusesNothingToClean) {
    std::string out;
    std::string blank = " \t\r\n\x01";
    vq_string token{blank.data(), blank.size()};
    EXPECT_FALSE(vq_url_token_normalize(&token));
    // A refused token keeps its length and its bytes, so the caller can still use the original.
    EXPECT_EQ(token.len, blank.size());
    EXPECT_EQ(blank, " \t\r\n\x01");
    vq_string empty{blank.data(), 0};
    EXPECT_FALSE(vq_url_token_normalize(&empty));
    EXPECT_FALSE(vq_url_token_normalize(nullptr));
    // A null pointer with a nonzero length is refused before it is read.
    vq_string none{nullptr, 3};
    EXPECT_FALSE(vq_url_token_normalize(&none));
}

}  // namespace
