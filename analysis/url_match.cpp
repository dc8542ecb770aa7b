/*
 * Splits a URL into authority, path, query and fragment, decodes the parts that carry percent
 * escapes, and can write the result back in a canonical form. url_match_parse finds the scheme and
 * passes the rest to url_parse_hier, which cuts raw slices first and then parses the authority,
 * path and query. Slices point into the caller's text until a part has to change; changed bytes go
 * to a url_scratch chain, so a match is valid only while both the text and that chain live. A
 * scratch must be reset before a run, and its chain is either detached to the caller or freed
 * afterwards. Flags gathered on the way are packed into numbered words by url_flag_union_build,
 * using the word numbers of url_flag_table.
 */
#include "analysis/url_match.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "analysis/url_path.h"

// ---- Tables ----

const url_scheme_row url_scheme_table[URL_SCHEME_COUNT] = {
    {"ftp", 3, URL_SCHEME_FTP},     {"ftps", 4, URL_SCHEME_FTPS},     {"http", 4, URL_SCHEME_HTTP},
    {"https", 5, URL_SCHEME_HTTPS}, {"mailto", 6, URL_SCHEME_MAILTO}, {"sftp", 4, URL_SCHEME_SFTP},
    {"tel", 3, URL_SCHEME_TEL},
};

// A constexpr array at namespace scope would have internal linkage; this prior extern declaration
// gives it external linkage while build_flag_names can still read it at compile time.
extern const url_flag_name url_flag_table[URL_FLAG_COUNT];
constexpr url_flag_name url_flag_table[URL_FLAG_COUNT] = {
    {"SCHEME_IMPLIED", 1, SCHEME_IMPLIED},
    {"HTML_ATTRIBUTE", 1, HTML_ATTRIBUTE},
    {"HTML_ENTITY", 1, HTML_ENTITY},
    {"HTML_ENTITY_NUMERIC", 1, HTML_ENTITY_NUMERIC},
    {"HTML_ENTITY_INVISIBLE", 1, HTML_ENTITY_INVISIBLE},
    {"HTML_ENTITY_ANCHOR", 1, HTML_ENTITY_ANCHOR},
    {"HTML_SPLIT_BASE", 1, HTML_SPLIT_BASE},
    {"RECURSIVE", 1, RECURSIVE},
    {"DOUBLE_PERCENT_ENCODING", 1, DOUBLE_PERCENT_ENCODING},
    {"UNANCHORED", 1, UNANCHORED},
    {"ANCHOR_AUTHORITY", 2, ANCHOR_AUTHORITY},
    {"ANCHOR_PATH", 2, ANCHOR_PATH},
    {"ANCHOR_QUERY", 2, ANCHOR_QUERY},
    {"ANCHOR_FRAGMENT", 2, ANCHOR_FRAGMENT},
    {"ANCHOR_EXTRA_SLASH", 2, ANCHOR_EXTRA_SLASH},
    {"ANCHOR_BACKSLASH", 2, ANCHOR_BACKSLASH},
    {"AUTHORITY_USERINFO", 3, AUTHORITY_USERINFO},
    {"AUTHORITY_PORT", 3, AUTHORITY_PORT},
    {"AUTHORITY_WHITESPACE", 3, AUTHORITY_WHITESPACE},
    {"HOST_ENCODED", 4, HOST_ENCODED},
    {"HOST_BRACKETED", 4, HOST_BRACKETED},
    {"HOST_TRAILING_DOT", 4, HOST_TRAILING_DOT},
    {"IP_PACKED", 5, IP_PACKED},
    {"IP_TRAILING_DOT", 5, IP_TRAILING_DOT},
    {"IP_NON_DECIMAL", 5, IP_NON_DECIMAL},
    {"IP_OVERFLOW", 5, IP_OVERFLOW},
    {"PATH_RELATIVE", 8, PATH_RELATIVE},
    {"PATH_RELATIVE_SEGMENT", 8, PATH_RELATIVE_SEGMENT},
    {"PATH_RELATIVE_STACKING", 8, PATH_RELATIVE_STACKING},
    {"PATH_BACKSLASH", 8, PATH_BACKSLASH},
    {"PATH_EXTRA_SLASH", 8, PATH_EXTRA_SLASH},
    {"PATH_TRAILING_SLASH", 8, PATH_TRAILING_SLASH},
    {"PATH_ENCODED_UNRESERVED", 8, PATH_ENCODED_UNRESERVED},
    {"PATH_UNENCODED_WHITESPACE", 8, PATH_UNENCODED_WHITESPACE},
    {"PATH_ENCODED_SLASH", 8, PATH_ENCODED_SLASH},
    {"PATH_ENCODED_DOT", 8, PATH_ENCODED_DOT},
    {"PATH_SPECIALS", 8, PATH_SPECIALS},
    {"QUERY_NON_NORMAL", 9, QUERY_NON_NORMAL},
    {"QUERY_NAME_ENCODED", 9, QUERY_NAME_ENCODED},
    {"USERINFO_ENCODED", 6, USERINFO_ENCODED},
    {"PORT_ENCODED", 7, PORT_ENCODED},
    {"PORT_UNPARSABLE", 7, PORT_UNPARSABLE},
    {"PORT_NON_DECIMAL", 7, PORT_NON_DECIMAL},
    {"PORT_OVERFLOW", 7, PORT_OVERFLOW},
};

