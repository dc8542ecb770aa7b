/*
 * Evaluates one parsed flexproc_state from eight threads at once and compares each result with one
 * worked out beforehand on the main thread. The threads share the state, the content and the
 * expected strings for reading, while evaluate() creates and frees a run of its own per call. The
 * state is freed after the last join.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "tests/analysis/flexproc/flexproc_message_fixture.h"
#include "tests/test_support.h"

namespace {

// Engine 19 is assigned a merge of four sequences and then lower itself, so it yields five
// objects. Since letters comes first in the merge, expected[0] is the lower-cased text with
// nothing but its letters left.
const char kList[] =
    "11 seq clean DeCR DeNull\n"
    "11 seq lower apply clean ToLower\n"
    "11 seq letters apply lower KeepCharClass,alpha\n"
    "11 seq digits apply clean CollapseCharClass,digit,#\n"
    "11 seq short apply clean Truncate,8,-8\n"
    "11 seq all merge letters,digits,short,clean\n"
    "11 assign all 19\n"
    "11 assign lower 19\n";

// Everything one entity yields for engine 19, in order.
std::vector<std::string> evaluate(const flexproc_state *state, const std::string &content) {
    mime_parse_params params = tarvik_test::operator_test_params();
    pinnix_entity entity{};
    entity.kind = PINNIX_ENTITY_ARTIFACT;
    // The entity points into the caller's string, which must outlive the run. Passing the length
    // keeps an embedded NUL as content.
    entity.content = {content.data(), content.size()};
    flexproc_entity_run *run = nullptr;
    std::vector<std::string> out;
    if (flexproc_entity_run_create(state, &entity, nullptr, nullptr, 0, &params, &run) != 0) return {"<run>"};
    flexproc_object_list list = {};
    if (flexproc_engine_objects(run, 19, &list) == FLEXPROC_OK) {
        for (uint64_t i = 0; i < list.count; ++i) out.push_back(fx_str(list.items[i]->content));
    } else {
        out.push_back("<failed>");
    }
    flexproc_engine_objects_free(&list, nullptr);
    flexproc_entity_run_free(run);
    return out;
}

// One parsed state, read by eight threads at once, each with its own runs.
TEST(EvalThreads, SharedStateGivesEveryThreadTheSameObjects) {
    flexproc_state *state = nullptr;
    ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
    ASSERT_EQ(flexproc_state_parse(state, kList, sizeof(kList) - 1, nullptr, nullptr, nullptr), FLEXPROC_OK);
    const char raw[] = "Call 555 1234\r\nNOW, Dear\0Friend!";
    const std::string content(raw, sizeof(raw) - 1);
    const std::vector<std::string> expected = evaluate(state, content);
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(expected[0], "callnowdearfriend");
    // Each thread writes its own element, so the counters need no lock.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i)
                if (evaluate(state, content) != expected) ++mismatches[t];
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << t;
    flexproc_state_free(state);
}

}  // namespace
