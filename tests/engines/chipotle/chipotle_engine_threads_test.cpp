// Chipotle workers on several threads while the lists they read are replaced: each analysis sees
// the script, tables and lists of one generation, whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_run.h"
#include "engines/engines_startup.h"

namespace {

// Null data becomes an empty string, since building a std::string from a null pointer is
// undefined.
std::string str(const vq_string &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// Each analysis gets its own Seen on the worker's stack, so on_report can append without a lock.
struct Seen {
    std::vector<std::string> sources;
};

bool on_report(pinnix_signature_report *report, const pinnix_engine *engine, const void *, const void *, bool,
               const uint64_t *, void *user, pinnix_run *) {
    // The test installs all engines, so reports of other ids are dropped before they can upset the
    // count of two sources.
    if (engine && engine->id == PINNIX_ENGINE_CHIPOTLE)
        static_cast<Seen *>(user)->sources.push_back(str(report->stored->source));
    return true;
}
constexpr pinnix_handler_table k_handlers = {.report = on_report};

int load(pinnix_instance *instance, const char *kind, const std::string &text) {
    vq_string t{text.data(), text.size()};
    return pinnix_instance_load_list(instance, pinnix_list_type_find(kind), false, &t, nullptr, nullptr);
}

// The script names its generation in every signature: a mix would show as a mismatch.
std::string script(int generation) {
    // With generation 3 and the address listed, the sources are h:3:true and then e:3. Both
    // functions read the same global g.
    return "g = '" + std::to_string(generation) +
           "'\n"
           "function chipotle_entity_headers() cp.signature('h', g .. ':' .. tostring(esp.lookup('192.0.2.9'))) end\n"
           "function chipotle_end() cp.signature('e', g) end\n";
}

TEST(ChipotleThreads, WorkersFollowNewGenerations) {
    ASSERT_TRUE(engines_install_all());
    pinnix_instance *instance = pinnix_instance_new();
    ASSERT_NE(instance, nullptr);
    // Both lists are loaded before a worker starts, so even the first analysis has a script that
    // gives two signatures.
    ASSERT_EQ(load(instance, "esp", "192.0.2.0/24\n"), PINNIX_LOAD_OK);
    ASSERT_EQ(load(instance, "clfv2", script(0)), PINNIX_LOAD_OK);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, analysed{0};
    const std::string message = "Subject: x\r\n\r\nbody";
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            pinnix_analyzer *analyzer = pinnix_analyzer_new(instance);
            if (!analyzer) {
                ++bad;
                return;
            }
            // Workers run until the last load is done and at least 40 analyses are counted between
            // them, however fast the loads finish.
            while (!done.load() || analysed.load() < 40) {
                Seen seen;
                vq_string text{message.data(), message.size()};
                if (pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &k_handlers, &seen, nullptr) !=
                    PINNIX_ANALYZE_OK_COMPLETE)
                    ++bad;
                // h:<g>:<bool>, then e:<g> of the same generation
                if (seen.sources.size() != 2 || seen.sources[0].rfind("h:", 0) != 0 ||
                    seen.sources[1] != "e:" + seen.sources[0].substr(2, seen.sources[0].find(':', 2) - 2))
                    ++bad;
                ++analysed;
            }
            pinnix_analyzer_free(analyzer);
        });
    }
    for (int round = 1; round <= 20; ++round) {
        EXPECT_EQ(load(instance, "esp", round % 2 ? "10.0.0.0/8\n" : "192.0.2.0/24\n"), PINNIX_LOAD_OK);
        EXPECT_EQ(load(instance, "clfv2", script(round)), PINNIX_LOAD_OK);
    }
    done = true;
    // The threads use the instance and these locals by reference, so they must end before the
    // counters are read and the instance is freed.
    for (std::thread &w : workers) w.join();
    EXPECT_EQ(bad.load(), 0);
    pinnix_instance_free(instance);
}

}  // namespace
