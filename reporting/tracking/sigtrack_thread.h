#pragma once
// The tracking thread: waits for the tracking service's settings, then ten times a second
// drains at most SIGTRACK_DRAIN_LINES tracking lines, counts them in the IP statistics, selects
// lines for the report by the skip rules within the rate limit, and at the service's intervals
// (each stretched by a random jitter of "report upload jitter") uploads the tracking report and
// the IP-statistics report and downloads fresh settings.
// - The thread is the only consumer of both rings and the only writer of the report, the
//   dynamic configurations and the IP statistics. It takes the input lock for each pop and for
//   the switches, the state lock only to read stop; never both at once.
// - Its long sleeps (waiting for settings, both keys off) read stop every 100 ms, so
//   sigtrack_stop_thread waits at most for the pass in progress (an upload included).
// - The rate limit admits elapsed seconds * maximum lines / report interval lines (64 bits),
//   never more than the maximum.
// - Times are vq_clock_now seconds; sleeps are vq_clock_sleep_ms.

#include <cstdint>

#include "reporting/tracking/sigtrack_select.h"

struct sigtrack_state;

constexpr uint32_t SIGTRACK_DRAIN_LINES = 100;   // lines per pass
constexpr uint32_t SIGTRACK_PASS_MS = 100;       // between passes
constexpr uint32_t SIGTRACK_IDLE_MS = 10000;     // waiting for settings, or both keys off
constexpr uint32_t SIGTRACK_STOP_POLL_MS = 100;  // stop checks within an idle sleep

// 0 started; 1 when the module is not set up or the thread cannot start (logged).
int sigtrack_start_thread();
// Stops and joins the thread when it runs.
void sigtrack_stop_thread();
// The thread entry (vq_thread_fn over a sigtrack_state *); 0.
unsigned sigtrack_thread_main(void *state);
void background_loop(sigtrack_state *state);
// One drain pass; 0.
int sigtrack_drain(sigtrack_state *state);
