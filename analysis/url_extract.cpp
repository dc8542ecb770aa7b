/*
 * Finds URLs in plain text or HTML and hands them to a callback as url_match records, then looks
 * inside each reported match for further URLs, up to a depth limit. url_extract picks the scan;
 * both scans locate a candidate, decode it, have its parts parsed and end in url_emit, which calls
 * the consumer and then url_find_nested. One url_extract_state carries the consumer, the depth,
 * the result code and the scratch memory. That scratch is reset for every top-level URL, so
 * decoded slices must not be used once the next one begins. A non-zero code ends the whole run.
 */
#include "analysis/url_extract.h"

#include <algorithm>
#include <cstring>

#include "analysis/html_tokenizer.h"
#include "analysis/url_path.h"
#include "analysis/url_settings.h"
#include "foundation/vq_cpmap.h"
#include "foundation/vq_html.h"
#include "foundation/vq_utf8.h"

namespace {

inline bool is_alpha(char c) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes into the table where char
    // is signed.
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_ALPHA) != 0;
}
inline bool is_alnum(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_ALNUM) != 0;
}

inline size_t span(const char *first, const char *last) {
    return static_cast<size_t>(last - first);
}

const char *find_space(const char *p, const char *end) {
    while (p < end && !url_is_space(*p)) ++p;
    return p;
}

const char *skip_space(const char *p, const char *end) {
    while (p < end && url_is_space(*p)) ++p;
    return p;
}

// Consumer codes outside 0..3 count as failures.
uint32_t consumer_code(uint32_t code) {
    return code <= URL_FOUND_STOP_OTHER ? code : URL_FOUND_FAIL;
}

int final_result(uint32_t code) {
    switch (code) {
        case URL_FOUND_CONTINUE:
            return URL_EXTRACT_DONE;
        case URL_FOUND_STOP:
            return URL_EXTRACT_STOPPED;
        case URL_FOUND_STOP_OTHER:
            return URL_EXTRACT_STOPPED_OTHER;
        default:
            return URL_EXTRACT_FAILED;
    }
}

// Records the failure as well as returning it: the HTML scan's callbacks can pass on only a bool,
// and url_find_in_html reads the code back from the state.
uint32_t fail(url_extract_state *st) {
    st->result = URL_FOUND_FAIL;
    return URL_FOUND_FAIL;
}

// name + ':' (when the name is not empty) + hier, in scratch.
bool rebuild_decoded(url_scratch *scratch, url_match *m) {
    const vq_string &name = m->scheme.name;
    size_t colon = name.len ? 1 : 0;
    size_t n = name.len + colon + m->hier.len;
    // Asking for one byte when there is nothing to copy keeps an empty result apart from a failed
    // allocation, whatever a request for zero bytes gives.
    char *buf = url_scratch_alloc(scratch, n ? n : 1);
    if (!buf) return false;
    if (name.len) memcpy(buf, name.data, name.len);
    if (colon) buf[name.len] = ':';
    if (m->hier.len) memcpy(buf + name.len + colon, m->hier.data, m->hier.len);
    m->decoded_text = {buf, n};
    return true;
}

// Turns each "%25" into '%' in one pass; the slice stays as it is when it holds none.
bool url_collapse_percent25(url_scratch *scratch, const vq_string &in, vq_string *out, uint32_t *flags) {
    static const vq_string kNeedle = {"%25", 3};
    if (in.len < 3 || !vq_string_find(&in, &kNeedle)) {
        *out = in;
        return true;
    }
    // The output is never longer than the input, so in.len bytes are enough. The unused tail is
    // given back below, which needs this to be still the latest allocation in the scratch.
    char *buf = url_scratch_alloc(scratch, in.len);
    if (!buf) return false;
    size_t n = 0;
    for (size_t i = 0; i < in.len; ++i) {
        buf[n++] = in.data[i];
        // The '%' just copied stands for the whole escape, and the output is not looked at again:
        // "%2525" becomes "%25", not "%".
        if (in.data[i] == '%' && in.len - i >= 3 && in.data[i + 1] == '2' && in.data[i + 2] == '5') i += 2;
    }
    url_scratch_shrink_last(scratch, n);
    *out = {buf, n};
    *flags |= DOUBLE_PERCENT_ENCODING;
    return true;
}

// ---- Emission and nested URLs ----

uint32_t url_emit(url_extract_state *st, const url_match *m);

