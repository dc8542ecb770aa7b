#pragma once
// Byte slices: a (pointer, length) pair that borrows its bytes and is never NUL-terminated.
// - data may be null only when len is 0; a zero-initialised vq_string is the empty slice.
// - A null vq_string pointer means "no string": tests answer false, producers fail, unless a
//   function's comment says otherwise. Slices never own their bytes.
// - Heap results (dup, to_cstr, owned lists) come from malloc; the caller frees them.
// - Case folding maps ASCII A-Z to a-z only; "space" is the VQ_CTYPE_SPACE class.
// - Nothing here locks and nothing depends on the process locale.

#include <cstddef>
#include <cstdint>

struct vq_string {
    const char *data;
    size_t len;
};

// Character classes, indexed by byte value; bytes 0x80-0xFF carry no bit.
enum : uint16_t {
    VQ_CTYPE_ALNUM = 0x0001,
    VQ_CTYPE_ALPHA = 0x0002,
    VQ_CTYPE_ASCII = 0x0004,
    VQ_CTYPE_CNTRL = 0x0008,
    VQ_CTYPE_DIGIT = 0x0010,
    VQ_CTYPE_GRAPH = 0x0020,
    VQ_CTYPE_LOWER = 0x0040,
    VQ_CTYPE_PRINT = 0x0080,
    VQ_CTYPE_PUNCT = 0x0100,
    VQ_CTYPE_SPACE = 0x0200,
    VQ_CTYPE_UPPER = 0x0400,
    VQ_CTYPE_XDIGIT = 0x0800,
    VQ_CTYPE_PUNCTNODOMAIN = 0x1000,
    VQ_CTYPE_PRINTSPACE = 0x2000,
};

extern const uint16_t vq_ctype[256];

