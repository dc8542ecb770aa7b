#pragma once
// The outbreak filter's store: the mediator record, remembered messages indexed by the binary
// keys of their signatures, the pbuckets of messages per signature, the skip hash, the pools
// behind them, reaping, and the filter's counters with their report text.
// - One mediator per process, reached through AS_mediator_current; AS_create installs it and
//   AS_destroy clears it. Producers borrow it for one call (as_mediator.h).
// - The worker thread alone touches the message list, the index, the pbuckets, the skip hash
//   and the stall structures. message_pool is shared under message_lock, queue and
//   queue_node_pool under queue_lock (never both held at once); the counters carry their own
//   reader-writer lock.
// - A remembered message's sigs slots are null or point at index entries; a slot is cleared
//   before its entry is destroyed, so no slot ever refers to freed memory.
// - Times are vq_clock_now seconds. Log lines carry the facility "FXM" (DEBUG code 2001).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/vq_clist.h"
#include "foundation/vq_hashtable.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_pool.h"
#include "foundation/vq_rwmutex.h"
#include "foundation/vq_thread.h"
#include "include/tarvik.h"

constexpr size_t AS_SIG_TEXT_SIZE = 32;
constexpr size_t AS_KEY_MAX = 32;
// Index texts up to this length can be keyed; longer ones are refused.
constexpr size_t AS_SIG_TEXT_MAX = 64;

struct pbucket;

struct AS_sig {
    uint32_t engine;
    uint32_t score;
    uint32_t category;
    uint32_t subcategory;
    char text[AS_SIG_TEXT_SIZE];  // NUL-terminated only when shorter than 32
    ::pbucket *pbucket;           // index entries only
};

struct AS_msg {
    char *raw;
    uint64_t raw_len;
    uint8_t complete;
    uint32_t threshold;
    uint32_t max_score;
    uint32_t sig_count;
    AS_sig *entries;
    AS_sig **sigs;
    int64_t added;
};

struct pbucket {
    int64_t created;
    uint32_t capacity;
    uint32_t count;
    vq_clist **items;
    vq_pool *bucket_pool;
    vq_pool *items_pool;
};

enum : int32_t { AS_COUNTER_U32 = 0, AS_COUNTER_SUM = 1, AS_COUNTER_ENGINES = 2 };

// Counter rows.
enum : int32_t {
    AS_ROW_NUM_MSGS = 0,
    AS_ROW_NUM_SIGS = 1,
    AS_ROW_NUM_STALLED = 2,
    AS_ROW_INPUT_Q_SIZE = 3,
    AS_ROW_MAX_MSGS_PER_SIG = 4,
    AS_ROW_MAX_SIGS_PER_MSG = 5,
    AS_ROW_MAX_INPUT_Q = 6,
    AS_ROW_INPUT_Q_REMOVED = 7,
    AS_ROW_MSGS_INSERTED = 8,
    AS_ROW_SIGS_INSERTED = 9,
    AS_ROW_SUM_MSG_SIZE = 10,
    AS_ROW_SUM_THRESHOLD = 11,
    AS_ROW_SKIPPED = 12,
    AS_ROW_CB_FN = 13,
    AS_ROW_CB_FP = 14,
    AS_ROW_COUNT = 15,
};

struct AS_counter_row {
    int32_t id;
    int32_t kind;
    uint32_t value;
    uint64_t sum;
    uint32_t *engines;  // slot 0 the size n, slots 1 to n the counts
};

struct AS_counters {
    AS_counter_row *rows;
    int32_t row_count;
    vq_rwmutex lock;
};

struct AS_stall_info;

struct AS_mediator {
    uint32_t fp_mitigation;
    int32_t skip_age_limit;
    uint32_t skip_msg_limit;
    vq_hashtable *skip_hash;
    std::atomic<uint32_t> running;
    vq_clist *messages;
    vq_pool *message_node_pool;
    vq_hashtable sig_index;
    vq_thread worker;
    vq_mutex queue_lock;
    uint32_t queue_limit;
    vq_clist *queue;
    vq_pool *queue_node_pool;
    vq_pool *pbucket_items_pool;
    vq_pool *pbucket_pool;
    vq_pool *message_pool;
    vq_mutex message_lock;
    vq_pool *stall_node_pool;
    vq_pool *stall_item_pool;
    vq_hashtable *stall_hash;
    AS_stall_info *stall_info;
    AS_counters *counters;
    FXM_reverdict_cb reverdict_cb;
    FXM_release_cb release_cb;
    void *user_data;
    // 1 while the worker processes the queue; producers hand work straight back otherwise.
    std::atomic<uint32_t> worker_running;
    // Set when the library unloads under a running worker: no callback runs any more.
    std::atomic<uint32_t> silent;
};