// A scheme-anchored candidate in cand (leading white space skipped): its start and scheme.
bool nested_candidate(const vq_string &cand, vq_string *scheme_text, uint32_t *id) {
    if (!cand.data) return false;
    const char *end = cand.data + cand.len;
    const char *p = skip_space(cand.data, end);
    vq_string rest = {p, span(p, end)};
    return url_scheme_detect(&rest, scheme_text, id, nullptr);
}

uint32_t url_emit_nested(url_extract_state *parent, const vq_string &scheme_text, uint32_t id,
                         const char *end, bool copy) {
    // scanned is passed down unchanged, so at any depth the test below compares with the text
    // given to url_extract, not with the parent's match.
    url_extract_state child = {
        parent->callback, parent->user, parent->max_depth, parent->depth + 1, nullptr, 0, {},
        parent->scanned};
    const size_t len = span(scheme_text.data, end);
    // A candidate that lies in the parent's scratch would be freed or reused with it.
    vq_string cand = {scheme_text.data, len};
    if (!vq_string_contains_span(&parent->scanned, &cand)) copy = true;
    url_scratch_reset(&child.scratch, len);
    const char *text = scheme_text.data;
    if (copy) {
        char *buf = url_scratch_alloc(&child.scratch, len);
        if (!buf) {
            url_scratch_free(&child.scratch);
            return fail(parent);
        }
        memcpy(buf, text, len);
        text = buf;
    }
    const size_t name_len = scheme_text.len - 1;
    url_match m = {};
    m.text = {text, len};
    m.scheme_text = {text, name_len + 1};
    m.scheme = {{text, name_len}, id};
    m.rest = {text + name_len + 1, len - name_len - 1};
    m.hier = m.rest;
    m.decoded_text = m.text;
    m.general_flags = RECURSIVE;
    m.depth = child.depth;
    uint32_t code = url_match_parse_parts(&m, &child.scratch) ? url_emit(&child, &m) : URL_FOUND_FAIL;
    url_scratch_free(&child.scratch);
    if (code) parent->result = code;
    return code;
}

// Carries the state into a foreach callback and the code back out. The callback itself can only
// return false, which would not tell a consumer's stop from a failed walk.
struct NestedWalk {
    url_extract_state *st;
    uint32_t code;
};

bool nested_in_segment(const url_segment *seg, size_t, void *user) {
    NestedWalk *w = static_cast<NestedWalk *>(user);
    vq_string scheme_text;
    uint32_t id;
    if (!nested_candidate(seg->decoded, &scheme_text, &id)) return true;
    w->code = url_emit_nested(w->st, scheme_text, id, seg->decoded.data + seg->decoded.len, true);
    return w->code == 0;
}

// When the item has a value only the value is tried; the key is tried when raw_value is null. Text
// that needed no decoding may be used in place, so the decoded flag serves as the copy argument.
bool nested_in_query_item(const url_query_item *item, size_t, void *user) {
    NestedWalk *w = static_cast<NestedWalk *>(user);
    const bool has_value = item->raw_value.data != nullptr;
    const vq_string &cand = has_value ? item->value : item->key;
    const bool decoded = has_value ? item->value_decoded : item->key_decoded;
    vq_string scheme_text;
    uint32_t id;
    if (!nested_candidate(cand, &scheme_text, &id)) return true;
    w->code = url_emit_nested(w->st, scheme_text, id, cand.data + cand.len, decoded);
    return w->code == 0;
}

// Searches path, query and fragment in that order, each only when its anchor flag is set. The code
// is tested before ok, because a walk ended by a consumer's stop must keep that code and not turn
// into a failure.
uint32_t url_find_nested(url_extract_state *st, const url_match *m) {
    if (m->anchor_flags & ANCHOR_PATH) {
        NestedWalk w = {st, 0};
        bool ok = url_path_foreach_segment(&m->path.raw, nested_in_segment, &w, nullptr, nullptr, true);
        if (w.code) return w.code;
        if (!ok) return fail(st);
    }
    if (m->anchor_flags & ANCHOR_QUERY) {
        NestedWalk w = {st, 0};
        bool ok = url_query_foreach_item(&m->query.raw, nested_in_query_item, &w, true);
        if (w.code) return w.code;
        if (!ok) return fail(st);
    }
    if (m->anchor_flags & ANCHOR_FRAGMENT) {
        vq_string scheme_text;
        uint32_t id;
        if (nested_candidate(m->fragment, &scheme_text, &id)) {
            uint32_t code = url_emit_nested(st, scheme_text, id, m->fragment.data + m->fragment.len, true);
            if (code) return code;
        }
    }
    return 0;
}

