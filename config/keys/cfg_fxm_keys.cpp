/*
 * Answers parse, validate, reset, copy and dump requests for the outbreak-filter keys and keeps
 * accepted values in the configuration table. The boolean and numeric keys hand the request to the
 * shared key steps, which branch on its kind; the stall text and the engine list branch on it
 * themselves. The stall text is stored as written and only checked here: cfg_fx_stall_walk reads
 * its pairs, so a caller that needs the numbers walks the text again with a callback. A parse
 * writes the table only after the whole value has been accepted, so a refusal leaves the earlier
 * value in place.
 */
#include "config/keys/cfg_fxm_keys.h"

#include <cstdlib>
#include <cstring>

#include "config/cfe_engine.h"
#include "config/cfg_parse.h"
#include "config/keys/cfg_key_steps.h"
#include "foundation/vq_kvtok.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"

namespace {

// Returns the failure code itself, so that a handler can refuse in a single return statement. A
// null or zero-sized buffer loses only the text, not the answer.
cfe_result invalid_argument(const char *name, char *error_text, size_t error_size) {
    if (error_text && error_size) vq_snprintf(error_text, error_size, "invalid argument to %s()", name);
    return CFE_FAILED;
}

// The parse rule behind the numeric keys. The null test has to come before strlen; a null value is
// then refused with the same code and text as a malformed one.
cfe_result uint_rule(const char *value, uint32_t *out, char *error_text, size_t error_size) {
    if (value && cfg_parse_uint(value, strlen(value), out) == 0) return CFE_OK;
    if (error_text && error_size)
        vq_snprintf(error_text, error_size, "malformed unsigned integer value \"%s\"", cfg_shown_text(value));
    return CFE_SYNTAX_ERROR;
}

// A u32 field of the table: any unsigned decimal, dumped with "%d".
cfe_result uint_key(const char *name, uint32_t cfg_table_t::*field, int dump_code, int kind,
                    const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request, char *error_text,
                    size_t error_size) {
    // The shared step answers a null table without a text and reads a null request as a null
    // value. This earlier test is what gives both cases the message with the handler's name.
    if (!table || !request) return invalid_argument(name, error_text, error_size);
    // The third member is the reset value, so CFE_RESET puts the field back to 0. The spec can
    // live on the stack because cfg_uint_key uses it only until it returns.
    const cfg_uint_key_spec<uint32_t> spec{field, uint_rule, 0, dump_code};
    return cfg_uint_key(spec, kind, row, table, request, error_text, error_size);
}

// Takes 8, 9, 10, 14 and 17 to 22. One engine outside this set, such as 11 or 16, makes the walk
// refuse the text instead of skipping the pair.
bool stall_engine_allowed(uint32_t engine) {
    return engine == 8 || engine == 9 || engine == 10 || engine == 14 || (engine >= 17 && engine <= 22);
}

// Goes to the tokenizer together with the copied text, so that the tokenizer can release the copy
// once it owns it.
void free_text(void *text) {
    std::free(text);
}

}  // namespace

// Hands each pair to fn as soon as it has been read, so a fault further on does not take back
// earlier calls. "8:30 9:60" calls fn(8, 30) and fn(9, 60) and returns none; "8:30 11:5" calls fn
// once and then returns bad_engine. A caller that must act on all or nothing has to walk once with
// a null fn first.
cfg_fx_stall_error cfg_fx_stall_walk(const char *text, cfg_fx_stall_pair_fn fn, void *user) {
    vq_kvtok tok;
    char *copy = text ? vq_strdup(text) : nullptr;
    // A missing copy, from a null text or a failed duplication, is caught before the tokenizer is
    // initialised. The free below is then given null, which does nothing.
    if (!copy || vq_kvtok_init(&tok, ':', ' ', '\n') != 0) {
        std::free(copy);
        return cfg_fx_stall_error::setup;
    }
    // The copy changes owner only if this succeeds. On failure it is still held here and needs its
    // own free beside that of the tokenizer.
    if (vq_kvtok_set_text(&tok, copy, free_text) != 0) {
        std::free(copy);
        vq_kvtok_free(&tok);
        return cfg_fx_stall_error::setup;
    }
    cfg_fx_stall_error result = cfg_fx_stall_error::none;
    // Moves the tokenizer onto the first line, and is called just once. Text after the first line
    // break is therefore neither read nor checked, although the handler stores it.
    if (vq_kvtok_next_line(&tok, nullptr) != 0) {
        result = cfg_fx_stall_error::no_line;
    } else {
        char *name = nullptr, *value = nullptr;
        while (vq_kvtok_next_pair(&tok, &name, &value) == 0) {
            uint32_t engine = 0, seconds = 0;
            // Both numbers are parsed before the engine is looked up, so "11:x" is reported as
            // bad_number and not as bad_engine.
            if (cfg_parse_uint(name, strlen(name), &engine) != 0 ||
                cfg_parse_uint(value, strlen(value), &seconds) != 0) {
                result = cfg_fx_stall_error::bad_number;
                break;
            }
            if (!stall_engine_allowed(engine)) {
                result = cfg_fx_stall_error::bad_engine;
                break;
            }
            if (fn) fn(engine, seconds, user);
        }
    }
    // Also releases the copied text. The faults in the loop leave by break rather than return so
    // that they pass through here.
    vq_kvtok_free(&tok);
    return result;
}

