/*
 * Compresses generated text and restores it through the zng wrappers, then checks how they report
 * a short buffer, damaged data and a null length, and compares CRC-32 results with known values.
 */
#include "foundation/vq_zng.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

TEST(Zng, RoundTripAndBufferErrors) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + " of repetitive text\n";
    const auto *src = reinterpret_cast<const uint8_t *>(text.data());

    std::vector<uint8_t> packed(zng_compressBound(text.size()));
    // Holds the capacity going in and the bytes written coming out, so later calls pass
    // packed_len, not packed.size().
    size_t packed_len = packed.size();
    ASSERT_EQ(zng_compress2(packed.data(), &packed_len, src, text.size(), 9), Z_OK);
    EXPECT_LT(packed_len, text.size());

    std::vector<uint8_t> out(text.size());
    size_t out_len = out.size();
    ASSERT_EQ(zng_uncompress(out.data(), &out_len, packed.data(), packed_len), Z_OK);
    ASSERT_EQ(out_len, text.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), text);

    // Half the needed room must give Z_BUF_ERROR; this has to run while the stream is still
    // intact.
    size_t small = text.size() / 2;
    EXPECT_EQ(zng_uncompress(out.data(), &small, packed.data(), packed_len), Z_BUF_ERROR);

    // XOR with a nonzero value is certain to change the byte.
    packed[packed_len / 2] ^= 0x55;
    out_len = out.size();
    EXPECT_NE(zng_uncompress(out.data(), &out_len, packed.data(), packed_len), Z_OK);
    EXPECT_EQ(zng_compress2(packed.data(), nullptr, src, text.size(), 9), Z_BUF_ERROR);
}

TEST(Zng, Crc32KnownValues) {
    const auto *digits = reinterpret_cast<const uint8_t *>("123456789");
    EXPECT_EQ(zng_crc32(0, digits, 9), 0xCBF43926u);
    // Chained over two halves gives the same as one call.
    EXPECT_EQ(zng_crc32(zng_crc32(0, digits, 4), digits + 4, 5), 0xCBF43926u);
    EXPECT_EQ(zng_crc32(0, nullptr, 0), 0u);
}
