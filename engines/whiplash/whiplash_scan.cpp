// The whiplash scanner: a decoded copy of the content, then one walk over it that yields hosts
// (anchored after a scheme or "www.", or bare dotted tokens) and turns each into a hit.
// Every look-ahead checks the length left; lines of work per position are bounded (a host scan
// examines at most 1024 characters, a bare candidate is tried only at a token's start), so the
// walk stays linear in the text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engines/whiplash/whiplash.h"
#include "foundation/vq_sha1.h"

namespace {

// Turns content into a stream of host hits. whiplash_scan_begin makes a decoded copy with a map
// back to the given text; each whiplash_scan_next then hands out what is left of the previous hit
// before the walk goes on. The walk picks candidate positions, scan_host finds a host's bounds,
// and host_hit tries it as a number, then against path rules, then against the suffix sets.
// Cursor, open quote, bare token and suffix query all live in the scan, so its calls must come in
// sequence, with whiplash_scan_end last.
enum : uint16_t {
    C_H = 0x0001,
    C_F = 0x0002,
    C_EQ = 0x0004,
    C_W = 0x0008,
    C_TAG = 0x0010,
    C_PATH = 0x0020,  // white space and path characters
    C_ESC = 0x0040,   // bytes a %-escape may stand for
    C_SLASH_AT = 0x0080,
    C_DOT = 0x0100,
    C_DASH = 0x0200,
    C_START = 0x1000,  // may start a host
    C_HOST = 0x2000,   // host characters
    C_CTL = 0x4000,    // tab, LF, CR
};

// A table worked out at compile time, so classifying a byte is one lookup. Bytes from 0x80 up have
// no bit set and therefore end a bare token.
struct Classes {
    uint16_t c[256] = {};
    constexpr Classes() {
        auto add = [this](const char *bytes, uint16_t bit) {
            for (; *bytes; ++bytes) c[static_cast<uint8_t>(*bytes)] |= bit;
        };
        add("Hh", C_H);
        add("Ff", C_F);
        add("=", C_EQ);
        add("Ww", C_W);
        add("<>", C_TAG);
        add("\t\n\r #/?\\", C_PATH);
        add("#%/:?FHW\\fhw", C_ESC);
        add("/@", C_SLASH_AT);
        add(".", C_DOT);
        add("-", C_DASH);
        add("\t\n\r", C_CTL);
        for (int b = 0; b < 256; ++b) {
            bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
            // "%" counts as a host character because an escape may stand for one; the code that
            // meets it checks for the two hex digits itself. "-" also has the start bit, so code
            // that wants no leading dash must exclude it.
            if (alnum || b == '%' || b == '-' || b == '_') c[b] |= C_START | C_HOST;
            if (b == '.') c[b] |= C_HOST;
        }
    }
};
constexpr Classes k_classes;

inline uint16_t cls(char c) {
    return k_classes.c[static_cast<uint8_t>(c)];
}
inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
inline int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

constexpr size_t k_host_window = 1024;
constexpr size_t k_name_room = WHIPLASH_NAME_MAX + 1;
// Attribute names are short; the look-behind of "=" goes no further.
constexpr size_t k_attribute_name_max = 64;
// Switchback subjects are URL paths; longer texts are cut so a match stays bounded.
constexpr size_t k_subject_max = 2048;
// "&#" escapes with more digits than this stay as written.
constexpr size_t k_entity_digits_max = 8;

struct map_entry {
    uint64_t offset;  // in the given text, just after the escape
    uint64_t count;   // decoded characters up to and including it
};

// The first '@' after a position, before white space or a path character; one cached window.
// Zeroed at the start of a scan.
struct at_cache {
    size_t from;
    size_t stop;
    bool found;
};

}  // namespace

struct whiplash_scan {
    // text and map belong to the scan. given is the caller's memory and must outlive the scan,
    // because the reported spans point into it.
    char *text;  // decoded, NUL-terminated
    size_t length;
    const char *given;
    size_t given_length;
    map_entry *map;
    size_t map_count;
    char size_hash[5];
    size_t cursor;
    // The quote character around the attribute value being walked, 0 outside one. While it is set,
    // white space no longer ends a host.
    char quote;
    // Set when a host ended at "<" or ">"; the next host-start character is then tried as a bare
    // name, unless white space comes first.
    bool after_tag;
    size_t bare_start;  // current bare token; start == end when none is known
    size_t bare_end;
    bool bare_done;     // no token after bare_end
    size_t skip_until;  // where the last host scan of a candidate without a hit ended
    domain_suffix_query query;
    char host[k_name_room];
    size_t host_length;
    // How many more suffixes of the current host may still be reported from query.
    int32_t further;
    uint8_t last_flags;
    const char *last_span;
    size_t last_span_length;
    bool switchback;
    // A lower-case copy of the last switchback hit is waiting for the next call.
    bool pending;
    size_t pending_signature_size;
    size_t pending_name_size;
    char pending_text[k_name_room];
    size_t pending_length;
    uint32_t pending_kind;
    uint8_t pending_flags;
    const char *pending_span;
    size_t pending_span_length;
    at_cache token_at;
    at_cache host_at;
};

