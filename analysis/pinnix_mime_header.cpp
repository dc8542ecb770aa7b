#include "analysis/pinnix_mime_header.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "foundation/vq_base64.h"
#include "foundation/vq_unicode.h"
#include "foundation/vq_utf8.h"

namespace {

// ---- Small helpers ----

inline bool is_space(char c) {
    return vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE;
}

inline bool is_token(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_ALNUM) || c == '-';
}

inline vq_string span(const char *first, const char *last) {
    return {first, static_cast<size_t>(last - first)};
}

vq_string trimmed(const char *first, const char *last) {
    vq_string s = span(first, last);
    vq_string_trim(&s);
    return s;
}

const char *skip_spaces(const char *p, const char *end) {
    while (p < end && is_space(*p)) ++p;
    return p;
}

const char *token_end(const char *p, const char *end) {
    while (p < end && is_token(*p)) ++p;
    return p;
}

// A run of letters, digits and '-' at p followed, after optional blanks, by '='.
bool param_name_at(const char *p, const char *end) {
    if (p >= end || !is_token(*p)) return false;
    const char *q = skip_spaces(token_end(p, end), end);
    return q < end && *q == '=';
}

// ---- Scanning context over one text ----

// Where each '(' of the text finds its matching ')'. A comment from p counts nesting and lets
// a backslash escape the next byte. Whether a byte is escaped depends only on the run of
// backslashes right before it, so one pass over the whole text answers every start at once;
// scanning again from each '(' is quadratic when a text holds many of them. Texts with few
// parentheses keep the direct scan and allocate nothing.
struct ParenEntry {
    uint32_t pos;   // offset, with kEscapedBit for a '(' right after an escaping backslash
    uint32_t link;  // while building: the open entry below; then the ')' offset or kNone
};

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kEscapedBit = 0x80000000u;
constexpr size_t kDirectScanParens = 64;

struct Text {
    const char *begin;
    const char *end;
    bool clean;

    ParenEntry *parens = nullptr;
    size_t paren_count = 0;
    bool parens_built = false;
    bool direct = true;  // no index: scan from each '('

    const char *last_semicolon = nullptr;

    // First qualifying closing quote after a position: also independent of where a scan
    // starts (see ParenEntry), so one answer serves every start below it.
    bool quote_memo = false;
    const char *quote_from = nullptr;
    const char *quote_result = nullptr;

    Text(const char *b, const char *e, bool c) : begin(b), end(e), clean(c) {
        if (b < e) last_semicolon = static_cast<const char *>(memrchr(b, ';', static_cast<size_t>(e - b)));
    }
    ~Text() { free(parens); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;

    void push_paren(size_t x, uint32_t flag, uint32_t *top) {
        parens[paren_count] = {static_cast<uint32_t>(x) | flag, *top};
        *top = static_cast<uint32_t>(paren_count++);
    }

    // A ')' closes the open entries of the innermost level: escaped ones down to and including
    // the '(' that opened the level (or all of them at the bottom).
    void build_parens() {
        parens_built = true;
        size_t n = static_cast<size_t>(end - begin);
        if (n >= kEscapedBit) return;  // offsets do not fit: direct scans
        size_t count = 0;
        for (const char *p = begin;
             (p = static_cast<const char *>(memchr(p, '(', static_cast<size_t>(end - p)))); ++p)
            ++count;
        if (count <= kDirectScanParens) return;
        parens = static_cast<ParenEntry *>(malloc(count * sizeof(ParenEntry)));
        if (!parens) return;  // the direct scan gives the same answers, only slower
        direct = false;
        uint32_t top = kNone;
        for (size_t x = 0; x < n; ++x) {
            char c = begin[x];
            if (c == '\\') {
                if (x + 1 < n && begin[++x] == '(') push_paren(x, kEscapedBit, &top);
            } else if (c == '(') {
                push_paren(x, 0, &top);
            } else if (c == ')') {
                while (top != kNone) {
                    ParenEntry &e = parens[top];
                    top = e.link;
                    e.link = static_cast<uint32_t>(x);
                    if (!(e.pos & kEscapedBit)) break;
                }
            }
        }
        while (top != kNone) {
            ParenEntry &e = parens[top];
            top = e.link;
            e.link = kNone;
        }
    }

    // p points at '('. The position after its matching ')', or null when there is none.
    const char *comment_end(const char *p) {
        if (!parens_built) build_parens();
        if (direct) return comment_end_direct(p);
        uint32_t pos = static_cast<uint32_t>(p - begin);
        size_t lo = 0, hi = paren_count;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if ((parens[mid].pos & ~kEscapedBit) < pos)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo == paren_count || (parens[lo].pos & ~kEscapedBit) != pos || parens[lo].link == kNone)
            return nullptr;
        return begin + parens[lo].link + 1;
    }

    const char *comment_end_direct(const char *p) const {
        size_t depth = 1;
        for (const char *q = p + 1; q < end; ++q) {
            if (*q == '\\') {
                if (q + 1 < end) ++q;
            } else if (*q == '(') {
                ++depth;
            } else if (*q == ')' && --depth == 0) {
                return q + 1;
            }
        }
        return nullptr;
    }

    // At p: a comment with a match gives the position after it, else null.
    const char *comment_at(const char *p) { return (p < end && *p == '(') ? comment_end(p) : nullptr; }

