/*
 * Checks, stores, copies and logs configuration values, one handler for each group of keys, and
 * keeps the parser of the notification rules that "version notify" holds. A handler switches on
 * the request kind: text is first parsed into locals or a fresh list, and the table changes only
 * once that has succeeded, so a refused value leaves the old one in force. Plain booleans and
 * texts are handed to shared steps, given a pointer to the table member they work on. Rule lists
 * own their texts and compiled patterns, so a table frees its old list before taking another and
 * copies get patterns of their own. Effects beyond the table come last, after a successful store
 * and only for a live request.
 */
#include "config/keys/cfg_core_keys.h"

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "config/cfe_engine.h"
#include "config/cfg_parse.h"
#include "config/keys/cfg_key_hooks.h"
#include "config/keys/cfg_key_steps.h"
#include "foundation/vq_kvtok.h"
#include "foundation/vq_regex.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"

namespace {

// A caller may pass no buffer or a size of zero; the text is then dropped and only the return code
// tells of the refusal.
void set_error(char *error_text, size_t error_size, const char *text) {
    if (error_text && error_size) vq_strlcpy(error_text, error_size, text);
}

// The level is the index into the table, so 3 gives "error". A number outside 0 to 7 gives
// "unknown_level" instead of a read past the end, which lets the dumps pass table values
// unchecked.
const char *level_name(int level) {
    static const char *const names[] = {"emergency", "alert",  "critical", "error",
                                        "warning",   "notice", "info",     "debug"};
    return level >= 0 && level < 8 ? names[level] : "unknown_level";
}

// ---- version notify ----

constexpr const char *kSeverities[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};

// The caller owns the result and releases it with vq_regex_free. Null means that the text did not
// compile, which set_text reports as malformed.
vq_regex *compile_pattern(const char *text) {
    vq_string s;
    vq_string_from_cstr(&s, text);
    return vq_regex_compile_string(&s, nullptr, nullptr);
}

// Frees what the rule points to, not the rule itself, so it serves both a local rule and an
// element of an array. The rule is left empty and keeps no pointer to freed memory.
void rule_free(version_notify_rule *r) {
    std::free(r->version_text);
    vq_regex_free(r->version_re);
    std::free(r->application_text);
    vq_regex_free(r->application_re);
    std::free(r->facility);
    std::free(r->message);
    *r = version_notify_rule{};
}

// Every '%' but the one of the first "%s" becomes a blank, so the message holds at most one
// conversion and that one takes a text.
void neuter_percents(char *message) {
    // Null when there is no "%s"; no position equals it then and every '%' is blanked. The
    // comparison is by position, so a second "%s" loses its sign too: "%d of %s, %s" becomes " d
    // of %s,  s". The length stays the same and the text can be changed in place.
    char *keep = std::strstr(message, "%s");
    for (char *p = message; *p; ++p)
        if (*p == '%' && p != keep) *p = ' ';
}

// Bad input is kept apart from exhausted memory because version_notify_parse answers the first
// with CFE_SYNTAX_ERROR and the second with CFE_FAILED.
enum class OptionResult { ok, malformed, no_memory };

// Replaces a text field and the pattern compiled from it (when re is given).
OptionResult set_text(char **field, vq_regex **re, const char *value) {
    // Stays null for a field without a pattern, so the clean-up after a failed copy can free it in
    // either case.
    vq_regex *compiled = nullptr;
    if (re) {
        // Compiled before anything is replaced: a bad pattern leaves the field and its old pattern
        // as they were.
        compiled = compile_pattern(value);
        if (!compiled) return OptionResult::malformed;
    }
    char *copy = vq_strdup(value);
    if (!copy) {
        vq_regex_free(compiled);
        return OptionResult::no_memory;
    }
    // Both new parts exist from here on and nothing can fail any more, so text and pattern change
    // together. When a letter is given twice, as in "v=1&v=2", the first value is released here
    // and the last one stays.
    std::free(*field);
    *field = copy;
    if (re) {
        vq_regex_free(*re);
        *re = compiled;
    }
    return OptionResult::ok;
}

// Parses one rule from writable text. On ok the caller owns what the rule points to; on any other
// result the rule has been emptied and needs no freeing. For example "v=^4&a=x&f=mail&m=Old %s"
// fills both patterns, the facility and the message, and leaves the severity at its default.
OptionResult parse_option(char *option, version_notify_rule *rule) {
    *rule = version_notify_rule{};
    // The only field with a default, hence the only one a rule may leave out.
    rule->severity = HOST_LOG_ERR;
    char *cursor = option;
    char *name;
    char *value;
    OptionResult result = OptionResult::ok;
    while (result == OptionResult::ok && vq_next_assignment(&cursor, &name, &value, '=', '&', nullptr)) {
        if (!name && !value) continue;  // an empty pair
        // Names are exactly one letter, so "ver=1" is refused although it begins with 'v', and so
        // is a pair with only one half. The length test also ensures that the switch on the first
        // character sees the whole name.
        if (!name || !value || std::strlen(name) != 1) {
            result = OptionResult::malformed;
            break;
        }
        switch (name[0]) {
            case 'v':
                result = set_text(&rule->version_text, &rule->version_re, value);
                break;
            case 'a':
                result = set_text(&rule->application_text, &rule->application_re, value);
                break;
            case 's': {
                // Refused unless a name below matches. The position in kSeverities is the number
                // stored, so "WARNING" gives 4; the comparison is exact, and "warning" or "4" is
                // malformed.
                result = OptionResult::malformed;
                for (uint32_t level = 0; level < 8; ++level) {
                    if (std::strcmp(value, kSeverities[level]) == 0) {
                        rule->severity = level;
                        result = OptionResult::ok;
                    }
                }
                break;
            }
            case 'f':
                result = set_text(&rule->facility, nullptr, value);
                break;
            case 'm':
                result = set_text(&rule->message, nullptr, value);
                // Only after a successful copy, since the message may still be null otherwise. The
                // change is made to the rule's own text, so version_notify_copy carries it along
                // and needs no second pass.
                if (result == OptionResult::ok) neuter_percents(rule->message);
                break;
            default:
                result = OptionResult::malformed;
        }
    }
    // A rule needs v, a, f and m. The test is for null pointers, so a field set to an empty text
    // counts as given.
    if (result == OptionResult::ok &&
        (!rule->version_re || !rule->application_re || !rule->facility || !rule->message))
        result = OptionResult::malformed;
    // Pairs before the failing one may already have filled fields; they are released here, in one
    // place for every way out of the loop.
    if (result != OptionResult::ok) rule_free(rule);
    return result;
}

// Adds the rule by plain assignment, so on true its pointers belong to the list and the caller
// must not free them. On false the list is unchanged and the caller still owns the rule.
bool append_rule(version_notify_rule **rules, uint32_t *count, const version_notify_rule &rule) {
    // Keeps the count from wrapping to 0 and the byte size from overflowing; either would ask
    // realloc for a block smaller than the list.
    if (*count == UINT32_MAX || *count + 1 > SIZE_MAX / sizeof(version_notify_rule)) return false;
    void *p = std::realloc(*rules, sizeof(version_notify_rule) * (*count + 1));
    // A failed realloc leaves the old block valid, and since the result went into a separate
    // pointer, the list can still be reached and freed.
    if (!p) return false;
    *rules = static_cast<version_notify_rule *>(p);
    (*rules)[(*count)++] = rule;
    return true;
}

// ---- hooks ----

void mbox_set_path(const char *path) {
    // The hook is looked up at each call, so one installed later is used from then on; without one
    // the call does nothing.
    if (auto fn = cfg_key_hooks_installed().debug_mbox_set_path) fn(path);
}

void mbox_disable() {
    if (auto fn = cfg_key_hooks_installed().debug_mbox_disable) fn();
}

// Downloaded configuration must not choose a file that every message is written to.
cfe_result debug_mbox_rule(const cfe_parse_req_t *request, const char *value, char *error_text,
                           size_t error_size) {
    // The source is tested before the text, so an empty value from there is answered with
    // CFE_BAD_VALUE and not with CFE_SYNTAX_ERROR.
    if (request && request->source == CFE_SRC_ACF) {
        set_error(error_text, error_size, "Can't set this key from ACF Cfg");
        return CFE_BAD_VALUE;
    }
    if (!value || !*value) {
        set_error(error_text, error_size, "Can't have empty value");
        return CFE_SYNTAX_ERROR;
    }
    return CFE_OK;
}

}  // namespace

