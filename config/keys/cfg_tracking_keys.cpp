/*
 * Applies the parse, validate, reset, copy and dump operations to the tracking and IP statistics
 * keys. Numbers go through number_key and texts through text_key; both take a rule function that
 * judges the value and writes the refusal, so a key is mostly a choice of field, rule and log
 * code. The host name rule also looks the name up, through a replaceable resolver, but only when
 * the table has tracking enabled. The IPv6 aggregation key is handled on its own, because it keeps
 * a parsed set and the text it came from, and the two have to change together.
 */
#include "config/keys/cfg_tracking_keys.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "config/cfe_engine.h"
#include "config/cfg_parse.h"
#include "config/keys/cfg_key_steps.h"
#include "foundation/vq_ipset.h"
#include "foundation/vq_number.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"

namespace {

constexpr int kCodeDebug = 2001;
// The smallest accepted size: post_size_rule refuses "9999" and takes "10000".
constexpr uint32_t kMinPostSize = 10000;
constexpr double kMinBandwidth = 0.01;
// An IPv6 address has 128 bits, so a longer precision would have no meaning.
constexpr int32_t kMaxPrecision = 128;

// Null means that system_resolve is used. This is the one piece of changeable state in the file,
// and it is atomic so that it can be replaced while another thread is reading it.
std::atomic<int (*)(const char *, char *, size_t)> g_resolve{nullptr};

// Only asks whether the name can be resolved; the addresses found are thrown away. The AF_INET
// hint limits the question to IPv4, so a host with IPv6 addresses alone counts as a failure.
// getaddrinfo can block while it waits for a name server, and so does the caller.
int system_resolve(const char *host, char *error_text, size_t error_size) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &found);
    if (rc == 0) {
        freeaddrinfo(found);
        return 0;
    }
    // getaddrinfo has its own error numbers, so the text comes from gai_strerror and not from
    // strerror.
    if (error_text && error_size) vq_strlcpy(error_text, error_size, gai_strerror(rc));
    return 1;
}

int resolve(const char *host, char *error_text, size_t error_size) {
    // The pointer is loaded once, so the null test and the call use the same value even if the
    // hook is replaced in between. The acquire pairs with the release in cfg_tracking_set_hooks.
    auto fn = g_resolve.load(std::memory_order_acquire);
    return (fn ? fn : system_resolve)(host, error_text, error_size);
}

const char *value_of(const cfe_parse_req_t *request) {
    return request ? request->value : nullptr;
}

// ---- numbers ----

// A number key: parse runs the key's rule, the field is written on CFE_PARSE only.
template <typename T>
cfe_result number_key(T cfg_table_t::*field,
               int (*rule)(const char *value, T *out, char *error_text, size_t error_size),
               void (*stored)(T value),
               void (*dump)(const cfe_param_t *row, const cfg_table_t *table, const cfe_parse_req_t *request),
               int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
               char *error_text, size_t error_size) {
    // The caller supplies the parts that differ: rule parses and checks, stored may be null and
    // runs after a write, and dump logs the field. dump must not be null, because it is called
    // without a test.
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            // The rule writes into this local. bandwidth_rule, for one, fills it before it refuses
            // a number that is too small, and that number must not reach the table.
            T v{};
            cfe_result rc = static_cast<cfe_result>(rule(value_of(request), &v, error_text, error_size));
            if (rc != CFE_OK) return rc;
            if (kind == CFE_PARSE) {
                table->*field = v;
                // Runs after the field is written and not for CFE_VALIDATE, so a check alone
                // leaves no "New ..." line in the log. The port keys pass null here.
                if (stored) stored(v);
            }
            return CFE_OK;
        }
        case CFE_RESET:
            // Writes zero without asking the rule, so a field can hold 0 after a reset although
            // its rule has a higher minimum.
            table->*field = T{};
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) request->dest->*field = table->*field;
            return CFE_OK;
        case CFE_DUMP:
            // Row and request are checked here, so the dump functions use both without further
            // tests.
            if (request && row) dump(row, table, request);
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

