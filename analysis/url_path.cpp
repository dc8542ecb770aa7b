/*
 * Splits URL paths and queries into slices, records anomalies as flags and writes rebuilt forms
 * into scratch memory. Both parsers scan first and allocate only when a flag calls for it; the
 * scan also supplies the output size, so scan and writers must agree on what each byte costs. A
 * path is rebuilt with a stack of output offsets that lets '..' drop the segment before it, and
 * the resolved form is built from the decoded one. The query parser and the query iterator share
 * one cursor, while the segment iterator reports dot segments without resolving them.
 */
#include "analysis/url_path.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Byte classes of the scans: most bytes of a URL carry none.
enum : uint8_t {
    kPercent = 0x1,
    kEscape = 0x2,  // canonical encoding writes it as an escape
    kSpace = 0x4,
};

constexpr std::array<uint8_t, 256> build_classes() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        char c = static_cast<char>(i);
        uint8_t v = 0;
        if (c == '%') v |= kPercent;
        if (((i < 0x21 || i > 0x7E) && c != '%') || url_is_reserved(c)) v |= kEscape;
        if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') v |= kSpace;
        t[static_cast<size_t>(i)] = v;
    }
    return t;
}

constexpr std::array<uint8_t, 256> kClass = build_classes();

uint8_t byte_class(char c) {
    return kClass[static_cast<unsigned char>(c)];
}
bool needs_escape(char c) {
    return (byte_class(c) & kEscape) != 0;
}

// A growable buffer for decoded copies that live during one callback: small ones on the stack.
class TempBuffer {
  public:
    TempBuffer() = default;
    TempBuffer(const TempBuffer &) = delete;
    TempBuffer &operator=(const TempBuffer &) = delete;
    ~TempBuffer() { free(heap_); }

    // Returns room for n bytes, valid until the next call, which may reuse or move it. Contents do
    // not carry over: a request above 256 bytes goes to the heap block, a later small one back to
    // local_. After a null result the earlier block is still owned and freed by the destructor.
    char *get(size_t n) {
        if (n <= sizeof local_) return local_;
        if (n > capacity_) {
            char *p = static_cast<char *>(realloc(heap_, n));
            if (!p) return nullptr;
            heap_ = p;
            capacity_ = n;
        }
        return heap_;
    }

  private:
    char local_[256];
    char *heap_ = nullptr;
    size_t capacity_ = 0;
};

// Segment starts in the output: up to 128 on the call stack, more from the heap.
class SegmentStack {
  public:
    SegmentStack() = default;
    // items_ can point into the object itself, so a copy would refer to the source's array, or
    // both would free one heap block.
    SegmentStack(const SegmentStack &) = delete;
    SegmentStack &operator=(const SegmentStack &) = delete;
    ~SegmentStack() {
        if (items_ != local_) free(items_);
    }

    bool push(size_t v) {
        if (count_ == capacity_) {
            if (capacity_ > SIZE_MAX / 2 / sizeof(size_t)) return false;
            size_t grown = capacity_ * 2;
            size_t *p = static_cast<size_t *>(items_ == local_ ? malloc(grown * sizeof(size_t))
                                                               : realloc(items_, grown * sizeof(size_t)));
            if (!p) return false;
            if (items_ == local_) memcpy(p, local_, sizeof local_);
            items_ = p;
            capacity_ = grown;
        }
        items_[count_++] = v;
        return true;
    }
    bool pop(size_t *v) {
        if (count_ == 0) return false;
        *v = items_[--count_];
        return true;
    }

  private:
    size_t local_[128];
    size_t *items_ = local_;
    size_t count_ = 0;
    size_t capacity_ = 128;
};

// 1 for ".", 2 for "..", 0 otherwise, judged on the percent-decoded segment.
int dot_segment(const vq_string *seg) {
    // Two decoded bytes come from at most six raw ones.
    if (seg->len == 0 || seg->len > 6) return 0;
    char buf[6];
    // Judging decoded bytes makes encoded dots count as well: '.%2E' is four raw bytes, gives n =
    // 2 and returns 2.
    size_t n = url_percent_decode(seg, buf);
    if (n == 1 && buf[0] == '.') return 1;
    if (n == 2 && buf[0] == '.' && buf[1] == '.') return 2;
    return 0;
}

