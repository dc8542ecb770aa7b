/*
 * Answers configuration requests for the keys that steer signatures and analysis. Plain fields go
 * through the shared key steps with a rule function or a refusal text, the pattern lists go
 * through list_key with a builder, and the engine limits and context attributes have their own
 * switch. The table owns its lists and sets, so a parse builds the new object completely before it
 * frees the old one. The image depth and the category order are not kept in the table: they live
 * in the analysis library and behind the hooks, and only a live parse changes them. The engine
 * mask and the experimental mode are kept in the table and also passed to the library on a live
 * parse.
 */
#include "config/keys/cfg_signature_keys.h"

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_context.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_pattern_list.h"
#include "analysis/pinnix_registry.h"
#include "config/cfe_engine.h"
#include "config/cfg_parse.h"
#include "config/keys/cfg_key_hooks.h"
#include "config/keys/cfg_key_steps.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"

namespace {

pinnix_instance *engine_instance() {
    return cfg_key_engine_instance();
}

bool engine_started() {
    auto fn = cfg_key_hooks_installed().engine_started;
    return fn && fn();
}

// Gives the error texts something printable, so that their "%s" is not handed a null value.
const char *text_or_null(const char *value) {
    return value ? value : "<null>";
}

const char *value_of(const cfe_parse_req_t *request) {
    return request ? request->value : nullptr;
}

bool is_live(const cfe_parse_req_t *request) {
    return request && request->live;
}

// A pointer and a length over the text. Callers narrow it in place, by trimming or by stepping
// over a prefix, and do not free it.
vq_string slice_of(const char *value) {
    vq_string s{};
    vq_string_from_cstr(&s, value);
    return s;
}

// The cast is needed where char is signed: a byte of 0x80 or more would be a negative index, in
// front of the table.
bool is_blank(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}

// ---- Pattern lists ----

void free_list(pinnix_pattern_list **field) {
    // The field is cleared after the free, so a later reset, parse or copy does not free the same
    // list twice.
    pinnix_pattern_list_free(*field);
    *field = nullptr;
}

// Builds the list of a rescan value: comma-separated literal names, no list for a blank value.
cfe_result parse_rescan_names(const char *value, pinnix_pattern_list **out, char *error_text,
                              size_t error_size) {
    *out = nullptr;
    vq_string text = slice_of(value);
    // A blank value is a success without a list. A parse then stores null, which is how these keys
    // are emptied by value.
    if (vq_string_is_blank(&text)) return CFE_OK;
    pinnix_pattern_list *list = pinnix_pattern_list_new();
    if (!list) return CFE_UNKNOWN_ERROR;
    cfg_list_ctx ctx{list};
    // One refused field discards the whole list, names already added included, so a value takes
    // effect completely or not at all.
    if (!vq_string_for_each_field(&text, ',', cfg_add_list_name, &ctx)) {
        pinnix_pattern_list_free(list);
        vq_snprintf(error_text, error_size, "invalid token in list \"%s\"", value);
        return CFE_SYNTAX_ERROR;
    }
    *out = list;
    return CFE_OK;
}

// The faults that the scanner of the gateway list finds by itself, each ending in
// CFE_SYNTAX_ERROR. Expressions that do not compile and lists that cannot grow are not among them;
// those set the result code directly.
enum class GatewayError {
    none,
    escape_at_end,
    no_closing_slash,
    zero_length,
    after_regex,
    whitespace,
    empty_token,
    none_given,
};

// Quotes the whole value and not the entry at fault, so the reader has to find the place from the
// wording.
void gateway_error(GatewayError which, const char *value, char *error_text, size_t error_size) {
    const char *v = text_or_null(value);
    switch (which) {
        case GatewayError::escape_at_end:
            vq_snprintf(error_text, error_size, "invalid escape sequence at end of value \"%s\"", v);
            break;
        case GatewayError::no_closing_slash:
            vq_snprintf(error_text, error_size, "no closing slash delimiter for regular expression \"%s\"",
                        v);
            break;
        case GatewayError::zero_length:
            vq_snprintf(error_text, error_size, "regular expression cannot be zero length \"%s\"", v);
            break;
        case GatewayError::after_regex:
            vq_snprintf(
                error_text, error_size,
                "unexpected content after regular expression (possible missing comma delimiter) \"%s\"", v);
            break;
        case GatewayError::whitespace:
            vq_snprintf(
                error_text, error_size,
                "whitespace disallowed within hostname entries (possible missing comma delimiter) \"%s\"", v);
            break;
        case GatewayError::empty_token:
            vq_snprintf(error_text, error_size,
                        "empty token disallowed (possible extra comma delimiter) \"%s\"", v);
            break;
        case GatewayError::none_given:
            vq_snprintf(error_text, error_size, "at least one valid entry is required \"%s\"", v);
            break;
        case GatewayError::none:
            break;
    }
}

// Builds the list of a "gateway received hosts" value; CFE_OK with *out, else the code with
// the error text.
cfe_result parse_gateway_hosts(const char *value, pinnix_pattern_list **out, char *error_text,
                               size_t error_size) {
    *out = nullptr;
    // This function owns the list until the very end. Every fault in the loop therefore leaves by
    // break, and a single place below frees the list.
    pinnix_pattern_list *list = pinnix_pattern_list_new();
    if (!list) return CFE_UNKNOWN_ERROR;
    vq_string all = slice_of(value);
    const char *p = all.data;
    const char *end = all.data + all.len;
    size_t added = 0;
    GatewayError error = GatewayError::none;
    cfe_result rc = CFE_OK;
    // Each round takes one entry and the comma after it. For the value mx1, /a\/b/ ,mx2 the first
    // round adds the name mx1, the second adds the expression a\/b with its backslash still in it
    // and skips the blank before the comma, and the third adds mx2, so added ends at 3.
    while (rc == CFE_OK && error == GatewayError::none) {
        while (p < end && is_blank(*p)) ++p;
        // The normal end of the scan, also after a trailing comma: "a," gives one entry and no
        // fault. In "a,,b" the second comma starts an entry of its own, which is refused as an
        // empty token.
        if (p == end) break;
        if (*p == '/') {
            const char *start = p + 1;
            const char *q = start;
            // A backslash and the byte after it are skipped as a pair, so an escaped slash does
            // not close the expression. A backslash that is the last byte of the value ends the
            // loop with q still on it, and that is how the next test tells a broken escape from a
            // missing slash, where q has reached the end.
            while (q < end && *q != '/') {
                if (*q == '\\') {
                    if (q + 1 == end) break;
                    q += 2;
                } else {
                    ++q;
                }
            }
            if (q < end && *q == '\\') {
                error = GatewayError::escape_at_end;
                break;
            }
            if (q >= end) {
                error = GatewayError::no_closing_slash;
                break;
            }
            // The value "//" ends here: the closing slash is found at once, with nothing between
            // the two.
            if (q == start) {
                error = GatewayError::zero_length;
                break;
            }
            vq_string pattern{start, static_cast<size_t>(q - start)};
            vq_regex_error compile_error{};
            if (!pinnix_pattern_list_add_regex(list, &pattern, &compile_error)) {
                // A message means that the expression itself was refused, so it goes back as a
                // syntax error. Without one the failure is answered as CFE_UNKNOWN_ERROR and the
                // error text stays untouched.
                if (compile_error.message) {
                    vq_snprintf(error_text, error_size, "error compiling regular expression: %s",
                                compile_error.message);
                    rc = CFE_SYNTAX_ERROR;
                } else {
                    rc = CFE_UNKNOWN_ERROR;
                }
                break;
            }
            // After the closing slash only blanks may come before the next comma or the end.
            // Letters after it, as in "/ab/i", are refused and not read as options.
            p = q + 1;
            while (p < end && is_blank(*p)) ++p;
            if (p < end && *p != ',') {
                error = GatewayError::after_regex;
                break;
            }
        } else {
            // A name runs to the next comma and not to the next blank, so "a b" is seen as one
            // entry and refused for its inner space instead of being split in two. A slash inside
            // a name stays part of it, because only a leading slash starts an expression.
            const char *q = p;
            while (q < end && *q != ',') ++q;
            vq_string name{p, static_cast<size_t>(q - p)};
            vq_string_trim(&name);
            if (name.len == 0) {
                error = GatewayError::empty_token;
                break;
            }
            if (vq_string_has_space(&name)) {
                error = GatewayError::whitespace;
                break;
            }
            if (!pinnix_pattern_list_add_name(list, &name)) {
                rc = CFE_UNKNOWN_ERROR;
                break;
            }
            p = q;
        }
        ++added;
        if (p < end && *p == ',') ++p;
    }
    // Reached with nothing added only when the value holds no entry at all. This key refuses such
    // a value, while the rescan keys take it as no list.
    if (rc == CFE_OK && error == GatewayError::none && added == 0) error = GatewayError::none_given;
    if (error != GatewayError::none) {
        gateway_error(error, value, error_text, error_size);
        rc = CFE_SYNTAX_ERROR;
    }
    // Covers the codes set inside the loop as well as the fault just translated. *out has been
    // null since the start, so the caller has nothing to free after a refusal.
    if (rc != CFE_OK) {
        pinnix_pattern_list_free(list);
        return rc;
    }
    *out = list;
    return CFE_OK;
}

// The pattern-list keys. parse builds the list of a value (CFE_OK with the list or null for
// none, else the code with the error text); the dump lists the entries below a heading naming
// what they are.
cfe_result list_key(pinnix_pattern_list *cfg_table_t::*field,
                    cfe_result (*parse)(const char *, pinnix_pattern_list **, char *, size_t),
                    const char *what, int heading_code, int entry_code, int kind, const cfe_param_t *row,
                    cfg_table_t *table, cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // Handles every request kind for one list field. The field must be null or own its list,
    // because a parse, a reset and a copy free what they find in it.
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            pinnix_pattern_list *list = nullptr;
            cfe_result rc = parse(value_of(request), &list, error_text, error_size);
            if (rc != CFE_OK) return rc;
            if (kind == CFE_PARSE) {
                // The new list is complete by now, so a refused value has left the old one
                // untouched. The table takes over the new list, which may be null.
                free_list(&(table->*field));
                table->*field = list;
            } else {
                // Validation builds the same list as a parse, to meet the same faults, and then
                // drops it.
                pinnix_pattern_list_free(list);
            }
            return CFE_OK;
        }
        case CFE_RESET:
            free_list(&(table->*field));
            return CFE_OK;
        case CFE_COPY: {
            if (!request || !request->dest) return CFE_OK;
            // The destination loses its own list first. It ends up with a separate copy, or with
            // null if the source has no list or the copy failed; only the failed copy is an error.
            free_list(&(request->dest->*field));
            if (!(table->*field)) return CFE_OK;
            request->dest->*field = pinnix_pattern_list_copy(table->*field);
            return request->dest->*field ? CFE_OK : CFE_UNKNOWN_ERROR;
        }
        case CFE_DUMP: {
            if (!request || !row) return CFE_OK;
            // The heading is logged even when there is no list, so an unset key still shows up in
            // the dump.
            log_message(request->level, request->facility, heading_code,
                        "(cfgid=%lu) Parameter: %s (%s listed below)", cfg_key_cfgid(table), row->name, what);
            cfg_dump_ctx ctx{request->level, request->facility, entry_code, cfg_key_cfgid(table)};
            if (table->*field) pinnix_pattern_list_foreach(table->*field, cfg_dump_pattern_entry, &ctx);
            return CFE_OK;
        }
        default:
            return CFE_OK;
    }
}