// The setup fault covers several causes that the log line does not tell apart: a null text, no
// memory for the copy, and a tokenizer that could not be initialised or given the text.
void cfg_fx_stall_log(cfg_fx_stall_error error) {
    switch (error) {
        case cfg_fx_stall_error::setup:
            log_message(HOST_LOG_ERR, "FXM", 2553, "failed kv parser setup in parse stall config");
            break;
        case cfg_fx_stall_error::no_line:
            log_message(HOST_LOG_ERR, "FXM", 2554, "failed kv parser next line in stall config");
            break;
        case cfg_fx_stall_error::bad_number:
            log_message(HOST_LOG_ERR, "FXM", 2647, "parsing values failed in stall config");
            break;
        case cfg_fx_stall_error::bad_engine:
            log_message(HOST_LOG_ERR, "FXM", 2649, "invalid signature engine in stall config");
            break;
        case cfg_fx_stall_error::none:
            break;
    }
}

cfe_result cfg_enable_flurrix_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                      cfe_parse_req_t *request, char *error_text, size_t error_size) {
    int parsed = 0;
    cfe_result rc = cfg_bool_key(&cfg_table_t::enable_flurrix, cfg_bool_refusal::value_must_be, 2883, kind,
                                 row, table, request, error_text, error_size, &parsed);
    // A successful parse implies a table, because the shared step answers CFE_FAILED without one;
    // the tests before the last must therefore stay in front of it. The last one reads the other
    // key as the table holds it at this moment. The warning does not change the result.
    if (kind == CFE_PARSE && rc == CFE_OK && parsed && table->live_signature_checking)
        log_message(HOST_LOG_WARNING, "SIGCHECK", 2790, "Live signature checking will override flurrix");
    return rc;
}

cfe_result cfg_fx_fp_mitigation_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                        cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::enable_fx_fp_mitigation, cfg_bool_refusal::value_must_be, 2858, kind,
                        row, table, request, error_text, error_size);
}