namespace {

constexpr char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Three-way comparison of a and b (b NUL-terminated) with ASCII case folded.
constexpr int compare_fold(const char *a, size_t alen, const char *b) {
    size_t i = 0;
    for (; i < alen && b[i] != '\0'; ++i) {
        unsigned char x = static_cast<unsigned char>(fold(a[i]));
        unsigned char y = static_cast<unsigned char>(fold(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    // When one string is a prefix of the other, the shorter sorts first, so IP_PACKED comes before
    // any longer name that starts with it.
    if (i < alen) return 1;
    return b[i] == '\0' ? 0 : -1;
}

constexpr size_t cstr_len(const char *s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// url_flag_names: the table's rows ordered by name with ASCII case folded.
constexpr std::array<uint8_t, URL_FLAG_COUNT> build_flag_names() {
    // Row numbers are stored in one byte each, so the table can hold at most 256 rows.
    std::array<uint8_t, URL_FLAG_COUNT> index{};
    for (size_t i = 0; i < URL_FLAG_COUNT; ++i) index[i] = static_cast<uint8_t>(i);
    // url_flag_lookup searches this index with the same comparison. Changing the folding in one
    // place and not the other would break the binary search.
    std::sort(index.begin(), index.end(), [](uint8_t x, uint8_t y) {
        const char *a = url_flag_table[x].name;
        return compare_fold(a, cstr_len(a), url_flag_table[y].name) < 0;
    });
    return index;
}

constexpr std::array<uint8_t, URL_FLAG_COUNT> url_flag_names = build_flag_names();

// Indexed by scheme id minus one in url_scheme_canonical, so the order here follows the ids and
// not the alphabetical order of url_scheme_table.
const char *const kCanonicalSchemes[] = {"http", "https", "ftp", "ftps", "sftp", "tel", "mailto"};

constexpr size_t kMinBlock = 256;

// The payload starts right behind the header within one malloc block, so freeing the header frees
// both.
char *block_data(url_scratch_block *b) {
    return reinterpret_cast<char *>(b + 1);
}

url_scratch_block *new_block(size_t capacity) {
    // Guards the addition below: a wrapped size would yield a block smaller than its recorded
    // capacity.
    if (capacity > SIZE_MAX - sizeof(url_scratch_block)) return nullptr;
    auto *b = static_cast<url_scratch_block *>(malloc(sizeof(url_scratch_block) + capacity));
    if (!b) return nullptr;
    b->next = nullptr;
    b->capacity = capacity;
    return b;
}

// Copies slice into scratch with its escapes decoded and sets bit in *flags; a slice without a
// valid escape stays as it is.
bool url_component_decode(url_scratch *scratch, vq_string *slice, uint32_t *flags, uint32_t bit) {
    if (!url_has_percent_escape(slice)) return true;
    // At least one escape is valid here, and it turns three bytes into one, so the output is at
    // least two bytes shorter: "a%20b" has five bytes and needs three. url_scratch_shrink_last
    // then returns what further escapes save.
    char *out = url_scratch_alloc(scratch, slice->len - 2);
    if (!out) return false;
    size_t n = url_percent_decode(slice, out);
    url_scratch_shrink_last(scratch, n);
    *slice = vq_string{out, n};
    *flags |= bit;
    return true;
}

// Dotted IPv4 forms. False when the text is not IPv4-shaped; otherwise the detail's ip kind,
// address, flags and text are set (ip kind 0 for a shape without a valid address).
bool url_parse_ipv4_host(const vq_string *text, url_host_detail *detail) {
    // A name such as "example.com" leaves here at once. False tells url_parse_authority to treat
    // the host as a name, so it must mean "not shaped like an address" and not "bad address".
    if (text->len == 0 || !url_is_digit(text->data[0])) return false;
    const char *p = text->data;
    const char *end = p + text->len;
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint64_t n = 0;
    uint32_t flags = 0;
    bool final_dot = false;
    for (;;) {
        uint64_t value;
        const char *next;
        uint32_t bits;
        // The number parser fails on an empty range, which is how a trailing dot shows up: after
        // "1.2.3.4." the position is at the end. A failure anywhere else means a non-number
        // between dots.
        if (!url_parse_number(p, end, &value, &next, &bits)) {
            if (p == end) {
                final_dot = true;  // the empty remainder after a final '.'
                break;
            }
            return false;
        }
        flags |= bits;
        if (n < 4) {
            if (value <= 255) {
                bytes[n] = static_cast<uint8_t>(value);
            } else {
                flags |= IP_PACKED;
                unsigned room = static_cast<unsigned>(32 - 8 * n);
                uint64_t mask = (uint64_t{1} << room) - 1;
                if (value > mask) flags |= IP_OVERFLOW;
                uint64_t v = value & mask;
                for (uint64_t i = 4; i-- > n;) {
                    bytes[i] = static_cast<uint8_t>(v & 0xFF);
                    v >>= 8;
                }
                // With the increment below, the count becomes four, so the address is full and a
                // further number makes it five, which is rejected after the loop.
                n = 3;
            }
        }
        ++n;
        p = next;
        if (p == end) break;
        if (*p != '.') return false;
        ++p;
    }

    detail->text = *text;
    detail->ip_kind = URL_IP_INVALID;
    // More than four numbers keep the kind invalid, yet the function still returns true: the host
    // counts as an IP without a usable address rather than as a name.
    if (n > 4) {
    } else if (final_dot) {
        // A final dot is accepted only behind a full address. "1.2.3." stays invalid and keeps its
        // dot in the text, while "1.2.3.4." loses it.
        if (n == 4) {
            flags |= IP_TRAILING_DOT;
            detail->text.len -= 1;
            detail->ip_kind = URL_IP_V4;
        }
    } else {
        if (n < 4) {
            flags |= IP_PACKED;
            bytes[3] = bytes[n - 1];
            for (uint64_t i = n - 1; i < 3; ++i) bytes[i] = 0;
        }
        detail->ip_kind = URL_IP_V4;
    }
    if (detail->ip_kind == URL_IP_V4) {
        memset(detail->address, 0, sizeof detail->address);
        memcpy(detail->address, bytes, 4);
    }
    detail->ip_flags |= flags;
    return true;
}

// An IP literal: IPv6 (when allowed and at most 64 bytes), else the IPv4 forms.
bool url_parse_host_ip(const vq_string *text, bool allow_v6, url_host_detail *detail) {
    if (text->len == 0) return false;
    if (allow_v6 && text->len <= 64) {
        uint8_t v6[16];
        if (vq_ipv6_parse(text, v6)) {
            detail->text = *text;
            detail->ip_kind = URL_IP_V6;
            memcpy(detail->address, v6, 16);
            return true;
        }
    }
    return url_parse_ipv4_host(text, detail);
}

bool parse_port(url_match *m, url_scratch *scratch) {
    m->port_text = m->port_raw;
    // Decoding comes first so that an encoded digit still counts: "%380" becomes "80" and gets
    // PORT_ENCODED.
    if (!url_component_decode(scratch, &m->port_text, &m->port_flags, PORT_ENCODED)) return false;
    const char *p = m->port_text.data;
    const char *end = p + m->port_text.len;
    // An empty port, as in "host:", also ends here. Unparsable ports leave the number at 0, and
    // format_into omits them.
    if (p == end || !url_is_digit(*p)) {
        m->port_flags |= PORT_UNPARSABLE;
        return true;
    }
    uint64_t value;
    const char *next;
    uint32_t bits;
    // The result needs no test because the text starts with a digit, which is all the number
    // parser requires to succeed.
    url_parse_number(p, end, &value, &next, &bits);
    if (next != end) {
        m->port_flags |= PORT_UNPARSABLE;
        return true;
    }
    m->port_flags |= bits;
    // The low 16 bits are kept beside the flag: 65616 is stored as port 80 with PORT_OVERFLOW.
    if (value > 65535) m->port_flags |= PORT_OVERFLOW;
    m->port = static_cast<uint32_t>(value & 0xFFFF);
    return true;
}

// The whole remainder as a host of kind 0 (unusable bracket forms).
bool host_unusable(url_match *m, url_scratch *scratch, const char *p, const char *end) {
    m->host_raw = vq_string{p, static_cast<size_t>(end - p)};
    m->host = m->host_raw;
    m->host_kind = URL_HOST_NONE;
    return url_component_decode(scratch, &m->host, &m->host_flags, HOST_ENCODED);
}

bool url_parse_authority(url_match *m, url_scratch *scratch) {
    // Whitespace is removed before anything is sliced, so userinfo, host and port all point into
    // the cleaned copy. Doing it later would leave earlier slices with the spaces still in them.
    if (vq_string_has_space(&m->authority)) {
        m->authority_flags |= AUTHORITY_WHITESPACE;
        char *copy = url_scratch_alloc(scratch, m->authority.len);
        if (!copy) return false;
        size_t n = 0;
        for (size_t i = 0; i < m->authority.len; ++i)
            if (!url_is_space(m->authority.data[i])) copy[n++] = m->authority.data[i];
        url_scratch_shrink_last(scratch, n);
        m->authority = vq_string{copy, n};
    }
    const char *p = m->authority.data;
    const char *end = p + m->authority.len;

    // Every '@' ends a userinfo chunk; the last chunk wins. Only that one is decoded, the escape
    // test covers them all.
    bool encoded = false;
    for (;;) {
        const char *at =
            p < end ? static_cast<const char *>(memchr(p, '@', static_cast<size_t>(end - p))) : nullptr;
        if (!at) break;
        m->authority_flags |= AUTHORITY_USERINFO;
        m->userinfo = vq_string{p, static_cast<size_t>(at - p)};
        if (url_has_percent_escape(&m->userinfo)) encoded = true;
        // A run of '@' ends a single chunk, so "u@@host" keeps "u" as the userinfo instead of
        // replacing it with an empty one. In "a@b@host" the userinfo ends up as "b".
        p = at + 1;
        while (p < end && *p == '@') ++p;
    }
    if (m->authority_flags & AUTHORITY_USERINFO) {
        vq_string user;
        vq_string password;
        if (vq_string_cut_field(&m->userinfo, ':', &user, &password)) {
            m->password = password;
            // An empty password after ':' gets a non-null pointer of length zero, which keeps it
            // distinct from userinfo without a password, where the pointer is null.
            if (!m->password.data) m->password.data = m->userinfo.data + m->userinfo.len;
        }
        m->user = user;
        uint32_t ignored = 0;
        // The flag result is discarded because USERINFO_ENCODED depends on every chunk seen in the
        // loop above, including those that a later chunk replaced.
        if (!url_component_decode(scratch, &m->user, &ignored, 0)) return false;
        if (m->password.data && !url_component_decode(scratch, &m->password, &ignored, 0)) return false;
        if (encoded) m->userinfo_flags |= USERINFO_ENCODED;
    }
    // Covers an empty authority and one that ends in '@'. The bracket test below reads *p, so it
    // relies on this exit.
    if (p >= end) {
        m->host_kind = URL_HOST_NONE;
        return true;
    }

    bool bracketed = false;
    size_t open = 0;
    // The opening bracket may be literal or escaped as %5B; OR-ing 0x20 folds the hex letter to
    // lower case. The search for the closing one takes whichever form comes first, so the two
    // forms may be mixed.
    if (*p == '[')
        open = 1;
    else if (end - p >= 3 && p[0] == '%' && p[1] == '5' && (p[2] | 0x20) == 'b')
        open = 3;
    if (open) {
        const char *close = nullptr;
        size_t close_len = 0;
        for (const char *q = p + open; q < end; ++q) {
            if (*q == ']') {
                close = q;
                close_len = 1;
                break;
            }
            if (*q == '%' && end - q >= 3 && q[1] == '5' && (q[2] | 0x20) == 'd') {
                close = q;
                close_len = 3;
                break;
            }
        }
        if (!close) return host_unusable(m, scratch, p, end);
        const char *host_end = close + close_len;
        if (host_end < end) {
            // After the closing bracket only a port may follow. "[::1]x" is therefore kept whole
            // as an unusable host instead of being cut at the bracket.
            if (*host_end != ':') return host_unusable(m, scratch, p, end);
            m->authority_flags |= AUTHORITY_PORT;
            m->port_raw = vq_string{host_end + 1, static_cast<size_t>(end - host_end - 1)};
        }
        m->host_raw = vq_string{p, static_cast<size_t>(host_end - p)};
        m->host_flags |= HOST_BRACKETED;
        bracketed = true;
    } else {
        // The last ':' separates the port. Colons directly before it are dropped from the host, so
        // "h::80" gives host "h" and port 80. The split works on undecoded text, so an escaped %3A
        // in the host cannot move it.
        const char *colon = nullptr;
        for (const char *q = end; q > p;) {
            if (*--q == ':') {
                colon = q;
                break;
            }
        }
        const char *host_end = end;
        if (colon) {
            m->authority_flags |= AUTHORITY_PORT;
            m->port_raw = vq_string{colon + 1, static_cast<size_t>(end - colon - 1)};
            host_end = colon;
            while (host_end > p && host_end[-1] == ':') --host_end;
        }
        m->host_raw = vq_string{p, static_cast<size_t>(host_end - p)};
    }

    if ((m->authority_flags & AUTHORITY_PORT) && !parse_port(m, scratch)) return false;

    m->host = m->host_raw;
    if (!url_component_decode(scratch, &m->host, &m->host_flags, HOST_ENCODED)) return false;

    if (bracketed) {
        // The kind is IP even if the literal does not parse. The inner text is stored beforehand
        // so that a failed parse still leaves it in the detail; format_into then writes the
        // decoded host instead of an address.
        m->host_kind = URL_HOST_IP;
        // A bracketed raw host decodes to at least "[]".
        vq_string inner{m->host.data + 1, m->host.len >= 2 ? m->host.len - 2 : 0};
        m->host_detail.text = inner;
        url_parse_host_ip(&inner, true, &m->host_detail);
        return true;
    }
    if (url_parse_ipv4_host(&m->host, &m->host_detail)) {
        m->host_kind = URL_HOST_IP;
        return true;
    }
    // Only the detail's name is trimmed; m->host keeps the decoded host in full. For
    // "example.com.." the detail holds "example.com" and HOST_TRAILING_DOT records the difference.
    m->host_kind = URL_HOST_NAME;
    vq_string name = m->host;
    if (name.len && name.data[name.len - 1] == '.') m->host_flags |= HOST_TRAILING_DOT;
    while (name.len && name.data[name.len - 1] == '.') --name.len;
    // Trailing punctuation is peeled off until a character that is '-' or '.' or is not
    // punctuation.
    while (name.len) {
        char c = name.data[name.len - 1];
        if (c == '-' || c == '.' || !(vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_PUNCT)) break;
        --name.len;
    }
    m->host_detail.text = name;
    return true;
}

// Lets one match be parsed again without leftovers from the previous pass. The scheme, base, text
// slices and general flags are inputs to the parse and stay untouched.
void clear_components(url_match *m) {
    m->authority = vq_string{};
    m->host_raw = vq_string{};
    m->host = vq_string{};
    m->host_kind = URL_HOST_NONE;
    m->host_detail = url_host_detail{};
    m->host_flags = 0;
    m->userinfo = vq_string{};
    m->user = vq_string{};
    m->password = vq_string{};
    m->userinfo_flags = 0;
    m->port_raw = vq_string{};
    m->port_text = vq_string{};
    m->port = 0;
    m->port_flags = 0;
    m->authority_flags = 0;
    m->path = url_path_info{};
    m->query = url_query_info{};
    m->fragment = vq_string{};
    m->anchor_flags = 0;
}

bool url_parse_hier(url_match *m, url_scratch *scratch, bool unanchored, bool has_base) {
    clear_components(m);
    const char *p = m->hier.data;
    const char *end = p + m->hier.len;
    bool have_path = false;
    bool have_query = false;
    const char *path_from = p;
    const char *query_from = nullptr;

    bool authority = false;
    // Two leading separators introduce an authority. An unanchored URL without a base needs none,
    // so "example.com/x" yields host "example.com" there but would be a plain path otherwise.
    // Fewer than two characters are treated as a path in either case.
    if (m->hier.len >= 2)
        authority = (url_is_separator(p[0]) && url_is_separator(p[1])) || (unanchored && !has_base);
    if (authority) {
        m->anchor_flags = ANCHOR_AUTHORITY;
        size_t skipped = 0;
        while (p < end && url_is_separator(*p)) {
            if (*p == '\\') m->anchor_flags |= ANCHOR_BACKSLASH;
            ++skipped;
            ++p;
        }
        // Two separators are the normal form, so "///host" is the shortest input with an extra
        // one. All of them are skipped, and the host is still found.
        if (skipped > 2) m->anchor_flags |= ANCHOR_EXTRA_SLASH;
        const char *a = p;
        while (p < end && !url_is_separator(*p) && *p != '?' && *p != '#') ++p;
        m->authority = vq_string{a, static_cast<size_t>(p - a)};
        if (p < end) {
            if (url_is_separator(*p)) {
                have_path = true;
                // The separator stays with the path, so the path of "//h/a" is "/a". With '?' or
                // '#' directly after the authority, no path is recorded and ANCHOR_PATH stays
                // clear.
                path_from = p;
            } else if (*p == '?') {
                have_query = true;
                query_from = p + 1;
            } else {
                m->anchor_flags |= ANCHOR_FRAGMENT;
                m->fragment = vq_string{p + 1, static_cast<size_t>(end - p - 1)};
            }
        }
        if (!url_parse_authority(m, scratch)) return false;
    } else {
        // Without an authority, whatever precedes '?' or '#' is the path, even when empty; for
        // "mailto:a@b" that is "a@b".
        have_path = true;
    }

    if (have_path) {
        m->anchor_flags |= ANCHOR_PATH;
        const char *q = path_from;
        while (q < end && *q != '?' && *q != '#') ++q;
        m->path.raw = vq_string{path_from, static_cast<size_t>(q - path_from)};
        if (q < end) {
            if (*q == '?') {
                have_query = true;
                query_from = q + 1;
            } else {
                // A '#' ahead of any '?' ends the search for a query: in "/a#b?c" the fragment is
                // "b?c".
                m->anchor_flags |= ANCHOR_FRAGMENT;
                m->fragment = vq_string{q + 1, static_cast<size_t>(end - q - 1)};
            }
        }
    }
    if (have_query) {
        m->anchor_flags |= ANCHOR_QUERY;
        const char *q = query_from;
        const char *hash =
            q < end ? static_cast<const char *>(memchr(q, '#', static_cast<size_t>(end - q))) : nullptr;
        const char *qend = hash ? hash : end;
        m->query.raw = vq_string{q, static_cast<size_t>(qend - q)};
        if (hash) {
            m->anchor_flags |= ANCHOR_FRAGMENT;
            m->fragment = vq_string{hash + 1, static_cast<size_t>(end - hash - 1)};
        }
    }
    // The raw slices and anchor flags are complete before these two calls, which work on
    // m->path.raw and m->query.raw. The fragment is left as written.
    if (have_path && !url_parse_path(m, scratch)) return false;
    if (have_query && !url_parse_query(m, scratch)) return false;
    return true;
}

bool append_canonical(vq_bytebuf *out, const vq_string *s) {
    // An encoded byte takes up to three output bytes, so room for three times the length is
    // reserved and the encoder can write straight into the buffer. The check keeps that product
    // from wrapping.
    if (s->len > SIZE_MAX / 3) return false;
    if (!vq_bytebuf_reserve(out, s->len * 3)) return false;
    size_t n = url_encode_canonical(s, vq_bytebuf_end(out));
    return vq_bytebuf_commit(out, n);
}

bool format_into(const url_match *m, vq_bytebuf *out) {
    // An unanchored URL fails both halves and gets no scheme. Without an authority, as in
    // "tel:123", the scheme is written only while no general flag is set.
    if (((m->anchor_flags & ANCHOR_AUTHORITY) && !(m->general_flags & UNANCHORED)) || m->general_flags == 0) {
        vq_string scheme = url_scheme_canonical(m);
        if (!vq_bytebuf_append_string(out, &scheme) || !vq_bytebuf_putc(out, ':')) return false;
    }
    if (m->anchor_flags & ANCHOR_AUTHORITY) {
        if (!vq_bytebuf_append(out, "//", 2)) return false;
        // A blank user drops the whole userinfo, password included: "//:pw@h" is written as "//h".
        // The parts were decoded during parsing, so they are encoded afresh here.
        if ((m->authority_flags & AUTHORITY_USERINFO) && !vq_string_is_blank(&m->user)) {
            if (!append_canonical(out, &m->user)) return false;
            if (!vq_string_is_blank(&m->password)) {
                if (!vq_bytebuf_putc(out, ':') || !append_canonical(out, &m->password)) return false;
            }
            if (!vq_bytebuf_putc(out, '@')) return false;
        }
        const url_host_detail &d = m->host_detail;
        // A valid address is printed from its bytes, so differently written forms converge:
        // "0x7f.1" comes out as 127.0.0.1.
        if (m->host_kind == URL_HOST_IP && (d.ip_kind == URL_IP_V4 || d.ip_kind == URL_IP_V6)) {
            vq_ip ip = url_host_ip(&d);
            vq_ip_normalize(&ip, &ip);
            vq_ip_text text;
            vq_ip_format(&ip, &text);
            // Read after normalization, because the brackets must match the form that is printed
            // and not the form that was parsed.
            bool v6 = ip.kind == VQ_IP_V6;
            if ((v6 && !vq_bytebuf_putc(out, '[')) || !vq_bytebuf_append_string(out, &text.view) ||
                (v6 && !vq_bytebuf_putc(out, ']')))
                return false;
        } else if (m->host_kind == URL_HOST_NAME) {
            if (!vq_bytebuf_append_string(out, &d.text)) return false;
        } else if (!append_canonical(out, &m->host)) {
            return false;
        }
        if ((m->authority_flags & AUTHORITY_PORT) && !(m->port_flags & PORT_UNPARSABLE)) {
            bool implied = (m->scheme.id == URL_SCHEME_HTTP && m->port == 80) ||
                           (m->scheme.id == URL_SCHEME_HTTPS && m->port == 443);
            if (!implied) {
                char digits[12];
                digits[0] = ':';
                auto r = std::to_chars(digits + 1, digits + sizeof digits, m->port);
                if (!vq_bytebuf_append(out, digits, static_cast<size_t>(r.ptr - digits))) return false;
            }
        }
    }
    // The path is written in its resolved form and the query in its normalized form, both prepared
    // by their parsers; the fragment is copied unchanged.
    if ((m->anchor_flags & ANCHOR_PATH) && !vq_bytebuf_append_string(out, &m->path.resolved)) return false;
    if (m->anchor_flags & ANCHOR_QUERY) {
        if (!vq_bytebuf_putc(out, '?') || !vq_bytebuf_append_string(out, &m->query.normalized)) return false;
    }
    if (m->anchor_flags & ANCHOR_FRAGMENT) {
        if (!vq_bytebuf_putc(out, '#') || !vq_bytebuf_append_string(out, &m->fragment)) return false;
    }
    return true;
}

}  // namespace

// ---- Scratch chain ----

void url_scratch_block_free(url_scratch_block *block) {
    while (block) {
        url_scratch_block *next = block->next;
        free(block);
        block = next;
    }
}

// Frees nothing: the old blocks stay until the next url_scratch_alloc, which sees the null current
// block and decides whether to reuse the first one. Slices from the previous run must be dropped
// before that.
void url_scratch_reset(url_scratch *scratch, size_t units) {
    if (!scratch) return;
    scratch->units = units;
    scratch->used = 0;
    scratch->last = nullptr;
    scratch->current = nullptr;
    scratch->capacity = scratch->block ? scratch->block->capacity : 0;
}

char *url_scratch_alloc(url_scratch *scratch, size_t n) {
    if (!scratch) return nullptr;
    if (!scratch->current) {
        // The first block is sized from the run's units: 100 units ask for 800 bytes, 10 units for
        // the minimum of 256. If the product would wrap, SIZE_MAX is used and new_block refuses
        // it.
        size_t need = scratch->units > SIZE_MAX / 8 ? SIZE_MAX : scratch->units * 8;
        need = std::max({need, n, kMinBlock});
        // A first block that is large enough is reused and only its followers are freed. Otherwise
        // the whole chain goes before the new block is allocated, so both are not held at once.
        if (scratch->block && scratch->block->capacity >= need) {
            url_scratch_block_free(scratch->block->next);
            scratch->block->next = nullptr;
        } else {
            url_scratch_block_free(scratch->block);
            scratch->block = new_block(need);
            if (!scratch->block) {
                scratch->capacity = 0;
                return nullptr;
            }
        }
        scratch->current = scratch->block;
        scratch->capacity = scratch->block->capacity;
        scratch->used = 0;
    }
    // Comparing with the remaining room avoids the overflow that adding n to the used count could
    // cause; used never exceeds capacity.
    if (n > scratch->capacity - scratch->used) {
        // The full block stays where it is: slices into it remain valid.
        url_scratch_block *b = new_block(std::max(n, scratch->capacity));
        if (!b) return nullptr;
        scratch->current->next = b;
        scratch->current = b;
        scratch->capacity = b->capacity;
        scratch->used = 0;
    }
    char *p = block_data(scratch->current) + scratch->used;
    scratch->used += n;
    scratch->last = p;
    return p;
}

void url_scratch_shrink_last(url_scratch *scratch, size_t keep) {
    if (!scratch || !scratch->last || !scratch->current) return;
    // Only the most recent allocation can shrink, so call this before allocating again. A keep
    // larger than that allocation is ignored.
    size_t start = static_cast<size_t>(scratch->last - block_data(scratch->current));
    if (keep <= scratch->used - start) scratch->used = start + keep;
}

url_scratch_block *url_scratch_detach(url_scratch *scratch) {
    // Null means that nothing was allocated since the reset. A block kept from an earlier run may
    // still be there; it remains with the scratch for reuse or url_scratch_free.
    if (!scratch || !scratch->current) return nullptr;
    url_scratch_block *chain = scratch->block;
    scratch->block = nullptr;
    scratch->current = nullptr;
    scratch->capacity = 0;
    scratch->used = 0;
    scratch->last = nullptr;
    return chain;
}

void url_scratch_free(url_scratch *scratch) {
    if (!scratch) return;
    url_scratch_block_free(scratch->block);
    *scratch = url_scratch{};
}

// ---- Lookups ----

bool url_flag_lookup(const vq_string *name, uint32_t *word, uint16_t *bit) {
    if (!name || (!name->data && name->len)) return false;
    size_t lo = 0;
    size_t hi = URL_FLAG_COUNT;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        // The search runs over the sorted index, and each probe goes through it to the row, so
        // url_flag_table itself may be in any order.
        const url_flag_name &row = url_flag_table[url_flag_names[mid]];
        int r = compare_fold(name->data, name->len, row.name);
        if (r == 0) {
            if (word) *word = row.word;
            if (bit) *bit = row.bit;
            return true;
        }
        if (r < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return false;
}

bool url_scheme_lookup(const vq_string *name, uint32_t *id) {
    if (!name || (!name->data && name->len)) return false;
    size_t lo = 0;
    size_t hi = URL_SCHEME_COUNT;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        // This search runs on the table directly, so its rows must stay in alphabetical order when
        // a scheme is added.
        vq_string row{url_scheme_table[mid].name, url_scheme_table[mid].length};
        int r = vq_string_compare_nocase(name, &row);
        if (r == 0) {
            if (id) *id = url_scheme_table[mid].id;
            return true;
        }
        if (r < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return false;
}

bool url_scheme_detect(const vq_string *text, vq_string *scheme_text, uint32_t *id, const char **after) {
    if (!text || !text->data || text->len < 4) return false;
    const char *p = text->data;
    const char *end = p + text->len;
    const char *stop = text->len <= 8 ? end : end - 4;
    const char *name = p;
    while (p < stop) {
        // An '=' restarts the name, so a scheme behind a key is found: in "u=http:x" the name is
        // "http".
        if (*p == '=')
            name = p + 1;
        else if (!url_is_scheme_char(*p))
            break;
        ++p;
    }
    // A character other than a space must follow the colon, so "http: x" has no scheme. The
    // distance test comes first because p[1] is read after it.
    if (stop - p < 2 || *p != ':' || url_is_space(p[1])) return false;
    vq_string found{name, static_cast<size_t>(p - name)};
    uint32_t found_id;
    if (!url_scheme_lookup(&found, &found_id)) return false;
    // The scheme text includes the colon; url_match_parse takes one off again for the bare name.
    if (scheme_text) *scheme_text = vq_string{name, found.len + 1};
    if (id) *id = found_id;
    if (after) *after = p + 1;
    return true;
}

vq_string url_scheme_canonical(const url_match *match) {
    if (!match) return vq_string{};
    uint32_t id = match->scheme.id;
    // Known ids give the lower-case spelling, so "HTTP" becomes "http". Other ids fall back to the
    // name as it was written.
    if (id >= 1 && id <= URL_SCHEME_COUNT) {
        const char *name = kCanonicalSchemes[id - 1];
        return vq_string{name, strlen(name)};
    }
    return match->scheme.name;
}

vq_ip url_host_ip(const url_host_detail *detail) {
    vq_ip ip;
    vq_ip_clear(&ip);
    // A null detail or one without a valid address returns the cleared value, so a caller has to
    // check the kind.
    if (!detail) return ip;
    if (detail->ip_kind == URL_IP_V4)
        vq_ip_set_v4(&ip, vq_ipv4_load(detail->address));
    else if (detail->ip_kind == URL_IP_V6)
        vq_ip_from_v6_bytes(detail->address, &ip);
    return ip;
}

// ---- Percent-decoding and numbers ----

size_t url_percent_decode(const vq_string *in, char *out) {
    if (!in || !out || !in->data) return 0;
    const char *p = in->data;
    const char *end = p + in->len;
    char *w = out;
    while (p < end) {
        const char *pct = static_cast<const char *>(memchr(p, '%', static_cast<size_t>(end - p)));
        const char *stop = pct ? pct : end;
        // The regions may overlap because url_percent_decode_inplace passes the same buffer twice.
        // Writing never gets ahead of reading, since an escape only shortens the text.
        memmove(w, p, static_cast<size_t>(stop - p));
        w += stop - p;
        p = stop;
        if (!pct) break;
        // Decoding is a single pass: "%2541" becomes "%41" and not "A". A '%' without two hex
        // digits is copied as it is.
        if (url_is_escape_at(p, end)) {
            *w++ = static_cast<char>(url_hex_value(p[1]) * 16 + url_hex_value(p[2]));
            p += 3;
        } else {
            *w++ = *p++;
        }
    }
    return static_cast<size_t>(w - out);
}

size_t url_percent_decode_inplace(char *buf, size_t len) {
    if (!buf) return 0;
    vq_string in{buf, len};
    return url_percent_decode(&in, buf);
}

bool url_has_percent_escape(const vq_string *s) {
    if (!s || !s->data) return false;
    const char *p = s->data;
    const char *end = p + s->len;
    while (p < end) {
        const char *pct = static_cast<const char *>(memchr(p, '%', static_cast<size_t>(end - p)));
        if (!pct) return false;
        // The same escape test as in url_percent_decode. url_component_decode depends on that
        // agreement when it allocates two bytes less than the input.
        if (url_is_escape_at(pct, end)) return true;
        p = pct + 1;
    }
    return false;
}

bool url_parse_number(const char *p, const char *end, uint64_t *value, const char **next, uint32_t *bits) {
    if (!p || p >= end) return false;
    uint64_t v = 0;
    uint32_t b = 0;
    // Leading zeros are skipped before counting, so only significant hex digits lead to an
    // overflow: more than 16 exceed 64 bits, and the value keeps the low 64. A bare "0x" reads as
    // zero.
    if (end - p >= 2 && p[0] == '0' && (p[1] | 0x20) == 'x') {
        p += 2;
        while (p < end && *p == '0') ++p;
        size_t digits = 0;
        for (int d; p < end && (d = url_hex_value(*p)) >= 0; ++p, ++digits)
            v = (v << 4) | static_cast<uint64_t>(d);
        b = URL_NUMBER_NON_DECIMAL;
        if (digits > 16) b |= URL_NUMBER_OVERFLOW;
    } else if (end - p >= 2 && p[0] == '0' && p[1] >= '0' && p[1] <= '7') {
        // A zero followed by an octal digit selects base 8, so "010" is 8. In "018" reading stops
        // at the 8 and *next points there, while "08" goes to the decimal branch.
        ++p;
        while (p < end && *p == '0') ++p;
        size_t digits = 0;
        int first = 0;
        for (; p < end && *p >= '0' && *p <= '7'; ++p, ++digits) {
            if (digits == 0) first = *p - '0';
            v = (v << 3) | static_cast<uint64_t>(*p - '0');
        }
        // 21 octal digits carry 63 bits, so a 22nd fits only if the leading digit is 1. Zero
        // written as "00" has the same value in both bases and is not marked as non-decimal.
        if (digits > 22 || (digits == 22 && first > 1)) b |= URL_NUMBER_OVERFLOW;
        if (v != 0) b |= URL_NUMBER_NON_DECIMAL;
    } else {
        if (!url_is_digit(*p)) return false;
        while (p < end && *p == '0') ++p;
        const char *first = p;
        while (p < end && url_is_digit(*p)) ++p;
        const char *from = first;
        // The largest 64-bit value has 20 decimal digits. A longer run is flagged and only its
        // last 20 digits are read.
        if (p - first > 20) {
            b |= URL_NUMBER_OVERFLOW;
            from = p - 20;
        }
        for (const char *q = from; q < p; ++q) {
            uint64_t d = static_cast<uint64_t>(*q - '0');
            // Tested before multiplying, so the value does not wrap; on overflow it keeps the
            // digits taken so far, and *next still points past the whole run.
            if (v > (UINT64_MAX - d) / 10) {
                b |= URL_NUMBER_OVERFLOW;
                break;
            }
            v = v * 10 + d;
        }
    }
    if (value) *value = v;
    if (next) *next = p;
    if (bits) *bits = b;
    return true;
}

// ---- Parsing ----

bool url_match_parse_parts(url_match *match, url_scratch *scratch) {
    if (!match || !scratch) return false;
    // The caller must have set hier, base and the general flags: they decide whether the text may
    // start with a bare host.
    return url_parse_hier(match, scratch, (match->general_flags & UNANCHORED) != 0, match->base.len != 0);
}

// The resulting match borrows from text and from *block, so the caller keeps both as long as it
// uses the match and then frees the block. *block stays null on failure or if nothing had to be
// copied.
bool url_match_parse(const vq_string *text, url_match *match, url_scratch_block **block) {
    if (!text || !match || !block || (!text->data && text->len)) return false;
    *block = nullptr;
    vq_string t = *text;
    vq_string_trim_leading(&t);
    *match = url_match{};
    match->text = t;
    vq_string scheme_text;
    uint32_t id;
    const char *after;
    if (url_scheme_detect(&t, &scheme_text, &id, &after)) {
        match->scheme_text = scheme_text;
        match->scheme = url_scheme{vq_string{scheme_text.data, scheme_text.len - 1}, id};
        match->rest = vq_string{after, static_cast<size_t>(t.data + t.len - after)};
    } else {
        // Without a scheme the whole text is parsed. As UNANCHORED is not set here, "//h/p" has a
        // host but "h/p" is all path.
        match->general_flags |= SCHEME_IMPLIED;
        match->rest = t;
    }
    match->decoded_text = t;
    match->hier = match->rest;

    url_scratch scratch{};
    url_scratch_reset(&scratch, t.len);
    if (!url_match_parse_parts(match, &scratch)) {
        url_scratch_free(&scratch);
        return false;
    }
    *block = url_scratch_detach(&scratch);
    // After the detach the chain belongs to the caller, and this call no longer sees it.
    url_scratch_free(&scratch);
    return true;
}

void url_match_take(url_scratch *scratch, const url_match *match, url_match *out, url_scratch_block **block) {
    // The match is copied with its pointers unchanged, so the chain must change owner too. With a
    // null block it stays in the scratch, and the next run overwrites the bytes the copy points
    // to.
    if (block) *block = url_scratch_detach(scratch);
    if (match && out) *out = *match;
}

void url_flag_union_build(const url_match *match, url_flag_union_t *flags) {
    if (!flags) return;
    *flags = url_flag_union_t{};
    if (!match) return;
    uint16_t *w = flags->words;
    w[1] = static_cast<uint16_t>(match->general_flags);
    w[2] = static_cast<uint16_t>(match->anchor_flags);
    // The words of an absent part stay zero, so an expression naming one of its flags is false.
    // Word 5 needs an IP host, words 6 and 7 a userinfo and a port.
    if (match->anchor_flags & ANCHOR_AUTHORITY) {
        w[3] = static_cast<uint16_t>(match->authority_flags);
        w[4] = static_cast<uint16_t>(match->host_flags);
        if (match->host_kind == URL_HOST_IP) w[5] = static_cast<uint16_t>(match->host_detail.ip_flags);
        if (match->authority_flags & AUTHORITY_USERINFO) w[6] = static_cast<uint16_t>(match->userinfo_flags);
        if (match->authority_flags & AUTHORITY_PORT) w[7] = static_cast<uint16_t>(match->port_flags);
    }
    if (match->anchor_flags & ANCHOR_PATH) w[8] = static_cast<uint16_t>(match->path.flags);
    if (match->anchor_flags & ANCHOR_QUERY) w[9] = static_cast<uint16_t>(match->query.flags);
}

bool url_match_format(const url_match *match, vq_bytebuf *out, vq_string *result) {
    if (!match || !out) return false;
    size_t start = out->len;
    // An estimate that spares most regrowth: a 30-byte text reserves 80 bytes.
    size_t want = match->text.len > (SIZE_MAX - 20) / 2 ? SIZE_MAX : match->text.len * 2 + 20;
    if (!vq_bytebuf_reserve(out, want) || !format_into(match, out)) {
        // Cutting the buffer back to its old length removes partial output, so earlier content is
        // all the caller sees after a failure.
        out->len = start;
        return false;
    }
    // The slice is taken last because appending can move the buffer, and it becomes stale if the
    // buffer grows again.
    if (result) *result = vq_string{out->data + start, out->len - start};
    return true;
}
