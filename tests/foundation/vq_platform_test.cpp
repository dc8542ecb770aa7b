/*
 * Checks the platform layer's thin wrappers against the system itself: process id, uname data,
 * sleep, mutex, read-write lock, reference count, one-time run and two kinds of semaphore. Each
 * test builds its own object, drives it through a short sequence on one thread and compares
 * results, counts and, in places, errno after every few steps. Null handles and counts at their
 * limits are tried as well. The tests depend on each other in nothing, so their order is free.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "foundation/platform/vq_sys_info.h"
#include "foundation/platform/vq_sys_sync.h"
#include "foundation/platform/vq_sys_thread.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_refcount.h"
#include "foundation/vq_sem.h"

namespace {

TEST(VqSysInfo, ProcessAndSockets) {
    EXPECT_EQ(vq_sys_process_id(), static_cast<uint32_t>(getpid()));
    // Start and stop are both repeated because a second call in a row must also report 0.
    EXPECT_EQ(vq_sys_sockets_start(), 0);
    EXPECT_EQ(vq_sys_sockets_start(), 0);
    EXPECT_EQ(vq_sys_sockets_stop(), 0);
    EXPECT_EQ(vq_sys_sockets_stop(), 0);
}

TEST(VqSysInfo, OsVersionFromUname) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    vq_os_version v;
    // The struct is filled with 0x55 first, so a field that is left unwritten or a string without
    // its terminator shows up in the comparisons below.
    memset(&v, 0x55, sizeof v);
    ASSERT_TRUE(vq_sys_os_version(&v));
    EXPECT_STREQ(v.system, u.sysname);
    EXPECT_STREQ(v.release, u.release);
    // The version text may be longer than the field, so the comparison stops at the characters
    // that fit before the terminator.
    EXPECT_EQ(strncmp(v.version, u.version, sizeof v.version - 1), 0);
    EXPECT_LT(strlen(v.version), sizeof v.version);
    EXPECT_STREQ(v.machine, u.machine);
    unsigned major = 0, minor = 0, build = 0;
    // A release such as 6.8.0-45-generic gives 6, 8 and 0 with n equal to 3; one such as 6.8-rc1
    // gives two numbers, and the build is then not compared.
    int n = sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
    ASSERT_GE(n, 2);
    EXPECT_EQ(v.major, major);
    EXPECT_EQ(v.minor, minor);
    if (n == 3) {
        EXPECT_EQ(v.build, build);
    }
#if defined(__x86_64__)
    EXPECT_EQ(v.architecture, VQ_ARCH_X64);
#endif
    errno = 0;
    EXPECT_FALSE(vq_sys_os_version(nullptr));
    EXPECT_EQ(errno, EINVAL);
}

TEST(VqSysThread, SleepWaitsAtLeastTheTime) {
    auto start = std::chrono::steady_clock::now();
    vq_sys_sleep(30);
    // There is no upper bound, since the scheduler may wake the thread later than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    vq_sys_sleep(0);
}

TEST(VqMutex, RecursiveOnOneThread) {
    vq_mutex m;
    ASSERT_EQ(vq_mutex_init_spin(&m), &m);
    vq_mutex_lock(&m);
    vq_mutex_lock(&m);
    // The guard takes the lock a third time on the same thread, so one leave and two unlocks are
    // needed before it is free.
    vq_mutex_guard g;
    EXPECT_EQ(vq_mutex_guard_enter(&g, &m), &g);
    EXPECT_EQ(g.lock, &m);
    vq_mutex_guard_leave(&g);
    vq_mutex_unlock(&m);
    vq_mutex_unlock(&m);
    // Fully released: a plain try from this thread succeeds once more.
    EXPECT_EQ(pthread_mutex_trylock(&m.mutex), 0);
    // Undoes the trylock above, because destroying a pthread mutex that is still locked is
    // undefined.
    pthread_mutex_unlock(&m.mutex);
    vq_mutex_destroy(&m);

    vq_mutex a, b;
    vq_mutex_init(&a);
    EXPECT_EQ(vq_mutex_init_ex(&b), &b);
    vq_mutex_lock(&a);
    vq_mutex_unlock(&a);
    vq_mutex_destroy(&a);
    vq_mutex_destroy(&b);
    errno = 0;
    EXPECT_EQ(vq_mutex_init_ex(nullptr), nullptr);
    EXPECT_EQ(vq_mutex_init_spin(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(VqRwlock, InitAndUse) {
    vq_srwlock l;
    EXPECT_TRUE(vq_rwlock_init(&l));
    vq_srwlock_acquire_shared(&l);
    vq_srwlock_acquire_shared(&l);  // shared holds may stack across threads; two here
    vq_srwlock_release_shared(&l);
    vq_srwlock_release_shared(&l);
    vq_srwlock_acquire_exclusive(&l);
    // Asks the underlying pthread lock directly; any error code will do, as long as a reader
    // cannot get in beside the exclusive holder.
    EXPECT_NE(pthread_rwlock_tryrdlock(&l.lock), 0);
    vq_srwlock_release_exclusive(&l);
    vq_srwlock_destroy(&l);
    static vq_srwlock s = VQ_SRWLOCK_INIT;
    vq_srwlock_acquire_exclusive(&s);
    vq_srwlock_release_exclusive(&s);
}

// The count starts at 1 for the creator and goes 1, 2, 1, 0; release reports true on the step that
// reaches 0.
TEST(VqRefcount, LastReleaseIsTrue) {
    vq_refcount rc;
    ASSERT_TRUE(vq_refcount_init(&rc));
    EXPECT_EQ(rc.count, 1);
    vq_refcount_retain(&rc);
    EXPECT_EQ(rc.count, 2);
    EXPECT_FALSE(vq_refcount_release(&rc));
    EXPECT_TRUE(vq_refcount_release(&rc));
    EXPECT_EQ(rc.count, 0);
    vq_refcount_destroy(&rc);
}

int g_once_calls;

bool count_once(void *param) {
    g_once_calls++;
    return *static_cast<bool *>(param);
}

TEST(VqOnce, RetriesAfterAFailure) {
    static vq_once once = VQ_ONCE_INIT;
    g_once_calls = 0;
    bool succeed = false;
    EXPECT_FALSE(vq_once_run(&once, count_once, &succeed));
    EXPECT_FALSE(vq_once_run(&once, count_once, &succeed));
    EXPECT_EQ(g_once_calls, 2);
    // With succeed now true the third run completes the once object. The fourth run returns true
    // although succeed is false again, so its result cannot come from the callback, and the call
    // count stays at 3.
    succeed = true;
    EXPECT_TRUE(vq_once_run(&once, count_once, &succeed));
    succeed = false;
    EXPECT_TRUE(vq_once_run(&once, count_once, &succeed));  // done: fn is not called again
    EXPECT_EQ(g_once_calls, 3);
    errno = 0;
    EXPECT_FALSE(vq_once_run(nullptr, count_once, &succeed));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(vq_once_run(&once, nullptr, nullptr));
}

TEST(VqSem, GetValueLeavesTheCount) {
    vq_sem s = nullptr;
    ASSERT_EQ(vq_sem_init(&s, 3), 0);
    int32_t count = -1;
    EXPECT_EQ(vq_sem_getvalue(s, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(vq_sem_getvalue(s, &count), 0);
    EXPECT_EQ(count, 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(vq_sem_trywait(s), 0);
    EXPECT_EQ(vq_sem_trywait(s), 1);
    EXPECT_EQ(vq_sem_getvalue(s, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(vq_sem_post(s), 0);
    EXPECT_EQ(vq_sem_getvalue(s, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(vq_sem_getvalue(s, nullptr), 1);
    vq_sem_destroy(s);
}

TEST(VqSem, Limits) {
    // Starts from a non-null value, so the null check below proves that a failed init overwrites
    // the handle.
    vq_sem s = reinterpret_cast<vq_sem>(1);
    EXPECT_EQ(vq_sem_init(&s, -1), 1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(vq_sem_init(nullptr, 0), 1);
    ASSERT_EQ(vq_sem_init(&s, 0x7FFFFFFF), 0);
    EXPECT_EQ(vq_sem_post(s), 1);  // at the maximum
    int32_t count = 0;
    EXPECT_EQ(vq_sem_getvalue(s, &count), 0);
    EXPECT_EQ(count, 0x7FFFFFFF);
    vq_sem_destroy(s);
    EXPECT_EQ(vq_sem_post(nullptr), 1);
    EXPECT_EQ(vq_sem_trywait(nullptr), 1);
    EXPECT_EQ(vq_sem_getvalue(nullptr, &count), 1);
    vq_sem_destroy(nullptr);
}

TEST(VqSemaphore, MaximumBelowTheLimit) {
    vq_semaphore *s = vq_semaphore_create(1, 2);
    ASSERT_NE(s, nullptr);
    // The count goes from 1 to its maximum of 2, so the next release has to fail with EOVERFLOW
    // and leave 2 for the wait and trywait that follow.
    EXPECT_TRUE(vq_semaphore_release(s));
    errno = 0;
    EXPECT_FALSE(vq_semaphore_release(s));
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_TRUE(vq_semaphore_wait(s));
    EXPECT_TRUE(vq_semaphore_trywait(s));
    errno = 0;
    EXPECT_FALSE(vq_semaphore_trywait(s));
    EXPECT_EQ(errno, EAGAIN);
    vq_semaphore_close(s);
    // An initial count above the maximum and a maximum of 0 are both refused.
    EXPECT_EQ(vq_semaphore_create(3, 2), nullptr);
    EXPECT_EQ(vq_semaphore_create(0, 0), nullptr);
    EXPECT_FALSE(vq_semaphore_wait(nullptr));
}

}  // namespace
