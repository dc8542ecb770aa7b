#include <benchmark/benchmark.h>

#include <cstdlib>

#include "engines/flexparse/flexparse_script.h"

namespace {

alignas(8) char g_analysis_storage[64];
pinnix_analysis *const g_analysis = reinterpret_cast<pinnix_analysis *>(g_analysis_storage);

// One message's parameter reading with the built-in script: context begin, the "mime" and
// "url" calls of get_values, context end. Reported in microseconds per message.
void BM_ParserParamsBuiltin(benchmark::State &state) {
    vq_string builtin = flexparse_builtin_script();
    flexparse_fma *fma = flexparse_import_fma(&builtin, false, nullptr, nullptr, nullptr);
    flexparse_instance *instance = fma ? flexparse_instance_new(fma) : nullptr;
    if (!instance) {
        state.SkipWithError("the built-in script did not load");
        flexparse_fma_free(fma);
        return;
    }
    for (auto _ : state) {
        flexparse_context *c =
            flexparse_context_begin(instance, g_analysis, nullptr, nullptr, nullptr, nullptr);
        mime_parse_params params;
        benchmark::DoNotOptimize(flexparse_get_parser_params(c, &params));
        benchmark::DoNotOptimize(params);
        flexparse_context_end(c);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    flexparse_instance_free(instance);
    flexparse_fma_free(fma);
}
BENCHMARK(BM_ParserParamsBuiltin)->Unit(benchmark::kMicrosecond);

}  // namespace
