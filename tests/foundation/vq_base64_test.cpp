/*
 * Checks the Base64 encoder, the strict decoder, the loose decoder and the lookup table against
 * fixed vectors and seeded random data. Input goes in as a vq_string view and the result lands in
 * storage the test owns, wrapped by Fix for the encoder and strict decoder and by Loose for the
 * loose decoder. Both wrappers hold one '#' byte behind the stated capacity, so a write past the
 * end can be seen. Many buffers are sized to the exact byte, which pins down how much room a call
 * needs.
 */
#include "foundation/vq_base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Pair {
    std::string plain, coded;
};

// RFC 4648 section 10, and the short forms the engine's own strings rely on.
const Pair kVectors[] = {
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"ABC", "QUJD"},
    {"AB", "QUI="},
    {"A", "QQ=="},
    {std::string("\0\0\0", 3), "AAAA"},
    {"\xff\xff\xff", "////"},
    {"\xfb\xef\xbe", "++++"},
};

// room is declared before f because f.data points into it and members are built in declaration
// order. A copied Fix would still point at the storage of the first one.
struct Fix {
    std::vector<char> room;
    vq_fixbuf f;
    Fix(size_t capacity, size_t used = 0) : room(capacity + 1, '#'), f{room.data(), used, capacity} {}
    std::string text() const { return std::string(f.data, f.len); }
};

TEST(VqBase64Encode, Rfc4648) {
    for (const Pair &p : kVectors) {
        // The capacity equals the coded length, so an encoder that asked for a spare byte would
        // fail here.
        Fix out(p.coded.size());
        vq_string in{p.plain.data(), p.plain.size()};
        ASSERT_TRUE(vq_base64_encode(&in, &out.f)) << p.coded;
        EXPECT_EQ(out.text(), p.coded);
        EXPECT_EQ(out.room[p.coded.size()], '#') << "wrote a NUL or more";
    }
}

TEST(VqBase64Encode, AppendsBehindLenOrRefusesShortRoom) {
    // Two bytes are already used and 6 input bytes become 8 characters: 2 + 8 fills the capacity
    // of 10 exactly.
    Fix out(10, 2);
    out.room[0] = 'x';
    out.room[1] = 'y';
    vq_string in{"foobar", 6};
    ASSERT_TRUE(vq_base64_encode(&in, &out.f));
    EXPECT_EQ(out.text(), "xyZm9vYmFy");

    // Needs 8 characters and has 7. The refusal has to come before the first write, so all 8
    // bytes, guard included, still hold '#'.
    Fix short_room(7);
    EXPECT_FALSE(vq_base64_encode(&in, &short_room.f));
    EXPECT_EQ(short_room.f.len, 0u);
    EXPECT_EQ(std::string(short_room.room.begin(), short_room.room.end()), std::string(8, '#'));

    Fix one(3);
    vq_string a{"A", 1};
    EXPECT_FALSE(vq_base64_encode(&a, &one.f)) << "a final single byte still needs four characters";
}

// Null or empty input succeeds, even without an output buffer, because there is nothing to store;
// real input without a buffer fails.
TEST(VqBase64Encode, NullAndEmpty) {
    Fix out(4);
    EXPECT_TRUE(vq_base64_encode(nullptr, &out.f));
    vq_string empty{nullptr, 0};
    EXPECT_TRUE(vq_base64_encode(&empty, &out.f));
    EXPECT_TRUE(vq_base64_encode(&empty, nullptr));
    EXPECT_EQ(out.f.len, 0u);
    vq_string in{"ABC", 3};
    EXPECT_FALSE(vq_base64_encode(&in, nullptr)) << "a refused output is not a success";
}

