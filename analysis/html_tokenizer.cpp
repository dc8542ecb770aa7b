/*
 * Walks HTML text and hands it to caller callbacks as events whose slices point into the input,
 * nothing being copied. A state machine alternates between searching for markup and reading a tag
 * with its attributes; after a start tag of a raw-text element it takes everything up to the
 * matching end tag as one piece. Position and current event live in the caller's tokenizer, so a
 * callback that returns false stops the walk and the next call delivers that same event again
 * before going on. The second half decodes character references forwards, backwards or by search,
 * using the same byte-class table.
 */
#include "analysis/html_tokenizer.h"

#include <cstdint>
#include <cstring>

namespace {

// One bit per class, so a single table lookup can test a byte against several classes at once.
enum : uint8_t {
    kSpace = 0x01,        // TAB LF VT FF CR SPACE
    kNameEnd = 0x02,      // white space, '/', '<', '>'
    kAttrNameEnd = 0x04,  // white space, '=', '>', '/'
    kMarkupNext = 0x08,   // what may follow '<' to begin markup: letters, '!', '/', '?', NUL
    kHex = 0x10,
    kDigit = 0x20,
    kAlnum = 0x40,
};

// Filled at compile time. Bytes from 0x80 up have no class, so they never end a name and never
// count as letters or digits.
struct ByteClasses {
    uint8_t c[256];
    constexpr ByteClasses() : c() {
        const char ws[] = {'\t', '\n', '\v', '\f', '\r', ' '};
        for (char b : ws) c[static_cast<unsigned char>(b)] |= kSpace | kNameEnd | kAttrNameEnd;
        c[static_cast<unsigned char>('/')] |= kNameEnd | kAttrNameEnd | kMarkupNext;
        c[static_cast<unsigned char>('<')] |= kNameEnd;
        c[static_cast<unsigned char>('>')] |= kNameEnd | kAttrNameEnd;
        c[static_cast<unsigned char>('=')] |= kAttrNameEnd;
        c[static_cast<unsigned char>('!')] |= kMarkupNext;
        c[static_cast<unsigned char>('?')] |= kMarkupNext;
        // A '<' before NUL thus leaves the text and is reported as an invalid tag, whereas "< "
        // and "<3" stay text.
        c[0] |= kMarkupNext;
        for (int b = 'a'; b <= 'z'; ++b) {
            c[b] |= kMarkupNext | kAlnum;
            c[b - 'a' + 'A'] |= kMarkupNext | kAlnum;
        }
        for (int b = '0'; b <= '9'; ++b) c[b] |= kHex | kDigit | kAlnum;
        for (int b = 'a'; b <= 'f'; ++b) {
            c[b] |= kHex;
            c[b - 'a' + 'A'] |= kHex;
        }
    }
};

constexpr ByteClasses kClasses;

inline bool has(char b, uint8_t mask) {
    return (kClasses.c[static_cast<unsigned char>(b)] & mask) != 0;
}

inline bool is_letter(char b) {
    // Setting bit 0x20 folds upper case onto lower case; the neighbours of the letters stay
    // outside the range, for example '@' becomes 0x60 and '[' becomes '{'.
    unsigned char u = static_cast<unsigned char>(b);
    return (u | 0x20) >= 'a' && (u | 0x20) <= 'z';
}

// Splits a name at its first ':' into prefix and local name.
void split_prefix(const char *first, const char *last, vq_string *prefix, vq_string *local) {
    // Later colons stay in the local name: "a:b:c" gives "a" and "b:c". Without a colon the prefix
    // is empty but still points at the name, so it is not null.
    const char *colon = static_cast<const char *>(memchr(first, ':', static_cast<size_t>(last - first)));
    if (colon) {
        *prefix = {first, static_cast<size_t>(colon - first)};
        *local = {colon + 1, static_cast<size_t>(last - colon - 1)};
    } else {
        *prefix = {first, 0};
        *local = {first, static_cast<size_t>(last - first)};
    }
}

// Next '<' in [start, end) that begins markup and is not the last byte; null when none.
const char *find_markup(const char *start, const char *end) {
    if (end - start < 2) return nullptr;
    const char *last = end - 1;
    const char *p = start;
    while (p < last) {
        // The search leaves out the last byte so that lt[1] can be read; a '<' at the very end
        // therefore stays text.
        const char *lt = static_cast<const char *>(memchr(p, '<', static_cast<size_t>(last - p)));
        if (!lt) return nullptr;
        if (has(lt[1], kMarkupNext)) return lt;
        p = lt + 1;
    }
    return nullptr;
}

// End (exclusive) of the comment or declaration whose '<' is at lt.
const char *comment_end(const char *lt, const char *end) {
    // Input that ends before the closing mark makes the comment run to the end, so the result
    // never passes end.
    size_t avail = static_cast<size_t>(end - lt);
    if (avail >= 4 && lt[1] == '!' && lt[2] == '-' && lt[3] == '-') {
        if (avail >= 5 && lt[4] == '>') return lt + 5;  // "<!-->"
        // Only "-->" or "--!>" written after the opening "<!--" closes it.
        const char *body = lt + 4;
        const char *p = body;
        while (p < end) {
            const char *gt = static_cast<const char *>(memchr(p, '>', static_cast<size_t>(end - p)));
            if (!gt) break;
            // The distance from body keeps the hyphens of the opening from being counted as
            // closing ones: in "<!---->" the '>' lies 2 bytes after body, just enough.
            if (gt - body >= 2 && gt[-1] == '-' && gt[-2] == '-') return gt + 1;
            if (gt - body >= 3 && gt[-1] == '!' && gt[-2] == '-' && gt[-3] == '-') return gt + 1;
            p = gt + 1;
        }
        return end;
    }
    // Other declarations and "<?" end at the first '>', even one inside quotes.
    const char *from = avail >= 2 ? lt + 2 : end;
    const char *gt = static_cast<const char *>(memchr(from, '>', static_cast<size_t>(end - from)));
    return gt ? gt + 1 : end;
}

// Start of the end tag "</name" + name-end byte of a raw-text element, or end.
const char *raw_text_end(const char *p, const char *end, const vq_html_tag *d) {
    const size_t n = d->name_len;
    while (static_cast<size_t>(end - p) >= n + 3) {
        // Limits the search so that the byte after the name can be read. With n = 6 and 20 bytes
        // left the span is 12, so the last candidate is at offset 11 and lt[8] is byte 19, the
        // final one.
        size_t span = static_cast<size_t>(end - p) - (n + 2);
        const char *lt = static_cast<const char *>(memchr(p, '<', span));
        if (!lt) break;
        // Testing the byte after the name first rejects longer names cheaply: for "script",
        // "</scripts>" has an 's' there and remains raw text.
        if (lt[1] == '/' && has(lt[2 + n], kNameEnd)) {
            const vq_string written{lt + 2, n};
            const vq_string name{d->name, n};
            if (vq_string_equal_nocase(&written, &name)) return lt;
        }
        p = lt + 1;
    }
    return end;
}

enum class Step { scan, markup, attributes, after_tag_end, finish };

// Gives the step that follows an event once a resumed call has delivered it. It must agree with
// the step html_tokenize sets after each emit, or a resumed walk would differ from an
// uninterrupted one.
Step step_after(uint32_t phase) {
    switch (phase) {
        case HTML_PHASE_TEXT:
            // The cursor already stands on the '<' that ended the text, so no new search is
            // needed.
            return Step::markup;
        case HTML_PHASE_TAG_START:
        case HTML_PHASE_ATTRIBUTE:
            return Step::attributes;
        case HTML_PHASE_TAG_END:
            return Step::after_tag_end;
        case HTML_PHASE_END_TEXT:
            return Step::finish;
        default:  // comment, invalid tag, raw text
            return Step::scan;
    }
}

// A callback left null counts as acceptance, so callers fill in only the events they want. Text
// before markup and text at the end share one callback.
bool deliver(html_tokenizer *t, const html_tokenizer_ops *ops, void *user, uint32_t phase) {
    switch (phase) {
        case HTML_PHASE_TEXT:
        case HTML_PHASE_END_TEXT:
            return !ops->text || ops->text(&t->token, user);
        case HTML_PHASE_COMMENT:
            return !ops->comment || ops->comment(&t->token, user);
        case HTML_PHASE_INVALID_TAG:
            return !ops->invalid_tag || ops->invalid_tag(&t->token, user);
        case HTML_PHASE_RAW_TEXT:
            return !ops->raw_text || ops->raw_text(&t->token, user);
        case HTML_PHASE_TAG_START:
            return !ops->tag_start || ops->tag_start(&t->tag, user);
        case HTML_PHASE_TAG_END:
            return !ops->tag_end || ops->tag_end(&t->tag, user);
        case HTML_PHASE_ATTRIBUTE:
            return !ops->attribute || ops->attribute(&t->attribute, &t->tag, user);
        default:
            return true;
    }
}

}  // namespace

