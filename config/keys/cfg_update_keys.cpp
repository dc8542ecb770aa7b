/*
 * Turns configuration text for update timing, start-up waits, crash recovery and cache dumps into
 * typed fields of a cfg_table_t, and handles the reset, copy and dump requests for those fields.
 * Plain numbers go through one shared template driven by a small spec, while on/off keys are
 * passed to cfg_bool_key. The hour-based interval, its finer companion in seconds, the jitter and
 * the list of per-path overrides have logic of their own. The interval in seconds is checked
 * against the micro-update interval already in the same table, so that key has to be stored first.
 * The override list is the one field here that owns heap memory, so it is freed and deep-copied
 * where the others are simply assigned.
 */
#include "config/keys/cfg_update_keys.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/cfe_engine.h"
#include "config/cfg_parse.h"
#include "config/keys/cfg_key_steps.h"
#include "foundation/vq_kvtok.h"
#include "foundation/vq_number.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"

namespace {

// Hours whose seconds still fit 32 bits.
constexpr uint32_t kMaxIntervalHours = 4294967295u / 3600u;
// The largest 32-bit value marks an override whose interval was given as "never". Writing
// 4294967295 as a plain number stores the same value, so the two can't be told apart later.
constexpr uint32_t kNever = 4294967295u;

// A missing request yields null, which number keys refuse but the override list takes as an empty
// list.
const char *value_of(const cfe_parse_req_t *request) {
    return request ? request->value : nullptr;
}

// Null fails here just like malformed text, so callers need no null check of their own. out should
// be used only after true is returned.
bool parse_u32(const char *value, uint32_t *out) {
    return value && cfg_parse_uint(value, strlen(value), out) == 0;
}

using refusal_fn = void (*)(const char *shown, char *error_text, size_t error_size);

// The result is a syntax error whether or not the caller gave a buffer; only the text is skipped
// without one. The value passed in should be the text that really failed, since it is what the
// message shows.
cfe_result refuse(refusal_fn fn, const char *value, char *error_text, size_t error_size) {
    if (error_text && error_size) fn(cfg_shown_text(value), error_text, error_size);
    return CFE_SYNTAX_ERROR;
}

// The refusal functions below differ only in wording. Each is paired with a minimum in a
// number_spec or a handler, so a changed minimum needs a matching text: "positive" goes with 1,
// "non-negative" with 0.
void seconds_refusal(const char *shown, char *error_text, size_t error_size) {
    vq_snprintf(error_text, error_size, "Invalid seconds value \"%s\".  Must be positive integer", shown);
}
void hours_refusal(const char *shown, char *error_text, size_t error_size) {
    vq_snprintf(error_text, error_size, "Invalid hours value \"%s\".  Must be a valid positive integer", shown);
}
void timeout_refusal(const char *shown, char *error_text, size_t error_size) {
    vq_snprintf(error_text, error_size, "Invalid timeout value %s, must be positive integer", shown);
}
void session_refusal(const char *shown, char *error_text, size_t error_size) {
    vq_snprintf(error_text, error_size, "Invalid session delay value %s, must be non-negative integer", shown);
}
void float_refusal(const char *shown, char *error_text, size_t error_size) {
    vq_snprintf(error_text, error_size, "Malformed float value \"%s\"", shown);
}
void min_safe_refusal(const char *shown, char *error_text, size_t error_size) {
    vq_snprintf(error_text, error_size, "Minimum safe run duration value %s, must be positive integer", shown);
}
void max_recovery_refusal(const char *shown, char *error_text, size_t error_size) {
    vq_snprintf(error_text, error_size,
                "Maximum recovery duration value %s, must be an integer greater or equal to 0", shown);
}

// How a number key's dump prints its value.
enum class dump_width { int32, int64 };

// A u32 or u64 number field with its own lowest value and refusal text.
template <typename T>
struct number_spec {
    // A pointer to member, so one template serves many fields; it is applied to the request's
    // table and, for a copy, to the destination table too.
    T cfg_table_t::*field;
    // Lowest value accepted from text. It is not applied on reset, which stores 0 even where the
    // minimum is 1.
    uint32_t minimum;
    refusal_fn refusal;
    // Chosen apart from T: it sets only the cast and format used in the dump, not what is stored.
    dump_width width;
    int dump_code;
};

// Common body of the plain number keys. Text is read as 32 bits even when T is 64 bits wide, so a
// wider field does not widen the accepted range. parsed, when given, receives the accepted number
// on both parse and validate and is left untouched for the other kinds or on refusal, so callers
// should initialise it.
template <typename T>
cfe_result number_key(const number_spec<T> &spec, int kind, const cfe_param_t *row, cfg_table_t *table,
                      cfe_parse_req_t *request, char *error_text, size_t error_size, uint32_t *parsed = nullptr) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            uint32_t v = 0;
            // The minimum is looked at only after a successful parse. With a minimum of 1, "0"
            // parses and is then refused with the same text as "abc"; with a minimum of 0 it is
            // accepted.
            if (!parse_u32(value, &v) || v < spec.minimum) return refuse(spec.refusal, value, error_text, error_size);
            if (parsed) *parsed = v;
            // Validation has run the same checks by this point and differs only in leaving the
            // table alone, so the two kinds can't disagree about a value.
            if (kind == CFE_PARSE) table->*spec.field = v;
            return CFE_OK;
        }
        case CFE_RESET:
            // Zero means "cleared" here. For keys with a minimum of 1 it can't come from parsed
            // text, so it stays distinct from a configured value.
            table->*spec.field = 0;
            return CFE_OK;
        case CFE_COPY:
            // Without a destination table there is nothing to do, and that still counts as
            // success.
            if (request && request->dest) request->dest->*spec.field = table->*spec.field;
            return CFE_OK;
        case CFE_DUMP:
            // The row supplies the key's name for the log line, so a dump without a row or request
            // prints nothing and still succeeds.
            if (request && row) {
                if (spec.width == dump_width::int64)
                    log_message(request->level, request->facility, spec.dump_code,
                                "(cfgid=%lu) Parameter: %s=%lld seconds", cfg_key_cfgid(table), row->name,
                                static_cast<long long>(table->*spec.field));
                else
                    log_message(request->level, request->facility, spec.dump_code,
                                "(cfgid=%lu) Parameter: %s=%d seconds", cfg_key_cfgid(table), row->name,
                                static_cast<int>(table->*spec.field));
            }
            return CFE_OK;
        // A request kind not handled above is accepted and changes nothing.
        default:
            return CFE_OK;
    }
}

