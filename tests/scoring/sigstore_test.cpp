// IP signatures against an independent AES computation, the decoder's refusals, and the IPv4
// verdict table: rows, growth, sorting, removal and the dump.
#include "scoring/hotset/sigstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/vq_base64.h"
#include "foundation/vq_lenient.h"
#include "scoring/deploy_keys.h"

namespace {

std::string hex(const uint8_t *bytes, size_t n) {
    // Two digits per byte: a 32-byte key becomes 64 characters.
    std::string s(2 * n, '\0');
    vq_hex_encode(bytes, n, s.data());
    return s;
}

// The signature python3-cryptography computes for the same input.
std::string reference(const uint8_t key[32], const char *kind, const std::string &value) {
    // The kind tells the script how to read the value: an address text, or for "block" the hex of
    // 16 raw bytes. The value sits in single quotes for the shell, so it must not contain one.
    // Error output is merged in, so a Python failure shows up in the failed comparison.
    std::string cmd = std::string("python3 '") + TARVIK_TEST_DATA_DIR + "/scoring/data/ip_signature.py' " +
                      hex(key, 32) + " " + kind + " '" + value + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "<popen failed>";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Takes a reference because text.data points into the struct's own buf.
std::string text(const sigstore_ip_text_t &t) {
    return std::string(t.text.data, t.text.len);
}

// The AES contexts are shared by the whole suite and set up once, so a test that changes the key
// must put the default back before it ends.
class Signatures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/sigstore_test.XXXXXX";
        // mkdtemp writes the final name over the X's, so dir has to be a writable array.
        ASSERT_NE(mkdtemp(dir), nullptr);
        // No keys file: the built-in keys.
        ASSERT_EQ(deploy_keys_load(dir), 0);
        rmdir(dir);
        ASSERT_TRUE(sigstore_init());
        // Connects the sigstore_encode_ functions, which go through the analysis core's
        // dispatcher, to the encoders here. sigstore_ipv4_encoder is called directly.
        sigstore_frontend_install();
    }
    // The buffer is static so that the pointer stays valid after the return; each call fills it
    // again with the same deployed key.
    static uint8_t *key() {
        static uint8_t k[32];
        EXPECT_TRUE(deploy_key_get(DEPLOY_KEY_IP_SIGNATURE, k));
        return k;
    }
};

TEST_F(Signatures, HopTextsAreSignedLikeDottedAddresses) {
    // A trace hop that is no IPv4 address (an IPv6 text cut to 15 characters) goes through the
    // text encoder: its bytes in a zero-filled block, as the IPv4 encoder does with dotted text.
    sigstore_ip_text_t out, v4;
    sigstore_encode_ip_text("2001:db8:aaaa:b", 15, &out);
    EXPECT_EQ(text(out), reference(key(), "ipv4", "2001:db8:aaaa:b"));
    sigstore_encode_ip_text("10.0.0.1", 8, &out);
    sigstore_encode_ipv4(0x0A000001, &v4);
    EXPECT_EQ(text(out), text(v4));
    // Sixteen bytes at most.
    sigstore_encode_ip_text("0123456789abcdefXYZ", 19, &out);
    // The hex spells 0123456789abcdef, so the trailing XYZ was left out of the block.
    EXPECT_EQ(text(out), reference(key(), "block", "30313233343536373839616263646566"));
    // A null text gives an empty result even with a length of 3.
    sigstore_encode_ip_text(nullptr, 3, &out);
    EXPECT_EQ(out.text.len, 0u);
}

