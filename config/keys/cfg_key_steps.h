#pragma once
// Steps the key handlers of config/keys/ share: the generation number their dumps print, the
// normalised value a parse leaves, and the whole of a boolean, integer, mask or text key, so
// that each handler keeps only its own parse rule.
// - cfg_bool_key follows cfe_handler_fn for a 0/1 field of the table: CFE_PARSE and
//   CFE_VALIDATE take the words of cfg_parse_bool and refuse anything else with CFE_SYNTAX_ERROR
//   and the chosen refusal text (%s the value, cfg_shown_text); a parse stores 1 or 0 and leaves
//   "yes" or "no" as the normalised value; CFE_RESET clears the field, CFE_COPY copies it into
//   the request's destination, CFE_DUMP logs "(cfgid=N) Parameter: NAME=true|false" with the
//   dump code. CFE_FAILED for a null table. *parsed, when given, receives the value of a
//   successful parse or validation (before the table is written).
// - cfg_bool_setting_key is a boolean key that is also the analysis library's one-byte setting
//   of that name: without an instance or without that setting it does nothing (0 for every
//   kind); otherwise a live parse also sets the setting to 1 or 0, ignoring the library's
//   answer, since only the generation being published reaches the library's shared state.
// - cfg_uint_key, cfg_mask_key and cfg_text_key follow cfe_handler_fn for one field through a
//   spec naming the field, the key's own rule and the dump code. CFE_PARSE and CFE_VALIDATE run
//   the rule, which reads the value (possibly null) or answers its refusal code with the error
//   text; CFE_PARSE then stores the value (a text as a heap copy). CFE_RESET puts the key spec's reset
//   value back (a text: none), CFE_COPY copies the field into the request's destination, CFE_DUMP
//   logs "(cfgid=N) Parameter: NAME=VALUE" (an integer in decimal, a mask as 0x and eight hex
//   digits, a text with ",cursrc=SOURCE" after the generation and cfg_shown_text). CFE_FAILED for
//   a null table. *parsed, when given, receives the value of a successful parse or validation.
// - Nothing here keeps state; the handlers run inside commits, under the engine lock.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "config/cfe_engine.h"
#include "config/cfe_params.h"
#include "config/cfg_parse.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"

inline unsigned long cfg_key_cfgid(const cfg_table_t *table) {
    return static_cast<unsigned long>(table ? table->cfgid : 0);
}

// Replaces the request's normalised value by a copy of text; nothing for a null request.
inline void cfg_key_set_normalised(cfe_parse_req_t *request, const char *text) {
    if (!request) return;
    std::free(request->normalised);
    request->normalised = vq_strdup(text);
}

// The refusal texts of the boolean keys.
enum class cfg_bool_refusal { invalid_bool, invalid_boolean, invalid_boolean_short, boolean_value, value_must_be };

inline void cfg_bool_refusal_text(cfg_bool_refusal which, const char *value, char *error_text,
                                  size_t error_size) {
    if (!error_text || !error_size) return;
    const char *shown = cfg_shown_text(value);
    switch (which) {
        case cfg_bool_refusal::invalid_bool:
            vq_snprintf(error_text, error_size, "Invalid bool value \"%s\" must be y/n/yes/no/true/false/1/0",
                        shown);
            break;
        case cfg_bool_refusal::invalid_boolean:
            vq_snprintf(error_text, error_size,
                        "Invalid boolean value \"%s\" must be yes/no/y/n/true/false/1/0", shown);
            break;
        case cfg_bool_refusal::invalid_boolean_short:
            vq_snprintf(error_text, error_size,
                        "Invalid boolean value \"%s\" must be y/n/yes/no/true/false/1/0", shown);
            break;
        case cfg_bool_refusal::boolean_value:
            vq_snprintf(error_text, error_size, "Boolean value \"%s\" must be y/n/yes/no/true/false/1/0",
                        shown);
            break;
        case cfg_bool_refusal::value_must_be:
            vq_snprintf(error_text, error_size, "Value \"%s\" must be yes/no/y/n/true/false/1/0", shown);
            break;
    }
}

template <typename T>
cfe_result cfg_bool_key(T cfg_table_t::*field, cfg_bool_refusal refusal, int dump_code, int kind,
                        const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                        char *error_text, size_t error_size, int *parsed = nullptr) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = request ? request->value : nullptr;
            int v = 0;
            if (cfg_parse_bool(value, &v, table->*field ? 1 : 0) != 0) {
                cfg_bool_refusal_text(refusal, value, error_text, error_size);
                return CFE_SYNTAX_ERROR;
            }
            if (parsed) *parsed = v;
            if (kind == CFE_PARSE) {
                table->*field = v ? 1 : 0;
                cfg_key_set_normalised(request, v ? "yes" : "no");
            }
            return CFE_OK;
        }
        case CFE_RESET:
            table->*field = 0;
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) request->dest->*field = table->*field;
            return CFE_OK;
        case CFE_DUMP:
            if (request && row)
                log_message(request->level, request->facility, dump_code, "(cfgid=%lu) Parameter: %s=%s",
                            cfg_key_cfgid(table), row->name, table->*field ? "true" : "false");
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

