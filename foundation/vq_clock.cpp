/*
 * Routes time reads and sleeps through one atomic pointer to a table of functions, which starts at
 * the system clock. The pointer is stored, not the table, so an installed clock must outlive its
 * use.
 */
#include "foundation/vq_clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

int64_t system_now() {
    return static_cast<int64_t>(time(nullptr));
}

int64_t system_monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void system_sleep_ms(uint32_t milliseconds) {
    // 1500 ms becomes 1 s and 500000000 ns. When a signal interrupts the sleep, nanosleep writes
    // the remaining time back into ts, so the loop sleeps only the rest.
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const vq_clock kSystem{system_now, system_monotonic_ms, system_sleep_ms};
std::atomic<const vq_clock *> g_clock{&kSystem};

}  // namespace

void vq_clock_install(const vq_clock *clock) {
    g_clock.store(clock ? clock : &kSystem, std::memory_order_release);
}

int64_t vq_clock_now() {
    return g_clock.load(std::memory_order_acquire)->now();
}

int64_t vq_clock_monotonic_ms() {
    return g_clock.load(std::memory_order_acquire)->monotonic_ms();
}

void vq_clock_sleep_ms(uint32_t milliseconds) {
    g_clock.load(std::memory_order_acquire)->sleep_ms(milliseconds);
}
