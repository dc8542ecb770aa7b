#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_index.h"

namespace {

// Each thread keeps its own freed record, without a lock: records made on one thread and freed
// on another go to the freeing thread, and a thread's kept record goes when the thread ends
// (the leak checker sees every one freed).
TEST(AnalysisThreads, EachThreadKeepsItsOwnRecord) {
    constexpr int k_threads = 8;
    std::vector<pinnix_analysis *> handed(k_threads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([t, &handed] {
            pinnix_analysis *previous = nullptr;
            for (int i = 0; i < 200; ++i) {
                pinnix_analysis *a = pinnix_analysis_new();
                ASSERT_NE(a, nullptr);
                if (previous) {
                    EXPECT_EQ(a, previous);  // this thread's kept record
                }
                EXPECT_EQ(a->output_data->count, 0u);
                EXPECT_EQ(a->index->total(true), 0u);
                pinnix_kv_data_set(a->output_data, "n", "v", 1);
                pinnix_signature_disposition d{1, 2, 3, 1};
                for (int k = 0; k < 40; ++k) pinnix_analysis_keep_disposition(a, &d);
                pinnix_analysis_free(a);
                previous = a;
            }
            handed[t] = pinnix_analysis_new();
            pinnix_analysis_free(pinnix_analysis_new());  // kept by the thread until it ends
        });
    }
    for (std::thread &th : threads) th.join();
    // Freed here: the first goes to this thread's slot, the rest are freed.
    for (pinnix_analysis *a : handed) {
        ASSERT_NE(a, nullptr);
        pinnix_analysis_free(a);
    }
    pinnix_analysis *mine = pinnix_analysis_new();
    EXPECT_EQ(mine, handed[0]);
    pinnix_analysis_free(mine);
}

}  // namespace
