#include "config/cfg_pin.h"

#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "foundation/vq_base.h"

namespace {

// The pin lives in the thread's own storage: an outermost enter allocates nothing.
constinit thread_local cfg_pin_t t_pin_storage{};
constinit thread_local cfg_pin_t *t_pin = nullptr;

void drop_stale() {
    t_pin = nullptr;
}

// The thread's pin when it belongs to the running engine; a pin of an older epoch is dropped
// without returning its generation, which the engine already freed.
cfg_pin_t *live_pin() {
    cfg_pin_t *pin = t_pin;
    if (pin && VQ_UNLIKELY(pin->epoch != cfe_epoch())) {
        drop_stale();
        return nullptr;
    }
    return pin;
}

void release(cfg_pin_t *pin) {
    if (pin->table) cfg_table_return(pin->table);
    pin->table = nullptr;
    t_pin = nullptr;
}

// Returns the generation of a pin still held when its thread ends.
struct PinReaper {
    bool armed = false;
    ~PinReaper() {
        if (cfg_pin_t *pin = live_pin()) release(pin);
    }
};

thread_local PinReaper t_reaper;

cfg_pin_t *make_pin() {
    cfg_pin_t *pin = &t_pin_storage;
    *pin = cfg_pin_t{};
    t_reaper.armed = true;  // registers the thread-exit release
    pin->depth = 1;
    pin->epoch = cfe_epoch();
    cfg_table_borrow(&pin->table);
    t_pin = pin;
    return pin;
}

void swap_generation(cfg_pin_t *pin) {
    cfg_table_t *fresh = nullptr;
    cfg_table_borrow(&fresh);
    if (pin->table) cfg_table_return(pin->table);
    pin->table = fresh;
}

}  // namespace

void cfg_pin_enter() {
    if (cfg_pin_t *pin = live_pin()) {
        ++pin->depth;
        return;
    }
    make_pin();
}

void cfg_pin_leave() {
    cfg_pin_t *pin = live_pin();
    if (!pin) return;
    if (pin->depth > 1) {
        --pin->depth;
        return;
    }
    release(pin);
}

void cfg_pin_refresh() {
    if (cfg_pin_t *pin = live_pin()) swap_generation(pin);
}

cfg_pin_t *cfg_pin_hold() {
    cfg_pin_t *pin = live_pin();
    if (!pin) return make_pin();
    if (pin->depth == 1) swap_generation(pin);
    return pin;
}

cfg_table_t *cfg_current() {
    cfg_pin_t *pin = live_pin();
    return pin ? pin->table : nullptr;
}

bool cfg_pin_score(int *out) {
    cfg_pin_t *pin = live_pin();
    if (!pin) return false;
    if (out) *out = pin->score;
    return true;
}

const host_log_levels *cfg_current_log_levels() {
    cfg_table_t *table = cfg_current();
    return table ? &table->log_levels : nullptr;
}
