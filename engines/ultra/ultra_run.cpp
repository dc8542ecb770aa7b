/*
 * Connects the ultra fingerprint to the analysis run: a per-object hook hashes the object's
 * content, encodes the digits and adds them to the run as a signature.
 */
#include "engines/ultra/ultra_run.h"

#include <cstdlib>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_run.h"
#include "engines/sig_encode.h"
#include "engines/ultra/ultra.h"

namespace {

const pinnix_run_hooks k_run_hooks = {
    .per_object = ultra_object_hook,
};

}  // namespace

bool ultra_object_hook(pinnix_run *run, pinnix_object *object) {
    if (!run || !object) return false;
    char *digits = ultra_entry_hash(object->content.data, object->content.len);
    if (!digits) return true;
    // Leaves room for the NUL written at hash[len] after a full-length encoding.
    char hash[ULTRA_SIGNATURE_LENGTH + 1];
    size_t len = 0;
    bool encoded = sig_encode_hex(digits, ULTRA_HASH_DIGITS, hash, &len);
    free(digits);
    // Content without a fingerprint or encoding still returns true, so false is left for null
    // arguments or a signature that could not be added.
    if (!encoded) return true;
    hash[len] = '\0';
    pinnix_signature signature;
    pinnix_signature_init_texts(&signature, PINNIX_ENGINE_ULTRA, hash, nullptr, nullptr);
    return pinnix_run_add_signature(run, pinnix_engine_by_id(PINNIX_ENGINE_ULTRA), object, &signature, nullptr,
                                    nullptr, nullptr);
}

bool engines_register_ultra() {
    return pinnix_run_record_install(PINNIX_ENGINE_ULTRA, &k_run_hooks);
}
