#pragma once
// Handlers of the TRACKING keys and of "ip statistics ipv6 aggregations": whether fingerprint
// tracking and IP statistics run, the tracking host, the input queue size, upload limits and
// bandwidth, the IPv6 aggregation ranges and the protected upload targets.
// - Every handler follows cfe_handler_fn (config/cfe_params.h): CFE_PARSE stores into the table
//   it is given, CFE_VALIDATE only checks, CFE_RESET clears, CFE_COPY copies into the request's
//   destination table (CFE_FAILED when a copy cannot be made), CFE_DUMP logs at the request's
//   level and facility. Refusals are CFE_SYNTAX_ERROR with their text, never logged here.
// - "tracking hostname" looks its host up (IPv4 stream sockets) through the resolver hook only
//   when "enable fingerprint tracking" is on in the table it is given; a failed lookup never
//   refuses: the text is stored, the warning goes into the error text, CFE_PARSE answers
//   CFE_OK and CFE_VALIDATE CFE_OK_WARNING. Without a hook the system resolver is used.
// - "ip statistics ipv6 aggregations": entry n (from 1) of "range;precision ..." is stored with
//   the value {first: precision, second: n}, so vq_ipset_lookup gives the precision in first.
//   A precision above 128 is refused: it cuts the 128-bit address (IPv4 ranges included).
// - The hook is read inside commits, which the engine lock serialises; install it on the
//   start-up thread before the first commit.

#include <cstddef>

#include "config/cfe_params.h"

struct cfg_tracking_hooks {
    // 0 when host resolves for IPv4 stream sockets; else 1 with the resolver's error text.
    int (*resolve_host)(const char *host, char *error_text, size_t error_size);
};

// Copies the hooks in; null goes back to the system resolver.
void cfg_tracking_set_hooks(const cfg_tracking_hooks *hooks);

// The aggregation value parsed into set (initialised here): CFE_OK, CFE_SYNTAX_ERROR with the
// refusal text (set freed), CFE_FAILED without memory. key names the key in the texts.
int cfg_parse_ipv6_aggregations(const char *key, const char *value, vq_ipset *set, char *error_text,
                                size_t error_size);

cfe_result cfg_tracking_hostname_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_tracking_bandwidth_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                   cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_tracking_queue_size_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                    cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_enable_tracking_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_enable_ipstats_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                               char *error_text, size_t error_size);
cfe_result cfg_tracking_post_size_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                   cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_ipstats_post_size_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_ipv6_aggregations_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_ipstats_host_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                       cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_sigtrack_host_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                        cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_ipstats_port_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                       cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_sigtrack_port_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                        cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_ipstats_ssl_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                      cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_sigtrack_ssl_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                       cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_ipstats_path_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                       cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_sigtrack_path_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                        cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_sigtrack_update_path_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                               cfe_parse_req_t *request, char *error_text, size_t error_size);