    // Blanks and comments from p.
    const char *skip_blank_and_comments(const char *p) {
        while (p < end) {
            if (is_space(*p)) {
                ++p;
            } else if (const char *q = comment_at(p)) {
                p = q;
            } else {
                break;
            }
        }
        return p;
    }
};

// ---- Value scanning (main values and unquoted parameter values) ----

struct Scan {
    const char *start;  // first byte (after leading blanks)
    const char *stop;   // end of the value before trimming
    const char *next;   // where the parameter text starts: after ';', at a name, or the end
    bool comments;
    bool stray;
    bool semicolon;
    bool at_end;
};

void scan_value(Text &t, const char *p, Scan *s) {
    *s = {};
    s->start = p;
    bool seen_space = false;
    while (p < t.end) {
        char c = *p;
        if (c == ';') {
            s->stop = p;
            s->next = p + 1;
            s->semicolon = true;
            return;
        }
        if (c == '(') {
            if (const char *q = t.comment_end(p)) {
                s->comments = true;
                p = q;
                continue;
            }
        }
        if (is_space(c)) {
            seen_space = true;
            ++p;
            continue;
        }
        if (seen_space) {
            if (is_token(c)) {
                const char *r = token_end(p, t.end);
                const char *q = skip_spaces(r, t.end);
                if (q < t.end && *q == '=') {
                    s->stop = p;
                    s->next = p;
                    return;
                }
                // No run starting inside this one can reach a '=' either.
                s->stray = true;
                p = r;
                continue;
            }
            s->stray = true;
        }
        ++p;
    }
    s->stop = t.end;
    s->next = t.end;
    s->at_end = true;
}

// Calls fn for each non-blank piece of [first, last) that a comment ends and returns where the
// text after the last comment starts; null when fn answered false.
template <typename Fn>
const char *each_piece(Text &t, const char *first, const char *last, Fn fn) {
    const char *piece = first;
    for (const char *p = first; p < last;) {
        const char *q = (*p == '(') ? t.comment_end(p) : nullptr;
        if (!q) {
            ++p;
            continue;
        }
        vq_string s = span(piece, p);
        if (!vq_string_is_blank(&s) && !fn(s)) return nullptr;
        p = q;
        piece = q;
    }
    return piece;
}

// The value of [first, last) (trimmed, comments inside) without its comments: the single
// non-blank piece when there is one (as the rules pick it), else the non-blank pieces joined.
bool strip_comments(Text &t, const char *first, const char *last, vq_bytebuf *scratch, vq_string *out) {
    size_t before = 0;  // non-blank pieces before the last comment
    vq_string single{};
    const char *after = each_piece(t, first, last, [&](const vq_string &s) {
        if (before++ == 0) single = s;
        return true;
    });
    vq_string tail = span(after, last);
    bool tail_blank = vq_string_is_blank(&tail);
    if (before == 0) {
        *out = tail;
        vq_string_trim(out);
        return true;
    }
    if (before == 1 && tail_blank) {
        *out = single;
        vq_string_trim(out);
        return true;
    }
    vq_bytebuf_clear(scratch);
    if (!each_piece(t, first, last,
                    [&](const vq_string &s) { return vq_bytebuf_append_string(scratch, &s); }))
        return false;
    if (!tail_blank && !vq_bytebuf_append_string(scratch, &tail)) return false;
    *out = vq_bytebuf_view(scratch);
    vq_string_trim(out);
    return true;
}

// Main value of a scan: empty for a stray token at the end under the clean rule.
bool scan_result(Text &t, const Scan &s, vq_bytebuf *scratch, vq_string *raw, vq_string *value) {
    if (s.at_end && s.stray && t.clean) {
        *raw = {s.start, 0};
        *value = *raw;
        return true;
    }
    *raw = trimmed(s.start, s.stop);
    if (!s.comments) {
        *value = *raw;
        return true;
    }
    return strip_comments(t, raw->data, raw->data + raw->len, scratch, value);
}

// ---- Charset cache ----

struct CharsetEntry {
    char *name;
    size_t len;
    uint64_t hash;
    uint64_t used;
    bool known;
};

constexpr size_t kCharsetCacheSize = 64;
constexpr size_t kCharsetNameLimit = 512;

struct CharsetCache {
    CharsetEntry entries[kCharsetCacheSize] = {};
    size_t count = 0;
    uint64_t clock = 0;
    uint64_t hits = 0;
    uint64_t opens = 0;
    bool enabled = true;

    ~CharsetCache() { clear(); }
    void clear() {
        for (size_t i = 0; i < count; ++i) free(entries[i].name);
        count = 0;
        clock = 0;
        hits = 0;
        opens = 0;
    }
};

thread_local CharsetCache t_charsets;

uint64_t name_hash(const vq_string *s) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < s->len; ++i) {
        h ^= static_cast<unsigned char>(s->data[i]);
        h *= 1099511628211ull;
    }
    return h;
}

bool charset_name_usable(const vq_string *charset) {
    return charset && charset->data && charset->len > 0 && charset->len < kCharsetNameLimit;
}

CharsetEntry *charset_lookup(CharsetCache &c, const vq_string *charset, uint64_t hash) {
    for (size_t i = 0; i < c.count; ++i) {
        CharsetEntry &e = c.entries[i];
        if (e.hash == hash && e.len == charset->len && memcmp(e.name, charset->data, e.len) == 0) return &e;
    }
    return nullptr;
}

