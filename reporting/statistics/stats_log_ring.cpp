/*
 * Keeps log lines in a circular array of owned strings under one mutex. An add overwrites the slot
 * at next, and a drain walks from the oldest line to the newest before emptying the ring. Since
 * the array is made by an add that finds none, a changed slot count takes effect only after an
 * emptying.
 */
#include "reporting/statistics/stats_log_ring.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/cfe_params.h"
#include "config/cfg_pin.h"
#include "foundation/platform/vq_sys_sync.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_strbuf.h"

namespace {

struct Ring {
    char **slots;
    uint32_t size;
    uint32_t next;
    vq_mutex ring_lock;
};

Ring g_ring;
vq_once g_lock_once = VQ_ONCE_INIT;
thread_local bool t_adding = false;

bool make_lock(void *) {
    vq_mutex_init(&g_ring.ring_lock);
    return true;
}

bool lock_ready() {
    return vq_once_run(&g_lock_once, make_lock, nullptr);
}

// Frees the lines and the array; the caller holds the lock.
void clear_locked() {
    for (uint32_t i = 0; g_ring.slots && i < g_ring.size; ++i) std::free(g_ring.slots[i]);
    std::free(g_ring.slots);
    g_ring.slots = nullptr;
    g_ring.size = 0;
    g_ring.next = 0;
}

}  // namespace

void stats_log_ring_init() {
    if (!lock_ready()) return;
    vq_mutex_lock(&g_ring.ring_lock);
    clear_locked();
    vq_mutex_unlock(&g_ring.ring_lock);
}

void stats_log_ring_add(char *line) {
    if (!line) return;
    if (t_adding || !lock_ready()) {
        std::free(line);
        return;
    }
    t_adding = true;
    // Read with the guard up and before the lock is taken, so a warning logged on the way cannot
    // come back in and block on the mutex.
    const cfg_table_t *config = cfg_current();
    uint32_t size = config ? config->max_stats_log_messages : 0;
    if (size == 0) {
        std::free(line);
        t_adding = false;
        return;
    }
    vq_mutex_lock(&g_ring.ring_lock);
    if (!g_ring.slots) {
        g_ring.slots = static_cast<char **>(std::calloc(size, sizeof(char *)));
        g_ring.size = g_ring.slots ? size : 0;
        g_ring.next = 0;
    }
    if (g_ring.slots) {
        std::free(g_ring.slots[g_ring.next]);
        g_ring.slots[g_ring.next] = line;
        g_ring.next = (g_ring.next + 1) % g_ring.size;
        // The slot owns the line now; if the array could not be made, line stays set and is freed
        // below.
        line = nullptr;
    }
    vq_mutex_unlock(&g_ring.ring_lock);
    std::free(line);
    t_adding = false;
}

bool stats_log_ring_drain(vq_strbuilder *out) {
    if (!lock_ready()) return true;
    bool ok = true;
    vq_mutex_lock(&g_ring.ring_lock);
    // Past this test at least one slot is filled, which is what ends the search loop below. With 3
    // slots and lines a to d, the slots hold d, b, c and next is 1, giving b, c, d. With only a
    // and b, next is 2, that slot is empty, and the search moves on to 0.
    if (g_ring.slots && (g_ring.next != 0 || g_ring.slots[0])) {
        uint32_t start = g_ring.next;
        // Not wrapped: the oldest line is the first one after the next slot, cyclically.
        while (!g_ring.slots[start]) start = (start + 1) % g_ring.size;
        for (uint32_t n = 0; n < g_ring.size; ++n) {
            const char *line = g_ring.slots[(start + n) % g_ring.size];
            if (!line) break;
            if (out)
                ok &= vq_strbuilder_append_cstr(out, line) == 0 && vq_strbuilder_append(out, "\n", 1) == 0;
        }
        clear_locked();
    }
    vq_mutex_unlock(&g_ring.ring_lock);
    return ok;
}

void stats_log_ring_free() {
    if (!lock_ready()) return;
    vq_mutex_lock(&g_ring.ring_lock);
    clear_locked();
    vq_mutex_unlock(&g_ring.ring_lock);
}
