#pragma once
// Wall-clock time as seconds and microseconds since 1970-01-01 00:00:00 UTC, and ctime text.
// - vq_timeval keeps 32-bit fields: times after 2038-01-19 03:14:07 UTC do not fit, and
//   vq_gettimeofday reports them as a clock it cannot read.
// - Null pointers are ignored (no result written).

#include <cstddef>
#include <cstdint>

struct vq_timeval {
    int32_t tv_sec;
    int32_t tv_usec;  // 0 to 999999
};

// 0 with the current time; non-zero when the clock cannot be read. A null out gives 0.
int vq_gettimeofday(vq_timeval *out);
// out = a - b, borrowing 1000000 microseconds from the seconds when a's are smaller.
void vq_timeval_sub(const vq_timeval *a, const vq_timeval *b, vq_timeval *out);

constexpr size_t VQ_CTIME_SIZE = 26;

// The local time of t as "Www Mmm dd hh:mm:ss yyyy\n" (the C library's ctime form: the day is
// padded with a blank) in buffer, and buffer; null (errno 22) for a null buffer, a size below
// 26, or a time whose year lies outside 0 to 9999 or cannot be converted. A refused call
// leaves buffer empty when it has room.
char *vq_ctime(int64_t t, char *buffer, size_t size);
