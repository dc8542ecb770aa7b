#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/vq_html.h"

namespace {

// Threads take and drop references while others look names up under their own reference:
// a lookup made while holding one always finds the table's rows.
TEST(VqHtmlTrieThreads, AcquireLookupReleaseFromManyThreads) {
    std::atomic<int> misses{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 300; ++round) {
                if (vq_html_tag_trie_acquire() != 0) {
                    ++failures;
                    continue;
                }
                for (size_t i = 0; i < vq_html_tag_count; i += 7) {
                    const vq_html_tag &row = vq_html_tags[i];
                    if (vq_html_tag_lookup(row.name, row.name_len) != &row) ++misses;
                }
                vq_html_tag_trie_release();
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(vq_html_tag_lookup("div", 3), nullptr) << "every reference was dropped";
}

}  // namespace
