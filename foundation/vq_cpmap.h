#pragma once
// Code-point look-alike map: Unicode code points to short ASCII replacement texts, each a slice
// of one string pool (empty for characters that are dropped).
// - Rows are strictly ascending by code point in each array (up to 0xFFFF, and above); code
//   points below 128 never have rows. A bitmap rules out code points without a row.
// - Packed row value: bit 0 set = empty replacement; else bits 1-3 the length (1 to 7) and bits
//   4-15 the offset in the pool (0 to 4095).
// - A map is built by one thread (new, add, validate) and is then immutable and may be shared.
//   vq_cpmap_validate binds the map to its pool. The pool belongs to its creator, who frees it
//   (one malloc block) after the map is no longer used.
// - Each thread has a current map, set by vq_cpmap_use or vq_cpmap_use_builtin; choosing one
//   writes only the calling thread's record. A thread that never chose one finds nothing.
// - Lookups clamp a row's text to its pool, so even an unvalidated map never reads outside it.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

// String pool record; a pool made by vq_cpmap_pool_new holds its bytes right behind the record.
struct vq_cpmap_pool {
    const char *data;
    size_t len;
};

struct vq_cpmap_bitmap {
    uint8_t *bits;   // bit c is bit 7 - c % 8 of byte c / 8
    uint32_t count;  // highest code point + 1
};

struct vq_cpmap_row16 {
    uint16_t code_point;
    uint16_t packed;
};

struct vq_cpmap_row32 {
    uint32_t code_point;
    uint32_t packed;  // the low 16 bits are read
};

struct vq_cpmap_rows16 {
    vq_cpmap_row16 *rows;
    uint32_t capacity;
    uint32_t count;
};

struct vq_cpmap_rows32 {
    vq_cpmap_row32 *rows;
    uint32_t capacity;
    uint32_t count;
};

struct vq_cpmap {
    vq_cpmap_pool pool;
    vq_cpmap_bitmap bitmap;
    vq_cpmap_rows16 bmp;   // code points up to 0xFFFF
    vq_cpmap_rows32 supp;  // code points above
};

// Room for the given numbers of rows and a zeroed bitmap up to highest (at most 0x10FFFF);
// empty pool record. Null when an allocation fails (nothing is left allocated).
vq_cpmap *vq_cpmap_new(uint32_t capacity_bmp, uint32_t capacity_supp, uint32_t highest);
// Appends a row (length 0: the empty replacement). False for a code point below 128 or beyond
// the bitmap, a full row array, a code point not above the last row of its array, or an offset
// (above 4095) or length (above 7) that the packed format cannot hold; the map is then unchanged.
bool vq_cpmap_add(vq_cpmap *map, uint32_t code_point, uint32_t offset, uint32_t length);
// True when every row's text lies inside the pool and both row arrays are filled to their
// capacity; the map's pool record then points at the pool.
bool vq_cpmap_validate(const vq_cpmap_pool *pool, vq_cpmap *map);
// A copy of the bytes in one allocation (free() it); null when memory runs out.
vq_cpmap_pool *vq_cpmap_pool_new(const char *bytes, size_t len);
// Makes the map current for the calling thread, its texts taken from pool (or, for a null
// pool, from the pool the map was bound to). A null map leaves the thread without one.
void vq_cpmap_use(const vq_cpmap_pool *pool, const vq_cpmap *map);
void vq_cpmap_use_builtin();
// In the calling thread's current map: true with the replacement ({null, 0} for an empty one),
// false when the code point has no row.
bool vq_cpmap_lookup(uint32_t code_point, vq_string *out);
// Frees the rows, the bitmap and the map, not the pool. Null allowed.
void vq_cpmap_free(vq_cpmap *map);
