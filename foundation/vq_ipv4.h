#pragma once
// IPv4 network blocks and the lenient dotted-number parsers of rule scripts and CIDR tables.
// - Addresses are host-order u32. A block's network has every bit below the prefix clear.
// - The parsers take one to four numbers separated by single dots, each decimal, octal after a
//   leading 0 or hexadecimal after 0x/0X. On failure they return false, leave their outputs
//   untouched and fill the error record (when given) with a constant message and the span of
//   the input it is about. Messages: "empty source", "no recognizable octets found",
//   "octet overflow", "overflow before terminal octet", "unparsable trailing content",
//   "unparsable bit length token", "out of bounds bit length", "empty address specifier",
//   "non-contiguous bits in mask".
// - Nothing here allocates, locks or depends on the process locale.

#include <cstdint>

#include "foundation/vq_ip.h"
#include "foundation/vq_string.h"

struct vq_ipv4_block {
    uint32_t network;
    uint32_t prefix;  // 0 to 32
};

struct vq_ipv4_parse_error {
    const char *message;
    vq_string span;
};

// False for a prefix above 32; otherwise network = address with the bits below prefix cleared.
bool vq_ipv4_block_set(vq_ipv4_block *block, uint32_t address, uint32_t prefix);
uint32_t vq_ipv4_block_address(const vq_ipv4_block *block);
// The network with every bit below the prefix set (255.255.255.255 for prefix 0).
uint32_t vq_ipv4_block_last(const vq_ipv4_block *block);
// 2 to the power (32 - prefix).
uint64_t vq_ipv4_block_size(const vq_ipv4_block *block);
bool vq_ipv4_block_contains(const vq_ipv4_block *block, uint32_t address);

// "address[/prefix]": the address as vq_ipv4_parse_dotted reads it, the prefix 0 to 32 in
// decimal (blanks around it allowed), 32 without a slash. Host bits are dropped.
bool vq_ipv4_block_parse(const vq_string *text, vq_ipv4_block *out, vq_ipv4_parse_error *error);
// full: "a.b.c.d/p"; short: only the octets the prefix touches ("10/8", "0/0" for prefix 0).
void vq_ipv4_block_format(const vq_ipv4_block *block, bool full, vq_ip_text *out);

// Numbers fill the octets from the top, missing low octets are zero: 10.1 is 10.1.0.0.
bool vq_ipv4_parse_dotted(const vq_string *text, uint32_t *out, vq_ipv4_parse_error *error);
// Socket-library form: each number but the last is one octet from the top, the last fills the
// remaining low bits (cut to them; an overflowed number taken modulo 2^32 first): 10.1 is
// 10.0.0.1, a single number the whole address. One trailing dot is allowed.
bool vq_ipv4_parse_octets(const vq_string *text, uint32_t *out, vq_ipv4_parse_error *error);

// A dotted mask (read as by vq_ipv4_parse_dotted) whose one bits are contiguous from the top;
// out = its prefix length.
bool vq_ipv4_mask_parse(const vq_string *text, uint32_t *prefix, vq_ipv4_parse_error *error);
// False for a prefix above 32. full: four octets; short: the octets the prefix touches, "0"
// for prefix 0.
bool vq_ipv4_mask_format(uint32_t prefix, bool full, vq_ip_text *out);
