/*
 * Turns whitelist rule text into the rule sets that callers pass in, and provides set-up, release,
 * sorting and lookup for those sets. wl_parse_rules cuts the text into lines; Parser::rule splits
 * a line into fields and hands it to the method for its type, which checks it, drops duplicates
 * and appends it. Each parse has its own duplicate indexes and rule numbers, while the sets may
 * already hold entries. Host names are appended in file order, so wl_name_list_sort has to run
 * before wl_name_list_find.
 */
#include "config/whitelist/wl_rules.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "foundation/vq_hashtable.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_kvtok.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_string.h"
#include "host/host_log.h"

namespace {

// Arrays grow from nothing to 16 entries, then 32, 64 and so on.
constexpr uint32_t kFirstCapacity = 16;

// Room for one more entry in parallel arrays of `count` entries: doubles the capacity and
// reallocates each array. False (nothing changed) when the sizes overflow or memory runs out.
template <typename... Arrays>
bool grow(uint32_t count, uint32_t *capacity, Arrays **...arrays) {
    if (count < *capacity) return true;
    // Past this point doubling would wrap the 32-bit capacity.
    if (*capacity > UINT32_MAX / 2) return false;
    uint32_t cap = *capacity ? *capacity * 2 : kFirstCapacity;
    bool ok = true;
    auto one = [&](auto **array) {
        using T = std::remove_pointer_t<std::remove_reference_t<decltype(*array)>>;
        if (!ok) return;
        if (cap > SIZE_MAX / sizeof(T)) {
            ok = false;
            return;
        }
        // The new block is stored back at once, because realloc may have released the old one. If
        // a later array fails, the set still points at live memory.
        void *p = std::realloc(*array, sizeof(T) * cap);
        if (!p) {
            ok = false;
            return;
        }
        *array = static_cast<T *>(p);
    };
    (one(arrays), ...);
    // Arrays already grown keep their larger blocks; the capacity only moves when all did.
    if (ok) *capacity = cap;
    return ok;
}

// Null when the pattern does not compile; otherwise the caller owns the result. Matching ignores
// case, and quantifiers are ungreedy by default.
vq_regex *compile_rule(const char *pattern) {
    vq_regex_options options;
    vq_regex_options_init(&options);
    options.caseless = true;
    options.ungreedy = true;
    vq_string s;
    vq_string_from_cstr(&s, pattern);
    return vq_regex_compile_string(&s, &options, nullptr);
}

bool equal_nocase(const char *a, const char *b) {
    vq_string sa;
    vq_string_from_cstr(&sa, a);
    return vq_string_equal_cstr_nocase(&sa, b);
}

bool is_blank(char c) {
    // The cast keeps bytes above 127 from becoming negative table indexes where char is signed.
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}

// The fields of one rule line; pointers into the line's cut copy.
struct Fields {
    const char *type = nullptr;
    const char *command = nullptr;
    const char *regex = nullptr;
    const char *header = nullptr;
    const char *address = nullptr;
    // Set by a complete pair even if its name is unknown.
    bool any = false;
};

// Writes into copy while cutting it, and f keeps pointers into it, so copy must outlive f. When a
// field is repeated the last one wins: "type=host;type=body" is a body rule. "value" and "regex"
// fill the same field. Field names must match exactly, so "Type=host" leaves the type unset.
void read_fields(char *copy, Fields *f) {
    char *cursor = copy;
    char *name;
    char *value;
    while (vq_next_assignment(&cursor, &name, &value, '=', ';', "[]")) {
        if (!name || !value) continue;
        f->any = true;
        if (std::strcmp(name, "type") == 0)
            f->type = value;
        else if (std::strcmp(name, "command") == 0)
            f->command = value;
        else if (std::strcmp(name, "value") == 0 || std::strcmp(name, "regex") == 0)
            f->regex = value;
        else if (std::strcmp(name, "header") == 0)
            f->header = value;
        else if (std::strcmp(name, "address") == 0)
            f->address = value;
    }
}

// The entries of one rule set by the digest of their text, so that finding a duplicate costs
// one probe. Built from the set's entries on first use; a digest that two texts share, or an
// index that ran out of memory, falls back to comparing with every entry.
class RuleIndex {
  public:
    RuleIndex() = default;
    RuleIndex(const RuleIndex &) = delete;
    RuleIndex &operator=(const RuleIndex &) = delete;
    ~RuleIndex() {
        // A table that broke after it was initialised still has to be freed, so only ready_ counts
        // here.
        if (ready_) vq_hashtable_free(&table_);
    }

