#pragma once
// The one hook table through which the key handlers of config/keys/ reach objects of the layers
// above the configuration: the engine instance, the started flag, the hot-set's category order
// and the debug mailbox.
// - The scoring layer installs the table once, before the first commit (engine_state_attach_config);
//   tests install stand-ins the same way. Installing copies the table; null empties it.
// - An absent member reads as "no instance", "not started", "no hot-set" or "no mailbox": the
//   handler then only stores its value.
// - Members are stored and read one by one (atomically): install before the commits that should
//   see the table; a repeated install races nothing.

#include <cstddef>
#include <cstdint>

struct pinnix_instance;

struct cfg_key_hooks {
    // The process's analysis-library instance (engine_instance), null while there is none.
    pinnix_instance *(*engine_instance)();
    // True between the engine's start and its shutdown.
    bool (*engine_started)();
    // Installs the category order, most important first (no repeats). False when it failed.
    bool (*set_category_precedence)(const uint32_t *items, size_t count);
    // A malloc'd copy of the order in force; false when there is no hot-set or no memory.
    bool (*get_category_precedence)(uint32_t **items, size_t *count);
    // The debug mailbox: append to this file from the next message on; stop (the value was
    // withdrawn).
    void (*debug_mbox_set_path)(const char *path);
    void (*debug_mbox_disable)();
};

void cfg_key_hooks_install(const cfg_key_hooks *hooks);
// A copy of the table in force (every member null before the first install).
cfg_key_hooks cfg_key_hooks_installed();
// The instance through the table, null without the hook.
pinnix_instance *cfg_key_engine_instance();
