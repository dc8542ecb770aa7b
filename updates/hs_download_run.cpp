/*
 * Steps one download context through its source's state machine and reports how it ended; it also
 * shortens time-outs while start-up is still running. The context is made here, given to the
 * source's download_machine until a stopping condition holds, then passed to the caller or freed.
 * The loader's init_budget links the two jobs: time-outs are cut to it, and a timed-out step sets
 * it to 0.
 */
#include "updates/hs_download_run.h"

#include "foundation/vq_safestr.h"
#include "net/http_result.h"
#include "updates/download_ctx.h"
#include "updates/download_state.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

namespace {

void cut(uint32_t *value, int64_t budget) {
    // The signed 64-bit comparison lets a negative budget cut too: from 30, a budget of 12 gives
    // 12 and one of -5 gives 1.
    if (value && budget < static_cast<int64_t>(*value)) *value = budget < 1 ? 1 : static_cast<uint32_t>(budget);
}

}  // namespace

void hs_download_cut_timeouts(uint32_t *connect, uint32_t *total) {
    if (hs_loader_init_finished()) return;
    const int64_t budget = hs_loader_get()->init_budget;
    cut(connect, budget);
    cut(total, budget);
}

hs_download_outcome hs_download_run(hs_loader *loader, http_transfer_pair *pair, mu_source *source, int initial_state,
                                    int kind, uint32_t serial, int matching, download_ctx **keep, char *error,
                                    size_t error_size) {
    hs_download_outcome outcome{-1, DOWNLOAD_OTHER_ERROR, 0};
    if (keep) *keep = nullptr;
    if (error && error_size) *error = '\0';
    download_ctx *ctx = nullptr;
    if (!source || !source->download_machine) {
        if (error && error_size) vq_strlcpy(error, error_size, "No download machine for this source");
        return outcome;
    }
    if (download_ctx_new(&ctx, pair, initial_state, loader, source, static_cast<uint32_t>(kind), serial, matching) !=
        0) {
        if (error && error_size) vq_strlcpy(error, error_size, "Could not make the download context");
        return outcome;
    }
    const bool from_cache = initial_state == DOWNLOAD_LOAD_FROM_CACHE;
    download_step_status status{error, error_size, 0, 0, 0};
    outcome.step_result = 0;
    for (int step = 0; step < HS_DOWNLOAD_MAX_STEPS; ++step) {
        if (from_cache) {
            // Tested before the step, so the machine is not called on START itself.
            if (ctx->state == DOWNLOAD_START || ctx->state == DOWNLOAD_LOAD_FROM_CACHE_ERROR) break;
        } else if (state_is_final(ctx->state)) {
            break;
        }
        int code = 0;
        outcome.step_result = source->download_machine(ctx, &status, &code);
        // Steps that report no code leave the last one seen in place.
        if (code) outcome.http_code = code;
        if (code == HTTP_CODE_TIMED_OUT && !hs_loader_init_finished()) {
            // newer_on_server takes a budget of 0 or less as spent.
            loader->init_budget = 0;
            outcome.step_result = -1;
            break;
        }
        if (outcome.step_result == 1) break;
        if (step + 1 == HS_DOWNLOAD_MAX_STEPS) {
            if (error && error_size) vq_strlcpy(error, error_size, "The download machine did not settle");
            outcome.step_result = -1;
        }
    }
    outcome.final_state = ctx->state;
    // *keep stays null on the early returns above, so a caller can tell from it whether there is a
    // context to free.
    if (keep)
        *keep = ctx;
    else
        download_ctx_free(ctx);
    return outcome;
}
