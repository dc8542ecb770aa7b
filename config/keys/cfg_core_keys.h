#pragma once
// Handlers of the CORE section's keys and of "version notify".
// - Every handler follows cfe_handler_fn (config/cfe_params.h): CFE_PARSE stores into the table
//   it is given, CFE_VALIDATE only checks, CFE_RESET clears, CFE_COPY copies into the request's
//   destination table, CFE_DUMP logs at the request's level and facility. Refusals are returned
//   with their error text (CFE_SYNTAX_ERROR unless said otherwise), never logged here.
// - Booleans take the words of cfg_parse_bool, leave "yes" or "no" as the normalised value and
//   dump as "true" or "false".
// - Effects outside the generation (the debug mailbox, the analysis library's
//   "splash_reconstruct" setting, the live-checking notices) happen only when the request is
//   live, that is when the table is the generation about to be published.
// - The debug mailbox and the engine instance are reached through the key hook table
//   (config/keys/cfg_key_hooks.h); an absent hook means the object does not exist yet, and the
//   handler then only stores its value.

#include <cstddef>
#include <cstdint>

#include "config/cfe_params.h"

// "tarvik max log level": one level name, or forward threshold and cap joined by ':'.
cfe_result cfg_log_level_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                 cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_empty_spam_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size);
cfe_result cfg_use_ip_handler(int kind, const cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *request,
                              char *error_text, size_t error_size);
cfe_result cfg_use_envelope_ip_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                       cfe_parse_req_t *request, char *error_text, size_t error_size);
// Does nothing (0 for every kind) while there is no engine instance or the library has no
// "splash_reconstruct" setting; otherwise a boolean that a live parse also sets in the library.
cfe_result cfg_reconstruct_received_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                            cfe_parse_req_t *request, char *error_text, size_t error_size);
// "version notify": TAB-separated rules of '&'-separated pairs v, a, s, f, m.
cfe_result cfg_version_notify_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                      cfe_parse_req_t *request, char *error_text, size_t error_size);
// "debug msg mbox": refused with CFE_BAD_VALUE from "ACF Cfg" (downloaded configuration never
// chooses a file), with CFE_SYNTAX_ERROR when empty. A live parse points the mailbox at the
// path; a live reset (the value withdrawn) disables it.
cfe_result cfg_debug_mbox_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size);
// "perform live signature checking": a live change logs its notice ("SIGCHECK" 2732 or 2733,
// and 2791 when it overrides "enable flurrix").
cfe_result cfg_live_checking_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                     cfe_parse_req_t *request, char *error_text, size_t error_size);
// "enable read-only": no, yes or relaxed (0, 1, 2).
cfe_result cfg_read_only_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                 cfe_parse_req_t *request, char *error_text, size_t error_size);
// Every deprecated key: parse and validate answer CFE_DEPRECATED, reset and copy do nothing, the
// dump says "is deprecated" and answers CFE_DEPRECATED.
cfe_result cfg_deprecated_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                  cfe_parse_req_t *request, char *error_text, size_t error_size);

// Parses a "version notify" value into a new malloc'd rule array (null and 0 for a text
// without rules). CFE_OK; CFE_SYNTAX_ERROR for a malformed option (nothing returned); CFE_FAILED
// when memory runs out.
cfe_result version_notify_parse(const char *text, version_notify_rule **rules, uint32_t *count);
// Deep copy, patterns compiled again; CFE_OK, or CFE_FAILED (nothing returned) when a copy fails.
cfe_result version_notify_copy(const version_notify_rule *rules, uint32_t count, version_notify_rule **out,
                               uint32_t *out_count);
void version_notify_free(version_notify_rule *rules, uint32_t count);
