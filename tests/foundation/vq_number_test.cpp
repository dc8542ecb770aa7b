/*
 * Checks the parsing of text into signed and unsigned 32-bit integers. Tables fix the exact return
 * code, stored value and errno for chosen texts and bases, and a second pass compares the
 * functions with strtoll and strtoull after narrowing those results to 32 bits. The rules that
 * emerge are that parsing stops at the first unsuitable character, that failure stores 0 and sets
 * errno, and that success leaves errno alone.
 */
#include "foundation/vq_number.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// The err field is compared only when rc is not 0, so successful rows simply carry 0 there.
struct I32Case {
    const char *text;
    int base;
    int rc;
    int32_t value;
    int err;  // errno after a failure
};

TEST(VqStrtoi32, Table) {
    // Base 0 takes the base from the prefix: "0x1F" is 31, "017" is octal 15 and plain digits are
    // decimal. In base 36 a z counts 35, so "zz" is 35 * 36 + 35 = 1295. A lone "0x" still
    // succeeds, because its 0 is a complete number.
    const I32Case cases[] = {
        {"2147483647", 10, 0, INT32_MAX, 0},
        {"2147483648", 10, -1, 0, ERANGE},
        {"-2147483648", 10, 0, INT32_MIN, 0},
        {"-2147483649", 10, -1, 0, ERANGE},
        {"12abc", 10, 0, 12, 0},
        {"abc", 10, -1, 0, EINVAL},
        {"", 10, -1, 0, EINVAL},
        {"   ", 10, -1, 0, EINVAL},
        {"-", 10, -1, 0, EINVAL},
        {"+", 10, -1, 0, EINVAL},
        {" \t\n\v\f\r+42", 10, 0, 42, 0},
        {"0x1F", 0, 0, 31, 0},
        {"0X1f", 16, 0, 31, 0},
        {"1f", 16, 0, 31, 0},
        {"0x", 0, 0, 0, 0},    // "0" then text
        {"0xg", 16, 0, 0, 0},  // "0" then text
        {"017", 0, 0, 15, 0},
        {"019", 0, 0, 1, 0},  // octal stops at 9
        {"017", 10, 0, 17, 0},
        {"-0x80000000", 0, 0, INT32_MIN, 0},
        {"0x80000000", 0, -1, 0, ERANGE},
        {"zz", 36, 0, 35 * 36 + 35, 0},
        {"ZZ", 36, 0, 35 * 36 + 35, 0},
        {"101", 2, 0, 5, 0},
        {"2", 2, -1, 0, EINVAL},
        {"99999999999999999999999", 10, -1, 0, ERANGE},  // overflows 64 bits
        {"-99999999999999999999999", 10, -1, 0, ERANGE},
        {"9223372036854775808", 10, -1, 0, ERANGE},
        {"12", 1, -1, 0, EINVAL},
        {"12", 37, -1, 0, EINVAL},
        {"12", -5, -1, 0, EINVAL},
        {"\x80"
         "1",
         10, -1, 0, EINVAL},  // high bytes are not space
        {"- 1", 10, -1, 0, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Neither 777 nor 1234 is an expected result, so a function that forgets to store a value,
        // or touches errno on success, is caught.
        int32_t out = 777;
        errno = 1234;
        int rc = vq_strtoi32(c.text, c.base, &out);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, c.value);
        EXPECT_EQ(errno, rc == 0 ? 1234 : c.err);
    }
}

struct U32Case {
    const char *text;
    int base;
    int rc;
    uint32_t value;
    int err;
};

TEST(VqStrtou32, Table) {
    // A minus sign is accepted only where the result is still in range: "-0" gives 0, while "-1"
    // is a range error and does not wrap to a large value.
    const U32Case cases[] = {
        {"4294967295", 10, 0, UINT32_MAX, 0},
        {"4294967296", 10, -1, 0, ERANGE},
        {"0xFFFFFFFF", 0, 0, UINT32_MAX, 0},
        {"-0", 10, 0, 0, 0},
        {"-1", 10, -1, 0, ERANGE},
        {"-4294967295", 10, -1, 0, ERANGE},
        {"+7", 10, 0, 7, 0},
        {"18446744073709551615", 10, -1, 0, ERANGE},
        {"18446744073709551616", 10, -1, 0, ERANGE},
        {"abc", 10, -1, 0, EINVAL},
        {"12abc", 10, 0, 12, 0},
        {"0777", 0, 0, 511, 0},
        {"", 0, -1, 0, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t out = 777;
        errno = 1234;
        int rc = vq_strtou32(c.text, c.base, &out);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, c.value);
        EXPECT_EQ(errno, rc == 0 ? 1234 : c.err);
    }
}

// The C library's reading of the same texts is the oracle for value and range.
TEST(VqNumber, AgreesWithTheCLibrary) {
    const char *texts[] = {"0",          "1",           "-1",          "  +123xyz",
                           "0x7fffffff", "-0x7FFFFFFF", "0777",        "08",
                           "0x",         "1e5",         "4294967295",  "-2147483648",
                           "2147483647", "-2147483649", "0xffffffff1", "000000000000000000000042"};
    // The same text can differ by base: "1e5" is 1 in base 10, 485 in base 16 and 1805 in base 36.
    const int bases[] = {0, 8, 10, 16, 36};
    for (const char *t : texts) {
        for (int base : bases) {
            SCOPED_TRACE(::testing::Message() << t << " base " << base);
            // The C functions set errno on overflow but do not clear it on success, so an old
            // value would spoil the check.
            errno = 0;
            char *end = nullptr;
            long long ll = strtoll(t, &end, base);
            // An end pointer still at the start means that no digits were found. The two limits
            // then narrow the 64-bit result to 32 bits.
            bool ll_ok = end != t && errno == 0 && ll >= INT32_MIN && ll <= INT32_MAX;
            int32_t i = 0;
            EXPECT_EQ(vq_strtoi32(t, base, &i) == 0, ll_ok);
            if (ll_ok) {
                EXPECT_EQ(i, ll);
            }
            errno = 0;
            unsigned long long ull = strtoull(t, &end, base);
            // For "-1" strtoull returns the wrapped maximum without an error, and the upper limit
            // turns that into the expected refusal.
            bool ull_ok = end != t && errno == 0 && ull <= UINT32_MAX;
            uint32_t u = 0;
            EXPECT_EQ(vq_strtou32(t, base, &u) == 0, ull_ok);
            if (ull_ok) {
                EXPECT_EQ(u, ull);
            }
        }
    }
}

TEST(VqNumber, NullArguments) {
    // Starts at 5 to show that a null text still stores 0 in the output.
    int32_t i = 5;
    errno = 0;
    EXPECT_EQ(vq_strtoi32(nullptr, 10, &i), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(i, 0);
    errno = 0;
    // Valid text does not help without somewhere to store the result: the call fails with EINVAL.
    EXPECT_EQ(vq_strtoi32("1", 10, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    uint32_t u = 5;
    errno = 0;
    EXPECT_EQ(vq_strtou32(nullptr, 10, &u), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(u, 0u);
    errno = 0;
    EXPECT_EQ(vq_strtou32("1", 10, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
