#pragma once
// Small codecs for dirty message text that never fail on malformed input: they stop where the
// input stops making sense and keep what they decoded.
// - The in-place decoders write over their input and NUL-terminate the result. The buffer must
//   have ONE BYTE OF ROOM PAST THE TEXT: vq_base64_decode_inplace of a one-character text
//   gives one byte and writes the NUL at buf[len].
// - vq_base64_decode_inplace continues a group across blanks and other bytes outside the
//   alphabet ("QU JD" gives "ABC"); it is not the run-by-run decoder vq_base64_decode_loose of
//   vq_base64.h ("QU JD" gives 0x41 0x24).
// - Heap results come from malloc; the caller frees them. All functions are reentrant.

#include <cstddef>

#include "foundation/vq_string.h"

// Lenient base64 in place: blanks (TAB, LF, VT, FF, CR, SPACE) and every byte outside the
// alphabet are passed over; "=" closes a group (a partial group of 1, 2 or 3 characters gives
// 1, 1 or 2 bytes) and decoding starts again after the run of "=", so concatenated blocks
// decode one after the other. *len becomes the decoded size. Null buf or len, or *len 0:
// nothing happens.
void vq_base64_decode_inplace(char *buf, size_t *len);

// 4 * ceil(n / 3) + 1, the NUL included; 0 when that does not fit in size_t.
size_t vq_base64_encoded_size(size_t n);
// Standard base64 with "=" padding and a NUL into out, which holds vq_base64_encoded_size(len)
// bytes. Returns out; null for null or empty data or a null out.
char *vq_base64_encode_buf(const void *data, size_t len, char *out);

// uudecodes in place: an optional "begin " line (any case) is skipped, then lines of a length
// character and 4 * ceil(n / 3) data characters are decoded until a line "end" LF (any case);
// an invalid length or data character, or a line cut short, stops decoding. NUL-terminated;
// *len becomes the decoded size. Null buf or len, or *len 0: nothing happens.
void vq_uudecode(char *buf, size_t *len);

// Two lower-case hex digits per byte and a NUL into out (2 * len + 1 bytes), or into a new
// malloc'ed buffer of that size when out is null. Returns the buffer; null when it cannot be
// allocated or data is null with len > 0.
char *vq_hex_encode(const void *data, size_t len, char *out);

// Cleans a URL-like token in place in the caller's writable bytes at token->data: drops
// leading and trailing bytes up to 0x20 and every TAB, LF, VT, FF and CR; lower-cases a
// leading "letters:" scheme; turns SPACE into "+", drops '"' and '\''; replaces an escape
// %XX of an unreserved character by that character and %20 by "+"; keeps other escapes and
// stray "%" as written. True with token->len set to the new length; false, leaving the length,
// for a null token or data, an empty token, or one made only of bytes up to 0x20.
bool vq_url_token_normalize(vq_string *token);