cfe_result cfg_log_level_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                 cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = request ? request->value : nullptr;
            if (!value || !*value) {
                set_error(error_text, error_size, "Can't have empty value");
                return CFE_SYNTAX_ERROR;
            }
            char forward_text[64];
            char cap_text[64];
            // The split is at the first ':'. In "a:b:c" the cap is "b:c" and is judged as one
            // name; without a colon both buffers get the whole value, so threshold and cap come
            // out equal.
            const char *colon = std::strchr(value, ':');
            // A part longer than any level name cannot be one; cut it so it stays unequal.
            if (colon) {
                vq_strlncpy(forward_text, sizeof forward_text, value, static_cast<size_t>(colon - value));
                vq_strlcpy(cap_text, sizeof cap_text, colon + 1);
            } else {
                vq_strlcpy(forward_text, sizeof forward_text, value);
                vq_strlcpy(cap_text, sizeof cap_text, value);
            }
            int forward = 0;
            int cap = 0;
            // A part can be cut only when the whole value has 64 characters or more, and such a
            // value is refused before its parts are looked up. The limit therefore applies to the
            // whole text, colon included: 63 characters still go through to the name check.
            if (std::strlen(value) >= sizeof forward_text || !cfg_parse_level_name(forward_text, &forward) ||
                !cfg_parse_level_name(cap_text, &cap)) {
                set_error(error_text, error_size, "");  // the refusal has no text of its own
                return CFE_SYNTAX_ERROR;
            }
            // Both names went into locals first, so a good threshold with a bad cap changes
            // nothing in the table.
            if (kind == CFE_PARSE) table->log_levels = host_log_levels{forward, cap};
            return CFE_OK;
        }
        case CFE_RESET:
            // Reset means the default level here, not zero, which level_name shows as "emergency".
            table->log_levels = host_log_levels{HOST_LOG_INFO, HOST_LOG_INFO};
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) request->dest->log_levels = table->log_levels;
            return CFE_OK;
        case CFE_DUMP: {
            if (!request || !row) return CFE_OK;
            const host_log_levels &l = table->log_levels;
            const char *source = cfg_source_name(row->current_source);
            // Equal levels are logged in the one-name form, so a value written as the same name
            // twice appears as a single name.
            if (l.forward_threshold == l.level_cap)
                log_message(request->level, request->facility, 2729, "(cfgid=%lu,cursrc=%s) Parameter: %s=%s",
                            cfg_key_cfgid(table), source, row->name, level_name(l.forward_threshold));
            else
                log_message(request->level, request->facility, 2728,
                            "(cfgid=%lu,cursrc=%s) Parameter: %s=%s:%s", cfg_key_cfgid(table), source,
                            row->name, level_name(l.forward_threshold), level_name(l.level_cap));
            return CFE_OK;
        }
        // A kind without a case here is answered with CFE_OK and touches nothing.
        default:
            return CFE_OK;
    }
}

