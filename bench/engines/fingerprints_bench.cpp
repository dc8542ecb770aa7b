// The list-free fingerprints: mishmash in MB/s over ordinary text and over crafted input of long
// pattern runs; ultra per executable (the clamav-testfiles executables when installed, and an
// image of our own); and the driver's per-object hook loop over an entity of 200 objects (its
// URLs) with both fingerprint hooks installed.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_instance.h"
#include "engines/engines_startup.h"
#include "engines/mishmash/mishmash.h"
#include "engines/ultra/ultra.h"

namespace {

// Stepping by 7 through 16 words visits them all before repeating, so the text has a period of 16
// words. It stops at the first word that reaches 1 MB and can end a few bytes above it.
std::string text_mb() {
    std::string t;
    const char *words[] = {"quarterly", "figures", "are", "in", "line", "with", "the", "plan;", "details",
                           "follow", "below", "and", "in", "the", "attached", "report."};
    for (size_t i = 0; t.size() < (1u << 20); ++i) t += std::string(words[(i * 7) % 16]) + " ";
    return t;
}

// Blocks of 64 KB whose bytes follow the rise-and-fall pattern.
std::string crafted_mb() {
    std::string c;
    unsigned char b = 128;
    // Each pass adds exactly one byte, so k is also the byte's position and the result is exactly
    // 1 MB.
    for (size_t k = 0; c.size() < (1u << 20); ++k) {
        // True at k = 65535, 131071 and so on, 16 times in the megabyte. The byte pushed there
        // repeats the one before, so it is neither a rise nor a fall. k still advances, and as
        // 65536 is a multiple of 32, the next block starts at pattern bit 0 again.
        if (k % 65536 == 65535) {
            c.push_back(static_cast<char>(b));  // an equal byte breaks most runs
            continue;
        }
        bool rise = ((MISHMASH_PATTERN >> (k % 32)) & 1u) != 0;
        // The pattern is read from its lowest bit up, one bit per byte: a set bit raises b by 1, a
        // clear one lowers it. The fall is 2 above 128 and 1 otherwise (130 goes to 128, 128 to
        // 127), which pulls b back toward the middle after a climb while keeping the direction the
        // pattern asks for.
        b = rise ? static_cast<unsigned char>(b + 1) : static_cast<unsigned char>(b - (b > 128 ? 2 : 1));
        c.push_back(static_cast<char>(b));
    }
    return c;
}

// The callers pass a temporary, which lives until this function returns. It is built before the
// loop starts, so making the megabyte isn't timed.
void mishmash_over(benchmark::State &state, const std::string &content) {
    for (auto _ : state) {
        mishmash_result r;
        bool ok = mishmash_fingerprint(content.data(), content.size(), &r);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(r.signature_len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
}

void BM_MishmashText(benchmark::State &state) {
    mishmash_over(state, text_mb());
}
BENCHMARK(BM_MishmashText)->Unit(benchmark::kMillisecond);

void BM_MishmashCraftedRuns(benchmark::State &state) {
    mishmash_over(state, crafted_mb());
}
BENCHMARK(BM_MishmashCraftedRuns)->Unit(benchmark::kMillisecond);

// Returns the contents of the files that could be read, in the order listed. A missing one reads
// as empty and is left out, so the result holds from zero to five entries and the per-item figure
// depends on which are installed.
std::vector<std::string> executables() {
    std::vector<std::string> out;
    for (const char *name : {"clam.exe", "clam-upx.exe", "clam-petite.exe", "clam-nsis.exe", "clam.ea06.exe"}) {
        std::ifstream in(std::string("/usr/share/clamav-testfiles/") + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        if (!s.str().empty()) out.push_back(s.str());
    }
    return out;
}

void BM_UltraPerExecutable(benchmark::State &state) {
    std::vector<std::string> files = executables();
    if (files.empty()) {
        state.SkipWithError("clamav-testfiles is not installed");
        return;
    }
    for (auto _ : state) {
        for (const std::string &f : files) {
            char *h = ultra_entry_hash(f.data(), f.size());
            benchmark::DoNotOptimize(h);
            // The hash comes back as a heap string that the caller owns. Releasing it is part of
            // the timed work, and free accepts a null result.
            free(h);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
    state.SetLabel("executables");
}
BENCHMARK(BM_UltraPerExecutable)->Unit(benchmark::kMicrosecond);

// One entity of 200 URL objects, each handed to mishmash and ultra.
void BM_FingerprintHookLoop200Objects(benchmark::State &state) {
    // Static, so installation happens once although the benchmark function itself can be entered
    // several times.
    static bool installed = engines_install_all();
    benchmark::DoNotOptimize(installed);
    pinnix_instance *instance = pinnix_instance_new();
    // The max=200 here, the 200 links written below and the 200 in SetItemsProcessed belong
    // together; change one and the per-object figure no longer fits the work.
    const std::string fsl = "11 seq url EnsureBody ExtractURLs,max=200\n11 assign url 9,14\n";
    vq_string list{fsl.data(), fsl.size()};
    pinnix_instance_load_list(instance, pinnix_list_type_find("fsl"), false, &list, nullptr, nullptr);
    pinnix_analyzer *analyzer = pinnix_analyzer_new(instance);
    std::string message = "Subject: links\r\n\r\n";
    // The number in the host name makes all 200 URLs different, so none can be folded into another
    // as a duplicate.
    for (int i = 0; i < 200; ++i) message += "http://host" + std::to_string(i) + ".example.com/page\r\n";
    vq_string text{message.data(), message.size()};
    for (auto _ : state) {
        uint32_t d = pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(d);
    }
    // Assumes 200 objects per message; the number isn't read back from the analysis.
    state.SetItemsProcessed(state.iterations() * 200);
    state.SetLabel("objects");
    pinnix_analyzer_free(analyzer);
    pinnix_instance_free(instance);
}
BENCHMARK(BM_FingerprintHookLoop200Objects)->Unit(benchmark::kMicrosecond);

}  // namespace
