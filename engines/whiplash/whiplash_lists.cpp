// Whiplash engine state and its two list readers (wpl settings and suffixes, xrl path rules).
#include <pcre.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engines/whiplash/whiplash.h"
#include "foundation/vq_kvtok.h"

namespace {

// Builds, refills and frees the engine state that scans read: two suffix sets, a handful of option
// numbers and the sorted path-rule records. whiplash_init has to run first, since both importers
// work on the engine it makes. A wpl import assembles new sets aside and swaps them in at the end,
// while an xrl import drops the old records before it reads a line. Neither importer touches what
// the other one loads. Settings and rules come from line-based text in which an unusable line is
// passed over without failing the import.
const char *const k_builtin_suffixes[] = {
#include "engines/whiplash/whiplash_suffixes.inc"
};

// Folds only a, so b has to be a lower-case literal: "DPL Multimatch" equals "dpl multimatch", but
// a capital in b could not match. The final comparison is true only when both strings end
// together, which keeps a prefix from passing.
bool same_name(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
        if (x != *b) return false;
    }
    return *a == *b;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A decimal number with an optional sign, saturated to the int32 range; false without digits.
bool read_int(const char *s, int64_t *out) {
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    if (*s < '0' || *s > '9') return false;
    int64_t v = 0;
    // Clamping after each digit keeps v * 10 within int64 however long the number is:
    // "99999999999" gives 2147483647. Reading stops at the first other character, so "12abc" is
    // 12.
    for (; *s >= '0' && *s <= '9'; ++s) v = std::min<int64_t>(v * 10 + (*s - '0'), INT32_MAX);
    *out = negative ? -v : v;
    return true;
}

// Text without a number, zero and negative numbers all come out as 0, so "-5" switches a
// multimatch limit off.
int32_t positive_or_zero(const char *value) {
    int64_t v = 0;
    return read_int(value, &v) && v > 0 ? static_cast<int32_t>(v) : 0;
}

// A negative number counts as on; a word such as "yes" has no digits and gives 0.
int32_t nonzero(const char *value) {
    int64_t v = 0;
    return read_int(value, &v) && v != 0 ? 1 : 0;
}

uint32_t read_hex(const char *s, bool *ok) {
    uint32_t v = 0;
    bool any = false;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    for (;; ++s) {
        int d = (*s >= '0' && *s <= '9') ? *s - '0'
                : (*s >= 'a' && *s <= 'f') ? *s - 'a' + 10
                : (*s >= 'A' && *s <= 'F') ? *s - 'A' + 10
                                           : -1;
        if (d < 0) break;
        // Only the low 32 bits survive a long number, so "0x100000003" reads as 3.
        v = (v << 4 | static_cast<uint32_t>(d)) & 0xFFFFFFFFu;
        any = true;
    }
    *ok = any;
    return v;
}

void free_rules(whiplash_xrl_rule *rules, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        free(rules[i].pattern);
        vq_regex_free(rules[i].regex);
    }
    free(rules);
}

// Leaves a null array and a zero count behind, so calling it again, or on an engine that has no
// records yet, does nothing.
void free_records(whiplash_engine *e) {
    for (uint32_t i = 0; i < e->xrl_count; ++i) {
        whiplash_xrl_record *r = e->xrl[i];
        free(r->domain);
        free_rules(r->subdomain_rules, r->subdomain_count);
        free_rules(r->exact_rules, r->exact_count);
        free(r);
    }
    free(e->xrl);
    e->xrl = nullptr;
    e->xrl_count = 0;
}

// A dom value seen while reading a wpl text. The pointer lies in the tokeniser's text, so it is
// good only until that is freed.
struct Dom {
    const char *text;
    size_t length;
};

// Some entry of set is a proper suffix of name (the name itself does not count).
bool has_proper_suffix(const domain_suffix_set *set, const char *name, size_t length) {
    // The shortest entry decides: with "com" listed, "example.com" gives 3, below its 11
    // characters, while "com" gives its own whole length and does not count.
    size_t shortest = domain_suffix_set_shortest(set, name, length);
    return shortest > 0 && shortest < length;
}

}  // namespace

