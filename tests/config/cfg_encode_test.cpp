// The IPv6 signature decoder against NIST AES-256 single-block vectors, and the two upload
// encoders against independent oracles: glibc's erand48 for the padding and OpenSSL's EVP
// interface for the cipher.
#include "config/cfg_encode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/vq_aes.h"
#include "foundation/vq_random.h"
#include "foundation/vq_textproc.h"
#include "tests/config/cfe_support.h"
#include "tests/foundation/nist_vectors.h"

using namespace cfe_test;

namespace {

// Shared by evp() and each context in these tests except the NIST ones, which take their key from
// the record. Both sides must use the same key for their ciphertexts to be comparable.
const uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                          0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                          0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// The null last argument has to go with the all-zero IV that evp() passes and the NIST test
// selects; with another starting value the first block would not match. EXPECT is used because
// gtest's ASSERT macros need a function that returns void.
vq_aes make_aes(const void *key, int direction) {
    vq_aes aes{};
    EXPECT_EQ(vq_aes_init(&aes, VQ_AES_CBC, direction, key, VQ_AES_256, nullptr), 0);
    return aes;
}

std::string base64(const std::string &bytes) {
    std::vector<char> out(VQ_TEXTPROC_en_base64_size(bytes.size()));
    // Empty input returns before the encoder is called. Otherwise the result is read back as a C
    // string, so it relies on the encoder writing a terminator.
    if (bytes.empty()) return "";
    VQ_TEXTPROC_en_base64(bytes.data(), bytes.size(), out.data());
    return out.data();
}

std::string unbase64(const std::string &text) {
    // Decoding happens in place, so the text is copied into a writable, terminated buffer. The
    // length goes in as the character count and comes back as the byte count, which is needed
    // because decoded bytes may include zeros.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    size_t length = text.size();
    VQ_TEXTPROC_de_base64(buffer.data(), &length);
    return std::string(buffer.data(), length);
}

// AES-256-CBC with a zero IV through OpenSSL directly, PKCS#7 padding on or off.
std::string evp(bool encrypt, const std::string &in, bool padding) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[16] = {};
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, iv, encrypt ? 1 : 0), 1);
    // With padding off, EVP_CipherFinal_ex fails unless the input is a whole number of 16-byte
    // blocks, so that mode suits only input such as a raw address.
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    // Padded encryption adds 1 to 16 bytes, so 16 bytes in give 32 out. The buffer is cut to the
    // real size once the final call has reported its tail.
    std::string out(in.size() + 32, '\0');
    int n = 0, tail = 0;
    EXPECT_EQ(
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                         reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size())),
        1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// The three seed words of a clock reading and a process id, in erand48's order.
void seed_words(unsigned short xsubi[3], long long seconds, unsigned pid) {
    // erand48 takes the first word as the lowest 16 bits of its state, so the high half of the
    // clock goes lowest and the process id highest. For 1767225600 the words are 0x6955 and
    // 0xB900; a process id of 0x12345 is cut to 0x2345.
    xsubi[0] = static_cast<unsigned short>((seconds >> 16) & 0xFFFF);
    xsubi[1] = static_cast<unsigned short>(seconds & 0xFFFF);
    xsubi[2] = static_cast<unsigned short>(pid & 0xFFFF);
}

