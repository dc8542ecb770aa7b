/*
 * Implements the flexproc operators that work on single bytes, byte classes, one fixed string or a
 * window, together with the parsers that turn their text arguments into the data each operator
 * reads. An operator first looks for the first byte it would change; without one it returns true
 * and leaves the item as it is, so only a real change asks for writable bytes. From there it
 * writes through writable_from and sets the new content length last. The operators that only
 * narrow the view skip the writable bytes and call flexproc_ctx_touch instead. False means that no
 * writable bytes were to be had.
 */
#include "analysis/flexproc/flexproc_bytes.h"

#include <cstdlib>
#include <cstring>

#include "analysis/flexproc/flexproc_eval.h"
#include "foundation/vq_textproc.h"

namespace {

// char may be signed, so a byte such as 0xE3 has to become 227 rather than a negative index into
// vq_ctype or a member table.
inline unsigned char byte_at(const vq_string &s, size_t i) {
    return static_cast<unsigned char>(s.data[i]);
}

inline bool in_class(unsigned char c, uint16_t mask) {
    return (vq_ctype[c] & mask) != 0;
}

// Makes the item writable keeping the first bytes and returns where to write; the source view
// (taken before the call) stays readable: the same bytes when written in place, else the old
// bytes, which the item no longer owns but which stay alive for the step.
char *writable_from(flexproc_ctx *ctx, size_t keep) {
    // keep is the count of leading bytes the caller found unchanged; the caller goes on writing at
    // that index and has to set content.len itself.
    flexproc_item *item = flexproc_ctx_writable(ctx, keep, nullptr);
    return item ? flexproc_item_bytes(item) : nullptr;
}

// Removes every byte for which drop() holds, starting at first (the first such byte).
template <typename Drop>
bool remove_bytes(flexproc_item *item, flexproc_ctx *ctx, size_t first, Drop drop) {
    // A copy of the view, not a reference: writable_from may point item->content at new bytes,
    // while the loop must go on reading the old ones.
    const vq_string src = item->content;
    char *dst = writable_from(ctx, first);
    if (!dst) return false;
    // Without a branch per byte: each byte is written, and kept by moving past it. In place the
    // write never passes the byte being read.
    size_t n = first;
    // Removing '-' from "a-b-c" starts with n = 1: 'b' lands at 1, the second '-' is written at 2
    // but not counted, 'c' overwrites it, and the length becomes 3.
    for (size_t i = first + 1; i < src.len; ++i) {
        unsigned char c = byte_at(src, i);
        dst[n] = static_cast<char>(c);
        n += !drop(c);
    }
    item->content.len = n;
    return true;
}

// Finds the first byte to drop and leaves the rest to remove_bytes, so an item without such a byte
// is never made writable.
template <typename Drop>
bool remove_where(flexproc_item *item, flexproc_ctx *ctx, Drop drop) {
    const vq_string &s = item->content;
    for (size_t i = 0; i < s.len; ++i)
        if (drop(byte_at(s, i))) return remove_bytes(item, ctx, i, drop);
    return true;
}

// Removes every copy of one byte: memchr finds them, the spans between move as blocks (in
// place they only move towards the start).
bool remove_byte(flexproc_item *item, flexproc_ctx *ctx, char byte) {
    const vq_string src = item->content;
    const char *hit = src.len ? static_cast<const char *>(memchr(src.data, byte, src.len)) : nullptr;
    if (!hit) return true;
    size_t first = static_cast<size_t>(hit - src.data);
    char *dst = writable_from(ctx, first);
    if (!dst) return false;
    size_t n = first;
    const char *p = hit + 1;
    const char *end = src.data + src.len;
    while (p < end) {
        // With '\r' removed from "a\r\rb\r", the second hit directly follows the first and gives
        // an empty run, 'b' moves to index 1, and p then reaches end with n = 2.
        const char *next = static_cast<const char *>(memchr(p, byte, static_cast<size_t>(end - p)));
        const char *stop = next ? next : end;
        size_t run = static_cast<size_t>(stop - p);
        if (run) memmove(dst + n, p, run);
        n += run;
        if (!next) break;
        p = next + 1;
    }
    item->content.len = n;
    return true;
}

// Replaces each maximal run of member bytes by one replacement byte. Runs that already are a
// single replacement byte change nothing.
template <typename Member>
bool collapse(flexproc_item *item, flexproc_ctx *ctx, Member member, char replacement) {
    const vq_string src = item->content;
    size_t first = src.len;
    for (size_t i = 0; i < src.len; ++i) {
        if (!member(byte_at(src, i))) continue;
        size_t j = i + 1;
        while (j < src.len && member(byte_at(src, j))) ++j;
        // In "a b  c" with blanks collapsed to one blank, the single blank at 1 is passed over and
        // the double one at 3 becomes first; the rewriting loop below then gives "a b c".
        if (j - i > 1 || src.data[i] != replacement) {
            first = i;
            break;
        }
        i = j - 1;
    }
    if (first == src.len) return true;
    char *dst = writable_from(ctx, first);
    if (!dst) return false;
    // Without a branch per byte: a member after a member is written past the end and then
    // overwritten. The byte before first is no member (first starts a run).
    size_t n = first;
    bool previous = false;
    for (size_t i = first; i < src.len; ++i) {
        bool m = member(byte_at(src, i));
        dst[n] = m ? replacement : src.data[i];
        n += !(m && previous);
        previous = m;
    }
    item->content.len = n;
    return true;
}

// Rewrites every byte through map() from the first one it changes; the length stays.
template <typename Map>
bool map_bytes(flexproc_item *item, flexproc_ctx *ctx, Map map) {
    const vq_string src = item->content;
    size_t first = 0;
    while (first < src.len && map(byte_at(src, first)) == src.data[first]) ++first;
    if (first == src.len) return true;
    char *dst = writable_from(ctx, first);
    if (!dst) return false;
    for (size_t i = first; i < src.len; ++i) dst[i] = map(byte_at(src, i));
    item->content.len = src.len;
    return true;
}

// calloc runs no constructor, so T must be plain data for which zero bytes are a valid start: the
// parsers count on member tables that begin empty. *parsed then holds the block, or null on
// failure.
template <typename T>
T *alloc_args(void **parsed) {
    T *args = static_cast<T *>(calloc(1, sizeof(T)));
    *parsed = args;
    return args;
}

}  // namespace

