// The per-message path takes no shared lock: eight threads score while configuration commits,
// hot-set swaps and rule-state updates publish new generations (run under ThreadSanitizer);
// threads that cached their configuration slot, rule state and thread state keep scoring across
// a shutdown and a second bootstrap (run under AddressSanitizer); and a thread's repeated
// messages reuse its own state without the pool's free stack.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "analysis/pinnix_instance.h"
#include "config/cfe_startup.h"
#include "scoring/engine_state.h"
#include "scoring/hotset/hotset_db.h"
#include "scoring/thread_state.h"
#include "tests/scoring/api_host.h"

namespace {

const std::string kMessage =
    "From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: Status\r\n\r\n"
    "The figures are in line with the plan.\r\n";

// One message through the scoring export; true when it answered with a score and a header.
bool score_one() {
    api_host::Message m = api_host::make(kMessage);
    int score = -1;
    char *header = nullptr;
    VQ_Tarv_Result *result = nullptr;
    int rc = VQ_Tarv_ScoreMessage42(&m, nullptr, nullptr, nullptr, m.data.data(),
                                    static_cast<uint32_t>(m.data.size()), 50, &score, &header, &result);
    bool ok = rc == 0 && score >= 0 && header != nullptr;
    VQ_Tarv_Free(header);
    VQ_Tarv_Free_Result(result);
    return ok;
}

bool commit_port(int port) {
    std::string text = std::to_string(port);
    cfg_item_t *item = cfg_item_new("micro-update port", text.c_str());
    if (!item) return false;
    cfg_item_t *items[] = {item};
    int rc = cfe_apply_user(items, 1);
    cfg_item_free(item);
    return rc == CFE_OK;
}

bool install_tables(hotset_store *store, void *user) {
    return hotset_store_set_engine_tables(store, static_cast<hotset_engine_tables_t *>(user));
}

TEST(PerMessageThreads, ScoringBesideCommitsSwapsAndRuleUpdates) {
    api_host::boot();
    constexpr int kScorers = 8, kRounds = 30;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0}, failed{0}, scored{0};
    std::vector<std::thread> scorers;
    for (int t = 0; t < kScorers; ++t)
        scorers.emplace_back([&] {
            ready.fetch_add(1);
            for (int i = 0; !stop.load() || i < 20; ++i) {
                if (!score_one()) failed.fetch_add(1);
                scored.fetch_add(1);
            }
        });
    while (ready.load() < kScorers) std::this_thread::yield();
    std::thread committer([&] {
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(commit_port(3000 + i));
    });
    std::thread swapper([&] {
        for (int i = 0; i < kRounds; ++i) {
            hotset_engine_tables_t *tables = hotset_engine_tables_new();
            ASSERT_NE(tables, nullptr);
            EXPECT_TRUE(hotset_swap(hotset_db_global(), nullptr, install_tables, tables));
        }
    });
    std::thread updater([&] {
        pinnix_instance *instance = engine_instance.load();
        ASSERT_NE(instance, nullptr);
        const pinnix_setting *setting = pinnix_setting_find("engine_mask");
        uint32_t mask = 0;
        ASSERT_TRUE(pinnix_instance_get_setting(instance, setting, &mask));
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(pinnix_instance_set_setting(instance, setting, &mask));
    });
    committer.join();
    swapper.join();
    updater.join();
    stop = true;
    for (std::thread &t : scorers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(scored.load(), kScorers * 20);
    EXPECT_LE(thread_state_pool_size(thread_state_pool_global()), static_cast<size_t>(kScorers));
    api_host::shut_down();
}

TEST(PerMessageThreads, CachedStatesAcrossAShutdownAndASecondBootstrap) {
    api_host::boot();
    constexpr int kWorkers = 4;
    std::atomic<int> phase{0}, done{0}, failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 3; ++i)
                if (!score_one()) failed.fetch_add(1);
            done.fetch_add(1);
            while (phase.load() != 1) std::this_thread::yield();
            // The cached state belongs to the pool the shutdown freed: dropped unused.
            for (int i = 0; i < 3; ++i)
                if (!score_one()) failed.fetch_add(1);
        });
    while (done.load() < kWorkers) std::this_thread::yield();
    api_host::shut_down();
    api_host::boot();
    phase = 1;
    for (std::thread &t : workers) t.join();
    EXPECT_EQ(failed.load(), 0);
    // Every ended worker gave its state back to the new pool.
    ThreadStatePool *pool = thread_state_pool_global();
    ASSERT_NE(pool, nullptr);
    size_t made = thread_state_pool_size(pool);
    EXPECT_GE(made, 1u);
    EXPECT_LE(made, static_cast<size_t>(kWorkers));
    EXPECT_EQ(pool->free_stack.count, made);
    api_host::shut_down();
}

TEST(PerMessageThreads, AThreadReusesItsOwnStateWithoutTheFreeStack) {
    api_host::boot();
    std::thread([] {
        ThreadStatePool *pool = thread_state_pool_global();
        ASSERT_NE(pool, nullptr);
        thread_state_ref first = thread_state_pool_acquire(pool);
        ASSERT_NE(first.state, nullptr);
        size_t free_before = pool->free_stack.count;
        thread_state_pool_release(first.pool, first.state);
        EXPECT_EQ(pool->free_stack.count, free_before);  // kept by the thread
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(score_one());
        thread_state_ref again = thread_state_pool_acquire(pool);
        EXPECT_EQ(again.state, first.state);
        // With two states in use at once, one comes from the pool and one of them goes back.
        thread_state_ref other = thread_state_pool_acquire(pool);
        ASSERT_NE(other.state, nullptr);
        EXPECT_NE(other.state, first.state);
        thread_state_pool_release(other.pool, other.state);
        thread_state_pool_release(again.pool, again.state);
        EXPECT_EQ(pool->free_stack.count, free_before + 1);
    }).join();
    api_host::shut_down();
}

}  // namespace