// kDecoded and kResolved take the same branch in rebuild_path; they differ in the source
// url_parse_path passes, the raw path or the decoded form.
enum RebuildMode { kNormalized = 0, kDecoded = 1, kResolved = 2 };

// Rebuilds src into out (capacity bytes) with dot segments resolved; mode 0 writes segments in
// canonical encoding, modes 1 and 2 decoded. *len gets the output length; false when the segment
// stack cannot grow or the output would not fit.
bool rebuild_path(const vq_string *src, RebuildMode mode, char *out, size_t capacity, size_t *len) {
    const char *p = src->data;
    const char *end = p + src->len;
    size_t w = 0;
    // A leading run of either separator becomes one '/'. It is never pushed on the stack, so no
    // '..' can remove it.
    if (p < end && url_is_separator(*p)) {
        if (capacity < 1) return false;
        out[w++] = '/';
        while (p < end && url_is_separator(*p)) ++p;
    }
    SegmentStack stack;
    while (p < end) {
        const char *s = p;
        while (p < end && !url_is_separator(*p)) ++p;
        vq_string seg{s, static_cast<size_t>(p - s)};
        bool separated = p < end;
        while (p < end && url_is_separator(*p)) ++p;

        int dots = dot_segment(&seg);
        if (dots == 1) continue;
        // In '/a/b/../c', 'a' is pushed at offset 1 and 'b' at 3, and w is 5 when '..' arrives.
        // Popping 3 drops 'b/', and 'c' then gives '/a/c'. With an empty stack the '..' just
        // vanishes: '/../a' gives '/a'.
        if (dots == 2) {
            size_t back;
            if (stack.pop(&back)) w = back;
            continue;
        }
        // The offset is saved before the segment is written, so going back to it removes the
        // segment together with its trailing '/'.
        if (!stack.push(w)) return false;
        size_t room = capacity - w;
        if (mode == kNormalized) {
            size_t canonical;
            // Encoding can lengthen a segment, so its exact size is measured before the write; for
            // decoding the raw length is bound enough.
            url_text_is_normal(&seg, &canonical);
            if (canonical > room) return false;
            w += url_encode_canonical(&seg, out + w);
        } else {
            if (seg.len > room) return false;
            w += url_percent_decode(&seg, out + w);
        }
        // Written only where the source had a separator: 'a/b' ends without one, while 'a/b/..'
        // leaves 'a/'.
        if (separated) {
            if (w >= capacity) return false;
            out[w++] = '/';
        }
    }
    *len = w;
    return true;
}

// Reserves capacity bytes, then gives the unused tail back. The shrink applies to the last scratch
// allocation, so no other may come in between. On failure *form stays as it was.
bool build_form(url_scratch *scratch, const vq_string *src, RebuildMode mode, size_t capacity,
                vq_string *form) {
    char *out = url_scratch_alloc(scratch, capacity);
    if (!out) return false;
    size_t n = 0;
    if (!rebuild_path(src, mode, out, capacity, &n)) return false;
    url_scratch_shrink_last(scratch, n);
    *form = vq_string{out, n};
    return true;
}

// Query splitting shared by the parser and the iterator.
struct QueryCursor {
    const char *p;
    const char *end;
};

QueryCursor query_begin(const vq_string *q) {
    const char *p = q->data;
    const char *end = p + q->len;
    while (p < end && *p == '?') ++p;
    return QueryCursor{p, end};
}

// The next item with a key or '='; false at the end.
bool query_next(QueryCursor *c, vq_string *whole, vq_string *key, vq_string *value, bool *has_value) {
    while (c->p < c->end) {
        const char *s = c->p;
        const char *amp = static_cast<const char *>(memchr(s, '&', static_cast<size_t>(c->end - s)));
        const char *e = amp ? amp : c->end;
        c->p = e;
        while (c->p < c->end && *c->p == '&') ++c->p;
        if (e == s) continue;
        *whole = vq_string{s, static_cast<size_t>(e - s)};
        // The first '=' splits, so 'a=b=c' gives key 'a' and value 'b=c'. 'a=' has an empty value
        // but sets *has_value, unlike 'a'; url_parse_query needs that difference to write the '='
        // back.
        const char *eq = static_cast<const char *>(memchr(s, '=', static_cast<size_t>(e - s)));
        if (eq) {
            *key = vq_string{s, static_cast<size_t>(eq - s)};
            *value = vq_string{eq + 1, static_cast<size_t>(e - eq - 1)};
            *has_value = true;
        } else {
            *key = *whole;
            *value = vq_string{};
            *has_value = false;
        }
        return true;
    }
    return false;
}

}  // namespace