// ---- Line ends and NUL bytes ----

bool flexproc_op_de_cr(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    return remove_byte(item, ctx, '\r');
}

bool flexproc_op_de_null(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    return remove_byte(item, ctx, '\0');
}

// Drops a '\r' only when '\n' follows, so a lone one stays, unlike in flexproc_op_de_cr:
// "a\r\nb\rc" becomes "a\nb\rc".
bool flexproc_op_de_crlf(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    const vq_string src = item->content;
    size_t first = 0;
    while (first + 1 < src.len && !(src.data[first] == '\r' && src.data[first + 1] == '\n')) ++first;
    // Adding to first instead of subtracting from src.len keeps the length of an empty item from
    // wrapping around to a huge unsigned number.
    if (first + 1 >= src.len) return true;
    char *dst = writable_from(ctx, first);
    if (!dst) return false;
    size_t n = first;
    for (size_t i = first; i < src.len; ++i) {
        if (src.data[i] == '\r' && i + 1 < src.len && src.data[i + 1] == '\n') continue;
        dst[n++] = src.data[i];
    }
    item->content.len = n;
    return true;
}

// Only line feeds go, and the first other byte ends the scan: "x\r\n\n" is left as "x\r", so
// carriage returns have to be removed beforehand where both should vanish.
bool flexproc_op_de_trailing_lf(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    size_t n = item->content.len;
    while (n > 0 && item->content.data[n - 1] == '\n') --n;
    if (n == item->content.len) return true;
    item->content.len = n;
    // No writable bytes were asked for, so the shorter view has to be reported to the context
    // here.
    flexproc_ctx_touch(ctx);
    return true;
}

// ---- Case ----

bool flexproc_op_to_lower(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    return map_bytes(item, ctx, [](unsigned char c) { return static_cast<char>(vq_ascii_lower(c)); });
}

bool flexproc_op_to_upper(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    return map_bytes(item, ctx, [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
    });
}

// ---- Byte sets and classes ----

bool flexproc_op_de_chars(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *set = static_cast<const flexproc_byte_set *>(args);
    return remove_where(item, ctx, [set](unsigned char c) { return set->member[c] != 0; });
}

bool flexproc_op_collapse_chars(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *set = static_cast<const flexproc_byte_set *>(args);
    return collapse(
        item, ctx, [set](unsigned char c) { return set->member[c] != 0; }, set->replacement);
}

bool flexproc_op_de_char_class(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    uint16_t mask = static_cast<const flexproc_class_args *>(args)->mask;
    return remove_where(item, ctx, [mask](unsigned char c) { return in_class(c, mask); });
}

