/*
 * Times two walks over a 1 MB HTML text: the full tokenizer with callbacks, and the search for
 * character references alone. Both take the text from document(), which reads the newsletter once
 * and returns an empty string if that fails, in which case the benchmark is skipped with an error.
 * The tokenizer callbacks add to a Counts passed through the user pointer, which gives them some
 * work the compiler can't drop.
 */
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "analysis/html_tokenizer.h"

namespace {

// A real newsletter repeated to 1 MB.
const std::string &document() {
    static const std::string doc = [] {
        std::ifstream in(TARVIK_SOURCE_DIR "/tests/analysis/data/newsletter.html", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string one = ss.str();
        std::string all;
        // Without this return the loop below would never end, because appending an empty string
        // doesn't make all any longer.
        if (one.empty()) return all;
        while (all.size() < (1u << 20)) all += one;
        // Cuts the last copy so the size is exactly 1,048,576 bytes; the text may therefore stop
        // in the middle of a tag.
        all.resize(1u << 20);
        return all;
    }();
    return doc;
}

struct Counts {
    size_t events = 0;
    size_t bytes = 0;
};

bool on_token(const html_token *t, void *u) {
    Counts *c = static_cast<Counts *>(u);
    ++c->events;
    c->bytes += t->length;
    return true;
}
bool on_tag(const html_tag *tag, void *u) {
    static_cast<Counts *>(u)->bytes += tag->name.len;
    return true;
}
bool on_attribute(const html_attribute *a, const html_tag *, void *u) {
    static_cast<Counts *>(u)->bytes += static_cast<size_t>(a->value_length);
    return true;
}

void BM_Tokenize(benchmark::State &state) {
    const std::string &doc = document();
    if (doc.empty()) {
        state.SkipWithError("newsletter.html not found");
        return;
    }
    vq_html_tag_trie_acquire();
    const html_tokenizer_ops ops = {on_token, on_token, on_token, on_tag, on_tag, on_attribute, on_token};
    for (auto _ : state) {
        // The tokenizer and the counts are new in each iteration, so each pass starts at the
        // beginning of the text.
        html_tokenizer t;
        vq_string text = {doc.data(), doc.size()};
        html_tokenizer_init(&t, &text);
        Counts c;
        benchmark::DoNotOptimize(html_tokenize(&t, &ops, &c));
        benchmark::DoNotOptimize(c.bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
    vq_html_tag_trie_release();
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

// Every reference of the document decoded in one walk.
void BM_CharRefFind(benchmark::State &state) {
    const std::string &doc = document();
    if (doc.empty()) {
        state.SkipWithError("newsletter.html not found");
        return;
    }
    size_t found = 0;
    for (auto _ : state) {
        const char *p = doc.data();
        const char *end = p + doc.size();
        // p is both the start of the search and the place where the next position is stored, so
        // each call goes on from where the last one stopped.
        html_char_ref ref;
        while (html_char_ref_find(p, end, &ref, &p)) ++found;
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_CharRefFind)->Unit(benchmark::kMillisecond);

}  // namespace
