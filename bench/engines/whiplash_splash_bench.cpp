// Whiplash scan speed on URL-dense HTML, on one host character without a dot and on repeated
// candidate fragments (the candidate and bare-token searches must stay linear there), and
// splash per message over a 20-hop trace.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/pinnix_frontend.h"
#include "engines/splash/splash.h"
#include "engines/whiplash/whiplash.h"

namespace {

constexpr size_t k_megabyte = 1 << 20;

// Each line carries three forms: a plain link, a bare host in running text, and a URL whose first
// letter is an HTML entity (&#104; is h) and whose dot is written %2e. The remainders 97, 13, 7
// and 5 make hosts recur while the path number stays unique.
std::string url_dense_html() {
    std::string html;
    for (int i = 0; html.size() < k_megabyte; ++i) {
        html += "<p><a href=\"http://www" + std::to_string(i % 97) + ".example" + std::to_string(i % 13) +
                ".com/path/" + std::to_string(i) + "?q=1\">link</a> or see shop" + std::to_string(i % 7) +
                ".example.co.uk and &#104;ttp://host%2e" + std::to_string(i % 5) + ".org/x</p>\n";
    }
    // Cuts to exactly 1 MB, even in the middle of a tag.
    html.resize(k_megabyte);
    return html;
}

whiplash_engine *engine(bool lists) {
    whiplash_engine *e = nullptr;
    whiplash_init(&e);
    if (lists) {
        // The importer is given free as the release function for this text, so it has to be heap
        // memory from strdup, not a literal.
        whiplash_import_wpl(&e, strdup("dpl multimatch=2\ndom=.com\ndom=.co.uk\ndom=.uk\ndom=.org\nrtld=.uk&add=3\n"),
                            free);
        // Aimed at hosts that url_dense_html writes on one line in 13: i = 3 gives host www3 under
        // example3 with path number 3, which the pattern can capture.
        whiplash_import_xrl(&e, "2, .example3.com, 1, /path/([0-9]+)\n");
    }
    return e;
}

// One engine serves all iterations, and its set-up is not timed. Each iteration opens a scan,
// draws from it until the call returns something other than 1, and ends it. sig and name are
// overwritten by each hit, as only the count is kept.
void scan(benchmark::State &state, const std::string &text, bool lists) {
    whiplash_engine *e = engine(lists);
    char sig[17], name[1025];
    uint32_t kind;
    uint8_t flags;
    const char *span;
    size_t n;
    size_t hits = 0;
    for (auto _ : state) {
        whiplash_scan *s = nullptr;
        whiplash_scan_begin(&e, &s, text.data(), text.size(), true);
        while (whiplash_scan_next(&e, s, sig, sizeof sig, name, sizeof name, &kind, &flags, &span, &n) == 1) ++hits;
        whiplash_scan_end(&e, s);
    }
    benchmark::DoNotOptimize(hits);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    whiplash_deinit(&e);
}

void BM_WhiplashUrlDenseHtml(benchmark::State &state) {
    static const std::string html = url_dense_html();
    scan(state, html, true);
}
BENCHMARK(BM_WhiplashUrlDenseHtml)->Unit(benchmark::kMillisecond);

void BM_WhiplashOneHostCharacter(benchmark::State &state) {
    static const std::string h(k_megabyte, static_cast<char>(state.range(0)));
    scan(state, h, false);
}
BENCHMARK(BM_WhiplashOneHostCharacter)->Arg('h')->Arg('a')->Unit(benchmark::kMillisecond);

// Repeated fragments that start a candidate every few bytes inside one long host: host scans
// that found nothing are not repeated, so these stay linear too.
void BM_WhiplashRepeatedFragment(benchmark::State &state) {
    static const char *const k_fragments[] = {"www.", "http:a.", "a.b.", "%%@"};
    std::string text;
    while (text.size() < k_megabyte) text += k_fragments[state.range(0)];
    // Can cut the last fragment short: 1 MB leaves 4 bytes over for the 7-byte "http:a.", so that
    // text ends in "http".
    text.resize(k_megabyte);
    state.SetLabel(k_fragments[state.range(0)]);
    scan(state, text, true);
}
// The range 0 to 3 indexes k_fragments, so it has to grow with that array.
BENCHMARK(BM_WhiplashRepeatedFragment)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Ignores the address and writes a fixed text, so the encoding costs next to nothing in the splash
// figure. The copy takes 25 bytes, 24 characters and the terminator, while the length counts 24.
void encode_v4(uint32_t, sigstore_ip_text_t *out) {
    memcpy(out->buf, "AAAAAAAAAAAAAAAAAAAAAA==", 25);
    out->text.len = 24;
}

void BM_SplashTwentyHops(benchmark::State &state) {
    // Static, so the hook table stays valid for as long as it is installed; the null install at
    // the end takes it out again.
    static const pinnix_frontend_hooks hooks{.encode_ipv4 = encode_v4};
    pinnix_frontend_install(&hooks);
    splash_engine *e = nullptr;
    splash_init(&e, nullptr, nullptr);
    std::string block;
    // Nineteen internal hops, each with its own relay name and a 10.0.i.1 style address, plus the
    // one appended after the loop make the twenty. That last one, at the bottom of the trace, is
    // the only hop whose sender lies outside the 10 network.
    for (int i = 0; i < 19; ++i)
        block += "Received: from relay" + std::to_string(i) + ".corp.example.com (relay.corp.example.com [10.0." +
                 std::to_string(i) + ".1])\r\n\tby relay" + std::to_string(i + 1) +
                 ".corp.example.com (Postfix) with ESMTP id ABC" + std::to_string(i) +
                 "\r\n\tfor <user@example.com>; Tue, 3 Jun 2025 09:15:00 +0000\r\n";
    block += "Received: from mail.sender.org (mail.sender.org [198.2.3.4]) by relay0.corp.example.com "
             "with ESMTPS id XYZ; Tue, 3 Jun 2025 09:14:00 +0000\r\nSubject: x\r\n\r\nbody\r\n";
    pinnix_splash_hints hints{nullptr, "10.0.0.9", "in.corp.example.com", "in.corp.example.com", "mx.corp.example.com"};
    // A dotted IPv4 address is at most 15 characters, so 16 bytes hold it with its terminator.
    char signature[25], address[16];
    uint32_t hop = 0;
    for (auto _ : state) {
        char *rebuilt = nullptr;
        size_t length = 0;
        benchmark::DoNotOptimize(
            splash_len(&e, &hints, block.data(), block.size(), signature, address, &rebuilt, &length, &hop));
        // The rebuilt text is handed over as heap memory on each call, so it is freed in the loop
        // and that cost is counted. The pointer starts as null in each iteration, which makes the
        // free harmless when nothing was set.
        free(rebuilt);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    splash_deinit(&e);
    pinnix_frontend_install(nullptr);
}
BENCHMARK(BM_SplashTwentyHops)->Unit(benchmark::kMicrosecond);

}  // namespace
