// Hazard slots: readers take counted references to the object an atomic pointer names while a
// writer keeps replacing it and drops the old one once no reader is between load and count; no
// reader ever counts a freed object and each object is freed exactly once. Slots of ended
// threads are reused.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/vq_hazard.h"
#include "foundation/vq_refcount.h"

namespace {

constexpr uint32_t kAlive = 0xA11CE;

struct Obj {
    vq_refcount refs;
    uint32_t magic;
    uint32_t serial;
};

std::atomic<int> g_freed{0};

Obj *make(uint32_t serial) {
    auto *o = new Obj{};
    vq_refcount_init(&o->refs);
    o->magic = kAlive;
    o->serial = serial;
    return o;
}

void release(Obj *o) {
    if (!vq_refcount_release(&o->refs)) return;
    o->magic = 0;
    g_freed.fetch_add(1);
    delete o;
}

Obj *acquire(const std::atomic<Obj *> &current) {
    return vq_hazard_acquire(current, [](Obj *o) { vq_refcount_retain(&o->refs); });
}

TEST(HazardThreads, ReadersNeverCountAFreedObject) {
    g_freed = 0;
    std::atomic<Obj *> current{make(0)};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, ready{0};
    constexpr int kReaders = 8;
    constexpr uint32_t kSwaps = 3000;
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&] {
            uint32_t last = 0;
            ready.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed)) {
                Obj *o = acquire(current);
                if (!o || o->magic != kAlive || o->serial < last) wrong.fetch_add(1);
                if (o) last = o->serial;
                release(o);
            }
        });
    while (ready.load() < kReaders) std::this_thread::yield();
    for (uint32_t i = 1; i <= kSwaps; ++i) {
        Obj *old = current.exchange(make(i));
        vq_hazard_wait_unused(old);
        release(old);
    }
    stop = true;
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_freed.load(), static_cast<int>(kSwaps));
    release(current.exchange(nullptr));
    EXPECT_EQ(g_freed.load(), static_cast<int>(kSwaps) + 1);
}

TEST(HazardThreads, NullPointerAndEndedThreads) {
    std::atomic<Obj *> none{nullptr};
    EXPECT_EQ(acquire(none), nullptr);
    vq_hazard_wait_unused(nullptr);
    // Threads one after another reuse the slot given back at each exit; a wait never blocks on
    // an ended thread.
    Obj *o = make(7);
    std::atomic<Obj *> current{o};
    for (int i = 0; i < 50; ++i) {
        std::thread([&] {
            Obj *got = acquire(current);
            EXPECT_EQ(got, o);
            release(got);
        }).join();
        vq_hazard_wait_unused(o);
    }
    release(current.exchange(nullptr));
}

}  // namespace
