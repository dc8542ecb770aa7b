#pragma once
// The mishmash engine's place in the analysis: its per-object run hook, which fingerprints each
// object and stores the fingerprint as an engine-9 signature (the signature text as hash, the
// fingerprinted text as source, its window part as capture, the window's place in the content as
// the report's further value). The engine has no lists and no runtime.
// - Call engines_register_mishmash from the start-up list, before any analysis.

#include "analysis/pinnix_registry.h"

// True when the run hooks are installed.
bool engines_register_mishmash();
// The hook itself, for tests and benchmarks.
bool mishmash_object_hook(pinnix_run *run, pinnix_object *object);