// Refused are lengths that are not a multiple of 4, misplaced padding, foreign characters and
// leftover bits that are not zero. R has the value 17 (010001), so in "QR==" the four unused low
// bits are 0001 and the text is refused, while Q (010000) passes.
TEST(VqBase64Decode, StrictAcceptsAndRefuses) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"QUJD", true, "ABC"},        {"QUI=", true, "AB"},    {"QQ==", true, "A"},  {"QR==", false, ""},
        {"QUJ", false, ""},           {"QU=D", false, ""},     {"", false, ""},      {"QUJ=", false, ""},
        {"Q===", false, ""},          {"====", false, ""},     {"=QUJ", false, ""},  {"QUJDQUI", false, ""},
        {"QU=DQUJD", false, ""},      {"QQ==QUJD", false, ""}, {"QUJ\n", false, ""}, {"QU-D", false, ""},
        {"QUJDQUJD", true, "ABCABC"}, {"QUJD QUJ", false, ""},
    };
    for (const Case &c : cases) {
        // 16 bytes are more than the longest case could decode to, so a refusal comes from the
        // text and not from the room.
        Fix out(16);
        vq_string in{c.in.data(), c.in.size()};
        EXPECT_EQ(vq_base64_decode(&in, &out.f), c.ok) << c.in;
        if (c.ok)
            EXPECT_EQ(out.text(), c.out) << c.in;
        else
            EXPECT_EQ(out.f.len, 0u) << c.in;
    }
    for (const Pair &p : kVectors) {
        // Padding must be subtracted before the room check: "Zg==" has to fit into a single byte.
        Fix out(p.plain.size());
        vq_string in{p.coded.data(), p.coded.size()};
        ASSERT_TRUE(vq_base64_decode(&in, &out.f)) << p.coded;
        EXPECT_EQ(out.text(), p.plain);
    }
}

TEST(VqBase64Decode, RoomIsCheckedBeforeWriting) {
    // Two groups give 6 bytes, one more than the room. len stays 0, so the first group is not
    // reported either.
    vq_string two{"QUJDQUJD", 8};
    Fix five(5);
    EXPECT_FALSE(vq_base64_decode(&two, &five.f));
    EXPECT_EQ(five.f.len, 0u);

    // Two groups less two padding characters: 6 - 2 = 4 bytes, which fits four exactly and is
    // refused by three.
    vq_string padded{"QUJDQQ==", 8};
    Fix four(4);
    EXPECT_TRUE(vq_base64_decode(&padded, &four.f));
    EXPECT_EQ(four.text(), "ABCA");
    Fix three(3);
    EXPECT_FALSE(vq_base64_decode(&padded, &three.f));
    EXPECT_EQ(three.f.len, 0u);

    Fix full(6, 4);
    vq_string one{"QUJD", 4};
    EXPECT_FALSE(vq_base64_decode(&one, &full.f)) << "only two bytes of room left";
    EXPECT_EQ(full.f.len, 4u);
    EXPECT_FALSE(vq_base64_decode(&one, nullptr));
    EXPECT_FALSE(vq_base64_decode(nullptr, &full.f));
}

// Decoding in place works because each group of 4 characters read yields at most 3 bytes written,
// so the output never overtakes the input. Here 16 characters shrink to 10 bytes.
TEST(VqBase64Decode, OverItsOwnInput) {
    std::string text = "Zm9vYmFyZm9vYg==";
    vq_string in{text.data(), text.size()};
    vq_fixbuf out{text.data(), 0, text.size()};
    ASSERT_TRUE(vq_base64_decode(&in, &out));
    EXPECT_EQ(std::string(out.data, out.len), "foobarfoob");
}

TEST(VqBase64, RoundTripsEveryLength) {
    // The fixed seed makes a failing length reproducible.
    std::mt19937 rng(7);
    for (size_t n = 1; n < 200; n++) {
        std::string plain(n, '\0');
        for (char &c : plain) c = static_cast<char>(rng());
        // One group of 4 characters per started group of 3 bytes: n = 4 gives 4 * 2 = 8.
        Fix coded(4 * ((n + 2) / 3));
        vq_string in{plain.data(), n};
        ASSERT_TRUE(vq_base64_encode(&in, &coded.f));
        ASSERT_EQ(coded.f.len, coded.f.capacity);
        Fix back(n);
        vq_string text{coded.f.data, coded.f.len};
        ASSERT_TRUE(vq_base64_decode(&text, &back.f)) << n;
        EXPECT_EQ(back.text(), plain);
    }
}