// True only when the whole step worked; the callers read *out only after that. The null test
// protects strlen.
bool parse_u32(const char *value, uint32_t *out) {
    return value && cfg_parse_uint(value, strlen(value), out) == 0;
}

int bandwidth_rule(const char *value, double *out, char *error_text, size_t error_size) {
    if (!value || cfg_parse_double(value, strlen(value), out) != 0) {
        vq_snprintf(error_text, error_size, "Maximum sigtrack bandwidth: malformed float value \"%s\"",
                    value ? value : "<null>");
        return CFE_SYNTAX_ERROR;
    }
    // The second check is separate so that each failure has its own text: "abc" is reported as
    // malformed, while "0.005" is reported as below the minimum, which the format prints as 0.010.
    if (*out < kMinBandwidth) {
        vq_snprintf(error_text, error_size,
                    "Maximum sigtrack bandwidth must be a float number greater or equal to %.3f",
                    kMinBandwidth);
        return CFE_SYNTAX_ERROR;
    }
    return CFE_OK;
}

int queue_size_rule(const char *value, uint32_t *out, char *error_text, size_t error_size) {
    if (parse_u32(value, out)) return CFE_OK;
    vq_snprintf(
        error_text, error_size,
        "fingerprint tracking input queue size value %s, must be an integer greater than or equal to 0",
        value ? value : "<null>");
    return CFE_SYNTAX_ERROR;
}

// The word in what opens both messages, which lets two keys share one check. The thin functions
// below exist because number_key wants a rule without that extra parameter.
int post_size_rule(const char *what, const char *value, uint32_t *out, char *error_text, size_t error_size) {
    if (!parse_u32(value, out)) {
        vq_snprintf(error_text, error_size, "%s max post size bytes: malformed integer value \"%s\"", what,
                    value ? value : "<null>");
        return CFE_SYNTAX_ERROR;
    }
    if (*out < kMinPostSize) {
        vq_snprintf(error_text, error_size,
                    "%s max post size bytes must be an integer greater or equal to %d", what,
                    static_cast<int>(kMinPostSize));
        return CFE_SYNTAX_ERROR;
    }
    return CFE_OK;
}

int tracking_post_rule(const char *value, uint32_t *out, char *error_text, size_t error_size) {
    return post_size_rule("fingerprint tracking", value, out, error_text, error_size);
}

int ipstats_post_rule(const char *value, uint32_t *out, char *error_text, size_t error_size) {
    return post_size_rule("ipstats", value, out, error_text, error_size);
}

int port_rule(const char *label, const char *value, uint32_t *out, char *error_text, size_t error_size) {
    // Evaluated from left to right, so *out is compared only after it has been set. "0" and
    // "65536" both parse and then fail the range.
    if (parse_u32(value, out) && *out >= 1 && *out <= 65535) return CFE_OK;
    if (!value)
        vq_snprintf(error_text, error_size,
                    "Invalid micro-update %s value, must be a positive integer <=65535", label);
    else
        vq_snprintf(error_text, error_size,
                    "Invalid micro-update %s value %s, must be a positive integer <=65535", label, value);
    return CFE_SYNTAX_ERROR;
}

int plain_port_rule(const char *value, uint32_t *out, char *error_text, size_t error_size) {
    return port_rule("port", value, out, error_text, error_size);
}

int ssl_port_rule(const char *value, uint32_t *out, char *error_text, size_t error_size) {
    return port_rule("ssl port", value, out, error_text, error_size);
}

// This and the three functions that follow are the stored callbacks: number_key calls them with
// the accepted value once the table holds it.
void bandwidth_stored(double v) {
    log_message(HOST_LOG_DEBUG, "MICROUPDATE", kCodeDebug, "New maximum sigtrack bandwidth: %f Mbits", v);
}
void queue_size_stored(uint32_t v) {
    log_message(HOST_LOG_DEBUG, "TRACKING", kCodeDebug, "New fingerprint tracking input queue size %d",
                static_cast<int>(v));
}
void tracking_post_stored(uint32_t v) {
    log_message(HOST_LOG_DEBUG, "TRACKING", kCodeDebug, "New fingerprint tracking max post size bytes %d",
                static_cast<int>(v));
}
void ipstats_post_stored(uint32_t v) {
    log_message(HOST_LOG_DEBUG, "TRACKING", kCodeDebug, "New ipstats max post size bytes %d",
                static_cast<int>(v));
}

