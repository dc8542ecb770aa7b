/*
 * Finds replacement texts for code points in two steps: a bitmap rejects those without a row, then
 * a binary search over sorted rows yields a packed offset and length into a string pool. Maps are
 * filled by vq_cpmap_add, which keeps the order the search depends on, and bound to a pool by
 * vq_cpmap_validate. A lookup reads the calling thread's record, so vq_cpmap_use or
 * vq_cpmap_use_builtin must have run on that thread first. The built-in map is static data in the
 * same form.
 */
#include "foundation/vq_cpmap.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kMaxOffset = 4095;
constexpr uint32_t kMaxLength = 7;

#include "foundation/generated_cpmap.inc"

constexpr size_t kBitmapBytes = kBuiltinHighest / 8 + 1;

// Runs at compile time and uses the same bit order as bit_set and vq_cpmap_add; the three must
// change together.
constexpr std::array<uint8_t, kBitmapBytes> builtin_bits() {
    std::array<uint8_t, kBitmapBytes> bits{};
    for (const vq_cpmap_row16 &r : kBuiltinBmpRows)
        bits[r.code_point / 8] |= uint8_t(0x80 >> (r.code_point % 8));
    for (const vq_cpmap_row32 &r : kBuiltinSuppRows)
        bits[r.code_point / 8] |= uint8_t(0x80 >> (r.code_point % 8));
    return bits;
}

// Mutable storage because the map record points at it; nothing ever writes it (the row arrays
// are full, so vq_cpmap_add refuses every row).
constinit std::array<uint8_t, kBitmapBytes> g_builtin_bits = builtin_bits();
constinit std::array<vq_cpmap_row16, std::size(kBuiltinBmpRows)> g_builtin_bmp =
    std::to_array(kBuiltinBmpRows);
constinit std::array<vq_cpmap_row32, std::size(kBuiltinSuppRows)> g_builtin_supp =
    std::to_array(kBuiltinSuppRows);

constinit const vq_cpmap g_builtin = {
    {kBuiltinPool, sizeof(kBuiltinPool) - 1},
    {g_builtin_bits.data(), kBuiltinHighest + 1},
    {g_builtin_bmp.data(), static_cast<uint32_t>(g_builtin_bmp.size()),
     static_cast<uint32_t>(g_builtin_bmp.size())},
    {g_builtin_supp.data(), static_cast<uint32_t>(g_builtin_supp.size()),
     static_cast<uint32_t>(g_builtin_supp.size())},
};

// A thread's view of its chosen map. The pool record and bitmap pointer are copied here while rows
// are reached through map, so the map, its rows and the pool bytes must outlive the choice.
// Binding the map to another pool later does not change a record already set.
struct Current {
    const uint8_t *bits;
    uint32_t count;
    const vq_cpmap *map;
    vq_cpmap_pool pool;
};

constinit thread_local Current t_current = {nullptr, 0, nullptr, {nullptr, 0}};

// The highest bit comes first: code point 130 is byte 16, mask 0x80 >> 2 = 0x20. The caller must
// have checked cp against the bitmap's count.
inline bool bit_set(const uint8_t *bits, uint32_t cp) {
    return (bits[cp / 8] & (0x80 >> (cp % 8))) != 0;
}

template <typename Row>
const Row *search(const Row *rows, uint32_t count, uint32_t cp) {
    // The match, if there is one, lies in [lo, hi). This holds only for rows in ascending order.
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (rows[mid].code_point == cp) return &rows[mid];
        if (rows[mid].code_point < cp) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

template <typename Rows>
bool rows_inside(const Rows &a, size_t pool_len) {
    // A map with unfilled rows is refused, so a builder must state exact capacities.
    if (a.count != a.capacity) return false;
    for (uint32_t i = 0; i < a.count; ++i) {
        uint32_t p = a.rows[i].packed & 0xFFFF;
        if (p & 1) continue;
        size_t off = p >> 4, len = (p >> 1) & 7;
        // Subtracting instead of adding avoids overflow. With a pool of 12 bytes, offset 10 and
        // length 3 fail because 3 > 12 - 10.
        if (off > pool_len || len > pool_len - off) return false;
    }
    return true;
}

template <typename Rows, typename Row>
bool append(Rows *a, uint32_t cp, uint32_t packed) {
    if (a->count >= a->capacity) return false;
    // Strictly ascending order rules out duplicates and keeps search correct.
    if (a->count > 0 && cp <= a->rows[a->count - 1].code_point) return false;
    a->rows[a->count].code_point = static_cast<decltype(Row::code_point)>(cp);
    a->rows[a->count].packed = static_cast<decltype(Row::packed)>(packed);
    ++a->count;
    return true;
}

}  // namespace