// The complement of flexproc_op_de_char_class: with several classes in the mask, a byte survives
// when it belongs to at least one of them.
bool flexproc_op_keep_char_class(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    uint16_t mask = static_cast<const flexproc_class_args *>(args)->mask;
    return remove_where(item, ctx, [mask](unsigned char c) { return !in_class(c, mask); });
}

bool flexproc_op_collapse_char_class(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *a = static_cast<const flexproc_class_args *>(args);
    uint16_t mask = a->mask;
    return collapse(
        item, ctx, [mask](unsigned char c) { return in_class(c, mask); }, a->replacement);
}

bool flexproc_op_translate_chars(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *t = static_cast<const flexproc_translation *>(args);
    // member decides, not to, because NUL is a legal replacement and a zero in to could not be
    // told from an unlisted byte.
    return map_bytes(item, ctx,
                     [t](unsigned char c) { return t->member[c] ? t->to[c] : static_cast<char>(c); });
}

// ---- Fixed string ----

bool flexproc_op_de_str(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *matcher = static_cast<const vq_bm *>(args);
    const vq_string src = item->content;
    if (src.len < matcher->length) return true;
    const char *hit = vq_bm_search(matcher, src.data, src.len);
    if (!hit) return true;
    size_t first = static_cast<size_t>(hit - src.data);
    char *dst = writable_from(ctx, first);
    if (!dst) return false;
    // In place the writer never overtakes the reader, so the bytes still to be searched are
    // intact.
    size_t n = first;
    // Matches are taken from left to right without overlap, and text that a removal joins is not
    // searched again: deleting "ab" from "aabb" leaves "ab".
    size_t pos = first + matcher->length;
    while (pos < src.len) {
        const char *next =
            src.len - pos >= matcher->length ? vq_bm_search(matcher, src.data + pos, src.len - pos) : nullptr;
        size_t stop = next ? static_cast<size_t>(next - src.data) : src.len;
        if (stop > pos) memmove(dst + n, src.data + pos, stop - pos);
        n += stop - pos;
        if (!next) break;
        pos = stop + matcher->length;
    }
    item->content.len = n;
    return true;
}

// ---- Window ----

bool flexproc_op_truncate(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *t = static_cast<const flexproc_truncate_args *>(args);
    uint64_t size = item->content.len;
    uint64_t start = 0;
    if (t->offset < 0) {
        // The value is widened before it is negated, as the smallest int32_t has no positive
        // counterpart. Offset -3 with length 4 on 10 bytes gives start 7, and only the 3 bytes
        // left are kept.
        uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(t->offset));
        start = back > size ? 0 : size - back;
    } else if (t->offset > 0) {
        // An offset past the end eliminates the item, which is a result and not an error, hence
        // true. An offset equal to the size passes and leaves an empty item.
        if (size < static_cast<uint64_t>(t->offset)) {
            flexproc_ctx_eliminate(ctx);
            return true;
        }
        start = static_cast<uint64_t>(t->offset);
    }
    if (start == 0 && t->length >= size) return true;
    uint64_t left = size - start;
    uint64_t length = t->length < left ? t->length : left;
    item->content = {item->content.data + start, static_cast<size_t>(length)};
    flexproc_ctx_touch(ctx);
    return true;
}

// ---- Argument parsers ----

int flexproc_parse_de_chars(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                            void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count != 1) return FLEXPROC_ARGS_COUNT;
    const vq_string &list = args->items[0];
    if (list.len == 0) {
        *message = "character list cannot be zero length";
        return FLEXPROC_ARGS_MESSAGE;
    }
    auto *set = alloc_args<flexproc_byte_set>(parsed);
    if (!set) return FLEXPROC_ARGS_NO_MEMORY;
    for (size_t i = 0; i < list.len; ++i) set->member[byte_at(list, i)] = 1;
    return FLEXPROC_ARGS_OK;
}

int flexproc_parse_collapse_chars(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                  void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count != 2) return FLEXPROC_ARGS_COUNT;
    const vq_string &list = args->items[0];
    if (list.len == 0) {
        *message = "character list cannot be zero length";
        return FLEXPROC_ARGS_MESSAGE;
    }
    // This has to hold before data[0] is read below; collapse writes exactly one replacement byte
    // per run.
    if (args->items[1].len != 1) {
        *message = "replacement parameter must be single character";
        return FLEXPROC_ARGS_MESSAGE;
    }
    auto *set = alloc_args<flexproc_byte_set>(parsed);
    if (!set) return FLEXPROC_ARGS_NO_MEMORY;
    for (size_t i = 0; i < list.len; ++i) set->member[byte_at(list, i)] = 1;
    set->replacement = args->items[1].data[0];
    return FLEXPROC_ARGS_OK;
}