namespace {

// A hit as found in the decoded text; whiplash_scan_next turns its positions into a span of the
// given text before anything is reported.
struct Hit {
    uint32_t kind;
    uint8_t flags;
    char text[k_name_room];
    size_t length;
    size_t span_start;  // decoded positions
    size_t span_end;
};

bool at_ahead(const whiplash_scan *s, at_cache *cache, size_t pos) {
    // Positions strictly between from and stop have the same first "@" or end ahead of them, so
    // the cached answer holds and a run of "%" signs is not searched again for each one. A zeroed
    // cache has stop 0 and matches no position.
    if (pos > cache->from && pos < cache->stop) return cache->found;
    size_t r = pos + 1;
    while (r < s->length && s->text[r] != '@' && !(cls(s->text[r]) & C_PATH)) ++r;
    cache->from = pos;
    cache->stop = r;
    cache->found = r < s->length && s->text[r] == '@';
    return cache->found;
}

// Gives the place in the original text for a decoded position. "a%2Fb" decodes to "a/b" with the
// entry {4, 2}: position 2 lies at 4 + (2 - 2) = 4, the "b", and position 1, before any entry,
// stays 1, the "%".
size_t map_back(const whiplash_scan *s, size_t p) {
    // The last entry whose count is at most p.
    size_t lo = 0, hi = s->map_count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (s->map[mid].count <= p)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return std::min(p, s->given_length);
    const map_entry &e = s->map[lo - 1];
    return std::min<size_t>(e.offset + (p - e.count), s->given_length);
}

// Writes exactly 2 * n characters and no NUL; ending the string is up to the caller.
void hex_digits(const unsigned char *digest, size_t n, char *out) {
    static const char k[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = k[digest[i] >> 4];
        out[2 * i + 1] = k[digest[i] & 15];
    }
}

bool signature_digits(const whiplash_scan *s, const char *text, size_t length, char *out) {
    unsigned char digest[20];
    if (vq_sha1(text, std::min(length, WHIPLASH_NAME_MAX), digest) != 1) return false;
    // Digits 0 to 11 come from the name's SHA-1 and 12 to 15 from the content size, so the same
    // name has other last digits in content of another size class. The hash sees letter case,
    // hence a lower-cased copy has its own signature.
    hex_digits(digest, 6, out);
    memcpy(out + 12, s->size_hash, 4);
    out[16] = '\0';
    return true;
}

// ---- Decoding copy ----

bool decode(whiplash_scan *s, const char *in, size_t n, bool smash) {
    // Each turn of the loop takes at least one byte and writes exactly one, so n + 1 is enough.
    s->text = static_cast<char *>(malloc(n + 1));
    if (!s->text) return false;
    size_t cap = 0;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        char c = in[i];
        size_t used = 1;
        bool escape = false;
        if (c == '%' && i + 2 < n && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            char v = static_cast<char>(hex(in[i + 1]) << 4 | hex(in[i + 2]));
            // Only bytes that matter for finding a URL are decoded here: "%68" becomes "h", while
            // "%41" stays as written until normalise. Decoding is a single pass, so "%2568"
            // becomes "%68", which scheme_at can still read as "h".
            if (cls(v) & C_ESC) {
                c = v;
                used = 3;
                escape = true;
            }
        } else if (c == '&' && i + 2 < n && in[i + 1] == '#') {
            size_t p = i + 2;
            bool is_hex = in[p] == 'x' || in[p] == 'X';
            if (is_hex) ++p;
            size_t first = p;
            uint32_t v = 0;
            // Reads one digit beyond the limit so that an overlong number is noticed. Up to eight
            // digits fit in 32 bits; with a ninth the value may wrap, but the digit count then
            // rejects it.
            while (p < n && p - first < k_entity_digits_max + 1) {
                int d = is_hex ? hex(in[p]) : (in[p] >= '0' && in[p] <= '9' ? in[p] - '0' : -1);
                if (d < 0) break;
                v = v * (is_hex ? 16 : 10) + static_cast<uint32_t>(d);
                ++p;
            }
            size_t digits = p - first;
            bool more = p < n && (is_hex ? hex(in[p]) >= 0 : (in[p] >= '0' && in[p] <= '9'));
            if (digits > 0 && digits <= k_entity_digits_max && !more && v <= 255) {
                // The semicolon is optional: "&#104;" uses six bytes and "&#104" five, both giving
                // "h".
                if (p < n && in[p] == ';') ++p;
                c = static_cast<char>(v);
                used = p - i;
                escape = true;
            }
        }
        // Done after decoding, so an escaped backslash turns into a slash as well.
        if (c == '\\') c = '/';
        if (smash) c = lower(c);
        s->text[o++] = c;
        i += used;
        if (escape) {
            if (s->map_count == cap) {
                size_t grown = cap ? cap * 2 : 16;
                void *p = realloc(s->map, grown * sizeof(map_entry));
                // The entries gathered so far stay in s->map, and whiplash_scan_begin frees them
                // with the scan.
                if (!p) return false;
                s->map = static_cast<map_entry *>(p);
                cap = grown;
            }
            // Only escapes shorten the text, so one entry after each is enough; between entries
            // both positions move in step.
            s->map[s->map_count++] = {i, o};
        }
    }
    s->text[o] = '\0';
    s->length = o;
    return true;
}

