#pragma once
// Unicode services over ICU: charset conversion, normalisation, case mapping and UTS #46.
// - Every function returns false (or null) on a missing argument, an ICU error or exhausted
//   memory, and then leaves the caller's output buffer at its previous length; nothing is logged.
//   ICU warnings count as success. Empty input is a success that appends nothing (IDNA excepted).
// - ICU calls are made once into the room reserved; when ICU reports a buffer overflow the
//   output is grown by the size ICU asked for and the call is made once more.
// - Outputs are appended: vq_u16buf and vq_bytebuf keep what they held. An input slice must not
//   lie inside the buffer it is appended to (the buffer may move).
// - ICU takes 32-bit lengths: inputs and results beyond 2^31 - 1 units fail.
// - Converters belong to the caller and serve one thread at a time. Everything else may run on
//   any number of threads: the UTS #46 instance (opened when the program starts, closed at exit)
//   and ICU's normaliser instances are only read.
// - Normalisation forms: 0 NFC, 1 NFD, 2 NFKC, 3 NFKD.

#include <unicode/ucnv.h>
#include <unicode/uidna.h>
#include <unicode/unorm2.h>

#include <cstddef>
#include <cstdint>

#include "foundation/vq_bytebuf.h"
#include "foundation/vq_strbuf.h"
#include "foundation/vq_string.h"

enum : int {
    VQ_NFC = 0,
    VQ_NFD = 1,
    VQ_NFKC = 2,
    VQ_NFKD = 3,
};

// A borrowed run of UTF-16 units.
struct vq_u16string {
    const char16_t *data;
    size_t len;
};

// Growable UTF-16 buffer owning data (malloc/realloc); length and capacity count units.
struct vq_u16buf {
    char16_t *data;
    size_t length;
    size_t capacity;
};

// Allocates n units (nothing for 0) with length 0; false (and an empty record) on no memory.
bool vq_u16buf_init(vq_u16buf *buf, size_t n);
// Grows the allocation to exactly length + n units when the capacity is smaller; false when
// memory runs out or the size overflows (the old contents stay).
bool vq_u16buf_reserve(vq_u16buf *buf, size_t n);
// Frees the units and leaves the buffer empty.
void vq_u16buf_free(vq_u16buf *buf);
vq_u16string vq_u16buf_view(const vq_u16buf *buf);

// ---- Converters ----

// Opens a converter for the charset name (1 to 511 bytes); null on any error.
UConverter *vq_icu_converter_open(const vq_string *charset);
UConverter *vq_icu_converter_open_utf8();
void vq_icu_converter_close(UConverter *cnv);  // null allowed
// ICU's canonical name of the converter's charset; null on error.
const char *vq_icu_converter_name(UConverter *cnv);

// ---- Conversions ----

// Bytes in the converter's charset, appended to out as UTF-16 (room for one unit per byte first).
bool vq_icu_to_utf16(const vq_string *bytes, UConverter *cnv, vq_u16buf *out);
bool vq_utf8_to_utf16(const vq_string *utf8, vq_u16buf *out);
// Appends the UTF-8 form; ill-formed UTF-16 (lone surrogates) becomes U+FFFD.
bool vq_utf16_to_utf8(const vq_u16string *text, vq_bytebuf *out);
// Converts into the room left in fixed (len advanced on success). When that room is too small,
// appends to spill instead when one is given (fixed unchanged); false otherwise.
bool vq_utf16_to_utf8_fixed(const vq_u16string *text, vq_fixbuf *fixed, vq_bytebuf *spill);
bool vq_icu_convert_to_utf8(const vq_string *bytes, UConverter *cnv, vq_bytebuf *out);
// As above; text that fails ICU's quick check for the form is normalised to it first.
bool vq_icu_convert_to_utf8_normalized(const vq_string *bytes, UConverter *cnv, int form, vq_bytebuf *out);

// ---- Normalisation and case ----

// "nfc", "nfd", "nfkc", "nfkd" in any ASCII case; the form goes to *form.
bool vq_normalization_form_parse(const vq_string *name, int *form);
// ICU's normaliser for forms 0 to 3; null otherwise.
const UNormalizer2 *vq_icu_normalizer_get(int form);
bool vq_icu_normalize(int form, const vq_u16string *text, vq_u16buf *out);
// True when ICU's quick check answers yes (not "maybe").
bool vq_icu_is_normalized(int form, const vq_u16string *text);
bool vq_utf8_normalize(int form, const vq_string *utf8, vq_bytebuf *out);

// Full case mapping with the root locale (expansions such as U+00DF to "SS" included).
bool vq_utf16_tolower(const vq_u16string *text, vq_u16buf *out);
bool vq_utf16_toupper(const vq_u16string *text, vq_u16buf *out);

typedef bool (*vq_u16_transform_fn)(const vq_u16string *text, vq_u16buf *out);
// UTF-8 to UTF-16, op, back to UTF-8 appended to out.
bool vq_utf8_transform(const vq_string *utf8, vq_u16_transform_fn op, vq_bytebuf *out);

// ---- IDNA ----

// The shared UTS #46 instance (ICU's default options); null when it could not be opened.
const UIDNA *vq_uts46_get();
// UTS #46 name-to-ASCII of a host name, appended as ASCII bytes. False for an empty name, a
// missing instance, an ICU error or any IDNA error.
bool vq_idna_to_ascii(const vq_u16string *host, vq_bytebuf *out);
