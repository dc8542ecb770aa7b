/*
 * Converts IPv4 and IPv6 addresses between text, network-order bytes and the tagged vq_ip value.
 * Text coming in is copied into a bounded, terminated buffer, passed to vq_inet_pton and from
 * there to the system's inet_pton; IPv4 results are then turned into host order. Text going out is
 * built by put_dotted and format_v6, which the vq_ip_text formatters and vq_inet_ntop share. The
 * IPv4-mapped test compares the first 12 bytes with one constant, on which both the IPv6 formatter
 * and the unmapping functions depend. The functions keep no state between calls.
 */
#include "foundation/vq_ip.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

uint32_t load_be32(const uint8_t *p) {
    // Each byte is widened to uint32_t before shifting; as a promoted int, a first byte of 0x80 or
    // more would not fit after a shift by 24. Bytes 10, 0, 0, 1 give 0x0A000001 whatever the
    // host's byte order or the alignment of p.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void store_be32(uint32_t v, uint8_t *p) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Copies a slice of at most max bytes into buf (max + 1 bytes) with a NUL; false when longer.
bool copy_text(const vq_string *text, size_t max, char *buf) {
    if (!text || text->len > max || (text->len && !text->data)) return false;
    // An empty slice may have null data, so memcpy is skipped for it and the result is an empty
    // text.
    if (text->len) memcpy(buf, text->data, text->len);
    buf[text->len] = '\0';
    return true;
}

bool pton_v4(const char *s, uint32_t *host_order) {
    uint8_t b[4];
    // The bytes go to a local first, so *host_order keeps its value when the text is refused.
    if (vq_inet_pton(VQ_AF_INET, s, b) != 0) return false;
    *host_order = load_be32(b);
    return true;
}

bool pton_v6(const char *s, uint8_t *out16) {
    return vq_inet_pton(VQ_AF_INET6, s, out16) == 0;
}

// Writes the decimal octets of v with dots; returns the position after them (no NUL).
char *put_dotted(uint32_t v, char *p) {
    for (int i = 3; i >= 0; --i) {
        unsigned octet = (v >> (8 * i)) & 0xFF;
        if (octet >= 100) *p++ = static_cast<char>('0' + octet / 100);
        // The test is on the whole octet, not on the tens digit, so 205 keeps its middle zero.
        if (octet >= 10) *p++ = static_cast<char>('0' + octet / 10 % 10);
        *p++ = static_cast<char>('0' + octet % 10);
        if (i) *p++ = '.';
    }
    return p;
}

char *put_hex16(unsigned v, char *p) {
    static const char digits[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned d = (v >> shift) & 0xF;
        // Leading zeros are dropped, but the last digit is written even when zero: 0x0050 gives
        // "50" and 0 gives "0".
        if (d || started || shift == 0) {
            *p++ = digits[d];
            started = true;
        }
    }
    return p;
}

// RFC 5952 text of 16 bytes into buf (at least 40 bytes); returns the text length.
size_t format_v6(const uint8_t *b, char *buf) {
    char *p = buf;
    if (memcmp(b, kMappedPrefix, 12) == 0) {
        memcpy(p, "::ffff:", 7);
        p = put_dotted(load_be32(b + 12), p + 7);
        *p = '\0';
        return static_cast<size_t>(p - buf);
    }
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i]) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Strictly greater, so a later run of equal length does not replace the earlier one:
        // 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is written as "0". With best at -1 and best_len 0 or 1, best + best_len is
    // at most 0, so the colon test below drops no separator.
    if (best_len < 2) best = -1;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            *p++ = ':';
            *p++ = ':';
            // The loop's own ++i takes the last step over the run. For sixteen zero bytes i goes
            // from 0 to 7 and then to 8, leaving just "::".
            i += best_len - 1;
            continue;
        }
        // The group right after the run gets no colon of its own, because "::" already separates
        // it.
        if (i && i != best + best_len) *p++ = ':';
        p = put_hex16(groups[i], p);
    }
    *p = '\0';
    return static_cast<size_t>(p - buf);
}

