#pragma once
// Threads started through one wrapper, joined without time-out.
// - A vq_thread is null when no thread runs under it. Every started thread is joined exactly
//   once; vq_thread_join clears the handle.
// - The thread function returns an unsigned result, which nobody reads.

#include <cstdint>

#include "foundation/platform/vq_sys_thread.h"

typedef vq_sys_thread *vq_thread;

// The smallest stack of every thread started here, and of the host threads that score.
inline constexpr size_t VQ_THREAD_MIN_STACK = VQ_SYS_THREAD_MIN_STACK;

// Starts fn(arg) at once with the default stack size (at least VQ_THREAD_MIN_STACK): 0, or 1 (*thread null) when no thread
// could be started or an argument is null.
int vq_thread_create(vq_thread *thread, vq_thread_fn fn, void *arg);
// Waits for the thread, frees the handle and sets *thread to null; 1. A null handle is
// skipped.
int vq_thread_join(vq_thread *thread);
// The calling thread's id.
uint32_t vq_thread_self();