bool whiplash_init(whiplash_engine **holder) {
    if (!holder) return false;
    *holder = nullptr;
    // The zeroed block lets whiplash_deinit run on a half-built engine. It also means that all
    // options are 0 until the first wpl import, whose own defaults differ.
    whiplash_engine *e = static_cast<whiplash_engine *>(calloc(1, sizeof(whiplash_engine)));
    if (!e) return false;
    e->domains = domain_suffix_set_from_table(k_builtin_suffixes, sizeof k_builtin_suffixes / sizeof *k_builtin_suffixes);
    e->rtld = domain_suffix_set_new();
    if (!e->domains || !e->rtld) {
        whiplash_deinit(&e);
        return false;
    }
    *holder = e;
    return true;
}

void whiplash_deinit(whiplash_engine **holder) {
    if (!holder || !*holder) return;
    whiplash_engine *e = *holder;
    domain_suffix_set_free(e->domains);
    domain_suffix_set_free(e->rtld);
    free_records(e);
    free(e);
    *holder = nullptr;
}

int whiplash_import_wpl(whiplash_engine **holder, char *text, whiplash_free_fn release) {
    whiplash_engine *e = holder ? *holder : nullptr;
    vq_kvtok tok{};
    if (!e || !text || vq_kvtok_init(&tok, '=', '&', '\n') != 0 || vq_kvtok_set_text(&tok, text, release) != 0) {
        if (text && release) release(text);
        vq_kvtok_free(&tok);
        return 0;
    }
    // All three sets are made before a line is read, so running out of memory here leaves the
    // engine with its old sets and options.
    domain_suffix_set *domains = domain_suffix_set_new();
    domain_suffix_set *rtld = domain_suffix_set_new();
    domain_suffix_set *widen = domain_suffix_set_new();  // rtld entries whose longer doms join
    if (!domains || !rtld || !widen) {
        domain_suffix_set_free(domains);
        domain_suffix_set_free(rtld);
        domain_suffix_set_free(widen);
        vq_kvtok_free(&tok);
        return 0;
    }
    // These hold for settings the text does not give. An import starts from them and not from the
    // engine's present values, so leaving a setting out resets it.
    int32_t dpl = 0, rdpl = 10, smash = 0, also = 1, unanchored = 0;
    std::vector<Dom> doms;
    bool any_widen = false;
    int comment = 0;
    while (vq_kvtok_next_line(&tok, &comment) == 0) {
        if (comment) continue;
        char *name = nullptr, *value = nullptr;
        // The first pair of a line decides what the line is; further pairs are read only on an
        // rtld line. When a setting is repeated, the last line wins.
        if (vq_kvtok_next_pair(&tok, &name, &value) != 0) continue;
        if (same_name(name, "dpl multimatch")) {
            dpl = positive_or_zero(value);
        } else if (same_name(name, "rdpl multimatch")) {
            rdpl = positive_or_zero(value);
        } else if (same_name(name, "unanchored ip")) {
            unanchored = nonzero(value);
        } else if (same_name(name, "smash case")) {
            smash = nonzero(value);
        } else if (same_name(name, "also smashed case switchbacks")) {
            also = nonzero(value);
        } else if (same_name(name, "dom")) {
            size_t n = strlen(value);
            if (domain_suffix_set_add(domains, value, n)) {
                // If the list cannot grow, the name is still in domains and only loses its part in
                // the widening below.
                try {
                    doms.push_back({value, n});
                } catch (const std::bad_alloc &) {
                }
            }
        } else if (same_name(name, "rtld")) {
            const char *suffix = value;
            // Bit 1 puts the suffix itself into rtld, bit 2 brings in the longer dom names under
            // it; without a readable add both happen. With "rtld=com&add=2" and "dom=example.com",
            // rtld gets example.com but not com.
            uint32_t add = 3;
            char *n2 = nullptr, *v2 = nullptr;
            while (vq_kvtok_next_pair(&tok, &n2, &v2) == 0) {
                bool ok = false;
                uint32_t bits = same_name(n2, "add") ? read_hex(v2, &ok) : 0;
                if (ok) add = bits;
            }
            size_t n = strlen(suffix);
            if (add & 1) domain_suffix_set_add(rtld, suffix, n);
            if ((add & 2) && domain_suffix_set_add(widen, suffix, n)) any_widen = true;
        }
    }
    // Widening waits until all lines are read, so a dom line counts whether it stands before or
    // after its rtld line.
    domain_suffix_set_freeze(widen);
    if (any_widen) {
        for (const Dom &d : doms)
            if (has_proper_suffix(widen, d.text, d.length)) domain_suffix_set_add(rtld, d.text, d.length);
    }
    domain_suffix_set_free(widen);
    domain_suffix_set_freeze(domains);
    domain_suffix_set_freeze(rtld);
    vq_kvtok_free(&tok);  // releases the text; the dom views are not used past here

    // Nothing can fail from here on. No scan may be open on this engine, because its query was
    // begun on one of the sets freed here.
    domain_suffix_set_free(e->domains);
    domain_suffix_set_free(e->rtld);
    e->domains = domains;
    e->rtld = rtld;
    e->dpl_multimatch = dpl;
    e->rdpl_multimatch = rdpl;
    e->smash_case = smash;
    e->also_smashed_case_switchbacks = also;
    e->unanchored_ip = unanchored;
    return 1;
}

