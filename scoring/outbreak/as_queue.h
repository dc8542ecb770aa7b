#pragma once
// The outbreak filter's input queue and signature stall.
// - Producers (scoring threads, the signature feed) queue heap work items under queue_lock;
//   the worker detaches the whole queue each pass and takes the items oldest first. An item
//   and what it carries belong to whoever takes it out of the queue.
// - Queueing refuses (-2) once the mediator stops running, so nothing is queued after the
//   worker took its last items.
// - A stalled signature waits in its engine's list (or the default list 0) and in stall_hash,
//   which owns it; later changes of it only replace its score. Stall structures are the
//   worker's alone.
#include <cstdint>

#include "scoring/outbreak/as_store.h"

enum : int32_t { AS_WORK_MESSAGE = 0, AS_WORK_SIGNATURE = 1 };

struct AS_work_item {
    int32_t type;
    void *item;  // AS_msg * or AS_sig *, owned
};

struct AS_stall_info {
    uint32_t count;
    int32_t *limits;   // count + 1 slots; -1: the engine uses the default (slot 0)
    vq_clist **lists;  // count + 1 lists of AS_stall_item
};

struct AS_stall_item {
    vq_hashtable_node *node;  // the stalled signature's stall_hash node
    int32_t stalled;          // seconds
};

// 0 queued; -1 no queue node; -2 the mediator no longer runs. Takes queue_lock.
int as_queue_item(AS_mediator *mediator, AS_work_item *item);
// Caller holds queue_lock. 1 below the limit, 0 when the queue emptied or an error stopped it.
int AS_enforce_queue_limit(AS_mediator *mediator);
bool is_sig_stallable(AS_mediator *mediator, const AS_sig *sig);
int AS_stall_sig(AS_mediator *mediator, AS_sig *sig);
int resize_stall_info(AS_mediator *mediator, int32_t default_time, const char *config);
void AS_stall_item_release(AS_stall_item *item, vq_pool *pool);
// Frees the item and what it carries, without callbacks; a record goes back to pool (the
// caller holds whatever lock guards it).
void AS_work_item_destroy(AS_work_item *item, vq_pool *message_pool);

// Worker: detaches the queue and processes each item (message insertion, stall or re-judging).
void as_process_queue(AS_mediator *mediator);
// Worker: applies every stalled signature whose list's time has passed.
void as_destall_pass(AS_mediator *mediator, int64_t now);
// The stall structures: limits from the default time and the configuration text, the stall
// hash and both pools. 1, or 0 (what was made is freed with the mediator).
int as_stall_setup(AS_mediator *mediator, int32_t default_time, const char *config);
// Frees the stall hash, lists, pools and info (signatures still stalled are dropped).
void as_stall_free(AS_mediator *mediator);
// Takes every item still queued: message items go to release_cb, signature items are freed.
void as_drain_queue(AS_mediator *mediator, bool release);
