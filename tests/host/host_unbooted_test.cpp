// Before any boot call: interface version 10, empty copies, log lines only through a callback.
// Its own program, so that nothing has booted yet.
#include <gtest/gtest.h>

#include "host/host_boot.h"
#include "host/host_log.h"
#include "tests/host/fake_host.h"

namespace {

template <typename Table>
bool all_empty(const Table *t) {
    for (void *slot : fake_host::raw_slots(*t))
        if (slot) return false;
    return true;
}

TEST(HostUnbooted, NoTableUntilTheFirstBoot) {
    EXPECT_EQ(host_interface_version(), HOST_INTERFACE_NONE);
    EXPECT_EQ(HOST_INTERFACE_NONE, 10u);
    EXPECT_TRUE(all_empty(host_sdi_v11()));
    EXPECT_TRUE(all_empty(host_sdi_v13()));
    EXPECT_TRUE(all_empty(host_sdi_v14()));
    EXPECT_EQ(host_log_callback(), nullptr);
    EXPECT_EQ(host_log_slot(), nullptr);

    // No host service: the line is dropped, whatever its level.
    for (int level = HOST_LOG_EMERG; level <= HOST_LOG_DEBUG; ++level)
        log_message(level, "INIT", 1, "level %d", level);
    EXPECT_TRUE(fake_host::lines().empty());

    // A callback installed before any boot already receives lines.
    TARVIK_BOOT_LOGCB_WCODE(fake_host::log_callback);
    log_message(HOST_LOG_DEBUG, "INIT", HOST_LOG_CODE_DEBUG, "early %s", "line");
    auto lines = fake_host::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].route, 0);
    EXPECT_EQ(lines[0].level, HOST_LOG_DEBUG);
    EXPECT_EQ(lines[0].code, 2001);
    EXPECT_EQ(lines[0].text, "early line");
    EXPECT_EQ(host_interface_version(), 10u);

    // A refused boot leaves version 10 and clears the callback.
    EXPECT_EQ(TARVIK_BOOT_SDI(15, nullptr), -1);
    EXPECT_EQ(host_interface_version(), 10u);
    EXPECT_EQ(host_log_callback(), nullptr);
}

}  // namespace
