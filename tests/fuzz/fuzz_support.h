#pragma once
// What the libFuzzer targets share: reading every byte a parser hands back (so the sanitizers
// see each access), named invariant checks, and the bounds test of a view.
// - CHECK(x) prints the failed expression and its line, then aborts, which libFuzzer reports.
// - touch reads bytes into a volatile sink; touch(vq_string) also fails a view whose data is
//   null while its length is not; touch_set reads a view only when it has data.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_string.h"

namespace fuzz_support {

inline volatile uint32_t g_sink;

inline void touch(const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += b[i];
    g_sink = g_sink + sum;
}

inline void touch(const vq_string &s) {
    if (!s.data) {
        if (s.len) abort();
        return;
    }
    touch(s.data, s.len);
}

inline void touch_set(const vq_string &s) {
    if (s.data) touch(s.data, s.len);
}

inline void touch_cstr(const char *s) {
    if (s) touch(s, strlen(s));
}

// A broken invariant names itself before the abort that libFuzzer reports.
[[noreturn]] inline void failed(const char *what, int line) {
    fprintf(stderr, "check failed at line %d: %s\n", line, what);
    abort();
}

// True when v lies within [begin, begin + len); a missing view (data null, length 0) always does.
inline bool inside(const vq_string &v, const char *begin, size_t len) {
    if (!v.data) return v.len == 0;
    if (!begin) return false;
    uintptr_t at = reinterpret_cast<uintptr_t>(v.data), base = reinterpret_cast<uintptr_t>(begin);
    return at >= base && at - base <= len && v.len <= len - (at - base);
}

inline bool inside(const vq_string &v, const vq_string &outer) {
    return inside(v, outer.data, outer.len);
}

}  // namespace fuzz_support

#define CHECK(x) ((x) ? (void)0 : fuzz_support::failed(#x, __LINE__))