void set_view(vq_ip_text *out, size_t len) {
    // The view points into out itself, so it lasts only as long as that object, and a plain copy
    // of the struct still views the original's buf.
    out->view = {out->buf, len};
}

}  // namespace

int32_t vq_ip_family(const vq_ip *ip) {
    if (!ip) return 0;
    if (ip->kind == VQ_IP_V4) return VQ_AF_INET;
    if (ip->kind == VQ_IP_V6) return VQ_AF_INET6;
    return 0;
}

void vq_ip_clear(vq_ip *ip) {
    if (!ip) return;
    memset(ip, 0, sizeof *ip);
}

void vq_ip_set_v4(vq_ip *ip, uint32_t host_order) {
    if (!ip) return;
    // Clearing first zeroes the 12 union bytes that v4 does not cover, so equal IPv4 values are
    // also equal byte for byte.
    vq_ip_clear(ip);
    ip->kind = VQ_IP_V4;
    ip->v4 = host_order;
}

bool vq_ip_from_raw(int32_t family, const void *bytes, vq_ip *out) {
    if (!out) return false;
    if (bytes && family == VQ_AF_INET) {
        vq_ip_from_v4_bytes(static_cast<const uint8_t *>(bytes), out);
        return true;
    }
    if (bytes && family == VQ_AF_INET6) {
        vq_ip_from_v6_bytes(static_cast<const uint8_t *>(bytes), out);
        return true;
    }
    vq_ip_clear(out);
    return false;
}

void vq_ip_from_v4_bytes(const uint8_t *bytes4, vq_ip *out) {
    if (!bytes4 || !out) return;
    // load_be32 runs before the clear inside vq_ip_set_v4, so bytes4 may lie inside *out.
    vq_ip_set_v4(out, load_be32(bytes4));
}

void vq_ip_from_v6_bytes(const uint8_t *bytes16, vq_ip *out) {
    if (!bytes16 || !out) return;
    uint8_t copy[16];
    memcpy(copy, bytes16, 16);  // bytes16 may lie inside *out
    out->kind = VQ_IP_V6;
    memcpy(out->v6, copy, 16);
}

bool vq_ip_get_v4(const vq_ip *ip, uint32_t *out) {
    if (!ip || !out) return false;
    if (ip->kind == VQ_IP_V4) {
        *out = ip->v4;
        return true;
    }
    if (ip->kind == VQ_IP_V6) return vq_ipv6_get_v4mapped(ip->v6, out) == 1;
    return false;
}

void vq_ip_normalize(vq_ip *dst, const vq_ip *src) {
    if (!dst || !src) return;
    uint32_t v4;
    // The IPv4 value is held in a local before dst is written, which is what lets dst and src be
    // the same object.
    if (src->kind == VQ_IP_V6 && vq_ipv6_get_v4mapped(src->v6, &v4)) {
        vq_ip_set_v4(dst, v4);
    } else if (dst != src) {
        memcpy(dst, src, sizeof *dst);
    }
}

bool vq_ip_unmap(vq_ip *ip) {
    if (!ip) return false;
    vq_ip_normalize(ip, ip);
    return ip->kind == VQ_IP_V4;
}

bool vq_ip_parse(const vq_string *text, vq_ip *out) {
    if (!text || !out) return false;
    char buf[VQ_IPV6_TEXT_MAX + 1];
    uint32_t v4;
    // Text that is over 22 bytes or refused as IPv4 goes on to the IPv6 attempt, which refills buf
    // from the slice; "::1" takes that second path.
    if (copy_text(text, VQ_IPV4_TEXT_MAX, buf) && pton_v4(buf, &v4)) {
        vq_ip_set_v4(out, v4);
        return true;
    }
    uint8_t v6[16];
    if (copy_text(text, VQ_IPV6_TEXT_MAX, buf) && pton_v6(buf, v6)) {
        vq_ip_from_v6_bytes(v6, out);
        return true;
    }
    return false;
}

