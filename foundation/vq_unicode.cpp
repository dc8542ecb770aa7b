/*
 * Runs each text operation through ICU with UTF-16 as the middle form: bytes are decoded into a
 * vq_u16buf, worked on there and encoded as UTF-8 into a vq_bytebuf. Most functions check their
 * arguments, narrow the length to int32_t and pass a lambda around one ICU call to icu_into_u16 or
 * icu_into_bytes, which grow the output, retry and advance its length. Because the length moves
 * only after success, a failed call leaves nothing but scratch data past the end. The temporaries,
 * and the UTF-8 converters opened for a single conversion, are released before returning. The one
 * object shared between calls is g_uts46.
 */
#include "foundation/vq_unicode.h"

#include <unicode/ustring.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Lengths are compared with this bound before they are narrowed, so the static_casts to int32_t
// lose nothing.
constexpr size_t kMaxIcuLen = INT32_MAX;
constexpr size_t kMaxCharsetName = 511;

// Reserves room for n more bytes and answers how many ICU may write (clamped to its int32 range).
bool byte_room(vq_bytebuf *out, size_t n, int32_t *room) {
    // An oversized request is refused before the reserve, so it allocates nothing.
    if (n > kMaxIcuLen || !vq_bytebuf_reserve(out, n)) return false;
    size_t free = out->capacity - out->len;
    *room = static_cast<int32_t>(free > kMaxIcuLen ? kMaxIcuLen : free);
    return true;
}

// The UTF-16 twin of byte_room. On success *room is at least n and covers the whole unused
// capacity: with length 10, capacity 64 and n 20 nothing grows and ICU gets room for 54 units.
bool unit_room(vq_u16buf *out, size_t n, int32_t *room) {
    if (n > kMaxIcuLen || !vq_u16buf_reserve(out, n)) return false;
    size_t free = out->capacity - out->length;
    *room = static_cast<int32_t>(free > kMaxIcuLen ? kMaxIcuLen : free);
    return true;
}

// One ICU call into out's tail, then one retry with the size ICU asked for after an overflow.
// call(dest, room, err) returns ICU's result length. first is the room to reserve up front.
template <typename Call>
bool icu_into_u16(vq_u16buf *out, size_t first, Call call) {
    int32_t room;
    if (!unit_room(out, first, &room)) return false;
    UErrorCode err = U_ZERO_ERROR;
    // With first 0 on a fresh buffer, data is null and room is 0. ICU takes that as a request for
    // the length alone, and the overflow branch then allocates.
    int32_t n = call(out->data ? out->data + out->length : nullptr, room, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        // An overflow report whose n already fits cannot be cured by growing, so it counts as a
        // failure. Example: length 10 and first 3 give room 3; ICU asks for 5, the capacity
        // becomes 15, and the second call makes the length 15.
        if (n <= room || !unit_room(out, static_cast<size_t>(n), &room)) return false;
        err = U_ZERO_ERROR;
        // data is read again because the reserve may have moved it. The second call writes from
        // the same position, so the partial output of the first is overwritten.
        n = call(out->data + out->length, room, &err);
    }
    // When the result fills the room exactly, ICU only warns that it wrote no terminator.
    // U_FAILURE lets that pass, which is right here because these buffers count their length.
    if (U_FAILURE(err) || n < 0 || n > room) return false;
    out->length += static_cast<size_t>(n);
    return true;
}

// Same steps for bytes. vq_bytebuf_end is asked again for the second call since the reserve may
// move the storage.
template <typename Call>
bool icu_into_bytes(vq_bytebuf *out, size_t first, Call call) {
    int32_t room;
    if (!byte_room(out, first, &room)) return false;
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = call(vq_bytebuf_end(out), room, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        if (n <= room || !byte_room(out, static_cast<size_t>(n), &room)) return false;
        err = U_ZERO_ERROR;
        n = call(vq_bytebuf_end(out), room, &err);
    }
    if (U_FAILURE(err) || n < 0 || n > room) return false;
    return vq_bytebuf_commit(out, static_cast<size_t>(n));
}

// Null data is accepted only with length 0. Callers return early on length 0, so ICU is not handed
// a null source.
bool valid_u16(const vq_u16string *s) {
    return s && (s->data || s->len == 0) && s->len <= kMaxIcuLen;
}

