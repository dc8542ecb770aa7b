/*
 * Connects the flexproc state to the engine registry through one static hook table. runtime_init
 * builds a state from the built-in list and hands it out through the data pointer, load_fsl parses
 * another list into that same state, and runtime_destroy frees it. A loader call therefore needs a
 * data pointer that runtime_init has filled.
 */
#include "analysis/flexproc/flexproc_runtime.h"

#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_instance.h"

namespace {

bool runtime_init(void **data) {
    if (!data) return false;
    *data = nullptr;
    flexproc_state *state = nullptr;
    if (flexproc_state_new(&state) != FLEXPROC_OK) return false;
    vq_string builtin = flexproc_builtin_list();
    // No message or position is requested, since this hook has no context to report to; on failure
    // the state is dropped and *data stays null.
    if (flexproc_state_parse(state, builtin.data, builtin.len, nullptr, nullptr, nullptr) != FLEXPROC_OK) {
        flexproc_state_free(state);
        return false;
    }
    *data = state;
    return true;
}

void runtime_destroy(void *data) {
    if (data) flexproc_state_free(static_cast<flexproc_state *>(data));
}

int load_fsl(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *context) {
    if (!data || !*data || !text) return PINNIX_LOADER_OTHER;
    auto *state = static_cast<flexproc_state *>(*data);
    const char *message = nullptr;
    uint64_t line_number = 0;
    vq_string line = {nullptr, 0};
    flexproc_result r = flexproc_state_parse(state, text->data, text->len, &message, &line_number, &line);
    if (r == FLEXPROC_OK) return PINNIX_LOADER_OK;
    // A memory shortage has its own result and goes unreported, because it says nothing about a
    // line of the list.
    if (r == FLEXPROC_NO_MEMORY) return PINNIX_LOADER_NO_MEMORY;
    if (context) {
        pinnix_load_position position = {vq_string{nullptr, 0}, line_number, line};
        vq_string text_message = {nullptr, 0};
        vq_string_from_cstr(&text_message, message);
        pinnix_load_report report = {PINNIX_REPORT_ERROR, text_message, &position};
        pinnix_load_context_report(context, &report);
    }
    return PINNIX_LOADER_ERROR;
}

const pinnix_runtime_hooks k_hooks = {
    .init = runtime_init,
    .destroy = runtime_destroy,
    .loaders = {load_fsl},
};

}  // namespace

const pinnix_runtime_hooks *flexproc_runtime_hooks() {
    return &k_hooks;
}

bool flexproc_runtime_install() {
    return pinnix_runtime_install(PINNIX_RUNTIME_FLEXPROC, &k_hooks);
}