// Dump lines; the codes are those of each key.
template <uint32_t cfg_table_t::*field, int code>
void dump_bytes(const cfe_param_t *row, const cfg_table_t *table, const cfe_parse_req_t *request) {
    log_message(request->level, request->facility, code, "(cfgid=%lu) Parameter: %s=%d bytes",
                cfg_key_cfgid(table), row->name, static_cast<int>(table->*field));
}
// Field and code are template arguments because number_key takes a plain function pointer without
// room for extra data. Each key thus gets a function of its own that knows which field to read.
template <uint32_t cfg_table_t::*field, int code>
void dump_number(const cfe_param_t *row, const cfg_table_t *table, const cfe_parse_req_t *request) {
    log_message(request->level, request->facility, code, "(cfgid=%lu) Parameter: %s=%d", cfg_key_cfgid(table),
                row->name, static_cast<int>(table->*field));
}
// Written out by hand because the templates above accept uint32_t fields, while this one is a
// double and needs %f.
void dump_bandwidth(const cfe_param_t *row, const cfg_table_t *table, const cfe_parse_req_t *request) {
    log_message(request->level, request->facility, 2416, "(cfgid=%lu) Parameter: %s=%f megabits",
                cfg_key_cfgid(table), row->name, table->max_tracking_bandwidth);
}

// ---- texts ----

// A text key; rule answers CFE_OK, CFE_OK_WARNING (still stored) or a refusal.
cfe_result text_key(char *cfg_table_t::*field,
             int (*rule)(int kind, const cfg_table_t *table, const char *value, char *error_text,
                         size_t error_size),
             int dump_code, int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
             char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            // The rule is told the kind as well as the table, since hostname_rule answers a failed
            // lookup differently for validation and for parsing.
            cfe_result rc = static_cast<cfe_result>(rule(kind, table, value, error_text, error_size));
            // A warning is not a refusal: validation hands it back to the caller, and a parse goes
            // on to store the text and returns CFE_OK.
            if (rc != CFE_OK && rc != CFE_OK_WARNING) return rc;
            if (kind == CFE_VALIDATE) return rc;
            // The value cannot be null here, because the rules used with this function refuse null
            // and empty texts. A new rule has to do the same. The copy is made before the field is
            // touched, so a failed allocation keeps the old text.
            char *copy = vq_strdup(value);
            if (!copy) {
                vq_snprintf(error_text, error_size, "%s memory allocation failure", row ? row->name : "");
                return CFE_FAILED;
            }
            cfg_take_str(&(table->*field), copy);
            return CFE_OK;
        }
        case CFE_RESET:
            cfg_free_str(&(table->*field));
            return CFE_OK;
        case CFE_COPY:
            if (!request || !request->dest) return CFE_OK;
            cfg_set_str(&(request->dest->*field), table->*field);
            // A null source may leave a null destination; only a source text without a destination
            // text is a failed copy.
            if (table->*field && !(request->dest->*field)) return CFE_FAILED;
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

int hostname_rule(int kind, const cfg_table_t *table, const char *value, char *error_text,
                  size_t error_size) {
    if (!value || !*value) {
        vq_snprintf(error_text, error_size, "Bad host specification \"%s\", must be valid host name",
                    cfg_shown_text(value));
        return CFE_SYNTAX_ERROR;
    }
    // Uses the flag already in this table, so the outcome depends on whether the enabling key has
    // been applied to it yet. With tracking off, a non-empty name passes without any lookup.
    if (!table->enable_fingerprint_tracking) return CFE_OK;
    // Starts as an empty string, so the message below stays well formed if the resolver gives no
    // reason.
    char reason[CFE_ERROR_SIZE] = "";
    if (resolve(value, reason, sizeof reason) == 0) return CFE_OK;
    // The text is written for a parse too, where the answer is CFE_OK. Filled error text is
    // therefore no sign of a refusal; the return code decides.
    vq_snprintf(error_text, error_size, "Can not resolve sigtrack hostname %s (%s), expect %s to fail.",
                value, reason, "sigtrack related operations");
    // The value is kept all the same; only the trace line shows the warning.
    return kind == CFE_VALIDATE ? CFE_OK_WARNING : CFE_OK;
}

