/*
 * Holds one process-wide table of function pointers and forwards the loader's reporting calls
 * through it, testing each pointer before the call. Neither the install nor the calls take a lock,
 * so an install must not overlap a call.
 */
#include "updates/hs_loader_services.h"

namespace {

hs_loader_services g_services{};

}  // namespace

void hs_loader_services_install(const hs_loader_services *services) {
    // The table is copied by value, so the caller's struct may go afterwards.
    g_services = services ? *services : hs_loader_services{};
}

const hs_loader_services *hs_loader_services_current() {
    return &g_services;
}

void hs_loader_stats_set_loader_context(const stats_transfer_ctx *ctx) {
    if (g_services.stats_set_loader_context) g_services.stats_set_loader_context(ctx);
}

int hs_loader_sigtrack_start_thread() {
    return g_services.sigtrack_start_thread ? g_services.sigtrack_start_thread() : 0;
}

void hs_loader_stats_log_ring_free() {
    if (g_services.stats_log_ring_free) g_services.stats_log_ring_free();
}

void hs_loader_stats_counter_set(uint32_t number, uint32_t value) {
    if (g_services.stats_counter_set) g_services.stats_counter_set(number, value);
}