// The consumer sees the outer URL first, then the nested ones depth first. With max_depth 2, URLs
// at depths 0, 1 and 2 are reported; with 0 the nested search is off.
uint32_t url_emit(url_extract_state *st, const url_match *m) {
    st->current = m;
    // The context lives on this stack frame and st->current is set only for the call, so the
    // consumer must not keep the context after it returns.
    url_found_context ctx = {st, m};
    uint32_t code = consumer_code(st->callback(m, &ctx, st->user));
    st->current = nullptr;
    if (code) {
        st->result = code;
        return code;
    }
    if (st->depth >= st->max_depth) return 0;
    return url_find_nested(st, m);
}

// ---- Plain text ----

// The scratch is reset for the URL; text and rest are set.
uint32_t emit_plain(url_extract_state *st, url_match *m) {
    // The caller has already set any scheme. For "http:a%2541" hier becomes "a%41" and
    // decoded_text is rebuilt as "http:a%41"; when nothing collapses, decoded_text is simply the
    // original text.
    if (!url_collapse_percent25(&st->scratch, m->rest, &m->hier, &m->general_flags)) return fail(st);
    m->decoded_text = m->text;
    if ((m->general_flags & DOUBLE_PERCENT_ENCODING) && !rebuild_decoded(&st->scratch, m)) return fail(st);
    if (!url_match_parse_parts(m, &st->scratch)) return fail(st);
    return url_emit(st, m);
}

// In later_labels and after_later_dot at least two labels have been seen, so a token that ends
// there counts; in the other states it is dropped.
enum class Bare { seek, first_label, after_first_dot, later_labels, after_later_dot };

inline bool label_start(char c) {
    // A '%' can arrive here only as a decoded "%25", since url_find_bare_host deals with the
    // written '%' before it looks at the state.
    return is_alnum(c) || c == '%';
}
inline bool joiner(char c) {
    return c == '-' || c == '_';
}
inline bool label_byte(char c) {
    return label_start(c) || joiner(c);
}

// The next token of at least two dot-separated labels in [p, end) that counts; null when none.
const char *url_find_bare_host(const char *p, const char *end) {
    // Escapes are judged by the byte they stand for, so "a%2Eb" has two labels. In the first label
    // a joiner right before the dot, or two joiners in a row, drops the token: in "a--b.c" the
    // second '-' returns to seek and "b.c" is found. Only the start of the token is returned; the
    // caller decides where the URL ends.
    Bare state = Bare::seek;
    const char *token = nullptr;
    char prev = 0;
    while (p < end) {
        char c;
        size_t n = 1;
        if (*p == '%') {
            // A '%' in the last two bytes cannot begin an escape. It ends a token that already has
            // two labels; otherwise it is passed over with state and prev unchanged.
            if (end - p < 3) {
                if (state == Bare::later_labels || state == Bare::after_later_dot) return token;
                ++p;  // passed over
                continue;
            }
            if (!url_is_escape_at(p, end)) {
                ++p;
                continue;
            }
            c = static_cast<char>(url_hex_value(p[1]) * 16 + url_hex_value(p[2]));
            n = 3;
        } else {
            c = *p;
        }
        switch (state) {
            case Bare::seek:
                if (label_start(c)) {
                    token = p;
                    state = Bare::first_label;
                }
                break;
            case Bare::first_label:
                if (c == '.') {
                    state = label_start(prev) ? Bare::after_first_dot : Bare::seek;
                } else if (!label_byte(c) || (joiner(c) && joiner(prev))) {
                    state = Bare::seek;
                }
                break;
            case Bare::after_first_dot:
                state = label_start(c) ? Bare::later_labels : Bare::seek;
                break;
            case Bare::later_labels:
                if (c == '.') {
                    if (!label_start(prev)) return token;
                    state = Bare::after_later_dot;
                } else if (!label_byte(c) || (joiner(c) && joiner(prev))) {
                    return token;
                }
                break;
            case Bare::after_later_dot:
                // Two labels are already there, so a byte that cannot begin another one ends the
                // token without spoiling it: "a.b./x" still counts from 'a'.
                if (!label_start(c)) return token;
                state = Bare::later_labels;
                break;
        }
        prev = c;
        p += n;
    }
    return (state == Bare::later_labels || state == Bare::after_later_dot) ? token : nullptr;
}