// ---- Category precedence ----

bool append_unique(uint32_t **items, size_t *count, size_t *room, uint32_t value) {
    // Keeps the first place of a repeated number and answers true, as a repeat is not an error: 5,
    // 3, 5 becomes 5, 3. The search is linear, so the cost of a list grows with the square of its
    // distinct numbers.
    for (size_t i = 0; i < *count; ++i)
        if ((*items)[i] == value) return true;
    if (*count == *room) {
        // The room grows from 32 to 64, 128 and so on. The test divides instead of multiplying, so
        // that the byte count given to realloc cannot wrap round.
        size_t grown = *room ? *room * 2 : 32;
        if (grown > SIZE_MAX / sizeof(uint32_t)) return false;
        // The result goes into a separate pointer first. If realloc fails, *items still points to
        // the old block, which the caller frees.
        void *p = realloc(*items, grown * sizeof(uint32_t));
        if (!p) return false;
        *items = static_cast<uint32_t *>(p);
        *room = grown;
    }
    (*items)[(*count)++] = value;
    return true;
}

// ---- Engine signature limits ----

// The next entry: blanks skipped, then up to the next space character.
bool next_limit_entry(const char *&p, const char *end, vq_string *entry) {
    while (p < end && is_blank(*p)) ++p;
    if (p == end) return false;
    const char *start = p;
    while (p < end && *p != ' ') ++p;
    *entry = {start, static_cast<size_t>(p - start)};
    // p now stands on the space that ended the entry, or at the end. The next call skips that
    // space, so callers loop without moving p themselves.
    return true;
}

