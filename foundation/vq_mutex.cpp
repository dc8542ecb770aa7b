/*
 * Forwards mutex calls to the platform critical section and lets a guard remember its mutex, so
 * that leaving needs the guard alone. Only the _ex and _spin initialisers report failure;
 * vq_mutex_init drops the result and vq_rwlock_init answers true.
 */
#include "foundation/vq_mutex.h"

void vq_mutex_init(vq_mutex *cs) {
    vq_critsec_init(cs, 0);
}

vq_mutex *vq_mutex_init_ex(vq_mutex *cs) {
    return vq_critsec_init(cs, 0) ? cs : nullptr;
}

vq_mutex *vq_mutex_init_spin(vq_mutex *cs) {
    return vq_critsec_init(cs, VQ_MUTEX_SPIN_COUNT) ? cs : nullptr;
}

void vq_mutex_lock(vq_mutex *cs) {
    vq_critsec_enter(cs);
}

void vq_mutex_unlock(vq_mutex *cs) {
    vq_critsec_leave(cs);
}

void vq_mutex_destroy(vq_mutex *cs) {
    vq_critsec_delete(cs);
}

vq_mutex_guard *vq_mutex_guard_enter(vq_mutex_guard *guard, vq_mutex *cs) {
    guard->lock = cs;
    vq_critsec_enter(cs);
    return guard;
}

void vq_mutex_guard_leave(vq_mutex_guard *guard) {
    vq_critsec_leave(guard->lock);
}

bool vq_rwlock_init(vq_srwlock *lock) {
    vq_srwlock_init(lock);
    return true;
}
