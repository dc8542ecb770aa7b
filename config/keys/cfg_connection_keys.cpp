/*
 * Handles the connection settings of a configuration table: host names, ports, proxy and session
 * credentials, timeouts, cache control, the local address and the directories. A handler is called
 * with a kind that selects the step: parse checks the request's value and stores it, validate
 * checks without storing, reset clears the field, copy duplicates it into request->dest, and dump
 * logs it. Plain text and number fields share text_field and number_handler, while settings that
 * own several fields or a derived value spell the steps out. Values taken from a request are
 * checked, and new strings allocated, before the table is changed, so a refused value normally
 * leaves the old setting in place. Host lookups go through the one shared hook set in g_hooks.
 * Relative directories are resolved against config_dir and separator at parse time, so those two
 * must already be in the table.
 */
#include "config/keys/cfg_connection_keys.h"

#include <netinet/in.h>
#include <strings.h>

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "config/cfg_local_address.h"
#include "config/keys/cfg_key_steps.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_textproc.h"

namespace {

// Starts with no resolver, and host_resolves then skips the lookup and reports success.
// cfg_connection_set_hooks replaces the whole struct.
cfg_connection_hooks g_hooks{};

// The longest reason text a resolver can hand back; host_resolves adds one byte for the
// terminator, giving a 128-byte buffer.
constexpr size_t kResolverTextMax = 127;

// A missing request and a request without a value both come out as null, so the handlers need a
// single test for "no value given".
const char *value_of(const cfe_parse_req_t *request) {
    return request ? request->value : nullptr;
}

void dump_text(const cfe_param_t *row, const cfg_table_t *table, const cfe_parse_req_t *request, int code,
               const char *text) {
    // The level and facility come from the request and the name from the row, so without either of
    // them the dump is silently skipped and the caller still returns CFE_OK.
    if (request && row)
        log_message(request->level, request->facility, code, "(cfgid=%lu) Parameter: %s=%s", cfg_key_cfgid(table),
                    row->name, text);
}

// The value is widened to long long so that one format serves both signed and unsigned fields: a
// cache age of -1 and a timeout of 4294967295 both print correctly. The unit is appended directly
// after the number, so it has to bring its own leading space.
void dump_number(const cfe_param_t *row, const cfg_table_t *table, const cfe_parse_req_t *request, int code,
                 long long value, const char *unit = "") {
    if (request && row)
        log_message(request->level, request->facility, code, "(cfgid=%lu) Parameter: %s=%lld%s", cfg_key_cfgid(table),
                    row->name, value, unit);
}

// An owned text field: reset, copy and dump; CFE_PARSE and CFE_VALIDATE are the caller's.
cfe_result text_field(char *cfg_table_t::*field, int kind, const cfe_param_t *row, cfg_table_t *table,
               cfe_parse_req_t *request, int dump_code) {
    // The field is a pointer to member, so the same code can reach it in the source table and in
    // request->dest. Kinds not listed here succeed without doing anything.
    switch (kind) {
        case CFE_RESET:
            cfg_free_str(&(table->*field));
            return CFE_OK;
        case CFE_COPY:
            // A copy without a destination is treated as nothing to do, not as an error.
            if (!request || !request->dest) return CFE_OK;
            cfg_set_str(&(request->dest->*field), table->*field);
            // A null destination is an error only when the source had text; an unset source field
            // correctly leaves the copy unset.
            return table->*field && !(request->dest->*field) ? CFE_UNKNOWN_ERROR : CFE_OK;
        case CFE_DUMP:
            dump_text(row, table, request, dump_code, cfg_shown_text(table->*field));
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

// A u32 field parsed with cfg_parse_uint and kept in [low, high]; refusals name the value
// through the two texts (without and with it).
struct number_key {
    // Selects the table member to work on, which lets one static description serve all calls for a
    // setting.
    uint32_t cfg_table_t::*field;
    // Both bounds are inclusive, and they are tested only for parsed values. Reset stores 0 even
    // when low is 1, so for such a field 0 can only mean that nothing was set.
    uint32_t low;
    uint32_t high;
    const char *no_value_text;  // null: the with-value text for every refusal
    const char *value_head;     // the with-value text: head, the value, tail
    const char *value_tail;
    int dump_code;
    // Text printed right after the number in a dump, such as " seconds" with its leading space, or
    // an empty string for plain numbers.
    const char *unit;
};

cfe_result number_handler(const number_key &k, int kind, const cfe_param_t *row, cfg_table_t *table,
                   cfe_parse_req_t *request, char *error_text, size_t error_size, uint32_t *parsed) {
    // The callers that wrap this function have no table check of their own and rely on this one.
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            uint32_t v = 0;
            // The null test has to come first because strlen needs a real string. The range is
            // looked at only after a successful parse, when v holds the number: with bounds 1 to
            // 65535, "0" and "65536" both parse but are refused here.
            if (!value || cfg_parse_uint(value, strlen(value), &v) != 0 || v < k.low || v > k.high) {
                // The separate text is used only when there is no value at all and the key
                // supplies one. Otherwise the message is built from head, value and tail, with
                // cfg_shown_text standing between a null value and the format.
                if (!value && k.no_value_text)
                    vq_snprintf(error_text, error_size, "%s", k.no_value_text);
                else
                    vq_snprintf(error_text, error_size, "%s%s%s", k.value_head, cfg_shown_text(value), k.value_tail);
                return CFE_SYNTAX_ERROR;
            }
            // Written for validate as well as parse, and left alone on a refusal. A caller that
            // acts on the number must therefore check both the kind and the result.
            if (parsed) *parsed = v;
            if (kind == CFE_PARSE) table->*k.field = v;
            return CFE_OK;
        }
        case CFE_RESET:
            table->*k.field = 0;
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) request->dest->*k.field = table->*k.field;
            return CFE_OK;
        case CFE_DUMP:
            dump_number(row, table, request, k.dump_code, table->*k.field, k.unit);
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

// The features that need the update service's host, named as the warning names them.
const char *host_feature(const cfg_table_t *table) {
    bool stats = table->report_statistics != 0;
    bool updates = table->enable_micro_updates != 0;
    // Has to be tested before the single features, otherwise the warning would name just one of
    // the two.
    if (stats && updates) return "both micro-update downloads and statistics reporting";
    if (stats) return "statistics reporting";
    if (updates) return "micro-update downloads";
    return nullptr;
}

// Looks the host up when a feature needs it; false with the warning written when it fails.
bool host_resolves(const cfg_table_t *table, const char *what, const char *host, char *error_text,
                   size_t error_size) {
    const char *feature = host_feature(table);
    // The flags are read from the table as it stands now, so a feature switched on after the host
    // was parsed does not cause a lookup of that host. With no feature or no resolver the function
    // returns true and leaves error_text untouched.
    if (!feature || !g_hooks.resolve_host) return true;
    // Starts empty so the warning below still has a valid string to print if the resolver fails
    // without writing a reason.
    char text[kResolverTextMax + 1] = "";
    if (g_hooks.resolve_host(host, text, sizeof text) == 0) return true;
    vq_snprintf(error_text, error_size, "Can not resolve %s hostname %s (%s), expect %s to fail.", what, host, text,
              feature);
    return false;
}

bool is_full_path(const char *value) {
    // A full path starts with '/' or with a letter and a colon, so "C:data" counts as full without
    // any separator after the colon. An empty string is not a full path, but value must not be
    // null.
    if (value[0] == '/') return true;
    return strlen(value) > 1 && value[1] == ':' &&
           ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'));
}

// A zero separator in the table means none was set, and '/' is used instead.
char separator_of(const cfg_table_t *table) {
    return table->separator ? table->separator : '/';
}

char *joined(const char *first, char sep, const char *second, const char *third = nullptr) {
    // The final 2 covers the first separator and the terminator; a third part adds its own length
    // plus one more separator. For "/etc", "cache" and "micro_updates" that is 4 + 5 + 14 + 2 =
    // 25, exactly the 24 characters of "/etc/cache/micro_updates" and its terminator. The caller
    // owns the result, which is null when the allocation fails.
    size_t n = strlen(first) + strlen(second) + (third ? strlen(third) + 1 : 0) + 2;
    char *out = static_cast<char *>(malloc(n));
    if (!out) return nullptr;
    if (third)
        vq_snprintf(out, n, "%s%c%s%c%s", first, sep, second, sep, third);
    else
        vq_snprintf(out, n, "%s%c%s", first, sep, second);
    return out;
}

// An address field has three states: null for unset, the shared marker from cfg_invalid_address
// for a bad value that was kept, or a heap block owned by the table. The marker is shared between
// tables and must not be passed to free, so it is recognised by comparing pointers. The field is
// null afterwards in all three cases.
void free_address(sockaddr_storage **address) {
    if (*address != cfg_invalid_address()) free(*address);
    *address = nullptr;
}

// The native socket address of an IPv4 or IPv6 text, port 0; null when it is none.
sockaddr_storage *parse_address(const char *value) {
    if (!value) return nullptr;
    // A colon cannot occur in a dotted IPv4 address, so its presence alone decides which family
    // the text is parsed as.
    bool v6 = strchr(value, ':') != nullptr;
    unsigned char bytes[16];
    if (vq_inet_pton(v6 ? 23 : 2, value, bytes) != 0) return nullptr;
    // Zeroed memory supplies port 0 and clears every field that is not set below, including the
    // IPv6 flow and scope fields. The full sockaddr_storage is allocated even for IPv4, because
    // the copy step duplicates the whole struct.
    auto *address = static_cast<sockaddr_storage *>(calloc(1, sizeof(sockaddr_storage)));
    if (!address) return nullptr;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(address);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, bytes, 16);
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(address);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr, bytes, 4);
    }
    return address;
}

}  // namespace

