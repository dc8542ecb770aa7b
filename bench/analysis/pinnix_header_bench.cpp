/*
 * Times two ways of walking a 64-header block: pinnix_header_block_parse, which fills a list,
 * under two parameter sets, and the iterator that returns one header per call. All three
 * benchmarks use the text from make_block, so their byte rates can be compared. The split also
 * reports how many headers it found and in how many rounds its list had to grow.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "analysis/pinnix_header.h"
#include "analysis/pinnix_received.h"

namespace {

// A 64-header block as a relay chain leaves it: folded Received headers, long structured
// values, CRLF line ends, then a blank line and a body.
std::string make_block() {
    std::string s;
    for (int i = 0; i < 20; ++i) {
        // Each of the 20 headers spans three lines, the later two starting with a tab. Relay i has
        // the address 192.0.2.(i + 1), so they run from .1 to .20.
        s += "Received: from relay" + std::to_string(i) + ".example.com (relay" + std::to_string(i) +
             ".example.com [192.0.2." + std::to_string(i + 1) + "])\r\n\tby mx" + std::to_string(i) +
             ".example.net (Postfix) with ESMTPS id 4Q" + std::to_string(1000 + i) +
             "\r\n\tfor <user@example.net>; Tue, 2 Jan 2024 10:00:00 +0000 (UTC)\r\n";
    }
    s += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.com; s=sel;\r\n"
         "\th=from:to:subject:date:message-id; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
         "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBqdXN0IGJlbmNobWFyayBkYXRh\r\n";
    for (int i = 0; i < 38; ++i)
        s += "X-Header-" + std::to_string(i) + ": value number " + std::to_string(i) + " with some text\r\n";
    // These five bring the total to 20 + 1 + 38 + 5 = 64 headers.
    s += "From: Sender <sender@example.com>\r\nTo: User <user@example.net>\r\n"
         "Subject: A message for the benchmark\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\n"
         "Message-ID: <bench@example.com>\r\n";
    // The empty line ends the block; the text after it belongs to the body.
    s += "\r\nbody text\r\n";
    return s;
}

// One list reused: after the first round the split allocates nothing.
void split_bench(benchmark::State &state, const mime_parse_params *params) {
    const std::string text = make_block();
    vq_string block{text.data(), text.size()};
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    uint64_t growths = 0, headers = 0;
    for (auto _ : state) {
        // Resets just the count, so the items array and its capacity carry over to the next round.
        list.count = 0;
        uint64_t capacity = list.capacity;
        vq_string raw;
        const char *end = nullptr;
        bool ok = pinnix_header_block_parse(&block, params, &list, &raw, &end);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(end);
        // Counts rounds in which the capacity changed, not single reallocations: two growths in
        // one round add 1.
        if (list.capacity != capacity) ++growths;
        // Holds the count of the last round, not a sum.
        headers = list.count;
    }
    free(list.items);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["headers"] = static_cast<double>(headers);
    state.counters["list_growths"] = static_cast<double>(growths);
}

void BM_SplitV1(benchmark::State &state) {
    // Differs from BM_SplitV2 in the first field alone, 1 here and 2 there, so a gap between the
    // two comes from that value.
    mime_parse_params p{1, 2, true, 100, 2, 1, true};
    split_bench(state, &p);
}
BENCHMARK(BM_SplitV1);

void BM_SplitV2(benchmark::State &state) {
    mime_parse_params p{2, 2, true, 100, 2, 1, true};
    split_bench(state, &p);
}
BENCHMARK(BM_SplitV2);

// The raw-text iterator over the same block (joins folded headers into a copy).
void BM_IterateBlock(benchmark::State &state) {
    const std::string text = make_block();
    const char *b = text.data(), *e = b + text.size();
    for (auto _ : state) {
        // A zeroed iterator makes each iteration start again at the first header.
        pinnix_header_iterator it{};
        uint64_t n = 0;
        while (pinnix_header_block_next(b, e, &it) == 0) ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_IterateBlock);

}  // namespace
