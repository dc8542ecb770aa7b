/*
 * Walks a raw header block line by line, joins folded headers, and takes one Received value apart
 * into clauses, hosts and a client address. The header iterator is built on the line cursor, which
 * rests one line ahead of the header being reported. The Received parser cleans the value into a
 * heap copy and cuts that copy by writing NULs at the clause marks, while an offset map leads back
 * to the caller's bytes. Its order matters: views come first, then the address search, then the
 * host step that shortens clauses, then lower-casing. On success the record takes over the block.
 */
#include "analysis/pinnix_received.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_rewriter.h"
#include "foundation/vq_safestr.h"

namespace {

// Takes an unsigned char because a plain char of 0x80 or more can be negative and would index
// before the table.
inline bool has(unsigned char c, uint16_t cls) {
    return (vq_ctype[c] & cls) != 0;
}
inline bool is_space(char c) {
    return has(static_cast<unsigned char>(c), VQ_CTYPE_SPACE);
}
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool is_xdigit(char c) {
    return has(static_cast<unsigned char>(c), VQ_CTYPE_XDIGIT);
}
inline bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

// ---- Header iterator ----

// Name up to the first ':' (or the whole text); value after it and the space that follows.
void split_header_text(pinnix_header_iterator *it) {
    const char *text = it->text;
    size_t len = static_cast<size_t>(it->text_length);
    it->name = text;
    it->value = nullptr;
    it->value_length = 0;
    // The length test also keeps memchr away from a null text.
    const char *colon = text && len ? static_cast<const char *>(memchr(text, ':', len)) : nullptr;
    if (!colon) {
        it->name_length = len;
        return;
    }
    it->name_length = static_cast<uint64_t>(colon - text);
    const char *v = colon + 1, *stop = text + len;
    while (v < stop && is_space(*v)) ++v;
    // A value made of spaces alone stays null with length 0. "Subject:  hi" gives a name of 7
    // bytes and the value "hi".
    if (v < stop) {
        it->value = v;
        it->value_length = static_cast<uint64_t>(stop - v);
    }
}

// Name and value point into the copy, so they are cleared with it. A header that still borrows the
// caller's block is left as it is.
void drop_copy(pinnix_header_iterator *it) {
    if (!it->owns_copy) return;
    free(const_cast<char *>(it->text));
    it->text = nullptr;
    it->text_length = 0;
    it->name = nullptr;
    it->name_length = 0;
    it->value = nullptr;
    it->value_length = 0;
    it->owns_copy = 0;
}

// Takes in the continuation lines after the current line; the cursor ends on the first line
// that is not one. Their total is measured first so the copy is allocated once.
void join_continuations(pinnix_header_iterator *it) {
    // The cursor is copied by value, so the measuring pass does not move the real one.
    pinnix_header_line_cursor probe = it->cursor;
    uint64_t total = it->text_length;
    bool any = false, fits = true;
    while (pinnix_header_line_next(nullptr, nullptr, &probe) == 0 && probe.kind == PINNIX_LINE_CONTINUATION) {
        any = true;
        // After an overflow the total is meaningless, but the loop goes on so that the probe still
        // gets past every continuation line.
        if (__builtin_add_overflow(total, probe.length, &total)) fits = false;
    }
    if (!any) {
        // The probe already stands on the line after this header, so taking it over saves reading
        // that line again.
        it->cursor = probe;
        return;
    }
    char *copy = nullptr;
    // A total below SIZE_MAX leaves room for the closing NUL.
    if (fits && total < SIZE_MAX) copy = static_cast<char *>(malloc(static_cast<size_t>(total) + 1));
    if (!copy) {
        it->cursor = probe;
        return;
    }
    size_t len = static_cast<size_t>(it->text_length);
    if (len) memcpy(copy, it->text, len);
    // The second pass starts where the probe started and meets the same lines, so the bytes copied
    // add up to the measured total. "A: b" followed by "  c" becomes "A: b  c", 4 + 3 = 7 bytes;
    // the leading blanks of a continuation are kept.
    while (pinnix_header_line_next(nullptr, nullptr, &it->cursor) == 0 &&
           it->cursor.kind == PINNIX_LINE_CONTINUATION) {
        size_t n = static_cast<size_t>(it->cursor.length);
        memcpy(copy + len, it->cursor.line, n);
        len += n;
    }
    copy[len] = '\0';
    it->text = copy;
    it->text_length = len;
    it->owns_copy = 1;
    // Name and value still point into the raw block and end with its first line, so they are
    // worked out again on the joined text.
    split_header_text(it);
}

// ---- Address finders ----

inline bool ends_v4(char c) {
    return c == '\0' || c == ' ' || c == ')' || c == ':' || c == ']';
}
// No ':' here, since a colon belongs to an IPv6 address itself.
inline bool ends_v6(char c) {
    return c == '\0' || c == ' ' || c == ')' || c == ']';
}
inline bool opens(char c) {
    return c == '\0' || c == ' ' || c == '(' || c == '[';
}
inline bool in_v6_run(char c) {
    return is_xdigit(c) || c == ':' || c == '.' || c == '%';
}

// The delimiter at index d (the byte before the candidate) being the HELO argument's bracket.
inline bool after_helo(const char *text, size_t d) {
    return d >= 5 && memcmp(text + d - 5, "helo=", 5) == 0;
}

// Folds s alone, so word must be given in lower case, and s must have n readable bytes.
bool starts_nocase(const char *s, const char *word, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (vq_ascii_lower(static_cast<unsigned char>(s[i])) != word[i]) return false;
    return true;
}

// An IPv6 address, optionally with a numeric zone ("%3"), which is checked and set aside.
bool parses_as_ipv6(const char *s, size_t len) {
    const char *pct = static_cast<const char *>(memchr(s, '%', len));
    size_t addr_len = pct ? static_cast<size_t>(pct - s) : len;
    if (pct) {
        const char *zone = pct + 1, *stop = s + len;
        if (zone == stop) return false;
        for (const char *z = zone; z < stop; ++z)
            if (!is_digit(*z)) return false;
        uint32_t scope;
        // Digits alone are not enough: "%4294967296" does not fit 32 bits and is refused. For
        // "fe80::1%3" the zone is 3 and the 7 bytes before '%' go to the address parser.
        auto r = std::from_chars(zone, stop, scope);
        if (r.ec != std::errc() || r.ptr != stop) return false;
    }
    vq_string text{s, addr_len};
    uint8_t bytes[16];
    return addr_len && vq_ipv6_parse(&text, bytes);
}

// ---- Received parsing ----

// Bump area behind the cleaned copy for texts that must not cut the clauses they come from.
struct TextArea {
    char *pos;
    char *limit;
    char *put(const char *s, size_t n) {
        // Each text takes n bytes and a NUL. When they do not fit, the area is unchanged and the
        // result is null.
        if (static_cast<size_t>(limit - pos) < n + 1) return nullptr;
        char *at = pos;
        memcpy(at, s, n);
        at[n] = '\0';
        pos += n + 1;
        return at;
    }
};

void lower_text(char *s) {
    if (!s) return;
    for (; *s; ++s) *s = static_cast<char>(vq_ascii_lower(static_cast<unsigned char>(*s)));
}

// Ties the cleaned copy to the value it came from. The views turn a position in copy into a range
// of value through map, so value must outlive every view made here.
struct Parser {
    const char *value;
    char *copy;
    vq_offset_map map;

