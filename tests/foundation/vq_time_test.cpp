/*
 * Checks wall-clock reading, timeval subtraction, ctime-style text and the conversion to a count
 * of 100 ns ticks that begins in 1601. Live clock readings can't be predicted, so they are held
 * between two other readings or compared with a tolerance, while the pure functions are checked
 * against fixed values. The text tests share a fixture that pins TZ to UTC and puts it back
 * afterwards, because the time zone is state of the whole process.
 */
#include "foundation/vq_time.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/platform/vq_sys_time.h"

namespace {

TEST(VqGettimeofday, FollowsTheSystemClock) {
    timespec before{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
    // No real reading has -1 in these fields, so a call that returns 0 without storing anything
    // fails the checks below.
    vq_timeval tv{-1, -1};
    ASSERT_EQ(vq_gettimeofday(&tv), 0);
    timespec after{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &after), 0);
    int64_t us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    // Both bounds are cut to whole microseconds, so a reading from the same microsecond as a bound
    // still passes.
    EXPECT_GE(us, static_cast<int64_t>(before.tv_sec) * 1000000 + before.tv_nsec / 1000);
    EXPECT_LE(us, static_cast<int64_t>(after.tv_sec) * 1000000 + after.tv_nsec / 1000);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
}

TEST(VqGettimeofday, NullIsIgnored) {
    EXPECT_EQ(vq_gettimeofday(nullptr), 0);
}

struct SubCase {
    vq_timeval a, b, want;
};

TEST(VqTimevalSub, Table) {
    // The first row borrows: 100 - 200 is negative, so one second becomes 1000000 us and the
    // result is 1 s 999900 us. In the fourth, -2.000001 s is held as -3 s plus 999999 us: the sign
    // lives in the seconds and the microseconds stay in 0..999999.
    const SubCase cases[] = {
        {{5, 100}, {3, 200}, {1, 999900}},
        {{5, 200}, {3, 100}, {2, 100}},
        {{5, 0}, {5, 0}, {0, 0}},
        {{3, 0}, {5, 1}, {-3, 999999}},
        {{1700000000, 999999}, {1600000000, 0}, {100000000, 999999}},
    };
    for (const auto &c : cases) {
        vq_timeval out{77, 77};
        vq_timeval_sub(&c.a, &c.b, &out);
        EXPECT_EQ(out.tv_sec, c.want.tv_sec);
        EXPECT_EQ(out.tv_usec, c.want.tv_usec);
    }
    // The result may overwrite an operand.
    vq_timeval a{5, 100};
    const vq_timeval b{3, 200};
    vq_timeval_sub(&a, &b, &a);
    EXPECT_EQ(a.tv_sec, 1);
    EXPECT_EQ(a.tv_usec, 999900);
    vq_timeval untouched{9, 9};
    // A null in any of the three positions makes the call do nothing.
    vq_timeval_sub(nullptr, &b, &untouched);
    vq_timeval_sub(&b, nullptr, &untouched);
    vq_timeval_sub(&b, &b, nullptr);
    EXPECT_EQ(untouched.tv_sec, 9);
}

class VqCtime : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // The text is copied because the pointer from getenv may not survive the setenv below.
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        // had_tz_ keeps a variable that was unset apart from one set to an empty text.
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(VqCtime, Texts) {
    struct Case {
        int64_t t;
        const char *want;
    } cases[] = {
        {0, "Thu Jan  1 00:00:00 1970\n"},
        {1700000000, "Tue Nov 14 22:13:20 2023\n"},
        {-1, "Wed Dec 31 23:59:59 1969\n"},
        {2147483648LL, "Tue Jan 19 03:14:08 2038\n"},  // past the 32-bit limit
        {253402300799LL, "Fri Dec 31 23:59:59 9999\n"},
    };
    for (const auto &c : cases) {
        char buf[VQ_CTIME_SIZE];
        ASSERT_EQ(vq_ctime(c.t, buf, sizeof buf), buf) << c.t;
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(strlen(buf), 25u);
    }
}

TEST_F(VqCtime, AgreesWithTheCLibrary) {
    const int64_t times[] = {0, 86399, 951782400 /* 2000-02-29 */, 1234567890, 4102444800LL, -86400 * 365};
    for (int64_t t : times) {
        char ours[64];
        char theirs[64];
        auto tt = static_cast<time_t>(t);
        ASSERT_NE(ctime_r(&tt, theirs), nullptr);
        ASSERT_NE(vq_ctime(t, ours, sizeof ours), nullptr);
        EXPECT_STREQ(ours, theirs) << t;
    }
}

TEST_F(VqCtime, FollowsTheLocalZone) {
    // EST5 lies five hours behind UTC with no summer time, so the epoch reads 19:00 on the day
    // before. tzset is not called here, so the conversion itself has to notice the new TZ.
    setenv("TZ", "EST5", 1);
    char buf[32];
    ASSERT_NE(vq_ctime(0, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "Wed Dec 31 19:00:00 1969\n");
}

TEST_F(VqCtime, Refusals) {
    char buf[64];
    memset(buf, 'x', sizeof buf);
    errno = 0;
    // The text has 25 characters and needs a 26th byte for the terminator. A refusal stores only a
    // terminator at the front, which is why buf[1] keeps its fill.
    EXPECT_EQ(vq_ctime(0, buf, 25), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(vq_ctime(0, buf, 0), nullptr);
    EXPECT_EQ(vq_ctime(0, nullptr, 26), nullptr);
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(vq_ctime(253402300800LL, buf, sizeof buf), nullptr);  // year 10000
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(vq_ctime(INT64_MAX, buf, sizeof buf), nullptr);
    EXPECT_EQ(vq_ctime(INT64_MIN, buf, sizeof buf), nullptr);
    // A successful call must leave the caller's errno as it was.
    errno = 42;
    EXPECT_NE(vq_ctime(0, buf, 26), nullptr);
    EXPECT_EQ(errno, 42);
}

TEST(VqFiletime, FromTimespec) {
    timespec ts{0, 0};
    EXPECT_EQ(vq_sys_filetime_from_timespec(&ts), VQ_FILETIME_UNIX_EPOCH);
    ts = {1, 999};
    // One second is 10000000 ticks, and 999 ns hold 9 whole ticks; the remaining 99 ns are
    // dropped.
    EXPECT_EQ(vq_sys_filetime_from_timespec(&ts), VQ_FILETIME_UNIX_EPOCH + 10000000 + 9);
    ts = {-11644473600LL, 0};  // 1601-01-01
    EXPECT_EQ(vq_sys_filetime_from_timespec(&ts), 0u);
    // Times outside the range are clamped: before 1601 to 0, too far ahead to UINT64_MAX.
    ts = {-11644473601LL, 0};
    EXPECT_EQ(vq_sys_filetime_from_timespec(&ts), 0u);
    ts = {INT64_MAX, 0};
    EXPECT_EQ(vq_sys_filetime_from_timespec(&ts), UINT64_MAX);
    EXPECT_EQ(vq_sys_filetime_from_timespec(nullptr), 0u);
}

TEST(VqFiletime, SystemTime) {
    vq_filetime ft = 0;
    ASSERT_TRUE(vq_sys_system_filetime(&ft));
    time_t now = time(nullptr);
    int64_t seconds = static_cast<int64_t>((ft - VQ_FILETIME_UNIX_EPOCH) / VQ_FILETIME_PER_SECOND);
    // Two seconds of slack cover a second boundary passing between the two clock reads.
    EXPECT_LE(std::llabs(seconds - now), 2);
    errno = 0;
    EXPECT_FALSE(vq_sys_system_filetime(nullptr));
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