// "8:100" gives engine 8 and limit 100. Engine 0 is refused, while a limit of 0 is allowed. The
// outputs may already be written when this returns false, so they count only after true.
bool parse_limit_entry(const vq_string &entry, uint32_t *engine, uint32_t *limit) {
    vq_string head;
    vq_string tail;
    if (!vq_string_cut_field(&entry, ':', &head, &tail)) return false;
    return vq_string_to_uint(&head, engine) && vq_string_to_uint(&tail, limit) && *engine != 0;
}

// ---- The parse rules of the typed keys ----

cfe_result signature_type_rule(const cfe_parse_req_t *, const char *value, char *error_text,
                               size_t error_size) {
    // Refuses only a null or empty text; one made of blanks passes and is stored as it stands.
    if (value && *value) return CFE_OK;
    vq_snprintf(error_text, error_size, "Invalid signature type \"%s\", can not be empty",
                cfg_shown_text(value));
    return CFE_SYNTAX_ERROR;
}

// One to eight hexadecimal digits after an optional "0x", blanks around.
cfe_result engine_mask_rule(const char *value, uint32_t *mask, char *error_text, size_t error_size) {
    vq_string text = slice_of(value);
    vq_string_trim(&text);
    // Only a lower-case x counts as part of the prefix. The length test keeps a single "0" as a
    // digit, and "0x1F" is read from its last two characters and gives 31.
    if (text.len > 1 && text.data[0] == '0' && text.data[1] == 'x') {
        text.data += 2;
        text.len -= 2;
    }
    if (vq_string_hex_to_uint(&text, mask)) return CFE_OK;
    vq_snprintf(error_text, error_size, "Invalid engine mask \"%s\", must be a hex value",
                text_or_null(value));
    return CFE_SYNTAX_ERROR;
}