void html_tokenizer_init(html_tokenizer *t, const vq_string *text) {
    if (!t) return;
    // Clears the options too, so describe_unknown_tags has to be set after this call. A null text
    // leaves cursor and end null, which html_tokenize treats as empty input.
    memset(t, 0, sizeof(*t));
    if (text && text->data) {
        t->cursor = text->data;
        t->end = text->data + text->len;
    }
}

// Returns 0 when the input is used up, 1 when a callback refused an event and 2 when the arguments
// or the state are unusable. The input must stay in place between calls, since the state holds
// pointers into it.
int html_tokenize(html_tokenizer *t, const html_tokenizer_ops *ops, void *user) {
    if (!t || !ops) return 2;
    if (!t->cursor != !t->end) return 2;
    // Compared as integers because ordering pointers that may not belong to the same array is not
    // defined by the language.
    if (reinterpret_cast<uintptr_t>(t->end) < reinterpret_cast<uintptr_t>(t->cursor)) return 2;
    if (t->phase > HTML_PHASE_END_TEXT) return 2;

    const char *const end = t->end;
    Step step = Step::scan;
    // The refused event is still in the tokenizer and is delivered again. The phase is cleared
    // only after acceptance, so repeated refusals keep returning 1 without losing the event.
    if (t->phase != HTML_PHASE_FRESH) {
        if (!deliver(t, ops, user, t->phase)) return 1;
        step = step_after(t->phase);
        t->phase = HTML_PHASE_FRESH;
    }

    // Each event first leaves the cursor where the walk goes on, so a refusal can resume there.
    auto emit = [&](uint32_t phase) {
        if (deliver(t, ops, user, phase)) return true;
        t->phase = phase;
        return false;
    };

    for (;;) {
        switch (step) {
            case Step::scan: {
                const char *start = t->cursor;
                const char *lt = start ? find_markup(start, end) : nullptr;
                if (!lt) {
                    // Moved before the event is sent, so a call made after the end finds nothing
                    // left and returns 0 without events.
                    t->cursor = end;
                    if (end != start) {
                        t->token = {start, static_cast<size_t>(end - start)};
                        if (!emit(HTML_PHASE_END_TEXT)) return 1;
                    }
                    step = Step::finish;
                    break;
                }
                t->cursor = lt;
                if (lt != start) {
                    t->token = {start, static_cast<size_t>(lt - start)};
                    if (!emit(HTML_PHASE_TEXT)) return 1;
                }
                step = Step::markup;
                break;
            }

            case Step::markup: {
                const char *lt = t->cursor;  // a '<' with at least one byte after it
                char next = lt[1];
                if (next == '!' || next == '?') {
                    const char *close = comment_end(lt, end);
                    t->token = {lt, static_cast<size_t>(close - lt)};
                    t->cursor = close;
                    if (!emit(HTML_PHASE_COMMENT)) return 1;
                    step = Step::scan;
                    break;
                }
                const bool end_tag = next == '/';
                const char *name = lt + 1 + (end_tag ? 1 : 0);
                // Covers "</>", "</3>" and a "</" that ends the input; the whole stretch through
                // the next '>' becomes one token.
                if (name >= end || !is_letter(*name)) {
                    const char *gt =
                        static_cast<const char *>(memchr(name, '>', static_cast<size_t>(end - name)));
                    const char *close = gt ? gt + 1 : end;
                    t->token = {lt, static_cast<size_t>(close - lt)};
                    t->cursor = close;
                    if (!emit(HTML_PHASE_INVALID_TAG)) return 1;
                    step = Step::scan;
                    break;
                }
                // A '<' also ends the name: "<b<i>" starts a tag "b", and "<i" is then read as an
                // attribute name.
                const char *name_end = name + 1;
                while (name_end < end && !has(*name_end, kNameEnd)) ++name_end;
                html_tag &tag = t->tag;
                tag.start = lt;
                // Covers only "<name" for now; it is extended through the '>' when the tag ends.
                tag.length = static_cast<size_t>(name_end - lt);
                tag.end_tag = end_tag ? 1 : 0;
                split_prefix(name, name_end, &tag.prefix, &tag.name);
                // Looked up by local name, so a prefixed tag gets the same descriptor as the plain
                // one.
                tag.descriptor = vq_html_tag_lookup(tag.name.data, tag.name.len);
                if (!tag.descriptor && t->describe_unknown_tags) {
                    // This descriptor lives inside the tokenizer: the next unknown tag overwrites
                    // it, and a copy of the tokenizer would still point into the original.
                    t->unknown_tag = vq_html_tag{tag.name.data, tag.name.len, 0, 0, 0, 0, 1};
                    tag.descriptor = &t->unknown_tag;
                }
                t->cursor = name_end;
                if (!emit(HTML_PHASE_TAG_START)) return 1;
                step = Step::attributes;
                break;
            }

            // Reads one attribute per pass and stays in this step until '>' or the end of input. A
            // slash between attributes is skipped like white space.
            case Step::attributes: {
                const char *p = t->cursor;
                while (p < end && (has(*p, kSpace) || *p == '/')) ++p;
                // A tag cut off by the end of input still gets its tag end event, so each tag
                // start is matched by one if the walk is carried through.
                if (p == end || *p == '>') {
                    if (p < end) ++p;
                    t->tag.length = static_cast<size_t>(p - t->tag.start);
                    t->cursor = p;
                    if (!emit(HTML_PHASE_TAG_END)) return 1;
                    step = Step::after_tag_end;
                    break;
                }
                const char *start = p;
                while (p < end && !has(*p, kAttrNameEnd)) ++p;
                // The other bytes that end a name were handled above, so only '=' can be here.
                // Stepping over it is what keeps the loop moving.
                if (p == start) {  // a stray '='
                    t->cursor = p + 1;
                    break;
                }
                html_attribute &a = t->attribute;
                a.start = start;
                split_prefix(start, p, &a.prefix, &a.name);
                // Stays null when there is no '=', which tells "disabled" apart from "value=\"\"",
                // where the value is non-null with length 0.
                a.value = nullptr;
                a.value_length = 0;
                a.quote = 0;
                while (p < end && has(*p, kSpace)) ++p;
                if (p < end && *p == '=') {
                    ++p;
                    while (p < end && has(*p, kSpace)) ++p;
                    if (p < end && (*p == '"' || *p == '\'')) {
                        a.quote = static_cast<uint8_t>(*p);
                        ++p;
                        // Looks for the same quote that opened the value, so the other quote and
                        // '>' may occur inside. Without a closing quote the value takes the rest
                        // of the input.
                        const char *q =
                            static_cast<const char *>(memchr(p, *(p - 1), static_cast<size_t>(end - p)));
                        a.value = p;
                        a.value_length = static_cast<uint64_t>((q ? q : end) - p);
                        p = q ? q + 1 : end;
                    } else {
                        // Only white space or '>' ends an unquoted value, so "href=x/y/>" yields
                        // "x/y/" with the last slash included.
                        a.value = p;
                        while (p < end && !has(*p, kSpace) && *p != '>') ++p;
                        a.value_length = static_cast<uint64_t>(p - a.value);
                    }
                }
                // Includes the quotes, and for an attribute without '=' also the white space
                // passed while looking for one: in "<a b c>" the length of "b" is 2.
                a.length = static_cast<size_t>(p - start);
                t->cursor = p;
                if (!emit(HTML_PHASE_ATTRIBUTE)) return 1;
                break;
            }

            case Step::after_tag_end: {
                step = Step::scan;
                const vq_html_tag *d = t->tag.descriptor;
                // A slash before '>' is not recorded, so a raw-text element written as "<name/>"
                // is followed by raw text as well.
                if (t->tag.end_tag || !d || !d->raw_text) break;
                const char *start = t->cursor;
                const char *close = raw_text_end(start, end, d);
                // Left on the end tag itself, which the next scan then reads as ordinary markup.
                t->cursor = close;
                if (close != start) {
                    t->token = {start, static_cast<size_t>(close - start)};
                    if (!emit(HTML_PHASE_RAW_TEXT)) return 1;
                }
                break;
            }

            case Step::finish:
                // The descriptor must not outlive the record it points to, which is cleared next.
                if (t->tag.descriptor == &t->unknown_tag) t->tag.descriptor = nullptr;
                t->unknown_tag = vq_html_tag{};
                return 0;
        }
    }
}

