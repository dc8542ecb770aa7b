/*
 * Keeps a growable byte buffer and the address tables that let owners correct their pointers when
 * a block moves. Additions reserve room first, and reserve is the single place where storage
 * grows: it reallocates, reports the move to the callback and only then updates the record. The
 * callback passes its table to the rebase functions, which look addresses up by binary search. The
 * buffer code relies on len never exceeding capacity.
 */
#include "foundation/vq_bytebuf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_safestr.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHeapTableFirst = 256;

// Binary search over half-open ranges, so the entries must be in ascending address order. An entry
// with old_start 1000 and length 20 holds 1019 but not 1020.
const vq_reloc *find_entry(const vq_reloc_table *table, uintptr_t address) {
    size_t lo = 0, hi = table->count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const vq_reloc &e = table->items[mid];
        if (address < e.old_start) {
            // Subtracting is exact because address is at least old_start here, whereas old_start +
            // length could overflow.
            hi = mid;
        } else if (address - e.old_start >= e.length) {
            lo = mid + 1;
        } else {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

void vq_reloc_rebase(const vq_reloc_table *table, const char **slot) {
    if (!table || !slot || !table->items) return;
    uintptr_t address = reinterpret_cast<uintptr_t>(*slot);
    const vq_reloc *e = find_entry(table, address);
    if (e) *slot = e->new_start + (address - e->old_start);
}

// Works on a const copy because char ** does not convert to const char **.
void vq_reloc_rebase(const vq_reloc_table *table, char **slot) {
    if (!slot) return;
    const char *p = *slot;
    vq_reloc_rebase(table, &p);
    *slot = const_cast<char *>(p);
}

int vq_reloc_compare_start(const void *a, const void *b) {
    uintptr_t x = static_cast<const vq_reloc *>(a)->old_start;
    uintptr_t y = static_cast<const vq_reloc *>(b)->old_start;
    // Compared rather than subtracted, as an address difference may not fit in an int.
    return x < y ? -1 : (x > y ? 1 : 0);
}

int vq_reloc_compare_key(const void *key, const void *entry) {
    uintptr_t address = reinterpret_cast<uintptr_t>(*static_cast<const char *const *>(key));
    const vq_reloc *e = static_cast<const vq_reloc *>(entry);
    if (address < e->old_start) return -1;
    return address - e->old_start >= e->length ? 1 : 0;
}

// Adds at the end without sorting; a caller that looks addresses up afterwards must push in
// address order or sort first.
bool vq_reloc_table_push(vq_reloc_table *table, const vq_reloc *entry) {
    if (!table || !entry) return false;
    if (table->count < table->capacity) {
        table->items[table->count++] = *entry;
        return true;
    }
    vq_reloc *items;
    size_t capacity;
    // The single entry lives in the producer's stack frame, so it cannot go to realloc and is
    // copied to a new heap array instead.
    if (table->capacity <= 1) {
        // The in-frame entry (or nothing yet): start a heap array and copy what is there.
        capacity = kHeapTableFirst;
        if (table->count >= capacity) return false;
        items = static_cast<vq_reloc *>(malloc(capacity * sizeof(vq_reloc)));
        if (!items) return false;
        if (table->count) memcpy(items, table->items, table->count * sizeof(vq_reloc));
    } else {
        // Covers both the doubling and the multiplication by the entry size.
        if (table->capacity > SIZE_MAX / 2 / sizeof(vq_reloc)) return false;
        capacity = table->capacity * 2;
        items = static_cast<vq_reloc *>(realloc(table->items, capacity * sizeof(vq_reloc)));
        if (!items) return false;
    }
    table->items = items;
    table->capacity = capacity;
    table->items[table->count++] = *entry;
    return true;
}

// Storage the record held before is overwritten, not freed. The capacity is exactly n, without
// rounding to a page.
bool vq_bytebuf_init(vq_bytebuf *bb, size_t n) {
    if (!bb) return false;
    *bb = vq_bytebuf{};
    if (n == 0) return true;
    bb->data = static_cast<char *>(malloc(n));
    if (!bb->data) return false;
    bb->capacity = n;
    return true;
}

bool vq_bytebuf_reserve(vq_bytebuf *bb, size_t n) {
    if (!bb) return false;
    if (n > SIZE_MAX - bb->len) return false;
    size_t need = bb->len + n;
    if (bb->capacity >= need) return true;
    if (need > SIZE_MAX - (kPage - 1)) return false;
    // Rounds up to whole pages: a need of 5000 gives 8192, a need of 4096 stays 4096.
    size_t capacity = (need + kPage - 1) / kPage * kPage;

    // Only the address of the old block survives the realloc; the callback compares against it.
    uintptr_t old_start = vq_reloc_address(bb->data);
    char *block = static_cast<char *>(realloc(bb->data, capacity));
    // A failed realloc leaves the old block in place, so the record is still valid.
    if (!block) return false;
    if (bb->on_grow) {
        // Only the len bytes in use are described, so pointers into the spare room are not
        // rebased. On the first allocation the length is 0 and the entry matches nothing.
        vq_reloc frame{old_start, bb->len, block};
        vq_reloc_table table{&frame, 1, 1};
        bb->on_grow(&table, bb->argument);
        // The callback's pushes may have moved the table to the heap; that array is released here.
        if (table.items != &frame) free(table.items);
    }
    bb->data = block;
    bb->capacity = capacity;
    return true;
}

bool vq_bytebuf_append(vq_bytebuf *bb, const void *bytes, size_t n) {
    if (!bb) return false;
    if (!bytes || n == 0) return true;
    // Bytes taken from the buffer itself must be found again after the block moves.
    const char *src = static_cast<const char *>(bytes);
    uintptr_t at = vq_reloc_address(src);
    uintptr_t start = vq_reloc_address(bb->data);
    // Checked over the whole capacity, so a source in the spare room is followed too. Only its
    // offset is kept across the reserve.
    bool inside = bb->data && at >= start && at - start < bb->capacity;
    if (!vq_bytebuf_reserve(bb, n)) return false;
    if (inside) src = bb->data + (at - start);
    // A source inside the buffer can overlap the destination, which memcpy does not allow.
    memmove(bb->data + bb->len, src, n);
    bb->len += n;
    return true;
}

bool vq_bytebuf_append_string(vq_bytebuf *bb, const vq_string *s) {
    if (!bb) return false;
    if (!s) return true;
    return vq_bytebuf_append(bb, s->data, s->len);
}

bool vq_bytebuf_append_cstr(vq_bytebuf *bb, const char *s) {
    if (!bb) return false;
    if (!s) return true;
    return vq_bytebuf_append(bb, s, strlen(s));
}

bool vq_bytebuf_putc(vq_bytebuf *bb, char c) {
    if (!bb || !vq_bytebuf_reserve(bb, 1)) return false;
    bb->data[bb->len++] = c;
    return true;
}

bool vq_bytebuf_vprintf(vq_bytebuf *bb, const char *format, va_list args) {
    if (!bb || !format) return false;
    // Formatting is first tried directly in the spare room, saving a copy when the text fits.
    size_t room = bb->capacity - bb->len;
    if (room > VQ_FORMAT_SIZE_MAX) room = VQ_FORMAT_SIZE_MAX;
    char *buf = room ? bb->data + bb->len : nullptr;
    size_t length = 0;
    char *text = vq_vasnprintf(&length, buf, room, format, args);
    if (!text) return false;
    if (text != buf) {
        // It did not fit: the whole text came back in its own block.
        if (length == SIZE_MAX || !vq_bytebuf_reserve(bb, length + 1)) {
            free(text);
            return false;
        }
        memcpy(bb->data + bb->len, text, length + 1);
        free(text);
    }
    bb->len += length;
    return true;
}

bool vq_bytebuf_printf(vq_bytebuf *bb, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = vq_bytebuf_vprintf(bb, format, args);
    va_end(args);
    return ok;
}

bool vq_bytebuf_commit(vq_bytebuf *bb, size_t n) {
    // Compared with the remaining room, since len + n could overflow.
    if (!bb || n > bb->capacity - bb->len) return false;
    bb->len += n;
    return true;
}

char *vq_bytebuf_end(const vq_bytebuf *bb) {
    return bb && bb->data ? bb->data + bb->len : nullptr;
}

vq_string vq_bytebuf_view(const vq_bytebuf *bb) {
    if (!bb) return vq_string{};
    return vq_string{bb->data, bb->len};
}

char *vq_bytebuf_cstr(vq_bytebuf *bb) {
    if (!bb) return nullptr;
    // An empty buffer without storage also has len equal to capacity, so it gets a block here and
    // yields an empty string instead of null.
    if (bb->len == bb->capacity && !vq_bytebuf_reserve(bb, 1)) return nullptr;
    bb->data[bb->len] = '\0';
    return bb->data;
}

// Keeps the storage for reuse; nothing is freed or shrunk.
void vq_bytebuf_clear(vq_bytebuf *bb) {
    if (bb) bb->len = 0;
}

void vq_buffer_release(vq_bytebuf *bb) {
    if (!bb) return;
    free(bb->data);
    // Cleared so that a second release frees null, and a later append allocates afresh.
    bb->data = nullptr;
    bb->len = 0;
    bb->capacity = 0;
}
