#pragma once
// Chained hash table from short byte-string keys (at most 255 bytes) to fixed-size values.
// - Keys and values are copied in; values are copied out by size. Keys compare byte for byte.
// - Result codes: VQ_HT_OK 0, VQ_HT_NOT_FOUND 1, VQ_HT_EXISTS 2, VQ_HT_BAD_ARGUMENT 3 (null
//   table, key or required output, a key longer than max_key, an uninitialised or freed table),
//   VQ_HT_NO_MEMORY 4.
// - Nodes come from blocks of 4096 and never move: a node pointer from an insert or a find stays
//   valid until that entry is removed or the table is freed. A node holds, at the table's
//   offsets, the value (value_offset), the key length byte (length_offset) and the key followed
//   by a NUL (key_offset). Removed nodes are reused; the table never shrinks.
// - The bucket count is a power of two and doubles before an insert while the entries are at
//   least half the buckets.
// - No locking inside; callers guard each table. The record belongs to the caller.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_string.h"

enum : int {
    VQ_HT_OK = 0,
    VQ_HT_NOT_FOUND = 1,
    VQ_HT_EXISTS = 2,
    VQ_HT_BAD_ARGUMENT = 3,
    VQ_HT_NO_MEMORY = 4,
};

struct vq_hashtable_node {
    vq_hashtable_node *next;
    // value, key length byte, key, NUL follow at the table's offsets
};

typedef void (*vq_hashtable_free_fn)(void *value);
// key: the entry's key (it points into the node); value: a copy of the entry's value.
typedef bool (*vq_hashtable_foreach_fn)(const vq_string *key, void *value, void *user);

struct vq_hashtable {
    vq_hashtable_node **buckets;
    size_t bucket_count;
    size_t entry_count;
    vq_hashtable_free_fn on_free;  // called on a value the table discards
    vq_hashtable_node *free_nodes;
    vq_hashtable_node **blocks;
    uint32_t block_count;
    size_t nodes_per_block;  // 4096
    size_t node_size;        // value_size + max_key + 10, rounded up to 8
    size_t link_size;        // 8
    size_t value_size;
    size_t length_size;  // 1
    size_t max_key;
    size_t value_offset;   // 8
    size_t length_offset;  // 8 + value_size
    size_t key_offset;     // 9 + value_size
};

// Buckets: 2 for a hint of 1 or 2, else the smallest power of two at least the hint and at
// least 4; 16 for hint 0. 3 for a null table or a max_key above 255.
int vq_hashtable_init(vq_hashtable *table, size_t value_size, size_t max_key, size_t bucket_hint,
                      vq_hashtable_free_fn on_free);
// Copies the key and value_size bytes of value. 2 when the key is present (nothing changes).
int vq_hashtable_insert(vq_hashtable *table, const void *key, size_t key_len, const void *value);
// The same; on success the new node goes to out_node when given.
int vq_hashtable_insert_node(vq_hashtable *table, const void *key, size_t key_len,
                             vq_hashtable_node **out_node, const void *value);
// 0 with a copy of the value in out_value (when given), 1 when absent.
int vq_hashtable_find(const vq_hashtable *table, const void *key, size_t key_len, void *out_value);
// 0 with the node, 1 with a null node when absent; out_node is required.
int vq_hashtable_find_node(const vq_hashtable *table, const void *key, size_t key_len,
                           vq_hashtable_node **out_node);
// Removes the entry and calls on_free on its value.
int vq_hashtable_remove(vq_hashtable *table, const void *key, size_t key_len);
// Removes the entry and copies its value to out_value (required); on_free is not called.
int vq_hashtable_take(vq_hashtable *table, const void *key, size_t key_len, void *out_value);
// vq_hashtable_take for the key stored in node; 3 when any argument is null.
int vq_hashtable_take_node(vq_hashtable *table, vq_hashtable_node *node, void *out_value);
// Calls fn for every entry, bucket by bucket from bucket 0 and along each chain from its head,
// with a copy of the value (an area of at least 8 bytes). False when fn answered false (the
// walk stops there), for a null table or fn, or when the copy area cannot be allocated. The
// table must not change during the walk.
bool vq_hashtable_foreach(const vq_hashtable *table, vq_hashtable_foreach_fn fn, void *user);
// *out_keys = zero-filled array of entry_count + 1 keys (pointing into the nodes; the last one
// all zero) and, when out_values is given, *out_values = zero-filled array of entry_count + 1
// values, both in foreach order. The caller frees both. 0, 3 or 4 (then nothing is allocated).
int vq_hashtable_export(const vq_hashtable *table, vq_string **out_keys, void **out_values);
// Calls on_free on every value, frees everything and zero-fills the record. Null is ignored.
void vq_hashtable_free(vq_hashtable *table);

// An 8-byte key for a text of any length (64-bit FNV-1a; with fold, ASCII letters count as
// lower case), for tables that index texts longer than max_key. Distinct texts can share a
// digest, so a caller compares the text of the entry it finds with its own.
uint64_t vq_hashtable_digest(const void *data, size_t len, bool fold);
