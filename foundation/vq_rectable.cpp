/*
 * Keeps fixed-size records in one data block: a sorted part, then a pending part in arrival order,
 * then spare room. Append only adds to the pending part and reserves the space a commit will need;
 * commit sorts that part, merges it into the sorted one in place and drops deleted or superseded
 * records. Find works on the sorted part alone and so refuses to run before a commit. Export and
 * import pass the record itself as a header plus the whole block, with import checking the header
 * before it adopts the block.
 */
#include "foundation/vq_rectable.h"

#include <bit>
#include <cstdlib>
#include <cstring>

// Export and import copy the record byte for byte, so moving a field would change the meaning of
// existing images.
static_assert(sizeof(vq_rectable) == 80, "the table record is the image header");
static_assert(offsetof(vq_rectable, key_size) == 16 && offsetof(vq_rectable, changed) == 36 &&
                  offsetof(vq_rectable, data) == 40 && offsetof(vq_rectable, sorted_bytes) == 48 &&
                  offsetof(vq_rectable, capacity) == 56 && offsetof(vq_rectable, compare) == 64 &&
                  offsetof(vq_rectable, release) == 72,
              "image header layout");
// The image is the in-memory header; its byte order is little-endian.
static_assert(std::endian::native == std::endian::little, "image header byte order");

const char vq_rectable_tag[16] = "1 VQ_TARGET_BIT";

namespace {

constexpr uint64_t kMaxCapacity = uint64_t{1} << 31;

// 2^(bit length of n + 1), or 0 when that exceeds the largest capacity.
uint32_t capacity_for(uint64_t n) {
    // The result is more than twice n, which spaces out regrowth: 100 has bit length 7 and gives
    // 256. The largest n accepted is 2^30 - 1.
    unsigned shift = static_cast<unsigned>(std::bit_width(n)) + 1;
    if (shift > 31) return 0;
    return uint32_t{1} << shift;
}

struct Records {
    const vq_rectable *t;

    unsigned char *at(unsigned char *base, size_t i) const { return base + i * t->record_size; }
    // The key sits at offset 0, so a record pointer serves as a key pointer.
    int cmp(const unsigned char *a, const unsigned char *b) const { return t->compare(a, b); }
    bool deleted(const unsigned char *r) const { return (r[t->flag_offset] & VQ_RECTABLE_DELETED) != 0; }
    void release(unsigned char *r) const {
        if (t->release) t->release(r + t->value_offset);
    }
};

// Stable insertion sort of n records, with tmp holding one record.
void insertion_sort(const Records &rs, unsigned char *base, size_t n, unsigned char *tmp) {
    size_t rec = rs.t->record_size;
    for (size_t i = 1; i < n; ++i) {
        // Input already in order costs one comparison per record and no copying.
        if (rs.cmp(rs.at(base, i - 1), rs.at(base, i)) <= 0) continue;
        memcpy(tmp, rs.at(base, i), rec);
        size_t j = i - 1;
        while (j > 0 && rs.cmp(rs.at(base, j - 1), tmp) > 0) --j;
        // Sorting 1 3 5 2 reaches 2 with j at 1: 3 and 5 shift up one slot and 2 drops into the
        // gap. The search above stops at an equal key, which keeps arrival order.
        memmove(rs.at(base, j + 1), rs.at(base, j), (i - j) * rec);
        memcpy(rs.at(base, j), tmp, rec);
    }
}

// Stable merge sort of the n records at base, using n records of scratch behind them.
void sort_records(const Records &rs, unsigned char *base, size_t n, unsigned char *scratch) {
    constexpr size_t kRun = 16;
    size_t rec = rs.t->record_size;
    // The scratch area is still unused here, so its first record can serve as tmp.
    for (size_t i = 0; i < n; i += kRun)
        insertion_sort(rs, rs.at(base, i), n - i < kRun ? n - i : kRun, scratch);
    unsigned char *src = base;
    unsigned char *dst = scratch;
    // Each pass merges neighbouring runs into the other buffer and swaps roles. 40 records start
    // as runs of 16, 16 and 8, become 32 and 8, then one run.
    for (size_t width = kRun; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            // Both bounds are clamped to n, so a short or lone last run is merged or simply
            // copied.
            size_t mid = lo + width < n ? lo + width : n;
            size_t hi = mid + width < n ? mid + width : n;
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                // Ties take the left record. The merge with the sorted part depends on this: the
                // last of equal keys must be the one appended last.
                if (rs.cmp(rs.at(src, i), rs.at(src, j)) <= 0) {
                    memcpy(rs.at(dst, k++), rs.at(src, i++), rec);
                } else {
                    memcpy(rs.at(dst, k++), rs.at(src, j++), rec);
                }
            }
            if (i < mid) memcpy(rs.at(dst, k), rs.at(src, i), (mid - i) * rec);
            k += mid - i;
            if (j < hi) memcpy(rs.at(dst, k), rs.at(src, j), (hi - j) * rec);
        }
        unsigned char *swap = src;
        src = dst;
        dst = swap;
    }
    // After an odd number of passes the result lies in the scratch area, as with 20 records, which
    // need one pass.
    if (src != base) memcpy(base, src, n * rec);
}

// Merges the sorted run (ns records at sorted) and the sorted pending run (np records at
// pending) into out, which never overtakes either input. Returns the records written.
size_t merge(const Records &rs, unsigned char *out, unsigned char *sorted, size_t ns, unsigned char *pending,
             size_t np) {
    size_t rec = rs.t->record_size;
    size_t i = 0, j = 0, w = 0;
    auto put = [&](unsigned char *r) {
        unsigned char *dst = rs.at(out, w++);
        // A record can already be in its place when the output runs over its own input.
        if (dst != r) memmove(dst, r, rec);
    };
    // Each round first skips what must not survive, then writes the smaller head. Sorted A1 C1
    // with pending B2 C2 C3 yields A1 B2 C3, and release sees the value of C2.
    for (;;) {
        while (i < ns && rs.deleted(rs.at(sorted, i))) ++i;
        // Of a run of equal appended keys only the last stays.
        while (j + 1 < np && rs.cmp(rs.at(pending, j), rs.at(pending, j + 1)) == 0)
            rs.release(rs.at(pending, j++));
        if (i == ns && j == np) break;
        if (j == np) {
            put(rs.at(sorted, i++));
        } else if (i == ns) {
            put(rs.at(pending, j++));
        } else {
            int c = rs.cmp(rs.at(sorted, i), rs.at(pending, j));
            if (c < 0) {
                put(rs.at(sorted, i++));
            } else {
                // The appended record replaces the committed one of equal key. Release is not
                // called for the replaced record, nor for deleted ones skipped above.
                if (c == 0) ++i;
                put(rs.at(pending, j++));
            }
        }
    }
    return w;
}

}  // namespace

int vq_rectable_init(vq_rectable *table, uint32_t key_size, vq_rectable_compare_fn compare,
                     uint32_t value_size, uint32_t expected, vq_rectable_release_fn release) {
    if (!table) return VQ_RECTABLE_MISSING;
    memset(table, 0, sizeof *table);
    if (key_size == 0 || !compare) return VQ_RECTABLE_BAD;
    // Summed in 64 bits so that large sizes cannot wrap; the limit below also keeps the later
    // product with expected within 64 bits.
    uint64_t record = uint64_t{key_size} + 1 + value_size;
    if (record > kMaxCapacity) return VQ_RECTABLE_BAD;
    // A 4-byte key and 8-byte value make 13-byte records; 10 expected take 130 bytes and get a
    // capacity of 512.
    uint32_t capacity = capacity_for(record * (expected ? expected : 4));
    if (capacity == 0) return VQ_RECTABLE_BAD;
    unsigned char *data = static_cast<unsigned char *>(calloc(capacity, 1));
    // The table stays zero-filled on this and the earlier failures after the memset, so appending
    // to it is refused and freeing it does nothing more.
    if (!data) return VQ_RECTABLE_BAD;
    table->key_size = key_size;
    table->value_size = value_size;
    table->record_size = static_cast<uint32_t>(record);
    table->flag_offset = key_size;
    table->value_offset = key_size + 1;
    table->data = data;
    table->capacity = capacity;
    table->compare = compare;
    table->release = release;
    return VQ_RECTABLE_OK;
}