// 0, or 512 and more.
cfe_result header_max_length_rule(const char *value, uint32_t *length, char *error_text, size_t error_size) {
    vq_string cursor = slice_of(value);
    // The scan moves the cursor past the digits, so anything left over is trailing text: "512x"
    // leaves "x" and is refused.
    if (!value || cfg_scan_uint(&cursor, length) != 0 || cursor.len != 0) {
        vq_snprintf(error_text, error_size, "Value \"%s\" must be an integer", text_or_null(value));
        return CFE_SYNTAX_ERROR;
    }
    // 0 passes and so does 512, while 511 does not. The number is already in *length at this
    // point, but the shared step returns on a refusal before it stores anything.
    if (*length >= 1 && *length < 512) {
        vq_snprintf(error_text, error_size,
                    "analysis header maximum length must be an integer greater or equal to %d, or 0", 512);
        return CFE_SYNTAX_ERROR;
    }
    return CFE_OK;
}

// Both ends of the interval are accepted: 100 passes and 101 does not. The comparison must come
// last, because the number is there only after a successful parse.
cfe_result score_ceiling_rule(const char *value, uint32_t *ceiling, char *error_text, size_t error_size) {
    if (value && cfg_parse_uint(value, strlen(value), ceiling) == 0 && *ceiling <= 100) return CFE_OK;
    vq_snprintf(error_text, error_size,
                "Invalid score value upper-bound \"%s\".  Must be an integer from interval [0,100]",
                text_or_null(value));
    return CFE_SYNTAX_ERROR;
}

}  // namespace

