/*
 * Checks an encoder that reverses the bits of each nibble and writes the result as six-bit
 * characters, from raw bytes, hex text or one triplet. Two wrappers run the byte and hex calls in
 * buffers filled with '#', so that a write just past the reported end shows. The expected text
 * comes from fixed examples or from a second, bit-by-bit implementation in the test itself. Random
 * inputs must then give that same text in both the byte and the hex form.
 */
#include "engines/sig_encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string enc_bytes(const std::string &in) {
    std::string out(4 * ((in.size() + 2) / 3) + 8, '#');
    // No input used here encodes to 999 characters, so a length output left unset is noticed.
    size_t len = 999;
    size_t r = sig_encode_bytes(in.data(), in.size(), out.data(), &len);
    EXPECT_EQ(r, len);
    EXPECT_EQ(out[r], '#') << "wrote past the text";
    return out.substr(0, r);
}

// "<fail>" when the encoder refuses; checks that the length output is left alone then.
std::string enc_hex(const std::string &hex) {
    std::string out(4 * ((hex.size() / 2 + 2) / 3) + 8, '#');
    size_t len = 999;
    if (!sig_encode_hex(hex.data(), hex.size(), out.data(), &len)) {
        EXPECT_EQ(len, 999u);
        return "<fail>";
    }
    EXPECT_EQ(out[len], '#');
    return out.substr(0, len);
}

// Reference built another way: reverse each nibble bit by bit, then read the bits as a stream,
// six at a time, with zero bits filling the last character; a two-byte tail gets a fourth "A".
std::string reference(const std::string &in) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<int> bits;
    for (unsigned char c : in) {
        // High nibble first. 'a' is 0x61: 6 gives 0110 and 1 gives 1000, so the first six bits are
        // 011010 = 26, again 'a'.
        for (int nibble = 1; nibble >= 0; --nibble) {
            unsigned v = (c >> (4 * nibble)) & 15;
            for (int b = 0; b < 4; ++b) bits.push_back((v >> b) & 1);  // low bit first = reversed
        }
    }
    std::string out;
    for (size_t i = 0; i < bits.size(); i += 6) {
        unsigned v = 0;
        for (size_t k = 0; k < 6; ++k) v = (v << 1) | (i + k < bits.size() ? bits[i + k] : 0);
        out += alphabet[v];
    }
    if (in.size() % 3 == 2) out += 'A';
    return out;
}

std::string to_hex(const std::string &bytes, bool upper) {
    static const char lo[] = "0123456789abcdef", up[] = "0123456789ABCDEF";
    const char *digits = upper ? up : lo;
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from becoming negative table indexes.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// "abc" becomes 0x68 0x64 0x6C after the reversal, which splits into 26, 6, 17, 44: "aGRs".
TEST(SigEncode, WorkedExamples) {
    EXPECT_EQ(enc_bytes("abc"), "aGRs");
    EXPECT_EQ(enc_bytes("ab"), "aGQA");
    EXPECT_EQ(enc_bytes("a"), "aA");
    EXPECT_EQ(enc_bytes(""), "");
    EXPECT_EQ(enc_hex("616263"), "aGRs");
    EXPECT_EQ(enc_hex("6162"), "aGQA");
    EXPECT_EQ(enc_hex("61"), "aA");
    EXPECT_EQ(enc_hex(""), "");
}

TEST(SigEncode, NibbleReversalOfSingleBytes) {
    // T(0x01) = 0x08, T(0x10) = 0x80, T(0x12) = 0x84: a lone byte's first character is T(b) >> 2.
    EXPECT_EQ(enc_bytes(std::string(1, '\x01')), "CA");
    EXPECT_EQ(enc_bytes(std::string(1, '\x10')), "gA");
    EXPECT_EQ(enc_bytes(std::string(1, '\x12')), "hA");
    EXPECT_EQ(enc_bytes(std::string(1, '\xFF')), "_w");
    EXPECT_EQ(enc_bytes(std::string(3, '\0')), "AAAA");
}

TEST(SigEncode, TripletMatchesGroupEncoding) {
    char out[5] = "####";
    sig_encode_triplet('a', 'b', 'c', out);
    EXPECT_STREQ(out, "aGRs");
    sig_encode_triplet('a', 'b', 0, out);
    EXPECT_STREQ(out, "aGQA");
}

// Twenty bytes are six full groups and a two-byte tail, 6 * 4 + 4 = 28; eight bytes give 2 * 4 + 4
// = 12. The last two calls show that the length output may be null.
TEST(SigEncode, DigestLengths) {
    std::string digest(20, '\x5A');
    EXPECT_EQ(enc_bytes(digest).size(), 28u);
    EXPECT_EQ(enc_bytes(std::string(8, '\x01')).size(), 12u);
    EXPECT_EQ(enc_hex(to_hex(digest, false)).size(), 28u);
    char out[32];
    EXPECT_EQ(sig_encode_bytes(digest.data(), digest.size(), out, nullptr), 28u);
    EXPECT_TRUE(sig_encode_hex("616263", 6, out, nullptr));
}

TEST(SigEncode, AgreesWithBitStreamReferenceAndHexForm) {
    // The fixed seed makes a failure repeatable; sizes 0 to 64 reach the empty input and all three
    // tail forms.
    std::mt19937 rng(7);
    for (size_t n = 0; n <= 64; ++n) {
        for (int round = 0; round < 8; ++round) {
            std::string bytes(n, '\0');
            for (char &c : bytes) c = static_cast<char>(rng() & 0xFF);
            std::string want = reference(bytes);
            ASSERT_EQ(enc_bytes(bytes), want) << "n=" << n;
            ASSERT_EQ(enc_hex(to_hex(bytes, round & 1)), want) << "n=" << n;
        }
    }
}

TEST(SigEncode, HexRefusals) {
    EXPECT_EQ(enc_hex("61626"), "<fail>");
    EXPECT_EQ(enc_hex("6"), "<fail>");
    EXPECT_EQ(enc_hex("6g"), "<fail>");
    EXPECT_EQ(enc_hex("g6"), "<fail>");
    // Six characters, so the length is even and the space itself must cause the refusal.
    EXPECT_EQ(enc_hex("61 263"), "<fail>");
    EXPECT_EQ(enc_hex("0x6162"), "<fail>");
    // A bad digit in every position of a full group and of both tail forms.
    const std::string good = "6162636465";
    // Ten digits are a full group and a two-byte tail; cut to eight they end in a one-byte tail.
    // The bad characters include the direct neighbours of the digit ranges, such as '/' and ':'.
    for (size_t i = 0; i < good.size(); ++i) {
        for (char bad : {'g', 'G', ':', '/', '@', '`', '\0', '\xC3'}) {
            std::string h = good;
            h[i] = bad;
            EXPECT_EQ(enc_hex(h), "<fail>") << "position " << i;
            // With i at 8 or 9 the bad digit is cut away, so the shortened text must encode again.
            EXPECT_EQ(enc_hex(h.substr(0, 8)), i < 8 ? "<fail>" : enc_hex(good.substr(0, 8)));
        }
    }
}

}  // namespace