TEST_F(Signatures, Ipv4MatchesIndependentAes256WithTheDefaultKey) {
    sigstore_ip_text_t out;
    sigstore_encode_ipv4(0x0A000001, &out);  // through the analysis core's dispatcher
    EXPECT_EQ(text(out), reference(key(), "ipv4", "10.0.0.1"));
    // One AES block is 16 bytes, five groups of three and one byte over. Base64 turns that into 5
    // * 4 + 4 = 24 characters, the last two being padding. The terminator follows at index 24 and
    // is not part of the length.
    EXPECT_EQ(out.text.len, 24u);
    EXPECT_EQ(out.text.data, out.buf);
    EXPECT_EQ(out.buf[24], '\0');
    EXPECT_EQ(text(out).substr(22), "==");

    // The first two give the shortest and longest dotted texts, 7 and 15 characters; the longest
    // just fits the 16-byte buffer with its terminator.
    for (uint32_t address : {0u, 0xFFFFFFFFu, 0xC0A80001u, 0x01020304u}) {
        sigstore_ip_text_t direct;
        sigstore_ipv4_encoder(address, &direct);
        char dotted[16];
        // The highest byte comes first: 0xC0A80001 becomes 192.168.0.1.
        snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
                 (address >> 8) & 255, address & 255);
        EXPECT_EQ(text(direct), reference(key(), "ipv4", dotted)) << dotted;
    }
}

TEST_F(Signatures, Ipv6MatchesIndependentAes256) {
    const uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    sigstore_ip_text_t out;
    sigstore_encode_ipv6(address, &out);
    EXPECT_EQ(text(out), reference(key(), "ipv6", "2001:db8::1"));
    EXPECT_EQ(out.text.len, 24u);
    // out still holds the previous signature, so this shows that a null address clears it.
    sigstore_encode_ipv6(nullptr, &out);
    EXPECT_EQ(out.text.len, 0u);
    EXPECT_EQ(out.buf[0], '\0');
    sigstore_encode_ipv6(address, nullptr);  // nothing to write
}

TEST_F(Signatures, DecodeRoundTrips) {
    for (uint32_t address : {0x0A000001u, 0u, 0xFFFFFFFFu, 0xC0A80001u}) {
        sigstore_ip_text_t out;
        sigstore_ipv4_encoder(address, &out);
        // Starts at 1, which is none of the tested addresses, so a decoder that never wrote its
        // result would fail even for address 0.
        uint32_t back = 1;
        ASSERT_TRUE(sigstore_decode_ipv4(&out.text, &back));
        EXPECT_EQ(back, address);
    }
}

TEST_F(Signatures, DecodeRefusals) {
    sigstore_ip_text_t good;
    sigstore_ipv4_encoder(0x0A000001, &good);
    // A marker value: the check after the loops shows that no refusal wrote to the output.
    uint32_t out = 77;
    vq_string s = good.text;
    // One character short: the text borrows good's buffer and drops only the final padding sign.
    // The next case is one too long, at 25.
    s.len = 23;
    EXPECT_FALSE(sigstore_decode_ipv4(&s, &out));
    std::string longer = text(good) + "A";
    s = {longer.data(), longer.size()};
    EXPECT_FALSE(sigstore_decode_ipv4(&s, &out));

    // 24 characters that are not strict base64, or that decode to 17 or 18 bytes.
    for (const char *bad : {"!!!!!!!!!!!!!!!!!!!!!!!!", "AAAAAAAAAAAAAAAAAAAAAA=A",
                            "AAAAAAAAAAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAAAAAAAAAAA"}) {
        // The length check alone passes these. Without padding, 24 characters carry 18 bytes, and
        // with one padding sign 17, but a signature must decode to exactly 16.
        s = {bad, strlen(bad)};
        EXPECT_FALSE(sigstore_decode_ipv4(&s, &out)) << bad;
    }

    // Valid signatures of texts that are no dotted quad.
    for (const char *plain : {"hello", "10.0.0", "10.0.0.256", "1.2.3.4 ", "0123456789abcdef"}) {
        // The text is padded with zeros to a full block. The last sample fills all 16 bytes and
        // leaves no terminator, so the decoder cannot rely on finding one.
        uint8_t block[16] = {};
        memcpy(block, plain, strlen(plain));
        // Signed with the right key, so the refusal comes from the decrypted text and not from the
        // encryption.
        std::string sig = reference(key(), "block", hex(block, 16));
        // Also stops the test if the script printed an error instead of a signature.
        ASSERT_EQ(sig.size(), 24u) << sig;
        s = {sig.data(), sig.size()};
        EXPECT_FALSE(sigstore_decode_ipv4(&s, &out)) << plain;
    }
    EXPECT_EQ(out, 77u);
    EXPECT_FALSE(sigstore_decode_ipv4(nullptr, &out));
    EXPECT_FALSE(sigstore_decode_ipv4(&good.text, nullptr));
}

