#pragma once
// Reference counter under its own mutex (spin count 4000).
// - init sets the count to 1; release returns true to exactly one caller, the one that dropped
//   the last reference, which then destroys the counter and frees the object.
// - Retain only while holding a reference; never release more often than retained plus one.

#include <cstdint>

#include "foundation/vq_mutex.h"

struct vq_refcount {
    int32_t count;
    vq_mutex lock;
};

// True on success; false when the lock cannot be made.
bool vq_refcount_init(vq_refcount *rc);
void vq_refcount_retain(vq_refcount *rc);
bool vq_refcount_release(vq_refcount *rc);
void vq_refcount_destroy(vq_refcount *rc);
