#pragma once
// System time as a file time: the count of 100-nanosecond units since 1601-01-01 00:00:00 UTC.
// Times before 1601 become 0; times past the 64-bit range become UINT64_MAX.

#include <cstdint>
#include <ctime>

typedef uint64_t vq_filetime;

// The file time of 1970-01-01 00:00:00 UTC.
constexpr vq_filetime VQ_FILETIME_UNIX_EPOCH = 116444736000000000ULL;
constexpr uint64_t VQ_FILETIME_PER_SECOND = 10000000ULL;

// The current UTC time; false (errno from the clock, 22 for null) when the clock cannot be read.
bool vq_sys_system_filetime(vq_filetime *out);
vq_filetime vq_sys_filetime_from_timespec(const struct timespec *ts);
