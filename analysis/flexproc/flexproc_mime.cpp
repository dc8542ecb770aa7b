/*
 * Edits mail headers and decodes MIME text held in a pipeline item. Each operator receives the
 * item, its context and an optional argument record built by one of the parsers at the end. It
 * returns its result as a view of existing bytes, as a malloc'd buffer handed to the context, or
 * by rewriting the item's own writable bytes. An unchanged or dropped item still counts as
 * success. The transfer decoders share decode_content, which remembers one base64 result in the
 * run, while RFC 2047 text passes through next_encoded_word, transcode_word and a vq_rewriter.
 */
#include "analysis/flexproc/flexproc_mime.h"

#include <unicode/ucnv.h>
#include <unicode/unorm2.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/pinnix_mime_header.h"
#include "analysis/pinnix_mime_tree.h"
#include "foundation/vq_rewriter.h"
#include "foundation/vq_textproc.h"
#include "foundation/vq_unicode.h"

namespace {

// ---- Entities ----

// The decoder of a mimepart item of a part entity; PINNIX_MIME_DECODER_NONE for anything else.
uint32_t part_decoder(const flexproc_item *item, const flexproc_ctx *ctx) {
    // The item's kind is tested as well as the entity's part: once an operator has turned the item
    // into headers or raw text, the part's encoding no longer describes its content.
    if (item->kind != PINNIX_OBJECT_MIME_PART) return PINNIX_MIME_DECODER_NONE;
    const pinnix_mime_part *part = flexproc_ctx_part(ctx);
    return part ? pinnix_mime_encoding_decoder(part->encoding_id) : PINNIX_MIME_DECODER_NONE;
}

// Returns false when the sum does not fit in size_t. The builtin stores the wrapped sum even then,
// so a caller must stop and not pass the total to malloc.
bool add_size(size_t *total, size_t n) {
    return !__builtin_add_overflow(*total, n, total);
}

// ---- Header lines ----

bool is_blank_or_tab(char c) {
    return c == ' ' || c == '\t';
}

// Length of the line break at i (LF, or CR LF), 0 when there is none.
size_t line_break_at(const char *s, size_t n, size_t i) {
    // The caller must pass i below n, as s[i] is read unchecked. A lone CR gives 0, which lets
    // fold_end count it as white space.
    if (s[i] == '\n') return 1;
    if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') return 2;
    return 0;
}

// End of the fold whose line break starts at i, or 0 when i starts no fold. After the line
// break and its blank or TAB the fold takes blanks, TAB, VT, FF and lone CRs, and crosses a
// further line break only when a blank or TAB follows it: a continuation line of white space
// alone must not pull the next header into this one.
size_t fold_end(const char *s, size_t n, size_t i) {
    size_t lb = line_break_at(s, n, i);
    // A break at the very end of the text, or one followed by anything but a blank or TAB, closes
    // the line and is no fold.
    if (!lb || i + lb >= n || !is_blank_or_tab(s[i + lb])) return 0;
    // In "A: x\r\n\t y" the break is at 4 and two bytes long, so j starts at 6, passes the TAB and
    // the blank, and 8, the "y", is returned.
    size_t j = i + lb;
    for (;;) {
        while (j < n && (s[j] == ' ' || s[j] == '\t' || s[j] == '\v' || s[j] == '\f' ||
                         (s[j] == '\r' && !(j + 1 < n && s[j + 1] == '\n'))))
            ++j;
        if (j >= n) return j;
        size_t b = line_break_at(s, n, j);
        // In "\n \nB: 1" the fold covers only the first break and the blank. The second break is
        // followed by "B", so 2 is returned and that break still separates the headers.
        if (!b || j + b >= n || !is_blank_or_tab(s[j + b])) return j;
        j += b;
    }
}

// The next fold at or after from: its start and end; false when there is none.
bool next_fold(const char *s, size_t n, size_t from, size_t *start, size_t *end) {
    while (from < n) {
        // Both kinds of line break end in LF, so searching for LF finds either; the CR in front is
        // picked up afterwards.
        const char *lf = static_cast<const char *>(memchr(s + from, '\n', n - from));
        if (!lf) return false;
        size_t p = static_cast<size_t>(lf - s);
        // The test against from keeps the search from looking behind its start, where
        // flexproc_op_unwrap_headers may already have overwritten the bytes in place.
        size_t at = p > from && s[p - 1] == '\r' ? p - 1 : p;
        size_t e = fold_end(s, n, at);
        if (e) {
            *start = at;
            *end = e;
            return true;
        }
        // This LF ends an ordinary line, so the search goes on with the byte after it.
        from = p + 1;
    }
    return false;
}

// A header's value from the first byte after the colon through the end of its whole line, with
// leading space-class bytes skipped.
vq_string header_value_line(const pinnix_header &h) {
    const char *end = h.whole.data + h.whole.len;
    const char *p = h.value.data;
    // A value pointer that is null or lies outside the whole line yields an empty value at the end
    // of the line.
    if (!p || p < h.whole.data || p > end) p = end;
    while (p < end && (vq_ctype[static_cast<unsigned char>(*p)] & VQ_CTYPE_SPACE)) ++p;
    return vq_string{p, static_cast<size_t>(end - p)};
}

// ---- Transfer decoding ----

// Decodes the content in place in a buffer with one byte of room past it for the decoder's NUL.
bool decode_content(flexproc_item *item, flexproc_ctx *ctx, uint32_t decoder) {
    size_t n = item->content.len;
    if (n == 0) return true;
    // Quoted-printable escapes and soft line breaks both begin with "=", so without one the
    // content can pass by identity and no copy is made.
    if (decoder == PINNIX_MIME_DECODER_QUOTED_PRINTABLE && !memchr(item->content.data, '=', n)) return true;
    // Bytes the item does not own stay as they are for the whole run: their decode is shared.
    flexproc_entity_run *run = ctx->run;
    // An item without a buffer of its own is looking at foreign bytes. Several items may look at
    // the same ones, so the base64 result is worth remembering.
    const bool shareable = decoder == PINNIX_MIME_DECODER_BASE64 && !item->buffer;
    const vq_string input = item->content;
    // Address and length identify the input and the bytes are not compared. The run holds one
    // pair, so decoding another foreign input replaces it.
    if (shareable && run->base64_input.data == input.data && run->base64_input.len == n)
        return flexproc_ctx_set_view(ctx, run->base64_output.data, run->base64_output.len);
    char *bytes;
    // Room must exceed n, not just equal it, because the decoder may write its NUL right after the
    // content. A shared buffer is excluded, since others read it.
    if (item->buffer && !item->shared && flexproc_item_room(item) > n) {
        if (!flexproc_ctx_writable(ctx, n, nullptr)) return false;
        bytes = flexproc_item_bytes(item);
    } else {
        // n + 1 would wrap to 0 here, and the copy would then run past a tiny buffer.
        if (n == SIZE_MAX) return false;
        bytes = static_cast<char *>(malloc(n + 1));
        if (!bytes) return false;
        memcpy(bytes, item->content.data, n);
        if (!flexproc_ctx_set_owned(ctx, bytes, n, n + 1)) return false;
    }
    // The decoders work in place and lower len to the decoded size; bytes stays the start of the
    // result.
    size_t len = n;
    switch (decoder) {
        case PINNIX_MIME_DECODER_BASE64:
            VQ_TEXTPROC_de_base64(bytes, &len);
            break;
        case PINNIX_MIME_DECODER_UUENCODE:
            VQ_TEXTPROC_de_uu(bytes, &len);
            break;
        case PINNIX_MIME_DECODER_QUOTED_PRINTABLE:
            VQ_TEXTPROC_de_qp(bytes, &len);
            break;
        default:
            break;
    }
    // Content has to be set again because the decoding changed its length without the context
    // knowing.
    item->content = vq_string{bytes, len};
    if (shareable) {
        // Never written again in place, and kept by the run once the item lets it go.
        item->shared = 1;
        run->base64_input = input;
        run->base64_output = item->content;
    }
    return true;
}

// A null record means that no "force" argument was given, see flexproc_parse_force.
bool forced(const void *args) {
    return args && static_cast<const flexproc_force_args *>(args)->force;
}

// ---- RFC 2047 ----

struct EncodedWord {
    size_t start;  // the "="
    size_t end;    // after the closing "?="
    // Positions are offsets into the searched text. In "=?utf-8?Q?a_b?=" the charset is at 2 with
    // length 5, the text at 10 with length 3, and end is 15.
    size_t charset;
    size_t charset_len;
    char encoding;  // 'b' or 'q'
    size_t text;
    size_t text_len;
};

// The next encoded word at or after from. False when there is none: no candidate left with
// eight bytes, or "=??" (an empty charset), which ends the search for the whole content.
bool next_encoded_word(const char *s, size_t n, size_t from, EncodedWord *word) {
    size_t i = from;
    while (i + 1 < n) {
        // The search stops one byte before the end so that s[p + 1] can be read.
        const char *eq = static_cast<const char *>(memchr(s + i, '=', n - 1 - i));
        if (!eq) return false;
        size_t p = static_cast<size_t>(eq - s);
        // Moved on before the checks, so that each continue resumes right after this "=" and can
        // still find a good word inside a malformed candidate.
        i = p + 1;
        if (s[p + 1] != '?') continue;
        if (n - p < 8) return false;
        size_t cs = p + 2;
        if (s[cs] == '?') return false;
        const char *q1 = static_cast<const char *>(memchr(s + cs, '?', n - cs));
        if (!q1) continue;
        size_t e = static_cast<size_t>(q1 - s) + 1;
        if (e >= n) continue;
        // Setting bit 0x20 folds "B" and "Q" to lower case. Only the first byte of the encoding
        // field is examined; whatever follows it up to the next "?" is skipped.
        char encoding = static_cast<char>(s[e] | 0x20);
        if (encoding != 'b' && encoding != 'q') continue;
        const char *q2 = static_cast<const char *>(memchr(s + e, '?', n - e));
        if (!q2) continue;
        size_t text = static_cast<size_t>(q2 - s) + 1;
        const char *q3 = text < n ? static_cast<const char *>(memchr(s + text, '?', n - text)) : nullptr;
        if (!q3) continue;
        size_t close = static_cast<size_t>(q3 - s);
        // The first "?" in the text must start the closing "?=". A bare "?" inside the text
        // disqualifies the candidate.
        if (close + 1 >= n || s[close + 1] != '=') continue;
        *word = EncodedWord{p, close + 2, cs, static_cast<size_t>(q1 - s) - cs, encoding, text, close - text};
        return true;
    }
    return false;
}

bool only_blanks_and_tabs(const char *s, size_t n) {
    // An empty gap counts as blank, so two words that touch are treated like two words separated
    // by white space.
    for (size_t i = 0; i < n; ++i)
        if (!is_blank_or_tab(s[i])) return false;
    return true;
}

// The difference matters in flexproc_op_de_rfc2047: NO_MEMORY makes the operator fail, while
// REFUSED lets the word keep its decoded bytes.
enum : int {
    CONVERTED = 0,
    NO_MEMORY = 1,
    REFUSED = 2,  // the converter or normaliser refused the text
};

int icu_status(UErrorCode err) {
    // Memory exhaustion is also a U_FAILURE and must be tested first. ICU warnings are no
    // failures, so a result that fills the buffer without a terminating NUL is accepted.
    if (err == U_MEMORY_ALLOCATION_ERROR) return NO_MEMORY;
    return U_FAILURE(err) ? REFUSED : CONVERTED;
}

// One ICU call into out, retried once with the size ICU asked for. Unlike the foundation's
// wrappers it tells exhausted memory from a refused text.
template <typename Call>
int icu_fill(vq_u16buf *out, size_t first, Call call) {
    out->length = 0;
    // ICU counts in int32_t. Refusing larger sizes before call runs also keeps the length casts
    // inside the callers' lambdas lossless.
    if (first > INT32_MAX) return REFUSED;
    if (!vq_u16buf_reserve(out, first ? first : 1)) return NO_MEMORY;
    int32_t room = static_cast<int32_t>(out->capacity > INT32_MAX ? INT32_MAX : out->capacity);
    UErrorCode err = U_ZERO_ERROR;
    int32_t got = call(out->data, room, &err);
    // On overflow ICU returns the size it needs. With room for 1 unit, normalising the single
    // ligature U+FB03 to "ffi" reports 3, and the second call gets at least that much.
    if (err == U_BUFFER_OVERFLOW_ERROR && got > room) {
        if (!vq_u16buf_reserve(out, static_cast<size_t>(got))) return NO_MEMORY;
        room = static_cast<int32_t>(out->capacity > INT32_MAX ? INT32_MAX : out->capacity);
        err = U_ZERO_ERROR;
        got = call(out->data, room, &err);
    }
    int status = icu_status(err);
    if (status != CONVERTED) return status;
    // Guards the length that later views rely on: a count outside the buffer is treated as a
    // refusal.
    if (got < 0 || got > room) return REFUSED;
    out->length = static_cast<size_t>(got);
    return CONVERTED;
}

// Set by flexproc_rfc2047_refuse_conversions_for_test and read in transcode_word. Being
// thread-local, it leaves conversions on other threads alone.
constinit thread_local bool t_refuse_conversions = false;

// The converter of the last charset named, reused while words repeat it.
struct CharsetCache {
    // Owned by the cache and closed when replaced or destroyed. It may be the UTF-8 fallback, in
    // which case named is false.
    UConverter *cnv = nullptr;
    char name[512];
    size_t name_len = 0;
    bool named = false;

