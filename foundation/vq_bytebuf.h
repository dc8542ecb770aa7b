#pragma once
// Byte buffer for bulk data, and the relocation table through which growing or compacting
// containers tell their owners where contents moved.
// - vq_bytebuf owns data (malloc/realloc); the bytes are not NUL-terminated unless asked
//   (vq_bytebuf_cstr). Capacity grows in multiples of 4096. Every operation returns true on
//   success and false when memory runs out or a size would overflow; the buffer is then
//   unchanged. Empty input is a success that changes nothing.
// - on_grow, when set, is called once per reallocation, before the record is updated (the
//   record still holds the old data pointer), with a one-entry table {old data, len, new data}.
// - A relocation table lives only for the length of one callback. Its old addresses are plain
//   integers: the old block may be gone, so rebasing only compares and offsets addresses and
//   never reads the old bytes. Entries are sorted by old_start and never overlap.
// - A callback may add entries with vq_reloc_table_push; the producer frees a replaced item
//   array after the callback returns. capacity 1 marks the producer's single in-frame entry.
// - Nothing here locks.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "foundation/vq_base.h"
#include "foundation/vq_string.h"

struct vq_reloc {
    uintptr_t old_start;  // address of the old bytes (possibly freed: never dereferenced)
    size_t length;
    char *new_start;
};

struct vq_reloc_table {
    vq_reloc *items;
    size_t count;
    size_t capacity;
};

typedef void (*vq_reloc_fn)(vq_reloc_table *table, void *argument);

struct vq_bytebuf {
    char *data;
    size_t len;
    size_t capacity;
    vq_reloc_fn on_grow;
    void *argument;
};

// ---- Relocation ----

// The address of p as a plain number, fixed where it is called. Take it before a block goes to
// realloc: the optimiser may not re-derive it from the (then freed) pointer afterwards.
inline uintptr_t vq_reloc_address(const void *p) {
    uintptr_t address = reinterpret_cast<uintptr_t>(p);
    __asm__ volatile("" : "+r"(address));
    return address;
}

// Moves *slot by new_start - old_start when an entry's [old_start, old_start + length)
// contains it; otherwise leaves it. Null table or slot: nothing.
void vq_reloc_rebase(const vq_reloc_table *table, const char **slot);
void vq_reloc_rebase(const vq_reloc_table *table, char **slot);
// qsort order of entries: by old_start as unsigned addresses (-1, 0, 1).
int vq_reloc_compare_start(const void *a, const void *b);
// bsearch order; key points at the pointer looked up: -1 below the entry, 1 at or beyond its
// end, 0 inside.
int vq_reloc_compare_key(const void *key, const void *entry);
// Appends an entry. A table on its in-frame entry (capacity 1) or empty moves to a heap array
// of 256 entries; a heap array doubles. False when memory runs out (table unchanged).
bool vq_reloc_table_push(vq_reloc_table *table, const vq_reloc *entry);

// ---- vq_bytebuf ----

// Allocates n bytes (none for 0), len 0, no callback. False (and an empty record) on no memory.
bool vq_bytebuf_init(vq_bytebuf *bb, size_t n);
// Ensures room for n more bytes: capacity becomes len + n rounded up to a multiple of 4096.
bool vq_bytebuf_reserve(vq_bytebuf *bb, size_t n);
bool vq_bytebuf_append(vq_bytebuf *bb, const void *bytes, size_t n);
bool vq_bytebuf_append_string(vq_bytebuf *bb, const vq_string *s);  // null s: true, no change
bool vq_bytebuf_append_cstr(vq_bytebuf *bb, const char *s);         // null s: true, no change
bool vq_bytebuf_putc(vq_bytebuf *bb, char c);
// Appends formatted text; len grows by its length (the NUL behind it is not counted). False on
// a formatting error or no memory.
bool vq_bytebuf_printf(vq_bytebuf *bb, const char *format, ...) VQ_PRINTF(2, 3);
bool vq_bytebuf_vprintf(vq_bytebuf *bb, const char *format, va_list args) VQ_PRINTF(2, 0);
// After a direct write behind the contents: len += n; false when n exceeds the room.
bool vq_bytebuf_commit(vq_bytebuf *bb, size_t n);
char *vq_bytebuf_end(const vq_bytebuf *bb);       // data + len
vq_string vq_bytebuf_view(const vq_bytebuf *bb);  // {data, len}
// Writes a NUL behind the contents (reserving one byte when full) without changing len;
// returns data, or null when memory runs out.
char *vq_bytebuf_cstr(vq_bytebuf *bb);
void vq_bytebuf_clear(vq_bytebuf *bb);  // len = 0
// Frees data and leaves the buffer empty with no storage (the callback stays).
void vq_buffer_release(vq_bytebuf *bb);
