/*
 * Runs eight threads that encode and decode one key-value list and one envelope at the same time,
 * then checks that no two encoded texts are equal. The list, the envelope and the installed keys
 * are shared by the threads, while results go into per-thread slots that are read after the join.
 * Keys have to be installed before the first encode. A failed encode or decode is counted inside
 * the thread and asserted later in the main one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analysis/pinnix_envelope_data.h"
#include "analysis/pinnix_keys.h"
#include "analysis/pinnix_kv_data.h"

namespace {

pinnix_keys test_keys() {
    pinnix_keys k;
    for (size_t i = 0; i < PINNIX_KEY_SIZE; ++i) {
        k.kv_data[i] = static_cast<uint8_t>(i);
        k.envelope[i] = static_cast<uint8_t>(255 - i);
    }
    return k;
}

// Many threads encode the same data at once: every string differs (the shared filler generator
// never hands out the same sequence twice) and every one decodes.
TEST(CodecThreads, EncodingsFromManyThreadsDifferAndDecode) {
    pinnix_keys keys = test_keys();
    pinnix_keys_install(&keys);
    pinnix_kv_data *list = nullptr;
    ASSERT_EQ(pinnix_kv_data_new(&list), 0);
    ASSERT_EQ(pinnix_kv_data_set(list, "a", nullptr, 5), 0);

    pinnix_sockaddr_v4 sa{2, 0, {192, 0, 2, 1}, {}};
    char rcpt[] = "r@example.com";
    char *rcpts[] = {rcpt, nullptr};
    char helo[] = "helo";
    pinnix_envelope_data env{&sa, 2, helo, helo, helo, 1, rcpts};

    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // Both vectors get their full size before a thread starts, and thread t touches just element
    // t, so no lock is needed. Growing them inside the threads would move elements that others are
    // using.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (i % 50 == 0) pinnix_keys_install(&keys);  // reinstalling the same keys is harmless
                char *text = pinnix_kv_data_encode(list);
                if (!text) {
                    ++failures[t];
                    continue;
                }
                pinnix_kv_data *back = pinnix_kv_data_decode(text, strlen(text));
                if (!back || back->count != 1 || back->items[0].length != 5) ++failures[t];
                pinnix_kv_data_free(back);
                made[t].push_back(text);
                free(text);

                char *e = nullptr;
                if (pinnix_envelope_encode(&env, &e, false, 0) != 0) {
                    ++failures[t];
                    continue;
                }
                pinnix_envelope_data *d = nullptr;
                if (pinnix_envelope_decode(e, &d, false) != 0) ++failures[t];
                pinnix_envelope_data_free(&d);
                made[t].push_back(e);
                free(e);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    std::set<std::string> all;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0);
        all.insert(made[t].begin(), made[t].end());
    }
    // 8 threads times 200 rounds times 2 texts gives 3200. One repeated text would leave the set
    // at 3199.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kRounds * 2));
    pinnix_kv_data_free(list);
}

}  // namespace
