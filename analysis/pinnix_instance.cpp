/*
 * Keeps an instance's rules as reference-counted rule states and lets analyzers run on them while
 * updates replace them. A state holds settings and one engine data per enabled runtime; successive
 * states share whatever an update leaves untouched. List loads and setting changes both go through
 * pinnix_instance_update_state: under the update lock a check step prepares the change, an apply
 * step edits a private successor, and the successor is then published. Readers take a counted
 * state without that lock. Analyzers hold workers made from engine data and follow a newer state
 * when pinnix_analyzer_rebind is called, which compares generations to find stale slots.
 */
#include "analysis/pinnix_instance.h"

#include <cstdlib>
#include <cstring>

#include "foundation/vq_hazard.h"

namespace {

// Points at the context on the stack of the pinnix_instance_load_list call running on this thread,
// null outside one.
constinit thread_local pinnix_load_context *t_load = nullptr;

// flexproc, flexparse and catalog; fsl, fmav2 and atc.
constexpr uint32_t k_base_runtimes = 0x601;
// Both masks carry one bit per index: 0x601 sets bits 0, 9 and 10 by runtime index, 0x4003 sets
// bits 0, 1 and 14 by list type id.
constexpr uint32_t k_base_list_types = 0x4003;

// ---- Settings records ----

void settings_free(pinnix_settings *settings) {
    // The two header texts are owned by the record. They may still be null, because settings_alloc
    // zeroes the record, so a half-built one can be freed here too.
    free(const_cast<char *>(settings->values.envelope_header.data));
    free(const_cast<char *>(settings->values.kv_data_header.data));
    vq_refcount_destroy(&settings->refs);
    free(settings);
}

void settings_release(pinnix_settings *settings) {
    if (settings && vq_refcount_release(&settings->refs)) settings_free(settings);
}

// Returns a zeroed record with one reference, which belongs to the caller.
pinnix_settings *settings_alloc(uint32_t instance_mask) {
    pinnix_settings *settings = static_cast<pinnix_settings *>(calloc(1, sizeof(pinnix_settings)));
    if (!settings) return nullptr;
    if (!vq_refcount_init(&settings->refs)) {
        free(settings);
        return nullptr;
    }
    settings->instance_engine_mask = instance_mask;
    return settings;
}

// Every setting's default, in table order.
pinnix_settings *settings_new(uint32_t instance_mask) {
    pinnix_settings *settings = settings_alloc(instance_mask);
    if (!settings) return nullptr;
    pinnix_setting_array list = pinnix_setting_list();
    for (uint64_t i = 0; i < list.count; ++i) {
        // The change record is discarded: no engine data depends on these settings yet, so nothing
        // has to be rebuilt.
        pinnix_setting_change change{};
        if (!list.items[i]->set_default(settings, &settings->values, &change, true)) {
            settings_free(settings);
            return nullptr;
        }
    }
    return settings;
}

bool dup_text(const vq_string *in, vq_string *out) {
    *out = {nullptr, 0};
    // A null text stays null and counts as success, so a copy keeps the difference between unset
    // and empty.
    if (!in->data) return true;
    return vq_string_dup_cstr(in, out);
}

pinnix_settings *settings_copy(const pinnix_settings *src) {
    pinnix_settings *copy = settings_alloc(src->instance_engine_mask);
    if (!copy) return nullptr;
    copy->values = src->values;
    // The struct assignment copied the source's pointers. They are cleared before anything can
    // fail, otherwise settings_free on the copy would free texts the source still owns.
    copy->values.envelope_header = {nullptr, 0};
    copy->values.kv_data_header = {nullptr, 0};
    if (!dup_text(&src->values.envelope_header, &copy->values.envelope_header) ||
        !dup_text(&src->values.kv_data_header, &copy->values.kv_data_header)) {
        settings_free(copy);
        return nullptr;
    }
    return copy;
}

// ---- Engine data ----

pinnix_engine_data *engine_data_new(const pinnix_runtime *runtime, uint64_t generation) {
    pinnix_engine_data *data = static_cast<pinnix_engine_data *>(calloc(1, sizeof(pinnix_engine_data)));
    if (!data) return nullptr;
    if (!vq_refcount_init(&data->refs)) {
        free(data);
        return nullptr;
    }
    data->runtime = runtime;
    data->generation = generation;
    // The hooks are stored with the data, so loading, worker handling and destruction go through
    // the same hooks that initialised it, even if the runtime's current hooks differ later.
    data->hooks = pinnix_runtime_current_hooks(runtime);
    if (!pinnix_hooks_init(data->hooks, &data->data)) {
        // The destroy hook is not called for data whose init failed, so the cleanup is done by
        // hand instead of through pinnix_engine_data_release.
        vq_refcount_destroy(&data->refs);
        free(data);
        return nullptr;
    }
    return data;
}

// Maps a loader result; handler_is_loaded tells whether the failing list is the one being loaded.
int load_result(int loader_result, bool handler_is_loaded) {
    switch (loader_result) {
        case PINNIX_LOADER_OK:
            return PINNIX_LOAD_OK;
        case PINNIX_LOADER_NO_MEMORY:
            return PINNIX_LOAD_NO_MEMORY;
        default:
            // An error or any other failure of the list being loaded is that list's fault.
            return handler_is_loaded ? PINNIX_LOAD_LIST_ERRORS : PINNIX_LOAD_OTHER_LIST;
    }
}

// Calls every loader of the runtime in handler order: the loaded kind (when given) with its new
// text and context, the others with their stored texts (empty ones skipped) and no context.
int fill_engine_data(pinnix_instance *instance, pinnix_engine_data *data, pinnix_rule_state *state,
                     pinnix_load_context *context) {
    const pinnix_runtime *runtime = data->runtime;
    for (uint64_t i = 0; i < runtime->read_count; ++i) {
        const pinnix_list_type *type = runtime->reads[i];
        // Without a context, as in a setting change, no list counts as loaded and every reader
        // gets its stored text.
        bool loaded = context && type == context->type;
        int r;
        if (loaded) {
            r = pinnix_hooks_load(data->hooks, i, &data->data, &context->text, state, context);
        } else {
            const vq_string *stored = &instance->lists[type->id];
            if (stored->len == 0) continue;
            r = pinnix_hooks_load(data->hooks, i, &data->data, stored, state, nullptr);
        }
        // Stops at the first failing loader and leaves the data partly filled; the caller has to
        // release it.
        if (r != PINNIX_LOADER_OK) return load_result(r, loaded);
    }
    return PINNIX_LOAD_OK;
}

// The built data replaces the state's data of its runtime, one generation on.
void replace_engine_data(pinnix_rule_state *state, pinnix_engine_data *built) {
    uint32_t r = built->runtime->index;
    pinnix_engine_data *old = state->engine_data[r];
    // Overwrites the generation given at creation: old data at 3 makes the new one 4, and no old
    // data makes it 1. Analyzers compare this number, so replaced data must not keep its
    // predecessor's.
    built->generation = (old ? old->generation : 0) + 1;
    state->engine_data[r] = built;
    // Drops this state's reference only. The previous state or an analyzer slot may still hold the
    // old data and keep it alive.
    pinnix_engine_data_release(old);
}

void rule_state_free(pinnix_rule_state *state) {
    // The release functions used here accept null, so a state whose construction stopped midway
    // can be freed the same way.
    settings_release(state->settings);
    for (pinnix_engine_data *data : state->engine_data) pinnix_engine_data_release(data);
    vq_refcount_destroy(&state->refs);
    free(state);
}

// ---- List loads ----

bool load_check(pinnix_instance *instance, pinnix_rule_state *current, void *arg) {
    // Runs under the update lock and changes nothing in the instance: results gather in the
    // context, so a rejected list leaves the rules in force as they were.
    pinnix_load_context *context = static_cast<pinnix_load_context *>(arg);
    uint32_t id = context->type->id;
    if (!(instance->list_types & (1u << id))) {
        context->result = PINNIX_LOAD_UNUSED;
        return false;
    }
    // Equal length and bytes mean there is nothing to rebuild. An empty text for a list that was
    // never loaded also ends here, as both lengths are 0; memcmp is then skipped because the
    // stored pointer may be null.
    const vq_string *stored = &instance->lists[id];
    if (stored->len == context->text.len &&
        (stored->len == 0 || memcmp(stored->data, context->text.data, stored->len) == 0)) {
        context->result = PINNIX_LOAD_IDENTICAL;
        return false;
    }
    uint32_t rebuilt = 0;
    for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) {
        const pinnix_runtime *runtime = pinnix_runtime_at(r);
        // A negative handler index means that the runtime does not read this list type.
        if (!(instance->runtimes & runtime->bit) || pinnix_runtime_handler_of(runtime, context->type) < 0)
            continue;
        pinnix_engine_data *data = engine_data_new(runtime, 1);
        if (!data) {
            context->result = PINNIX_LOAD_NO_MEMORY;
            return false;
        }
        // The loaders get the current state, since the successor does not exist yet. The data
        // being filled is not in the context yet, so a failure releases it here; data already
        // finished for earlier runtimes is released by pinnix_instance_load_list.
        int result = fill_engine_data(instance, data, current, context);
        if (result != PINNIX_LOAD_OK) {
            pinnix_engine_data_release(data);
            context->result = result;
            return false;
        }
        context->built[r] = data;
        ++rebuilt;
    }
    if (rebuilt == 0) {
        context->result = PINNIX_LOAD_UNUSED;
        return false;
    }
    return true;
}