// Turns a list of numbers into a new array in the order given, without repeats: "7 2 7 4" gives 7,
// 2, 4 and a count of 3. The caller releases the array with free. The outputs are cleared first
// and filled only at the end, so after a refusal they are null and 0. The key serves only the
// error texts and may be null.
cfe_result cfg_parse_category_precedence(const char *key, const char *value, uint32_t **items, size_t *count,
                                         char *error_text, size_t error_size) {
    if (!items || !count) return CFE_FAILED;
    *items = nullptr;
    *count = 0;
    const char *name = text_or_null(key);
    vq_string all = slice_of(value);
    const char *p = all.data;
    const char *end = all.data + all.len;
    uint32_t *list = nullptr;
    size_t used = 0;
    size_t room = 0;
    vq_string word;
    // p is tested as well because the slice of a value may have no data pointer. Each call moves p
    // on past the word it returns.
    while (p && vq_next_word(p, end, &word, &p)) {
        uint32_t number = 0;
        if (!vq_string_to_uint(&word, &number)) {
            free(list);
            vq_snprintf(error_text, error_size, "%s contains unparsable integer value", name);
            return CFE_SYNTAX_ERROR;
        }
        if (!append_unique(&list, &used, &room, number)) {
            free(list);
            return CFE_UNKNOWN_ERROR;
        }
    }
    // With empty lists refused here, a success hands back a non-null array with at least one
    // number.
    if (used == 0) {
        vq_snprintf(error_text, error_size,
                    "%s list of unsigned integer values must be separated by spaces: \"%s\"", name,
                    text_or_null(value));
        return CFE_SYNTAX_ERROR;
    }
    *items = list;
    *count = used;
    return CFE_OK;
}

// Looks at none of its arguments, so a key bound to it takes any value, and its reset, copy and
// dump do nothing.
cfe_result cfe_accept_any(int, const cfe_param_t *, cfg_table_t *, cfe_parse_req_t *, char *, size_t) {
    return CFE_OK;
}

cfe_result cfg_favor_analysis_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                      cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::favor_analysis, cfg_bool_refusal::value_must_be, 2433, kind, row, table,
                        request, error_text, error_size);
}

cfe_result cfg_virus_overrides_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                       cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::virus_overrides_whitelist, cfg_bool_refusal::value_must_be, 2730, kind,
                        row, table, request, error_text, error_size);
}

cfe_result cfg_signature_type_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                      cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // The text for a failed copy is left out and is therefore null, so running out of memory is
    // answered by the code alone. CFE_RESET still leaves the field without a text, although the
    // rule refuses an empty value.
    static constexpr cfg_text_key_spec spec{.field = &cfg_table_t::mu_signature_type,
                                            .rule = signature_type_rule,
                                            .dump_code = 2489,
                                            .no_memory = CFE_UNKNOWN_ERROR};
    return cfg_text_key(spec, kind, row, table, request, error_text, error_size);
}

cfe_result cfg_fingerprint_warnings_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                            cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::log_fingerprint_warnings, cfg_bool_refusal::invalid_boolean, 2488, kind,
                        row, table, request, error_text, error_size);
}

// A parse cannot empty this list, because its builder wants at least one entry; that takes
// CFE_RESET.
cfe_result cfg_gateway_hosts_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return list_key(&cfg_table_t::gateway_received_hosts, parse_gateway_hosts, "received hosts", 2492, 2493,
                    kind, row, table, request, error_text, error_size);
}

cfe_result cfg_engines_mask_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                    cfe_parse_req_t *request, char *error_text, size_t error_size) {
    static constexpr cfg_mask_key_spec<uint64_t> spec{.field = &cfg_table_t::supported_engines_mask,
                                                      .rule = engine_mask_rule,
                                                      .reset = 0,
                                                      .dump_code = 2451};
    uint32_t mask = 0;
    cfe_result rc = cfg_mask_key(spec, kind, row, table, request, error_text, error_size, &mask);
    // The local mask is filled only by an accepted value, and only a parse goes on to the library.
    // Validation ends here, with the hexadecimal rule as its whole check.
    if (kind != CFE_PARSE || rc != CFE_OK) return rc;
    pinnix_instance *instance = engine_instance();
    const pinnix_setting *setting = pinnix_setting_find("engine_mask");
    // Without an instance or the setting, the mask in the table is the whole result and the parse
    // succeeds.
    if (!instance || !setting) return CFE_OK;
    // Only the generation about to be published reaches the library.
    bool accepted = is_live(request) ? pinnix_instance_set_setting(instance, setting, &mask)
                                     : pinnix_setting_validate(setting, &mask);
    if (!accepted) {
        vq_snprintf(error_text, error_size, "The analysis library refused engine mask 0x%08x",
                    static_cast<unsigned>(mask));
        return CFE_UNKNOWN_ERROR;
    }
    return CFE_OK;
}

