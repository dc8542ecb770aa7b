/*
 * Reads the real-time clock and converts timespec values to file times, clamped at both ends.
 */
#include "foundation/platform/vq_sys_time.h"

#include <cerrno>
#include <cstdint>

bool vq_sys_system_filetime(vq_filetime *out) {
    if (!out) {
        errno = EINVAL;
        return false;
    }
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
    *out = vq_sys_filetime_from_timespec(&ts);
    return true;
}

vq_filetime vq_sys_filetime_from_timespec(const struct timespec *ts) {
    if (!ts) return 0;
    // 128 bits keep the product from overflowing before the clamps. One second and 250 ns after
    // the Unix epoch adds 10000000 + 2 units.
    __int128 v = static_cast<__int128>(ts->tv_sec) * static_cast<__int128>(VQ_FILETIME_PER_SECOND) +
                 ts->tv_nsec / 100 + static_cast<__int128>(VQ_FILETIME_UNIX_EPOCH);
    if (v < 0) return 0;
    if (v > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<vq_filetime>(v);
}
