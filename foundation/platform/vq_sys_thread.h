#pragma once
// Threads, sleeping and thread-local slots with a destructor, over POSIX threads.
// - A started thread runs at once with the default stack size, never less than
//   VQ_SYS_THREAD_MIN_STACK (script code nests native calls); vq_sys_thread_join waits for it
//   without time-out and frees the handle. Every started thread must be joined exactly once.
// - Thread-local variables without a destructor are C++ thread_local. A slot made by
//   vq_fls_alloc holds one pointer per thread; when a thread ends, the slot's callback gets each
//   non-null value the thread left in a slot that is still allocated. vq_fls_free calls the
//   callback for the values that other threads still hold, on the calling thread, and returns
//   only after every callback of that slot, on any thread, has returned. A callback must not
//   wait for a lock that is held around vq_fls_free, nor free its own slot.
// - Callbacks of ending threads run from C++ thread-exit handlers, so the library stays loaded
//   until they have run.
// Failures set errno: 22 for bad arguments, 12 for exhausted memory, 11 when no thread or slot
// is to be had.

#include <cstddef>
#include <cstdint>

inline constexpr size_t VQ_SYS_THREAD_MIN_STACK = static_cast<size_t>(1) << 20;

struct vq_sys_thread;

typedef unsigned (*vq_thread_fn)(void *arg);

// Null with errno when no thread could be started.
vq_sys_thread *vq_sys_thread_start(vq_thread_fn fn, void *arg);
// Waits for the thread to end and frees the handle; the thread's result goes to *out_result
// (optional). False only for a null handle or a failed wait (the handle is then still freed).
bool vq_sys_thread_join(vq_sys_thread *thread, unsigned *out_result);
// The kernel's id of the calling thread.
uint32_t vq_sys_thread_id();
// Sleeps at least ms milliseconds (0 yields the processor).
void vq_sys_sleep(uint32_t ms);

typedef void (*vq_fls_callback)(void *value);

constexpr uint32_t VQ_FLS_OUT_OF_INDEXES = 0xFFFFFFFFu;
constexpr uint32_t VQ_FLS_MAXIMUM = 128;

// A new slot (every thread's value null), or VQ_FLS_OUT_OF_INDEXES (errno 11). callback may be null.
uint32_t vq_fls_alloc(vq_fls_callback callback);
// False (errno 22) for a slot that is not allocated, false (errno 12) when memory runs out.
bool vq_fls_set(uint32_t index, void *value);
// The calling thread's value; null for a slot that is not allocated (errno 22) or not set.
void *vq_fls_get(uint32_t index);
// False (errno 22) for a slot that is not allocated.
bool vq_fls_free(uint32_t index);
