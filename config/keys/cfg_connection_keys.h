#pragma once
// Handlers of the keys that say how the engine reaches the maker's servers (host, ports, TLS,
// proxy and its credentials, local bind address, address family, time-outs, redirections,
// cache headers, customer id, var directory) and of "micro-update cache path".
// - Every handler follows cfe_handler_fn (config/cfe_params.h): CFE_PARSE stores into the
//   table it is given, CFE_VALIDATE only checks, CFE_RESET clears, CFE_COPY copies into the
//   request's destination (3 when a copy cannot be made), CFE_DUMP logs at the request's level
//   and facility. Refusals return their code with the error text, never logged here.
// - Credentials are never shown: the dumps print "******".
// - Host names are looked up through the resolve hook (installed by the update modules'
//   registration) only when "enable micro-updates" or "report statistics" is on in the table;
//   an unresolvable host is stored all the same, with the warning in the error text. Without
//   a hook no lookup is made.
// - "local address for m-u conns" keeps a native socket address (AF_INET or AF_INET6, port 0),
//   or the invalid-address mark (config/cfg_local_address.h) after a malformed file value.

#include <cstddef>

#include "config/cfe_params.h"

struct cfg_connection_hooks {
    // 0 when the host resolves; else 1 with the resolver's text, cut to size.
    int (*resolve_host)(const char *host, char *error_text, size_t error_size);
};

// Copies the hooks in; null removes them. Before the first commit that may look a host up.
void cfg_connection_set_hooks(const cfg_connection_hooks *hooks);

cfe_result cfg_ip_resolve_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size);
cfe_result cfg_mu_hostname_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                            char *error_text, size_t error_size);
// "service hostname": the checksum host (and the unprotected statistics upload host); any text,
// an empty one meaning no host. Dumped like "micro-update hostname".
cfe_result cfg_service_hostname_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                        cfe_parse_req_t *request, char *error_text, size_t error_size);
// "update session credentials": user:password, split at the first ':', the user not empty. The
// update session's user name and password; the password is wiped when the value goes.
cfe_result cfg_session_credentials_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                           cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_mu_port_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                        char *error_text, size_t error_size);
cfe_result cfg_https_port_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size);
cfe_result cfg_cache_control_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size);
cfe_result cfg_pragma_no_cache_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                char *error_text, size_t error_size);
cfe_result cfg_http_proxy_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size);
cfe_result cfg_proxy_basic_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                            char *error_text, size_t error_size);
cfe_result cfg_proxy_ntlm_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size);
cfe_result cfg_var_directory_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size);
cfe_result cfg_mu_timeout_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size);
cfe_result cfg_end_to_end_timeout_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                   char *error_text, size_t error_size);
cfe_result cfg_short_timeout_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size);
cfe_result cfg_local_address_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size);
cfe_result cfg_customer_id_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                            char *error_text, size_t error_size);
cfe_result cfg_follow_redirections_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                    cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_enable_ssl_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                           char *error_text, size_t error_size);
cfe_result cfg_mu_cache_path_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size);
