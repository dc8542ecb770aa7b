#pragma once
// The eastbaysig engine's place in the analysis: its runtime "eastbasysig" (ebl, then lgl
// lists) and its object-set run hook, which runs every rule over the entity's collected objects
// and stores each firing rule as an engine-21 signature (the 16-character text as hash, the
// fingerprint as source, the rule number in decimal as extra, the fingerprint past the number
// and its blank as capture, the rule's silent mark).
// - Call engines_register_eastbaysig from the start-up list, before any instance exists.
// - The fingerprint buffer (32,768 bytes) is one per thread, made on first use and freed when
//   the thread ends; a stored signature has its own copy of the text before the buffer is reused.

#include "analysis/pinnix_registry.h"

// True when both tables are installed.
bool engines_register_eastbaysig();
// The hook itself, for tests that install it alone.
bool eastbaysig_object_set_hook(pinnix_run *run, pinnix_object_list objects);