TEST_F(Signatures, ReinitWithTheSameKeyKeepsTheContextsAnotherKeyReplacesThem) {
    const vq_aes *enc = nullptr;
    const vq_aes *dec = nullptr;
    ASSERT_TRUE(sigstore_contexts(&enc, &dec));
    ASSERT_TRUE(sigstore_init());
    const vq_aes *enc2 = nullptr;
    ASSERT_TRUE(sigstore_contexts(&enc2, nullptr));
    // The same pointer means the contexts were kept, not rebuilt with equal contents.
    EXPECT_EQ(enc, enc2);

    sigstore_ip_text_t before;
    sigstore_ipv4_encoder(0x0A000001, &before);
    uint8_t other[32];
    for (int i = 0; i < 32; ++i) other[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(sigstore_init_key(other));
    sigstore_ip_text_t after;
    sigstore_ipv4_encoder(0x0A000001, &after);
    EXPECT_EQ(text(after), reference(other, "ipv4", "10.0.0.1"));
    EXPECT_NE(text(after), text(before));
    // A signature under the old key no longer decodes to the address.
    uint32_t back = 0;
    // Decrypting under the wrong key gives arbitrary bytes, which could in principle still read as
    // some dotted quad. So the check rules out only the original address, and back is read only
    // after a successful decode.
    EXPECT_FALSE(sigstore_decode_ipv4(&before.text, &back) && back == 0x0A000001);
    // Restores the default key for the other tests, which share these contexts.
    ASSERT_TRUE(sigstore_init());
    sigstore_ipv4_encoder(0x0A000001, &after);
    EXPECT_EQ(text(after), text(before));
    EXPECT_FALSE(sigstore_init_key(nullptr));
}

// ---- IPv4 table ----

class IpTable : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(sigstore_ip_table_new(&t), 0); }
    void TearDown() override { sigstore_ip_table_free(t); }
    // The dump allocates its text and the caller frees it. The marker keeps a null result distinct
    // from the empty text of an empty table.
    std::string dump() {
        char *s = nullptr;
        EXPECT_TRUE(sigstore_ip_dump(t, &s));
        std::string r = s ? s : "<null>";
        free(s);
        return r;
    }
    sigstore_ip_table_t *t = nullptr;
};

TEST_F(IpTable, NewTableIsEmpty) {
    EXPECT_EQ(sigstore_ip_count(t), 0u);
    // A lookup returns 1 for a missing address and 0 for a found one; the output pointer may be
    // null when only presence matters.
    EXPECT_EQ(sigstore_ip_find(t, 0x01020304, nullptr), 1);
    EXPECT_EQ(dump(), "");
    for (const sigstore_ip_row &row : t->rows) ASSERT_EQ(row.count, 0u);
}

TEST_F(IpTable, DumpsOneRecordPerAddress) {
    ASSERT_EQ(sigstore_ip_insert(t, 0x01020304, 99), 0);
    // A record is the address as eight hex digits, then the value in decimal padded to three
    // digits, then a newline.
    EXPECT_EQ(dump(), "01020304099\n");
    ASSERT_EQ(sigstore_ip_insert(t, 0xC0A80001, 5), 0);
    ASSERT_EQ(sigstore_ip_insert(t, 0x0A000001, 127), 0);
    // Row 0x0001 (both addresses, in insertion order) before row 0x0304.
    EXPECT_EQ(dump(), "C0A80001005\n0A000001127\n01020304099\n");
    sigstore_ip_sort_rows(t);
    // Sorting orders items only within their row: 0x0A00 now comes before 0xC0A8, while row 0x0001
    // still precedes row 0x0304.
    EXPECT_EQ(dump(), "0A000001127\nC0A80001005\n01020304099\n");
}

