/*
 * Serves one group of configuration keys, where each handler receives an operation kind and
 * applies it to its own field or fields of the table. Most handlers only bind a field, its limits,
 * an error text and a log code, then pass the call to a shared step: uint_key, url_key or
 * cfg_bool_key. The list keys and the float key switch on the kind themselves, with the same
 * branches. In the steps and switches written out here, a value is first parsed into locals, and
 * the table changes only for CFE_PARSE and only once the whole text is accepted. CFE_VALIDATE runs
 * the same checks, so both kinds refuse the same texts.
 */
#include "config/keys/cfg_stats_keys.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/cfe_engine.h"
#include "config/cfg_parse.h"
#include "config/keys/cfg_key_steps.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_string.h"
#include "host/host_log.h"

namespace {

// Turns a missing request into a null value, so the callers test one pointer instead of two. The
// number and text keys then refuse the null, while parse_exclusions and parse_sizes read it as an
// empty list.
const char *value_of(const cfe_parse_req_t *request) {
    return request ? request->value : nullptr;
}

// The cast keeps the table index from going negative: where char is signed, the byte 0xE9 would
// otherwise index at -23.
bool is_blank(char c) {
    return (vq_ctype[static_cast<unsigned char>(c)] & VQ_CTYPE_SPACE) != 0;
}

// A u32 field that takes a decimal number from min to max. refuse writes the error text for a
// value; dump logs the field.
template <typename Refuse, typename Dump>
cfe_result uint_key(uint32_t cfg_table_t::*field, uint32_t min, uint32_t max, Refuse refuse, Dump dump, int kind,
             const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request, char *error_text,
             size_t error_size) {
    // Tested before the kind is looked at, so a null table fails for every kind, even those that
    // would do nothing. The branches below rely on it and use table unchecked.
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            uint32_t n = 0;
            // The order of the tests matters: strlen needs a non-null value, and n means something
            // only after cfg_parse_uint has returned 0. With limits 1 and 65535, "0" parses and is
            // stopped by min, "65536" is stopped by max, and "65535" is accepted.
            if (!value || cfg_parse_uint(value, std::strlen(value), &n) != 0 || n < min || n > max) {
                // The buffer is checked here, so a refuse function may write to it straight away.
                // It must still cope with a null value, because a null is one of the reasons for
                // getting here.
                if (error_text && error_size) refuse(value, error_text, error_size);
                return CFE_SYNTAX_ERROR;
            }
            if (kind == CFE_PARSE) table->*field = n;
            return CFE_OK;
        }
        case CFE_RESET:
            // Reset does not go through the range check, so a key whose min is 1 holds 0
            // afterwards, a number that parsing would refuse. CFE_COPY passes that 0 on as it is.
            table->*field = 0;
            return CFE_OK;
        case CFE_COPY:
            // Without a destination there is nothing to do, and the answer is still CFE_OK.
            if (request && request->dest) request->dest->*field = table->*field;
            return CFE_OK;
        case CFE_DUMP:
            if (request && row) dump(row, table, request, table->*field);
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

// An owned text that must be neither null nor empty.
cfe_result url_key(char *cfg_table_t::*field, int dump_code, int kind, const cfe_param_t *row, cfg_table_t *table,
            cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // The table owns the text through this field: parse and reset free the old one with std::free,
    // so whatever is stored here must come from a matching allocator.
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            if (!value || !*value) {
                if (error_text && error_size)
                    vq_snprintf(error_text, error_size, "Invalid url value \"%s\"", cfg_shown_text(value));
                return CFE_SYNTAX_ERROR;
            }
            if (kind == CFE_PARSE) {
                // The copy is made before the old text is freed. If memory runs out the field
                // keeps its former text, and a value that points into that former text can still
                // be read while it is copied.
                char *copy = vq_strdup(value);
                if (!copy) return CFE_FAILED;
                std::free(table->*field);
                table->*field = copy;
            }
            return CFE_OK;
        }
        case CFE_RESET:
            std::free(table->*field);
            // The null stops a later parse or reset from freeing the same block twice, since
            // std::free accepts a null pointer.
            table->*field = nullptr;
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) {
                cfg_set_str(&(request->dest->*field), table->*field);
                // Failure is read from the outcome: a source text with no destination text means
                // that the copy could not be made. A null source that leaves a null destination is
                // the normal result of copying a reset field.
                if (table->*field && !(request->dest->*field)) return CFE_FAILED;
            }
            return CFE_OK;
        case CFE_DUMP:
            if (request && row)
                log_message(request->level, request->facility, dump_code, "(cfgid=%lu) Parameter: %s=%s",
                            cfg_key_cfgid(table), row->name, cfg_shown_text(table->*field));
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