// The element is compared exactly, by its descriptor's name, so the pairs rely on that spelling;
// the attribute is compared without regard to case and by local name only, so "x:href" on "a"
// counts too.
bool html_attribute_is_url(const html_tag *tag, const html_attribute *attribute) {
    if (!tag || !attribute || !tag->descriptor || tag->descriptor->temporary) return false;
    const vq_html_tag *d = tag->descriptor;
    const vq_string element = {d->name, d->name_len};
    const vq_string *name = &attribute->name;
    struct Pair {
        const char *element;
        const char *attribute;
    };
    static const Pair kPairs[] = {{"a", "href"},           {"link", "href"}, {"area", "href"},
                                  {"img", "src"},          {"input", "src"}, {"form", "action"},
                                  {"button", "formaction"}};
    for (const Pair &pair : kPairs) {
        if (vq_string_equal_cstr(&element, pair.element) &&
            vq_string_equal_cstr_nocase(name, pair.attribute)) {
            return true;
        }
    }
    return false;
}

// ---- Character references ----

namespace {

// Digits of a numeric reference from p; leading zeros count for nothing, and the value is
// refused as soon as it passes U+10FFFF (which also bounds it far below 19 digits).
bool read_number(const char *p, const char *end, bool hex, uint32_t *value, const char **digits_end) {
    const uint8_t cls = hex ? kHex : kDigit;
    const char *q = p;
    uint64_t v = 0;
    while (q < end && has(*q, cls)) {
        unsigned char b = static_cast<unsigned char>(*q);
        // The class test has admitted only valid digits, so any byte above '9' is a letter: 'F'
        // gives 0x66 - 0x61 + 10 = 15.
        unsigned d = b <= '9' ? b - '0' : (b | 0x20) - 'a' + 10;
        v = v * (hex ? 16 : 10) + d;
        // Checking after each digit keeps the product small enough never to overflow. Zero and
        // surrogate values pass, so callers must expect them.
        if (v > 0x10FFFF) return false;
        ++q;
    }
    if (q == p) return false;
    *value = static_cast<uint32_t>(v);
    *digits_end = q;
    return true;
}

}  // namespace

