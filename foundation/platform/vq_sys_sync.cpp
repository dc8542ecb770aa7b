/*
 * Wraps pthread mutexes, reader-writer locks and POSIX semaphores in small structs, and builds a
 * run-once gate from a mutex and an atomic flag. The lock calls pass straight to pthreads and drop
 * its return codes, so a lock must be initialised before its first use and destroyed after its
 * last release. Semaphores are heap objects that the caller owns from create to close.
 */
#include "foundation/platform/vq_sys_sync.h"

#include <semaphore.h>

#include <cerrno>
#include <cstdlib>

bool vq_critsec_init(vq_critsec *cs, uint32_t spin_count) {
    (void)spin_count;  // pthread mutexes choose their own spinning
    if (!cs) {
        errno = EINVAL;
        return false;
    }
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    // pthread calls return their error code instead of setting errno, so it is copied over by
    // hand.
    if (rc != 0) {
        errno = rc;
        return false;
    }
    // A recursive mutex counts entries, so a thread that already holds it can enter again without
    // deadlocking.
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(&cs->mutex, &attr);
    // Runs on success and failure alike; rc still holds the earlier result.
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    return true;
}

void vq_critsec_enter(vq_critsec *cs) {
    pthread_mutex_lock(&cs->mutex);
}

void vq_critsec_leave(vq_critsec *cs) {
    pthread_mutex_unlock(&cs->mutex);
}

void vq_critsec_delete(vq_critsec *cs) {
    pthread_mutex_destroy(&cs->mutex);
}

void vq_srwlock_init(vq_srwlock *lock) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Writer preference: a waiting writer holds back readers that arrive after it.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock->lock, &attr);
    pthread_rwlockattr_destroy(&attr);
}

void vq_srwlock_acquire_shared(vq_srwlock *lock) {
    pthread_rwlock_rdlock(&lock->lock);
}

void vq_srwlock_release_shared(vq_srwlock *lock) {
    pthread_rwlock_unlock(&lock->lock);
}

void vq_srwlock_acquire_exclusive(vq_srwlock *lock) {
    pthread_rwlock_wrlock(&lock->lock);
}

void vq_srwlock_release_exclusive(vq_srwlock *lock) {
    pthread_rwlock_unlock(&lock->lock);
}

void vq_srwlock_destroy(vq_srwlock *lock) {
    pthread_rwlock_destroy(&lock->lock);
}

bool vq_once_run(vq_once *once, bool (*fn)(void *param), void *param) {
    if (!once || !fn) {
        errno = EINVAL;
        return false;
    }
    // Acquire pairs with the release store below: a caller that sees 1 also sees everything fn
    // wrote, without taking the lock.
    if (once->done.load(std::memory_order_acquire) != 0) return true;
    pthread_mutex_lock(&once->lock);
    bool ok = true;
    // Checked again under the lock, because another thread may have finished fn while this one
    // waited. The mutex already gives the ordering, so relaxed is enough.
    if (once->done.load(std::memory_order_relaxed) == 0) {
        ok = fn(param);
        if (ok) once->done.store(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&once->lock);
    return ok;
}

struct vq_semaphore {
    sem_t sem;
    int32_t maximum;
};

vq_semaphore *vq_semaphore_create(int32_t initial, int32_t maximum) {
    if (maximum < 1 || initial < 0 || initial > maximum) {
        errno = EINVAL;
        return nullptr;
    }
    auto *s = static_cast<vq_semaphore *>(malloc(sizeof(vq_semaphore)));
    if (!s) {
        errno = ENOMEM;
        return nullptr;
    }
    if (sem_init(&s->sem, 0, static_cast<unsigned>(initial)) != 0) {
        // free may change errno, so the code from sem_init is kept across it.
        int saved = errno;
        free(s);
        errno = saved;
        return nullptr;
    }
    s->maximum = maximum;
    return s;
}

bool vq_semaphore_release(vq_semaphore *sem) {
    if (!sem) {
        errno = EINVAL;
        return false;
    }
    // sem_t knows no limit of its own below SEM_VALUE_MAX, so smaller maxima are compared here:
    // with maximum 3 and a count of 3 the release is refused.
    if (sem->maximum < VQ_SEMAPHORE_MAX) {
        int value = 0;
        if (sem_getvalue(&sem->sem, &value) != 0) return false;
        if (value >= sem->maximum) {
            errno = EOVERFLOW;
            return false;
        }
    }
    return sem_post(&sem->sem) == 0;  // EOVERFLOW at SEM_VALUE_MAX
}

bool vq_semaphore_wait(vq_semaphore *sem) {
    if (!sem) {
        errno = EINVAL;
        return false;
    }
    while (sem_wait(&sem->sem) != 0) {
        // A signal handler can interrupt the wait without a unit being taken; only then is it
        // repeated.
        if (errno != EINTR) return false;
    }
    return true;
}

bool vq_semaphore_trywait(vq_semaphore *sem) {
    if (!sem) {
        errno = EINVAL;
        return false;
    }
    while (sem_trywait(&sem->sem) != 0) {
        // A count of 0 gives EAGAIN, which ends the loop at once.
        if (errno != EINTR) return false;
    }
    return true;
}

bool vq_semaphore_value(vq_semaphore *sem, int32_t *out_count) {
    if (!sem || !out_count) {
        errno = EINVAL;
        return false;
    }
    int value = 0;
    if (sem_getvalue(&sem->sem, &value) != 0) return false;
    // Linux reports 0, never a negative count of waiters.
    *out_count = value < 0 ? 0 : value;
    return true;
}

void vq_semaphore_close(vq_semaphore *sem) {
    if (!sem) return;
    sem_destroy(&sem->sem);
    free(sem);
}
