// The splash engine: built-in tables, the dpl and mfl readers, the forwarder test and the
// trace walk of splash_len.
#include "engines/splash/splash.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_frontend.h"
#include "analysis/pinnix_pattern_list.h"
#include "analysis/pinnix_received.h"
#include "foundation/vq_base.h"
#include "foundation/vq_ipv4.h"
#include "foundation/vq_strbuf.h"

namespace {

const char *const k_builtin_dpl[] = {
#include "engines/splash/splash_dpl.inc"
};

const char *const k_internal_blocks[] = {
    "0/8",          "10/8",         "100.64/10",     "127/8",         "169.254/16",
    "172.16/12",    "192.0.2/24",   "192.88.99/24",  "192.168/16",    "198.18.0/15",
    "192.0.0/24",   "198.51.100/24", "203.0.113/24", "224/4",         "240/4",
};

const splash_forwarder k_builtin_forwarders[] = {
    {1, "0.0.0.0", 8, 0x00000000u},      {2, "10.0.0.0", 8, 0x0A000000u},
    {3, "127.0.0.0", 8, 0x7F000000u},    {4, "128.0.0.0", 16, 0x80000000u},
    {5, "169.254.0.0", 16, 0xA9FE0000u}, {6, "172.16.0.0", 12, 0xAC100000u},
    {7, "192.0.2.0", 24, 0xC0000200u},   {8, "192.88.99.0", 24, 0xC0586300u},
    {9, "192.168.0.0", 16, 0xC0A80000u}, {10, "198.18.0.0", 15, 0xC6120000u},
    {11, "224.0.0.0", 4, 0xE0000000u},   {12, "240.0.0.0", 4, 0xF0000000u},
    {13, "192.0.0.0", 24, 0xC0000000u},  {14, "198.51.100.0", 24, 0xC6336400u},
    {15, "203.0.113.0", 24, 0xCB007100u}, {0, "", 0, 0},
};

// Without an engine or a callback the message is dropped, so callers need no test of their own.
void say(const splash_engine *e, const char *text) {
    if (e && e->debug) e->debug(text, e->debug_user);
}

void sayf(const splash_engine *e, const char *format, ...) VQ_PRINTF(2, 3);
void sayf(const splash_engine *e, const char *format, ...) {
    if (!e || !e->debug) return;
    va_list args;
    va_start(args, format);
    // The text is formatted twice, first to measure it and then to write it. The first vsnprintf
    // uses up args, so the second needs its own copy.
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n >= 0) {
        // A message that cannot get memory is dropped, since logging must not change the result of
        // the walk.
        char *text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
        if (text) {
            vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
            e->debug(text, e->debug_user);
            free(text);
        }
    }
    va_end(again);
}

// Copies the closing row too. A heap copy lets splash_import_mfl and splash_deinit free the list
// in the same way, whether it is built in or imported.
splash_forwarder *copy_forwarders(const splash_forwarder *rows) {
    size_t n = 0;
    while (rows[n].index) ++n;
    auto *copy = static_cast<splash_forwarder *>(calloc(n + 1, sizeof(splash_forwarder)));
    if (copy) memcpy(copy, rows, (n + 1) * sizeof(splash_forwarder));
    return copy;
}

bool covers(const splash_forwarder &f, uint32_t address) {
    if (f.prefix == 0) return true;
    uint32_t mask = f.prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> f.prefix);
    return (f.address & mask) == (address & mask);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// One mfl line into a row; false for a bad line.
bool mfl_line(const char *line, size_t n, splash_forwarder *row) {
    const char *comma = static_cast<const char *>(memchr(line, ',', n));
    if (!comma) return false;
    size_t address_length = static_cast<size_t>(comma - line);
    // Fifteen characters are the longest dotted IPv4 address and leave room for the NUL in text.
    // Blanks before the comma count towards the limit.
    if (address_length > 15) return false;
    char text[16];
    memcpy(text, line, address_length);
    text[address_length] = '\0';
    pinnix_received_ip_strip_zeros(text);
    vq_string address{text, strlen(text)};
    vq_string_trim(&address);
    uint32_t value = 0;
    if (address.len == 0 || !vq_ipv4_parse_octets(&address, &value, nullptr) || value == 0xFFFFFFFFu) return false;
    // The prefix: a decimal number read in 64 bits, at most 4294967295.
    const char *p = comma + 1, *end = line + n;
    while (p < end && is_blank(*p)) ++p;
    if (p >= end || *p < '0' || *p > '9') return false;
    uint64_t prefix = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        prefix = prefix * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps the 64-bit value from overflowing, however many digits
        // follow.
        if (prefix > 0xFFFFFFFFull) return false;
    }
    while (p < end && (is_blank(*p) || *p == '\r')) ++p;
    if (p != end) return false;
    // A prefix above 32 is taken as 32, a single address. The address may have bits set below the
    // prefix, because covers masks both sides.
    row->prefix = prefix > 32 ? 32 : static_cast<uint32_t>(prefix);
    row->address = value;
    memset(row->address_text, 0, sizeof row->address_text);
    memcpy(row->address_text, address.data, std::min<size_t>(address.len, 15));
    return true;
}