    ~CharsetCache() { vq_icu_converter_close(cnv); }

    // An unknown charset is read as UTF-8. Null only when no converter at all can be opened.
    UConverter *get(const char *charset, size_t len) {
        if (cnv && named && len == name_len && memcmp(name, charset, len) == 0) {
            // Clears what an earlier word may have left in the converter, such as an unfinished
            // multibyte sequence.
            ucnv_reset(cnv);
            return cnv;
        }
        vq_icu_converter_close(cnv);
        vq_string cs = {charset, len};
        cnv = vq_icu_converter_open(&cs);
        // The fallback is not recorded under the unknown name, so the next word with that charset
        // tries to open it again.
        named = cnv != nullptr;
        if (named) {
            memcpy(name, charset, len);
            name_len = len;
        } else {
            cnv = vq_icu_converter_open_utf8();
        }
        return cnv;
    }
};

// Lives for one run of flexproc_op_de_rfc2047, so the converter and buffers are reused from word
// to word and released on each way out. The text in utf8 holds until the next transcode_word call.
struct TranscodeScratch {
    CharsetCache charsets;
    vq_u16buf units = {};
    vq_u16buf normalized = {};
    vq_bytebuf utf8 = {};

    ~TranscodeScratch() {
        vq_u16buf_free(&units);
        vq_u16buf_free(&normalized);
        vq_buffer_release(&utf8);
    }
};

// The decoded bytes of a word in UTF-8 (normalised when asked) in scratch->utf8.
int transcode_word(const flexproc_rfc2047_args *args, const char *charset, size_t charset_len,
                   const char *bytes, size_t len, TranscodeScratch *scratch) {
    // Reset before the early returns, so that an empty word leaves an empty result and not the
    // text of the word before.
    scratch->utf8.len = 0;
    if (t_refuse_conversions) return REFUSED;
    if (len == 0) return CONVERTED;
    UConverter *cnv = scratch->charsets.get(charset, charset_len);
    if (!cnv) return NO_MEMORY;
    // The byte count is the first guess for the number of UTF-16 units; icu_fill enlarges the
    // buffer if that falls short.
    int status = icu_fill(&scratch->units, len, [&](char16_t *dest, int32_t room, UErrorCode *err) {
        return ucnv_toUChars(cnv, dest, room, bytes, static_cast<int32_t>(len), err);
    });
    if (status != CONVERTED) return status;
    vq_u16string text = vq_u16buf_view(&scratch->units);
    // Text already in the requested form skips the second pass. Otherwise a separate buffer is
    // needed, as ICU does not normalise a string onto itself.
    if (args->normalize && !vq_icu_is_normalized(args->form, &text)) {
        const UNormalizer2 *norm = vq_icu_normalizer_get(args->form);
        if (!norm) return REFUSED;
        status = icu_fill(&scratch->normalized, text.len, [&](char16_t *dest, int32_t room, UErrorCode *err) {
            return unorm2_normalize(norm, text.data, static_cast<int32_t>(text.len), dest, room, err);
        });
        if (status != CONVERTED) return status;
        text = vq_u16buf_view(&scratch->normalized);
    }
    return vq_utf16_to_utf8(&text, &scratch->utf8) ? CONVERTED : NO_MEMORY;
}

// Removes CR and LF in place; returns the new length.
size_t drop_line_breaks(char *s, size_t n) {
    // The write position cannot pass the read position, which makes the in-place copy work.
    size_t w = 0;
    for (size_t r = 0; r < n; ++r)
        if (s[r] != '\r' && s[r] != '\n') s[w++] = s[r];
    return w;
}

// ---- Argument parsing ----

bool rfc2047_transcode(void *record, flexproc_state *, const char **) {
    static_cast<flexproc_rfc2047_args *>(record)->transcode = 1;
    return true;
}

bool rfc2047_normalize(const vq_string *value, void *record, flexproc_state *, const char **message) {
    auto *args = static_cast<flexproc_rfc2047_args *>(record);
    int form;
    // A message must be set on this path: flexproc_parse_rfc2047 takes a failure without one for
    // exhausted memory.
    if (!vq_normalization_form_parse(value, &form)) {
        *message = "unknown unicode normalization form";
        return false;
    }
    args->form = form;
    args->normalize = 1;
    return true;
}

// The handler present decides the syntax: "transcode" has only a flag handler and refuses a value,
// while "normalize" has only a value handler and demands one.
const flexproc_option kRfc2047Options[] = {
    {"transcode", 9, rfc2047_transcode, nullptr, 0},
    {"normalize", 9, nullptr, rfc2047_normalize, 0},
};

// True when s is a prefix (ASCII case ignored) of word; the empty text is one.
bool is_prefix_nocase(const vq_string &s, const char *word) {
    vq_string w;
    vq_string_from_cstr(&w, word);
    // "leg" and "LEGACY" match "legacy"; "legacyx" is longer than the word and does not.
    return s.len <= w.len && vq_string_has_prefix_nocase(&w, &s);
}

// The memory is zeroed, so flags that no argument sets are off. It must be released with free(),
// and no constructor runs, so T has to be a plain struct.
template <typename T>
T *new_args() {
    return static_cast<T *>(calloc(1, sizeof(T)));
}

}  // namespace