    // digest_at(i) is entry i's digest, same(i) whether entry i equals the new rule.
    template <typename DigestAt, typename Same>
    bool contains(uint32_t count, uint64_t digest, DigestAt digest_at, Same same) {
        // The build covers entries that were in the set before this parse, so a new rule is also
        // compared with those.
        if (!ready_ && !broken_) build(count, digest_at);
        if (!broken_) {
            uint32_t i = 0;
            // Equal rules have equal digests, so a digest that is not in the table settles the
            // answer without comparing texts.
            if (vq_hashtable_find(&table_, &digest, sizeof digest, &i) != VQ_HT_OK) return false;
            // A hit is only a candidate. If the text differs, two rules share the digest and the
            // table knows just one of them, so the scan below decides.
            if (i < count && same(i)) return true;
        }
        for (uint32_t i = 0; i < count; ++i)
            if (same(i)) return true;
        return false;
    }
    // Entry index was appended with this digest (after contains).
    void add(uint64_t digest, uint32_t index) {
        // Without a table there is nothing to update: contains either scans the set or builds the
        // table from its entries later.
        if (!ready_ || broken_) return;
        int rc = vq_hashtable_insert(&table_, &digest, sizeof digest, &index);
        // An existing digest is no failure, because contains falls back to the scan when the
        // indexed entry is not the same rule. Other errors would leave an entry out of the table,
        // so the table is no longer consulted.
        if (rc != VQ_HT_OK && rc != VQ_HT_EXISTS) broken_ = true;
    }

  private:
    template <typename DigestAt>
    void build(uint32_t count, DigestAt digest_at) {
        if (vq_hashtable_init(&table_, sizeof(uint32_t), sizeof(uint64_t), 0, nullptr) != VQ_HT_OK) {
            broken_ = true;
            return;
        }
        // Has to be set before the loop, since add does nothing while ready_ is false.
        ready_ = true;
        for (uint32_t i = 0; i < count && !broken_; ++i) add(digest_at(i), i);
    }

    vq_hashtable table_{};
    bool ready_ = false;
    bool broken_ = false;
};

// The digest folds case because the comparisons used with it do. If the two disagreed, a duplicate
// could have another digest and be missed.
uint64_t digest_nocase(const char *text) {
    return vq_hashtable_digest(text, std::strlen(text), true);
}

// A header rule is the pair of header name and pattern, both exact.
uint64_t digest_header_rule(const char *header, const char *regex) {
    // Multiplying the header's digest before the exclusive or makes the order count: header "a"
    // with pattern "b" differs from the swapped pair, and equal texts do not cancel to zero.
    return vq_hashtable_digest(header, std::strlen(header), false) * 0x100000001b3ULL ^
           vq_hashtable_digest(regex, std::strlen(regex), false);
}

// State of one parse. A set pointer may be null when the caller does not want that kind of rule,
// and first_malformed may be null when the caller does not need the line.
struct Parser {
    char **first_malformed;
    wl_env_set_t *helo;
    wl_env_set_t *mail_from;
    wl_env_set_t *rcpt_to;
    wl_header_set_t *header;
    wl_host_set_t *host_blocks;
    wl_name_list_t *host_names;
    wl_regex_set_t *body;
    // Counts envelope lines across all three commands, including refused and duplicate ones. If
    // the first envelope line is malformed, the second still gets number 2.
    int32_t envelope_number = 0;
    // Counts host lines in the same way, with one sequence for address blocks and host names.
    int32_t host_number = 0;
    RuleIndex helo_index, mail_from_index, rcpt_to_index, header_index, host_name_index, body_index;

    // "Malformed line '%s', <reason>, skipping".
    void malformed(const char *line, int code, const char *reason) {
        log_message(HOST_LOG_WARNING, "WL", code, "Malformed line '%s', %s, skipping", line, reason);
        note_malformed(line);
    }
    void note_malformed(const char *line) {
        // Later malformed lines leave the first one in place. The copy belongs to the caller of
        // wl_parse_rules.
        if (first_malformed && !*first_malformed) *first_malformed = vq_strdup(line);
    }

