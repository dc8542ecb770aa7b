#pragma once
// IPv4 and IPv6 addresses: one value type, text and raw-byte conversions, IPv4-mapped tests.
// - Families are the engine's own numbers, VQ_AF_INET (2) and VQ_AF_INET6 (23), wherever they
//   are passed or stored; the native AF_ values are used only for system calls.
// - Text parsing accepts exactly the POSIX inet_pton forms (a strict dotted quad; RFC 4291 text
//   with an optional dotted tail). Brackets, ports and zone indexes are refused. Slices are
//   copied into a NUL-terminated buffer first, so a zero byte ends the text.
// - IPv6 text is RFC 5952 (lower case, longest run of two or more zero groups as "::", the
//   first on a tie); only ::ffff:0:0/96 is written with a dotted tail.
// - Parsers write their output only on success. Nothing here allocates, locks or depends on
//   the process locale; every function is thread-safe.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

enum : int32_t {
    VQ_AF_INET = 2,
    VQ_AF_INET6 = 23,
};

enum : int32_t {
    VQ_IP_NONE = 0,
    VQ_IP_V4 = 1,
    VQ_IP_V6 = 2,
};

// kind 0 none, 1 IPv4 (v4 in host order), 2 IPv6 (v6 in network order). A cleared address is
// VQ_IP_NONE with every address byte zero.
struct vq_ip {
    int32_t kind;
    union {
        uint32_t v4;
        uint8_t v6[16];
    };
};

// Formatting output: NUL-terminated text in buf, view pointing at it (empty for VQ_IP_NONE).
struct vq_ip_text {
    vq_string view;
    char buf[48];
};

// Longest texts tried by the parsers; longer ones are refused before any conversion.
enum : size_t {
    VQ_IPV4_TEXT_MAX = 22,
    VQ_IPV6_TEXT_MAX = 65,
};

// Result codes of vq_inet_pton besides 0.
enum : int {
    VQ_INET_BAD_ARGUMENT = 1,  // null text or output, or a family other than VQ_AF_INET and VQ_AF_INET6
    VQ_INET_NOT_ADDRESS = -1,  // the text is not an address of the family
};

// ---- vq_ip ----

// VQ_AF_INET for VQ_IP_V4, VQ_AF_INET6 for VQ_IP_V6, else 0 (also for a null ip).
int32_t vq_ip_family(const vq_ip *ip);
void vq_ip_clear(vq_ip *ip);
void vq_ip_set_v4(vq_ip *ip, uint32_t host_order);
// VQ_AF_INET reads 4 network-order bytes, VQ_AF_INET6 copies 16; anything else (or null bytes)
// gives VQ_IP_NONE and false.
bool vq_ip_from_raw(int32_t family, const void *bytes, vq_ip *out);
void vq_ip_from_v4_bytes(const uint8_t *bytes4, vq_ip *out);
void vq_ip_from_v6_bytes(const uint8_t *bytes16, vq_ip *out);
// The host-order IPv4 address of an IPv4 or IPv4-mapped IPv6 address; false otherwise.
bool vq_ip_get_v4(const vq_ip *ip, uint32_t *out);
// An IPv4-mapped source becomes IPv4; any other source is copied unchanged. dst may be src.
void vq_ip_normalize(vq_ip *dst, const vq_ip *src);
// Unmaps in place; true when the address is IPv4 afterwards.
bool vq_ip_unmap(vq_ip *ip);
// Up to 22 bytes are tried as IPv4, then up to 65 bytes as IPv6.
bool vq_ip_parse(const vq_string *text, vq_ip *out);
// VQ_IP_NONE (or an unknown kind) gives an empty text.
void vq_ip_format(const vq_ip *ip, vq_ip_text *out);

// ---- IPv4 ----

// Strict dotted quad of at most 22 bytes.
bool vq_ipv4_parse(const vq_string *text, uint32_t *out);
void vq_ipv4_format(uint32_t host_order, vq_ip_text *out);
// Network-order bytes to a host-order value: returned, and stored in out when given.
uint32_t vq_ipv4_load(const void *bytes4, uint32_t *out = nullptr);
void vq_ipv4_store(uint32_t host_order, void *bytes4);

// ---- IPv6 ----

// At most 65 bytes; out receives 16 network-order bytes.
bool vq_ipv6_parse(const vq_string *text, uint8_t *out16);
void vq_ipv6_format(const uint8_t *bytes16, vq_ip_text *out);
// Copies 16 bytes from src to dst (note the order: source first).
void vq_ipv6_copy(const uint8_t *src16, uint8_t *dst16);
// Ten zero bytes, two 0xFF bytes, then the IPv4 address; false for null bytes.
bool vq_ipv6_is_v4mapped(const uint8_t *bytes16);
// 1 with the host-order IPv4 address in out (when given) for a mapped address, else 0.
int vq_ipv6_get_v4mapped(const uint8_t *bytes16, uint32_t *out);

// ---- Socket-library style conversions ----

// NUL-terminated text to 4 (VQ_AF_INET) or 16 (VQ_AF_INET6) network-order bytes. 0 on success,
// VQ_INET_BAD_ARGUMENT, or VQ_INET_NOT_ADDRESS; out is written only on success.
int vq_inet_pton(int32_t family, const char *text, void *out);
// Numeric text of a network-order address into buf (size bytes with the NUL). Returns buf, or
// null for another family, a null argument or size 0, and for a buffer too small for the whole
// text (buf then holds an empty text).
char *vq_inet_ntop(int32_t family, const void *addr, char *buf, size_t size);