// Same guard layout as Fix, but for the growable record. The storage belongs to the vector, so the
// record must not be grown or released through the buffer functions.
struct Loose {
    std::vector<char> room;
    vq_bytebuf bb;
    explicit Loose(size_t capacity)
        : room(capacity + 1, '#'), bb{room.data(), 0, capacity, nullptr, nullptr} {}
    std::string text() const { return std::string(bb.data, bb.len); }
};

// A character outside the alphabet ends a run, and bits are not carried into the next one. "QU"
// gives 0x41 and "JD" gives 0x24, where "QUJD" in one run would give "ABC". A lone "Q" still
// yields a byte, its 6 bits shifted up by two: 010000 becomes 0x40. Text without a single valid
// character succeeds with no output.
TEST(VqBase64DecodeLoose, EachRunByItself) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"QU JD", std::string("\x41\x24", 2)},
        {"QUJD\r\nQUJD", "ABCABC"},
        {"QUJD=QUJD", "ABCABC"},
        {"QUI=", "AB"},
        {"Q", std::string(1, '\x40')},
        {"QQ", "A"},
        {"  QUJDQUJ  ", "ABCAB"},
        {"!!!", ""},
        {"Zm9v\nYmFy", "foobar"},
    };
    for (const Case &c : cases) {
        Loose out(16);
        vq_string in{c.in.data(), c.in.size()};
        EXPECT_TRUE(vq_base64_decode_loose(&in, &out.bb)) << c.in;
        EXPECT_EQ(out.text(), c.out) << c.in;
        EXPECT_EQ(out.bb.capacity, 16u);
    }
}

TEST(VqBase64DecodeLoose, RoomIsNeverGrown) {
    vq_string in{"QUJD QUJD", 9};
    Loose two(2);
    EXPECT_FALSE(vq_base64_decode_loose(&in, &two.bb));
    EXPECT_EQ(two.bb.len, 0u);
    EXPECT_EQ(two.room[0], '#');

    // The first run takes 3 of 4 bytes and the second needs 3 more. Unlike the strict decoder, a
    // failed call here can leave earlier output in place.
    Loose four(4);
    EXPECT_FALSE(vq_base64_decode_loose(&in, &four.bb));
    EXPECT_EQ(four.text(), "ABC") << "the first run stays";
    EXPECT_EQ(four.room[3], '#');

    // One run of 6 characters: the full group is stored before the tail "QQ" finds no room for its
    // byte, so a failure can also leave part of a run.
    vq_string tail{"QUJDQQ", 6};
    Loose three(3);
    EXPECT_FALSE(vq_base64_decode_loose(&tail, &three.bb));
    EXPECT_EQ(three.text(), "ABC");
    EXPECT_EQ(three.bb.capacity, 3u);
}

// Zero-length input is a failure here, although "!!!", which also decodes to nothing, is accepted.
TEST(VqBase64DecodeLoose, RefusesNullAndEmpty) {
    Loose out(4);
    vq_string empty{"", 0};
    vq_string in{"QUJD", 4};
    EXPECT_FALSE(vq_base64_decode_loose(nullptr, &out.bb));
    EXPECT_FALSE(vq_base64_decode_loose(&empty, &out.bb));
    EXPECT_FALSE(vq_base64_decode_loose(&in, nullptr));
}

// The table is indexed by byte value. The casts matter because plain char may be signed and a
// negative index would read before the table.
TEST(VqBase64Value, Table) {
    EXPECT_EQ(vq_base64_value[static_cast<unsigned char>('A')], 0);
    EXPECT_EQ(vq_base64_value[static_cast<unsigned char>('a')], 26);
    EXPECT_EQ(vq_base64_value[static_cast<unsigned char>('0')], 52);
    EXPECT_EQ(vq_base64_value[static_cast<unsigned char>('+')], 62);
    EXPECT_EQ(vq_base64_value[static_cast<unsigned char>('/')], 63);
    // Together with the spot checks, the count shows that no byte beyond the 64 alphabet
    // characters has a value; '=' is not a member, so padding must be handled apart from the
    // table.
    int members = 0;
    for (int c = 0; c < 256; c++)
        if (vq_base64_value[c] != VQ_BASE64_NONE) members++;
    EXPECT_EQ(members, 64);
    EXPECT_EQ(vq_base64_value[static_cast<unsigned char>('=')], VQ_BASE64_NONE);
}

}  // namespace
