#include "foundation/vq_refcount.h"

bool vq_refcount_init(vq_refcount *rc) {
    rc->count.store(1, std::memory_order_relaxed);
    return true;
}

void vq_refcount_retain(vq_refcount *rc) {
    rc->count.fetch_add(1, std::memory_order_relaxed);
}

bool vq_refcount_release(vq_refcount *rc) {
    if (rc->count.fetch_sub(1, std::memory_order_release) != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

void vq_refcount_destroy(vq_refcount *) {}
