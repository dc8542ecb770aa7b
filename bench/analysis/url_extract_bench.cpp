#include <benchmark/benchmark.h>

#include <string>

#include "analysis/url_extract.h"
#include "foundation/vq_html.h"

namespace {

constexpr int kLinks = 10000;

// 10,000 links without escapes or references, the way a link farm or a long digest writes them.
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
        for (int i = 0; i < kLinks; ++i) {
            s += "Item " + std::to_string(i) + ": http://www.shop" + std::to_string(i % 97) +
                 ".example.com/item/" + std::to_string(i) + "?ref=digest\n";
        }
        return s;
    }();
    return doc;
}

uint32_t count(const url_match *m, const url_found_context *, void *user) {
    *static_cast<size_t *>(user) += m->host.len != 0;
    return 0;
}

void run(benchmark::State &state, const std::string &doc, uint32_t mode) {
    size_t urls = 0;
    for (auto _ : state) {
        size_t n = 0;
        benchmark::DoNotOptimize(url_extract(doc.data(), doc.size(), mode, 1, false, count, &n));
        urls += n;
    }
    if (urls != static_cast<size_t>(state.iterations()) * kLinks) state.SkipWithError("wrong URL count");
    state.SetItemsProcessed(static_cast<int64_t>(urls));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void BM_ExtractHtml(benchmark::State &state) {
    vq_html_tag_trie_acquire();  // held as the engine holds it
    run(state, html_links(), URL_EXTRACT_HTML);
    vq_html_tag_trie_release();
}
BENCHMARK(BM_ExtractHtml)->Unit(benchmark::kMillisecond);

void BM_ExtractText(benchmark::State &state) {
    run(state, text_links(), URL_EXTRACT_TEXT);
}
BENCHMARK(BM_ExtractText)->Unit(benchmark::kMillisecond);

}  // namespace