// ---- Entities ----

bool flexproc_op_ensure_headers(flexproc_item *, flexproc_ctx *ctx, const void *) {
    const pinnix_entity *entity = flexproc_ctx_entity(ctx);
    // An item without an entity is dropped here, whereas flexproc_op_ensure_body keeps it.
    if (!entity || entity->kind != PINNIX_ENTITY_HEADERS) flexproc_ctx_eliminate(ctx);
    return true;
}

bool flexproc_op_ensure_body(flexproc_item *, flexproc_ctx *ctx, const void *) {
    const pinnix_entity *entity = flexproc_ctx_entity(ctx);
    if (entity && entity->kind == PINNIX_ENTITY_HEADERS) flexproc_ctx_eliminate(ctx);
    return true;
}

// ---- Headers ----

bool flexproc_op_select_headers(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    auto *select = static_cast<const flexproc_header_select *>(args);
    if (item->kind != PINNIX_OBJECT_HEADERS || !select) {
        flexproc_ctx_eliminate(ctx);
        return true;
    }
    const pinnix_header_array &headers = item->data.headers;
    vq_string name = {select->name, select->name_len};
    uint64_t first, next;
    if (!pinnix_header_array_find(&headers, &name, 0, &first)) {
        flexproc_ctx_eliminate(ctx);
        return true;
    }
    // One header is enough when only the first is wanted or no second match exists. It is returned
    // as a view without copying.
    if (select->first_only || !pinnix_header_array_find(&headers, &name, first + 1, &next)) {
        const vq_string &whole = headers.items[first].whole;
        return flexproc_ctx_set_view(ctx, whole.data, whole.len);
    }
    size_t total = 0;
    // The search writes the match back into i and the loop step moves past it, so each round
    // handles one matching header. The copy loop below repeats the same walk and so fills exactly
    // total bytes.
    for (uint64_t i = first; pinnix_header_array_find(&headers, &name, i, &i); ++i)
        if (!add_size(&total, headers.items[i].whole.len)) return false;
    // malloc(0) may return null, which would look like exhausted memory, so at least one byte is
    // requested.
    char *buffer = static_cast<char *>(malloc(total ? total : 1));
    if (!buffer) return false;
    size_t at = 0;
    for (uint64_t i = first; pinnix_header_array_find(&headers, &name, i, &i); ++i) {
        const vq_string &whole = headers.items[i].whole;
        if (whole.len) memcpy(buffer + at, whole.data, whole.len);
        at += whole.len;
    }
    return flexproc_ctx_set_owned(ctx, buffer, total, total ? total : 1);
}