void charset_remember(CharsetCache &c, const vq_string *charset, uint64_t hash, bool known) {
    char *copy = static_cast<char *>(malloc(charset->len));
    if (!copy) return;  // the answer stays right, it is just not kept
    memcpy(copy, charset->data, charset->len);
    size_t slot;
    if (c.count < kCharsetCacheSize) {
        slot = c.count++;
    } else {
        slot = 0;
        for (size_t i = 1; i < c.count; ++i)
            if (c.entries[i].used < c.entries[slot].used) slot = i;
        free(c.entries[slot].name);
    }
    c.entries[slot] = {copy, charset->len, hash, ++c.clock, known};
}

// Whether a converter opens for the charset: the cached answer (a hit), else ICU's, which is
// then cached (an open). With out, a known name's converter is handed out (opened again on a
// hit); a mere check answers a hit without opening anything.
bool charset_probe(const vq_string *charset, UConverter **out) {
    if (out) *out = nullptr;
    if (!charset_name_usable(charset)) return false;
    CharsetCache &c = t_charsets;
    uint64_t hash = 0;
    if (c.enabled) {
        hash = name_hash(charset);
        if (CharsetEntry *e = charset_lookup(c, charset, hash)) {
            e->used = ++c.clock;
            ++c.hits;
            if (e->known && out) *out = vq_icu_converter_open(charset);
            return e->known;
        }
    }
    ++c.opens;
    UConverter *cnv = vq_icu_converter_open(charset);
    bool known = cnv != nullptr;
    if (c.enabled) charset_remember(c, charset, hash, known);
    if (out)
        *out = cnv;
    else
        vq_icu_converter_close(cnv);
    return known;
}

// A converter for the charset, or null when it cannot be opened (a cached "no" opens nothing).
UConverter *charset_open(const vq_string *charset) {
    UConverter *cnv;
    charset_probe(charset, &cnv);
    return cnv;
}

// ---- Parameters ----

struct ParamBuffers {
    vq_bytebuf name{};
    vq_bytebuf joined{};   // unescaped or comment-free value
    vq_bytebuf decoded{};  // percent-decoded value
    vq_bytebuf utf8{};     // converted value
    ~ParamBuffers() {
        vq_buffer_release(&name);
        vq_buffer_release(&joined);
        vq_buffer_release(&decoded);
        vq_buffer_release(&utf8);
    }
};

// Qualifying closing quote at q, and where the parameter's scan stops after it.
bool closing_quote(Text &t, const char *q, const char **stop) {
    const char *r = t.skip_blank_and_comments(q + 1);
    if (r == t.end || *r == ';') {
        *stop = r < t.end ? r + 1 : r;
        return true;
    }
    if (param_name_at(r, t.end)) {
        *stop = r;
        return true;
    }
    if (t.clean && (!t.last_semicolon || t.last_semicolon < q)) {
        *stop = q + 1;
        return true;
    }
    return false;
}

// First qualifying closing quote after the opening quote at open (null when none).
const char *find_closing_quote(Text &t, const char *open, const char **stop) {
    if (t.quote_memo && open >= t.quote_from && (!t.quote_result || open < t.quote_result)) {
        if (t.quote_result) closing_quote(t, t.quote_result, stop);
        return t.quote_result;
    }
    const char *found = nullptr;
    for (const char *q = open + 1; q < t.end;) {
        if (*q == '\\') {
            q = (q + 1 < t.end) ? q + 2 : t.end;
            continue;
        }
        if (*q == '"' && closing_quote(t, q, stop)) {
            found = q;
            break;
        }
        ++q;
    }
    t.quote_memo = true;
    t.quote_from = open;
    t.quote_result = found;
    return found;
}

bool unescape(const vq_string *in, vq_bytebuf *out) {
    vq_bytebuf_clear(out);
    if (!vq_bytebuf_reserve(out, in->len)) return false;
    const char *p = in->data, *end = in->data + in->len;
    char *w = out->data;
    while (p < end) {
        if (*p == '\\' && p + 1 < end) ++p;
        *w++ = *p++;
    }
    out->len = static_cast<size_t>(w - out->data);
    return true;
}

// "%XX" to bytes; a view when there is nothing to decode.
bool percent_decode(const vq_string *in, vq_bytebuf *out, vq_string *result) {
    const char *p = in->data, *end = in->data + in->len;
    const char *first = nullptr;
    for (const char *q = p; q < end; ++q) {
        if (*q == '%' && end - q >= 3 && vq_hex_value(q[1]) >= 0 && vq_hex_value(q[2]) >= 0) {
            first = q;
            break;
        }
    }
    if (!first) {
        *result = *in;
        return true;
    }
    vq_bytebuf_clear(out);
    if (!vq_bytebuf_reserve(out, in->len)) return false;
    char *w = out->data;
    memcpy(w, p, static_cast<size_t>(first - p));
    w += first - p;
    for (const char *q = first; q < end;) {
        int hi, lo;
        if (*q == '%' && end - q >= 3 && (hi = vq_hex_value(q[1])) >= 0 && (lo = vq_hex_value(q[2])) >= 0) {
            *w++ = static_cast<char>(hi * 16 + lo);
            q += 3;
        } else {
            *w++ = *q++;
        }
    }
    out->len = static_cast<size_t>(w - out->data);
    *result = vq_bytebuf_view(out);
    return true;
}

// The charset and encoded text of an extended value ("charset'language'text", or all text
// without a quote); false for a single quote, which leaves the value as written.
bool split_extended(const vq_string *value, vq_string *charset, vq_string *text) {
    *charset = {};
    *text = *value;
    const char *b = value->data, *e = value->data + value->len;
    const char *q1 = value->len ? static_cast<const char *>(memchr(b, '\'', value->len)) : nullptr;
    if (!q1) return true;
    const char *q2 = static_cast<const char *>(memchr(q1 + 1, '\'', static_cast<size_t>(e - q1 - 1)));
    if (!q2) return false;
    *charset = trimmed(b, q1);
    *text = span(q2 + 1, e);
    return true;
}

// Bytes converted from charset to UTF-8 (NFC) into utf8; the bytes themselves when the charset
// is empty or cannot be opened, or the conversion fails.
vq_string from_charset(const vq_string *charset, const vq_string *bytes, vq_bytebuf *utf8) {
    if (charset->len == 0 || bytes->len == 0) return *bytes;
    UConverter *cnv = charset_open(charset);
    if (!cnv) return *bytes;
    vq_string out = *bytes;
    vq_bytebuf_clear(utf8);
    if (vq_icu_convert_to_utf8_normalized(bytes, cnv, VQ_NFC, utf8)) out = vq_bytebuf_view(utf8);
    vq_icu_converter_close(cnv);
    return out;
}

// RFC 2231 value of an extended parameter.
bool extended_value(const vq_string *value, ParamBuffers &bufs, vq_string *out) {
    *out = *value;
    vq_string charset, text;
    if (!split_extended(value, &charset, &text)) return true;  // a single quote: left as written
    vq_string bytes;
    if (!percent_decode(&text, &bufs.decoded, &bytes)) return false;
    *out = from_charset(&charset, &bytes, &bufs.utf8);
    return true;
}

// "name*N" at the end of a name: the section N + 1 and the name without "*N" and the '*'
// before it; 0 and the name unchanged otherwise.
uint64_t split_section(vq_string *name) {
    if (name->len < 2) return 0;
    const char *b = name->data;
    const char *star = static_cast<const char *>(memrchr(b, '*', name->len));
    if (!star) return 0;
    const char *digits = star + 1, *end = b + name->len;
    size_t n = static_cast<size_t>(end - digits);
    if (n == 0 || n > 19) return 0;
    uint64_t v = 0;
    for (const char *p = digits; p < end; ++p) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (v > UINT32_MAX) return 0;
    const char *cut = star;
    while (cut > b && cut[-1] == '*') --cut;
    name->len = static_cast<size_t>(cut - b);
    return v + 1;
}

bool parse_params(Text &t, pinnix_mime_param_fn fn, void *user) {
    ParamBuffers bufs;
    const char *p = t.begin;
    const char *eq = nullptr;  // next '=' at or after p, once searched
    while (p < t.end) {
        // 1. blanks, comments and separators
        while (p < t.end) {
            if (is_space(*p) || *p == ';') {
                ++p;
            } else if (const char *q = t.comment_at(p)) {
                p = q;
            } else {
                break;
            }
        }
        if (p >= t.end) break;
        // 2. the next '='; a ';' before it drops a parameter without value
        if (!eq || eq < p) {
            eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(t.end - p)));
            if (!eq) break;
        }
        if (const char *semi = static_cast<const char *>(memchr(p, ';', static_cast<size_t>(eq - p)))) {
            p = semi + 1;
            continue;
        }
        pinnix_mime_param param{};
        const char *name_start = p;
        // 3. the name
        param.name_raw = trimmed(p, eq);
        param.name = param.name_raw;
        if (vq_utf8_find_non_ascii(&param.name_raw, nullptr)) {
            vq_bytebuf_clear(&bufs.name);
            // An ICU failure keeps the name as written.
            if (vq_utf8_normalize(VQ_NFKC, &param.name_raw, &bufs.name))
                param.name = vq_bytebuf_view(&bufs.name);
        }
        // 4. the value
        const char *v = skip_spaces(eq + 1, t.end);
        const char *stop = t.end;
        bool done = false;
        if (v == t.end) {
            param.value_raw = {v, 0};
            param.value = param.value_raw;
            done = true;
        } else if (*v == '"') {
            // 5. quoted
            if (const char *close = find_closing_quote(t, v, &stop)) {
                param.value_raw = span(v + 1, close);
                param.value = param.value_raw;
                if (param.value_raw.len && memchr(param.value_raw.data, '\\', param.value_raw.len)) {
                    if (!unescape(&param.value_raw, &bufs.joined)) return false;
                    param.value = vq_bytebuf_view(&bufs.joined);
                }
                done = true;
            }
        }
        if (!done) {
            // 6. unquoted (also a quote that never closes)
            Scan s;
            scan_value(t, v, &s);
            if (!scan_result(t, s, &bufs.joined, &param.value_raw, &param.value)) return false;
            while (param.value.len && param.value.data[param.value.len - 1] == '"') --param.value.len;
            vq_string_trim(&param.value);
            stop = s.next;
        }
        // 7. RFC 2231
        vq_string encoded{};
        if (param.name.len && param.name.data[param.name.len - 1] == '*') {
            while (param.name.len && param.name.data[param.name.len - 1] == '*') --param.name.len;
            encoded = param.value;
            vq_string decoded;
            if (!extended_value(&param.value, bufs, &decoded)) return false;
            param.value = decoded;
        }
        param.section = split_section(&param.name);
        // The joined value of continuation pieces is decoded from the octets of all of them.
        if (param.section && encoded.data) param.encoded = encoded;
        // 8.
        param.whole = span(name_start, stop);
        if (!fn(&param, user)) return false;
        p = stop;
    }
    return true;
}

