/*
 * Decodes in place with a read index r and a write index w. A group never yields more bytes than
 * characters consumed, so w cannot overtake r and unread input stays intact. Each outer round
 * handles one run up to its '=' signs, which lets several padded pieces follow one another.
 */
#pragma once
// The byte-at-a-time lenient in-place base64 decoder as it was before its four-byte fast path:
// the reference the differential test and the benchmark compare vq_base64_decode_inplace with.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_base64.h"

inline void vq_base64_decode_inplace_reference(char *buf, size_t *len) {
    if (buf == nullptr || len == nullptr || *len == 0) return;
    const size_t n = *len;
    size_t r = 0, w = 0;
    while (r < n) {
        while (r < n && (buf[r] == ' ' || (buf[r] >= 0x09 && buf[r] <= 0x0D))) r++;
        uint32_t acc = 0;
        int k = 0;
        while (r < n && buf[r] != '=') {
            uint8_t v = vq_base64_value[static_cast<unsigned char>(buf[r++])];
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
        // Leftover characters still give output: "QUI" in the standard alphabet yields 66824, and
        // shifting by 10 and 2 gives 65 and 66, "AB".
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
    // A lone character decodes to one byte, so w can equal n and the buffer needs room for one
    // byte beyond the input.
    buf[w] = '\0';
    *len = w;
}
