#pragma once
// Sets of IPv4 and IPv6 addresses and CIDR blocks with a small value per entry, and
// longest-prefix lookup of an address text; plus the 128-bit helpers they are built on.
// - One 128-bit key space: IPv4 a.b.c.d/n is ::ffff:a.b.c.d/(n + 96). A key holds only the
//   network bits (the address shifted right by 128 - prefix length) and the prefix length.
// - Entry texts (add, contains_exact, key_parse): blanks around them are ignored; at most 74
//   bytes remain; "address[/prefix]". IPv4 entries take one to four decimal fields, missing
//   low octets zero (10.1/16 is 10.1.0.0/16); IPv6 entries the vq_inet_pton forms. Family 0
//   means IPv6 when the text holds ':', else IPv4. Host bits are dropped.
// - Lookup texts are single addresses in the strict vq_inet_pton forms, at most 74 bytes.
// - An entry whose value is {0, 0} is stored but counts as absent.
// - The set does no locking: lookups only read it; writers guard it themselves. The record
//   belongs to its owner, the hash table inside it to the set.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_hashtable.h"

// The address in network byte order read as a big-endian number.
struct vq_u128 {
    uint64_t high;
    uint64_t low;
};

// The hash-table key; every byte takes part in hashing and comparison, so the padding is zero.
struct vq_ipset_key {
    uint64_t high;
    uint64_t low;
    uint8_t prefix;  // 0 to 128
    uint8_t pad[7];
};
static_assert(sizeof(vq_ipset_key) == 24);

struct vq_ipset_value {
    int32_t first;
    int32_t second;
};

struct vq_ipset {
    uint32_t prefix_counts[129];  // entries per prefix length
    vq_hashtable table;           // 8-byte values, 24-byte keys, 128 buckets to start
};

// Results of the add functions.
enum : int {
    VQ_IPSET_ADDED = 0,
    VQ_IPSET_REFUSED = 1,  // not parsable, insertion failed, or present with value {0, 0}
    VQ_IPSET_PRESENT = 2,  // present with a non-zero value
};

// The hash table's result code (0, 3 for a null set, 4 out of memory).
int vq_ipset_init(vq_ipset *set);
// Frees the table and zeroes the counters; the record stays usable for vq_ipset_init.
void vq_ipset_free(vq_ipset *set);
// dst (initialised here, not freed first) becomes a copy of src with its counters recomputed.
// 0; 3 for a null argument or dst == src (nothing done); 4 when memory runs out (dst is then
// freed).
int vq_ipset_copy(vq_ipset *dst, const vq_ipset *src);
void vq_ipset_swap(vq_ipset *a, vq_ipset *b);
// Adds the entry with the value {first 1, second 0}.
int vq_ipset_add(vq_ipset *set, const char *text, size_t len);
// Adds the entry with the value {first, second}. Note the argument order: the fourth argument
// is stored as `second`, the fifth as `first`.
int vq_ipset_add_values(vq_ipset *set, const char *text, size_t len, int32_t second, int32_t first);
// The exact entry (same network and prefix length) is present with a non-zero value.
bool vq_ipset_contains_exact(const vq_ipset *set, const char *text, size_t len);
// family: 2, 23, or 0 to guess from the text. 1 when the address lies in an entry with a
// non-zero value, the longest such prefix's value going to out (when given); else 0.
int vq_ipset_lookup(const vq_ipset *set, int32_t family, const char *text, size_t len, vq_ipset_value *out);
bool vq_ipset_contains(const vq_ipset *set, const char *text, size_t len);
bool vq_ipset_contains_family(const vq_ipset *set, int32_t family, const char *text, size_t len);
// 0 with *out = a new zero-padded key (the caller frees it); 1 when the text does not parse or
// memory runs out.
int vq_ipset_key_parse(int32_t family, const char *text, size_t len, vq_ipset_key **out);

// ---- 128-bit helpers (a null pointer does nothing) ----

void vq_u128_and(vq_u128 *a, const vq_u128 *b);  // a &= b
void vq_u128_copy(vq_u128 *dst, const vq_u128 *src);
// Shift by n modulo 256: 0 changes nothing, 128 or more gives 0.
void vq_u128_shl(vq_u128 *value, unsigned n);
void vq_u128_shr(vq_u128 *value, unsigned n);
// Both load 16 network-order bytes (an address record or a byte array) into value.
void vq_u128_from_net(vq_u128 *value, const void *addr16);
void vq_u128_from_net_bytes(vq_u128 *value, const uint8_t *bytes16);
