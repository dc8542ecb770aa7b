/*
 * Times three HTML operators over the same 1 MiB document, so that their throughput can be
 * compared. Each benchmark passes an operator to run_operator, which builds a list with a single
 * sequence, presents the document as an HTML part and has the shared helper evaluate that sequence
 * per iteration. The document is loaded once and reused by all three.
 */
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_mime_tree.h"
#include "bench/analysis/flexproc_bench_support.h"
#include "foundation/vq_cpmap.h"

namespace {

// A real newsletter repeated to 1 MB.
const std::string &document() {
    // Built on the first call and kept for the rest of the process. A missing file leaves it
    // empty, and the early return keeps the loop below from running forever.
    static const std::string doc = [] {
        std::ifstream in(TARVIK_SOURCE_DIR "/tests/analysis/data/newsletter.html", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string one = ss.str();
        std::string all;
        if (one.empty()) return all;
        while (all.size() < (1u << 20)) all += one;
        // Cut to exactly 1,048,576 bytes, so the last copy may end inside a tag.
        all.resize(1u << 20);
        return all;
    }();
    return doc;
}

// One operator over the document as an HTML part, a new entity run per iteration.
void run_operator(benchmark::State &state, const char *op) {
    const std::string &doc = document();
    if (doc.empty()) {
        state.SkipWithError("newsletter.html not found");
        return;
    }
    // Installs the built-in map for the whole process; the call at the end takes it out again.
    vq_cpmap_use_builtin();
    flexproc_state *fs = flexproc_bench::parse_list(state, std::string("11 seq s ") + op + "\n", "state");
    if (!fs) return;
    mime_parse_params params = flexproc_bench::operator_params();
    flexproc_bench::Entity e;
    flexproc_bench::Entity::text_part(e, doc, "html");
    size_t out = 0;
    // The callback accepts a result only if the sequence gave exactly one object; adding up the
    // lengths gives the output a use.
    flexproc_bench::run_sequence_per_iteration(state, fs, &e.entity, params, fs->sequences[0], "run",
                                               "evaluation",
                                               [&](pinnix_object *const *objects, uint64_t count) {
                                                   if (count != 1) return false;
                                                   out += objects[0]->content.len;
                                                   return true;
                                               });
    benchmark::DoNotOptimize(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
    flexproc_state_free(fs);
    vq_cpmap_use(nullptr, nullptr);
}

void BM_RenderHTML(benchmark::State &state) {
    run_operator(state, "RenderHTML");
}
BENCHMARK(BM_RenderHTML)->Unit(benchmark::kMillisecond);

void BM_DeHTML(benchmark::State &state) {
    run_operator(state, "DeHTML");
}
BENCHMARK(BM_DeHTML)->Unit(benchmark::kMillisecond);

void BM_NormalizeURIHTML(benchmark::State &state) {
    run_operator(state, "NormalizeURIHTML");
}
BENCHMARK(BM_NormalizeURIHTML)->Unit(benchmark::kMillisecond);

}  // namespace
