/*
 * Finds the body of a raw message, decodes quoted-printable and Q text in place, writes hex digits
 * and maps class names to ctype masks. The body locator advances through header_end one header at
 * a time until that answers null. Both quoted-printable entry points share decode_qp, where q_form
 * adds the underscore rule. The base64 and uu entry points forward to the lenient codecs.
 */
#include "foundation/vq_textproc.h"

#include <cstring>

#include "foundation/vq_lenient.h"

namespace {

// The cast keeps bytes from 0x80 up inside the table: with a signed char, 0xE9 would index at -23.
inline uint16_t ctype(char c) {
    return vq_ctype[static_cast<unsigned char>(c)];
}

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The position after a complete header starting at p (its line feed and those of its folded
// continuation lines included), or null when p starts no header or the header runs to the end
// of the text without a line feed.
const char *header_end(const char *p, const char *end) {
    const char *q = p;
    while (q < end && *q != ':' && !(ctype(*q) & (VQ_CTYPE_SPACE | VQ_CTYPE_CNTRL))) ++q;
    // An empty name ends the header block: the CR or LF of a blank line stops the name scan at
    // once.
    if (q == p) return nullptr;
    while (q < end && is_blank(*q)) ++q;
    if (q == end || *q != ':') return nullptr;
    ++q;
    while (q < end && is_blank(*q)) ++q;
    if (q == end || *q == '\n') return nullptr;
    for (;;) {
        const char *lf = static_cast<const char *>(memchr(q, '\n', static_cast<size_t>(end - q)));
        if (!lf) return nullptr;
        q = lf + 1;
        // A blank after the line feed marks a folded continuation, so "A: x\n y\nB: z\n" yields
        // the position of B.
        if (q == end || !is_blank(*q)) return q;
    }
}

// r reads and w writes in the same buffer; w never passes r, so no unread byte is overwritten.
void decode_qp(char *buffer, size_t *length, bool q_form) {
    if (!buffer || !length || *length < 2) return;
    size_t n = *length, r = 0, w = 0;
    while (r < n) {
        if (!q_form) {
            // Plain runs up to the next "=" move as a whole.
            const char *eq = static_cast<const char *>(memchr(buffer + r, '=', n - r));
            size_t run = (eq ? static_cast<size_t>(eq - buffer) : n) - r;
            if (run) {
                if (w != r) memmove(buffer + w, buffer + r, run);
                w += run;
                r += run;
                // Without this exit the code below would read buffer[n], which is past the text.
                if (r == n) break;
            }
        }
        char c = buffer[r];
        if (c == '_' && q_form) {
            buffer[w++] = ' ';
            ++r;
        } else if (c != '=') {
            buffer[w++] = c;
            ++r;
        } else if (r + 2 < n && vq_hex_value(buffer[r + 1]) >= 0 && vq_hex_value(buffer[r + 2]) >= 0) {
            // "=3D" gives 3 << 4 | 13 = 61, which is "=". The result is not scanned again, so
            // "=3D41" becomes "=41" and not "A".
            buffer[w++] = static_cast<char>(vq_hex_value(buffer[r + 1]) << 4 | vq_hex_value(buffer[r + 2]));
            r += 3;
        } else if (r + 1 < n && buffer[r + 1] == '\n') {
            r += 2;  // soft line break
        } else if (r + 2 < n && buffer[r + 1] == '\r' && buffer[r + 2] == '\n') {
            r += 3;
        } else {
            // An "=" that starts no valid sequence stays as text; what follows it is then handled
            // as ordinary input.
            buffer[w++] = c;
            ++r;
        }
    }
    // The NUL is written only after shrinking, because buffer[n] may not belong to the caller's
    // buffer.
    if (w < n) buffer[w] = 0;
    *length = w;
}

}  // namespace

const char *vq_message_body_start(const char *text, size_t length) {
    if (!text || length == 0) return nullptr;
    const char *p = text, *end = text + length;
    if (length >= 5 && memcmp(text, "From ", 5) == 0) {
        const char *lf = static_cast<const char *>(memchr(text, '\n', length));
        // A "From " line without a line feed takes up the whole text, so the body is empty and
        // starts at end.
        p = lf ? lf + 1 : end;
    }
    while (p < end) {
        const char *next = header_end(p, end);
        if (!next) break;
        p = next;
    }
    // At most one line ending is skipped, so further blank lines belong to the body.
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
    return p;
}

void VQ_TEXTPROC_de_qp(char *buffer, size_t *length) {
    decode_qp(buffer, length, false);
}

void VQ_TEXTPROC_de_rfc2047_q(char *buffer, size_t *length) {
    decode_qp(buffer, length, true);
}

void VQ_TEXTPROC_de_base64(char *buffer, size_t *length) {
    vq_base64_decode_inplace(buffer, length);
}

void VQ_TEXTPROC_de_uu(char *buffer, size_t *length) {
    vq_uudecode(buffer, length);
}

char *VQ_TEXTPROC_en_base64(const void *data, size_t length, char *out) {
    return vq_base64_encode_buf(data, length, out);
}

size_t VQ_TEXTPROC_en_base64_size(size_t n) {
    return vq_base64_encoded_size(n);
}

char *vq_hex_byte(char *out, unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    out[0] = digits[byte >> 4];
    out[1] = digits[byte & 0x0F];
    return out + 2;
}

// The binary search below relies on this order, and each length must match its name, since
// comparisons use it.
const vq_charclass_name vq_charclass_names[14] = {
    {"alnum", 5, VQ_CTYPE_ALNUM},
    {"alpha", 5, VQ_CTYPE_ALPHA},
    {"ascii", 5, VQ_CTYPE_ASCII},
    {"cntrl", 5, VQ_CTYPE_CNTRL},
    {"digit", 5, VQ_CTYPE_DIGIT},
    {"graph", 5, VQ_CTYPE_GRAPH},
    {"lower", 5, VQ_CTYPE_LOWER},
    {"print", 5, VQ_CTYPE_PRINT},
    {"printspace", 10, VQ_CTYPE_PRINTSPACE},
    {"punct", 5, VQ_CTYPE_PUNCT},
    {"punctnodomain", 13, VQ_CTYPE_PUNCTNODOMAIN},
    {"space", 5, VQ_CTYPE_SPACE},
    {"upper", 5, VQ_CTYPE_UPPER},
    {"xdigit", 6, VQ_CTYPE_XDIGIT},
};

bool vq_charclass_lookup(const vq_string *name, uint16_t *mask) {
    if (!name || (!name->data && name->len)) return false;
    // The candidates are [lo, hi). "digit" probes print (7), cntrl (3), graph (5) and then matches
    // at 4.
    size_t lo = 0, hi = sizeof vq_charclass_names / sizeof vq_charclass_names[0];
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        vq_string entry{vq_charclass_names[mid].name, vq_charclass_names[mid].length};
        int c = vq_string_compare(name, &entry);
        if (c == 0) {
            if (mask) *mask = vq_charclass_names[mid].mask;
            return true;
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return false;
}
