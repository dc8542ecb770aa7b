/*
 * Implements a chained hash table whose fixed-size nodes each hold the link, the value, a length
 * byte and the key in one piece. Nodes are carved from large blocks and recycled through a free
 * list; blocks go back to the heap only when the table is freed. Growth relinks nodes without
 * moving them, so a node pointer stays good until its entry is removed or the table is freed.
 * Operations with a key check it first, then hash it to pick a bucket. A table must be initialised
 * before use, and a zeroed one counts as unusable.
 */
#include "foundation/vq_hashtable.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kNodesPerBlock = 4096;
constexpr size_t kMaxKeyLimit = 255;  // the key length is stored in one byte

// One-at-a-time hash; bytes are added sign-extended, so 0x80-0xFF add negative amounts.
uint64_t hash_key(const void *key, size_t len) {
    const signed char *p = static_cast<const signed char *>(key);
    uint64_t h = 0;
    for (size_t i = 0; i < len; ++i) {
        h += static_cast<uint64_t>(static_cast<int64_t>(p[i]));
        // The multiplications are shift-and-add steps: 1025 is 1 + 2^10, and below 9 is 1 + 2^3
        // and 32769 is 1 + 2^15. An empty key hashes to 0 and so lands in bucket 0.
        h *= 1025;
        h ^= h >> 6;
    }
    h *= 9;
    h ^= h >> 11;
    h *= 32769;
    return h;
}

inline unsigned char *bytes(vq_hashtable_node *node) {
    return reinterpret_cast<unsigned char *>(node);
}
inline const unsigned char *bytes(const vq_hashtable_node *node) {
    return reinterpret_cast<const unsigned char *>(node);
}

inline void *node_value(const vq_hashtable *t, vq_hashtable_node *node) {
    return bytes(node) + t->value_offset;
}
inline size_t node_key_len(const vq_hashtable *t, const vq_hashtable_node *node) {
    return bytes(node)[t->length_offset];
}
inline const char *node_key(const vq_hashtable *t, const vq_hashtable_node *node) {
    return reinterpret_cast<const char *>(bytes(node) + t->key_offset);
}

bool usable(const vq_hashtable *t) {
    // False after a failed init or a free, both of which leave the record zeroed.
    return t && t->buckets && t->bucket_count;
}

bool key_ok(const vq_hashtable *t, const void *key, size_t key_len) {
    // A null key is refused even with length 0; an empty key needs a non-null pointer.
    return usable(t) && key && key_len <= t->max_key;
}

size_t bucket_of(const vq_hashtable *t, uint64_t h) {
    // The mask replaces a modulo and works because bucket_count is a power of two: with 16
    // buckets, hash 0x2B goes to bucket 11.
    return static_cast<size_t>(h & (t->bucket_count - 1));
}

bool node_matches(const vq_hashtable *t, const vq_hashtable_node *node, const void *key, size_t key_len) {
    // The length decides, not the NUL behind the key, so keys may contain zero bytes.
    return node_key_len(t, node) == key_len && memcmp(node_key(t, node), key, key_len) == 0;
}

// h is the key's hash, so that an insert hashes its key only once.
vq_hashtable_node *lookup(const vq_hashtable *t, uint64_t h, const void *key, size_t key_len) {
    for (vq_hashtable_node *n = t->buckets[bucket_of(t, h)]; n; n = n->next) {
        if (node_matches(t, n, key, key_len)) return n;
    }
    return nullptr;
}

vq_hashtable_node *lookup(const vq_hashtable *t, const void *key, size_t key_len) {
    return lookup(t, hash_key(key, key_len), key, key_len);
}

bool rehash(vq_hashtable *t, size_t new_count) {
    // Allocated before the table is touched, so a failure leaves it as it was.
    auto **fresh = static_cast<vq_hashtable_node **>(calloc(new_count, sizeof(vq_hashtable_node *)));
    if (!fresh) return false;
    size_t old_count = t->bucket_count;
    vq_hashtable_node **old = t->buckets;
    t->buckets = fresh;
    t->bucket_count = new_count;
    for (size_t b = 0; b < old_count; ++b) {
        vq_hashtable_node *n = old[b];
        while (n) {
            vq_hashtable_node *next = n->next;
            // Nodes do not store their hash, so it is computed again from the key.
            size_t nb = bucket_of(t, hash_key(node_key(t, n), node_key_len(t, n)));
            n->next = fresh[nb];
            fresh[nb] = n;
            n = next;
        }
    }
    free(old);
    return true;
}