vq_cpmap *vq_cpmap_new(uint32_t capacity_bmp, uint32_t capacity_supp, uint32_t highest) {
    if (highest > kMaxCodePoint) return nullptr;
    vq_cpmap *map = static_cast<vq_cpmap *>(calloc(1, sizeof(vq_cpmap)));
    if (!map) return nullptr;
    // A highest of 130 needs 130 / 8 + 1 = 17 bytes, whose last one holds bits 128 to 135.
    map->bitmap.bits = static_cast<uint8_t *>(calloc(highest / 8 + 1, 1));
    map->bitmap.count = highest + 1;
    if (capacity_bmp)
        map->bmp.rows = static_cast<vq_cpmap_row16 *>(calloc(capacity_bmp, sizeof(vq_cpmap_row16)));
    if (capacity_supp)
        map->supp.rows = static_cast<vq_cpmap_row32 *>(calloc(capacity_supp, sizeof(vq_cpmap_row32)));
    if (!map->bitmap.bits || (capacity_bmp && !map->bmp.rows) || (capacity_supp && !map->supp.rows)) {
        // The record was zeroed, so arrays that were not allocated are null and free ignores them.
        vq_cpmap_free(map);
        return nullptr;
    }
    map->bmp.capacity = capacity_bmp;
    map->supp.capacity = capacity_supp;
    return map;
}

bool vq_cpmap_add(vq_cpmap *map, uint32_t code_point, uint32_t offset, uint32_t length) {
    if (!map || code_point < 128 || code_point >= map->bitmap.count) return false;
    uint32_t packed;
    if (length == 0) {
        packed = 1;
    } else {
        if (length > kMaxLength || offset > kMaxOffset) return false;
        // Offset 18 and length 2 pack to 288 + 4 = 292; lookup gets back 292 >> 4 = 18 and (292 >>
        // 1) & 7 = 2. The largest value, 65534, still fits the 16-bit row.
        packed = (offset << 4) | (length << 1);
    }
    bool ok = code_point <= 0xFFFF ? append<vq_cpmap_rows16, vq_cpmap_row16>(&map->bmp, code_point, packed)
                                   : append<vq_cpmap_rows32, vq_cpmap_row32>(&map->supp, code_point, packed);
    // Set only once the row is stored, so a refused row leaves no bit behind.
    if (ok) map->bitmap.bits[code_point / 8] |= static_cast<uint8_t>(0x80 >> (code_point % 8));
    return ok;
}

bool vq_cpmap_validate(const vq_cpmap_pool *pool, vq_cpmap *map) {
    if (!pool || !map || (!pool->data && pool->len)) return false;
    if (!rows_inside(map->bmp, pool->len) || !rows_inside(map->supp, pool->len)) return false;
    // Copies the record, not the bytes, and only after both arrays passed; a refused map keeps its
    // earlier pool.
    map->pool = *pool;
    return true;
}

vq_cpmap_pool *vq_cpmap_pool_new(const char *bytes, size_t len) {
    if (!bytes && len) return nullptr;
    if (len > SIZE_MAX - sizeof(vq_cpmap_pool)) return nullptr;
    vq_cpmap_pool *pool = static_cast<vq_cpmap_pool *>(malloc(sizeof(vq_cpmap_pool) + len));
    if (!pool) return nullptr;
    char *data = reinterpret_cast<char *>(pool + 1);
    if (len) memcpy(data, bytes, len);
    pool->data = data;
    pool->len = len;
    return pool;
}

void vq_cpmap_use(const vq_cpmap_pool *pool, const vq_cpmap *map) {
    if (!map) {
        t_current = {nullptr, 0, nullptr, {nullptr, 0}};
        return;
    }
    // A map without a bitmap gets count 0, which makes lookups fail before bits is read.
    t_current = {map->bitmap.bits, map->bitmap.bits ? map->bitmap.count : 0, map, pool ? *pool : map->pool};
}

void vq_cpmap_use_builtin() {
    vq_cpmap_use(nullptr, &g_builtin);
}

bool vq_cpmap_lookup(uint32_t code_point, vq_string *out) {
    const Current &c = t_current;
    // Without a current map count is 0, so the null bits pointer is not touched.
    if (code_point >= c.count || !bit_set(c.bits, code_point)) return false;
    uint32_t packed;
    if (code_point <= 0xFFFF) {
        const vq_cpmap_row16 *r = search(c.map->bmp.rows, c.map->bmp.count, code_point);
        if (!r) return false;
        packed = r->packed;
    } else {
        const vq_cpmap_row32 *r = search(c.map->supp.rows, c.map->supp.count, code_point);
        if (!r) return false;
        packed = r->packed & 0xFFFF;
    }
    vq_string text = {nullptr, 0};
    if (!(packed & 1)) {
        size_t off = packed >> 4, len = (packed >> 1) & 7;
        if (off > c.pool.len) off = c.pool.len;
        if (len > c.pool.len - off) len = c.pool.len - off;
        if (len) text = {c.pool.data + off, len};
    }
    // A null out turns the call into a plain test for a row.
    if (out) *out = text;
    return true;
}

void vq_cpmap_free(vq_cpmap *map) {
    // The built-in map and its arrays are static, so they must not reach free.
    if (!map || map == &g_builtin) return;
    free(map->bitmap.bits);
    free(map->bmp.rows);
    free(map->supp.rows);
    free(map);
}