// A null or empty value gets its own sentence, so the message has no gap where the value would
// stand. The buffer is not checked, because uint_key calls this only with one that can be written.
void port_refusal(const char *value, char *error_text, size_t error_size) {
    if (!value || !*value)
        vq_strlcpy(error_text, error_size,
                   "Invalid micro-update port value, must be a positive integer <=65535");
    else
        vq_snprintf(error_text, error_size,
                    "Invalid micro-update port value %s, must be a positive integer <=65535", value);
}

// The log code is a template argument, so dump_int<2935> is a plain function with the four
// parameters uint_key passes to its dump. The cast makes the argument match the %d in the format.
template <int Code>
void dump_int(const cfe_param_t *row, const cfg_table_t *table, const cfe_parse_req_t *request, uint32_t n) {
    log_message(request->level, request->facility, Code, "(cfgid=%lu) Parameter: %s=%d", cfg_key_cfgid(table),
                row->name, static_cast<int>(n));
}

// ---- "exclude from stats reports" ----

struct exclusions {
    // Both flags are gathered here before either reaches the table. A list replaces the earlier
    // setting and does not add to it: parsing "whitelist" after "proxy auth" leaves proxy_auth at
    // 0.
    uint32_t proxy_auth;
    uint32_t whitelist;
};

// 0 with the flags; 8 with the refusal for an unknown piece.
cfe_result parse_exclusions(const char *value, exclusions *out, char *error_text, size_t error_size) {
    // Work goes on in this local copy and *out is written only after the last piece, so a bad
    // second piece cannot leave the first one applied.
    exclusions flags{0, 0};
    const char *p = value ? value : "";
    while (true) {
        // Each turn handles the text up to the next comma, or up to the terminator. For "proxy
        // auth , whitelist" the first piece ends at the comma and is trimmed to "proxy auth"; p
        // then moves past the comma and the second piece is trimmed to "whitelist".
        const char *comma = std::strchr(p, ',');
        const char *end = comma ? comma : p + std::strlen(p);
        const char *first = p;
        while (first < end && is_blank(*first)) ++first;
        // The left end was trimmed first, and the test last > first stops this loop there. A piece
        // of blanks alone therefore ends with length 0, and last[-1] never reads before the piece.
        const char *last = end;
        while (last > first && is_blank(last[-1])) --last;
        vq_string piece{first, static_cast<size_t>(last - first)};
        // Empty pieces are passed over, so "whitelist,," sets one flag, and an empty or null value
        // is accepted with both flags at 0.
        if (piece.len) {
            if (vq_string_equal_cstr(&piece, "proxy auth")) {
                flags.proxy_auth = 1;
            } else if (vq_string_equal_cstr(&piece, "whitelist")) {
                flags.whitelist = 1;
            } else {
                // The piece points into the value and has no terminator of its own, which is why
                // the message prints it with an explicit length.
                if (error_text && error_size)
                    vq_snprintf(
                        error_text, error_size,
                        "Unrecognized token \"%.*s\" (valid values are \"proxy auth\" and \"whitelist\")",
                        static_cast<int>(piece.len), piece.data);
                return CFE_SYNTAX_ERROR;
            }
        }
        // Tested after the piece has been handled, because the last piece has no comma behind it
        // and must still be looked at.
        if (!comma) break;
        p = comma + 1;
    }
    *out = flags;
    return CFE_OK;
}

// ---- "statistics message sizes" ----

constexpr size_t kFirstSizeRoom = 64;