// Case is ignored, so "AUTO" counts too. Null is not automatic and falls through to the number
// check, which refuses it.
bool is_auto(const char *value) {
    return value && strcasecmp(value, "auto") == 0;
}

// The request owns display as heap text, so the literal "auto" must be duplicated too. The old
// text is freed first, therefore text must not point into the current display.
void set_display(cfe_parse_req_t *request, const char *text) {
    if (!request) return;
    free(request->display);
    request->display = vq_strdup(text);
}

// The end of the floating-point number at the start of text (text itself when none).
const char *number_end(const char *text) {
    const char *p = text;
    // One sign is allowed, and digits starts after it so that a lone sign is recognised below as
    // no number.
    if (*p == '-' || *p == '+') ++p;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') ++p;
    }
    // At least one digit is needed around the point: "-" and "." give no number, while "5." and
    // ".5" both pass.
    if (p == digits || (p == digits + 1 && *digits == '.')) return text;
    // The exponent is taken only when a digit follows it. "2e3x" ends at the x, but "2e" and "2e+"
    // end right after the 2, leaving the rest as ignored trailing text.
    if (*p == 'e' || *p == 'E') {
        const char *q = p + 1;
        if (*q == '-' || *q == '+') ++q;
        if (*q >= '0' && *q <= '9') {
            while (*q >= '0' && *q <= '9') ++q;
            p = q;
        }
    }
    return p;
}

