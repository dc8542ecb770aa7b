/*
 * Measures the Unicode steps on about 1 MiB of multilingual text: transcoding with NFKC
 * normalization, the same chain followed by punycode conversion, and punycode conversion alone.
 * All three benchmarks share one list and one text and differ in the sequence name they give to
 * run(), which looks it up and evaluates it per iteration. Since the sequences are linked by
 * apply, evaluating a late one includes the steps of those it builds on.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_run.h"
#include "analysis/flexproc/flexproc_state.h"
#include "bench/analysis/flexproc_bench_support.h"

namespace {

// Upper limit for the text, give or take a byte; mixed_text() ends at a line break near it.
constexpr size_t kSize = 1 << 20;

// The built-in list's utf8 and punycode chains, escaped as in the list.
const char kList[] =
    "11 seq utf8_raw TranscodeUTF8\n"
    "11 seq utf8 apply utf8_raw UnicodeNormalize,nfkc Regsub,\\\\xe3\\\\x80\\\\x82,.\n"
    "11 seq punycode apply utf8 UTF8ToPunycode\n"
    "11 seq punycode_only UTF8ToPunycode\n";

// Mail text in several scripts, with internationalised host names (some written with
// look-alike and ideographic dots) and fullwidth forms that NFKC folds.
const std::string &mixed_text() {
    // Initialized on the first call and shared by the three benchmarks, so they read identical
    // bytes.
    static const std::string text = [] {
        const char *lines[] = {
            "Dear customer, your order has shipped. Track it at https://b\xC3\xBC"
            "cher.example/track?id=42\n",
            "\xD0\x97\xD0\xB4\xD1\x80\xD0\xB0\xD0\xB2\xD1\x81\xD1\x82\xD0\xB2\xD1\x83\xD0\xB9\xD1\x82\xD0\xB5"
            ", "
            "\xD0\xB2\xD0\xB0\xD1\x88 \xD0\xB7\xD0\xB0\xD0\xBA\xD0\xB0\xD0\xB7 \xD0\xBD\xD0\xB0 "
            "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84 "
            "\xD0\xB3\xD0\xBE\xD1\x82\xD0\xBE\xD0\xB2.\n",
            "\xCE\x93\xCE\xB5\xCE\xB9\xCE\xB1 \xCF\x83\xCE\xB1\xCF\x82, "
            "\xCE\xB4\xCE\xB5\xCE\xAF\xCF\x84\xCE\xB5 "
            "www.\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1\xEF\xBC\x8E"
            "gr\n",
            "\xE6\x82\xA8\xE5\xA5\xBD\xEF\xBC\x8C\xE8\xAF\xB7\xE8\xAE\xBF\xE9\x97\xAE "
            "\xE4\xBE\x8B\xE5\xAD\x90\xE3\x80\x82\xE6\xB5\x8B\xE8\xAF\x95 "
            "\xE8\x8E\xB7\xE5\x8F\x96\xE8\xAF\xA6\xE6\x83\x85\n",
            "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD9\x83\xD9\x85 \xD9\x81\xD9\x8A "
            "\xD9\x85\xD8\xAB\xD8\xA7\xD9\x84.\xD8\xA5\xD8\xAE\xD8\xAA\xD8\xA8\xD8\xA7\xD8\xB1\n",
            "\xEF\xBC\xA6\xEF\xBC\xB2\xEF\xBC\xA5\xEF\xBC\xA5 offer at "
            "\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D"
            "\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85\xEF\xBC\x8E"
            "com, caf\xC3\xA9 and na\xC3\xAF"
            "ve r\xC3\xA9sum\xC3\xA9\n",
            "Plain ASCII line with a link to http://mail.example.org/index.html and nothing else.\n",
        };
        std::string s;
        // Appends whole lines until kSize is reached. The cut then falls after the last line break
        // at or before index kSize: a break at index 1,048,570 leaves 1,048,571 bytes.
        for (size_t i = 0; s.size() < kSize; ++i) s += lines[i % 7];
        // Cut at a line end so that no sequence is split.
        s.resize(s.rfind('\n', kSize) + 1);
        return s;
    }();
    return text;
}

// Takes a name rather than an index, so lines can be added to kList without touching the callers.
// The name must be one that kList defines.
void run(benchmark::State &bench, const char *sequence) {
    // The length leaves out the NUL that ends the array.
    flexproc_state *state =
        flexproc_bench::parse_list(bench, std::string(kList, sizeof(kList) - 1), "list does not parse");
    if (!state) return;
    vq_string name;
    vq_string_from_cstr(&name, sequence);
    const flexproc_sequence *target = flexproc_state_find_sequence(state, &name);
    const std::string &text = mixed_text();
    flexproc_bench::Entity e;
    flexproc_bench::Entity::artifact(e, text, "preamble");
    mime_parse_params params = flexproc_bench::builtin_params();
    size_t out = 0;
    flexproc_bench::run_sequence_per_iteration(bench, state, &e.entity, params, target, "no run",
                                               "evaluation failed", flexproc_bench::one_output(&out));
    bench.counters["output_bytes"] = static_cast<double>(out);
    // Bytes are those of the input, so the three rates stay comparable although the outputs differ
    // in length.
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(text.size()));
    flexproc_state_free(state);
}

// TranscodeUTF8, UnicodeNormalize,nfkc and the ideographic full stop Regsub.
void BM_Utf8Chain(benchmark::State &bench) {
    run(bench, "utf8");
}
BENCHMARK(BM_Utf8Chain)->Unit(benchmark::kMillisecond);

// The utf8 chain and UTF8ToPunycode on its output.
void BM_PunycodeChain(benchmark::State &bench) {
    // Four operators run per iteration: the three of the utf8 chain and the conversion itself.
    run(bench, "punycode");
}
BENCHMARK(BM_PunycodeChain)->Unit(benchmark::kMillisecond);

// UTF8ToPunycode alone over the raw text.
void BM_PunycodeOnly(benchmark::State &bench) {
    // This sequence has no apply, so it reads the entity directly and its time holds no
    // transcoding or normalization.
    run(bench, "punycode_only");
}
BENCHMARK(BM_PunycodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace
