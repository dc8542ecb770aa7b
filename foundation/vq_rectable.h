#pragma once
// Sorted table of fixed-size records {key, flag byte, value}, searched by binary search, and
// its flat image (the 80-byte record below, little-endian, followed by the whole data block).
// - Build: append in any order, commit (stable sort and merge; of equal keys the record
//   appended last wins), then find. Bit 0 of the flag byte marks a record deleted: find reports
//   it absent and the next commit drops it (set changed when marking records).
// - The table owns its data block (malloc); vq_rectable_free releases it. The capacity is a
//   power of two of at most 2^31 bytes.
// - Results: 0 success, 1 absent, 2 bad argument, memory exhausted or records pending,
//   3 missing argument, 4 image does not match.
// - compare(a, b) compares two keys three-way; release, when set, is called with a pointer to
//   the value bytes of every duplicate a commit drops from the appended records.
// - Nothing here locks; a committed table may be searched by many threads at once.

#include <cstddef>
#include <cstdint>

typedef int (*vq_rectable_compare_fn)(const void *a, const void *b);
typedef void (*vq_rectable_release_fn)(void *value);

enum : int {
    VQ_RECTABLE_OK = 0,
    VQ_RECTABLE_ABSENT = 1,
    VQ_RECTABLE_BAD = 2,
    VQ_RECTABLE_MISSING = 3,
    VQ_RECTABLE_MISMATCH = 4,
};

enum : uint32_t { VQ_RECTABLE_DELETED = 0x01 };

// This record is also the image header: keep its layout.
struct vq_rectable {
    char tag[16];
    uint32_t key_size;
    uint32_t value_size;
    uint32_t record_size;   // key_size + 1 + value_size
    uint32_t flag_offset;   // key_size
    uint32_t value_offset;  // key_size + 1
    uint32_t changed;       // records were marked deleted since the last commit
    unsigned char *data;
    uint32_t sorted_bytes;   // committed records, ascending, keys unique
    uint32_t pending_bytes;  // appended since the last commit, in arrival order
    uint32_t capacity;
    uint32_t padding;
    vq_rectable_compare_fn compare;
    vq_rectable_release_fn release;
};

// The tag this build writes into an image and requires of one it loads (15 bytes and a NUL).
extern const char vq_rectable_tag[16];

// Zero-fills the table and allocates a zero-filled block for about expected records (0 counts
// as 4). 2 for key_size 0, a null compare, sizes that overflow, or exhausted memory.
int vq_rectable_init(vq_rectable *table, uint32_t key_size, vq_rectable_compare_fn compare,
                     uint32_t value_size, uint32_t expected, vq_rectable_release_fn release);
// Copies key_size key bytes, a zero flag and value_size value bytes (left as they are when value
// is null) to the pending part. 2 when the block cannot grow (the table is then unchanged).
int vq_rectable_append(vq_rectable *table, const void *key, const void *value);
// Sorts the pending records into the sorted part; deleted records are dropped.
int vq_rectable_commit(vq_rectable *table);
// 0 and the value copied to value (when given) for a live record with that key; 1 when absent,
// deleted or without a data block; 2 while records are pending.
int vq_rectable_find(const vq_rectable *table, const void *key, void *value);
// Stamps the tag and gives a copy of the header with its pointer fields zeroed, its size (80),
// and the data block with its size (the capacity). The caller writes the header bytes followed
// by the data bytes. 2 while records are pending or when there is no data block.
int vq_rectable_export(vq_rectable *table, vq_rectable *header, size_t *header_size, const void **data,
                       size_t *data_size);
// Loads an image. expected_key_size and expected_value_size must match the header unless 0.
// 4 when the header is not exactly 80 bytes, carries another tag, does not describe a
// consistent committed table, or data_size differs from its capacity. On success the table
// takes ownership of data (a malloc block; the table frees it) and compare; release is null.
// On failure nothing is taken. The table's previous contents are overwritten, not freed.
int vq_rectable_import(vq_rectable *table, const void *header, size_t header_size, void *data,
                       size_t data_size, vq_rectable_compare_fn compare, uint32_t expected_key_size,
                       uint32_t expected_value_size);
// Frees the data block and zero-fills the table; null is ignored.
void vq_rectable_free(vq_rectable *table);
