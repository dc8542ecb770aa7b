/*
 * Splits a message's header block into records of views (name, value, whole) and keeps, searches
 * and rebuilds lists of them. pinnix_header_block_parse picks the strict or the tolerant splitter
 * by version; both append to a growing list and report where the raw block ends and where reading
 * continues. The views point into the parsed text, which must outlive them until
 * pinnix_header_block_rebuild copies it into a buffer of its own. Growing a list can move its
 * records, so holders of record pointers register a relocate hook.
 */
#include "analysis/pinnix_header.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_bytebuf.h"

namespace {

// The capacity then doubles: 85, 170, 340.
constexpr uint64_t kFirstCapacity = 85;

// Takes an unsigned char so that bytes from 0x80 up cannot become a negative table index.
inline bool is_space(unsigned char c) {
    return (vq_ctype[c] & VQ_CTYPE_SPACE) != 0;
}

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Length of the line break at p: 1 for LF, 2 for CR LF, 0 for anything else (a lone CR too).
inline size_t break_len(const char *p, const char *end) {
    if (p >= end) return 0;
    if (*p == '\n') return 1;
    // The length test keeps p[1] inside the data, so a CR as the very last byte is no line break.
    if (*p == '\r' && end - p >= 2 && p[1] == '\n') return 2;
    return 0;
}

inline vq_string span(const char *from, const char *to) {
    return vq_string{from, static_cast<size_t>(to - from)};
}

// A name of only blanks becomes empty at the colon.
vq_string trimmed_name(const char *from, const char *colon) {
    const char *s = from, *e = colon;
    while (s < e && is_space(static_cast<unsigned char>(*s))) ++s;
    while (e > s && is_space(static_cast<unsigned char>(e[-1]))) --e;
    return span(s, e);
}

// On failure the list is unchanged and still owns its old block.
bool list_grow(pinnix_header_list *list) {
    uint64_t capacity = list->capacity == 0 ? kFirstCapacity : list->capacity * 2;
    // The first test catches a doubling that wraps, the second a byte size that would not fit in
    // size_t.
    if (capacity < list->capacity || capacity > SIZE_MAX / sizeof(pinnix_header)) return false;
    // The old address is kept as a number before realloc: the block may be gone afterwards.
    uintptr_t old = vq_reloc_address(list->items);
    void *block = realloc(list->items, static_cast<size_t>(capacity) * sizeof(pinnix_header));
    if (!block) return false;
    pinnix_header *fresh = static_cast<pinnix_header *>(block);
    if (old != 0 && old != reinterpret_cast<uintptr_t>(fresh) && list->relocate) {
        // Non-zero only during the hook, and pinnix_header_list_relocate_ptr translates only then.
        // While the hook runs list->items still has the old address, so the hook must use the new
        // block it is given.
        list->moving_from = old;
        list->relocate(list, fresh, list->relocate_user);
        list->moving_from = 0;
    }
    list->items = fresh;
    list->capacity = capacity;
    return true;
}

// The header must not be an element of this list, because growth could move it before it is
// copied; both splitters pass a local record.
bool list_append(pinnix_header_list *list, const pinnix_header &header) {
    if (list->count == list->capacity && !list_grow(list)) return false;
    list->items[list->count++] = header;
    return true;
}

// Where a splitter stopped: the raw block runs up to raw_end, and the caller goes on reading at
// end.
struct Outcome {
    const char *raw_end;
    const char *end;
};

// Strict split: the first line without a colon ends the block.
bool split_v1(const char *begin, const char *end, pinnix_header_list *list, Outcome *out) {
    const char *p = begin;
    if (p == end) {
        *out = {begin, begin};
        return true;
    }
    // A leading blank line is an empty header block and is itself consumed.
    if (size_t n = break_len(p, end)) {
        *out = {begin, p + n};
        return true;
    }
    pinnix_header h{};
    const char *start = p;
    for (;;) {
        // State name: the first ':' ends the name, a line break ends the block.
        const char *q = p;
        while (q < end && *q != ':' && *q != '\n') ++q;
        // The line is not consumed: both ends go back to its first byte, and the headers before it
        // are already in the list.
        if (q == end || *q == '\n') {
            *out = {start, start};
            return true;
        }
        h.name = span(start, q);
        const char *value = q + 1;
        p = value;
        // Each turn takes in one more line. For "A: 1\r\n b\r\n\r\n" the value is first " 1", then
        // " 1\r\n b" once the second line proves to be a continuation; the blank line after it
        // then ends the block.
        for (;;) {
            // State value: runs to the next line break.
            const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!lf) {
                h.value = span(value, end);
                h.whole = span(start, end);
                if (!list_append(list, h)) return false;
                *out = {end, end};
                return true;
            }
            // The comparison with value keeps lf[-1] within the value when nothing follows the
            // colon.
            const char *brk = lf > value && lf[-1] == '\r' ? lf - 1 : lf;
            h.value = span(value, brk);
            h.whole = span(start, lf + 1);
            p = lf + 1;
            // After a line break: blank line, continuation or the next header.
            if (p == end) {
                if (!list_append(list, h)) return false;
                *out = {end, end};
                return true;
            }
            if (size_t n = break_len(p, end)) {
                // Appended only now, since the next line decides whether the header is complete.
                // The raw block stops before the blank line and reading continues after it.
                if (!list_append(list, h)) return false;
                *out = {p, p + n};
                return true;
            }
            if (is_blank(*p)) continue;
            if (!list_append(list, h)) return false;
            start = p;
            break;
        }
    }
}

