#pragma once
// Bounded text functions for fixed-size buffers.
// - size is always the capacity of the destination including the NUL; nothing is written past
//   it, and a written result is always NUL-terminated.
// - Misuse (null pointers, size 0, ...) sets errno to 22 and gives the neutral result each
//   function names (0, null, -1 or size), leaving the destination untouched.
// - Formats are C99 printf formats, always applied under the C locale; pass outside text as
//   an argument ("%s"), never as the format.
// - Heap results come from malloc; the caller frees them. All functions are thread-safe.

#include <cstdarg>
#include <cstddef>

#include "foundation/vq_base.h"

// The largest buffer size a format may be given (the formatter counts in int).
constexpr size_t VQ_FORMAT_SIZE_MAX = 0x7FFFFFFE;

// 0 when the whole text fit, -2 when it was cut to size - 1 bytes, -1 on a formatting error
// or misuse (null buf or format, size 0 or above VQ_FORMAT_SIZE_MAX: errno 22). errno is 0 after a
// result of 0; after -2 it is restored to its value on entry.
int vq_snprintf(char *buf, size_t size, const char *format, ...) VQ_PRINTF(3, 4);
int vq_vsnprintf(char *buf, size_t size, const char *format, va_list args) VQ_PRINTF(3, 0);
// Returns buf when the text fits there, else a new heap block holding the whole text (the
// caller frees a result that differs from buf); null on misuse (errno 22), formatting error,
// or exhausted memory (errno 34). *out_len (optional) = the text length.
char *vq_asnprintf(size_t *out_len, char *buf, size_t size, const char *format, ...) VQ_PRINTF(4, 5);
char *vq_vasnprintf(size_t *out_len, char *buf, size_t size, const char *format, va_list args)
    VQ_PRINTF(4, 0);

// Return the number of bytes copied, not the length of src.
size_t vq_strlcpy(char *dst, size_t size, const char *src);
size_t vq_strlncpy(char *dst, size_t size, const char *src, size_t n);
// Return the new length of dst; size (errno 22) when dst has no NUL within size bytes.
size_t vq_strlcat(char *dst, size_t size, const char *src);
size_t vq_strlncat(char *dst, size_t size, const char *src, size_t n);

char *vq_strdup(const char *s);
char *vq_strndup(const char *s, size_t n);
size_t vq_strnlen(const char *s, size_t n);

// The runtime's text for errnum, cut to the buffer, and 0; "Unknown error N" and -1 when the
// runtime has no text; -1 with errno 22 for a null buf or size 0. Keeps errno otherwise.
int vq_strerror_r(int errnum, char *buf, size_t size);

// Walks tokens of a borrowed text; a NUL byte inside the text ends it. cursor null = at data.
struct vq_tokenizer {
    const char *data;
    size_t len;
    const char *cursor;
};

void vq_tokenizer_init(vq_tokenizer *tokenizer, const char *data, size_t len);
// Next token (pointer into the text) and its length, or null when none is left.
// separators: NUL-terminated set of separator bytes; null means " \t\r\n\f".
const char *vq_tokenizer_next(vq_tokenizer *tokenizer, size_t *out_len, const char *separators);
// The same as a heap NUL-terminated copy; null when none is left or memory runs out.
char *vq_tokenizer_next_dup(vq_tokenizer *tokenizer, size_t *out_len, const char *separators);
