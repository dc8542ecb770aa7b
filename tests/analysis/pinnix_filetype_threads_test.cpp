/*
 * Checks that threads share one magic database but identify bytes through handles of their own. A
 * handle opens at a thread's first identify and closes when the thread ends or when the last
 * reference is released, whichever comes first. One test runs eight threads at once; the other
 * uses two semaphores to step a living thread through the loss and return of the database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/pinnix_filetype.h"
#include "foundation/platform/vq_sys_sync.h"
#include "foundation/platform/vq_sys_thread.h"
#include "tests/analysis/pinnix_filetype_counters.h"

namespace {

// Shared by the eight threads: rounds is set before they start and then only read, while wrong is
// atomic because they all may add to it.
struct Work {
    int rounds;
    std::atomic<int> wrong{0};
};

unsigned identify_many(void *arg) {
    Work &w = *static_cast<Work *>(arg);
    const std::string pdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n";
    const std::string text = "just some words\n";
    for (int i = 0; i < w.rounds; ++i) {
        // Each answer is compared before the next call, so the check does not depend on how long
        // the returned text lasts.
        const char *a = flexproc_magic_identify(pdf.data(), pdf.size());
        if (!a || strcmp(a, "application/pdf") != 0) ++w.wrong;
        const char *b = flexproc_magic_identify(text.data(), text.size());
        if (!b || strcmp(b, "text/plain") != 0) ++w.wrong;
    }
    return 0;
}

TEST(FileTypeThreads, EachThreadHasItsOwnHandleAndClosesIt) {
    ASSERT_EQ(flexproc_magic_acquire(), 0);
    // This thread never identifies anything, so the 8 opens below come from the workers alone.
    int opens = g_opens, closes = g_closes;
    Work w;
    w.rounds = 50;
    std::vector<vq_sys_thread *> threads;
    for (int i = 0; i < 8; ++i) {
        vq_sys_thread *t = vq_sys_thread_start(identify_many, &w);
        ASSERT_NE(t, nullptr);
        threads.push_back(t);
    }
    for (vq_sys_thread *t : threads) ASSERT_TRUE(vq_sys_thread_join(t, nullptr));
    EXPECT_EQ(w.wrong, 0);
    // 8 threads make 100 calls each, 800 in all, yet each opens one handle.
    EXPECT_EQ(g_opens - opens, 8);
    EXPECT_EQ(g_closes - closes, 8);  // every ended thread closed its handle
    flexproc_magic_release();
}

struct Parked {
    vq_semaphore *ready;
    vq_semaphore *go;
    // Starts as non-null, so a null afterwards proves that the call was made.
    const char *gone = "unset";  // the answer while no database exists
    // A copy, because the thread and its handle are gone when the test reads it.
    std::string again;
};

unsigned identify_park_identify(void *arg) {
    Parked &p = *static_cast<Parked *>(arg);
    const char *first = flexproc_magic_identify("hello\n", 6);
    EXPECT_NE(first, nullptr);
    vq_semaphore_release(p.ready);
    vq_semaphore_wait(p.go);
    p.gone = flexproc_magic_identify("hello\n", 6);  // the database is gone by now
    vq_semaphore_release(p.ready);
    vq_semaphore_wait(p.go);
    const char *again = flexproc_magic_identify("hello\n", 6);  // a new generation
    p.again = again ? again : "(null)";
    return 0;
}

TEST(FileTypeThreads, LastReleaseClosesTheHandlesOfLivingThreads) {
    ASSERT_EQ(flexproc_magic_acquire(), 0);
    int opens = g_opens, closes = g_closes;
    Parked p;
    p.ready = vq_semaphore_create(0, 10);
    p.go = vq_semaphore_create(0, 10);
    ASSERT_NE(p.ready, nullptr);
    ASSERT_NE(p.go, nullptr);
    vq_sys_thread *t = vq_sys_thread_start(identify_park_identify, &p);
    ASSERT_NE(t, nullptr);
    vq_semaphore_wait(p.ready);
    EXPECT_EQ(g_opens - opens, 1);
    // Called on a thread that has no handle, so the close counted next is the parked thread's.
    flexproc_magic_release();  // last reference: the parked thread's handle is closed too
    EXPECT_EQ(g_closes - closes, 1);
    vq_semaphore_release(p.go);
    vq_semaphore_wait(p.ready);
    EXPECT_EQ(p.gone, nullptr);
    // Has to come before the second go, or the thread would again find no database.
    ASSERT_EQ(flexproc_magic_acquire(), 0);
    vq_semaphore_release(p.go);
    ASSERT_TRUE(vq_sys_thread_join(t, nullptr));
    EXPECT_EQ(p.again, "text/plain");
    // The call without a database opened nothing; the second open belongs to the new generation.
    EXPECT_EQ(g_opens - opens, 2);
    EXPECT_EQ(g_closes - closes, 2);
    flexproc_magic_release();
    vq_semaphore_close(p.ready);
    vq_semaphore_close(p.go);
}

}  // namespace
