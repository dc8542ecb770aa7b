#pragma once
// The library instance: all rule content (the loaded lists of every runtime and the library
// settings) as immutable, reference-counted rule-state generations, and the per-thread
// analyzers that follow them.
// - Every list load and setting change builds a new rule state by copy on write on the
//   calling thread: it shares the settings and every engine data with the old state, replaces
//   what changed, gets the next generation and is swapped in under the state lock. A failed
//   update leaves the current state untouched.
// - Locks: the update lock serialises updates and is always taken first; the state lock
//   (spin count 4000) is held only to swap the current state.
// - pinnix_instance_acquire_state hands out a counted reference without a lock (the current
//   state is an atomic pointer read under a hazard slot; an update waits until no reader is
//   between loading the old state and counting it before it drops the instance's reference);
//   the caller releases it with pinnix_rule_state_release from any thread. A state and its
//   engine data are freed at their last release (engine data through the destroy hook they
//   were made with).
// - An analyzer belongs to one thread at a time. Each worker holds a counted reference to the
//   engine data it was made from, so the data outlives its workers.
// - During a list load the thread-local load context (pinnix_load_context_current) reaches the
//   caller's callbacks; reports arrive on the loading thread before the load returns.
// - Load results: 0 loaded, 1 kind not used by the instance, 2 identical to the loaded list,
//   3 incremental load refused, 4 the list has errors, 5 bad arguments, 6 out of memory,
//   7 another list of the same runtime, loaded earlier, failed to load again. Only 0 publishes.

#include <atomic>
#include <cstdint>

#include "analysis/pinnix_registry.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_refcount.h"
#include "foundation/vq_string.h"

enum : int {
    PINNIX_LOAD_OK = 0,
    PINNIX_LOAD_UNUSED = 1,
    PINNIX_LOAD_IDENTICAL = 2,
    PINNIX_LOAD_INCREMENTAL = 3,
    PINNIX_LOAD_LIST_ERRORS = 4,
    PINNIX_LOAD_BAD_ARGUMENTS = 5,
    PINNIX_LOAD_NO_MEMORY = 6,
    PINNIX_LOAD_OTHER_LIST = 7,
};

enum : uint32_t {
    PINNIX_REPORT_ERROR = 0,
    PINNIX_REPORT_NOTICE = 4,
};

struct pinnix_load_position {
    vq_string item;        // the offending token or table name
    uint64_t line_number;  // from 1
    vq_string line;
};

struct pinnix_load_report {
    uint32_t kind;  // 0 error, 4 notice
    vq_string message;
    const pinnix_load_position *position;  // or null
};

struct pinnix_load_callbacks {
    void (*error)(const pinnix_list_type *type, const vq_string *list_text, const pinnix_load_report *report,
                  void *user);
    // The list's content was authenticated on its way in: script lists may then carry
    // precompiled Lua chunks, which Lua itself does not check. Otherwise source text only.
    bool authenticated;
};

struct pinnix_engine_data {
    const pinnix_runtime *runtime;
    vq_refcount refs;
    uint64_t generation;                // 1 when made from scratch; a replacement: the replaced one's + 1
    void *data;                         // the runtime's own data
    const pinnix_runtime_hooks *hooks;  // the table that made it (null: the empty behaviour)
};

struct pinnix_rule_state {
    uint64_t generation;
    uint32_t engine_mask;
    uint32_t runtimes;
    uint32_t list_types;
    vq_refcount refs;
    pinnix_settings *settings;                              // counted reference
    pinnix_engine_data *engine_data[PINNIX_RUNTIME_COUNT];  // counted references; null when disabled
};

struct pinnix_list_type_set {
    const pinnix_list_type **items;  // points at the instance's inline array
    uint64_t count;
};

struct pinnix_instance {
    uint32_t engine_mask;
    uint32_t runtimes;    // bit i = runtime i
    uint32_t list_types;  // bit i = list type i
    pinnix_list_type_set enabled;
    const pinnix_list_type *enabled_items[PINNIX_LIST_TYPE_COUNT];
    vq_string lists[PINNIX_LIST_TYPE_COUNT];  // loaded texts, NUL-terminated heap copies; empty when none
    std::atomic<pinnix_rule_state *> state;   // one counted reference; read without a lock
    vq_mutex state_lock;
    vq_mutex update_lock;
};