bool load_apply(pinnix_instance *instance, pinnix_rule_state *state, void *arg) {
    pinnix_load_context *context = static_cast<pinnix_load_context *>(arg);
    vq_string *stored = &instance->lists[context->type->id];
    // The new text moves into the instance and the context's copy is emptied, so the free at the
    // end of the load does not hit the stored text. This change to the instance cannot be undone
    // by dropping the new state, so no step after it may fail.
    free(const_cast<char *>(stored->data));
    *stored = context->text;
    context->text = {nullptr, 0};
    for (pinnix_engine_data *&built : context->built) {
        if (!built) continue;
        replace_engine_data(state, built);
        // The reference now belongs to the state; clearing the entry keeps
        // pinnix_instance_load_list from releasing it again.
        built = nullptr;
    }
    context->result = PINNIX_LOAD_OK;
    return true;
}

// ---- Setting changes ----

struct setting_update {
    // The setting and its value are borrowed from the caller of pinnix_instance_set_setting for
    // the length of the update.
    const pinnix_setting *setting;
    const void *value;
    pinnix_settings *copy;  // owned until it replaces the new state's settings
    // Filled by the setting's set function during the check; its runtimes mask tells the apply
    // step which engine data to rebuild.
    pinnix_setting_change change;
};

bool setting_check(pinnix_instance *, pinnix_rule_state *current, void *arg) {
    setting_update *update = static_cast<setting_update *>(arg);
    // The current settings are shared with readers, so the value is set on a copy. If set fails,
    // the copy stays in the update and pinnix_instance_set_setting releases it.
    update->copy = settings_copy(current->settings);
    if (!update->copy) return false;
    return update->setting->set(update->copy, &update->copy->values, update->value, &update->change);
}

