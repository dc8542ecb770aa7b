// Retry-After: the header callback's parsing (any case of the name) and the pass's one delay.
#include <gtest/gtest.h>

#include <string>

#include "updates/hs_loader.h"

namespace {

// Checks the two steps that turn a Retry-After header into a wait: reading the seconds from a raw
// header line, and storing one bounded delay in the loader. parse() passes a writable copy,
// requires the full length back whether or not the line matched, and seeds the result so that an
// ignored line shows as the seed.
uint32_t parse(const std::string &line, uint32_t start = 0) {
    uint32_t seconds = start;
    std::string copy = line;
    EXPECT_EQ(hs_loader_header_cb(copy.data(), 1, copy.size(), &seconds), copy.size());
    return seconds;
}

TEST(HsLoaderRetry, HeaderLines) {
    struct Case {
        const char *line;
        uint32_t expected;
    };
    const Case cases[] = {
        {"Retry-After: 120\r\n", 120},
        {"retry-after: 120\r\n", 120},
        {"RETRY-AFTER:7\r\n", 7},
        {"Retry-After: 0\r\n", 0},
        {"Retry-After: 4294967295\r\n", 4294967295u},
        {"Retry-After: 4294967296\r\n", 5},  // overflow: unchanged
        {"Retry-After: Wed, 21 Oct 2037 07:28:00 GMT\r\n", 5},
        {"Retry-After:\r\n", 5},
        {"X-Retry-After: 9\r\n", 5},
        {"Content-Type: text/plain\r\n", 5},
        {"HTTP/1.1 503 Service Unavailable\r\n", 5},
    };
    // No accepted row yields 5, so an expected 5 means the callback left the value alone, while
    // the 0 row shows that a parsed zero is stored.
    for (const Case &c : cases) EXPECT_EQ(parse(c.line, 5), c.expected) << c.line;
    // A line cut right after the digits (no terminator) still parses.
    EXPECT_EQ(parse("retry-after: 42"), 42u);
}

TEST(HsLoaderRetry, FirstDelayOfThePassKeptAndBounded) {
    struct Case {
        uint32_t given;
        uint32_t kept;
    };
    // 3600 is the largest delay kept; 0, 3601 and 4000 are replaced by 300.
    const Case cases[] = {{120, 120}, {1, 1}, {3600, 3600}, {0, 300}, {3601, 300}, {4000, 300}};
    for (const Case &c : cases) {
        hs_loader loader{};
        hs_loader_set_retry_after(&loader, c.given);
        EXPECT_EQ(loader.retry_after, c.kept) << c.given;
        EXPECT_EQ(loader.retry_after_seen, 1);
        // 77 is within bounds, so it is refused only because a delay was already seen.
        hs_loader_set_retry_after(&loader, 77);
        EXPECT_EQ(loader.retry_after, c.kept) << "only the first delay of a pass counts";
    }
    // A null loader must be tolerated.
    hs_loader_set_retry_after(nullptr, 10);
}

}  // namespace