bool flexproc_op_unwrap_headers(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    if (item->kind != PINNIX_OBJECT_HEADERS || item->content.len <= 2) return true;
    const char *src = item->content.data;
    size_t n = item->content.len;
    size_t start, end;
    if (!next_fold(src, n, 0, &start, &end)) return true;
    // The source stays readable: a view's bytes are someone else's, a shared buffer goes to the
    // run, and an owned buffer is rewritten in place behind the read position.
    if (!flexproc_ctx_writable(ctx, start, nullptr)) return false;
    char *out = flexproc_item_bytes(item);
    // w is the write and r the read position. Each fold has at least two bytes and becomes one
    // blank, so w falls behind r and unread source is not overwritten, even when out and src are
    // the same buffer.
    size_t w = start, r = start;
    do {
        if (start > r) {
            memmove(out + w, src + r, start - r);
            w += start - r;
        }
        out[w++] = ' ';
        r = end;
    } while (next_fold(src, n, r, &start, &end));
    // Copies what follows the last fold.
    if (n > r) {
        memmove(out + w, src + r, n - r);
        w += n - r;
    }
    item->content = vq_string{out, w};
    return true;
}

bool flexproc_op_remove_header_names(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    if (item->kind != PINNIX_OBJECT_HEADERS || item->data.headers.count == 0) return true;
    const pinnix_header_array &headers = item->data.headers;
    if (headers.count == 1) {
        // The value is taken before the kind changes and can stay a view, since a single value is
        // one contiguous range.
        vq_string value = header_value_line(headers.items[0]);
        item->kind = PINNIX_OBJECT_RAW;
        return flexproc_ctx_set_view(ctx, value.data, value.len);
    }
    size_t total = 0;
    for (uint64_t i = 0; i < headers.count; ++i)
        if (!add_size(&total, header_value_line(headers.items[i]).len)) return false;
    char *buffer = static_cast<char *>(malloc(total ? total : 1));
    if (!buffer) return false;
    size_t at = 0;
    // Values are joined with nothing between them. Each runs to the end of its whole line and so
    // brings along the line break that line has.
    for (uint64_t i = 0; i < headers.count; ++i) {
        vq_string value = header_value_line(headers.items[i]);
        if (value.len) memcpy(buffer + at, value.data, value.len);
        at += value.len;
    }
    item->kind = PINNIX_OBJECT_RAW;
    return flexproc_ctx_set_owned(ctx, buffer, total, total ? total : 1);
}

