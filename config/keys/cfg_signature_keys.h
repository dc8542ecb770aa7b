#pragma once
// Handlers of the SIGNATURES keys and of the three MICROUPDATE keys that steer the analysis,
// with the hooks through which they reach the engine instance and the signature hot-set.
// - Every handler follows cfe_handler_fn (config/cfe_params.h): CFE_PARSE stores into the
//   table it is given, CFE_VALIDATE only checks, CFE_RESET clears, CFE_COPY copies into the
//   request's destination table (CFE_UNKNOWN_ERROR when a copy cannot be made), CFE_DUMP logs at
//   the request's level and facility. Refusals are returned with their error text
//   (CFE_SYNTAX_ERROR unless said otherwise), never logged here. Booleans leave "yes" or "no" as
//   the normalised value.
// - "supported engines mask", "image processing depth", "experimental mode" and "category
//   precedence" reach the analysis library's settings or the hot-set only when the request is
//   live (the table is the generation about to be published); on a scratch table they only
//   validate. "category precedence" does nothing at all until the engine has started.
// - The instance, the started flag and the hot-set's category order are reached through the
//   key hook table (config/keys/cfg_key_hooks.h); an absent hook reads as "no instance", "not
//   started" or "no hot-set".

#include <cstddef>
#include <cstdint>

#include "config/cfe_params.h"

// The words of a "category precedence" value: decimal numbers up to 4294967295 separated by
// blanks, repeats dropped (the first place counts). CFE_OK with a malloc'd array;
// CFE_SYNTAX_ERROR with the error text for a bad word or an empty list; CFE_UNKNOWN_ERROR when
// memory runs out. key names the key in the texts.
cfe_result cfg_parse_category_precedence(const char *key, const char *value, uint32_t **items, size_t *count,
                                         char *error_text, size_t error_size);

// Accepts every kind and does nothing ("engine list").
cfe_result cfe_accept_any(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                          char *error_text, size_t error_size);

cfe_result cfg_favor_analysis_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                      cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_virus_overrides_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                       cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_signature_type_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                      cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_fingerprint_warnings_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                            cfe_parse_req_t *request, char *error_text, size_t error_size);
// Comma-separated host names and /regular expressions/ (a backslash escapes the next character).
cfe_result cfg_gateway_hosts_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size);
// One to eight hexadecimal digits after an optional "0x"; live, also the library's "engine_mask".
cfe_result cfg_engines_mask_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                    cfe_parse_req_t *request, char *error_text, size_t error_size);
// The library's "imsig_cost" ("none", "low", "medium", "high"); nothing without an instance.
cfe_result cfg_image_depth_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                   cfe_parse_req_t *request, char *error_text, size_t error_size);
// "<engine>:<limit>" entries separated by spaces; engines above 22 are ignored.
cfe_result cfg_engine_limits_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_category_precedence_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                           cfe_parse_req_t *request, char *error_text, size_t error_size);
// Comma-separated literal names; a blank value stores no list.
cfe_result cfg_rescan_relish_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_rescan_chipotle_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                       cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_show_relish_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                   cfe_parse_req_t *request, char *error_text, size_t error_size);
// 0, or 512 and more.
cfe_result cfg_header_max_length_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                         cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_show_chipotle_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size);
// Blank-separated names of A-Z, a-z, 0-9 and '_'.
cfe_result cfg_context_attributes_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                          cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_include_metadata_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                        cfe_parse_req_t *request, char *error_text, size_t error_size);
// 0 to 100; a reset puts 100 back.
cfe_result cfg_score_ceiling_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_call_cvtd_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                 cfe_parse_req_t *request, char *error_text, size_t error_size);
// A boolean that, live, also sets the library's "experimental_mode"; nothing without an instance.
cfe_result cfg_experimental_mode_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                         cfe_parse_req_t *request, char *error_text, size_t error_size);