// The struct is copied, so the caller's object need not outlive the call. Passing null removes the
// hooks and thereby turns host lookups off.
void cfg_connection_set_hooks(const cfg_connection_hooks *hooks) {
    g_hooks = hooks ? *hooks : cfg_connection_hooks{};
}

cfe_result cfg_ip_resolve_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            // Stores 1 for ipv4 and 2 for ipv6, compared without regard to case, so "IPv6" gives
            // 2. A missing or unknown word gives 0, which is refused below; in the table 0 is
            // therefore left to mean unset, as reset writes it.
            uint32_t v = !value ? 0 : strcasecmp(value, "ipv4") == 0 ? 1 : strcasecmp(value, "ipv6") == 0 ? 2 : 0;
            if (v == 0) {
                vq_snprintf(error_text, error_size, "Invalid ip resolution value, must be \"ipv4\" or \"ipv6\"");
                return CFE_SYNTAX_ERROR;
            }
            if (kind == CFE_PARSE) table->ip_resolve = v;
            return CFE_OK;
        }
        case CFE_RESET:
            table->ip_resolve = 0;
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) request->dest->ip_resolve = table->ip_resolve;
            return CFE_OK;
        case CFE_DUMP:
            dump_number(row, table, request, 2854, table->ip_resolve);
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_mu_hostname_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                            char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    // Only parse and validate need rules particular to this setting; the other kinds go to the
    // shared text handling.
    if (kind != CFE_PARSE && kind != CFE_VALIDATE)
        return text_field(&cfg_table_t::mu_hostname, kind, row, table, request, 2295);
    const char *value = value_of(request);
    if (!value || !*value) {
        vq_snprintf(error_text, error_size, "Bad host specification \"%s\", must be valid host name",
                  cfg_shown_text(value));
        return CFE_SYNTAX_ERROR;
    }
    // A failed lookup does not refuse the host. Validate turns it into CFE_OK_WARNING, while parse
    // stores the name and returns CFE_OK, with the warning left in error_text.
    bool resolved = host_resolves(table, "micro-update", value, error_text, error_size);
    if (kind == CFE_VALIDATE) return resolved ? CFE_OK : CFE_OK_WARNING;
    cfg_set_str(&table->mu_hostname, value);
    // The value is known to be non-empty here, so a null field after cfg_set_str means that the
    // copy failed.
    return table->mu_hostname ? CFE_OK : CFE_UNKNOWN_ERROR;
}

