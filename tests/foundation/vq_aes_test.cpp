/*
 * Checks the AES context interface with gtest, from return codes and padding up to published known
 * answers. Most tests build contexts with make() over the fixed kKey, run an encrypt or decrypt
 * call into an exactly sized Out block, and compare the returned length or negative code. The
 * known-answer tests parse response files through the nist helpers, initialise a context per
 * record and are skipped when the vectors are not installed. The last test starts this same binary
 * again under a different OpenSSL configuration, because its outcome depends on what the library
 * loads at start-up.
 */
#include "foundation/vq_aes.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/vq_sha1.h"
#include "tests/foundation/nist_vectors.h"

// POSIX leaves it to the program to declare this variable; the last test copies the child's
// environment from it.
extern char **environ;

namespace {

// One array serves all three key sizes, a shorter key being its prefix. No byte is zero, so a zero
// tail in a context cannot be leftover key material.
const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns one. The context goes back by value, so tests rely on it staying usable after a
// copy.
vq_aes make(int mode, int direction, int size = VQ_AES_256, const void *iv = nullptr) {
    vq_aes ctx;
    EXPECT_EQ(vq_aes_init(&ctx, mode, direction, kKey, size, iv), 0);
    return ctx;
}

// Output in a heap block of exactly n bytes: the sanitizers catch a write past the promised room.
struct Out {
    std::unique_ptr<unsigned char[]> p;
    size_t n;
    explicit Out(size_t size) : p(new unsigned char[size == 0 ? 1 : size]), n(size) {}
    unsigned char *get() { return p.get(); }
    // The length is signed because the cipher calls return long long. It must be between 0 and n:
    // a negative code cast to size_t would ask for an enormous string.
    std::string str(long long len) const {
        return std::string(reinterpret_cast<char *>(p.get()), static_cast<size_t>(len));
    }
};

TEST(VqAesInit, ChecksAndStores) {
    vq_aes ctx;
    // Each failing call here spoils one argument and keeps the others valid, so its code
    // identifies the check: -1 mode, -2 direction, -3 key size, -4 key, -5 context.
    EXPECT_EQ(vq_aes_init(&ctx, 3, 0, kKey, 0, nullptr), -1);
    EXPECT_EQ(ctx.busy, 1);
    // The temporary Out lives until the end of the full expression, long enough for the call. Its
    // 17 bytes are the one input byte plus 16 for padding.
    EXPECT_EQ(vq_aes_encrypt(&ctx, "x", 1, Out(17).get()), -5) << "a failed initialisation stays busy";
    EXPECT_EQ(vq_aes_init(&ctx, -1, 0, kKey, 0, nullptr), -1);
    EXPECT_EQ(vq_aes_init(&ctx, 0, 2, kKey, 0, nullptr), -2);
    EXPECT_EQ(vq_aes_init(&ctx, 0, -1, kKey, 0, nullptr), -2);
    EXPECT_EQ(vq_aes_init(&ctx, 0, 0, kKey, 3, nullptr), -3);
    EXPECT_EQ(vq_aes_init(&ctx, 0, 0, kKey, -1, nullptr), -3);
    EXPECT_EQ(vq_aes_init(&ctx, 0, 0, nullptr, 0, nullptr), -4);
    EXPECT_EQ(ctx.busy, 1);
    EXPECT_EQ(vq_aes_init(nullptr, 0, 0, kKey, 0, nullptr), -5);

    struct Case {
        int size;
        int rounds;
        size_t key_bytes;
    } cases[] = {{VQ_AES_128, 10, 16}, {VQ_AES_192, 12, 24}, {VQ_AES_256, 14, 32}};
    unsigned char iv[16];
    for (int i = 0; i < 16; i++) iv[i] = static_cast<unsigned char>(0xA0 + i);
    for (const Case &c : cases) {
        // Filling the context with 0x55 first means that zeros found behind a short key were
        // written by the initialisation. For a 128-bit key that covers key bytes 16 to 31.
        memset(&ctx, 0x55, sizeof ctx);
        ASSERT_EQ(vq_aes_init(&ctx, VQ_AES_CBC, VQ_AES_DECRYPT, kKey, c.size, iv), 0);
        EXPECT_EQ(ctx.busy, 0);
        EXPECT_EQ(ctx.mode, VQ_AES_CBC);
        EXPECT_EQ(ctx.direction, VQ_AES_DECRYPT);
        EXPECT_EQ(ctx.rounds, c.rounds);
        EXPECT_EQ(memcmp(ctx.iv, iv, 16), 0);
        EXPECT_EQ(memcmp(ctx.key, kKey, c.key_bytes), 0);
        for (size_t i = c.key_bytes; i < sizeof ctx.key; i++) ASSERT_EQ(ctx.key[i], 0) << i;
    }
    // The context still holds the 0xA0 series from the last case, so zeros here show that a null
    // iv is stored as an all-zero one and not left alone.
    ASSERT_EQ(vq_aes_init(&ctx, VQ_AES_ECB, VQ_AES_ENCRYPT, kKey, 0, nullptr), 0);
    for (unsigned char b : ctx.iv) EXPECT_EQ(b, 0);
}

TEST(VqAesClear, WipesKeyAndIv) {
    unsigned char iv[16];
    memset(iv, 0x77, sizeof iv);
    vq_aes ctx = make(VQ_AES_CBC, VQ_AES_ENCRYPT, VQ_AES_256, iv);
    vq_aes_clear(&ctx);
    for (unsigned char b : ctx.key) ASSERT_EQ(b, 0);
    for (unsigned char b : ctx.iv) ASSERT_EQ(b, 0);
    // Clearing puts the context in the same refused state as a failed initialisation: both kinds
    // of encrypt call answer -5 until it is initialised again.
    EXPECT_EQ(ctx.busy, 1);
    Out out(32);
    EXPECT_EQ(vq_aes_encrypt(&ctx, "0123456789abcdef", 16, out.get()), -5);
    EXPECT_EQ(vq_aes_encrypt_bits(&ctx, "0123456789abcdef", 128, out.get()), -5);
    vq_aes_clear(nullptr);
}

TEST(VqAesEncrypt, PaddedLengthsAndCodes) {
    vq_aes enc = make(VQ_AES_CBC, VQ_AES_ENCRYPT);
    vq_aes dec = make(VQ_AES_CBC, VQ_AES_DECRYPT);
    std::string plain(40, 'p');
    // The lengths sit on both sides of the block boundaries. Padding always adds 1 to 16 bytes, so
    // 15 gives 16, while 16 gives (16 / 16 + 1) * 16 = 32 with a whole block of padding.
    for (size_t n : {1, 15, 16, 17, 31, 32, 40}) {
        Out cipher(n + 16);
        long long c = vq_aes_encrypt(&enc, plain.data(), n, cipher.get());
        EXPECT_EQ(c, static_cast<long long>((n / 16 + 1) * 16)) << n;
        // The room is the ciphertext length, not n, since the final block is decrypted together
        // with its padding before the shorter length is returned.
        Out back(static_cast<size_t>(c));
        EXPECT_EQ(vq_aes_decrypt(&dec, cipher.get(), static_cast<size_t>(c), back.get()),
                  static_cast<long long>(n));
        EXPECT_EQ(back.str(static_cast<long long>(n)), plain.substr(0, n));
    }
    Out out(32);
    // Empty or null input returns 0 and produces no padding block, so a caller cannot expect 16
    // bytes of output for an empty message.
    EXPECT_EQ(vq_aes_encrypt(&enc, plain.data(), 0, out.get()), 0);
    EXPECT_EQ(vq_aes_encrypt(&enc, nullptr, 5, out.get()), 0);
    // The padded encrypt call reports a wrong direction with -5, the code also used for a null or
    // busy context; decryption and the bit calls use -6 for it.
    EXPECT_EQ(vq_aes_encrypt(&dec, plain.data(), 16, out.get()), -5) << "made for decryption";
    EXPECT_EQ(vq_aes_encrypt(nullptr, plain.data(), 16, out.get()), -5);
    vq_aes cfb = make(VQ_AES_CFB1, VQ_AES_ENCRYPT);
    // The padded calls refuse CFB1 contexts with -8; that mode works only through the bit calls.
    EXPECT_EQ(vq_aes_encrypt(&cfb, plain.data(), 16, out.get()), -8);
}

TEST(VqAesDecrypt, LengthAndPaddingCodes) {
    vq_aes enc = make(VQ_AES_ECB, VQ_AES_ENCRYPT);
    vq_aes dec = make(VQ_AES_ECB, VQ_AES_DECRYPT);
    Out out(48);
    std::string block(17, 'x');
    // 17 bytes are not a whole number of blocks, which shares code -7 with bad padding. A zero
    // length or a null input is answered with 0 before that.
    EXPECT_EQ(vq_aes_decrypt(&dec, block.data(), 17, out.get()), -7);
    EXPECT_EQ(vq_aes_decrypt(&dec, block.data(), 0, out.get()), 0);
    EXPECT_EQ(vq_aes_decrypt(&dec, nullptr, 16, out.get()), 0);
    EXPECT_EQ(vq_aes_decrypt(&enc, block.data(), 16, out.get()), -6);
    vq_aes busy;
    // Mode 9 does not exist, so this initialisation fails and leaves the context busy on purpose.
    vq_aes_init(&busy, 9, 0, kKey, 0, nullptr);
    EXPECT_EQ(vq_aes_decrypt(&busy, block.data(), 16, out.get()), -5);
    vq_aes cfb = make(VQ_AES_CFB1, VQ_AES_DECRYPT);
    EXPECT_EQ(vq_aes_decrypt(&cfb, block.data(), 16, out.get()), -8);

    // Blocks whose plaintext ends in a bad pad, made with the unpadded call.
    struct Case {
        // The last byte gives the pad length and must be 1 to 16, with that many equal bytes at
        // the end. So 0x00 and 0x11 (17) fail, and 01 02 fails because the byte before the 2
        // differs. Three 03 bytes leave 32 - 3 = 29, a full block of 0x10 leaves 16, and a final
        // 01 leaves 31 whatever precedes it.
        std::string last_block;
        long long expect;
    } cases[] = {
        {std::string(15, 'a') + '\x00', -7},     {std::string(15, 'a') + '\x11', -7},
        {std::string(14, 'a') + "\x01\x02", -7}, {std::string(13, 'a') + "\x03\x03\x03", 29},
        {std::string(16, '\x10'), 16},           {std::string(15, '\x10') + '\x01', 31},
    };
    for (const Case &c : cases) {
        std::string plain = std::string(16, 'F') + c.last_block;
        Out cipher(32);
        ASSERT_EQ(vq_aes_encrypt_bits(&enc, plain.data(), 256, cipher.get()), 256);
        Out back(32);
        EXPECT_EQ(vq_aes_decrypt(&dec, cipher.get(), 32, back.get()), c.expect) << nist::tohex(c.last_block);
    }
}

TEST(VqAesBits, WholeBlocksAndDirections) {
    vq_aes enc = make(VQ_AES_ECB, VQ_AES_ENCRYPT);
    vq_aes dec = make(VQ_AES_ECB, VQ_AES_DECRYPT);
    std::string plain(40, 'q');
    Out out(40);
    // 20 bytes are 160 bits; only the 128 bits of the first block are processed and the result
    // counts just those. By the same rule 7 bits give 0 and 129 bits give 128.
    EXPECT_EQ(vq_aes_encrypt_bits(&enc, plain.data(), 20 * 8, out.get()), 128) << "partial block dropped";
    EXPECT_EQ(vq_aes_encrypt_bits(&enc, plain.data(), 7, out.get()), 0);
    EXPECT_EQ(vq_aes_encrypt_bits(&enc, nullptr, 128, out.get()), 0);
    EXPECT_EQ(vq_aes_encrypt_bits(&dec, plain.data(), 128, out.get()), -6);
    EXPECT_EQ(vq_aes_decrypt_bits(&enc, plain.data(), 128, out.get()), -6);
    EXPECT_EQ(vq_aes_decrypt_bits(&dec, plain.data(), 129, out.get()), 128);

    vq_aes cfb_enc = make(VQ_AES_CFB1, VQ_AES_ENCRYPT, VQ_AES_128);
    vq_aes cfb_dec = make(VQ_AES_CFB1, VQ_AES_DECRYPT, VQ_AES_128);
    Out c1(5), c2(5), back(5);
    // CFB1 works as a stream, so five bytes come out as five bytes without padding or a minimum of
    // one block.
    EXPECT_EQ(vq_aes_encrypt_bits(&cfb_enc, "hello", 40, c1.get()), 40);
    EXPECT_EQ(vq_aes_encrypt_bits(&cfb_dec, "hello", 40, c2.get()), -6);
    // CFB runs the block cipher forwards in both directions, which is why an encryption context
    // can decrypt. The reverse is still refused: encrypting with a decryption context gives -6.
    EXPECT_EQ(vq_aes_decrypt_bits(&cfb_enc, c1.get(), 40, back.get()), 40) << "CFB1 decrypts either way";
    EXPECT_EQ(back.str(5), "hello");
    // The unit in this mode is a byte: of 43 bits the last three are dropped and 40 are returned.
    EXPECT_EQ(vq_aes_decrypt_bits(&cfb_dec, c1.get(), 43, back.get()), 40);
    EXPECT_EQ(back.str(5), "hello");
}

// ECB and CBC known answers: encrypt_bits/decrypt_bits on the vector, and the padded pair,
// whose first n bytes are the vector's ciphertext.
void check_block_file(const std::string &file, int mode) {
    auto records = nist::read("ciphers/AES/" + file);
    // A failed ASSERT leaves only this helper, so the caller's loops still go on to the next file.
    ASSERT_FALSE(records.empty()) << file;
    size_t checked = 0;
    for (const auto &r : records) {
        // Lines outside a block become records too, and those carry no key or texts; at() would
        // throw on them.
        if (!r.has("KEY")) continue;
        std::string key = nist::unhex(r.at("KEY"));
        // ECB records have no IV. The zero string keeps iv.data() pointing at 16 readable bytes
        // for the calls below.
        std::string iv = r.has("IV") ? nist::unhex(r.at("IV")) : std::string(16, '\0');
        std::string plain = nist::unhex(r.at("PLAINTEXT")), cipher = nist::unhex(r.at("CIPHERTEXT"));
        int size = key.size() == 16 ? VQ_AES_128 : key.size() == 24 ? VQ_AES_192 : VQ_AES_256;
        bool encrypt = r.section == "ENCRYPT";
        vq_aes ctx;
        ASSERT_EQ(
            vq_aes_init(&ctx, mode, encrypt ? VQ_AES_ENCRYPT : VQ_AES_DECRYPT, key.data(), size, iv.data()),
            0);
        long long bits = static_cast<long long>(plain.size() * 8);
        Out out(plain.size());
        if (encrypt) {
            ASSERT_EQ(vq_aes_encrypt_bits(&ctx, plain.data(), plain.size() * 8, out.get()), bits) << file;
            EXPECT_EQ(out.str(bits / 8), cipher) << file << " COUNT " << r.at("COUNT");
            Out padded(plain.size() + 16);
            // The same context is used again after the bit call, so a CBC match also shows that
            // the first call left the stored iv unchanged. The vectors are whole blocks, hence
            // exactly 16 more bytes: a 16-byte plaintext gives 32.
            ASSERT_EQ(vq_aes_encrypt(&ctx, plain.data(), plain.size(), padded.get()), bits / 8 + 16);
            EXPECT_EQ(padded.str(bits / 8), cipher) << file << " COUNT " << r.at("COUNT");
            vq_aes dec;
            ASSERT_EQ(vq_aes_init(&dec, mode, VQ_AES_DECRYPT, key.data(), size, iv.data()), 0);
            Out back(plain.size() + 16);
            ASSERT_EQ(vq_aes_decrypt(&dec, padded.get(), plain.size() + 16, back.get()), bits / 8);
            EXPECT_EQ(back.str(bits / 8), plain);
        } else {
            ASSERT_EQ(vq_aes_decrypt_bits(&ctx, cipher.data(), cipher.size() * 8, out.get()), bits) << file;
            EXPECT_EQ(out.str(bits / 8), plain) << file << " COUNT " << r.at("COUNT");
        }
        checked++;
    }
    // Guards against a file that parses but yields hardly any usable records, which would
    // otherwise pass without testing much.
    EXPECT_GE(checked, 10u) << file;
}

TEST(VqAesNist, EcbAndCbc) {
    if (!nist::have_vectors()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    const char *kinds[] = {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"};
    // Builds names such as ECB/ECBGFSbox128.rsp: two modes, five kinds and three key sizes make 30
    // files.
    for (const char *mode : {"ECB", "CBC"})
        for (const char *kind : kinds)
            for (const char *bits : {"128", "192", "256"})
                check_block_file(std::string(mode) + "/" + mode + kind + bits + ".rsp",
                                 std::string(mode) == "ECB" ? VQ_AES_ECB : VQ_AES_CBC);
}

// CFB1 vectors hold bit strings; the whole-byte interface takes the 8-bit cases.
TEST(VqAesNist, Cfb1EightBitCases) {
    if (!nist::have_vectors()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    size_t checked = 0;
    for (const char *bits : {"128", "192", "256"}) {
        auto records = nist::read(std::string("ciphers/AES/CFB/CFB1MMT") + bits + ".rsp");
        ASSERT_FALSE(records.empty());
        for (const auto &r : records) {
            // The texts in these files are characters '0' and '1', so a size of 8 means eight bits
            // and not four hex bytes. Other lengths do not fill exactly one byte and are passed
            // over.
            if (!r.has("KEY") || r.at("PLAINTEXT").size() != 8) continue;
            auto byte_of = [](const std::string &b) {
                unsigned char v = 0;
                // The first character becomes the highest bit: "10000001" turns into 0x81.
                for (char c : b) v = static_cast<unsigned char>(v << 1 | (c == '1'));
                return std::string(1, static_cast<char>(v));
            };
            std::string key = nist::unhex(r.at("KEY")), iv = nist::unhex(r.at("IV"));
            std::string plain = byte_of(r.at("PLAINTEXT")), cipher = byte_of(r.at("CIPHERTEXT"));
            int size = key.size() == 16 ? VQ_AES_128 : key.size() == 24 ? VQ_AES_192 : VQ_AES_256;
            bool encrypt = r.section == "ENCRYPT";
            vq_aes ctx;
            ASSERT_EQ(vq_aes_init(&ctx, VQ_AES_CFB1, encrypt ? VQ_AES_ENCRYPT : VQ_AES_DECRYPT, key.data(),
                                  size, iv.data()),
                      0);
            Out out(1);
            if (encrypt) {
                ASSERT_EQ(vq_aes_encrypt_bits(&ctx, plain.data(), 8, out.get()), 8);
                EXPECT_EQ(out.str(1), cipher) << bits << " COUNT " << r.at("COUNT");
            } else {
                ASSERT_EQ(vq_aes_decrypt_bits(&ctx, cipher.data(), 8, out.get()), 8);
                EXPECT_EQ(out.str(1), plain) << bits << " COUNT " << r.at("COUNT");
            }
            checked++;
        }
    }
    // An exact count makes the test fail if the parser or the length filter starts to pass over
    // cases.
    EXPECT_EQ(checked, 6u);
}

// Without any usable provider the first fetch fails; every later call must still report it.
// Runs in a fresh process so that the library starts from the configuration below.
TEST(VqAesNoCipher, EveryCallReportsUnavailable) {
    // The test body plays both roles. The variable marks the child, which returns before the
    // spawning part and so cannot start children of its own.
    if (getenv("VQ_AES_TEST_CHILD") != nullptr) {
        vq_aes ctx;
        ASSERT_EQ(vq_aes_init(&ctx, VQ_AES_CBC, VQ_AES_ENCRYPT, kKey, VQ_AES_256, nullptr), 0);
        Out out(32);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(vq_aes_encrypt(&ctx, "abc", 3, out.get()), -1);
            EXPECT_EQ(vq_aes_encrypt_bits(&ctx, "0123456789abcdef", 128, out.get()), -1);
        }
        unsigned char md[20];
        // The digest functions depend on the same providers; one signals failure with 0 and the
        // other with a null string.
        EXPECT_EQ(vq_sha1("abc", 3, md), 0);
        EXPECT_EQ(vq_sha1_hex("abc", 3), nullptr);
        return;
    }
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char conf[] = "/tmp/vq_aes_nullprov_XXXXXX";
    int fd = mkstemp(conf);
    ASSERT_GE(fd, 0);
    // The sections lead from init over prov to the built-in null provider, which offers no
    // algorithms. Since one provider is activated explicitly, OpenSSL does not load its default
    // provider as a fallback.
    const char text[] =
        "openssl_conf = init\n[init]\nproviders = prov\n[prov]\nnull = null_sect\n[null_sect]\nactivate = "
        "1\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);

    std::vector<std::string> env_text;
    // An inherited OPENSSL_CONF is left out because, with two entries of one name, it would be
    // uncertain which one the child reads.
    for (char **e = environ; *e != nullptr; e++)
        if (strncmp(*e, "OPENSSL_CONF=", 13) != 0) env_text.push_back(*e);
    env_text.push_back(std::string("OPENSSL_CONF=") + conf);
    env_text.push_back("VQ_AES_TEST_CHILD=1");
    // The pointers are taken only once env_text is complete: growing that vector could move its
    // strings and leave earlier pointers dangling.
    std::vector<char *> envp;
    for (auto &s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=VqAesNoCipher.EveryCallReportsUnavailable";
    // The filter limits the child to this one test, so its exit status reflects nothing else.
    char *argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid;
    // posix_spawn returns the error number itself, so 0 is the only success value.
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The file is removed only after the child has ended, since the child reads it while starting.
    // The exit code below has a meaning only if the child was not killed by a signal.
    unlink(conf);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
}

}  // namespace