int vq_rectable_append(vq_rectable *table, const void *key, const void *value) {
    if (!table || !key) return VQ_RECTABLE_MISSING;
    if (table->record_size == 0 || !table->compare) return VQ_RECTABLE_BAD;
    // Room for twice the pending bytes lets the commit sort and merge inside the block.
    uint64_t need =
        uint64_t{table->sorted_bytes} + 2 * uint64_t{table->pending_bytes} + 2 * uint64_t{table->record_size};
    // The need counts the new record as well. With 13-byte records, 2 sorted and 1 pending, it is
    // 26 + 26 + 26 = 78 bytes: 2 sorted, 2 pending and 2 of scratch.
    if (table->capacity < need) {
        uint32_t capacity = capacity_for(need);
        if (capacity == 0) return VQ_RECTABLE_BAD;
        unsigned char *data = static_cast<unsigned char *>(realloc(table->data, capacity));
        // A failed realloc leaves the old block in place, and no field has been changed yet.
        if (!data) return VQ_RECTABLE_BAD;
        // Export hands out the whole capacity, so the new tail must not hold uninitialised bytes.
        memset(data + table->capacity, 0, capacity - table->capacity);
        table->data = data;
        table->capacity = capacity;
    }
    unsigned char *r = table->data + table->sorted_bytes + table->pending_bytes;
    memcpy(r, key, table->key_size);
    r[table->flag_offset] = 0;
    if (value && table->value_size) memcpy(r + table->value_offset, value, table->value_size);
    table->pending_bytes += table->record_size;
    return VQ_RECTABLE_OK;
}

int vq_rectable_commit(vq_rectable *table) {
    if (!table) return VQ_RECTABLE_MISSING;
    if (table->pending_bytes == 0 && table->changed == 0) return VQ_RECTABLE_OK;
    if (!table->data || table->record_size == 0 || !table->compare) return VQ_RECTABLE_BAD;
    Records rs{table};
    size_t rec = table->record_size;
    size_t sorted = table->sorted_bytes, pending = table->pending_bytes;
    size_t ns = sorted / rec, np = pending / rec;
    unsigned char *base = table->data;
    size_t written;
    if (np == 0) {
        // Only deletions to apply: the sorted part is squeezed over itself.
        written = merge(rs, base, base, ns, nullptr, 0);
    } else {
        // Append reserved this scratch room, as large as the pending part, directly behind it.
        sort_records(rs, base + sorted, np, base + sorted + pending);
        if (ns == 0) {
            // The records before the first pair of equal neighbours are already in place.
            size_t first = 0;
            while (first + 1 < np && rs.cmp(rs.at(base, first), rs.at(base, first + 1)) != 0) ++first;
            // With no sorted part the pending run starts at base, and only the rest from the first
            // duplicate on is compacted.
            written = first + merge(rs, rs.at(base, first), nullptr, 0, rs.at(base, first), np - first);
        } else {
            // Shifting both runs up by the pending size opens a gap for the output. With 3 sorted
            // and 2 pending records, slots 0 to 4 move to 2 to 6; writing from slot 0 then cannot
            // overwrite an unread record.
            memmove(base + pending, base, sorted + pending);
            written = merge(rs, base, base + pending, ns, base + pending + sorted, np);
        }
    }
    table->sorted_bytes = static_cast<uint32_t>(written * rec);
    table->pending_bytes = 0;
    table->changed = 0;
    return VQ_RECTABLE_OK;
}

