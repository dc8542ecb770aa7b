#include "foundation/vq_refcount.h"

bool vq_refcount_init(vq_refcount *rc) {
    rc->count.store(1, std::memory_order_relaxed);
    return true;
}

void vq_refcount_retain(vq_refcount *rc) {
    rc->count.fetch_add(1, std::memory_order_relaxed);
}

bool vq_refcount_release(vq_refcount *rc) {
    // acq_rel: the last releaser sees every write the other holders made before theirs.
    return rc->count.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void vq_refcount_destroy(vq_refcount *) {}
