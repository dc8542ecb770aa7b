#pragma once
// Steps the key handlers of config/keys/ share: the generation number their dumps print, the
// normalised value a parse leaves, and the whole of a boolean key.
// - cfg_bool_key follows cfe_handler_fn for a 0/1 field of the table: CFE_PARSE and
//   CFE_VALIDATE take the words of cfg_parse_bool and refuse anything else with 8 and the
//   chosen refusal text (%s the value, cfg_shown_text); a parse stores 1 or 0 and leaves "yes"
//   or "no" as the normalised value; CFE_RESET clears the field, CFE_COPY copies it into the
//   request's destination, CFE_DUMP logs "(cfgid=N) Parameter: NAME=true|false" with the dump
//   code. 11 for a null table. *parsed, when given, receives the value of a successful parse or
//   validation (before the table is written).
// - cfg_bool_setting_key is a boolean key that is also the analysis library's one-byte setting
//   of that name: without an instance or without that setting it does nothing (0 for every
//   kind); otherwise a live parse also sets the setting to 1 or 0, ignoring the library's
//   answer, since only the generation being published reaches the library's shared state.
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
int cfg_bool_key(T cfg_table_t::*field, cfg_bool_refusal refusal, int dump_code, int kind,
                 const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request, char *error_text,
                 size_t error_size, int *parsed = nullptr) {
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
int cfg_bool_setting_key(pinnix_instance *instance, const char *setting_name, T cfg_table_t::*field,
                         cfg_bool_refusal refusal, int dump_code, int kind, const cfe_param_t *row,
                         cfg_table_t *table, cfe_parse_req_t *request, char *error_text, size_t error_size) {
    const pinnix_setting *setting = pinnix_setting_find(setting_name);
    if (!instance || !setting) return CFE_OK;
    int parsed = 0;
    int rc =
        cfg_bool_key(field, refusal, dump_code, kind, row, table, request, error_text, error_size, &parsed);
    if (kind == CFE_PARSE && rc == CFE_OK && request && request->live) {
        uint8_t byte = parsed ? 1 : 0;
        (void)pinnix_instance_set_setting(instance, setting, &byte);
    }
    return rc;
}
