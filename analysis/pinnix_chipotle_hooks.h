#pragma once
// The run hooks of the chipotle engine (PINNIX_ENGINE_CHIPOTLE): the only engine handed whole sequences at
// each entity, and the only one with an end hook. The engine's registration installs
// pinnix_chipotle_run_hooks as its run record; the script calls behind them are the
// chipotle_call_entity and chipotle_call_end members of the engine-hook table (pinnix_run.h).
// - Entity hook: the engine's objects per sequence, copied into one pointer array with one
//   record per sequence (an empty array when no sequence produced objects), handed to the
//   script with the run's context and the current entity; the script's answer is the result.
//   Collecting the input fails with PINNIX_ANALYZE_ERROR_MEMORY for memory, else
//   PINNIX_ANALYZE_ERROR_INTERNAL; the copy without memory gives PINNIX_ANALYZE_ERROR_MEMORY. Both free what
//   they made.
// - End hook: the script's end call with the run's context.
// - A signature that could not be stored or that a handler refused stops the script (it then
//   answers true) and sets the disposition; both hooks then answer false, so the analysis ends
//   there as it does for every other engine.
// - A run without a chipotle context (no chipotle list loaded, so no worker) or without the
//   script calls in the table has no script to run: both hooks do nothing and answer true, so
//   the other engines' work and the later entities go on. (The script side would answer false
//   without setting a disposition, which the driver turns into a failed analysis.)

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_registry.h"

bool pinnix_chipotle_entity_hook(pinnix_run *run, flexproc_entity_run *entity_run);
bool pinnix_chipotle_end_hook(pinnix_run *run);

extern const pinnix_run_hooks pinnix_chipotle_run_hooks;