cfe_result cfg_service_hostname_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                        cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    if (kind != CFE_PARSE && kind != CFE_VALIDATE)
        return text_field(&cfg_table_t::service_hostname, kind, row, table, request, 2295);
    const char *value = value_of(request);
    // Only a missing value is refused: unlike cfg_mu_hostname_handler, this one accepts an empty
    // string and does no lookup.
    if (!value) {
        vq_snprintf(error_text, error_size, "Bad host specification \"%s\", must be valid host name",
                    cfg_shown_text(value));
        return CFE_SYNTAX_ERROR;
    }
    if (kind == CFE_VALIDATE) return CFE_OK;
    cfg_set_str(&table->service_hostname, value);
    return table->service_hostname ? CFE_OK : CFE_UNKNOWN_ERROR;
}

cfe_result cfg_session_credentials_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                           cfe_parse_req_t *request, char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            // Splitting at the first colon lets the password contain colons: "ann:pa:ss" gives
            // user "ann" and password "pa:ss". A colon in first position is refused because the
            // user would be empty, whereas "ann:" passes with an empty password.
            const char *colon = value ? strchr(value, ':') : nullptr;
            if (!colon || colon == value) {
                // The value is a secret: it is not repeated in the refusal.
                vq_snprintf(error_text, error_size, "Invalid update session credentials (%s)",
                            "must be of the form user:password");
                return CFE_SYNTAX_ERROR;
            }
            if (kind == CFE_VALIDATE) return CFE_OK;
            // Both strings are allocated before the table is touched, so running out of memory
            // leaves the old user and password together instead of mixing an old half with a new
            // one. For "ann:pw" the offset of the colon is 3, and the extra byte holds the
            // terminator.
            char *user = static_cast<char *>(malloc(static_cast<size_t>(colon - value) + 1));
            char *password = vq_strdup(colon + 1);
            if (!user || !password) {
                free(user);
                free(password);
                return CFE_UNKNOWN_ERROR;
            }
            memcpy(user, value, static_cast<size_t>(colon - value));
            user[colon - value] = '\0';
            // The old password is wiped while the table still points to it; once the new string is
            // taken over, the old bytes can no longer be reached from here. OPENSSL_cleanse is
            // used because a plain memset just before a release may be optimised away.
            if (table->update_session_password)
                OPENSSL_cleanse(table->update_session_password, strlen(table->update_session_password));
            // Ownership of both strings passes to the table, which is why they are not freed on
            // this path.
            cfg_take_str(&table->update_session_user, user);
            cfg_take_str(&table->update_session_password, password);
            return CFE_OK;
        }
        case CFE_RESET:
            // The wipe must come before cfg_free_str, and it needs the null check because strlen
            // cannot take a null pointer.
            if (table->update_session_password)
                OPENSSL_cleanse(table->update_session_password, strlen(table->update_session_password));
            cfg_free_str(&table->update_session_user);
            cfg_free_str(&table->update_session_password);
            return CFE_OK;
        case CFE_COPY:
            if (!request || !request->dest) return CFE_OK;
            cfg_set_str(&request->dest->update_session_user, table->update_session_user);
            cfg_set_str(&request->dest->update_session_password, table->update_session_password);
            // Either half may be unset in the source, so each is compared with its own copy; a
            // copy fails only where the source had text and the destination has none.
            return (table->update_session_user && !request->dest->update_session_user) ||
                           (table->update_session_password && !request->dest->update_session_password)
                       ? CFE_UNKNOWN_ERROR
                       : CFE_OK;
        case CFE_DUMP:
            // A fixed mask is logged, whether or not credentials are set, so the dump reveals
            // neither the secret nor its length.
            dump_text(row, table, request, 2295, "******");
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_mu_port_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                        char *error_text, size_t error_size) {
    static const number_key k{&cfg_table_t::mu_port,
                              1,
                              65535,
                              "Invalid micro-update port value, must be a positive integer <=65535",
                              "Invalid micro-update port value ", ", must be a positive integer <=65535",
                              2301,
                              ""};
    uint32_t port = 0;
    cfe_result rc = number_handler(k, kind, row, table, request, error_text, error_size, &port);
    // A port other than 25 or 80 is only warned about and stays stored: 8080 is kept and logged,
    // 80 is kept silently. The kind test keeps validate quiet, and the result test avoids acting
    // on the initial 0 after a refusal.
    if (kind == CFE_PARSE && rc == CFE_OK && port != 25 && port != 80)
        log_message(HOST_LOG_WARNING, "CONFIG", 2302,
                    "micro-update port is set to %d but micro-update servers only listen on port 25 or 80",
                    static_cast<int>(port));
    return rc;
}

