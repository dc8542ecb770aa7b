/*
 * Reads the system clock as seconds and microseconds since 1970, subtracts two such pairs and
 * formats a time as local ctime text. The clock reading and the subtraction both borrow a second
 * rather than leave the microseconds negative.
 */
#include "foundation/vq_time.h"

#include <cerrno>
#include <ctime>

#include "foundation/platform/vq_sys_time.h"
#include "foundation/vq_safestr.h"

int vq_gettimeofday(vq_timeval *out) {
    if (!out) return 0;
    vq_filetime now = 0;
    if (!vq_sys_system_filetime(&now)) return -1;
    // 100-ns units since 1970, floored into seconds so that microseconds stay non-negative.
    if (now > static_cast<vq_filetime>(INT64_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    // Both operands are non-negative int64_t values here, so the difference cannot overflow; it is
    // negative for times before 1970.
    int64_t units = static_cast<int64_t>(now) - static_cast<int64_t>(VQ_FILETIME_UNIX_EPOCH);
    const auto per_second = static_cast<int64_t>(VQ_FILETIME_PER_SECOND);
    int64_t seconds = units / per_second;
    int64_t rest = units % per_second;
    // Division truncates toward zero, so units = -1 gives 0 and rest -1; the borrow makes it
    // second -1 with 999999 microseconds.
    if (rest < 0) {
        seconds--;
        rest += per_second;
    }
    if (seconds < INT32_MIN || seconds > INT32_MAX) {
        errno = EOVERFLOW;  // past 2038: the 32-bit record cannot hold it
        return -1;
    }
    out->tv_sec = static_cast<int32_t>(seconds);
    out->tv_usec = static_cast<int32_t>(rest / 10);
    return 0;
}

void vq_timeval_sub(const vq_timeval *a, const vq_timeval *b, vq_timeval *out) {
    if (!a || !b || !out) return;
    int64_t seconds = static_cast<int64_t>(a->tv_sec) - b->tv_sec;
    int64_t micros = static_cast<int64_t>(a->tv_usec) - b->tv_usec;
    // 5 s 200000 minus 3 s 700000 gives 2 and -500000, which becomes 1 s 500000. Working in locals
    // lets out be the same object as a or b.
    if (a->tv_usec < b->tv_usec) {
        seconds--;
        micros += 1000000;
    }
    out->tv_sec = static_cast<int32_t>(seconds);
    out->tv_usec = static_cast<int32_t>(micros);
}

char *vq_ctime(int64_t t, char *buffer, size_t size) {
    static const char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!buffer) {
        errno = EINVAL;
        return nullptr;
    }
    // Every later failure thus leaves an empty string in the buffer, provided it has room for one
    // byte.
    if (size > 0) buffer[0] = '\0';
    // The time zone calls may change errno even when they succeed, so a successful return restores
    // the caller's value.
    int saved_errno = errno;
    auto tt = static_cast<time_t>(t);
    tm local{};
    // ctime reads TZ on every call; localtime_r alone would keep the first zone it saw.
    tzset();
    // The cast back detects a time_t too narrow to hold t.
    if (size < VQ_CTIME_SIZE || static_cast<int64_t>(tt) != t || !localtime_r(&tt, &local)) {
        errno = EINVAL;
        return nullptr;
    }
    long long year = static_cast<long long>(local.tm_year) + 1900;
    // Four year digits at most keep the text within 25 characters plus the NUL, and the index
    // checks protect the name tables.
    if (year < 0 || year > 9999 || local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 ||
        local.tm_mon > 11) {
        errno = EINVAL;
        return nullptr;
    }
    if (vq_snprintf(buffer, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", kDays[local.tm_wday],
                    kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                    year) != 0) {
        buffer[0] = '\0';
        errno = EINVAL;
        return nullptr;
    }
    errno = saved_errno;
    return buffer;
}
