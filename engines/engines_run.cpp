#include "engines/engines_run.h"

#include "analysis/pinnix_run.h"
#include "engines/catalog/catalog.h"
#include "engines/flexparse/flexparse_script.h"
#include "engines/splash/splash.h"

namespace {

void flexparse_run_error(const LuaErrorText *error, pinnix_run *run) {
    pinnix_run_script_error(run, PINNIX_SCRIPT_FLEXPARSE, error ? error->text : nullptr,
                            error ? error->line : nullptr);
}

void flexparse_budget(const LuaBudgetReport *report, uint32_t limit, pinnix_run *run) {
    pinnix_run_script_budget(run, PINNIX_SCRIPT_FLEXPARSE, report ? report->line : 0xFFFFFFFFu, limit,
                             nullptr);
}

void flexparse_messages(const vq_string *items, size_t count, pinnix_run *run) {
    pinnix_run_script_messages(run, PINNIX_SCRIPT_FLEXPARSE, items, count);
}

const flexparse_hooks k_flexparse_run_hooks = {
    .run_error = flexparse_run_error,
    .budget_exceeded = flexparse_budget,
};
const flexparse_message_hooks k_flexparse_message_hooks = {.messages = flexparse_messages};

void *flexparse_begin(void *worker, pinnix_run *run, bool messages) {
    if (!run) return nullptr;
    return flexparse_context_begin(static_cast<flexparse_instance *>(worker), run->analysis, run->options,
                                   &k_flexparse_run_hooks, messages ? &k_flexparse_message_hooks : nullptr,
                                   run);
}

void flexparse_end(void *context) {
    flexparse_context_end(static_cast<flexparse_context *>(context));
}

bool flexparse_params(void *context, mime_parse_params *params) {
    return flexparse_get_parser_params(static_cast<flexparse_context *>(context), params);
}

void select_map(void *catalog) {
    catalog_select_map(static_cast<const catalog_engine *>(catalog));
}

int splash_step(void *data, const pinnix_splash_hints *hints, const char *block, size_t length, char *signature,
                char *address, char **rebuilt, size_t *rebuilt_length, uint32_t *hop) {
    splash_engine *engine = static_cast<splash_engine *>(data);
    return splash_len(&engine, hints, block, length, signature, address, rebuilt, rebuilt_length, hop);
}

const pinnix_run_engine_hooks k_engine_hooks = {
    .flexparse_begin = flexparse_begin,
    .flexparse_end = flexparse_end,
    .flexparse_params = flexparse_params,
    .select_map = select_map,
    .splash_len = splash_step,
};

}  // namespace

bool engines_register_run() {
    pinnix_run_engines_install(&k_engine_hooks);
    return true;
}