uint32_t emit_unanchored(url_extract_state *st, const char *p, const char *end) {
    while (p < end) {
        const char *token = url_find_bare_host(p, end);
        if (!token) return 0;
        // The host only decides where the URL starts; it runs on to the next white space, so "see
        // a.b/c?d" gives "a.b/c?d". The search resumes after that, so one word yields at most one
        // URL.
        const char *stop = find_space(token, end);
        url_match m = {};
        m.text = {token, span(token, stop)};
        m.rest = m.text;
        m.general_flags = UNANCHORED;
        url_scratch_reset(&st->scratch, m.text.len);
        uint32_t code = emit_plain(st, &m);
        if (code) return code;
        p = stop < end ? stop + 1 : end;
    }
    return 0;
}

uint32_t url_find_in_text(url_extract_state *st, const char *text, const char *end, bool unanchored) {
    // The scan goes from colon to colon and looks up the name before each. lower keeps a scheme
    // from starting inside the previous URL or before a colon that was followed by white space.
    const char *pos = text;    // where the next URL may start
    const char *lower = text;  // lowest start of a scheme
    const char *search = text;
    while (end - search > 3) {
        // The last byte is left out of the search so that colon[1] can be read below.
        const char *colon = static_cast<const char *>(memchr(search, ':', span(search, end) - 1));
        if (!colon) break;
        search = colon + 1;
        if (url_is_space(colon[1])) {
            lower = colon + 1;
            continue;
        }
        // Looks back at most six bytes, and not past lower; leading bytes that are no letters are
        // then skipped, and fewer than three remaining bytes are not looked up.
        const char *back = colon - lower > 6 ? colon - 6 : lower;
        while (back < colon && !is_alpha(*back)) ++back;
        if (colon - back < 3) continue;
        const char *scheme = nullptr;
        uint32_t id = 0;
        // The longest name is tried first and shortened from the left, so "xhttp:" still yields
        // "http", and a longer known name wins over its own tail.
        for (const char *s = back; colon - s >= 3; ++s) {
            vq_string name = {s, span(s, colon)};
            if (url_scheme_lookup(&name, &id)) {
                scheme = s;
                break;
            }
        }
        if (!scheme) continue;
        // The gap between the previous URL and this scheme is searched first, which keeps the
        // callbacks in text order. It uses the same scratch, so the reset for the anchored URL has
        // to come after it.
        if (unanchored) {
            uint32_t code = emit_unanchored(st, pos, scheme);
            if (code) return code;
        }
        const char *stop = find_space(colon + 1, end);
        if (id == URL_SCHEME_MAILTO) {
            const char *gt = static_cast<const char *>(memchr(colon + 1, '>', span(colon + 1, stop)));
            if (gt) stop = gt;
        }
        url_match m = {};
        m.text = {scheme, span(scheme, stop)};
        m.scheme_text = {scheme, span(scheme, colon + 1)};
        m.scheme = {{scheme, span(scheme, colon)}, id};
        m.rest = {colon + 1, span(colon + 1, stop)};
        url_scratch_reset(&st->scratch, m.text.len);
        uint32_t code = emit_plain(st, &m);
        if (code) return code;
        pos = stop < end ? stop + 1 : end;
        lower = pos;
        search = pos;
    }
    if (unanchored) return emit_unanchored(st, pos, end);
    return 0;
}

// ---- HTML ----