TEST(SigToIpv6, NistSingleBlockVectors) {
    if (!nist::have_vectors()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    size_t checked = 0;
    for (const char *file :
         {"CBCGFSbox256.rsp", "CBCKeySbox256.rsp", "CBCVarKey256.rsp", "CBCVarTxt256.rsp"}) {
        for (const nist::Record &r : nist::read(std::string("ciphers/AES/CBC/") + file)) {
            // Only records with an all-zero IV (32 hex digits) fit, since the context is set up
            // without one. For a single block CBC then reduces to the bare block cipher.
            if (!r.has("KEY") || !r.has("CIPHERTEXT") || r.at("IV") != std::string(32, '0')) continue;
            const std::string key = nist::unhex(r.at("KEY"));
            const std::string cipher = nist::unhex(r.at("CIPHERTEXT"));
            ASSERT_EQ(key.size(), 32u);
            ASSERT_EQ(cipher.size(), 16u);
            vq_aes aes = make_aes(key.data(), VQ_AES_DECRYPT);
            const std::string sig = base64(cipher);
            // 16 bytes make five full groups of three plus one byte over: 20 characters, then 4
            // more ending in "==".
            ASSERT_EQ(sig.size(), 24u);
            uint8_t address[16];
            ASSERT_EQ(VQ_Tarv_sig_to_ipv6(&aes, sig.c_str(), address), 0) << file << " " << r.at("COUNT");
            EXPECT_EQ(nist::tohex(std::string(reinterpret_cast<char *>(address), 16)), r.at("PLAINTEXT"))
                << file << " " << r.section << " " << r.at("COUNT");
            ++checked;
        }
    }
    // An exact total keeps an unread file or an overly strict filter from passing unnoticed.
    EXPECT_EQ(checked, 810u);  // both sections of the four files
}

TEST(SigToIpv6, ReadsOnlyTwentyFourCharacters) {
    vq_aes aes = make_aes(kKey, VQ_AES_DECRYPT);
    // The explicit length is needed because the address contains zero bytes, which would end a C
    // string early.
    const std::string address("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16);
    // Padding must be off: PKCS#7 would add a second block, and the signature would be 44
    // characters instead of 24.
    const std::string sig = base64(evp(true, address, false));
    uint8_t out[16];
    ASSERT_EQ(VQ_Tarv_sig_to_ipv6(&aes, (sig + "trailing text").c_str(), out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 16), address);
}

TEST(SigToIpv6, Failures) {
    capture_logs();
    vq_aes aes = make_aes(kKey, VQ_AES_DECRYPT);
    uint8_t out[16];
    // 0xAB is a marker; finding it unchanged after a failed call shows that the output was left
    // alone.
    memset(out, 0xAB, sizeof out);
    const std::string decode_error = "VQ_Tarv_sig_to_ipv6: Couldn't base64 decode signature\n";
    // Short texts, 20 characters and blanks (15 bytes), 24 characters without padding (18 bytes).
    for (const char *bad : {"AAAA", "", "AAAAAAAAAAAAAAAAAAAA    ", "AAAAAAAAAAAAAAAAAAAAAAAA"}) {
        clear_logs();
        EXPECT_EQ(VQ_Tarv_sig_to_ipv6(&aes, bad, out), 1) << bad;
        EXPECT_TRUE(logged(HOST_LOG_ERR, 2722, decode_error)) << bad;
        EXPECT_EQ(out[0], 0xAB);
    }
    clear_logs();
    EXPECT_EQ(VQ_Tarv_sig_to_ipv6(&aes, "AAAA", out), 1);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2722, decode_error));
    // A null signature is reported like an undecodable one, which makes the second 2722 line since
    // the log was cleared.
    EXPECT_EQ(VQ_Tarv_sig_to_ipv6(&aes, nullptr, out), 1);
    EXPECT_EQ(lines_with_code(2722).size(), 2u);

    memset(out, 0xAB, sizeof out);
    vq_aes encryptor = make_aes(kKey, VQ_AES_ENCRYPT);
    // 22 letters and "==" decode to exactly 16 bytes, so the input passes the length check and the
    // failure comes from the cipher step. The 2722 count staying at 2 confirms that.
    const std::string sig(22, 'A');
    EXPECT_EQ(VQ_Tarv_sig_to_ipv6(&encryptor, (sig + "==").c_str(), out), 1);
    EXPECT_TRUE(
        logged(HOST_LOG_ERR, 2723, "VQ_Tarv_sig_to_ipv6: Couldn't decrypt input (aes returned -6)\n"));
    EXPECT_EQ(lines_with_code(2722).size(), 2u);
    EXPECT_EQ(out[0], 0xAB);  // nothing written on failure
    EXPECT_EQ(VQ_Tarv_sig_to_ipv6(nullptr, (sig + "==").c_str(), out), 1);
    EXPECT_EQ(lines_with_code(2723).size(), 2u);
    EXPECT_EQ(VQ_Tarv_sig_to_ipv6(&aes, (sig + "==").c_str(), nullptr), 1);
    stop_capture();
}

