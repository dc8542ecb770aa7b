#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding) for the engine's own encoded strings,
// where any deviation means damage, plus a run-by-run lenient decoder.
// - Nothing here allocates: output goes into the room of the caller's buffer, which is never
//   grown; a result that does not fit is refused (false).
// - vq_base64_decode_loose decodes each run of alphabet bytes on its own ("QU JD" gives the two
//   bytes 0x41 0x24). It is not the in-place message decoder of vq_lenient.h,
//   vq_base64_decode_inplace, which passes over blanks inside a group ("QU JD" gives "ABC").
// - All functions are reentrant and thread-safe.

#include <cstdint>

#include "foundation/vq_bytebuf.h"
#include "foundation/vq_strbuf.h"
#include "foundation/vq_string.h"

// 6-bit value of each alphabet byte; VQ_BASE64_NONE for every other byte, "=" included.
constexpr uint8_t VQ_BASE64_NONE = 0xFF;
extern const uint8_t vq_base64_value[256];

// Appends the encoding with "=" padding (no NUL) to out. True, writing nothing, for a null or
// empty input. False, writing nothing, for a null out or when the room (capacity - len) is
// less than 4 * ceil(n / 3).
bool vq_base64_encode(const vq_string *in, vq_fixbuf *out);

// Strict decode appended to out: the input must be non-empty, a multiple of 4 long, all
// alphabet bytes with "=" only as the padding of the last group, whose unused bits are zero.
// True with len grown by the decoded bytes. On false len is unchanged, but bytes behind it
// may have been written. out may decode over its own input (out->data + out->len at or before
// in->data).
bool vq_base64_decode(const vq_string *in, vq_fixbuf *out);

// Lenient decode into the room of out (not grown): bytes outside the alphabet ("=" included)
// are skipped and each run of alphabet bytes between them is decoded by itself; the 1, 2 or 3
// characters that end a run give 1, 1 or 2 bytes (a single character its 6 bits shifted left
// by 2). True when the whole input was decoded. False for a null or empty input or a null out,
// and when a run does not fit; len then keeps what the runs before it produced (and the full
// groups of a run whose last 1 to 3 characters did not fit).
bool vq_base64_decode_loose(const vq_string *in, vq_bytebuf *out);
