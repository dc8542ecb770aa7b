/*
 * Answers two questions for URL extraction: whether a code point is in the current invisible set,
 * and whether the unanchored switch is on for the calling thread. Lookups search the set under a
 * shared lock, and an install swaps it under the exclusive one. The switch is read from the
 * thread's copy between analysis begin and end, otherwise from the atomic.
 */
#include "analysis/url_settings.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "foundation/platform/vq_sys_sync.h"

namespace {

// Keep in ascending order: the lookup is a binary search, and only installed arrays get sorted.
uint32_t g_builtin_invisibles[] = {0x00AD, 0x180E, 0x200B, 0x200C, 0x2060, 0x2063, 0xFEFF};

struct InvisibleSet {
    uint32_t *items;
    size_t count;
};

vq_srwlock g_invisible_lock = VQ_SRWLOCK_INIT;
InvisibleSet url_invisible_set = {g_builtin_invisibles,
                                  sizeof(g_builtin_invisibles) / sizeof(g_builtin_invisibles[0])};

std::atomic<bool> g_unanchored{false};

struct AnalysisUnanchored {
    bool active;
    bool value;
};

thread_local AnalysisUnanchored t_unanchored = {false, false};

}  // namespace

bool url_invisibles_install(uint32_t *cps, size_t count) {
    if (!cps && count != 0) return false;
    if (count) std::sort(cps, cps + count);
    vq_srwlock_acquire_exclusive(&g_invisible_lock);
    uint32_t *previous = url_invisible_set.items;
    url_invisible_set = {cps, count};
    vq_srwlock_release_exclusive(&g_invisible_lock);
    // Freed after the swap: readers use the pointer only under the shared lock, so none still
    // holds it.
    if (previous != g_builtin_invisibles && previous != cps) free(previous);
    return true;
}

bool url_is_invisible(uint32_t cp) {
    vq_srwlock_acquire_shared(&g_invisible_lock);
    const uint32_t *first = url_invisible_set.items;
    bool found = first && std::binary_search(first, first + url_invisible_set.count, cp);
    vq_srwlock_release_shared(&g_invisible_lock);
    return found;
}

void url_set_unanchored(bool on) {
    g_unanchored.store(on, std::memory_order_relaxed);
    if (t_unanchored.active) t_unanchored.value = on;
}

bool url_unanchored_get() {
    return t_unanchored.active ? t_unanchored.value : g_unanchored.load(std::memory_order_relaxed);
}

void url_unanchored_analysis_begin() {
    t_unanchored = {true, g_unanchored.load(std::memory_order_relaxed)};
}

// Brackets do not nest: an inner end also closes the outer analysis.
void url_unanchored_analysis_end() {
    t_unanchored = {false, false};
}