// The first four values index kStops, so their order must match it; kAfterBreak has no entry and
// must stay last.
enum class State { kName, kValue, kParams, kParamValue, kAfterBreak };

// Per byte, the states in which it may end a run of ordinary bytes (a bit per state).
enum : uint8_t { kStopName = 1, kStopValue = 2, kStopParams = 4, kStopParamValue = 8 };
constexpr uint8_t kStops[4] = {kStopName, kStopValue, kStopParams, kStopParamValue};
constexpr auto kStopClass = [] {
    std::array<uint8_t, 256> t{};
    // A lone CR stops the scan as well; break_len then returns 0 for it and the state machine
    // steps over it.
    t['\r'] = t['\n'] = kStopName | kStopValue | kStopParams | kStopParamValue;
    t[':'] = kStopName | kStopParams;
    t[';'] = kStopValue;
    t['='] = kStopParams;
    return t;
}();

// Tolerant split: up to max_invalid colon-less lines in a row are passed over, names may be
// trimmed, and a value ending in an open parameter list takes in the following lines.
bool split_v2(const char *begin, const char *end, uint64_t max_invalid, bool trim, pinnix_header_list *list,
              Outcome *out) {
    const char *p = begin;
    if (p == end) {
        *out = {begin, begin};
        return true;
    }
    if (size_t n = break_len(p, end)) {
        *out = {begin, p + n};
        return true;
    }
    // Headers appended by this call, not the list's count, which may include earlier ones.
    uint64_t stored = 0;
    uint64_t skipped = 0;         // colon-less lines in the current run
    const char *skip_start = p;   // first line of that run
    const char *start = p;        // current header
    const char *line_start = p;   // start of the current line while in state parameters
    const char *value = nullptr;  // after the colon
    vq_string name{};
    pinnix_header h{};
    State state = State::kName;
    auto name_to = [&](const char *colon) {
        name = trim ? trimmed_name(start, colon) : span(start, colon);
        value = colon + 1;
    };
    // Value and whole were set at the latest line break; the name joins them only here.
    auto append = [&]() {
        h.name = name;
        if (!list_append(list, h)) return false;
        ++stored;
        return true;
    };

    while (p < end) {
        // Bytes that cannot change the state are passed over in one tight loop.
        if (state != State::kAfterBreak) {
            const uint8_t mask = kStops[static_cast<int>(state)];
            while (p < end && !(kStopClass[static_cast<unsigned char>(*p)] & mask)) ++p;
            // Leaves the main loop with the state intact, and the switch after the loop finishes
            // the open header or line.
            if (p == end) break;
        }
        switch (state) {
            case State::kName: {
                if (*p == ':') {
                    name_to(p);
                    state = State::kValue;
                    ++p;
                    break;
                }
                size_t n = break_len(p, end);
                if (!n) {
                    ++p;
                    break;
                }
                // The run begins at the start of its first line, so everything from there can be
                // left out of the raw block.
                if (skipped == 0) skip_start = start;
                ++skipped;
                // With max_invalid 2 the third colon-less line in a row ends the block. If headers
                // were stored, the whole run is left unread for the caller; if not, the lines up
                // to this one are consumed and the raw block is reported up to skip_start or as
                // this branch sets it.
                if (skipped > max_invalid) {
                    if (stored)
                        *out = {skip_start, skip_start};
                    else
                        *out = {begin, p + n};
                    return true;
                }
                p += n;
                state = State::kAfterBreak;
                break;
            }
            case State::kValue:
            case State::kParams:
            case State::kParamValue: {
                size_t n = break_len(p, end);
                if (n) {
                    if (state == State::kParams && p == line_start) {
                        // A blank line inside an open parameter list ends the block.
                        if (!append()) return false;
                        *out = {p, p};
                        return true;
                    }
                    // The value leaves out the final line break and whole includes it; both are
                    // widened again when another line joins.
                    h.value = span(value, p);
                    h.whole = span(start, p + n);
                    // The run counts as broken only when a line with a colon is complete.
                    skipped = 0;
                    p += n;
                    // After a ';' with no '=' yet the list is still open, so the next line belongs
                    // to the value even without indentation: "T: a;\nb=c\n" gives the value "
                    // a;\nb=c".
                    if (state == State::kParams)
                        line_start = p;
                    else
                        state = State::kAfterBreak;
                    break;
                }
                char c = *p;
                if (state == State::kValue) {
                    if (c == ';') state = State::kParams;
                } else if (state == State::kParams) {
                    if (c == '=') {
                        // From here only a line break matters: a later ';' does not reopen the
                        // list, and the line after it is judged like any other.
                        state = State::kParamValue;
                    } else if (c == ':') {
                        name_to(p);
                        skipped = 0;
                        state = State::kValue;
                    }
                }
                ++p;
                break;
            }
            case State::kAfterBreak: {
                if (break_len(p, end)) {
                    // The last real header was appended before the run began, so nothing is
                    // pending. The raw block ends before the skipped lines, but reading continues
                    // at the blank line.
                    if (skipped) {
                        *out = {skip_start, p};
                        return true;
                    }
                    if (!append()) return false;
                    *out = {p, p};
                    // Unlike the strict split, the blank line is left unread.
                    return true;
                }
                if (is_blank(*p)) {
                    // p stays on the blank, so the next break widens value and whole over this
                    // line.
                    if (!skipped) {
                        state = State::kValue;
                        line_start = nullptr;
                        break;
                    }
                    // A continuation of a skipped line is skipped with it.
                    const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
                    // The state does not change, so the following line gets the same tests;
                    // without a line feed the loop ends here.
                    p = lf ? lf + 1 : end;
                    break;
                }
                // During a skipped run the previous header is already in the list, and appending
                // again would duplicate it.
                if (!skipped && !append()) return false;
                start = p;
                state = State::kName;
                break;
            }
        }
    }

    // The data ended.
    switch (state) {
        case State::kValue:
        case State::kParams:
        case State::kParamValue:
            // When the data stops right after a line break in an open list, the views set at that
            // break are already complete; extending them would put the break into the value.
            if (!(state == State::kParams && p == line_start)) {
                h.value = span(value, end);
                h.whole = span(start, end);
            }
            if (!append()) return false;
            *out = {end, end};
            return true;
        case State::kAfterBreak:
            // The skipped lines are consumed but stay outside the raw block.
            if (skipped) {
                *out = {skip_start, end};
                return true;
            }
            if (!append()) return false;
            *out = {end, end};
            return true;
        case State::kName:
            // A last line without a colon is no header; a skipped run before it stays out of the
            // raw block as well.
            if (stored)
                *out = {skipped ? skip_start : start, start};
            else
                *out = {begin, end};
            return true;
    }
    return true;
}

