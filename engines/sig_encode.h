#pragma once
// Signature-text encoders: the short printable hash texts that signatures carry.
// - Each byte has the bit order of both its nibbles reversed (each nibble stays in place), then
//   groups of three bytes become four characters of the URL-safe base64 alphabet
//   ("A-Z a-z 0-9 - _"), in base64 bit order. A tail of one byte gives two characters, of two
//   bytes four (the missing third byte is 0). No padding, no terminating NUL.
// - The caller sizes out: 4 characters per started group of three bytes (of hex digit pairs).
// - sig_encode_hex fails only for an odd count or a byte that is not a hex digit; out may then
//   hold part of the text and the length is not stored.
// - Pure functions over constant tables: safe from any thread.

#include <cstddef>
#include <cstdint>

// The four characters of the group b0 b1 b2.
void sig_encode_triplet(uint8_t b0, uint8_t b1, uint8_t b2, char *out);
// The text of n bytes; returns its length, also stored in *len when given.
size_t sig_encode_bytes(const void *bytes, size_t n, char *out, size_t *len);
// The text of the bytes that n hex digits spell (high digit first, either case).
bool sig_encode_hex(const char *hex, size_t n, char *out, size_t *len);