bool add_block(vq_hashtable *t) {
    // Guards the product below and the 32-bit block counter against overflow.
    if (t->node_size > SIZE_MAX / t->nodes_per_block || t->block_count == UINT32_MAX) return false;
    unsigned char *block = static_cast<unsigned char *>(malloc(t->nodes_per_block * t->node_size));
    if (!block) return false;
    // When realloc fails the old block list is still valid and stays in the table; only the new
    // block is dropped.
    auto **grown = static_cast<vq_hashtable_node **>(
        realloc(t->blocks, (size_t{t->block_count} + 1) * sizeof(vq_hashtable_node *)));
    if (!grown) {
        free(block);
        return false;
    }
    t->blocks = grown;
    t->blocks[t->block_count++] = reinterpret_cast<vq_hashtable_node *>(block);
    // Chain the new nodes so that the block's first node is taken first.
    for (size_t i = t->nodes_per_block; i-- > 0;) {
        auto *n = reinterpret_cast<vq_hashtable_node *>(block + i * t->node_size);
        n->next = t->free_nodes;
        t->free_nodes = n;
    }
    return true;
}

// Splices the key's node out of its chain; null when absent.
vq_hashtable_node *unlink_key(vq_hashtable *t, const void *key, size_t key_len) {
    // link is the address of the pointer that leads to n, so the first node of a bucket needs no
    // special case. Value and key bytes stay intact for the caller, which must pass the node to
    // release when done.
    vq_hashtable_node **link = &t->buckets[bucket_of(t, hash_key(key, key_len))];
    for (vq_hashtable_node *n = *link; n; link = &n->next, n = n->next) {
        if (node_matches(t, n, key, key_len)) {
            *link = n->next;
            --t->entry_count;
            return n;
        }
    }
    return nullptr;
}

void release(vq_hashtable *t, vq_hashtable_node *n) {
    // Overwrites the link alone, so the value must have been copied out or destroyed before the
    // node can be reused.
    n->next = t->free_nodes;
    t->free_nodes = n;
}

}  // namespace

int vq_hashtable_init(vq_hashtable *table, size_t value_size, size_t max_key, size_t bucket_hint,
                      vq_hashtable_free_fn on_free) {
    if (!table) return VQ_HT_BAD_ARGUMENT;
    // Done before the checks, so a refused init still leaves a zeroed table. Nothing held by an
    // earlier table is freed here; free that one first.
    memset(table, 0, sizeof *table);
    // The 17 covers the 10 fixed bytes and the 7 for rounding in the node size below.
    if (max_key > kMaxKeyLimit || value_size > SIZE_MAX - max_key - 17) return VQ_HT_BAD_ARGUMENT;
    size_t count;
    if (bucket_hint == 0) {
        count = 16;
    } else if (bucket_hint <= 2) {
        count = 2;
    } else {
        count = 4;
        // Rounds the hint up to a power of two, as bucket_of requires: 5 gives 8 and 1000 gives
        // 1024.
        while (count < bucket_hint) {
            if (count > SIZE_MAX / 2) return VQ_HT_NO_MEMORY;
            count <<= 1;
        }
    }
    auto **buckets = static_cast<vq_hashtable_node **>(calloc(count, sizeof(vq_hashtable_node *)));
    if (!buckets) return VQ_HT_NO_MEMORY;
    table->buckets = buckets;
    table->bucket_count = count;
    table->on_free = on_free;
    table->nodes_per_block = kNodesPerBlock;
    // The 10 bytes are an 8-byte link, the length byte and the key's NUL. Value size 8 and max_key
    // 32 need 50 bytes, rounded up to 56; the value then starts at 8, the length at 16 and the key
    // at 17. Rounding keeps the links of neighbouring nodes aligned.
    table->node_size = (value_size + max_key + 10 + 7) & ~size_t{7};
    table->link_size = sizeof(vq_hashtable_node *);
    table->value_size = value_size;
    table->length_size = 1;
    table->max_key = max_key;
    table->value_offset = table->link_size;
    table->length_offset = table->value_offset + value_size;
    table->key_offset = table->length_offset + table->length_size;
    return VQ_HT_OK;
}

