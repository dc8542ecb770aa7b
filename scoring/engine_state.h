#pragma once
// The engine's process-wide state that the configuration handlers act on: the analysis-library
// instance and the started flag.
// - engine_instance is null until the bootstrap makes the instance and after the shutdown frees
//   it; only those two steps store it.
// - The started flag is raised by single_gene's init (or at the end of the bootstrap for a host
//   that scores through the exported functions) and lowered by its shutdown. Raising it installs
//   the "category precedence" value in force into the hot-set, under the configuration engine
//   lock; until then no order is applied and categories are decided by number alone.
// - engine_state_attach_config installs the key hook table (config/keys/cfg_key_hooks.h)
//   through which the key handlers reach the instance, the started flag, the hot-set
//   (hotset_db_global) and the debug mailbox (g_debug_mbox). The bootstrap calls it before the
//   first commit; tests make the same call. Calling it again changes nothing.

#include <atomic>

struct pinnix_instance;

extern std::atomic<pinnix_instance *> engine_instance;

bool engine_is_started();
// A rise from lowered to raised installs the precedence in force (the caller must not hold the
// configuration engine lock); true unless that failed, which is logged.
bool engine_set_started(bool started);
void engine_state_attach_config();
