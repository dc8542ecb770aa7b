/*
 * Turns the true or false results of the platform semaphore calls into 0 or 1; a handle made by
 * vq_sem_init lives until vq_sem_destroy.
 */
#include "foundation/vq_sem.h"

#include <cerrno>

int vq_sem_init(vq_sem *sem, int32_t initial) {
    if (!sem) {
        errno = EINVAL;
        return 1;
    }
    *sem = vq_semaphore_create(initial, VQ_SEMAPHORE_MAX);
    return *sem ? 0 : 1;
}

int vq_sem_post(vq_sem sem) {
    return vq_semaphore_release(sem) ? 0 : 1;
}

int vq_sem_trywait(vq_sem sem) {
    return vq_semaphore_trywait(sem) ? 0 : 1;
}

int vq_sem_getvalue(vq_sem sem, int32_t *count) {
    return vq_semaphore_value(sem, count) ? 0 : 1;
}

void vq_sem_destroy(vq_sem sem) {
    vq_semaphore_close(sem);
}
