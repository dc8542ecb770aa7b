#pragma once
// A fixture for run-hook tests: an instance with a sequence list of the test's own, rule lists
// loaded through the instance, and analyses through the real driver whose reported signatures
// are collected. A report handler may halt the run after a given number of reports.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "analysis/pinnix_run.h"

namespace engine_analysis {

struct Reported {
    uint32_t engine = 0;
    std::string hash, source, extra, capture;
    uint8_t silent = 0;
    bool first = false;
    const pinnix_object *object = nullptr;  // valid only inside the handler
    std::string object_content;
    const void *value = nullptr;  // valid only inside the handler
    std::string range;            // the cunning hook's further value, as text
    int64_t range_offset = -1;    // and where it starts in the object's content
    int extra1 = -1;              // the byte extra 1 points to, or -1
};

inline std::string str(const vq_string &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

class EngineAnalysis : public ::testing::Test {
  protected:
    void make(const std::string &fsl) {
        instance = pinnix_instance_new();
        ASSERT_NE(instance, nullptr);
        ASSERT_EQ(load("fsl", fsl), PINNIX_LOAD_OK);
    }
    int load(const char *kind, const std::string &text) {
        vq_string t{text.data(), text.size()};
        return pinnix_instance_load_list(instance, pinnix_list_type_find(kind), false, &t, nullptr, nullptr);
    }
    // The runtime's data in the current state (the state reference is dropped at once; the
    // instance keeps the data alive while no list of that runtime loads).
    void *data(uint32_t runtime) {
        pinnix_rule_state *state = pinnix_instance_acquire_state(instance);
        pinnix_engine_data *d = pinnix_rule_state_engine_data(state, runtime);
        void *out = d ? d->data : nullptr;
        pinnix_rule_state_release(state);
        return out;
    }
    uint32_t analyze(const std::string &message) {
        reports.clear();
        if (!analyzer) analyzer = pinnix_analyzer_new(instance);
        EXPECT_NE(analyzer, nullptr);
        vq_string text{message.data(), message.size()};
        pinnix_analysis *analysis = nullptr;
        uint32_t rc =
            pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &k_handlers, this, &analysis);
        pinnix_analysis_free(analysis);
        return rc;
    }
    void TearDown() override {
        pinnix_analyzer_free(analyzer);
        pinnix_instance_free(instance);
    }

    static bool on_report(pinnix_signature_report *report, const pinnix_engine *engine, const void *extra1,
                          const void *, bool first, const uint64_t *, void *user, pinnix_run *run) {
        auto *self = static_cast<EngineAnalysis *>(user);
        const pinnix_signature &s = *report->stored;
        Reported r;
        r.engine = engine ? engine->id : 0;
        r.hash = str(s.hash);
        r.source = str(s.source);
        r.extra = str(s.extra);
        r.capture = str(s.capture);
        r.silent = s.silent;
        r.first = first;
        r.object = report->object;
        if (report->object) r.object_content = str(report->object->content);
        r.value = report->value;
        if (r.engine == PINNIX_ENGINE_CUNNING && report->value && report->object) {
            const vq_string &range = *static_cast<const vq_string *>(report->value);
            r.range = str(range);
            r.range_offset = range.data - report->object->content.data;
        }
        if (extra1) r.extra1 = *static_cast<const uint8_t *>(extra1);
        self->reports.push_back(r);
        if (self->halt_after && self->reports.size() == self->halt_after) pinnix_run_halt(run);
        return true;
    }
    static constexpr pinnix_handler_table k_handlers = {.report = on_report};

    pinnix_instance *instance = nullptr;
    pinnix_analyzer *analyzer = nullptr;
    std::vector<Reported> reports;
    size_t halt_after = 0;
};

}  // namespace engine_analysis