bool setting_apply(pinnix_instance *instance, pinnix_rule_state *state, void *arg) {
    setting_update *update = static_cast<setting_update *>(arg);
    // The loaders below read the settings of the state they are given: the new ones.
    settings_release(state->settings);
    // Ownership of the copy passes to the state; if a rebuild fails, it is freed along with the
    // discarded state.
    state->settings = update->copy;
    update->copy = nullptr;
    // All affected runtimes are built before any is swapped in. With two to rebuild and the second
    // failing, the first is released too, and the caller drops the whole successor state.
    pinnix_engine_data *built[PINNIX_RUNTIME_COUNT] = {};
    bool ok = true;
    for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT && ok; ++r) {
        const pinnix_runtime *runtime = pinnix_runtime_at(r);
        if (!(update->change.runtimes & runtime->bit) || !(instance->runtimes & runtime->bit)) continue;
        built[r] = engine_data_new(runtime, 1);
        ok = built[r] && fill_engine_data(instance, built[r], state, nullptr) == PINNIX_LOAD_OK;
    }
    for (pinnix_engine_data *data : built) {
        if (!data) continue;
        if (ok) {
            replace_engine_data(state, data);
        } else {
            pinnix_engine_data_release(data);
        }
    }
    return ok;
}

// ---- Analyzer slots ----