// Character references in a URL part, written into scratch; the part itself when it holds none.
bool html_url_decode(url_scratch *scratch, const vq_string &in, bool attribute_form, uint32_t *flags,
                     vq_string *out) {
    const char *p = in.data;
    const char *end = p + in.len;
    html_char_ref ref;
    const char *after;
    if (!p || !html_char_ref_find(p, end, &ref, &after)) {
        *out = in;
        return true;
    }
    *flags |= HTML_ENTITY;
    // For "a&#46;b" seven bytes are reserved and three used, "a.b", with HTML_ENTITY and
    // HTML_ENTITY_NUMERIC set.
    char *buf = url_scratch_alloc(scratch, in.len);
    if (!buf) return false;
    size_t n = 0;
    // A reference never decodes to more bytes than it is written with, so in.len bounds it all.
    auto put = [&](const char *bytes, size_t k) {
        // n never exceeds in.len, so the subtraction cannot wrap; a piece that does not fit is
        // left out whole.
        if (k == 0 || k > in.len - n) return;
        memcpy(buf + n, bytes, k);
        n += k;
    };
    for (;;) {
        put(p, span(p, ref.start));
        const uint32_t cp = ref.code_point;
        if (ref.numeric) *flags |= HTML_ENTITY_NUMERIC;
        // An invisible character leaves only its flag behind and no bytes, so the text on both
        // sides of it closes up.
        if (url_is_invisible(cp)) {
            *flags |= HTML_ENTITY_INVISIBLE;
        } else if (cp < 128) {
            char b = static_cast<char>(cp);
            put(&b, 1);
        } else {
            vq_string rep;
            if (vq_cpmap_lookup(cp, &rep)) {
                // A replacement longer than the reference as written is dropped, which keeps room
                // for the text still to be copied.
                if (rep.len <= ref.length) put(rep.data, rep.len);
            } else {
                char utf8[6];
                put(utf8, vq_utf8_encode_cp(cp, utf8));
            }
        }
        p = after;
        if (!html_char_ref_find(p, end, &ref, &after)) break;
    }
    put(p, span(p, end));
    if (attribute_form) {
        // Runs after decoding so that bytes which came from references are removed too. Compacting
        // in place works because k never gets ahead of i.
        size_t k = 0;
        for (size_t i = 0; i < n; ++i) {
            char b = buf[i];
            if (b != '\0' && b != '\t' && b != '\n' && b != '\r') buf[k++] = b;
        }
        n = k;
    }
    url_scratch_shrink_last(scratch, n);
    *out = {buf, n};
    return true;
}

// Trims bytes up to 0x20 and references to code points up to 0x20 at both ends.
vq_string html_trim(const char *p, const char *end) {
    // Only the two ends move; references further inside stay undecoded: " &#32;x&#10;" gives "x".
    // The front goes first and then bounds the walk from the back, so the ends cannot cross and
    // blank input gives an empty slice.
    html_char_ref ref;
    while (p < end) {
        if (static_cast<unsigned char>(*p) <= 0x20) {
            ++p;
        } else if (*p == '&' && html_char_ref_at(p, end, &ref) && ref.code_point <= 0x20) {
            p += ref.length;
        } else {
            break;
        }
    }
    while (end > p) {
        if (static_cast<unsigned char>(end[-1]) <= 0x20) {
            --end;
        } else if (end[-1] == ';' && html_char_ref_before(end, p, &ref) && ref.code_point <= 0x20) {
            end = ref.start;
        } else {
            break;
        }
    }
    return {p, span(p, end)};
}

// A scheme by syntax: a letter, scheme characters, ':' (each directly or as a reference;
// references to invisible characters passed over). *colon_end = after the colon.
bool html_scheme_syntax(const char *p, const char *end, const char **colon_end) {
    // Does not ask whether the scheme is known. "ht&#116;p:x" is accepted with *colon_end at the
    // 'x', while ":x" is refused because a letter must come first. *colon_end is written only on
    // success.
    bool first = true;
    while (p < end) {
        char c = *p;
        size_t n = 1;
        if (c == '&') {
            html_char_ref ref;
            if (!html_char_ref_at(p, end, &ref)) return false;
            if (url_is_invisible(ref.code_point)) {
                p += ref.length;
                continue;
            }
            if (ref.code_point >= 128) return false;
            c = static_cast<char>(ref.code_point);
            n = ref.length;
        }
        if (first) {
            if (!is_alpha(c)) return false;
            first = false;
        } else if (c == ':') {
            *colon_end = p + n;
            return true;
        } else if (!url_is_scheme_char(c)) {
            return false;
        }
        p += n;
    }
    return false;
}

// Walking back from a colon: at most 6 scheme characters (directly or as references ending in
// ';'), references to invisible characters passed over; the name must be a known scheme.
bool html_scheme_before(const char *colon, const char *lower, const char **start) {
    // Characters are collected from right to left and then reversed. Unlike the plain-text scan no
    // shorter tail is tried, so "xhttp:" gives nothing. first moves only with an accepted
    // character, so an invisible reference in front of the name stays outside the URL.
    char name[6];
    size_t count = 0;
    const char *p = colon;
    const char *first = colon;
    while (p > lower && count < sizeof(name)) {
        char c = p[-1];
        if (c == ';') {
            html_char_ref ref;
            if (!html_char_ref_before(p, lower, &ref)) break;
            if (url_is_invisible(ref.code_point)) {
                p = ref.start;
                continue;
            }
            if (ref.code_point >= 128 || !url_is_scheme_char(static_cast<char>(ref.code_point))) break;
            name[count++] = static_cast<char>(ref.code_point);
            p = ref.start;
        } else {
            if (!url_is_scheme_char(c)) break;
            name[count++] = c;
            --p;
        }
        first = p;
    }
    if (count == 0) return false;
    std::reverse(name, name + count);
    if (!is_alpha(name[0])) return false;
    vq_string s = {name, count};
    if (!url_scheme_lookup(&s, nullptr)) return false;
    *start = first;
    return true;
}