// The handler's name is also the text of the invalid-argument message, through #fn, so renaming a
// handler changes what it reports.
#define FXM_UINT_HANDLER(fn, field, code)                                                                   \
    cfe_result fn(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,           \
                  char *error_text, size_t error_size) {                                                    \
        return uint_key(#fn, &cfg_table_t::field, code, kind, row, table, request, error_text, error_size); \
    }

FXM_UINT_HANDLER(VQ_Tarv_CFE_ParseCB_FX_max_msg_num, fx_max_msg_num, 2609)
FXM_UINT_HANDLER(VQ_Tarv_CFE_ParseCB_FX_msg_reap_frq, fx_msg_reap_frequency, 2610)
FXM_UINT_HANDLER(VQ_Tarv_CFE_ParseCB_FX_msg_age_lim, fx_msg_age_limit, 2611)
FXM_UINT_HANDLER(VQ_Tarv_CFE_ParseCB_FX_input_q_lim, fx_input_queue_limit, 2612)
FXM_UINT_HANDLER(VQ_Tarv_CFE_ParseCB_FX_skip_age_lim, fx_skiplist_age_limit, 2613)
FXM_UINT_HANDLER(VQ_Tarv_CFE_ParseCB_FX_skip_msg_lim, fx_skiplist_msg_limit, 2614)
FXM_UINT_HANDLER(VQ_Tarv_CFE_ParseCB_FX_stall_time_lim, fx_stall_time_limit, 2615)

#undef FXM_UINT_HANDLER

cfe_result VQ_Tarv_CFE_ParseCB_FX_stall_cfg_str(int kind, const cfe_param_t *row, cfg_table_t *table,
                                                cfe_parse_req_t *request, char *error_text,
                                                size_t error_size) {
    // The code below reads the request and the table without further tests, so this must stay
    // first.
    if (!table || !request) return invalid_argument(__func__, error_text, error_size);
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = request->value;
            // Null and empty skip the check. The walk would report a null text as a setup fault,
            // while the key accepts it.
            if (value && *value) {
                cfg_fx_stall_error error = cfg_fx_stall_walk(value, nullptr, nullptr);
                if (error != cfg_fx_stall_error::none) {
                    cfg_fx_stall_log(error);
                    if (error_text && error_size)
                        vq_snprintf(error_text, error_size, "malformed stall cfg string \"%s\"",
                                    value ? value : "<null>");
                    return CFE_SYNTAX_ERROR;
                }
            }
            if (kind == CFE_PARSE) {
                // The copy is made before the field is touched, so running out of memory keeps the
                // earlier text. A null value is stored as null and is not mistaken for a failed
                // copy.
                char *copy = value ? vq_strdup(value) : nullptr;
                if (value && !copy) return CFE_FAILED;
                cfg_take_str(&table->fx_stall_config, copy);
            }
            return CFE_OK;
        }
        case CFE_RESET:
            cfg_free_str(&table->fx_stall_config);
            return CFE_OK;
        case CFE_COPY:
            if (request->dest) cfg_set_str(&request->dest->fx_stall_config, table->fx_stall_config);
            return CFE_OK;
        case CFE_DUMP:
            if (row)
                log_message(request->level, request->facility, 2616, "(cfgid=%lu) Parameter: %s=%s",
                            cfg_key_cfgid(table), row->name, cfg_shown_text(table->fx_stall_config));
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

// Builds the mask from nothing for each value, so a new list replaces the earlier one and does not
// add to it. "8 9 14" sets bits 0x100, 0x200 and 0x4000 and stores 0x4300.
cfe_result VQ_Tarv_CFE_ParseCB_FX_engine_mask(int kind, const cfe_param_t *row, cfg_table_t *table,
                                              cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table || !request) return invalid_argument(__func__, error_text, error_size);
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = request->value;
            uint32_t *numbers = nullptr;
            size_t count = 0;
            // An empty list is refused, unlike an empty stall text. The array is freed here too,
            // since a list without entries arrives through this branch.
            if (!value || cfg_parse_uint_list(value, strlen(value), &numbers, &count) != 0 || count == 0) {
                std::free(numbers);
                if (error_text && error_size)
                    vq_snprintf(error_text, error_size,
                                "%s list of unsigned integer values must be separated by spaces: \"%s\"",
                                row ? row->name : "fx engine list", cfg_shown_text(value));
                return CFE_SYNTAX_ERROR;
            }
            uint64_t mask = 0;
            // Engines of 32 and above never reach the mask, so no number wraps onto a listed one.
            for (size_t i = 0; i < count; ++i)
                if (numbers[i] < 32) mask |= uint64_t{1} << numbers[i];
            std::free(numbers);
            if (kind == CFE_PARSE) table->fx_engine_mask = mask;
            return CFE_OK;
        }
        case CFE_RESET:
            table->fx_engine_mask = 0;
            return CFE_OK;
        case CFE_COPY:
            if (request->dest) request->dest->fx_engine_mask = table->fx_engine_mask;
            return CFE_OK;
        case CFE_DUMP:
            // Shows the row's current_value and not the mask, so the line is not worked out from
            // the bits in the table.
            if (row)
                log_message(request->level, request->facility, 2872, "(cfgid=%lu) Parameter: %s=%s",
                            cfg_key_cfgid(table), row->name, cfg_shown_text(row->current_value));
            return CFE_OK;
        default:
            return CFE_OK;
    }
}