// The number at the start of text, the rest ignored.
bool leading_double(const char *text, double *out) {
    // Scanning first gives the parser an exact length: for "0.5s" the end is at the s, so just
    // "0.5" is copied and converted.
    const char *end = number_end(text);
    if (end == text) return false;
    char buffer[64];
    size_t n = static_cast<size_t>(end - text);
    // A number of 64 characters or more is refused instead of being cut, since cutting could
    // change its value. The longest accepted one is 63, leaving room for the terminator.
    if (n >= sizeof buffer) return false;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    // cfg_parse_double takes no "+"; a leading one adds nothing.
    const char *start = buffer[0] == '+' ? buffer + 1 : buffer;
    return cfg_parse_double(start, strlen(start), out) == 0;
}

// Gives the tokenizer a function of the signature it expects for releasing the text it is handed.
void free_text(void *text) {
    free(text);
}

// Makes a deep copy, so both tables can free their lists independently. On failure out stays null
// and nothing allocated here is left behind. An empty list is a success with a null pointer, which
// is why the result is a bool and not the pointer.
bool copy_overrides(cfg_timing_override **out, const cfg_timing_override *from, uint64_t count) {
    *out = nullptr;
    if (!count) return true;
    auto *copy = static_cast<cfg_timing_override *>(calloc(count, sizeof(cfg_timing_override)));
    if (!copy) return false;
    for (uint64_t i = 0; i < count; ++i) {
        copy[i] = from[i];
        // The struct assignment above has copied the source's pointer; it must be replaced at
        // once, or both lists would free the same path.
        copy[i].url_path = from[i].url_path ? vq_strdup(from[i].url_path) : nullptr;
        if (from[i].url_path && !copy[i].url_path) {
            // Only the i entries before this one hold paths of their own. If the third duplicate
            // fails, i is 2 and entries 0 and 1 are released along with the array.
            cfg_timing_overrides_free(copy, i);
            return false;
        }
    }
    *out = copy;
    return true;
}

}  // namespace

// Frees the first count paths and then the array; null is accepted whatever the count. The
// caller's pointer and count are left as they were, so a table that keeps living must have both
// overwritten afterwards.
void cfg_timing_overrides_free(cfg_timing_override *overrides, uint64_t count) {
    if (!overrides) return;
    for (uint64_t i = 0; i < count; ++i) free(overrides[i].url_path);
    free(overrides);
}