// ---- Trace walk ----

struct Hop {
    const char *from_host;
    const char *from_domain;
    const char *from_ip;
    const char *by_host;
    const char *by_domain;
    const char *recipient;
    const char *via;
    const char *with;
    const char *id;
    const char *date;
    vq_ip from_address;
};

// Lends the record's strings without copying them, so the record must outlive the hop. The values
// are matched to the members by position: from_host takes from_text, and from_domain takes
// from_host.
Hop hop_of(const pinnix_received &r) {
    return Hop{r.from_text, r.from_host, r.from_ip_text, r.by_text, r.by_host, r.recipient_text,
               r.via_text, r.with_text, r.id_text, r.date_text, r.from_ip};
}

const char *or_empty(const char *s) {
    return s ? s : "";
}

// Both sides are normalized before their kinds are compared. Two absent addresses do not count as
// equal, so a header without an address never passes for the client's own.
bool same_address(const vq_ip &a, const vq_ip &b) {
    vq_ip x, y;
    vq_ip_normalize(&x, &a);
    vq_ip_normalize(&y, &b);
    if (x.kind != y.kind || x.kind == VQ_IP_NONE) return false;
    return x.kind == VQ_IP_V4 ? x.v4 == y.v4 : memcmp(x.v6, y.v6, 16) == 0;
}

// The hop rebuilt from the envelope: what the Received parser gives for
// "from HELO (HOST [IP]) by LOCAL (LOCAL)" when the names are plain, made from the fields.
struct Rebuilt {
    char *storage;
    Hop hop;
};

// The first word of a name, lower-cased, and its registered domain (or an IPv4 address in it).
bool name_fields(const pinnix_domain_suffix_set *dpl, const char *name, StringBuffer *word, StringBuffer *host) {
    size_t n = 0;
    while (name[n] && name[n] != ' ' && name[n] != '\t' && name[n] != '\r' && name[n] != '\n') ++n;
    word->append(vq_string{name, n});
    const char *start = nullptr;
    size_t length = 0;
    // A registered domain is preferred and an IPv4 address in the name is the fallback; with
    // neither, host stays empty and the answer is still true.
    if (pinnix_domain_suffix_registered(dpl, name, n, &start, &length) ||
        pinnix_received_find_ipv4(name, n, &start, &length))
        host->append(vq_string{start, length});
    // Lower-casing both names lets examine compare the from and by domains with a plain strcmp.
    for (StringBuffer *b : {word, host})
        for (size_t i = 0; i < b->len; ++i)
            if (b->data[i] >= 'A' && b->data[i] <= 'Z') b->data[i] = static_cast<char>(b->data[i] + 32);
    return !word->failed() && !host->failed();
}

// The hop points into the buffers beside it, so it must not be used after this object is gone.
struct RebuiltHop {
    StringBuffer from_host, from_domain, from_ip, by_host, by_domain;
    Hop hop{};
};

