/*
 * Checks that compiled regexes can be matched from eight threads at once while other regexes are
 * compiled and freed. The threads share two regexes read-only and report through two atomic
 * counters, which the main thread reads after joining them. The shared regexes are freed after the
 * join, when no thread can still be using them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/vq_regex.h"

namespace {

bool count_match(const vq_string *, const vq_regex_captures *caps, const vq_string *, size_t, void *user) {
    // Counts a match only if its captures are intact: both groups set and the second exactly the
    // three letters "abc". The counter is shared by all threads, hence the atomic.
    if (caps->count == 2 && caps->slices[1].len == 3) static_cast<std::atomic<int> *>(user)->fetch_add(1);
    return true;
}

// One compiled regex shared by many threads, each with its own JIT stack; the catastrophic
// subject drives every thread's JIT stack to its limit.
TEST(VqRegexThreads, SharedRegexMatchesConcurrently) {
    vq_regex_error err{};
    vq_regex *words = vq_regex_compile("(\\w+)@(\\w{3})", nullptr, &err);
    vq_regex *bad = vq_regex_compile("(a|b)*c", nullptr, &err);
    ASSERT_NE(words, nullptr);
    ASSERT_NE(bad, nullptr);

    std::string text;
    for (int i = 0; i < 200; i++) text += "user" + std::to_string(i) + "@abc, ";
    const std::string hostile(50 * 1024, 'a');
    std::atomic<int> found{0}, wrong{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; round++) {
                vq_string s{text.data(), text.size()};
                size_t count = 0;
                if (!vq_regex_foreach_match(words, &s, 0, 0, count_match, nullptr, &found, &count, nullptr,
                                            nullptr) ||
                    count != 200)
                    wrong++;
                vq_string h{hostile.data(), hostile.size()};
                if (vq_regex_match(bad, &h, 0, 0, nullptr, nullptr, nullptr)) wrong++;
                // A regex of the thread's own, made and freed while the others match.
                std::string pattern = "^x" + std::to_string(t) + "$";
                vq_regex *own = vq_regex_compile(pattern.c_str(), nullptr, nullptr);
                std::string subject = "x" + std::to_string(t);
                vq_string o{subject.data(), subject.size()};
                if (own == nullptr || !vq_regex_match(own, &o, 0, 0, nullptr, nullptr, nullptr)) wrong++;
                vq_regex_free(own);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Eight threads with 20 rounds of 200 matches make 32000; a lost or doubled callback would
    // change the sum.
    EXPECT_EQ(found.load(), 8 * 20 * 200);
    vq_regex_free(words);
    vq_regex_free(bad);
}

}  // namespace