TEST(EncryptBase64, PadFromTheGeneratorThenLineFeedAndText) {
    vq_aes aes = make_aes(kKey, VQ_AES_ENCRYPT);
    const long long clock = 1767225600;  // 2026-01-01
    // Wider than 16 bits on purpose, so that the comparison of state[2] also covers the truncation
    // of the process id.
    const unsigned pid = 0x12345;
    for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{40}}) {
        uint16_t state[3];
        vq_rand48_seed(state, clock, pid);
        unsigned short oracle[3];
        seed_words(oracle, clock, pid);
        ASSERT_EQ(state[0], oracle[0]);
        ASSERT_EQ(state[2], oracle[2]);
        std::string expected;
        for (size_t i = 0; i < n; ++i)
            expected.push_back(static_cast<char>(32 + static_cast<int>(95.0 * erand48(oracle))));
        expected += "\nversion=3058.2.1.29&id=42";

        char *out = nullptr;
        size_t out_length = 0;
        ASSERT_EQ(
            VQ_Tarv_Encrypt_Base64_seeded(&aes, state, "version=3058.2.1.29&id=42", n, &out, &out_length), 0);
        ASSERT_NE(out, nullptr);
        // The reported length counts the terminator as well as the base64 characters.
        EXPECT_EQ(out_length, strlen(out) + 1);
        const std::string cipher = unbase64(out);
        EXPECT_EQ(cipher.size() % 16, 0u);
        EXPECT_EQ(cipher, evp(true, expected, true)) << n;
        EXPECT_EQ(evp(false, cipher, true), expected);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_GE(expected[i], 32);
            EXPECT_LE(expected[i], 126);
        }
        // The encoder allocates the result and the caller releases it with free().
        free(out);
    }
}

TEST(EncryptBase64, ClockSeededForm) {
    vq_aes aes = make_aes(kKey, VQ_AES_ENCRYPT);
    char *out = nullptr;
    size_t out_length = 0;
    // The call reads the clock itself, so readings on both sides bracket the second it used. More
    // than one candidate is tried in case the clock ticks in between.
    const time_t before = time(nullptr);
    ASSERT_EQ(VQ_Tarv_Encrypt_Base64(&aes, "report", 12, &out, &out_length), 0);
    const time_t after = time(nullptr);
    const std::string plain = evp(false, unbase64(out), true);
    free(out);
    // The pad is one of the generator's for this process and a clock reading of the call.
    bool matched = false;
    for (time_t t = before; t <= after && !matched; ++t) {
        unsigned short oracle[3];
        seed_words(oracle, t, static_cast<unsigned>(getpid()));
        std::string pad;
        for (int i = 0; i < 12; ++i)
            pad.push_back(static_cast<char>(32 + static_cast<int>(95.0 * erand48(oracle))));
        matched = plain == pad + "\nreport";
    }
    EXPECT_TRUE(matched) << plain;
}