// Decodes the reference starting at pos and writes out only on success. "&#x41;" gives length 6,
// digits "41" and code point 65.
bool html_char_ref_at(const char *pos, const char *end, html_char_ref *out) {
    if (!pos || !end || !out || end - pos < 2 || *pos != '&') return false;
    if (pos[1] == '#') {
        const char *p = pos + 2;
        bool hex = p < end && (*p == 'x' || *p == 'X');
        if (hex) ++p;
        uint32_t cp;
        const char *q;
        if (!read_number(p, end, hex, &cp, &q)) return false;
        vq_string digits = {p, static_cast<size_t>(q - p)};
        // The semicolon is optional after a number but required after a name.
        if (q < end && *q == ';') ++q;
        *out = {pos, static_cast<size_t>(q - pos), digits, cp, 1, static_cast<uint8_t>(hex ? 1 : 0)};
        return true;
    }
    if (!is_letter(pos[1])) return false;
    const char *name = pos + 1;
    // Bounds the work on long runs of letters. A name over 128 bytes stops at a byte that is not
    // ';' and is refused.
    const char *limit = (end - name > 128) ? name + 128 : end;
    const char *q = name;
    while (q < limit && has(*q, kAlnum)) ++q;
    if (q >= end || *q != ';') return false;
    const vq_html_entity *e = vq_html_entity_find(name, static_cast<size_t>(q - name));
    if (!e) return false;
    *out = {pos, static_cast<size_t>(q + 1 - pos), {name, static_cast<size_t>(q - name)}, e->code_point, 0,
            0};
    return true;
}