bool rebuild(const pinnix_domain_suffix_set *dpl, const pinnix_splash_hints &h, const vq_ip &client,
             RebuiltHop *out) {
    if (!name_fields(dpl, h.helo, &out->from_host, &out->from_domain) ||
        !name_fields(dpl, h.local_host, &out->by_host, &out->by_domain))
        return false;
    out->from_ip.append(vq_string{h.client_ip, strlen(h.client_ip)});
    // An empty client address may leave the buffer without data, which the zero stripping below
    // could not work on.
    if (out->from_ip.failed() || !out->from_ip.data) return false;
    pinnix_received_ip_strip_zeros(out->from_ip.data);
    // The zeros are removed in place, so the length has to be taken again.
    out->from_ip.len = strlen(out->from_ip.data);
    // Empty fields become null, the value that examine treats as missing; the fields without a
    // source in the hints are null as well.
    auto text = [](const StringBuffer &b) -> const char * { return b.len ? b.data : nullptr; };
    out->hop = Hop{text(out->from_host), text(out->from_domain), text(out->from_ip), text(out->by_host),
                   text(out->by_domain), nullptr, nullptr, nullptr, nullptr, nullptr, client};
    return true;
}

// The rebuilt header's text with "()[]", white space and control bytes %-escaped.
void escaped(StringBuffer *out, const char *name) {
    static const char k_hex[] = "0123456789ABCDEF";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
        // The percent sign is escaped too, so the escapes can be told from the name's own text: "a
        // b" becomes "a%20b" and "50%" becomes "50%25". Bytes from 0x80 up pass unchanged.
        if (*p <= 0x20 || *p == 0x7F || *p == '(' || *p == ')' || *p == '[' || *p == ']' || *p == '%') {
            char e[3] = {'%', k_hex[*p >> 4], k_hex[*p & 15]};
            out->append(vq_string{e, 3});
        } else {
            out->push_back(static_cast<char>(*p));
        }
    }
}

// Uses the hint names as given, whereas the hop made by rebuild has them cut at the first blank
// and lower-cased. The caller owns the text; on failure the answer is null and *length is not
// touched.
char *rebuilt_text(const pinnix_splash_hints &h, size_t *length) {
    StringBuffer b;
    b.append_cstr("Received: from ");
    escaped(&b, h.helo);
    b.append_cstr(" (");
    escaped(&b, h.client_host);
    b.append_cstr(" [");
    escaped(&b, h.client_ip);
    b.append_cstr("]) by ");
    escaped(&b, h.local_host);
    b.append_cstr(" (");
    escaped(&b, h.local_host);
    b.push_back(')');
    if (b.failed() || !b.data) return nullptr;
    *length = b.len;
    char *text = b.data;
    // Without this the buffer would still hold the text that is being returned.
    b.data = nullptr;  // handed over
    b.len = b.capacity = 0;
    return text;
}

// A missing host is matched as an empty name.
bool gateway(const pinnix_pattern_list *list, const char *host) {
    vq_string name{or_empty(host), strlen(or_empty(host))};
    return pinnix_pattern_list_match(list, &name);
}

// skip moves the walk to the next hop; found and failed both end it, as 1 and -1 from splash_len.
enum class Verdict { skip, found, failed };

// State carried from header to header. signature and hop_number may be null; address may not and
// needs 16 bytes, and signature needs 25 when given.
struct Walk {
    const splash_engine *engine;
    const pinnix_pattern_list *gateways;  // null once inactive
    char *signature;
    char *address;
    uint32_t *hop_number;
};