TEST(EncryptBase64, Failures) {
    capture_logs();
    // Starting from a non-null pointer and a non-zero length makes it visible that a failed call
    // resets both outputs.
    char *out = reinterpret_cast<char *>(1);
    size_t out_length = 9;
    vq_aes decryptor = make_aes(kKey, VQ_AES_DECRYPT);
    EXPECT_EQ(VQ_Tarv_Encrypt_Base64(&decryptor, "x", 4, &out, &out_length), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_length, 0u);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2004,
                       "Failed to Encrypt: Encryption failed (can not init) in VQ_Tarv_Encrypt_Base64"));
    vq_aes cleared = make_aes(kKey, VQ_AES_ENCRYPT);
    vq_aes_clear(&cleared);
    EXPECT_EQ(VQ_Tarv_Encrypt_Base64(&cleared, "x", 4, &out, &out_length), 1);
    EXPECT_EQ(VQ_Tarv_Encrypt_Base64(nullptr, "x", 4, &out, &out_length), 1);
    // One line each for the decrypting, the cleared and the null context. The null text and null
    // output arguments below return 1 without adding a line.
    EXPECT_EQ(lines_with_code(2004).size(), 3u);
    vq_aes aes = make_aes(kKey, VQ_AES_ENCRYPT);
    EXPECT_EQ(VQ_Tarv_Encrypt_Base64(&aes, nullptr, 4, &out, &out_length), 1);
    EXPECT_EQ(VQ_Tarv_Encrypt_Base64(&aes, "x", 4, nullptr, &out_length), 1);
    EXPECT_EQ(VQ_Tarv_Encrypt_Base64(&aes, "x", 4, &out, nullptr), 1);
    EXPECT_EQ(lines_with_code(2004).size(), 3u);
    stop_capture();
}

// What check_util_encrypt_base64_bin must produce for a seed, built from the oracles.
std::string expected_bin(long long clock, unsigned pid, const std::string &data, size_t pad_length) {
    unsigned short oracle[3];
    seed_words(oracle, clock, pid);
    std::string pad;
    for (size_t i = 0; i < pad_length; ++i)
        pad.push_back(static_cast<char>(static_cast<int>(128.0 * erand48(oracle))));
    // Pad bytes are drawn from 0..127, so setting the high bit makes the last one the only byte at
    // or above 0x80. It also makes it non-zero, which keeps the walk below inside the pad.
    pad.back() = static_cast<char>(pad.back() | 0x80);
    std::string block;
    for (size_t i = 0, j = 0; i < data.size(); ++i) {
        block.push_back(pad[j]);
        // A non-zero byte sends the walk back to the start, and a zero byte moves it on. A pad
        // starting 5 gives 5, 5, 5, while one starting 0, 9 gives 0, 9, 0, 9.
        j = pad[j] ? 0 : j + 1;
    }
    std::string mixed = data;
    if (!data.empty()) {
        // PKCS#7 padding makes the ciphertext longer than the data, 64 bytes for 50, so indexing
        // it by data position stays in range.
        const std::string cipher = evp(true, block, true);
        for (size_t i = 0; i < data.size(); ++i) mixed[i] = static_cast<char>(data[i] ^ cipher[i]);
    }
    return pad + mixed;
}

std::string encode_bin(long long clock, unsigned pid, const std::string &data, size_t pad_length) {
    vq_aes aes = make_aes(kKey, VQ_AES_ENCRYPT);
    uint16_t state[3];
    vq_rand48_seed(state, clock, pid);
    char *out = nullptr;
    size_t out_length = 0;
    EXPECT_EQ(check_util_encrypt_base64_bin_seeded(&aes, state, data.data(), data.size(), pad_length, &out,
                                                   &out_length),
              0);
    // A missing result becomes a text that differs from the expected one, so the caller reports a
    // mismatch instead of reading through a null pointer.
    if (!out) return "<none>";
    EXPECT_EQ(out_length, strlen(out) + 1);
    std::string text = out;
    free(out);
    return text;
}

TEST(EncryptBase64Bin, PadAndStreamMatchTheOracles) {
    const std::string data("\x01\x00\x00\x0c version bytes and more than one block of them", 50);
    for (long long clock : {1767225600LL, 1LL, 0x7FFFFFFFLL}) {
        for (size_t pad : {size_t{1}, size_t{2}, size_t{8}, size_t{17}}) {
            // The sizes cover no data, part of a block, exactly one block and several blocks. The
            // pad of 17 is itself longer than a cipher block.
            for (size_t n : {size_t{0}, size_t{4}, size_t{16}, size_t{50}}) {
                const std::string part = data.substr(0, n);
                EXPECT_EQ(unbase64(encode_bin(clock, 4242, part, pad)), expected_bin(clock, 4242, part, pad))
                    << clock << " " << pad << " " << n;
            }
        }
    }
}