cfe_result cfg_https_port_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size) {
    static const number_key k{&cfg_table_t::https_port,
                              1,
                              65535,
                              "Invalid https port value, must be a positive integer <=65535",
                              "Invalid https port value ", ", must be a positive integer <=65535",
                              2623,
                              ""};
    // The parsed number is not needed here, so null is passed in place of the output pointer.
    return number_handler(k, kind, row, table, request, error_text, error_size, nullptr);
}

cfe_result cfg_cache_control_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            if (!value) {
                vq_snprintf(error_text, error_size, "Invalid cache control max age value, must be an integer >= -1");
                return CFE_SYNTAX_ERROR;
            }
            // The sign is removed by hand because the number is parsed as unsigned. "-1" becomes 1
            // with negative set and is stored as -1, and "-2" is refused since n is greater than
            // 1. Without a sign the limit is INT32_MAX, so 2147483647 fits the signed field and
            // 2147483648 is refused.
            bool negative = value[0] == '-';
            const char *digits = negative ? value + 1 : value;
            uint32_t n = 0;
            if (cfg_parse_uint(digits, strlen(digits), &n) != 0 || (negative && n > 1) ||
                (!negative && n > INT32_MAX)) {
                vq_snprintf(error_text, error_size, "Invalid cache control max age value %s, must be an integer >= -1",
                          value);
                return CFE_SYNTAX_ERROR;
            }
            if (kind == CFE_PARSE) table->cache_control_max_age = negative ? -static_cast<int32_t>(n) : static_cast<int32_t>(n);
            return CFE_OK;
        }
        case CFE_RESET:
            // The reset value is -1 rather than 0, because 0 is a maximum age that can be
            // configured.
            table->cache_control_max_age = -1;
            return CFE_OK;
        case CFE_COPY:
            if (request && request->dest) request->dest->cache_control_max_age = table->cache_control_max_age;
            return CFE_OK;
        case CFE_DUMP:
            dump_number(row, table, request, 2855, table->cache_control_max_age);
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_pragma_no_cache_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                char *error_text, size_t error_size) {
    // There is no switch on the kind here: every kind is passed on, so changes to how this setting
    // is parsed, copied or dumped belong in cfg_bool_key.
    return cfg_bool_key(&cfg_table_t::pragma_no_cache, cfg_bool_refusal::boolean_value, 2856, kind, row, table,
                        request, error_text, error_size);
}