// Puts one hop through the tests in turn and reports the first that passes them all. The outputs
// are written only after the last test, so a skipped hop leaves them as they were.
Verdict examine(Walk *w, const Hop &hop, uint32_t number) {
    const splash_engine *e = w->engine;
    if (!hop.from_ip || !*hop.from_ip || !hop.by_host || !*hop.by_host) {
        say(e, "splash_len: required fields missing, skipping");
        return Verdict::skip;
    }
    sayf(e,
         "analyzing received header: from_host=%s from_domain=%s from_ip=%s by_host=%s by_domain=%s "
         "recipient=%s via=%s with=%s id=%s date=%s\n",
         or_empty(hop.from_host), or_empty(hop.from_domain), or_empty(hop.from_ip), or_empty(hop.by_host),
         or_empty(hop.by_domain), or_empty(hop.recipient), or_empty(hop.via), or_empty(hop.with),
         or_empty(hop.id), or_empty(hop.date));
    if (w->gateways) {
        // With a gateway list, hops are passed over until one was received by a listed host from
        // an unlisted one.
        if (!gateway(w->gateways, hop.by_host)) {
            say(e, "splash_len: gateway specified and not found, skipping");
            return Verdict::skip;
        }
        if (gateway(w->gateways, hop.from_host)) return Verdict::skip;  // between two gateways
        say(e, "splash_len: from_host not in gateway list. Transition to external detected. Removing gateway check");
        // From here on the list is not consulted again, even if a later test skips this very hop.
        w->gateways = nullptr;
    }
    // Two missing domains do not count as a match, so such a hop goes on to the address tests.
    if (hop.from_domain && hop.by_domain && strcmp(hop.from_domain, hop.by_domain) == 0) {
        say(e, "splash_len: from and by domains match, skipping");
        return Verdict::skip;
    }
    size_t ip_length = strlen(hop.from_ip);
    if (vq_ipset_contains(&e->internal, hop.from_ip, ip_length)) {
        say(e, "splash_len: from ip is internal, skipping");
        return Verdict::skip;
    }
    if (splash_is_forwarder(e, hop.from_ip, ip_length)) {
        say(e, "splash_len: from ip matches forwarders, skipping");
        return Verdict::skip;
    }
    // At most 15 characters and a NUL are stored, so longer address text is cut.
    size_t kept = std::min<size_t>(ip_length, 15);
    memcpy(w->address, hop.from_ip, kept);
    w->address[kept] = '\0';
    if (w->hop_number) *w->hop_number = number;
    if (w->signature) {
        sigstore_ip_text_t text;
        uint32_t v4 = 0;
        // An IPv4 address is encoded from its number, so different spellings of it give the same
        // text; others are encoded from the stored address text.
        if (vq_ip_get_v4(&hop.from_address, &v4))
            sigstore_encode_ipv4(v4, &text);
        else
            sigstore_encode_ip_text(w->address, kept, &text);
        // The limit of 24 characters protects the caller's buffer. By this point the address and
        // hop number are already written, though the result is a failure.
        if (text.text.len == 0 || text.text.len > 24) return Verdict::failed;
        memcpy(w->signature, text.text.data, text.text.len);
        w->signature[text.text.len] = '\0';
    }
    return Verdict::found;
}

// The header block: up to the first empty line (LF LF or LF CR LF), else all of it.
size_t block_length(const char *block, size_t length) {
    // The LF that ends the last header is kept: "A: b", LF, LF and a body gives 5, the four
    // characters and their LF.
    for (size_t i = 0; i + 1 < length; ++i) {
        if (block[i] != '\n') continue;
        if (block[i + 1] == '\n' || (block[i + 1] == '\r' && i + 2 < length && block[i + 2] == '\n')) return i + 1;
    }
    return length;
}

// The next header at *pos: [start, end) with its continuation lines; false at the block's end.
bool next_header(const char *block, size_t length, size_t *pos, size_t *start, size_t *end) {
    // pos carries the walk from call to call and always stands at the start of a header or at the
    // end of the block.
    if (*pos >= length) return false;
    size_t p = *pos;
    *start = p;
    while (true) {
        const char *lf = static_cast<const char *>(memchr(block + p, '\n', length - p));
        p = lf ? static_cast<size_t>(lf - block) + 1 : length;
        // A line that begins with a space or tab continues the header before it, so the header
        // ends at the first line that does not.
        if (p >= length || (block[p] != ' ' && block[p] != '\t')) break;
    }
    *end = p;
    *pos = p;
    return true;
}

// Compares without regard to case and wants the colon directly after the name. A true answer also
// guarantees the 9 bytes that splash_len skips to reach the value.
bool is_received(const char *text, size_t n) {
    static const char k_name[] = "received:";
    if (n < sizeof k_name - 1) return false;
    for (size_t i = 0; i < sizeof k_name - 1; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != k_name[i]) return false;
    }
    return true;
}

}  // namespace