TEST(EncryptBase64Bin, ZeroPadBytesMoveTheWalkOn) {
    // Find a clock whose first pad byte is 0, so the block alternates between pad bytes.
    long long clock = -1;
    // The first byte is 0 for about one draw in 128, so the search normally ends early. The
    // assertion after it stops the test if no clock was found.
    for (long long t = 0; t < 200000 && clock < 0; ++t) {
        unsigned short oracle[3];
        seed_words(oracle, t, 7);
        if (static_cast<int>(128.0 * erand48(oracle)) == 0) clock = t;
    }
    ASSERT_GE(clock, 0);
    const std::string data(32, '\x5a');
    const std::string raw = unbase64(encode_bin(clock, 7, data, 4));
    // The pad leads the output unencrypted, so its zero byte can be seen directly.
    ASSERT_EQ(raw[0], '\0');
    EXPECT_EQ(raw, expected_bin(clock, 7, data, 4));
}

TEST(EncryptBase64Bin, PadAlone) {
    const std::string text = encode_bin(1767225600, 99, "", 8);
    EXPECT_EQ(text.size(), 12u);
    const std::string pad = unbase64(text);
    ASSERT_EQ(pad.size(), 8u);
    unsigned short oracle[3];
    seed_words(oracle, 1767225600, 99);
    for (size_t i = 0; i < 8; ++i) {
        int expected = static_cast<int>(128.0 * erand48(oracle));
        if (i == 7) expected |= 0x80;
        // The cast matters for the last byte, which is 128 or more and would compare as negative
        // where char is signed.
        EXPECT_EQ(static_cast<unsigned char>(pad[i]), expected) << i;
    }
    // With neither pad nor data the call still succeeds and yields an allocated empty string, as
    // encode_bin would return another text for a null result.
    EXPECT_EQ(encode_bin(1, 1, "", 0), "");
}

TEST(EncryptBase64Bin, Failures) {
    capture_logs();
    char *out = reinterpret_cast<char *>(1);
    size_t out_length = 9;
    vq_aes decryptor = make_aes(kKey, VQ_AES_DECRYPT);
    EXPECT_EQ(check_util_encrypt_base64_bin(&decryptor, "abcd", 4, 2, &out, &out_length), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_length, 0u);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2709, "Encryption failed in check_util_encrypt_base64_bin (-5)"));
    vq_aes aes = make_aes(kKey, VQ_AES_ENCRYPT);
    // A zero pad length is refused when there is data to encode, unlike the case with no data in
    // PadAlone.
    EXPECT_EQ(check_util_encrypt_base64_bin(&aes, "abcd", 4, 0, &out, &out_length), 1);
    EXPECT_TRUE(logged(HOST_LOG_ERR, 2709, "Encryption failed in check_util_encrypt_base64_bin (-7)"));
    EXPECT_EQ(check_util_encrypt_base64_bin(&aes, nullptr, 4, 2, &out, &out_length), 1);
    EXPECT_EQ(check_util_encrypt_base64_bin(&aes, "abcd", 4, 2, nullptr, &out_length), 1);
    // Only the two cipher failures were logged; the null data and null output pointer calls return
    // 1 silently.
    EXPECT_EQ(lines_with_code(2709).size(), 2u);
    // The clock-seeded form works with the same context.
    ASSERT_EQ(check_util_encrypt_base64_bin(&aes, "abcd", 4, 2, &out, &out_length), 0);
    // 2 pad bytes and 4 data bytes make 6, which encode to 8 characters plus the terminator.
    EXPECT_EQ(out_length, 9u);
    EXPECT_EQ(unbase64(out).size(), 6u);
    free(out);
    stop_capture();
}

}  // namespace
