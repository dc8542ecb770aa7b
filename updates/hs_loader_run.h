#pragma once
// The update loader's background thread and its timers: passes over every source with a
// jittered sleep (lengthened by a Retry-After), the quickstart and complete caches when due,
// the hourly revocation-list refresh and the stale serial-list warning.
// - Time is read and slept through the engine clock (foundation/vq_clock.h), in whole seconds;
//   the interval tests are "exceeds" on the unsigned 32-bit difference.
// - The stop flag is read and written under the record's stop_lock; the thread polls it every
//   second, and hs_loader_stop_thread also asks the networking module to abandon a transfer.
// - The thread holds one configuration pin for its life, refreshed once per pass, and the
//   registry lock for reading while it works on the sources.

#include <cstdint>

struct hs_loader;
struct mu_source;

// The thread body (arg: the loader record); returns when the stop flag is seen.
unsigned hs_loader_run(void *loader);
// While the loader is initialised: sets the stop flag and, when it was not set yet, requests
// the networking module's stop; then joins the thread if one was created. Start-up thread only.
void hs_loader_stop_thread();
// The "Micro-update configuration:" lines (INFO 2163), then 2171 for every source not updated
// yet (not on the first run). Needs a configuration pin.
void hs_loader_log_configuration(hs_loader *loader);
// Drops the quickstart set once "signatures" is up to date (INFO 2213 when that worked).
void hs_loader_check_quickstart_done(hs_loader *loader);
// Writes the complete cache of the source from the current hot-set store, logging the outcome
// (2947 to 2950); true on success. The caller holds the registry lock for reading.
bool hs_loader_write_complete_cache(mu_source *source);
// A pass's sleep: trunc(float((2r - 1) * jitter) * interval + interval) in single precision,
// at least 1.
uint32_t hs_loader_pass_sleep(uint32_t interval, float jitter, double r);
// What a Retry-After delay adds: trunc(delay * ((2r - 1) * 0.25) + delay) in single precision.
uint32_t hs_loader_retry_sleep(uint32_t delay, double r);
