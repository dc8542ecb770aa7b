#pragma once
// The engines' side of the analysis driver: installs the driver's engine table
// (pinnix_run_engines_install) with the flexparse per-message context and parser parameters,
// the chipotle per-message context, its entity and end calls and its category lookup, and the
// catalog map selection, routing script output to the run's reporters.
// - Call engines_register_run at bootstrap, with the runtimes' own registrations, before any
//   analysis. The table is static.

// True when installed.
bool engines_register_run();
