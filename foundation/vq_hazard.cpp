/*
 * Keeps a process-wide list of slots in which a reader publishes the pointer it is about to
 * retain, and makes a writer wait until no slot names a given pointer. Entering returns the
 * thread's cached slot or claims one; leaving clears it but keeps it cached, and thread exit frees
 * it for reuse.
 */
#include "foundation/vq_hazard.h"

#include <new>
#include <thread>

namespace {

std::atomic<vq_hazard_slot *> g_slots{nullptr};

// A free slot from the list, or a new one pushed on it.
vq_hazard_slot *claim() {
    for (vq_hazard_slot *s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
        bool expected = false;
        if (!s->taken.load(std::memory_order_relaxed) &&
            s->taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
            return s;
    }
    auto *s = new (std::nothrow) vq_hazard_slot();
    if (!s) return nullptr;
    // Marked taken before the push, so no other thread can claim the slot once it becomes
    // reachable.
    s->taken.store(true, std::memory_order_relaxed);
    vq_hazard_slot *head = g_slots.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads head, so next is set again on every try.
        s->next = head;
    } while (!g_slots.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
    return s;
}

void give_back(vq_hazard_slot *s) {
    // Cleared before taken is released, so the next claimer starts with an empty slot.
    s->held.store(nullptr, std::memory_order_seq_cst);
    s->taken.store(false, std::memory_order_release);
}

// The thread's own slot, given back when the thread ends.
struct Owner {
    vq_hazard_slot *slot = nullptr;
    ~Owner() {
        if (slot) give_back(slot);
        slot = nullptr;
        gone = true;
    }
    bool gone = false;
};

thread_local Owner t_owner;

}  // namespace

vq_hazard_slot *vq_hazard_enter() {
    Owner &owner = t_owner;
    if (owner.slot) return owner.slot;
    vq_hazard_slot *s = claim();
    if (s && !owner.gone) owner.slot = s;
    return s;
}

void vq_hazard_leave(vq_hazard_slot *slot) {
    slot->held.store(nullptr, std::memory_order_release);
    if (slot != t_owner.slot) give_back(slot);  // a temporary slot after the thread's own went
}

void vq_hazard_wait_unused(const void *p) {
    if (!p) return;
    for (vq_hazard_slot *s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
        while (s->held.load(std::memory_order_seq_cst) == p) std::this_thread::yield();
    }
}