cfe_result cfg_empty_spam_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // The pointer to member tells cfg_bool_key which field to work on. The simple boolean keys
    // differ only in that field, the kind of refusal and the number passed with them.
    return cfg_bool_key(&cfg_table_t::consider_empty_spam, cfg_bool_refusal::invalid_bool, 2328, kind, row,
                        table, request, error_text, error_size);
}

cfe_result cfg_use_ip_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::use_ip_information, cfg_bool_refusal::invalid_boolean, 2490, kind, row,
                        table, request, error_text, error_size);
}

cfe_result cfg_use_envelope_ip_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                       cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::use_envelope_for_ip, cfg_bool_refusal::invalid_boolean, 2491, kind, row,
                        table, request, error_text, error_size);
}

cfe_result cfg_reconstruct_received_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                            cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // The engine instance is fetched at each call, not kept, so the key begins to act as soon as
    // an instance exists.
    return cfg_bool_setting_key(cfg_key_engine_instance(), "splash_reconstruct",
                                &cfg_table_t::reconstruct_received_headers, cfg_bool_refusal::invalid_boolean,
                                2865, kind, row, table, request, error_text, error_size);
}

// The outputs are set to null and 0 before any work, so they are valid after a failure too. A null
// or empty text is a good value that means no rules. The caller releases the result with
// version_notify_free.
cfe_result version_notify_parse(const char *text, version_notify_rule **rules, uint32_t *count) {
    if (!rules || !count) return CFE_FAILED;
    *rules = nullptr;
    *count = 0;
    if (!text || !*text) return CFE_OK;
    // Splitting writes a NUL over each TAB, so it needs a private copy; the caller's text stays as
    // it was.
    char *copy = vq_strdup(text);
    if (!copy) return CFE_FAILED;
    version_notify_rule *list = nullptr;
    uint32_t n = 0;
    cfe_result rc = CFE_OK;
    char *option = copy;
    while (rc == CFE_OK) {
        // With '>' standing for a TAB, "A>B>" gives the pieces A and B, and the empty rest is
        // ignored. An empty piece that ends in a TAB, as in "A>>B", still goes to parse_option and
        // is malformed, because it lacks the required fields.
        char *tab = std::strchr(option, '\t');
        if (tab) *tab = '\0';
        // The piece after the last TAB counts only when it holds something.
        if (!tab && !*option) break;
        version_notify_rule rule;
        OptionResult r = parse_option(option, &rule);
        // A rule that was appended now belongs to the list. One that could not be appended is
        // still owned here and would leak without the call below.
        if (r == OptionResult::ok && !append_rule(&list, &n, rule)) {
            rule_free(&rule);
            r = OptionResult::no_memory;
        }
        if (r != OptionResult::ok) rc = r == OptionResult::malformed ? CFE_SYNTAX_ERROR : CFE_FAILED;
        if (!tab) break;
        option = tab + 1;
    }
    std::free(copy);
    // The value is taken whole or not at all: one bad rule discards the good ones before it.
    if (rc != CFE_OK) {
        version_notify_free(list, n);
        return rc;
    }
    *rules = list;
    *count = n;
    return CFE_OK;
}