bool valid_bytes(const vq_string *s) {
    return s && (s->data || s->len == 0) && s->len <= kMaxIcuLen;
}

// The caller owns the converter and has to close it.
UConverter *open_converter(const char *name) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter *cnv = ucnv_open(name, &err);
    if (U_FAILURE(err)) {
        ucnv_close(cnv);
        return nullptr;
    }
    return cnv;
}

// UTF-8 to UTF-16, op into a second buffer, and that appended to out as UTF-8; the temporaries
// are freed on every path.
template <typename Op>
bool through_utf16(const vq_string *utf8, vq_bytebuf *out, Op op) {
    if (!valid_bytes(utf8) || !out) return false;
    if (utf8->len == 0) return true;
    vq_u16buf raw, mapped;
    // Starting with 0 units allocates nothing and cannot fail for a non-null record, so the
    // results are not tested. Both buffers can then be freed whichever step fails.
    vq_u16buf_init(&raw, 0);
    vq_u16buf_init(&mapped, 0);
    bool ok = vq_utf8_to_utf16(utf8, &raw);
    if (ok) {
        vq_u16string text = vq_u16buf_view(&raw);
        // op reads from raw and appends to mapped. They must be two buffers, since growing the one
        // being read could move the text under op.
        ok = op(&text, &mapped);
    }
    if (ok) {
        vq_u16string text = vq_u16buf_view(&mapped);
        // If op produced nothing, the view has null data and length 0, which vq_utf16_to_utf8
        // accepts as empty text.
        ok = vq_utf16_to_utf8(&text, out);
    }
    vq_u16buf_free(&raw);
    vq_u16buf_free(&mapped);
    return ok;
}

// The shared UTS #46 instance, opened before main and closed at exit.
struct Uts46 {
    UIDNA *idna = nullptr;
    Uts46() {
        UErrorCode err = U_ZERO_ERROR;
        idna = uidna_openUTS46(0, &err);
        // A failed open leaves idna null, and vq_idna_to_ascii then refuses every name.
        if (U_FAILURE(err)) {
            uidna_close(idna);
            idna = nullptr;
        }
    }
    ~Uts46() { uidna_close(idna); }
    // A copy would close the same handle twice.
    Uts46(const Uts46 &) = delete;
    Uts46 &operator=(const Uts46 &) = delete;
};

// Code run by another file's static initialiser before this object is constructed reads a null
// idna from zeroed storage, so IDNA calls belong after main has started.
Uts46 g_uts46;

}  // namespace

// ---- vq_u16buf ----

bool vq_u16buf_init(vq_u16buf *buf, size_t n) {
    if (!buf) return false;
    // The fields are set before anything can fail, so vq_u16buf_free accepts the record even after
    // a false return. Old units are not freed: pass only a fresh or already freed record.
    buf->data = nullptr;
    buf->length = 0;
    buf->capacity = 0;
    if (n == 0) return true;
    if (n > SIZE_MAX / sizeof(char16_t)) return false;
    buf->data = static_cast<char16_t *>(malloc(n * sizeof(char16_t)));
    if (!buf->data) return false;
    buf->capacity = n;
    return true;
}

bool vq_u16buf_reserve(vq_u16buf *buf, size_t n) {
    if (!buf) return false;
    // Two overflow checks are needed: this one for the sum in units, the later one for its size in
    // bytes.
    if (n > SIZE_MAX - buf->length) return false;
    size_t want = buf->length + n;
    if (want <= buf->capacity) return true;
    if (want > SIZE_MAX / sizeof(char16_t)) return false;
    // The result goes to p first, so a failed realloc leaves data valid and still owned. A
    // successful one may move the units, which makes earlier views stale.
    void *p = realloc(buf->data, want * sizeof(char16_t));
    if (!p) return false;
    buf->data = static_cast<char16_t *>(p);
    buf->capacity = want;
    return true;
}

void vq_u16buf_free(vq_u16buf *buf) {
    if (!buf) return;
    free(buf->data);
    buf->data = nullptr;
    buf->length = 0;
    buf->capacity = 0;
}

