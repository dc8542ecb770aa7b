/*
 * Formats, copies, joins and splits text within given sizes. The printf-style functions all end in
 * format_c, which runs one vsnprintf and reports whether the text fit, was cut or failed; its
 * callers turn that into their own results and errno. The fixed-buffer copies measure the source
 * with strnlen first, so they read no further than they may write. A tokenizer carries its
 * position in cursor from call to call, and its text must outlive the tokens.
 */
#include "foundation/vq_safestr.h"

#include <locale.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(EINVAL == 22 && ERANGE == 34, "result codes rely on the Linux errno values");

namespace {

// Formatting must not follow the process locale (a decimal comma would leak into messages).
locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

enum FormatResult { kFit, kCut, kError };

// Formats into buf (size already checked) under the C locale; *len = the full text length.
VQ_PRINTF(3, 0)
FormatResult format_c(char *buf, size_t size, const char *format, va_list args, size_t *len) {
    locale_t loc = c_locale();
    // uselocale changes the calling thread only, so other threads keep their locale while this one
    // formats.
    locale_t old = loc ? uselocale(loc) : static_cast<locale_t>(nullptr);
    int n = vsnprintf(buf, size, format, args);
    if (old) uselocale(old);
    if (n < 0) {
        buf[0] = '\0';
        return kError;
    }
    *len = static_cast<size_t>(n);
    // n leaves out the NUL: with size 5, a text of 4 bytes fits and one of 5 is cut to 4.
    return static_cast<size_t>(n) < size ? kFit : kCut;
}

}  // namespace

int vq_vsnprintf(char *buf, size_t size, const char *format, va_list args) {
    if (!buf || !format || size == 0 || size > VQ_FORMAT_SIZE_MAX) {
        errno = EINVAL;
        return -1;
    }
    int saved = errno;
    // Clearing errno lets a code set by the formatter be told from the caller's old value, which
    // is put back after a cut only if nothing replaced it.
    errno = 0;
    size_t len = 0;
    switch (format_c(buf, size, format, args, &len)) {
        case kFit:
            return 0;
        case kCut:
            if (errno == 0) errno = saved;
            return -2;
        default:
            return -1;
    }
}

int vq_snprintf(char *buf, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int r = vq_vsnprintf(buf, size, format, args);
    va_end(args);
    return r;
}

