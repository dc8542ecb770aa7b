#pragma once
// Hazard slots: a reader takes a counted reference to the object an atomic pointer names with
// no lock, and a writer that replaced the pointer waits, before it drops the reference the
// pointer held, until no reader is between its load and its increment.
// - One slot per thread, claimed at the thread's first acquire (lock-free; the only step that
//   may allocate) and given back at thread exit for a later thread. Slots are never freed.
// - vq_hazard_acquire loads the pointer, publishes it in the slot, loads again and retries
//   until both agree, then calls retain on the object (null: nothing) and clears the slot.
//   Null when the pointer is null, or when no slot can be had (memory exhausted).
// - vq_hazard_wait_unused(p): call it once p can no longer be loaded through the pointer; it
//   returns when no slot holds p, so every reader that saw p has taken its reference or will
//   retry. It spins (yielding) through windows of a few instructions.
// - Ordering: slot stores, the reader's second load and the writer's scan are sequentially
//   consistent, so a reader's check and a writer's scan always see each other.

#include <atomic>

struct vq_hazard_slot {
    std::atomic<const void *> held{nullptr};
    std::atomic<bool> taken{false};
    vq_hazard_slot *next = nullptr;
};

// The calling thread's slot (a temporary one once the thread's own was given back at exit);
// null when memory runs out. Pair with vq_hazard_leave.
vq_hazard_slot *vq_hazard_enter();
void vq_hazard_leave(vq_hazard_slot *slot);
void vq_hazard_wait_unused(const void *p);

template <typename T, typename Retain>
T *vq_hazard_acquire(const std::atomic<T *> &pointer, Retain retain) {
    vq_hazard_slot *slot = vq_hazard_enter();
    if (!slot) return nullptr;
    T *p = pointer.load(std::memory_order_seq_cst);
    for (;;) {
        slot->held.store(p, std::memory_order_seq_cst);
        T *again = pointer.load(std::memory_order_seq_cst);
        if (again == p) break;
        p = again;
    }
    if (p) retain(p);
    vq_hazard_leave(slot);
    return p;
}
