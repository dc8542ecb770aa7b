// The state table of the download and transfer machines: names and the three predicates.
#include "updates/download_state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fatal implies wait and wait implies final in the table below, while SIGNALED and SUCCESS are
// final without being waits. INVALID_SESSION_WAIT and SLEEP_WAIT are waits that are not fatal.
TEST(DownloadState, TableOfNamesAndPredicates) {
    struct Row {
        int state;
        const char *name;
        bool final, wait, fatal;
    };
    // A row carries its own state, so the order of the rows does not matter to the loop.
    const Row rows[] = {
        {DOWNLOAD_START, "START", false, false, false},
        {DOWNLOAD_SIGNALED, "SIGNALED", true, false, false},
        {DOWNLOAD_SUCCESS, "SUCCESS", true, false, false},
        {DOWNLOAD_SLEEP_WAIT, "SLEEP_WAIT", true, true, false},
        {DOWNLOAD_INTERNAL_ERROR_WAIT, "INTERNAL_ERROR_WAIT", true, true, true},
        {DOWNLOAD_INVALID_SESSION_WAIT, "INVALID_SESSION_WAIT", true, true, false},
        {DOWNLOAD_NETWORK_TIMEOUT, "NETWORK_TIMEOUT", true, true, true},
        {DOWNLOAD_OTHER_ERROR, "OTHER_ERROR", true, true, true},
        {DOWNLOAD_CHECKSUM_INIT, "CHECKSUM_INIT", false, false, false},
        {DOWNLOAD_CHECKSUM_GET, "CHECKSUM_GET", false, false, false},
        {DOWNLOAD_CHECKSUM_FILE_ERROR, "CHECKSUM_FILE_ERROR", true, true, true},
        {DOWNLOAD_CHECKSUM_DECODE, "CHECKSUM_DECODE", false, false, false},
        {DOWNLOAD_CHECKSUM_PARSE, "CHECKSUM_PARSE", false, false, false},
        {DOWNLOAD_MU_INIT, "MU_INIT", false, false, false},
        {DOWNLOAD_MU_GET, "MU_GET", false, false, false},
        {DOWNLOAD_MU_CHECK_INTEGRITY, "MU_CHECK_INTEGRITY", false, false, false},
        {DOWNLOAD_MU_READY, "MU_READY", false, false, false},
        {DOWNLOAD_MU_DISCARD, "MU_DISCARD", true, true, true},
        {DOWNLOAD_TRANSFER, "TRANSFER", false, false, false},
        {DOWNLOAD_LOAD_FROM_CACHE, "LOAD_FROM_CACHE", false, false, false},
        {DOWNLOAD_LOAD_FROM_CACHE_ERROR, "LOAD_FROM_CACHE_ERROR", true, true, true},
    };
    // A state added to the enum without a row here stops the test before the loop. With the 21
    // rows above, DOWNLOAD_STATE_COUNT has to be 21.
    ASSERT_EQ(sizeof rows / sizeof rows[0], static_cast<size_t>(DOWNLOAD_STATE_COUNT));
    for (const Row &r : rows) {
        // This check has no message of its own, but a wrong name shows both strings, which is
        // enough to find the row.
        EXPECT_STREQ(download_state_name(r.state), r.name);
        EXPECT_EQ(state_is_final(r.state), r.final) << r.name;
        EXPECT_EQ(state_is_wait(r.state), r.wait) << r.name;
        EXPECT_EQ(state_is_fatal(r.state), r.fatal) << r.name;
    }
    // The values lie just below the table, one past its last state (21) and far beyond it. An
    // unknown number is not final, so a loop that steps until a final state needs a bound of its
    // own.
    for (int outside : {-1, static_cast<int>(DOWNLOAD_STATE_COUNT), 1000}) {
        EXPECT_STREQ(download_state_name(outside), "UNKNOWN");
        EXPECT_FALSE(state_is_final(outside));
        EXPECT_FALSE(state_is_wait(outside));
        EXPECT_FALSE(state_is_fatal(outside));
    }
}

}  // namespace
