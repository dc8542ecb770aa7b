#include "foundation/platform/vq_sys_thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

struct vq_sys_thread {
    pthread_t id;
    vq_thread_fn fn;
    void *arg;
    unsigned result;
};

static void *thread_main(void *p) {
    auto *t = static_cast<vq_sys_thread *>(p);
    t->result = t->fn(t->arg);
    return nullptr;
}

vq_sys_thread *vq_sys_thread_start(vq_thread_fn fn, void *arg) {
    if (!fn) {
        errno = EINVAL;
        return nullptr;
    }
    auto *t = static_cast<vq_sys_thread *>(calloc(1, sizeof(vq_sys_thread)));
    if (!t) {
        errno = ENOMEM;
        return nullptr;
    }
    t->fn = fn;
    t->arg = arg;
    pthread_attr_t attr;
    int rc = pthread_getattr_default_np(&attr);
    if (rc == 0) {
        size_t size = 0;
        if (pthread_attr_getstacksize(&attr, &size) == 0 && size < VQ_SYS_THREAD_MIN_STACK)
            pthread_attr_setstacksize(&attr, VQ_SYS_THREAD_MIN_STACK);
        rc = pthread_create(&t->id, &attr, thread_main, t);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        free(t);
        errno = rc;
        return nullptr;
    }
    return t;
}

bool vq_sys_thread_join(vq_sys_thread *thread, unsigned *out_result) {
    if (!thread) {
        errno = EINVAL;
        return false;
    }
    int rc = pthread_join(thread->id, nullptr);
    if (rc == 0 && out_result) *out_result = thread->result;
    free(thread);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    return true;
}

uint32_t vq_sys_thread_id() {
    return static_cast<uint32_t>(gettid());
}

void vq_sys_sleep(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Slots with a destructor. Each thread that sets a value gets a block of values, linked into a
// registry so that freeing a slot reaches the values other threads hold. The block is owned by
// a thread_local holder whose destructor runs the callbacks when the thread ends; glibc keeps
// the library loaded until such destructors have run. All shared state is constant-initialised
// and never destroyed, so threads that end during process exit still find it.
namespace {

enum SlotState : int { kFree = 0, kInUse = 1, kFreeing = 2 };

struct Slot {
    std::atomic<int> state;
    vq_fls_callback callback;  // read and written under g_lock
    uint32_t in_flight;        // callbacks of ending threads running outside the lock
};

struct Block {
    std::atomic<void *> values[VQ_FLS_MAXIMUM];
    Block *prev;
    Block *next;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_idle = PTHREAD_COND_INITIALIZER;
Slot g_slots[VQ_FLS_MAXIMUM];
Block *g_blocks;

void unlink_block(Block *b) {
    if (b->prev)
        b->prev->next = b->next;
    else
        g_blocks = b->next;
    if (b->next) b->next->prev = b->prev;
    b->prev = b->next = nullptr;
}

struct Holder {
    Block *block = nullptr;
    ~Holder();
};

thread_local Holder t_holder;

Holder::~Holder() {
    Block *b = block;
    if (!b) return;
    struct Pending {
        uint32_t index;
        vq_fls_callback callback;
        void *value;
    };
    Pending pending[VQ_FLS_MAXIMUM];
    uint32_t n = 0;
    pthread_mutex_lock(&g_lock);
    unlink_block(b);
    for (uint32_t i = 0; i < VQ_FLS_MAXIMUM; i++) {
        void *v = b->values[i].exchange(nullptr, std::memory_order_relaxed);
        // A slot being freed still gets its callback here: its freer waits for in_flight.
        if (!v || g_slots[i].state.load(std::memory_order_relaxed) == kFree || !g_slots[i].callback) continue;
        g_slots[i].in_flight++;
        pending[n++] = {i, g_slots[i].callback, v};
    }
    pthread_mutex_unlock(&g_lock);
    for (uint32_t k = 0; k < n; k++) pending[k].callback(pending[k].value);
    pthread_mutex_lock(&g_lock);
    for (uint32_t k = 0; k < n; k++) g_slots[pending[k].index].in_flight--;
    pthread_cond_broadcast(&g_idle);
    block = nullptr;
    pthread_mutex_unlock(&g_lock);
    free(b);
}

bool slot_in_use(uint32_t index) {
    return index < VQ_FLS_MAXIMUM && g_slots[index].state.load(std::memory_order_acquire) == kInUse;
}

}  // namespace

uint32_t vq_fls_alloc(vq_fls_callback callback) {
    pthread_mutex_lock(&g_lock);
    for (uint32_t i = 0; i < VQ_FLS_MAXIMUM; i++) {
        if (g_slots[i].state.load(std::memory_order_relaxed) != kFree) continue;
        g_slots[i].callback = callback;
        g_slots[i].in_flight = 0;
        g_slots[i].state.store(kInUse, std::memory_order_release);
        pthread_mutex_unlock(&g_lock);
        return i;
    }
    pthread_mutex_unlock(&g_lock);
    errno = EAGAIN;
    return VQ_FLS_OUT_OF_INDEXES;
}

bool vq_fls_set(uint32_t index, void *value) {
    if (!slot_in_use(index)) {
        errno = EINVAL;
        return false;
    }
    Holder &h = t_holder;
    if (!h.block) {
        if (!value) return true;
        auto *b = static_cast<Block *>(calloc(1, sizeof(Block)));
        if (!b) {
            errno = ENOMEM;
            return false;
        }
        pthread_mutex_lock(&g_lock);
        b->next = g_blocks;
        if (g_blocks) g_blocks->prev = b;
        g_blocks = b;
        h.block = b;
        pthread_mutex_unlock(&g_lock);
    }
    h.block->values[index].store(value, std::memory_order_relaxed);
    return true;
}

void *vq_fls_get(uint32_t index) {
    if (!slot_in_use(index)) {
        errno = EINVAL;
        return nullptr;
    }
    Block *b = t_holder.block;
    return b ? b->values[index].load(std::memory_order_relaxed) : nullptr;
}

bool vq_fls_free(uint32_t index) {
    if (index >= VQ_FLS_MAXIMUM) {
        errno = EINVAL;
        return false;
    }
    pthread_mutex_lock(&g_lock);
    Slot &s = g_slots[index];
    if (s.state.load(std::memory_order_relaxed) != kInUse) {
        pthread_mutex_unlock(&g_lock);
        errno = EINVAL;
        return false;
    }
    s.state.store(kFreeing, std::memory_order_release);
    vq_fls_callback callback = s.callback;
    // Take the values out one at a time and call the callback outside the lock; the list is
    // walked again from its head each time because ending threads unlink their blocks meanwhile.
    for (;;) {
        void *v = nullptr;
        for (Block *b = g_blocks; b && !v; b = b->next) {
            v = b->values[index].exchange(nullptr, std::memory_order_relaxed);
        }
        if (!v) break;
        if (callback) {
            pthread_mutex_unlock(&g_lock);
            callback(v);
            pthread_mutex_lock(&g_lock);
        }
    }
    while (s.in_flight > 0) pthread_cond_wait(&g_idle, &g_lock);
    s.callback = nullptr;
    s.state.store(kFree, std::memory_order_release);
    pthread_mutex_unlock(&g_lock);
    return true;
}
