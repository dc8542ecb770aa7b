/*
 * Tests locks, a reference count, a semaphore, threads and one-time initialisation with real
 * threads. Task runs a lambda on a thread, atomics report how far each thread has got, and the
 * main thread polls them with a time limit. The blocking tests bring the threads into a known
 * state step by step, then check both that a blocked thread stays blocked and that it proceeds
 * once released. The load tests change plain variables under a lock, so a failure of exclusion
 * shows up as a wrong total or a raised flag.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "foundation/vq_mutex.h"
#include "foundation/vq_refcount.h"
#include "foundation/vq_rwmutex.h"
#include "foundation/vq_sem.h"
#include "foundation/vq_thread.h"

namespace {

// Bounded waits: a lock that never comes fails the test instead of hanging it.
bool wait_until(const std::function<bool()> &done, int ms = 10000) {
    // The steady clock is unaffected by changes to the system time. The condition is polled at
    // least once, even when ms is 0.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        vq_sys_sleep(1);
    }
    return true;
}

// Stays false for the whole period.
bool stays_false(const std::function<bool()> &cond, int ms = 100) {
    // A passing check costs the full period. It can miss a thread that is merely slow to run, but
    // slowness alone cannot make it fail.
    return !wait_until(cond, ms);
}

// Runs a std::function on a vq_thread.
struct Task {
    // The thread receives only a pointer to this object, so a Task must neither move nor be
    // destroyed before join. The vectors of tasks are therefore sized up front and not grown
    // afterwards.
    std::function<void()> body;
    vq_thread thread = nullptr;
    static unsigned run(void *p) {
        static_cast<Task *>(p)->body();
        return 0;
    }
    void start(std::function<void()> f) {
        body = std::move(f);
        // A failed ASSERT leaves only this function, so the calling test carries on.
        ASSERT_EQ(vq_thread_create(&thread, run, this), 0);
    }
    void join() { EXPECT_EQ(vq_thread_join(&thread), 1); }
};

// A reader that keeps the lock until may_leave is set, so the test decides when each reader goes.
struct RwReader {
    std::atomic<bool> held{false};
    std::atomic<bool> may_leave{false};
    Task task;
    void start(vq_rwmutex *rw) {
        task.start([this, rw] {
            vq_rwmutex_rdlock(rw);
            held = true;
            wait_until([this] { return may_leave.load(); });
            // Cleared before the unlock, so that held is never true once the lock has been given
            // up.
            held = false;
            vq_rwmutex_unlock(rw);
        });
    }
};

// Probes the writer's mutex without blocking and releases it at once if the probe succeeds. A true
// result means that some thread held it at that moment, which in the test below can only be the
// writer.
bool writer_mutex_taken(vq_rwmutex *rw) {
    if (pthread_mutex_trylock(&rw->writer.mutex) != 0) return true;
    pthread_mutex_unlock(&rw->writer.mutex);
    return false;
}

TEST(VqRwmutex, WriterWaitsForReadersAndHoldsBackLaterReaders) {
    vq_rwmutex rw;
    ASSERT_TRUE(vq_rwmutex_init(&rw));
    RwReader r1, r2, r3;
    r1.start(&rw);
    r2.start(&rw);
    ASSERT_TRUE(wait_until([&] { return r1.held && r2.held; }));  // two readers at once

    std::atomic<bool> w_held{false}, w_may_leave{false};
    Task w;
    w.start([&] {
        vq_rwmutex_wrlock(&rw);
        w_held = true;
        wait_until([&] { return w_may_leave.load(); });
        w_held = false;
        vq_rwmutex_unlock(&rw);
    });
    ASSERT_TRUE(wait_until([&] { return writer_mutex_taken(&rw); }));  // the writer is waiting
    EXPECT_TRUE(stays_false([&] { return w_held.load(); }));

    // Started only once the writer is known to be waiting. Any earlier and r3 could join r1 and r2
    // as an ordinary reader.
    r3.start(&rw);
    EXPECT_TRUE(stays_false([&] { return r3.held.load(); }));

    r1.may_leave = true;
    r1.task.join();
    EXPECT_TRUE(stays_false([&] { return w_held.load(); }));  // one reader is still inside
    r2.may_leave = true;
    r2.task.join();
    ASSERT_TRUE(wait_until([&] { return w_held.load(); }));
    // The writer has the lock now, so r3 stays out until w leaves.
    EXPECT_TRUE(stays_false([&] { return r3.held.load(); }));
    w_may_leave = true;
    w.join();
    ASSERT_TRUE(wait_until([&] { return r3.held.load(); }));
    r3.may_leave = true;
    r3.task.join();
    // With everyone gone, both counters must be back at their idle value of 0.
    EXPECT_EQ(rw.readers, 0);
    EXPECT_EQ(rw.writer_active.load(), 0);
    vq_rwmutex_destroy(&rw);
}

TEST(VqRwmutex, ReadersAndWritersUnderLoad) {
    vq_rwmutex rw;
    ASSERT_TRUE(vq_rwmutex_init(&rw));
    std::atomic<int> readers_in{0}, writers_in{0};
    std::atomic<bool> broken{false};
    long shared_a = 0, shared_b = 0;  // written only by writers, always equal outside them
    std::vector<Task> tasks(12);
    for (size_t i = 0; i < tasks.size(); i++) {
        // Indexes 0, 4 and 8 write and the other nine read, so shared_a ends at 3 * 2000 = 6000.
        bool writer = i % 4 == 0;
        tasks[i].start([&, writer] {
            for (int n = 0; n < 2000; n++) {
                if (writer) {
                    vq_rwmutex_wrlock(&rw);
                    // fetch_add returns the value from before the addition, so anything but 0
                    // means another writer was already inside.
                    if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) broken = true;
                    shared_a++;
                    shared_b++;
                    writers_in.fetch_sub(1);
                } else {
                    vq_rwmutex_rdlock(&rw);
                    readers_in.fetch_add(1);
                    // These are plain longs, so unequal values mean that a reader got in between a
                    // writer's two increments.
                    if (writers_in.load() != 0 || shared_a != shared_b) broken = true;
                    readers_in.fetch_sub(1);
                }
                vq_rwmutex_unlock(&rw);
            }
        });
    }
    for (auto &t : tasks) t.join();
    EXPECT_FALSE(broken);
    EXPECT_EQ(shared_a, 3 * 2000);
    EXPECT_EQ(rw.readers, 0);
    // A value of 1 means that the gate semaphore is free again and no post was lost or doubled.
    int32_t gate = 0;
    ASSERT_TRUE(vq_semaphore_value(rw.gate, &gate));
    EXPECT_EQ(gate, 1);
    vq_rwmutex_destroy(&rw);
}

TEST(VqRefcount, SixteenThreads) {
    vq_refcount rc;
    ASSERT_TRUE(vq_refcount_init(&rc));
    constexpr int kThreads = 16;
    // Initialisation already counts as one reference, so fifteen more make sixteen.
    for (int i = 1; i < kThreads; i++) vq_refcount_retain(&rc);  // one reference per thread
    std::atomic<int> last{0};
    std::atomic<bool> early{false};
    std::vector<Task> tasks(kThreads);
    for (auto &t : tasks) {
        t.start([&] {
            for (int n = 0; n < 5000; n++) {
                vq_refcount_retain(&rc);
                // The thread still holds its own reference here, so this release can never be the
                // last one.
                if (vq_refcount_release(&rc)) early = true;
            }
            // The thread's own reference goes last, and across all sixteen threads exactly one
            // release may report that the count reached zero.
            if (vq_refcount_release(&rc)) last++;
        });
    }
    for (auto &t : tasks) t.join();
    EXPECT_FALSE(early);
    EXPECT_EQ(last.load(), 1);
    EXPECT_EQ(rc.count, 0);
    vq_refcount_destroy(&rc);
}

TEST(VqMutex, ExcludesOtherThreadsAndCountsRecursion) {
    vq_mutex m;
    ASSERT_NE(vq_mutex_init_spin(&m), nullptr);
    long counter = 0;
    std::vector<Task> tasks(16);
    for (auto &t : tasks) {
        t.start([&] {
            for (int n = 0; n < 5000; n++) {
                vq_mutex_guard g;
                // The guard takes the mutex and the next line takes it again, so each round also
                // tests recursion. Both levels must be undone before another thread can enter.
                vq_mutex_guard_enter(&g, &m);
                vq_mutex_lock(&m);
                counter++;
                vq_mutex_unlock(&m);
                vq_mutex_guard_leave(&g);
            }
        });
    }
    for (auto &t : tasks) t.join();
    EXPECT_EQ(counter, 16 * 5000);

    // Held twice by one thread: another thread gets it only after both unlocks.
    vq_mutex_lock(&m);
    vq_mutex_lock(&m);
    std::atomic<bool> got{false};
    Task other;
    other.start([&] {
        vq_mutex_lock(&m);
        got = true;
        vq_mutex_unlock(&m);
    });
    // Lowers the depth from 2 to 1, so the other thread has to stay blocked.
    vq_mutex_unlock(&m);
    EXPECT_TRUE(stays_false([&] { return got.load(); }));
    vq_mutex_unlock(&m);
    EXPECT_TRUE(wait_until([&] { return got.load(); }));
    other.join();
    vq_mutex_destroy(&m);
}

TEST(VqSrwlock, WaitingWriterHoldsBackNewReaders) {
    vq_srwlock l;
    ASSERT_TRUE(vq_rwlock_init(&l));
    // Shared access held by the main thread is what keeps the writer queued.
    vq_srwlock_acquire_shared(&l);
    std::atomic<bool> w_held{false}, w_may_leave{false}, r_held{false};
    Task w, r;
    w.start([&] {
        vq_srwlock_acquire_exclusive(&l);
        w_held = true;
        wait_until([&] { return w_may_leave.load(); });
        vq_srwlock_release_exclusive(&l);
    });
    // With a writer queued, even a try for shared access fails.
    ASSERT_TRUE(wait_until([&] {
        if (pthread_rwlock_tryrdlock(&l.lock) != 0) return true;
        pthread_rwlock_unlock(&l.lock);
        return false;
    }));
    // The writer is known to be queued by now, so this reader has to line up even though the lock
    // is held only for shared access.
    r.start([&] {
        vq_srwlock_acquire_shared(&l);
        r_held = true;
        vq_srwlock_release_shared(&l);
    });
    EXPECT_TRUE(stays_false([&] { return r_held.load() || w_held.load(); }));
    vq_srwlock_release_shared(&l);
    ASSERT_TRUE(wait_until([&] { return w_held.load(); }));
    // The writer cannot leave before w_may_leave is set, so this check does not race with the
    // reader.
    EXPECT_FALSE(r_held.load());
    w_may_leave = true;
    w.join();
    r.join();
    EXPECT_TRUE(r_held.load());
    vq_srwlock_destroy(&l);
}

TEST(VqSem, PostedFromOneThreadTakenInAnother) {
    vq_sem s = nullptr;
    ASSERT_EQ(vq_sem_init(&s, 0), 0);
    constexpr int kPosts = 10000;
    std::atomic<int> taken{0};
    Task producer, consumer;
    consumer.start([&] {
        // There is a single consumer, so nothing else can change taken between this test and the
        // increment.
        while (taken < kPosts) {
            if (vq_sem_trywait(s) == 0) taken++;
        }
    });
    producer.start([&] {
        for (int i = 0; i < kPosts; i++) EXPECT_EQ(vq_sem_post(s), 0);
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(taken.load(), kPosts);
    int32_t count = -1;
    EXPECT_EQ(vq_sem_getvalue(s, &count), 0);
    EXPECT_EQ(count, 0);
    vq_sem_destroy(s);
}

// Carries the worker's thread id back to the main thread, which checks that it differs from its
// own.
std::atomic<uint32_t> g_seen_tid{0};

unsigned record_tid(void *arg) {
    g_seen_tid = vq_thread_self();
    *static_cast<int *>(arg) += 1;
    return 7;
}

TEST(VqThread, CreateAndJoin) {
    int runs = 0;
    vq_thread t = nullptr;
    ASSERT_EQ(vq_thread_create(&t, record_tid, &runs), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(vq_thread_join(&t), 1);
    // A successful join clears the handle, which makes the second join below a harmless repeat.
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(runs, 1);
    EXPECT_NE(g_seen_tid.load(), vq_thread_self());
    EXPECT_EQ(vq_thread_self(), static_cast<uint32_t>(gettid()));
    EXPECT_EQ(vq_thread_join(&t), 1);  // null handle: nothing to wait for
    EXPECT_EQ(vq_thread_join(nullptr), 1);

    // Starts out non-null to show that a refused create overwrites the handle with null.
    vq_thread bad = reinterpret_cast<vq_thread>(1);
    EXPECT_EQ(vq_thread_create(&bad, nullptr, nullptr), 1);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(vq_thread_create(nullptr, record_tid, &runs), 1);

    // The lower-level call hands back the function's return value, here 7. The second run also
    // brings runs to 2.
    vq_sys_thread *raw = vq_sys_thread_start(record_tid, &runs);
    ASSERT_NE(raw, nullptr);
    unsigned result = 0;
    EXPECT_TRUE(vq_sys_thread_join(raw, &result));
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(vq_sys_thread_join(nullptr, nullptr));
}

TEST(VqThread, IdsDifferBetweenThreads) {
    constexpr int kThreads = 8;
    std::vector<Task> tasks(kThreads);
    std::vector<uint32_t> ids(kThreads);
    for (int i = 0; i < kThreads; i++) {
        tasks[i].start([&ids, i] {
            // Each thread writes its own element, so the vector needs no lock.
            ids[i] = vq_thread_self();
            vq_sys_sleep(20);  // all alive at once, so no id is reused
        });
    }
    for (auto &t : tasks) t.join();
    std::set<uint32_t> unique(ids.begin(), ids.end());
    // Eight workers and the main thread must give nine different ids.
    unique.insert(vq_thread_self());
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads + 1));
}

std::atomic<int> g_init_runs{0};

// The pause between counting the run and storing 42 gives other callers time to arrive midway. One
// that was let through early would read 0.
bool slow_init(void *param) {
    g_init_runs++;
    vq_sys_sleep(20);
    *static_cast<int *>(param) = 42;
    return true;
}

TEST(VqOnce, ConcurrentCallersRunItOnce) {
    static vq_once once = VQ_ONCE_INIT;
    int value = 0;
    std::atomic<int> saw_value{0};
    std::vector<Task> tasks(16);
    for (auto &t : tasks) {
        t.start([&] {
            // Value is a plain int, which can be read here because the call returns only after the
            // initialisation has finished.
            if (vq_once_run(&once, slow_init, &value) && value == 42) saw_value++;
        });
    }
    for (auto &t : tasks) t.join();
    EXPECT_EQ(g_init_runs.load(), 1);
    EXPECT_EQ(saw_value.load(), 16);  // every caller sees the finished initialisation
}

}  // namespace