void vq_ip_format(const vq_ip *ip, vq_ip_text *out) {
    if (!out) return;
    if (ip && ip->kind == VQ_IP_V4) {
        vq_ipv4_format(ip->v4, out);
    } else if (ip && ip->kind == VQ_IP_V6) {
        vq_ipv6_format(ip->v6, out);
    } else {
        out->buf[0] = '\0';
        set_view(out, 0);
    }
}

bool vq_ipv4_parse(const vq_string *text, uint32_t *out) {
    if (!out) return false;
    char buf[VQ_IPV4_TEXT_MAX + 1];
    return copy_text(text, VQ_IPV4_TEXT_MAX, buf) && pton_v4(buf, out);
}

void vq_ipv4_format(uint32_t host_order, vq_ip_text *out) {
    if (!out) return;
    char *end = put_dotted(host_order, out->buf);
    *end = '\0';
    set_view(out, static_cast<size_t>(end - out->buf));
}

uint32_t vq_ipv4_load(const void *bytes4, uint32_t *out) {
    // Null gives 0 and leaves *out as it was; the return value alone cannot tell this from
    // 0.0.0.0.
    if (!bytes4) return 0;
    uint32_t v = load_be32(static_cast<const uint8_t *>(bytes4));
    if (out) *out = v;
    return v;
}

void vq_ipv4_store(uint32_t host_order, void *bytes4) {
    if (bytes4) store_be32(host_order, static_cast<uint8_t *>(bytes4));
}

bool vq_ipv6_parse(const vq_string *text, uint8_t *out16) {
    if (!out16) return false;
    char buf[VQ_IPV6_TEXT_MAX + 1];
    return copy_text(text, VQ_IPV6_TEXT_MAX, buf) && pton_v6(buf, out16);
}

void vq_ipv6_format(const uint8_t *bytes16, vq_ip_text *out) {
    if (!out) return;
    if (!bytes16) {
        out->buf[0] = '\0';
        set_view(out, 0);
        return;
    }
    set_view(out, format_v6(bytes16, out->buf));
}

void vq_ipv6_copy(const uint8_t *src16, uint8_t *dst16) {
    // memmove allows the two 16-byte ranges to overlap.
    if (src16 && dst16) memmove(dst16, src16, 16);
}

bool vq_ipv6_is_v4mapped(const uint8_t *bytes16) {
    return bytes16 && memcmp(bytes16, kMappedPrefix, 12) == 0;
}

int vq_ipv6_get_v4mapped(const uint8_t *bytes16, uint32_t *out) {
    // Null bytes fail this test, so the load below is not reached with them.
    if (!vq_ipv6_is_v4mapped(bytes16)) return 0;
    if (out) *out = load_be32(bytes16 + 12);
    return 1;
}

int vq_inet_pton(int32_t family, const char *text, void *out) {
    if (!text || !out || (family != VQ_AF_INET && family != VQ_AF_INET6)) return VQ_INET_BAD_ARGUMENT;
    bool v4 = family == VQ_AF_INET;
    uint8_t b[16];
    // The engine's family number is swapped for the native one here, since the system's AF_INET6
    // need not be 23. Converting into b keeps out untouched on failure.
    if (inet_pton(v4 ? AF_INET : AF_INET6, text, b) != 1) return VQ_INET_NOT_ADDRESS;
    memcpy(out, b, v4 ? 4 : 16);
    return 0;
}

char *vq_inet_ntop(int32_t family, const void *addr, char *buf, size_t size) {
    if (!addr || !buf || size == 0) return nullptr;
    // Has room for the longest IPv6 text, eight groups of four digits with seven colons: 39
    // characters and the NUL.
    char text[48];
    size_t len;
    const uint8_t *b = static_cast<const uint8_t *>(addr);
    if (family == VQ_AF_INET) {
        len = static_cast<size_t>(put_dotted(load_be32(b), text) - text);
        text[len] = '\0';
    } else if (family == VQ_AF_INET6) {
        len = format_v6(b, text);
    } else {
        return nullptr;
    }
    if (len >= size) {
        buf[0] = '\0';
        return nullptr;
    }
    memcpy(buf, text, len + 1);
    return buf;
}
