/*
 * Compacts a buffer in place: bytes before each edited span slide down from read to write, and a
 * replacement goes into the gap this leaves. When one does not fit, the output becomes a list of
 * pieces, which finish joins with the current run and the unread tail in a new block. Edits must
 * come in ascending position, then finish, then free. The piece list also backs a separate append
 * buffer, and an offset map translates copy positions back to source positions.
 */
#include "foundation/vq_rewriter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kFirstCapacity = 256;

inline uintptr_t addr(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Room for extra more items: 256 first, then doubling.
template <typename T>
bool reserve_items(T **items, size_t *capacity, size_t count, size_t extra) {
    size_t need;
    if (__builtin_add_overflow(count, extra, &need)) return false;
    if (need <= *capacity) return true;
    size_t c = *capacity ? *capacity : kFirstCapacity;
    while (c < need)
        if (__builtin_mul_overflow(c, size_t{2}, &c)) return false;
    size_t bytes;
    if (__builtin_mul_overflow(c, sizeof(T), &bytes)) return false;
    // On failure the old array and its capacity stay as they were, since realloc keeps a block it
    // cannot grow.
    T *grown = static_cast<T *>(realloc(*items, bytes));
    if (!grown) return false;
    *items = grown;
    *capacity = c;
    return true;
}

// Spill growth: every piece that pointed into the old spill block follows it.
void rebase_pieces(vq_reloc_table *table, void *argument) {
    auto *list = static_cast<vq_piece_list *>(argument);
    for (size_t i = 0; i < list->count; ++i) vq_reloc_rebase(table, &list->items[i].data);
}

// A span the rewriter can take: inside [read, end).
bool span_ok(const vq_rewriter *rw, const vq_string *span) {
    if (!span || !span->data) return false;
    uintptr_t s = addr(span->data);
    // A start below read is refused, which forces edits left to right; an empty span passes and
    // turns replace into an insertion. Comparing len with the room left avoids a wrapping sum.
    return s >= addr(rw->read) && s <= addr(rw->end) && span->len <= addr(rw->end) - s;
}

// Moves the unchanged bytes before the span down to write and skips the span.
void keep_until(vq_rewriter *rw, const vq_string *span) {
    size_t n = static_cast<size_t>(span->data - rw->read);
    // memmove, because source and target overlap when the gap is smaller than n.
    if (rw->write != rw->read) memmove(rw->write, rw->read, n);
    rw->write += n;
    rw->read = const_cast<char *>(span->data) + span->len;
}

}  // namespace

// ---- Piece list ----

void vq_piece_list_init(vq_piece_list *list) {
    if (list) *list = vq_piece_list{};
}

// Stores the slice, not a copy, so the bytes must stay alive until gather. A false leaves count
// and total unchanged.
bool vq_piece_list_push(vq_piece_list *list, const char *data, size_t len) {
    if (!list || (!data && len)) return false;
    size_t total;
    if (__builtin_add_overflow(list->total, len, &total)) return false;
    if (!reserve_items(&list->items, &list->capacity, list->count, 1)) return false;
    list->items[list->count++] = vq_string{data, len};
    list->total = total;
    return true;
}

bool vq_piece_list_push_string(vq_piece_list *list, const vq_string *piece) {
    return piece && vq_piece_list_push(list, piece->data, piece->len);
}

void vq_piece_list_gather(const vq_piece_list *list, char *destination) {
    if (!list || !destination) return;
    for (size_t i = 0; i < list->count; ++i) {
        // An empty piece may carry null data, which memcpy must not be given.
        if (list->items[i].len == 0) continue;
        memcpy(destination, list->items[i].data, list->items[i].len);
        destination += list->items[i].len;
    }
}

void vq_piece_list_free(vq_piece_list *list) {
    if (!list) return;
    free(list->items);
    *list = vq_piece_list{};
}

// ---- Rewriter ----

void vq_rewriter_init(vq_rewriter *rw, char *buffer, size_t length, size_t capacity) {
    if (!rw) return;
    rw->read = rw->write = rw->run_start = rw->start = buffer;
    rw->end = buffer + length;
    rw->limit = buffer + capacity;
    vq_piece_list_init(&rw->pieces);
    rw->spill = vq_bytebuf{};
    rw->spill.on_grow = rebase_pieces;
    rw->spill.argument = &rw->pieces;
}

bool vq_rewriter_delete(vq_rewriter *rw, const vq_string *span) {
    if (!rw || !span_ok(rw, span)) return false;
    keep_until(rw, span);
    return true;
}

