#pragma once
// Counting wrappers around libmagic's open and close and zlib's inflate set-up, for the
// file-type tests: the code under test calls these, which count and pass on to the real ones.
// Include it in one source file of a test program only.

#include <dlfcn.h>
#include <magic.h>
#include <zlib.h>

#include <atomic>

namespace {
std::atomic<int> g_opens{0}, g_closes{0}, g_inflates{0};
}

extern "C" magic_t magic_open(int flags) {
    using Fn = magic_t (*)(int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "magic_open"));
    magic_t cookie = real(flags);
    if (cookie) ++g_opens;
    return cookie;
}

extern "C" void magic_close(magic_t cookie) {
    using Fn = void (*)(magic_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "magic_close"));
    if (cookie) ++g_closes;
    real(cookie);
}

extern "C" int inflateInit_(z_streamp strm, const char *version, int stream_size) {
    using Fn = int (*)(z_streamp, const char *, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "inflateInit_"));
    ++g_inflates;
    return real(strm, version, stream_size);
}