    // Trimmed in the copy (blanked comments count as space), mapped, trimmed again in the value
    // (dropped line breaks at the ends map into the view).
    vq_string view(const char *at, size_t len) const {
        while (len && is_space(*at)) ++at, --len;
        while (len && is_space(at[len - 1])) --len;
        vq_string out;
        vq_offset_map_span(&out, &map, static_cast<size_t>(at - copy), len, value);
        vq_string_trim(&out);
        return out;
    }
    vq_string view(const char *text) const { return text ? view(text, strlen(text)) : vq_string{}; }
};

// The host of a clause: its first word (the clause is cut there), then the word's registered
// domain or an IPv4 address in it. Returns the host text in the area, or null.
char *clause_host(const pinnix_domain_suffix_set *suffixes, const Parser &p, char *clause, TextArea *area,
                  vq_string *host_view) {
    *host_view = vq_string{};
    // This cut lands in the shared block, so the caller must already have taken its views of the
    // clause and searched it for the client address.
    if (char *space = strchr(clause, ' ')) *space = '\0';
    size_t len = strlen(clause);
    const char *start = nullptr;
    size_t n = 0;
    if (!pinnix_domain_suffix_registered(suffixes, clause, len, &start, &n) &&
        !pinnix_received_find_ipv4(clause, len, &start, &n))
        return nullptr;
    *host_view = p.view(start, n);
    return area->put(start, n);
}

}  // namespace

// ---- Header block ----

