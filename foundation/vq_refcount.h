#pragma once
// Reference counter: one atomic count, no lock.
// - init sets the count to 1; release returns true to exactly one caller, the one that dropped
//   the last reference, which then destroys the counter and frees the object. Everything the
//   other holders wrote before their release is visible to that caller.
// - Retain only while holding a reference; never release more often than retained plus one.
//   To take a first reference to an object that a shared pointer names, see vq_hazard.h.

#include <atomic>
#include <cstdint>

struct vq_refcount {
    std::atomic<int32_t> count;
};

// Always true (kept for callers written when the counter had a lock to make).
bool vq_refcount_init(vq_refcount *rc);
void vq_refcount_retain(vq_refcount *rc);
bool vq_refcount_release(vq_refcount *rc);
void vq_refcount_destroy(vq_refcount *rc);