void slot_clear(pinnix_analyzer_slot *slot) {
    if (slot->data) {
        // The worker was made from this data and is freed through its hooks, so it has to go
        // before the reference to the data is dropped.
        const pinnix_worker_hooks *workers = pinnix_hooks_workers(slot->data->hooks);
        if (slot->worker && workers) workers->worker_free(slot->worker);
        pinnix_engine_data_release(slot->data);
    }
    slot->worker = nullptr;
    slot->data = nullptr;
}

bool slot_fill(pinnix_analyzer_slot *slot, pinnix_engine_data *data) {
    const pinnix_worker_hooks *workers = pinnix_hooks_workers(data->hooks);
    // Engine data without worker hooks counts as success and leaves the slot empty.
    if (!workers) return true;
    void *worker = nullptr;
    if (!workers->worker_new(data->data, &worker)) return false;
    // The slot's own reference keeps the data alive for the worker after the rule state it came
    // from is gone.
    pinnix_engine_data_retain(data);
    slot->generation = data->generation;
    slot->worker = worker;
    slot->data = data;
    return true;
}

// Workers for a zeroed analyzer from the instance's current rule state: with no workers yet,
// the rebind walk makes them all. When one fails, every worker made is freed.
bool pinnix_analyzer_init(pinnix_analyzer *analyzer, pinnix_instance *instance) {
    // Must be set before the rebind, which reads the instance's runtime mask.
    analyzer->instance = instance;
    pinnix_rule_state *state = pinnix_instance_acquire_state(instance);
    bool ok = pinnix_analyzer_rebind(analyzer, state);
    // The state can be let go at once because each filled slot holds its own reference to its
    // engine data.
    pinnix_rule_state_release(state);
    if (!ok)
        for (pinnix_analyzer_slot &slot : analyzer->slots) slot_clear(&slot);
    return ok;
}

}  // namespace

// ---- Instance ----

pinnix_instance *pinnix_instance_new() {
    return pinnix_instance_init(PINNIX_ENGINE_MASK_DEFAULT, true);
}

