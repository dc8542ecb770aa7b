#pragma once
// The services the scoring front end calls in the reporting and networking modules: statistics
// accounting, the statistics log ring, fingerprint tracking, the operating-system text and the
// local host name. Their owners register them with scoring_services_install when they start;
// until then every call here does nothing (the OS text then comes from uname, the host name is
// empty and tracking reports success).
// - Install before the bootstrap and before any scoring; installing while messages are scored
//   is not supported. A null member is an absent service; null empties every member.
// - The log-ring member is also what the bootstrap gives the log core (host_log_set_hooks).

#include <cstddef>
#include <cstdint>

struct VQ_Tarv_MsgStats;

struct scoring_services {
    void (*stats_log_ring_init)();
    // Takes ownership of a malloc'd line.
    void (*stats_log_ring_add)(char *line);
    void (*stats_add_message)(const VQ_Tarv_MsgStats *record);
    // 0 queued (or nothing to queue), non-zero failure.
    int (*sigtrack_append_message)(VQ_Tarv_MsgStats *record, void *message);
    // A malloc'd text the caller frees, or null.
    char *(*os_info_string)();
    // Writes the NUL-terminated local host name, cut to size.
    void (*net_local_fqdn)(char *out, size_t size);
    // Adds amount to the numbered event or API counter.
    void (*stats_counter_add)(uint32_t counter, uint32_t amount);
};

void scoring_services_install(const scoring_services *services);
const scoring_services *scoring_services_current();

void scoring_stats_log_ring_init();
void scoring_stats_add_message(const VQ_Tarv_MsgStats *record);
void scoring_stats_counter_add(uint32_t counter, uint32_t amount);
int scoring_sigtrack_append_message(VQ_Tarv_MsgStats *record, void *message);
// The installed text, else "<system> <architecture> <major>.<minor>.<build> <release> " from
// uname, else "No operating system information found". Malloc'd; null only without memory.
char *scoring_os_info_string();
// The text from uname alone, as above; what the networking module installs.
char *scoring_os_info_uname();
// Empty without the service; nothing for a null out or size 0.
void scoring_net_local_fqdn(char *out, size_t size);
