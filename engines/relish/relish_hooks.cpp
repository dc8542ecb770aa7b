/*
 * Ties the relish engine to rule loading and to the analysis. At load time the runtime hooks
 * create an engine with the warning reporter set, and the loader fills it from a list and turns
 * its result into a loader code. In an analysis the entity hook takes that engine from the rule
 * state, scans the sequences evaluated for engine 10 and stores each match. Failures end up in the
 * run's disposition.
 */
#include "engines/relish/relish_hooks.h"

#include <cstdlib>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "analysis/pinnix_run.h"
#include "engines/relish/relish.h"
#include "engines/relish/relish_scan.h"

namespace {

// The first failure wins: a disposition that is already something other than complete is left
// alone.
void fail(pinnix_run *run, pinnix_analyze_disposition disposition) {
    if (run->disposition == PINNIX_ANALYZE_OK_COMPLETE) run->disposition = disposition;
}

// Load notices to the list load on this thread, run-time warnings to the script-message slot.
void report_warning(const vq_string *message, uint64_t line_number, const relish_parser *parser,
                    const vq_string *sequence, const pinnix_object *, void *) {
    // Names go out as C strings, which works because the engine keeps its copies NUL-terminated. A
    // notice about an ignored line has a parser record whose name is still null.
    pinnix_report_relish_warning(message->data, line_number, parser ? parser->name.data : nullptr,
                                 sequence ? sequence->data : nullptr);
}

bool relish_runtime_init(void **data) {
    relish_engine *engine = relish_init();
    if (!engine) return false;
    // Set once here; later imports empty the engine but keep the callback.
    relish_set_warning_callback(engine, report_warning, nullptr);
    *data = engine;
    return true;
}

void relish_runtime_destroy(void *data) {
    relish_deinit(static_cast<relish_engine *>(data));
}

int relish_load_rplv2(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *context) {
    const char *message = nullptr;
    uint64_t line_number = 0;
    vq_string line{nullptr, 0};
    int r = relish_import_rpl(static_cast<relish_engine *>(*data), text->data, text->len, &message, &line_number,
                              &line);
    switch (r) {
        case RELISH_OK:
            return PINNIX_LOADER_OK;
        case RELISH_REFUSED: {
            // The line views the list text and the message is a constant, so neither is copied or
            // freed here.
            pinnix_load_position position{{nullptr, 0}, line_number, line};
            vq_string text_of{nullptr, 0};
            vq_string_from_cstr(&text_of, message);
            pinnix_load_report report{PINNIX_REPORT_ERROR, text_of, &position};
            pinnix_load_context_report(context, &report);
            return PINNIX_LOADER_ERROR;
        }
        case RELISH_NO_MEMORY:
            return PINNIX_LOADER_NO_MEMORY;
        default:
            return PINNIX_LOADER_OTHER;
    }
}

// Each worker is an 8-byte scratch cell.
bool relish_worker_new(void *, void **worker) {
    *worker = calloc(1, sizeof(uint64_t));
    return *worker != nullptr;
}

void relish_worker_free(void *worker) {
    free(worker);
}

const pinnix_worker_hooks k_workers = {
    .worker_new = relish_worker_new,
    .worker_free = relish_worker_free,
};

const pinnix_runtime_hooks k_runtime = {
    .init = relish_runtime_init,
    .destroy = relish_runtime_destroy,
    .loaders = {relish_load_rplv2},
    .worker_hooks = &k_workers,
};

const pinnix_run_hooks k_run_hooks = {
    .entity = relish_entity_hook,
};

}  // namespace

bool relish_entity_hook(pinnix_run *run, flexproc_entity_run *entity_run) {
    if (!run) return false;
    pinnix_engine_data *data = pinnix_rule_state_engine_data(run->rule_state, PINNIX_RUNTIME_RELISH);
    const relish_engine *engine = data ? static_cast<const relish_engine *>(data->data) : nullptr;
    // Nothing to find: the sequences are not evaluated for relish's sake.
    if (!engine || engine->run_count == 0) return true;

    pinnix_object_sequence_array input{};
    int rc = flexproc_engine_sequences(entity_run, PINNIX_ENGINE_RELISH, &input, nullptr);
    if (rc != FLEXPROC_OK) {
        fail(run, rc == FLEXPROC_NO_MEMORY ? PINNIX_ANALYZE_ERROR_MEMORY : PINNIX_ANALYZE_ERROR_INTERNAL);
        return false;
    }
    relish_scan *scan = relish_scan_begin(engine, &input, run->options ? &run->options->context : nullptr);
    if (!scan) {
        flexproc_engine_sequences_free(&input);
        fail(run, PINNIX_ANALYZE_ERROR_MEMORY);
        return false;
    }
    const pinnix_engine *descriptor = pinnix_engine_by_id(PINNIX_ENGINE_RELISH);
    const uint64_t zero = 0;
    bool ok = true;
    relish_match m;
    // The halt is tested before the next match is fetched, so a fetched match always reaches the
    // release below.
    while (ok && !run->halted && relish_scan_next(scan, &m)) {
        pinnix_signature signature;
        vq_string hash{m.signature, m.signature_length};
        pinnix_signature_init(&signature, PINNIX_ENGINE_RELISH, &hash, &m.hashed, &m.parser);
        signature.silent = m.silent;
        signature.error = m.error;
        // Skips the parser name and one separator byte: for parser "foo" the cut is 4, so a hashed
        // text of 10 bytes leaves a capture of 6.
        size_t cut = m.parser.len + 1;
        // A source shorter than the cut gives an empty capture, never a view outside it.
        if (!m.error && m.hashed.len >= cut) signature.capture = vq_string{m.hashed.data + cut, m.hashed.len - cut};
        relish_signature_extra extra{m.parser, m.sequence, m.silent};
        ok = pinnix_run_add_signature(run, descriptor, m.object, &signature, &m.match, &extra, &zero);
        relish_match_release(&m);
    }
    // The loop ends the same way for a finished scan and for lack of memory, so the cause is asked
    // for here.
    if (ok && relish_scan_out_of_memory(scan)) {
        fail(run, PINNIX_ANALYZE_ERROR_MEMORY);
        ok = false;
    }
    // The scan was begun over input, so it ends before input is freed.
    relish_scan_end(scan);
    flexproc_engine_sequences_free(&input);
    return ok;
}

bool engines_register_relish() {
    bool ok = pinnix_runtime_install(PINNIX_RUNTIME_RELISH, &k_runtime);
    // The run record is installed even when the runtime was refused; the answer is true only if
    // both succeeded.
    return pinnix_run_record_install(PINNIX_ENGINE_RELISH, &k_run_hooks) && ok;
}
