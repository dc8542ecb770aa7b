#pragma once
// Crash recovery with safe and unsafe serial sets, for every source but "signatures".
// - After a crash the newest local file of a source that is not its safe file is marked
//   unsafe (srl_set.unsafe) and the source is recovering: it loads its safe file and does not
//   download the unsafe serial again, until a new complete file arrives or the maximum
//   recovery duration passes. A file that ran for the minimum safe run time joins srl_set.safe.
// - Times are engine clock seconds (foundation/vq_clock.h); settings come from the calling
//   thread's pinned configuration. Run on the start-up or loader thread.

#include <cstddef>
#include <cstdint>

struct hs_loader;
struct mu_source;

// Crash recovery is on ("micro-update disable crash recovery" off) in the pinned configuration.
bool hs_recovery_enabled();
// The source takes part (every source but "signatures").
bool hs_recovery_applies(const mu_source *source);
bool hs_recovery_recovering(const mu_source *source);

// Start-up: the first safe set is a copy of the package set.
void hs_loader_bootstrap_safe(hs_loader *loader);
// Start-up: marks the sources whose newest file is unsafe, after a crash or again after a
// clean restart while the unsafe set still lists it.
void tag_recovering_sources(hs_loader *loader);

// The network update's timer steps; true when the remote complete serial is the unsafe one
// of a recovering source, which is then not downloaded in this pass.
bool hs_recovery_network_step(mu_source *source, uint32_t remote_complete);
// After a complete file was downloaded: leave recovery, start the safe timer.
void hs_recovery_new_file(mu_source *source);
// Loading from disk: the recovery rules for one candidate. True when the candidate is skipped
// (the reason in the error text). newer_on_server: the service has a newer complete serial.
bool hs_recovery_skip_candidate(mu_source *source, uint32_t serial, uint32_t newest, const char *path,
                                bool newer_on_server, char *error, size_t error_size);
// Loading from disk: the safe timer starts when the loaded file is not the safe one.
void hs_recovery_loaded(mu_source *source, uint32_t serial);
