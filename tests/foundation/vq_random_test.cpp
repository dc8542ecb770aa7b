/*
 * Checks a 48-bit linear congruential generator whose state is three 16-bit words, lowest word
 * first. Each draw advances the state and turns it into a 31-bit integer or a double below 1. The
 * results are compared with one hand-worked step and with the C library, and the seeding is
 * checked word by word.
 */
#include "foundation/vq_random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

uint64_t state_value(const uint16_t s[3]) {
    return static_cast<uint64_t>(s[0]) | static_cast<uint64_t>(s[1]) << 16 |
           static_cast<uint64_t>(s[2]) << 32;
}

TEST(VqRand48, OneStepFromAKnownState) {
    uint16_t s[3] = {0x330E, 0x1234, 0xABCD};
    int32_t r = vq_rand48_u31(s);
    EXPECT_EQ(s[0], 0x5101);
    EXPECT_EQ(s[1], 0xDB00);
    EXPECT_EQ(s[2], 0x7056);
    // The integer is the top 31 of the 48 bits, hence the shift by 17: 0x7056DB005101 gives
    // 0x382B6D80.
    EXPECT_EQ(static_cast<uint64_t>(r), 0x7056DB005101ULL >> 17);

    uint16_t d[3] = {0x330E, 0x1234, 0xABCD};
    // The divisor is 2^48. A double holds 53 bits exactly, so comparing for equality is sound
    // here.
    EXPECT_EQ(vq_rand48_double(d), static_cast<double>(0x7056DB005101ULL) / 281474976710656.0);
    EXPECT_EQ(state_value(d), 0x7056DB005101ULL);
}

// glibc's erand48 and nrand48 run the same generator on the same state layout.
TEST(VqRand48, MatchesTheCLibraryGenerator) {
    const uint16_t seeds[][3] = {{0, 0, 0}, {0xFFFF, 0xFFFF, 0xFFFF}, {0x330E, 0x1234, 0xABCD}, {1, 2, 3}};
    for (const auto &seed : seeds) {
        uint16_t ours[3] = {seed[0], seed[1], seed[2]};
        unsigned short theirs[3] = {seed[0], seed[1], seed[2]};
        for (int i = 0; i < 2000; i++) {
            // Alternating the two calls shows that both advance the shared state in the same way.
            if (i % 2) {
                ASSERT_EQ(vq_rand48_double(ours), erand48(theirs)) << i;
            } else {
                ASSERT_EQ(vq_rand48_u31(ours), nrand48(theirs)) << i;
            }
            ASSERT_EQ(ours[0], theirs[0]);
            ASSERT_EQ(ours[1], theirs[1]);
            ASSERT_EQ(ours[2], theirs[2]);
        }
    }
}

TEST(VqRand48, RangeOfResults) {
    uint16_t s[3] = {0xFFFF, 0xFFFF, 0xFFFF};
    for (int i = 0; i < 10000; i++) {
        double d = vq_rand48_double(s);
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
        int32_t u = vq_rand48_u31(s);
        ASSERT_GE(u, 0);
    }
    // The state whose successor is 0 gives exactly 0.0: X = -0xB / 0x5DEECE66D mod 2^48.
    uint64_t inverse = 0xDFE05BCB1365ULL;  // 0x5DEECE66D * inverse = 1 mod 2^48
    ASSERT_EQ((0x5DEECE66DULL * inverse) & 0xFFFFFFFFFFFFULL, 1u);
    uint64_t x = ((0x1000000000000ULL - 0xB) * inverse) & 0xFFFFFFFFFFFFULL;
    uint16_t z[3] = {static_cast<uint16_t>(x), static_cast<uint16_t>(x >> 16),
                     static_cast<uint16_t>(x >> 32)};
    EXPECT_EQ(vq_rand48_double(z), 0.0);
}

TEST(VqRand48, SeedTakesTimeBitsAndThePid) {
    uint16_t s[3] = {9, 9, 9};
    vq_rand48_seed(s, 0x12345678, 0xABCDEF01u);
    EXPECT_EQ(s[0], 0x1234);
    EXPECT_EQ(s[1], 0x5678);
    EXPECT_EQ(s[2], 0xEF01);
    // The time's bits from 32 up, 0x7FFF here, are dropped.
    vq_rand48_seed(s, 0x7FFF00010002LL, 7);
    EXPECT_EQ(s[0], 0x0001);  // bits 16 to 31 only
    EXPECT_EQ(s[1], 0x0002);
    EXPECT_EQ(s[2], 7);
}

}  // namespace