bool vq_rewriter_replace(vq_rewriter *rw, const vq_string *span, const vq_string *replacement) {
    if (!rw || !replacement || (!replacement->data && replacement->len) || !span_ok(rw, span)) return false;
    vq_string rep = *replacement;
    // The unchanged bytes [read, span) move down to [write, write + n). A replacement among
    // them is read from where they land; one that the move would overwrite is refused.
    size_t distance = static_cast<size_t>(rw->read - rw->write);
    size_t n = static_cast<size_t>(span->data - rw->read);
    // With read at 10, write at 8 and the span at 13, the kept bytes 10 to 12 land at 8 to 10, so
    // a replacement at 11 is read from 9.
    if (rep.len && distance && n) {
        uintptr_t r = addr(rep.data), r_end = r + rep.len;
        if (r >= addr(rw->read) && r_end <= addr(span->data))
            rep.data -= distance;
        else if (r < addr(rw->write) + n && r_end > addr(rw->write))
            return false;
    }
    // A refusal above changes nothing; from here the span is consumed, even if a later step
    // returns false.
    keep_until(rw, span);

    // The gap now includes the span: replacing cd in abcdef by X leaves write at 2 and read at 4,
    // so X fits and write becomes 3.
    if (rep.len <= static_cast<size_t>(rw->read - rw->write)) {
        if (rep.len) memmove(rw->write, rep.data, rep.len);
        rw->write += rep.len;
        return true;
    }

    // No room in place: the output so far becomes a piece, the replacement goes to the spill
    // buffer. Reserve first so that a failure leaves the rewrite consistent.
    if (!reserve_items(&rw->pieces.items, &rw->pieces.capacity, rw->pieces.count, 2)) return false;
    vq_bytebuf *spill = &rw->spill;
    // Set again before any growth: it points into rw itself and would be stale if the struct had
    // been copied since init.
    spill->argument = &rw->pieces;
    if (spill->capacity - spill->len < rep.len && !vq_bytebuf_reserve(spill, std::max(rep.len, spill->len)))
        return false;
    if (!vq_piece_list_push(&rw->pieces, rw->run_start, static_cast<size_t>(rw->write - rw->run_start)))
        return false;
    // An offset stays right if the block moves; the pointer is formed after the append.
    size_t offset = spill->len;
    vq_bytebuf_append(spill, rep.data, rep.len);  // room reserved above
    vq_piece_list_push(&rw->pieces, spill->data + offset, rep.len);
    // Later writes start here or beyond, so the buffer bytes named by the piece stay intact.
    rw->run_start = rw->write;
    return true;
}

// The result is a slice of the caller's buffer with *block null, or a malloc block the caller must
// free. Neither points into the spill buffer, so the rewriter may be freed afterwards.
bool vq_rewriter_finish(vq_rewriter *rw, vq_string *result, char **block, size_t *capacity) {
    if (!rw || !result) return false;
    size_t rest = static_cast<size_t>(rw->end - rw->read);
    if (rw->pieces.count == 0) {
        if (rest && rw->write != rw->read) memmove(rw->write, rw->read, rest);
        rw->write += rest;
        // Marks the tail as taken, so a repeated call does not append it again.
        rw->read = rw->end;
        *result = vq_string{rw->start, static_cast<size_t>(rw->write - rw->start)};
        if (block) *block = nullptr;
        if (capacity) *capacity = static_cast<size_t>(rw->limit - rw->start);
        return true;
    }
    size_t run = static_cast<size_t>(rw->write - rw->run_start);
    size_t total;
    if (__builtin_add_overflow(rw->pieces.total, run, &total) || __builtin_add_overflow(total, rest, &total))
        return false;
    char *out = nullptr;
    // Replacing b in abc by XYZ gives pieces a and XYZ, an empty run and the tail c: 4 + 0 + 1 = 5
    // bytes. Empty output has null data.
    if (total) {
        out = static_cast<char *>(malloc(total));
        if (!out) return false;
        vq_piece_list_gather(&rw->pieces, out);
        char *p = out + rw->pieces.total;
        if (run) memcpy(p, rw->run_start, run);
        if (rest) memcpy(p + run, rw->read, rest);
    }
    *result = vq_string{out, total};
    if (block) *block = out;
    if (capacity) *capacity = total;
    return true;
}

void vq_rewriter_free(vq_rewriter *rw) {
    if (!rw) return;
    vq_piece_list_free(&rw->pieces);
    vq_buffer_release(&rw->spill);
}

// ---- Spill buffer ----