int url_rule(int, const cfg_table_t *, const char *value, char *error_text, size_t error_size) {
    if (value && *value) return CFE_OK;
    vq_snprintf(error_text, error_size, "Invalid url value \"%s\"", cfg_shown_text(value));
    return CFE_SYNTAX_ERROR;
}

}  // namespace

// Null hooks, or hooks with a null resolve_host, bring system_resolve back. Only the function
// pointer is kept, so the structure may go away after the call.
void cfg_tracking_set_hooks(const cfg_tracking_hooks *hooks) {
    g_resolve.store(hooks ? hooks->resolve_host : nullptr, std::memory_order_release);
}

int cfg_parse_ipv6_aggregations(const char *key, const char *value, vq_ipset *set, char *error_text,
                                size_t error_size) {
    // The set is initialised before the value is examined, so refuse can free it on every later
    // path. On CFE_OK the caller owns the contents and must free them; after a refusal they are
    // already gone.
    if (vq_ipset_init(set) != 0) {
        vq_snprintf(error_text, error_size, "%s memory allocation failure", key);
        return CFE_FAILED;
    }
    auto refuse = [&] {
        vq_ipset_free(set);
        vq_snprintf(error_text, error_size,
                    "%s list of ipv6 ranges must be of the form cidr;precision, separated by spaces: \"%s\"",
                    key, cfg_shown_text(value));
        return CFE_SYNTAX_ERROR;
    };
    // A null value is refused, but an empty or blank one is not: the loop ends at once and the
    // caller receives an empty set.
    if (!value) return refuse();
    // Numbers the entries from 1 in the order given, because it is raised just before each one is
    // added. For "A;64 B;48" the set receives range A with values 1 and 64, then range B with 2
    // and 48.
    int32_t entry = 0;
    const char *p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
        if (!*p) break;
        const char *end = p;
        while (*end && *end != ' ' && *end != '\t' && *end != '\n' && *end != '\r' && *end != '\f' &&
               *end != '\v')
            ++end;
        // The search stops at the end of the word, so a word without a semicolon cannot borrow one
        // from the next word. It finds the first semicolon; a second one would land among the
        // digits and be refused there.
        const char *semi = static_cast<const char *>(memchr(p, ';', static_cast<size_t>(end - p)));
        if (!semi || semi + 1 == end) return refuse();
        char digits[16];
        size_t n = static_cast<size_t>(end - semi - 1);
        // Leaves room for the terminator: up to 15 characters fit, and 16 or more are refused
        // before anything is copied.
        if (n >= sizeof digits) return refuse();
        // Checked by hand before the conversion, so a sign such as in "+64" is refused whatever
        // the converter would accept.
        for (size_t i = 0; i < n; ++i)
            if (semi[1 + i] < '0' || semi[1 + i] > '9') return refuse();
        // The digits end at a blank or at the end of the value, so they are copied out to get a
        // terminator for vq_strtoi32.
        memcpy(digits, semi + 1, n);
        digits[n] = '\0';
        int32_t precision = 0;
        // 0 and 128 are both within range, and 129 is refused.
        if (vq_strtoi32(digits, 10, &precision) != 0 || precision > kMaxPrecision) return refuse();
        ++entry;
        // The range is passed with its length because a semicolon follows it, not a terminator.
        // One entry that is not added refuses the whole list, including the entries already in the
        // set.
        if (vq_ipset_add_values(set, p, static_cast<size_t>(semi - p), entry, precision) != VQ_IPSET_ADDED)
            return refuse();
        // Continues at the blank or terminator behind the word, which the next turn skips or stops
        // at.
        p = end;
    }
    return CFE_OK;
}