cfe_result cfg_image_depth_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                   cfe_parse_req_t *request, char *error_text, size_t error_size) {
    pinnix_instance *instance = engine_instance();
    const pinnix_setting *setting = pinnix_setting_find("imsig_cost");
    // This key has no field in the table to fall back on. Without an instance or the setting there
    // is nothing to check against, so every value is accepted and nothing is kept.
    if (!instance || !setting) return CFE_OK;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            vq_string text = slice_of(value);
            // The library decides which levels exist; the four names in the message are fixed text
            // and have to be kept in step with it by hand.
            if (!pinnix_setting_validate(setting, &text)) {
                vq_snprintf(error_text, error_size,
                            "Invalid value for %s, must be one of \"none\", \"low\", \"medium\", or \"high\"",
                            text_or_null(value));
                return CFE_SYNTAX_ERROR;
            }
            // Validation and a parse for a table that is not live stop after the check. The
            // setting is shared by all generations, so writing it for such a table would change
            // the one in force.
            if (kind == CFE_PARSE && is_live(request) &&
                !pinnix_instance_set_setting(instance, setting, &text)) {
                vq_snprintf(error_text, error_size, "The analysis library could not take %s",
                            text_or_null(value));
                return CFE_UNKNOWN_ERROR;
            }
            return CFE_OK;
        }
        case CFE_DUMP: {
            if (!request || !row) return CFE_OK;
            vq_string current{};
            // Has to start as an empty string, because the value is appended to it. If the library
            // gives no value, the line is logged with nothing after the equals sign.
            char level[16] = "";
            if (pinnix_instance_get_setting(instance, setting, &current))
                vq_string_append_to_cstr(&current, level, sizeof level);
            log_message(request->level, request->facility, 2453, "(cfgid=%lu) Parameter: %s=%s",
                        cfg_key_cfgid(table), row->name, level);
            return CFE_OK;
        }
        default:
            // The setting lives in the library, for every generation.
            return CFE_OK;
    }
}

