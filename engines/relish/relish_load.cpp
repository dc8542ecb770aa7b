// Reading rplv2 lists into relish parser records: the five fields of each line, the option
// tables of the seven parser types, name references to earlier parsers, suppression, and the
// registration that gives each parser its matched bit, local slot and place in the scan layout.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "analysis/url_flags_expr.h"
#include "engines/relish/relish.h"
#include "engines/relish/relish_scan.h"
#include "foundation/vq_hashtable.h"
#include "foundation/vq_safestr.h"

namespace {

// In bytes, without the NUL. The limit also keeps a name's length within int for the "%.*s"
// notices.
constexpr size_t k_max_name = 1024;
// A suppression notice quotes two parser names, at most 2048 bytes together, so they fit with the
// fixed text around them.
constexpr size_t k_warning_size = 4096;
// A handler's answer when memory ran out (never shown).
constexpr char k_no_memory[] = "";

// Indexed by relish_subject, so the order must follow that enum: opt_subject stores the position
// it finds as the kind. Position 8, for example, is "url.path" and RELISH_SUBJECT_URL_PATH.
constexpr const char *k_subject_names[RELISH_SUBJECT_COUNT] = {
    "content",
    "url.source",
    "url.original",
    "url.host",
    "url.host.preproc",
    "url.hostname",
    "url.hostip",
    "url.authority",
    "url.path",
    "url.path.norm",
    "url.query",
    "url.query.norm",
    "file.path",
    "file.name",
    "url.host.remainder",
    "url.scheme",
    "url.port",
    "url.fragment",
    "url.userinfo",
    "url.username",
    "url.password",
    "email_address.mailbox",
    "email_address.display_name",
    "email_address.addr_spec",
    "email_address.local_part",
    "email_address.server_name",
};

bool is_space(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}

// 64-bit FNV-1a. The hash only narrows the search: find compares the names as well, so a collision
// costs time but gives no wrong answer.
uint64_t name_hash(const vq_string &name) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < name.len; ++i) h = (h ^ static_cast<unsigned char>(name.data[i])) * 1099511628211ull;
    return h;
}

// Names to record indexes, newest first: a hash table of heads and a chain to older entries
// of the same hash, sized once per load.
struct NameIndex {
    vq_hashtable table{};
    uint64_t *older = nullptr;  // index + 1 of the previous entry with the same hash, 0 at the end
    bool ready = false;

    bool init(uint64_t capacity) {
        // One element is requested for a capacity of 0, because calloc may answer null for a zero
        // size and that would read as lack of memory.
        older = static_cast<uint64_t *>(calloc(capacity ? capacity : 1, sizeof(uint64_t)));
        ready = older && vq_hashtable_init(&table, sizeof(uint64_t), sizeof(uint64_t), capacity, nullptr) == VQ_HT_OK;
        return ready;
    }
    // Also works on an index that was never set up or failed halfway: ready guards the table, and
    // free accepts null.
    void release() {
        if (ready) vq_hashtable_free(&table);
        free(older);
        older = nullptr;
        ready = false;
    }
    // Answers index + 1, or 0 when the name is absent. If records 2 and 5 share a hash, the head
    // is 6 and older[5] is 3, so record 5 is tried first and then record 2. The index holds no
    // names itself; name_of fetches them from the engine's arrays.
    template <typename NameOf>
    uint64_t find(const vq_string &name, NameOf name_of) const {
        uint64_t key = name_hash(name), head = 0;
        if (vq_hashtable_find(&table, &key, sizeof key, &head) != VQ_HT_OK) return 0;
        for (uint64_t i = head; i; i = older[i - 1]) {
            vq_string other = name_of(i - 1);
            if (vq_string_equal(&other, &name)) return i;
        }
        return 0;
    }
    bool add(const vq_string &name, uint64_t index) {
        uint64_t key = name_hash(name), head = 0;
        // The old head leaves the table and becomes the link of the new entry, which then goes in
        // under the same key. A hash met for the first time gets link 0, the end of the chain. The
        // index must be below the capacity given to init.
        if (vq_hashtable_take(&table, &key, sizeof key, &head) != VQ_HT_OK) head = 0;
        older[index] = head;
        uint64_t value = index + 1;
        return vq_hashtable_insert(&table, &key, sizeof key, &value) == VQ_HT_OK;
    }
};

}  // namespace

// Working state of one import. The two indexes last for the whole list; used, bm and utf8 are
// cleared for each line, or an option from one line would cause refusals on the next.
struct relish_load {
    relish_engine *engine;
    NameIndex names;      // parser names: the newest kept parser of each
    NameIndex sequences;  // sequence names: their table index
    uint64_t line_number;
    vq_string sequence;  // the line's sequence field
    uint64_t used;       // options of the line already given (row bits)
    // Each of the bm and utf8 handlers tests the other's mark, so the pair is refused in whichever
    // order the line gives it.
    bool bm;
    bool utf8;
};

