#pragma once
// KV data: an ordered list of name/value items passed between the host and rule scripts, and
// its encoded string ("1.0|" and an AES-256-CBC payload, in base64).
// - Names are owned NUL-terminated copies compared ignoring ASCII case; a list holds each
//   name once, in the order names were first set, spelled as first set. A value is an owned
//   copy of bytes (length = its byte count) or absent (length = the item's integer).
// - Result codes: 0 ok, 2 bad argument (for the iterator also: nothing left), 3 out of memory,
//   4 not found. Pointers handed out stay valid until the item is set again or the list freed.
// - The encoded string is obfuscation, not protection. It needs the KV-data key installed with
//   pinnix_keys_install; without one, encode gives null and decode gives null.
// - A list never locks: one writer or any number of readers at a time. Encoding, decoding and
//   the filler generator may be used by any number of threads at once.

#include <cstddef>
#include <cstdint>

enum : int {
    PINNIX_KV_OK = 0,
    PINNIX_KV_BAD_ARGUMENT = 2,
    PINNIX_KV_NO_MEMORY = 3,
    PINNIX_KV_NOT_FOUND = 4,
};

struct pinnix_kv_data_item {
    char *name;
    void *value;     // null for an integer item
    int32_t length;  // byte count of value, or the integer
};

struct pinnix_kv_data {
    uint64_t count;
    uint64_t capacity;  // 0, then 5 at the first append, then doubling
    pinnix_kv_data_item *items;
};

struct pinnix_kv_data_iterator {
    const pinnix_kv_data *list;
    uint64_t position;
};

int pinnix_kv_data_new(pinnix_kv_data **out);
// 0, or 2 for null.
int pinnix_kv_data_free(pinnix_kv_data *list);
// A value is copied (length bytes, which must not be negative); a null value stores length as
// the integer. 2 for a null list or name or a negative length with a value; 3 leaves the list
// as it was.
int pinnix_kv_data_set(pinnix_kv_data *list, const char *name, const void *value, int32_t length);
// 0 with the item, or with value null and length 0 when the name is missing.
int pinnix_kv_data_get(const pinnix_kv_data *list, const char *name, const void **value, int32_t *length);
// 0 with the item, 4 when the name is missing (outputs untouched).
int pinnix_kv_data_find(const pinnix_kv_data *list, const char *name, const void **value, int32_t *length);

int pinnix_kv_data_iterator_new(const pinnix_kv_data *list, pinnix_kv_data_iterator **out);
// 1 after the last item, 0 before, 2 for null.
int pinnix_kv_data_iterator_done(const pinnix_kv_data_iterator *iterator);
// 0 with the current item, then advances; 2 at the end or for a null argument.
int pinnix_kv_data_iterator_next(pinnix_kv_data_iterator *iterator, const char **name, const void **value,
                                 int32_t *length);
int pinnix_kv_data_iterator_free(pinnix_kv_data_iterator *iterator);

// The encoded string as a heap NUL-terminated text; null for a null list, no installed key, a
// failed encryption or no memory.
char *pinnix_kv_data_encode(const pinnix_kv_data *list);
// A new list from length bytes of encoded text; null for any error.
pinnix_kv_data *pinnix_kv_data_decode(const char *text, uint64_t length);

// A decimal number (signed 32-bit range) ended by "|" at text. 0 ok with *consumed = digits
// + 1; 1 bad arguments (text at or after end, null pointers); 2 no "|" within 18 characters;
// 3 not a number in range.
int pinnix_kv_data_read_length(const char *text, const char *end, uint64_t *consumed, int32_t *value);

// n printable filler characters (space to "~") from the one process-wide 48-bit generator,
// seeded once from the time and the process id and stepped under a lock.
void pinnix_random_filler(char *out, size_t n);