AS_mediator *AS_mediator_current();
// The mediator for one producer call, or null; a non-null borrow is returned once.
// AS_destroy clears the pointer and then waits until no borrow is out.
AS_mediator *AS_mediator_borrow();
void AS_mediator_return();
// Key of an entry's text (read up to its 32 bytes), through mkbinsig.
int as_sig_key(const AS_sig *sig, unsigned char *key, size_t *length);
// Signature index and skip/stall hash values are AS_sig pointers.
// The value free callback of tables whose values are owned AS_sig pointers (sig_destroy).
void as_index_value_free(void *value);
AS_sig *as_node_sig(const vq_hashtable *table, vq_hashtable_node *node);
// The "fx engine list" mask in force on this thread (the default list without a configuration).
uint64_t as_engine_mask();

AS_mediator *AS_create();
int AS_destroy(AS_mediator *mediator);

// Key of a signature text (read up to 64 characters): the base64-decoded bytes, the last two
// dropped for engines 8 and 20 (a shorter decoding gives the empty key), cut to *length.
// 0, or -1 for a missing argument (ERR 2745) or a text over 64 characters.
int mkbinsig(const char *text, unsigned char *key, size_t *length, uint32_t engine);

int AS_add_msg(AS_mediator *mediator, AS_msg *msg);
int AS_insert_sig(AS_sig *entry, vq_clist *node, AS_mediator *mediator, uint32_t *index);
int AS_remove_msg_from_sig(AS_sig *entry, vq_clist *node, AS_mediator *mediator, const AS_sig *leave);
int AS_remove_oldest(AS_mediator *mediator);
void AS_reap_msgs(AS_mediator *mediator, uint32_t age_limit, uint32_t max_messages);
void AS_msg_free(AS_msg *msg, vq_pool *pool);
void sig_destroy(AS_sig *sig);

pbucket *pbucket_new(vq_pool *bucket_pool, vq_pool *items_pool);
int pbucket_add(pbucket *bucket, vq_clist *node);
int pbucket_remove(pbucket *bucket, vq_clist *node);
vq_clist *pbucket_get(const pbucket *bucket, uint32_t index);
void pbucket_free(pbucket *bucket);

bool AS_counters_init(AS_counters *table, uint32_t engine_size);
void AS_counters_free(AS_counters *table);
void AS_counter_inc(AS_counters *table, uint32_t engine, int32_t row);
void AS_counter_dec(AS_counters *table, uint32_t engine, int32_t row);
void AS_counter_set(AS_counters *table, uint32_t engine, int32_t row, uint32_t value);
void AS_counter_add(AS_counters *table, int32_t row, uint64_t amount);
void AS_counter_max(AS_counters *table, int32_t row, uint32_t value);
void AS_counter_max_of(AS_counters *table, int32_t row, int32_t other);
uint32_t AS_counter_get(AS_counters *table, uint32_t engine, int32_t row);
uint64_t AS_counter_get_sum(AS_counters *table, int32_t row);
uint32_t AS_counter_size(AS_counters *table, int32_t row);
void AS_counters_reset_period(AS_counters *table);

// The counter report (each line ending in "\n"; the caller frees it), also logged as one INFO
// line (2608) joined by ", "; the period rows start again. Null without a mediator or memory.
char *AS_stats_text(AS_mediator *mediator);

// Hands the engine-owned bytes to release_cb (unless silent or there is no callback).
void as_release_to_host(AS_mediator *mediator, const char *raw, uint64_t raw_len);
// Gives a record back to message_pool under message_lock (AS_msg_free).
void as_msg_return(AS_mediator *mediator, AS_msg *msg);