namespace {

// ---- Engine contents ----

void free_groups(relish_parser_group *groups, uint64_t count) {
    // Frees the arrays of pointers only; the parsers they point to belong to the engine's parser
    // array.
    for (uint64_t i = 0; i < count; ++i) free(groups[i].parsers);
    free(groups);
}

// Releases what the record owns and clears it. It can take a record abandoned halfway, since
// pointers not yet set are null. The after and before links and sequence_name are borrowed and
// must not be freed here.
void free_parser(relish_parser *p) {
    free(const_cast<char *>(p->name.data));
    // The matcher goes back through the same table that compiled it, because regex and literal
    // matchers each have their own free function.
    if (p->matcher && p->ops) p->ops->free(p->matcher);
    free_groups(p->groups, p->group_count);
    free_groups(p->local_groups, p->local_group_count);
    pinnix_context_expression_free(p->context);
    url_flags_expression_free(p->url_flags);
    *p = relish_parser{};
}

void empty_engine(relish_engine *e) {
    // Goes by parser_total, not parser_count: the record of a refused line is in the total only,
    // yet may already own a name, groups or a matcher.
    for (uint64_t i = 0; i < e->parser_total; ++i) free_parser(&e->parsers[i]);
    free(e->parsers);
    for (uint64_t i = 0; i < e->sequence_count; ++i) free(const_cast<char *>(e->sequences[i].name.data));
    free(e->sequences);
    if (e->per_sequence)
        for (uint64_t i = 0; i < e->sequence_count; ++i) free(e->per_sequence[i].parsers);
    free(e->per_sequence);
    free(e->run_order);
    // The callback and its user data are carried over the reset, so that the next import can still
    // report.
    relish_warning_fn warning = e->warning;
    void *user = e->warning_user;
    *e = relish_engine{};
    // 64 means "no room in the current word". Starting from 0, the first parser to get a bit would
    // take word bit_words - 1 while bit_words is still 0.
    e->bit_position = 64;
    e->warning = warning;
    e->warning_user = user;
}

bool dup_name(const vq_string &from, vq_string *to) {
    return vq_string_dup_cstr(&from, to);
}

// ---- Name references ----

relish_parser *newest(relish_load *load, const vq_string &name) {
    relish_engine *e = load->engine;
    // Finds the latest kept parser of the name, suppressed or not. The line being read is not in
    // the index yet, so a parser can't find itself.
    uint64_t i = load->names.find(name, [e](uint64_t k) { return e->parsers[k].name; });
    return i ? &e->parsers[i - 1] : nullptr;
}

// Kept, not suppressed parsers are visible to references.
relish_parser *visible(relish_load *load, const vq_string &name) {
    // Looking at the newest record is enough: a name can be entered again only once its earlier
    // parser is suppressed, so no visible parser hides behind a suppressed one.
    relish_parser *p = newest(load, name);
    return p && !(p->flags & RELISH_FLAG_SUPPRESSED) ? p : nullptr;
}

bool same_sequence(relish_load *load, const relish_parser *p) {
    // Compares with the line's own field, because the new parser's sequence_name is not set until
    // its options have been taken.
    return vq_string_equal(&p->sequence_name, &load->sequence);
}

bool append_group(relish_parser_group **groups, uint64_t *count, relish_parser **parsers, uint64_t n,
                  uint8_t negate) {
    // If this fails, the old array stays with the parser and the caller still owns the new pointer
    // list. On success the list belongs to the group.
    auto *grown = static_cast<relish_parser_group *>(realloc(*groups, (*count + 1) * sizeof(relish_parser_group)));
    if (!grown) return false;
    *groups = grown;
    grown[(*count)++] = relish_parser_group{parsers, n, negate};
    return true;
}

// One group from a value: names split at '|' (split) or the whole value. The messages are
// those of the option; local groups need parsers of the same sequence.
const char *add_group(relish_load *load, relish_parser *parser, const vq_string *value, bool split, bool local,
                      uint8_t negate, const char *blank, const char *unknown, const char *other_sequence) {
    // One more than the number of bars: "a|b|c" gives 3. Without split the value is a single name,
    // so "unless=a|b" is refused as unrecognized, since no parser name can contain a bar.
    uint64_t n = 1;
    if (split)
        for (size_t i = 0; i < value->len; ++i) n += value->data[i] == '|';
    auto *parsers = static_cast<relish_parser **>(malloc(n * sizeof(relish_parser *)));
    if (!parsers) return k_no_memory;
    vq_string rest = *value;
    for (uint64_t k = 0; k < n; ++k) {
        vq_string name = rest;
        if (split) vq_string_cut_field(&rest, '|', &name, &rest);
        const char *message = nullptr;
        relish_parser *p = nullptr;
        // One bad name refuses the whole option: in "if=a||b" the second name is blank. Nothing
        // has been attached to the parser at that point, so only the pointer list needs freeing.
        if (name.len == 0)
            message = blank;
        else if (!(p = visible(load, name)))
            message = unknown;
        else if (local && !same_sequence(load, p))
            message = other_sequence;
        if (message) {
            free(parsers);
            return message;
        }
        parsers[k] = p;
    }
    bool ok = local ? append_group(&parser->local_groups, &parser->local_group_count, parsers, n, negate)
                    : append_group(&parser->groups, &parser->group_count, parsers, n, negate);
    if (!ok) {
        free(parsers);
        return k_no_memory;
    }
    // The named parsers are marked only once the group is stored. register_parsers reads these
    // flags to decide which parsers get a matched bit or a local slot.
    for (uint64_t k = 0; k < n; ++k) parsers[k]->flags |= local ? RELISH_FLAG_NAMED_LOCAL : RELISH_FLAG_NAMED_GLOBAL;
    return nullptr;
}

const char *reference(relish_load *load, const vq_string *value, relish_parser **out, const char *unknown,
                      const char *other_sequence) {
    // A blank value finds no parser, so it gets the "not recognized" message rather than one of
    // its own.
    relish_parser *p = visible(load, *value);
    if (!p) return unknown;
    if (!same_sequence(load, p)) return other_sequence;
    p->flags |= RELISH_FLAG_NAMED_LOCAL;
    *out = p;
    return nullptr;
}

// ---- Option handlers ----

const char *opt_after(relish_load *load, relish_parser *parser, const vq_string *value, bool) {
    return reference(load, value, &parser->after, "invalid argument to after option: parser name not recognized",
                     "invalid argument to after option: specified parser must reference same sequence");
}

const char *opt_before(relish_load *load, relish_parser *parser, const vq_string *value, bool) {
    return reference(load, value, &parser->before, "invalid argument to before option: parser name not recognized",
                     "invalid argument to before option: specified parser must reference same sequence");
}

const char *opt_bin(relish_load *, relish_parser *parser, const vq_string *, bool) {
    parser->flags |= RELISH_FLAG_BIN;
    return nullptr;
}

const char *opt_bm(relish_load *load, relish_parser *parser, const vq_string *value, bool has_value) {
    if (load->utf8) return "boyer-moore matching is not compatible with utf8 handling";
    // Plain "bm" drops the caseless default and matches case exactly, while "bm=i" stays caseless.
    // "bm=" counts as having an argument and is refused.
    if (!has_value)
        parser->matcher_options &= static_cast<uint8_t>(~RELISH_MATCH_CASELESS);
    else if (vq_string_equal_cstr(value, "i"))
        parser->matcher_options |= RELISH_MATCH_CASELESS;
    else
        return "invalid argument to bm option";
    // Changing the table here is enough, because compile is called after all options of the line
    // have been taken.
    parser->ops = &relish_literal_ops;
    load->bm = true;
    return nullptr;
}

const char *opt_context(relish_load *, relish_parser *parser, const vq_string *value, bool) {
    if (value->len == 0) return "invalid argument to context option: expression cannot be blank";
    pinnix_expression_error error{};
    parser->context = pinnix_context_expression_parse(value, &error);
    if (parser->context) return nullptr;
    // A parse failure that brings no message is treated as lack of memory. opt_url_flags follows
    // the same convention.
    return error.message ? error.message : k_no_memory;
}

const char *opt_if(relish_load *load, relish_parser *parser, const vq_string *value, bool) {
    return add_group(load, parser, value, true, false, 0, "invalid argument to if option: parser name cannot be blank",
                     "invalid argument to if option: parser name not recognized", nullptr);
}

const char *opt_local_if(relish_load *load, relish_parser *parser, const vq_string *value, bool) {
    return add_group(load, parser, value, true, true, 0,
                     "invalid argument to local-if option: parser name cannot be blank",
                     "invalid argument to local-if option: parser name not recognized",
                     "invalid argument to local-if option: specified parser must reference same sequence");
}

const char *opt_local_unless(relish_load *load, relish_parser *parser, const vq_string *value, bool) {
    return add_group(load, parser, value, false, true, 1,
                     "invalid argument to local-unless option: parser name cannot be blank",
                     "invalid argument to local-unless option: parser name not recognized",
                     "invalid argument to local-unless option: specified parser must reference same sequence");
}

const char *opt_max(relish_load *, relish_parser *parser, const vq_string *value, bool) {
    uint32_t n = 0;
    if (!vq_string_to_uint(value, &n)) return "invalid argument to max option: not a parsable number";
    if (n == 0) return "invalid argument to max option: must be greater than zero";
    // Replaces the default of 30 matches per object.
    parser->max_matches = n;
    return nullptr;
}

const char *opt_overlap(relish_load *, relish_parser *parser, const vq_string *, bool) {
    parser->flags |= RELISH_FLAG_OVERLAP;
    return nullptr;
}

const char *opt_silent(relish_load *, relish_parser *parser, const vq_string *, bool) {
    parser->flags |= RELISH_FLAG_SILENT;
    return nullptr;
}

const char *opt_size(relish_load *, relish_parser *parser, const vq_string *value, bool) {
    vq_string min, max;
    // "10~500" sets both limits, "10~" leaves the upper one open, "~500" starts from 0, and "5~5"
    // is allowed. A bare "~" and "20~10" are refused.
    if (!vq_string_cut_field(value, '~', &min, &max)) return "invalid argument to size option: tilde delimiter required";
    if (min.len == 0 && max.len == 0) return "invalid argument to size option: min and max cannot both be omitted";
    uint32_t lo = 0, hi = 0;
    if (min.len && !vq_string_to_uint(&min, &lo)) return "invalid argument to size option: min is not a parsable number";
    if (max.len && !vq_string_to_uint(&max, &hi)) return "invalid argument to size option: max is not a parsable number";
    // An omitted maximum becomes the largest 64-bit value, so a given minimum always passes the
    // comparison that follows.
    uint64_t upper = max.len ? hi : UINT64_MAX;
    if (lo > upper) return "invalid argument to size option: min cannot be greater than max";
    parser->size_min = lo;
    parser->size_max = upper;
    return nullptr;
}

const char *opt_subject(relish_load *, relish_parser *parser, const vq_string *value, bool) {
    for (uint32_t k = 0; k < RELISH_SUBJECT_COUNT; ++k) {
        if (vq_string_equal_cstr(value, k_subject_names[k])) {
            parser->subject = k;
            return nullptr;
        }
    }
    return "invalid argument to subject option: unrecognized source";
}

const char *opt_suppress(relish_load *load, relish_parser *parser, const vq_string *value, bool) {
    if (value->len == 0) return "invalid argument to suppress option: parser name cannot be blank";
    // Uses newest rather than visible, so naming a parser that is already suppressed is accepted
    // and reported again.
    relish_parser *p = newest(load, *value);
    if (!p) return "invalid argument to suppress option: parser name not recognized";
    p->flags |= RELISH_FLAG_SUPPRESSED;
    // The notice is filed under the suppressed parser's line, and the current line appears in its
    // text. It goes out at once, so it stands even if a later line makes the import fail.
    relish_warn(load->engine, p->line_number, p, &p->sequence_name, nullptr,
                "parser \"%s\" explicitly suppressed by \"%s\" (line #%lu)", p->name.data, parser->name.data,
                static_cast<unsigned long>(load->line_number));
    return nullptr;
}

const char *opt_unless(relish_load *load, relish_parser *parser, const vq_string *value, bool) {
    return add_group(load, parser, value, false, false, 1,
                     "invalid argument to unless option: parser name cannot be blank",
                     "invalid argument to unless option: parser name not recognized", nullptr);
}

const char *opt_url_flags(relish_load *, relish_parser *parser, const vq_string *value, bool) {
    pinnix_expression_error error{};
    parser->url_flags = url_flags_expression_parse(value, &error);
    if (parser->url_flags) return nullptr;
    return error.message ? error.message : k_no_memory;
}

const char *opt_utf8(relish_load *load, relish_parser *parser, const vq_string *, bool) {
    if (load->bm) return "boyer-moore matching is not compatible with utf8 handling";
    parser->matcher_options |= RELISH_MATCH_UTF8;
    load->utf8 = true;
    return nullptr;
}

// The length comes from sizeof less the closing NUL, so text must be a string literal, not a
// pointer.
#define ROW(text, fn, argument, repeatable) {{text, sizeof(text) - 1}, fn, argument, repeatable}
constexpr uint32_t NONE = RELISH_ARGUMENT_NONE, OPTIONAL = RELISH_ARGUMENT_OPTIONAL, REQUIRED = RELISH_ARGUMENT_REQUIRED;

// Keep the rows of each table sorted bytewise: find_option searches by halving and would miss a
// misplaced name. A row's position is also its bit in load->used, so a table can hold at most 64
// rows.
const relish_option k_c1[] = {
    ROW("after", opt_after, REQUIRED, 0), ROW("before", opt_before, REQUIRED, 0), ROW("bin", opt_bin, NONE, 0),
    ROW("bm", opt_bm, OPTIONAL, 0),       ROW("if", opt_if, REQUIRED, 1),         ROW("max", opt_max, REQUIRED, 0),
    ROW("silent", opt_silent, NONE, 0),   ROW("size", opt_size, REQUIRED, 0),     ROW("unless", opt_unless, REQUIRED, 1),
};
// The type 1 options plus utf8.
const relish_option k_c2[] = {
    ROW("after", opt_after, REQUIRED, 0), ROW("before", opt_before, REQUIRED, 0), ROW("bin", opt_bin, NONE, 0),
    ROW("bm", opt_bm, OPTIONAL, 0),       ROW("if", opt_if, REQUIRED, 1),         ROW("max", opt_max, REQUIRED, 0),
    ROW("silent", opt_silent, NONE, 0),   ROW("size", opt_size, REQUIRED, 0),     ROW("unless", opt_unless, REQUIRED, 1),
    ROW("utf8", opt_utf8, NONE, 0),
};
// Adds suppress, which types 1 and 2 lack.
const relish_option k_c3[] = {
    ROW("after", opt_after, REQUIRED, 0),       ROW("before", opt_before, REQUIRED, 0), ROW("bin", opt_bin, NONE, 0),
    ROW("bm", opt_bm, OPTIONAL, 0),             ROW("if", opt_if, REQUIRED, 1),         ROW("max", opt_max, REQUIRED, 0),
    ROW("silent", opt_silent, NONE, 0),         ROW("size", opt_size, REQUIRED, 0),
    ROW("suppress", opt_suppress, REQUIRED, 1), ROW("unless", opt_unless, REQUIRED, 1), ROW("utf8", opt_utf8, NONE, 0),
};
// Serves types 4, 5 and 6. It adds context, the local references, overlap and subject.
const relish_option k_c4[] = {
    ROW("after", opt_after, REQUIRED, 0),
    ROW("before", opt_before, REQUIRED, 0),
    ROW("bin", opt_bin, NONE, 0),
    ROW("bm", opt_bm, OPTIONAL, 0),
    ROW("context", opt_context, REQUIRED, 0),
    ROW("if", opt_if, REQUIRED, 1),
    ROW("local-if", opt_local_if, REQUIRED, 1),
    ROW("local-unless", opt_local_unless, REQUIRED, 1),
    ROW("max", opt_max, REQUIRED, 0),
    ROW("overlap", opt_overlap, NONE, 0),
    ROW("silent", opt_silent, NONE, 0),
    ROW("size", opt_size, REQUIRED, 0),
    ROW("subject", opt_subject, REQUIRED, 0),
    ROW("suppress", opt_suppress, REQUIRED, 1),
    ROW("unless", opt_unless, REQUIRED, 1),
    ROW("utf8", opt_utf8, NONE, 0),
};
// The type 4 options plus url-flags.
const relish_option k_c7[] = {
    ROW("after", opt_after, REQUIRED, 0),
    ROW("before", opt_before, REQUIRED, 0),
    ROW("bin", opt_bin, NONE, 0),
    ROW("bm", opt_bm, OPTIONAL, 0),
    ROW("context", opt_context, REQUIRED, 0),
    ROW("if", opt_if, REQUIRED, 1),
    ROW("local-if", opt_local_if, REQUIRED, 1),
    ROW("local-unless", opt_local_unless, REQUIRED, 1),
    ROW("max", opt_max, REQUIRED, 0),
    ROW("overlap", opt_overlap, NONE, 0),
    ROW("silent", opt_silent, NONE, 0),
    ROW("size", opt_size, REQUIRED, 0),
    ROW("subject", opt_subject, REQUIRED, 0),
    ROW("suppress", opt_suppress, REQUIRED, 1),
    ROW("unless", opt_unless, REQUIRED, 1),
    ROW("url-flags", opt_url_flags, REQUIRED, 0),
    ROW("utf8", opt_utf8, NONE, 0),
};
#undef ROW

template <size_t N>
constexpr relish_option_table table_of(const relish_option (&rows)[N]) {
    return relish_option_table{rows, N};
}

// Exact, bytewise: the row index, or -1.
int64_t find_option(const relish_option_table &table, const vq_string &name) {
    // Searches the half-open range from lo to hi. For "size" among the nine type 1 rows, the first
    // middle is 4 ("if", which sorts lower), so lo becomes 5; the next middle is 7, the match.
    uint64_t lo = 0, hi = table.count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        int c = vq_string_compare(&table.rows[mid].name, &name);
        if (c == 0) return static_cast<int64_t>(mid);
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

// ---- Lines ----

enum class Outcome { kept, ignored, skipped, refused, no_memory };

// The message is set only for a refused line; the other outcomes leave it null.
struct LineResult {
    Outcome outcome;
    const char *message;
};

LineResult refuse(const char *message) {
    // Compares the address, not the text: handlers return this very array to signal lack of
    // memory, so a copy of it would be taken for a refusal.
    if (message == k_no_memory) return LineResult{Outcome::no_memory, nullptr};
    return LineResult{Outcome::refused, message};
}

// The field at p up to the next comma (or end); *comma tells whether one ended it.
vq_string field(const char *&p, const char *end, bool *comma) {
    // When p has reached the end, the field is empty and no comma is reported, so reading on past
    // the last field is harmless and callers can tell from comma that the line was short.
    const char *c = p < end ? static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p))) : nullptr;
    vq_string f{p, static_cast<size_t>((c ? c : end) - p)};
    *comma = c != nullptr;
    p = c ? c + 1 : end;
    vq_string_trim(&f);
    return f;
}

