/*
 * Times three context operations: evaluating a parsed expression against a set, parsing the same
 * expression text, and looking up one name in a set. make_set builds the seven-name set for
 * evaluation and lookup, and the benchmark that asked for it frees it after its loop.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "analysis/pinnix_context.h"

namespace {

// Borrows the characters without copying, so s must be non-null and outlive the result; the
// callers pass string literals.
vq_string S(const char *s) {
    return vq_string{s, strlen(s)};
}

pinnix_context_set *make_set() {
    pinnix_context_set *set = pinnix_context_set_new();
    for (const char *n :
         {"inbound", "outbound", "bulk", "trusted_relay", "customer_42", "sandbox", "archive"}) {
        vq_string s = S(n);
        pinnix_context_set_add(set, &s);
    }
    return set;
}

void BM_ContextExpressionEvaluate(benchmark::State &state) {
    pinnix_context_set *set = make_set();
    // Of the names used here, newsletter alone is absent from the set.
    vq_string text = S("inbound & !trusted_relay & (bulk | newsletter | customer_42) | outbound & !sandbox");
    Expression<pinnix_context_set const> *e = pinnix_context_expression_parse(&text, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(pinnix_context_expression_evaluate(e, set));
    pinnix_context_expression_free(e);
    pinnix_context_set_free(set);
}
BENCHMARK(BM_ContextExpressionEvaluate);

void BM_ContextExpressionParse(benchmark::State &state) {
    vq_string text = S("inbound & !trusted_relay & (bulk | newsletter | customer_42) | outbound & !sandbox");
    for (auto _ : state) {
        Expression<pinnix_context_set const> *e = pinnix_context_expression_parse(&text, nullptr);
        benchmark::DoNotOptimize(e);
        // Freeing belongs to the timed loop, so the figure covers a parse and its release.
        pinnix_context_expression_free(e);
    }
}
BENCHMARK(BM_ContextExpressionParse);

void BM_ContextSetContains(benchmark::State &state) {
    pinnix_context_set *set = make_set();
    // The name is in the set, so this times a successful lookup.
    vq_string probe = S("customer_42");
    for (auto _ : state) benchmark::DoNotOptimize(pinnix_context_set_contains(set, &probe));
    pinnix_context_set_free(set);
}
BENCHMARK(BM_ContextSetContains);

}  // namespace