cfe_result cfg_http_proxy_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            // The last colon separates the port, so a host that contains colons itself, as an IPv6
            // address does, stays whole.
            const char *colon = value ? strrchr(value, ':') : nullptr;
            const char *reason = nullptr;
            // Lives outside the branches because reason may point into it when the message is
            // formatted further down.
            char reason_text[128];
            cfe_result code = CFE_SYNTAX_ERROR;
            uint32_t port = 0;
            if (!colon || !colon[1]) {
                reason = "must be of the form host:port or addr:port";
            } else if (cfg_parse_uint(colon + 1, strlen(colon + 1), &port) != 0) {
                vq_snprintf(reason_text, sizeof reason_text, "malformed port specification %s", colon + 1);
                reason = reason_text;
            } else if (port < 1 || port > 65535) {
                reason = "port must be in the range 1-65535";
                // A port that is a number but out of range gets its own result code: "proxy:70000"
                // yields CFE_BAD_VALUE, while "proxy:abc" and "proxy:" yield CFE_SYNTAX_ERROR.
                code = CFE_BAD_VALUE;
            }
            if (reason) {
                vq_snprintf(error_text, error_size, "Invalid proxy specification %s (%s), preserving original setting.",
                          cfg_shown_text(value), reason);
                return code;
            }
            // The resolver needs a terminated string, so the part before the colon is copied out
            // first. Validate frees that copy again, and parse hands it to the table.
            char *host = vq_strndup(value, static_cast<size_t>(colon - value));
            if (!host) return CFE_UNKNOWN_ERROR;
            bool resolved = host_resolves(table, "http proxy", host, error_text, error_size);
            if (kind == CFE_VALIDATE) {
                free(host);
                return resolved ? CFE_OK : CFE_OK_WARNING;
            }
            cfg_take_str(&table->http_proxy_host, host);
            // The range check above guarantees that the port fits in 16 bits, so the cast loses
            // nothing.
            table->http_proxy_port = static_cast<uint16_t>(port);
            return CFE_OK;
        }
        case CFE_RESET:
            cfg_free_str(&table->http_proxy_host);
            table->http_proxy_port = 0;
            return CFE_OK;
        case CFE_COPY:
            if (!request || !request->dest) return CFE_OK;
            cfg_set_str(&request->dest->http_proxy_host, table->http_proxy_host);
            request->dest->http_proxy_port = table->http_proxy_port;
            return table->http_proxy_host && !request->dest->http_proxy_host ? CFE_UNKNOWN_ERROR : CFE_OK;
        case CFE_DUMP:
            if (request && row)
                log_message(request->level, request->facility, 2309, "(cfgid=%lu) Parameter: %s=%s:%d",
                            cfg_key_cfgid(table), row->name, cfg_shown_text(table->http_proxy_host),
                            static_cast<int>(table->http_proxy_port));
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_proxy_basic_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                            char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            const char *colon = value ? strchr(value, ':') : nullptr;
            // A colon with at least one character after it is required, so "ann:" is refused here
            // although cfg_session_credentials_handler accepts that form.
            if (!colon || !colon[1]) {
                vq_snprintf(error_text, error_size, "Invalid proxy auth value \"%s\" (%s)", cfg_shown_text(value),
                          "must be of the form user:password");
                return CFE_SYNTAX_ERROR;
            }
            if (kind == CFE_VALIDATE) return CFE_OK;
            static const char kPrefix[] = "Proxy-Authorization: Basic ";
            size_t n = strlen(value);
            // sizeof kPrefix counts the terminator, 28 bytes for 27 characters. Since the encoded
            // text starts at offset 27, one byte beyond the encoded size is left over for a
            // terminator.
            size_t room = sizeof kPrefix + VQ_TEXTPROC_en_base64_size(n);
            char *header = static_cast<char *>(malloc(room));
            char *credentials = vq_strdup(value);
            if (!header || !credentials) {
                free(header);
                free(credentials);
                return CFE_UNKNOWN_ERROR;
            }
            memcpy(header, kPrefix, sizeof kPrefix);
            // Encoding starts on top of the prefix's terminator, hence the minus 1; starting one
            // byte later would leave the header ending right after "Basic ".
            VQ_TEXTPROC_en_base64(value, n, header + sizeof kPrefix - 1);
            // The plain credentials and the finished header are replaced together, after both
            // allocations have succeeded, so the two always describe the same login.
            cfg_take_str(&table->proxy_basic_credentials, credentials);
            cfg_take_str(&table->proxy_basic_header, header);
            return CFE_OK;
        }
        case CFE_RESET:
            // The credentials are wiped before they are released, because the pointer is gone
            // after cfg_free_str.
            if (table->proxy_basic_credentials)
                OPENSSL_cleanse(table->proxy_basic_credentials, strlen(table->proxy_basic_credentials));
            cfg_free_str(&table->proxy_basic_credentials);
            cfg_free_str(&table->proxy_basic_header);
            return CFE_OK;
        case CFE_COPY:
            if (!request || !request->dest) return CFE_OK;
            cfg_set_str(&request->dest->proxy_basic_credentials, table->proxy_basic_credentials);
            cfg_set_str(&request->dest->proxy_basic_header, table->proxy_basic_header);
            return (table->proxy_basic_credentials && !request->dest->proxy_basic_credentials) ||
                           (table->proxy_basic_header && !request->dest->proxy_basic_header)
                       ? CFE_UNKNOWN_ERROR
                       : CFE_OK;
        case CFE_DUMP:
            dump_text(row, table, request, 2310, "******");
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_proxy_ntlm_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            const char *first = value ? strchr(value, ':') : nullptr;
            // Only the presence of two colons is checked. Further colons belong to the password,
            // because the text after the second one is never split.
            const char *second = first ? strchr(first + 1, ':') : nullptr;
            if (!second) {
                vq_snprintf(error_text, error_size, "Invalid proxy NTLM auth value \"%s\" (%s)", cfg_shown_text(value),
                          "must be of the form domain:user:password");
                return CFE_SYNTAX_ERROR;
            }
            if (kind == CFE_VALIDATE) return CFE_OK;
            // domain/user:password
            char *credentials = vq_strdup(value);
            if (!credentials) return CFE_UNKNOWN_ERROR;
            // Only the first colon changes, so the length stays the same: "corp:ann:pw" is stored
            // as "corp/ann:pw". The value in the table therefore differs from what was configured
            // and would not pass this handler's own check again.
            credentials[first - value] = '/';
            cfg_take_str(&table->proxy_ntlm_credentials, credentials);
            return CFE_OK;
        }
        case CFE_RESET:
            if (table->proxy_ntlm_credentials)
                OPENSSL_cleanse(table->proxy_ntlm_credentials, strlen(table->proxy_ntlm_credentials));
            cfg_free_str(&table->proxy_ntlm_credentials);
            return CFE_OK;
        case CFE_COPY:
            if (!request || !request->dest) return CFE_OK;
            cfg_set_str(&request->dest->proxy_ntlm_credentials, table->proxy_ntlm_credentials);
            return table->proxy_ntlm_credentials && !request->dest->proxy_ntlm_credentials ? CFE_UNKNOWN_ERROR : CFE_OK;
        case CFE_DUMP:
            dump_text(row, table, request, 2311, "******");
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_var_directory_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size) {
    (void)error_text;
    (void)error_size;
    if (!table) return CFE_FAILED;
    // Any value is acceptable, since a missing or empty one falls back to a default, so there is
    // nothing to validate.
    if (kind == CFE_VALIDATE) return CFE_OK;
    if (kind != CFE_PARSE) return text_field(&cfg_table_t::var_directory, kind, row, table, request, 2857);
    const char *value = value_of(request);
    if (!value || !*value) value = "var";
    // A full path is stored as given and anything else is placed under config_dir: with
    // "/etc/app", an empty value becomes "/etc/app/var". The result is fixed at this moment, so
    // changing config_dir later does not move it.
    char *full = is_full_path(value) ? vq_strdup(value)
                                     : joined(table->config_dir ? table->config_dir : "", separator_of(table), value);
    if (!full) return CFE_UNKNOWN_ERROR;
    cfg_take_str(&table->var_directory, full);
    return CFE_OK;
}

