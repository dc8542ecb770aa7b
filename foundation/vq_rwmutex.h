#pragma once
// Reader-writer lock that prefers writers, made of two mutexes, a gate semaphore and a reader
// count.
// - Any number of readers hold it at once; a writer holds it alone. A writer waiting for the
//   readers to leave holds the writer mutex, so readers that arrive after it wait until it is
//   done.
// - Not re-entrant: a thread must not take it again, for reading or writing, while it holds it.
//   vq_rwmutex_unlock releases whichever kind the calling thread holds.
// - rdlock takes the writer mutex, then the reader mutex; nothing takes them the other way.

#include <atomic>
#include <cstdint>

#include "foundation/vq_mutex.h"

struct vq_rwmutex {
    vq_mutex writer;
    vq_mutex reader;
    vq_semaphore *gate;  // count 1 while nobody holds the lock, maximum 1000
    int32_t readers;
    std::atomic<int32_t> writer_active;
};

// True on success; false (nothing left to destroy) when a part cannot be made.
bool vq_rwmutex_init(vq_rwmutex *rw);
void vq_rwmutex_rdlock(vq_rwmutex *rw);
void vq_rwmutex_wrlock(vq_rwmutex *rw);
void vq_rwmutex_unlock(vq_rwmutex *rw);
void vq_rwmutex_destroy(vq_rwmutex *rw);
