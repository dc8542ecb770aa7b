#pragma once
// URL record, anomaly flags and the lenient parser of scheme, authority, host and port.
// - A url_match borrows: every slice points into the scanned text or into the URL's scratch
//   chain, which must outlive the match. The parser never rejects a URL: what it cannot read
//   becomes a flag or an empty part. It fails (false) only when memory runs out.
// - url_scratch is a chain of malloc'ed blocks; allocations never move, and a full block is
//   followed by a new one, so only real memory exhaustion fails an allocation. The first block
//   holds 8 bytes per byte of the current URL's text and is reused across URLs when it is large
//   enough. A detached chain (url_scratch_detach, url_match_take, url_match_parse) is owned by
//   the caller and freed as one unit with url_scratch_block_free.
// - url_flag_names is built by a static initialiser and never changes afterwards; everything
//   else works on caller-owned records. Nothing here locks or depends on the process locale.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_bytebuf.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_string.h"

// ---- Flags (word 1 general, 2 anchor, 3 authority, 4 host, 5 IP, 6 userinfo, 7 port,
// 8 path, 9 query) ----

enum : uint32_t {
    SCHEME_IMPLIED = 0x1,
    HTML_ATTRIBUTE = 0x2,
    HTML_ENTITY = 0x4,
    HTML_ENTITY_NUMERIC = 0x8,
    HTML_ENTITY_INVISIBLE = 0x10,
    HTML_ENTITY_ANCHOR = 0x20,
    HTML_SPLIT_BASE = 0x40,
    RECURSIVE = 0x80,
    DOUBLE_PERCENT_ENCODING = 0x100,
    UNANCHORED = 0x200,
};

enum : uint32_t {
    ANCHOR_AUTHORITY = 0x1,
    ANCHOR_PATH = 0x2,
    ANCHOR_QUERY = 0x4,
    ANCHOR_FRAGMENT = 0x8,
    ANCHOR_EXTRA_SLASH = 0x10,
    ANCHOR_BACKSLASH = 0x20,
};

enum : uint32_t {
    AUTHORITY_USERINFO = 0x1,
    AUTHORITY_PORT = 0x2,
    AUTHORITY_WHITESPACE = 0x4,
};

enum : uint32_t {
    HOST_ENCODED = 0x1,
    HOST_BRACKETED = 0x2,
    HOST_TRAILING_DOT = 0x4,
};

enum : uint32_t {
    IP_PACKED = 0x1,
    IP_TRAILING_DOT = 0x2,
    IP_NON_DECIMAL = 0x4,
    IP_OVERFLOW = 0x8,
};

enum : uint32_t {
    PATH_RELATIVE = 0x1,
    PATH_RELATIVE_SEGMENT = 0x2,
    PATH_RELATIVE_STACKING = 0x4,
    PATH_BACKSLASH = 0x8,
    PATH_EXTRA_SLASH = 0x10,
    PATH_TRAILING_SLASH = 0x20,  // has a name and a bit, never set by the parser
    PATH_ENCODED_UNRESERVED = 0x40,
    PATH_UNENCODED_WHITESPACE = 0x80,
    PATH_ENCODED_SLASH = 0x100,
    PATH_ENCODED_DOT = 0x200,
    PATH_SPECIALS = 0x400,
};

enum : uint32_t {
    QUERY_NON_NORMAL = 0x1,
    QUERY_NAME_ENCODED = 0x2,
};

enum : uint32_t {
    USERINFO_ENCODED = 0x1,
};

enum : uint32_t {
    PORT_ENCODED = 0x1,
    PORT_UNPARSABLE = 0x2,
    PORT_NON_DECIMAL = 0x4,
    PORT_OVERFLOW = 0x8,
};

// Number bits of url_parse_number; the same values as the IP and port words use.
enum : uint32_t {
    URL_NUMBER_NON_DECIMAL = 0x4,
    URL_NUMBER_OVERFLOW = 0x8,
};