bool flexproc_op_extract_mime_headers(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    if (item->kind != PINNIX_OBJECT_MIME_PART) {
        flexproc_ctx_eliminate(ctx);
        return true;
    }
    // The raw header range is copied out of the item before its kind and content are replaced.
    vq_string raw = item->data.mime_part.raw_headers;
    item->kind = PINNIX_OBJECT_HEADERS;
    return flexproc_ctx_set_view(ctx, raw.data, raw.len);
}

bool flexproc_op_inject_splash_header(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    if (item->kind != PINNIX_OBJECT_HEADERS) return true;
    const vq_string *trace = flexproc_ctx_trace_header(ctx);
    // An empty text is no header: a lone line break would end the header block at its start.
    if (!trace || !trace->data || trace->len == 0) return true;
    // Trace text, one LF and the old content: a 20-byte trace line before 100 bytes of headers
    // needs 121 bytes.
    size_t total = trace->len;
    if (!add_size(&total, 1) || !add_size(&total, item->content.len)) return false;
    char *buffer = static_cast<char *>(malloc(total));
    if (!buffer) return false;
    memcpy(buffer, trace->data, trace->len);
    buffer[trace->len] = '\n';
    if (item->content.len) memcpy(buffer + trace->len + 1, item->content.data, item->content.len);
    return flexproc_ctx_set_owned(ctx, buffer, total, total);
}

