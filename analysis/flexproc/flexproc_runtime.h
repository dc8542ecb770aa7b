#pragma once
// The flexproc runtime's hooks in the engine registry: init (a state holding the built-in
// sequence list), destroy, and the fsl list loader, which parses a downloaded list into the
// state (replacing the built-in list) and reports a failing line to the load's error callback.
// - flexproc_runtime_install puts the hooks in force; the bootstrap of the program calls it
//   once, before any instance exists. The hook table is static.
// - Loader results (pinnix_registry.h): 0 loaded, 1 error (reported when the load has a
//   context), 2 out of memory.

#include <cstddef>

#include "analysis/pinnix_registry.h"
#include "foundation/vq_string.h"

// The built-in sequence list, parsed into every new state.
vq_string flexproc_builtin_list();

const pinnix_runtime_hooks *flexproc_runtime_hooks();
// False only when the registry refuses the table.
bool flexproc_runtime_install();