int flexproc_parse_char_classes(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count == 0) return FLEXPROC_ARGS_COUNT;
    uint16_t mask = 0;
    for (uint64_t i = 0; i < args->count; ++i) {
        uint16_t bits = 0;
        if (!vq_charclass_lookup(&args->items[i], &bits)) {
            *message = "unrecognized character class";
            return FLEXPROC_ARGS_MESSAGE;
        }
        // Classes add up by OR, so naming one twice changes nothing; all names are checked before
        // the allocation, so an unknown one leaves no block behind.
        mask |= bits;
    }
    auto *a = alloc_args<flexproc_class_args>(parsed);
    if (!a) return FLEXPROC_ARGS_NO_MEMORY;
    a->mask = mask;
    return FLEXPROC_ARGS_OK;
}

int flexproc_parse_collapse_char_class(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                       void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count != 2) return FLEXPROC_ARGS_COUNT;
    uint16_t bits = 0;
    if (!vq_charclass_lookup(&args->items[0], &bits)) {
        *message = "unrecognized character class";
        return FLEXPROC_ARGS_MESSAGE;
    }
    if (args->items[1].len != 1) {
        *message = "replacement parameter must be single character";
        return FLEXPROC_ARGS_MESSAGE;
    }
    auto *a = alloc_args<flexproc_class_args>(parsed);
    if (!a) return FLEXPROC_ARGS_NO_MEMORY;
    a->mask = bits;
    a->replacement = args->items[1].data[0];
    return FLEXPROC_ARGS_OK;
}

int flexproc_parse_translate_chars(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                   void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count != 2) return FLEXPROC_ARGS_COUNT;
    const vq_string &from = args->items[0];
    const vq_string &to = args->items[1];
    if (from.len == 0) {
        *message = "character lists can not be zero length";
        return FLEXPROC_ARGS_MESSAGE;
    }
    // Position i of one list pairs with position i of the other, so "abc" and "xyz" turn 'b' into
    // 'y'; a shorter to would be read past its end.
    if (from.len != to.len) {
        *message = "search and replacement parameters must match in length";
        return FLEXPROC_ARGS_MESSAGE;
    }
    auto *t = alloc_args<flexproc_translation>(parsed);
    if (!t) return FLEXPROC_ARGS_NO_MEMORY;
    // A byte listed twice maps as its last position says.
    for (size_t i = 0; i < from.len; ++i) {
        t->member[byte_at(from, i)] = 1;
        t->to[byte_at(from, i)] = to.data[i];
    }
    return FLEXPROC_ARGS_OK;
}

int flexproc_parse_de_str(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                          void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count != 1) return FLEXPROC_ARGS_COUNT;
    const vq_string &pattern = args->items[0];
    // An empty pattern would match without moving pos forward, so the loop in flexproc_op_de_str
    // would never end.
    if (pattern.len == 0) {
        *message = "search pattern can not be zero length";
        return FLEXPROC_ARGS_MESSAGE;
    }
    vq_bm *matcher = nullptr;
    // The matcher is handed over through parsed and is no calloc block, so it goes back through
    // flexproc_free_de_str; any failure to build it is reported as lack of memory.
    if (!vq_bm_create(&matcher, pattern.data, pattern.len, 0)) return FLEXPROC_ARGS_NO_MEMORY;
    *parsed = matcher;
    return FLEXPROC_ARGS_OK;
}

int flexproc_parse_truncate(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                            void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count < 1 || args->count > 2) return FLEXPROC_ARGS_COUNT;
    uint32_t length = 0;
    int32_t offset = 0;
    if (!vq_string_to_uint(&args->items[0], &length)) {
        *message = "length parameter not an unsigned integer";
        return FLEXPROC_ARGS_MESSAGE;
    }
    // Without a second argument offset stays 0, which flexproc_op_truncate takes as a cut that
    // keeps the start.
    if (args->count == 2 && !vq_string_to_int(&args->items[1], &offset)) {
        *message = "offset parameter not a signed integer";
        return FLEXPROC_ARGS_MESSAGE;
    }
    auto *t = alloc_args<flexproc_truncate_args>(parsed);
    if (!t) return FLEXPROC_ARGS_NO_MEMORY;
    t->length = length;
    t->offset = offset;
    return FLEXPROC_ARGS_OK;
}

// Counterpart of vq_bm_create in flexproc_parse_de_str; the structs that alloc_args makes must not
// come here.
void flexproc_free_de_str(void *parsed) {
    vq_bm_free(static_cast<vq_bm *>(parsed));
}