// Builds a heap list that the caller must release with cfg_timing_overrides_free. Both outputs are
// cleared first and filled only on full success, so one bad entry rejects the whole value and the
// caller can free the outputs on any result.
cfe_result cfg_timing_overrides_parse(const char *value, cfg_timing_override **out, uint64_t *count,
                                      char *error_text, size_t error_size) {
    *out = nullptr;
    *count = 0;
    // A missing or empty value is a valid empty list, so parsing it into a table removes the
    // overrides held there.
    if (!value || !*value) return CFE_OK;
    vq_kvtok tok;
    if (vq_kvtok_init(&tok, ':', ',', ' ') != 0) {
        if (error_text && error_size) vq_strlcpy(error_text, error_size, "Can't initialize parsing object");
        return CFE_FAILED;
    }
    // The tokenizer gets a private copy, leaving the caller's constant text alone. Once set_text
    // succeeds the tokenizer owns that copy; when it fails the copy is still ours and is freed
    // here.
    char *copy = vq_strdup(value);
    if (!copy || vq_kvtok_set_text(&tok, copy, free_text) != 0) {
        free(copy);
        vq_kvtok_free(&tok);
        if (error_text && error_size) vq_strlcpy(error_text, error_size, "Can't set text to parsing object");
        return CFE_FAILED;
    }
    cfg_timing_override *list = nullptr;
    uint64_t n = 0;
    cfe_result rc = CFE_OK;
    int comment = 0;
    // Each round builds one override. The test of rc comes first, so no further line is read after
    // a failure.
    while (rc == CFE_OK && vq_kvtok_next_line(&tok, &comment) == 0) {
        if (comment) continue;
        // Starts zeroed, so an entry without "i" or "j" keeps an interval and jitter of 0, and the
        // path can be freed even if it was never set.
        cfg_timing_override entry{};
        char *name = nullptr, *pair_value = nullptr;
        // Names are matched without regard to case and unknown names are skipped. If a name is
        // repeated within an entry, the last value wins.
        while (vq_kvtok_next_pair(&tok, &name, &pair_value) == 0) {
            if (strcasecmp(name, "up") == 0) {
                // A second "up" in the same entry would otherwise leak the path stored by the
                // first.
                free(entry.url_path);
                entry.url_path = vq_strdup(pair_value);
                if (!entry.url_path) rc = CFE_FAILED;
            } else if (strcasecmp(name, "i") == 0) {
                if (strcasecmp(pair_value, "never") == 0) {
                    entry.interval = kNever;
                } else if (vq_strtou32(pair_value, 10, &entry.interval) != 0 || pair_value[0] == '-' ||
                           pair_value[0] == '+') {
                    if (error_text && error_size)
                        vq_snprintf(error_text, error_size, "Unable to extract 'interval' from %s=%s", name,
                                    pair_value);
                    rc = CFE_SYNTAX_ERROR;
                }
            } else if (strcasecmp(name, "j") == 0) {
                double j = 0;
                // Only the start of the text has to be a number, so "1.5s" is taken as 1.5. This
                // is looser than the handling of "i".
                if (!leading_double(pair_value, &j)) {
                    if (error_text && error_size)
                        vq_snprintf(error_text, error_size, "Unable to extract 'jitter' from %s=%s", name,
                                    pair_value);
                    rc = CFE_SYNTAX_ERROR;
                } else {
                    entry.jitter = static_cast<float>(j);
                }
            }
            if (rc != CFE_OK) break;
        }
        // An entry without a path is dropped silently and the rest of the list still counts. The
        // same branch releases the path of a failed entry, after which the loop condition ends the
        // loop.
        if (rc != CFE_OK || !entry.url_path) {
            free(entry.url_path);
            continue;
        }
        // The result goes into a separate pointer because a failed realloc leaves the old block
        // valid, and that block is still needed for the cleanup at the end.
        auto *grown = static_cast<cfg_timing_override *>(realloc(list, (n + 1) * sizeof(cfg_timing_override)));
        if (!grown) {
            free(entry.url_path);
            rc = CFE_FAILED;
            break;
        }
        list = grown;
        // The path now belongs to the list, so entry must not be freed after this.
        list[n++] = entry;
    }
    // Done before the result is looked at, so success and failure both release the tokenizer and
    // its text.
    vq_kvtok_free(&tok);
    if (rc != CFE_OK) {
        cfg_timing_overrides_free(list, n);
        return rc;
    }
    *out = list;
    *count = n;
    return CFE_OK;
}

cfe_result cfg_init_timeout_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                    char *error_text, size_t error_size) {
    // With a minimum of 1, a timeout of "0" is refused; the field holds 0 only when cleared.
    static const number_spec<uint32_t> spec{&cfg_table_t::initialization_timeout, 1, timeout_refusal,
                                            dump_width::int32, 2296};
    return number_key(spec, kind, row, table, request, error_text, error_size);
}

cfe_result cfg_initial_session_window_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                              cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // Zero is a legal setting here, so a configured 0 looks the same in the table as a cleared
    // field.
    static const number_spec<uint32_t> spec{&cfg_table_t::initial_session_window, 0, session_refusal,
                                            dump_width::int32, 2933};
    return number_key(spec, kind, row, table, request, error_text, error_size);
}

