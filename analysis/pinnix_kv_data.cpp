/*
 * Stores name/value items in a growing array and converts them to and from an encrypted text.
 * Encoding writes the items as length-prefixed fields behind a random filler and hands the bytes
 * to pinnix_keys_seal; decoding unseals them, parses them into views on the decrypted buffer, then
 * builds a list that owns copies, so that buffer must live until the list is built. The filler
 * generator is the one piece of state shared between calls and has its own lock; the lists have
 * none.
 */
#include "analysis/pinnix_kv_data.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_keys.h"
#include "foundation/platform/vq_sys_info.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_random.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_string.h"
#include "foundation/vq_time.h"

namespace {

constexpr char kVersion[] = "1.0|";
constexpr size_t kVersionLen = 4;
constexpr size_t kFillerLen = 16;
constexpr size_t kMaxDigits = 18;

// Guards both the seeded flag and the generator state, so one thread seeds and no two threads step
// from the same state.
vq_srwlock g_filler_lock = VQ_SRWLOCK_INIT;
bool g_filler_seeded = false;
uint16_t g_filler_state[3];

// Index of the item named name, or count.
uint64_t index_of(const pinnix_kv_data *list, const char *name, size_t len) {
    const vq_string wanted{name, len};
    for (uint64_t i = 0; i < list->count; ++i)
        if (vq_string_equal_cstr_nocase(&wanted, list->items[i].name)) return i;
    return list->count;
}

// A heap copy of length bytes (one byte for 0, so an empty value stays a value).
void *copy_value(const void *value, int32_t length) {
    size_t n = static_cast<size_t>(length);
    void *copy = malloc(n ? n : 1);
    if (copy && n) memcpy(copy, value, n);
    return copy;
}

// Appends an item that takes over name and value.
bool append_item(pinnix_kv_data *list, char *name, void *value, int32_t length) {
    if (list->count == list->capacity) {
        // Capacity runs 0, 5, 10, 20; the test below refuses a doubling that wraps or a byte size
        // that does not fit size_t. On failure the old array stays valid, and name and value still
        // belong to the caller.
        uint64_t cap = list->capacity ? list->capacity * 2 : 5;
        if (cap < list->capacity || cap > SIZE_MAX / sizeof(pinnix_kv_data_item)) return false;
        void *items = realloc(list->items, static_cast<size_t>(cap) * sizeof(pinnix_kv_data_item));
        if (!items) return false;
        list->items = static_cast<pinnix_kv_data_item *>(items);
        list->capacity = cap;
    }
    list->items[list->count++] = pinnix_kv_data_item{name, value, length};
    return true;
}

// The "|" that ends a number of at most 18 characters at p, or null.
const char *find_bar(const char *p, const char *end) {
    // The index may reach 18, so a bar is found after at most 18 characters; a longer run is
    // refused without scanning the rest of the payload.
    for (size_t i = 0; i <= kMaxDigits && p + i < end; ++i)
        if (p[i] == '|') return p + i;
    return nullptr;
}

// An unsigned 32-bit decimal ended by "|"; *p moves past the bar.
bool read_u32(const char *&p, const char *end, uint32_t *value) {
    const char *bar = p < end ? find_bar(p, end) : nullptr;
    if (!bar) return false;
    vq_string digits{p, static_cast<size_t>(bar - p)};
    if (!vq_string_to_uint(&digits, value)) return false;
    p = bar + 1;
    return true;
}

// A non-negative length ended by "|"; *p moves past the bar.
bool read_size(const char *&p, const char *end, uint32_t *value) {
    uint64_t consumed;
    int32_t v;
    // read_length accepts a minus sign, so negative numbers are refused here, before the cast
    // would turn them into huge sizes. p moves only on success.
    if (pinnix_kv_data_read_length(p, end, &consumed, &v) != 0 || v < 0) return false;
    p += consumed;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool skip_bar(const char *&p, const char *end) {
    if (p >= end || *p != '|') return false;
    ++p;
    return true;
}

// One item of a payload, as views into the decrypted bytes.
struct Parsed {
    const char *name;
    uint32_t name_len;
    const char *value;  // null for an integer
    // Byte count of value, or the integer itself when value is null.
    int32_t length;
};

// Frees the array alone: the names and values its items point at belong to the decrypted buffer.
struct ParsedList {
    Parsed *items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    ~ParsedList() { free(items); }
    bool push(const Parsed &p) {
        if (count == capacity) {
            size_t cap = capacity ? capacity * 2 : 16;
            if (cap > SIZE_MAX / sizeof(Parsed)) return false;
            void *grown = realloc(items, cap * sizeof(Parsed));
            if (!grown) return false;
            items = static_cast<Parsed *>(grown);
            capacity = cap;
        }
        items[count++] = p;
        return true;
    }
};

bool parse_payload(const char *p, const char *end, ParsedList *out) {
    uint32_t filler;
    // A filler of any length below 100 is accepted, not just the 16 characters the encoder writes.
    if (!read_size(p, end, &filler) || filler >= 100 || filler > static_cast<size_t>(end - p)) return false;
    p += filler;
    if (!skip_bar(p, end)) return false;
    uint32_t count;
    if (!read_size(p, end, &count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        Parsed item{};
        uint32_t name_len, value_len, n;
        // The name must end before the buffer does, since a bar has to follow it; a length equal
        // to the remaining bytes is therefore refused too.
        if (!read_size(p, end, &name_len) || name_len >= static_cast<size_t>(end - p)) return false;
        // Names become NUL-terminated strings, so an embedded NUL would cut the name short and
        // could make two different names equal.
        if (memchr(p, '\0', name_len)) return false;
        item.name = p;
        item.name_len = name_len;
        p += name_len;
        if (!skip_bar(p, end) || !read_size(p, end, &value_len)) return false;
        // A zero length leaves value null, and the item is then taken as an integer given by its
        // last number.
        if (value_len != 0) {
            if (value_len >= static_cast<size_t>(end - p)) return false;
            item.value = p;
            p += value_len;
        }
        if (!skip_bar(p, end) || !read_u32(p, end, &n)) return false;
        // The size of a value is written twice, before and after its bytes, and both must agree.
        // For an integer item the last number is free: 4294967295 becomes -1 in the cast below.
        if (item.value && n != value_len) return false;
        item.length = static_cast<int32_t>(n);
        if (!out->push(item)) return false;
    }
    return true;
}

// Orders indexes by name ignoring case, then by position, so the first of a run of equal names
// is the first set and the last is the value that wins.
int by_name(const void *a, const void *b, void *base) {
    const Parsed *items = static_cast<const Parsed *>(base);
    size_t i = *static_cast<const size_t *>(a);
    size_t j = *static_cast<const size_t *>(b);
    vq_string x{items[i].name, items[i].name_len};
    vq_string y{items[j].name, items[j].name_len};
    int r = vq_string_compare_nocase(&x, &y);
    if (r) return r;
    // qsort_r does not promise to keep equal elements in order, so position breaks the tie;
    // build_list relies on it to find the first and last of a run.
    return i < j ? -1 : (i > j ? 1 : 0);
}

// Builds the list as repeated pinnix_kv_data_set calls would, without their quadratic name
// search: a name keeps its first place and spelling and takes its last value.
pinnix_kv_data *build_list(const ParsedList &parsed) {
    pinnix_kv_data *list = nullptr;
    if (pinnix_kv_data_new(&list) != 0) return nullptr;
    size_t n = parsed.count;
    if (n == 0) return list;
    // Bounds the allocations below. It also keeps every index under SIZE_MAX, which is therefore
    // free to mark an item that is not the first of its name.
    if (n > SIZE_MAX / (2 * sizeof(size_t))) {
        pinnix_kv_data_free(list);
        return nullptr;
    }
    size_t *order = static_cast<size_t *>(malloc(n * sizeof(size_t)));
    size_t *winner = static_cast<size_t *>(malloc(n * sizeof(size_t)));
    bool ok = order && winner;
    if (ok) {
        for (size_t i = 0; i < n; ++i) order[i] = i;
        // Sorting brings equal names together while the items stay in place. For a=1, b=2, A=3 the
        // order is 0, 2, 1: the run {0, 2} sets winner[0] = 2 and winner[2] = SIZE_MAX, and b gets
        // winner[1] = 1. The loop over i then appends a=3 and b=2, in first-set order with the
        // first spelling.
        qsort_r(order, n, sizeof(size_t), by_name, parsed.items);
        for (size_t g = 0; g < n;) {
            size_t e = g + 1;
            while (e < n) {
                vq_string x{parsed.items[order[g]].name, parsed.items[order[g]].name_len};
                vq_string y{parsed.items[order[e]].name, parsed.items[order[e]].name_len};
                if (!vq_string_equal_nocase(&x, &y)) break;
                ++e;
            }
            // The whole run is marked before its first item gets the winner, so a name that occurs
            // once ends up as its own winner.
            for (size_t k = g; k < e; ++k) winner[order[k]] = SIZE_MAX;
            winner[order[g]] = order[e - 1];
            g = e;
        }
        for (size_t i = 0; ok && i < n; ++i) {
            if (winner[i] == SIZE_MAX) continue;
            const Parsed &first = parsed.items[i];
            const Parsed &last = parsed.items[winner[i]];
            char *name = vq_strndup(first.name, first.name_len);
            void *value = last.value ? copy_value(last.value, last.length) : nullptr;
            // The list owns name and value only once append_item succeeds; until then they are
            // freed here, and the items already added go with the list.
            if (!name || (last.value && !value) || !append_item(list, name, value, last.length)) {
                free(name);
                free(value);
                ok = false;
            }
        }
    }
    free(order);
    free(winner);
    if (!ok) {
        pinnix_kv_data_free(list);
        return nullptr;
    }
    return list;
}

}  // namespace

void pinnix_random_filler(char *out, size_t n) {
    if (!out) return;
    vq_srwlock_acquire_exclusive(&g_filler_lock);
    if (!g_filler_seeded) {
        // Seeding happens inside the lock at the first call, so later calls continue the same
        // sequence instead of restarting it.
        vq_timeval now{0, 0};
        vq_gettimeofday(&now);
        vq_rand48_seed(g_filler_state, now.tv_sec, vq_sys_process_id());
        g_filler_seeded = true;
    }
    // The generator gives a number from 0 up to but not including 1, so the codes run from 32 to
    // 126: 0.5 gives 32 + 47 = 79, the letter "O".
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(32 + static_cast<int>(vq_rand48_double(g_filler_state) * 95));
    vq_srwlock_release_exclusive(&g_filler_lock);
}

int pinnix_kv_data_new(pinnix_kv_data **out) {
    if (!out) return PINNIX_KV_BAD_ARGUMENT;
    *out = static_cast<pinnix_kv_data *>(calloc(1, sizeof(pinnix_kv_data)));
    return *out ? PINNIX_KV_OK : PINNIX_KV_NO_MEMORY;
}

int pinnix_kv_data_free(pinnix_kv_data *list) {
    if (!list) return PINNIX_KV_BAD_ARGUMENT;
    for (uint64_t i = 0; i < list->count; ++i) {
        free(list->items[i].name);
        free(list->items[i].value);
    }
    free(list->items);
    free(list);
    return PINNIX_KV_OK;
}

int pinnix_kv_data_set(pinnix_kv_data *list, const char *name, const void *value, int32_t length) {
    if (!list || !name || (value && length < 0)) return PINNIX_KV_BAD_ARGUMENT;
    size_t len = strlen(name);
    void *copy = nullptr;
    // The copy is made before the old value is freed, so running out of memory leaves the item as
    // it was, and value may point at the very bytes being replaced.
    if (value && !(copy = copy_value(value, length))) return PINNIX_KV_NO_MEMORY;
    uint64_t at = index_of(list, name, len);
    if (at < list->count) {
        free(list->items[at].value);
        list->items[at].value = copy;
        list->items[at].length = length;
        return PINNIX_KV_OK;
    }
    char *name_copy = vq_strndup(name, len);
    if (!name_copy || !append_item(list, name_copy, copy, length)) {
        free(name_copy);
        free(copy);
        return PINNIX_KV_NO_MEMORY;
    }
    return PINNIX_KV_OK;
}

int pinnix_kv_data_find(const pinnix_kv_data *list, const char *name, const void **value, int32_t *length) {
    if (!list || !name || !value || !length) return PINNIX_KV_BAD_ARGUMENT;
    uint64_t at = index_of(list, name, strlen(name));
    if (at == list->count) return PINNIX_KV_NOT_FOUND;
    *value = list->items[at].value;
    *length = list->items[at].length;
    return PINNIX_KV_OK;
}

int pinnix_kv_data_get(const pinnix_kv_data *list, const char *name, const void **value, int32_t *length) {
    int rc = pinnix_kv_data_find(list, name, value, length);
    // Only a missing name is turned into success; a bad argument is passed on, with the outputs
    // not written.
    if (rc == PINNIX_KV_NOT_FOUND) {
        *value = nullptr;
        *length = 0;
        rc = PINNIX_KV_OK;
    }
    return rc;
}

int pinnix_kv_data_iterator_new(const pinnix_kv_data *list, pinnix_kv_data_iterator **out) {
    if (!list || !out) return PINNIX_KV_BAD_ARGUMENT;
    auto *it = static_cast<pinnix_kv_data_iterator *>(malloc(sizeof(pinnix_kv_data_iterator)));
    if (!it) return PINNIX_KV_NO_MEMORY;
    // The iterator borrows the list and keeps an index, not an item pointer, so an append that
    // moves the array does not upset it. The list must outlive it.
    it->list = list;
    it->position = 0;
    *out = it;
    return PINNIX_KV_OK;
}

int pinnix_kv_data_iterator_done(const pinnix_kv_data_iterator *iterator) {
    // The answer for a null argument is nonzero as well, so a loop that runs while this gives 0
    // also stops there.
    if (!iterator || !iterator->list) return PINNIX_KV_BAD_ARGUMENT;
    return iterator->position >= iterator->list->count ? 1 : 0;
}

int pinnix_kv_data_iterator_next(pinnix_kv_data_iterator *iterator, const char **name, const void **value,
                                 int32_t *length) {
    if (!iterator || !iterator->list || !name || !value || !length) return PINNIX_KV_BAD_ARGUMENT;
    if (iterator->position >= iterator->list->count) return PINNIX_KV_BAD_ARGUMENT;
    const pinnix_kv_data_item &item = iterator->list->items[iterator->position++];
    *name = item.name;
    *value = item.value;
    *length = item.length;
    return PINNIX_KV_OK;
}

int pinnix_kv_data_iterator_free(pinnix_kv_data_iterator *iterator) {
    if (!iterator) return PINNIX_KV_BAD_ARGUMENT;
    free(iterator);
    return PINNIX_KV_OK;
}

int pinnix_kv_data_read_length(const char *text, const char *end, uint64_t *consumed, int32_t *value) {
    if (!text || !end || !consumed || !value || text >= end) return 1;
    const char *bar = find_bar(text, end);
    if (!bar) return 2;
    int32_t v;
    auto [ptr, ec] = std::from_chars(text, bar, v, 10);
    // The digits must fill the whole span up to the bar: "42|" gives 42 with 4 - 1 = 3 consumed,
    // while "|", "12a|" and "+5|" give 3 and leave the outputs untouched.
    if (bar == text || ec != std::errc() || ptr != bar) return 3;
    *value = v;
    *consumed = static_cast<uint64_t>(bar - text) + 1;
    return 0;
}

char *pinnix_kv_data_encode(const pinnix_kv_data *list) {
    if (!list || list->count > UINT32_MAX) return nullptr;
    char filler[kFillerLen];
    // Fresh filler stands at the front of the encrypted part, and CBC chaining carries its effect
    // into the blocks after it, so encoding one list twice normally gives different texts.
    pinnix_random_filler(filler, sizeof filler);
    vq_bytebuf plain;
    bool ok = vq_bytebuf_init(&plain, 0) && vq_bytebuf_append(&plain, kVersion, kVersionLen) &&
              vq_bytebuf_printf(&plain, "%u|", static_cast<unsigned>(kFillerLen)) &&
              vq_bytebuf_append(&plain, filler, sizeof filler) &&
              vq_bytebuf_printf(&plain, "|%u|", static_cast<unsigned>(list->count));
    for (uint64_t i = 0; ok && i < list->count; ++i) {
        const pinnix_kv_data_item &item = list->items[i];
        size_t name_len = strlen(item.name);
        if (name_len > UINT32_MAX) {
            ok = false;
            break;
        }
        // Each item is name size, name, value size, value, length. An integer 7 named "id" becomes
        // "2|id|0||7|", and the three bytes "abc" named "k" become "1|k|3|abc|3|". A negative
        // integer is written as its unsigned 32-bit form.
        uint32_t l = item.value ? static_cast<uint32_t>(item.length) : 0;
        ok = vq_bytebuf_printf(&plain, "%u|", static_cast<unsigned>(name_len)) &&
             vq_bytebuf_append(&plain, item.name, name_len) && vq_bytebuf_printf(&plain, "|%u|", l) &&
             (!item.value || vq_bytebuf_append(&plain, item.value, l)) &&
             vq_bytebuf_printf(&plain, "|%u|", static_cast<uint32_t>(item.length));
    }
    char *text = ok ? pinnix_keys_seal(PINNIX_KEY_KV_DATA, plain.data, plain.len) : nullptr;
    // The plaintext is wiped before its buffer is released, whether or not sealing worked.
    if (plain.data) OPENSSL_cleanse(plain.data, plain.len);
    vq_buffer_release(&plain);
    return text;
}

pinnix_kv_data *pinnix_kv_data_decode(const char *text, uint64_t length) {
    if (!text || length == 0 || length >= SIZE_MAX) return nullptr;
    char version[kVersionLen];
    char *plain = nullptr;
    size_t n = 0;
    if (pinnix_keys_unseal(PINNIX_KEY_KV_DATA, text, static_cast<size_t>(length), kVersion, version, &plain,
                           &n) != 0)
        return nullptr;
    pinnix_kv_data *list = nullptr;
    // Shorter payloads are refused unparsed. An empty list from the encoder passes: 4 bytes of
    // version, 3 for "16|", 16 of filler and 3 for "|0|" make 26.
    if (kVersionLen + n >= 24) {
        ParsedList parsed;
        if (parse_payload(plain, plain + n, &parsed)) list = build_list(parsed);
    }
    // The parsed views end here; the list holds its own copies of names and values.
    free(plain);
    return list;
}