TEST_F(IpTable, WideValuesDumpWithoutOverrunningTheText) {
    ASSERT_EQ(sigstore_ip_insert(t, 0x01020304, 65535), 0);
    ASSERT_EQ(sigstore_ip_insert(t, 0x01020305, 1000), 0);
    // Three digits are a minimum, not a maximum: 65535 makes a record of 8 + 5 + 1 = 14 characters
    // instead of the usual 12.
    EXPECT_EQ(dump(), "0102030465535\n010203051000\n");
}

TEST_F(IpTable, InsertTwiceKeepsTheFirstValue) {
    EXPECT_EQ(sigstore_ip_insert(t, 0xC0A80001, 10), 0);
    EXPECT_EQ(sigstore_ip_insert(t, 0xC0A80001, 20), 1);
    uint16_t v = 0;
    EXPECT_EQ(sigstore_ip_find(t, 0xC0A80001, &v), 0);
    EXPECT_EQ(v, 10);
    EXPECT_EQ(sigstore_ip_count(t), 1u);
    // Address 192.168.0.1 lies in row 0x0001 with the high half 0xC0A8.
    ASSERT_EQ(t->rows[1].count, 1u);
    EXPECT_EQ(t->rows[1].items[0].high, 0xC0A8);
    sigstore_ip_sort_rows(t);
    EXPECT_EQ(sigstore_ip_insert(t, 0xC0A80001, 30), 1);  // also found by binary search
}

TEST_F(IpTable, SameLowHalfSharesARow) {
    ASSERT_EQ(sigstore_ip_insert(t, 0x01020005, 1), 0);  // 1.2.0.5
    ASSERT_EQ(sigstore_ip_insert(t, 0x03040005, 2), 0);  // 3.4.0.5
    EXPECT_EQ(t->rows[5].count, 2u);
    // The second insert marks the row even though 0x0304 happens to follow 0x0102 in ascending
    // order.
    EXPECT_EQ(t->rows[5].unsorted, 1u);
    uint16_t v = 0;
    EXPECT_EQ(sigstore_ip_find(t, 0x03040005, &v), 0);  // linear while unsorted
    EXPECT_EQ(v, 2);
    sigstore_ip_sort_rows(t);
    EXPECT_EQ(t->rows[5].unsorted, 0u);
    // Reset so that the lookup after sorting has to write the value itself.
    v = 0;
    EXPECT_EQ(sigstore_ip_find(t, 0x03040005, &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(sigstore_ip_find(t, 0x05060005, &v), 1);
}

TEST_F(IpTable, RowsGrowByHalfPlusOne) {
    // A full row of capacity c grows to c + c / 2 + 1 with integer division: 0, 1, 2, 4, 7, 11,
    // 17, 26. So the third insert finds 2 full and gets 4, and the eighteenth finds 17 full and
    // gets 26.
    const uint32_t expected[] = {1, 2, 4, 4, 7, 7, 7, 11, 11, 11, 11, 17, 17, 17, 17, 17, 17, 26};
    for (uint32_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        ASSERT_EQ(sigstore_ip_insert(t, (i + 1) << 16 | 7, static_cast<uint16_t>(i)), 0);
        EXPECT_EQ(t->rows[7].capacity, expected[i]) << "after " << i + 1 << " inserts";
    }
}

TEST_F(IpTable, ManyItemsInOneRowStaySearchableSortedAndUnsorted) {
    // Multiplying by an odd number modulo 65536 maps different inputs to different halves, so
    // there are no duplicates, yet the order is scrambled: input 8 gives 63352 and input 9 gives
    // 5735.
    for (uint32_t high = 0; high < 3000; ++high)
        ASSERT_EQ(sigstore_ip_insert(t, (high * 7919 % 65536) << 16 | 0x1234, static_cast<uint16_t>(high)),
                  0);
    // The first pass searches the unsorted row linearly; the sort at its end makes the second pass
    // use binary search.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t high = 0; high < 3000; ++high) {
            uint16_t v = 0;
            ASSERT_EQ(sigstore_ip_find(t, (high * 7919 % 65536) << 16 | 0x1234, &v), 0);
            ASSERT_EQ(v, high);
        }
        // 7919 is odd, so high 3000 maps to a half no inserted address has.
        EXPECT_EQ(sigstore_ip_find(t, (3000u * 7919 % 65536) << 16 | 0x1234, nullptr), 1);
        sigstore_ip_sort_rows(t);
    }
    const sigstore_ip_row &row = t->rows[0x1234];
    // Strictly ascending, so the row is sorted and holds no address twice.
    for (uint32_t i = 1; i < row.count; ++i) ASSERT_LT(row.items[i - 1].high, row.items[i].high);
}

