// Splash in the registry: the runtime's hooks (engine data with the splash reporter as debug
// callback, the wpl loader feeding the dom values to the dpl store, the mfl loader).
#include "analysis/pinnix_registry.h"
#include "engines/splash/splash.h"
#include "engines/whiplash/whiplash.h"
#include "foundation/vq_strbuf.h"

namespace {

void debug_forwarder(const char *text, void *) {
    pinnix_report_splash_debug(text);
}

// The registry's opaque data slot is the engine pointer itself, so the slot's address serves as
// the splash_engine holder. The loaders below rely on the same cast.
bool splash_data_init(void **data) {
    return splash_init(reinterpret_cast<splash_engine **>(data), debug_forwarder, nullptr) == 1;
}

// The engine arrives by value while splash_deinit wants a holder, so a local copy stands in for
// it; the registry's own pointer is not cleared here.
void splash_data_destroy(void *data) {
    splash_engine *e = static_cast<splash_engine *>(data);
    splash_deinit(&e);
}

int load_wpl(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *) {
    // Null data passes only with a zero length. Such an empty text is a valid rule list, not a
    // loader error.
    if (!text || (!text->data && text->len)) return PINNIX_LOADER_ERROR;
    StringBuffer domains;
    if (!wpl_extract_domains(text->data, text->len, &domains)) return PINNIX_LOADER_ERROR;
    return splash_import_dpl(reinterpret_cast<splash_engine **>(data), domains.data ? domains.data : "") == 1
               ? PINNIX_LOADER_OK
               : PINNIX_LOADER_ERROR;
}

int load_mfl(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *) {
    if (!text || (!text->data && text->len)) return PINNIX_LOADER_ERROR;
    // Only the pointer is handed on, without text->len, so the data must end in a NUL; null data
    // becomes an empty list.
    return splash_import_mfl(reinterpret_cast<splash_engine **>(data), text->data ? text->data : "") == 1
               ? PINNIX_LOADER_OK
               : PINNIX_LOADER_ERROR;
}

const pinnix_runtime_hooks k_runtime_hooks = {
    .init = splash_data_init,
    .destroy = splash_data_destroy,
    .loaders = {load_wpl, load_mfl},
};

}  // namespace

bool engines_register_splash() {
    return pinnix_runtime_install(PINNIX_RUNTIME_SPLASH, &k_runtime_hooks);
}
