#pragma once
// The one clock of the engine's timers and waits: wall-clock seconds, monotonic milliseconds
// and sleep. Tests install a clock of their own, so that timers of minutes run in
// milliseconds; the system clock is used otherwise.
// - vq_clock_install runs before the threads that read the clock start; null puts the system
//   clock back. The functions of an installed clock must be thread-safe.

#include <cstdint>

struct vq_clock {
    int64_t (*now)();           // seconds since 1970-01-01 00:00:00 UTC
    int64_t (*monotonic_ms)();  // milliseconds from an arbitrary start, never going back
    void (*sleep_ms)(uint32_t milliseconds);
};

void vq_clock_install(const vq_clock *clock);
int64_t vq_clock_now();
int64_t vq_clock_monotonic_ms();
void vq_clock_sleep_ms(uint32_t milliseconds);
