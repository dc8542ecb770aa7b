#pragma once
// Bringing the configuration engine up and down, and the source steps that feed its commit:
// built-in defaults, the user's settings, the configuration file "tarvik.cfg", the read-only
// overrides and downloaded auto-configuration (ACF).
// - Each step commits under the engine lock and returns the commit's code (config/cfe_engine.h);
//   failures are logged here, the caller may ignore the result.
// - Configuration text (file and ACF): lines end at a line feed; a line is split at its first
//   '=' into name and value, both trimmed of blanks. A line without '=', with an empty name or
//   a name starting with '#' is skipped. Inside the name each run of blanks is reduced to its
//   last character. The first line of a name counts; a later one is an insertion error.
// - cfe_init and cfe_shutdown run while no other thread uses the engine. Each advances the
//   engine epoch, which retires every pin made before (config/cfg_pin.h).
// - The user and override steps do not take the caller's items over; the store of every other
//   step owns its items.

#include <cstddef>
#include <cstdint>

#include "config/cfe_engine.h"

// Name of the configuration file inside the configuration directory.
constexpr const char CFE_CONFIG_FILE_NAME[] = "tarvik.cfg";

// Starts the engine over cfe_param_table with a first generation that records the directory
// and the separator '/'. 0; 1 for a null or empty directory (the engine is still started, with
// an empty directory); -1 after CRIT 2042 when the first generation cannot be published.
int cfe_init(const char *config_dir);
// Commits every row's built-in default as "Default Cfg".
int cfe_load_defaults();
// Commits the caller's items as "User Cfg" (null entries are skipped).
int cfe_apply_user(cfg_item_t *items[], size_t count);
// Reads "<dir>/tarvik.cfg" and commits its lines as "Cfg File". 11 when the file cannot be
// read, is empty, or the directory is null or empty; the configuration is then unchanged.
int cfe_load_file(const char *config_dir);
// Cuts text in place into items inserted into store. Returns the number of lines that could not
// be inserted; when it is not 0 error_text (error_size bytes) says how many.
int cfe_parse_text(char *text, vq_hashtable *store, char *error_text, size_t error_size);
// Commits the caller's items as the given source kind.
int cfe_apply_overrides(cfg_item_t *items[], size_t count, uint32_t source);
// Commits the lines of ACF text as "ACF Cfg"; 0 for a null text.
int cfe_apply_acf(const char *text);
// From now on keys with flag 0x2 refuse every change.
void cfe_mark_started();
// Frees the whole engine; a later cfe_init starts afresh.
void cfe_shutdown();
// The bootstrap-done word.
int *cfe_bootstrap_flag();
// The engine epoch: changes with every cfe_init and cfe_shutdown.
uint64_t cfe_epoch();
