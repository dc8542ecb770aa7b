#pragma once
// Text buffers: StringBuffer (grows to exactly what is needed), vq_strbuilder (heap handle with
// geometric or step growth and formatted append) and vq_fixbuf (writer over a caller's buffer).
// - StringBuffer owns data (malloc/realloc); whenever it has storage, data[len] is a NUL. When
//   memory runs out an operation keeps the old contents, writes nothing and sets the sticky
//   failed() flag (only clear() resets it); append_cstr and reserve_tail then return null.
// - vq_strbuilder result codes: 0 success; 1 null handle, null required argument or a request
//   outside the limits (a size that would overflow); 2 memory exhausted, builder unchanged.
//   The text starts at data and is NUL-terminated whenever there is storage; used means
//   (data - alloc) + len. Step mode: set geometric = 0 and factor = the step.
// - vq_fixbuf never allocates and clamps what does not fit; it is not NUL-terminated unless
//   vq_fixbuf_cstr is called.
// - Formats are printf formats applied under the C locale; pass outside text as an argument.
// - Nothing here locks.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_base.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_string.h"

class StringBuffer {
  public:
    char *data = nullptr;
    size_t len = 0;
    size_t capacity = 0;  // bytes allocated, counting the NUL

    StringBuffer() = default;
    // Copies of a NUL-terminated string or a slice: capacity = length + 1; empty or null input
    // gives an empty buffer with no storage.
    explicit StringBuffer(const char *s);
    explicit StringBuffer(vq_string s);
    StringBuffer(const StringBuffer &) = delete;
    StringBuffer &operator=(const StringBuffer &) = delete;
    StringBuffer(StringBuffer &&other) noexcept;
    StringBuffer &operator=(StringBuffer &&other) noexcept;
    ~StringBuffer();

    // Copies other's text, reusing the storage when other.len < capacity.
    void assign(const StringBuffer &other);
    vq_string view() const { return vq_string{data, len}; }
    // Append; when len + n is not below the capacity, reallocates to exactly len + n + 1.
    void append(vq_string s);
    char *append_cstr(const char *s);  // returns data; null once the buffer has failed
    void push_back(char c);
    void clear();  // len = 0 (NUL at data[0] when there is storage); resets failed()
    // Room for n more bytes and a NUL; returns data + len for a direct write, null on failure.
    char *reserve_tail(size_t n);
    size_t room() const { return capacity - len; }
    // After a direct write: len += n, or capacity - 1 when n is not below the room.
    void commit(size_t n);
    // Takes over the byte buffer's block, length and capacity (terminating the text, which
    // may need one more byte); the byte buffer is left empty with no storage.
    void adopt(vq_bytebuf *bb);
    bool failed() const { return failed_; }

  private:
    bool grow_exact(size_t capacity, const char **alias);
    bool failed_ = false;
};

struct vq_strbuilder {
    size_t len;
    char *data;         // start of the text
    size_t capacity;    // bytes allocated
    int32_t geometric;  // 1 geometric growth, 0 step growth
    char *alloc;        // start of the allocation
    size_t factor;      // geometric: growth in eighths of the capacity (8 doubles); step: the step
    size_t reserved;    // cleared by reset and set
};

// Geometric, factor 8. With bytes: a copy of the n bytes. Without: empty, exactly n bytes of
// storage (none for 0). Null when memory runs out.
vq_strbuilder *vq_strbuilder_new(const char *bytes, size_t n);
// Empties the builder, ensures room for n + 1 bytes and copies the bytes when given.
int vq_strbuilder_set(vq_strbuilder *b, const char *bytes, size_t n);
// Appends n bytes; no bytes or n = 0 only re-terminates.
int vq_strbuilder_append(vq_strbuilder *b, const char *bytes, size_t n);
int vq_strbuilder_append_cstr(vq_strbuilder *b, const char *s);
// Appends formatted text; a formatting error appends nothing and gives 0.
int vq_strbuilder_appendf(vq_strbuilder *b, const char *format, ...) VQ_PRINTF(2, 3);
// Moves the end of the text: -len <= delta < 0 shortens it, 0 <= delta <= capacity - used - 1
// takes in bytes written behind it. Writes the NUL unless no_nul. Other deltas: 1, no change.
int vq_strbuilder_adjust(vq_strbuilder *b, ptrdiff_t delta, int no_nul);
void vq_strbuilder_reset(vq_strbuilder *b);
void vq_strbuilder_free(vq_strbuilder *b);
// Frees the handle and returns the text as a heap NUL-terminated string (a new empty one when
// the builder had no storage); null for a null handle or exhausted memory.
char *vq_strbuilder_detach(vq_strbuilder *b);

struct vq_fixbuf {
    char *data;
    size_t len;
    size_t capacity;
};

void vq_fixbuf_init(vq_fixbuf *f, char *buffer, size_t capacity);  // null buffer: capacity 0
void vq_fixbuf_append(vq_fixbuf *f, const vq_string *s);           // at most capacity - len bytes
void vq_fixbuf_putc(vq_fixbuf *f, char c);
// Formats into the room with truncation (at most room - 1 bytes and a NUL) and returns the
// bytes added; 0 on a formatting error or no room. A text that fit counts up to its first NUL.
size_t vq_fixbuf_printf(vq_fixbuf *f, const char *format, ...) VQ_PRINTF(2, 3);
// NUL at data[min(len, capacity - 1)]; returns data, null when the capacity is 0.
char *vq_fixbuf_cstr(vq_fixbuf *f);
void vq_bytebuf_clear(vq_fixbuf *f);  // len = 0
