// Cunning and eastbaysig on several threads at once: one loaded generation shared read-only by
// analyzers of their own, each thread with its own fingerprint buffer, while lists load.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/flexproc/flexproc_runtime.h"
#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_run.h"
#include "engines/cunning/cunning_run.h"
#include "engines/eastbaysig/eastbaysig_run.h"

namespace {

// A file that cannot be opened comes back as an empty string, with no error raised here. Binary
// mode keeps the line ends as they are on disk.
std::string read(const char *name) {
    std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/rules/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int load(pinnix_instance *instance, const char *kind, const std::string &text) {
    // The view only points into text, which the caller keeps alive through the call.
    vq_string t{text.data(), text.size()};
    return pinnix_instance_load_list(instance, pinnix_list_type_find(kind), false, &t, nullptr, nullptr);
}

struct Seen {
    std::vector<std::string> hashes;
};

bool on_report(pinnix_signature_report *report, const pinnix_engine *, const void *, const void *, bool,
               const uint64_t *, void *user, pinnix_run *) {
    const vq_string &h = report->stored->hash;
    // Copies the hash bytes, because analyze() frees the analysis before it returns the collected
    // hashes.
    static_cast<Seen *>(user)->hashes.emplace_back(h.data, h.len);
    return true;
}

constexpr pinnix_handler_table k_handlers = {.report = on_report};

constexpr char k_message[] =
    "From: a@example.com\r\nSubject: An unbelievable offer\r\n\r\n"
    "Claim now your prize, it is free! Lottery winner.\r\nSend a wire transfer today.\r\n";

// Threads share only the constant message and handler table here. The hashes gather in a local
// Seen that on_report reaches through the user pointer.
std::vector<std::string> analyze(pinnix_analyzer *analyzer) {
    Seen seen;
    // The subtraction leaves out the terminating NUL.
    vq_string text{k_message, sizeof k_message - 1};
    pinnix_analysis *analysis = nullptr;
    pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &k_handlers, &seen, &analysis);
    pinnix_analysis_free(analysis);
    return seen.hashes;
}

TEST(ListEnginesThreads, SharedRulesGiveEveryThreadTheSameHits) {
    ASSERT_TRUE(flexproc_runtime_install());
    ASSERT_TRUE(engines_register_cunning());
    ASSERT_TRUE(engines_register_eastbaysig());
    pinnix_instance *instance = pinnix_instance_new();
    ASSERT_NE(instance, nullptr);
    const std::string csl = read("cunning.csl"), lgl = read("eastbaysig-tokens.lgl"),
                      ebl = read("eastbaysig.ebl");
    ASSERT_EQ(load(instance, "csl", csl), PINNIX_LOAD_OK);
    ASSERT_EQ(load(instance, "lgl", lgl), PINNIX_LOAD_OK);
    ASSERT_EQ(load(instance, "ebl", ebl), PINNIX_LOAD_OK);
    pinnix_analyzer *first = pinnix_analyzer_new(instance);
    // This single-threaded pass ends before the workers start, and its hashes, in report order,
    // are the reference for all of them.
    const std::vector<std::string> expected = analyze(first);
    pinnix_analyzer_free(first);
    // An empty reference would let threads that find nothing pass, so the count is pinned first.
    ASSERT_EQ(expected.size(), 4u);

    constexpr int kThreads = 4;
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // Capturing by reference works because the workers are joined before these locals go out
        // of scope.
        workers.emplace_back([&] {
            pinnix_analyzer *analyzer = pinnix_analyzer_new(instance);
            // Four threads of 40 passes give 160 comparisons, and a changed order or a repeated
            // hash counts as wrong too.
            for (int i = 0; i < 40; ++i)
                if (analyze(analyzer) != expected) ++wrong;
            pinnix_analyzer_free(analyzer);
        });
    }
    // Reloads build new generations beside the running analyses; the rules stay the same.
    std::thread loader([&] {
        // Even rounds append a line and odd rounds go back to the original, so two loads in a row
        // of one list never get identical text. The flag is looked at between rounds only.
        for (int i = 0; i < 6 && !stop; ++i) {
            load(instance, "csl", i % 2 ? csl : csl + "# again\n");
            load(instance, "ebl", i % 2 ? ebl : ebl + "\n");
        }
    });
    for (std::thread &w : workers) w.join();
    // Once the workers are done, further reloads would overlap no analysis. The loader still uses
    // the instance, so it is joined before the free.
    stop = true;
    loader.join();
    EXPECT_EQ(wrong.load(), 0);
    pinnix_instance_free(instance);
    pinnix_runtime_install(PINNIX_RUNTIME_CUNNING, nullptr);
    pinnix_run_record_install(PINNIX_ENGINE_CUNNING, nullptr);
    pinnix_runtime_install(PINNIX_RUNTIME_EASTBASYSIG, nullptr);
    pinnix_run_record_install(PINNIX_ENGINE_EASTBAYSIG, nullptr);
}

}  // namespace