// Patterns are compiled anew from the kept texts, because each list frees its own and a shared one
// would be freed twice. A null source gives an empty result with CFE_OK, whatever the count.
cfe_result version_notify_copy(const version_notify_rule *rules, uint32_t count, version_notify_rule **out,
                               uint32_t *out_count) {
    if (!out || !out_count) return CFE_FAILED;
    *out = nullptr;
    *out_count = 0;
    version_notify_rule *list = nullptr;
    uint32_t n = 0;
    for (uint32_t i = 0; rules && i < count; ++i) {
        const version_notify_rule &src = rules[i];
        version_notify_rule r{};
        r.severity = src.severity;
        // Stops at the first field that fails. The rule began empty, so rule_free below can
        // release the fields done so far and meets null in the others. A missing text is copied as
        // an empty one.
        bool ok = set_text(&r.version_text, &r.version_re, src.version_text ? src.version_text : "") ==
                      OptionResult::ok &&
                  set_text(&r.application_text, &r.application_re,
                           src.application_text ? src.application_text : "") == OptionResult::ok &&
                  set_text(&r.facility, nullptr, src.facility ? src.facility : "") == OptionResult::ok &&
                  set_text(&r.message, nullptr, src.message ? src.message : "") == OptionResult::ok;
        if (!ok || !append_rule(&list, &n, r)) {
            rule_free(&r);
            version_notify_free(list, n);
            return CFE_FAILED;
        }
    }
    *out = list;
    *out_count = n;
    return CFE_OK;
}