uint64_t clamp_max_invalid(int64_t v) {
    // With 0 no colon-less line is tolerated, so the first one ends the block.
    if (v < 0) return 0;
    if (static_cast<uint64_t>(v) > UINT32_MAX) return UINT32_MAX;
    return static_cast<uint64_t>(v);
}

// Moves a view that lies inside from (an old whole) to the same place inside to.
vq_string move_view(const vq_string &v, const vq_string &from, const char *to) {
    // A view outside its whole cannot be carried over and becomes missing. Otherwise only the
    // offset counts: the value " 1" of "A: 1" starts at offset 2 and lands at to + 2.
    if (!vq_string_contains_span(&from, &v)) return vq_string{};
    return vq_string{to + (v.data - from.data), v.len};
}

}  // namespace

bool pinnix_header_block_parse(const vq_string *block, const mime_parse_params *params,
                               pinnix_header_list *list, vq_string *raw, const char **end) {
    if (!block || !list || (!block->data && block->len)) return false;
    const char *begin = block->data, *stop = block->data + block->len;
    // Set in advance, so a failed parse or an unknown version leaves an empty raw view.
    if (raw) *raw = vq_string{begin, 0};
    // Null params mean version 1, so the version 2 branch can use params without a test.
    int64_t version = params ? params->header_parse_version : 1;
    Outcome out{};
    bool ok;
    if (version == 1) {
        ok = split_v1(begin, stop, list, &out);
    } else if (version == 2) {
        ok = split_v2(begin, stop, clamp_max_invalid(params->header_max_invalid), params->header_name_trim,
                      list, &out);
    } else {
        return false;
    }
    // Headers appended before the failure remain in the list, which the caller still has to free;
    // *end is not written.
    if (!ok) return false;
    if (raw) *raw = span(begin, out.raw_end);
    if (end) *end = out.end;
    return true;
}