// Finds the canonical length without writing: an escape of an unreserved character shrinks from
// three bytes to one, and a byte that needs escaping grows from one to three. 'a b%41' starts at
// 6, gains 2 for the space and loses 2 for '%41', which gives 6 again for 'a%20bA'; an unchanged
// length therefore does not mean unchanged text. Null text counts as normal with length 0.
bool url_text_is_normal(const vq_string *s, size_t *canonical_length) {
    if (!s || !s->data) {
        if (canonical_length) *canonical_length = 0;
        return true;
    }
    const char *p = s->data;
    const char *end = p + s->len;
    size_t length = s->len;
    bool normal = true;
    while (p < end) {
        uint8_t k = byte_class(*p);
        if (!k) {
            ++p;
            continue;
        }
        if ((k & kPercent) && url_is_escape_at(p, end)) {
            char v = static_cast<char>(url_hex_value(p[1]) * 16 + url_hex_value(p[2]));
            if (url_is_unreserved(v)) {
                length -= 2;
                normal = false;
            }
            p += 3;
            continue;
        }
        if (k & kEscape) {
            length += 2;
            normal = false;
        }
        ++p;
    }
    if (canonical_length) *canonical_length = length;
    return normal;
}

// out must not overlap the text of s: one input byte can become three, which would overwrite bytes
// not yet read.
size_t url_encode_canonical(const vq_string *s, char *out) {
    if (!s || !s->data || !out) return 0;
    const char *p = s->data;
    const char *end = p + s->len;
    char *w = out;
    while (p < end) {
        if (url_is_escape_at(p, end)) {
            int v = url_hex_value(p[1]) * 16 + url_hex_value(p[2]);
            if (url_is_unreserved(static_cast<char>(v))) {
                *w++ = static_cast<char>(v);
            } else {
                *w++ = '%';
                *w++ = kHex[v >> 4];
                *w++ = kHex[v & 15];
            }
            p += 3;
            continue;
        }
        char c = *p++;
        if (needs_escape(c)) {
            unsigned char u = static_cast<unsigned char>(c);
            *w++ = '%';
            *w++ = kHex[u >> 4];
            *w++ = kHex[u & 15];
        } else {
            *w++ = c;
        }
    }
    return static_cast<size_t>(w - out);
}

