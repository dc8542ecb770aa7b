#pragma once
// The reporting services the update loader calls. The reporting library links the updates
// library, never the reverse, so it installs its functions here at the one registration
// (reporting_register_services); until then, and for a null member, each call does nothing
// (the tracking thread start then reports success).
// - Install on the start-up thread before hotstuff_loader's init, while no loader thread
//   runs; an install replaces the whole table, null empties it.

#include <cstdint>

// What the update loader hands over to the statistics reporter: whether it had finished its
// initialisation, and the initialisation time budget left, in seconds.
struct stats_transfer_ctx {
    uint8_t initialised;
    int64_t budget;
};

struct hs_loader_services {
    // Copies *ctx (the caller's record may go at once).
    void (*stats_set_loader_context)(const stats_transfer_ctx *ctx);
    // 0 when the tracking thread started, 1 when it did not.
    int (*sigtrack_start_thread)();
    // Frees the statistics log ring (the last step of the loader's shutdown).
    void (*stats_log_ring_free)();
    // Sets the numbered statistics counter (the loader's duration values).
    void (*stats_counter_set)(uint32_t number, uint32_t value);
};

void hs_loader_services_install(const hs_loader_services *services);
const hs_loader_services *hs_loader_services_current();

void hs_loader_stats_set_loader_context(const stats_transfer_ctx *ctx);
int hs_loader_sigtrack_start_thread();
void hs_loader_stats_log_ring_free();
void hs_loader_stats_counter_set(uint32_t number, uint32_t value);
