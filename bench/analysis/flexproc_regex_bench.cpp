/*
 * Measures Regsub on two workloads: one long telephone-number pattern over mail text, and ten
 * short number-word patterns applied one after another. Both texts are 1 MiB, built once and kept.
 * run() parses the list, checks that its patterns were JIT-compiled, and evaluates the list's only
 * sequence over the text in each iteration.
 */
#include <benchmark/benchmark.h>
#include <pcre.h>

#include <string>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_regex.h"
#include "analysis/flexproc/flexproc_run.h"
#include "analysis/flexproc/flexproc_state.h"
#include "bench/analysis/flexproc_bench_support.h"

namespace {

constexpr size_t kSize = 1 << 20;

// The built-in list's telephone-number and number-word sequences, escaped as in the list.
const char kPhoneList[] =
    R"(11 seq s Regsub,(?:1(?:\\s{1\,3}|\\s{0\,3}[(-/.`*_~]{1\,2}\\s{0\,3}))?(?:\\(\\s{0\,3})?[2-9][[:alnum:]]{2}(?:\\s{1\,3}|\\s{0\,3}[)-/.`*_~]{1\,2}\\s{0\,3})[[:alnum:]]{3}(?:\\s{1\,3}|\\s{0\,3}[-/.`*_~]\\s{0\,3})[[:alnum:]]{4},AMERICAN_PHONE_NUMBER)"
    "\n";

// The backslash before a comma keeps it inside the pattern, as a bare comma separates the
// arguments: the first step has the pattern tw{1,5}[o0] and the replacement 2, so
// "callmeattwoooclock" becomes "callmeat2ooclock". Each step reads the output of the one before,
// so order matters: the 5 written by the third step can match the [s5] of the next two.
const char kDigitsList[] =
    "11 seq s Regsub,tw{1\\,5}[o0],2 Regsub,f[o0u]{2\\,7}r,4 Regsub,f[i1v]{2\\,7}[e3],5 "
    "Regsub,[s5][i1]{1\\,5}x,6 Regsub,[s5][e3v]{3\\,7}n,7 Regsub,e[i1gh]{3\\,7}t,8 "
    "Regsub,n[i1nc]{2\\,7}[e3],9 Regsub,[o0]n{1\\,5}e,1 Regsub,z[er]{2\\,5}[o0],0 "
    "Regsub,t[hr]{2\\,5}e{0\\,5}e,3\n";

// Rendered mail text with a telephone number in every few lines.
const std::string &phone_text() {
    static const std::string text = [] {
        const char *lines[] = {
            "Thank you for your order. Our team will contact you shortly.\n",
            "Call us at 1 (555) 123-4567 or text 555.987.6543 any time.\n",
            "Offer valid while supplies last; see the store for details.\n",
            "Questions? Reach support on 800-555-0199 from 9 to 5.\n",
        };
        std::string s;
        // Two of the four lines hold telephone numbers, so the pattern meets both matches and long
        // stretches without one.
        for (size_t i = 0; s.size() < kSize; ++i) s += lines[i % 4];
        s.resize(kSize);
        return s;
    }();
    return text;
}

// Lower-cased letters and digits without blanks, as the number-word sequence receives them.
const std::string &word_text() {
    static const std::string text = [] {
        const char *pieces[] = {"callmeattwoooclock", "fiveandsix", "seeveenthousand",        "n1ne0ne",
                                "zerotothree",        "eightfour",  "plaintextwithoutnumbers"};
        std::string s;
        // The pieces are joined without separators, so a match may also span the end of one and
        // the start of the next.
        for (size_t i = 0; s.size() < kSize; ++i) s += pieces[i % 7];
        s.resize(kSize);
        return s;
    }();
    return text;
}

// True only if PCRE reports JIT code for every pattern in the state. A failed query counts as not
// compiled, and so does a state without patterns, so a list that lost its Regsub steps cannot
// pass.
bool jit_compiled(const flexproc_state *state) {
    for (uint64_t i = 0; i < state->anonymous.count; ++i) {
        const vq_regex *regex = state->anonymous.items[i].regex;
        int jit = 0;
        if (pcre_fullinfo(regex->code, regex->extra, PCRE_INFO_JIT, &jit) != 0 || !jit) return false;
    }
    return state->anonymous.count > 0;
}

void run(benchmark::State &bench, const char *list, const std::string &text) {
    flexproc_state *state = flexproc_bench::parse_list(bench, list, "list does not parse");
    if (!state) return;
    // Interpreted matching would give figures that cannot be compared. There is no return here, so
    // the state is still freed at the end.
    if (!jit_compiled(state)) bench.SkipWithError("patterns are not JIT-compiled");
    flexproc_bench::Entity e;
    flexproc_bench::Entity::artifact(e, text);
    mime_parse_params params = flexproc_bench::operator_params();
    size_t out = 0;
    flexproc_bench::run_sequence_per_iteration(bench, state, &e.entity, params, state->sequences[0], "no run",
                                               "evaluation failed", flexproc_bench::one_output(&out));
    bench.counters["output_bytes"] = static_cast<double>(out);
    // The rate is based on the input size, so replacements that shorten the text do not alter it.
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations()) * static_cast<int64_t>(text.size()));
    flexproc_state_free(state);
}

void BM_RegsubAmericanPhoneNumber(benchmark::State &bench) {
    run(bench, kPhoneList, phone_text());
}
BENCHMARK(BM_RegsubAmericanPhoneNumber)->Unit(benchmark::kMillisecond);

// Ten Regsub steps in a row, as in the text_to_digits sequence.
void BM_RegsubTextToDigits(benchmark::State &bench) {
    run(bench, kDigitsList, word_text());
}
BENCHMARK(BM_RegsubTextToDigits)->Unit(benchmark::kMillisecond);

}  // namespace