template <typename T>
cfe_result cfg_bool_setting_key(pinnix_instance *instance, const char *setting_name, T cfg_table_t::*field,
                                cfg_bool_refusal refusal, int dump_code, int kind, const cfe_param_t *row,
                                cfg_table_t *table, cfe_parse_req_t *request, char *error_text,
                                size_t error_size) {
    const pinnix_setting *setting = pinnix_setting_find(setting_name);
    if (!instance || !setting) return CFE_OK;
    int parsed = 0;
    cfe_result rc =
        cfg_bool_key(field, refusal, dump_code, kind, row, table, request, error_text, error_size, &parsed);
    if (kind == CFE_PARSE && rc == CFE_OK && request && request->live) {
        uint8_t byte = parsed ? 1 : 0;
        (void)pinnix_instance_set_setting(instance, setting, &byte);
    }
    return rc;
}

// ---- Integer, mask and text keys ----

// A key's own rule for a number: CFE_OK with *out, else the refusal code with its error text.
using cfg_number_rule = cfe_result (*)(const char *value, uint32_t *out, char *error_text, size_t error_size);

template <typename T>
struct cfg_number_key_spec {
    T cfg_table_t::*field;
    cfg_number_rule rule;
    T reset;
    int dump_code;
};
template <typename T>
using cfg_uint_key_spec = cfg_number_key_spec<T>;
template <typename T>
using cfg_mask_key_spec = cfg_number_key_spec<T>;

namespace cfg_key_detail {

template <typename T, typename Dump>
cfe_result number_key(const cfg_number_key_spec<T> &spec, Dump dump, int kind, const cfe_param_t *row,
                      cfg_table_t *table, cfe_parse_req_t *request, char *error_text, size_t error_size,
                      uint32_t *parsed) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            uint32_t v = 0;
            cfe_result rc = spec.rule(request ? request->value : nullptr, &v, error_text, error_size);
            if (rc != CFE_OK) return rc;
            if (parsed) *parsed = v;
            if (kind == CFE_PARSE) table->*spec.field = static_cast<T>(v);
            return CFE_OK;
        }
        case CFE_RESET:
            table->*spec.field = spec.reset;
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) request->dest->*spec.field = table->*spec.field;
            return CFE_OK;
        case CFE_DUMP:
            if (request && row) dump(request, row, table);
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

}  // namespace cfg_key_detail

template <typename T>
cfe_result cfg_uint_key(const cfg_uint_key_spec<T> &spec, int kind, const cfe_param_t *row,
                        cfg_table_t *table, cfe_parse_req_t *request, char *error_text, size_t error_size,
                        uint32_t *parsed = nullptr) {
    auto dump = [&spec](const cfe_parse_req_t *r, const cfe_param_t *w, const cfg_table_t *t) {
        log_message(r->level, r->facility, spec.dump_code, "(cfgid=%lu) Parameter: %s=%d", cfg_key_cfgid(t),
                    w->name, static_cast<int>(t->*spec.field));
    };
    return cfg_key_detail::number_key(spec, dump, kind, row, table, request, error_text, error_size, parsed);
}

template <typename T>
cfe_result cfg_mask_key(const cfg_mask_key_spec<T> &spec, int kind, const cfe_param_t *row,
                        cfg_table_t *table, cfe_parse_req_t *request, char *error_text, size_t error_size,
                        uint32_t *parsed = nullptr) {
    auto dump = [&spec](const cfe_parse_req_t *r, const cfe_param_t *w, const cfg_table_t *t) {
        log_message(r->level, r->facility, spec.dump_code, "(cfgid=%lu) Parameter: %s=0x%08llx",
                    cfg_key_cfgid(t), w->name, static_cast<unsigned long long>(t->*spec.field));
    };
    return cfg_key_detail::number_key(spec, dump, kind, row, table, request, error_text, error_size, parsed);
}

// A key's own rule for a text: CFE_OK to take the value, else the refusal code with its error
// text. The request is there for rules that depend on the value's source.
using cfg_text_rule = cfe_result (*)(const cfe_parse_req_t *request, const char *value, char *error_text,
                                     size_t error_size);

struct cfg_text_key_spec {
    char *cfg_table_t::*field;
    cfg_text_rule rule;
    int dump_code;
    cfe_result no_memory;        // answered when a copy cannot be made
    const char *no_memory_text;  // its error text, or null for none
};

inline cfe_result cfg_text_key(const cfg_text_key_spec &spec, int kind, const cfe_param_t *row,
                               cfg_table_t *table, cfe_parse_req_t *request, char *error_text,
                               size_t error_size) {
    if (!table) return CFE_FAILED;
    auto no_memory = [&] {
        if (spec.no_memory_text && error_text && error_size)
            vq_strlcpy(error_text, error_size, spec.no_memory_text);
        return spec.no_memory;
    };
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = request ? request->value : nullptr;
            cfe_result rc = spec.rule(request, value, error_text, error_size);
            if (rc != CFE_OK || kind == CFE_VALIDATE) return rc;
            char *copy = value ? vq_strdup(value) : nullptr;
            if (value && !copy) return no_memory();
            cfg_take_str(&(table->*spec.field), copy);
            return CFE_OK;
        }
        case CFE_RESET:
            cfg_free_str(&(table->*spec.field));
            return CFE_OK;
        case CFE_COPY:
            if (!request || !request->dest) return CFE_OK;
            cfg_set_str(&(request->dest->*spec.field), table->*spec.field);
            return table->*spec.field && !(request->dest->*spec.field) ? no_memory() : CFE_OK;
        case CFE_DUMP:
            if (request && row)
                log_message(request->level, request->facility, spec.dump_code,
                            "(cfgid=%lu,cursrc=%s) Parameter: %s=%s", cfg_key_cfgid(table),
                            cfg_source_name(row->current_source), row->name,
                            cfg_shown_text(table->*spec.field));
            return CFE_OK;
        default:
            return CFE_OK;
    }
}
