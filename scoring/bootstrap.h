#pragma once
// Bringing the engine up once per process, the engine information table, and the scoring
// front end's part of the shutdown.
// - VQ_Tarv_bootstrap_initialization(_ext) (include/tarvik.h) run on one thread before any
//   scoring. A bootstrap while the done flag (cfe_bootstrap_flag) is set returns 0 at once;
//   only a failed instance creation returns 1, leaving the flag clear so a later call retries.
// - Before the instance is made, the bootstrap fills every hook table the lower layers reach
//   upwards through and installs the deployment keys and IP-signature contexts; every such
//   step may be repeated, so a bootstrap after a shutdown runs again in full.
// - The engine information table is written only by the bootstrap and read without a lock.
//   Its texts are owned by the table.
// - scoring_shutdown frees the table, the state pool and engine_instance and ends the
//   "scoring began" state; it runs while no scoring call runs. The done flag belongs to the
//   update loader's shutdown, which clears it.

#include "config/cfe_params.h"

constexpr size_t ENGINE_INFO_KEY_MAX = 50;

// The stored text for the key, null when there is none.
const char *engine_info_lookup(const char *key);
// The text of "micro-update signature type" in the table, null for a null table.
const char *config_signature_type(const cfg_table_t *table);
// Frees the engine information table (nothing when it was never made).
void engine_info_free();

// Fills the hook tables and installs the keys read from the configuration directory; also
// what tests call to bring the layers together without a full bootstrap.
void bootstrap_register_services(const char *config_dir);

void scoring_shutdown();
