#pragma once
// Handlers of the CORE section's keys and of "version notify", with the hooks through which
// they reach objects of the layers above the configuration.
// - Every handler follows cfe_handler_fn (config/cfe_params.h): CFE_PARSE stores into the table
//   it is given, CFE_VALIDATE only checks, CFE_RESET clears, CFE_COPY copies into the request's
//   destination table, CFE_DUMP logs. Refusals are returned with their error text, never
//   logged here.
// - Effects outside the generation (the debug mailbox, the analysis library's
//   "splash_reconstruct" setting) happen only when the request is live, that is when the table
//   is the generation about to be published.
// - Hooks are installed by the upper layers before the first commit; an absent hook means the
//   object does not exist yet, and the handler then only stores its value.

#include <cstddef>
#include <cstdint>

#include "config/cfe_params.h"

struct pinnix_instance;

struct cfg_debug_mbox_hooks {
    void (*set_path)(const char *path);  // append to this file from the next message on
    void (*disable)();                   // the value was withdrawn
};

// Copies the hooks in; null removes them.
void cfg_core_set_debug_mbox_hooks(const cfg_debug_mbox_hooks *hooks);
// The process's analysis-library instance (engine_instance), null while there is none.
void cfg_core_set_engine_instance_hook(pinnix_instance *(*engine_instance)());
