#pragma once
// The one start-up list of everything that plugs into the analysis: the flexproc, flexparse and
// catalog runtimes, the driver's engine table, the chipotle run record, and each engine's runtime
// and run record as it is built.
// - engines_install_all is called by the bootstrap and by msgdump before the engine instance is
//   made (the runtimes compile their built-in content when the instance is made). Nothing else
//   keeps a list: a new engine adds its registrations here.
// - Every install copies static tables and may be repeated; true when each install took.
// - Not thread-safe against a running analysis: call it before any.

bool engines_install_all();
