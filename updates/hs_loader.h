#pragma once
// The update loader's one record, and the flags beside it.
// - A plain record: the loader's start-up (hs_loader_setup) fills it, its teardown empties it.
//   The registry steps of both are mu_registry_snapshot and mu_registry_teardown
//   (updates/mu_source.h).
// - The registry lock is made once, on first use, and never destroyed or reset, so a listing,
//   a listener removal or an information call that races the teardown waits for it. Setup must
//   leave it as it is. The stop lock, the statistics-stopped lock and the rls hand-off lock are
//   made with it (hs_loader_get) and live as long as it.
// - The flags are read from any thread: loader initialised (snapshot to teardown), sources
//   ready (end of the start-up loads to teardown), thread started.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/vq_aes.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_rwmutex.h"
#include "foundation/vq_thread.h"
#include "scoring/checks/mu_ops.h"

struct mu_source;
struct data_coder;
struct net_module;

// The incremental download durations of "signatures" kept at most, oldest first.
constexpr size_t HS_LOADER_DURATION_WINDOW = 256;

struct hs_loader_duration {
    int32_t seconds;
    int64_t at;  // when the download ended
};

struct hs_loader {
    char *name;  // "hs1"
    char *config_dir;
    // Retry-After: the first delay of a pass, in seconds.
    uint32_t retry_after;
    int32_t retry_after_seen;
    vq_thread thread;
    int32_t stop;
    vq_mutex stop_lock;
    int32_t stats_stopped;
    vq_rwmutex stats_stopped_lock;
    // The built-in decoder of the download in progress.
    data_coder *decoder;
    // The registry copy and the registry lock.
    mu_source **sources;
    uint32_t source_count;
    vq_rwmutex registry_lock;
    // The rls hand-off.
    char *rls_data;
    size_t rls_length;
    void (*rls_callback)(uint64_t user, const void *data, uint64_t length);
    uint64_t rls_user;
    vq_rwmutex rls_lock;
    vq_aes rls_encoder;
    mu_listener_handle rls_listener;
    int32_t rls_registered;
    net_module *net;
    // The serial list.
    char *serial_list;
    size_t serial_list_length;
    int64_t serial_list_changed;
    int64_t serial_list_next_fetch;
    int64_t last_download;
    uint32_t failed_attempts;
    int64_t last_quickstart_dump;
    int64_t last_complete_cache_write;
    uint32_t complete_cache_serial;
    int32_t quickstart_in_use;
    hs_loader_duration durations[HS_LOADER_DURATION_WINDOW];
    uint32_t duration_count;
    bool init_finished;
    int64_t init_budget;
    bool first_run;
};

struct hs_loader_flags {
    std::atomic<bool> loader_initialised{false};
    std::atomic<bool> sources_ready{false};
    std::atomic<bool> thread_started{false};
};

// hotstuff_loader's init: defines "signature meta-data-rls" with its listener, fills the record
// (directory: an empty text keeps the record's) and snapshots the registry, which sets loader
// initialised. Teardown, only while initialised: removes the rls listener, stops the thread
// (unless read-only), drops the hand-off and the information, destroys every source and drops
// the networking reference. The locks made once stay.
void hs_loader_setup(hs_loader *loader, const char *directory);
void hs_loader_teardown(hs_loader *loader);

// The process's one record (its registry lock made), and its flags.
hs_loader *hs_loader_get();
hs_loader_flags *hs_loader_state();
// The loader record's initialisation-finished flag (read atomically: the statistics thread
// polls it while the loader sets it).
bool hs_loader_init_finished();
// While the loader is initialised, marks the statistics stopped (under stats_stopped_lock for
// writing), so the loader counts nothing more into them.
void hs_loader_stop_counting();

// Adds the amount to the numbered statistics counter of that report text, while the loader is
// initialised and the statistics have not stopped (stats_stopped_lock held for reading); an
// unknown text counts nothing.
void hs_loader_count(const char *counter, uint32_t amount);
// Sets the statistics value of that report text, under the same conditions.
void hs_loader_stats_set(const char *name, uint32_t value);
// The header callback of update transfers (an http_data_fn): a "Retry-After:" line, its name
// in any case (HTTP/2 names are lower case), with decimal digits that fit stores them in
// *(uint32_t *)seconds; anything else leaves it as it is. Returns size * count.
size_t hs_loader_header_cb(char *data, size_t size, size_t count, void *seconds);
// Records the pass's first Retry-After: 1 to 3600 seconds kept, any other value becomes 300.
void hs_loader_set_retry_after(hs_loader *loader, uint32_t seconds);
// The counter number of a report text the loader counts, 0 for any other text.
uint32_t hs_loader_counter_number(const char *name);