char *vq_vasnprintf(size_t *out_len, char *buf, size_t size, const char *format, va_list ap) {
    if (!format || (!buf && size != 0) || size > VQ_FORMAT_SIZE_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    int saved = errno;
    errno = 0;
    size_t len = 0;
    va_list args;
    if (buf && size != 0) {
        // Each attempt uses up its va_list, so each gets a fresh copy and ap stays usable for the
        // next.
        va_copy(args, ap);
        FormatResult r = format_c(buf, size, format, args, &len);
        va_end(args);
        if (r == kError) return nullptr;
        if (r == kFit) {
            if (out_len) *out_len = len;
            if (errno == 0) errno = saved;
            return buf;
        }
    }

    // Heap sizes start at 120 or more and double: for a 300-byte text with no buffer, 120 and 240
    // are too small and 480 holds it.
    size_t cap = size < 60 ? 120 : size * 2;
    if (cap > VQ_FORMAT_SIZE_MAX) cap = VQ_FORMAT_SIZE_MAX;
    char *block = nullptr;
    for (;;) {
        char *grown = static_cast<char *>(realloc(block, cap));
        if (!grown) {
            free(block);
            errno = ERANGE;
            return nullptr;
        }
        block = grown;
        va_copy(args, ap);
        FormatResult r = format_c(block, cap, format, args, &len);
        va_end(args);
        if (r == kError) {
            free(block);
            return nullptr;
        }
        if (r == kFit) break;
        if (cap == VQ_FORMAT_SIZE_MAX) {
            // The text cannot be held within the largest size a format may take.
            free(block);
            errno = ERANGE;
            return nullptr;
        }
        // Comparing with half the maximum first lets the last step land exactly on the maximum,
        // where the check above ends the loop.
        cap = cap > VQ_FORMAT_SIZE_MAX / 2 ? VQ_FORMAT_SIZE_MAX : cap * 2;
    }
    if (out_len) *out_len = len;
    if (errno == 0) errno = saved;
    return block;
}

char *vq_asnprintf(size_t *out_len, char *buf, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *r = vq_vasnprintf(out_len, buf, size, format, args);
    va_end(args);
    return r;
}

size_t vq_strlcpy(char *dst, size_t size, const char *src) {
    if (!dst || !src || size == 0) {
        errno = EINVAL;
        return 0;
    }
    // One byte is kept for the NUL: size 4 and source abcdef give abc and 3.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

size_t vq_strlncpy(char *dst, size_t size, const char *src, size_t n) {
    if (!dst || size == 0 || (!src && n != 0)) {
        errno = EINVAL;
        return 0;
    }
    size_t limit = n < size - 1 ? n : size - 1;
    size_t len = src ? strnlen(src, limit) : 0;
    if (len) memcpy(dst, src, len);
    dst[len] = '\0';
    return len;
}

size_t vq_strlncat(char *dst, size_t size, const char *src, size_t n) {
    if (!dst || size == 0 || (!src && n != 0)) {
        errno = EINVAL;
        return 0;
    }
    size_t cur = strnlen(dst, size);
    if (cur == size) {
        errno = EINVAL;
        return size;
    }
    if (!src) return cur;
    // With size 8 and hello in dst, room is 2: appending abc gives helloab and returns 7.
    size_t room = size - 1 - cur;
    size_t limit = n < room ? n : room;
    size_t len = strnlen(src, limit);
    memcpy(dst + cur, src, len);
    dst[cur + len] = '\0';
    return cur + len;
}

size_t vq_strlcat(char *dst, size_t size, const char *src) {
    if (!dst || !src || size == 0) {
        errno = EINVAL;
        return 0;
    }
    // SIZE_MAX leaves the room in dst as the only limit besides the NUL of src.
    return vq_strlncat(dst, size, src, SIZE_MAX);
}

size_t vq_strnlen(const char *s, size_t n) {
    if (!s) {
        if (n != 0) errno = EINVAL;
        return 0;
    }
    return strnlen(s, n);
}

char *vq_strndup(const char *s, size_t n) {
    if (!s && n != 0) {
        errno = EINVAL;
        return nullptr;
    }
    size_t len = s ? strnlen(s, n) : 0;
    // Here len + 1 would wrap to 0.
    if (len == SIZE_MAX) {
        errno = ENOMEM;
        return nullptr;
    }
    char *p = static_cast<char *>(malloc(len + 1));
    if (!p) return nullptr;
    if (len) memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

char *vq_strdup(const char *s) {
    if (!s) {
        errno = EINVAL;
        return nullptr;
    }
    return vq_strndup(s, SIZE_MAX);
}

int vq_strerror_r(int errnum, char *buf, size_t size) {
    if (!buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    // The helpers below may change errno (a fitting vq_snprintf sets it to 0), so the caller's
    // value is put back at the end.
    int saved = errno;
    // Unlike strerror_r, this gives null for numbers glibc has no text for.
    const char *text = strerrordesc_np(errnum);
    int r = 0;
    if (text) {
        vq_strlcpy(buf, size, text);
    } else {
        vq_snprintf(buf, size, "Unknown error %d", errnum);
        r = -1;
    }
    errno = saved;
    return r;
}

void vq_tokenizer_init(vq_tokenizer *tokenizer, const char *data, size_t len) {
    if (!tokenizer) return;
    tokenizer->data = data;
    tokenizer->len = len;
    tokenizer->cursor = data;
}

const char *vq_tokenizer_next(vq_tokenizer *tokenizer, size_t *out_len, const char *separators) {
    if (out_len) *out_len = 0;
    if (!tokenizer || (!tokenizer->data && tokenizer->len != 0)) {
        errno = EINVAL;
        return nullptr;
    }
    const char *data = tokenizer->data;
    const char *end = data ? data + tokenizer->len : data;
    const char *p = tokenizer->cursor ? tokenizer->cursor : data;
    // Addresses are compared as integers because the language does not specify the order of
    // pointers into unrelated blocks, and cursor may lie outside the text.
    auto addr = [](const char *q) { return reinterpret_cast<uintptr_t>(q); };
    if (addr(p) < addr(data) || addr(p) > addr(end)) {
        errno = EINVAL;
        return nullptr;
    }

    // One table lookup decides each byte; the unsigned index keeps bytes from 0x80 up from going
    // negative. NUL is never marked, so it ends the text even after a run of separators.
    bool is_sep[256] = {};
    for (const unsigned char *s =
             reinterpret_cast<const unsigned char *>(separators ? separators : " \t\r\n\f");
         *s; ++s)
        is_sep[*s] = true;
    auto sep = [&](const char *q) { return is_sep[static_cast<unsigned char>(*q)]; };

    while (p != end && sep(p)) ++p;
    if (p == end || *p == '\0') {
        // The cursor stays at the end or on the NUL, so further calls return null again.
        tokenizer->cursor = p;
        return nullptr;
    }
    const char *start = p;
    while (p != end && *p != '\0' && !sep(p)) ++p;
    size_t len = static_cast<size_t>(p - start);
    while (p != end && sep(p)) ++p;
    // Skipping the separators after the token too leaves cursor on the next one: for "a, b" split
    // at comma and space, the first call returns length 1 and stops at b.
    tokenizer->cursor = p;
    if (out_len) *out_len = len;
    return start;
}

char *vq_tokenizer_next_dup(vq_tokenizer *tokenizer, size_t *out_len, const char *separators) {
    size_t len = 0;
    const char *token = vq_tokenizer_next(tokenizer, &len, separators);
    // The length stays 0 until the copy exists, so a failed allocation reports none.
    if (out_len) *out_len = 0;
    if (!token) return nullptr;
    // A token never holds a NUL, so the bounded copy takes all len bytes.
    char *copy = vq_strndup(token, len);
    if (!copy) return nullptr;
    if (out_len) *out_len = len;
    return copy;
}
