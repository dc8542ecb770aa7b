#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analysis/url_flags_expr.h"
#include "analysis/url_match.h"

namespace {

// Plain, long-path, escaped, numeric-IPv4 and IPv6 URLs.
std::vector<std::string> url_mix() {
    std::string long_path = "https://cdn.example.net";
    for (int i = 0; i < 40; ++i) long_path += "/segment" + std::to_string(i);
    long_path += "/file.html?x=1";
    return {
        "http://www.example.com/index.html",
        "https://mail.example.org/inbox?folder=1&page=2#top",
        long_path,
        "http://ex%61mple.com/a/%2e%2e/b%20c/./d?q=%41%42&&r=a+b",
        "http://us%65r:p%40ss@host.example:0x50/x//y\\z",
        "http://3232235777/login.php",
        "http://0xC0.0250.1.1/path",
        "http://[2001:db8::1]:8080/a/b",
        "http://%5B::ffff:10.0.0.1%5D/x?%41=1",
        "mailto:someone@example.com?subject=hi",
    };
}

// The extractor's path: one scratch block and one output buffer serve every URL.
void BM_UrlParsePartsAndFormatReused(benchmark::State &state) {
    std::vector<std::string> urls = url_mix();
    url_scratch scratch{};
    vq_bytebuf out{};
    int64_t block_changes = 0;
    int64_t out_growths = 0;
    for (auto _ : state) {
        for (const std::string &u : urls) {
            vq_string text{u.data(), u.size()};
            url_match m{};
            m.text = m.decoded_text = text;
            vq_string scheme_text;
            uint32_t id;
            const char *after;
            if (url_scheme_detect(&text, &scheme_text, &id, &after)) {
                m.scheme_text = scheme_text;
                m.scheme = url_scheme{vq_string{scheme_text.data, scheme_text.len - 1}, id};
                m.rest = m.hier = vq_string{after, static_cast<size_t>(text.data + text.len - after)};
            } else {
                m.rest = m.hier = text;
            }
            url_scratch_block *before = scratch.block;
            url_scratch_reset(&scratch, text.len);
            if (!url_match_parse_parts(&m, &scratch)) state.SkipWithError("parse failed");
            if (scratch.block != before || (scratch.block && scratch.block->next)) ++block_changes;
            char *data = out.data;
            vq_bytebuf_clear(&out);
            vq_string f;
            if (!url_match_format(&m, &out, &f)) state.SkipWithError("format failed");
            if (out.data != data) ++out_growths;
            benchmark::DoNotOptimize(f.len);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls.size()));
    state.counters["time_per_url"] =
        benchmark::Counter(static_cast<double>(urls.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // Both settle after the first pass: no heap allocation per URL or per part afterwards.
    state.counters["scratch_block_changes"] = static_cast<double>(block_changes);
    state.counters["output_growths"] = static_cast<double>(out_growths);
    url_scratch_free(&scratch);
    vq_buffer_release(&out);
}
BENCHMARK(BM_UrlParsePartsAndFormatReused);

// A text re-parsed on its own: a chain of its own per URL that needs one.
void BM_UrlMatchParseAndFormat(benchmark::State &state) {
    std::vector<std::string> urls = url_mix();
    vq_bytebuf out{};
    for (auto _ : state) {
        for (const std::string &u : urls) {
            vq_string text{u.data(), u.size()};
            url_match m;
            url_scratch_block *block;
            if (!url_match_parse(&text, &m, &block)) state.SkipWithError("parse failed");
            vq_bytebuf_clear(&out);
            vq_string f;
            if (!url_match_format(&m, &out, &f)) state.SkipWithError("format failed");
            benchmark::DoNotOptimize(f.len);
            url_scratch_block_free(block);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(urls.size()));
    state.counters["time_per_url"] =
        benchmark::Counter(static_cast<double>(urls.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    vq_buffer_release(&out);
}
BENCHMARK(BM_UrlMatchParseAndFormat);

void BM_UrlFlagsExpressionEvaluate(benchmark::State &state) {
    std::string expr = "!HOST_ENCODED & PATH_SPECIALS | IP_PACKED | (PORT_NON_DECIMAL & !SCHEME_IMPLIED)";
    vq_string text{expr.data(), expr.size()};
    Expression<url_flag_union_t> *e = url_flags_expression_parse(&text, nullptr);
    std::string u = "http://ex%61mple.com:0x50/a:b";
    vq_string t{u.data(), u.size()};
    url_match m;
    url_scratch_block *block;
    url_match_parse(&t, &m, &block);
    for (auto _ : state) {
        url_flag_union_t flags;
        url_flag_union_build(&m, &flags);
        benchmark::DoNotOptimize(url_flags_expression_evaluate(e, &flags));
    }
    url_scratch_block_free(block);
    url_flags_expression_free(e);
}
BENCHMARK(BM_UrlFlagsExpressionEvaluate);

}  // namespace