bool wpl_extract_domains(const char *text, size_t length, StringBuffer *out) {
    if (!out || (!text && length)) return false;
    // The tokeniser wants a writable, NUL-terminated text that it can release, so it gets a
    // private copy and the caller's text stays as it was.
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy) return false;
    if (length) memcpy(copy, text, length);
    copy[length] = '\0';
    vq_kvtok tok{};
    if (vq_kvtok_init(&tok, '=', '&', '\n') != 0 || vq_kvtok_set_text(&tok, copy, free) != 0) {
        free(copy);
        vq_kvtok_free(&tok);
        return false;
    }
    int comment = 0;
    while (vq_kvtok_next_line(&tok, &comment) == 0) {
        if (comment) continue;
        char *name = nullptr, *value = nullptr;
        if (vq_kvtok_next_pair(&tok, &name, &value) != 0 || !same_name(name, "dom")) continue;
        out->append(vq_string{value, strlen(value)});
        out->push_back('\n');
    }
    vq_kvtok_free(&tok);
    return !out->failed();
}

// ---- xrl ----

namespace {

// A parsed line in movable strings, so the rules can be sorted before they are turned into the
// engine's C records.
struct Rule {
    std::string domain;
    bool subdomain;
    int32_t captures;
    std::string pattern;
};

// One line's fields; false for a line that is skipped.
bool parse_xrl_line(const char *line, size_t n, Rule *rule) {
    // The line "2, .Example.com, 1, /r/(.*)" gives subdomain true, domain "example.com", captures
    // 1 and pattern "/r/(.*)".
    size_t p = 0;
    auto skip_blanks = [&] {
        while (p < n && is_blank(line[p])) ++p;
    };
    // A field must be closed by a comma, so a line with fewer than three commas is skipped.
    auto field = [&](size_t *start, size_t *end) {
        skip_blanks();
        *start = p;
        while (p < n && line[p] != ',') ++p;
        *end = p;
        if (p >= n) return false;
        ++p;
        return true;
    };
    skip_blanks();
    if (p < n && line[p] == '#') return false;
    size_t s = 0, e = 0;
    // Version: the number 2.
    if (!field(&s, &e)) return false;
    while (e > s && is_blank(line[e - 1])) --e;
    if (e <= s) return false;
    int64_t version = 0;
    for (size_t i = s; i < e; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        version = std::min<int64_t>(version * 10 + (line[i] - '0'), INT32_MAX);
    }
    if (version != 2) return false;
    // Domain.
    if (!field(&s, &e)) return false;
    while (e > s && is_blank(line[e - 1])) --e;
    rule->subdomain = e > s && line[s] == '.';
    // Only one leading dot is taken off; a domain field of just "." leaves nothing and the line is
    // skipped.
    if (rule->subdomain) ++s;
    if (e <= s) return false;
    rule->domain.assign(line + s, e - s);
    for (char &c : rule->domain)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Capture count.
    if (!field(&s, &e)) return false;
    while (e > s && is_blank(line[e - 1])) --e;
    if (e <= s) return false;
    int64_t count = 0;
    for (size_t i = s; i < e; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        count = std::min<int64_t>(count * 10 + (line[i] - '0'), INT32_MAX);
    }
    // A count of 0 is accepted here, but try_rule in the scanner refuses such a rule.
    rule->captures = static_cast<int32_t>(count);
    // Pattern: the rest of the line.
    skip_blanks();
    // The pattern is not read through field, so commas inside it, as in "a{1,3}", stay part of it.
    s = p;
    e = n;
    while (e > s && is_blank(line[e - 1])) --e;
    if (e <= s || memchr(line + s, 0, e - s)) return false;
    rule->pattern.assign(line + s, e - s);
    return true;
}

// False means only that the pattern could not be copied. One that does not compile still gives a
// rule, with a null regex.
bool make_rule(const Rule &in, whiplash_xrl_rule *out) {
    out->captures = in.captures;
    out->pattern = strdup(in.pattern.c_str());
    if (!out->pattern) return false;
    out->regex = vq_regex_compile(out->pattern, nullptr, nullptr);
    if (out->regex) out->regex->exec_options = PCRE_ANCHORED | PCRE_NOTEMPTY;
    return true;
}

}  // namespace