bool flexproc_op_inject_parser_headers(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    if (item->kind != PINNIX_OBJECT_MIME_PART) return true;
    bool legacy = args && static_cast<const flexproc_parser_headers_args *>(args)->legacy;
    const pinnix_entity *entity = flexproc_ctx_entity(ctx);
    const pinnix_mime_part *part = flexproc_ctx_part(ctx);
    const pinnix_header_array &headers = item->data.mime_part.headers;

    static const char kContentType[] = "Content-Type: ";
    static const char kBoundary[] = "X-VQ-MimeParser-BoundaryString: ";
    static const char kSpecial[] = "X-VQ-MimeParser-Special: ";
    static const char kPartNumber[] = "X-VQ-MimeParser-PartNumber: ";

    // Legacy mode copies just the headers whose names begin with "content-" or "x-razor2". The
    // sizing loop and the copying loop must both use this test, or the buffer size would not
    // match.
    auto copied = [&](const pinnix_header &h) {
        return !legacy || vq_string_has_prefix_cstr_nocase(&h.name, "content-") ||
               vq_string_has_prefix_cstr_nocase(&h.name, "x-razor2");
    };
    size_t total = 0;
    bool has_type = false;
    for (uint64_t i = 0; i < headers.count; ++i) {
        const pinnix_header &h = headers.items[i];
        if (!copied(h)) continue;
        if (!add_size(&total, h.whole.len)) return false;
        if (vq_string_equal_cstr_nocase(&h.name, "content-type")) has_type = true;
    }
    // Used when the copied headers have no Content-Type: the part's media type, or text/plain when
    // the entity has no part.
    vq_string type = {"text/plain", 10};
    if (part) type = part->type.media_type;
    // The - 1 drops the literal's NUL and the + 1 makes room for the LF that ends the line; the
    // other generated lines are counted in the same way.
    if (!has_type && (!add_size(&total, sizeof(kContentType) - 1 + 1) || !add_size(&total, type.len)))
        return false;
    // A boundary spread over folded lines must not break the line into several headers.
    const vq_string *boundary = nullptr;
    if (part && part->parent && part->parent->part_class == PINNIX_MIME_MULTIPART) {
        boundary = &part->parent->boundary;
        if (!add_size(&total, sizeof(kBoundary) - 1 + 1) || !add_size(&total, boundary->len)) return false;
    }
    const vq_string *special = nullptr;
    if (entity && entity->kind == PINNIX_ENTITY_ARTIFACT) {
        special = &entity->data.artifact.name;
        if (!add_size(&total, sizeof(kSpecial) - 1 + 1) || !add_size(&total, special->len)) return false;
    }
    char number[24];
    // A 64-bit number takes at most 20 characters in decimal, so 24 are enough and the error code
    // needs no check. Without an entity the number is 0.
    auto [number_end, ec] = std::to_chars(number, number + sizeof(number), entity ? entity->index : 0);
    (void)ec;
    size_t number_len = static_cast<size_t>(number_end - number);
    // For part number 3 this line takes 28 bytes of name, 1 digit and 1 LF, 30 in all.
    if (!add_size(&total, sizeof(kPartNumber) - 1 + 1) || !add_size(&total, number_len)) return false;

    char *text = static_cast<char *>(malloc(total));
    if (!text) return false;
    char *p = text;
    auto put = [&p](const char *bytes, size_t n) {
        if (n) memcpy(p, bytes, n);
        p += n;
    };
    for (uint64_t i = 0; i < headers.count; ++i)
        if (copied(headers.items[i])) put(headers.items[i].whole.data, headers.items[i].whole.len);
    if (!has_type) {
        put(kContentType, sizeof(kContentType) - 1);
        put(type.data, type.len);
        *p++ = '\n';
    }
    if (boundary) {
        put(kBoundary, sizeof(kBoundary) - 1);
        for (size_t i = 0; i < boundary->len; ++i)
            if (boundary->data[i] != '\r' && boundary->data[i] != '\n') *p++ = boundary->data[i];
        *p++ = '\n';
    }
    if (special) {
        put(kSpecial, sizeof(kSpecial) - 1);
        put(special->data, special->len);
        *p++ = '\n';
    }
    put(kPartNumber, sizeof(kPartNumber) - 1);
    put(number, number_len);
    *p++ = '\n';
    // Measured from what was written, because line breaks left out of the boundary make the text
    // shorter than total.
    size_t length = static_cast<size_t>(p - text);
    // The buffer is handed to the context first, as the part headers set next refer to its bytes.
    if (!flexproc_ctx_keep(ctx, text)) return false;
    return flexproc_ctx_set_part_headers(ctx, text, length);
}

