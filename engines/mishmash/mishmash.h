#pragma once
// The mishmash fingerprint: an 80-byte window of a content around its longest run of bytes
// whose rises and falls follow a fixed 32-step pattern, followed by the content's size in
// thousands, hashed into a 20-character signature text.
// - The result's texts live in its own inline buffers; the window points into the content,
//   which must outlive the result. No heap use, no state: safe from any thread.
// - Runs are found in linear time (start positions that lie inside an earlier run at the same
//   pattern alignment are passed over: they can only give shorter runs).

#include <cstddef>
#include <cstdint>

// Bit i is the expected comparison at step i of a run: 1 a rise, 0 equal or a fall.
constexpr uint32_t MISHMASH_PATTERN = 0x596f0dd9;
constexpr size_t MISHMASH_WINDOW = 80;
constexpr size_t MISHMASH_BEFORE = 20;  // bytes of the window before the run's start
constexpr size_t MISHMASH_SIGNATURE_LENGTH = 20;
constexpr size_t MISHMASH_TEXT_MAX = 93;

struct mishmash_result {
    const char *signature;  // NUL-terminated, in signature_buffer
    size_t signature_len;
    const char *text;  // the window, then the size in thousands (no NUL), in text_buffer
    size_t text_len;
    const char *window;  // into the content
    size_t window_len;
    char signature_buffer[MISHMASH_SIGNATURE_LENGTH + 1];
    char text_buffer[MISHMASH_TEXT_MAX];
};

// False only without content or result (or when the digest is unavailable).
bool mishmash_fingerprint(const char *content, size_t length, mishmash_result *result);
// Start and byte count of the winning run (the first of the longest); length >= 4.
void mishmash_longest_run(const unsigned char *content, size_t length, size_t *start, size_t *bytes);
