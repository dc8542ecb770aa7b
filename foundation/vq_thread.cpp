/*
 * Wraps the platform thread calls and keeps the handle null while no thread is held, so joining
 * twice through one handle is harmless.
 */
#include "foundation/vq_thread.h"

#include <cerrno>

int vq_thread_create(vq_thread *thread, vq_thread_fn fn, void *arg) {
    if (!thread) {
        errno = EINVAL;
        return 1;
    }
    *thread = vq_sys_thread_start(fn, arg);
    return *thread ? 0 : 1;
}

int vq_thread_join(vq_thread *thread) {
    if (thread && *thread) {
        vq_sys_thread_join(*thread, nullptr);
        *thread = nullptr;
    }
    return 1;
}

uint32_t vq_thread_self() {
    return vq_sys_thread_id();
}
