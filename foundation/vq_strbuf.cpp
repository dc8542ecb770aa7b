/*
 * Builds text in three kinds of byte buffer. StringBuffer methods test the room, grow through
 * grow_exact when it is short, then write the bytes and the NUL; running out of memory or size
 * sets failed_. The vq_strbuilder functions do the same through builder_grow, which also closes
 * the gap that may lie between alloc and data, and they report by result code. In both, an
 * appended slice may point into the buffer itself, so growth rebases it before the copy. The
 * vq_fixbuf functions write into a caller's array and cut what does not fit.
 */
#include "foundation/vq_strbuf.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_safestr.h"

namespace {

constexpr size_t kMinGrowth = 16;

// Offset of p inside [start, start + size), or SIZE_MAX when it lies outside. Compares
// addresses only, so it is safe to ask about any pointer.
size_t offset_in(const char *p, const char *start, size_t size) {
    if (!p || !start) return SIZE_MAX;
    uintptr_t a = vq_reloc_address(p), s = vq_reloc_address(start);
    // a >= s is tested first so that a - s cannot wrap, and comparing the difference with size
    // avoids an end address that might overflow. With start 100 and size 8, address 107 gives 7
    // and 108 gives SIZE_MAX.
    return a >= s && a - s < size ? a - s : SIZE_MAX;
}

// Bytes before data count as used: with data 4 past alloc and len 6 the result is 10. Appends
// therefore do not reuse that gap until growth closes it.
size_t builder_used(const vq_strbuilder *b) {
    return b->data ? static_cast<size_t>(b->data - b->alloc) + b->len : 0;
}

void builder_terminate(vq_strbuilder *b) {
    if (b->data && b->capacity) b->data[b->len] = '\0';
}

// Grows the allocation to hold need bytes (used + bytes to add + 1). *alias, when it points into
// the allocation, is moved along with the text. 0, 1 (size overflow or step 0), 2 (no memory).
int builder_grow(vq_strbuilder *b, size_t need, const char **alias) {
    if (need < b->capacity) return 0;
    size_t c;
    if (b->geometric) {
        // factor counts eighths and the + 4 rounds to the nearest: from 100 with factor 4 the step
        // is 404 >> 3 = 50. Steps are at least 16, so a factor of 0 still ends the loop; from an
        // empty builder at factor 8 a need of 40 goes 16, 32, 64.
        c = b->capacity > kMinGrowth ? b->capacity : kMinGrowth;
        while (c <= need) {
            if (b->factor != 0 && c > (SIZE_MAX - 4) / b->factor) return 1;
            size_t step = (b->factor * c + 4) >> 3;
            if (step < kMinGrowth) step = kMinGrowth;
            if (step > SIZE_MAX - c) return 1;
            c += step;
        }
    } else {
        size_t step = b->factor;
        if (step == 0) return 1;
        // Rounds up to whole steps plus one byte: step 10 and need 25 give 3 units and 31 bytes.
        size_t m = need ? need : 1;
        size_t units = m / step + (m % step != 0);
        if (units > (SIZE_MAX - 1) / step) return 1;
        c = step * units + 1;
    }

    // Both offsets are taken before realloc, since the old pointers mean nothing once the block
    // has moved.
    size_t text_offset = b->data ? vq_reloc_address(b->data) - vq_reloc_address(b->alloc) : 0;
    size_t alias_offset = alias ? offset_in(*alias, b->alloc, b->capacity) : SIZE_MAX;
    char *block = static_cast<char *>(realloc(b->alloc, c));
    if (!block) return 2;
    if (text_offset) memmove(block, block + text_offset, b->len);
    block[b->len] = '\0';
    // With the text 8 bytes in, an alias at offset 12 becomes offset 4.
    if (alias_offset != SIZE_MAX) {
        // Bytes inside the text moved down with it.
        *alias = block + (alias_offset >= text_offset ? alias_offset - text_offset : alias_offset);
    }
    b->alloc = b->data = block;
    b->capacity = c;
    return 0;
}

}  // namespace