int vq_hashtable_insert(vq_hashtable *table, const void *key, size_t key_len, const void *value) {
    return vq_hashtable_insert_node(table, key, key_len, nullptr, value);
}

int vq_hashtable_insert_node(vq_hashtable *table, const void *key, size_t key_len,
                             vq_hashtable_node **out_node, const void *value) {
    if (!key_ok(table, key, key_len) || (!value && table->value_size)) return VQ_HT_BAD_ARGUMENT;
    uint64_t h = hash_key(key, key_len);
    // An existing entry keeps its value, and out_node is not written.
    if (lookup(table, h, key, key_len)) return VQ_HT_EXISTS;
    // bucket_count is an even power of two, so this is entry_count >= bucket_count * 0.5.
    while (table->entry_count >= table->bucket_count / 2) {
        if (table->bucket_count > SIZE_MAX / 2 / sizeof(vq_hashtable_node *)) return VQ_HT_NO_MEMORY;
        if (!rehash(table, table->bucket_count * 2)) return VQ_HT_NO_MEMORY;
    }
    if (!table->free_nodes && !add_block(table)) return VQ_HT_NO_MEMORY;
    vq_hashtable_node *n = table->free_nodes;
    // Taken off the free list before the link is reused for the bucket chain.
    table->free_nodes = n->next;
    unsigned char *p = bytes(n);
    if (table->value_size) memcpy(p + table->value_offset, value, table->value_size);
    p[table->length_offset] = static_cast<unsigned char>(key_len);
    if (key_len) memcpy(p + table->key_offset, key, key_len);
    p[table->key_offset + key_len] = '\0';
    // Picked only now, since growing may have changed the bucket that h selects.
    vq_hashtable_node **head = &table->buckets[bucket_of(table, h)];
    n->next = *head;
    *head = n;
    ++table->entry_count;
    if (out_node) *out_node = n;
    return VQ_HT_OK;
}

int vq_hashtable_find(const vq_hashtable *table, const void *key, size_t key_len, void *out_value) {
    if (!key_ok(table, key, key_len)) return VQ_HT_BAD_ARGUMENT;
    vq_hashtable_node *n = lookup(table, key, key_len);
    if (!n) return VQ_HT_NOT_FOUND;
    // Hands out a copy; vq_hashtable_find_node gives access to the stored value itself.
    if (out_value && table->value_size) memcpy(out_value, node_value(table, n), table->value_size);
    return VQ_HT_OK;
}

int vq_hashtable_find_node(const vq_hashtable *table, const void *key, size_t key_len,
                           vq_hashtable_node **out_node) {
    if (!key_ok(table, key, key_len) || !out_node) return VQ_HT_BAD_ARGUMENT;
    *out_node = lookup(table, key, key_len);
    return *out_node ? VQ_HT_OK : VQ_HT_NOT_FOUND;
}

int vq_hashtable_remove(vq_hashtable *table, const void *key, size_t key_len) {
    if (!key_ok(table, key, key_len)) return VQ_HT_BAD_ARGUMENT;
    vq_hashtable_node *n = unlink_key(table, key, key_len);
    if (!n) return VQ_HT_NOT_FOUND;
    // Runs after the entry has left its chain but before the node is on the free list, so an
    // insert made by the callback cannot overwrite the value being freed.
    if (table->on_free) table->on_free(node_value(table, n));
    release(table, n);
    return VQ_HT_OK;
}

int vq_hashtable_take(vq_hashtable *table, const void *key, size_t key_len, void *out_value) {
    if (!key_ok(table, key, key_len) || !out_value) return VQ_HT_BAD_ARGUMENT;
    vq_hashtable_node *n = unlink_key(table, key, key_len);
    if (!n) return VQ_HT_NOT_FOUND;
    // The value moves to the caller without on_free, so whatever it owns is now the caller's to
    // release.
    if (table->value_size) memcpy(out_value, node_value(table, n), table->value_size);
    release(table, n);
    return VQ_HT_OK;
}