// Lower-case letters, digits and underscore only. This keeps a name free of the characters that
// structure a line and its options: comma, blank, bar and equals sign.
bool valid_name(const vq_string &name) {
    if (name.len == 0 || name.len > k_max_name) return false;
    for (size_t i = 0; i < name.len; ++i) {
        char c = name.data[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

bool has_space(const vq_string &s) {
    for (size_t i = 0; i < s.len; ++i)
        if (is_space(s.data[i])) return true;
    return false;
}

const char *apply_options(relish_load *load, relish_parser *parser, const vq_string &options) {
    // An empty field and "*" both mean no options, so the defaults set in load_lines stand.
    if (options.len == 0 || vq_string_equal_cstr(&options, "*")) return nullptr;
    relish_option_table table = relish_options_for_type(parser->type);
    const char *p = options.data, *end = options.data + options.len;
    vq_string token;
    // Options are separate words, taken from left to right: "silent size=10~20" gives silent
    // without a value, then size with the value "10~20". The first problem ends the line.
    while (vq_next_word(p, end, &token, &p)) {
        vq_string name, value{nullptr, 0};
        bool has_value = vq_string_cut_field(&token, '=', &name, &value);
        // An option written as "name=" can come back with a null value. Pointing it at the end of
        // the token gives handlers an empty text with a real address.
        if (has_value && !value.data) value.data = token.data + token.len;
        int64_t row = find_option(table, name);
        if (row < 0) return "unrecognized option";
        const relish_option &o = table.rows[row];
        uint64_t bit = 1ull << row;
        // Some handlers store a pointer straight into the parser, as context does; a second use
        // would overwrite the first expression and lose it.
        if (!o.repeatable && (load->used & bit)) return "option can not be specified more than once";
        if (o.argument == RELISH_ARGUMENT_NONE && has_value) return "option does not allow arguments";
        if (o.argument == RELISH_ARGUMENT_REQUIRED && !has_value) return "option missing required argument";
        load->used |= bit;
        if (const char *message = o.handler(load, parser, &value, has_value)) return message;
    }
    return nullptr;
}

// The index of a sequence name in the table, entering it when new; -1 without memory.
int64_t sequence_index(relish_load *load, const vq_string &name) {
    relish_engine *e = load->engine;
    uint64_t i = load->sequences.find(name, [e](uint64_t k) { return e->sequences[k].name; });
    if (i) return static_cast<int64_t>(i - 1);
    auto *grown =
        static_cast<relish_sequence *>(realloc(e->sequences, (e->sequence_count + 1) * sizeof(relish_sequence)));
    if (!grown) return -1;
    // Stored at once, because realloc may have freed the old block. Parsers are not disturbed by
    // the move: they view the names, which are separate allocations, and not the table entries.
    e->sequences = grown;
    relish_sequence &s = grown[e->sequence_count];
    if (!dup_name(name, &s.name)) return -1;
    s.index = e->sequence_count;
    if (!load->sequences.add(s.name, s.index)) {
        // sequence_count is not raised yet, so empty_engine would not reach this name.
        free(const_cast<char *>(s.name.data));
        return -1;
    }
    return static_cast<int64_t>(e->sequence_count++);
}

// Takes the fields from left to right, so the first wrong one decides the message. In
// "C4,foo,seq,max=5 silent,a,b" the type is 4, the name foo, the sequence seq, the options "max=5
// silent" and the pattern "a,b". On refusal the half-filled record is left for empty_engine to
// free.
LineResult read_line(relish_load *load, relish_parser *parser, const vq_string &line) {
    const char *p = line.data, *end = line.data + line.len;
    if (!memchr(p, ',', line.len)) return refuse("unparsable line");
    bool comma = false;
    vq_string type = field(p, end, &comma);

    // These one-letter types are dropped with a notice, but their name must still be valid, or the
    // whole list is refused.
    bool obsolete = type.len == 1 && memchr("BFHLX", type.data[0], 5);
    if (!obsolete) {
        uint32_t number = 0;
        vq_string digits{type.data + 1, type.len ? type.len - 1 : 0};
        if (type.len < 2 || type.data[0] != 'C' || !vq_string_to_uint(&digits, &number))
            return refuse("invalid parser type indicator");
        // A well-formed type outside the known range, such as "C9", is passed over without a
        // notice and before its name is looked at. "C" or "Cx" is refused instead.
        if (number < 1 || number > 7) return LineResult{Outcome::skipped, nullptr};
        parser->type = number;
    }

    vq_string name = field(p, end, &comma);
    if (!valid_name(name)) return refuse("missing or invalid parser name");
    if (obsolete) {
        relish_warn(load->engine, load->line_number, parser, nullptr, nullptr,
                    "parser \"%.*s\" implicitly ignored due to obsolete format", static_cast<int>(name.len),
                    name.data);
        return LineResult{Outcome::ignored, nullptr};
    }
    // Catches a line that ends after the name, such as "C4,foo".
    if (!comma) return refuse("invalid flexproc sequence name");
    vq_string sequence = field(p, end, &comma);
    if (sequence.len == 0 || has_space(sequence)) return refuse("invalid flexproc sequence name");
    // Only types 1 and 2 treat H and L as obsolete sources; from type 3 on they are ordinary
    // sequence names.
    if (parser->type <= 2 && sequence.len == 1 && (sequence.data[0] == 'H' || sequence.data[0] == 'L')) {
        relish_warn(load->engine, load->line_number, parser, nullptr, nullptr,
                    "parser \"%.*s\" implicitly ignored due to obsolete source (%c)", static_cast<int>(name.len),
                    name.data, sequence.data[0]);
        return LineResult{Outcome::ignored, nullptr};
    }
    if (!comma) return refuse("missing option list");
    vq_string options = field(p, end, &comma);
    if (!comma) return refuse("missing pattern");
    // The pattern is everything after the fourth comma, so it may contain commas itself. Only
    // leading blanks are removed; trailing ones are part of what is matched.
    vq_string pattern{p, static_cast<size_t>(end - p)};
    vq_string_trim_leading(&pattern);

    // The copy must exist before the options are read, because opt_suppress prints it as a C
    // string.
    if (!dup_name(name, &parser->name)) return refuse(k_no_memory);
    load->sequence = sequence;

    if (relish_parser *old = visible(load, name)) {
        // A later line may replace a visible parser of the same name only if its type is 3 or
        // higher and greater than the old one. C4 replaces C3, but C4 after C4 and C2 after C1 are
        // refused. A name whose parser is suppressed is free for any type.
        if (parser->type <= 2 || old->type >= parser->type) return refuse("duplicate parser name");
        // Done before the options are read, so an option of the new line, such as "if" with its
        // own name, can't refer to the parser being replaced.
        old->flags |= RELISH_FLAG_SUPPRESSED;
        relish_warn(load->engine, old->line_number, old, &old->sequence_name, nullptr,
                    "parser \"%s\" implicitly suppressed by line #%lu (C%u)", old->name.data,
                    static_cast<unsigned long>(load->line_number), parser->type);
    }

    if (const char *message = apply_options(load, parser, options)) return refuse(message);

    const char *message = nullptr;
    // Runs after the options, which may have changed both the matcher table and its flags.
    parser->matcher = parser->ops->compile(&pattern, parser->matcher_options, &message);
    if (!parser->matcher) return refuse(message ? message : k_no_memory);
    relish_matcher_info info{};
    parser->ops->info(parser->matcher, &info);
    // The matcher already belongs to the record here, so a refusal frees it along with the rest.
    if (info.captures > RELISH_MAX_CAPTURES) return refuse("number of capturing subexpressions exceeds maximum allowed");

    // Entered only after the pattern is accepted, so each sequence in the table has at least one
    // kept parser. register_parsers relies on this when it sizes its lists.
    int64_t index = sequence_index(load, sequence);
    if (index < 0) return refuse(k_no_memory);
    parser->sequence_index = static_cast<uint64_t>(index);
    parser->sequence_name = load->engine->sequences[index].name;
    // Comes last, so that only complete parsers can be found by the lines that follow.
    if (!load->names.add(parser->name, parser->record_index)) return refuse(k_no_memory);
    return LineResult{Outcome::kept, nullptr};
}

// Calls fn(line, number) for each line; a CR before the LF is not part of the line.
template <typename Fn>
bool for_each_line(const char *text, size_t length, Fn fn) {
    const char *p = text, *end = text + length;
    uint64_t number = 0;
    while (p < end) {
        // A last line without a line feed is still delivered, and a text ending in one yields no
        // extra empty line. Numbers start at 1 and count comments and empty lines too.
        const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        vq_string line{p, static_cast<size_t>((lf ? lf : end) - p)};
        if (lf && line.len && line.data[line.len - 1] == '\r') --line.len;
        if (!fn(line, ++number)) return false;
        p = lf ? lf + 1 : end;
    }
    return true;
}

bool candidate(const vq_string &line) {
    // Only a "#" in the first column makes a comment. A line of blanks alone is a candidate and is
    // refused as unparsable, since it has no comma.
    return line.len && line.data[0] != '#';
}

size_t align8(size_t n) {
    // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
    return (n + 7) & ~static_cast<size_t>(7);
}

// Matched bits, local slots, run order, per-sequence lists and the scan layout.
bool register_parsers(relish_engine *e) {
    // Must wait until all lines are read, because the last line can still name an earlier parser
    // and so give it a bit or a slot.
    uint64_t n = e->parser_count;
    e->run_order = static_cast<relish_parser **>(malloc((n ? n : 1) * sizeof(relish_parser *)));
    // Zeroed memory matters twice: the counts start at 0, and lists not yet allocated are null if
    // empty_engine has to clean up after a failure.
    e->per_sequence = static_cast<relish_sequence_parsers *>(
        calloc(e->sequence_count ? e->sequence_count : 1, sizeof(relish_sequence_parsers)));
    if (!e->run_order || !e->per_sequence) return false;
    for (uint64_t i = 0; i < n; ++i) ++e->per_sequence[e->parsers[i].sequence_index].count;
    for (uint64_t s = 0; s < e->sequence_count; ++s) {
        relish_sequence_parsers &list = e->per_sequence[s];
        // The count is never 0 here, so malloc can't answer null merely because of a zero size.
        list.parsers = static_cast<relish_parser **>(malloc(list.count * sizeof(relish_parser *)));
        if (!list.parsers) return false;
        // The count starts again as the fill position and is back at its full value after the next
        // loop.
        list.count = 0;
    }
    for (uint64_t i = 0; i < n; ++i) {
        relish_parser *p = &e->parsers[i];
        relish_matcher_info info{};
        p->ops->info(p->matcher, &info);
        // A scan has one offset vector and one capture area for all parsers, so each must be large
        // enough for the most demanding matcher.
        if (info.vector_bytes > e->max_vector_bytes) e->max_vector_bytes = info.vector_bytes;
        if (info.captures > e->max_captures) e->max_captures = info.captures;
        // List order is kept, and suppressed parsers take their place as well.
        e->run_order[e->run_count++] = p;
        if (p->flags & RELISH_FLAG_NAMED_GLOBAL) {
            // Each word holds 64 parsers. The first one named by if or unless opens word 0 and
            // gets mask 1; the 65th opens word 1, again with mask 1.
            if (e->bit_position == 64) {
                ++e->bit_words;
                e->bit_position = 0;
            }
            p->bit_word = e->bit_words - 1;
            p->bit_mask = 1ull << e->bit_position++;
        }
        relish_sequence_parsers &list = e->per_sequence[p->sequence_index];
        list.parsers[list.count++] = p;
        // Slots are numbered from 0 within each sequence, so the same number in two sequences
        // means different parsers.
        if (p->flags & RELISH_FLAG_NAMED_LOCAL) p->local_slot = list.local_slots++;
    }
    relish_scan_layout &l = e->layout;
    // The regions follow one another in this order, each offset being the previous one plus that
    // region's size. Changing a size here means changing the code that addresses the scan block.
    l.bits = align8(sizeof(relish_scan));
    l.slots = l.bits + e->bit_words * sizeof(uint64_t);
    l.bases = l.slots + align8(e->sequence_count * sizeof(relish_sequence_slot));
    l.captures = l.bases + e->sequence_count * sizeof(uint64_t);
    l.vector = l.captures + e->max_captures * sizeof(vq_string);
    l.size = l.vector + align8(e->max_vector_bytes);
    return true;
}

// Makes two passes over the text: the first counts the candidate lines to size the tables, the
// second reads them. An error stops the second pass and leaves the cleaning up to
// relish_import_rpl.
int load_lines(relish_load *load, const char *text, size_t length, const char **message, uint64_t *line_number,
               vq_string *line_out) {
    relish_engine *e = load->engine;
    uint64_t count = 0;
    for_each_line(text, length, [&](const vq_string &line, uint64_t) {
        count += candidate(line);
        return true;
    });
    // A list of comments alone ends here with run_count at 0, which is what makes
    // relish_entity_hook return early. No scan layout is worked out in that case.
    if (count == 0) return RELISH_OK;
    // Allocated once at its upper bound and never resized: groups, after and before hold pointers
    // into this array, and moving it would break them. The same bound serves the sequence index,
    // as a line adds at most one sequence.
    e->parsers = static_cast<relish_parser *>(calloc(count, sizeof(relish_parser)));
    if (!e->parsers || !load->names.init(count) || !load->sequences.init(count)) return RELISH_NO_MEMORY;
    e->parser_capacity = count;

    int result = RELISH_OK;
    for_each_line(text, length, [&](const vq_string &line, uint64_t number) {
        if (!candidate(line)) return true;
        // Counted before it is read, so that the record is freed if the line fails halfway.
        relish_parser *p = &e->parsers[e->parser_total++];
        *p = relish_parser{};
        p->ops = &relish_regex_ops;
        // Starting values that the options may change: a caseless regular expression, 30 matches
        // per object and no size limit.
        p->matcher_options = RELISH_MATCH_CASELESS;
        p->max_matches = 30;
        p->size_max = UINT64_MAX;
        p->line_number = number;
        p->record_index = e->parser_total - 1;
        load->line_number = number;
        load->used = 0;
        load->bm = load->utf8 = false;
        LineResult r = read_line(load, p, line);
        switch (r.outcome) {
            case Outcome::kept:
                ++e->parser_count;
                return true;
            case Outcome::ignored:
            case Outcome::skipped:
                free_parser(p);
                // Gives the slot back to the next line. Kept records therefore lie without gaps,
                // and record_index is always the position in the array, which the name index
                // depends on.
                --e->parser_total;
                return true;
            case Outcome::refused:
                *message = r.message;
                *line_number = number;
                *line_out = line;
                result = RELISH_REFUSED;
                return false;
            case Outcome::no_memory:
                result = RELISH_NO_MEMORY;
                return false;
        }
        return false;
    });
    if (result == RELISH_OK && !register_parsers(e)) result = RELISH_NO_MEMORY;
    return result;
}

}  // namespace

const char *relish_subject_name(uint32_t kind) {
    return kind < RELISH_SUBJECT_COUNT ? k_subject_names[kind] : nullptr;
}

relish_option_table relish_options_for_type(uint32_t type) {
    switch (type) {
        case 1:
            return table_of(k_c1);
        case 2:
            return table_of(k_c2);
        case 3:
            return table_of(k_c3);
        case 4:
        case 5:
        case 6:
            return table_of(k_c4);
        case 7:
            return table_of(k_c7);
        default:
            return relish_option_table{nullptr, 0};
    }
}

// Zeroed memory is a valid empty engine, apart from bit_position, which needs the same 64 that
// empty_engine sets.
relish_engine *relish_init() {
    auto *e = static_cast<relish_engine *>(calloc(1, sizeof(relish_engine)));
    if (e) e->bit_position = 64;
    return e;
}

void relish_deinit(relish_engine *engine) {
    if (!engine) return;
    empty_engine(engine);
    free(engine);
}

void relish_set_warning_callback(relish_engine *engine, relish_warning_fn callback, void *user) {
    if (!engine) return;
    engine->warning = callback;
    engine->warning_user = user;
}

int relish_import_rpl(relish_engine *engine, const char *text, size_t length, const char **message,
                      uint64_t *line_number, vq_string *line) {
    const char *m = nullptr;
    uint64_t n = 0;
    vq_string l{nullptr, 0};
    if (!engine || !text) return RELISH_MISSING;
    // The old parser set goes before the new text is read, so a failed import does not bring it
    // back.
    empty_engine(engine);
    relish_load load{};
    load.engine = engine;
    int result = load_lines(&load, text, length, &m, &n, &l);
    // Needed on every outcome; release copes with indexes that were never set up, as for a list
    // without parsers.
    load.names.release();
    load.sequences.release();
    // Also frees the unfinished record of the failing line. The reported line survives this, since
    // it views the caller's text and not the engine.
    if (result != RELISH_OK) empty_engine(engine);
    // The outputs are written for a refusal only and each may be null, so callers should set their
    // own starting values.
    if (result == RELISH_REFUSED) {
        if (message) *message = m;
        if (line_number) *line_number = n;
        if (line) *line = l;
    }
    return result;
}

void relish_warn(const relish_engine *engine, uint64_t line_number, const relish_parser *parser,
                 const vq_string *sequence, const pinnix_object *object, const char *format, ...) {
    va_list args;
    va_start(args, format);
    relish_vwarn(engine, line_number, parser, sequence, object, format, args);
    va_end(args);
}

void relish_vwarn(const relish_engine *engine, uint64_t line_number, const relish_parser *parser,
                  const vq_string *sequence, const pinnix_object *object, const char *format, va_list args) {
    // Returns before any formatting when nobody listens.
    if (!engine || !engine->warning) return;
    // The text lives in this stack buffer, so a callback that wants to keep it must copy it before
    // returning.
    char buffer[k_warning_size];
    vq_vsnprintf(buffer, sizeof buffer, format, args);
    vq_string text;
    vq_string_from_cstr(&text, buffer);
    engine->warning(&text, line_number, parser, sequence, object, engine->warning_user);
}
