/*
 * Times a whole scan, from begin to end, of a small object set against the example rules. The
 * engine, the text and the objects are set up once; an iteration opens a scan, pulls results until
 * the next call returns something other than 1, and closes it. The objects hold only views and
 * pointers, so the text, the sequence names and the item array must stay alive and unmoved until
 * the loop is over.
 */
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "engines/eastbaysig/eastbaysig.h"

namespace {

// A file that can't be opened gives an empty string, not an error.
std::string read(const char *name) {
    std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/rules/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The example rules (with their lgl tokens) over one object set: a 16 KB rendered text of words,
// some of them dictionary tokens, in sequence htmlr, after an object of another sequence.
void BM_EastbaysigObjectSet(benchmark::State &state) {
    eastbaysig_engine *engine = nullptr;
    eastbaysig_init(&engine);
    std::string ebl = read("eastbaysig.ebl"), lgl = read("eastbaysig-tokens.lgl");
    eastbaysig_import_ebl(&engine, ebl.data(), ebl.size());
    eastbaysig_import_lgl(&engine, lgl.data(), lgl.size(), false);

    std::string text;
    const char *words[] = {"Claim",   "now",  "your", "prize", "it",     "is",   "free!",    "Lottery",
                           "winner.", "Send", "the",  "form",  "today,", "dear", "customer", "account"};
    // 7 and 16 share no factor, so the index visits all 16 words before it repeats: 0, 7, 14, 5
    // and so on, which starts "Claim Lottery customer is". The loop ends with the first word that
    // reaches 16384 bytes, so the text can run a few bytes over.
    for (size_t i = 0; text.size() < 16384; ++i) text += std::string(words[(i * 7) % 16]) + " ";
    vq_string other_name{"subject", 7}, name{"htmlr", 5};
    pinnix_object objects[2] = {};
    objects[0].content = vq_string{"subject line", 12};
    objects[0].sequences = vq_string_list{&other_name, 1};
    objects[1].content = vq_string{text.data(), text.size()};
    objects[1].sequences = vq_string_list{&name, 1};
    pinnix_object *items[] = {&objects[0], &objects[1]};
    // Allocated once and reused for the results of all scans, so no allocation of it falls in the
    // timed part.
    std::vector<char> buffer(EASTBAYSIG_FINGERPRINT_MAX + 1);
    for (auto _ : state) {
        eastbaysig_scan scan;
        eastbaysig_scan_begin(engine, &scan, items, 2);
        char signature[EASTBAYSIG_SIGNATURE_LENGTH + 1];
        size_t length = 0;
        uint8_t number = 0, silent = 0;
        pinnix_object *object = nullptr;
        int fired = 0;
        while (eastbaysig_scan_next(engine, &scan, signature, buffer.data(), buffer.size(), &length, &number,
                                    &silent, &object) == 1)
            ++fired;
        benchmark::DoNotOptimize(fired);
        eastbaysig_scan_end(engine, &scan);
    }
    // Counts the long text only; the 12 bytes of the subject object are left out.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    eastbaysig_deinit(&engine);
}
BENCHMARK(BM_EastbaysigObjectSet)->Unit(benchmark::kMicrosecond);

}  // namespace
