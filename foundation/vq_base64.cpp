/*
 * Converts bytes to base64 text and back, 3 bytes against 4 characters at a time, looking
 * characters up in one 256-entry table. The encoder checks its whole output size before it writes,
 * while the strict decoder checks the last group separately. Both raise len in a single step at
 * the end, so a refused call leaves the counted contents as they were. The lenient decoder raises
 * len run by run, so what it finished before a failure stays.
 */
#include "foundation/vq_base64.h"

#include <cstdint>

// clang-format off
#define N VQ_BASE64_NONE
const uint8_t vq_base64_value[256] = {
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    N, N, N, N, N, N, N, N, N, N, N, 62, N, N, N, 63,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, N, N, N, N, N, N,
    N, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, N, N, N, N, N,
    N, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, N, N, N, N, N,
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
    N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};
#undef N
// clang-format on

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = VQ_BASE64_NONE;

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
inline uint8_t value_of(char c) {
    return vq_base64_value[static_cast<unsigned char>(c)];
}

// Answers 0 when len is beyond capacity, so the unsigned subtraction cannot wrap to a huge room.
size_t room_of(const vq_fixbuf *f) {
    return f->capacity > f->len ? f->capacity - f->len : 0;
}

}  // namespace

bool vq_base64_encode(const vq_string *in, vq_fixbuf *out) {
    if (in == nullptr || in->len == 0) return true;
    if (out == nullptr || in->data == nullptr) return false;
    // Rounds up without adding to len first, which could overflow: 4 bytes give 1 + 1 = 2 groups
    // and 8 characters.
    size_t groups = in->len / 3 + (in->len % 3 != 0 ? 1 : 0);
    if (groups > SIZE_MAX / 4 || room_of(out) < groups * 4) return false;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(in->data);
    char *w = out->data + out->len;
    size_t i = 0;
    for (; i + 3 <= in->len; i += 3) {
        uint32_t v = uint32_t{s[i]} << 16 | uint32_t{s[i + 1]} << 8 | s[i + 2];
        *w++ = kAlphabet[v >> 18];
        *w++ = kAlphabet[(v >> 12) & 63];
        *w++ = kAlphabet[(v >> 6) & 63];
        *w++ = kAlphabet[v & 63];
    }
    // One or two bytes remain. For "Ma" (77, 97) the 6-bit values are 19, 22 and 4, giving "TWE=";
    // with one byte the third character is "=" as well.
    if (i < in->len) {
        bool two = in->len - i == 2;
        uint32_t v = uint32_t{s[i]} << 16 | (two ? uint32_t{s[i + 1]} << 8 : 0);
        *w++ = kAlphabet[v >> 18];
        *w++ = kAlphabet[(v >> 12) & 63];
        *w++ = two ? kAlphabet[(v >> 6) & 63] : '=';
        *w++ = '=';
    }
    out->len += groups * 4;
    return true;
}

bool vq_base64_decode(const vq_string *in, vq_fixbuf *out) {
    if (in == nullptr || out == nullptr || in->data == nullptr || in->len == 0 || in->len % 4 != 0)
        return false;
    size_t groups = in->len / 4;
    size_t room = room_of(out);
    // Every group but the last gives exactly 3 bytes, so their room is checked once here. Dividing
    // the room avoids overflow in 3 * groups. The last group may give fewer and is checked on its
    // own.
    if (room / 3 < groups - 1) return false;
    const char *r = in->data;
    // Each group is read whole before its bytes are written, so decoding over the input works.
    char *w = out->data + out->len;
    // The last group is left out because only it may hold padding; "=" has no value in the table,
    // so it fails here like any foreign byte.
    for (size_t g = 0; g + 1 < groups; g++, r += 4) {
        uint8_t a = value_of(r[0]), b = value_of(r[1]), c = value_of(r[2]), d = value_of(r[3]);
        if (a == kInvalid || b == kInvalid || c == kInvalid || d == kInvalid) return false;
        uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
        *w++ = static_cast<char>(v >> 16);
        *w++ = static_cast<char>(v >> 8);
        *w++ = static_cast<char>(v);
    }
    // Cannot wrap, since the check above proved room for these groups.
    room -= 3 * (groups - 1);
    uint8_t a = value_of(r[0]), b = value_of(r[1]);
    if (a == kInvalid || b == kInvalid) return false;
    size_t got;
    if (r[2] == '=') {
        // One byte uses only the top 2 bits of b; the low 4 must be zero so that each byte has a
        // single accepted spelling. "QQ==" (16, 16) gives 0x41, while "QR==" (16, 17) is refused.
        if (r[3] != '=' || room < 1 || (b & 15) != 0) return false;
        *w++ = static_cast<char>(a << 2 | b >> 4);
        got = 1;
    } else {
        uint8_t c = value_of(r[2]);
        if (c == kInvalid) return false;
        if (r[3] == '=') {
            // Two bytes leave the low 2 bits of c unused: "QUI=" ends in 8 and passes, "QUJ=" ends
            // in 9 and is refused.
            if (room < 2 || (c & 3) != 0) return false;
            *w++ = static_cast<char>(a << 2 | b >> 4);
            *w++ = static_cast<char>((b & 15) << 4 | c >> 2);
            got = 2;
        } else {
            uint8_t d = value_of(r[3]);
            if (d == kInvalid || room < 3) return false;
            *w++ = static_cast<char>(a << 2 | b >> 4);
            *w++ = static_cast<char>((b & 15) << 4 | c >> 2);
            *w++ = static_cast<char>((c & 3) << 6 | d);
            got = 3;
        }
    }
    out->len += 3 * (groups - 1) + got;
    return true;
}

bool vq_base64_decode_loose(const vq_string *in, vq_bytebuf *out) {
    if (in == nullptr || in->data == nullptr || in->len == 0 || out == nullptr) return false;
    const char *p = in->data;
    const char *end = p + in->len;
    while (p < end) {
        while (p < end && value_of(*p) == kInvalid) p++;
        const char *run = p;
        while (p < end && value_of(*p) != kInvalid) p++;
        size_t n = static_cast<size_t>(p - run);
        // Nothing but skipped bytes was left, so the input is finished.
        if (n == 0) break;
        size_t full = n / 4, rest = n % 4;
        size_t room = out->capacity > out->len ? out->capacity - out->len : 0;
        // Tests the full groups alone; the tail is tested after they are stored and counted.
        if (full > room / 3) return false;
        char *w = out->data + out->len;
        for (size_t g = 0; g < full; g++, run += 4) {
            uint32_t v = uint32_t{value_of(run[0])} << 18 | uint32_t{value_of(run[1])} << 12 |
                         uint32_t{value_of(run[2])} << 6 | value_of(run[3]);
            *w++ = static_cast<char>(v >> 16);
            *w++ = static_cast<char>(v >> 8);
            *w++ = static_cast<char>(v);
        }
        // Counted before the tail is tried, so these bytes survive when the tail does not fit.
        out->len += 3 * full;
        room -= 3 * full;
        if (rest == 0) continue;
        // A run of 7 characters has one full group and rest 3, giving 3 + 2 = 5 bytes.
        size_t tail = rest == 3 ? 2 : 1;
        if (room < tail) return false;
        uint8_t a = value_of(run[0]);
        // With a single character left, run[1] is outside the run and may be past the input, so
        // zero stands in for it.
        uint8_t b = rest >= 2 ? value_of(run[1]) : 0;
        *w++ = static_cast<char>(a << 2 | b >> 4);
        if (rest == 3) *w++ = static_cast<char>((b & 15) << 4 | value_of(run[2]) >> 2);
        out->len += tail;
    }
    return true;
}
