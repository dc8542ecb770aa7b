/*
 * Connects the eastbaysig matcher to the analysis through two static tables: one creates, fills
 * and destroys the engine, the other runs it over a set of objects. The object-set hook opens a
 * scan, pulls one match at a time into a buffer shared by all scans of the thread, and hands each
 * match to the run before asking for the next. A scan that began successfully is ended on both
 * ways out of the hook.
 */
#include "engines/eastbaysig/eastbaysig_run.h"

#include <cstdio>
#include <cstdlib>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_run.h"
#include "engines/eastbaysig/eastbaysig.h"

namespace {

constexpr size_t k_buffer_size = EASTBAYSIG_FINGERPRINT_MAX + 1;

bool init(void **data) {
    return eastbaysig_init(reinterpret_cast<eastbaysig_engine **>(data));
}

// The deinit call wants the address of an engine pointer, so it gets the address of a local copy;
// the caller's own pointer is left as it was and must not be used afterwards.
void destroy(void *data) {
    eastbaysig_engine *engine = static_cast<eastbaysig_engine *>(data);
    eastbaysig_deinit(&engine);
}

int load_ebl(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *) {
    return eastbaysig_import_ebl(reinterpret_cast<eastbaysig_engine **>(data), text->data, text->len) == 0
               ? PINNIX_LOADER_OK
               : PINNIX_LOADER_ERROR;
}

int load_lgl(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *) {
    return eastbaysig_import_lgl(reinterpret_cast<eastbaysig_engine **>(data), text->data, text->len,
                                 false) == 0
               ? PINNIX_LOADER_OK
               : PINNIX_LOADER_ERROR;
}

const pinnix_runtime_hooks k_runtime = {
    .init = init,
    .destroy = destroy,
    .loaders = {load_ebl, load_lgl},
};

const pinnix_run_hooks k_run_hooks = {
    .object_set = eastbaysig_object_set_hook,
};

// The thread's fingerprint buffer, freed with the thread.
struct thread_buffer {
    char *data = nullptr;
    ~thread_buffer() { free(data); }
};
thread_local thread_buffer t_buffer;

char *fingerprint_buffer() {
    if (!t_buffer.data) t_buffer.data = static_cast<char *>(malloc(k_buffer_size));
    return t_buffer.data;
}

}  // namespace

bool eastbaysig_object_set_hook(pinnix_run *run, pinnix_object_list objects) {
    if (!run) return false;
    pinnix_engine_data *data = pinnix_rule_state_engine_data(run->rule_state, PINNIX_RUNTIME_EASTBASYSIG);
    // Data made by another table (a stand-in installed by a test) is not ours to read.
    const eastbaysig_engine *engine =
        data && data->hooks == &k_runtime ? static_cast<const eastbaysig_engine *>(data->data) : nullptr;
    eastbaysig_scan scan;
    // A nonzero result means there is no scan to run: the hook reports success, and
    // eastbaysig_scan_end is not called.
    if (eastbaysig_scan_begin(engine, &scan, objects.items, objects.count) != 0) return true;
    char *buffer = fingerprint_buffer();
    if (!buffer) {
        // An error already recorded on the run is kept; memory failure is noted only when the
        // disposition is still 0.
        if (run->disposition == 0) run->disposition = PINNIX_ANALYZE_ERROR_MEMORY;
        eastbaysig_scan_end(engine, &scan);
        return false;
    }
    const pinnix_engine *descriptor = pinnix_engine_by_id(PINNIX_ENGINE_EASTBAYSIG);
    bool ok = true;
    char hash[EASTBAYSIG_SIGNATURE_LENGTH + 1];
    size_t length = 0;
    uint8_t number = 0, silent = 0;
    pinnix_object *object = nullptr;
    // The stop conditions come before the scan call, so no further rule is evaluated once storing
    // failed or the run halted.
    while (ok && !run->halted &&
           eastbaysig_scan_next(engine, &scan, hash, buffer, k_buffer_size, &length, &number, &silent,
                                &object) == 1) {
        // Three digits and the terminator are enough, since a uint8_t prints as 255 at most.
        char extra[4];
        int extra_len = snprintf(extra, sizeof extra, "%u", static_cast<unsigned>(number));
        vq_string source{buffer, length};
        pinnix_signature signature;
        pinnix_signature_init_hash_text(&signature, PINNIX_ENGINE_EASTBAYSIG, hash, &source, extra);
        // The fingerprint starts with the rule's number text and a blank; one too short for
        // that cut has no capture.
        size_t cut = static_cast<size_t>(extra_len) + 1;
        // For rule 7, extra_len is 1 and cut is 2, so "7 abc" of length 5 gives the capture "abc",
        // while a fingerprint of length 2 or less gives a null one.
        signature.capture = length > cut ? vq_string{buffer + cut, length - cut} : vq_string{nullptr, 0};
        signature.silent = silent;
        ok = pinnix_run_add_signature(run, descriptor, object, &signature, nullptr, &number, nullptr);
    }
    eastbaysig_scan_end(engine, &scan);
    return ok;
}

bool engines_register_eastbaysig() {
    bool ok = pinnix_runtime_install(PINNIX_RUNTIME_EASTBASYSIG, &k_runtime);
    // The install stands before ok, so the run hooks are installed even when the runtime table was
    // refused.
    return pinnix_run_record_install(PINNIX_ENGINE_EASTBAYSIG, &k_run_hooks) && ok;
}