TEST_F(IpTable, RemoveMovesTheLastItemAndMarksTheRow) {
    EXPECT_EQ(sigstore_ip_remove(t, 0x01020304), 1);
    ASSERT_EQ(sigstore_ip_insert(t, 0x01020304, 9), 0);
    ASSERT_EQ(sigstore_ip_remove(t, 0x01020304), 0);
    EXPECT_EQ(sigstore_ip_find(t, 0x01020304, nullptr), 1);
    EXPECT_EQ(t->rows[0x0304].count, 0u);
    EXPECT_EQ(sigstore_ip_count(t), 0u);

    for (uint32_t high : {5u, 1u, 9u, 3u}) ASSERT_EQ(sigstore_ip_insert(t, high << 16 | 0x0304, high), 0);
    sigstore_ip_sort_rows(t);
    ASSERT_EQ(sigstore_ip_remove(t, 1u << 16 | 0x0304), 0);  // binary search, then the last moves in
    // Sorted, the row was 1, 3, 5, 9; removing 1 moves 9 into its place, giving 9, 3, 5. Without
    // the mark, a binary search over that order could miss items that are present.
    EXPECT_EQ(t->rows[0x0304].unsorted, 1u);
    for (uint32_t high : {5u, 9u, 3u}) {
        uint16_t v = 0;
        EXPECT_EQ(sigstore_ip_find(t, high << 16 | 0x0304, &v), 0);
        EXPECT_EQ(v, high);
    }
    EXPECT_EQ(sigstore_ip_find(t, 1u << 16 | 0x0304, nullptr), 1);
    EXPECT_EQ(sigstore_ip_count(t), 3u);
}

TEST_F(IpTable, NullArguments) {
    EXPECT_EQ(sigstore_ip_table_new(nullptr), 1);
    EXPECT_EQ(sigstore_ip_insert(nullptr, 1, 1), 1);
    EXPECT_EQ(sigstore_ip_remove(nullptr, 1), 1);
    EXPECT_EQ(sigstore_ip_find(nullptr, 1, nullptr), 1);
    EXPECT_EQ(sigstore_ip_count(nullptr), 0u);
    // A non-null start value shows that the failed dump sets the pointer to null, so a caller may
    // pass it to free.
    char *s = reinterpret_cast<char *>(1);
    EXPECT_FALSE(sigstore_ip_dump(nullptr, &s));
    EXPECT_EQ(s, nullptr);
    EXPECT_FALSE(sigstore_ip_dump(t, nullptr));
    sigstore_ip_sort_rows(nullptr);
    sigstore_ip_table_free(nullptr);
}

}  // namespace
