/*
 * Works on byte slices, pairs of pointer and length that need no NUL and own nothing unless a
 * function here copied them to the heap. Many public functions check their pointers and pass on to
 * the helpers at the top, which compare, search and cut; the results of searching, trimming and
 * splitting point into the input, so they live as long as it does. Character tests go through the
 * constant vq_ctype table, and the number readers check the digits before read_u32 sums them.
 * Lists hold slices, and only the _owned functions manage the bytes behind them.
 */
#include "foundation/vq_string.h"

#include <cstdlib>
#include <cstring>

namespace {

inline unsigned char ub(char c) {
    // Plain char may be signed; the cast keeps bytes above 0x7F from becoming negative table
    // indexes.
    return static_cast<unsigned char>(c);
}

inline bool is_class(char c, uint16_t mask) {
    return (vq_ctype[ub(c)] & mask) != 0;
}

inline bool is_space(char c) {
    return is_class(c, VQ_CTYPE_SPACE);
}

// memcmp/memchr must never see a null pointer, even for zero lengths.
inline int mem_cmp(const char *a, const char *b, size_t n) {
    return n ? memcmp(a, b, n) : 0;
}

// Folds A-Z to a-z in all eight bytes of a word at once; bytes above 0x7F stay as they are.
inline uint64_t fold_word(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    // Adding 0x3F to seven bits gives at most 0xBE, so no carry reaches the next byte. For 'A',
    // 0x41 + 0x3F = 0x80 sets the high bit while 0x41 + 0x25 = 0x66 does not; for '[', 0x5B + 0x25
    // = 0x80 rules it out.
    uint64_t low7 = x & (0x7F * ones);
    uint64_t ge_a = low7 + (0x80 - 'A') * ones;      // high bit set where byte >= 'A'
    uint64_t gt_z = low7 + (0x80 - 'Z' - 1) * ones;  // high bit set where byte > 'Z'
    uint64_t upper = ge_a & ~gt_z & ~x & (0x80 * ones);
    // The mark 0x80 shifted by two is 0x20, the bit between the cases: 0x41 becomes 0x61.
    return x | (upper >> 2);
}

// Skips eight bytes at a time while the folded words agree. At the first difference the byte loop
// takes over from the same i, because the order of two words depends on the byte order of the
// machine, not on which byte differs first. It also handles the last n % 8 bytes.
int mem_cmp_nocase(const char *a, const char *b, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y && fold_word(x) != fold_word(y)) break;
    }
    for (; i < n; ++i) {
        unsigned char x = vq_ascii_lower(ub(a[i]));
        unsigned char y = vq_ascii_lower(ub(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

inline bool mem_eq(const char *a, const char *b, size_t n, bool nocase) {
    return nocase ? mem_cmp_nocase(a, b, n) == 0 : mem_cmp(a, b, n) == 0;
}

// The bytes both slices have decide; else the shorter slice is the smaller.
int compare(const vq_string *a, const vq_string *b, bool nocase) {
    size_t n = a->len < b->len ? a->len : b->len;
    int r = nocase ? mem_cmp_nocase(a->data, b->data, n) : mem_cmp(a->data, b->data, n);
    if (r != 0) return r;
    if (a->len == b->len) return 0;
    return a->len < b->len ? -1 : 1;
}

inline uintptr_t addr(const char *p) {
    return reinterpret_cast<uintptr_t>(p);
}

char *heap_copy_terminated(const char *data, size_t len) {
    if (len == SIZE_MAX) return nullptr;
    char *p = static_cast<char *>(malloc(len + 1));
    if (!p) return nullptr;
    if (len) memcpy(p, data, len);
    p[len] = '\0';
    return p;
}

// Compares s with the NUL-terminated c; c may end first only when prefix is set.
bool match_cstr(const vq_string *s, const char *c, bool nocase, bool prefix) {
    if (!s || !c) return false;
    // Testing c[i] first stops the walk at the end of c, so no strlen is needed. There s still has
    // bytes left: "abc" against "ab" matches as a prefix but not as an equal.
    for (size_t i = 0; i < s->len; ++i) {
        if (c[i] == '\0') return prefix;
        unsigned char x = ub(s->data[i]);
        unsigned char y = ub(c[i]);
        if (nocase ? vq_ascii_lower(x) != vq_ascii_lower(y) : x != y) return false;
    }
    return c[s->len] == '\0';
}

bool has_prefix(const vq_string *s, const vq_string *p, bool nocase) {
    if (!s || !p || s->len < p->len) return false;
    return mem_eq(s->data, p->data, p->len, nocase);
}

bool has_suffix(const vq_string *s, const vq_string *p, bool nocase) {
    if (!s || !p || s->len < p->len) return false;
    // Returning here avoids pointer arithmetic on data that may be null.
    if (p->len == 0) return true;
    return mem_eq(s->data + (s->len - p->len), p->data, p->len, nocase);
}

const char *find_byte(const char *data, size_t len, char byte) {
    return len ? static_cast<const char *>(memchr(data, ub(byte), len)) : nullptr;
}

const char *find_last_byte(const char *data, size_t len, char byte) {
    return len ? static_cast<const char *>(memrchr(data, ub(byte), len)) : nullptr;
}

// head = the bytes of v before hit, tail = those after it. v is a copy: the outputs may be the
// slice it came from.
void cut_at(vq_string v, const char *hit, vq_string *head, vq_string *tail) {
    // hit lies inside v, so h is below v.len and the tail length cannot wrap. "a=b" cut at '='
    // gives one byte on each side; the byte itself goes to neither.
    size_t h = static_cast<size_t>(hit - v.data);
    if (head) *head = {v.data, h};
    if (tail) *tail = {hit + 1, v.len - h - 1};
}

// Reads the digits [first, last), already checked for base; false when the value exceeds
// 0xFFFFFFFF.
bool read_u32(const char *first, const char *last, unsigned base, uint32_t *out) {
    // Testing after each digit keeps v within 32 bits before the next multiplication, so 64 bits
    // suffice however many digits there are. *out is written only on success, and an empty range
    // reads as 0.
    uint64_t v = 0;
    for (const char *p = first; p != last; ++p) {
        v = v * base + static_cast<unsigned>(vq_hex_value(ub(*p)));
        if (v > 0xFFFFFFFFu) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

bool all_digits(const char *first, const char *last) {
    for (const char *p = first; p != last; ++p)
        if (!is_class(*p, VQ_CTYPE_DIGIT)) return false;
    return true;
}

}  // namespace

// clang-format off
const uint16_t vq_ctype[256] = {
    0x000C, 0x000C, 0x000C, 0x000C, 0x000C, 0x000C, 0x000C, 0x000C,  // 0x00
    0x000C, 0x220C, 0x220C, 0x220C, 0x220C, 0x220C, 0x000C, 0x000C,  // 0x08
    0x000C, 0x000C, 0x000C, 0x000C, 0x000C, 0x000C, 0x000C, 0x000C,  // 0x10
    0x000C, 0x000C, 0x000C, 0x000C, 0x000C, 0x000C, 0x000C, 0x000C,  // 0x18
    0x2284, 0x31A4, 0x31A4, 0x31A4, 0x31A4, 0x31A4, 0x31A4, 0x31A4,  // 0x20
    0x31A4, 0x31A4, 0x31A4, 0x31A4, 0x31A4, 0x21A4, 0x21A4, 0x31A4,  // 0x28
    0x28B5, 0x28B5, 0x28B5, 0x28B5, 0x28B5, 0x28B5, 0x28B5, 0x28B5,  // 0x30
    0x28B5, 0x28B5, 0x31A4, 0x31A4, 0x31A4, 0x31A4, 0x31A4, 0x31A4,  // 0x38
    0x31A4, 0x2CA7, 0x2CA7, 0x2CA7, 0x2CA7, 0x2CA7, 0x2CA7, 0x24A7,  // 0x40
    0x24A7, 0x24A7, 0x24A7, 0x24A7, 0x24A7, 0x24A7, 0x24A7, 0x24A7,  // 0x48
    0x24A7, 0x24A7, 0x24A7, 0x24A7, 0x24A7, 0x24A7, 0x24A7, 0x24A7,  // 0x50
    0x24A7, 0x24A7, 0x24A7, 0x31A4, 0x31A4, 0x31A4, 0x31A4, 0x31A4,  // 0x58
    0x31A4, 0x28E7, 0x28E7, 0x28E7, 0x28E7, 0x28E7, 0x28E7, 0x20E7,  // 0x60
    0x20E7, 0x20E7, 0x20E7, 0x20E7, 0x20E7, 0x20E7, 0x20E7, 0x20E7,  // 0x68
    0x20E7, 0x20E7, 0x20E7, 0x20E7, 0x20E7, 0x20E7, 0x20E7, 0x20E7,  // 0x70
    0x20E7, 0x20E7, 0x20E7, 0x31A4, 0x31A4, 0x31A4, 0x31A4, 0x000C,  // 0x78
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0x80
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0x88
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0x90
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0x98
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xA0
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xA8
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xB0
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xB8
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xC0
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xC8
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xD0
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xD8
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xE0
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xE8
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xF0
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // 0xF8
};
// clang-format on

// ---- Construction and copying out ----

vq_string *vq_string_from_cstr(vq_string *out, const char *s) {
    if (!out) return nullptr;
    out->data = s;
    out->len = s ? strlen(s) : 0;
    return out;
}

// The copy has no NUL. An empty or null s succeeds without allocating and gives a null slice,
// which can be passed to free all the same.
bool vq_string_dup(const vq_string *s, vq_string *out) {
    if (!out) return false;
    if (!s || s->len == 0) {
        *out = {nullptr, 0};
        return true;
    }
    char *p = static_cast<char *>(malloc(s->len));
    if (!p) return false;
    memcpy(p, s->data, s->len);
    *out = {p, s->len};
    return true;
}

// Unlike vq_string_dup, a null s fails and an empty one still gets a block, holding just the NUL.
// len leaves the NUL out, and *out is untouched on failure.
bool vq_string_dup_cstr(const vq_string *s, vq_string *out) {
    if (!s || !out) return false;
    size_t len = s->len;
    char *p = heap_copy_terminated(s->data, len);
    if (!p) return false;
    *out = {p, len};
    return true;
}

char *vq_string_to_cstr(const vq_string *s) {
    return s ? heap_copy_terminated(s->data, s->len) : nullptr;
}

size_t vq_string_append_to_cstr(const vq_string *s, char *buf, size_t size) {
    if (!s || !buf || size == 0) return 0;
    // Without a NUL in the buffer strnlen gives size, and the next test then returns 0 with
    // nothing changed. For size 8 holding "abc", up to 8 - 1 - 3 = 4 bytes are added, and a longer
    // s puts the NUL at index 7.
    size_t cur = strnlen(buf, size);
    if (cur >= size - 1) return 0;
    size_t n = s->len < size - 1 - cur ? s->len : size - 1 - cur;
    if (n) memcpy(buf + cur, s->data, n);
    buf[cur + n] = '\0';
    return n;
}

// ---- Comparison ----

int vq_string_compare(const vq_string *a, const vq_string *b) {
    // Unlike the equality tests, compare reads both slices without a null check.
    return compare(a, b, false);
}

int vq_string_compare_nocase(const vq_string *a, const vq_string *b) {
    return compare(a, b, true);
}

// Has the shape qsort expects: p and q point to the elements of an array of vq_string.
int vq_string_compare_cb(const void *p, const void *q) {
    return vq_string_compare(static_cast<const vq_string *>(p), static_cast<const vq_string *>(q));
}

size_t vq_string_common_prefix_len(const vq_string *a, const vq_string *b) {
    size_t n = a->len < b->len ? a->len : b->len;
    size_t i = 0;
    while (i < n && a->data[i] == b->data[i]) ++i;
    return i;
}

// Lengths are compared first, so slices of different length cost no byte comparison. A null
// pointer equals nothing, not even another null; two empty slices are equal wherever they point.
bool vq_string_equal(const vq_string *a, const vq_string *b) {
    return a && b && a->len == b->len && mem_cmp(a->data, b->data, a->len) == 0;
}

bool vq_string_equal_nocase(const vq_string *a, const vq_string *b) {
    return a && b && a->len == b->len && mem_cmp_nocase(a->data, b->data, a->len) == 0;
}

bool vq_string_equal_cstr(const vq_string *s, const char *c) {
    return match_cstr(s, c, false, false);
}

bool vq_string_equal_cstr_nocase(const vq_string *s, const char *c) {
    return match_cstr(s, c, true, false);
}

bool vq_string_has_prefix(const vq_string *s, const vq_string *p) {
    return has_prefix(s, p, false);
}

bool vq_string_has_prefix_nocase(const vq_string *s, const vq_string *p) {
    return has_prefix(s, p, true);
}

bool vq_string_has_prefix_cstr(const vq_string *s, const char *c) {
    return match_cstr(s, c, false, true);
}

bool vq_string_has_prefix_cstr_nocase(const vq_string *s, const char *c) {
    return match_cstr(s, c, true, true);
}

bool vq_string_has_suffix(const vq_string *s, const vq_string *p) {
    return has_suffix(s, p, false);
}

bool vq_string_has_suffix_nocase(const vq_string *s, const vq_string *p) {
    return has_suffix(s, p, true);
}

// ---- Search and classification ----

const char *vq_string_find(const vq_string *hay, const vq_string *needle) {
    // An empty needle is reported as not found, not as a match at the start.
    if (!hay || !needle || needle->len == 0 || needle->len > hay->len) return nullptr;
    if (needle->len == 1) return find_byte(hay->data, hay->len, needle->data[0]);
    return static_cast<const char *>(memmem(hay->data, hay->len, needle->data, needle->len));
}

const char *vq_string_find_char(const vq_string *s, char byte) {
    return s ? find_byte(s->data, s->len, byte) : nullptr;
}

bool vq_string_has_space(const vq_string *s) {
    if (!s) return false;
    for (size_t i = 0; i < s->len; ++i)
        if (is_space(s->data[i])) return true;
    return false;
}

// *pos is written only when a byte fails the test, and holds the index of the first such byte. An
// empty slice passes.
bool vq_string_is_printspace(const vq_string *s, size_t *pos) {
    if (!s) return false;
    for (size_t i = 0; i < s->len; ++i) {
        if (!is_class(s->data[i], VQ_CTYPE_PRINTSPACE)) {
            if (pos) *pos = i;
            return false;
        }
    }
    return true;
}

bool vq_string_is_blank(const vq_string *s) {
    if (!s) return false;
    for (size_t i = 0; i < s->len; ++i)
        if (!is_space(s->data[i])) return false;
    return true;
}

bool vq_string_is_word(const vq_string *s) {
    // An empty slice is no word, in contrast to the blank test.
    if (!s || s->len == 0) return false;
    for (size_t i = 0; i < s->len; ++i)
        if (!is_class(s->data[i], VQ_CTYPE_ALNUM) && s->data[i] != '_') return false;
    return true;
}

bool vq_string_intersect(const vq_string *a, const vq_string *b, vq_string *out) {
    if (!a || !b) return false;
    // Works on addresses, not contents. Spans at 100 to 110 and 105 to 120 share 5 bytes from 105;
    // spans that only touch, such as 100 to 110 and 110 to 120, count as meeting, with an empty
    // result at 110.
    uintptr_t a0 = addr(a->data), a1 = a0 + a->len;
    uintptr_t b0 = addr(b->data), b1 = b0 + b->len;
    if (a1 < b0 || b1 < a0) return false;
    if (out) {
        const char *start = a0 >= b0 ? a->data : b->data;
        uintptr_t end = a1 <= b1 ? a1 : b1;
        *out = {start, static_cast<size_t>(end - addr(start))};
    }
    return true;
}

bool vq_string_contains_span(const vq_string *outer, const vq_string *inner) {
    if (!outer || !inner || !inner->data) return false;
    uintptr_t o0 = addr(outer->data), i0 = addr(inner->data);
    // Each subtraction comes only after the test that keeps it from wrapping. For an outer span of
    // 10 bytes, an inner one at offset 8 may have 2 bytes but not 3; an empty one at offset 10 is
    // inside.
    return i0 >= o0 && i0 - o0 <= outer->len && inner->len <= outer->len - (i0 - o0);
}

// ---- Lines ----

vq_string *vq_string_first_line(vq_string *out, const char *first, const char *last, const char **next) {
    size_t n = first && addr(last) > addr(first) ? static_cast<size_t>(last - first) : 0;
    const char *lf = find_byte(first, n, '\n');
    const char *after = last;
    size_t len = n;
    // '\r' is dropped only in front of '\n'. For "ab\r\ncd" lf is at 3, len becomes 2 and *next
    // points at 'c'; without '\n' the whole range is the line, '\r' included.
    if (lf) {
        len = static_cast<size_t>(lf - first);
        if (len > 0 && lf[-1] == '\r') --len;
        after = lf + 1;
    }
    if (out) *out = {first, len};
    if (next) *next = after;
    return out;
}

// The result is the start of the next line, or last when none follows. A '\n' as the last byte
// also gives last, so a loop until last sees no extra empty line.
const char *vq_line_next(const char *first, const char *last, const char **line_end) {
    size_t n = first && addr(last) > addr(first) ? static_cast<size_t>(last - first) : 0;
    const char *lf = find_byte(first, n, '\n');
    if (!lf) {
        if (line_end) *line_end = last;
        return last;
    }
    if (line_end) *line_end = lf != first && lf[-1] == '\r' ? lf - 1 : lf;
    return lf + 1;
}

// Looks back only over bytes before pos, so a pos just behind '\n' is its own line start. Passing
// *prev_end as the next pos steps back a line: in "ab\ncd" pos 5 gives start 3 and end 2, and from
// 2 the start is lower.
const char *vq_line_start(const char *pos, const char *lower, const char **prev_end) {
    size_t n = pos && addr(pos) > addr(lower) ? static_cast<size_t>(pos - lower) : 0;
    const char *lf = find_last_byte(lower, n, '\n');
    if (!lf) {
        if (prev_end) *prev_end = lower;
        return lower;
    }
    if (prev_end) *prev_end = lf != lower && lf[-1] == '\r' ? lf - 1 : lf;
    return lf + 1;
}

bool vq_string_for_each_line(const vq_string *s, vq_line_fn fn, void *user, size_t *line_number,
                             vq_string *line) {
    if (!s) return false;
    if (s->len == 0) {
        if (line_number) *line_number = 0;
        return true;
    }
    if (!s->data || !fn) return false;
    const char *start = s->data;
    const char *end = s->data + s->len;
    const char *p = start;
    size_t number = 0;
    // A final '\n' ends its line and starts no other: "a\n" is one line, "a\n\n" two. lf != p
    // keeps lf[-1] inside the current line.
    while (p != end) {
        ++number;
        const char *lf = find_byte(p, static_cast<size_t>(end - p), '\n');
        const char *line_end = lf ? lf : end;
        if (lf && lf != p && lf[-1] == '\r') --line_end;
        if (!fn(p, line_end, number, static_cast<size_t>(p - start), user)) {
            if (line_number) *line_number = number;
            if (line) *line = {p, static_cast<size_t>(line_end - p)};
            return false;
        }
        p = lf ? lf + 1 : end;
    }
    if (line_number) *line_number = number;
    return true;
}

void vq_string_skip_newlines(vq_string *s) {
    if (!s) return;
    size_t i = 0;
    // A '\r' alone ends the skip, so "\r\n\n\rx" loses three bytes.
    while (i < s->len) {
        if (s->data[i] == '\n')
            i += 1;
        else if (s->data[i] == '\r' && i + 1 < s->len && s->data[i + 1] == '\n')
            i += 2;
        else
            break;
    }
    if (i) {
        s->data += i;
        s->len -= i;
    }
}

// ---- Trimming ----

void vq_string_trim_leading(vq_string *s) {
    if (!s) return;
    size_t i = 0;
    while (i < s->len && is_space(s->data[i])) ++i;
    if (i) {
        s->data += i;
        s->len -= i;
    }
}

void vq_string_trim_trailing(vq_string *s) {
    if (!s) return;
    while (s->len && is_space(s->data[s->len - 1])) --s->len;
}

void vq_string_trim(vq_string *s) {
    vq_string_trim_leading(s);
    vq_string_trim_trailing(s);
}

// ---- Splitting ----

bool vq_string_split_at(const vq_string *s, size_t offset, vq_string *head, vq_string *tail) {
    if (!s || offset > s->len) return false;
    vq_string v = *s;
    if (head) *head = {v.data, offset};
    if (tail) *tail = {v.data ? v.data + offset : v.data, v.len - offset};
    return true;
}

// Without a hit head and tail are left alone, unlike vq_string_cut_field.
bool vq_string_split_char(const vq_string *s, char byte, vq_string *head, vq_string *tail) {
    if (!s || s->len == 0) return false;
    vq_string v = *s;
    const char *hit = find_byte(v.data, v.len, byte);
    if (!hit) return false;
    cut_at(v, hit, head, tail);
    return true;
}

// Suits a loop that cuts s down to tail: the last field arrives in head with a false result, and
// tail is not written then. From "a,b" the calls give "a" with true, then "b" with false.
bool vq_string_cut_field(const vq_string *s, char byte, vq_string *head, vq_string *tail) {
    if (!s || s->len == 0) {
        if (head) *head = {nullptr, 0};
        return false;
    }
    vq_string v = *s;
    const char *hit = find_byte(v.data, v.len, byte);
    if (!hit) {
        if (head) *head = v;
        return false;
    }
    cut_at(v, hit, head, tail);
    return true;
}

bool vq_string_rsplit_char(const vq_string *s, char byte, vq_string *head, vq_string *tail) {
    if (!s || s->len == 0) return false;
    vq_string v = *s;
    const char *hit = find_last_byte(v.data, v.len, byte);
    if (!hit) return false;
    cut_at(v, hit, head, tail);
    return true;
}

bool vq_string_for_each_field(const vq_string *s, char byte, vq_field_fn fn, void *user) {
    if (!s || !fn) return false;
    const char *p = s->data;
    size_t left = s->len;
    size_t index = 0;
    // Runs at least once, so an empty slice is one empty field. "a,,b" gives three fields and "a,"
    // two, the last empty; left drops by the field and its delimiter.
    for (;;) {
        const char *hit = find_byte(p, left, byte);
        size_t n = hit ? static_cast<size_t>(hit - p) : left;
        vq_string field = {p, n};
        if (!fn(&field, index++, user)) return false;
        if (!hit) return true;
        p = hit + 1;
        left -= n + 1;
    }
}

// A delimiter at the very end sets *next to last, and the following call returns false, so "a,"
// gives one field here but two in vq_string_for_each_field.
bool vq_next_field(const char *first, const char *last, char byte, vq_string *field, const char **next) {
    if (!first || addr(last) <= addr(first)) return false;
    size_t n = static_cast<size_t>(last - first);
    const char *hit = find_byte(first, n, byte);
    if (field) *field = {first, hit ? static_cast<size_t>(hit - first) : n};
    if (next) *next = hit ? hit + 1 : last;
    return true;
}

bool vq_next_word(const char *first, const char *last, vq_string *word, const char **next) {
    if (!first || addr(last) <= addr(first)) return false;
    const char *p = first;
    while (p != last && is_space(*p)) ++p;
    if (p == last) return false;
    const char *start = p;
    while (p != last && !is_space(*p)) ++p;
    if (word) *word = {start, static_cast<size_t>(p - start)};
    if (next) *next = p;
    return true;
}

// ---- Numbers ----

bool vq_string_to_int(const vq_string *s, int32_t *out) {
    // 20 is a sign and 19 digits, leaving space for leading zeros; the value is checked below.
    if (!s || s->len == 0 || s->len > 20) return false;
    const char *p = s->data;
    const char *end = p + s->len;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    size_t digits = static_cast<size_t>(end - p);
    if (digits == 0 || digits > 19 || !all_digits(p, end)) return false;
    uint32_t v;
    // The limit is the same for both signs, so negating v cannot overflow; the lowest result is
    // -2147483647.
    if (!read_u32(p, end, 10, &v) || v > 0x7FFFFFFFu) return false;
    if (out) *out = negative ? -static_cast<int32_t>(v) : static_cast<int32_t>(v);
    return true;
}

bool vq_string_to_uint(const vq_string *s, uint32_t *out) {
    if (!s || s->len == 0 || s->len > 19 || !all_digits(s->data, s->data + s->len)) return false;
    uint32_t v;
    if (!read_u32(s->data, s->data + s->len, 10, &v)) return false;
    if (out) *out = v;
    return true;
}

bool vq_string_hex_to_uint(const vq_string *s, uint32_t *out) {
    // Eight hex digits fill 32 bits exactly, so the value always fits. A "0x" in front is not
    // skipped.
    if (!s || s->len == 0 || s->len > 8) return false;
    for (size_t i = 0; i < s->len; ++i)
        if (!is_class(s->data[i], VQ_CTYPE_XDIGIT)) return false;
    uint32_t v;
    if (!read_u32(s->data, s->data + s->len, 16, &v)) return false;
    if (out) *out = v;
    return true;
}

// Reads the number at the start of the range and stops at the first byte that does not belong to
// it. For "0x1Fz" the span is "0x1F", the digits are "1F", the value is 31 and *end points at 'z'.
// All outputs may be null.
bool vq_scan_number(const char *first, const char *last, vq_string *span, vq_number_info *info,
                    const char **end) {
    if (!first || addr(last) <= addr(first) || !is_class(*first, VQ_CTYPE_DIGIT)) return false;
    const char *p = first;
    const char *digits = first;  // first consumed digit after any prefix
    unsigned radix = 10;
    uint32_t base = 0;
    bool leading_zero_form = false;
    if (*first != '0') {
        while (p != last && is_class(*p, VQ_CTYPE_DIGIT)) ++p;
    } else if (last - first >= 2 && (first[1] == 'x' || first[1] == 'X')) {
        p = digits = first + 2;
        while (p != last && is_class(*p, VQ_CTYPE_XDIGIT)) ++p;
        radix = 16;
        base = 2;
        leading_zero_form = true;
    } else {
        p = digits = first + 1;
        while (p != last && *p >= '0' && *p <= '7') ++p;
        leading_zero_form = true;
        if (p != last && (*p == '8' || *p == '9')) {
            // Not octal after all: what was consumed is read as decimal.
            radix = 10;
            base = 0;
        } else {
            radix = 8;
            base = 1;
        }
    }

    vq_number_info ni = {};
    ni.base = base;
    const char *sig = digits;
    // Leading zeros are left out of the digits but stay in the span, so "007" gives the digit "7".
    if (leading_zero_form) {
        while (sig != p && *sig == '0') ++sig;
    }
    if (leading_zero_form && sig == p) {
        // Nothing but zeros (or no digit after "0x").
        ni.value = 0;
        // p is past at least one byte, so p - 1 is valid. "0" and "000" report base 0, not the
        // octal 1.
        ni.digits = {p - 1, 1};
        ni.base = radix == 16 ? 2 : 0;
    } else {
        ni.digits = {sig, static_cast<size_t>(p - sig)};
        uint32_t v;
        if (read_u32(sig, p, radix, &v)) {
            ni.value = v;
        } else {
            // Too large a value is clamped and flagged, while span and digits still cover the
            // whole number.
            ni.value = 0xFFFFFFFFu;
            ni.overflow = true;
        }
    }
    if (span) *span = {first, static_cast<size_t>(p - first)};
    if (info) *info = ni;
    if (end) *end = p;
    return true;
}

// ---- Lists ----

namespace {

vq_string *alloc_items(size_t n) {
    if (n > SIZE_MAX / sizeof(vq_string)) return nullptr;
    return static_cast<vq_string *>(malloc(n * sizeof(vq_string)));
}

}  // namespace

// n only sets the size of the block; the list starts empty. Any block the list held before is not
// freed.
bool vq_string_list_init(vq_string_list *list, size_t n) {
    if (!list) return false;
    vq_string *items = nullptr;
    if (n) {
        items = alloc_items(n);
        if (!items) return false;
    }
    list->items = items;
    list->count = 0;
    return true;
}

// Grows by one item per call. The slice is stored, not its bytes, so those must outlive their use
// through the list.
bool vq_string_list_push(vq_string_list *list, const vq_string *item) {
    if (!list || !item || list->count >= SIZE_MAX / sizeof(vq_string)) return false;
    size_t n = list->count + 1;
    auto *items = static_cast<vq_string *>(realloc(list->items, n * sizeof(vq_string)));
    if (!items) return false;
    items[list->count] = *item;
    list->items = items;
    list->count = n;
    return true;
}

// Builds a new array around the item: for count 3 and index 1 it copies one item, the new one,
// then two. The old array is freed last, so item may be one of its elements, and a failed
// allocation changes nothing.
bool vq_string_list_insert_at(vq_string_list *list, const vq_string *item, size_t index) {
    if (!list || !item || index > list->count || list->count == SIZE_MAX) return false;
    vq_string *items = alloc_items(list->count + 1);
    if (!items) return false;
    if (index) memcpy(items, list->items, index * sizeof(vq_string));
    items[index] = *item;
    if (list->count > index)
        memcpy(items + index + 1, list->items + index, (list->count - index) * sizeof(vq_string));
    free(list->items);
    list->items = items;
    list->count += 1;
    return true;
}

bool vq_string_list_insert_sorted(vq_string_list *list, const vq_string *item) {
    if (!list || !item) return false;
    // A linear walk: the list need not be sorted.
    size_t at = 0;
    while (at < list->count && vq_string_compare(&list->items[at], item) < 0) ++at;
    // The item goes in front of the first one not less than it, hence before its equals in a
    // sorted list.
    return vq_string_list_insert_at(list, item, at);
}

bool vq_string_list_contains(const vq_string_list *list, const vq_string *s) {
    if (!list || !s) return false;
    for (size_t i = 0; i < list->count; ++i)
        if (vq_string_equal(&list->items[i], s)) return true;
    return false;
}

bool vq_string_list_any_has_prefix(const vq_string_list *list, const vq_string *p) {
    if (!list || !p) return false;
    for (size_t i = 0; i < list->count; ++i)
        if (vq_string_has_prefix(&list->items[i], p)) return true;
    return false;
}

size_t vq_string_list_total_len(const vq_string_list *list) {
    if (!list) return 0;
    size_t total = 0;
    for (size_t i = 0; i < list->count; ++i) {
        if (list->items[i].len > SIZE_MAX - total) return SIZE_MAX;
        total += list->items[i].len;
    }
    return total;
}

bool vq_string_list_copy_owned(vq_string_list *dst, const vq_string_list *src) {
    if (!dst) return false;
    // Cleared first, so dst is an empty list when a copy fails; what it held is not freed.
    dst->items = nullptr;
    dst->count = 0;
    if (!src || src->count == 0) return true;
    vq_string *items = alloc_items(src->count);
    if (!items) return false;
    for (size_t i = 0; i < src->count; ++i) {
        char *p = heap_copy_terminated(src->items[i].data, src->items[i].len);
        if (!p) {
            for (size_t j = 0; j < i; ++j) free(const_cast<char *>(items[j].data));
            free(items);
            return false;
        }
        items[i] = {p, src->items[i].len};
    }
    dst->items = items;
    dst->count = src->count;
    return true;
}

// Fits only lists whose bytes each come from malloc, as vq_string_list_copy_owned makes them;
// borrowed slices must not end up here. The list is empty afterwards, so a second call frees
// nothing twice.
void vq_string_list_free_owned(vq_string_list *list) {
    if (!list) return;
    for (size_t i = 0; i < list->count; ++i) free(const_cast<char *>(list->items[i].data));
    free(list->items);
    list->items = nullptr;
    list->count = 0;
}

bool vq_string_array_push(vq_string_array *array, const vq_string *item) {
    if (!array || !item) return false;
    if (array->count == array->capacity) {
        // Doubling from 256 makes most pushes free of realloc; a wrapped product shows up as cap
        // below the old capacity.
        size_t cap = array->capacity ? array->capacity * 2 : 256;
        if (cap < array->capacity || cap > SIZE_MAX / sizeof(vq_string)) return false;
        auto *items = static_cast<vq_string *>(realloc(array->items, cap * sizeof(vq_string)));
        if (!items) return false;
        array->items = items;
        array->capacity = cap;
    }
    array->items[array->count++] = *item;
    return true;
}
