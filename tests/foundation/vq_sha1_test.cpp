/*
 * Checks the SHA-1 functions against known digests, against bad arguments and against the NIST
 * response files. Each NIST message goes through the one-shot hex call and through a context fed
 * in uneven pieces, and both must give the listed digest. Contexts follow the order init, update,
 * final, after which the result is read from the digest words. The NIST tests skip themselves when
 * the vector files are not installed.
 */
#include "foundation/vq_sha1.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/foundation/nist_vectors.h"

namespace {

// Takes over the returned C string and frees it. A null result fails the expectation but turns
// into an empty string, so the caller still reaches its own comparison.
std::string hex_of(const void *data, size_t n) {
    char *h = vq_sha1_hex(data, n);
    EXPECT_NE(h, nullptr);
    std::string s = h != nullptr ? h : "";
    free(h);
    return s;
}

// The digest words back as the 20 bytes they were read from.
std::string words_hex(const vq_sha1_ctx &ctx) {
    std::string bytes;
    // Most significant byte first: the word 0xA9993E36 becomes the bytes A9 99 3E 36, the order in
    // which a digest is printed.
    for (uint32_t w : ctx.digest)
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(w >> shift));
    return nist::tohex(bytes);
}

// Streams the message in pieces of 1, 2, 3, ... bytes.
std::string streamed_hex(const std::string &msg) {
    vq_sha1_ctx ctx;
    EXPECT_TRUE(vq_sha1_init(&ctx));
    size_t pos = 0;
    // Growing pieces meet the 64-byte SHA-1 block at shifting offsets: ten pieces end at byte 55,
    // so the eleventh runs across the first block boundary. An empty message makes no update call.
    for (size_t step = 1; pos < msg.size(); step++) {
        size_t n = std::min(step, msg.size() - pos);
        EXPECT_TRUE(vq_sha1_update(&ctx, msg.data() + pos, n));
        pos += n;
    }
    EXPECT_TRUE(vq_sha1_final(&ctx));
    EXPECT_EQ(ctx.md, nullptr);
    return words_hex(ctx);
}

TEST(VqSha1, Abc) {
    EXPECT_EQ(hex_of("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    vq_sha1_ctx ctx;
    ASSERT_TRUE(vq_sha1_init(&ctx));
    ASSERT_TRUE(vq_sha1_update(&ctx, "abc", 3));
    ASSERT_TRUE(vq_sha1_final(&ctx));
    EXPECT_EQ(ctx.digest[0], 0xA9993E36u);
    EXPECT_EQ(ctx.digest[4], 0x9CD0D89Du);
    unsigned char out[20];
    EXPECT_EQ(vq_sha1("abc", 3, out), 1);
    EXPECT_EQ(nist::tohex(std::string(reinterpret_cast<char *>(out), 20)),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(VqSha1, EmptyAndMisuse) {
    EXPECT_EQ(hex_of(nullptr, 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    unsigned char out[20];
    EXPECT_EQ(vq_sha1(nullptr, 1, out), 0);
    EXPECT_EQ(vq_sha1("a", 1, nullptr), 0);
    EXPECT_EQ(vq_sha1_hex(nullptr, 5), nullptr);

    vq_sha1_ctx ctx;
    ASSERT_TRUE(vq_sha1_init(&ctx));
    // A refused update must leave the context usable, so the final below still succeeds.
    EXPECT_FALSE(vq_sha1_update(&ctx, nullptr, 2));
    ASSERT_TRUE(vq_sha1_final(&ctx));
    EXPECT_FALSE(vq_sha1_update(&ctx, "a", 1)) << "finished context";
    EXPECT_FALSE(vq_sha1_final(&ctx));
    // After the refused calls the words read zero, so a caller that ignores the false result
    // cannot take them for a digest.
    for (uint32_t w : ctx.digest) EXPECT_EQ(w, 0u);
    EXPECT_FALSE(vq_sha1_init(nullptr));
    EXPECT_FALSE(vq_sha1_final(nullptr));
}

void check_messages(const char *file) {
    auto records = nist::read(std::string("hashes/SHA1/") + file);
    // An ASSERT leaves only this helper; the calling test goes on with its next file.
    ASSERT_FALSE(records.empty()) << file;
    size_t checked = 0;
    for (const auto &r : records) {
        if (!r.has("Len")) continue;
        size_t bits = std::stoul(r.at("Len"));
        ASSERT_EQ(bits % 8, 0u);
        // The NIST files write the empty message as Len 0 with Msg = 00, so the decoded bytes must
        // be cut to the stated length.
        std::string msg = nist::unhex(r.at("Msg")).substr(0, bits / 8);
        const std::string &md = r.at("MD");
        EXPECT_EQ(hex_of(msg.data(), msg.size()), md) << file << " Len " << bits;
        EXPECT_EQ(streamed_hex(msg), md) << file << " Len " << bits;
        checked++;
    }
    // Without this, a file whose records were all skipped above would pass with nothing checked.
    EXPECT_GT(checked, 60u);
}

TEST(VqSha1Nist, ShortAndLongMessages) {
    if (!nist::have_vectors()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    check_messages("SHA1ShortMsg.rsp");
    check_messages("SHA1LongMsg.rsp");
}

TEST(VqSha1Nist, MonteCarlo) {
    if (!nist::have_vectors()) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    auto records = nist::read("hashes/SHA1/SHA1Monte.rsp");
    std::string seed;
    std::vector<std::string> expected;
    for (const auto &r : records) {
        if (r.has("Seed")) seed = nist::unhex(r.at("Seed"));
        if (r.has("COUNT")) expected.push_back(r.at("MD"));
    }
    ASSERT_EQ(seed.size(), 20u);
    ASSERT_EQ(expected.size(), 100u);
    // Each round hashes the last three digests joined, 60 bytes, 1000 times (i runs from 3 to
    // 1002). The final digest is both the listed answer and the next seed, so one wrong hash
    // spoils all that follows and the ASSERT stops there.
    for (size_t j = 0; j < expected.size(); j++) {
        std::string md[3] = {seed, seed, seed};
        for (int i = 3; i < 1003; i++) {
            std::string m = md[0] + md[1] + md[2];
            unsigned char out[20];
            ASSERT_EQ(vq_sha1(m.data(), m.size(), out), 1);
            md[0] = md[1];
            md[1] = md[2];
            md[2] = std::string(reinterpret_cast<char *>(out), 20);
        }
        seed = md[2];
        ASSERT_EQ(nist::tohex(seed), expected[j]) << "COUNT " << j;
    }
}

}  // namespace
