#pragma once
// Runs one download context through its source's state machine, for the network update and
// for loading from disk.
// - From the initial state until a final state, a step result of 1, or (loading from the cache)
//   until the context is back at START or at LOAD_FROM_CACHE_ERROR; at most
//   HS_DOWNLOAD_MAX_STEPS steps, so a machine that never settles cannot hang the loader.
// - While initialisation runs, a time-out (HTTP code HTTP_CODE_TIMED_OUT) spends the
//   initialisation budget and fails the download.
// - Loader thread (or start-up) only.

#include <cstddef>
#include <cstdint>

struct hs_loader;
struct mu_source;
struct http_transfer_pair;
struct download_ctx;

constexpr int HS_DOWNLOAD_MAX_STEPS = 10000;

struct hs_download_outcome {
    int step_result;  // the last step's: 0, 1 signalled, -1 failed, -2 wait
    int final_state;  // the context's state at the end
    int http_code;
};

// keep: when given, the context is handed over there (the caller frees it); else it is freed.
hs_download_outcome hs_download_run(hs_loader *loader, http_transfer_pair *pair, mu_source *source, int initial_state,
                                    int kind, uint32_t serial, int matching, download_ctx **keep, char *error,
                                    size_t error_size);
// While initialisation runs, cuts the time-outs to the initialisation budget (at least one
// second) when they are longer; total may be null.
void hs_download_cut_timeouts(uint32_t *connect, uint32_t *total);
