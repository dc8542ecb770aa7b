#pragma once
// Small macros shared by the whole code base.

#define VQ_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

#define VQ_LIKELY(x) __builtin_expect(!!(x), 1)
#define VQ_UNLIKELY(x) __builtin_expect(!!(x), 0)