int pinnix_header_line_next(const char *start, const char *end, pinnix_header_line_cursor *cursor) {
    if (!cursor) return 1;
    // A null line marks a fresh cursor, which is why callers must zero it before the first step.
    if (!cursor->line) {
        cursor->end = end;
        cursor->next = start;
        cursor->kind = PINNIX_LINE_END;
        cursor->lf = nullptr;
    }
    const char *p = cursor->next, *stop = cursor->end;
    cursor->line = p;
    cursor->length = 0;
    // Neither this exit nor the blank-line one moves next, so further steps after the end of the
    // block give the same answer.
    if (!p || !stop || p >= stop) {
        cursor->kind = PINNIX_LINE_END;
        return 1;
    }
    if (is_line_end(*p)) {
        cursor->kind = PINNIX_LINE_BLANK;
        return 1;
    }
    // The line runs to the first CR or LF. An LF found earlier at or after p is still the first
    // one, so the search for it covers each byte of the block once.
    if (!cursor->lf || cursor->lf < p) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(stop - p)));
        cursor->lf = lf ? lf : stop;
    }
    const char *q = cursor->lf;
    // The search for CR stops at the known LF, so it does not run past the current line when the
    // line has a LF.
    if (const char *cr = static_cast<const char *>(memchr(p, '\r', static_cast<size_t>(q - p)))) q = cr;
    cursor->length = static_cast<uint64_t>(q - p);
    cursor->kind = (*p == ' ' || *p == '\t') ? PINNIX_LINE_CONTINUATION : PINNIX_LINE_HEADER;
    while (q < stop && *q == '\r') ++q;
    if (q < stop && *q == '\n') ++q;
    cursor->next = q;
    return 0;
}

int pinnix_header_block_next(const char *start, const char *end, pinnix_header_iterator *iterator) {
    if (!iterator) return 1;
    // Later steps skip this: the previous step left the cursor on the line that starts this
    // header.
    if (!iterator->cursor.line) pinnix_header_line_next(start, end, &iterator->cursor);
    // Releasing the previous copy before testing for the end means that the step answering 1
    // leaves nothing held.
    if (iterator->cursor.kind != PINNIX_LINE_CONTINUATION) drop_copy(iterator);
    uint32_t kind = iterator->cursor.kind;
    if (kind == PINNIX_LINE_BLANK || kind == PINNIX_LINE_END) return 1;
    if (kind == PINNIX_LINE_HEADER) {
        // The text is borrowed from the caller's block until join_continuations finds something to
        // join.
        iterator->text = iterator->cursor.line;
        iterator->text_length = iterator->cursor.length;
        split_header_text(iterator);
    }
    join_continuations(iterator);
    return 0;
}

void pinnix_header_iterator_free(pinnix_header_iterator *iterator) {
    if (iterator) drop_copy(iterator);
}

// ---- Received ----

void pinnix_received_ip_strip_zeros(char *text) {
    if (!text) return;
    char *w = text;
    for (const char *r = text; *r; ++r) {
        if (*r == '0' && (w == text || w[-1] == '.') && is_digit(r[1])) continue;
        *w++ = *r;
    }
    *w = '\0';
}

int pinnix_received_find_ipv4(const char *text, size_t length, const char **start, size_t *out_length) {
    if (!text || length == 0) return 0;
    size_t p = length;  // bytes [0, p) are left; the scan position is p - 1
    while (p >= 7) {
        size_t i = p - 1;
        if (!is_digit(text[i]) || (i + 1 < length && !ends_v4(text[i + 1]))) {
            --p;
            continue;
        }
        // Fields from right to left; r is one past the next byte to read.
        size_t r = i + 1, stop = 0;
        int fields = 0;
        unsigned first = 0;
        bool ok = true;
        for (;;) {
            // Digits arrive lowest first, so place grows with them: "192" is 2 + 9 * 10 + 1 * 100.
            unsigned v = 0, place = 1;
            size_t digits = 0;
            while (r > 0 && is_digit(text[r - 1])) {
                unsigned d = static_cast<unsigned>(text[r - 1] - '0');
                // Beyond three digits just zeros are accepted, which keeps v small: "0010" reads
                // as 10, while "1234" fails at its '1'.
                if (digits < 3) {
                    v += d * place;
                    place *= 10;
                } else if (d != 0) {
                    ok = false;
                    break;
                }
                ++digits;
                --r;
            }
            if (!ok) {
                stop = r - 1;
                break;
            }
            if (digits == 0 || v > 255) {
                ok = false;
                stop = r;
                break;
            }
            ++fields;
            // Overwritten by each field, so it ends up as the leftmost one, which must not be 0.
            first = v;
            if (r > 0 && text[r - 1] == '.') {
                // A dot in front of the fourth field means a longer dotted run, such as
                // "1.2.3.4.5", which is not an address.
                if (fields == 4) {
                    ok = false;
                    stop = r - 1;
                    break;
                }
                --r;
                continue;
            }
            break;
        }
        if (ok) {
            stop = r ? r - 1 : 0;
            ok = fields == 4 && first >= 1 && (r == 0 || (opens(text[r - 1]) && !after_helo(text, r - 1)));
        }
        if (ok) {
            if (start) *start = text + r;
            if (out_length) *out_length = i + 1 - r;
            return 1;
        }
        // Resumes at the byte that ended the attempt, and at least one byte further left than
        // before, so the loop finishes.
        p = stop + 1 < i ? stop + 1 : i;
    }
    return 0;
}

int pinnix_received_find_ipv6(const char *text, size_t length, const char **start, size_t *out_length) {
    if (!text || length == 0) return 0;
    size_t p = length;
    while (p >= 7) {
        size_t i = p - 1;
        char c = text[i];
        // A ':' may be the last byte because an address can end in "::".
        if (!(is_xdigit(c) || c == ':') || (i + 1 < length && !ends_v6(text[i + 1]))) {
            --p;
            continue;
        }
        // Dots are part of the run for an IPv4 tail, and '%' for a zone.
        size_t r = i;
        while (r > 0 && in_v6_run(text[r - 1])) --r;
        // The run swallows the "6:" of an "IPv6:" literal prefix; the address starts after it.
        size_t cand = r, lead = r;
        // In "[IPv6:2001:db8::1]" the walk left stops at 'v' and the run starts at '6'. The
        // address then starts two bytes later, and the opening byte is looked for before the 'I'.
        if (i - r >= 2 && text[r] == '6' && text[r + 1] == ':' && r >= 3 &&
            starts_nocase(text + r - 3, "ipv", 3)) {
            cand = r + 2;
            lead = r - 3;
        }
        bool ok = cand <= i && (lead == 0 || (opens(text[lead - 1]) && !after_helo(text, lead - 1))) &&
                  parses_as_ipv6(text + cand, i + 1 - cand);
        if (ok) {
            if (start) *start = text + cand;
            if (out_length) *out_length = i + 1 - cand;
            return 1;
        }
        // A byte inside the run is followed by another run byte, which ends_v6 refuses, so jumping
        // over the run loses no candidate.
        p = lead < i ? lead : i;
    }
    return 0;
}

