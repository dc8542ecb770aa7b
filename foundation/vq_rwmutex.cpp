#include "foundation/vq_rwmutex.h"

static constexpr int32_t kGateMaximum = 1000;

bool vq_rwmutex_init(vq_rwmutex *rw) {
    if (!vq_mutex_init_ex(&rw->writer)) return false;
    if (!vq_mutex_init_ex(&rw->reader)) {
        vq_mutex_destroy(&rw->writer);
        return false;
    }
    rw->gate = vq_semaphore_create(1, kGateMaximum);
    if (!rw->gate) {
        vq_mutex_destroy(&rw->reader);
        vq_mutex_destroy(&rw->writer);
        return false;
    }
    rw->readers = 0;
    rw->writer_active.store(0, std::memory_order_relaxed);
    return true;
}

void vq_rwmutex_rdlock(vq_rwmutex *rw) {
    // Passing through the writer mutex makes new readers queue behind a waiting writer.
    vq_mutex_lock(&rw->writer);
    vq_mutex_lock(&rw->reader);
    if (rw->readers == 0) vq_semaphore_wait(rw->gate);
    rw->readers++;
    vq_mutex_unlock(&rw->reader);
    vq_mutex_unlock(&rw->writer);
}

void vq_rwmutex_wrlock(vq_rwmutex *rw) {
    vq_mutex_lock(&rw->writer);
    vq_semaphore_wait(rw->gate);
    rw->writer_active.store(1, std::memory_order_relaxed);
}

void vq_rwmutex_unlock(vq_rwmutex *rw) {
    // Only the writer itself can see 1 here: nobody else gets in while it holds the lock.
    if (rw->writer_active.load(std::memory_order_relaxed) == 1) {
        rw->writer_active.store(0, std::memory_order_relaxed);
        vq_semaphore_release(rw->gate);
        vq_mutex_unlock(&rw->writer);
        return;
    }
    vq_mutex_lock(&rw->reader);
    rw->readers--;
    // The last reader out opens the gate, whichever reader closed it.
    if (rw->readers == 0) vq_semaphore_release(rw->gate);
    vq_mutex_unlock(&rw->reader);
}

void vq_rwmutex_destroy(vq_rwmutex *rw) {
    vq_mutex_destroy(&rw->writer);
    vq_mutex_destroy(&rw->reader);
    vq_semaphore_close(rw->gate);
    rw->gate = nullptr;
}
