#pragma once
// UTF-8 functions that need no ICU: encode one code point, find the first non-ASCII character,
// find the first ill-formed byte. They never read outside the given bytes and never allocate.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

// Length of cp in the 31-bit scheme of RFC 2279 (1 to 6 bytes); 0 when the top bit is set.
// The bytes are written to out (room for 6) only when out is given and the length is not 0.
size_t vq_utf8_encode_cp(uint32_t cp, char *out);

// True when s holds a well-formed multi-byte sequence (no overlong form, surrogate or value
// above U+10FFFF); its offset goes to *pos when given. ASCII and ill-formed bytes are passed over.
bool vq_utf8_find_non_ascii(const vq_string *s, size_t *pos);

// bytes + length when the text is well-formed UTF-8. Otherwise where it fails: a stray
// continuation byte, a byte from 0xF8 up, or the lead of a valid sequence cut off by the end;
// the first continuation byte of an overlong form, a surrogate or a value above U+10FFFF; the
// first byte of a sequence that is not a continuation byte. A sequence counts as cut off only
// when every byte of it that is present is valid (E0 80 at the end fails at the 80).
const char *vq_utf8_check(const char *bytes, size_t length);
