/*
 * Lets the configuration code act on the engine through a table of function pointers, and puts the
 * configured category order in place when the started flag goes up. The hooks read the two atomics
 * or convert between plain arrays and the hot-set's lists. engine_set_started goes through
 * set_precedence_hook as well, so both routes drop repeats in the same way.
 */
#include "scoring/engine_state.h"

#include <cstdlib>

#include "config/cfe_engine.h"
#include "config/keys/cfg_key_hooks.h"
#include "config/keys/cfg_signature_keys.h"
#include "host/host_log.h"
#include "scoring/debug_mbox.h"
#include "scoring/hotset/hotset_db.h"

std::atomic<pinnix_instance *> engine_instance{nullptr};

namespace {

constexpr int kCodePrecedenceAtStart = 2964;

std::atomic<bool> g_started{false};

pinnix_instance *instance_hook() {
    return engine_instance.load(std::memory_order_acquire);
}

bool started_hook() {
    return g_started.load(std::memory_order_acquire);
}

// For 5, 3, 5 the list becomes 5, 3: the third add is refused, the search finds 5 and the loop
// goes on. The list is freed on each way out, so the hot-set must not keep the pointer.
bool set_precedence_hook(const uint32_t *items, size_t count) {
    uint_list *list = uint_list_new();
    if (!list) return false;
    for (size_t i = 0; i < count; ++i) {
        if (uint_list_add_unique(list, items[i])) continue;
        // A repeat is dropped; anything else is a failed append.
        const uint32_t *have = nullptr;
        uint64_t n = uint_list_items(list, &have);
        bool present = false;
        for (uint64_t k = 0; k < n && !present; ++k) present = have[k] == items[i];
        if (!present) {
            uint_list_free(list);
            return false;
        }
    }
    bool ok = hotset_set_category_precedence(hotset_db_global(), list);
    uint_list_free(list);
    return ok;
}

bool get_precedence_hook(uint32_t **items, size_t *count) {
    uint_list *list = hotset_get_category_precedence(hotset_db_global());
    if (!list) return false;
    *items = list->items;
    *count = static_cast<size_t>(list->count);
    // The array now belongs to the caller; clearing the pointer keeps uint_list_free from
    // releasing it.
    list->items = nullptr;
    uint_list_free(list);
    return true;
}

}  // namespace

bool engine_is_started() {
    return g_started.load(std::memory_order_acquire);
}

bool engine_set_started(bool started) {
    if (!started) {
        g_started.store(false, std::memory_order_release);
        return true;
    }
    // Under the engine lock no commit runs between reading the value and raising the flag.
    cfe_engine_lock();
    bool ok = true;
    // Only the call that finds the flag lowered installs the order; a repeated raise returns true
    // without parsing again. A failed install is logged and returns false, but the flag stays up.
    if (!g_started.exchange(true, std::memory_order_acq_rel)) {
        const cfe_param_t *row = cfe_find_row("category precedence");
        const char *value = row ? row->current_value : nullptr;
        if (value) {
            uint32_t *items = nullptr;
            size_t count = 0;
            char error_text[CFE_ERROR_SIZE] = "";
            int rc = cfg_parse_category_precedence(row->name, value, &items, &count, error_text,
                                                   sizeof error_text);
            ok = rc == CFE_OK && set_precedence_hook(items, count);
            free(items);
            if (!ok)
                log_message(HOST_LOG_ERR, "CORE", kCodePrecedenceAtStart,
                            "Could not install the category precedence in force: %s",
                            rc != CFE_OK ? error_text : "the signature database refused it");
        }
    }
    cfe_engine_unlock();
    return ok;
}

void engine_state_attach_config() {
    // Static, so the table outlives this call whether the installer keeps its address or copies
    // it.
    static constexpr cfg_key_hooks hooks{
        .engine_instance = instance_hook,
        .engine_started = started_hook,
        .set_category_precedence = set_precedence_hook,
        .get_category_precedence = get_precedence_hook,
        .debug_mbox_set_path = debug_mbox_config_set_path,
        .debug_mbox_disable = debug_mbox_config_disable,
    };
    cfg_key_hooks_install(&hooks);
}