// The context of the list load running on this thread.
struct pinnix_load_context {
    const pinnix_list_type *type;
    vq_string text;  // the NUL-terminated copy; owned until it becomes the stored text
    const pinnix_load_callbacks *callbacks;
    void *user;
    pinnix_engine_data *built[PINNIX_RUNTIME_COUNT];  // rebuilt data not yet applied
    int result;
};

struct pinnix_analyzer_slot {
    uint64_t generation;       // of the engine data the worker was made from
    void *worker;              // may be null
    pinnix_engine_data *data;  // counted reference, or null for an empty slot
};

struct pinnix_analyzer {
    pinnix_instance *instance;
    uint64_t generation;  // the rule-state generation it was built or last rebound for
    pinnix_analyzer_slot slots[PINNIX_RUNTIME_COUNT];
};

// ---- Instance ----

// Every engine but imsig, with the bulksender runtime. Null when creation fails.
pinnix_instance *pinnix_instance_new();
// An instance for the engines of mask (bits of no engine are ignored), with the bulksender
// runtime and the esp list when bulksender is set. Null when creation fails.
pinnix_instance *pinnix_instance_init(uint32_t engine_mask, bool bulksender);
// Drops the instance's state reference (the state lives on while runs hold it). Null is ignored.
void pinnix_instance_free(pinnix_instance *instance);

int pinnix_instance_load_list(pinnix_instance *instance, const pinnix_list_type *type, bool incremental,
                              const vq_string *text, const pinnix_load_callbacks *callbacks, void *user);

// value has the setting's form (see pinnix_registry.h). A string setting's view stays valid
// until the next setting change of the instance.
bool pinnix_instance_get_setting(pinnix_instance *instance, const pinnix_setting *setting, void *value);
// Validates, then publishes a new state carrying the value; false (old state kept) on any failure.
bool pinnix_instance_set_setting(pinnix_instance *instance, const pinnix_setting *setting, const void *value);

// Check and apply steps of a copy-on-write update. check sees the current state, apply the
// new one (a copy sharing every reference); either answering false makes the update fail.
typedef bool (*pinnix_update_fn)(pinnix_instance *instance, pinnix_rule_state *state, void *context);
bool pinnix_instance_update_state(pinnix_instance *instance, pinnix_update_fn check, pinnix_update_fn apply,
                                  void *context);

// The current state with a reference added; null for a null instance.
pinnix_rule_state *pinnix_instance_acquire_state(pinnix_instance *instance);
void pinnix_rule_state_release(pinnix_rule_state *state);
// The runtime's data in the state, or null (disabled runtime, index past 10, null state).
pinnix_engine_data *pinnix_rule_state_engine_data(const pinnix_rule_state *state, uint32_t runtime);

void pinnix_engine_data_retain(pinnix_engine_data *data);
void pinnix_engine_data_release(pinnix_engine_data *data);

// ---- Load context ----

pinnix_load_context *pinnix_load_context_current();
// Hands a report to the load's error callback (nothing for a null context or callback).
void pinnix_load_context_report(const pinnix_load_context *context, const pinnix_load_report *report);

// ---- Analyzers ----

// Built from the instance's current state; null when a worker cannot be made or for null.
pinnix_analyzer *pinnix_analyzer_new(pinnix_instance *instance);
void pinnix_analyzer_free(pinnix_analyzer *analyzer);
// Recreates the workers whose engine data generation differs in state. False when a worker
// cannot be made: that slot stays empty with its old generation and the analyzer keeps its
// old state generation, so the next rebind tries again.
bool pinnix_analyzer_rebind(pinnix_analyzer *analyzer, const pinnix_rule_state *state);
// The runtime's worker, or null.
void *pinnix_analyzer_worker(const pinnix_analyzer *analyzer, uint32_t runtime);