cfe_result cfg_engine_limits_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            // A null or empty value is accepted and leaves the limits as they are. Clearing them
            // takes CFE_RESET or explicit entries with a limit of 0.
            if (!value || !*value) return CFE_OK;
            const char *end = value + strlen(value);
            const char *p = value;
            vq_string entry;
            // Every entry is checked before any limit changes.
            while (next_limit_entry(p, end, &entry)) {
                uint32_t engine = 0;
                uint32_t limit = 0;
                if (!parse_limit_entry(entry, &engine, &limit)) {
                    vq_snprintf(error_text, error_size,
                                "Value \"%s\" must be of the form <engine>:<limit> <engine>:<limit>", value);
                    return CFE_SYNTAX_ERROR;
                }
            }
            if (kind == CFE_VALIDATE) return CFE_OK;
            // Back to the start for the second pass, which reads the same text and does the
            // writing.
            p = value;
            while (next_limit_entry(p, end, &entry)) {
                uint32_t engine = 0;
                uint32_t limit = 0;
                // The result is not tested because the first pass has already accepted every
                // entry. Engines that are not listed keep their earlier limit, and a later entry
                // for the same engine wins: "8:100 8:50" leaves 50.
                parse_limit_entry(entry, &engine, &limit);
                // An engine number of CFG_ENGINE_LIMITS or more passes the form check but has no
                // slot. This test drops it and keeps the write inside the array.
                if (engine < CFG_ENGINE_LIMITS) table->engine_signature_limits[engine] = limit;
            }
            return CFE_OK;
        }
        case CFE_RESET:
            // The size is taken from the member itself, here and in the copy below. That works
            // only while the member is an array; with a pointer it would cover just the pointer's
            // own size.
            memset(table->engine_signature_limits, 0, sizeof table->engine_signature_limits);
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest)
                memcpy(request->dest->engine_signature_limits, table->engine_signature_limits,
                       sizeof table->engine_signature_limits);
            return CFE_OK;
        case CFE_DUMP:
            if (!request || !row) return CFE_OK;
            log_message(request->level, request->facility, 2895,
                        "(cfgid=%lu) Parameter: %s (limits listed below)", cfg_key_cfgid(table), row->name);
            for (size_t engine = 0; engine < CFG_ENGINE_LIMITS; ++engine) {
                uint32_t limit = table->engine_signature_limits[engine];
                // 0 counts as no limit set and is not listed, so an entry such as "8:0" is
                // accepted but does not appear in the dump.
                if (limit)
                    log_message(request->level, request->facility, 2894, "(cfgid=%lu)\tengine %llu --> %lu",
                                cfg_key_cfgid(table), static_cast<unsigned long long>(engine),
                                static_cast<unsigned long>(limit));
            }
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_category_precedence_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                           cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // Values committed before the engine starts (the built-in default at bootstrap among them)
    // are accepted and not applied; the start installs the one in force.
    if (!engine_started()) return CFE_OK;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            uint32_t *items = nullptr;
            size_t count = 0;
            cfe_result rc = cfg_parse_category_precedence(row ? row->name : nullptr, value_of(request),
                                                          &items, &count, error_text, error_size);
            if (rc != CFE_OK) return rc;
            // Other requests stop at the check, because the order is shared and not part of the
            // table being filled.
            if (kind == CFE_PARSE && is_live(request)) {
                auto set = cfg_key_hooks_installed().set_category_precedence;
                // A missing hook is an error here and not a silent success, since the order would
                // otherwise be lost. The array is freed right after the call, so the hook must
                // copy what it wants to keep.
                if (!set || !set(items, count)) {
                    vq_snprintf(error_text, error_size, "Could not install the category precedence");
                    rc = CFE_UNKNOWN_ERROR;
                }
            }
            free(items);
            return rc;
        }
        case CFE_DUMP: {
            if (!request || !row) return CFE_OK;
            log_message(request->level, request->facility, 2447,
                        "(cfgid=%lu) Parameter: %s (categories listed below)", cfg_key_cfgid(table),
                        row->name);
            auto get = cfg_key_hooks_installed().get_category_precedence;
            uint32_t *items = nullptr;
            size_t count = 0;
            // Without an order to show, the dump ends after its heading and still counts as done.
            if (!get || !get(&items, &count)) return CFE_OK;
            for (size_t i = 0; i < count; ++i)
                log_message(request->level, request->facility, 2448, "(cfgid=%lu)\tcategory %llu --> %u",
                            cfg_key_cfgid(table), static_cast<unsigned long long>(i), items[i]);
            free(items);
            return CFE_OK;
        }
        default:
            // The order lives in the hot-set, not in the generation.
            return CFE_OK;
    }
}

cfe_result cfg_rescan_relish_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // Both rescan keys log their entries under code 2455, as the context attributes do, so only
    // the heading logged before them tells which key the entries belong to.
    return list_key(&cfg_table_t::rescan_relish_parsers, parse_rescan_names, "relish parsers", 2454, 2455,
                    kind, row, table, request, error_text, error_size);
}

cfe_result cfg_rescan_chipotle_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                       cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return list_key(&cfg_table_t::rescan_chipotle_rules, parse_rescan_names, "chipotle rules", 2896, 2455,
                    kind, row, table, request, error_text, error_size);
}

cfe_result cfg_show_relish_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                   cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::show_relish_names, cfg_bool_refusal::value_must_be, 2713, kind, row,
                        table, request, error_text, error_size);
}

cfe_result cfg_header_max_length_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                         cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // The reset value 0 is one the rule accepts, so the lengths 1 to 511 do not reach the field by
    // a parse or a reset.
    static constexpr cfg_uint_key_spec<uint32_t> spec{.field = &cfg_table_t::analysis_header_max_length,
                                                      .rule = header_max_length_rule,
                                                      .reset = 0,
                                                      .dump_code = 2846};
    return cfg_uint_key(spec, kind, row, table, request, error_text, error_size);
}

cfe_result cfg_show_chipotle_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::show_chipotle_names, cfg_bool_refusal::value_must_be, 2877, kind, row,
                        table, request, error_text, error_size);
}