// Accepts a null list with any count. The caller's pointer and count are not cleared, so a table
// that stays in use must set them itself.
void version_notify_free(version_notify_rule *rules, uint32_t count) {
    for (uint32_t i = 0; rules && i < count; ++i) rule_free(&rules[i]);
    std::free(rules);
}

cfe_result cfg_version_notify_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                      cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            version_notify_rule *rules = nullptr;
            uint32_t count = 0;
            // Validation runs the full parse, patterns included, and then throws the list away, so
            // it accepts just what a parse would store.
            cfe_result rc = version_notify_parse(request ? request->value : nullptr, &rules, &count);
            if (rc == CFE_SYNTAX_ERROR) set_error(error_text, error_size, "Malformed option");
            if (rc == CFE_FAILED) set_error(error_text, error_size, "Operation failed");
            if (rc != CFE_OK) return rc;
            if (kind == CFE_VALIDATE) {
                version_notify_free(rules, count);
                return CFE_OK;
            }
            // The old rules go only after the new list is complete; a refused value has returned
            // above and leaves them in place.
            version_notify_free(table->version_rules, table->version_rule_count);
            table->version_rules = rules;
            table->version_rule_count = count;
            return CFE_OK;
        }
        case CFE_RESET:
            version_notify_free(table->version_rules, table->version_rule_count);
            table->version_rules = nullptr;
            table->version_rule_count = 0;
            return CFE_OK;
        case CFE_COPY: {
            if (!request || !request->dest) return CFE_OK;
            cfg_table_t *dest = request->dest;
            // The destination's own rules are freed and its fields cleared first, so a failed copy
            // leaves it with no rules instead of pointers to freed memory. Its fields must already
            // hold a valid list or null, and it must be a different table, or the source would be
            // freed before being copied.
            version_notify_free(dest->version_rules, dest->version_rule_count);
            dest->version_rules = nullptr;
            dest->version_rule_count = 0;
            return version_notify_copy(table->version_rules, table->version_rule_count, &dest->version_rules,
                                       &dest->version_rule_count);
        }
        case CFE_DUMP:
            if (!request || !row) return CFE_OK;
            log_message(request->level, request->facility, 2114, "(cfgid=%lu) Parameter: %s (not logged)",
                        cfg_key_cfgid(table), row->name);
            // Patterns are shown by their source text, one reason why the rule keeps it beside the
            // compiled form. Severity is logged as its number, so a rule with "WARNING" shows 4.
            for (uint32_t i = 0; i < table->version_rule_count; ++i) {
                const version_notify_rule &r = table->version_rules[i];
                log_message(request->level, request->facility, 2115,
                            "version_re=%s application_re=%s facility=%s severity=%u message=%s",
                            cfg_shown_text(r.version_text), cfg_shown_text(r.application_text),
                            cfg_shown_text(r.facility), static_cast<unsigned>(r.severity),
                            cfg_shown_text(r.message));
            }
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_debug_mbox_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size) {
    static constexpr cfg_text_key_spec spec{.field = &cfg_table_t::debug_msg_mbox,
                                            .rule = debug_mbox_rule,
                                            .dump_code = 2427,
                                            .no_memory = CFE_FAILED,
                                            .no_memory_text = "Operation failed"};
    cfe_result rc = cfg_text_key(spec, kind, row, table, request, error_text, error_size);
    // The mailbox follows only a successful step on a live request. A refused path or a validation
    // leaves it where it was, and a scratch table stores the path without moving it.
    if (rc != CFE_OK || !request || !request->live) return rc;
    if (kind == CFE_PARSE) mbox_set_path(request->value);
    if (kind == CFE_RESET) mbox_disable();
    return rc;
}

