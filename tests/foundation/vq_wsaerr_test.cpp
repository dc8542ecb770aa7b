/*
 * Pins down the text vq_wsa_strerror gives for Winsock error codes: exact strings for sampled
 * codes, one shared fallback for the rest, and a count over the range that notices a lone entry
 * added or lost.
 */
#include "foundation/vq_wsaerr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WsaError, KnownCodes) {
    struct Case {
        int32_t code;
        const char *text;
    };
    const Case cases[] = {
        {0, "No error"},
        {10004, "Interrupted system call"},
        {10035, "Operation would block"},
        {10049, "Can't assign requested address"},
        {10059, "Too many references, can't splice"},
        {10061, "Connection refused"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network subsystem is unavailable"},
        {10107, "System call failure"},
        {11001, "Host not found"},
        {11004, "Valid name, no data record of requested type"},
    };
    for (const Case &c : cases) EXPECT_STREQ(vq_wsa_strerror(c.code), c.text) << c.code;
}

TEST(WsaError, UnknownCodes) {
    // Mostly neighbours of known codes, such as 10003 and 10005 around 10004, so an off-by-one in
    // a range shows up.
    for (int32_t code :
         {12345, -1, 1, 10003, 10005, 10072, 10090, 10108, 11000, 11005, INT32_MIN, INT32_MAX}) {
        EXPECT_STREQ(vq_wsa_strerror(code), "Unknown Error") << code;
    }
}

TEST(WsaError, FiftyThreeCodesBetweenZeroAndEleventhousandFive) {
    int known = 0;
    // Code 0 counts towards the total too, as its text is "No error".
    for (int32_t code = 0; code <= 11005; ++code)
        known += std::string(vq_wsa_strerror(code)) != "Unknown Error";
    EXPECT_EQ(known, 53);
}

}  // namespace