// The view borrows the units and holds only until the next reserve or free of buf.
vq_u16string vq_u16buf_view(const vq_u16buf *buf) {
    if (!buf) return vq_u16string{nullptr, 0};
    return vq_u16string{buf->data, buf->length};
}

// ---- Converters ----

UConverter *vq_icu_converter_open(const vq_string *charset) {
    // An empty name would open ICU's locale-dependent default converter.
    if (!charset || !charset->data || charset->len == 0 || charset->len > kMaxCharsetName) return nullptr;
    // ICU wants a terminated name, so the bytes are copied; a name of 511 bytes leaves the last
    // element for the terminator. A NUL inside the bytes would end the name early.
    char name[kMaxCharsetName + 1];
    memcpy(name, charset->data, charset->len);
    name[charset->len] = '\0';
    return open_converter(name);
}

UConverter *vq_icu_converter_open_utf8() {
    return open_converter("UTF-8");
}

void vq_icu_converter_close(UConverter *cnv) {
    if (cnv) ucnv_close(cnv);
}

// The string lives inside the converter and must not be used after the converter is closed.
const char *vq_icu_converter_name(UConverter *cnv) {
    if (!cnv) return nullptr;
    UErrorCode err = U_ZERO_ERROR;
    const char *name = ucnv_getName(cnv, &err);
    return U_FAILURE(err) ? nullptr : name;
}

// ---- Conversions ----

bool vq_icu_to_utf16(const vq_string *bytes, UConverter *cnv, vq_u16buf *out) {
    if (!valid_bytes(bytes) || !cnv || !out) return false;
    if (bytes->len == 0) return true;
    const char *src = bytes->data;
    int32_t src_len = static_cast<int32_t>(bytes->len);
    // ucnv_toUChars resets the converter before it decodes, so the retry starts clean and one
    // converter can serve several texts in turn.
    return icu_into_u16(out, bytes->len, [&](char16_t *dest, int32_t room, UErrorCode *err) {
        return ucnv_toUChars(cnv, dest, room, src, src_len, err);
    });
}

bool vq_utf8_to_utf16(const vq_string *utf8, vq_u16buf *out) {
    if (!valid_bytes(utf8) || !out) return false;
    if (utf8->len == 0) return true;
    UConverter *cnv = vq_icu_converter_open_utf8();
    if (!cnv) return false;
    bool ok = vq_icu_to_utf16(utf8, cnv, out);
    ucnv_close(cnv);
    return ok;
}

// The first reservation is capped at kMaxIcuLen, because byte_room refuses more than that, even
// for a long text whose UTF-8 form would still fit. Ten units reserve 30 bytes.
bool vq_utf16_to_utf8(const vq_u16string *text, vq_bytebuf *out) {
    if (!valid_u16(text) || !out) return false;
    if (text->len == 0) return true;
    // Three bytes per unit hold any result (a pair of units makes four), so the retry is rare.
    size_t first = text->len > kMaxIcuLen / 3 ? kMaxIcuLen : text->len * 3;
    UConverter *cnv = vq_icu_converter_open_utf8();
    if (!cnv) return false;
    const char16_t *src = text->data;
    int32_t src_len = static_cast<int32_t>(text->len);
    bool ok = icu_into_bytes(out, first, [&](char *dest, int32_t room, UErrorCode *err) {
        return ucnv_fromUChars(cnv, dest, room, src, src_len, err);
    });
    ucnv_close(cnv);
    return ok;
}

bool vq_utf16_to_utf8_fixed(const vq_u16string *text, vq_fixbuf *fixed, vq_bytebuf *spill) {
    // A length above the capacity is refused because the subtraction below would wrap to a huge
    // room.
    if (!valid_u16(text) || !fixed || fixed->len > fixed->capacity) return false;
    if (text->len == 0) return true;
    UConverter *cnv = vq_icu_converter_open_utf8();
    if (!cnv) return false;
    const char16_t *src = text->data;
    int32_t src_len = static_cast<int32_t>(text->len);
    size_t free = fixed->capacity - fixed->len;
    int32_t room = static_cast<int32_t>(free > kMaxIcuLen ? kMaxIcuLen : free);
    UErrorCode err = U_ZERO_ERROR;
    char *dest = fixed->data ? fixed->data + fixed->len : nullptr;
    int32_t n = ucnv_fromUChars(cnv, dest, room, src, src_len, &err);
    bool ok = false;
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        if (spill && n > room) {
            // The whole text goes to spill, not just the part that did not fit. With capacity 16
            // and length 10 the room is 6; a result of 8 bytes puts all 8 in spill and leaves
            // fixed->len at 10, although the bytes after it may have been overwritten.
            ok = icu_into_bytes(spill, static_cast<size_t>(n), [&](char *d, int32_t r, UErrorCode *e) {
                return ucnv_fromUChars(cnv, d, r, src, src_len, e);
            });
        }
    } else if (!U_FAILURE(err) && n >= 0 && n <= room) {
        fixed->len += static_cast<size_t>(n);
        ok = true;
    }
    ucnv_close(cnv);
    return ok;
}

