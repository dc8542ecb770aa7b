// Every engine of the start-up list on eight threads: the example lists of rules/ in one shared
// generation, each thread with an analyzer of its own going through the e-mail test messages
// and the crafted message of every engine, while reloads of every list (whiplash's, splash's,
// the chipotle script and its tables too) publish new generations (with the same rules) beside
// them. Every analysis gives what a lone analysis gave.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_run.h"
#include "engines/engines_startup.h"
#include "tests/engines/engines_message.h"

namespace {

using namespace engines_message;

bool on_report(pinnix_signature_report *report, const pinnix_engine *engine, const void *, const void *, bool,
               const uint64_t *, void *user, pinnix_run *) {
    // The signature's own engine: switchback's come under the whiplash descriptor.
    const vq_string &h = report->stored->hash;
    static_cast<std::vector<std::string> *>(user)->push_back(std::to_string(engine ? engine->id : 0) + "/" +
                                                              std::to_string(report->stored->engine) + ":" +
                                                              std::string(h.data, h.len));
    return true;
}

constexpr pinnix_handler_table k_handlers = {.report = on_report};

std::vector<std::string> analyze(pinnix_analyzer *analyzer, const std::string &m) {
    std::vector<std::string> hits;
    vq_string text{m.data(), m.size()};
    pinnix_analysis *analysis = nullptr;
    uint32_t rc = pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &k_handlers, &hits, &analysis);
    pinnix_analysis_free(analysis);
    hits.push_back("rc " + std::to_string(rc));
    return hits;
}

std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::string dir = std::string(TARVIK_TEST_DATA_DIR) + "/analysis/data/email";
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("msg_", 0) == 0) names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) out.push_back(read_file(dir + "/" + n));
    out.push_back(message());
    return out;
}

TEST(EnginesCrossThreads, EightThreadsAgreeWithALoneAnalysisWhileListsReload) {
    ASSERT_TRUE(engines_install_all());
    install_frontend();
    pinnix_instance *instance = pinnix_instance_new();
    ASSERT_NE(instance, nullptr);
    load_examples(instance);
    const std::vector<std::string> inputs = messages();
    ASSERT_GT(inputs.size(), 40u);
    std::vector<std::vector<std::string>> expected;
    pinnix_analyzer *lone = pinnix_analyzer_new(instance);
    for (const std::string &m : inputs) expected.push_back(analyze(lone, m));
    pinnix_analyzer_free(lone);
    // The crafted message has hits of every engine.
    size_t engines = 0;
    const char *const prefixes[] = {"17/17:", "8/8:", "8/20:", "9/9:", "10/10:", "14/14:", "19/19:", "21/21:", "22/22:"};
    for (const char *prefix : prefixes)
        engines += std::any_of(expected.back().begin(), expected.back().end(),
                               [&](const std::string &h) { return h.rfind(prefix, 0) == 0; });
    EXPECT_EQ(engines, std::size(prefixes));

    constexpr int kThreads = 8;
    std::atomic<int> wrong{0};
    std::atomic<int> running{kThreads};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            pinnix_analyzer *analyzer = pinnix_analyzer_new(instance);
            for (int round = 0; round < 2; ++round)
                for (size_t i = 0; i < inputs.size(); ++i) {
                    size_t k = (i + static_cast<size_t>(t) * 5) % inputs.size();
                    if (analyze(analyzer, inputs[k]) != expected[k]) ++wrong;
                }
            pinnix_analyzer_free(analyzer);
            --running;
        });
    }
    // Each reload makes a new generation of the same rules (a comment line more or less).
    std::thread loader([&] {
        for (int i = 0; running > 0; ++i) {
            const ExampleList &l = k_lists[static_cast<size_t>(i) % std::size(k_lists)];
            std::string text = rules_file(l.file);
            const std::string kind = l.kind;
            if (kind == "ebl") text += i % 2 ? "" : "\n";
            else if (kind == "clfv2") text += i % 2 ? "" : "-- again\n";
            else if (kind != "lgl") text += i % 2 ? "" : "# again\n";
            int rc = load(instance, l.kind, text);
            if (rc != PINNIX_LOAD_OK && rc != PINNIX_LOAD_IDENTICAL) ++wrong;
        }
    });
    for (std::thread &w : workers) w.join();
    loader.join();
    EXPECT_EQ(wrong.load(), 0);
    pinnix_instance_free(instance);
    pinnix_frontend_install(nullptr);
}

}  // namespace