struct HtmlBase {
    vq_string text;
    bool has_authority;
    vq_string root;
    vq_string directory;
    bool directory_slash;  // the directory is the root followed by '/'
};

struct HtmlRun {
    url_extract_state *st;
    HtmlBase base;
};

// Scheme text [m->scheme_text] decoded into the scheme name and id; sets the anchor flag.
bool decode_scheme(url_scratch *scratch, url_match *m, bool attribute_form) {
    // Flags are gathered apart from the match's own so that HTML_ENTITY_ANCHOR reflects the scheme
    // text alone.
    uint32_t flags = 0;
    vq_string decoded;
    if (!html_url_decode(scratch, m->scheme_text, attribute_form, &flags, &decoded)) return false;
    if (flags & HTML_ENTITY) flags |= HTML_ENTITY_ANCHOR;
    m->general_flags |= flags;
    // Drops the colon, which scheme_text includes: "http&#58;" decodes to "http:" and the name is
    // "http". A name that is not known keeps id 0.
    vq_string name = {decoded.data, decoded.len ? decoded.len - 1 : 0};
    uint32_t id = 0;
    if (!url_scheme_lookup(&name, &id)) id = 0;
    m->scheme = {name, id};
    return true;
}

uint32_t html_url_emit_from_text(HtmlRun *run, const char *start, const char *colon_end, const char *run_end,
                                 const char **url_end) {
    url_extract_state *st = run->st;
    // The end is found in the raw text, so a reference to a space does not end the URL. *url_end
    // is set before any step that can fail.
    const char *stop = find_space(colon_end, run_end);
    *url_end = stop;
    url_match m = {};
    m.text = {start, span(start, stop)};
    m.scheme_text = {start, span(start, colon_end)};
    m.rest = {colon_end, span(colon_end, stop)};
    url_scratch_reset(&st->scratch, m.text.len);
    if (!decode_scheme(&st->scratch, &m, false)) return fail(st);
    if (!html_url_decode(&st->scratch, m.rest, false, &m.general_flags, &m.hier)) return fail(st);
    m.decoded_text = m.text;
    if ((m.general_flags & HTML_ENTITY) && !rebuild_decoded(&st->scratch, &m)) return fail(st);
    if (!url_match_parse_parts(&m, &st->scratch)) return fail(st);
    return url_emit(st, &m);
}

// The next reference to ':' in [p, limit) preceded by a known scheme that starts at or after
// p: *start = the scheme start, *colon_end = after the reference.
bool html_url_encoded_colon(const char *p, const char *limit, const char **start, const char **colon_end) {
    // lower stays put while p steps over references, because a reference already passed may belong
    // to the scheme name, as in "&#104;ttp&#58;".
    const char *lower = p;
    html_char_ref ref;
    const char *after;
    while (p < limit && html_char_ref_find(p, limit, &ref, &after)) {
        if (ref.code_point == ':' && html_scheme_before(ref.start, lower, start)) {
            *colon_end = after;
            return true;
        }
        p = after;
    }
    return false;
}

// URLs whose colon is a reference to ':' in [*pos, limit); *pos moves past each one.
uint32_t html_emit_encoded_colons(HtmlRun *run, const char **pos, const char *limit, const char *run_end) {
    const char *start;
    const char *colon_end;
    while (html_url_encoded_colon(*pos, limit, &start, &colon_end)) {
        const char *url_end;
        uint32_t code = html_url_emit_from_text(run, start, colon_end, run_end, &url_end);
        if (code) return code;
        *pos = url_end;
    }
    return 0;
}