// ---- Transfer decoding ----

bool flexproc_op_transfer_decode(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    uint32_t decoder = part_decoder(item, ctx);
    if (decoder == PINNIX_MIME_DECODER_NONE) return true;
    return decode_content(item, ctx, decoder);
}

bool flexproc_op_de_base64(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    // With "force" the content is decoded whatever the item's kind or declared encoding; without
    // it the part must declare base64.
    if (!forced(args) && part_decoder(item, ctx) != PINNIX_MIME_DECODER_BASE64) return true;
    return decode_content(item, ctx, PINNIX_MIME_DECODER_BASE64);
}

bool flexproc_op_de_qp(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    if (part_decoder(item, ctx) != PINNIX_MIME_DECODER_QUOTED_PRINTABLE) return true;
    return decode_content(item, ctx, PINNIX_MIME_DECODER_QUOTED_PRINTABLE);
}

bool flexproc_op_uu_decode(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    if (!forced(args) && part_decoder(item, ctx) != PINNIX_MIME_DECODER_UUENCODE) return true;
    return decode_content(item, ctx, PINNIX_MIME_DECODER_UUENCODE);
}

// ---- RFC 2047 ----

bool flexproc_op_de_rfc2047(flexproc_item *item, flexproc_ctx *ctx, const void *parsed) {
    static const flexproc_rfc2047_args kDefaults = {VQ_NFKC, 0, 0};
    const auto *args = parsed ? static_cast<const flexproc_rfc2047_args *>(parsed) : &kDefaults;
    EncodedWord word;
    // Text without an encoded word returns here, before anything is made writable.
    if (!next_encoded_word(item->content.data, item->content.len, 0, &word)) return true;
    if (!flexproc_ctx_writable_all(ctx)) return false;
    char *bytes = flexproc_item_bytes(item);
    size_t n = item->content.len;
    vq_rewriter rw;
    vq_rewriter_init(&rw, bytes, n, flexproc_item_room(item));
    TranscodeScratch scratch;
    bool ok = true;
    bool after_word = false;
    size_t previous_end = 0;
    do {
        size_t span_start = word.start;
        // White space between two adjacent encoded words is not part of the text, so the replaced
        // span is stretched over it: "=?x?q?a?= =?x?q?b?=" becomes "ab". Other text between words
        // is kept.
        if (after_word && only_blanks_and_tabs(bytes + previous_end, word.start - previous_end))
            span_start = previous_end;
        // The word's text is decoded where it stands; it never grows, and the decoder's NUL
        // lands at the latest on the "?" that closes the text.
        char *text = bytes + word.text;
        size_t len = word.text_len;
        if (word.encoding == 'b') {
            VQ_TEXTPROC_de_base64(text, &len);
        } else {
            // The Q decoder leaves one-byte texts alone, but in a Q word "_" is always a blank.
            if (len == 1 && *text == '_') *text = ' ';
            VQ_TEXTPROC_de_rfc2047_q(text, &len);
        }
        vq_string replacement = {text, len};
        if (!args->transcode) {
            // A CR or LF hidden in an encoded word would otherwise split the header line.
            replacement.len = drop_line_breaks(text, len);
        } else {
            int status = transcode_word(args, bytes + word.charset, word.charset_len, text, len, &scratch);
            if (status == NO_MEMORY) {
                ok = false;
                break;
            }
            // After REFUSED the replacement is still the decoded bytes set above.
            if (status == CONVERTED) replacement = vq_bytebuf_view(&scratch.utf8);
            // An empty conversion may leave a buffer without storage; an empty range with a real
            // pointer is passed on instead.
            if (!replacement.data) replacement = vq_string{text, 0};
        }
        vq_string span = {bytes + span_start, word.end - span_start};
        if (!vq_rewriter_replace(&rw, &span, &replacement)) {
            ok = false;
            break;
        }
        after_word = true;
        // The next search starts behind the closing "?=", beyond the bytes that decoding has
        // overwritten, so it sees untouched source.
        previous_end = word.end;
    } while (next_encoded_word(bytes, n, previous_end, &word));
    // The result is installed only if all words succeeded, but the rewriter is released either
    // way.
    if (ok) ok = flexproc_ctx_finish_rewrite(ctx, &rw);
    vq_rewriter_free(&rw);
    return ok;
}