// A word of one to nineteen decimal digits whose value fits 32 bits.
bool size_word(const vq_string &word, uint32_t *out) {
    // The length limit keeps the sum below from wrapping: the largest nineteen-digit number,
    // 9999999999999999999, still fits in 64 bits, while twenty digits might not. Leading zeros
    // count towards the nineteen.
    if (word.len == 0 || word.len > 19) return false;
    uint64_t n = 0;
    for (size_t i = 0; i < word.len; ++i) {
        char c = word.data[i];
        // Digits alone are taken, so "-1", "+5" and "1k" are all refused.
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // 4294967295 passes and 4294967296 does not.
    if (n > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(n);
    return true;
}

// 0 with a malloc'd array in the order given (null and 0 for no words); 8 for a bad word, 11
// when memory runs out.
cfe_result parse_sizes(const char *value, uint32_t **array, uint64_t *count) {
    *array = nullptr;
    *count = 0;
    const char *first = value ? value : "";
    const char *last = first + std::strlen(first);
    uint32_t *items = nullptr;
    size_t n = 0, room = 0;
    vq_string word;
    const char *next = nullptr;
    while (vq_next_word(first, last, &word, &next)) {
        uint32_t bound = 0;
        if (!size_word(word, &bound)) {
            // The array belongs to this function until the end, so each early return has to free
            // it. The outputs were set to null and 0 at the start, so a failing call hands nothing
            // over.
            std::free(items);
            return CFE_SYNTAX_ERROR;
        }
        // Room doubles from kFirstSizeRoom: the first word allocates 64 entries, the 65th raises
        // that to 128 and the 129th to 256.
        if (n == room) {
            size_t grown = room ? room * 2 : kFirstSizeRoom;
            // The result goes into p first, because a failed realloc leaves the old block
            // allocated. Assigning straight to items would lose the only pointer to it.
            void *p = std::realloc(items, grown * sizeof *items);
            if (!p) {
                std::free(items);
                return CFE_FAILED;
            }
            items = static_cast<uint32_t *>(p);
            room = grown;
        }
        items[n++] = bound;
        first = next;
    }
    *array = items;
    *count = n;
    // The caller now owns the array and must free it. With no words the loop never allocated, so
    // the caller gets null with a count of 0.
    return CFE_OK;
}

}  // namespace

cfe_result cfg_report_statistics_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::report_statistics, cfg_bool_refusal::boolean_value, 2109, kind, row,
                        table, request, error_text, error_size);
}

cfe_result cfg_stats_interval_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                               char *error_text, size_t error_size) {
    auto refuse = [](const char *value, char *text, size_t size) {
        vq_snprintf(text, size, "Invalid minutes value \"%s\".  Must be a valid positive integer",
                    cfg_shown_text(value));
    };
    auto dump = [](const cfe_param_t *r, const cfg_table_t *t, const cfe_parse_req_t *q, uint32_t n) {
        log_message(q->level, q->facility, 2110, "(cfgid=%lu) Parameter: %s=%u minutes", cfg_key_cfgid(t),
                    r->name, n);
    };
    // The lower limit of 1 is what refuses "0". The upper limit is the largest uint32_t, so it
    // turns nothing away that cfg_parse_uint has accepted.
    return uint_key(&cfg_table_t::stats_report_interval, 1, UINT32_MAX, refuse, dump, kind, row, table,
                    request, error_text, error_size);
}

// The report's host identifier is then an unsalted SHA-1 of the host name, which anyone with
// a list of host names can reverse: it hides the name from a casual reader only.
cfe_result cfg_anonymize_statistics_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::anonymize_statistics, cfg_bool_refusal::invalid_boolean_short, 2111,
                        kind, row, table, request, error_text, error_size);
}

