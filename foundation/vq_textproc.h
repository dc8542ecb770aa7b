#pragma once
// Small text routines over raw message text: the body locator, in-place quoted-printable and
// RFC 2047 Q decoding, the VQ_TEXTPROC_ entry points of the lenient codecs (vq_lenient.h),
// a hex byte writer and the lookup of character-class names.
// - The in-place decoders only shrink their text and NUL-terminate it when it got shorter;
//   the base64 and uu forms need one byte of room past the text (see vq_lenient.h).
// - Nothing here allocates, locks or depends on the locale.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

// Where the body of a raw message begins: after a leading "From " line and the header lines
// (a name, optional blanks, ':', optional blanks, a non-empty rest, and folded continuation
// lines), past the CR LF / LF of the first line that is no header. A header that runs to the
// end of the text without a line feed ends the scan at its own start. Null for a null text or
// length 0.
const char *vq_message_body_start(const char *text, size_t length);

// Quoted-printable in place: "=XX" (either case) becomes the byte, "=" LF and "=" CR LF are
// dropped, any other byte is copied. Texts shorter than 2 bytes are left as they are.
void VQ_TEXTPROC_de_qp(char *buffer, size_t *length);
// The same with "_" turned into a space.
void VQ_TEXTPROC_de_rfc2047_q(char *buffer, size_t *length);
// Lenient base64 in place (vq_base64_decode_inplace).
void VQ_TEXTPROC_de_base64(char *buffer, size_t *length);
// uudecoding in place (vq_uudecode).
void VQ_TEXTPROC_de_uu(char *buffer, size_t *length);
// Base64 with "=" padding and a NUL into out (VQ_TEXTPROC_en_base64_size bytes); returns out,
// null for empty input.
char *VQ_TEXTPROC_en_base64(const void *data, size_t length, char *out);
// 4 * ceil(n / 3) + 1; 0 when that does not fit in size_t.
size_t VQ_TEXTPROC_en_base64_size(size_t n);

// Writes the byte as two upper-case hexadecimal digits (no NUL); returns out + 2.
char *vq_hex_byte(char *out, unsigned char byte);

struct vq_charclass_name {
    const char *name;
    size_t length;
    uint16_t mask;  // VQ_CTYPE_* bits
};

// The 14 class names, sorted in vq_string_compare order.
extern const vq_charclass_name vq_charclass_names[14];

// True and *mask (optional) = the class mask when name is one of the names, compared exactly.
bool vq_charclass_lookup(const vq_string *name, uint16_t *mask);