// ---- Tables ----

struct Named {
    const char *name;
    uint32_t id;
};

uint32_t lookup(const vq_string *s, const Named *table, size_t n, uint32_t otherwise) {
    if (!s) return otherwise;
    for (size_t i = 0; i < n; ++i)
        if (vq_string_equal_cstr_nocase(s, table[i].name)) return table[i].id;
    return otherwise;
}

const Named kHeaderNames[] = {
    {"type", 0},        {"transfer-encoding", 1}, {"id", 2},   {"description", 3},
    {"disposition", 4}, {"language", 5},          {"base", 6}, {"location", 7},
    {"duration", 8},    {"features", 9},          {"md5", 10}, {"class", 11},
    {"length", 12},
};

// Indexed by major type id.
const vq_string kMajorNames[] = {
    {"text", 4},         {"image", 5},     {"audio", 5},   {"video", 5},
    {"application", 11}, {"multipart", 9}, {"message", 7}, {"model", 5},
};

uint32_t major_of(const vq_string *type) {
    for (uint32_t i = 0; i < std::size(kMajorNames); ++i)
        if (vq_string_equal_nocase(type, &kMajorNames[i])) return i;
    return PINNIX_MIME_MAJOR_OTHER;
}

const Named kEncodings[] = {
    {"7bit", 1},     {"8bit", 2},       {"binary", 3}, {"base64", 4}, {"quoted-printable", 5},
    {"uuencode", 6}, {"x-uuencode", 6},
};

const Named kDispositions[] = {{"inline", 1}, {"attachment", 2}};

enum Action : uint32_t { kIgnore, kCharset, kBoundary, kFileName, kNotListed };

const Named kTextParams[] = {
    {"charset", kCharset}, {"name", kFileName}, {"format", kIgnore}, {"delsp", kIgnore}};
const Named kRelatedParams[] = {{"boundary", kBoundary}, {"type", kIgnore}, {"start", kIgnore}};
const Named kReportParams[] = {{"boundary", kBoundary}, {"report-type", kIgnore}};
const Named kSignedParams[] = {{"boundary", kBoundary}, {"micalg", kIgnore}, {"protocol", kIgnore}};
const Named kMultipartParams[] = {{"boundary", kBoundary}, {"charset", kCharset}};
const Named kOctetParams[] = {{"name", kFileName}};
const Named kOtherParams[] = {
    {"charset", kCharset}, {"name", kFileName},           {"format", kIgnore},
    {"delsp", kIgnore},    {"x-apple-part-url", kIgnore},
};
const Named kDispositionParams[] = {
    {"filename", kFileName}, {"creation-date", kIgnore}, {"modification-date", kIgnore},
    {"read-date", kIgnore},  {"size", kIgnore},
};

struct Table {
    const Named *items;
    size_t count;
};

template <size_t N>
constexpr Table table_of(const Named (&a)[N]) {
    return {a, N};
}

Table content_type_table(const pinnix_mime_media_type &mt) {
    switch (mt.major) {
        case PINNIX_MIME_MAJOR_TEXT:
            return table_of(kTextParams);
        case PINNIX_MIME_MAJOR_MULTIPART:
            if (vq_string_equal_cstr_nocase(&mt.subtype, "related")) return table_of(kRelatedParams);
            if (vq_string_equal_cstr_nocase(&mt.subtype, "report")) return table_of(kReportParams);
            if (vq_string_equal_cstr_nocase(&mt.subtype, "signed")) return table_of(kSignedParams);
            return table_of(kMultipartParams);
        case PINNIX_MIME_MAJOR_APPLICATION:
            if (vq_string_equal_cstr_nocase(&mt.subtype, "octet-stream")) return table_of(kOctetParams);
            return table_of(kOtherParams);
        case PINNIX_MIME_MAJOR_OTHER:
            return {nullptr, 0};
        default:
            return table_of(kOtherParams);
    }
}

// ---- Collecting ----

struct Collect {
    const vq_string *text;  // the header value every view lies in
    MimePartSink *sink;
    pinnix_mime_param *first = nullptr;
    uint64_t count = 0;
    pinnix_mime_param *pieces = nullptr;
    size_t piece_count = 0;
    size_t piece_capacity = 0;
    ~Collect() { free(pieces); }
};

bool keep_view(Collect &c, const vq_string *in, vq_string *out) {
    if (vq_string_contains_span(c.text, in)) {
        *out = *in;
        return true;
    }
    if (in->len == 0) {
        *out = {};
        return true;
    }
    return c.sink->copy(in, out);
}

bool add_param(Collect &c, const pinnix_mime_param *param) {
    pinnix_mime_param *stored = c.sink->add_param(param);
    if (!stored) return false;
    if (c.count++ == 0) c.first = stored;
    return true;
}

bool collect_param(const pinnix_mime_param *param, void *user) {
    Collect &c = *static_cast<Collect *>(user);
    pinnix_mime_param p = *param;
    if (!keep_view(c, &param->name, &p.name) || !keep_view(c, &param->value, &p.value) ||
        !keep_view(c, &param->encoded, &p.encoded))
        return false;
    if (!add_param(c, &p)) return false;
    if (p.section) {
        if (c.piece_count == c.piece_capacity) {
            size_t capacity = c.piece_capacity ? c.piece_capacity * 2 : 8;
            if (capacity > SIZE_MAX / sizeof(pinnix_mime_param)) return false;
            void *grown = realloc(c.pieces, capacity * sizeof(pinnix_mime_param));
            if (!grown) return false;
            c.pieces = static_cast<pinnix_mime_param *>(grown);
            c.piece_capacity = capacity;
        }
        c.pieces[c.piece_count++] = p;
    }
    return true;
}