cfe_result cfg_tracking_hostname_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return text_key(&cfg_table_t::tracking_hostname, hostname_rule, 2413, kind, row, table, request,
                    error_text, error_size);
}

cfe_result cfg_tracking_bandwidth_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                   cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return number_key<double>(&cfg_table_t::max_tracking_bandwidth, bandwidth_rule, bandwidth_stored,
                              dump_bandwidth, kind, row, table, request, error_text, error_size);
}

cfe_result cfg_tracking_queue_size_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                    cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return number_key<uint32_t>(&cfg_table_t::tracking_input_queue_size, queue_size_rule, queue_size_stored,
                                dump_bytes<&cfg_table_t::tracking_input_queue_size, 2418>, kind, row, table,
                                request, error_text, error_size);
}

cfe_result cfg_enable_tracking_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::enable_fingerprint_tracking, cfg_bool_refusal::boolean_value, 2414,
                        kind, row, table, request, error_text, error_size);
}

cfe_result cfg_enable_ipstats_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                               char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::enable_ip_statistics, cfg_bool_refusal::boolean_value, 2415, kind, row,
                        table, request, error_text, error_size);
}

cfe_result cfg_tracking_post_size_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                   cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return number_key<uint32_t>(&cfg_table_t::max_tracking_post_size, tracking_post_rule,
                                tracking_post_stored, dump_bytes<&cfg_table_t::max_tracking_post_size, 2417>,
                                kind, row, table, request, error_text, error_size);
}

cfe_result cfg_ipstats_post_size_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size) {
    return number_key<uint32_t>(&cfg_table_t::max_ipstats_post_size, ipstats_post_rule, ipstats_post_stored,
                                dump_bytes<&cfg_table_t::max_ipstats_post_size, 2879>, kind, row, table,
                                request, error_text, error_size);
}

cfe_result cfg_ipv6_aggregations_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    // The messages need a name even when no row is given, so the key's text is used in its place.
    const char *key = row ? row->name : "ip statistics ipv6 aggregations";
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            // Parsing fills this local record, and the table keeps its present set until
            // everything else has succeeded.
            vq_ipset parsed{};
            cfe_result rc =
                static_cast<cfe_result>(cfg_parse_ipv6_aggregations(key, value, &parsed, error_text, error_size));
            if (rc != CFE_OK) return rc;
            if (kind == CFE_VALIDATE) {
                vq_ipset_free(&parsed);
                return CFE_OK;
            }
            auto *set = static_cast<vq_ipset *>(std::calloc(1, sizeof(vq_ipset)));
            char *text = vq_strdup(value);
            // Both allocations are made before the table is touched, and if either fails all three
            // pieces are released. The value is known to be non-null, because the parser has
            // refused a null by now.
            if (!set || !text) {
                std::free(set);
                std::free(text);
                vq_ipset_free(&parsed);
                vq_snprintf(error_text, error_size, "%s memory allocation failure", key);
                return CFE_FAILED;
            }
            *set = parsed;  // the record moves; the table inside it is owned by the set
            // Freeing takes two steps: vq_ipset_free releases what the record holds, and std::free
            // releases the record, which came from calloc.
            if (table->ipstats_v6_aggregations) {
                vq_ipset_free(table->ipstats_v6_aggregations);
                std::free(table->ipstats_v6_aggregations);
            }
            // The table now owns the contents through set, so parsed must not be freed after this
            // point.
            table->ipstats_v6_aggregations = set;
            // The original text is kept beside the set because the dump prints it instead of
            // rebuilding the list from the set.
            cfg_take_str(&table->ipstats_v6_aggregations_text, text);
            return CFE_OK;
        }
        case CFE_RESET:
            if (table->ipstats_v6_aggregations) {
                vq_ipset_free(table->ipstats_v6_aggregations);
                std::free(table->ipstats_v6_aggregations);
                table->ipstats_v6_aggregations = nullptr;
            }
            cfg_free_str(&table->ipstats_v6_aggregations_text);
            return CFE_OK;
        case CFE_COPY: {
            if (!request || !request->dest) return CFE_OK;
            cfg_table_t *dest = request->dest;
            vq_ipset *copy = nullptr;
            if (table->ipstats_v6_aggregations) {
                copy = static_cast<vq_ipset *>(std::calloc(1, sizeof(vq_ipset)));
                // The record comes zeroed from calloc before vq_ipset_copy fills it. A failure
                // returns before the destination has been changed.
                if (!copy || vq_ipset_copy(copy, table->ipstats_v6_aggregations) != 0) {
                    std::free(copy);
                    vq_snprintf(error_text, error_size, "%s memory allocation failure", key);
                    return CFE_FAILED;
                }
            }
            // The old set is dropped only now that its replacement is ready. If the source has no
            // set, copy is still null and the destination ends up without one too.
            if (dest->ipstats_v6_aggregations) {
                vq_ipset_free(dest->ipstats_v6_aggregations);
                std::free(dest->ipstats_v6_aggregations);
            }
            dest->ipstats_v6_aggregations = copy;
            cfg_set_str(&dest->ipstats_v6_aggregations_text, table->ipstats_v6_aggregations_text);
            // The same test as in text_key: a source text without a destination text means the
            // copy failed.
            if (table->ipstats_v6_aggregations_text && !dest->ipstats_v6_aggregations_text) {
                vq_snprintf(error_text, error_size, "%s memory allocation failure", key);
                return CFE_FAILED;
            }
            return CFE_OK;
        }
        case CFE_DUMP:
            if (request && row)
                log_message(
                    request->level, request->facility, 2878, "(cfgid=%lu) Parameter: %s=%s",
                    cfg_key_cfgid(table), row->name,
                    table->ipstats_v6_aggregations_text ? table->ipstats_v6_aggregations_text : "<NULL>");
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

