/*
 * Connects the cunning matcher to the analysis through two hook tables. The runtime table creates,
 * loads and destroys the engine behind the rule state's data pointer; the run table holds
 * cunning_object_hook, which scans an object's content once per sequence name and stores the hits
 * as signatures. The hook recognises its own data by the address of the runtime table.
 */
#include "engines/cunning/cunning_run.h"

#include <cstdlib>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_run.h"
#include "engines/cunning/cunning.h"

namespace {

bool init(void **data) {
    return cunning_init(reinterpret_cast<cunning_engine **>(data));
}

void destroy(void *data) {
    cunning_engine *engine = static_cast<cunning_engine *>(data);
    // Nulls only the local copy; the caller's pointer keeps its old value.
    cunning_deinit(&engine);
}

int load_csl(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *) {
    // A list without a good line counts as an error too, although the empty engine has replaced
    // the old one by then.
    return cunning_import_csl(reinterpret_cast<cunning_engine **>(data), text->data, text->len) > 0
               ? PINNIX_LOADER_OK
               : PINNIX_LOADER_ERROR;
}

const pinnix_runtime_hooks k_runtime = {
    .init = init,
    .destroy = destroy,
    .loaders = {load_csl},
};

const pinnix_run_hooks k_run_hooks = {
    .per_object = cunning_object_hook,
};

}  // namespace

bool cunning_object_hook(pinnix_run *run, pinnix_object *object) {
    if (!run || !object) return false;
    pinnix_engine_data *data = pinnix_rule_state_engine_data(run->rule_state, PINNIX_RUNTIME_CUNNING);
    // Data made by another table (a stand-in installed by a test) is not ours to read.
    const cunning_engine *engine =
        data && data->hooks == &k_runtime ? static_cast<const cunning_engine *>(data->data) : nullptr;
    const pinnix_engine *descriptor = pinnix_engine_by_id(PINNIX_ENGINE_CUNNING);
    cunning_scan scan;
    // A null engine leaves the scan empty and the hook returns true. One limit covers all
    // sequences, so early ones can use up the room of later ones.
    cunning_scan_begin(engine, &scan, CUNNING_HIT_LIMIT);
    for (size_t i = 0; i < object->sequences.count; ++i)
        cunning_scan_content(engine, &scan, object->content.data, object->content.len,
                             &object->sequences.items[i]);
    bool ok = true;
    char hash[CUNNING_SIGNATURE_LENGTH + 1];
    char *pattern = nullptr;
    uint64_t length = 0, start = 0;
    while (ok && !run->halted) {
        int r = cunning_scan_next(engine, &scan, hash, &pattern, &length, &start);
        if (r == 0) break;
        if (r < 0) {
            // An earlier disposition is kept.
            if (run->disposition == 0) run->disposition = PINNIX_ANALYZE_ERROR_MEMORY;
            ok = false;
            break;
        }
        vq_string source{pattern, static_cast<size_t>(length)};
        pinnix_signature signature;
        pinnix_signature_init_hash_text(&signature, PINNIX_ENGINE_CUNNING, hash, &source, nullptr);
        // Points into the malloc'ed pattern, which is freed right after the add below.
        signature.capture = source;
        vq_string range{object->content.data + start, static_cast<size_t>(length)};
        ok = pinnix_run_add_signature(run, descriptor, object, &signature, &range, nullptr, nullptr);
        free(pattern);
        pattern = nullptr;
    }
    cunning_scan_end(engine, &scan);
    return ok;
}

bool engines_register_cunning() {
    // A separate statement, so that the second table is installed even when this one fails.
    bool ok = pinnix_runtime_install(PINNIX_RUNTIME_CUNNING, &k_runtime);
    return pinnix_run_record_install(PINNIX_ENGINE_CUNNING, &k_run_hooks) && ok;
}
