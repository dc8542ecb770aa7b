/*
 * Fingerprints one object's content and stores the result as a signature, through the per-object
 * hook that registration installs.
 */
#include "engines/mishmash/mishmash_run.h"

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_run.h"
#include "engines/mishmash/mishmash.h"

namespace {

const pinnix_run_hooks k_run_hooks = {
    .per_object = mishmash_object_hook,
};

}  // namespace

bool mishmash_object_hook(pinnix_run *run, pinnix_object *object) {
    if (!run || !object) return false;
    mishmash_result result;
    // Without a fingerprint there is nothing to store, which is not a failure.
    if (!mishmash_fingerprint(object->content.data, object->content.len, &result)) return true;
    vq_string source{result.text, result.text_len};
    pinnix_signature signature;
    pinnix_signature_init_hash_text(&signature, PINNIX_ENGINE_MISHMASH, result.signature, &source, nullptr);
    // The text begins with the window, so cutting it at window_len leaves out the size digits.
    signature.capture = vq_string{result.text, result.window_len};
    vq_string window{result.window, result.window_len};
    return pinnix_run_add_signature(run, pinnix_engine_by_id(PINNIX_ENGINE_MISHMASH), object, &signature, &window,
                                    nullptr, nullptr);
}

bool engines_register_mishmash() {
    return pinnix_run_record_install(PINNIX_ENGINE_MISHMASH, &k_run_hooks);
}