bool vq_icu_convert_to_utf8(const vq_string *bytes, UConverter *cnv, vq_bytebuf *out) {
    if (!valid_bytes(bytes) || !cnv || !out) return false;
    if (bytes->len == 0) return true;
    vq_u16buf u16;
    if (!vq_u16buf_init(&u16, 0)) return false;
    bool ok = vq_icu_to_utf16(bytes, cnv, &u16);
    if (ok) {
        vq_u16string view = vq_u16buf_view(&u16);
        ok = vq_utf16_to_utf8(&view, out);
    }
    vq_u16buf_free(&u16);
    return ok;
}

bool vq_icu_convert_to_utf8_normalized(const vq_string *bytes, UConverter *cnv, int form, vq_bytebuf *out) {
    // The form is checked before the empty-input return, so a bad form fails even when there is
    // nothing to convert.
    if (!valid_bytes(bytes) || !cnv || !out || !vq_icu_normalizer_get(form)) return false;
    if (bytes->len == 0) return true;
    vq_u16buf raw, normal;
    vq_u16buf_init(&raw, 0);
    vq_u16buf_init(&normal, 0);
    bool ok = vq_icu_to_utf16(bytes, cnv, &raw);
    if (ok) {
        vq_u16string text = vq_u16buf_view(&raw);
        // False covers "no", "maybe" and an ICU error. Normalising text that already was in the
        // form changes nothing, so a needless pass costs only time.
        if (!vq_icu_is_normalized(form, &text)) {
            ok = vq_icu_normalize(form, &text, &normal);
            text = vq_u16buf_view(&normal);
        }
        // text views either raw or normal, so neither may be freed before this call.
        if (ok) ok = vq_utf16_to_utf8(&text, out);
    }
    vq_u16buf_free(&raw);
    vq_u16buf_free(&normal);
    return ok;
}

// ---- Normalisation and case ----

bool vq_normalization_form_parse(const vq_string *name, int *form) {
    if (!name || !form) return false;
    // The index is the form value, so the order must match VQ_NFC to VQ_NFKD. *form is left alone
    // when no name matches.
    static const char *const kNames[] = {"nfc", "nfd", "nfkc", "nfkd"};
    for (int i = 0; i < 4; ++i) {
        if (vq_string_equal_cstr_nocase(name, kNames[i])) {
            *form = i;
            return true;
        }
    }
    return false;
}

// The instances belong to ICU and must not be closed by the caller.
const UNormalizer2 *vq_icu_normalizer_get(int form) {
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2 *n = nullptr;
    switch (form) {
        case VQ_NFC:
            n = unorm2_getNFCInstance(&err);
            break;
        case VQ_NFD:
            n = unorm2_getNFDInstance(&err);
            break;
        case VQ_NFKC:
            n = unorm2_getNFKCInstance(&err);
            break;
        case VQ_NFKD:
            n = unorm2_getNFKDInstance(&err);
            break;
        default:
            return nullptr;
    }
    return U_FAILURE(err) ? nullptr : n;
}

bool vq_icu_normalize(int form, const vq_u16string *text, vq_u16buf *out) {
    const UNormalizer2 *norm = vq_icu_normalizer_get(form);
    if (!norm || !valid_u16(text) || !out) return false;
    if (text->len == 0) return true;
    const char16_t *src = text->data;
    int32_t src_len = static_cast<int32_t>(text->len);
    // Decomposition can need more than the reserved text->len units: U+00E9 alone has room 1, NFD
    // asks for 2, and the retry supplies it.
    return icu_into_u16(out, text->len, [&](char16_t *dest, int32_t room, UErrorCode *err) {
        return unorm2_normalize(norm, src, src_len, dest, room, err);
    });
}