// One scan of raw yields flags, segment count and growth. These are stored before any form is
// built, so they are set even when an allocation fails and the result is false.
bool url_parse_path(url_match *match, url_scratch *scratch) {
    if (!match || !scratch) return false;
    url_path_info &path = match->path;
    const char *p = path.raw.data;
    const char *end = p + path.raw.len;
    uint32_t flags = 0;
    size_t specials = 0;
    uint64_t segments = 0;

    const char *q = p;
    while (q < end && url_is_separator(*q)) {
        if (*q == '\\') flags |= PATH_BACKSLASH;
        ++q;
    }
    path.leading = vq_string{p, static_cast<size_t>(q - p)};
    if (path.leading.len == 0) flags |= PATH_RELATIVE;
    if (path.leading.len > 1) flags |= PATH_EXTRA_SLASH;

    while (q < end) {
        const char *s = q;
        while (q < end && !url_is_separator(*q)) ++q;
        const char *e = q;
        // Counts '.' and '..' too, although the rebuilt forms drop them; runs of separators add no
        // empty segments.
        ++segments;
        const char *run = q;
        while (q < end && url_is_separator(*q)) {
            if (*q == '\\') flags |= PATH_BACKSLASH;
            ++q;
        }
        if (q - run > 1) flags |= PATH_EXTRA_SLASH;

        size_t n = static_cast<size_t>(e - s);
        // Catches literal dots only. '%2e%2e' goes on to the byte scan, where PATH_ENCODED_DOT is
        // set; that leads to the rebuild, which treats the segment as '..'.
        if (n == 1 && s[0] == '.') {
            flags |= PATH_RELATIVE_SEGMENT;
            continue;
        }
        if (n == 2 && s[0] == '.' && s[1] == '.') {
            flags |= PATH_RELATIVE_SEGMENT | PATH_RELATIVE_STACKING;
            continue;
        }
        for (const char *c = s; c < e;) {
            uint8_t k = byte_class(*c);
            if (!k) {
                ++c;
                continue;
            }
            if ((k & kPercent) && url_is_escape_at(c, e)) {
                char v = static_cast<char>(url_hex_value(c[1]) * 16 + url_hex_value(c[2]));
                if (v == '/') flags |= PATH_ENCODED_SLASH;
                if (url_is_unreserved(v)) {
                    flags |= PATH_ENCODED_UNRESERVED;
                    if (v == '.') flags |= PATH_ENCODED_DOT;
                }
                c += 3;
                continue;
            }
            if (k & kSpace) flags |= PATH_UNENCODED_WHITESPACE;
            if (k & kEscape) ++specials;
            ++c;
        }
    }
    if (specials) flags |= PATH_SPECIALS;
    path.segment_count = segments;
    path.flags = flags;

    // Being relative is no reason to rebuild by itself. The three forms then share raw's memory
    // and take nothing from scratch.
    if (!(flags & ~(PATH_RELATIVE | PATH_TRAILING_SLASH))) {
        path.normalized = path.decoded = path.resolved = path.raw;
        return true;
    }
    // Each special byte adds two when encoded, and nothing else lengthens the path: '/a b' has
    // length 4 and one special, and '/a%20b' needs exactly 6. The check keeps that sum from
    // wrapping.
    if (specials > (SIZE_MAX - path.raw.len) / 2) return false;
    if (!build_form(scratch, &path.raw, kNormalized, path.raw.len + 2 * specials, &path.normalized))
        return false;
    if (!build_form(scratch, &path.raw, kDecoded, path.raw.len, &path.decoded)) return false;
    // Must come after the decoded form, its source. Decoding can uncover separators and dots:
    // '/a/b%2F../c' becomes '/a/b/../c', which this pass resolves to '/a/c'. It also
    // percent-decodes a second time.
    return build_form(scratch, &path.decoded, kResolved, path.decoded.len, &path.resolved);
}

bool url_parse_query(url_match *match, url_scratch *scratch) {
    if (!match || !scratch) return false;
    url_query_info &query = match->query;
    uint32_t flags = 0;
    uint64_t items = 0;
    // Canonical length minus raw length, summed over the parts that are not canonical.
    int64_t change = 0;
    vq_string whole, key, value;
    bool has_value;

    QueryCursor c = query_begin(&query.raw);
    while (query_next(&c, &whole, &key, &value, &has_value)) {
        ++items;
        size_t canonical;
        if (!url_text_is_normal(&key, &canonical)) {
            flags |= QUERY_NON_NORMAL;
            change += static_cast<int64_t>(canonical) - static_cast<int64_t>(key.len);
        }
        if (url_has_percent_escape(&key)) flags |= QUERY_NAME_ENCODED;
        if (has_value && !url_text_is_normal(&value, &canonical)) {
            flags |= QUERY_NON_NORMAL;
            change += static_cast<int64_t>(canonical) - static_cast<int64_t>(value.len);
        }
    }
    query.item_count = items;
    query.flags = flags;
    // An encoded name alone causes no rebuild. normalized is then raw itself, with any leading '?'
    // and repeated '&' still in it; a rebuild drops both.
    if (!(flags & QUERY_NON_NORMAL)) {
        query.normalized = query.raw;
        return true;
    }

    // Leading '?' and surplus '&' are not subtracted, so this may exceed the need: '?a=b c' has
    // length 6 and a change of 2, which reserves 8 for the 7 bytes of 'a=b%20c'.
    int64_t total = static_cast<int64_t>(query.raw.len) + change;
    size_t capacity = total > 0 ? static_cast<size_t>(total) : 0;
    char *out = url_scratch_alloc(scratch, capacity);
    if (!out) return false;
    size_t w = 0;
    bool first = true;
    c = query_begin(&query.raw);
    while (query_next(&c, &whole, &key, &value, &has_value)) {
        size_t need;
        url_text_is_normal(&key, &need);
        size_t value_need = 0;
        if (has_value) url_text_is_normal(&value, &value_need);
        size_t required = (first ? 0 : 1) + need + (has_value ? 1 + value_need : 0);
        if (required > capacity - w) return false;
        if (!first) out[w++] = '&';
        first = false;
        w += url_encode_canonical(&key, out + w);
        if (has_value) {
            out[w++] = '=';
            w += url_encode_canonical(&value, out + w);
        }
    }
    url_scratch_shrink_last(scratch, w);
    query.normalized = vq_string{out, w};
    return true;
}