// Scheme ids.
enum : uint32_t {
    URL_SCHEME_NONE = 0,
    URL_SCHEME_HTTP = 1,
    URL_SCHEME_HTTPS = 2,
    URL_SCHEME_FTP = 3,
    URL_SCHEME_FTPS = 4,
    URL_SCHEME_SFTP = 5,
    URL_SCHEME_TEL = 6,
    URL_SCHEME_MAILTO = 7,
};

// Host kinds and IP kinds of a url_match.
enum : uint32_t {
    URL_HOST_NONE = 0,
    URL_HOST_NAME = 1,
    URL_HOST_IP = 2,
};
enum : uint32_t {
    URL_IP_INVALID = 0,
    URL_IP_V4 = 1,
    URL_IP_V6 = 2,
};

// ---- Character classes ----

constexpr bool url_is_separator(char c) {
    return c == '/' || c == '\\';
}
inline bool url_is_space(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}
constexpr bool url_is_digit(char c) {
    return c >= '0' && c <= '9';
}
// 0-15, or -1 for a byte that is not a hex digit.
inline int url_hex_value(char c) {
    return vq_hex_value(static_cast<unsigned char>(c));
}
// A '%' at p followed by two hex digits before end.
inline bool url_is_escape_at(const char *p, const char *end) {
    return end - p >= 3 && p[0] == '%' && url_hex_value(p[1]) >= 0 && url_hex_value(p[2]) >= 0;
}
// A scheme character after the first letter: ALPHA DIGIT "+" "-" ".".
inline bool url_is_scheme_char(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_ALNUM) != 0 || c == '+' || c == '-' ||
           c == '.';
}
// RFC 3986 unreserved: ALPHA DIGIT "-" "." "_" "~".
inline bool url_is_unreserved(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_ALNUM) != 0 || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
// RFC 3986 reserved: gen-delims ":/?#[]@" and sub-delims "!$&'()*+,;=".
constexpr bool url_is_reserved(char c) {
    switch (c) {
        case ':':
        case '/':
        case '?':
        case '#':
        case '[':
        case ']':
        case '@':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// ---- Records ----

struct url_scheme {
    vq_string name;  // without ':'
    uint32_t id;
};

struct url_host_detail {
    vq_string text;
    uint32_t ip_kind;
    uint8_t address[16];  // IPv4 in the first 4 bytes; network order
    uint32_t ip_flags;
};

struct url_path_info {
    vq_string raw;
    vq_string leading;  // the leading separator run
    uint64_t segment_count;
    vq_string normalized;
    vq_string decoded;
    vq_string resolved;
    uint32_t flags;
};

struct url_query_info {
    vq_string raw;  // without the first '?'
    vq_string normalized;
    uint64_t item_count;
    uint32_t flags;
};

struct url_match {
    vq_string text;
    vq_string base;
    vq_string joined;
    vq_string scheme_text;  // including ':'
    vq_string rest;
    vq_string decoded_text;
    url_scheme scheme;
    vq_string hier;
    vq_string authority;
    vq_string host_raw;
    vq_string host;
    uint32_t host_kind;
    url_host_detail host_detail;
    uint32_t host_flags;
    vq_string userinfo;
    vq_string user;
    vq_string password;  // data null when the userinfo holds no ':'
    uint32_t userinfo_flags;
    vq_string port_raw;
    vq_string port_text;
    uint32_t port;
    uint32_t port_flags;
    uint32_t authority_flags;
    url_path_info path;
    url_query_info query;
    vq_string fragment;
    uint32_t anchor_flags;
    uint32_t general_flags;
    uint32_t depth;
};

// What URL-flag expressions evaluate: word 0 is always 0.
struct url_flag_union_t {
    uint16_t words[10];
};

// ---- Scratch chain ----

struct url_scratch_block {
    url_scratch_block *next;
    size_t capacity;  // bytes after the header
};

struct url_scratch {
    url_scratch_block *block;    // first block of the chain (owned)
    size_t capacity;             // bytes of the block being filled
    size_t used;                 // bytes used in the block being filled
    char *last;                  // start of the most recent allocation
    size_t units;                // text bytes of the current URL
    url_scratch_block *current;  // block being filled; null until the URL's first allocation
};

// Starts a new URL of units text bytes. Earlier allocations become free for reuse; nothing is
// freed or allocated until the next allocation.
void url_scratch_reset(url_scratch *scratch, size_t units);
// n bytes that never move; null only when memory runs out. The first allocation after a reset
// makes sure the first block holds units x 8 bytes (reusing it when it does).
char *url_scratch_alloc(url_scratch *scratch, size_t n);
// Gives back what follows the first keep bytes of the most recent allocation.
void url_scratch_shrink_last(url_scratch *scratch, size_t keep);
// Hands the chain to the caller when the current URL allocated anything (else null, and the
// scratch keeps its block); the scratch is left without a block.
url_scratch_block *url_scratch_detach(url_scratch *scratch);
void url_scratch_free(url_scratch *scratch);            // frees the chain, leaves an empty record
void url_scratch_block_free(url_scratch_block *block);  // a detached chain; null is ignored

// ---- Tables ----

struct url_scheme_row {
    const char *name;
    size_t length;
    uint32_t id;
};
constexpr size_t URL_SCHEME_COUNT = 7;
// Sorted by name.
extern const url_scheme_row url_scheme_table[URL_SCHEME_COUNT];

struct url_flag_name {
    const char *name;
    uint32_t word;
    uint16_t bit;
};
constexpr size_t URL_FLAG_COUNT = 44;
// The flags in their table order (general, anchor, authority, host, IP, path, query, userinfo,
// port).
extern const url_flag_name url_flag_table[URL_FLAG_COUNT];
// Looks a flag up by name without regard to ASCII case; false when absent.
bool url_flag_lookup(const vq_string *name, uint32_t *word, uint16_t *bit);

// ---- Interfaces ----

// Parses text on its own: leading white space trimmed, scheme detected (else SCHEME_IMPLIED),
// components parsed with a scratch chain of its own. On success *block receives the chain
// (null when nothing was allocated), which the caller frees with url_scratch_block_free once
// the match is gone; on failure the chain is freed. False when memory runs out or an argument
// is null.
bool url_match_parse(const vq_string *text, url_match *match, url_scratch_block **block);
// Parses the hier of a match whose text, scheme, rest and hier an extractor filled. The
// unanchored switch is the match's UNANCHORED bit; the has-base switch is on when base is not
// empty. Allocations come from scratch (reset by the caller for this URL).
bool url_match_parse_parts(url_match *match, url_scratch *scratch);

// Copies *match to *out and moves the scratch chain to *block when the URL allocated anything
// (else *block is null); the scratch starts the next URL with a new block.
void url_match_take(url_scratch *scratch, const url_match *match, url_match *out, url_scratch_block **block);

// Scheme detection on a text that starts at the candidate: scheme_text = name plus ':', id and
// the position after ':' (outputs optional). "url=http://xyz" finds "http:".
bool url_scheme_detect(const vq_string *text, vq_string *scheme_text, uint32_t *id, const char **after);
bool url_scheme_lookup(const vq_string *name, uint32_t *id);
// The lower-case name for scheme ids 1 to 7, else the scheme name as found.
vq_string url_scheme_canonical(const url_match *match);

// IPv4 kind gives an IPv4 vq_ip (host order), IPv6 kind an IPv6 one, else a cleared vq_ip.
vq_ip url_host_ip(const url_host_detail *detail);

// out must hold in->len bytes; returns the output length. A '%' without two hex digits is
// copied unchanged.
size_t url_percent_decode(const vq_string *in, char *out);
size_t url_percent_decode_inplace(char *buf, size_t len);
bool url_has_percent_escape(const vq_string *s);

// One number part over [p, end): decimal, octal after '0' and an octal digit, hexadecimal after
// "0x". False when it is not a number; else *value, *next and *bits (URL_NUMBER_*).
bool url_parse_number(const char *p, const char *end, uint64_t *value, const char **next, uint32_t *bits);

void url_flag_union_build(const url_match *match, url_flag_union_t *flags);

// Appends the normalised URL to out (reserving 2 x text length + 20 first) and points *result
// at it. False when memory runs out (out then keeps its earlier contents).
bool url_match_format(const url_match *match, vq_bytebuf *out, vq_string *result);
