/*
 * Times a script engine at two scales: one entity call on a context built by hand, and a whole
 * message analysis with or without the example rules. Each benchmark builds its objects as a chain
 * in which a step runs only if the one before succeeded, so a null at the end stands for a failure
 * anywhere along it, and the timed loop is then skipped. Both rely on the engines being installed
 * first. Teardown runs on the skipped path too, in the reverse order of building.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_instance.h"
#include "engines/chipotle/chipotle.h"
#include "engines/engines_startup.h"

namespace {

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The view borrows the string's bytes and copies nothing, so the string must outlive its use. The
// temporary passed to chipotle_import_clf below lives until that full expression ends, which is
// long enough for the import call itself.
vq_string vs(const std::string &s) {
    return vq_string{s.data(), s.size()};
}

// The static is set on the first call and keeps that result, a failure included, so both
// benchmarks share one installation.
bool installed() {
    static const bool ok = engines_install_all();
    return ok;
}

// Ignores its arguments and returns true, so the handling of a reply adds nothing to the measured
// call.
bool no_signature(pinnix_signature *, pinnix_run *, chipotle_reply *) {
    return true;
}
const chipotle_hooks k_hooks = {.signature = no_signature};

// The cost of one entity call into a script whose entity function returns at once: the
// protected call, the four argument objects and the fresh budget. Microseconds per call.
void BM_ChipotleEntityCall(benchmark::State &state) {
    chipotle_lists *lists = installed() ? chipotle_lists_new() : nullptr;
    chipotle_clf *clf = lists ? chipotle_import_clf(vs("function chipotle_entity_headers() end\n"), nullptr, lists,
                                                    false, nullptr, nullptr, nullptr)
                              : nullptr;
    chipotle_instance *instance = clf ? chipotle_instance_new(clf) : nullptr;
    // Zeroed because a null instance ends the test below before pinnix_analysis_init runs, and
    // pinnix_analysis_free would then be handed memory that was never set.
    pinnix_analysis *analysis = static_cast<pinnix_analysis *>(calloc(1, sizeof(pinnix_analysis)));
    if (!instance || !analysis || !pinnix_analysis_init(analysis)) {
        state.SkipWithError("the script did not load");
    } else {
        // One context serves the whole loop, so opening and closing it stays out of the per-call
        // figure.
        chipotle_context *context = chipotle_context_begin(instance, analysis, nullptr, &k_hooks, nullptr, nullptr);
        pinnix_entity entity{};
        entity.kind = PINNIX_ENTITY_HEADERS;
        pinnix_object_sequence_array objects{};
        for (auto _ : state) benchmark::DoNotOptimize(chipotle_call_entity(context, &entity, &objects));
        chipotle_context_end(context);
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    }
    pinnix_analysis_free(analysis);
    chipotle_instance_free(instance);
    chipotle_clf_free(clf);
    chipotle_lists_free(lists);
}
BENCHMARK(BM_ChipotleEntityCall)->Unit(benchmark::kMicrosecond);

// A whole analysis of the HTML sample through the driver, with the example rules of rules/
// (range 1) and without any chipotle list (range 0): the difference is the example script's
// cost per message. Items are entities.
void BM_ChipotleExampleMessage(benchmark::State &state) {
    pinnix_instance *instance = installed() ? pinnix_instance_new() : nullptr;
    bool ok = instance != nullptr;
    const std::string rules = std::string(TARVIK_SOURCE_DIR) + "/rules/";
    if (ok && state.range(0)) {
        for (const char *name : {"example.wpl", "example.cdfv1", "example.esp", "example.clfv2"}) {
            std::string text = file_text(rules + name);
            vq_string list = vs(text);
            // The list type is the file's extension: in "example.cdfv1" the last dot is at 7, so
            // substr(8) gives "cdfv1". A file added to the loop must therefore carry its type as
            // its extension.
            std::string kind = std::string(name).substr(std::string(name).rfind('.') + 1);
            // The leading ok stops further loads after the first failure, and the analyzer below
            // is then not created.
            ok = ok && pinnix_instance_load_list(instance, pinnix_list_type_find(kind.c_str()), false, &list, nullptr,
                                                 nullptr) == PINNIX_LOAD_OK;
        }
    }
    pinnix_analyzer *analyzer = ok ? pinnix_analyzer_new(instance) : nullptr;
    std::string message = file_text(std::string(TARVIK_SOURCE_DIR) + "/samples/03-html-links.eml");
    // file_text returns an empty string for a file it can't open, so a missing sample ends here
    // instead of being timed as an empty message.
    if (!analyzer || message.empty()) {
        state.SkipWithError("the example rules did not load");
    } else {
        uint64_t entities = 0;
        for (auto _ : state) {
            vq_string text = vs(message);
            pinnix_analysis *analysis = nullptr;
            benchmark::DoNotOptimize(
                pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, nullptr, nullptr, &analysis));
            // A running total over the iterations, so it goes to SetItemsProcessed as it is,
            // without multiplying by the iteration count.
            if (analysis) entities += analysis->entity_count;
            pinnix_analysis_free(analysis);
        }
        state.SetItemsProcessed(static_cast<int64_t>(entities));
    }
    pinnix_analyzer_free(analyzer);
    pinnix_instance_free(instance);
}
BENCHMARK(BM_ChipotleExampleMessage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
