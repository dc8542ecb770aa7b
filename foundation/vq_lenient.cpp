/*
 * Decodes and encodes base64, uuencoded, hex and URL-like text, keeping what could be read when
 * the input is damaged. The two decoders and the token cleaner work inside the input buffer with a
 * read index r and a write index w; the output is never longer than the input consumed so far,
 * which is what makes overwriting possible. The encoders write to a separate buffer instead, which
 * has to hold the longer text. No function keeps state between calls.
 */
#include "foundation/vq_lenient.h"

#include <cstdint>
#include <cstdlib>

#include "foundation/vq_base64.h"
#include "foundation/vq_strbuf.h"

namespace {

inline bool is_blank(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// uuencode character value, or -1 for a byte that is not one.
inline int uu_value(unsigned char c) {
    // The mask folds the two forms of zero together: space gives 0 and 0x60 gives 64 & 63 = 0.
    if (c >= 0x20 && c <= 0x60) return (c - 0x20) & 63;
    if (c >= 'a' && c <= 'z') return c - 0x40;
    return -1;
}

// Only the text is folded, so word has to be lower-case; the callers check that enough bytes
// remain.
bool starts_nocase(const char *p, const char *word) {
    for (; *word != '\0'; p++, word++)
        if (vq_ascii_lower(static_cast<unsigned char>(*p)) != static_cast<unsigned char>(*word)) return false;
    return true;
}

inline bool is_unreserved(unsigned char c) {
    return (vq_ctype[c] & VQ_CTYPE_ALNUM) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

void vq_base64_decode_inplace(char *buf, size_t *len) {
    if (buf == nullptr || len == nullptr || *len == 0) return;
    const size_t n = *len;
    size_t r = 0, w = 0;
    // The write position never passes the read position: every output byte follows at least
    // one consumed input byte.
    while (r < n) {
        while (r < n && is_blank(static_cast<unsigned char>(buf[r]))) r++;
        uint32_t acc = 0;
        int k = 0;
        while (r < n && buf[r] != '=') {
            // Whole groups of four alphabet bytes, as the byte loop below would decode them;
            // the first byte outside the alphabet ("=" included) goes to that loop.
            if (k == 0) {
                while (n - r >= 4) {
                    const auto *p = reinterpret_cast<const unsigned char *>(buf + r);
                    uint32_t a = vq_base64_value[p[0]], b = vq_base64_value[p[1]];
                    uint32_t c = vq_base64_value[p[2]], d = vq_base64_value[p[3]];
                    // Alphabet values fit in six bits, so a bit in 0xC0 shows that at least one of
                    // the four is outside it. All four are read before the writes below because w
                    // may equal r.
                    if ((a | b | c | d) & 0xC0) break;
                    uint32_t group = a << 18 | b << 12 | c << 6 | d;
                    buf[w] = static_cast<char>(group >> 16);
                    buf[w + 1] = static_cast<char>(group >> 8);
                    buf[w + 2] = static_cast<char>(group);
                    w += 3;
                    r += 4;
                }
                if (r >= n || buf[r] == '=') break;
            }
            uint8_t v = vq_base64_value[static_cast<unsigned char>(buf[r++])];
            // k and acc survive a skipped byte, so "QU JD" collects 16, 20, 9 and 3 into 0x414243.
            if (v == VQ_BASE64_NONE) continue;
            acc = acc << 6 | v;
            if (++k == 4) {
                buf[w++] = static_cast<char>(acc >> 16);
                buf[w++] = static_cast<char>(acc >> 8);
                buf[w++] = static_cast<char>(acc);
                acc = 0;
                k = 0;
            }
        }
        // A partial group holds 6, 12 or 18 bits. "QUI" leaves 66824: shifted by 10 it gives 65,
        // and by 2 a low byte of 66, so "AB"; the last 2 bits are dropped. A single character puts
        // its 6 bits at the top of a byte.
        if (k == 1) {
            buf[w++] = static_cast<char>(acc << 2);
        } else if (k == 2) {
            buf[w++] = static_cast<char>(acc >> 4);
        } else if (k == 3) {
            buf[w++] = static_cast<char>(acc >> 10);
            buf[w++] = static_cast<char>(acc >> 2);
        }
        while (r < n && buf[r] == '=') r++;
    }
    buf[w] = '\0';
    *len = w;
}

size_t vq_base64_encoded_size(size_t n) {
    // Dividing first avoids the wrap that n + 2 would have near SIZE_MAX. 4 bytes make 2 groups
    // and a size of 9.
    size_t groups = n / 3 + (n % 3 != 0 ? 1 : 0);
    if (groups > (SIZE_MAX - 1) / 4) return 0;
    return groups * 4 + 1;
}

char *vq_base64_encode_buf(const void *data, size_t len, char *out) {
    if (data == nullptr || len == 0 || out == nullptr) return nullptr;
    size_t size = vq_base64_encoded_size(len);
    if (size == 0) return nullptr;
    vq_fixbuf f{out, 0, size - 1};
    vq_string in{static_cast<const char *>(data), len};
    if (!vq_base64_encode(&in, &f)) return nullptr;
    out[f.len] = '\0';
    return out;
}

void vq_uudecode(char *buf, size_t *len) {
    if (buf == nullptr || len == nullptr || *len == 0) return;
    const size_t n = *len;
    size_t r = 0, w = 0;
    if (n >= 6 && starts_nocase(buf, "begin ")) {
        while (r < n && buf[r] != '\n') r++;
        while (r < n && buf[r] == '\n') r++;
    }
    // Each line consumes its length byte and writes 3 bytes per 4 read: w stays below r.
    while (r < n) {
        // Tested before the length, since 'e' is itself a valid length character (0x65 - 0x40 =
        // 37).
        if (n - r >= 4 && starts_nocase(buf + r, "end") && buf[r + 3] == '\n') break;
        int count = uu_value(static_cast<unsigned char>(buf[r]));
        if (count < 0) break;
        r++;
        size_t need = 4 * ((static_cast<size_t>(count) + 2) / 3);
        if (n - r < need) break;
        bool bad = false;
        for (size_t i = 0; i < need; i += 4) {
            int a = uu_value(static_cast<unsigned char>(buf[r + i]));
            int b = uu_value(static_cast<unsigned char>(buf[r + i + 1]));
            int c = uu_value(static_cast<unsigned char>(buf[r + i + 2]));
            int d = uu_value(static_cast<unsigned char>(buf[r + i + 3]));
            if (a < 0 || b < 0 || c < 0 || d < 0) {
                // Groups of this line before the bad one stay in the output.
                bad = true;
                break;
            }
            buf[w++] = static_cast<char>(a << 2 | b >> 4);
            buf[w++] = static_cast<char>((b & 15) << 4 | c >> 2);
            buf[w++] = static_cast<char>((c & 3) << 6 | d);
        }
        if (bad) break;
        // Takes back the padding of the last group: count 4 reads 8 characters, writes 6 bytes and
        // keeps 4.
        if (count % 3 != 0) w -= static_cast<size_t>(3 - count % 3);
        r += need;
        while (r < n && buf[r] == '\n') r++;
    }
    buf[w] = '\0';
    *len = w;
}

char *vq_hex_encode(const void *data, size_t len, char *out) {
    if (data == nullptr && len > 0) return nullptr;
    if (out == nullptr) {
        if (len > (SIZE_MAX - 1) / 2) return nullptr;
        out = static_cast<char *>(malloc(2 * len + 1));
        if (out == nullptr) return nullptr;
    }
    static const char hex[] = "0123456789abcdef";
    const unsigned char *s = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; i++) {
        // Writing runs ahead of reading, so out must not overlap data.
        out[2 * i] = hex[s[i] >> 4];
        out[2 * i + 1] = hex[s[i] & 15];
    }
    out[2 * len] = '\0';
    return out;
}

bool vq_url_token_normalize(vq_string *token) {
    if (token == nullptr || token->data == nullptr || token->len == 0) return false;
    // The token is the caller's writable buffer, seen through a slice.
    char *b = const_cast<char *>(token->data);
    size_t s = 0, e = token->len;
    while (s < e && static_cast<unsigned char>(b[s]) <= 0x20) s++;
    // Past this point b[s] is above 0x20, which stops the backward loop without a bound check.
    if (s == e) return false;
    while (static_cast<unsigned char>(b[e - 1]) <= 0x20) e--;

    // This pass runs before escapes are looked at, so a line break inside one is gone by then:
    // "%2", LF, "0" becomes "%20" and later "+".
    size_t m = 0;
    for (size_t i = s; i < e; i++)
        if (b[i] < 0x09 || b[i] > 0x0D) b[m++] = b[i];

    size_t r = 0, w = 0;
    size_t k = 0;
    while (k < m && (vq_ctype[static_cast<unsigned char>(b[k])] & VQ_CTYPE_ALPHA) != 0) k++;
    if (k > 0 && k < m && b[k] == ':') {
        for (size_t i = 0; i < k; i++)
            b[i] = static_cast<char>(vq_ascii_lower(static_cast<unsigned char>(b[i])));
        r = w = k + 1;
    }
    while (r < m) {
        unsigned char c = static_cast<unsigned char>(b[r]);
        if (c == ' ') {
            b[w++] = '+';
            r++;
        } else if (c == '"' || c == '\'') {
            r++;
        } else if (c == '%' && m - r >= 3 && vq_hex_value(static_cast<unsigned char>(b[r + 1])) >= 0 &&
                   vq_hex_value(static_cast<unsigned char>(b[r + 2])) >= 0) {
            unsigned char v =
                static_cast<unsigned char>(vq_hex_value(static_cast<unsigned char>(b[r + 1])) << 4 |
                                           vq_hex_value(static_cast<unsigned char>(b[r + 2])));
            // The decoded byte is not scanned again: "%41" gives "A", but "%2541" keeps its "%25"
            // and stays "%2541".
            if (is_unreserved(v)) {
                b[w++] = static_cast<char>(v);
            } else if (v == ' ') {
                b[w++] = '+';
            } else {
                b[w++] = b[r];
                b[w++] = b[r + 1];
                b[w++] = b[r + 2];
            }
            r += 3;
        } else {
            b[w++] = b[r++];
        }
    }
    // No NUL is written; the bytes from w on are leftovers.
    token->len = w;
    return true;
}
