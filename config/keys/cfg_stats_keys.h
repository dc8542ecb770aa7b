#pragma once
// Handlers of the statistics keys (section "STATS") and of the four upload keys of "CORE".
// - Every handler follows cfe_handler_fn (config/cfe_params.h): CFE_PARSE stores into the table
//   it is given, CFE_VALIDATE only checks, CFE_RESET clears (to 0, null or no boundaries;
//   "enable protected upload" to 1), CFE_COPY copies into the request's destination table (texts
//   and the size boundaries as copies), CFE_DUMP logs at the request's level and facility.
//   Refusals are returned with their error text and 8, never logged here; a refused value
//   changes nothing. 11 for a null table, or when a copy cannot be made.
// - Booleans take the words of cfg_parse_bool, leave "yes" or "no" as the normalised value and
//   dump as "true" or "false".
// - Nothing here keeps state; the handlers run inside commits, under the engine lock.

#include <cstddef>

#include "config/cfe_params.h"

cfe_result cfg_report_statistics_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size);
// Minutes, at least 1.
cfe_result cfg_stats_interval_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                               char *error_text, size_t error_size);
cfe_result cfg_anonymize_statistics_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size);
// ','-separated "proxy auth" and "whitelist" (exact, blanks around each ignored, empty pieces
// skipped): the two exclusion flags of the configuration report, stored together.
cfe_result cfg_exclude_stats_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size);
// The log ring's size, 0 included.
cfe_result cfg_max_stats_log_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size);
// Blank-separated class boundaries, kept in the order given (duplicates too).
cfe_result cfg_stats_message_sizes_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                    cfe_parse_req_t *request, char *error_text, size_t error_size);
// Protected upload host and path: any text but null or empty.
cfe_result cfg_stats_host_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_stats_path_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size);
// Protected upload ports, plain and TLS: 1 to 65535.
cfe_result cfg_stats_port_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_stats_ssl_protected_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                    cfe_parse_req_t *request, char *error_text, size_t error_size);
// A fraction of the interval it spreads, 0 or more.
cfe_result cfg_upload_jitter_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size);
cfe_result cfg_protected_upload_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                 cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_upload_fallback_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                cfe_parse_req_t *request, char *error_text, size_t error_size);
// Seconds before the first report, 0 included.
cfe_result cfg_initial_report_window_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                      cfe_parse_req_t *request, char *error_text, size_t error_size);
