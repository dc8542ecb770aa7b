/*
 * Encodes single code points and walks byte runs to judge their UTF-8 structure. Both scanners
 * skip eight ASCII bytes at a time, take the sequence length from the lead, and then test the
 * continuation bytes. They differ at bad input: the finder moves on by one byte, while the checker
 * stops and returns the address.
 */
#include "foundation/vq_utf8.h"

#include <cstring>

namespace {

inline bool is_cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Bytes in a sequence led by lead (0 for a byte that cannot lead one).
inline size_t seq_len(unsigned char lead) {
    // C0, C1 and F5 to F7 get a length here although no well-formed sequence starts with them;
    // second_ok turns them down.
    if (lead < 0x80) return 1;
    if (lead < 0xC0) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    return 0;
}

// Whether the lead and its first continuation byte can start a well-formed sequence.
inline bool second_ok(unsigned char lead, unsigned char b) {
    // The second byte settles the range. E0 9F BF would be an overlong U+07FF, ED A0 80 the
    // surrogate U+D800, F0 8F BF BF an overlong U+FFFF, and F4 90 80 80 the value U+110000.
    // Callers check separately that b is a continuation byte.
    switch (lead) {
        case 0xC0:
        case 0xC1:
            return false;
        case 0xE0:
            return b >= 0xA0;
        case 0xED:
            return b < 0xA0;
        case 0xF0:
            return b >= 0x90;
        case 0xF4:
            return b < 0x90;
        default:
            return lead < 0xF5;
    }
}

inline bool ascii8(const unsigned char *p) {
    uint64_t w;
    // memcpy allows any alignment, and the mask is the same for each byte, so byte order does not
    // matter.
    memcpy(&w, p, 8);
    return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

size_t vq_utf8_encode_cp(uint32_t cp, char *out) {
    size_t n;
    if (cp < 0x80) {
        n = 1;
    } else if (cp < 0x800) {
        n = 2;
    } else if (cp < 0x10000) {
        n = 3;
    } else if (cp < 0x200000) {
        n = 4;
    } else if (cp < 0x4000000) {
        n = 5;
    } else if (cp < 0x80000000u) {
        n = 6;
    } else {
        return 0;
    }
    if (!out) return n;
    if (n == 1) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    static const unsigned char kLeadMark[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Fills from the end, six bits at a time. U+20AC takes three bytes: AC, then 82, and the
    // remaining 2 joins the mark E0 as E2.
    for (size_t i = n - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(kLeadMark[n] | cp);
    return n;
}

bool vq_utf8_find_non_ascii(const vq_string *s, size_t *pos) {
    if (!s || !s->data) return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s->data);
    size_t n = s->len, i = 0;
    while (i < n) {
        if (n - i >= 8 && ascii8(p + i)) {
            i += 8;
            continue;
        }
        unsigned char lead = p[i];
        size_t len = seq_len(lead);
        // The length test must come before p[i + 1] is read, or a lead at the end would read past
        // the text.
        if (len < 2 || lead < 0xC2 || lead > 0xF4 || n - i < len || !is_cont(p[i + 1]) ||
            !second_ok(lead, p[i + 1])) {
            // Moving one byte rather than len finds a good sequence right behind a broken one: C3
            // C3 A9 gives offset 1.
            ++i;
            continue;
        }
        bool ok = true;
        for (size_t k = 2; k < len; ++k) {
            if (!is_cont(p[i + k])) {
                ok = false;
                break;
            }
        }
        if (ok) {
            if (pos) *pos = i;
            return true;
        }
        ++i;
    }
    return false;
}

const char *vq_utf8_check(const char *bytes, size_t length) {
    if (!bytes) return bytes;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
    size_t i = 0;
    while (i < length) {
        if (length - i >= 8 && ascii8(p + i)) {
            i += 8;
            continue;
        }
        unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t len = seq_len(lead);
        if (len == 0) return bytes + i;
        // Only the bytes present are tested. E2 28 A1 fails at offset 1, while E2 82 at the end
        // passes these tests and fails as cut off at offset 0.
        size_t have = length - i < len ? length - i : len;
        if (have >= 2 && (!is_cont(p[i + 1]) || !second_ok(lead, p[i + 1]))) return bytes + i + 1;
        for (size_t k = 2; k < have; ++k) {
            if (!is_cont(p[i + k])) return bytes + i + k;
        }
        if (have < len) return bytes + i;
        i += len;
    }
    return bytes + length;
}