uint32_t html_url_in_text_run(HtmlRun *run, const char *text, const char *end) {
    // pos is the lowest place where a scheme may start, search the place from which the next ':'
    // is sought. Colons written as references are handled before the next literal one, to keep
    // text order. In "http&#58;//a:80 x" the literal colon lies inside the URL already taken, so
    // search jumps to pos.
    const char *pos = text;
    const char *search = text;
    for (;;) {
        const char *colon =
            search < end ? static_cast<const char *>(memchr(search, ':', span(search, end))) : nullptr;
        uint32_t code = html_emit_encoded_colons(run, &pos, colon ? colon : end, end);
        if (code) return code;
        if (!colon) return 0;
        if (colon < pos) {  // inside the URL just taken
            search = pos;
            continue;
        }
        const char *start;
        if (html_scheme_before(colon, pos, &start)) {
            const char *url_end;
            code = html_url_emit_from_text(run, start, colon + 1, end, &url_end);
            if (code) return code;
            pos = url_end;
            search = url_end;
        } else {
            // pos moves as well, so a later scheme name cannot reach back over this colon.
            pos = colon + 1;
            search = colon + 1;
        }
    }
}

// Each call replaces the previous base, and a blank value clears it.
void html_url_base_href(HtmlBase *base, const char *value, const char *value_end) {
    *base = HtmlBase{};
    vq_string v = html_trim(value, value_end);
    if (v.len == 0) return;
    base->text = v;
    const char *p = v.data;
    const char *end = p + v.len;
    const char *colon_end;
    if (html_scheme_syntax(p, end, &colon_end)) p = colon_end;
    p = skip_space(p, end);
    // Without two separators there is no authority: only text is kept, and it is later put whole
    // in front of a relative value.
    if (end - p < 2 || !url_is_separator(p[0]) || !url_is_separator(p[1])) return;
    while (p < end && url_is_separator(*p)) ++p;
    if (p == end) {
        base->text.len -= 2;
        return;
    }
    while (p < end && *p != '#' && *p != '/' && *p != '?' && *p != '\\') ++p;
    base->has_authority = true;
    base->root = {v.data, span(v.data, p)};
    if (p == end || !url_is_separator(*p)) {
        // No path: the directory is the root and a '/' (so "y" joins as "http://h/y").
        base->directory = base->root;
        base->directory_slash = true;
        return;
    }
    const char *stop = p;
    while (stop < end && *stop != '?' && *stop != '#') ++stop;
    // The search starts before any '?' or '#', so a '/' in the query does not count. It needs no
    // lower bound because p itself is a separator.
    const char *last = stop - 1;
    while (!url_is_separator(*last)) --last;
    base->directory = {v.data, span(v.data, last + 1)};
}

// One attribute of a tag: a <base href> is recorded, a URL attribute's value emitted.
uint32_t html_url_in_attribute(HtmlRun *run, const html_attribute *a, const html_tag *tag) {
    if (!a->value) return 0;
    const char *value_end = a->value + a->value_length;
    const vq_html_tag *d = tag->descriptor;
    // The href of a base tag only updates the base for the attributes that follow and is not
    // reported as a URL.
    if (d && !d->temporary && d->name_len == 4 && memcmp(d->name, "base", 4) == 0 &&
        vq_string_equal_cstr_nocase(&a->name, "href")) {
        html_url_base_href(&run->base, a->value, value_end);
        return 0;
    }
    if (!html_attribute_is_url(tag, a)) return 0;
    url_extract_state *st = run->st;
    vq_string v = html_trim(a->value, value_end);
    if (v.len == 0 || vq_string_has_prefix_cstr_nocase(&v, "data:")) return 0;
    const char *v_end = v.data + v.len;
    const char *colon_end = nullptr;
    bool has_scheme = html_scheme_syntax(v.data, v_end, &colon_end);

    url_match m = {};
    m.general_flags = HTML_ATTRIBUTE;
    m.text = v;
    vq_string content = v;
    const HtmlBase &b = run->base;
    if (b.text.len && !has_scheme) {
        vq_string part;
        bool slash = false;
        if (!b.has_authority) {
            part = b.text;
        } else if (url_is_separator(v.data[0])) {
            part = b.root;
        } else if (b.directory_slash && (v.data[0] == '?' || v.data[0] == '#')) {
            part = b.text;
        } else {
            part = b.directory;
            slash = b.directory_slash;
        }
        const size_t base_len = part.len + (slash ? 1 : 0);
        // Keeps the sum below from wrapping, which would make the buffer too small for the copies.
        if (v.len > SIZE_MAX - base_len) return fail(st);
        const size_t joined_len = base_len + v.len;
        // This is the only reset on this path: the joined text and the parts decoded later share
        // the scratch and must all last until url_emit returns.
        url_scratch_reset(&st->scratch, joined_len);
        char *buf = url_scratch_alloc(&st->scratch, joined_len);
        if (!buf) return fail(st);
        memcpy(buf, part.data, part.len);
        if (slash) buf[part.len] = '/';
        memcpy(buf + base_len, v.data, v.len);
        m.base = {buf, base_len};
        m.joined = {buf, joined_len};
        m.general_flags |= HTML_SPLIT_BASE;
        content = m.joined;
        // Scanned again because colon_end has to point into the joined copy. A base without a
        // scheme leaves has_scheme false, and HTTP is then implied.
        has_scheme = html_scheme_syntax(content.data, content.data + content.len, &colon_end);
    } else {
        url_scratch_reset(&st->scratch, v.len);
    }

    const char *content_end = content.data + content.len;
    if (has_scheme) {
        m.scheme_text = {content.data, span(content.data, colon_end)};
        if (!decode_scheme(&st->scratch, &m, true)) return fail(st);
        m.rest = {colon_end, span(colon_end, content_end)};
    } else {
        m.general_flags |= SCHEME_IMPLIED;
        // The name stays empty, so rebuild_decoded adds no colon in front of hier.
        m.scheme = {{}, URL_SCHEME_HTTP};
        m.rest = content;
    }
    if (!html_url_decode(&st->scratch, m.rest, true, &m.general_flags, &m.hier)) return fail(st);
    m.decoded_text = content;
    if ((m.general_flags & HTML_ENTITY) && !rebuild_decoded(&st->scratch, &m)) return fail(st);
    if (!url_match_parse_parts(&m, &st->scratch)) return fail(st);
    return url_emit(st, &m);
}

