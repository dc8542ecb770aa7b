/*
 * Measures ExtractURLs on a generated document of 10,000 links, once as HTML and twice as plain
 * text, the second time with input=replace. Each benchmark hands a document and a step to
 * run_extract, which parses a one-step sequence list, wraps the document as a text part and runs
 * the sequence while a callback counts the URL objects. The documents are function-local statics,
 * built on first use before the timed run starts and reused after that.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_mime_tree.h"
#include "bench/analysis/flexproc_bench_support.h"

namespace {

constexpr int kLinks = 10000;

// 10,000 links, the way a link farm or a long digest writes them.
const std::string &html_links() {
    static const std::string doc = [] {
        std::string s = "<html><body><table>\n";
        for (int i = 0; i < kLinks; ++i) {
            std::string n = std::to_string(i);
            s += "<tr><td><a href=\"http://www.shop" + std::to_string(i % 97) + ".example.com/item/" + n +
                 "?ref=digest\" class=\"l\">Item " + n + "</a></td></tr>\n";
        }
        s += "</table></body></html>\n";
        return s;
    }();
    return doc;
}

const std::string &text_links() {
    static const std::string doc = [] {
        std::string s;
        for (int i = 0; i < kLinks; ++i)
            s += "Item " + std::to_string(i) + ": http://www.shop" + std::to_string(i % 97) +
                 ".example.com/item/" + std::to_string(i) + "?ref=digest\n";
        return s;
    }();
    return doc;
}

// ExtractURLs over the links as one MIME part, a new entity run (which frees the url objects)
// per iteration; items are url objects.
void run_extract(benchmark::State &state, const std::string &doc, const char *subtype, const char *step) {
    flexproc_state *fs = flexproc_bench::parse_list(state, std::string("11 seq s ") + step + "\n", "state");
    if (!fs) return;
    mime_parse_params params = flexproc_bench::operator_params();
    flexproc_bench::Entity e;
    flexproc_bench::Entity::text_part(e, doc, subtype);
    uint64_t urls = 0;
    flexproc_bench::run_sequence_per_iteration(state, fs, &e.entity, params, fs->sequences[0], "run",
                                               "evaluation",
                                               [&](pinnix_object *const *objects, uint64_t count) {
                                                   // Adds 1 for a URL object and 0 for another kind, so
                                                   // other objects can't inflate the total.
                                                   for (uint64_t i = 0; i < count; ++i)
                                                       urls += objects[i]->kind == PINNIX_OBJECT_URL;
                                                   return true;
                                               });
    // The total runs over all iterations, so 3 iterations must give exactly 30,000; one lost or
    // extra URL marks the run as failed.
    if (urls != static_cast<uint64_t>(state.iterations()) * kLinks) state.SkipWithError("wrong URL count");
    // Makes the reported rate links per second, not documents per second.
    state.SetItemsProcessed(static_cast<int64_t>(urls));
    flexproc_state_free(fs);
}

void BM_ExtractURLsHtml(benchmark::State &state) {
    run_extract(state, html_links(), "html", "ExtractURLs,max=20000");
}
BENCHMARK(BM_ExtractURLsHtml)->Unit(benchmark::kMillisecond);

void BM_ExtractURLsText(benchmark::State &state) {
    run_extract(state, text_links(), "plain", "ExtractURLs,max=20000");
}
BENCHMARK(BM_ExtractURLsText)->Unit(benchmark::kMillisecond);

void BM_ExtractURLsTextReplace(benchmark::State &state) {
    run_extract(state, text_links(), "plain", "ExtractURLs,max=20000,input=replace");
}
BENCHMARK(BM_ExtractURLsTextReplace)->Unit(benchmark::kMillisecond);

}  // namespace