cfe_result cfg_exclude_stats_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            exclusions flags{};
            // parse_exclusions writes the error text itself, so a refusal is simply passed on and
            // the table stays as it was.
            cfe_result rc = parse_exclusions(value_of(request), &flags, error_text, error_size);
            if (rc != CFE_OK) return rc;
            if (kind == CFE_PARSE) {
                table->exclude_proxy_auth = flags.proxy_auth;
                table->exclude_whitelist = flags.whitelist;
            }
            return CFE_OK;
        }
        case CFE_RESET:
            table->exclude_proxy_auth = 0;
            table->exclude_whitelist = 0;
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) {
                request->dest->exclude_proxy_auth = table->exclude_proxy_auth;
                request->dest->exclude_whitelist = table->exclude_whitelist;
            }
            return CFE_OK;
        case CFE_DUMP:
            // Builds the list again from the flags in a fixed order. Both set gives "proxy
            // auth,whitelist", one set gives that word without a comma, and none gives nothing
            // after the equals sign. Each of these texts would parse back to the same flags.
            if (request && row)
                log_message(request->level, request->facility, 2112, "(cfgid=%lu) Parameter: %s=%s%s%s",
                            cfg_key_cfgid(table), row->name, table->exclude_proxy_auth ? "proxy auth" : "",
                            table->exclude_proxy_auth && table->exclude_whitelist ? "," : "",
                            table->exclude_whitelist ? "whitelist" : "");
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_max_stats_log_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size) {
    auto refuse = [](const char *value, char *text, size_t size) {
        vq_snprintf(text, size, "Invalid limit \"%s\".  Must be a valid positive integer",
                    cfg_shown_text(value));
    };
    auto dump = [](const cfe_param_t *r, const cfg_table_t *t, const cfe_parse_req_t *q, uint32_t n) {
        log_message(q->level, q->facility, 2113, "(cfgid=%lu) Parameter: %s=%u entries", cfg_key_cfgid(t),
                    r->name, n);
    };
    return uint_key(&cfg_table_t::max_stats_log_messages, 0, UINT32_MAX, refuse, dump, kind, row, table,
                    request, error_text, error_size);
}

cfe_result cfg_stats_message_sizes_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                    cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            uint32_t *sizes = nullptr;
            uint64_t count = 0;
            cfe_result rc = parse_sizes(value_of(request), &sizes, &count);
            // parse_sizes reports a code but no text, so the message is written here, and only for
            // a bad word. Running out of memory returns CFE_FAILED with the buffer untouched.
            if (rc == CFE_SYNTAX_ERROR && error_text && error_size)
                vq_snprintf(error_text, error_size, "%s contains unparsable integer value",
                            row ? row->name : "");
            if (rc != CFE_OK) return rc;
            if (kind == CFE_VALIDATE) {
                // Validation builds the full array just to check the words, so it has to release
                // it again.
                std::free(sizes);
                return CFE_OK;
            }
            // The new array is complete before the old one goes, and ownership passes to the
            // table. Array and count must change together, because copy and dump use the count as
            // the number of readable entries.
            std::free(table->stats_message_sizes);
            table->stats_message_sizes = sizes;
            table->stats_message_size_count = count;
            return CFE_OK;
        }
        case CFE_RESET:
            std::free(table->stats_message_sizes);
            table->stats_message_sizes = nullptr;
            table->stats_message_size_count = 0;
            return CFE_OK;
        case CFE_COPY: {
            if (!request || !request->dest) return CFE_OK;
            cfg_table_t *dest = request->dest;
            uint32_t *copy = nullptr;
            // A null array counts as empty whatever the stored count says, so memcpy is never
            // given a null source.
            uint64_t count = table->stats_message_sizes ? table->stats_message_size_count : 0;
            // Zero entries skip the allocation: malloc(0) may return null, which would look like a
            // lack of memory.
            if (count) {
                copy = static_cast<uint32_t *>(std::malloc(count * sizeof *copy));
                if (!copy) return CFE_FAILED;
                std::memcpy(copy, table->stats_message_sizes, count * sizeof *copy);
            }
            // The destination gives up its old array only after the copy exists, so a failed
            // malloc leaves it unchanged.
            std::free(dest->stats_message_sizes);
            dest->stats_message_sizes = copy;
            dest->stats_message_size_count = count;
            return CFE_OK;
        }
        case CFE_DUMP:
            if (!request || !row) return CFE_OK;
            log_message(request->level, request->facility, 2449,
                        "(cfgid=%lu) Parameter: %s (sizes listed below)", cfg_key_cfgid(table), row->name);
            for (uint64_t i = 0; table->stats_message_sizes && i < table->stats_message_size_count; ++i) {
                // Each class runs from its own boundary up to the next one, and the last has no
                // upper neighbour, so UINT32_MAX stands in. Boundaries 100 and 200 log "[100 :
                // 200)" and "[200 : 4294967295)".
                uint32_t upper =
                    i + 1 < table->stats_message_size_count ? table->stats_message_sizes[i + 1] : UINT32_MAX;
                log_message(request->level, request->facility, 2450, "(cfgid=%lu)\tsize [%u : %u)",
                            cfg_key_cfgid(table), table->stats_message_sizes[i], upper);
            }
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_stats_host_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return url_key(&cfg_table_t::stats_host_protected, 2921, kind, row, table, request, error_text,
                   error_size);
}