// Works out which runtimes and list types the instance uses and publishes a first state with
// default settings and initialised engine data. No loader runs, because every stored list is still
// empty.
pinnix_instance *pinnix_instance_init(uint32_t engine_mask, bool bulksender) {
    pinnix_instance *instance = static_cast<pinnix_instance *>(calloc(1, sizeof(pinnix_instance)));
    if (!instance) return nullptr;
    instance->engine_mask = engine_mask & PINNIX_ENGINE_MASK_ALL;
    instance->runtimes = k_base_runtimes;
    instance->list_types = k_base_list_types;
    if (bulksender) {
        instance->runtimes |= 1u << PINNIX_RUNTIME_BULKSENDER;
        instance->list_types |= 1u << PINNIX_LIST_ESP;
    }
    pinnix_run_record_array records = pinnix_run_records();
    for (uint64_t i = 0; i < records.count; ++i) {
        const pinnix_run_record *record = records.items[i];
        // An engine outside the mask, or a record without a runtime, adds nothing. Otherwise the
        // runtime is enabled with every list it reads, so that load_check accepts those lists.
        if (!(record->engine->mask & instance->engine_mask) || !record->runtime) continue;
        instance->runtimes |= record->runtime->bit;
        for (uint64_t k = 0; k < record->runtime->read_count; ++k) {
            instance->list_types |= 1u << record->runtime->reads[k]->id;
        }
    }
    pinnix_list_type_array types = pinnix_list_types();
    instance->enabled.items = instance->enabled_items;
    for (uint64_t id = 0; id < types.count; ++id) {
        // Packs the enabled types in ascending id order: a mask of 0x4003 yields ids 0, 1 and 14
        // in the first three places.
        if (instance->list_types & (1u << id))
            instance->enabled_items[instance->enabled.count++] = types.items[id];
    }
    if (!vq_mutex_init_ex(&instance->update_lock)) {
        free(instance);
        return nullptr;
    }

    pinnix_rule_state *state = static_cast<pinnix_rule_state *>(calloc(1, sizeof(pinnix_rule_state)));
    if (!state || !vq_refcount_init(&state->refs)) {
        free(state);
        vq_mutex_destroy(&instance->update_lock);
        free(instance);
        return nullptr;
    }
    state->generation = 1;
    state->engine_mask = instance->engine_mask;
    state->runtimes = instance->runtimes;
    state->list_types = instance->list_types;
    state->settings = settings_new(instance->engine_mask);
    bool ok = state->settings != nullptr;
    for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT && ok; ++r) {
        const pinnix_runtime *runtime = pinnix_runtime_at(r);
        if (!(instance->runtimes & runtime->bit)) continue;
        state->engine_data[r] = engine_data_new(runtime, 1);
        ok = state->engine_data[r] != nullptr;
    }
    // Initialised last, so the failure path below has no state lock to destroy.
    if (ok) ok = vq_mutex_init_spin(&instance->state_lock) != nullptr;
    if (!ok) {
        // Nobody else has seen this state, so it is freed directly without counting down its
        // reference.
        rule_state_free(state);
        vq_mutex_destroy(&instance->update_lock);
        free(instance);
        return nullptr;
    }
    instance->state.store(state, std::memory_order_release);
    return instance;
}

void pinnix_instance_free(pinnix_instance *instance) {
    if (!instance) return;
    // Drops the instance's reference; a state that a reader still holds lives on until that reader
    // releases it. No other thread may be using the instance by now, as its locks and memory go
    // next.
    pinnix_rule_state_release(instance->state.load(std::memory_order_relaxed));
    vq_mutex_destroy(&instance->state_lock);
    vq_mutex_destroy(&instance->update_lock);
    for (vq_string &list : instance->lists) free(const_cast<char *>(list.data));
    free(instance);
}

// Either callback may be null. A false answer from check or apply leaves the current state in
// force, and with both null the same content is published one generation on. An apply that alters
// the instance itself must not fail afterwards, since only the new state is discarded.
bool pinnix_instance_update_state(pinnix_instance *instance, pinnix_update_fn check, pinnix_update_fn apply,
                                  void *context) {
    if (!instance) return false;
    vq_mutex_lock(&instance->update_lock);
    // Only updates replace the current state, and they all hold the update lock.
    pinnix_rule_state *current = instance->state.load(std::memory_order_relaxed);
    bool ok = !check || check(instance, current, context);
    pinnix_rule_state *next = nullptr;
    if (ok) {
        next = static_cast<pinnix_rule_state *>(calloc(1, sizeof(pinnix_rule_state)));
        ok = next && vq_refcount_init(&next->refs);
        if (!ok) {
            // Without a working count the block cannot go through pinnix_rule_state_release, so it
            // is freed directly.
            free(next);
            next = nullptr;
        }
    }
    if (ok) {
        next->generation = current->generation;
        next->engine_mask = current->engine_mask;
        next->runtimes = current->runtimes;
        next->list_types = current->list_types;
        // The successor starts by sharing settings and engine data, each with its own reference,
        // so apply can replace single parts and either state can be freed first.
        next->settings = current->settings;
        vq_refcount_retain(&next->settings->refs);
        for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) {
            next->engine_data[r] = current->engine_data[r];
            if (next->engine_data[r]) pinnix_engine_data_retain(next->engine_data[r]);
        }
        ok = !apply || apply(instance, next, context);
        if (!ok) pinnix_rule_state_release(next);
    }
    if (ok) {
        // The increment comes before the store, so readers see the state with its final
        // generation.
        next->generation += 1;
        vq_mutex_lock(&instance->state_lock);
        instance->state.store(next, std::memory_order_seq_cst);
        vq_mutex_unlock(&instance->state_lock);
        vq_hazard_wait_unused(current);  // a reader that loaded it has counted it by now
        // Gives up the instance's reference. Without the wait before it, a reader that had loaded
        // the pointer but not yet counted it could touch freed memory.
        pinnix_rule_state_release(current);
    }
    vq_mutex_unlock(&instance->update_lock);
    return ok;
}