bool pinnix_header_block_split(const mime_parse_params *params, pinnix_header_array *array,
                               const vq_string *block, const char **end) {
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    bool ok = pinnix_header_block_parse(block, params, &list, nullptr, end);
    // A caller without an array wants only *end and the result, so the records are dropped; with
    // one, the array takes over the block and its owner frees it.
    if (!ok || !array) {
        free(list.items);
        if (array) *array = pinnix_header_array{};
        return ok;
    }
    *array = pinnix_header_array{list.items, list.count};
    return true;
}

bool pinnix_header_init(pinnix_header *header, const vq_string *line) {
    if (!header || !line || !line->data || line->len == 0) return false;
    const char *colon = static_cast<const char *>(memchr(line->data, ':', line->len));
    if (!colon) return false;
    const char *stop = line->data + line->len;
    const char *value = colon + 1;
    const char *value_end = stop;
    // Strips one final line break only: "A: 1\r\n" gives the value " 1", and breaks inside a
    // folded value stay.
    if (value_end > value && value_end[-1] == '\n') {
        --value_end;
        if (value_end > value && value_end[-1] == '\r') --value_end;
    }
    header->whole = *line;
    header->name = span(line->data, colon);
    header->value = span(value, value_end);
    return true;
}

bool pinnix_header_array_find(const pinnix_header_array *array, const vq_string *name, uint64_t start,
                              uint64_t *index) {
    if (!array || !name || !array->items) return false;
    // Repeated names are found by calling again with the last index plus 1; a start beyond the
    // count finds nothing.
    for (uint64_t i = start; i < array->count; ++i) {
        if (vq_string_equal_nocase(&array->items[i].name, name)) {
            if (index) *index = i;
            return true;
        }
    }
    return false;
}

void pinnix_header_list_init(pinnix_header_list *list) {
    // Forgets any block the list held without freeing it, so it is meant for a list that owns
    // none.
    if (list) *list = pinnix_header_list{};
}

void pinnix_header_list_set_relocate(pinnix_header_list *list, pinnix_header_relocate_fn fn, void *user) {
    if (!list) return;
    list->relocate = fn;
    list->relocate_user = user;
}

bool pinnix_header_list_insert(pinnix_header_list *list, uint64_t index, const pinnix_header *header) {
    // An index equal to the count appends.
    if (!list || !header || index > list->count) return false;
    pinnix_header copy = *header;  // the header may live in the storage that growth moves
    if (list->count == list->capacity && !list_grow(list)) return false;
    pinnix_header *at = list->items + index;
    // The ranges overlap, so memmove is needed. Entries from index on move up by one, which the
    // relocate hook does not report: it runs only when the block itself moves.
    memmove(at + 1, at, static_cast<size_t>(list->count - index) * sizeof(pinnix_header));
    *at = copy;
    ++list->count;
    return true;
}

bool pinnix_header_list_replace(pinnix_header_list *list, uint64_t index, const pinnix_header *header) {
    if (!list || !header || index >= list->count) return false;
    list->items[index] = *header;
    return true;
}