    void envelope(const char *line, const Fields &f);
    void header_rule(const char *line, const Fields &f);
    void host(const char *line, const Fields &f);
    void host_name(const char *line, const char *address);
    void body_rule(const char *line, const Fields &f);
    void rule(const char *line, char *copy);
};

void Parser::envelope(const char *line, const Fields &f) {
    if (!helo && !mail_from && !rcpt_to) return;
    // Counted before any check, so a number depends only on the line's place among the envelope
    // lines.
    ++envelope_number;
    wl_env_set_t *set = nullptr;
    bool known = true;
    if (f.command && equal_nocase(f.command, "helo"))
        set = helo;
    else if (f.command && equal_nocase(f.command, "mail from"))
        set = mail_from;
    else if (f.command && equal_nocase(f.command, "rcpt to"))
        set = rcpt_to;
    else
        known = false;
    // Null stands for every reason to refuse the line: an unknown or missing command, a missing or
    // empty pattern, or one that does not compile.
    vq_regex *re = known && f.regex && *f.regex ? compile_rule(f.regex) : nullptr;
    if (!re) {
        malformed(line, 2530, "missing command or regex");
        return;
    }
    // The command is known but the caller passed no set for it. The line has still been checked
    // and numbered, so its syntax errors are reported all the same.
    if (!set) {
        vq_regex_free(re);
        return;
    }
    // Each command has its own index, so the same pattern may stand under "helo" and under "rcpt
    // to".
    RuleIndex &index = set == helo ? helo_index : set == mail_from ? mail_from_index : rcpt_to_index;
    uint64_t digest = digest_nocase(f.regex);
    if (index.contains(
            set->count, digest, [set](uint32_t i) { return digest_nocase(set->texts[i]); },
            [set, &f](uint32_t i) { return equal_nocase(set->texts[i], f.regex); })) {
        log_message(HOST_LOG_WARNING, "ENVWL", 2525, "'%s' is a duplicate, it's already in the set, skipping",
                    f.regex);
        vq_regex_free(re);
        return;
    }
    char *text = vq_strdup(f.regex);
    if (!text || !grow(set->count, &set->capacity, &set->patterns, &set->texts, &set->rule_numbers)) {
        std::free(text);
        vq_regex_free(re);
        return;
    }
    // The three arrays share one position. The count moves last, after the index has recorded that
    // position.
    set->patterns[set->count] = re;
    set->texts[set->count] = text;
    set->rule_numbers[set->count] = envelope_number;
    index.add(digest, set->count);
    ++set->count;
}

void Parser::header_rule(const char *line, const Fields &f) {
    if (!header) return;
    // Both the header name and the pattern must be non-empty, and the pattern must compile.
    vq_regex *re = f.header && *f.header && f.regex && *f.regex ? compile_rule(f.regex) : nullptr;
    if (!re) {
        malformed(line, 2531, "missing header or regex");
        return;
    }
    wl_header_set_t *set = header;
    uint64_t digest = digest_header_rule(f.header, f.regex);
    if (header_index.contains(
            set->count, digest,
            [set](uint32_t i) { return digest_header_rule(set->headers[i], set->texts[i]); },
            [set, &f](uint32_t i) {
                // Compared exactly, unlike envelope and body rules: "Subject" and "subject" with
                // the same pattern are kept as two rules.
                return std::strcmp(set->texts[i], f.regex) == 0 &&
                       std::strcmp(set->headers[i], f.header) == 0;
            })) {
        log_message(HOST_LOG_WARNING, "HDRWL", 2527,
                    "'%s':'%s' is a duplicate, it's already in the set, skipping", f.header, f.regex);
        vq_regex_free(re);
        return;
    }
    char *text = vq_strdup(f.regex);
    char *name = vq_strdup(f.header);
    // vq_strdup may have succeeded for one string only, so both are released on failure; freeing
    // null does nothing.
    if (!text || !name ||
        !grow(header->count, &header->capacity, &header->patterns, &header->texts, &header->headers)) {
        std::free(text);
        std::free(name);
        vq_regex_free(re);
        return;
    }
    header->patterns[header->count] = re;
    header->texts[header->count] = text;
    header->headers[header->count] = name;
    header_index.add(digest, header->count);
    ++header->count;
}

size_t count_char(const char *s, size_t n, char c) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) k += s[i] == c;
    return k;
}