// ---- StringBuffer ----

StringBuffer::StringBuffer(const char *s) {
    if (s && *s) append(vq_string{s, strlen(s)});
}

StringBuffer::StringBuffer(vq_string s) {
    if (s.data && s.len) append(s);
}

StringBuffer::StringBuffer(StringBuffer &&other) noexcept
    : data(other.data), len(other.len), capacity(other.capacity), failed_(other.failed_) {
    other.data = nullptr;
    other.len = other.capacity = 0;
    other.failed_ = false;
}

StringBuffer &StringBuffer::operator=(StringBuffer &&other) noexcept {
    if (this != &other) {
        free(data);
        data = other.data;
        len = other.len;
        capacity = other.capacity;
        failed_ = other.failed_;
        other.data = nullptr;
        other.len = other.capacity = 0;
        other.failed_ = false;
    }
    return *this;
}

StringBuffer::~StringBuffer() {
    free(data);
}

// Rebases *alias by its offset when it points into the block, so the caller can copy from it after
// the move. A failure keeps data and capacity as they were.
bool StringBuffer::grow_exact(size_t new_capacity, const char **alias) {
    size_t alias_offset = alias ? offset_in(*alias, data, capacity) : SIZE_MAX;
    char *block = static_cast<char *>(realloc(data, new_capacity));
    if (!block) {
        failed_ = true;
        return false;
    }
    if (alias_offset != SIZE_MAX) *alias = block + alias_offset;
    data = block;
    capacity = new_capacity;
    return true;
}

void StringBuffer::assign(const StringBuffer &other) {
    if (this == &other) return;
    size_t n = other.len;
    if (n == 0 || !other.data) {
        len = 0;
        if (capacity) data[0] = '\0';
        return;
    }
    if (n < capacity) {
        memcpy(data, other.data, n);
    } else {
        if (n == SIZE_MAX) {
            failed_ = true;
            return;
        }
        // A fresh block instead of realloc avoids copying text about to be replaced, and the old
        // text survives a failed malloc.
        char *block = static_cast<char *>(malloc(n + 1));
        if (!block) {
            failed_ = true;
            return;
        }
        memcpy(block, other.data, n);
        free(data);
        data = block;
        capacity = n + 1;
    }
    len = n;
    data[len] = '\0';
}

void StringBuffer::append(vq_string s) {
    size_t n = s.len;
    if (!s.data && n) return;
    if (n > SIZE_MAX - 1 - len) {
        failed_ = true;
        return;
    }
    // One byte stays reserved for the NUL: with len 5 and capacity 8, two bytes fit, while three
    // grow the block to 9.
    if (len + n >= capacity && !grow_exact(len + n + 1, &s.data)) return;
    if (n) memmove(data + len, s.data, n);
    len += n;
    data[len] = '\0';
}

char *StringBuffer::append_cstr(const char *s) {
    // Null appends nothing but still creates storage, so the result is a string. The flag is
    // sticky: an earlier failure returns null even when this append worked.
    append(vq_string{s ? s : "", s ? strlen(s) : 0});
    return failed_ ? nullptr : data;
}

void StringBuffer::push_back(char c) {
    if (len > SIZE_MAX - 2) {
        failed_ = true;
        return;
    }
    if (len + 1 >= capacity && !grow_exact(len + 2, nullptr)) return;
    data[len++] = c;
    data[len] = '\0';
}

void StringBuffer::clear() {
    len = 0;
    if (capacity) data[0] = '\0';
    failed_ = false;
}

// len stays put until commit is called; the pointer holds only until the next growth.
char *StringBuffer::reserve_tail(size_t n) {
    if (n > SIZE_MAX - 1 - len) {
        failed_ = true;
        return nullptr;
    }
    if (len + n >= capacity && !grow_exact(len + n + 1, nullptr)) return nullptr;
    return data + len;
}

