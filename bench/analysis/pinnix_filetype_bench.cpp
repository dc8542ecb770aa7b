/*
 * Times content type identification on HTML text and on ZIP-like binary data, at 4 KB and 1 MB.
 * identify acquires the database once around its loop, so it measures the identification alone,
 * while BM_InflateAndOpen acquires and releases in each iteration to include that cost.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "analysis/pinnix_filetype.h"

namespace {

std::string text_buffer(size_t size) {
    std::string s = "<!DOCTYPE html>\n<html><body>\n";
    while (s.size() < size)
        s += "<p>Some ordinary text of a web page, with a <a href=\"https://example.com/\">link</a>.</p>\n";
    // Cuts to the exact size, often in the middle of a paragraph.
    s.resize(size);
    return s;
}

std::string binary_buffer(size_t size) {
    // The length is given because the literal contains zero bytes; without it the string would end
    // after five characters.
    std::string s("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10);
    uint32_t x = 7;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte of the generator state; the fixed seed makes the buffer the same in
        // each run.
        s += static_cast<char>(x >> 24);
    }
    return s;
}

void identify(benchmark::State &state, const std::string &bytes) {
    if (flexproc_magic_acquire() != 0) {
        state.SkipWithError("no database");
        return;
    }
    // Calling once ahead of the loop keeps the one-time opening cost out of the timing.
    const char *type = flexproc_magic_identify(bytes.data(), bytes.size());  // opens the handle
    for (auto _ : state) {
        type = flexproc_magic_identify(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(type);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    // Set before the release, so type isn't read once the database has been given back.
    state.SetLabel(type ? type : "(null)");
    flexproc_magic_release();
}

void BM_IdentifyText(benchmark::State &state) {
    identify(state, text_buffer(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_IdentifyText)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_IdentifyBinary(benchmark::State &state) {
    identify(state, binary_buffer(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_IdentifyBinary)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Acquire and release around one identification: the database inflates each time.
void BM_InflateAndOpen(benchmark::State &state) {
    const std::string bytes = text_buffer(4096);
    for (auto _ : state) {
        if (flexproc_magic_acquire() != 0) {
            state.SkipWithError("no database");
            // SkipWithError doesn't leave the loop by itself, so the break is needed.
            break;
        }
        benchmark::DoNotOptimize(flexproc_magic_identify(bytes.data(), bytes.size()));
        flexproc_magic_release();
    }
}
BENCHMARK(BM_InflateAndOpen)->Unit(benchmark::kMillisecond);

}  // namespace