cfe_result cfg_live_checking_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    // Read before cfg_bool_key overwrites the field. Both sides are later compared as truth
    // values, so storing "yes" while checking is already on logs no notice.
    const uint32_t before = table->live_signature_checking;
    int parsed = 0;
    cfe_result rc = cfg_bool_key(&cfg_table_t::live_signature_checking, cfg_bool_refusal::boolean_value, 2866,
                                 kind, row, table, request, error_text, error_size, &parsed);
    // The notices describe the configuration in force, so a scratch table stays silent.
    if (kind == CFE_PARSE && rc == CFE_OK && request && request->live && (parsed != 0) != (before != 0)) {
        if (parsed) {
            log_message(HOST_LOG_INFO, "SIGCHECK", 2732, "Live signature checking now enabled");
            // Looks at the flurrix setting as the same table holds it at this moment.
            if (table->enable_flurrix)
                log_message(HOST_LOG_WARNING, "SIGCHECK", 2791,
                            "Live signature checking will override flurrix");
        } else {
            log_message(HOST_LOG_INFO, "SIGCHECK", 2733, "Live signature checking now disabled");
        }
    }
    return rc;
}

cfe_result cfg_read_only_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                 cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // Both tables are indexed by the stored number 0, 1 or 2. The normalised value keeps the words
    // a configuration uses, while the dump says "true" and "false" like the boolean keys.
    static const char *const words[] = {"no", "yes", "relaxed"};
    static const char *const dumped[] = {"false", "true", "relaxed"};
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = request ? request->value : nullptr;
            int v = 0;
            if (cfg_parse_tristate(value, &v, static_cast<int>(table->enable_read_only)) != 0) {
                if (error_text && error_size)
                    vq_snprintf(error_text, error_size, "Value \"%s\" must be yes/no/relaxed",
                                cfg_shown_text(value));
                return CFE_SYNTAX_ERROR;
            }
            if (kind == CFE_PARSE) {
                // The index into words is not checked, so this relies on cfg_parse_tristate
                // leaving 0, 1 or 2 when it returns 0. A change to its range needs a matching
                // change to both word tables.
                table->enable_read_only = static_cast<uint32_t>(v);
                cfg_key_set_normalised(request, words[v]);
            }
            return CFE_OK;
        }
        case CFE_RESET:
            table->enable_read_only = 0;
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) request->dest->enable_read_only = table->enable_read_only;
            return CFE_OK;
        case CFE_DUMP:
            // Here the number comes from the table and not from a fresh parse, so it is checked
            // against the three known words before it is used as an index.
            if (request && row)
                log_message(request->level, request->facility, 2915, "(cfgid=%lu) Parameter: %s=%s",
                            cfg_key_cfgid(table), row->name,
                            table->enable_read_only < 3 ? dumped[table->enable_read_only] : "<unknown>");
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_deprecated_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size) {
    (void)error_text;
    (void)error_size;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE:
            return CFE_DEPRECATED;
        // The answer is CFE_DEPRECATED even when a missing request or row means that nothing was
        // logged, so it is no sign of a failed dump.
        case CFE_DUMP:
            if (request && row)
                log_message(request->level, request->facility, 2432,
                            "(cfgid=%lu) Parameter: %s is deprecated", cfg_key_cfgid(table), row->name);
            return CFE_DEPRECATED;
        // There is no stored value behind a deprecated key, so reset and copy have nothing to do
        // and succeed.
        default:
            return CFE_OK;
    }
}