bool vq_spillbuf_init(vq_spillbuf *sb, size_t size) {
    if (!sb) return false;
    *sb = vq_spillbuf{};
    if (size) {
        sb->start = static_cast<char *>(malloc(size));
        if (!sb->start) return false;
    }
    sb->cursor = sb->start;
    sb->limit = sb->start ? sb->start + size : nullptr;
    return true;
}

void vq_spillbuf_zero(vq_spillbuf *sb) {
    if (sb) *sb = vq_spillbuf{};
}

bool vq_spillbuf_append(vq_spillbuf *sb, const vq_string *bytes) {
    if (!sb) return false;
    if (!bytes || bytes->len == 0) return true;
    // Once a piece exists, later bytes must become pieces too, or their order is lost. With an
    // 8-byte block, appends of 5, 6 and 2 bytes leave 3 bytes unused.
    if (sb->pieces.count == 0 && bytes->len <= static_cast<size_t>(sb->limit - sb->cursor)) {
        memcpy(sb->cursor, bytes->data, bytes->len);
        sb->cursor += bytes->len;
        return true;
    }
    // These bytes are referenced, not copied, and must stay valid until detach.
    return vq_piece_list_push_string(&sb->pieces, bytes);
}

char *vq_spillbuf_detach(vq_spillbuf *sb, size_t *length) {
    if (length) *length = 0;
    if (!sb) return nullptr;
    size_t fixed = static_cast<size_t>(sb->cursor - sb->start);
    if (sb->pieces.count == 0) {
        char *block = sb->start;
        // The block now belongs to the caller; later appends find no fixed room and become pieces.
        sb->start = sb->limit = sb->cursor = nullptr;
        if (length) *length = fixed;
        return block;
    }
    size_t total;
    if (__builtin_add_overflow(fixed, sb->pieces.total, &total)) return nullptr;
    char *block = static_cast<char *>(malloc(total));
    if (!block) return nullptr;
    if (fixed) memcpy(block, sb->start, fixed);
    vq_piece_list_gather(&sb->pieces, block + fixed);
    // The caller got a copy, so the fixed block and piece array are kept for reuse. A failure
    // above keeps the contents.
    sb->pieces.count = 0;
    sb->pieces.total = 0;
    sb->cursor = sb->start;
    if (length) *length = total;
    return block;
}

void vq_spillbuf_free(vq_spillbuf *sb) {
    if (!sb) return;
    free(sb->start);
    vq_piece_list_free(&sb->pieces);
    *sb = vq_spillbuf{};
}

// ---- Offset map ----

bool vq_offset_map_add(vq_offset_map *map, size_t source, size_t copy) {
    if (!map) return false;
    if (map->count) {
        const vq_offset_pair &last = map->items[map->count - 1];
        // Equal offsets are allowed; the binary search in map_offset needs ascending copy offsets.
        if (source < last.source || copy < last.copy) return false;
    }
    if (!reserve_items(&map->items, &map->capacity, map->count, 1)) return false;
    map->items[map->count++] = vq_offset_pair{source, copy};
    return true;
}

namespace {

// Source offset of copy offset x: through the last pair whose copy offset does not exceed x.
size_t map_offset(const vq_offset_map *map, size_t x) {
    if (!map || map->count == 0) return x;
    const vq_offset_pair *first = map->items, *last = map->items + map->count;
    const vq_offset_pair *after =
        std::upper_bound(first, last, x, [](size_t v, const vq_offset_pair &p) { return v < p.copy; });
    // For pairs (0, 0) and (10, 4), copy offset 6 gives 10 + (6 - 4) = 12. Offsets before the
    // first pair map to themselves.
    if (after == first) return x;
    const vq_offset_pair &p = after[-1];
    return p.source + (x - p.copy);
}

}  // namespace

vq_string *vq_offset_map_span(vq_string *out, const vq_offset_map *map, size_t offset, size_t length,
                              const char *base) {
    if (!out) return nullptr;
    size_t from = map_offset(map, offset);
    size_t end_offset, to;
    // A mapped end can precede the start: with pairs (0, 0) and (5, 10), offsets 9 and 10 map to 9
    // and 5. Such a span becomes empty, as does one whose end overflows.
    if (__builtin_add_overflow(offset, length, &end_offset) || (to = map_offset(map, end_offset)) < from)
        to = from;
    *out = vq_string{base + from, to - from};
    return out;
}

void vq_offset_map_free(vq_offset_map *map) {
    if (!map) return;
    free(map->items);
    *map = vq_offset_map{};
}