// cursor is passed by value, so next may be the address of the caller's own cursor, as in
// url_path_foreach_segment. A false result, also given when only separators remain, leaves
// *segment and *next untouched.
bool url_path_next_segment(const char *cursor, const char *end, url_segment *segment, const char **next) {
    if (!cursor || cursor >= end) return false;
    const char *p = cursor;
    while (p < end && url_is_separator(*p)) ++p;
    if (p >= end) return false;
    const char *s = p;
    while (p < end && !url_is_separator(*p)) ++p;
    const char *run = p;
    while (p < end && url_is_separator(*p)) ++p;
    if (segment) {
        segment->raw = vq_string{s, static_cast<size_t>(run - s)};
        segment->decoded = segment->raw;
        segment->separator = vq_string{run, static_cast<size_t>(p - run)};
    }
    if (next) *next = p;
    return true;
}

bool url_path_foreach_segment(const vq_string *path, url_segment_fn fn, void *user, vq_string *leading,
                              uint64_t *count, bool decode) {
    if (!path || (!path->data && path->len)) return false;
    const char *p = path->data;
    const char *end = p + path->len;
    const char *q = p;
    while (q < end && url_is_separator(*q)) ++q;
    if (leading) *leading = vq_string{p, static_cast<size_t>(q - p)};
    TempBuffer temp;
    uint64_t index = 0;
    bool ok = true;
    url_segment seg;
    while (url_path_next_segment(q, end, &seg, &q)) {
        if (decode && url_has_percent_escape(&seg.raw)) {
            char *buf = temp.get(seg.raw.len);
            if (!buf) {
                ok = false;
                break;
            }
            seg.decoded = vq_string{buf, url_percent_decode(&seg.raw, buf)};
        }
        // Counted before the callback, so *count includes a segment that fn refused, but not one
        // whose buffer could not be allocated.
        ++index;
        if (fn && !fn(&seg, static_cast<size_t>(index - 1), user)) {
            ok = false;
            break;
        }
    }
    if (count) *count = index;
    return ok;
}

bool url_query_foreach_item(const vq_string *query, url_query_item_fn fn, void *user, bool decode) {
    if (!query || (!query->data && query->len)) return false;
    TempBuffer temp;
    QueryCursor c = query_begin(query);
    vq_string whole, key, value;
    bool has_value;
    size_t index = 0;
    while (query_next(&c, &whole, &key, &value, &has_value)) {
        url_query_item item{};
        item.whole = whole;
        item.raw_key = key;
        item.key = key;
        item.raw_value = has_value ? value : vq_string{};
        if (decode) {
            if (has_value) item.value = value;
            bool key_escaped = url_has_percent_escape(&key);
            bool value_escaped = has_value && url_has_percent_escape(&value);
            if (key_escaped || value_escaped) {
                // One buffer holds both copies, since key and value together never exceed whole.
                // 'a%3D=%41' puts 'a=' at offset 0 and 'A' at offset 2. A second get for the value
                // could overwrite or move the key.
                char *buf = temp.get(whole.len);
                if (!buf) return false;
                if (key_escaped) {
                    item.key = vq_string{buf, url_percent_decode(&key, buf)};
                    item.key_decoded = 1;
                    buf += item.key.len;
                }
                if (value_escaped) {
                    item.value = vq_string{buf, url_percent_decode(&value, buf)};
                    item.value_decoded = 1;
                }
            }
        }
        if (fn && !fn(&item, index, user)) return false;
        ++index;
    }
    return true;
}