pinnix_header *pinnix_header_list_relocate_ptr(pinnix_header *pointer, const pinnix_header_list *list,
                                               pinnix_header *new_items) {
    if (!pointer || !list || !new_items || list->moving_from == 0) return pointer;
    // Compared as numbers, because the old block may already have been freed by realloc.
    uintptr_t at = reinterpret_cast<uintptr_t>(pointer);
    uintptr_t old = list->moving_from;
    if (at < old) return pointer;
    // A pointer two records past the old start becomes new_items + 2.
    uintptr_t index = (at - old) / sizeof(pinnix_header);
    // A pointer beyond the last record, even one directly behind it, is not an element and is
    // returned unchanged.
    if (index >= list->count) return pointer;
    return new_items + index;
}

const pinnix_header *pinnix_header_list_relocate_ptr(const pinnix_header *pointer,
                                                     const pinnix_header_list *list,
                                                     pinnix_header *new_items) {
    return pinnix_header_list_relocate_ptr(const_cast<pinnix_header *>(pointer), list, new_items);
}

void pinnix_header_block_init(pinnix_header_block *block) {
    if (block) *block = pinnix_header_block{};
}

void pinnix_header_block_free(pinnix_header_block *block) {
    if (!block) return;
    // Only the record array is freed; the text behind raw and the views belongs to someone else,
    // after a rebuild to the holder of *buffer.
    free(block->headers.items);
    *block = pinnix_header_block{};
}

bool pinnix_header_block_rebuild(pinnix_header_block *block, const pinnix_header_list *list, char **buffer) {
    if (!block || !list || !buffer || (list->count && !list->items)) return false;
    // This pass sums the sizes and must follow the same rules as the copying pass, or the copies
    // would overrun the text. "A: 1" counts 4 + 1 for the added line feed, "B: 2\r\n" counts 6,
    // together 11.
    size_t size = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        const vq_string &w = list->items[i].whole;
        if (!w.data || w.len == 0) continue;
        if (__builtin_add_overflow(size, w.len, &size)) return false;
        if (w.data[w.len - 1] != '\n' && __builtin_add_overflow(size, size_t{1}, &size)) return false;
    }
    // A list whose headers are all empty ends here too, so the block then has no records although
    // the list has some.
    if (size == 0) {
        *block = pinnix_header_block{};
        *buffer = nullptr;
        return true;
    }
    if (list->count > SIZE_MAX / sizeof(pinnix_header)) return false;
    char *text = static_cast<char *>(malloc(size));
    pinnix_header *items =
        static_cast<pinnix_header *>(malloc(static_cast<size_t>(list->count) * sizeof(pinnix_header)));
    // Either allocation may have failed alone; free accepts the null one.
    if (!text || !items) {
        free(text);
        free(items);
        return false;
    }
    char *pos = text;
    for (uint64_t i = 0; i < list->count; ++i) {
        const pinnix_header &h = list->items[i];
        pinnix_header &n = items[i];
        if (!h.whole.data || h.whole.len == 0) {
            // An empty header keeps its slot with zero-length views, so indexes in the block match
            // those in the list.
            n = pinnix_header{vq_string{pos, 0}, vq_string{pos, 0}, vq_string{pos, 0}};
            continue;
        }
        memcpy(pos, h.whole.data, h.whole.len);
        n.whole = vq_string{pos, h.whole.len};
        n.name = move_view(h.name, h.whole, pos);
        n.value = move_view(h.value, h.whole, pos);
        if (h.whole.data[h.whole.len - 1] != '\n') {
            pos[h.whole.len] = '\n';
            // The added line feed belongs to whole but not to the value, and it moves pos past
            // itself below.
            ++n.whole.len;
        }
        pos += n.whole.len;
    }
    *block = pinnix_header_block{vq_string{text, size}, pinnix_header_array{items, list->count}};
    *buffer = text;
    // raw and *buffer are the same allocation, so it must be freed once, through *buffer, and
    // after the block's last use.
    return true;
}

// Moves the record array from the list to the block without copying. What block->headers held
// before is overwritten, not freed.
void pinnix_header_block_take(pinnix_header_block *block, const vq_string *raw, pinnix_header_list *list) {
    if (!block || !list) return;
    block->raw = raw ? *raw : vq_string{};
    block->headers = pinnix_header_array{list->items, list->count};
    // Leaves the list empty, so it can be freed or filled again without touching the block's
    // records; its relocate hook stays set.
    list->items = nullptr;
    list->count = 0;
    list->capacity = 0;
}

void mime_parse_params_builtin(mime_parse_params *params) {
    if (!params) return;
    *params = mime_parse_params{1, 2, true, 100, 2, 1, true};
}
