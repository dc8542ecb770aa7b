// The chipotle engine's run hooks through the real driver: sequences handed to the script in one
// pointer array per entity, the end call, a script that answers false, and the reply of the
// signature hook when the run halts or a handler refuses a signature.
#include "analysis/pinnix_chipotle_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_runtime.h"
#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_run.h"

namespace {

// The length comes from strlen, so the terminating zero is not counted and text must not be null.
vq_string vs(const char *text) {
    return vq_string{text, strlen(text)};
}

// One record per entity call. names and counts are parallel, with one slot per sequence, and the
// names are copied into std::string so a test can read them after the analysis has returned.
struct Call {
    std::vector<std::string> names;
    std::vector<uint64_t> counts;
    // Starts true and is only ever cleared, so a call with no sequences counts as contiguous.
    bool contiguous = true;
    bool entity = false;
};

// Shared by the hooks and the tests, because a hook receives only a context pointer. SetUp resets
// it, so a test changes answer after that and before it analyzes.
struct Script {
    std::vector<Call> entity_calls;
    int end_calls = 0;
    bool answer = true;
} g_script;

// A stand-in chipotle runtime whose worker gives each run a context.
int g_worker = 0, g_context = 0;
// Only the address of g_worker matters: begin compares it to prove that the worker made here is
// the one handed to the run.
bool worker_new(void *, void **worker) {
    *worker = &g_worker;
    return true;
}
// The worker is a global, so there is nothing to release.
void worker_free(void *) {}
constexpr pinnix_worker_hooks k_worker_hooks = {.worker_new = worker_new, .worker_free = worker_free};
constexpr pinnix_runtime_hooks k_runtime = {.worker_hooks = &k_worker_hooks};
void *begin(void *worker, pinnix_run *, bool) {
    return worker == &g_worker ? &g_context : nullptr;
}
void end(void *) {}

// Records what the driver passed instead of running a script. Checks are stored as flags and
// asserted later by the tests.
bool call_entity(void *context, const pinnix_entity *entity, const pinnix_object_sequence_array *objects) {
    Call c;
    c.entity = entity != nullptr && context == &g_context;
    for (uint64_t i = 0; i < objects->count; ++i) {
        const pinnix_object_sequence &s = objects->items[i];
        c.names.emplace_back(s.name.data, s.name.len);
        c.counts.push_back(s.count);
        // Each sequence must start where the one before it ended: with counts 1 and 1, the second
        // pointer has to equal the first plus one. The first sequence has no predecessor, hence
        // the test on i.
        if (i && s.objects != objects->items[i - 1].objects + objects->items[i - 1].count)
            c.contiguous = false;
        for (uint64_t k = 0; k < s.count; ++k)
            if (!s.objects[k]) c.contiguous = false;
    }
    // Stored before answering, so a call that answers false still leaves its record.
    g_script.entity_calls.push_back(c);
    return g_script.answer;
}

// Answers true whatever g_script.answer says; that field steers entity calls only.
bool call_end(void *context) {
    if (context == &g_context) ++g_script.end_calls;
    return true;
}

class ChipotleHooks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        flexproc_runtime_install();
        ASSERT_TRUE(pinnix_runtime_install(PINNIX_RUNTIME_CHIPOTLE, &k_runtime));
    }
    static void TearDownTestSuite() { pinnix_runtime_install(PINNIX_RUNTIME_CHIPOTLE, nullptr); }

    // The rules go into the instance before the analyzer is made from it. Both pointers live in
    // the fixture, so TearDown releases them even when an assertion ends the test early.
    void load(const char *fsl) {
        instance = pinnix_instance_new();
        ASSERT_NE(instance, nullptr);
        vq_string text = vs(fsl);
        ASSERT_EQ(
            pinnix_instance_load_list(instance, pinnix_list_type_find("fsl"), false, &text, nullptr, nullptr),
            PINNIX_LOAD_OK);
        analyzer = pinnix_analyzer_new(instance);
        ASSERT_NE(analyzer, nullptr);
    }
    // Installs the full set of hooks before the test body runs, so a test that needs other
    // behaviour installs its own table over this one.
    void SetUp() override {
        g_script = Script{};
        pinnix_run_engine_hooks hooks{};
        hooks.chipotle_begin = begin;
        hooks.chipotle_end = end;
        hooks.chipotle_call_entity = call_entity;
        hooks.chipotle_call_end = call_end;
        pinnix_run_engines_install(&hooks);
        ASSERT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &pinnix_chipotle_run_hooks));
    }
    // The analyzer goes before the instance it was made from. Clearing both tables afterwards
    // keeps hooks replaced by one test from reaching the next.
    void TearDown() override {
        pinnix_analyzer_free(analyzer);
        pinnix_instance_free(instance);
        pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, nullptr);
        pinnix_run_engines_install(nullptr);
    }
    uint32_t analyze(const char *message) {
        vq_string text = vs(message);
        return pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    pinnix_instance *instance = nullptr;
    pinnix_analyzer *analyzer = nullptr;
};

