// The protected data-file coder: the block format byte for byte, interoperation with an
// independent writer and reader, refusal of every malformed block, streaming in and out.
#include "updates/data_coder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// A fixed key with differing bytes, 01, 08, 0f and so on, wrapping at 256. The hex form is for the
// Python codec's command line.
struct Key {
    uint8_t bytes[DATA_CODER_KEY_SIZE];
    Key() {
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    std::string hex() const {
        std::string out;
        char two[3];
        for (uint8_t b : bytes) {
            snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        return out;
    }
};
const Key kKey;

const uint8_t *u8(const Bytes &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// Encodes the whole text as one block, even when it is longer than the encoder's block size of
// 1000: data_block_encode does not split. The result is copied before the coder is freed.
Bytes encode_one(const Bytes &plain, int level = -1) {
    data_coder *c = nullptr;
    EXPECT_EQ(data_encoder_new(&c, kKey.bytes, 1000), 1);
    data_coder_set_level(c, level);
    uint8_t *out = nullptr;
    size_t n = 0;
    char error[256] = "";
    EXPECT_EQ(data_block_encode(c, u8(plain), plain.size(), &out, &n, error, sizeof error), 1) << error;
    Bytes block(reinterpret_cast<char *>(out), n);
    data_coder_free(c);
    return block;
}

// rc is the last result of data_decoder_next, where 1 also covers "no whole block yet". finish is
// asked for only while rc is 1, so after a refusal it keeps its initial 1 and says nothing.
struct Decoded {
    int rc = 1;
    std::vector<Bytes> blocks;
    std::string error;
    int finish = 1;
};

// Feeds the input in pieces of the given size (0: one piece), draining after each.
Decoded decode(const Bytes &input, size_t piece = 0) {
    Decoded d;
    data_coder *c = nullptr;
    EXPECT_EQ(data_decoder_new(&c, kKey.bytes), 1);
    char error[256] = "";
    size_t step = piece ? piece : (input.empty() ? 1 : input.size());
    for (size_t at = 0; at < input.size() && d.rc == 1; at += step) {
        size_t n = std::min(step, input.size() - at);
        EXPECT_EQ(data_coder_put(c, u8(input) + at, n), 1);
        for (;;) {
            // The outputs start with values the decoder would not give, so the check below proves
            // that it sets them itself when it has no block.
            const uint8_t *out = reinterpret_cast<const uint8_t *>(1);
            size_t len = 99;
            d.rc = data_decoder_next(c, &out, &len, error, sizeof error);
            if (d.rc != 1) break;
            // A null pointer, not a zero length, means that more input is needed: a block with
            // empty plaintext comes back as a non-null pointer with length 0.
            if (!out) {
                EXPECT_EQ(len, 0u);
                break;
            }
            d.blocks.emplace_back(reinterpret_cast<const char *>(out), len);
        }
    }
    if (d.rc == 1) d.finish = data_decoder_finish(c, error, sizeof error);
    d.error = error;
    data_coder_free(c);
    return d;
}

std::string field(const Bytes &block, size_t at, size_t width) {
    return block.substr(at, width);
}

// Overwrites the text of a header field and pads it with spaces. Callers pass the width without
// the line feed, 15 for a 16-byte field, so that the line structure stays intact.
void set_field(Bytes &block, size_t at, size_t width, const std::string &text) {
    std::string padded = text;
    padded.resize(width, ' ');
    block.replace(at, width, padded);
}

// A header field as the format has it: the text filled with spaces to the width, then a line feed,
// so width 15 gives 16 bytes.
std::string padded(const std::string &text, size_t width) {
    std::string out = text;
    out.resize(width, ' ');
    return out + "\n";
}

// The header is 56 bytes: version at 0 (12 bytes), payload length at 12 (16), plaintext length at
// 28 (16) and the plaintext's CRC-32 at 44 (12). The payload follows and ends in a zero byte.
TEST(DataCoder, HelloHasTheExactHeaderAndRoundTrips) {
    Bytes block = encode_one("hello");
    ASSERT_GT(block.size(), 56u);
    EXPECT_EQ(block.substr(0, 12), "1.0        \n");
    size_t payload = block.size() - 56;
    EXPECT_EQ(block.substr(12, 16), padded(std::to_string(payload), 15));
    EXPECT_EQ(block.substr(28, 16), padded("5", 15));
    EXPECT_EQ(block.substr(44, 12), padded("907060870", 11));
    EXPECT_EQ(static_cast<uint8_t>(block.back()), 0);
    Decoded d = decode(block);
    ASSERT_EQ(d.rc, 1) << d.error;
    ASSERT_EQ(d.blocks.size(), 1u);
    EXPECT_EQ(d.blocks[0], "hello");
    EXPECT_EQ(d.finish, 1);
}

// The width includes the line feed: 1234567 in 5 bytes keeps its first four digits. Width 0 writes
// nothing, which the x put there beforehand shows.
TEST(DataCoder, HeaderNumbersAreCutAndPadded) {
    char f[8];
    memset(f, 'x', sizeof f);
    data_header_number(f, 1234567, 5);
    EXPECT_EQ(std::string(f, 5), "1234\n");
    data_header_number(f, 7, 4);
    EXPECT_EQ(std::string(f, 4), "7  \n");
    memset(f, 'x', sizeof f);
    data_header_number(f, 7, 0);
    EXPECT_EQ(f[0], 'x');
}

// Input and output go through temporary files, so binary data never passes through the shell's
// command line. mkstemp creates the output file too; the shell then writes to it by name.
std::string run_python(const std::string &args, const Bytes &input) {
    char in_path[] = "/tmp/tarvik-codec-in-XXXXXX";
    char out_path[] = "/tmp/tarvik-codec-out-XXXXXX";
    int in_fd = mkstemp(in_path);
    int out_fd = mkstemp(out_path);
    EXPECT_GE(in_fd, 0);
    EXPECT_GE(out_fd, 0);
    close(out_fd);
    EXPECT_EQ(write(in_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in_fd);
    std::string cmd = std::string("python3 '") + TARVIK_TEST_DATA_DIR + "/updates/data/block_codec.py' " + args +
                      " < " + in_path + " > " + out_path;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out_path, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(in_path);
    unlink(out_path);
    return out;
}

// The same text on each run, from a generator that relies on uint32_t wrapping around. It mixes in
// the bytes 01 and ff, and the cut to n may end it in the middle of a line.
Bytes sample_text(size_t n) {
    Bytes s;
    uint32_t x = 12345;
    while (s.size() < n) {
        x = x * 1103515245 + 12345;
        s += "line " + std::to_string(x % 977) + ((x >> 16) % 3 ? " spam\n" : " \x01\xff\n");
    }
    s.resize(n);
    return s;
}

TEST(DataCoder, InteroperatesWithAnIndependentImplementation) {
    Bytes plain = sample_text(150000);
    // Ours to theirs.
    data_coder *c = nullptr;
    ASSERT_EQ(data_encoder_new(&c, kKey.bytes, 50000), 1);
    ASSERT_EQ(data_coder_put(c, u8(plain), plain.size()), 1);
    Bytes file;
    char error[256] = "";
    for (;;) {
        uint8_t *out = nullptr;
        size_t n = 0;
        ASSERT_EQ(data_encoder_next(c, &out, &n, error, sizeof error), 1) << error;
        if (!out) break;
        file.append(reinterpret_cast<char *>(out), n);
    }
    uint8_t *out = nullptr;
    size_t n = 0;
    ASSERT_EQ(data_encoder_finish(c, &out, &n, error, sizeof error), 1);
    // With 50000 left after two blocks, the last piece is within the encoder's window and comes
    // from data_encoder_next, so finish may have nothing to give.
    if (out) file.append(reinterpret_cast<char *>(out), n);
    data_coder_free(c);
    EXPECT_EQ(run_python("decode " + kKey.hex(), file), plain);
    // Theirs to ours.
    Bytes theirs = run_python("encode " + kKey.hex() + " 40000", plain);
    Decoded d = decode(theirs, 2048);
    ASSERT_EQ(d.rc, 1) << d.error;
    // 150000 bytes in pieces of 40000 are three full blocks and one of 30000.
    EXPECT_EQ(d.blocks.size(), 4u);
    Bytes joined;
    for (const Bytes &b : d.blocks) joined += b;
    EXPECT_EQ(joined, plain);
    EXPECT_EQ(d.finish, 1);
}

// A block of our own making from a raw payload, with a header that claims the given lengths.
Bytes raw_block(const Bytes &payload, uint32_t plain_length, uint32_t crc) {
    // The payload length is the true one, so that the block gets past the header; only the
    // plaintext length and the CRC are the caller's claims.
    Bytes h = padded("1.0", 11) + padded(std::to_string(payload.size()), 15) +
              padded(std::to_string(plain_length), 15) + padded(std::to_string(crc), 11);
    return h + payload;
}

struct BadCase {
    const char *name;
    Bytes block;
    const char *error;
};

// Most cases change one thing in a good block, so that the expected error can have no other cause.
// The error texts are prefixes, as the test compares only the start.
std::vector<BadCase> bad_cases() {
    const Bytes good = encode_one("hello");
    std::vector<BadCase> cases;
    Bytes b = good;
    // The second header line ends at byte 12 + 15 = 27; its line feed moves to 26 while the total
    // length stays the same.
    b[27] = ' ';
    b[26] = '\n';
    cases.push_back({"second line feed one byte off", b, "Invalid block headers"});
    b = good;
    b[0] = '2';
    cases.push_back({"version 2.0", b, "Unknown file version 2.0"});
    b = good;
    set_field(b, 12, 15, "");
    cases.push_back({"length without digits", b, "Failed to parse block headers"});
    b = good;
    set_field(b, 44, 11, std::to_string(907060871));
    cases.push_back({"changed CRC", b, "Checksum doesn't match"});
    // 0 and 16 are too short for one 16-byte cipher block and the final zero. 67108865 is one
    // above 64 MiB, and 4294967296 would become 0 if it were cut to 32 bits.
    for (const char *length : {"0", "16", "67108865", "4294967295", "4294967296"}) {
        b = good;
        set_field(b, 12, 15, length);
        cases.push_back({"payload length", b, "Failed to parse block headers"});
    }
    b = good;
    set_field(b, 28, 15, "67108865");
    cases.push_back({"plaintext length above the cap", b, "Failed to parse block headers"});
    b = good;
    b.back() = 'x';
    cases.push_back({"last byte not zero", b, "Invalid block payload"});
    // A zero inside the ciphertext has to be doubled; this one is followed by an A.
    cases.push_back({"lone zero", raw_block(Bytes(7, 'A') + Bytes(1, '\0') + Bytes(8, 'A') + Bytes(1, '\0'), 5, 0),
                     "Invalid block payload"});
    // The second zero is the block's final byte and cannot also serve as the twin of the first.
    cases.push_back({"zero twin is the final byte", raw_block(Bytes(16, 'A') + Bytes(2, '\0'), 5, 0),
                     "Invalid block payload"});
    cases.push_back({"ciphertext not a multiple of 16", raw_block(Bytes(17, 'A') + Bytes(1, '\0'), 5, 0),
                     "Invalid block payload"});
    b = good;
    set_field(b, 28, 15, "6");
    cases.push_back({"plaintext length larger than inflated", b, "Plaintext length doesn't match"});
    b = good;
    // The text inflates to 5 bytes and the header announces 4, so inflating runs out of room: -5
    // is zlib's Z_BUF_ERROR.
    set_field(b, 28, 15, "4");
    cases.push_back({"plaintext length smaller than inflated", b, "error uncompressing input: -5"});
    // 32 bytes without a zero are well-formed as a payload, so the refusal comes only from the end
    // of the decryption.
    cases.push_back({"ciphertext that does not decrypt", raw_block(Bytes(32, 'A') + Bytes(1, '\0'), 5, 0),
                     "error finalizing decryption: "});
    return cases;
}

TEST(DataCoder, MalformedBlocksAreRefusedWithTheirText) {
    for (const BadCase &c : bad_cases()) {
        Decoded d = decode(c.block);
        EXPECT_EQ(d.rc, 0) << c.name;
        EXPECT_EQ(d.error.rfind(c.error, 0), 0u) << c.name << ": " << d.error;
        EXPECT_TRUE(d.blocks.empty()) << c.name;
    }
}

TEST(DataCoder, HugeHeaderLengthsAreRefusedBeforeTheirPayloadArrives) {
    // Only the header is buffered: a length above the cap is refused at once instead of
    // waiting for (or allocating) what it announces.
    Bytes header = encode_one("hello").substr(0, 56);
    set_field(header, 12, 15, "4000000000");
    Decoded d = decode(header);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.error, "Failed to parse block headers");
    header = encode_one("hello").substr(0, 56);
    set_field(header, 28, 15, "4000000000");
    d = decode(header);
    EXPECT_EQ(d.error, "Failed to parse block headers");
}

// Missing input is no error to data_decoder_next, which keeps waiting for more; only
// data_decoder_finish can tell that none will come. The cut at 30 falls inside the header.
TEST(DataCoder, InputCutInsideABlockIsTruncated) {
    Bytes block = encode_one("hello");
    Decoded d = decode(block.substr(0, block.size() - 1));
    EXPECT_EQ(d.rc, 1);
    EXPECT_TRUE(d.blocks.empty());
    EXPECT_EQ(d.finish, 0);
    EXPECT_EQ(d.error, "Input data was truncated");
    d = decode(block.substr(0, 30));
    EXPECT_EQ(d.finish, 0);
}

// The last 1048576 bytes are exactly one block size, which is enough for data_encoder_next to emit
// them without waiting for finish.
TEST(DataCoder, ThreeMebibytesGiveThreeBlocksAndNothingAtFinish) {
    Bytes plain = sample_text(3u << 20);
    data_coder *c = nullptr;
    ASSERT_EQ(data_encoder_new(&c, kKey.bytes, 1048576), 1);
    ASSERT_EQ(data_coder_put(c, u8(plain), plain.size()), 1);
    char error[256] = "";
    Bytes file;
    for (int i = 0; i < 3; ++i) {
        uint8_t *out = nullptr;
        size_t n = 0;
        ASSERT_EQ(data_encoder_next(c, &out, &n, error, sizeof error), 1) << error;
        ASSERT_NE(out, nullptr) << i;
        Bytes block(reinterpret_cast<char *>(out), n);
        EXPECT_EQ(field(block, 28, 16), padded("1048576", 15)) << i;
        file += block;
    }
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    size_t n = 1;
    EXPECT_EQ(data_encoder_next(c, &out, &n, error, sizeof error), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(data_encoder_finish(c, &out, &n, error, sizeof error), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0u);
    data_coder_free(c);
    Decoded d = decode(file, 2048);
    ASSERT_EQ(d.rc, 1) << d.error;
    ASSERT_EQ(d.blocks.size(), 3u);
    EXPECT_EQ(d.blocks[0] + d.blocks[1] + d.blocks[2], plain);
}

// For block size 5000 the window is 4000 to 6000 buffered bytes: below it nothing comes out,
// within it everything, above it exactly 5000. The 2000 left of the last 7000 are below it, so
// only finish emits them. The smallest block size accepted is 1000.
TEST(DataCoder, EncoderEmitsOnlyWithinItsWindow) {
    data_coder *c = nullptr;
    EXPECT_EQ(data_encoder_new(&c, kKey.bytes, 999), 0);
    EXPECT_EQ(c, nullptr);
    ASSERT_EQ(data_encoder_new(&c, kKey.bytes, 5000), 1);
    Bytes plain = sample_text(13000);
    char error[256] = "";
    uint8_t *out = nullptr;
    size_t n = 0;
    ASSERT_EQ(data_coder_put(c, u8(plain), 3999), 1);
    ASSERT_EQ(data_encoder_next(c, &out, &n, error, sizeof error), 1);
    EXPECT_EQ(out, nullptr);  // below block size - 1000
    ASSERT_EQ(data_coder_put(c, u8(plain) + 3999, 2001), 1);
    ASSERT_EQ(data_encoder_next(c, &out, &n, error, sizeof error), 1);
    ASSERT_NE(out, nullptr);  // 6000 is not above 6000: all of it
    EXPECT_EQ(field(Bytes(reinterpret_cast<char *>(out), n), 28, 16), padded("6000", 15));
    ASSERT_EQ(data_coder_put(c, u8(plain) + 6000, 7000), 1);
    ASSERT_EQ(data_encoder_next(c, &out, &n, error, sizeof error), 1);
    ASSERT_NE(out, nullptr);  // 7000 is above 6000: one block size
    EXPECT_EQ(field(Bytes(reinterpret_cast<char *>(out), n), 28, 16), padded("5000", 15));
    ASSERT_EQ(data_encoder_next(c, &out, &n, error, sizeof error), 1);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(data_encoder_finish(c, &out, &n, error, sizeof error), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(field(Bytes(reinterpret_cast<char *>(out), n), 28, 16), padded("2000", 15));
    data_coder_free(c);
    // A decoder cannot encode.
    ASSERT_EQ(data_decoder_new(&c, kKey.bytes), 1);
    EXPECT_EQ(data_encoder_next(c, &out, &n, error, sizeof error), 0);
    EXPECT_STREQ(error, "The encoder is not initialized for encoding");
    data_coder_free(c);
}

TEST(DataCoder, CiphertextEndingInZeroIsDoubledBeforeTheFinalZero) {
    // Find a plaintext whose ciphertext ends in a zero byte (about one in 256).
    for (int i = 0; i < 20000; ++i) {
        Bytes plain = "plain " + std::to_string(i);
        Bytes block = encode_one(plain);
        size_t len = block.size();
        // The very last byte is zero in every block, so the ciphertext's own last byte is the one
        // before it.
        if (block[len - 2] != '\0') continue;
        // Escaped: the ciphertext's last zero doubled, then the final zero.
        ASSERT_EQ(block[len - 3], '\0');
        size_t zeros = 0;
        for (size_t j = 56; j < len - 1; ++j) zeros += block[j] == '\0';
        EXPECT_EQ(zeros % 2, 0u);
        // 57 is the header and the final zero, and half of the zeros are added twins. A 16-byte
        // ciphertext whose only zero is its last byte makes a block of 56 + 17 + 1 = 74 bytes, and
        // 74 - 57 - 1 = 16.
        EXPECT_EQ((len - 57 - zeros / 2) % 16, 0u);
        Decoded d = decode(block);
        ASSERT_EQ(d.rc, 1) << d.error;
        ASSERT_EQ(d.blocks.size(), 1u);
        EXPECT_EQ(d.blocks[0], plain);
        return;
    }
    FAIL() << "no ciphertext ending in a zero byte found";
}

// The blocks are simply joined into a file, with an empty one among them that must not get lost.
// One byte at a time puts a piece boundary at each place in the header and payload.
TEST(DataCoder, ByteByBytePiecesGiveTheSameBlocks) {
    Bytes file;
    std::vector<Bytes> plains{"first block", sample_text(5000), "", "x"};
    for (const Bytes &p : plains) file += encode_one(p, 2);
    Decoded whole = decode(file);
    Decoded bytes = decode(file, 1);
    ASSERT_EQ(whole.rc, 1) << whole.error;
    ASSERT_EQ(bytes.rc, 1) << bytes.error;
    EXPECT_EQ(whole.blocks, plains);
    EXPECT_EQ(bytes.blocks, plains);
    EXPECT_EQ(bytes.finish, 1);
    // The plaintext comes only with the block's last byte.
    Bytes one = encode_one("only at the end");
    Decoded cut = decode(one.substr(0, one.size() - 1), 1);
    EXPECT_TRUE(cut.blocks.empty());
}

// An encoder given no input produces no block at all, not a block with empty plaintext, and a
// decoder takes zero bytes as a complete file.
TEST(DataCoder, EmptyInputIsAnEmptyFile) {
    data_coder *c = nullptr;
    ASSERT_EQ(data_encoder_new(&c, kKey.bytes, 1000), 1);
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    size_t n = 1;
    char error[64] = "";
    EXPECT_EQ(data_encoder_finish(c, &out, &n, error, sizeof error), 1);
    EXPECT_EQ(out, nullptr);
    data_coder_free(c);
    Decoded d = decode("");
    EXPECT_EQ(d.rc, 1);
    EXPECT_EQ(d.finish, 1);
    EXPECT_EQ(data_coder_free(nullptr), 1);
}

}  // namespace
