#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_mime_tree.h"
#include "foundation/vq_cpmap.h"

namespace {

// A real newsletter repeated to 1 MB.
const std::string &document() {
    static const std::string doc = [] {
        std::ifstream in(TARVIK_SOURCE_DIR "/tests/analysis/data/newsletter.html", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string one = ss.str();
        std::string all;
        if (one.empty()) return all;
        while (all.size() < (1u << 20)) all += one;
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
    vq_cpmap_use_builtin();
    flexproc_state *fs = nullptr;
    std::string list = std::string("11 seq s ") + op + "\n";
    if (flexproc_state_new(&fs) != FLEXPROC_OK ||
        flexproc_state_parse(fs, list.data(), list.size(), nullptr, nullptr, nullptr) != FLEXPROC_OK) {
        state.SkipWithError("state");
        flexproc_state_free(fs);
        return;
    }
    mime_parse_params params{1, 0, false, 100, 10, 1, false};
    pinnix_mime_part part{};
    part.type.major = PINNIX_MIME_MAJOR_TEXT;
    vq_string_from_cstr(&part.type.subtype, "html");
    pinnix_entity entity{};
    entity.kind = PINNIX_ENTITY_MIME_PART;
    entity.data.part.part = &part;
    entity.content = {doc.data(), doc.size()};
    size_t out = 0;
    for (auto _ : state) {
        flexproc_entity_run *run = nullptr;
        if (flexproc_entity_run_create(fs, &entity, nullptr, nullptr, 0, &params, &run) != 0) {
            state.SkipWithError("run");
            break;
        }
        pinnix_object *const *objects = nullptr;
        uint64_t count = 0;
        if (!flexproc_sequence_evaluate(run, fs->sequences[0], &objects, &count) || count != 1) {
            state.SkipWithError("evaluation");
            flexproc_entity_run_free(run);
            break;
        }
        out += objects[0]->content.len;
        flexproc_entity_run_free(run);
    }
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
