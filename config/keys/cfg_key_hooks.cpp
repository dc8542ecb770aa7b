/*
 * Holds one process-wide set of function pointers that an installer writes and the key handlers
 * read. Each pointer is atomic by itself, so a reader gets either the old or the new one, but a
 * copy taken during an install can hold some of each.
 */
#include "config/keys/cfg_key_hooks.h"

#include <atomic>

namespace {

// Member by member, so that a repeated install never races a commit reading the table.
struct InstalledHooks {
    std::atomic<pinnix_instance *(*)()> engine_instance{nullptr};
    std::atomic<bool (*)()> engine_started{nullptr};
    std::atomic<bool (*)(const uint32_t *, size_t)> set_category_precedence{nullptr};
    std::atomic<bool (*)(uint32_t **, size_t *)> get_category_precedence{nullptr};
    std::atomic<void (*)(const char *)> debug_mbox_set_path{nullptr};
    std::atomic<void (*)()> debug_mbox_disable{nullptr};
};

InstalledHooks g_hooks;

}  // namespace

void cfg_key_hooks_install(const cfg_key_hooks *hooks) {
    // Null becomes a table of null members, so emptying the hooks takes the same path as
    // installing them.
    const cfg_key_hooks h = hooks ? *hooks : cfg_key_hooks{};
    g_hooks.engine_instance.store(h.engine_instance);
    g_hooks.engine_started.store(h.engine_started);
    g_hooks.set_category_precedence.store(h.set_category_precedence);
    g_hooks.get_category_precedence.store(h.get_category_precedence);
    g_hooks.debug_mbox_set_path.store(h.debug_mbox_set_path);
    g_hooks.debug_mbox_disable.store(h.debug_mbox_disable);
}

cfg_key_hooks cfg_key_hooks_installed() {
    return cfg_key_hooks{
        .engine_instance = g_hooks.engine_instance.load(),
        .engine_started = g_hooks.engine_started.load(),
        .set_category_precedence = g_hooks.set_category_precedence.load(),
        .get_category_precedence = g_hooks.get_category_precedence.load(),
        .debug_mbox_set_path = g_hooks.debug_mbox_set_path.load(),
        .debug_mbox_disable = g_hooks.debug_mbox_disable.load(),
    };
}

pinnix_instance *cfg_key_engine_instance() {
    // Loaded once into a local, so that the pointer tested is the pointer called even if an
    // install comes in between.
    auto fn = g_hooks.engine_instance.load();
    return fn ? fn() : nullptr;
}