cfe_result cfg_stats_path_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return url_key(&cfg_table_t::stats_path_protected, 2924, kind, row, table, request, error_text,
                   error_size);
}

cfe_result cfg_stats_port_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // Both port keys share port_refusal and the limits; they differ in the field and in the code
    // given to dump_int.
    return uint_key(&cfg_table_t::stats_port_protected, 1, 65535, port_refusal, dump_int<2935>, kind, row,
                    table, request, error_text, error_size);
}

cfe_result cfg_stats_ssl_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                    cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return uint_key(&cfg_table_t::stats_ssl_protected, 1, 65535, port_refusal, dump_int<2936>, kind, row,
                    table, request, error_text, error_size);
}

cfe_result cfg_upload_jitter_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            double jitter = 0;
            // As in uint_key, the null test must come before strlen and the parse before the sign
            // test. "0" is accepted and "-0.5" is refused.
            if (!value || cfg_parse_double(value, std::strlen(value), &jitter) != 0 || jitter < 0) {
                if (error_text && error_size)
                    vq_snprintf(error_text, error_size, "Malformed float value \"%s\"",
                                cfg_shown_text(value));
                return CFE_SYNTAX_ERROR;
            }
            // Parsing works in double and the table keeps a float, so the stored number is the
            // nearest float to the one given.
            if (kind == CFE_PARSE) table->report_upload_jitter = static_cast<float>(jitter);
            return CFE_OK;
        }
        case CFE_RESET:
            table->report_upload_jitter = 0;
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) request->dest->report_upload_jitter = table->report_upload_jitter;
            return CFE_OK;
        case CFE_DUMP:
            if (request && row)
                log_message(request->level, request->facility, 2932, "(cfgid=%lu) Parameter: %s=%f seconds",
                            cfg_key_cfgid(table), row->name,
                            static_cast<double>(table->report_upload_jitter));
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_protected_upload_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                 cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // Protected uploads stay on unless a value turns them off.
    if (kind == CFE_RESET && table) {
        // Handled before the shared step because this key's reset value is 1. A null table does
        // not match the condition and goes on to cfg_bool_key with the other kinds.
        table->enable_protected_upload = 1;
        return CFE_OK;
    }
    return cfg_bool_key(&cfg_table_t::enable_protected_upload, cfg_bool_refusal::value_must_be, 2927, kind,
                        row, table, request, error_text, error_size);
}

cfe_result cfg_upload_fallback_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                cfe_parse_req_t *request, char *error_text, size_t error_size) {
    auto refuse = [](const char *value, char *text, size_t size) {
        vq_snprintf(text, size, "Invalid fallback threshold \"%s\".  Must be an non-negative integer.",
                    cfg_shown_text(value));
    };
    // With a lower limit of 0 on an unsigned number the range test never fails, so the parse alone
    // decides what is refused.
    return uint_key(&cfg_table_t::protected_upload_fallback, 0, UINT32_MAX, refuse, dump_int<2928>, kind, row,
                    table, request, error_text, error_size);
}

cfe_result cfg_initial_report_window_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                      cfe_parse_req_t *request, char *error_text, size_t error_size) {
    auto refuse = [](const char *value, char *text, size_t size) {
        vq_snprintf(text, size, "Invalid session delay value %s, must be non-negative integer",
                    value ? value : "<null>");
    };
    auto dump = [](const cfe_param_t *r, const cfg_table_t *t, const cfe_parse_req_t *q, uint32_t n) {
        log_message(q->level, q->facility, 2934, "(cfgid=%lu) Parameter: %s=%d seconds", cfg_key_cfgid(t),
                    r->name, static_cast<int>(n));
    };
    return uint_key(&cfg_table_t::initial_report_window, 0, UINT32_MAX, refuse, dump, kind, row, table,
                    request, error_text, error_size);
}