// Appends a piece's octets: an extended piece percent-decoded (the group's first one after
// its charset and language, which it reports), any other piece as its literal value.
bool append_piece(const pinnix_mime_param &piece, bool first, vq_string *charset, vq_bytebuf *decoded,
                  vq_bytebuf *joined) {
    if (!piece.encoded.data) return vq_bytebuf_append_string(joined, &piece.value);
    vq_string text = piece.encoded;
    if (first && !split_extended(&piece.encoded, charset, &text))
        return vq_bytebuf_append_string(joined, &piece.encoded);  // a single quote: as written
    vq_string bytes;
    if (!percent_decode(&text, decoded, &bytes)) return false;
    return vq_bytebuf_append_string(joined, &bytes);
}

bool join_pieces(Collect &c, vq_bytebuf *scratch) {
    if (!c.piece_count) return true;
    vq_bytebuf decoded{}, utf8{};
    bool ok = true;
    std::stable_sort(c.pieces, c.pieces + c.piece_count,
                     [](const pinnix_mime_param &a, const pinnix_mime_param &b) {
                         int order = vq_string_compare_nocase(&a.name, &b.name);
                         return order != 0 ? order < 0 : a.section < b.section;
                     });
    for (size_t i = 0; i < c.piece_count;) {
        size_t j = i + 1;
        while (j < c.piece_count && vq_string_compare_nocase(&c.pieces[i].name, &c.pieces[j].name) == 0) ++j;
        // RFC 2231: the octets of all sections in order, then one conversion from the charset
        // the first section names, so a character may span sections.
        vq_bytebuf_clear(scratch);
        vq_string charset{};
        for (size_t k = i; ok && k < j; ++k)
            ok = append_piece(c.pieces[k], k == i, &charset, &decoded, scratch);
        if (!ok) break;
        pinnix_mime_param joined{};
        joined.name = c.pieces[i].name;
        vq_string octets = vq_bytebuf_view(scratch);
        vq_string value = from_charset(&charset, &octets, &utf8);
        if (value.len && !c.sink->copy(&value, &joined.value)) ok = false;
        if (!ok || !add_param(c, &joined)) {
            ok = false;
            break;
        }
        i = j;
    }
    vq_buffer_release(&decoded);
    vq_buffer_release(&utf8);
    return ok;
}

}  // namespace

// ---- Lookups ----

bool pinnix_mime_header_id(const vq_string *name, uint32_t *id) {
    if (!name || !vq_string_has_prefix_cstr_nocase(name, "content-")) return false;
    vq_string rest{name->data + 8, name->len - 8};
    if (id) *id = lookup(&rest, kHeaderNames, std::size(kHeaderNames), PINNIX_MIME_HEADER_OTHER);
    return true;
}

uint32_t pinnix_mime_encoding_id(const vq_string *value) {
    return lookup(value, kEncodings, std::size(kEncodings), PINNIX_MIME_ENCODING_OTHER);
}

uint32_t pinnix_mime_encoding_decoder(uint32_t id) {
    switch (id) {
        case PINNIX_MIME_ENCODING_BASE64:
            return PINNIX_MIME_DECODER_BASE64;
        case PINNIX_MIME_ENCODING_UUENCODE:
            return PINNIX_MIME_DECODER_UUENCODE;
        case PINNIX_MIME_ENCODING_QUOTED_PRINTABLE:
            return PINNIX_MIME_DECODER_QUOTED_PRINTABLE;
        default:
            return PINNIX_MIME_DECODER_NONE;
    }
}

uint32_t pinnix_mime_disposition_id(const vq_string *value) {
    return lookup(value, kDispositions, std::size(kDispositions), PINNIX_MIME_DISPOSITION_OTHER);
}

const vq_string *pinnix_mime_type_major_name(uint32_t major) {
    return major < std::size(kMajorNames) ? &kMajorNames[major] : nullptr;
}

bool pinnix_mime_media_type_parse(const vq_string *value, pinnix_mime_media_type *out) {
    if (!out) return false;
    *out = {};
    if (!value || !value->data || !value->len) return false;
    const char *b = value->data, *e = b + value->len;
    const char *slash = static_cast<const char *>(memchr(b, '/', value->len));
    if (!slash) return false;
    out->type = trimmed(b, slash);
    out->subtype = trimmed(slash + 1, e);
    const char *first = out->type.len ? out->type.data : slash;
    const char *last = out->subtype.len ? out->subtype.data + out->subtype.len : slash + 1;
    out->media_type = span(first, last);
    out->major = major_of(&out->type);
    return true;
}

// ---- Values and parameters ----

bool pinnix_mime_value_split(const vq_string *value, const mime_parse_params *params, pinnix_mime_value *main,
                             vq_string *rest, vq_bytebuf *scratch) {
    if (main) *main = {};
    if (rest) *rest = {};
    if (!value || !value->data || !main || !scratch) return value && main && scratch;
    Text t(value->data, value->data + value->len, params && params->mime_param_value_clean);
    Scan s;
    scan_value(t, skip_spaces(t.begin, t.end), &s);
    if (!scan_result(t, s, scratch, &main->raw, &main->value)) return false;
    if (rest && !s.at_end) *rest = span(s.next, t.end);
    return true;
}

