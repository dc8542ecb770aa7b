#pragma once
// The pool of per-thread analysis states and the list of per-message check callbacks.
// - A ThreadState holds one analyzer of engine_instance, made when the state is; one thread
//   uses a state at a time and gives it back, so a process makes at most one state per thread
//   that scores at once. States live until the pool is deleted.
// - The process's pool is made on first use (thread_state_pool_global), deleted by the engine's
//   shutdown (thread_state_pool_delete_global, which must run while nothing scores) and made
//   again by the next bootstrap (thread_state_pool_rebuild_global). Acquiring from a missing
//   pool gives no state.
// - Each thread keeps the state it released last in a thread-local cache, tagged with its
//   pool's serial, and takes it again at its next acquire without a lock. A cached state of a
//   pool since deleted is dropped unused (the pool freed it); when the thread ends, its cached
//   state goes back on the free stack of its pool if that pool is still the process's.
// - Locks: the free-stack lock (spin 4000) guards only the pop and the push, the all-states lock
//   only the append of a new state; neither is held during an analysis or with the other, and
//   neither is taken for a thread's repeated acquire and release of its cached state.
// - Check callbacks: registered by the plug-in checks' init before any scoring, called by the
//   scoring road in registration order, read without a lock. Once a message has been scored no
//   callback is added (the refusal is logged) until the engine's shutdown clears that state.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_list.h"
#include "foundation/vq_mutex.h"

struct pinnix_analyzer;
struct VQ_Tarv_MsgStats;

class ThreadState {
  public:
    explicit ThreadState(pinnix_analyzer *analyzer) : analyzer(analyzer) {}
    ~ThreadState();
    ThreadState(const ThreadState &) = delete;
    ThreadState &operator=(const ThreadState &) = delete;

    pinnix_analyzer *const analyzer;  // null when it could not be made
};

class ThreadStatePool {
  public:
    ThreadStatePool();
    ~ThreadStatePool();
    ThreadStatePool(const ThreadStatePool &) = delete;
    ThreadStatePool &operator=(const ThreadStatePool &) = delete;

    const uint64_t serial;  // unique per pool made in the process
    List<ThreadState *, 64> free_stack;
    vq_mutex free_lock;
    ObjectList<ThreadState> all_states;
    vq_mutex all_lock;
};

struct thread_state_ref {
    ThreadState *state;  // null when none could be had
    ThreadStatePool *pool;
};

// Pops a free state, or makes one holding a new analyzer of engine_instance (a state whose
// analyzer could not be made comes back holding none). {null, pool} when the new state cannot
// be kept; {null, null} for a null pool.
thread_state_ref thread_state_pool_acquire(ThreadStatePool *pool);
// Pushes the state back; a null pool or state does nothing. A state that cannot be pushed
// stays owned by the pool's all-states list and is simply not reused.
void thread_state_pool_release(ThreadStatePool *pool, ThreadState *state);
// The number of states the pool has made.
size_t thread_state_pool_size(ThreadStatePool *pool);

// The process's pool: made at the first call, null after a delete until the next rebuild.
ThreadStatePool *thread_state_pool_global();
// Makes the pool when there is none; false when memory runs out.
bool thread_state_pool_rebuild_global();
void thread_state_pool_delete_global();

typedef void (*check_callback_fn)(void *message, VQ_Tarv_MsgStats *record);

// Appends the callback unless it is already in the list. Dropped without a message when the
// list cannot grow; refused with an ERR "CORE" line (2966) once scoring has begun.
void check_callback_register(check_callback_fn callback);
// The list in registration order (*count entries); the pointer may be null when empty.
check_callback_fn const *check_callbacks(size_t *count);
// Marks that scoring has begun (the road calls it for every message, cheaply).
void check_callbacks_scoring_began();
// The engine's shutdown: scoring may begin again after a fresh start.
void check_callbacks_scoring_ended();