void StringBuffer::commit(size_t n) {
    if (capacity == 0) return;
    if (n < capacity - len) {
        len += n;
    } else {
        len = capacity - 1;
    }
    data[len] = '\0';
}

void StringBuffer::adopt(vq_bytebuf *bb) {
    if (!bb) return;
    if (!bb->data) {
        free(data);
        data = nullptr;
        len = capacity = 0;
        bb->len = bb->capacity = 0;
        return;
    }
    // The adopted text must be terminated inside its block; a full buffer grows by one byte
    // through its own reserve, so its owner hears of the move.
    if (!vq_bytebuf_cstr(bb)) {
        failed_ = true;
        return;
    }
    // The own text is freed only now, after the step that can fail; clearing bb then leaves a
    // single owner for the block.
    free(data);
    data = bb->data;
    len = bb->len;
    capacity = bb->capacity;
    bb->data = nullptr;
    bb->len = bb->capacity = 0;
}

// ---- vq_strbuilder ----

vq_strbuilder *vq_strbuilder_new(const char *bytes, size_t n) {
    vq_strbuilder *b = static_cast<vq_strbuilder *>(calloc(1, sizeof(vq_strbuilder)));
    if (!b) return nullptr;
    b->geometric = 1;
    b->factor = 8;
    if (bytes) {
        // An empty copy still gets its storage.
        int rc = n ? vq_strbuilder_append(b, bytes, n) : builder_grow(b, 1, nullptr);
        if (rc) {
            vq_strbuilder_free(b);
            return nullptr;
        }
    } else if (n) {
        b->alloc = b->data = static_cast<char *>(malloc(n));
        if (!b->alloc) {
            free(b);
            return nullptr;
        }
        b->capacity = n;
        b->data[0] = '\0';
    }
    return b;
}

int vq_strbuilder_set(vq_strbuilder *b, const char *bytes, size_t n) {
    if (!b) return 1;
    if (n == SIZE_MAX) return 1;
    // bytes may be part of the current text; it is rebased on growth, and memmove copes with the
    // overlap when the text is moved to the start.
    int rc = builder_grow(b, n + 1, &bytes);
    if (rc) return rc;
    b->data = b->alloc;
    b->len = 0;
    b->reserved = 0;
    if (bytes && n) {
        memmove(b->data, bytes, n);
        b->len = n;
    }
    b->data[b->len] = '\0';
    return 0;
}