// ---- Bare tokens ----

// The next bare token at or after from: [start, end) with at least two labels.
bool find_token(whiplash_scan *s, size_t from, size_t *start, size_t *end) {
    const char *t = s->text;
    size_t n = s->length;
    size_t p = from;
    while (p < n) {
        if (!(cls(t[p]) & C_START)) {
            ++p;
            continue;
        }
        size_t q = p;
        bool second = false;
        while (q < n) {
            char c = t[q];
            if (c == '%') {
                // A well-formed escape is stepped over whole. A lone "%" goes on only when an "@"
                // follows before white space or a path character; otherwise it ends the token.
                if (q + 2 < n && hex(t[q + 1]) >= 0 && hex(t[q + 2]) >= 0) {
                    q += 3;
                    continue;
                }
                if (at_ahead(s, &s->token_at, q)) {
                    ++q;
                    continue;
                }
                break;
            }
            if (c == '.') {
                // A dot at the end of the text or before "-" is left out of the token. A dot
                // followed by a host-start character proves a second label, so "example.com,"
                // gives "example.com" and "localhost" gives nothing.
                if (q + 1 >= n || t[q + 1] == '-') break;
                if (cls(t[q + 1]) & C_START) second = true;
                ++q;
                continue;
            }
            if (!(cls(c) & C_HOST)) break;
            ++q;
        }
        if (second) {
            *start = p;
            *end = q;
            return true;
        }
        // Everything up to q has been examined without success, so the search goes on there; the p
        // + 1 covers a "%" that ended the token at its first character.
        p = q > p ? q : p + 1;
    }
    return false;
}

// ---- Candidates ----

// Length of "http:", "https:" or "ftp:" at p with its slashes, 0 when none.
size_t scheme_at(const whiplash_scan *s, size_t p) {
    static const char *const k_schemes[] = {"https:", "http:", "ftp:"};
    const char *t = s->text;
    size_t n = s->length;
    for (const char *scheme : k_schemes) {
        size_t q = p;
        const char *m = scheme;
        // Inside a quoted value tabs and line breaks between the letters are skipped, and a letter
        // may be written as an escape. The returned length covers all of that as it stands in the
        // text.
        for (; *m && q < n; ++m) {
            while (s->quote && q < n && (cls(t[q]) & C_CTL)) ++q;
            if (q >= n) break;
            char c = t[q];
            size_t step = 1;
            if (c == '%' && q + 2 < n && hex(t[q + 1]) >= 0 && hex(t[q + 2]) >= 0) {
                c = static_cast<char>(hex(t[q + 1]) << 4 | hex(t[q + 2]));
                step = 3;
            }
            if (lower(c) != *m) break;
            q += step;
        }
        if (*m) continue;
        for (int k = 0; k < 2 && q < n && (t[q] == '/' || t[q] == '\\'); ++k) ++q;
        return q - p;
    }
    return 0;
}

bool www_at(const whiplash_scan *s, size_t p) {
    return p + 4 <= s->length && lower(s->text[p]) == 'w' && lower(s->text[p + 1]) == 'w' &&
           lower(s->text[p + 2]) == 'w' && s->text[p + 3] == '.';
}

// Positions in the decoded text, with begin <= start < end <= stop once scan_host has returned
// true. begin may lie well before start, for instance at a user name.
struct HostScan {
    size_t begin;      // first host-start character examined
    size_t start;      // the host
    size_t end;
    size_t stop;       // where the scan ended
    char stop_char;    // 0 at the end of the window or text
    bool after_path;
};

