/*
 * Finds, rewrites and decodes URLs in a part's content, and splits mail address lists into items.
 * Extraction and normalisation run url_extract over the original bytes while a callback edits a
 * separate copy through a vq_rewriter, so a match has to be mapped from the one to the other
 * before each edit. The plain text operators scan by hand: a first pass looks for something to
 * change and returns early if there is nothing, and a second pass writes. Link decoding works from
 * a snapshot of a process-wide prefix table that is guarded by a spin lock. The parsers at the end
 * build the argument records that the operators read.
 */
#include "analysis/flexproc/flexproc_url.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "analysis/email_address.h"
#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/url_extract.h"
#include "analysis/url_match.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_lenient.h"
#include "foundation/vq_rewriter.h"

namespace {

inline size_t span(const char *from, const char *to) {
    return static_cast<size_t>(to - from);
}

// Pointers are compared as integers because the two sides may belong to different buffers, where
// the built-in ordering is not specified.
inline uintptr_t addr(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

inline bool is_space(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}

inline char lower(char c) {
    return static_cast<char>(vq_ascii_lower(static_cast<unsigned char>(c)));
}

// A malloc'd copy of the content for rewriting (one byte for empty content).
char *copy_content(const vq_string &content) {
    // malloc(0) may return null, which callers would take for exhausted memory, so empty content
    // still asks for one byte.
    char *copy = static_cast<char *>(malloc(content.len ? content.len : 1));
    if (copy && content.len) memcpy(copy, content.data, content.len);
    return copy;
}

// The span of the URL's text in the rewritten copy, when the rewriter can still take it.
bool copy_span(const vq_string &input, char *copy, const vq_rewriter &rw, const url_match *m,
               vq_string *out) {
    // A match whose text does not lie inside the input has no counterpart in the copy, so there is
    // nothing to edit.
    if (!vq_string_contains_span(&input, &m->text)) return false;
    *out = {copy + (m->text.data - input.data), m->text.len};
    // The rewriter moves forwards. If it has read up to offset 30, a match that starts at offset
    // 15 is refused here, and the callbacks go on without editing it.
    return addr(out->data) >= addr(rw.read);
}

// ---- ExtractURLs ----

struct ExtractRun {
    flexproc_ctx *ctx;
    const flexproc_extract_urls_args *args;
    vq_string input;  // the bytes before the step
    char *bytes;      // the rewritten copy (not with "discard")
    vq_rewriter rw;
    vq_bytebuf formatted;
    // Counts the URL items emitted so far; on_extracted compares it with args->max.
    uint64_t made;
    // The UTF-8 attribute of the input item, handed on to each URL item.
    uint8_t utf8;
};

// Formats the match and puts the result in place of the span. The buffer is emptied and reused
// from match to match; the operator that owns the run releases it after the scan.
uint32_t replace_normalized(vq_rewriter *rw, vq_bytebuf *formatted, const url_match *m,
                            const vq_string *span) {
    formatted->len = 0;
    vq_string text;
    if (!url_match_format(m, formatted, &text)) return URL_FOUND_FAIL;
    return vq_rewriter_replace(rw, span, &text) ? URL_FOUND_CONTINUE : URL_FOUND_FAIL;
}

// Emits a URL item while fewer than max have been made, then edits the copy. In the modes other
// than discard the scan goes on after max, and later URLs are normalised in the text instead of
// being deleted or replaced. With max=2 and input=sanitize, three separate URLs give two items;
// the first two are deleted and the third is normalised.
uint32_t on_extracted(const url_match *match, const url_found_context *context, void *user) {
    auto *r = static_cast<ExtractRun *>(user);
    const flexproc_extract_urls_args *a = r->args;
    // Taken before made grows, so the match that reaches max is still deleted or replaced.
    bool under = r->made < a->max;
    if (under) {
        flexproc_item *url = flexproc_ctx_emit_buffer(r->ctx, PINNIX_OBJECT_URL, 0, nullptr);
        if (!url) return URL_FOUND_FAIL;
        url_scratch_block *block = nullptr;
        url_match_take(context, &url->data.url, &block);
        // The block that url_match_take hands out goes to the context, so this callback does not
        // free it.
        if (!flexproc_ctx_keep_scratch(r->ctx, block)) return URL_FOUND_FAIL;
        // The item's content is a view of the decoded text held in its own URL record, not a
        // second copy.
        url->content = url->data.url.decoded_text;
        url->attributes.url_extracted = 1;
        url->attributes.utf8 = r->utf8;
        ++r->made;
    }
    // With discard there is no copy to edit, so the scan can stop as soon as max items exist. This
    // must come before copy_span, because r->bytes is null in this mode.
    if (a->input == FLEXPROC_URL_INPUT_DISCARD)
        return r->made >= a->max ? URL_FOUND_STOP : URL_FOUND_CONTINUE;
    // A match flagged RECURSIVE has been emitted and counted above like the others, but it does
    // not edit the text.
    if (match->general_flags & RECURSIVE) return URL_FOUND_CONTINUE;
    vq_string where;
    if (!copy_span(r->input, r->bytes, r->rw, match, &where)) return URL_FOUND_CONTINUE;
    if (under && a->input == FLEXPROC_URL_INPUT_SANITIZE)
        return vq_rewriter_delete(&r->rw, &where) ? URL_FOUND_CONTINUE : URL_FOUND_FAIL;
    if (under && a->input == FLEXPROC_URL_INPUT_REPLACE) {
        vq_string token = {a->token, a->token_len};
        return vq_rewriter_replace(&r->rw, &where, &token) ? URL_FOUND_CONTINUE : URL_FOUND_FAIL;
    }
    return replace_normalized(&r->rw, &r->formatted, match, &where);
}

bool extract_value_max(const vq_string *value, void *record, flexproc_state *, const char **message) {
    if (flexproc_parse_decimal(value, UINT64_MAX, &static_cast<flexproc_extract_urls_args *>(record)->max))
        return true;
    *message = "maximum match count must be a positive integer";
    return false;
}

// The value is parsed as 64 bits with UINT32_MAX as its limit, so the narrowing cast loses
// nothing.
bool extract_value_recursion(const vq_string *value, void *record, flexproc_state *, const char **message) {
    uint64_t depth = 0;
    if (flexproc_parse_decimal(value, UINT32_MAX, &depth)) {
        static_cast<flexproc_extract_urls_args *>(record)->recursion = static_cast<uint32_t>(depth);
        return true;
    }
    *message = "recursion depth limit must be an unsigned integer";
    return false;
}

bool extract_value_input(const vq_string *value, void *record, flexproc_state *, const char **message) {
    // The position of a word is the value stored as input, which the operator compares with the
    // FLEXPROC_URL_INPUT constants. The order here must therefore follow those constants.
    static const char *const kWords[] = {"discard", "normalize", "sanitize", "replace"};
    for (uint32_t i = 0; i < 4; ++i) {
        if (vq_string_equal_cstr(value, kWords[i])) {
            static_cast<flexproc_extract_urls_args *>(record)->input = i;
            return true;
        }
    }
    *message = "invalid input handling option";
    return false;
}

bool extract_value_token(const vq_string *value, void *record, flexproc_state *, const char **message) {
    if (value->len < 2 || value->len > FLEXPROC_URL_TOKEN_MAX) {
        *message = "replacement token must be 2-99 characters";
        return false;
    }
    auto *a = static_cast<flexproc_extract_urls_args *>(record);
    // The token is stored without a terminator of its own; token_len marks its end.
    memcpy(a->token, value->data, value->len);
    a->token_len = value->len;
    return true;
}

bool extract_flag_unanchored(void *record, flexproc_state *, const char **) {
    static_cast<flexproc_extract_urls_args *>(record)->unanchored = 1;
    return true;
}

// Each row gives a name, the length of that name, a handler for a bare flag and a handler for a
// value. The length has to change with the name, and a row fills one of the two handlers.
const flexproc_option kExtractOptions[] = {
    {"max", 3, nullptr, extract_value_max, 0},
    {"recursion", 9, nullptr, extract_value_recursion, 0},
    {"input", 5, nullptr, extract_value_input, 0},
    {"token", 5, nullptr, extract_value_token, 0},
    {"unanchored", 10, extract_flag_unanchored, nullptr, 0},
};

// ---- NormalizeURI ----

const flexproc_normalize_uri_args kUnanchored = {1};

// Matches refer to input, which stays as it was, while the edits go to copy. Both start with the
// same bytes, so an offset in one is valid in the other until the rewriter has passed it.
struct NormalizeRun {
    vq_string input;
    char *copy;
    vq_rewriter rw;
    vq_bytebuf formatted;
};

uint32_t on_normalized(const url_match *match, const url_found_context *, void *user) {
    auto *r = static_cast<NormalizeRun *>(user);
    vq_string where;
    if (!copy_span(r->input, r->copy, r->rw, match, &where)) return URL_FOUND_CONTINUE;
    return replace_normalized(&r->rw, &r->formatted, match, &where);
}

// An item that already is a URL is formatted from its parsed record, without another scan of its
// text.
bool normalize_url_item(flexproc_item *item, flexproc_ctx *ctx) {
    vq_bytebuf out = {};
    vq_string text;
    if (!url_match_format(&item->data.url, &out, &text)) {
        vq_buffer_release(&out);
        return false;
    }
    // Text that is already normal leaves the item's content untouched.
    if (vq_string_equal(&text, &item->content)) {
        vq_buffer_release(&out);
        return true;
    }
    // The formatted text may lie in out, so it is copied before out is released.
    char *copy = copy_content(text);
    vq_buffer_release(&out);
    if (!copy) return false;
    // The capacity is 1 for empty text because copy_content allocated one byte for it.
    return flexproc_ctx_set_owned(ctx, copy, text.len, text.len ? text.len : 1);
}

// ---- NormalizeURIText ----

// A web URL starts at p: "http" (any case), an optional 's', ':', and 6 bytes to the end.
bool web_url_at(const char *p, const char *end, const char **colon) {
    // Six bytes keep p[4] and p[5] readable below. "http:/" is long enough, while "http:" with
    // nothing after it is not taken as a URL.
    if (span(p, end) < 6) return false;
    if (lower(p[0]) != 'h' || lower(p[1]) != 't' || lower(p[2]) != 't' || lower(p[3]) != 'p') return false;
    const char *q = p + 4;
    if (lower(*q) == 's') ++q;
    if (q >= end || *q != ':') return false;
    *colon = q;
    return true;
}

const char *url_end(const char *p, const char *end) {
    while (p < end && !is_space(*p)) ++p;
    return p;
}

bool web_url_needs_rewrite(const char *p, const char *colon, const char *end) {
    for (const char *q = p; q < colon; ++q)
        if (*q >= 'A' && *q <= 'Z') return true;
    for (const char *q = colon + 1; q < end; ++q) {
        if (*q == '"' || *q == '\'') return true;
        if (*q == '%' && url_is_escape_at(q, end)) return true;
    }
    return false;
}

// Writes the rewritten URL [p, end) at out (never past end: the rewrite only shrinks).
char *rewrite_web_url(const char *p, const char *colon, const char *end, char *out) {
    // The scheme is lowered up to and including the colon, which lowering does not change; the
    // rest of the URL keeps its case.
    for (const char *q = p; q <= colon; ++q) *out++ = lower(*q);
    for (const char *q = colon + 1; q < end;) {
        char c = *q;
        if (c == '"' || c == '\'') {
            ++q;
            continue;
        }
        if (c == '%' && url_is_escape_at(q, end)) {
            // "%41" gives 4 * 16 + 1 = 65, which is 'A'. The output is not decoded again, so
            // "%2541" becomes "%41". A decoded space is written as '+', and a decoded quote is
            // dropped like a literal one.
            char b = static_cast<char>(url_hex_value(q[1]) * 16 + url_hex_value(q[2]));
            // Control characters keep their escape, so no raw line break or NUL enters the text.
            // The cast matters where char is signed: 0xC3 would otherwise be negative and count as
            // below 32.
            if (static_cast<unsigned char>(b) < 32) {
                // When the rewrite happens in place, out may trail q by less than three bytes, so
                // the ranges can overlap.
                memmove(out, q, 3);
                out += 3;
            } else if (b == ' ') {
                *out++ = '+';
            } else if (b != '"' && b != '\'') {
                *out++ = b;
            }
            q += 3;
            continue;
        }
        *out++ = c;
        ++q;
    }
    return out;
}

// ---- UrlDefenseDecode ----

struct Prefix {
    char text[8 + FLEXPROC_URL_DEFENSE_HOST_MAX + 2];
    size_t len;
};

// Wrapping the array in a struct lets the whole table be copied by assignment while the lock is
// held.
struct Prefixes {
    Prefix items[FLEXPROC_URL_DEFENSE_HOSTS];
};

bool make_prefix(const vq_string &host, Prefix *out) {
    if (!host.data || host.len == 0 || host.len > FLEXPROC_URL_DEFENSE_HOST_MAX) return false;
    for (size_t i = 0; i < host.len; ++i) {
        unsigned char c = static_cast<unsigned char>(host.data[i]);
        // A host must not hold a byte that would end a link in running text, nor a control byte or
        // a slash.
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '"' || c == '\'' || c == '>') return false;
    }
    // A host of 17 bytes such as "links.example.com" gives a prefix of 8 + 17 + 2 = 27 bytes. The
    // version number follows directly after the "/v".
    memcpy(out->text, "https://", 8);
    memcpy(out->text + 8, host.data, host.len);
    memcpy(out->text + 8 + host.len, "/v", 2);
    out->len = 8 + host.len + 2;
    return true;
}

Prefixes default_prefixes() {
    Prefixes p = {};
    for (size_t i = 0; i < FLEXPROC_URL_DEFENSE_HOSTS; ++i) {
        vq_string host;
        vq_string_from_cstr(&host, flexproc_url_defense_default_hosts[i]);
        // A host that make_prefix refuses leaves a zero-length entry, which
        // flexproc_op_url_defense_decode skips.
        make_prefix(host, &p.items[i]);
    }
    return p;
}

std::atomic<bool> g_prefix_lock{false};
// The array of default hosts further down is constant-initialised, so it is ready when this
// dynamic initialiser runs.
Prefixes g_prefixes = default_prefixes();

// Waits by spinning, so the lock should be held for no more than a table copy. The acquire here
// pairs with the release in unlock_prefixes, which makes the last written table visible to the
// next holder.
void lock_prefixes() {
    while (g_prefix_lock.exchange(true, std::memory_order_acquire)) {
    }
}

void unlock_prefixes() {
    g_prefix_lock.store(false, std::memory_order_release);
}

// Returns the table by value, so a caller keeps one consistent set of prefixes even if the hosts
// are replaced while it works.
Prefixes current_prefixes() {
    lock_prefixes();
    Prefixes p = g_prefixes;
    unlock_prefixes();
    return p;
}

// Searches backwards from just before last. Null means that the byte is absent or the range is
// empty.
const char *last_of(const char *first, const char *last, char c) {
    const char *p = last;
    while (p > first)
        if (*--p == c) return p;
    return nullptr;
}

bool has_prefix(const char *p, const char *end, const char *text) {
    size_t n = strlen(text);
    return span(p, end) >= n && memcmp(p, text, n) == 0;
}

// Version 2: ...?u=<value>&...&e=<tail>. The target goes to scratch.
bool decode_v2(const char *part, const char *end, vq_bytebuf *scratch, const char **tail) {
    const char *amp = last_of(part, end, '&');
    if (!amp) return false;
    static const char *const kForms[] = {"e=", "amp;e=", "#38;e=", "#x26;e=", "#X26;e="};
    const char *after = nullptr;
    // In HTML the ampersand itself may be written as an entity. In "&amp;e=" the last '&' is the
    // start of that entity, so the forms are compared with what follows it.
    for (const char *form : kForms) {
        if (has_prefix(amp + 1, end, form)) {
            after = amp + 1 + strlen(form);
            break;
        }
    }
    if (!after) return false;
    const char *q = static_cast<const char *>(memchr(part, '?', span(part, end)));
    if (!q || !has_prefix(q + 1, end, "u=")) return false;
    const char *value = q + 3;
    // The "?u=" may come after the last '&', as in "a&e=x?u=y"; such a link is refused before a
    // negative length can be formed.
    if (addr(value) > addr(amp)) return false;
    // The range includes amp itself, so that the last '&' can close the value when no other field
    // stands between "u=" and "e=".
    const char *value_end = static_cast<const char *>(memchr(value, '&', span(value, amp + 1)));
    if (!value_end) return false;
    vq_string v = {value, span(value, value_end)};
    scratch->len = 0;
    if (!vq_bytebuf_reserve(scratch, v.len + 1)) return false;
    size_t n = url_percent_decode(&v, scratch->data);
    for (size_t i = 0; i < n; ++i) {
        if (scratch->data[i] == '-')
            scratch->data[i] = '%';
        else if (scratch->data[i] == '_')
            scratch->data[i] = '/';
    }
    scratch->len = url_percent_decode_inplace(scratch->data, n);
    *tail = after;
    return true;
}

// Position of c in "A-Za-z0-9-_", or -1.
int placeholder_index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return 26 + c - 'a';
    if (c >= '0' && c <= '9') return 52 + c - '0';
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Version 3: __<url>__;<base64>!...$<tail>. The target goes to scratch.
bool decode_v3(const char *part, const char *end, vq_bytebuf *scratch, const char **tail) {
    const char *dollar = last_of(part, end, '$');
    if (!dollar) return false;
    const char *semi = last_of(part, dollar, ';');
    // Five bytes are two markers of "__" with at least one byte of URL between them, so the two
    // comparisons below neither overlap nor read before part.
    if (!semi || span(part, semi) < 5) return false;
    if (memcmp(part, "__", 2) != 0 || memcmp(semi - 2, "__", 2) != 0) return false;
    vq_string url = {part + 2, span(part + 2, semi - 2)};
    // The encoded bytes end at the first '!', or at the '$' when there is none.
    const char *bang = static_cast<const char *>(memchr(semi + 1, '!', span(semi + 1, dollar)));
    vq_string encoded = {semi + 1, span(semi + 1, bang ? bang : dollar)};
    // Room: the decoded URL with one more '/', the decoded bytes with a NUL, and the result
    // (the URL's bytes and every decoded byte at most).
    size_t room = 0, need = 0;
    // The buffer holds three areas one after the other. For a URL of 10 bytes and 4 encoded bytes,
    // room is 15 and need is 31: the decoded URL takes 11 bytes, the encoded copy 5, and the
    // result the remaining 15.
    if (__builtin_add_overflow(url.len + 1, encoded.len, &room) ||
        __builtin_add_overflow(room, room, &need) || __builtin_add_overflow(need, size_t{1}, &need))
        return false;
    scratch->len = 0;
    if (!vq_bytebuf_reserve(scratch, need)) return false;
    char *decoded = scratch->data;
    size_t n = url_percent_decode(&url, decoded);
    for (size_t i = 0; i < n && i < 7; ++i) {
        if (decoded[i] != ':') continue;
        if (i + 1 < n && decoded[i + 1] == '/' && (i + 2 >= n || decoded[i + 2] != '/')) {
            memmove(decoded + i + 2, decoded + i + 1, n - i - 1);
            decoded[i + 1] = '/';
            ++n;
        }
        break;
    }
    // Without a placeholder the encoded bytes are not needed, so they are not even decoded.
    if (!memchr(decoded, '*', n)) {
        scratch->len = n;
        *tail = dollar + 1;
        return true;
    }
    char *bytes = decoded + url.len + 1;
    size_t count = encoded.len;
    for (size_t i = 0; i < count; ++i) {
        char c = encoded.data[i];
        // Maps the URL variant of the base64 alphabet to the standard one in a copy, because the
        // link itself must stay intact in case decoding fails.
        bytes[i] = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    vq_base64_decode_inplace(bytes, &count);
    if (count == 0) return false;
    char *result = bytes + encoded.len + 1;
    char *out = result;
    size_t used = 0;
    // A single '*' takes one byte from the decoded bytes, and "**" with a letter takes a run. With
    // the bytes "xyz", "a*b**Ac" becomes "axbyzc".
    for (size_t i = 0; i < n;) {
        if (decoded[i] != '*') {
            *out++ = decoded[i++];
            continue;
        }
        size_t take = 1;
        if (i + 1 < n && decoded[i + 1] == '*') {
            int index = i + 2 < n ? placeholder_index(decoded[i + 2]) : -1;
            if (index < 0) return false;
            // The shortest run is two bytes, since one byte is written as a single '*': 'A' has
            // index 0 and means 2, '_' has index 63 and means 65.
            take = static_cast<size_t>(index) + 2;
            i += 3;
        } else {
            i += 1;
        }
        // used does not exceed count, so the subtraction cannot wrap. A link that asks for more
        // bytes than it carries is refused as a whole.
        if (take > count - used) return false;
        memcpy(out, bytes + used, take);
        out += take;
        used += take;
    }
    size_t length = span(result, out);
    // The result lies further on in the same buffer and may overlap the start, where the caller
    // expects to find it.
    memmove(scratch->data, result, length);
    scratch->len = length;
    *tail = dollar + 1;
    return true;
}

// The link [link, end) after its prefix of prefix_len bytes; the target in scratch.
bool decode_link(const char *link, const char *end, size_t prefix_len, vq_bytebuf *scratch,
                 const char **tail) {
    // The version is the text between the prefix and the next slash, and it must be exactly "2" or
    // "3". When this returns false, scratch may hold partial output, so it must be read only after
    // success.
    const char *version = link + prefix_len;
    const char *slash = static_cast<const char *>(memchr(version, '/', span(version, end)));
    if (!slash) return false;
    vq_string v = {version, span(version, slash)};
    if (vq_string_equal_cstr(&v, "2")) return decode_v2(slash + 1, end, scratch, tail);
    if (vq_string_equal_cstr(&v, "3")) return decode_v3(slash + 1, end, scratch, tail);
    return false;
}

inline bool ends_link(char c) {
    return is_space(c) || c == '"' || c == '\'' || c == '>';
}

// ---- Shared parsers ----

int parse_one_word(const flexproc_args *args, const char *word, const void *record, void **parsed,
                   const char **message) {
    *parsed = nullptr;
    // No argument is valid and leaves the record null, which the operator reads as the default.
    if (args->count > 1) return FLEXPROC_ARGS_COUNT;
    if (args->count == 0) return FLEXPROC_ARGS_OK;
    if (!vq_string_equal_cstr(&args->items[0], word)) {
        *message = "unrecognized type identifier";
        return FLEXPROC_ARGS_MESSAGE;
    }
    *parsed = const_cast<void *>(record);
    return FLEXPROC_ARGS_OK;
}

}  // namespace

const char *const flexproc_url_defense_default_hosts[FLEXPROC_URL_DEFENSE_HOSTS] = {
    "links.example.com",
    "links.example.net",
    "links.example.org",
};

bool flexproc_url_defense_set_hosts(const vq_string *hosts, size_t count) {
    if (!hosts || count != FLEXPROC_URL_DEFENSE_HOSTS) return false;
    // The new table is built aside, so one refused host leaves the current table as it was.
    Prefixes p = {};
    for (size_t i = 0; i < count; ++i)
        if (!make_prefix(hosts[i], &p.items[i])) return false;
    lock_prefixes();
    g_prefixes = p;
    unlock_prefixes();
    return true;
}

void flexproc_url_defense_reset_hosts() {
    Prefixes p = default_prefixes();
    lock_prefixes();
    g_prefixes = p;
    unlock_prefixes();
}

size_t flexproc_url_defense_prefix(size_t index, char *out, size_t size) {
    if (index >= FLEXPROC_URL_DEFENSE_HOSTS || !out) return 0;
    Prefixes p = current_prefixes();
    const Prefix &prefix = p.items[index];
    // The size must exceed the length to leave room for the terminator: a prefix of 27 bytes needs
    // 28. A return of 0 means that nothing was written.
    if (prefix.len >= size) return 0;
    memcpy(out, prefix.text, prefix.len);
    out[prefix.len] = '\0';
    return prefix.len;
}

// ---- Operators ----

bool flexproc_op_extract_urls(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *a = static_cast<const flexproc_extract_urls_args *>(args);
    if (!a) return false;
    // url_extract goes on reading the old bytes through r.input while r.bytes is edited, so the
    // two must be different memory. That is why the buffer is shared before a writable one is
    // requested.
    flexproc_ctx_share_buffer(ctx);
    ExtractRun r = {};
    r.ctx = ctx;
    r.args = a;
    // Taken before flexproc_ctx_writable, which may change where the item's content lies.
    r.input = item->content;
    r.utf8 = item->attributes.utf8;
    bool discard = a->input == FLEXPROC_URL_INPUT_DISCARD;
    if (!discard) {
        size_t capacity = 0;
        if (!flexproc_ctx_writable(ctx, r.input.len, &capacity)) return false;
        r.bytes = flexproc_item_bytes(item);
        vq_rewriter_init(&r.rw, r.bytes, item->content.len, capacity);
    }
    uint32_t mode = flexproc_ctx_entity_is_html(ctx) ? URL_EXTRACT_HTML : URL_EXTRACT_TEXT;
    int rc = url_extract(r.input.data, r.input.len, mode, a->recursion, a->unanchored != 0, on_extracted, &r);
    // A scan that the callback stopped at max is a success as well.
    bool ok = rc == URL_EXTRACT_DONE || rc == URL_EXTRACT_STOPPED;
    // With discard the rewriter was not initialised, so it is neither finished nor freed. The
    // input item is dropped even when the scan failed.
    if (discard) {
        flexproc_ctx_eliminate(ctx);
    } else {
        if (ok) ok = flexproc_ctx_finish_rewrite(ctx, &r.rw);
        vq_rewriter_free(&r.rw);
    }
    vq_buffer_release(&r.formatted);
    return ok;
}

bool flexproc_op_normalize_uri(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    if (item->kind == PINNIX_OBJECT_URL) return normalize_url_item(item, ctx);
    const auto *a = static_cast<const flexproc_normalize_uri_args *>(args);
    NormalizeRun r = {};
    r.input = item->content;
    r.copy = copy_content(r.input);
    if (!r.copy) return false;
    size_t capacity = r.input.len ? r.input.len : 1;
    vq_rewriter_init(&r.rw, r.copy, r.input.len, capacity);
    uint32_t mode = flexproc_ctx_entity_is_html(ctx) ? URL_EXTRACT_HTML : URL_EXTRACT_TEXT;
    int rc = url_extract(r.input.data, r.input.len, mode, 0, a && a->unanchored, on_normalized, &r);
    vq_buffer_release(&r.formatted);
    vq_string result;
    char *block = nullptr;
    size_t block_capacity = 0;
    // The callback here does not ask to stop, so nothing but a completed scan counts as success.
    bool ok = rc == URL_EXTRACT_DONE && vq_rewriter_finish(&r.rw, &result, &block, &block_capacity);
    vq_rewriter_free(&r.rw);
    if (!ok) {
        free(r.copy);
        return false;
    }
    // The rewriter returns a block of its own when the result is not in the copy. The context then
    // takes that block and the copy is freed; otherwise the context takes the copy.
    if (block) {
        free(r.copy);
        return flexproc_ctx_set_owned(ctx, block, result.len, block_capacity);
    }
    return flexproc_ctx_set_owned(ctx, r.copy, result.data ? result.len : 0, capacity);
}

bool flexproc_op_normalize_uri_text(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    const vq_string input = item->content;
    const char *begin = input.data;
    const char *end = begin ? begin + input.len : nullptr;
    const char *first = nullptr;
    // The first pass only reads, so text with nothing to rewrite costs no copy. A URL is
    // recognised in the middle of a word too, since the scan advances byte by byte.
    for (const char *p = begin; p && p < end;) {
        const char *colon;
        if (!web_url_at(p, end, &colon)) {
            ++p;
            continue;
        }
        const char *stop = url_end(colon, end);
        if (web_url_needs_rewrite(p, colon, stop)) {
            first = p;
            break;
        }
        p = stop;
    }
    if (!first) return true;
    size_t keep = span(begin, first);
    size_t capacity = 0;
    // Only the bytes before the first change are asked to be kept; the rest is read through p from
    // the old content and written again.
    if (!flexproc_ctx_writable(ctx, keep, &capacity)) return false;
    char *bytes = flexproc_item_bytes(item);
    const bool in_place = bytes == begin;
    // Nothing written can pass what is read: each URL only shrinks, other bytes are copied.
    char *out = bytes + keep;
    for (const char *p = first; p < end;) {
        const char *colon;
        if (web_url_at(p, end, &colon)) {
            const char *stop = url_end(colon, end);
            // The unrewritten length is an upper bound for what the rewrite can write. When
            // reading and writing the same memory, out must also not have passed p, or unread
            // input would be overwritten.
            if (span(bytes, out) + span(p, stop) > capacity || (in_place && addr(out) > addr(p)))
                return false;
            out = rewrite_web_url(p, colon, stop, out);
            p = stop;
            continue;
        }
        if (span(bytes, out) >= capacity || (in_place && addr(out) > addr(p))) return false;
        *out++ = *p++;
    }
    item->content = {bytes, span(bytes, out)};
    return true;
}

bool flexproc_op_de_uri(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    const vq_string input = item->content;
    // An escape takes three bytes, so shorter content cannot hold one.
    if (input.len < 3) return true;
    const char *end = input.data + input.len;
    const char *first = nullptr;
    // A '%' that does not start a valid escape is stepped over and the search goes on behind it.
    for (const char *p = input.data; p < end; ++p) {
        p = static_cast<const char *>(memchr(p, '%', span(p, end)));
        if (!p) break;
        if (url_is_escape_at(p, end)) {
            first = p;
            break;
        }
    }
    if (!first) return true;
    size_t keep = span(input.data, first);
    size_t capacity = 0;
    if (!flexproc_ctx_writable(ctx, keep, &capacity)) return false;
    char *bytes = flexproc_item_bytes(item);
    vq_string rest = {first, span(first, end)};
    if (capacity < input.len) return false;
    // Decoding only shrinks; url_percent_decode moves bytes towards the start.
    size_t n = url_percent_decode(&rest, bytes + keep);
    item->content = {bytes, keep + n};
    return true;
}

bool flexproc_op_url_defense_decode(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    if (item->content.len == 0) return true;
    // The copy lives as long as this call, so the chosen prefix pointer stays valid while links
    // are decoded.
    Prefixes prefixes = current_prefixes();
    const Prefix *prefix = nullptr;
    // The first table entry that occurs anywhere in the content is used for the whole pass.
    for (const Prefix &p : prefixes.items) {
        vq_string needle = {p.text, p.len};
        if (p.len && vq_string_find(&item->content, &needle)) {
            prefix = &p;
            break;
        }
    }
    if (!prefix) return true;
    size_t capacity = 0;
    if (!flexproc_ctx_writable(ctx, item->content.len, &capacity)) return false;
    char *bytes = flexproc_item_bytes(item);
    const size_t length = item->content.len;
    char *const end = bytes + length;
    vq_rewriter rw;
    vq_rewriter_init(&rw, bytes, length, capacity);
    vq_bytebuf scratch = {};
    const vq_string needle = {prefix->text, prefix->len};
    bool ok = true;
    const char *p = bytes;
    while (ok && p < end) {
        vq_string rest = {p, span(p, end)};
        const char *hit = vq_string_find(&rest, &needle);
        if (!hit) break;
        const char *link_end = hit + needle.len;
        while (link_end < end && !ends_link(*link_end)) ++link_end;
        const char *tail = nullptr;
        if (decode_link(hit, link_end, needle.len, &scratch, &tail)) {
            // The replaced span runs from the prefix to tail, so the bytes after "e=" or '$' stay
            // in the text behind the target.
            vq_string where = {hit, span(hit, tail)};
            vq_string target = {scratch.data, scratch.len};
            ok = vq_rewriter_replace(&rw, &where, &target);
        }
        // The scan moves past the link whether or not it was decoded; one that could not be
        // decoded stays as it is.
        p = link_end;
    }
    vq_buffer_release(&scratch);
    if (ok) ok = flexproc_ctx_finish_rewrite(ctx, &rw);
    vq_rewriter_free(&rw);
    return ok;
}

bool flexproc_op_parse_email_address(flexproc_item *item, flexproc_ctx *ctx, const void *args) {
    const auto *a = static_cast<const flexproc_email_args *>(args);
    uint64_t max = a ? a->max : 0;
    uint32_t options = a ? a->options : 0;
    flexproc_ctx_share_buffer(ctx);
    // The list item is dropped whatever the outcome, even when no address is found in it.
    flexproc_ctx_eliminate(ctx);
    vq_string list = item->content;
    uint64_t made = 0;
    // A max of 0, which is also the value without arguments, means no limit.
    while (list.data && list.len && (max == 0 || made < max)) {
        email_address record;
        vq_string rest = {};
        bool parsed = email_address_next(&list, options, &record, &rest);
        // A rest that is not strictly shorter than the list ends the loop, so every round makes
        // progress.
        if (!rest.data || rest.len >= list.len) rest = {};  // always move on
        list = rest;
        // A piece that does not parse is skipped and does not count towards max.
        if (!parsed) continue;
        // A changed address is an allocation of its own, and the context takes it over before any
        // later step can fail. An unchanged one is not handed over.
        char *canonical = email_address_changed(&record) ? const_cast<char *>(record.address.data) : nullptr;
        if (canonical && !flexproc_ctx_keep(ctx, canonical)) return false;
        const vq_string &name = record.display_name;
        const vq_string &address = record.address;
        // The five extra bytes are two quotes, a space and two angle brackets. The check comes
        // before the addition so that the sum cannot wrap.
        if (name.len > SIZE_MAX - 5 - address.len) return false;
        size_t n = name.len + address.len + 5;
        // record goes out of scope with each round, while the emitted item keeps a pointer to its
        // data, so a copy is given to the context.
        auto *copy = static_cast<email_address *>(malloc(sizeof(email_address)));
        if (!copy) return false;
        *copy = record;
        if (!flexproc_ctx_keep(ctx, copy)) return false;
        char *buffer = nullptr;
        flexproc_item *out = flexproc_ctx_emit_buffer(ctx, PINNIX_OBJECT_EMAIL, n, &buffer);
        if (!out) return false;
        char *w = buffer;
        *w++ = '"';
        if (name.len) memcpy(w, name.data, name.len);
        w += name.len;
        *w++ = '"';
        *w++ = ' ';
        *w++ = '<';
        if (address.len) memcpy(w, address.data, address.len);
        w += address.len;
        *w++ = '>';
        out->content = {buffer, n};
        out->data.email = copy;
        ++made;
    }
    return true;
}

// ---- Parsers ----

int flexproc_parse_extract_urls(const flexproc_operator *, const flexproc_args *args, flexproc_state *state,
                                void **parsed, const char **message) {
    *parsed = nullptr;
    bool has_max = false;
    // max is checked before anything is allocated, so this error has nothing to free.
    for (uint64_t i = 0; i < args->count && !has_max; ++i)
        has_max = vq_string_has_prefix_cstr(&args->items[i], "max=");
    if (!has_max) {
        *message = "parameter 'max' is required";
        return FLEXPROC_ARGS_MESSAGE;
    }
    // Zeroed memory supplies the defaults: recursion 0, anchored matching, and input 0, which is
    // "discard" in the word list.
    auto *a = static_cast<flexproc_extract_urls_args *>(calloc(1, sizeof(flexproc_extract_urls_args)));
    if (!a) return FLEXPROC_ARGS_NO_MEMORY;
    memcpy(a->token, "[URL]", 5);
    a->token_len = 5;
    const char *text = nullptr;
    if (!flexproc_parse_options(kExtractOptions, sizeof(kExtractOptions) / sizeof(kExtractOptions[0]), args,
                                a, state, &text)) {
        free(a);
        // A failure without a message is reported as exhausted memory.
        if (!text) return FLEXPROC_ARGS_NO_MEMORY;
        *message = text;
        return FLEXPROC_ARGS_MESSAGE;
    }
    *parsed = a;
    return FLEXPROC_ARGS_OK;
}

int flexproc_parse_normalize_uri(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                 void **parsed, const char **message) {
    // The parsed value is null or points to a static constant, so it must not be freed.
    return parse_one_word(args, "unanchored", &kUnanchored, parsed, message);
}

int flexproc_parse_email_address(const flexproc_operator *, const flexproc_args *args, flexproc_state *,
                                 void **parsed, const char **message) {
    *parsed = nullptr;
    if (args->count > 4) return FLEXPROC_ARGS_COUNT;
    // Options are gathered in a local record and the allocation comes last, so a bad word can
    // return without freeing anything. A repeated "max=" overrides the earlier one.
    flexproc_email_args record = {};
    for (uint64_t i = 0; i < args->count; ++i) {
        const vq_string &word = args->items[i];
        if (vq_string_equal_cstr(&word, "strip_case")) {
            record.options |= EMAIL_ADDRESS_LOWER;
        } else if (vq_string_equal_cstr(&word, "strip_dot")) {
            record.options |= EMAIL_ADDRESS_NO_DOTS;
        } else if (vq_string_equal_cstr(&word, "strip_plus")) {
            record.options |= EMAIL_ADDRESS_NO_TAG;
        } else if (vq_string_has_prefix_cstr(&word, "max=")) {
            vq_string value = {word.data + 4, word.len - 4};
            if (!flexproc_parse_decimal(&value, UINT64_MAX, &record.max)) {
                *message = "maximum address count must be a positive integer";
                return FLEXPROC_ARGS_MESSAGE;
            }
        } else {
            *message = "unrecognized email address option";
            return FLEXPROC_ARGS_MESSAGE;
        }
    }
    auto *a = static_cast<flexproc_email_args *>(malloc(sizeof(flexproc_email_args)));
    if (!a) return FLEXPROC_ARGS_NO_MEMORY;
    *a = record;
    *parsed = a;
    return FLEXPROC_ARGS_OK;
}
