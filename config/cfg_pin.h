#pragma once
// Per-thread configuration pins: a thread reads its settings from the one generation it pinned,
// so a commit in the middle of a call cannot change them under it.
// - A pin is thread-local, never shared. The outermost enter borrows the current generation,
//   nested enters only count; the leave at depth 1 returns the generation and ends the pin.
//   A thread that exits while it holds a pin returns the generation then.
// - Every pin records the engine epoch it was made in (cfe_init and cfe_shutdown advance it).
//   A pin of an older epoch is dropped without touching its generation, which the engine has
//   freed, wherever it is met: enter, leave, refresh, hold, cfg_current and thread exit.
// - The pin carries the message score that single_gene's run leaves for the msgscore checks.
// - No step takes a lock: the borrow and the return are lock-free (see config/cfe_engine.h),
//   and the pin lives in thread-local storage, so an outermost enter allocates nothing.

#include <cstdint>

#include "config/cfe_params.h"
#include "host/host_log.h"

struct cfg_pin_t {
    int32_t score;       // the last message score stored on this thread; 0 in a new pin
    cfg_table_t *table;  // the borrowed generation, null when none existed
    uint32_t depth;      // 1 for the outermost holder
    uint64_t epoch;      // the engine epoch the pin was made in
};

// Nests the thread's pin, or makes one at depth 1 with score 0 over a borrowed generation.
void cfg_pin_enter();
// Drops one level; at depth 1 returns the generation and ends the pin. No pin: nothing.
void cfg_pin_leave();
// Swaps the pin's generation for the current one; depth and score stay. No pin: nothing.
void cfg_pin_refresh();
// For a caller that keeps its pin across calls (single_gene's run): no pin makes one at depth
// 1; a pin at depth 1 is refreshed instead of nested; a deeper pin (an outer call still holds
// it) is left as it is. The score stays. Returns the thread's pin, null when none could be made.
cfg_pin_t *cfg_pin_hold();
// The thread's pinned generation, or null without a pin.
cfg_table_t *cfg_current();
// False without a pin; else copies the score to *out (when out is given) and returns true.
bool cfg_pin_score(int *out);
// The log fields of the pinned generation, null without one: the log core's cfg_current hook.
const host_log_levels *cfg_current_log_levels();
