// Whiplash in the registry: the runtime's hooks (engine data and the wpl and xrl loaders) and the
// per-object run hook that turns scan hits into whiplash and switchback signatures.
#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_registry.h"
#include "analysis/pinnix_run.h"
#include "engines/sig_encode.h"
#include "engines/whiplash/whiplash.h"

namespace {

// Connects the engine to the registry and turns scan hits into signatures. The runtime hooks
// create, load and destroy the engine through the registry's data pointer, which serves as the
// whiplash_engine holder. During a run the per-object hook opens one scan on the object's content,
// pulls hits until there are none, the run halts or adding one fails, and then closes the scan.
// engines_register_whiplash has to run before these hooks can be called.
bool whiplash_data_init(void **data) {
    return whiplash_init(reinterpret_cast<whiplash_engine **>(data));
}

// Clears only the local pointer; the caller's data pointer still holds the old value afterwards.
void whiplash_data_destroy(void *data) {
    whiplash_engine *e = static_cast<whiplash_engine *>(data);
    whiplash_deinit(&e);
}

int load_wpl(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *) {
    if (!text || (!text->data && text->len)) return PINNIX_LOADER_OTHER;
    // The importer takes over its text and releases it with free, also on failure, so it gets a
    // malloc copy that is not touched again here.
    char *copy = static_cast<char *>(malloc(text->len + 1));
    if (!copy) return PINNIX_LOADER_NO_MEMORY;
    if (text->len) memcpy(copy, text->data, text->len);
    copy[text->len] = '\0';
    return whiplash_import_wpl(reinterpret_cast<whiplash_engine **>(data), copy, free) == 1 ? PINNIX_LOADER_OK
                                                                                             : PINNIX_LOADER_ERROR;
}

int load_xrl(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *) {
    if (!text || (!text->data && text->len)) return PINNIX_LOADER_OTHER;
    // The stored text is NUL-terminated at its length; a NUL inside ends it early.
    return whiplash_import_xrl(reinterpret_cast<whiplash_engine **>(data), text->data ? text->data : "") == 1
               ? PINNIX_LOADER_OK
               : PINNIX_LOADER_ERROR;
}

const pinnix_runtime_hooks k_runtime_hooks = {
    .init = whiplash_data_init,
    .destroy = whiplash_data_destroy,
    .loaders = {load_wpl, load_xrl},
};

// One more than the longest result, for the NUL. These are also the smallest sizes
// whiplash_scan_next accepts; a smaller buffer would make it return 0 at once.
constexpr size_t k_signature_buffer = 17;
constexpr size_t k_name_buffer = 1025;

bool whiplash_per_object(pinnix_run *run, pinnix_object *object) {
    if (!run || !object) return true;
    pinnix_engine_data *data = pinnix_rule_state_engine_data(run->rule_state, PINNIX_RUNTIME_WHIPLASH);
    if (!data || !data->data) return true;
    whiplash_engine **holder = reinterpret_cast<whiplash_engine **>(&data->data);
    bool domains_on = pinnix_run_engine_on(run, PINNIX_ENGINE_WHIPLASH);
    whiplash_scan *scan = nullptr;
    if (!whiplash_scan_begin(holder, &scan, object->content.data, object->content.len,
                             pinnix_run_engine_on(run, PINNIX_ENGINE_SWITCHBACK))) {
        // An error that is already recorded is kept.
        if (run->disposition == 0) run->disposition = PINNIX_ANALYZE_ERROR_MEMORY;
        return false;
    }
    const pinnix_engine *descriptor = pinnix_engine_by_id(PINNIX_ENGINE_WHIPLASH);
    char hex[k_signature_buffer];
    char name[k_name_buffer];
    bool ok = true;
    uint32_t kind = 0;
    uint8_t flags = 0;
    const char *span = nullptr;
    size_t span_length = 0;
    // The halt is tested before each request, so a hit that halts the run is the last one added.
    while (ok && !run->halted &&
           whiplash_scan_next(holder, scan, hex, sizeof hex, name, sizeof name, &kind, &flags, &span, &span_length) ==
               1) {
        // A switchback hit passes even when domain reporting is off, since the scan was told
        // separately whether to look for those.
        if (kind == WHIPLASH_HIT_DOMAIN && !domains_on) continue;
        char encoded[16];
        size_t encoded_length = 0;
        if (!sig_encode_hex(hex, WHIPLASH_SIGNATURE_DIGITS, encoded, &encoded_length) || encoded_length < 4)
            continue;
        // The last four characters carry the size class, which must not reach the signature.
        memcpy(encoded + encoded_length - 4, "AAAA", 4);
        vq_string hash{encoded, encoded_length};
        vq_string source{name, strlen(name)};
        pinnix_signature signature;
        pinnix_signature_init(&signature,
                              kind == WHIPLASH_HIT_SWITCHBACK ? PINNIX_ENGINE_SWITCHBACK : PINNIX_ENGINE_WHIPLASH,
                              &hash, &source, nullptr);
        // A domain hit has its whole name as capture; a switchback hit has the part from the first
        // slash, so "example.com/abc" gives "/abc".
        signature.capture = signature.source;
        if (kind == WHIPLASH_HIT_SWITCHBACK) {
            if (const char *slash = static_cast<const char *>(memchr(name, '/', source.len)))
                signature.capture = vq_string{slash, source.len - static_cast<size_t>(slash - name)};
        }
        vq_string range{span, span_length};
        uint8_t bare = flags & WHIPLASH_FLAG_BARE;
        ok = pinnix_run_add_signature(run, descriptor, object, &signature, &range, nullptr, &bare);
    }
    whiplash_scan_end(holder, scan);
    return ok;
}

const pinnix_run_hooks k_run_hooks = {
    .per_object = whiplash_per_object,
};

}  // namespace

bool engines_register_whiplash() {
    // Both installs are tried even when the first fails, and the result is true only if both
    // worked.
    bool ok = pinnix_runtime_install(PINNIX_RUNTIME_WHIPLASH, &k_runtime_hooks);
    return pinnix_run_record_install(PINNIX_ENGINE_WHIPLASH, &k_run_hooks) && ok;
}