int pinnix_instance_load_list(pinnix_instance *instance, const pinnix_list_type *type, bool incremental,
                              const vq_string *text, const pinnix_load_callbacks *callbacks, void *user) {
    // A null data pointer is accepted with length 0, which clears the list, but not with a nonzero
    // length.
    if (!instance || !text || !pinnix_list_type_is_known(type) || (!text->data && text->len)) {
        return PINNIX_LOAD_BAD_ARGUMENTS;
    }
    if (incremental) return PINNIX_LOAD_INCREMENTAL;
    pinnix_load_context context{};
    // The load works on its own copy, which becomes the stored text on success; the caller keeps
    // ownership of its text.
    if (!vq_string_dup_cstr(text, &context.text)) return PINNIX_LOAD_NO_MEMORY;
    context.type = type;
    context.callbacks = callbacks;
    context.user = user;
    // Saved and restored instead of reset to null, so a load started from inside another on the
    // same thread gives the outer context back.
    pinnix_load_context *outer = t_load;
    t_load = &context;
    bool ok = pinnix_instance_update_state(instance, load_check, load_apply, &context);
    t_load = outer;
    // Frees what the update did not take: after a successful apply the text and all built entries
    // are null, after a failure they still hold the unused copies.
    free(const_cast<char *>(context.text.data));
    for (pinnix_engine_data *data : context.built) pinnix_engine_data_release(data);
    // The state could not be made after a successful check.
    if (!ok && context.result == PINNIX_LOAD_OK) return PINNIX_LOAD_NO_MEMORY;
    return context.result;
}

bool pinnix_instance_get_setting(pinnix_instance *instance, const pinnix_setting *setting, void *value) {
    if (!instance || !value || !pinnix_setting_is_known(setting)) return false;
    pinnix_rule_state *state = pinnix_instance_acquire_state(instance);
    // The counted state keeps the settings alive during the read, even if an update replaces them
    // meanwhile.
    setting->get(state->settings, &state->settings->values, value);
    pinnix_rule_state_release(state);
    return true;
}

bool pinnix_instance_set_setting(pinnix_instance *instance, const pinnix_setting *setting,
                                 const void *value) {
    if (!instance || !pinnix_setting_is_known(setting) || setting->type > PINNIX_SETTING_STRING) return false;
    // Validation is optional and runs before the update lock is taken, so a refused value costs no
    // copy of the settings.
    if (setting->validate && !setting->validate(value)) return false;
    setting_update update{setting, value, nullptr, {}};
    bool ok = pinnix_instance_update_state(instance, setting_check, setting_apply, &update);
    // Null once setting_apply has taken the copy; otherwise the check failed or no new state could
    // be allocated, and the copy ends here.
    settings_release(update.copy);
    return ok;
}

// ---- Rule states and engine data ----

pinnix_rule_state *pinnix_instance_acquire_state(pinnix_instance *instance) {
    if (!instance) return nullptr;
    // The hazard covers the gap between loading the pointer and raising its count. The caller owns
    // the returned reference and gives it back with pinnix_rule_state_release.
    return vq_hazard_acquire(instance->state, [](pinnix_rule_state *s) { vq_refcount_retain(&s->refs); });
}

