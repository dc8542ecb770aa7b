/*
 * Measures the decoding of RFC 2047 encoded words in a long subject line, in three stages:
 * decoding alone, with transcoding, and with NFKC normalization as well. The benchmarks differ
 * only in the index they pass to run(), which parses the shared list, wraps the subject as an
 * artifact entity and evaluates the chosen sequence.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_run.h"
#include "analysis/flexproc/flexproc_state.h"
#include "bench/analysis/flexproc_bench_support.h"

namespace {

// run() picks a sequence by its position here, so the order must match the indices 0, 1 and 2
// passed by the benchmarks below.
const char kList[] =
    "11 seq bytes DeRFC2047\n"
    "11 seq utf8 DeRFC2047,transcode\n"
    "11 seq nfkc DeRFC2047,transcode,normalize=nfkc\n";

// A subject of 1,000 encoded words: Q and B, UTF-8, ISO-8859-1 and windows-1252, separated by
// blanks (which go) and now and then by a word of plain text (which stays).
const std::string &subject() {
    // Built once, on first use, so the cost stays out of the timed loops.
    static const std::string text = [] {
        const char *words[] = {
            "=?utf-8?q?Gr=C3=BC=C3=9Fe?=",
            "=?UTF-8?B?0J/RgNC40LLQtdGC?=",
            "=?iso-8859-1?q?caf=E9?=",
            "=?windows-1252?Q?=80_offer?=",
            "=?utf-8?b?7ZWc6rWt7Ja0?=",
            "=?ISO-8859-1?B?bmHvdmU=?=",
            "=?utf-8?q?=EF=BC=A6=EF=BC=B2=EF=BD=85=EF=BD=85?=",
        };
        std::string s = "Subject: ";
        // Cycles through the seven words. Whenever i ends in 9 the separator is " and ", which
        // makes 100 plain words among the 1,000 encoded ones.
        for (int i = 0; i < 1000; ++i) {
            s += words[i % 7];
            s += i % 10 == 9 ? " and " : " ";
        }
        s += "\r\n";
        return s;
    }();
    return text;
}

void run(benchmark::State &bench, uint64_t sequence) {
    // sizeof counts the closing NUL, so one is taken off to keep it out of the list text.
    flexproc_state *state =
        flexproc_bench::parse_list(bench, std::string(kList, sizeof(kList) - 1), "list does not parse");
    if (!state) return;
    const std::string &text = subject();
    flexproc_bench::Entity e;
    flexproc_bench::Entity::artifact(e, text, "preamble");
    mime_parse_params params = flexproc_bench::builtin_params();
    size_t out = 0;
    flexproc_bench::run_sequence_per_iteration(bench, state, &e.entity, params, state->sequences[sequence],
                                               "no run", "evaluation failed",
                                               flexproc_bench::one_output(&out));
    bench.counters["output_bytes"] = static_cast<double>(out);
    // The 1000 is the number of encoded words subject() writes; the two must change together.
    bench.counters["words_per_second"] =
        benchmark::Counter(static_cast<double>(bench.iterations()) * 1000, benchmark::Counter::kIsRate);
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(text.size()));
    flexproc_state_free(state);
}

void BM_DeRfc2047Bytes(benchmark::State &bench) {
    run(bench, 0);
}
BENCHMARK(BM_DeRfc2047Bytes)->Unit(benchmark::kMicrosecond);

void BM_DeRfc2047Transcode(benchmark::State &bench) {
    run(bench, 1);
}
BENCHMARK(BM_DeRfc2047Transcode)->Unit(benchmark::kMicrosecond);

void BM_DeRfc2047TranscodeNfkc(benchmark::State &bench) {
    run(bench, 2);
}
BENCHMARK(BM_DeRfc2047TranscodeNfkc)->Unit(benchmark::kMicrosecond);

}  // namespace