// Scans one host from p; false when no host-start character is found.
bool scan_host(whiplash_scan *s, size_t p, HostScan *h) {
    const char *t = s->text;
    size_t n = s->length;
    size_t limit = std::min(n, p + k_host_window);
    size_t q = p;
    while (q < limit) {
        char c = t[q];
        // Leading punctuation is stepped over until a host can start. A "%" qualifies only as a
        // full escape or with an "@" further on.
        if ((cls(c) & C_START) && c != '-') {
            if (c != '%' || (q + 2 < n && hex(t[q + 1]) >= 0 && hex(t[q + 2]) >= 0) || at_ahead(s, &s->host_at, q))
                break;
        }
        // Outside quotes white space before the host means there is none; inside quotes only the
        // closing quote does.
        if (is_space(c) && !s->quote) return false;
        if (s->quote && c == s->quote) return false;
        ++q;
    }
    if (q >= limit) return false;
    h->begin = q;
    size_t from = q;
    size_t port = SIZE_MAX;
    char stop_char = 0;
    for (; q < limit; ++q) {
        char c = t[q];
        if (s->quote && c == s->quote) {
            stop_char = c;
            break;
        }
        if (is_space(c)) {
            if (!s->quote) {
                stop_char = c;
                break;
            }
            continue;
        }
        if (c == '<' || c == '>' || c == '#' || c == '/' || c == '?' || c == '\\') {
            stop_char = c;
            break;
        }
        if (c == '%' && !(q + 2 < n && hex(t[q + 1]) >= 0 && hex(t[q + 2]) >= 0) && !at_ahead(s, &s->host_at, q)) {
            stop_char = c;
            break;
        }
        if (c == '.' && (q + 1 >= n || t[q + 1] == '-')) {
            stop_char = c;
            break;
        }
        if (c == ':' && port == SIZE_MAX) port = q;
        if (c == '@') {
            from = q + 1;
            port = SIZE_MAX;
        }
    }
    h->stop = q;
    h->stop_char = stop_char;
    size_t end = port != SIZE_MAX ? port : q;
    // Back to the last host-start character other than "-", then over host characters.
    while (end > from && (!(cls(t[end - 1]) & C_START) || t[end - 1] == '-')) --end;
    if (end <= from) return false;
    // The host is read backwards from its end, so other characters in the examined stretch cut off
    // what precedes them: "a,b.com" leaves "b.com".
    size_t start = end;
    while (start > from && (cls(t[start - 1]) & C_HOST)) --start;
    h->start = start;
    h->end = end;
    h->after_path = start > 0 && (t[start - 1] == '/' || t[start - 1] == '@');
    return true;
}

// The normalised host: %-escapes decoded, lower case, trailing non-host-start bytes removed.
size_t normalise(const whiplash_scan *s, const HostScan &h, char *out) {
    const char *t = s->text;
    size_t o = 0;
    // Stops at 1023 characters, which leaves room for the NUL in a buffer of k_name_room. Escapes
    // not handled by decode are resolved here: "%45xample.COM" becomes "example.com".
    for (size_t q = h.start; q < h.end && o < WHIPLASH_NAME_MAX; ++q) {
        char c = t[q];
        if (c == '%' && q + 2 < h.end && hex(t[q + 1]) >= 0 && hex(t[q + 2]) >= 0) {
            c = static_cast<char>(hex(t[q + 1]) << 4 | hex(t[q + 2]));
            q += 2;
        }
        out[o++] = lower(c);
    }
    while (o > 0 && out[o - 1] == '-') --o;
    while (o > 0 && !(cls(out[o - 1]) & C_START)) --o;
    out[o] = '\0';
    return o;
}

// A numeric host as a dotted quad; false when it is none.
bool numeric_host(const char *host, size_t n, bool bare, bool unanchored, char *out, size_t *out_length) {
    uint64_t parts[4];
    size_t count = 0;
    size_t p = 0;
    while (true) {
        if (count == 4) return false;
        // Each part chooses its own base: "0x" means hexadecimal, a leading "0" octal, anything
        // else decimal. The octal zero is not skipped, so a plain "0" still has a digit; "08"
        // fails because 8 is no octal digit.
        int base = 10;
        if (p + 1 < n && host[p] == '0' && (host[p + 1] == 'x' || host[p + 1] == 'X')) {
            base = 16;
            p += 2;
        } else if (p < n && host[p] == '0') {
            base = 8;
        }
        size_t first = p;
        uint64_t v = 0;
        while (p < n) {
            int d = hex(host[p]);
            if (d < 0 || d >= base) break;
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            // Checked after every digit, so v cannot overflow its 64 bits.
            if (v > 0xFFFFFFFFull) return false;
            ++p;
        }
        if (p == first) return false;
        parts[count++] = v;
        if (p < n && host[p] == '.') {
            ++p;
            continue;
        }
        break;
    }
    if (p < n) return false;  // a following host character, or any other byte
    if (bare && (count != 4 || !unanchored)) return false;
    uint64_t address = 0;
    // All parts but the last are one byte each, and the last one fills the bytes that remain:
    // "10.1" gives 10 << 24 plus 1, which is 10.0.0.1.
    for (size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 255) return false;
        address |= parts[i] << (8 * (3 - i));
    }
    size_t left = 4 - (count - 1);
    uint64_t last = parts[count - 1];
    // With a single part left is 4, and the 32-bit check made while reading is already enough.
    if (left < 4 && last >= (1ull << (8 * left))) return false;
    address |= last;
    // Addresses whose first byte is 0 do not count as hosts.
    if (address <= 0x00FFFFFFull) return false;
    // The size passed is k_name_room, so out must be at least that large, as Hit's text is.
    int w = snprintf(out, k_name_room, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24 & 255),
                     static_cast<unsigned>(address >> 16 & 255), static_cast<unsigned>(address >> 8 & 255),
                     static_cast<unsigned>(address & 255));
    *out_length = w > 0 ? static_cast<size_t>(w) : 0;
    return w > 0;
}