// Generates one handler per text key, which differ only in the field, the rule and the log code.
// The rule must refuse null, as text_key copies the value without another test.
#define TRACKING_TEXT_HANDLER(name, field, rule, code)                                                       \
    cfe_result name(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,                 \
             char *error_text, size_t error_size) {                                                          \
        return text_key(&cfg_table_t::field, rule, code, kind, row, table, request, error_text, error_size); \
    }
// The field is used twice, once as the member to write and once as the template argument of the
// dump, so the two cannot drift apart. The null is the stored callback: a parsed port leaves no
// log line.
#define TRACKING_PORT_HANDLER(name, field, rule, code)                                                 \
    cfe_result name(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,           \
             char *error_text, size_t error_size) {                                                    \
        return number_key<uint32_t>(&cfg_table_t::field, rule, nullptr,                                \
                                    dump_number<&cfg_table_t::field, code>, kind, row, table, request, \
                                    error_text, error_size);                                           \
    }

// Each use expands to a complete function definition, so no semicolon follows. The last number is
// the code of the key's dump line.
TRACKING_TEXT_HANDLER(cfg_ipstats_host_protected_handler, ipstats_host_protected, url_rule, 2922)
TRACKING_TEXT_HANDLER(cfg_sigtrack_host_protected_handler, sigtrack_host_protected, url_rule, 2923)
TRACKING_TEXT_HANDLER(cfg_ipstats_path_protected_handler, ipstats_path_protected, url_rule, 2925)
TRACKING_TEXT_HANDLER(cfg_sigtrack_path_protected_handler, sigtrack_path_protected, url_rule, 2926)
TRACKING_TEXT_HANDLER(cfg_sigtrack_update_path_protected_handler, sigtrack_update_path_protected, url_rule,
                      2941)
TRACKING_PORT_HANDLER(cfg_ipstats_port_protected_handler, ipstats_port_protected, plain_port_rule, 2937)
TRACKING_PORT_HANDLER(cfg_ipstats_ssl_protected_handler, ipstats_ssl_protected, plain_port_rule, 2938)
TRACKING_PORT_HANDLER(cfg_sigtrack_port_protected_handler, sigtrack_port_protected, plain_port_rule, 2939)
TRACKING_PORT_HANDLER(cfg_sigtrack_ssl_protected_handler, sigtrack_ssl_protected, ssl_port_rule, 2940)