// Answers 1 with a ready engine in *holder, or 0 with *holder null.
int splash_init(splash_engine **holder, splash_debug_fn debug, void *user) {
    if (!holder) return 0;
    *holder = nullptr;
    // A stand-alone engine on the stack carries the callback, so messages can be sent even when
    // the real engine gets no memory.
    splash_engine probe{};
    probe.debug = debug;
    probe.debug_user = user;
    say(&probe, "splash_init");
    // Zero filling lets splash_deinit take apart an engine whose set-up stopped halfway.
    auto *e = static_cast<splash_engine *>(calloc(1, sizeof(splash_engine)));
    if (!e) {
        say(&probe, "splash_init: failed to initialize the dpl");
        say(&probe, "splash_deinit");
        return 0;
    }
    e->debug = debug;
    e->debug_user = user;
    bool ok = true;
    e->dpl = domain_suffix_set_from_table(k_builtin_dpl, sizeof k_builtin_dpl / sizeof *k_builtin_dpl);
    if (!e->dpl) {
        say(e, "splash_init: failed to initialize the dpl");
        ok = false;
    }
    // Each step runs only while ok holds, so the first failure is the one reported and later steps
    // are not tried.
    if (ok && !(e->forwarders = copy_forwarders(k_builtin_forwarders))) {
        say(e, "splash_init: failed to initialize the mfl");
        ok = false;
    }
    if (ok && vq_ipset_init(&e->internal) != 0) {
        say(e, "splash_init: failed to initialize the mfl");
        ok = false;
    }
    for (size_t i = 0; ok && i < sizeof k_internal_blocks / sizeof *k_internal_blocks; ++i) {
        // Only a refusal is an error; any other result of the add is accepted.
        if (vq_ipset_add(&e->internal, k_internal_blocks[i], strlen(k_internal_blocks[i])) == VQ_IPSET_REFUSED) {
            sayf(e, "splash_init: failed to add [%s] to cidr", k_internal_blocks[i]);
            ok = false;
        }
    }
    if (!ok) {
        splash_deinit(&e);
        return 0;
    }
    *holder = e;
    return 1;
}

// Clearing *holder makes a second call do nothing.
void splash_deinit(splash_engine **holder) {
    if (!holder || !*holder) return;
    splash_engine *e = *holder;
    say(e, "splash_deinit");
    domain_suffix_set_free(e->dpl);
    free(e->forwarders);
    vq_ipset_free(&e->internal);
    free(e);
    *holder = nullptr;
}

int splash_import_dpl(splash_engine **holder, const char *text) {
    splash_engine *e = holder ? *holder : nullptr;
    if (!e) return 0;
    // The new set is built completely before the old one is freed, so a failed import leaves the
    // engine with the list it had. A successful one replaces the list and does not add to it.
    domain_suffix_set *set = domain_suffix_set_new();
    if (!set) {
        say(e, "splash_import_dpl: failed to initialize the dpl");
        return 0;
    }
    if (!domain_suffix_set_add_lines(set, text)) {
        say(e, "splash_import_dpl: failed to import the dpl");
        domain_suffix_set_free(set);
        return 0;
    }
    domain_suffix_set_freeze(set);
    domain_suffix_set_free(e->dpl);
    e->dpl = set;
    return 1;
}

int splash_import_mfl(splash_engine **holder, const char *text) {
    splash_engine *e = holder ? *holder : nullptr;
    if (!e) return 0;
    // One more than the number of LFs is an upper bound on the rows, and the extra row of the
    // allocation stays zero as the end mark: "a", LF, "b" gives 2 lines and 3 rows.
    size_t lines = 1;
    for (const char *p = text ? text : ""; *p; ++p) lines += *p == '\n';
    auto *rows = static_cast<splash_forwarder *>(calloc(lines + 1, sizeof(splash_forwarder)));
    if (!rows) {
        say(e, "splash_import_mfl: failed to initialize the mfl");
        return 0;
    }
    uint32_t count = 0;
    for (const char *line = text ? text : ""; *line;) {
        const char *lf = strchr(line, '\n');
        size_t n = lf ? static_cast<size_t>(lf - line) : strlen(line);
        // Empty lines and lines starting with '#' take no row and no index.
        bool empty = n == 0 || (n == 1 && line[0] == '\r');
        if (!empty && line[0] != '#') {
            // One bad line rejects the whole text, and the former list stays in use.
            if (!mfl_line(line, n, &rows[count])) {
                say(e, "splash_import_mfl: failed to import the mfl");
                free(rows);
                return 0;
            }
            // Numbering starts at 1 because index 0 marks the end of the list.
            rows[count].index = count + 1;
            ++count;
        }
        if (!lf) break;
        line = lf + 1;
    }
    // Null or empty text also gets here and leaves a list with no forwarders.
    free(e->forwarders);
    e->forwarders = rows;
    return 1;
}