cfe_result cfg_mu_timeout_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size) {
    // With a lower bound of 1 and the largest uint32_t as upper bound, the range check refuses
    // only 0. The null text means that a missing value is reported with the same message as a bad
    // one.
    static const number_key k{&cfg_table_t::mu_timeout, 1, UINT32_MAX, nullptr,
                              "Invalid timeout value ", ", must be positive integer", 2296, " seconds"};
    return number_handler(k, kind, row, table, request, error_text, error_size, nullptr);
}

cfe_result cfg_end_to_end_timeout_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                   char *error_text, size_t error_size) {
    // Same rules as cfg_mu_timeout_handler, kept in a separate field so the two limits can be set
    // independently.
    static const number_key k{&cfg_table_t::mu_end_to_end_timeout, 1, UINT32_MAX, nullptr,
                              "Invalid end to end timeout value ", ", must be positive integer", 2297, " seconds"};
    return number_handler(k, kind, row, table, request, error_text, error_size, nullptr);
}

cfe_result cfg_short_timeout_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size) {
    // A third independent limit in seconds; 0 is refused at parse time, so a 0 in the field comes
    // from reset, or from copying a field that was reset.
    static const number_key k{&cfg_table_t::mu_short_end_to_end_timeout, 1, UINT32_MAX, nullptr,
                              "Invalid short end to end timeout value ", ", must be positive integer", 2298,
                              " seconds"};
    return number_handler(k, kind, row, table, request, error_text, error_size, nullptr);
}

