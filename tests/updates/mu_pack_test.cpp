// The encoders of local update files read back by the engine's own readers: data-file blocks
// through the decoder, the checksum file against the SHA-1 of the file, the payload through
// the meta-data decoder; and tarvik-pack, which writes them from the command line.
#include "updates/mu_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/vq_sha1.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/hotset_payload.h"
#include "updates/data_coder.h"

namespace {

// Decodes a whole file in one put, then pulls blocks until the decoder returns success with a null
// block. On failure the text decoded so far is still returned, so a caller must look at ok before
// trusting the result.
std::string decode_data_file(const uint8_t *key, const vq_bytebuf &file, bool *ok) {
    data_coder *d = nullptr;
    *ok = data_decoder_new(&d, key) == 1 &&
          data_coder_put(d, reinterpret_cast<const uint8_t *>(file.data), file.len) == 1;
    std::string out;
    while (*ok) {
        const uint8_t *block = nullptr;
        size_t n = 0;
        char error[128];
        *ok = data_decoder_next(d, &block, &n, error, sizeof error) == 1;
        // Two exits: a failure leaves ok false and skips the finish call, while a null block with
        // ok still true means the blocks ran out and the finish call gives the verdict.
        if (!*ok || !block) break;
        out.append(reinterpret_cast<const char *>(block), n);
    }
    char error[128];
    if (*ok) *ok = data_decoder_finish(d, error, sizeof error) == 1;
    data_coder_free(d);
    return out;
}

// Bytes 1 to 32, so the hex form is 0102...1f20, which the checksum and key parsing tests spell
// out.
const uint8_t kKey[MU_PACK_KEY_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(MuPack, DataFileBlocksDecodeBack) {
    for (size_t size : {size_t{1}, size_t{5000}, size_t{3} << 20}) {
        SCOPED_TRACE(size);
        std::string text;
        // Whole lines are appended until the size is reached, then the resize cuts the surplus:
        // for size 1, "entry 0\n" becomes "e". The running number keeps lines distinct, so lost or
        // swapped blocks would show in the comparison.
        for (size_t i = 0; text.size() < size; ++i) text += "entry " + std::to_string(i) + "\n";
        text.resize(size);
        vq_bytebuf file{};
        char error[128] = "";
        ASSERT_EQ(mu_pack_data_file(kKey, MU_PACK_BLOCK_SIZE, text.data(), text.size(), &file, error, sizeof error), 0)
            << error;
        bool ok = false;
        EXPECT_EQ(decode_data_file(kKey, file, &ok), text);
        EXPECT_TRUE(ok);
        uint8_t other[MU_PACK_KEY_SIZE] = {};
        // Only ok matters here; the returned text is ignored because a different key must make the
        // decoding fail.
        decode_data_file(other, file, &ok);
        EXPECT_FALSE(ok);
        vq_buffer_release(&file);
    }
}

TEST(MuPack, ChecksumFileNamesTheFileAndKey) {
    vq_bytebuf sums{};
    ASSERT_EQ(mu_pack_checksum("abc", 3, kKey, &sums), 0);
    // The first line is the published SHA-1 test value for "abc", the second the key in lower-case
    // hex, each ended by a newline.
    EXPECT_EQ(std::string(sums.data, sums.len),
              "a9993e364706816aba3e25717850c26c9cd0d89d\n"
              "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\n");
    vq_buffer_release(&sums);
}

TEST(MuPack, PayloadReadsBackThroughTheMetaDataDecoder) {
    // The keys must be loaded before one can be fetched. The decoder below takes no key argument,
    // so the payload has to be packed under the deployment's own payload key.
    ASSERT_EQ(deploy_keys_load(nullptr), 0);
    uint8_t key[DEPLOY_KEY_SIZE];
    ASSERT_TRUE(deploy_key_get(DEPLOY_KEY_PAYLOAD, key));
    std::string text(10000, 'x');
    text += "\nlast line\n";
    vq_bytebuf payload{}, plain{};
    char error[128] = "";
    ASSERT_EQ(mu_pack_payload(key, text.data(), text.size(), &payload, error, sizeof error), 0) << error;
    EXPECT_EQ(std::string(payload.data, 2), "3\n");
    ASSERT_TRUE(hotset_payload_decode(payload.data, payload.len, &plain));
    EXPECT_EQ(std::string(plain.data, plain.len), text);
    // Empty text is refused with 1 instead of giving an empty payload.
    EXPECT_EQ(mu_pack_payload(key, "", 0, &payload, error, sizeof error), 1);
    vq_buffer_release(&payload);
    vq_buffer_release(&plain);
}

TEST(MuPack, KeysAreSixtyFourHexDigits) {
    uint8_t key[MU_PACK_KEY_SIZE];
    // Upper and lower case digits are mixed on purpose; both must give the same bytes.
    EXPECT_TRUE(mu_pack_parse_key("0102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f20", key));
    EXPECT_EQ(memcmp(key, kKey, sizeof key), 0);
    // Refused in turn: too few digits, the right length with a non-hex character, and a null
    // string.
    EXPECT_FALSE(mu_pack_parse_key("0102", key));
    EXPECT_FALSE(mu_pack_parse_key("zz02030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", key));
    EXPECT_FALSE(mu_pack_parse_key(nullptr, key));
}

// Binary mode keeps encoded bytes unchanged. A file that cannot be opened reads as an empty
// string, which the callers' size and content checks then report.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(MuPack, TheTool) {
    const std::string tool = std::string(TARVIK_BINARY_DIR) + "/tools/tarvik-pack";
    if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "tarvik-pack is not built";
    char tmpl[] = "/tmp/tarvik-pack-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    { std::ofstream(dir + "/in.txt") << "1.2.3.4 100\n"; }
    // Arguments pass through the shell, so names with spaces need quotes. The result is 0 only if
    // the tool exits with 0; its error text is dropped because some runs are meant to fail.
    auto run = [&](const std::string &args) { return system((tool + " " + args + " 2>/dev/null").c_str()); };
    EXPECT_EQ(run("signatures " + dir + " 8123 " + dir + "/in.txt"), 0);
    const std::string file = slurp(dir + "/8123.hs2.z.aes"), sums = slurp(dir + "/8123.cksum.txt");
    // 40 digest digits and a newline make 41, 64 key digits and a newline make 65. The substr
    // offsets below rely on this layout.
    ASSERT_EQ(sums.size(), 41u + 65u);
    char *digest = vq_sha1_hex(file.data(), file.size());
    EXPECT_EQ(sums.substr(0, 40), digest);
    free(digest);
    uint8_t key[MU_PACK_KEY_SIZE];
    // The command line named no key, so the test learns it from the second line, which starts at
    // offset 41.
    ASSERT_TRUE(mu_pack_parse_key(sums.substr(41, 64).c_str(), key));
    vq_bytebuf b{};
    vq_bytebuf_append(&b, file.data(), file.size());
    bool ok = false;
    EXPECT_EQ(decode_data_file(key, b, &ok), "1.2.3.4 100\n");
    EXPECT_TRUE(ok);
    vq_buffer_release(&b);

    EXPECT_EQ(run("payload " + dir + "/in.txt " + dir + "/410.fsl"), 0);
    vq_bytebuf plain{};
    const std::string payload = slurp(dir + "/410.fsl");
    ASSERT_TRUE(hotset_payload_decode(payload.data(), payload.size(), &plain));
    EXPECT_EQ(std::string(plain.data, plain.len), "1.2.3.4 100\n");
    vq_buffer_release(&plain);

    EXPECT_EQ(run("serial-set " + dir + "/srl_set.current sp 'signature meta-data-fsl' 410 410 signatures 8 9"), 0);
    EXPECT_EQ(slurp(dir + "/srl_set.current"), "sp\nsignature meta-data-fsl 410 410\nsignatures 8 9\n");
    // A serial that is not a number, a key of four digits and an unknown command must each fail,
    // and the refused output file x must not be left behind.
    EXPECT_NE(run("serial-set " + dir + "/x sp fsl 4x 1"), 0);
    EXPECT_NE(run("data 0102 " + dir + "/in.txt " + dir + "/x"), 0);
    EXPECT_NE(run("bogus"), 0);
    EXPECT_EQ(access((dir + "/x").c_str(), F_OK), -1);
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