int vq_rectable_find(const vq_rectable *table, const void *key, void *value) {
    if (!table || !key) return VQ_RECTABLE_MISSING;
    // Pending records are unsorted and would be missed, so the search refuses instead of answering
    // absent.
    if (table->pending_bytes) return VQ_RECTABLE_BAD;
    if (!table->data || table->record_size == 0 || !table->compare) return VQ_RECTABLE_ABSENT;
    Records rs{table};
    size_t lo = 0, hi = table->sorted_bytes / table->record_size;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const unsigned char *r = rs.at(table->data, mid);
        // The searched key is the first argument, so a negative result means it lies in the lower
        // half.
        int c = table->compare(key, r);
        if (c == 0) {
            // Keys in the sorted part are unique, so no live record with this key can follow.
            if (rs.deleted(r)) return VQ_RECTABLE_ABSENT;
            if (value && table->value_size) memcpy(value, r + table->value_offset, table->value_size);
            return VQ_RECTABLE_OK;
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return VQ_RECTABLE_ABSENT;
}

int vq_rectable_export(vq_rectable *table, vq_rectable *header, size_t *header_size, const void **data,
                       size_t *data_size) {
    if (!table || !header || !header_size || !data || !data_size) return VQ_RECTABLE_MISSING;
    // An image with pending records or without a block could not be loaded again.
    if (table->pending_bytes || !table->data) return VQ_RECTABLE_BAD;
    memcpy(table->tag, vq_rectable_tag, sizeof table->tag);
    // Only the header is copied. The block stays the table's, so the caller must use it before the
    // table is changed or freed.
    memcpy(header, table, sizeof *header);
    // Addresses mean nothing once the image is loaded elsewhere; import supplies its own pointers.
    header->data = nullptr;
    header->compare = nullptr;
    header->release = nullptr;
    *header_size = sizeof *header;
    *data = table->data;
    *data_size = table->capacity;
    return VQ_RECTABLE_OK;
}

int vq_rectable_import(vq_rectable *table, const void *header, size_t header_size, void *data,
                       size_t data_size, vq_rectable_compare_fn compare, uint32_t expected_key_size,
                       uint32_t expected_value_size) {
    if (!table || !header || !data || !compare) return VQ_RECTABLE_MISSING;
    if (header_size != sizeof(vq_rectable)) return VQ_RECTABLE_MISMATCH;
    vq_rectable h;
    // Checking a local copy puts no alignment demand on the header and leaves the table untouched
    // until every test has passed.
    memcpy(&h, header, sizeof h);
    if (memcmp(h.tag, vq_rectable_tag, sizeof h.tag) != 0) return VQ_RECTABLE_MISMATCH;
    if (data_size != h.capacity) return VQ_RECTABLE_MISMATCH;
    if ((expected_key_size && h.key_size != expected_key_size) ||
        (expected_value_size && h.value_size != expected_value_size)) {
        return VQ_RECTABLE_MISMATCH;
    }
    // Everything the lookups and a later commit index with must agree, so that a damaged or
    // crafted image cannot lead them outside the block.
    if (uint64_t{h.key_size} + 1 + h.value_size != h.record_size) return VQ_RECTABLE_MISMATCH;
    // The size test above also proves record_size is at least 1, which the remainder below needs
    // as a divisor.
    if (h.flag_offset != h.key_size || h.value_offset != uint64_t{h.key_size} + 1)
        return VQ_RECTABLE_MISMATCH;
    // Refuses a capacity of 0 as well.
    if (!std::has_single_bit(h.capacity)) return VQ_RECTABLE_MISMATCH;
    if (h.sorted_bytes % h.record_size != 0 || h.sorted_bytes > h.capacity) return VQ_RECTABLE_MISMATCH;
    if (h.pending_bytes != 0) return VQ_RECTABLE_MISMATCH;
    // The changed field is kept as loaded, so records marked deleted before the export are still
    // dropped by the next commit.
    h.data = static_cast<unsigned char *>(data);
    h.padding = 0;
    // It must order keys as the building table's function did, or the binary search goes astray.
    h.compare = compare;
    h.release = nullptr;
    *table = h;
    return VQ_RECTABLE_OK;
}

void vq_rectable_free(vq_rectable *table) {
    if (!table) return;
    // Stored values are not passed to release; a caller whose values own resources must free those
    // first.
    free(table->data);
    // Clearing the pointer makes a second call harmless, and a find on the emptied table answers
    // absent.
    memset(table, 0, sizeof *table);
}
