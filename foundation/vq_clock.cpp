#include "foundation/vq_clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<vq_clock_fn> g_source{nullptr};
}

int64_t vq_clock_now() {
    vq_clock_fn fn = g_source.load(std::memory_order_acquire);
    return fn ? fn() : static_cast<int64_t>(std::time(nullptr));
}

void vq_clock_set_source(vq_clock_fn source) {
    g_source.store(source, std::memory_order_release);
}