bool pinnix_mime_params_parse(const vq_string *text, const mime_parse_params *params, pinnix_mime_param_fn fn,
                              void *user) {
    if (!fn) return false;
    if (!text || !text->data || !text->len) return true;
    Text t(text->data, text->data + text->len, params && params->mime_param_value_clean);
    return parse_params(t, fn, user);
}

bool pinnix_mime_rfc2047_decode(const vq_string *value, int kind, vq_bytebuf *scratch, vq_string *out,
                                bool *changed) {
    if (changed) *changed = false;
    if (!out) return false;
    *out = value ? *value : vq_string{};
    if (kind < PINNIX_RFC2047_BYTES || kind > PINNIX_RFC2047_NFKC || !scratch) return false;
    if (!value || !value->data || value->len < 8) return true;

    const char *b = value->data, *e = b + value->len;
    const char *text_start = b;
    bool found = false;
    vq_bytebuf bytes{};
    bool ok = true;
    for (const char *pos = b; ok;) {
        const char *eq = nullptr;
        for (const char *q = pos; e - q >= 8; ++q) {
            q = static_cast<const char *>(memchr(q, '=', static_cast<size_t>(e - q)));
            if (!q || e - q < 8) break;
            if (q[1] == '?') {
                eq = q;
                break;
            }
        }
        if (!eq) break;
        const char *charset_start = eq + 2;
        const char *q1 =
            static_cast<const char *>(memchr(charset_start, '?', static_cast<size_t>(e - charset_start)));
        if (!q1 || q1 == charset_start || q1 == e - 1) break;
        const char *q2 = static_cast<const char *>(memchr(q1 + 1, '?', static_cast<size_t>(e - q1 - 1)));
        if (!q2) {
            pos = eq + 1;
            continue;
        }
        const char *q3 = static_cast<const char *>(memchr(q2 + 1, '?', static_cast<size_t>(e - q2 - 1)));
        if (!q3 || q3 == e - 1) break;
        char encoding = q2 > q1 + 1 ? q1[1] : '\0';
        if (q3[1] != '=' || (encoding != 'b' && encoding != 'B' && encoding != 'q' && encoding != 'Q')) {
            // Passed over (an unknown encoding stays as written); the search goes on after its '='.
            pos = eq + 1;
            continue;
        }
        if (!found) {
            found = true;
            vq_bytebuf_clear(scratch);
        }
        vq_string gap = span(text_start, eq);
        if (!vq_string_is_blank(&gap) && !vq_bytebuf_append_string(scratch, &gap)) {
            ok = false;
            break;
        }
        vq_string charset = span(charset_start, q1);
        if (const char *star = static_cast<const char *>(memrchr(charset.data, '*', charset.len)))
            charset.len = static_cast<size_t>(star - charset.data);
        vq_string text = span(q2 + 1, q3);
        vq_bytebuf *target = kind == PINNIX_RFC2047_BYTES ? scratch : &bytes;
        if (target == &bytes) vq_bytebuf_clear(&bytes);
        if (!vq_bytebuf_reserve(target, text.len)) {
            ok = false;
            break;
        }
        if (encoding == 'q' || encoding == 'Q') {
            char *w = vq_bytebuf_end(target);
            const char *start = w;
            for (const char *p = text.data, *end = p + text.len; p < end;) {
                int hi, lo;
                if (*p == '_') {
                    *w++ = ' ';
                    ++p;
                } else if (*p == '=' && end - p >= 3 && (hi = vq_hex_value(p[1])) >= 0 &&
                           (lo = vq_hex_value(p[2])) >= 0) {
                    *w++ = static_cast<char>(hi * 16 + lo);
                    p += 3;
                } else {
                    *w++ = *p++;
                }
            }
            target->len += static_cast<size_t>(w - start);
        } else if (text.len) {
            // Room for one byte per character covers every run; a false answer keeps what fit.
            vq_base64_decode_loose(&text, target);
        }
        if (kind != PINNIX_RFC2047_BYTES && bytes.len) {
            vq_string decoded = vq_bytebuf_view(&bytes);
            UConverter *cnv = charset_open(&charset);
            if (!cnv) cnv = vq_icu_converter_open_utf8();
            bool converted = false;
            if (cnv) {
                converted = kind == PINNIX_RFC2047_UTF8
                                ? vq_icu_convert_to_utf8(&decoded, cnv, scratch)
                                : vq_icu_convert_to_utf8_normalized(
                                      &decoded, cnv, kind == PINNIX_RFC2047_NFC ? VQ_NFC : VQ_NFKC, scratch);
            }
            vq_icu_converter_close(cnv);
            // Bytes that will not convert are kept as they are.
            if (!converted && !vq_bytebuf_append_string(scratch, &decoded)) {
                ok = false;
                break;
            }
        }
        text_start = q3 + 2;
        pos = text_start;
    }
    vq_buffer_release(&bytes);
    if (!ok) return false;
    if (!found) return true;
    vq_string tail = span(text_start, e);
    if (!vq_bytebuf_append_string(scratch, &tail)) return false;
    *out = vq_bytebuf_view(scratch);
    if (changed) *changed = true;
    return true;
}

// ---- Charsets ----

bool pinnix_mime_charset_known(const vq_string *charset) {
    return charset_probe(charset, nullptr);
}

