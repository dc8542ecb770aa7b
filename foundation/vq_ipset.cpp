/*
 * Stores CIDR entries in a hash table and finds the longest stored prefix that covers an address.
 * Both families become one 128-bit number, and make_key turns it and a prefix length into the
 * table key. Adding inserts the key and raises the counter of its prefix length; a lookup walks
 * the lengths from 128 down to 0 and probes the table just for those with a non-zero counter. The
 * counters must therefore stay in step with the table. A set has to pass through vq_ipset_init, or
 * be the target of vq_ipset_copy, before it is used.
 */
#include "foundation/vq_ipset.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/vq_ip.h"
#include "foundation/vq_string.h"

namespace {

constexpr size_t kMaxText = 74;  // longest entry or lookup text
constexpr size_t kBuckets = 128;

bool is_space(char c) {
    // The cast keeps bytes of 0x80 and above from becoming negative table indexes where char is
    // signed.
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

uint64_t load_be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// The 128-bit key for a value and a prefix length (0 to 128), padding zero.
vq_ipset_key make_key(const vq_u128 &address, unsigned prefix) {
    vq_u128 v = address;
    vq_u128_shr(&v, 128 - prefix);
    vq_ipset_key key;
    memset(&key, 0, sizeof key);
    key.high = v.high;
    key.low = v.low;
    // The length is part of the key because shifted values can coincide: ::1/128 and ::2/127 both
    // leave 1.
    key.prefix = static_cast<uint8_t>(prefix);
    return key;
}

vq_u128 mapped_v4(uint32_t v4) {
    return {0, (uint64_t{0xFFFF} << 32) | v4};
}

bool contains_colon(const char *p, size_t n) {
    return memchr(p, ':', n) != nullptr;
}

// The digits after '/', read as strtoul base 10 would, refusing a sign of '-' and anything
// after the digits.
bool parse_prefix(const char *p, const char *end, unsigned long *out) {
    while (p != end && is_space(*p)) ++p;
    if (p != end && *p == '+') ++p;
    if (p == end || !is_digit(*p)) return false;
    unsigned long v = 0;
    for (; p != end && is_digit(*p); ++p) {
        // Later digits are still consumed but no longer added, so v cannot overflow: "99999" stops
        // at 9999, which is above both limits in parse_entry.
        if (v <= 1000) v = v * 10 + static_cast<unsigned long>(*p - '0');  // saturates past any limit
    }
    if (p != end) return false;
    *out = v;
    return true;
}

// One to four dot-separated decimal fields of at most 255, from the top; low octets zero.
bool parse_v4_entry(const char *p, const char *end, uint32_t *out) {
    uint32_t v = 0;
    int field = 0;
    while (true) {
        // A fifth field, an empty field and a trailing dot are all refused here, since each dot
        // must be followed by a digit.
        if (field == 4 || p == end || !is_digit(*p)) return false;
        unsigned octet = 0;
        for (; p != end && is_digit(*p); ++p) {
            octet = octet * 10 + static_cast<unsigned>(*p - '0');
            if (octet > 255) return false;
        }
        v |= uint32_t{octet} << (24 - 8 * field);
        ++field;
        if (p == end) break;
        if (*p != '.') return false;
        ++p;
    }
    *out = v;
    return true;
}

bool parse_entry(int32_t family, const char *text, size_t len, vq_ipset_key *key) {
    if (!text && len) return false;
    vq_string s = {text, len};
    vq_string_trim(&s);
    // Measured after trimming, so outer blanks do not count. The limit also ensures that the
    // address part fits buf below.
    if (s.len == 0 || s.len > kMaxText) return false;
    if (family == 0) family = contains_colon(s.data, s.len) ? VQ_AF_INET6 : VQ_AF_INET;
    if (family != VQ_AF_INET && family != VQ_AF_INET6) return false;
    const char *end = s.data + s.len;
    const char *slash = static_cast<const char *>(memchr(s.data, '/', s.len));
    const char *addr_end = slash ? slash : end;
    // An entry without a slash stands for a single address.
    unsigned long prefix = family == VQ_AF_INET6 ? 128 : 32;
    if (slash && !parse_prefix(slash + 1, end, &prefix)) return false;
    if (family == VQ_AF_INET6) {
        if (prefix > 128) return false;
        char buf[kMaxText + 1];
        size_t n = static_cast<size_t>(addr_end - s.data);
        // The address is copied out because vq_inet_pton needs a NUL where the slice has '/' or
        // simply ends.
        memcpy(buf, s.data, n);
        buf[n] = '\0';
        uint8_t bytes[16];
        if (vq_inet_pton(VQ_AF_INET6, buf, bytes) != 0) return false;
        vq_u128 v;
        vq_u128_from_net_bytes(&v, bytes);
        *key = make_key(v, static_cast<unsigned>(prefix));
        return true;
    }
    if (prefix > 32) return false;
    uint32_t v4;
    if (!parse_v4_entry(s.data, addr_end, &v4)) return false;
    *key = make_key(mapped_v4(v4), static_cast<unsigned>(prefix) + 96);
    return true;
}

bool value_present(const vq_ipset_value &v) {
    return v.first != 0 || v.second != 0;
}

int add_entry(vq_ipset *set, const char *text, size_t len, vq_ipset_value value) {
    if (!set) return VQ_IPSET_REFUSED;
    vq_ipset_key key;
    if (!parse_entry(0, text, len, &key)) return VQ_IPSET_REFUSED;
    int rc = vq_hashtable_insert(&set->table, &key, sizeof key, &value);
    if (rc == VQ_HT_OK) {
        // Raised only for a newly inserted key, so adding the same network twice counts it once.
        ++set->prefix_counts[key.prefix];
        return VQ_IPSET_ADDED;
    }
    // A key held with {0, 0} counts as absent, yet its insert fails as a duplicate: refused.
    vq_ipset_value old;
    if (rc == VQ_HT_EXISTS && vq_hashtable_find(&set->table, &key, sizeof key, &old) == VQ_HT_OK &&
        value_present(old))
        return VQ_IPSET_PRESENT;
    return VQ_IPSET_REFUSED;
}

struct copy_state {
    vq_ipset *dst;
    bool failed;
};

bool copy_entry(const vq_string *key, void *value, void *user) {
    auto *st = static_cast<copy_state *>(user);
    // The insert comes before the counting below, so a failed insert leaves no counter without its
    // entry.
    if (key->len != sizeof(vq_ipset_key) ||
        vq_hashtable_insert(&st->dst->table, key->data, key->len, value) != VQ_HT_OK) {
        st->failed = true;
        return false;
    }
    vq_ipset_key k;
    memcpy(&k, key->data, sizeof k);
    if (k.prefix <= 128) ++st->dst->prefix_counts[k.prefix];
    return true;
}

}  // namespace

int vq_ipset_init(vq_ipset *set) {
    if (!set) return VQ_HT_BAD_ARGUMENT;
    memset(set->prefix_counts, 0, sizeof set->prefix_counts);
    return vq_hashtable_init(&set->table, sizeof(vq_ipset_value), sizeof(vq_ipset_key), kBuckets, nullptr);
}

void vq_ipset_free(vq_ipset *set) {
    if (!set) return;
    vq_hashtable_free(&set->table);
    memset(set->prefix_counts, 0, sizeof set->prefix_counts);
}

int vq_ipset_copy(vq_ipset *dst, const vq_ipset *src) {
    // Copying a set onto itself is refused because vq_ipset_init would reset the source before it
    // is read.
    if (!dst || !src || dst == src) return VQ_HT_BAD_ARGUMENT;
    int rc = vq_ipset_init(dst);
    if (rc != VQ_HT_OK) return rc;
    copy_state st = {dst, false};
    if (!vq_hashtable_foreach(&src->table, copy_entry, &st) || st.failed) {
        // A partly filled dst is not handed back; whatever made the walk fail is reported as out
        // of memory.
        vq_ipset_free(dst);
        return VQ_HT_NO_MEMORY;
    }
    return VQ_HT_OK;
}

void vq_ipset_swap(vq_ipset *a, vq_ipset *b) {
    // Counters and table change places together, so each set's counters still describe its own
    // table.
    if (a && b) std::swap(*a, *b);
}

int vq_ipset_add(vq_ipset *set, const char *text, size_t len) {
    return add_entry(set, text, len, {1, 0});
}

int vq_ipset_add_values(vq_ipset *set, const char *text, size_t len, int32_t second, int32_t first) {
    return add_entry(set, text, len, {first, second});
}

bool vq_ipset_contains_exact(const vq_ipset *set, const char *text, size_t len) {
    if (!set) return false;
    vq_ipset_key key;
    if (!parse_entry(0, text, len, &key)) return false;
    vq_ipset_value v;
    return vq_hashtable_find(&set->table, &key, sizeof key, &v) == VQ_HT_OK && value_present(v);
}

int vq_ipset_lookup(const vq_ipset *set, int32_t family, const char *text, size_t len, vq_ipset_value *out) {
    // The length must be checked before the copy into buf. The text is not trimmed or split at
    // '/', so blanks or a prefix make vq_inet_pton refuse it.
    if (!set || !text || len > kMaxText) return 0;
    char buf[kMaxText + 1];
    memcpy(buf, text, len);
    buf[len] = '\0';
    if (family == 0) family = contains_colon(text, len) ? VQ_AF_INET6 : VQ_AF_INET;
    vq_u128 address;
    if (family == VQ_AF_INET) {
        uint8_t b[4];
        if (vq_inet_pton(VQ_AF_INET, buf, b) != 0) return 0;
        address = mapped_v4(vq_ipv4_load(b));
    } else if (family == VQ_AF_INET6) {
        uint8_t b[16];
        if (vq_inet_pton(VQ_AF_INET6, buf, b) != 0) return 0;
        vq_u128_from_net_bytes(&address, b);
    } else {
        return 0;
    }
    for (int prefix = 128; prefix >= 0; --prefix) {
        if (!set->prefix_counts[prefix]) continue;
        vq_ipset_key key = make_key(address, static_cast<unsigned>(prefix));
        vq_ipset_value v;
        // An entry holding {0, 0} does not end the search; a shorter prefix can still match.
        if (vq_hashtable_find(&set->table, &key, sizeof key, &v) == VQ_HT_OK && value_present(v)) {
            if (out) *out = v;
            return 1;
        }
    }
    return 0;
}

bool vq_ipset_contains(const vq_ipset *set, const char *text, size_t len) {
    return vq_ipset_lookup(set, 0, text, len, nullptr) == 1;
}

bool vq_ipset_contains_family(const vq_ipset *set, int32_t family, const char *text, size_t len) {
    return vq_ipset_lookup(set, family, text, len, nullptr) == 1;
}

int vq_ipset_key_parse(int32_t family, const char *text, size_t len, vq_ipset_key **out) {
    if (!out) return 1;
    vq_ipset_key key;
    if (!parse_entry(family, text, len, &key)) return 1;
    auto *heap = static_cast<vq_ipset_key *>(malloc(sizeof key));
    if (!heap) return 1;
    // Copies the padding bytes as well, which a struct assignment does not promise; they must be
    // zero for the key to match as raw bytes.
    memcpy(heap, &key, sizeof key);
    *out = heap;
    return 0;
}

void vq_u128_and(vq_u128 *a, const vq_u128 *b) {
    if (!a || !b) return;
    a->high &= b->high;
    a->low &= b->low;
}

void vq_u128_copy(vq_u128 *dst, const vq_u128 *src) {
    if (dst && src) *dst = *src;
}

void vq_u128_shl(vq_u128 *value, unsigned n) {
    if (!value) return;
    n &= 255;
    // Without this return, n = 0 would reach the last branch and shift a 64-bit value by 64, which
    // is undefined.
    if (n == 0) return;
    if (n >= 128) {
        *value = {0, 0};
    } else if (n >= 64) {
        value->high = n == 64 ? value->low : value->low << (n - 64);
        value->low = 0;
    } else {
        // The top n bits of low carry into high, so high has to be computed before low is shifted.
        value->high = (value->high << n) | (value->low >> (64 - n));
        value->low <<= n;
    }
}

void vq_u128_shr(vq_u128 *value, unsigned n) {
    if (!value) return;
    n &= 255;
    if (n == 0) return;
    if (n >= 128) {
        *value = {0, 0};
    } else if (n >= 64) {
        value->low = n == 64 ? value->high : value->high >> (n - 64);
        value->high = 0;
    } else {
        // The low n bits of high move into the top of low, so this must run before high is shifted
        // and loses them.
        value->low = (value->low >> n) | (value->high << (64 - n));
        value->high >>= n;
    }
}

void vq_u128_from_net(vq_u128 *value, const void *addr16) {
    vq_u128_from_net_bytes(value, static_cast<const uint8_t *>(addr16));
}

void vq_u128_from_net_bytes(vq_u128 *value, const uint8_t *bytes16) {
    if (!value || !bytes16) return;
    value->high = load_be64(bytes16);
    value->low = load_be64(bytes16 + 8);
}
