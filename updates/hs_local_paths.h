#pragma once
// Names in the loader's cache directory, from the calling thread's pinned configuration (the
// full "micro-update cache path" and the configured separator).

#include <cstddef>
#include <cstdint>

constexpr size_t HS_PATH_MAX = 1024;
constexpr size_t HS_NAME_MAX = 256;

// The full cache path, null when none is configured.
const char *hs_cache_dir();
char hs_cache_separator();
// "<cache><sep><name>"; false without a cache path or when it does not fit.
bool hs_cache_file(char *out, size_t size, const char *name);
// "<cache><sep><serial>.<extension>".
bool hs_cache_serial_file(char *out, size_t size, uint32_t serial, const char *extension);
// A true suffix test.
bool hs_name_ends_with(const char *name, const char *tail);
