#pragma once
// The local whitelist: the administrator's rules from the key "whitelist" (inline rule text, or
// "::loadfromfile::" for the file "whitelist.cfg" in the configuration directory), parsed into
// one process-wide group of seven sets.
// - Lock: one reader-writer lock, made on first use and never destroyed, so checks that still
//   run while the engine shuts down find it in place. The key's handler holds it for writing
//   only around the exchange of the sets (inline rules) or around emptying and loading them
//   (the file); the whitelist checks hold it for reading (wl_local_read_begin/_end).
// - The handler changes the sets only on a live commit (the generation being published); a
//   value parsed on the scratch table is checked and nothing else. It keeps nothing in the
//   configuration table, so reset and copy do nothing.
// - A missing or unreadable file is not an error of the key: the local whitelist is then empty.

#include <cstddef>

#include "config/cfe_params.h"
#include "config/whitelist/wl_rules.h"

struct wl_local_sets_t {
    wl_env_set_t helo;
    wl_env_set_t mail_from;
    wl_env_set_t rcpt_to;
    wl_header_set_t header;
    wl_host_set_t host_blocks;
    wl_name_list_t host_names;
    wl_regex_set_t body;
};

// The value that loads the file, compared without regard to case.
constexpr const char WL_LOAD_FROM_FILE[] = "::loadfromfile::";
constexpr const char WL_FILE_NAME[] = "whitelist.cfg";

// Handler of the key "whitelist" (cfe_handler_fn). Inline rules with a malformed line are
// refused with 8 and that line as the error text; duplicates alone are accepted. A successful
// live parse makes the rule text in force the request's normalised value.
cfe_result cfg_whitelist_handler(int kind, const cfe_param_t *row, cfg_table_t *table,
                                 cfe_parse_req_t *request, char *error_text, size_t error_size);

// Loads "<directory>/whitelist.cfg" ("./etc" for an empty directory) into the sets, which the
// caller has emptied, and keeps its content as the rule text in force (CR LF read as LF).
// Malformed lines are logged and skipped. 0 loaded; 1 after its log line when the directory is
// null or the file cannot be read. The caller holds the local lock for writing.
int wl_load_file(const char *config_dir, wl_local_sets_t *sets);

// The local sets for reading, under the local lock; null (and no lock held) when the lock
// could not be made. Every non-null answer is paired with wl_local_read_end.
const wl_local_sets_t *wl_local_read_begin();
void wl_local_read_end();
// The rule text in force (a copy the caller frees), null when there is none.
char *wl_local_rule_text();

// Frees the seven sets and the rule text under the lock; the lock itself stays.
void wl_local_shutdown();
