/*
 * Adapts the flexparse, chipotle, catalog and splash engines to the single table of functions
 * through which the analysis driver calls them. Calls into an engine cast the driver's void
 * pointers back to the engine's own types. Calls out of a script pass its errors, budget stops and
 * messages to the run's reporters, tagged with the script they came from. The run given when a
 * context begins is what later reports carry, so each one reaches the right message.
 */
#include "engines/engines_run.h"

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_run.h"
#include "engines/catalog/catalog.h"
#include "engines/chipotle/chipotle.h"
#include "engines/flexparse/flexparse_script.h"
#include "engines/splash/splash.h"

namespace {

// A missing error object is still reported, with null text and line, so the run learns of the
// failure either way.
void flexparse_run_error(const LuaErrorText *error, pinnix_run *run) {
    pinnix_run_script_error(run, PINNIX_SCRIPT_FLEXPARSE, error ? error->text : nullptr,
                            error ? error->line : nullptr);
}

// Without a report the line is given as 0xFFFFFFFF, the same value the flexparse load reports
// treat as an unknown line.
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

// With messages false the message table is left out, and flexparse_context_begin then keeps its
// script hooks null. A null result means there is no context, which flexparse_end accepts.
void *flexparse_begin(void *worker, pinnix_run *run, bool messages) {
    if (!run) return nullptr;
    return flexparse_context_begin(static_cast<flexparse_instance *>(worker), run->analysis, run->options,
                                   &k_flexparse_run_hooks, messages ? &k_flexparse_message_hooks : nullptr,
                                   run);
}

void flexparse_end(void *context) {
    flexparse_context_end(static_cast<flexparse_context *>(context));
}

// A false result does not mean params is unset: for a non-null context and params, the built-in
// defaults are written before the script is asked.
bool flexparse_params(void *context, mime_parse_params *params) {
    return flexparse_get_parser_params(static_cast<flexparse_context *>(context), params);
}

bool chipotle_signature(pinnix_signature *signature, pinnix_run *run, chipotle_reply *reply) {
    return pinnix_run_chipotle_signature(run, signature, reply);
}

bool chipotle_category(pinnix_content_category *category, pinnix_run *run, chipotle_reply *,
                       uint64_t *remaining) {
    return pinnix_run_chipotle_category(run, category, remaining);
}

void chipotle_run_error(const LuaErrorText *error, pinnix_run *run) {
    pinnix_run_script_error(run, PINNIX_SCRIPT_CHIPOTLE, error ? error->text : nullptr,
                            error ? error->line : nullptr);
}

void chipotle_budget(const LuaBudgetReport *report, uint32_t limit, pinnix_run *run) {
    pinnix_run_script_budget(run, PINNIX_SCRIPT_CHIPOTLE, report ? report->line : 0xFFFFFFFFu, limit, nullptr);
}

void chipotle_messages(const vq_string *items, size_t count, pinnix_run *run) {
    pinnix_run_script_messages(run, PINNIX_SCRIPT_CHIPOTLE, items, count);
}

void chipotle_timing(const LuaTimingReport *timing, pinnix_run *run) {
    if (timing) pinnix_run_script_timing(run, timing->instructions, timing->microseconds);
}

const chipotle_hooks k_chipotle_run_hooks = {
    .signature = chipotle_signature,
    .category = chipotle_category,
    .run_error = chipotle_run_error,
    .budget_exceeded = chipotle_budget,
};
const chipotle_message_hooks k_chipotle_message_hooks = {.messages = chipotle_messages,
                                                         .timing = chipotle_timing};

// Timing shares a table with the messages, so both are passed on only when messages is true.
void *chipotle_begin(void *worker, pinnix_run *run, bool messages) {
    if (!run) return nullptr;
    return chipotle_context_begin(static_cast<chipotle_instance *>(worker), run->analysis, run->options,
                                  &k_chipotle_run_hooks, messages ? &k_chipotle_message_hooks : nullptr, run);
}

void chipotle_end(void *context) {
    chipotle_context_end(static_cast<chipotle_context *>(context));
}

// The full name of the category at an abbreviation path, as a heap copy when asked for.
bool chipotle_category_name(void *worker, const vq_string *path, char **full_name) {
    const pinnix_content_category *category = nullptr;
    // A null path counts as not found. On each false return *full_name is left untouched, so the
    // caller must not read it then.
    if (!path || !chipotle_find_category(static_cast<const chipotle_instance *>(worker), *path, &category))
        return false;
    // With no place for the name the call is a plain existence test and allocates nothing.
    if (!full_name) return true;
    const vq_string &name = category->full_name;
    // One extra byte holds the terminator, so a 5-character name takes 6 bytes and an empty name
    // becomes an allocated "" rather than null. The caller owns the copy and releases it with
    // free.
    char *copy = static_cast<char *>(malloc(name.len + 1));
    if (!copy) return false;
    // An empty name may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (name.len) memcpy(copy, name.data, name.len);
    copy[name.len] = '\0';
    *full_name = copy;
    return true;
}

bool chipotle_entity(void *context, const pinnix_entity *entity, const pinnix_object_sequence_array *objects) {
    return chipotle_call_entity(static_cast<chipotle_context *>(context), entity, objects);
}

bool chipotle_finish(void *context) {
    return chipotle_call_end(static_cast<chipotle_context *>(context));
}

void select_map(void *catalog) {
    catalog_select_map(static_cast<const catalog_engine *>(catalog));
}

int splash_step(void *data, const pinnix_splash_hints *hints, const char *block, size_t length, char *signature,
                char *address, char **rebuilt, size_t *rebuilt_length, uint32_t *hop) {
    // splash_len takes the address of the engine pointer, so it gets a local one; a change it made
    // to that pointer would not reach the driver.
    splash_engine *engine = static_cast<splash_engine *>(data);
    return splash_len(&engine, hints, block, length, signature, address, rebuilt, rebuilt_length, hop);
}

const pinnix_run_engine_hooks k_engine_hooks = {
    .flexparse_begin = flexparse_begin,
    .flexparse_end = flexparse_end,
    .flexparse_params = flexparse_params,
    .chipotle_begin = chipotle_begin,
    .chipotle_end = chipotle_end,
    .chipotle_find_category = chipotle_category_name,
    .select_map = select_map,
    .splash_len = splash_step,
    .chipotle_call_entity = chipotle_entity,
    .chipotle_call_end = chipotle_finish,
};

}  // namespace

// The driver's install call yields no result to test, so this returns true just to fit the
// start-up list's pattern.
bool engines_register_run() {
    pinnix_run_engines_install(&k_engine_hooks);
    return true;
}
