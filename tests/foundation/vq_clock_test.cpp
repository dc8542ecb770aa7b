// The clock seam: the system clock by default, an installed clock while it is in place.
#include "foundation/vq_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace {

// The one state behind the fake clock, in milliseconds. Both reads derive from it and only
// sleeping advances it.
int64_t g_fake_ms = 0;
int64_t fake_now() {
    return 1000000 + g_fake_ms / 1000;
}
int64_t fake_monotonic() {
    return g_fake_ms;
}
void fake_sleep(uint32_t ms) {
    g_fake_ms += ms;
}

TEST(VqClock, SystemClockByDefault) {
    int64_t before = static_cast<int64_t>(time(nullptr));
    int64_t now = vq_clock_now();
    // The second may tick over between the two reads, hence the allowance of 1.
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 1);
    int64_t a = vq_clock_monotonic_ms();
    auto start = std::chrono::steady_clock::now();
    vq_clock_sleep_ms(30);
    double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 29.0);
    EXPECT_GE(vq_clock_monotonic_ms() - a, 29);
}

TEST(VqClock, InstalledClockServesEveryRead) {
    // Static, so the installed pointer stays valid whatever happens in the test body.
    static const vq_clock fake{fake_now, fake_monotonic, fake_sleep};
    g_fake_ms = 0;
    vq_clock_install(&fake);
    EXPECT_EQ(vq_clock_now(), 1000000);
    auto start = std::chrono::steady_clock::now();
    // One hour of fake sleep: 3600000 ms, which moves the seconds from 1000000 to 1003600.
    vq_clock_sleep_ms(3600 * 1000);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    EXPECT_EQ(vq_clock_monotonic_ms(), 3600 * 1000);
    EXPECT_EQ(vq_clock_now(), 1003600);
    // Puts the system clock back; otherwise later tests in this process would read the fake one.
    vq_clock_install(nullptr);
    EXPECT_GT(vq_clock_now(), 1700000000);
}

}  // namespace
