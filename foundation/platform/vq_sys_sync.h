#pragma once
// Synchronisation primitives of the platform layer, over POSIX threads.
// - vq_critsec: a recursive mutex; the spin count is accepted and has no effect. The thread that
//   entered it leaves it, as often as it entered. Delete it only when nobody holds it.
// - vq_srwlock: a slim reader-writer lock that prefers writers; not recursive (a thread must not
//   take it twice, shared or exclusive). Static ones start as VQ_SRWLOCK_INIT.
// - vq_once: one-time initialisation. The function runs on the first caller while later callers
//   wait; a function that returns false leaves the record unmarked, so the next call tries again.
//   Static ones start as VQ_ONCE_INIT. The function must not run the same record again.
// - vq_semaphore: a counting semaphore that any thread may release. Its maximum is checked
//   before posting; releases that race each other may pass it together (callers of a maximum
//   below VQ_SEMAPHORE_MAX release only while they hold the semaphore).
// Failures set errno: 22 for bad arguments, 12 for exhausted memory, 75 for a full semaphore.

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct vq_critsec {
    pthread_mutex_t mutex;
};

bool vq_critsec_init(vq_critsec *cs, uint32_t spin_count);
void vq_critsec_enter(vq_critsec *cs);
void vq_critsec_leave(vq_critsec *cs);
void vq_critsec_delete(vq_critsec *cs);

struct vq_srwlock {
    pthread_rwlock_t lock;
};

#define VQ_SRWLOCK_INIT \
    { PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP }

void vq_srwlock_init(vq_srwlock *lock);
void vq_srwlock_acquire_shared(vq_srwlock *lock);
void vq_srwlock_release_shared(vq_srwlock *lock);
void vq_srwlock_acquire_exclusive(vq_srwlock *lock);
void vq_srwlock_release_exclusive(vq_srwlock *lock);
// Needed only for locks made by vq_srwlock_init that are given back before the process ends.
void vq_srwlock_destroy(vq_srwlock *lock);

struct vq_once {
    pthread_mutex_t lock;
    std::atomic<int> done;
};

#define VQ_ONCE_INIT \
    { PTHREAD_MUTEX_INITIALIZER, 0 }

// True when the initialisation has succeeded, now or before; false when fn returned false
// (errno 22 for a null once or fn).
bool vq_once_run(vq_once *once, bool (*fn)(void *param), void *param);

struct vq_semaphore;

constexpr int32_t VQ_SEMAPHORE_MAX = 0x7FFFFFFF;

// Null with errno when initial lies outside 0..maximum, maximum outside 1..VQ_SEMAPHORE_MAX,
// or memory runs out.
vq_semaphore *vq_semaphore_create(int32_t initial, int32_t maximum);
// Adds one; false (errno 75) when the count is at the maximum, false (errno 22) for null.
bool vq_semaphore_release(vq_semaphore *sem);
// Takes one, waiting without time-out; false only for null.
bool vq_semaphore_wait(vq_semaphore *sem);
// Takes one without waiting; false when the count was 0 (errno 11) or for null.
bool vq_semaphore_trywait(vq_semaphore *sem);
// The current count; false for null arguments.
bool vq_semaphore_value(vq_semaphore *sem, int32_t *out_count);
// Null is allowed. Nobody may wait on it any more.
void vq_semaphore_close(vq_semaphore *sem);
