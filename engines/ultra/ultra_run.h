#pragma once
// The ultra engine's place in the analysis: its per-object run hook, which fingerprints each
// executable object and stores the fingerprint as an engine-14 signature (the 28 digits through
// sig_encode_hex as hash; no source, extra or capture; no further value). The engine has no
// lists and no runtime.
// - Call engines_register_ultra from the start-up list, before any analysis.

#include "analysis/pinnix_registry.h"

// True when the run hooks are installed.
bool engines_register_ultra();
// The hook itself, for tests and benchmarks.
bool ultra_object_hook(pinnix_run *run, pinnix_object *object);
