#pragma once
// Statistics counters and the per-message accounting of one reporting period.
// - Nothing is counted unless accounting is on (stats_accounting_start to stats_accounting_stop,
//   the reporter's start and shutdown); no counter is set once stats_accounting_stopping ran.
// - Scoring threads never share a lock or a written cache line: stats_add_message and
//   stats_counter_add write the calling thread's shard (its own lock, uncontended but for the
//   fold). stats_period_fold moves every shard into the period under period_lock; a bump that
//   races a fold lands in this period or the next, never in neither or both. A thread that
//   ends leaves its shard for the next fold. stats_counter_set, which only the update loader
//   calls, stores under period_lock.
// - Size classes: the first message of a period takes "statistics message sizes" from the
//   calling thread's pinned configuration, and every shard counts that period with those
//   classes. A size falls into the first class i with bound[i] <= size < bound[i + 1], else into
//   the last; bounds may be unsorted or repeated. Scores above 100 count as 100.
// - A failed allocation skips that table's share of the message; the period stays consistent.
// - The reader of the period (the report) holds it with stats_period_read_begin/_end, between
//   a fold and the reset.

#include <cstddef>
#include <cstdint>

struct VQ_Tarv_MsgStats;

constexpr uint32_t STATS_MESSAGE_COUNTERS = 21;
constexpr uint32_t STATS_API_COUNTERS = 38;
constexpr uint32_t STATS_SCORES = 101;
constexpr uint32_t STATS_WHITELIST_KINDS = 8;

struct stats_content_category {
    char *name;
    size_t length;
    uint32_t count;
};

struct stats_period {
    uint32_t *size_bounds;  // null until the period's first message
    uint32_t size_class_count;
    uint64_t *time_sum;
    uint32_t *time_max;
    uint64_t *message_count;
    uint32_t serial;
    int32_t score_count[STATS_SCORES];
    int32_t *score_sizes;  // [101 * size classes]
    uint32_t counter_total[STATS_MESSAGE_COUNTERS];
    int32_t *counter_sizes;  // [21 * size classes]
    int32_t api_counters[STATS_API_COUNTERS];
    // Per whitelist kind (local header, host, envelope, body, then the same for the backend):
    // uses of each entry number 1..wl_max, in all ([wl_max + 1]) and per size class
    // ([(wl_max + 1) * size classes]).
    int32_t *wl_counts[STATS_WHITELIST_KINDS];
    uint32_t *wl_sizes[STATS_WHITELIST_KINDS];
    uint32_t wl_max[STATS_WHITELIST_KINDS];
    // Row k (from 1) is category k - 1: slot 0 its messages, slot s + 1 sub-category s.
    int32_t **category_rows;  // [category_count + 1]
    uint32_t *category_row_sizes;
    uint32_t category_count;
    stats_content_category *content_categories;  // in order of first appearance
    uint32_t content_category_count;
    uint32_t content_category_room;
};

// The record fields of the 21 per-message counters, in report order.
extern uint32_t VQ_Tarv_MsgStats::*const STATS_MESSAGE_COUNTER_FIELDS[STATS_MESSAGE_COUNTERS];
// The entry-number field each whitelist kind counts, in report order.
extern uint32_t VQ_Tarv_MsgStats::*const STATS_WHITELIST_ENTRY_FIELDS[STATS_WHITELIST_KINDS];

// A zeroed period with serial 1; accounting on.
void stats_accounting_start();
// From now on no counter is set.
void stats_accounting_stopping();
// Accounting off; shards are dropped (never folded) and the period freed.
void stats_accounting_stop();
bool stats_accounting_enabled();

// Adds to (sets) the numbered event or API counter; numbers outside 0..37 are ignored.
void stats_counter_add(uint32_t number, uint32_t value);
void stats_counter_set(uint32_t number, uint32_t value);
// Accounts one scored message.
void stats_add_message(const VQ_Tarv_MsgStats *record);

// Moves every shard's counts into the period; the next message starts the next period.
void stats_period_fold();
// The period for reading (the report), under period_lock; pair with stats_period_read_end.
const stats_period *stats_period_read_begin();
void stats_period_read_end();
// Frees what the period owns and zeroes it, serial and API counters included (the caller
// restores the serial).
void stats_period_reset();
// The serial of the period in force.
void stats_period_set_serial(uint32_t serial);