// Case folding of one byte: A-Z to a-z, every other byte unchanged.
inline unsigned char vq_ascii_lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// Value of a hexadecimal digit of either case, or -1 for any other byte.
inline int vq_hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = vq_ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Borrowing or owned (each item's data is a heap copy of len bytes plus a NUL). No capacity:
// every insertion reallocates to exactly count + 1 items.
struct vq_string_list {
    vq_string *items;
    size_t count;
};

// Borrowing items; zero-initialised when empty; capacity 0, 256, then doubling.
struct vq_string_array {
    vq_string *items;
    size_t count;
    size_t capacity;
};

// Result of vq_scan_number. base: 0 decimal, 1 octal, 2 hexadecimal. digits: the significant
// digits without leading zeros. When overflow is set the value is saturated at 0xFFFFFFFF.
struct vq_number_info {
    uint32_t value;
    uint32_t base;
    vq_string digits;
    bool overflow;
};

// ---- Construction and copying out ----

// out = {s, strlen(s)}, {null, 0} for a null s; returns out (null out: nothing done).
vq_string *vq_string_from_cstr(vq_string *out, const char *s);
// Heap copy of the bytes, not terminated. Null or empty s: {null, 0} and true.
bool vq_string_dup(const vq_string *s, vq_string *out);
// Heap copy of len bytes plus a NUL (one byte for an empty slice); out->len = len.
bool vq_string_dup_cstr(const vq_string *s, vq_string *out);
// Heap NUL-terminated copy; null for a null s or exhausted memory.
char *vq_string_to_cstr(const vq_string *s);
// Appends what fits to the NUL-terminated text in buf (capacity size with the NUL) and
// terminates; returns the bytes appended (0 without writing when nothing fits).
size_t vq_string_append_to_cstr(const vq_string *s, char *buf, size_t size);

// ---- Comparison ----
// The three-way comparisons and the prefix length require both arguments; the tests answer
// false when either is null.

int vq_string_compare(const vq_string *a, const vq_string *b);
int vq_string_compare_nocase(const vq_string *a, const vq_string *b);  // exactly -1, 0 or 1
// qsort/bsearch comparator over records whose first member is a vq_string.
int vq_string_compare_cb(const void *p, const void *q);
size_t vq_string_common_prefix_len(const vq_string *a, const vq_string *b);
bool vq_string_equal(const vq_string *a, const vq_string *b);
bool vq_string_equal_nocase(const vq_string *a, const vq_string *b);
bool vq_string_equal_cstr(const vq_string *s, const char *c);
bool vq_string_equal_cstr_nocase(const vq_string *s, const char *c);
bool vq_string_has_prefix(const vq_string *s, const vq_string *p);
bool vq_string_has_prefix_nocase(const vq_string *s, const vq_string *p);
bool vq_string_has_prefix_cstr(const vq_string *s, const char *c);
bool vq_string_has_prefix_cstr_nocase(const vq_string *s, const char *c);
bool vq_string_has_suffix(const vq_string *s, const vq_string *p);
bool vq_string_has_suffix_nocase(const vq_string *s, const vq_string *p);

// ---- Search and classification ----

// First occurrence of needle in hay; null for an empty needle or one longer than hay.
const char *vq_string_find(const vq_string *hay, const vq_string *needle);
const char *vq_string_find_char(const vq_string *s, char byte);
bool vq_string_has_space(const vq_string *s);
// True when every byte is printspace; otherwise the first other byte's offset goes to pos.
bool vq_string_is_printspace(const vq_string *s, size_t *pos);
bool vq_string_is_blank(const vq_string *s);  // empty or all space
bool vq_string_is_word(const vq_string *s);   // non-empty, all alnum or '_'
// Two slices of one buffer: false when disjoint, else out = the overlap (empty when they touch).
bool vq_string_intersect(const vq_string *a, const vq_string *b, vq_string *out);
// True when inner.data is non-null and inner lies wholly inside outer.
bool vq_string_contains_span(const vq_string *outer, const vq_string *inner);

// ---- Lines: LF ends a line, a CR directly before the LF is not part of it ----

// The line at first within [first, last); *next = after its LF, or last. Returns out.
vq_string *vq_string_first_line(vq_string *out, const char *first, const char *last, const char **next);
// Returns the position after the first LF (or last); *line_end = the LF, or the CR before it.
const char *vq_line_next(const char *first, const char *last, const char **line_end);
// Start of the line holding pos (not below lower); *prev_end = end of the previous line.
const char *vq_line_start(const char *pos, const char *lower, const char **prev_end);

// Called with (line start, line end, line number from 1, offset of the start, user).
typedef bool (*vq_line_fn)(const char *start, const char *end, size_t line_number, size_t offset, void *user);
// Calls fn for every line until it answers false. On false, stores that line's number and the
// line itself; at the end stores the number of the last line. Empty s: true without a call.
bool vq_string_for_each_line(const vq_string *s, vq_line_fn fn, void *user, size_t *line_number,
                             vq_string *line);
// Drops leading "\n" and "\r\n" sequences in place.
void vq_string_skip_newlines(vq_string *s);

// ---- Trimming (in place; a null pointer is ignored) ----

void vq_string_trim_leading(vq_string *s);
void vq_string_trim_trailing(vq_string *s);
void vq_string_trim(vq_string *s);

// ---- Splitting (outputs may be null, and may be the same object as s) ----

bool vq_string_split_at(const vq_string *s, size_t offset, vq_string *head, vq_string *tail);
bool vq_string_split_char(const vq_string *s, char byte, vq_string *head, vq_string *tail);
// head = before the first byte, or the whole slice; tail only when found. Returns found.
bool vq_string_cut_field(const vq_string *s, char byte, vq_string *head, vq_string *tail);
bool vq_string_rsplit_char(const vq_string *s, char byte, vq_string *head, vq_string *tail);

typedef bool (*vq_field_fn)(const vq_string *field, size_t index, void *user);
// Calls fn for each field between separators until it answers false; returns the last answer.
bool vq_string_for_each_field(const vq_string *s, char byte, vq_field_fn fn, void *user);
// Field from first up to byte or last; *next = after the separator, or last. False only for
// an empty range.
bool vq_next_field(const char *first, const char *last, char byte, vq_string *field, const char **next);
// Skips space, word = the following non-space run, *next = its end. False when only space is left.
bool vq_next_word(const char *first, const char *last, vq_string *word, const char **next);

// ---- Numbers (whole slice, no surrounding space; outputs written only on success) ----

bool vq_string_to_int(const vq_string *s, int32_t *out);
bool vq_string_to_uint(const vq_string *s, uint32_t *out);
bool vq_string_hex_to_uint(const vq_string *s, uint32_t *out);
// Decimal, 0-prefixed octal or 0x/0X hexadecimal number at first. False when the range is
// empty or does not start with a digit. Every output is optional.
bool vq_scan_number(const char *first, const char *last, vq_string *span, vq_number_info *info,
                    const char **end);

// ---- Lists ----

bool vq_string_list_init(vq_string_list *list, size_t n);
bool vq_string_list_push(vq_string_list *list, const vq_string *item);
bool vq_string_list_insert_at(vq_string_list *list, const vq_string *item, size_t index);
// Before the first item not smaller than item (equal items go first), or appended.
bool vq_string_list_insert_sorted(vq_string_list *list, const vq_string *item);
bool vq_string_list_contains(const vq_string_list *list, const vq_string *s);
bool vq_string_list_any_has_prefix(const vq_string_list *list, const vq_string *p);
size_t vq_string_list_total_len(const vq_string_list *list);
// Deep copy into an owned list (dst's previous contents are not freed). On exhausted memory
// everything made is freed, dst is left empty, and false.
bool vq_string_list_copy_owned(vq_string_list *dst, const vq_string_list *src);
// Frees each item's data and the item array, leaving the list empty.
void vq_string_list_free_owned(vq_string_list *list);

bool vq_string_array_push(vq_string_array *array, const vq_string *item);
