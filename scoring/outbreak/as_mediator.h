#pragma once
// The outbreak-filter mediator: the host's callbacks, start and stop of the worker, the intake
// from the scoring exports, the signature feed and the re-verdict.
// - Callbacks run on engine threads: the worker (re-verdicts and releases of remembered
//   messages) and scoring threads (messages handed straight back). What they receive is valid
//   during the call only.
// - While no worker runs the intake hands every message straight back and the feed queues
//   nothing, so no message waits in a queue nobody empties.
// - Producers borrow the mediator for the length of one call (AS_mediator_borrow/_return);
//   AS_shutdown clears the global pointer and waits for the borrowers before it frees it.
// - Every message given to AS_build_msg reaches the host once, by re-verdict or release,
//   except one dropped from a full input queue or lost to a failed allocation.
#include <cstddef>
#include <cstdint>

#include "scoring/outbreak/as_store.h"

int AS_set_callbacks(AS_mediator *mediator, FXM_reverdict_cb reverdict, FXM_release_cb release, void *user);
// 1 when the worker runs; 0 otherwise (the mediator is destroyed when the stall set-up failed).
int init_stall(AS_mediator *mediator);
int AS_shutdown(AS_mediator *mediator);
int AS_build_msg(AS_mediator *mediator, const char *raw, uint64_t raw_len, const AS_sig *entries,
                 uint32_t count, int32_t threshold);
int AS_release_msg(AS_mediator *mediator, const char *raw, uint64_t raw_len);
int AS_feed_sig(AS_mediator *mediator, const char *text, uint32_t engine, uint32_t score, uint32_t category,
                uint32_t subcategory);
unsigned AS_worker(void *mediator);
int AS_update_sig(AS_mediator *mediator, AS_sig *changed);
int AS_build_header(AS_mediator *mediator, char **header, const AS_msg *msg, const char *text,
                    const AS_sig *entry, int kind);

// The feed for the current mediator (borrowed for the call): 0 without one.
int AS_feed_current(const char *text, uint32_t engine, uint32_t score, uint32_t category,
                    uint32_t subcategory);
// Shuts the current mediator down; 1 also when there is none.
int AS_shutdown_current();