int pinnix_received_parse(const pinnix_domain_suffix_set *suffixes, const char *value, size_t length,
                          pinnix_received *record, char **recipient, bool allow_ipv6) {
    if (recipient) *recipient = nullptr;
    if (!record) return 0;
    *record = pinnix_received{};
    if (!value || length == 0) return 0;
    // The cleaned copy, then room for the address and host texts (each shorter than its clause).
    size_t copy_size, block_size;
    if (__builtin_add_overflow(length, size_t{1}, &copy_size) ||
        __builtin_mul_overflow(copy_size, size_t{3}, &block_size))
        return 0;
    char *block = static_cast<char *>(malloc(block_size));
    if (!block) return 0;
    Parser p{value, block, vq_offset_map{}};
    // The way out of a failure until the record owns the block; pinnix_received_free could not
    // release it before then.
    auto fail = [&]() {
        vq_offset_map_free(&p.map);
        free(block);
        *record = pinnix_received{};
        return 0;
    };

    // Line breaks go, runs of blanks become one space; each gap is recorded for mapping back.
    size_t n = 0;
    bool dropped = false, last_blank = false;
    for (size_t i = 0; i < length; ++i) {
        char c = value[i];
        bool blank = c == ' ' || c == '\t';
        // A line break leaves last_blank alone, so blanks on both sides of it still merge: "a",
        // space, CR LF, space, "b" becomes "a b".
        if (is_line_end(c) || (blank && last_blank)) {
            dropped = true;
            continue;
        }
        if (dropped) {
            // Ties the next kept byte to its source. In "from a", CR LF, " by b" the space at
            // source offset 8 lands at offset 6 of the copy.
            if (!vq_offset_map_add(&p.map, i, n)) return fail();
            dropped = false;
        }
        block[n++] = blank ? ' ' : c;
        last_blank = blank;
    }
    block[n] = '\0';
    // For a value of 100 bytes the block has 303: 101 for the copy and 202 for the area.
    TextArea area{block + copy_size, block + block_size};

    char *from_mark = strstr(block, "from ");
    if (!from_mark) return fail();
    char *from = from_mark + 5;
    char *by_mark = strstr(from, " by ");
    if (!by_mark) return fail();
    *by_mark = '\0';
    char *by = by_mark + 4;

    // The optional clauses, recognised only in this order.
    static const char *const kMarks[4] = {" via ", " with ", " id ", " for "};
    char *clause[4] = {};
    // Moves on when a clause is found. A missing keyword leaves its clause null and the next one
    // is searched from the same place.
    char *last = by;
    for (int k = 0; k < 4; ++k) {
        char *m = strstr(last, kMarks[k]);
        if (!m) continue;
        *m = '\0';
        clause[k] = m + strlen(kMarks[k]);
        last = clause[k];
    }
    char *date = nullptr;
    // Searching from the last clause found keeps a ';' in an earlier clause from being taken for
    // the date mark.
    if (char *semi = strchr(last, ';')) {
        *semi = '\0';
        char *d = semi + 1;
        while (*d && is_space(*d)) ++d;
        if (*d) {
            char *e = d + strlen(d);
            while (e > d && is_space(e[-1])) --e;
            *e = '\0';
            // Comments may nest, so a depth is kept; a stray ')' is blanked without going below 0.
            // Blanking keeps the length, so offsets still map back to the value.
            int depth = 0;
            for (char *q = d; q < e; ++q) {
                if (*q == '(') {
                    ++depth;
                } else if (*q == ')') {
                    if (depth) --depth;
                } else if (!depth) {
                    continue;
                }
                *q = ' ';
            }
            date = d;
        }
    }
    // Views of the clauses before anything else is cut out of them.
    record->from = p.view(from);
    record->by = p.view(by);
    record->via = p.view(clause[0]);
    record->with = p.view(clause[1]);
    record->id = p.view(clause[2]);
    record->date = p.view(date);

    if (char *for_clause = clause[3]) {
        if (char *at = strchr(for_clause, '@')) {
            char *s = at;
            while (s > for_clause && s[-1] != ' ' && s[-1] != '<') --s;
            char *e = at;
            while (*e && *e != ' ' && *e != '>') ++e;
            *e = '\0';
            record->recipient_text = s;
            record->recipient = p.view(s, static_cast<size_t>(e - s));
        }
    }

    size_t from_len = strlen(from);
    const char *ip = nullptr;
    size_t ip_len = 0;
    // IPv6 is tried when the clause holds no IPv4 address and the caller allows it. Finding
    // neither fails the whole parse.
    if (!pinnix_received_find_ipv4(from, from_len, &ip, &ip_len) &&
        (!allow_ipv6 || !pinnix_received_find_ipv6(from, from_len, &ip, &ip_len)))
        return fail();
    record->from_ip_source = p.view(ip, ip_len);
    // Zeros are stripped in place, so this works on a copy and leaves the from clause as written.
    char *ip_text = area.put(ip, ip_len);
    if (!ip_text) return fail();
    pinnix_received_ip_strip_zeros(ip_text);
    record->from_ip_text = ip_text;
    vq_ip_clear(&record->from_ip);
    const char *pct = strchr(ip_text, '%');
    // The zone is kept in from_ip_text but hidden from the address parser.
    vq_string ip_view{ip_text, pct ? static_cast<size_t>(pct - ip_text) : strlen(ip_text)};
    vq_ip parsed;
    if (vq_ip_parse(&ip_view, &parsed)) record->from_ip = parsed;

    if (suffixes) {
        record->from_host = clause_host(suffixes, p, from, &area, &record->from_domain);
        record->by_host = clause_host(suffixes, p, by, &area, &record->by_domain);
    }

    lower_text(from);
    // The hosts are separate copies in the area, so lowering the clauses does not reach them.
    lower_text(record->from_host);
    lower_text(by);
    lower_text(record->by_host);
    // Starts at the '@' because the case of the local part may matter to its mail system.
    if (record->recipient_text) lower_text(strchr(record->recipient_text, '@'));

    record->from_text = from;
    record->by_text = by;
    record->via_text = clause[0];
    record->with_text = clause[1];
    record->id_text = clause[2];
    record->date_text = date;
    // From here on the record owns the block, and undoing the parse goes through
    // pinnix_received_free.
    record->copy = block;
    vq_offset_map_free(&p.map);

    if (recipient && record->recipient_text) {
        char *dup = vq_strdup(record->recipient_text);
        if (!dup) {
            pinnix_received_free(record);
            return 0;
        }
        *recipient = dup;
    }
    return 1;
}

// Every text of the record lies in this one block and goes with it. A recipient handed out
// separately stays with the caller.
void pinnix_received_free(pinnix_received *record) {
    if (!record) return;
    free(record->copy);
    *record = pinnix_received{};
}
