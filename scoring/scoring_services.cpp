/*
 * Sends scoring calls through one process-wide table of function pointers, which starts empty and
 * is replaced whole at each install. A wrapper tests its pointer first and falls back to doing
 * nothing, returning 0 or building text from the system's version data. The table has no lock, so
 * it must be filled before threads use it.
 */
#include "scoring/scoring_services.h"

#include <cstdlib>
#include <cstring>

#include "foundation/platform/vq_sys_info.h"
#include "foundation/vq_safestr.h"

namespace {

scoring_services g_services{};

const char *architecture_name(uint32_t architecture) {
    switch (architecture) {
        case VQ_ARCH_X86:
            return "x86";
        case VQ_ARCH_IA64:
            return "IA64";
        case VQ_ARCH_X64:
            return "x64";
        default:
            return "Unknown Processor";
    }
}

}  // namespace

void scoring_services_install(const scoring_services *services) {
    g_services = services ? *services : scoring_services{};
}

const scoring_services *scoring_services_current() {
    // The address stays the same across installs, so a held pointer shows the members installed
    // last.
    return &g_services;
}

void scoring_stats_log_ring_init() {
    if (g_services.stats_log_ring_init) g_services.stats_log_ring_init();
}

void scoring_stats_add_message(const VQ_Tarv_MsgStats *record) {
    if (g_services.stats_add_message) g_services.stats_add_message(record);
}

void scoring_stats_counter_add(uint32_t counter, uint32_t amount) {
    if (g_services.stats_counter_add) g_services.stats_counter_add(counter, amount);
}

int scoring_sigtrack_append_message(VQ_Tarv_MsgStats *record, void *message) {
    return g_services.sigtrack_append_message ? g_services.sigtrack_append_message(record, message) : 0;
}

char *scoring_os_info_string() {
    if (g_services.os_info_string) return g_services.os_info_string();
    return scoring_os_info_uname();
}

char *scoring_os_info_uname() {
    vq_os_version version;
    if (!vq_sys_os_version(&version)) return strdup("No operating system information found");
    char text[4 * VQ_OS_TEXT_MAX + 64];
    // A formatting failure, reported as -1, ends in the same fixed text as a failed version query.
    if (vq_snprintf(text, sizeof text, "%s %s %u.%u.%u %s ", version.system,
                    architecture_name(version.architecture), version.major, version.minor, version.build,
                    version.release) == -1)
        return strdup("No operating system information found");
    return strdup(text);
}

void scoring_net_local_fqdn(char *out, size_t size) {
    if (!out || !size) return;
    // Callers read an empty name when the service is absent; the later write at size - 1 bounds
    // whatever a service left in the buffer.
    out[0] = '\0';
    if (g_services.net_local_fqdn) {
        g_services.net_local_fqdn(out, size);
        out[size - 1] = '\0';
    }
}