cfe_result cfg_context_attributes_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                          cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            // The set is made before the value is read, so a blank value stores an empty set,
            // whereas CFE_RESET stores null. The dump lists nothing for either.
            pinnix_context_set *set = pinnix_context_set_new();
            if (!set) return CFE_UNKNOWN_ERROR;
            vq_string all = slice_of(value_of(request));
            const char *p = all.data;
            const char *end = all.data + all.len;
            vq_string word;
            while (p && vq_next_word(p, end, &word, &p)) {
                if (!pinnix_context_name_is_valid(&word)) {
                    pinnix_context_set_free(set);
                    // The precision of "%.*s" must be an int. The cap at 200 keeps the cast in
                    // range for a word of any length and the message short.
                    int shown_len = word.len > 200 ? 200 : static_cast<int>(word.len);
                    vq_snprintf(error_text, error_size, "Invalid context attribute \"%.*s\"", shown_len,
                                word.data);
                    return CFE_SYNTAX_ERROR;
                }
                if (!pinnix_context_set_add(set, &word)) {
                    pinnix_context_set_free(set);
                    return CFE_UNKNOWN_ERROR;
                }
            }
            if (kind == CFE_PARSE) {
                // The old set is freed only now, when every name has been checked and added, so a
                // refused value leaves the table as it was.
                pinnix_context_set_free(table->context_attributes);
                table->context_attributes = set;
            } else {
                pinnix_context_set_free(set);
            }
            return CFE_OK;
        }
        case CFE_RESET:
            pinnix_context_set_free(table->context_attributes);
            table->context_attributes = nullptr;
            return CFE_OK;
        case CFE_COPY: {
            if (!request || !request->dest) return CFE_OK;
            pinnix_context_set_free(request->dest->context_attributes);
            // Cleared before the early return below, which would otherwise leave the destination
            // pointing at the set just freed.
            request->dest->context_attributes = nullptr;
            if (!table->context_attributes) return CFE_OK;
            request->dest->context_attributes = pinnix_context_set_copy(table->context_attributes);
            return request->dest->context_attributes ? CFE_OK : CFE_UNKNOWN_ERROR;
        }
        case CFE_DUMP: {
            if (!request || !row) return CFE_OK;
            log_message(request->level, request->facility, 2897,
                        "(cfgid=%lu) Parameter: %s (context attributes listed below)", cfg_key_cfgid(table),
                        row->name);
            const pinnix_context_set *set = table->context_attributes;
            // Each name is printed with its length, as it is a slice and need not end in a null
            // byte. The test of set covers a table whose attributes were reset.
            for (uint64_t i = 0; set && i < set->count; ++i)
                log_message(request->level, request->facility, 2455, "(cfgid=%lu)\t%.*s",
                            cfg_key_cfgid(table), static_cast<int>(set->items[i].len), set->items[i].data);
            return CFE_OK;
        }
        default:
            return CFE_OK;
    }
}

cfe_result cfg_include_metadata_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                        cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::include_metadata, cfg_bool_refusal::value_must_be, 2906, kind, row,
                        table, request, error_text, error_size);
}

cfe_result cfg_score_ceiling_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // The reset value is 100 and not 0: a reset restores the highest ceiling the rule accepts,
    // where 0 would be the lowest.
    static constexpr cfg_uint_key_spec<uint32_t> spec{
        .field = &cfg_table_t::score_ceiling, .rule = score_ceiling_rule, .reset = 100, .dump_code = 2914};
    return cfg_uint_key(spec, kind, row, table, request, error_text, error_size);
}

cfe_result cfg_call_cvtd_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                 cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::call_cvtd, cfg_bool_refusal::value_must_be, 2915, kind, row, table,
                        request, error_text, error_size);
}

cfe_result cfg_experimental_mode_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                         cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // The shared step returns before it looks at the kind if there is no instance or no such
    // setting. In that case the table field is not written either, not even by CFE_RESET or
    // CFE_COPY, and the answer is CFE_OK for any value.
    return cfg_bool_setting_key(engine_instance(), "experimental_mode", &cfg_table_t::experimental_mode,
                                cfg_bool_refusal::invalid_boolean, 0, kind, row, table, request, error_text,
                                error_size);
}
