#pragma once
// The tracking service's settings and the dynamic configuration built from them.
// - sigtrack_settings_download asks the service for its settings (a POST of the identification
//   fields and the current throughput, escaped as one text), checks every required value of the
//   answer before anything changes, then applies it: switches, intervals, IP-statistics limits,
//   a reset on "reset_now", and a new pending dynamic configuration (downloading the rule files
//   it names). A refused answer keeps the previous settings list and configurations.
// - The dynamic configuration in force (state->current_config) is replaced only while no
//   report exists, under the input lock, so a report's limits never change during its period.
// - A configuration owns its skip rules; the skip rules hold one reference on each rule file
//   of the state's rule file manager, released by sigtrack_dynconfig_free.
// - Everything here runs on the tracking thread. Results: 0 done or accepted, 1 failed or
//   refused (logged). The rate-limited warnings (2387 to 2391) appear at most every 300 s.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_kvtok.h"
#include "foundation/vq_strbuf.h"

struct download_step_status;
struct http_transfer;
struct sigfile;
struct sigtrack_dynconfig;
struct sigtrack_state;

constexpr char SIGTRACK_UPDATE_PATH[] = "sigtrack/update";
constexpr uint32_t SIGTRACK_DEFAULT_LINE_BYTES = 168;  // bytes per line when no estimate is given
constexpr int64_t SIGTRACK_WARNING_INTERVAL = 300;     // seconds between rate-limited warnings

struct sigtrack_skiprules {
    sigfile *exclusion;
    sigfile *inclusion;
    sigfile *shrinking;
    uint32_t exclude_legit;
    uint32_t exclude_spam;
    uint32_t include_legit;
    uint32_t include_spam;
    uint64_t include_engine_mask;
    uint32_t include_random_headers;
    uint32_t *categories;  // sorted ascending, owned
    uint32_t category_count;
    uint64_t shrink_engine_mask;
};

// One settings download: its transfer (which also fetches the rule files the settings name)
// and the response text.
struct sigtrack_connection {
    http_transfer *transfer;
    vq_strbuilder *response;
};

// User data of sigtrack_settings_request_cb.
struct sigtrack_settings_request {
    sigtrack_state *state;
    sigtrack_connection *connection;
    char error[200];
};

int sigtrack_settings_download(sigtrack_state *state);
// The transfer callback (transfer_fn) of the settings request: an http_result.
int sigtrack_settings_request_cb(void *user, void *request, const char *user_name, const char *password,
                                 download_step_status *status, uint8_t protect);
// Checks the response whole; accepted, it replaces the state's settings list.
int sigtrack_settings_parse(sigtrack_state *state, sigtrack_connection *connection);
int sigtrack_settings_check_number(sigtrack_state *state, const vq_kvlist *list, const char *name,
                                   uint32_t minimum, bool zero_allowed);
// Reads the switches and intervals of the settings list; the caller holds the input lock.
int sigtrack_settings_read_switches(sigtrack_state *state, uint32_t *reset);
int sigtrack_settings_apply(sigtrack_state *state, sigtrack_connection *connection);
// 0 with *out set from a decimal value, or left when the name is absent or empty; otherwise the
// reading's error number (EINVAL: no digits or a sign, ERANGE: above 32 bits), *out left.
int sigtrack_settings_get_u32(const vq_kvlist *list, const char *name, uint32_t *out);
void sigtrack_connection_free(sigtrack_connection *connection);

// *out = a new all-zero configuration with all-zero skip rules: 0, or 1 without memory.
int sigtrack_dynconfig_new(sigtrack_dynconfig **out);
// Fills the configuration from a settings list; bytes_per_line 0 counts as 168. With a transfer
// new rule files are downloaded; without one only cached files are found.
int sigtrack_dynconfig_apply(sigtrack_dynconfig *config, const vq_kvlist *list, uint32_t bytes_per_line,
                             http_transfer *transfer);
int sigtrack_skiprules_update(sigtrack_skiprules *rules, const vq_kvlist *list, http_transfer *transfer);
// *out = a copy holding its own rule file references.
int sigtrack_dynconfig_copy(sigtrack_dynconfig **out, const sigtrack_dynconfig *source);
// Puts a copy of the pending configuration in force.
int sigtrack_dynconfig_activate(sigtrack_state *state);
void sigtrack_dynconfig_free(sigtrack_dynconfig *config);
// qsort and bsearch order of u32 values.
int sigtrack_compare_u32(const void *a, const void *b);

// The report's line limit in one interval: the service's maximum, bounded by the bandwidth
// (bytes per second * interval / bytes per line, in 64 bits).
uint32_t sigtrack_bandwidth_bound(uint32_t max_headers, double megabits, uint32_t interval,
                                  uint32_t bytes_per_line);