cfe_result cfg_local_address_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            sockaddr_storage *address = parse_address(value);
            if (!address) {
                vq_snprintf(error_text, error_size, "Malformed address \"%s\"", cfg_shown_text(value));
                // A file value that is kept marks the generation, so connections refuse to
                // start rather than go out from an address nobody chose.
                if (kind == CFE_PARSE && request && request->keep_on_error) {
                    // Releases an address stored earlier before the marker replaces the pointer,
                    // which would otherwise leak it. Validate never gets here, because it must not
                    // alter the table.
                    free_address(&table->local_address);
                    table->local_address = cfg_invalid_address();
                }
                return CFE_SYNTAX_ERROR;
            }
            if (kind == CFE_VALIDATE) {
                free(address);
                return CFE_OK;
            }
            // The text is duplicated before the old address is released, so a failed allocation
            // leaves the previous address and its text as they were.
            char *text = vq_strdup(value);
            if (!text) {
                free(address);
                return CFE_UNKNOWN_ERROR;
            }
            free_address(&table->local_address);
            // The table takes over the parsed block. This also replaces the invalid marker, so a
            // good value clears the effect of an earlier bad one.
            table->local_address = address;
            cfg_take_str(&table->local_address_text, text);
            return CFE_OK;
        }
        case CFE_RESET:
            cfg_free_str(&table->local_address_text);
            // The marker deliberately survives a reset: only a null or owned address is cleared,
            // and a table marked as invalid stays marked until a valid address is parsed or copied
            // into it.
            if (table->local_address != cfg_invalid_address()) free_address(&table->local_address);
            return CFE_OK;
        case CFE_COPY: {
            if (!request || !request->dest) return CFE_OK;
            cfg_table_t *dest = request->dest;
            cfg_set_str(&dest->local_address_text, table->local_address_text);
            // Leaves the destination null, which is already the right result when the source has
            // no address and neither branch below runs.
            free_address(&dest->local_address);
            if (table->local_address == cfg_invalid_address()) {
                // The marker is recognised by its pointer value, so it is passed on as it is; a
                // duplicate of its contents would look like an ordinary address.
                dest->local_address = cfg_invalid_address();
            } else if (table->local_address) {
                // An ordinary address gets a block of its own because each table frees its address
                // separately; sharing the pointer would release it twice. If the allocation fails,
                // the destination stays null.
                dest->local_address = static_cast<sockaddr_storage *>(malloc(sizeof(sockaddr_storage)));
                if (!dest->local_address) return CFE_UNKNOWN_ERROR;
                *dest->local_address = *table->local_address;
            }
            return table->local_address_text && !dest->local_address_text ? CFE_UNKNOWN_ERROR : CFE_OK;
        }
        case CFE_DUMP:
            dump_text(row, table, request, 2299, cfg_shown_text(table->local_address_text));
            return CFE_OK;
        default:
            return CFE_OK;
    }
}