// Compares bytes and puts the shorter name first on a tie, the same order the xrl import sorts by;
// find_record's binary search breaks if the two differ. a need not be NUL-terminated, b must be.
int compare_domain(const char *a, size_t an, const char *b) {
    size_t bn = strlen(b);
    int c = memcmp(a, b, std::min(an, bn));
    if (c) return c;
    return an < bn ? -1 : an > bn ? 1 : 0;
}

const whiplash_xrl_record *find_record(const whiplash_engine *e, const char *domain, size_t n) {
    size_t lo = 0, hi = e->xrl_count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = compare_domain(domain, n, e->xrl[mid]->domain);
        if (c == 0) return e->xrl[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// Tries one rule on the subject; true with the hit text written.
bool try_rule(const whiplash_xrl_rule &rule, const vq_string &subject, const char *reported, size_t reported_length,
              Hit *hit) {
    if (!rule.regex || rule.captures <= 0 || rule.captures > static_cast<int32_t>(WHIPLASH_MAX_CAPTURES)) return false;
    // Room is needed for all the groups the pattern has, not just the declared number. Patterns
    // with more than 16 use the heap, and if that fails the rule counts as not matching.
    size_t groups = vq_regex_capture_count(rule.regex);
    vq_string inline_slices[16];
    vq_string *slices = inline_slices;
    if (groups > 16) {
        slices = static_cast<vq_string *>(malloc(groups * sizeof(vq_string)));
        if (!slices) return false;
    }
    vq_regex_captures captures{slices, 0};
    // The match must deliver exactly the number of captures the rule declares.
    bool ok = vq_regex_match(rule.regex, &subject, 0, 0, nullptr, nullptr, &captures) &&
              captures.count == static_cast<size_t>(rule.captures);
    if (ok) {
        size_t o = std::min(reported_length, WHIPLASH_NAME_MAX);
        memcpy(hit->text, reported, o);
        // The hit text is the host, a slash and the captures run together: "example.com" with "ab"
        // and "cd" gives "example.com/abcd". Each piece is cut so that the whole stays within 1023
        // characters.
        if (o < WHIPLASH_NAME_MAX) hit->text[o++] = '/';
        for (size_t i = 0; i < captures.count; ++i) {
            size_t take = std::min(slices[i].len, WHIPLASH_NAME_MAX - o);
            if (take) memcpy(hit->text + o, slices[i].data, take);
            o += take;
        }
        hit->text[o] = '\0';
        hit->length = o;
    }
    if (slices != inline_slices) free(slices);
    return ok;
}

bool switchback(whiplash_scan *s, const whiplash_engine *e, const HostScan &h, const char *host, size_t n, Hit *hit) {
    const char *t = s->text;
    size_t after = h.end;
    if (after >= s->length) return false;
    // A host followed by something other than a path, port or query has nothing for a rule to
    // match.
    char next = t[after];
    if (next != '/' && next != ':' && next != '?' && next != '\\') return false;
    if (n >= 4 && memcmp(host, "www.", 4) == 0) {
        host += 4;
        n -= 4;
    }
    // The subject: the text after the host and its port.
    size_t p = after;
    if (p < s->length && t[p] == ':') {
        ++p;
        while (p < s->length && t[p] >= '0' && t[p] <= '9') ++p;
    }
    char quoted[k_subject_max];
    vq_string subject{t + p, std::min(s->length - p, k_subject_max)};
    // Inside quotes the subject ends at the closing quote, and white space is dropped, so a path
    // broken over lines matches as one piece. Without quotes it is simply the text that follows,
    // up to the limit.
    if (s->quote) {
        size_t o = 0;
        for (size_t q = p; q < s->length && t[q] != s->quote && o < k_subject_max; ++q)
            if (!is_space(t[q])) quoted[o++] = t[q];
        subject = vq_string{quoted, o};
    }
    size_t below = 0;  // start of the label below the current level
    // Takes one leading label off per turn. For "a.b.example.com" the record "example.com" is
    // found at level 4 with below at 2, so "b.example.com" is reported, one label more than the
    // rule's domain.
    for (size_t level = 0; level < n;) {
        const whiplash_xrl_record *r = find_record(e, host + level, n - level);
        if (r) {
            const char *reported = host + (level ? below : 0);
            size_t reported_length = n - (level ? below : 0);
            // These are also tried at level 0, so a rule given with a leading dot matches its own
            // domain as well, ahead of the exact rules.
            for (uint32_t i = 0; i < r->subdomain_count; ++i)
                if (try_rule(r->subdomain_rules[i], subject, reported, reported_length, hit)) return true;
            if (level == 0) {
                for (uint32_t i = 0; i < r->exact_count; ++i)
                    if (try_rule(r->exact_rules[i], subject, host, n, hit)) return true;
            }
        }
        const char *dot = static_cast<const char *>(memchr(host + level, '.', n - level));
        if (!dot) break;
        below = level;
        level = static_cast<size_t>(dot - host) + 1;
    }
    return false;
}

// One host of a candidate into a hit; numeric: the numeric test is allowed.
bool host_hit(whiplash_scan *s, const whiplash_engine *e, const HostScan &h, bool bare, bool numeric, Hit *hit) {
    // The suffix query begun below works on s->host, so the buffer must not be refilled while
    // further suffixes are due; whiplash_scan_next uses those up before it walks on.
    size_t n = normalise(s, h, s->host);
    s->host_length = n;
    if (n == 0) return false;
    hit->flags = bare ? WHIPLASH_FLAG_BARE : 0;
    hit->span_start = h.begin;
    hit->span_end = h.end;
    // Bare dotted quads count only with unanchored ip on (numeric_host checks that).
    if ((numeric || h.after_path || bare) &&
        numeric_host(s->host, n, bare, e->unanchored_ip != 0, hit->text, &hit->length)) {
        hit->kind = WHIPLASH_HIT_DOMAIN;
        s->further = 0;
        return true;
    }
    // Path rules come before the suffix sets, so a host that matches one gives a switchback hit in
    // place of its domain hit.
    if (s->switchback && e->xrl_count && switchback(s, e, h, s->host, n, hit)) {
        hit->kind = WHIPLASH_HIT_SWITCHBACK;
        s->further = 0;
        return true;
    }
    // A bare name is looked up in the rtld set and an anchored one in the larger role of domains,
    // so the two can recognise different suffixes.
    domain_suffix_query_begin(&s->query, bare ? e->rtld : e->domains, s->host, n);
    size_t start = 0, end = 0;
    bool dotted = false;
    if (!domain_suffix_query_step(&s->query, &start, &end, &dotted) || dotted) return false;
    // normalise may have decoded an escape into any byte, so the part to be reported is checked
    // for characters that cannot stand in a host.
    for (size_t i = start; i < end; ++i)
        if (!(cls(s->host[i]) & C_HOST)) return false;
    memcpy(hit->text, s->host + start, end - start);
    hit->text[end - start] = '\0';
    hit->length = end - start;
    hit->kind = WHIPLASH_HIT_DOMAIN;
    s->further = bare ? e->rdpl_multimatch : e->dpl_multimatch;
    return true;
}

// A candidate at p; true with a hit.
bool candidate(whiplash_scan *s, const whiplash_engine *e, size_t p, bool force_bare, Hit *hit) {
    size_t skip = 0;
    bool anchored = false;
    if (!force_bare && !s->after_tag) {
        if (www_at(s, p)) {
            anchored = true;
        } else if ((skip = scheme_at(s, p)) > 0) {
            anchored = true;
        }
    }
    // Without an anchor the position must be the very start of the known bare token; one inside it
    // is refused.
    if (!anchored && !force_bare && !(s->bare_start == p && s->bare_end > p)) return false;
    // A candidate whose host would start inside a host scan that already gave nothing would
    // examine the same host again, shorter ("www." after "www."): it is passed over, so failed
    // host scans never overlap and the walk stays linear.
    if (p + skip < s->skip_until) return false;
    HostScan h;
    size_t from = p + skip;
    size_t examined = 0;
    while (from < s->length && scan_host(s, from, &h)) {
        examined = std::max(examined, h.stop);
        if (host_hit(s, e, h, !anchored, false, hit)) {
            if (h.stop_char == '<' || h.stop_char == '>') s->after_tag = true;
            // The walk goes on at the character that ended the host, so a closing quote there is
            // still seen; p + 1 makes sure that it moves forward.
            s->cursor = std::max(h.stop, p + 1);
            return true;
        }
        if (!anchored || (h.stop_char != '<' && h.stop_char != '>') || h.stop + 1 >= p + skip + k_host_window) break;
        from = h.stop + 1;
    }
    if (anchored && scan_host(s, p + skip, &h) && host_hit(s, e, h, false, true, hit)) {
        if (h.stop_char == '<' || h.stop_char == '>') s->after_tag = true;
        s->cursor = std::max(h.stop, p + 1);
        return true;
    }
    s->skip_until = std::max(s->skip_until, examined);
    return false;
}

// The value position after "=" of an attribute, or SIZE_MAX.
size_t attribute_value(whiplash_scan *s, size_t i) {
    const char *t = s->text;
    size_t b = i;
    // The look-behind is bounded as a whole, so long runs of white space before many "=" signs do
    // not add up.
    size_t floor = i > k_attribute_name_max * 2 ? i - k_attribute_name_max * 2 : 0;
    while (b > floor && is_space(t[b - 1])) --b;
    size_t name_end = b;
    while (b > floor && name_end - b < k_attribute_name_max &&
           ((t[b - 1] >= 'a' && t[b - 1] <= 'z') || (t[b - 1] >= 'A' && t[b - 1] <= 'Z') ||
            (t[b - 1] >= '0' && t[b - 1] <= '9') || t[b - 1] == '_'))
        --b;
    // The name must not be empty and needs white space before it. A name of more than 64
    // characters fails here too, because the character before the cut is not white space.
    if (b == name_end || b == 0 || !is_space(t[b - 1])) return SIZE_MAX;
    size_t v = i + 1;
    while (v < s->length && is_space(t[v])) ++v;
    if (v < s->length && (t[v] == '"' || t[v] == '\'')) {
        // Opens the quoted state that scheme_at, scan_host and switchback consult; the walk clears
        // it on reaching the same character again.
        s->quote = t[v];
        ++v;
    }
    while (v < s->length && is_space(t[v])) ++v;
    return v < s->length ? v : SIZE_MAX;
}

void ensure_token(whiplash_scan *s, size_t p) {
    // The known token, whether it lies ahead or around p, is kept until p has passed its end. The
    // next search then starts no earlier than that end, so text is not searched twice.
    if (s->bare_done || p < s->bare_end) return;
    size_t start = 0, end = 0;
    if (find_token(s, std::max(p, s->bare_end), &start, &end)) {
        s->bare_start = start;
        s->bare_end = end;
    } else {
        s->bare_done = true;
        s->bare_start = s->bare_end = s->length;
    }
}

bool walk(whiplash_scan *s, const whiplash_engine *e, Hit *hit) {
    const char *t = s->text;
    while (s->cursor < s->length) {
        // Moving on before any work means that a failed candidate cannot hold the walk in place; a
        // successful one sets the cursor itself.
        size_t i = s->cursor++;
        char c = t[i];
        uint16_t k = cls(c);
        if (s->quote && c == s->quote) {
            s->quote = 0;
            continue;
        }
        if (s->after_tag) {
            if (is_space(c)) {
                s->after_tag = false;
            } else if (k & C_START) {
                // Tried once, at the first host-start character after the tag.
                s->after_tag = false;
                if (candidate(s, e, i, true, hit)) return true;
                continue;
            }
        }
        if (k & C_START) ensure_token(s, i);
        if ((k & (C_H | C_F | C_W)) || (s->bare_start == i && s->bare_end > i)) {
            if (candidate(s, e, i, false, hit)) return true;
        } else if (c == '=') {
            size_t v = attribute_value(s, i);
            if (v != SIZE_MAX) {
                // The token has to be brought up to the value first, since candidate compares
                // bare_start with v.
                ensure_token(s, v);
                if (candidate(s, e, v, false, hit)) return true;
                // Go on at the value, so its opening quote does not close it again.
                s->cursor = std::max(s->cursor, v);
            }
        }
    }
    return false;
}

int emit(whiplash_scan *s, const char *text, size_t length, uint32_t kind, uint8_t flags, const char *span,
         size_t span_length, char *signature, char *name, uint32_t *kind_out, uint8_t *flags_out,
         const char **span_out, size_t *span_length_out) {
    // Runs before the outputs are filled; if hashing fails the result is 0, which a caller cannot
    // tell from the end of the text.
    if (!signature_digits(s, text, length, signature)) return 0;
    size_t n = std::min(length, WHIPLASH_NAME_MAX);
    memcpy(name, text, n);
    name[n] = '\0';
    if (kind_out) *kind_out = kind;
    if (flags_out) *flags_out = flags;
    if (span_out) *span_out = span;
    if (span_length_out) *span_length_out = span_length;
    return 1;
}

}  // namespace

bool whiplash_scan_begin(whiplash_engine **holder, whiplash_scan **scan, const char *text, size_t length,
                         bool switchback) {
    if (!scan) return false;
    *scan = nullptr;
    if (!holder || !*holder || (!text && length)) return false;
    whiplash_scan *s = static_cast<whiplash_scan *>(calloc(1, sizeof(whiplash_scan)));
    if (!s) return false;
    s->given = text ? text : "";
    s->given_length = length;
    s->switchback = switchback;
    if (!decode(s, s->given, length, (*holder)->smash_case != 0)) {
        whiplash_scan_end(holder, s);
        return false;
    }
    char decimal[32];
    // Rounds the length down to a hundred: 1234 becomes "1200", so content of 1200 to 1299 bytes
    // shares the same four digits.
    int w = snprintf(decimal, sizeof decimal, "%zu", length / 100 * 100);
    unsigned char digest[20];
    if (w <= 0 || vq_sha1(decimal, static_cast<size_t>(w), digest) != 1) {
        whiplash_scan_end(holder, s);
        return false;
    }
    char digits[4];
    hex_digits(digest, 2, digits);
    memcpy(s->size_hash, digits, 4);
    s->size_hash[4] = '\0';
    *scan = s;
    return true;
}

int whiplash_scan_next(whiplash_engine **holder, whiplash_scan *s, char *signature, size_t signature_size,
                       char *name, size_t name_size, uint32_t *kind, uint8_t *flags, const char **span,
                       size_t *span_length) {
    if (!holder || !*holder || !s || !signature || !name || signature_size <= WHIPLASH_SIGNATURE_DIGITS ||
        name_size <= k_name_room)
        return 0;
    const whiplash_engine *e = *holder;
    // The waiting copy comes before anything else. It is handed out only if the buffer sizes equal
    // those of the call that made it, and is dropped otherwise.
    if (s->pending) {
        s->pending = false;
        if (s->pending_signature_size == signature_size && s->pending_name_size == name_size)
            return emit(s, s->pending_text, s->pending_length, s->pending_kind, s->pending_flags, s->pending_span,
                        s->pending_span_length, signature, name, kind, flags, span, span_length);
    }
    while (s->further > 0) {
        size_t start = 0, end = 0;
        bool dotted = false;
        if (!domain_suffix_query_step(&s->query, &start, &end, &dotted)) {
            s->further = 0;
            break;
        }
        // Dotted results are passed over without using up the allowance.
        if (dotted) continue;
        s->further--;
        // Further suffixes of a host carry the flags and span of its first hit, since they come
        // from the same place in the text.
        return emit(s, s->host + start, end - start, WHIPLASH_HIT_DOMAIN, s->last_flags, s->last_span,
                    s->last_span_length, signature, name, kind, flags, span, span_length);
    }
    Hit hit;
    if (!walk(s, e, &hit)) return 0;
    size_t a = map_back(s, hit.span_start);
    size_t b = map_back(s, hit.span_end);
    s->last_flags = hit.flags;
    s->last_span = s->given + a;
    s->last_span_length = b > a ? b - a : 0;
    // With the option on, a path such as "example.com/AbC" is reported as written, and the next
    // call gives "example.com/abc". A text without capitals gets no copy, which would only repeat
    // the same signature.
    if (hit.kind == WHIPLASH_HIT_SWITCHBACK && e->also_smashed_case_switchbacks) {
        for (size_t i = 0; i < hit.length; ++i) {
            if (hit.text[i] >= 'A' && hit.text[i] <= 'Z') {
                memcpy(s->pending_text, hit.text, hit.length + 1);
                for (size_t j = i; j < hit.length; ++j) s->pending_text[j] = lower(s->pending_text[j]);
                s->pending_length = hit.length;
                s->pending_kind = hit.kind;
                s->pending_flags = hit.flags;
                s->pending_span = s->last_span;
                s->pending_span_length = s->last_span_length;
                s->pending_signature_size = signature_size;
                s->pending_name_size = name_size;
                s->pending = true;
                break;
            }
        }
    }
    return emit(s, hit.text, hit.length, hit.kind, hit.flags, s->last_span, s->last_span_length, signature, name,
                kind, flags, span, span_length);
}

// The given text is left alone, so spans already handed out stay valid as long as the caller keeps
// that text.
void whiplash_scan_end(whiplash_engine **, whiplash_scan *s) {
    if (!s) return;
    free(s->text);
    free(s->map);
    free(s);
}