// Reads hours and stores seconds, and also works out what to show and who supplied the number. A
// user's "6" is stored as 21600 and shown as "6". A user's "auto" with "12" from the automatic
// configuration is stored as 43200, shown as "auto" and attributed to that configuration; without
// such a number, 24 hours gives 86400 and the default is named as supplier.
cfe_result cfg_mu_interval_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                   char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            // Without a request the source counts as code, so a number would be treated as
            // automatic for display.
            const uint32_t source = request ? request->source : CFE_SRC_CODE;
            const char *hours_text = value;
            const char *display = value;
            uint32_t supplied_by = CFE_SRC_CODE;
            if (!is_auto(value)) {
                // Only a user or file number is shown as itself; any other source is the
                // automatic configuration speaking.
                if (source != CFE_SRC_FILE && source != CFE_SRC_USER) display = "auto";
            } else {
                const char *acf = nullptr;
                uint32_t found = CFE_SRC_CODE;
                // An "auto" from the automatic configuration itself has no number of its own to
                // follow (its store still holds the value it replaces).
                if (source != CFE_SRC_ACF &&
                    cfe_lookup_value(CFE_SRC_ACF, row ? row->name : "micro-update interval", &acf, &found) ==
                        CFE_OK &&
                    acf && !is_auto(acf)) {
                    hours_text = acf;
                    supplied_by = CFE_SRC_ACF;
                } else {
                    hours_text = "24";
                    supplied_by = CFE_SRC_DEFAULT;
                }
                display = "auto";
            }
            uint32_t hours = 0;
            // The upper bound keeps the multiplication below from wrapping: 1193046 hours give
            // 4294965600 seconds, and one more hour would pass 32 bits. A refusal quotes
            // hours_text, so a bad number found behind "auto" is shown itself.
            if (!parse_u32(hours_text, &hours) || hours < 1 || hours > kMaxIntervalHours)
                return refuse(hours_refusal, hours_text, error_text, error_size);
            if (kind == CFE_PARSE) {
                table->mu_interval = hours * 3600u;
                // Display and supplier are changed only on a real store, so validating a value
                // leaves the request's record as it was.
                set_display(request, display);
                if (request) request->supplied_by = supplied_by;
            }
            return CFE_OK;
        }
        case CFE_RESET:
            table->mu_interval = 0;
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) request->dest->mu_interval = table->mu_interval;
            return CFE_OK;
        case CFE_DUMP:
            if (request && row)
                log_message(request->level, request->facility, 2172, "(cfgid=%lu) Parameter: %s=%d seconds",
                            cfg_key_cfgid(table), row->name, static_cast<int>(table->mu_interval));
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

// Parse and validate are handled here because the upper bound depends on the table; the other
// kinds are left to number_key.
cfe_result cfg_pico_interval_seconds_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                             cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    if (kind == CFE_PARSE || kind == CFE_VALIDATE) {
        const char *value = value_of(request);
        uint32_t v = 0;
        if (!parse_u32(value, &v) || v < 1) return refuse(seconds_refusal, value, error_text, error_size);
        // The limit is read from the table being filled, so the micro-update interval must be in
        // place first. With 3600 stored, "3600" passes and "3601" is refused; with a cleared
        // interval of 0, no positive value passes. This gives CFE_BAD_VALUE, which separates a
        // well-formed number that doesn't fit from malformed text.
        if (v > table->mu_interval) {
            if (error_text && error_size)
                vq_snprintf(error_text, error_size,
                            "Interval of \"%u\" seconds must be <= %u seconds, the micro-update interval.", v,
                            table->mu_interval);
            return CFE_BAD_VALUE;
        }
        if (kind == CFE_PARSE) table->pico_update_interval_seconds = v;
        return CFE_OK;
    }
    static const number_spec<uint32_t> spec{&cfg_table_t::pico_update_interval_seconds, 1, seconds_refusal,
                                            dump_width::int32, 2173};
    return number_key(spec, kind, row, table, request, error_text, error_size);
}

