// Every engine of the start-up list in one analysis, with the example lists of rules/: the
// splash signature of the Received headers first, then the signatures entity by entity in the
// run order, and the chipotle script's end call last; a report handler that stops one engine (as the front end's engine signature limits
// do) ends only that engine's further hits in the entity (for whiplash its switchback hits too,
// which it reports under its own descriptor); a full halt or a refusing handler ends the
// analysis, and every hook frees what it made on each of these paths (the sanitizer build checks
// for leaks).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_run.h"
#include "engines/engines_startup.h"
#include "tests/engines/engines_message.h"

namespace {

using namespace engines_message;

// Where a hit was reported: before the entities (the Received-header step), in entity N (N + 1),
// or after the last entity (the end hooks).
constexpr uint64_t k_before_entities = 0;
constexpr uint64_t k_after_entities = ~0ull;

struct Hit {
    uint64_t entity;
    uint32_t engine;  // the descriptor handed to the report handler
    uint32_t signature_engine;
    std::string hash;
    bool operator==(const Hit &o) const {
        return std::tie(entity, engine, signature_engine, hash) ==
               std::tie(o.entity, o.engine, o.signature_engine, o.hash);
    }
};

std::ostream &operator<<(std::ostream &os, const Hit &h) {
    return os << "{" << h.entity << " " << h.engine << "/" << h.signature_engine << " " << h.hash << "}";
}

enum class Action : uint8_t { none, stop_engine, halt, refuse };

struct Watch {
    uint32_t engine = 0;  // the engine the action applies to
    Action action = Action::none;
    std::vector<Hit> hits;
    std::set<uint64_t> acted;  // entities where the action was taken
    uint64_t phase = k_before_entities;
    int misplaced = 0;  // hits whose entity is not the one the driver announced
};

bool on_entity(pinnix_entity *entity, void *user, pinnix_run *) {
    static_cast<Watch *>(user)->phase = entity ? entity->index + 1 : k_after_entities;
    return true;
}

bool on_report(pinnix_signature_report *report, const pinnix_engine *engine, const void *, const void *, bool,
               const uint64_t *, void *user, pinnix_run *run) {
    Watch *w = static_cast<Watch *>(user);
    uint64_t entity = report->entity ? report->entity->index + 1 : w->phase;
    if (entity != w->phase) ++w->misplaced;
    const vq_string &h = report->stored->hash;
    w->hits.push_back(Hit{entity, engine ? engine->id : 0, report->stored->engine, std::string(h.data, h.len)});
    if (w->action == Action::none || !engine || engine->id != w->engine) return true;
    w->acted.insert(entity);
    switch (w->action) {
        case Action::stop_engine:
            pinnix_run_stop_engine(run);
            return true;
        case Action::halt:
            pinnix_run_halt(run);
            return true;
        case Action::refuse:
            return false;
        case Action::none:
            break;
    }
    return true;
}

constexpr pinnix_handler_table k_handlers = {.entity = on_entity, .report = on_report};

class EnginesCross : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(engines_install_all());
        install_frontend();
    }
    static void TearDownTestSuite() { pinnix_frontend_install(nullptr); }
    void SetUp() override {
        instance = pinnix_instance_new();
        ASSERT_NE(instance, nullptr);
        load_examples(instance);
        analyzer = pinnix_analyzer_new(instance);
        ASSERT_NE(analyzer, nullptr);
    }
    void TearDown() override {
        pinnix_analyzer_free(analyzer);
        pinnix_instance_free(instance);
    }
    uint32_t analyze(Watch *w, const std::string &m = message()) {
        vq_string text{m.data(), m.size()};
        pinnix_analysis *analysis = nullptr;
        uint32_t rc = pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &k_handlers, w, &analysis);
        pinnix_analysis_free(analysis);
        EXPECT_EQ(w->misplaced, 0);
        return rc;
    }
    static std::vector<Hit> without(const std::vector<Hit> &hits, uint32_t engine) {
        std::vector<Hit> out;
        for (const Hit &h : hits)
            if (h.engine != engine) out.push_back(h);
        return out;
    }
    static std::map<uint64_t, size_t> per_entity(const std::vector<Hit> &hits, uint32_t engine) {
        std::map<uint64_t, size_t> out;
        for (const Hit &h : hits)
            if (h.engine == engine) ++out[h.entity];
        return out;
    }
    static size_t count(const std::vector<Hit> &hits, uint32_t signature_engine) {
        size_t n = 0;
        for (const Hit &h : hits) n += h.signature_engine == signature_engine;
        return n;
    }
    pinnix_instance *instance = nullptr;
    pinnix_analyzer *analyzer = nullptr;
};