// False is also the answer for an unknown form or an invalid slice, so it does not prove that the
// text needs normalising.
bool vq_icu_is_normalized(int form, const vq_u16string *text) {
    const UNormalizer2 *norm = vq_icu_normalizer_get(form);
    if (!norm || !valid_u16(text)) return false;
    if (text->len == 0) return true;
    UErrorCode err = U_ZERO_ERROR;
    UNormalizationCheckResult r = unorm2_quickCheck(norm, text->data, static_cast<int32_t>(text->len), &err);
    return !U_FAILURE(err) && r == UNORM_YES;
}

bool vq_utf8_normalize(int form, const vq_string *utf8, vq_bytebuf *out) {
    // Tested here because through_utf16 succeeds on empty input without calling the lambda, which
    // would hide a bad form.
    if (!vq_icu_normalizer_get(form)) return false;
    return through_utf16(utf8, out, [form](const vq_u16string *text, vq_u16buf *normal) {
        return vq_icu_normalize(form, text, normal);
    });
}

namespace {

template <typename Map>
bool case_map(const vq_u16string *text, vq_u16buf *out, Map map) {
    if (!valid_u16(text) || !out) return false;
    if (text->len == 0) return true;
    const char16_t *src = text->data;
    int32_t src_len = static_cast<int32_t>(text->len);
    // u_strToLower and u_strToUpper share one signature, so either can be map. Mappings that
    // lengthen the text overflow the first call and are served by the retry.
    return icu_into_u16(out, text->len, [&](char16_t *dest, int32_t room, UErrorCode *err) {
        return map(dest, room, src, src_len, "", err);
    });
}

}  // namespace

bool vq_utf16_tolower(const vq_u16string *text, vq_u16buf *out) {
    return case_map(text, out, u_strToLower);
}

bool vq_utf16_toupper(const vq_u16string *text, vq_u16buf *out) {
    return case_map(text, out, u_strToUpper);
}

bool vq_utf8_transform(const vq_string *utf8, vq_u16_transform_fn op, vq_bytebuf *out) {
    return op && through_utf16(utf8, out, op);
}

// ---- IDNA ----

const UIDNA *vq_uts46_get() {
    return g_uts46.idna;
}

bool vq_idna_to_ascii(const vq_u16string *host, vq_bytebuf *out) {
    const UIDNA *idna = vq_uts46_get();
    if (!idna || !valid_u16(host) || host->len == 0 || !out) return false;
    // Keeps len * 3 + 4 from wrapping and within what unit_room accepts. An 11-unit host reserves
    // 37 units.
    if (host->len > (kMaxIcuLen - 4) / 3) return false;
    vq_u16buf ascii;
    if (!vq_u16buf_init(&ascii, 0)) return false;
    const char16_t *src = host->data;
    int32_t src_len = static_cast<int32_t>(host->len);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    bool ok = icu_into_u16(&ascii, host->len * 3 + 4, [&](char16_t *dest, int32_t room, UErrorCode *err) {
        // Cleared for each attempt, so that the errors tested afterwards come from the last call
        // alone.
        info = UIDNA_INFO_INITIALIZER;
        return uidna_nameToASCII(idna, src, src_len, dest, room, &info, err);
    });
    // ICU reports a bad name, such as one with an overlong label, in info.errors while err still
    // shows success, so both have to be tested. Working in ascii keeps out untouched when the name
    // is refused.
    if (ok && info.errors == 0) {
        size_t n = ascii.length;
        ok = vq_bytebuf_reserve(out, n);
        if (ok) {
            char *dest = vq_bytebuf_end(out);
            // A result without errors is ASCII, so taking the low byte of each unit loses nothing.
            for (size_t i = 0; i < n; ++i) dest[i] = static_cast<char>(ascii.data[i] & 0xFF);
            ok = vq_bytebuf_commit(out, n);
        }
    } else {
        ok = false;
    }
    vq_u16buf_free(&ascii);
    return ok;
}