constexpr char k_message[] = "Subject: x\r\n\r\nhello";
// The sequence that matches nothing sits between a and b, so leaving it out must not open a gap in
// the pointer array.
constexpr char k_sequences[] =
    "11 seq a DeCR\n11 seq none MatchContent,^zzz$\n11 seq b DeCR\n"
    "11 assign a 22\n11 assign none 22\n11 assign b 22\n";

TEST_F(ChipotleHooks, EverySequenceWithObjectsInOneArray) {
    load(k_sequences);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    // The header entity and the body: the empty sequence is left out, the others keep their order.
    ASSERT_EQ(g_script.entity_calls.size(), 2u);
    for (const Call &c : g_script.entity_calls) {
        EXPECT_EQ(c.names, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(c.counts, (std::vector<uint64_t>{1, 1}));
        EXPECT_TRUE(c.contiguous);
        EXPECT_TRUE(c.entity);
    }
    // The end call comes once per run, not once per entity.
    EXPECT_EQ(g_script.end_calls, 1);
}

TEST_F(ChipotleHooks, AnEntityWithoutObjectsStillCallsTheScript) {
    load("11 seq none MatchContent,^zzz$\n11 assign none 22\n");
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    // Both entities still reach the script, although neither has a sequence to hand over.
    ASSERT_EQ(g_script.entity_calls.size(), 2u);
    EXPECT_TRUE(g_script.entity_calls[0].names.empty());
    EXPECT_EQ(g_script.end_calls, 1);
}

TEST_F(ChipotleHooks, AScriptAnsweringFalseEndsTheAnalysis) {
    load(k_sequences);
    g_script.answer = false;
    // The script set no disposition: the driver reports the failed step.
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_ERROR_INTERNAL);
    // The first false answer ends the run: the second entity is never offered and the end call is
    // skipped.
    EXPECT_EQ(g_script.entity_calls.size(), 1u);
    EXPECT_EQ(g_script.end_calls, 0);
}

TEST_F(ChipotleHooks, NoScriptToRunDoesNothing) {
    load(k_sequences);
    // No context: the engine table cannot begin one.
    pinnix_run_engine_hooks hooks{};
    // The call hooks are present here, so only the missing context can keep them from running.
    hooks.chipotle_call_entity = call_entity;
    hooks.chipotle_call_end = call_end;
    pinnix_run_engines_install(&hooks);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    // A context but no script calls.
    hooks = {};
    hooks.chipotle_begin = begin;
    hooks.chipotle_end = end;
    pinnix_run_engines_install(&hooks);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    // Nothing resets g_script between the two analyses, so these checks cover both.
    EXPECT_TRUE(g_script.entity_calls.empty());
    EXPECT_EQ(g_script.end_calls, 0);
}

// The signature hook tells the script to stop only once the run is halted.
chipotle_reply g_replies[2];

// Takes the place of the real entity hook. The first signature is sent before the halt and the
// second after it, so the two replies show both answers within one call.
bool signing_entity(pinnix_run *run, flexproc_entity_run *) {
    for (chipotle_reply &reply : g_replies) {
        pinnix_signature signature;
        pinnix_signature_init_texts(&signature, PINNIX_ENGINE_CHIPOTLE, "SIG", "source", "rule");
        if (!pinnix_run_chipotle_signature(run, &signature, &reply)) return false;
        pinnix_run_halt(run);
    }
    return true;
}