void Parser::host(const char *line, const Fields &f) {
    // Whether an address becomes a block or a name is known only after it is examined, so host
    // rules are handled only when both destinations exist.
    if (!host_blocks || !host_names) return;
    ++host_number;
    if (!f.address) {
        malformed(line, 2532, "missing address");
        return;
    }
    const char *address = f.address;
    size_t len = std::strlen(address);
    // The text handed to the address set: a block as written, an IPv6 address as /128, or a
    // dotted IPv4 address padded to four fields with the prefix its fields give.
    char block[96];
    const char *entry = nullptr;
    // Tested before the colon, so that "2001:db8::/32" keeps its own prefix and does not get a
    // second one.
    if (std::memchr(address, '/', len)) {
        entry = address;
    } else if (std::memchr(address, ':', len)) {
        // "::1" becomes "::1/128". Text too long for the buffer leaves entry null and is refused
        // below.
        if (vq_snprintf(block, sizeof block, "%s/128", address) == 0) entry = block;
    } else {
        size_t n = len;
        // One trailing dot is dropped before counting, so "10.1." and "10.1" give the same block.
        if (n && address[n - 1] == '.') --n;
        size_t dots = count_char(address, n, '.');
        // Up to three times ".0" adds six characters, and the bound leaves room for them and the
        // terminating zero in 64 bytes.
        if (dots <= 3 && n + 6 < 64) {
            char padded[64];
            std::memcpy(padded, address, n);
            padded[n] = '\0';
            for (size_t d = dots; d < 3; ++d) vq_strlcat(padded, sizeof padded, ".0");
            // The address set's own parser decides, so whatever is taken as an address is one
            // the set accepts (255.255.255.255 included).
            vq_ipset_key *key = nullptr;
            if (vq_ipset_key_parse(VQ_AF_INET, padded, std::strlen(padded), &key) == 0) {
                // The key was parsed only as a test; the set is given the text instead.
                std::free(key);
                if (vq_snprintf(block, sizeof block, "%s/%zu", padded, 8 * (dots + 1)) == 0) entry = block;
            }
        }
        // Text without a slash or colon that is no IPv4 address is taken as a host name:
        // "mail.example.com" is padded to "mail.example.com.0", which does not parse as an
        // address.
        if (!entry) {
            host_name(line, address);
            return;
        }
    }
    if (!entry) {
        malformed(line, 2534, "invalid address/masklen specification");
        return;
    }
    int rc = vq_ipset_add_values(&host_blocks->blocks, entry, std::strlen(entry), 0, host_number);
    // A duplicate is logged but not noted as malformed, so it does not make the handler refuse the
    // whole value.
    if (rc == VQ_IPSET_PRESENT) {
        log_message(HOST_LOG_WARNING, "WL", 2533, "'%s' is a duplicate, it's already in the set, skipping",
                    address);
    } else if (rc != VQ_IPSET_ADDED) {
        malformed(line, 2534, "invalid address/masklen specification");
    }
}

void Parser::host_name(const char *line, const char *address) {
    const char *p = address;
    while (*p && is_blank(*p)) ++p;
    // The name ends at the first blank after it; whatever follows in the field is ignored.
    size_t n = 0;
    while (p[n] && !is_blank(p[n])) ++n;
    // One trailing and one leading dot are dropped, so ".example.com." is stored as "example.com".
    // For "." alone the length reaches zero here, and the test below then skips the leading dot.
    if (n && p[n - 1] == '.') --n;
    if (n && p[0] == '.') {
        ++p;
        --n;
    }
    if (n == 0) {
        malformed(line, 2535, "empty address");
        return;
    }
    vq_string name{p, n};
    wl_name_list_t *list = host_names;
    // Taken over the trimmed name, as it will be stored, so it agrees with the digests computed
    // from existing entries.
    uint64_t digest = vq_hashtable_digest(p, n, true);
    if (host_name_index.contains(
            list->count, digest, [list](uint32_t i) { return digest_nocase(list->entries[i].name); },
            [list, &name](uint32_t i) {
                return vq_string_equal_cstr_nocase(&name, list->entries[i].name);
            })) {
        log_message(HOST_LOG_WARNING, "IPWL", 2524,
                    "'%.*s' is a duplicate, it's already in the set, skipping", static_cast<int>(n), p);
        return;
    }
    char *copy = vq_strndup(p, n);
    if (!copy || !grow(host_names->count, &host_names->capacity, &host_names->entries)) {
        std::free(copy);
        return;
    }
    // The index stores positions in the list, so the list must not be sorted until the parse is
    // over.
    host_name_index.add(digest, host_names->count);
    host_names->entries[host_names->count++] = wl_name_entry_t{copy, static_cast<uint32_t>(host_number)};
}

