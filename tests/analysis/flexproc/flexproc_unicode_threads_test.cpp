/*
 * Evaluates transliteration steps of one parsed state from many threads at once and checks that
 * outputs match those of a single thread. A parsed step holds one prototype, and each thread works
 * with its own clone, found through a per-thread cache. The main thread first records the expected
 * outputs, which also makes its clone; the workers then run, and after they are joined the
 * pointers and the clone count are compared. A second test frees and rebuilds the state to show
 * that cached clones are not carried over to a new one.
 */
#include <gtest/gtest.h>
#include <unicode/translit.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/flexproc/flexproc_unicode.h"
#include "analysis/pinnix_filetype.h"
#include "tests/analysis/flexproc/flexproc_message_fixture.h"
#include "tests/test_support.h"

namespace {

const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

constexpr int kThreads = 8;
// Rounds for each thread, so 8 threads make 80000 evaluations in all.
constexpr int kRounds = 10000;

// The second sequence takes its input from the first, so evaluating n alone also runs the
// transliteration.
const char kList[] =
    "11 seq t UTF8Transliterate,Any-Latin,Latin-ASCII\n"
    "11 seq n apply t ToLower\n";

// One evaluation of the list over an artifact holding text; "" when anything fails.
std::string transliterate(const flexproc_state *state, const std::string &text) {
    pinnix_entity entity{};
    entity.kind = PINNIX_ENTITY_ARTIFACT;
    // The entity borrows the bytes of text, so text must outlive the run; both last until this
    // function returns.
    entity.content = vq_string{text.data(), text.size()};
    entity.data.artifact.name = vq_string{"preamble", 8};
    mime_parse_params params = tarvik_test::builtin_params();
    flexproc_entity_run *run = nullptr;
    if (flexproc_entity_run_create(state, &entity, nullptr, nullptr, 0, &params, &run) != 0) return "";
    std::string out;
    pinnix_object *const *objects = nullptr;
    uint64_t count = 0;
    // Index 1 is the sequence n of both lists in these tests. The content is copied out because
    // the object belongs to the run, which is freed right after.
    if (flexproc_sequence_evaluate(run, state->sequences[1], &objects, &count) && count == 1)
        out.assign(objects[0]->content.data, objects[0]->content.len);
    flexproc_entity_run_free(run);
    return out;
}

TEST(UnicodeThreads, TransliterationOnOneSharedState) {
    flexproc_state *state = nullptr;
    ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
    const char *message = nullptr;
    ASSERT_EQ(flexproc_state_parse(state, kList, sizeof(kList) - 1, &message, nullptr, nullptr), FLEXPROC_OK)
        << (message ? message : "");
    // Index 0 is t, whose only step is UTF8Transliterate; the cast depends on that.
    auto *args = static_cast<const flexproc_translit_args *>(state->sequences[0]->steps[0].args);

    const std::vector<std::string> texts = {
        "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 \xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1",
        "\xE5\x8C\x97\xE4\xBA\xAC caf\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6\xE0\xA5\x80",
    };
    // Outputs of a single thread first.
    std::vector<std::string> expected;
    for (const std::string &text : texts) {
        expected.push_back(transliterate(state, text));
        ASSERT_FALSE(expected.back().empty());
    }
    // Three evaluations on this thread share one clone. It is the extra one in the final count.
    ASSERT_EQ(flexproc_transliterator_clone_count(args), 1u);

    std::atomic<int> mismatches{0};
    std::vector<const icu::Transliterator *> used(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The threads share state, texts and expected for reading only. Each writes just its own
        // slot of used, and mismatches is atomic, so no lock is needed; join makes the slots
        // visible to the main thread.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Adding t starts the threads on different texts, so unlike inputs go through the
                // same step at the same time: in round 0, thread 1 takes text 1 and thread 2 takes
                // text 2.
                size_t k = static_cast<size_t>(i + t) % texts.size();
                if (transliterate(state, texts[k]) != expected[k]) mismatches.fetch_add(1);
            }
            // Asked for on the worker itself, since the answer depends on the calling thread.
            // Afterwards the pointer is only compared, not used.
            used[static_cast<size_t>(t)] = flexproc_transliterator_for_thread(args);
        });
    }
    for (std::thread &thread : threads) thread.join();

    EXPECT_EQ(mismatches.load(), 0);
    // Each thread worked with a clone of its own, never with the parsed one or the main thread's.
    std::set<const icu::Transliterator *> distinct(used.begin(), used.end());
    // A set of 8 entries from 8 slots proves that no two threads shared a clone.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_EQ(distinct.count(args->prototype), 0u);
    EXPECT_EQ(distinct.count(flexproc_transliterator_for_thread(args)), 0u);
    // 8 workers plus the main thread give 9, so 80000 evaluations made no further clones.
    EXPECT_EQ(flexproc_transliterator_clone_count(args), static_cast<size_t>(kThreads) + 1);
    EXPECT_EQ(flexproc_state_free(state), 0);
}

TEST(UnicodeThreads, ClonesOfAFreedStateAreNotReused) {
    // A thread's cache keeps the clone of a freed step; a new state must get a clone of its own.
    for (int round = 0; round < 3; ++round) {
        flexproc_state *state = nullptr;
        ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
        // The rounds alternate between Latin, Upper and Latin. A stale clone picked up in round 1
        // would leave "abc" as it is instead of giving "ABC", and one in round 2 would leave the
        // Cyrillic text untransliterated.
        const char *list = round % 2 ? "11 seq t UTF8Transliterate,Any-Upper\n11 seq n apply t DeCR\n"
                                     : "11 seq t UTF8Transliterate,Any-Latin\n11 seq n apply t DeCR\n";
        ASSERT_EQ(flexproc_state_parse(state, list, strlen(list), nullptr, nullptr, nullptr), FLEXPROC_OK);
        std::string out = transliterate(state, round % 2 ? "abc" : "\xD0\xB0\xD0\xB1\xD0\xB2");
        EXPECT_EQ(out, round % 2 ? "ABC" : "abv") << round;
        flexproc_state_free(state);
    }
}

}  // namespace
