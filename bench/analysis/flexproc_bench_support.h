#pragma once
// What the flexproc, URL and HTML operator benchmarks share: a state parsed from a list text,
// the entity the operators run over, the two parameter sets they use, and the loop of one new
// entity run per iteration.
// - Failures end the benchmark with SkipWithError and the given text; the state is freed.
// - run_sequence_per_iteration evaluates one sequence in a fresh entity run each iteration and
//   hands its objects to each (false: the evaluation is reported as failed).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_mime_tree.h"

namespace flexproc_bench {

// Null after SkipWithError(error) when the list does not parse.
inline flexproc_state *parse_list(benchmark::State &bench, const std::string &list, const char *error) {
    flexproc_state *state = nullptr;
    if (flexproc_state_new(&state) != FLEXPROC_OK ||
        flexproc_state_parse(state, list.data(), list.size(), nullptr, nullptr, nullptr) != FLEXPROC_OK) {
        bench.SkipWithError(error);
        flexproc_state_free(state);
        return nullptr;
    }
    return state;
}

inline mime_parse_params builtin_params() {
    mime_parse_params p;
    mime_parse_params_builtin(&p);
    return p;
}

// No tolerance for colon-less lines, no name trimming, ten nested messages, no value cleaning.
inline mime_parse_params operator_params() {
    mime_parse_params p = builtin_params();
    p.header_max_invalid = 0;
    p.header_name_trim = false;
    p.mime_rfc822_depth_max = 10;
    p.mime_param_value_clean = false;
    return p;
}

// An entity over text: an artifact (named when name is given) or a MIME part of type text/subtype.
struct Entity {
    pinnix_mime_part part{};
    pinnix_entity entity{};

    static void artifact(Entity &e, const std::string &text, const char *name = nullptr) {
        e.entity.kind = PINNIX_ENTITY_ARTIFACT;
        e.entity.content = {text.data(), text.size()};
        if (name) vq_string_from_cstr(&e.entity.data.artifact.name, name);
    }
    static void text_part(Entity &e, const std::string &text, const char *subtype) {
        e.part.type.major = PINNIX_MIME_MAJOR_TEXT;
        vq_string_from_cstr(&e.part.type.subtype, subtype);
        e.entity.kind = PINNIX_ENTITY_MIME_PART;
        e.entity.data.part.part = &e.part;
        e.entity.content = {text.data(), text.size()};
    }
};

template <typename Each>
void run_sequence_per_iteration(benchmark::State &bench, flexproc_state *state, pinnix_entity *entity,
                                const mime_parse_params &params, const flexproc_sequence *sequence,
                                const char *no_run, const char *failed, Each each) {
    for (auto _ : bench) {
        flexproc_entity_run *run = nullptr;
        if (flexproc_entity_run_create(state, entity, nullptr, nullptr, 0, &params, &run) != FLEXPROC_OK) {
            bench.SkipWithError(no_run);
            break;
        }
        pinnix_object *const *objects = nullptr;
        uint64_t count = 0;
        if (!flexproc_sequence_evaluate(run, sequence, &objects, &count) || !each(objects, count)) {
            bench.SkipWithError(failed);
            flexproc_entity_run_free(run);
            break;
        }
        flexproc_entity_run_free(run);
    }
}

// The each of run_sequence_per_iteration for a sequence with one output object: its length goes
// to *out.
inline auto one_output(size_t *out) {
    return [out](pinnix_object *const *objects, uint64_t count) {
        if (count != 1) return false;
        *out = objects[0]->content.len;
        benchmark::DoNotOptimize(objects[0]->content.data);
        return true;
    };
}

}  // namespace flexproc_bench
