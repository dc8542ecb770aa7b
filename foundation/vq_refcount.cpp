#include "foundation/vq_refcount.h"

bool vq_refcount_init(vq_refcount *rc) {
    rc->count = 1;
    return vq_mutex_init_spin(&rc->lock) != nullptr;
}

void vq_refcount_retain(vq_refcount *rc) {
    vq_mutex_lock(&rc->lock);
    rc->count++;
    vq_mutex_unlock(&rc->lock);
}

bool vq_refcount_release(vq_refcount *rc) {
    vq_mutex_lock(&rc->lock);
    bool last = rc->count == 1;
    rc->count--;
    vq_mutex_unlock(&rc->lock);
    return last;
}

void vq_refcount_destroy(vq_refcount *rc) {
    vq_mutex_destroy(&rc->lock);
}
