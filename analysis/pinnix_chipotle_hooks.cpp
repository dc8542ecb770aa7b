/*
 * Bridges the run driver to the chipotle script calls. At each entity it collects the engine's
 * object sequences, repacks them into two heap blocks that live only for the script call, and
 * releases them afterwards. Both hooks detect a stop inside the script by comparing the run's
 * disposition before and after the call, since the script's own answer does not show it.
 */
#include "analysis/pinnix_chipotle_hooks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_run.h"
#include "analysis/pinnix_run.h"

namespace {

// The first failure wins: once the disposition has left PINNIX_ANALYZE_OK_COMPLETE, a later error
// does not replace it.
void fail(pinnix_run *run, pinnix_analyze_disposition disposition) {
    if (run->disposition == PINNIX_ANALYZE_OK_COMPLETE) run->disposition = disposition;
}

// One pointer array for every object and one record per sequence pointing into it.
bool copy_sequences(const pinnix_object_sequence_array &input, uint64_t total,
                    pinnix_object_sequence_array *out, pinnix_object ***objects) {
    *out = pinnix_object_sequence_array{};
    *objects = nullptr;
    if (input.count == 0) return true;
    // Keeps the size multiplications below from wrapping into blocks that are too small.
    if (total > SIZE_MAX / sizeof(pinnix_object *) || input.count > SIZE_MAX / sizeof(pinnix_object_sequence))
        return false;
    // With no objects one byte is requested, because malloc(0) may return null and would then look
    // like lack of memory.
    auto *pointers = static_cast<pinnix_object **>(
        malloc(total ? static_cast<size_t>(total) * sizeof(pinnix_object *) : 1));
    auto *items = static_cast<pinnix_object_sequence *>(
        malloc(static_cast<size_t>(input.count) * sizeof(pinnix_object_sequence)));
    if (!pointers || !items) {
        free(pointers);
        free(items);
        return false;
    }
    // total must equal the sum of the counts, as the loop does not check it. Counts 2, 0 and 3
    // need total 5 and start at offsets 0, 2 and 2.
    uint64_t at = 0;
    for (uint64_t i = 0; i < input.count; ++i) {
        const pinnix_object_sequence &s = input.items[i];
        if (s.count) memcpy(pointers + at, s.objects, static_cast<size_t>(s.count) * sizeof(pinnix_object *));
        items[i] = {s.name, pointers + at, s.count};
        at += s.count;
    }
    *out = {items, input.count};
    *objects = pointers;
    return true;
}

}  // namespace

bool pinnix_chipotle_entity_hook(pinnix_run *run, flexproc_entity_run *entity_run) {
    if (!run) return false;
    const pinnix_run_engine_hooks *hooks = pinnix_run_engines();
    if (!run->chipotle_context || !hooks || !hooks->chipotle_call_entity) return true;
    pinnix_object_sequence_array input{};
    uint64_t total = 0;
    flexproc_result rc = flexproc_engine_sequences(entity_run, PINNIX_ENGINE_CHIPOTLE, &input, &total);
    if (rc != FLEXPROC_OK) {
        fail(run, rc == FLEXPROC_NO_MEMORY ? PINNIX_ANALYZE_ERROR_MEMORY : PINNIX_ANALYZE_ERROR_INTERNAL);
        return false;
    }
    pinnix_object_sequence_array sequences;
    pinnix_object **objects = nullptr;
    bool copied = copy_sequences(input, total, &sequences, &objects);
    flexproc_engine_sequences_free(&input);
    if (!copied) {
        fail(run, PINNIX_ANALYZE_ERROR_MEMORY);
        return false;
    }
    // Compared with its earlier value, not with PINNIX_ANALYZE_OK_COMPLETE, so only a change made
    // during the call counts as a stop.
    pinnix_analyze_disposition before = run->disposition;
    bool ok = hooks->chipotle_call_entity(run->chipotle_context, run->current_entity, &sequences);
    free(objects);
    free(sequences.items);
    return ok && run->disposition == before;
}

bool pinnix_chipotle_end_hook(pinnix_run *run) {
    if (!run) return false;
    const pinnix_run_engine_hooks *hooks = pinnix_run_engines();
    if (!run->chipotle_context || !hooks || !hooks->chipotle_call_end) return true;
    pinnix_analyze_disposition before = run->disposition;
    return hooks->chipotle_call_end(run->chipotle_context) && run->disposition == before;
}

const pinnix_run_hooks pinnix_chipotle_run_hooks = {
    .entity = pinnix_chipotle_entity_hook,
    .end = pinnix_chipotle_end_hook,
};