cfe_result cfg_customer_id_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                            char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    if (kind != CFE_PARSE && kind != CFE_VALIDATE)
        return text_field(&cfg_table_t::customer_id, kind, row, table, request, 2300);
    const char *value = value_of(request);
    // An empty string is refused along with a missing one, so a stored identification always has
    // at least one character.
    if (!value || !*value) {
        vq_snprintf(error_text, error_size, "Malformed identification string \"%s\", must be non-empty",
                  cfg_shown_text(value));
        return CFE_SYNTAX_ERROR;
    }
    if (kind == CFE_VALIDATE) return CFE_OK;
    cfg_set_str(&table->customer_id, value);
    return table->customer_id ? CFE_OK : CFE_UNKNOWN_ERROR;
}

cfe_result cfg_follow_redirections_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                    cfe_parse_req_t *request, char *error_text, size_t error_size) {
    // The lower bound is 0, so "0" is valid here, unlike for the timeouts. Reset stores 0 too, and
    // the two cannot be told apart afterwards.
    static const number_key k{&cfg_table_t::follow_http_redirections, 0, UINT32_MAX, nullptr,
                              "Follow http redirections value ", ", must be positive integer or null", 2303, ""};
    uint32_t v = 0;
    cfe_result rc = number_handler(k, kind, row, table, request, error_text, error_size, &v);
    // Logged only when a value was really stored; validate fills v as well, but it changes nothing
    // in the table.
    if (kind == CFE_PARSE && rc == CFE_OK)
        log_message(HOST_LOG_DEBUG, "MICROUPDATE", HOST_LOG_CODE_DEBUG, "New mu follow http redirections value %d",
                    static_cast<int>(v));
    return rc;
}

cfe_result cfg_enable_ssl_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size) {
    return cfg_bool_key(&cfg_table_t::enable_ssl, cfg_bool_refusal::value_must_be, 2849, kind, row, table, request,
                        error_text, error_size);
}

cfe_result cfg_mu_cache_path_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size) {
    if (!table) return CFE_FAILED;
    switch (kind) {
        case CFE_PARSE:
        case CFE_VALIDATE: {
            const char *value = value_of(request);
            if (!value || !*value) {
                vq_snprintf(error_text, error_size, "Invalid path value \"%s\"", cfg_shown_text(value));
                return CFE_SYNTAX_ERROR;
            }
            if (kind == CFE_VALIDATE) return CFE_OK;
            char sep = separator_of(table);
            // A full value only gets the subdirectory appended, so "/data" becomes
            // "/data/micro_updates". A relative one is also placed under config_dir: "cache" with
            // "/etc/app" becomes "/etc/app/cache/micro_updates".
            char *full = is_full_path(value)
                             ? joined(value, sep, "micro_updates")
                             : joined(table->config_dir ? table->config_dir : "", sep, value, "micro_updates");
            // The text as configured is kept next to the derived path, because the dump shows the
            // two separately.
            char *copy = vq_strdup(value);
            // Either pointer may be the one that failed; free accepts null, so both can be
            // released without further tests.
            if (!full || !copy) {
                free(full);
                free(copy);
                return CFE_UNKNOWN_ERROR;
            }
            cfg_take_str(&table->mu_cache_path_value, copy);
            cfg_take_str(&table->mu_cache_path, full);
            return CFE_OK;
        }
        case CFE_RESET:
            cfg_free_str(&table->mu_cache_path_value);
            cfg_free_str(&table->mu_cache_path);
            return CFE_OK;
        case CFE_COPY:
            if (!request || !request->dest) return CFE_OK;
            cfg_set_str(&request->dest->mu_cache_path_value, table->mu_cache_path_value);
            cfg_set_str(&request->dest->mu_cache_path, table->mu_cache_path);
            return table->mu_cache_path && !request->dest->mu_cache_path ? CFE_UNKNOWN_ERROR : CFE_OK;
        case CFE_DUMP:
            // Tested here as well as in dump_text, because the calls below read request->facility
            // directly.
            if (!request || !row) return CFE_OK;
            dump_text(row, table, request, 2175, cfg_shown_text(table->mu_cache_path_value));
            // The configured text is logged at the level the request asks for, while the derived
            // paths appear only at debug level. The var path belongs to cfg_var_directory_handler
            // and is shown as it stands in the table at this moment.
            log_message(HOST_LOG_DEBUG, request->facility, HOST_LOG_CODE_DEBUG,
                        "(cfgid=%lu) Parameter: full cache path=%s", cfg_key_cfgid(table),
                        cfg_shown_text(table->mu_cache_path));
            log_message(HOST_LOG_DEBUG, request->facility, HOST_LOG_CODE_DEBUG, "(cfgid=%lu) Parameter: full var path=%s",
                        cfg_key_cfgid(table), cfg_shown_text(table->var_directory));
            return CFE_OK;
        default:
            return CFE_OK;
    }
}