void pinnix_mime_charset_cache_get_stats(pinnix_mime_charset_cache_stats *out) {
    if (!out) return;
    const CharsetCache &c = t_charsets;
    out->hits = c.hits;
    out->opens = c.opens;
    out->entries = static_cast<uint32_t>(c.count);
}

void pinnix_mime_charset_cache_reset() {
    t_charsets.clear();
}

void pinnix_mime_charset_cache_set_enabled(bool enabled) {
    t_charsets.enabled = enabled;
}

// ---- Parts ----

bool pinnix_mime_header_collect(const pinnix_header *header, const mime_parse_params *params,
                                MimePartSink *sink, pinnix_mime_header *out) {
    if (!header || !sink || !out) return false;
    *out = {};
    out->header = header;
    if (!pinnix_mime_header_id(&header->name, &out->id)) out->id = PINNIX_MIME_HEADER_OTHER;

    vq_bytebuf scratch{};
    Collect c;
    c.text = &header->value;
    c.sink = sink;
    pinnix_mime_value main;
    vq_string rest;
    bool ok = pinnix_mime_value_split(&header->value, params, &main, &rest, &scratch);
    if (ok) {
        out->value_raw = main.raw;
        ok = keep_view(c, &main.value, &out->value);
    }
    if (ok && rest.data &&
        (out->id == PINNIX_MIME_HEADER_TYPE || out->id == PINNIX_MIME_HEADER_DISPOSITION)) {
        ok = pinnix_mime_params_parse(&rest, params, collect_param, &c) && join_pieces(c, &scratch);
        out->params = c.first;
        out->param_count = c.count;
    }
    vq_buffer_release(&scratch);
    return ok;
}

namespace {

struct PartState {
    MimePartSink *sink;
    vq_bytebuf scratch{};
    bool type_taken = false;
    uint32_t major = PINNIX_MIME_MAJOR_OTHER;
    bool has_encoding = false;
    bool has_charset = false;
    bool has_boundary = false;
    vq_string file_name{};
    bool file_name_from_disposition = false;
    ~PartState() { vq_buffer_release(&scratch); }
};

// A disposition's "filename" is what mail clients save the part as: it replaces a Content-Type
// "name" taken earlier, and a later "name" never replaces it.
bool apply_params(PartState &st, const pinnix_mime_header &h, Table table, bool disposition) {
    for (uint64_t i = 0; i < h.param_count; ++i) {
        const pinnix_mime_param &p = h.params[i];
        if (p.section) continue;
        switch (lookup(&p.name, table.items, table.count, kNotListed)) {
            case kCharset:
                if (!st.has_charset && pinnix_mime_charset_known(&p.value)) {
                    st.has_charset = true;
                    st.sink->set_charset(&p.value);
                }
                break;
            case kBoundary:
                if (!st.has_boundary && !vq_string_is_blank(&p.value)) {
                    st.has_boundary = true;
                    st.sink->set_boundary(&p.value);
                }
                break;
            case kFileName:
                if (disposition ? !st.file_name_from_disposition : vq_string_is_blank(&st.file_name)) {
                    vq_string decoded;
                    bool changed;
                    if (!pinnix_mime_rfc2047_decode(&p.value, PINNIX_RFC2047_NFKC, &st.scratch, &decoded,
                                                    &changed))
                        return false;
                    if (changed) {
                        vq_string copy;
                        if (!st.sink->copy(&decoded, &copy)) return false;
                        decoded = copy;
                    }
                    if (disposition && vq_string_is_blank(&decoded) && !vq_string_is_blank(&st.file_name))
                        break;  // a blank filename keeps the name
                    st.file_name = decoded;
                    st.file_name_from_disposition = disposition && !vq_string_is_blank(&decoded);
                    st.sink->set_file_name(&decoded);
                }
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

bool pinnix_mime_headers_apply(const pinnix_mime_header *headers, size_t count, MimePartSink *sink) {
    if (!sink || (!headers && count)) return false;
    PartState st;
    st.sink = sink;
    for (size_t i = 0; i < count; ++i) {
        const pinnix_mime_header &h = headers[i];
        switch (h.id) {
            case PINNIX_MIME_HEADER_TYPE: {
                pinnix_mime_media_type mt;
                if (!pinnix_mime_media_type_parse(&h.value, &mt)) break;
                if (!st.type_taken || st.major == PINNIX_MIME_MAJOR_OTHER) {
                    st.type_taken = true;
                    st.major = mt.major;
                    sink->set_media_type(&mt);
                }
                if (mt.major != PINNIX_MIME_MAJOR_OTHER &&
                    !apply_params(st, h, content_type_table(mt), false))
                    return false;
                break;
            }
            case PINNIX_MIME_HEADER_TRANSFER_ENCODING:
                if (!st.has_encoding) {
                    st.has_encoding = true;
                    sink->set_encoding(&h.value, pinnix_mime_encoding_id(&h.value));
                }
                break;
            case PINNIX_MIME_HEADER_DISPOSITION: {
                uint32_t id = pinnix_mime_disposition_id(&h.value);
                if (id == PINNIX_MIME_DISPOSITION_OTHER) break;
                sink->set_disposition(id);
                if (!apply_params(st, h, table_of(kDispositionParams), true)) return false;
                break;
            }
            default:
                // Content-ID, -Description, -Language, -Class and -Length are known and change
                // nothing; the rest are passed over.
                break;
        }
    }
    return true;
}