cfe_result cfg_enable_mu_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                 char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::enable_micro_updates, cfg_bool_refusal::boolean_value, 2176, kind, row, table,
                        request, error_text, error_size);
}

cfe_result cfg_mu_jitter_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                 char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            double jitter = 0;
            // Zero is accepted and a negative jitter is refused. The full text goes to the parser,
            // without the trimming of trailing characters that an override's "j" gets.
            if (!value || cfg_parse_double(value, strlen(value), &jitter) != 0 || jitter < 0)
                return refuse(float_refusal, value, error_text, error_size);
            if (kind == CFE_PARSE) table->mu_download_jitter = static_cast<float>(jitter);
            return CFE_OK;
        }
        case CFE_RESET:
            table->mu_download_jitter = 0;
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) request->dest->mu_download_jitter = table->mu_download_jitter;
            return CFE_OK;
        case CFE_DUMP:
            if (request && row)
                log_message(request->level, request->facility, 2177, "(cfgid=%lu) Parameter: %s=%f seconds",
                            cfg_key_cfgid(table), row->name, static_cast<double>(table->mu_download_jitter));
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

// The table owns its list, so storing, resetting and copying must each free the previous one and
// keep pointer and count in step.
cfe_result cfg_mu_timing_overrides_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                           cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            cfg_timing_override *list = nullptr;
            uint64_t count = 0;
            cfe_result rc = cfg_timing_overrides_parse(value_of(request), &list, &count, error_text, error_size);
            // A validated list is built only to find errors and is thrown away. On failure the
            // outputs are still null and 0, which the free call accepts.
            if (rc != CFE_OK || kind == CFE_VALIDATE) {
                cfg_timing_overrides_free(list, count);
                return rc;
            }
            // The old list goes only after the new one has parsed, so a refused value leaves the
            // table's current overrides in force.
            cfg_timing_overrides_free(table->mu_timing_overrides, table->mu_timing_override_count);
            table->mu_timing_overrides = list;
            table->mu_timing_override_count = count;
            return CFE_OK;
        }
        case CFE_RESET:
            cfg_timing_overrides_free(table->mu_timing_overrides, table->mu_timing_override_count);
            table->mu_timing_overrides = nullptr;
            table->mu_timing_override_count = 0;
            return CFE_OK;
        case CFE_COPY: {
            if (!request || !request->dest) return CFE_OK;
            cfg_table_t *dest = request->dest;
            // The destination's own list is released before copying, so dest must be a different
            // table from the source or its overrides would be lost.
            cfg_timing_overrides_free(dest->mu_timing_overrides, dest->mu_timing_override_count);
            dest->mu_timing_overrides = nullptr;
            // Cleared before the copy is tried: if memory runs out, the destination is a
            // consistent empty list and not a null pointer with an old count.
            dest->mu_timing_override_count = 0;
            if (!copy_overrides(&dest->mu_timing_overrides, table->mu_timing_overrides,
                                table->mu_timing_override_count))
                return CFE_FAILED;
            dest->mu_timing_override_count = table->mu_timing_override_count;
            return CFE_OK;
        }
        case CFE_DUMP: {
            if (!request || !row) return CFE_OK;
            std::string shown;
            for (uint64_t i = 0; i < table->mu_timing_override_count; ++i) {
                const cfg_timing_override &o = table->mu_timing_overrides[i];
                char line[512];
                // Entries are joined by single spaces, for example "urlpath=/a&i=60&j=0.500000
                // urlpath=/b&i=4294967295&j=0.000000", where the second interval was given as
                // "never".
                vq_snprintf(line, sizeof line, "%surlpath=%s&i=%u&j=%f", i ? " " : "",
                            o.url_path ? o.url_path : "", o.interval, static_cast<double>(o.jitter));
                shown += line;
            }
            log_message(request->level, request->facility, 2836, "(cfgid=%lu) Parameter: %s=%s", cfg_key_cfgid(table),
                        row->name, shown.c_str());
            return CFE_OK;
        }
        default:
            return CFE_OK;
    }
}