void Parser::body_rule(const char *line, const Fields &f) {
    if (!body) return;
    if (!f.regex) {
        malformed(line, 2536, "missing regex");
        return;
    }
    vq_string pattern;
    vq_string_from_cstr(&pattern, f.regex);
    // A blank pattern is refused before compiling, because an empty expression would compile and
    // match any message body.
    if (vq_string_is_blank(&pattern)) {
        malformed(line, 2537, "empty pattern for body pattern");
        return;
    }
    vq_regex *re = compile_rule(f.regex);
    if (!re) {
        // Logged separately from malformed() so that the message can name the pattern, but the
        // line still counts as malformed.
        log_message(HOST_LOG_WARNING, "WL", 2538, "Malformed line '%s', malformed regex '%s', skipping", line,
                    f.regex);
        note_malformed(line);
        return;
    }
    wl_regex_set_t *set = body;
    uint64_t digest = digest_nocase(f.regex);
    if (body_index.contains(
            set->count, digest, [set](uint32_t i) { return digest_nocase(set->texts[i]); },
            [set, &f](uint32_t i) { return equal_nocase(set->texts[i], f.regex); })) {
        log_message(HOST_LOG_WARNING, "BODYWL", 2526,
                    "'%s' is a duplicate, it's already in the set, skipping", f.regex);
        vq_regex_free(re);
        return;
    }
    char *text = vq_strdup(f.regex);
    if (!text || !grow(body->count, &body->capacity, &body->patterns, &body->texts)) {
        std::free(text);
        vq_regex_free(re);
        return;
    }
    // Body rules carry no rule number; pattern and text are the only parallel arrays here.
    body->patterns[body->count] = re;
    body->texts[body->count] = text;
    body_index.add(digest, body->count);
    ++body->count;
}

// line stays whole for messages, while copy is cut into the fields that f points to. The type's
// value is compared without regard to case, so "type=HOST" works although the field name itself
// must be lower case.
void Parser::rule(const char *line, char *copy) {
    Fields f;
    read_fields(copy, &f);
    if (!f.any || !f.type) {
        malformed(line, 2529, "wrong type");
    } else if (equal_nocase(f.type, "envelope")) {
        envelope(line, f);
    } else if (equal_nocase(f.type, "header")) {
        header_rule(line, f);
    } else if (equal_nocase(f.type, "host")) {
        host(line, f);
    } else if (equal_nocase(f.type, "body")) {
        body_rule(line, f);
    } else {
        malformed(line, 2529, "wrong type");
    }
}

// Shared by the envelope, header and body sets. It resets count to zero, so a caller with further
// strings per entry has to free those first.
template <typename Set>
void free_patterns(Set *set) {
    for (uint32_t i = 0; i < set->count; ++i) {
        vq_regex_free(set->patterns[i]);
        std::free(set->texts[i]);
    }
    std::free(set->patterns);
    std::free(set->texts);
    set->patterns = nullptr;
    set->texts = nullptr;
    set->count = 0;
    set->capacity = 0;
}

}  // namespace

// Returns 1 only for null text. Malformed lines do not change the result: they are logged and
// skipped, and the first is handed back through first_malformed, so a caller that wants to refuse
// them must look there. New rules are added to what the sets already hold.
int wl_parse_rules(const char *text, size_t length, char **first_malformed, wl_env_set_t *helo,
                   wl_env_set_t *mail_from, wl_env_set_t *rcpt_to, wl_header_set_t *header,
                   wl_host_set_t *host_blocks, wl_name_list_t *host_names, wl_regex_set_t *body) {
    if (!text) {
        log_message(HOST_LOG_ERR, "WL", 2528, "Invalid data pointer");
        return 1;
    }
    Parser parser{first_malformed, helo, mail_from, rcpt_to, header, host_blocks, host_names, body};
    const char *p = text;
    const char *end = text + length;
    while (p < end) {
        // The search is bounded by end, so the text needs no terminating zero, and a last line
        // without a newline is parsed too.
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = nl ? nl : end;
        const char *line_end = stop;
        // Drops the CR of a CR LF ending, so that it does not become part of the last field.
        if (line_end > p && line_end[-1] == '\r') --line_end;
        const char *first = p;
        while (first < line_end && is_blank(*first)) ++first;
        // Blank lines and lines whose first visible character is "#" are skipped and take no rule
        // number.
        if (first < line_end && *first != '#') {
            // The whole line for messages, and a copy that the field reader cuts up.
            char *line = vq_strndup(p, static_cast<size_t>(line_end - p));
            char *copy = line ? vq_strdup(line) : nullptr;
            if (copy) parser.rule(line, copy);
            std::free(copy);
            std::free(line);
        }
        p = nl ? nl + 1 : end;
    }
    return 0;
}