bool html_on_attribute(const html_attribute *a, const html_tag *tag, void *user) {
    // False asks the tokenizer to stop; the reason is already in st->result.
    return html_url_in_attribute(static_cast<HtmlRun *>(user), a, tag) == 0;
}

bool html_on_text(const html_token *token, void *user) {
    HtmlRun *run = static_cast<HtmlRun *>(user);
    // Every text token is searched by itself, so a URL is not continued from one token into the
    // next.
    return html_url_in_text_run(run, token->start, token->start + token->length) == 0;
}

// The consumer code that ended the run, 0 when it ran to its end.
uint32_t url_find_in_html(url_extract_state *st, const char *text, size_t length) {
    // The tag trie is held for the whole tokenizer run and released on the one path that follows,
    // before the result is judged.
    if (vq_html_tag_trie_acquire() != 0) return URL_FOUND_FAIL;
    HtmlRun run = {st, {}};
    html_tokenizer_ops ops = {};
    ops.text = html_on_text;
    ops.attribute = html_on_attribute;
    html_tokenizer t;
    vq_string s = {text, length};
    html_tokenizer_init(&t, &s);
    int rc = html_tokenize(&t, &ops, &run);
    vq_html_tag_trie_release();
    if (rc == 0) return URL_FOUND_CONTINUE;
    // A non-zero rc with no recorded code did not come from the consumer or from fail, so it is
    // reported as a failure.
    return st->result != URL_FOUND_CONTINUE ? st->result : URL_FOUND_FAIL;
}

}  // namespace

int url_extract(const char *text, size_t length, uint32_t mode, uint32_t max_depth, bool unanchored,
                url_found_callback callback, void *user) {
    if ((length && !text) || !callback || mode > URL_EXTRACT_HTML) return URL_EXTRACT_BAD_ARGUMENTS;
    // Empty input is a success without a callback, and text may then be null.
    if (length == 0) return URL_EXTRACT_DONE;
    url_extract_state st = {
        callback, user, std::min(max_depth, URL_EXTRACT_DEPTH_CAP), 0, nullptr, 0, {}, {text, length}};
    // unanchored matters only in text mode, where url_unanchored_get can switch it on but not off.
    uint32_t code = mode == URL_EXTRACT_TEXT
                        ? url_find_in_text(&st, text, text + length, unanchored || url_unanchored_get())
                        : url_find_in_html(&st, text, length);
    // Frees what decoded slices point into, so a consumer that wants to keep a match has to take
    // it with url_match_take during the callback.
    url_scratch_free(&st.scratch);
    return final_result(code);
}

void url_match_take(const url_found_context *context, url_match *out, url_scratch_block **block) {
    // With no usable context out is left untouched and only *block is cleared, so a caller should
    // not read out without having set it first.
    if (!context || !context->state || !context->match) {
        if (block) *block = nullptr;
        return;
    }
    // The state in the context is the one that reported the match, so for a nested URL this is the
    // child's scratch, not that of the outer URL.
    url_match_take(&context->state->scratch, context->match, out, block);
}