cfe_result cfg_download_before_init_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                            cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::download_before_init, cfg_bool_refusal::boolean_value, 2178, kind, row, table,
                        request, error_text, error_size);
}

cfe_result cfg_min_safe_run_time_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                         cfe_parse_req_t *request, char *error_text, size_t error_size) {
    static const number_spec<uint64_t> spec{&cfg_table_t::mu_min_safe_run_time, 1, min_safe_refusal,
                                            dump_width::int64, 2182};
    uint32_t parsed = 0;
    cfe_result rc = number_key(spec, kind, row, table, request, error_text, error_size, &parsed);
    // Logged only after a successful store, so validating or copying stays quiet. The number comes
    // from parsed, which number_key fills just before it stores the value.
    if (kind == CFE_PARSE && rc == CFE_OK)
        log_message(HOST_LOG_DEBUG, "MICROUPDATE", HOST_LOG_CODE_DEBUG, "New mu minimum safe run duration %d",
                    static_cast<int>(parsed));
    return rc;
}

cfe_result cfg_max_recovery_duration_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                             cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // Unlike the minimum safe run time, 0 is allowed here, as the refusal text says.
    static const number_spec<uint64_t> spec{&cfg_table_t::mu_max_recovery_duration, 0, max_recovery_refusal,
                                            dump_width::int64, 2183};
    uint32_t parsed = 0;
    cfe_result rc = number_key(spec, kind, row, table, request, error_text, error_size, &parsed);
    if (kind == CFE_PARSE && rc == CFE_OK)
        log_message(HOST_LOG_DEBUG, "MICROUPDATE", HOST_LOG_CODE_DEBUG, "New mu maximum recovery duration %d",
                    static_cast<int>(parsed));
    return rc;
}

cfe_result cfg_disable_crash_recovery_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                              cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::mu_disable_crash_recovery, cfg_bool_refusal::value_must_be, 2184, kind, row,
                        table, request, error_text, error_size);
}

cfe_result cfg_enable_quickstart_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                         cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::enable_quickstart, cfg_bool_refusal::value_must_be, 2174, kind, row, table,
                        request, error_text, error_size);
}

cfe_result cfg_quickstart_dump_interval_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                                cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // The shared seconds text and a minimum of 1 apply here, but unlike the other interval in
    // seconds there is no comparison with the micro-update interval.
    static const number_spec<uint32_t> spec{&cfg_table_t::quickstart_dump_interval, 1, seconds_refusal,
                                            dump_width::int32, 2850};
    return number_key(spec, kind, row, table, request, error_text, error_size);
}

cfe_result cfg_enable_complete_cache_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                             cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::enable_complete_cache, cfg_bool_refusal::value_must_be, 2943, kind, row,
                        table, request, error_text, error_size);
}

cfe_result cfg_complete_cache_interval_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                               cfe_parse_req_t *request, char *error_text, size_t error_size) {
    static const number_spec<uint32_t> spec{&cfg_table_t::complete_cache_dump_interval, 1, seconds_refusal,
                                            dump_width::int32, 2944};
    return number_key(spec, kind, row, table, request, error_text, error_size);
}

cfe_result cfg_meta_serial_max_interval_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                                cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // The field is 64 bits wide, yet accepted text still ends at the 32-bit limit of the shared
    // parser, and the dump uses the narrower format.
    static const number_spec<uint64_t> spec{&cfg_table_t::meta_serial_max_interval, 1, seconds_refusal,
                                            dump_width::int32, 2852};
    return number_key(spec, kind, row, table, request, error_text, error_size);
}