void wl_env_set_init(wl_env_set_t *set) {
    if (set) *set = wl_env_set_t{};
}

void wl_header_set_init(wl_header_set_t *set) {
    if (set) *set = wl_header_set_t{};
}

// False for a null set or when the address set cannot be initialised. The other initialisers only
// clear fields and cannot fail.
bool wl_host_set_init(wl_host_set_t *set) {
    return set && vq_ipset_init(&set->blocks) == 0;
}

void wl_name_list_init(wl_name_list_t *list) {
    if (list) *list = wl_name_list_t{};
}

void wl_regex_set_init(wl_regex_set_t *set) {
    if (set) *set = wl_regex_set_t{};
}

void wl_env_set_free(wl_env_set_t *set) {
    if (!set) return;
    free_patterns(set);
    // The numbers need no walk over the entries, so they can go after free_patterns has reset the
    // count.
    std::free(set->rule_numbers);
    set->rule_numbers = nullptr;
}

void wl_header_set_free(wl_header_set_t *set) {
    if (!set) return;
    // Has to come before free_patterns, which sets count to zero; the names would leak otherwise.
    for (uint32_t i = 0; i < set->count; ++i) std::free(set->headers[i]);
    std::free(set->headers);
    set->headers = nullptr;
    free_patterns(set);
}

void wl_host_set_free(wl_host_set_t *set) {
    if (!set) return;
    vq_ipset_free(&set->blocks);
}

void wl_name_list_free(wl_name_list_t *list) {
    if (!list) return;
    for (uint32_t i = 0; i < list->count; ++i) std::free(list->entries[i].name);
    std::free(list->entries);
    *list = wl_name_list_t{};
}

void wl_regex_set_free(wl_regex_set_t *set) {
    if (set) free_patterns(set);
}

size_t wl_host_set_count(const wl_host_set_t *set) {
    return set ? set->blocks.table.entry_count : 0;
}

// Must order names exactly as the comparison in wl_name_list_find does, or the binary search would
// miss entries.
int wl_compare_nocase(const void *a, const void *b) {
    const auto *x = static_cast<const wl_name_entry_t *>(a);
    const auto *y = static_cast<const wl_name_entry_t *>(b);
    vq_string sx;
    vq_string sy;
    vq_string_from_cstr(&sx, x->name);
    vq_string_from_cstr(&sy, y->name);
    return vq_string_compare_nocase(&sx, &sy);
}

void wl_name_list_sort(wl_name_list_t *list) {
    if (list && list->count > 1)
        std::qsort(list->entries, list->count, sizeof(wl_name_entry_t), wl_compare_nocase);
}

// Needs a sorted list. It matches whole names only, ignoring case, and name need not end in a zero
// because length bounds it. rule_number may be null and is left untouched when nothing is found.
bool wl_name_list_find(const wl_name_list_t *list, const char *name, size_t length, uint32_t *rule_number) {
    if (!list || !name) return false;
    vq_string key{name, length};
    size_t lo = 0;
    size_t hi = list->count;
    // The match, if there is one, lies in the range from lo up to but not including hi. For "c" in
    // the list "a", "b", "c", mid is 1, lo becomes 2, and the next probe finds it. An empty list
    // skips the loop.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        vq_string entry;
        vq_string_from_cstr(&entry, list->entries[mid].name);
        int c = vq_string_compare_nocase(&key, &entry);
        if (c == 0) {
            if (rule_number) *rule_number = list->entries[mid].rule_number;
            return true;
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return false;
}