void flexproc_rfc2047_refuse_conversions_for_test(bool on) {
    t_refuse_conversions = on;
}

// ---- Argument parsers ----

int flexproc_parse_header_select(const flexproc_operator *row, const flexproc_args *args, flexproc_state *,
                                 void **parsed, const char **message) {
    *parsed = nullptr;
    if (!args || args->count != 1) return FLEXPROC_ARGS_COUNT;
    const vq_string &name = args->items[0];
    if (name.len == 0) {
        *message = "header name can not be zero length";
        return FLEXPROC_ARGS_MESSAGE;
    }
    auto *select = new_args<flexproc_header_select>();
    if (!select) return FLEXPROC_ARGS_NO_MEMORY;
    select->name = static_cast<char *>(malloc(name.len));
    if (!select->name) {
        free(select);
        return FLEXPROC_ARGS_NO_MEMORY;
    }
    memcpy(select->name, name.data, name.len);
    select->name_len = name.len;
    static const char kFirst[] = "SelectFirstHeader";
    // Both header selectors share this parser, so the row's name decides: a name beginning with
    // the 17 bytes of "SelectFirstHeader" selects the first match only.
    select->first_only =
        row && row->name_len >= sizeof(kFirst) - 1 && memcmp(row->name, kFirst, sizeof(kFirst) - 1) == 0;
    *parsed = select;
    return FLEXPROC_ARGS_OK;
}

// The name is a separate allocation and must go before the record that points to it.
void flexproc_free_header_select(void *parsed) {
    auto *select = static_cast<flexproc_header_select *>(parsed);
    if (!select) return;
    free(select->name);
    free(select);
}

int flexproc_parse_rfc2047(const flexproc_operator *, const flexproc_args *args, flexproc_state *state,
                           void **parsed, const char **message) {
    *parsed = nullptr;
    auto *record = new_args<flexproc_rfc2047_args>();
    if (!record) return FLEXPROC_ARGS_NO_MEMORY;
    record->form = VQ_NFKC;
    static const flexproc_args kNone = {nullptr, 0};
    const char *text = nullptr;
    if (!flexproc_parse_options(kRfc2047Options, sizeof(kRfc2047Options) / sizeof(kRfc2047Options[0]),
                                args ? args : &kNone, record, state, &text)) {
        // No option took effect for the caller: a half-filled record is discarded. A missing
        // message means a handler ran out of memory.
        free(record);
        if (!text) return FLEXPROC_ARGS_NO_MEMORY;
        *message = text;
        return FLEXPROC_ARGS_MESSAGE;
    }
    // Checked after all options are read, so their order does not matter. Normalising happens
    // inside transcode_word, which is not reached without "transcode".
    if (record->normalize && !record->transcode) {
        free(record);
        *message = "normalization requires transcoding";
        return FLEXPROC_ARGS_MESSAGE;
    }
    *parsed = record;
    return FLEXPROC_ARGS_OK;
}

int flexproc_parse_parser_headers(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                  void **parsed, const char **) {
    *parsed = nullptr;
    uint64_t count = args ? args->count : 0;
    if (count > 1) return FLEXPROC_ARGS_COUNT;
    auto *record = new_args<flexproc_parser_headers_args>();
    if (!record) return FLEXPROC_ARGS_NO_MEMORY;
    // An argument that is no prefix of "legacy" is accepted and leaves the mode off.
    record->legacy = count == 1 && is_prefix_nocase(args->items[0], "legacy");
    *parsed = record;
    return FLEXPROC_ARGS_OK;
}
