#pragma once
// The ultra fingerprint of an executable: from the entry point of an "MZ" image (through its PE
// section table when it has one) the code is walked with a 32-bit x86 decoder (Intel syntax),
// following short and near jumps, and the instructions met are written one per line; the
// result is the first 28 lower-case hexadecimal digits of the SHA-1 of that text.
// - The text depends on the decoder's instruction text: this build uses Capstone 4.0.2 (the
//   version Debian 12 ships); another version may spell some instructions differently.
// - Every header offset is computed in 64 bits and checked against the content's size; the
//   decoder is never given bytes past the end of the content.
// - Own heap buffers and one decoder handle per walk: safe from any thread.

#include <cstddef>
#include <cstdint>

constexpr size_t ULTRA_HASH_DIGITS = 28;
constexpr size_t ULTRA_SIGNATURE_LENGTH = 20;  // the digits through sig_encode_hex
constexpr uint32_t ULTRA_MAX_INSTRUCTIONS = 1024;
constexpr uint32_t ULTRA_MAX_WALKS = 10;
constexpr size_t ULTRA_TEXT_SIZE = 256 * 1024;

// A new NUL-terminated text of 28 digits (the caller frees it), or null: no executable, a failed
// header check, a walk that gave up ten times, or no memory.
char *ultra_entry_hash(const char *content, size_t length);
// The instruction text the hash is made from (the caller frees it; *text_len its length), or
// null in the same cases. For tests and tools.
char *ultra_entry_text(const char *content, size_t length, size_t *text_len);