// Each engine whose signatures the handler sees under its own descriptor (switchback's come
// under whiplash's).
constexpr uint32_t k_engines[] = {PINNIX_ENGINE_SPLASH,     PINNIX_ENGINE_WHIPLASH,   PINNIX_ENGINE_MISHMASH,
                                  PINNIX_ENGINE_CUNNING,    PINNIX_ENGINE_EASTBAYSIG, PINNIX_ENGINE_ULTRA,
                                  PINNIX_ENGINE_RELISH,     PINNIX_ENGINE_CHIPOTLE};
// Every engine whose signatures the message gives.
constexpr uint32_t k_signature_engines[] = {PINNIX_ENGINE_SPLASH,  PINNIX_ENGINE_WHIPLASH, PINNIX_ENGINE_SWITCHBACK,
                                            PINNIX_ENGINE_MISHMASH, PINNIX_ENGINE_CUNNING, PINNIX_ENGINE_EASTBAYSIG,
                                            PINNIX_ENGINE_ULTRA,   PINNIX_ENGINE_RELISH,    PINNIX_ENGINE_CHIPOTLE};

TEST_F(EnginesCross, EachEntityGivesItsSignaturesInTheRunOrder) {
    // The run order, whiplash first.
    const uint32_t order[] = {PINNIX_ENGINE_WHIPLASH,   PINNIX_ENGINE_MISHMASH, PINNIX_ENGINE_CUNNING,
                              PINNIX_ENGINE_EASTBAYSIG, PINNIX_ENGINE_ULTRA,    PINNIX_ENGINE_IMSIG,
                              PINNIX_ENGINE_RELISH,     PINNIX_ENGINE_CHIPOTLE};
    for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(run_position(order[i]), static_cast<int>(i)) << order[i];
    EXPECT_EQ(run_position(PINNIX_ENGINE_SPLASH), -1);  // the Received-header step, not a run record
    Watch w;
    ASSERT_EQ(analyze(&w), PINNIX_ANALYZE_OK_COMPLETE);
    std::set<uint32_t> engines, signature_engines;
    for (const Hit &h : w.hits) {
        signature_engines.insert(h.signature_engine);
        // Splash signs the client address once, before the entities; nothing else comes there.
        EXPECT_EQ(h.entity == k_before_entities, h.engine == PINNIX_ENGINE_SPLASH) << h;
        // After the last entity only the chipotle end call signs.
        if (h.entity == k_after_entities) {
            EXPECT_EQ(h.engine, PINNIX_ENGINE_CHIPOTLE) << h;
        }
        // Switchback hits come from the whiplash hook, under its descriptor.
        EXPECT_EQ(h.engine, h.signature_engine == PINNIX_ENGINE_SWITCHBACK ? PINNIX_ENGINE_WHIPLASH
                                                                           : h.signature_engine)
            << h;
    }
    EXPECT_EQ(count(w.hits, PINNIX_ENGINE_SPLASH), 1u);
    // The script signs in the header entity (the bulk relay), in the text part (the listed URL)
    // and in its end call.
    std::map<uint64_t, size_t> script = per_entity(w.hits, PINNIX_ENGINE_CHIPOTLE);
    EXPECT_EQ(script[k_after_entities], 1u);
    EXPECT_EQ(script.size(), 3u);
    for (uint32_t e : k_signature_engines) EXPECT_EQ(signature_engines.count(e), 1u) << "no signature of engine " << e;
    for (size_t i = 0; i < w.hits.size(); ++i) {
        engines.insert(w.hits[i].engine);
        if (i == 0) continue;
        const Hit &a = w.hits[i - 1], &b = w.hits[i];
        ASSERT_LE(a.entity, b.entity) << a << b;
        if (a.entity == b.entity) {
            EXPECT_LE(run_position(a.engine), run_position(b.engine)) << a << b;
        }
    }
    for (uint32_t e : k_engines) EXPECT_EQ(engines.count(e), 1u) << "no signature of engine " << e;
    // Relish and cunning have several hits: the order test sees each engine's hits together.
    EXPECT_GE(per_entity(w.hits, PINNIX_ENGINE_RELISH).size(), 1u);
    // Without the attachment there is no ultra signature, and nothing else changes.
    Watch plain;
    ASSERT_EQ(analyze(&plain, message("plain text, no executable\r\n")), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(per_entity(plain.hits, PINNIX_ENGINE_ULTRA).size(), 0u);
}

TEST_F(EnginesCross, StoppingOneEngineEndsOnlyItsHitsInTheEntity) {
    Watch all;
    ASSERT_EQ(analyze(&all), PINNIX_ANALYZE_OK_COMPLETE);
    for (uint32_t e : k_engines) {
        Watch w;
        w.engine = e;
        w.action = Action::stop_engine;
        ASSERT_EQ(analyze(&w), PINNIX_ANALYZE_OK_COMPLETE) << e;
        // The other engines' hits are all there, in the same order.
        EXPECT_EQ(without(w.hits, e), without(all.hits, e)) << e;
        // One hit of the stopped engine in each entity where it had any: the first one.
        std::map<uint64_t, size_t> before = per_entity(all.hits, e), after = per_entity(w.hits, e);
        EXPECT_EQ(after.size(), before.size()) << e;
        for (const auto &[entity, n] : after) EXPECT_EQ(n, 1u) << e << " entity " << entity;
        // Whiplash's stop also ends the switchback hits of its scan.
        if (e == PINNIX_ENGINE_WHIPLASH) {
            EXPECT_LT(count(w.hits, PINNIX_ENGINE_SWITCHBACK), count(all.hits, PINNIX_ENGINE_SWITCHBACK));
        }
    }
    // Whiplash had more to give in every entity of its switchback hits.
    std::map<uint64_t, size_t> whiplash = per_entity(all.hits, PINNIX_ENGINE_WHIPLASH);
    for (const Hit &h : all.hits)
        if (h.signature_engine == PINNIX_ENGINE_SWITCHBACK) {
            EXPECT_GT(whiplash[h.entity], 1u) << h;
        }
    // At least one engine really had more to give.
    size_t more = 0;
    for (uint32_t e : k_engines)
        for (const auto &[entity, n] : per_entity(all.hits, e)) more += n > 1;
    EXPECT_GT(more, 0u);
}

TEST_F(EnginesCross, AHaltOrARefusalAtAnyEngineEndsTheAnalysisCleanly) {
    Watch all;
    ASSERT_EQ(analyze(&all), PINNIX_ANALYZE_OK_COMPLETE);
    for (uint32_t e : k_engines) {
        for (Action a : {Action::halt, Action::refuse}) {
            Watch w;
            w.engine = e;
            w.action = a;
            uint32_t rc = analyze(&w);
            EXPECT_EQ(rc, a == Action::halt ? PINNIX_ANALYZE_OK_HALTED : PINNIX_ANALYZE_ERROR_HANDLER) << e;
            // Nothing is reported after the engine's first hit.
            ASSERT_FALSE(w.hits.empty()) << e;
            EXPECT_EQ(w.hits.back().engine, e);
            EXPECT_EQ(per_entity(w.hits, e).size(), 1u);
            std::vector<Hit> prefix(all.hits.begin(), all.hits.begin() + static_cast<long>(w.hits.size()));
            EXPECT_EQ(w.hits, prefix) << e;
        }
    }
    // The analyzer is still sound afterwards.
    Watch again;
    ASSERT_EQ(analyze(&again), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_EQ(again.hits, all.hits);
}

}  // namespace