// Decodes the reference that ends just before pos, without reading below lower_bound. For "&#x41;"
// the run is "x41", k is the '#', and the result starts one byte earlier at the '&'.
bool html_char_ref_before(const char *pos, const char *lower_bound, html_char_ref *out) {
    if (!pos || !lower_bound || !out || pos - lower_bound < 4 || pos[-1] != ';') return false;
    const char *semi = pos - 1;
    const size_t room = static_cast<size_t>(semi - lower_bound);
    size_t run_len = 0;
    bool named_only = false;  // a letter outside a-f: a name or "x" hex, at most 31 bytes
    while (run_len < room && has(semi[-1 - static_cast<ptrdiff_t>(run_len)], kAlnum)) {
        if (!has(semi[-1 - static_cast<ptrdiff_t>(run_len)], kHex)) named_only = true;
        ++run_len;
        // A run of decimal digits may be longer, because leading zeros count for nothing.
        if (named_only && run_len > 31) return false;
    }
    // When the run fills all the room, no byte inside the bounds is left to hold '&' or '#'.
    if (run_len == 0 || run_len == room) return false;
    const char *run = semi - run_len;
    const char *k = run - 1;  // the byte before the run, inside the bounds
    if (*k == '&') {
        if (!is_letter(*run)) return false;
        const vq_html_entity *e = vq_html_entity_find(run, run_len);
        if (!e) return false;
        *out = {k, static_cast<size_t>(pos - k), {run, run_len}, e->code_point, 0, 0};
        return true;
    }
    if (*k != '#' || k == lower_bound || k[-1] != '&') return false;
    const bool hex = *run == 'x' || *run == 'X';
    const char *digits = hex ? run + 1 : run;
    uint32_t cp;
    const char *q;
    // The digits must reach the semicolon: "&#12ab;" is refused here, while html_char_ref_at reads
    // it as "&#12".
    if (!read_number(digits, semi, hex, &cp, &q) || q != semi) return false;
    *out = {k - 1, static_cast<size_t>(pos - (k - 1)), {digits, static_cast<size_t>(semi - digits)}, cp,
            1,     static_cast<uint8_t>(hex ? 1 : 0)};
    return true;
}

// Finds the first reference in the range. On success after, if given, receives the position behind
// it, so a caller can continue from there; otherwise it is left untouched.
bool html_char_ref_find(const char *first, const char *last, html_char_ref *out, const char **after) {
    if (!first || !last || !out) return false;
    const char *p = first;
    while (last - p >= 4) {
        // An '&' with fewer than four bytes left is not tried.
        const char *amp = static_cast<const char *>(memchr(p, '&', static_cast<size_t>(last - p - 3)));
        if (!amp) return false;
        if (html_char_ref_at(amp, last, out)) {
            if (after) *after = amp + out->length;
            return true;
        }
        // Only the '&' is skipped, so in "&&lt;" the second one is still found.
        p = amp + 1;
    }
    return false;
}
