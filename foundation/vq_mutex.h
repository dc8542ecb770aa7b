#pragma once
// Mutexes (recursive critical sections), scoped holders and slim reader-writer locks.
// - A vq_mutex is embedded in the record it guards; the thread that locked it unlocks it, once
//   per lock. Hot locks use vq_mutex_init_spin (spin count 4000; on this platform the count
//   has no effect). Destroy a mutex only when nobody holds it.
// - Slim reader-writer locks (vq_srwlock) prefer writers and are not recursive; take them with
//   vq_srwlock_acquire_shared/_exclusive and vq_srwlock_release_shared/_exclusive.
// - One-time initialisation: vq_once and vq_once_run (foundation/platform/vq_sys_sync.h).

#include "foundation/platform/vq_sys_sync.h"

typedef vq_critsec vq_mutex;

constexpr uint32_t VQ_MUTEX_SPIN_COUNT = 4000;

void vq_mutex_init(vq_mutex *cs);
// Return cs, or null when the mutex cannot be made (or cs is null).
vq_mutex *vq_mutex_init_ex(vq_mutex *cs);
vq_mutex *vq_mutex_init_spin(vq_mutex *cs);
void vq_mutex_lock(vq_mutex *cs);
void vq_mutex_unlock(vq_mutex *cs);
void vq_mutex_destroy(vq_mutex *cs);

struct vq_mutex_guard {
    vq_mutex *lock;
};

// Stores cs in the guard and locks it; returns the guard.
vq_mutex_guard *vq_mutex_guard_enter(vq_mutex_guard *guard, vq_mutex *cs);
// Unlocks the mutex stored in the guard.
void vq_mutex_guard_leave(vq_mutex_guard *guard);

// Initialises a slim reader-writer lock; true.
bool vq_rwlock_init(vq_srwlock *lock);
