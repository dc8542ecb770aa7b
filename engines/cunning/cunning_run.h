#pragma once
// The cunning engine's place in the analysis: its runtime (csl lists) and its per-object run
// hook, which scans each object once per sequence it belongs to and stores every hit as an
// engine-19 signature (the entry's signature text as hash, the pattern as source and capture,
// the matched range of the content as the report's further value).
// - Call engines_register_cunning from the start-up list, before any instance exists.
// - The hook stops at a halt or a failed store and always ends its scan.

#include "analysis/pinnix_registry.h"

// True when both tables are installed.
bool engines_register_cunning();
// The hook itself, for tests that install it alone.
bool cunning_object_hook(pinnix_run *run, pinnix_object *object);
