#pragma once
// Handlers of the MICROUPDATE keys that say whether and when the update loader downloads: start-up
// time-outs, intervals and jitter, per-path timing overrides, crash-recovery durations and the
// quickstart and complete caches ("micro-update cache path" is with the connection keys).
// - Every handler follows cfe_handler_fn (config/cfe_params.h): CFE_PARSE stores into the table
//   it is given, CFE_VALIDATE only checks, CFE_RESET clears, CFE_COPY copies into the request's
//   destination (CFE_FAILED when a copy cannot be made), CFE_DUMP logs at the request's level
//   and facility. Refusals return their code with the error text, never logged here.
// - "micro-update interval" is in hours and kept in seconds: at most 1193046 hours, so that the
//   seconds fit 32 bits. Its "auto" follows the "ACF Cfg" value (24 hours without one): the
//   request's display text reads "auto" and its out source names the store that supplied the
//   number ("ACF Cfg" or "Default Cfg"), which the commit makes the row's current source.
// - "pico-update interval seconds" is checked against the interval already in the table (its
//   row comes later).
// - The handlers run inside commits, under the engine lock; the interval handler reads the
//   "ACF Cfg" store there.

#include <cstddef>

#include "config/cfe_params.h"

// Reads one "micro-update download timing overrides" value into a new array (null and 0 for
// none). CFE_OK, or the refusal code with its text; the caller frees the array with
// cfg_timing_overrides_free.
cfe_result cfg_timing_overrides_parse(const char *value, cfg_timing_override **out, uint64_t *count,
                                      char *error_text, size_t error_size);
void cfg_timing_overrides_free(cfg_timing_override *overrides, uint64_t count);

cfe_result cfg_init_timeout_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                    char *error_text, size_t error_size);
cfe_result cfg_initial_session_window_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                              cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_mu_interval_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                   char *error_text, size_t error_size);
cfe_result cfg_pico_interval_seconds_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                             cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_enable_mu_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                 char *error_text, size_t error_size);
cfe_result cfg_mu_jitter_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                                 char *error_text, size_t error_size);
cfe_result cfg_mu_timing_overrides_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                           cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_download_before_init_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                            cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_min_safe_run_time_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                         cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_max_recovery_duration_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                             cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_disable_crash_recovery_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                              cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_enable_quickstart_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                         cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_quickstart_dump_interval_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                                cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_enable_complete_cache_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                             cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_complete_cache_interval_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                               cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_meta_serial_max_interval_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                                cfe_parse_req_t *request, char *error_text, size_t error_size);
