/*
 * Tests per-thread slots whose callback receives a thread's value when the thread ends or the slot
 * is freed. The tests start real threads through Task, let them store values, and count callbacks
 * in atomics. Shared flags and wait_until bring the threads to a known point before the slot is
 * freed. The rule checked throughout is that a value still set is called back once, by whichever
 * side comes first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>

#include "foundation/platform/vq_sys_thread.h"

namespace {

// Polls once per millisecond until the condition holds. It returns false after the time limit, so
// a hang becomes a test failure instead of blocking the run.
bool wait_until(const std::function<bool()> &done, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        vq_sys_sleep(1);
    }
    return true;
}

// Runs a function object on a thread. The thread gets a pointer to the Task itself, so the object
// must stay at its address until join; the tests therefore size their vectors before starting
// anything.
struct Task {
    std::function<void()> body;
    vq_sys_thread *thread = nullptr;
    static unsigned run(void *p) {
        static_cast<Task *>(p)->body();
        return 0;
    }
    void start(std::function<void()> f) {
        // The body is stored before the thread starts, because the thread reads it at once.
        body = std::move(f);
        thread = vq_sys_thread_start(run, this);
        ASSERT_NE(thread, nullptr);
    }
    void join() { EXPECT_TRUE(vq_sys_thread_join(thread, nullptr)); }
};

// Each value is a counter that the callback bumps.
void bump(void *value) {
    static_cast<std::atomic<int> *>(value)->fetch_add(1);
}

TEST(VqFls, CallbackRunsWhenAThreadEnds) {
    uint32_t slot = vq_fls_alloc(bump);
    ASSERT_NE(slot, VQ_FLS_OUT_OF_INDEXES);
    std::atomic<int> a{0}, b{0};
    Task t1, t2, t3;
    t1.start([&] {
        EXPECT_EQ(vq_fls_get(slot), nullptr);
        EXPECT_TRUE(vq_fls_set(slot, &a));
        EXPECT_EQ(vq_fls_get(slot), &a);
    });
    t2.start([&] {
        EXPECT_TRUE(vq_fls_set(slot, &b));
        EXPECT_TRUE(vq_fls_set(slot, nullptr));  // cleared: nothing to call back
    });
    t3.start([&] { EXPECT_EQ(vq_fls_get(slot), nullptr); });
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(a.load(), 1);
    EXPECT_EQ(b.load(), 0);
    EXPECT_EQ(vq_fls_get(slot), nullptr);  // values are per thread
    // The thread that held &a is gone and its callback has run, so freeing the slot must not count
    // it a second time.
    EXPECT_TRUE(vq_fls_free(slot));
    EXPECT_EQ(a.load(), 1);
}

TEST(VqFls, FreeCallsBackValuesOtherThreadsHold) {
    uint32_t slot = vq_fls_alloc(bump);
    ASSERT_NE(slot, VQ_FLS_OUT_OF_INDEXES);
    constexpr int kThreads = 6;
    std::vector<std::atomic<int>> counters(kThreads);
    std::atomic<int> ready{0};
    std::atomic<bool> freed{false};
    std::vector<Task> tasks(kThreads);
    for (int i = 0; i < kThreads; i++) {
        tasks[i].start([&, i] {
            EXPECT_TRUE(vq_fls_set(slot, &counters[i]));
            ready++;
            // Keeps the thread alive with its value set, so that the callback can only come from
            // vq_fls_free.
            wait_until([&] { return freed.load(); });
            errno = 0;
            EXPECT_EQ(vq_fls_get(slot), nullptr);  // the slot is gone
            EXPECT_EQ(errno, EINVAL);
        });
    }
    ASSERT_TRUE(wait_until([&] { return ready == kThreads; }));
    EXPECT_TRUE(vq_fls_free(slot));
    // Checked before the threads may go on: the callbacks have already run when vq_fls_free
    // returns.
    for (auto &c : counters) EXPECT_EQ(c.load(), 1);
    freed = true;
    for (auto &t : tasks) t.join();
    for (auto &c : counters) EXPECT_EQ(c.load(), 1);  // not again when the threads end
}

// A value left in a freed slot must not show up in a slot allocated later, even if the same index
// is handed out again.
TEST(VqFls, ReusedSlotStartsEmpty) {
    uint32_t slot = vq_fls_alloc(nullptr);
    ASSERT_NE(slot, VQ_FLS_OUT_OF_INDEXES);
    int x = 0;
    ASSERT_TRUE(vq_fls_set(slot, &x));
    ASSERT_TRUE(vq_fls_free(slot));
    uint32_t again = vq_fls_alloc(nullptr);
    ASSERT_NE(again, VQ_FLS_OUT_OF_INDEXES);
    EXPECT_EQ(vq_fls_get(again), nullptr);
    EXPECT_TRUE(vq_fls_free(again));
}

TEST(VqFls, BadSlotsAndExhaustion) {
    int x = 0;
    errno = 0;
    // Valid indexes end at VQ_FLS_MAXIMUM - 1, so the maximum itself is the first one refused.
    EXPECT_FALSE(vq_fls_set(VQ_FLS_MAXIMUM, &x));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(vq_fls_get(VQ_FLS_OUT_OF_INDEXES), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(vq_fls_free(VQ_FLS_MAXIMUM + 5));
    EXPECT_EQ(errno, EINVAL);

    std::vector<uint32_t> slots;
    for (;;) {
        uint32_t s = vq_fls_alloc(nullptr);
        if (s == VQ_FLS_OUT_OF_INDEXES) break;
        slots.push_back(s);
        // Stops the loop if allocation never reports exhaustion.
        ASSERT_LE(slots.size(), VQ_FLS_MAXIMUM);
    }
    EXPECT_EQ(errno, EAGAIN);
    // Reaching the full count requires that no slot is in use when the loop starts, so a test that
    // leaves one allocated would break this.
    EXPECT_EQ(slots.size(), VQ_FLS_MAXIMUM);
    for (uint32_t s : slots) EXPECT_TRUE(vq_fls_free(s));
    errno = 0;
    EXPECT_FALSE(vq_fls_free(slots[0]));  // already free
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(vq_fls_set(slots[0], &x));
}

// Threads end while the slot is freed: every value is called back exactly once.
TEST(VqFls, FreeRacingWithEndingThreads) {
    for (int round = 0; round < 20; round++) {
        uint32_t slot = vq_fls_alloc(bump);
        ASSERT_NE(slot, VQ_FLS_OUT_OF_INDEXES);
        constexpr int kThreads = 8;
        std::vector<std::atomic<int>> counters(kThreads);
        std::atomic<int> ready{0};
        std::vector<Task> tasks(kThreads);
        for (int i = 0; i < kThreads; i++) {
            tasks[i].start([&, i] {
                EXPECT_TRUE(vq_fls_set(slot, &counters[i]));
                // The thread ends right after this, so its own callback may run before, during or
                // after the vq_fls_free below.
                ready++;
            });
        }
        wait_until([&] { return ready == kThreads; });
        EXPECT_TRUE(vq_fls_free(slot));
        for (auto &t : tasks) t.join();
        for (auto &c : counters) EXPECT_EQ(c.load(), 1) << "round " << round;
    }
}

// The callback receives only the slot's value, so these flags have to be global to reach it.
std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_may_return{false};

// Reports that it has started and then holds the ending thread inside the callback until the test
// lets it go.
void slow_callback(void *) {
    g_in_callback = true;
    wait_until([] { return g_may_return.load(); });
}

TEST(VqFls, FreeWaitsForCallbacksOfEndingThreads) {
    uint32_t slot = vq_fls_alloc(slow_callback);
    ASSERT_NE(slot, VQ_FLS_OUT_OF_INDEXES);
    int x = 0;
    Task ending, freeing;
    ending.start([&] { EXPECT_TRUE(vq_fls_set(slot, &x)); });
    ASSERT_TRUE(wait_until([] { return g_in_callback.load(); }));
    std::atomic<bool> free_done{false};
    // Freeing runs on a thread of its own because it is expected to block until the callback has
    // returned.
    freeing.start([&] {
        EXPECT_TRUE(vq_fls_free(slot));
        free_done = true;
    });
    // Here the timeout is the expected result: for 100 ms the free must not finish, as the
    // callback is still running.
    EXPECT_FALSE(wait_until([&] { return free_done.load(); }, 100));
    g_may_return = true;
    EXPECT_TRUE(wait_until([&] { return free_done.load(); }));
    ending.join();
    freeing.join();
}

}  // namespace
