/*
 * Turns bytes, or the hex digits that spell them, into signature text. A table built at compile
 * time reverses the bits within each nibble, and the resulting 24 bits of a group are cut into
 * four 6-bit alphabet indexes. Both entry points send full groups through sig_encode_triplet, and
 * the hex one passes its last bytes to the byte one, so the same bytes give the same text either
 * way.
 */
#include "engines/sig_encode.h"

#include <array>

#include "foundation/vq_string.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Mirrors four bits: 1 becomes 8, 2 becomes 4, and 6 stays 6.
constexpr uint8_t reverse_nibble(uint8_t v) {
    return static_cast<uint8_t>(((v & 1) << 3) | ((v & 2) << 1) | ((v & 4) >> 1) | ((v & 8) >> 3));
}

constexpr std::array<uint8_t, 256> make_reversal() {
    std::array<uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        t[b] = static_cast<uint8_t>((reverse_nibble(static_cast<uint8_t>(b >> 4)) << 4) |
                                    reverse_nibble(static_cast<uint8_t>(b & 15)));
    return t;
}

constexpr std::array<uint8_t, 256> kReversal = make_reversal();
// Pins down that the nibbles keep their places: reversing the whole byte would turn 0x01 into
// 0x80, not 0x08.
static_assert(kReversal[0x01] == 0x08 && kReversal[0x10] == 0x80 && kReversal[0x12] == 0x84 &&
              kReversal[0x61] == 0x68);

inline void encode_reversed(uint8_t c0, uint8_t c1, uint8_t c2, char *out) {
    out[0] = kAlphabet[c0 >> 2];
    out[1] = kAlphabet[((c0 & 3) << 4) | (c1 >> 4)];
    out[2] = kAlphabet[((c1 & 15) << 2) | (c2 >> 6)];
    out[3] = kAlphabet[c2 & 63];
}

inline bool hex_byte(const char *p, uint8_t *out) {
    int hi = vq_hex_value(static_cast<unsigned char>(p[0]));
    int lo = vq_hex_value(static_cast<unsigned char>(p[1]));
    if (hi < 0 || lo < 0) return false;
    *out = static_cast<uint8_t>((hi << 4) | lo);
    return true;
}

}  // namespace

void sig_encode_triplet(uint8_t b0, uint8_t b1, uint8_t b2, char *out) {
    encode_reversed(kReversal[b0], kReversal[b1], kReversal[b2], out);
}

size_t sig_encode_bytes(const void *bytes, size_t n, char *out, size_t *len) {
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    size_t o = 0;
    size_t i = 0;
    for (; n - i >= 3; i += 3, o += 4) sig_encode_triplet(b[i], b[i + 1], b[i + 2], out + o);
    // A single byte fills one character and two bits of the next: 0x61 reverses to 0x68 and gives
    // "aA".
    if (n - i == 1) {
        uint8_t c0 = kReversal[b[i]];
        out[o++] = kAlphabet[c0 >> 2];
        out[o++] = kAlphabet[(c0 & 3) << 4];
    } else if (n - i == 2) {
        sig_encode_triplet(b[i], b[i + 1], 0, out + o);
        o += 4;
    }
    if (len) *len = o;
    return o;
}

bool sig_encode_hex(const char *hex, size_t n, char *out, size_t *len) {
    if (n % 2 != 0) return false;
    size_t o = 0;
    size_t i = 0;
    for (; n - i >= 6; i += 6, o += 4) {
        uint8_t b0, b1, b2;
        // A group is written only after its six digits have proved valid.
        if (!hex_byte(hex + i, &b0) || !hex_byte(hex + i + 2, &b1) || !hex_byte(hex + i + 4, &b2))
            return false;
        sig_encode_triplet(b0, b1, b2, out + o);
    }
    // The last one or two bytes end the text as they would a byte string.
    uint8_t tail[2];
    size_t rest = (n - i) / 2;
    for (size_t t = 0; t < rest; ++t)
        if (!hex_byte(hex + i + 2 * t, &tail[t])) return false;
    o += sig_encode_bytes(tail, rest, out + o, nullptr);
    if (len) *len = o;
    return true;
}
