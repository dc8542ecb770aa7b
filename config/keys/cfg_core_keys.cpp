#include "config/keys/cfg_core_keys.h"

#include <atomic>

namespace {

std::atomic<void (*)(const char *)> g_mbox_set_path{nullptr};
std::atomic<void (*)()> g_mbox_disable{nullptr};
std::atomic<pinnix_instance *(*)()> g_engine_instance{nullptr};

}  // namespace

void cfg_core_set_debug_mbox_hooks(const cfg_debug_mbox_hooks *hooks) {
    g_mbox_set_path.store(hooks ? hooks->set_path : nullptr);
    g_mbox_disable.store(hooks ? hooks->disable : nullptr);
}

void cfg_core_set_engine_instance_hook(pinnix_instance *(*engine_instance)()) {
    g_engine_instance.store(engine_instance);
}