int vq_strbuilder_append(vq_strbuilder *b, const char *bytes, size_t n) {
    if (!b) return 1;
    if (!bytes || n == 0) {
        builder_terminate(b);
        return 0;
    }
    size_t used = builder_used(b);
    if (n > SIZE_MAX - 1 - used) return 1;
    int rc = builder_grow(b, used + n + 1, &bytes);
    if (rc) return rc;
    memmove(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = '\0';
    return 0;
}

int vq_strbuilder_append_cstr(vq_strbuilder *b, const char *s) {
    if (!b) return 1;
    return vq_strbuilder_append(b, s, s ? strlen(s) : 0);
}

int vq_strbuilder_appendf(vq_strbuilder *b, const char *format, ...) {
    if (!b || !format) return 1;
    size_t used = builder_used(b);
    size_t room = b->capacity - used;
    if (room > VQ_FORMAT_SIZE_MAX) room = VQ_FORMAT_SIZE_MAX;
    char *buf = room ? b->data + b->len : nullptr;
    size_t length = 0;
    va_list args;
    va_start(args, format);
    char *text = vq_vasnprintf(&length, buf, room, format, args);
    va_end(args);
    // The result is in place when text is buf, so only len moves. The second test is for no room,
    // where buf is null and a failed call would match it.
    if (text == buf && text) {
        b->len += length;
        return 0;
    }
    // A cut text overwrote the terminator; put it back before anything else can fail.
    builder_terminate(b);
    if (!text) return errno == ERANGE ? 2 : 0;
    int rc = length > SIZE_MAX - 1 - used ? 1 : builder_grow(b, used + length + 1, nullptr);
    if (rc == 0) {
        memcpy(b->data + b->len, text, length);
        b->len += length;
        b->data[b->len] = '\0';
    }
    free(text);
    return rc;
}

int vq_strbuilder_adjust(vq_strbuilder *b, ptrdiff_t delta, int no_nul) {
    if (!b) return 1;
    if (delta < 0) {
        // Negating delta + 1 avoids overflow for the smallest ptrdiff_t: -3 gives 2, then 3.
        size_t shorten = static_cast<size_t>(-(delta + 1)) + 1;
        if (shorten > b->len) return 1;
        b->len -= shorten;
    } else {
        size_t used = builder_used(b);
        size_t grow = static_cast<size_t>(delta);
        // Keeps one byte for the NUL: capacity 16 with 5 used allows up to 10.
        if (!b->data || b->capacity <= used || grow > b->capacity - used - 1) return 1;
        b->len += grow;
    }
    if (!no_nul) b->data[b->len] = '\0';
    return 0;
}

void vq_strbuilder_reset(vq_strbuilder *b) {
    if (!b) return;
    b->data = b->alloc;
    b->len = 0;
    b->reserved = 0;
    builder_terminate(b);
}

void vq_strbuilder_free(vq_strbuilder *b) {
    if (!b) return;
    free(b->alloc);
    free(b);
}

char *vq_strbuilder_detach(vq_strbuilder *b) {
    if (!b) return nullptr;
    char *text = b->alloc;
    if (text) {
        // The caller frees the result, so it must be the pointer malloc gave, not a place inside
        // the block.
        if (b->data != b->alloc) memmove(text, b->data, b->len);
        text[b->len] = '\0';
    } else {
        text = static_cast<char *>(malloc(1));
        if (text) text[0] = '\0';
    }
    free(b);
    return text;
}

// ---- vq_fixbuf ----

void vq_fixbuf_init(vq_fixbuf *f, char *buffer, size_t capacity) {
    if (!f) return;
    f->data = buffer;
    f->len = 0;
    f->capacity = buffer ? capacity : 0;
}

void vq_fixbuf_append(vq_fixbuf *f, const vq_string *s) {
    if (!f || !s || !s->data || f->len >= f->capacity) return;
    // All of the capacity may be filled, with no byte kept for a NUL: capacity 8 and len 6 take 2
    // of 5 bytes.
    size_t n = s->len < f->capacity - f->len ? s->len : f->capacity - f->len;
    memcpy(f->data + f->len, s->data, n);
    f->len += n;
}

void vq_fixbuf_putc(vq_fixbuf *f, char c) {
    if (f && f->len < f->capacity) f->data[f->len++] = c;
}

size_t vq_fixbuf_printf(vq_fixbuf *f, const char *format, ...) {
    if (!f || !format || f->len >= f->capacity) return 0;
    size_t room = f->capacity - f->len;
    if (room > VQ_FORMAT_SIZE_MAX) room = VQ_FORMAT_SIZE_MAX;
    char *at = f->data + f->len;
    va_list args;
    va_start(args, format);
    int r = vq_vsnprintf(at, room, format, args);
    va_end(args);
    size_t added;
    // -2 stands for a cut text, whose size is the room less the NUL. The NUL is not counted in
    // len, so the next write replaces it.
    if (r == -2) {
        added = room - 1;
    } else if (r == 0) {
        added = strlen(at);
    } else {
        return 0;
    }
    f->len += added;
    return added;
}

char *vq_fixbuf_cstr(vq_fixbuf *f) {
    if (!f || f->capacity == 0) return nullptr;
    // On a full buffer the NUL replaces the last byte: capacity 4 and len 4 write data[3]. len
    // does not change.
    f->data[f->len < f->capacity - 1 ? f->len : f->capacity - 1] = '\0';
    return f->data;
}

void vq_bytebuf_clear(vq_fixbuf *f) {
    if (f) f->len = 0;
}