bool splash_is_forwarder(const splash_engine *engine, const char *text, size_t length) {
    if (!engine || !engine->forwarders || !text) return false;
    // At most 19 characters are looked at. Text that does not parse as IPv4, such as an IPv6
    // address, is not a forwarder.
    vq_string address{text, std::min<size_t>(length, 19)};
    uint32_t v4 = 0;
    if (!vq_ipv4_parse(&address, &v4)) return false;
    for (const splash_forwarder *f = engine->forwarders; f->index; ++f)
        if (covers(*f, v4)) return true;
    return false;
}

pinnix_domain_suffix_set splash_dpl_set(const splash_engine *engine) {
    return dpl_suffix_set(engine ? engine->dpl : nullptr);
}

// Walks the Received headers from the top and stops at the first hop that examine accepts. Answers
// 1 when one is found, 0 when there is none or an argument is missing, and -1 when the signature
// cannot be made or rebuilt is given without rebuilt_length.
int splash_len(splash_engine **holder, const pinnix_splash_hints *hints, const char *block, size_t length,
               char *signature, char *address, char **rebuilt, size_t *rebuilt_length, uint32_t *hop) {
    if (rebuilt) *rebuilt = nullptr;
    if (rebuilt_length) *rebuilt_length = 0;
    if (rebuilt && !rebuilt_length) return -1;
    const splash_engine *e = holder ? *holder : nullptr;
    if (!e || !address || (!block && length)) return 0;
    pinnix_domain_suffix_set dpl = splash_dpl_set(e);
    Walk w{e, hints ? hints->received_hosts : nullptr, signature, address, hop};
    length = block_length(block, length);

    vq_ip client{};
    bool may_rebuild = hints && hints->client_ip && hints->client_host && hints->helo && hints->local_host;
    if (may_rebuild) {
        vq_string text{hints->client_ip, strlen(hints->client_ip)};
        uint32_t v4 = 1;
        may_rebuild = vq_ip_parse(&text, &client) && !(vq_ip_get_v4(&client, &v4) && v4 == 0);
    }

    size_t pos = 0, start = 0, end = 0;
    uint32_t number = 0;
    bool first = true;
    while (true) {
        bool any = false;
        while (next_header(block, length, &pos, &start, &end)) {
            if (is_received(block + start, end - start)) {
                any = true;
                break;
            }
        }
        if (!any) {
            say(e, "splash_extract_received: no received header can be found");
            // This also ends a block with no Received header at all, so in that case the hints are
            // not used either.
            return 0;
        }
        // Numbers start at 1 and count headers that fail to parse or are skipped; 0 is kept for
        // the rebuilt hop.
        ++number;
        sayf(e, "splash_extract_received: extracted %u bytes", static_cast<unsigned>(end - start));
        sayf(e, "%.*s", static_cast<int>(std::min<size_t>(end - start, INT32_MAX)), block + start);
        pinnix_received record{};
        // The offset of 9 is the length of "received:", which is_received has just confirmed.
        const char *value = block + start + 9;
        bool parsed = pinnix_received_parse(&dpl, value, end - start - 9, &record, nullptr, true) == 1;
        say(e, parsed ? "splash_len: successfully parsed received header"
                      : "splash_len: Could not parse received header, skipping");
        // A header that did not parse gives an empty hop, which examine skips for its missing
        // fields.
        Hop parsed_hop = parsed ? hop_of(record) : Hop{};
        Verdict v = Verdict::skip;
        // The rebuilt hop comes before the topmost header, unless that header already names the
        // client's address as its source.
        if (first && may_rebuild && !(parsed && same_address(record.from_ip, client))) {
            RebuiltHop made;
            if (rebuild(&dpl, *hints, client, &made)) {
                say(e, "splash_len: reconstructed received header from hints");
                // The text is handed out whatever examine then decides, so the caller may have to
                // free it even when the result is 0 or -1.
                if (rebuilt && !*rebuilt) *rebuilt = rebuilt_text(*hints, rebuilt_length);
                v = examine(&w, made.hop, 0);
            } else {
                say(e, "splash_len: should never happen: could not parse reconstructed received header?");
            }
        }
        first = false;
        // When the rebuilt hop is skipped, the topmost header still gets its own turn.
        if (v == Verdict::skip) v = examine(&w, parsed_hop, number);
        // parsed_hop borrows from the record, so the record is freed only after examine has copied
        // what it keeps.
        pinnix_received_free(&record);
        if (v == Verdict::found) return 1;
        if (v == Verdict::failed) return -1;
    }
}