TEST_F(ChipotleHooks, TheReplyStopsTheScriptAfterAHalt) {
    load(k_sequences);
    constexpr pinnix_run_hooks signing = {.entity = signing_entity};
    ASSERT_TRUE(pinnix_run_record_install(PINNIX_ENGINE_CHIPOTLE, &signing));
    // Both stop fields start at 0, so the 1 expected in the second reply must have been written
    // during the run.
    g_replies[0] = g_replies[1] = chipotle_reply{nullptr, 0};
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_HALTED);
    EXPECT_EQ(g_replies[0].stop, 0);
    EXPECT_EQ(g_replies[1].stop, 1);
    // There is no expectation to check: the call only has to accept a null reply and return.
    chipotle_reply_stop(nullptr);
}

// A script signing once per call (a stopped script answers true) through the run its context
// was begun for.
pinnix_run *g_run = nullptr;
std::vector<chipotle_reply> g_signed;
void *begin_keeping_run(void *worker, pinnix_run *run, bool messages) {
    g_run = run;
    return begin(worker, run, messages);
}
// The reply is stored first and filled in place. A later push_back may move the elements, so the
// address is used for this one call only. The result is ignored because the test reads the stop
// field.
void sign(void *context) {
    pinnix_signature signature;
    pinnix_signature_init_texts(&signature, PINNIX_ENGINE_CHIPOTLE, "SIG", "source", "rule");
    g_signed.push_back(chipotle_reply{context, 0});
    pinnix_run_chipotle_signature(g_run, &signature, &g_signed.back());
}
// Answers true even after a refusal, so the error the test expects must come from the refused
// signature and not from the script's answer.
bool signing_call_entity(void *context, const pinnix_entity *entity, const pinnix_object_sequence_array *objects) {
    call_entity(context, entity, objects);
    sign(context);
    return true;
}
bool signing_call_end(void *context) {
    call_end(context);
    sign(context);
    return true;
}
// user points to the number of signatures still to accept. The old value is tested before the
// decrement: starting at 2 gives true, true, false, and starting at 0 refuses the first.
bool refuse_report(pinnix_signature_report *, const pinnix_engine *, const void *, const void *, bool,
                   const uint64_t *, void *user, pinnix_run *) {
    int *left = static_cast<int *>(user);
    return (*left)-- > 0;
}

TEST_F(ChipotleHooks, ARefusedSignatureStopsTheScriptAndEndsTheAnalysis) {
    load(k_sequences);
    pinnix_run_engine_hooks hooks{};
    hooks.chipotle_begin = begin_keeping_run;
    hooks.chipotle_end = end;
    hooks.chipotle_call_entity = signing_call_entity;
    hooks.chipotle_call_end = signing_call_end;
    pinnix_run_engines_install(&hooks);
    constexpr pinnix_handler_table handlers = {.report = refuse_report};
    vq_string text = vs(k_message);
    // Refused in an entity call (the first), then in the end call (after the two entities).
    for (int accepted : {0, 2}) {
        // Both records are cleared so each round counts from zero.
        g_script = Script{};
        g_signed.clear();
        int left = accepted;
        EXPECT_EQ(pinnix_analyze(analyzer, &text, nullptr, nullptr, nullptr, &handlers, &left, nullptr),
                  PINNIX_ANALYZE_ERROR_HANDLER)
            << accepted;
        // The refused signature is recorded too: accepting 2 gives three entries, two from the
        // entities and one from the end call.
        ASSERT_EQ(g_signed.size(), static_cast<size_t>(accepted) + 1) << accepted;
        // Only the last reply, the refused one, asks the script to stop.
        for (size_t i = 0; i < g_signed.size(); ++i) EXPECT_EQ(g_signed[i].stop, i == g_signed.size() - 1 ? 1 : 0);
        // With 0 accepted, the first entity's refusal prevents the second entity call and the end
        // call; with 2 accepted, all of them take place.
        EXPECT_EQ(g_script.entity_calls.size(), accepted ? 2u : 1u);
        EXPECT_EQ(g_script.end_calls, accepted ? 1 : 0);
    }
}

}  // namespace