int whiplash_import_xrl(whiplash_engine **holder, const char *text) {
    whiplash_engine *e = holder ? *holder : nullptr;
    if (!e) return 0;
    // The old records go before the text is looked at, so a null or empty text clears the list and
    // still returns 1.
    free_records(e);
    if (!text) return 1;
    try {
        std::vector<Rule> rules;
        for (const char *line = text;;) {
            const char *lf = strchr(line, '\n');
            if (!lf) break;  // a last line without a line feed is not read
            Rule r;
            if (parse_xrl_line(line, static_cast<size_t>(lf - line), &r)) rules.push_back(std::move(r));
            line = lf + 1;
        }
        // Rules of one domain keep their line order, which is the order the scanner tries them in,
        // the first match winning. The order by domain is the one the scanner's binary search
        // relies on.
        std::stable_sort(rules.begin(), rules.end(),
                         [](const Rule &a, const Rule &b) { return a.domain < b.domain; });
        std::vector<whiplash_xrl_record *> records;
        bool ok = true;
        for (size_t i = 0; i < rules.size() && ok;) {
            size_t j = i;
            uint32_t sub = 0, exact = 0;
            // Rules i to j - 1 share one domain and become one record; the counts size its two
            // arrays.
            while (j < rules.size() && rules[j].domain == rules[i].domain) {
                (rules[j].subdomain ? sub : exact)++;
                ++j;
            }
            auto *r = static_cast<whiplash_xrl_record *>(calloc(1, sizeof(whiplash_xrl_record)));
            ok = r != nullptr;
            if (ok) {
                // Listed before it is filled, so the out-of-memory branch below also frees a
                // record that is only partly built.
                records.push_back(r);
                r->domain = strdup(rules[i].domain.c_str());
                // At least one slot is asked for, since calloc may answer a zero-sized request
                // with null, which would look like lack of memory.
                r->subdomain_rules = static_cast<whiplash_xrl_rule *>(calloc(sub ? sub : 1, sizeof(whiplash_xrl_rule)));
                r->exact_rules = static_cast<whiplash_xrl_rule *>(calloc(exact ? exact : 1, sizeof(whiplash_xrl_rule)));
                ok = r->domain && r->subdomain_rules && r->exact_rules;
            }
            for (size_t k = i; k < j && ok; ++k) {
                // The count goes up before the slot is filled, so the clean-up also covers a rule
                // whose make_rule failed.
                whiplash_xrl_rule *slot = rules[k].subdomain ? &r->subdomain_rules[r->subdomain_count++]
                                                             : &r->exact_rules[r->exact_count++];
                ok = make_rule(rules[k], slot);
            }
            i = j;
        }
        if (ok && !records.empty()) {
            e->xrl = static_cast<whiplash_xrl_record **>(malloc(records.size() * sizeof(whiplash_xrl_record *)));
            ok = e->xrl != nullptr;
        }
        if (ok) {
            for (size_t i = 0; i < records.size(); ++i) e->xrl[i] = records[i];
            e->xrl_count = static_cast<uint32_t>(records.size());
        } else {
            // Out of memory: the engine keeps no records.
            whiplash_xrl_record **list = records.data();
            free(e->xrl);
            e->xrl = nullptr;
            for (size_t i = 0; i < records.size(); ++i) {
                whiplash_xrl_record *r = list[i];
                free(r->domain);
                if (r->subdomain_rules) free_rules(r->subdomain_rules, r->subdomain_count);
                if (r->exact_rules) free_rules(r->exact_rules, r->exact_count);
                free(r);
            }
        }
    } catch (const std::bad_alloc &) {
        free_records(e);
    }
    return 1;
}