void pinnix_rule_state_release(pinnix_rule_state *state) {
    if (state && vq_refcount_release(&state->refs)) rule_state_free(state);
}

// Hands out a borrowed pointer: it stays valid while the caller holds the state, and has to be
// retained to outlive it. Null also for a runtime that the instance does not enable.
pinnix_engine_data *pinnix_rule_state_engine_data(const pinnix_rule_state *state, uint32_t runtime) {
    if (!state || runtime >= PINNIX_RUNTIME_COUNT) return nullptr;
    return state->engine_data[runtime];
}

void pinnix_engine_data_retain(pinnix_engine_data *data) {
    if (data) vq_refcount_retain(&data->refs);
}

void pinnix_engine_data_release(pinnix_engine_data *data) {
    if (!data || !vq_refcount_release(&data->refs)) return;
    pinnix_hooks_destroy(data->hooks, data->data);
    vq_refcount_destroy(&data->refs);
    free(data);
}

// ---- Load context ----

pinnix_load_context *pinnix_load_context_current() {
    // Stays set during the whole load, including while other lists are read again with a null
    // context argument. Setting changes do not set it.
    return t_load;
}

void pinnix_load_context_report(const pinnix_load_context *context, const pinnix_load_report *report) {
    if (!context || !report || !context->callbacks || !context->callbacks->error) return;
    // Reports from loaders arrive with the instance's update lock held. The text pointer leads
    // into the context, which ends with the load, so the callback must not keep it.
    context->callbacks->error(context->type, &context->text, report, context->user);
}

// ---- Analyzers ----

pinnix_analyzer *pinnix_analyzer_new(pinnix_instance *instance) {
    if (!instance) return nullptr;
    pinnix_analyzer *analyzer = static_cast<pinnix_analyzer *>(calloc(1, sizeof(pinnix_analyzer)));
    if (!analyzer) return nullptr;
    if (!pinnix_analyzer_init(analyzer, instance)) {
        free(analyzer);
        return nullptr;
    }
    return analyzer;
}

void pinnix_analyzer_free(pinnix_analyzer *analyzer) {
    if (!analyzer) return;
    // Needs only the slots and their engine data, not the instance.
    for (pinnix_analyzer_slot &slot : analyzer->slots) slot_clear(&slot);
    free(analyzer);
}

bool pinnix_analyzer_rebind(pinnix_analyzer *analyzer, const pinnix_rule_state *state) {
    if (!analyzer || !state) return false;
    bool ok = true;
    for (uint32_t r = 0; r < PINNIX_RUNTIME_COUNT; ++r) {
        pinnix_engine_data *data = state->engine_data[r];
        if (!(analyzer->instance->runtimes & (1u << r)) || !data) continue;
        pinnix_analyzer_slot *slot = &analyzer->slots[r];
        // Data shared between states keeps its generation, so only stale workers are remade: a
        // slot at 2 is left alone while the state's data is at 2 and refilled when it is at 3.
        if (slot->data && slot->generation == data->generation) continue;
        if (!slot->data && !pinnix_hooks_workers(data->hooks)) continue;
        slot_clear(slot);
        // A failed slot stays empty and the walk goes on with the other runtimes; a later rebind
        // tries it again because it has no data.
        if (!slot_fill(slot, data)) ok = false;
    }
    // Taken over only when every slot was handled, so after a failure the analyzer does not claim
    // the new state's generation.
    if (ok) analyzer->generation = state->generation;
    return ok;
}

void *pinnix_analyzer_worker(const pinnix_analyzer *analyzer, uint32_t runtime) {
    if (!analyzer || runtime >= PINNIX_RUNTIME_COUNT) return nullptr;
    // The slot owns the worker: the pointer ends with a rebind that replaces it or with the
    // analyzer. Null when the runtime has no worker.
    return analyzer->slots[runtime].worker;
}
