#include "scoring/thread_state.h"

#include <atomic>
#include <new>

#include "analysis/pinnix_instance.h"
#include "foundation/vq_mutex.h"
#include "host/host_log.h"
#include "scoring/engine_state.h"

namespace {

constexpr int kCodeLateCallback = 2966;

std::atomic<ThreadStatePool *> g_pool{nullptr};
vq_once g_pool_once = VQ_ONCE_INIT;
vq_srwlock g_pool_build_lock = VQ_SRWLOCK_INIT;

// Under the build lock: a pool unless one exists; false when none could be made.
bool build_pool_locked() {
    if (!g_pool.load(std::memory_order_acquire))
        g_pool.store(new (std::nothrow) ThreadStatePool(), std::memory_order_release);
    return g_pool.load(std::memory_order_acquire) != nullptr;
}

bool build_pool(void *) {
    vq_srwlock_acquire_exclusive(&g_pool_build_lock);
    build_pool_locked();
    vq_srwlock_release_exclusive(&g_pool_build_lock);
    return true;  // a failed first build is not retried here: rebuild_global does that
}

// Made on first use, so a check's init at any point of start-up finds it.
List<check_callback_fn, 64> &callback_list() {
    static List<check_callback_fn, 64> list;
    return list;
}

std::atomic<bool> g_scoring_began{false};

// Every pool gets the next serial, so a thread's cache can tell its pool from a later one made
// at the same address.
std::atomic<uint64_t> g_pool_serial{0};

void push_free(ThreadStatePool *pool, ThreadState *state) {
    vq_mutex_lock(&pool->free_lock);
    pool->free_stack.append(state);
    vq_mutex_unlock(&pool->free_lock);
}

// The state this thread used last, kept for its next message so the pool's lock is not taken
// per message. A state of an older pool (deleted by a shutdown, which freed it) is dropped
// unused; at thread exit the state goes back to its pool when that pool is still the process's.
struct CachedState {
    ThreadState *state = nullptr;
    uint64_t serial = 0;
    bool gone = false;
    ~CachedState() {
        gone = true;
        if (!state) return;
        vq_srwlock_acquire_shared(&g_pool_build_lock);
        ThreadStatePool *pool = g_pool.load(std::memory_order_acquire);
        if (pool && pool->serial == serial) push_free(pool, state);
        vq_srwlock_release_shared(&g_pool_build_lock);
        state = nullptr;
    }
};

thread_local CachedState t_cached;

}  // namespace

ThreadState::~ThreadState() {
    pinnix_analyzer_free(analyzer);
}

ThreadStatePool::ThreadStatePool() : serial(g_pool_serial.fetch_add(1, std::memory_order_relaxed) + 1) {
    vq_mutex_init_spin(&free_lock);
    vq_mutex_init(&all_lock);
}

ThreadStatePool::~ThreadStatePool() {
    vq_mutex_destroy(&free_lock);
    vq_mutex_destroy(&all_lock);
}

thread_state_ref thread_state_pool_acquire(ThreadStatePool *pool) {
    if (!pool) return {nullptr, nullptr};
    CachedState &cached = t_cached;
    if (ThreadState *state = cached.state) {
        cached.state = nullptr;
        if (cached.serial == pool->serial) return {state, pool};
    }
    vq_mutex_lock(&pool->free_lock);
    if (pool->free_stack.count) {
        ThreadState *state = pool->free_stack.items[--pool->free_stack.count];
        vq_mutex_unlock(&pool->free_lock);
        return {state, pool};
    }
    vq_mutex_unlock(&pool->free_lock);

    pinnix_instance *instance = engine_instance.load(std::memory_order_acquire);
    pinnix_analyzer *analyzer = instance ? pinnix_analyzer_new(instance) : nullptr;
    auto *state = new (std::nothrow) ThreadState(analyzer);
    if (!state) {
        pinnix_analyzer_free(analyzer);
        return {nullptr, pool};
    }
    vq_mutex_lock(&pool->all_lock);
    bool kept = pool->all_states.append_owned(state);  // deletes the state when it cannot grow
    vq_mutex_unlock(&pool->all_lock);
    return {kept ? state : nullptr, pool};
}

void thread_state_pool_release(ThreadStatePool *pool, ThreadState *state) {
    if (!pool || !state) return;
    CachedState &cached = t_cached;
    if (!cached.state && !cached.gone) {
        cached.state = state;
        cached.serial = pool->serial;
        return;
    }
    push_free(pool, state);
}

size_t thread_state_pool_size(ThreadStatePool *pool) {
    if (!pool) return 0;
    vq_mutex_lock(&pool->all_lock);
    size_t n = pool->all_states.count;
    vq_mutex_unlock(&pool->all_lock);
    return n;
}

ThreadStatePool *thread_state_pool_global() {
    vq_once_run(&g_pool_once, build_pool, nullptr);
    return g_pool.load(std::memory_order_acquire);
}

bool thread_state_pool_rebuild_global() {
    if (thread_state_pool_global()) return true;
    vq_srwlock_acquire_exclusive(&g_pool_build_lock);
    bool built = build_pool_locked();
    vq_srwlock_release_exclusive(&g_pool_build_lock);
    return built;
}

void thread_state_pool_delete_global() {
    thread_state_pool_global();  // a later first use must not bring it back
    vq_srwlock_acquire_exclusive(&g_pool_build_lock);
    delete g_pool.exchange(nullptr, std::memory_order_acq_rel);
    vq_srwlock_release_exclusive(&g_pool_build_lock);
}

void check_callback_register(check_callback_fn callback) {
    if (!callback) return;
    if (g_scoring_began.load(std::memory_order_acquire)) {
        log_message(HOST_LOG_ERR, "CORE", kCodeLateCallback,
                    "Check callback not registered: messages are already being scored");
        return;
    }
    List<check_callback_fn, 64> &list = callback_list();
    for (size_t i = 0; i < list.count; ++i)
        if (list.items[i] == callback) return;
    list.append(callback);
}

check_callback_fn const *check_callbacks(size_t *count) {
    List<check_callback_fn, 64> &list = callback_list();
    if (count) *count = list.count;
    return list.items;
}

void check_callbacks_scoring_began() {
    if (!g_scoring_began.load(std::memory_order_relaxed))
        g_scoring_began.store(true, std::memory_order_release);
}

void check_callbacks_scoring_ended() {
    g_scoring_began.store(false, std::memory_order_release);
}