int vq_hashtable_take_node(vq_hashtable *table, vq_hashtable_node *node, void *out_value) {
    if (!usable(table) || !node || !out_value) return VQ_HT_BAD_ARGUMENT;
    // Copy the key out first: the node found may be the given one, and it is reused at once.
    char key[kMaxKeyLimit + 1];
    size_t len = node_key_len(table, node);
    if (len > table->max_key) return VQ_HT_BAD_ARGUMENT;
    memcpy(key, node_key(table, node), len);
    // Removal goes by key, because a singly linked node cannot reach its predecessor. The entry
    // taken is the one in this table with that key.
    return vq_hashtable_take(table, key, len, out_value);
}

bool vq_hashtable_foreach(const vq_hashtable *table, vq_hashtable_foreach_fn fn, void *user) {
    if (!table || !fn) return false;
    if (!usable(table)) return true;  // a freed table holds nothing
    // At least 8 zeroed bytes, so a callback that reads a shorter value as a 64-bit word finds
    // zeros behind it.
    size_t area = table->value_size > 8 ? table->value_size : 8;
    void *copy = calloc(1, area);
    if (!copy) return false;
    bool go_on = true;
    for (size_t b = 0; go_on && b < table->bucket_count; ++b) {
        for (vq_hashtable_node *n = table->buckets[b]; n;) {
            // Read before the callback, which may remove the current entry and so have its link
            // overwritten. Removing other entries or inserting would disturb the walk.
            vq_hashtable_node *next = n->next;
            // The callback works on this copy, so changes it makes there do not reach the table.
            if (table->value_size) memcpy(copy, node_value(table, n), table->value_size);
            vq_string key = {node_key(table, n), node_key_len(table, n)};
            if (!fn(&key, copy, user)) {
                go_on = false;
                break;
            }
            n = next;
        }
    }
    free(copy);
    // False means either that the callback stopped the walk or that the copy could not be
    // allocated.
    return go_on;
}

int vq_hashtable_export(const vq_hashtable *table, vq_string **out_keys, void **out_values) {
    if (!table || !out_keys) return VQ_HT_BAD_ARGUMENT;
    size_t n = table->entry_count;
    if (n == SIZE_MAX) return VQ_HT_NO_MEMORY;
    // The extra zeroed element ends the array with {null, 0} and gives an empty table a real array
    // too. The caller frees the arrays, but the key texts point into the nodes and last only as
    // long as their entries.
    auto *keys = static_cast<vq_string *>(calloc(n + 1, sizeof(vq_string)));
    if (!keys) return VQ_HT_NO_MEMORY;
    unsigned char *values = nullptr;
    if (out_values) {
        values = static_cast<unsigned char *>(calloc(n + 1, table->value_size ? table->value_size : 1));
        if (!values) {
            free(keys);
            return VQ_HT_NO_MEMORY;
        }
    }
    size_t i = 0;
    if (usable(table)) {
        for (size_t b = 0; b < table->bucket_count; ++b) {
            for (vq_hashtable_node *node = table->buckets[b]; node && i < n; node = node->next, ++i) {
                keys[i] = {node_key(table, node), node_key_len(table, node)};
                if (values && table->value_size) {
                    // Values are packed without gaps, so the value of keys[i] starts at i *
                    // value_size.
                    memcpy(values + i * table->value_size, node_value(table, node), table->value_size);
                }
            }
        }
    }
    *out_keys = keys;
    if (out_values) *out_values = values;
    return VQ_HT_OK;
}

void vq_hashtable_free(vq_hashtable *table) {
    if (!table) return;
    if (table->on_free && table->buckets) {
        for (size_t b = 0; b < table->bucket_count; ++b) {
            // The link is read after on_free has run, so the callback must leave the table alone.
            // Nodes on the free list are not visited, as their values were already handed over or
            // destroyed.
            for (vq_hashtable_node *n = table->buckets[b]; n; n = n->next)
                table->on_free(node_value(table, n));
        }
    }
    for (uint32_t i = 0; i < table->block_count; ++i) free(table->blocks[i]);
    free(table->blocks);
    free(table->buckets);
    // Makes later calls see an unusable table and a second free find nothing to release.
    memset(table, 0, sizeof *table);
}

// Computes a 64-bit FNV-1a digest, independent of hash_key and of bucket placement. With fold,
// ASCII capitals are lowered first, so "AbC" and "abc" agree; bytes from 0x80 up are taken as they
// are. Empty input returns the starting value, and data is not read then.
uint64_t vq_hashtable_digest(const void *data, size_t len, bool fold) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = p[i];
        if (fold && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}
