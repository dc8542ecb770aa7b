#pragma once
// Fingerprint tracking: the module state, the tracking line of each scored message or address,
// and the bounded queue through which scoring threads hand the lines to the tracking thread.
// - One sigtrack_state for the process. sigtrack_init sets it up once on the start-up thread
//   (after the statistics reporter) and sigtrack_shutdown releases it after the tracking thread
//   has stopped; no scoring call may run during either.
// - The rings hold SIGTRACK_LINE_ROOM bytes per element of "tracking input queue size", read
//   once by sigtrack_init; a size of 0 makes no rings: the module is still set up, appends
//   queue nothing and return 0.
// - sigtrack_append_message formats outside any lock and takes the input lock only to push one
//   record; a full ring drops its oldest lines. The switches are atomics: a line follows the
//   values read at its start. 0: queued or nothing to queue; 1: not set up, null record, no
//   memory, or the ring refused the line (longer than the ring can hold, or a damaged record).
// - Texts from rules and messages (hit names and texts, content-category abbreviations) are
//   written with msgstats_clean_bytes, so none can add a field or a line to a report.
// - Ring record payload: category u32, recipients u32, positive byte (host byte order), then
//   the line text without NUL: text length + SIGTRACK_ITEM_HEADER bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/vq_mutex.h"
#include "foundation/vq_ringq.h"
#include "foundation/vq_thread.h"
#include "reporting/tracking/sigfile.h"
#include "updates/download_state.h"

struct VQ_Tarv_MsgStats;
struct ipstats_state;
struct net_module;
struct vq_kvlist;
struct sigtrack_report;
struct sigtrack_skiprules;

constexpr uint32_t SIGTRACK_LINE_ROOM = 280;  // ring bytes per queue element, and the first line estimate
constexpr size_t SIGTRACK_ITEM_HEADER = 9;
constexpr size_t SIGTRACK_TOKEN_SIZE = 100;  // a hit token holds at most 99 characters
constexpr size_t SIGTRACK_SUFFIX_SIZE = 32;

struct sigtrack_item {
    char *text;  // the line with its line feed, NUL-terminated, owned
    uint32_t category;
    uint8_t positive;
    uint32_t recipients;
};

// The settings of the tracking service in force: the limits of a report and its skip rules.
struct sigtrack_dynconfig {
    uint32_t rules_id;
    uint32_t report_interval;         // seconds
    uint32_t max_headers_per_report;  // lines a report may take in one interval
    uint32_t headers_per_part;
    uint32_t max_ipstats_post_size;  // bytes
    sigtrack_skiprules *skip_rules;  // owned
};

struct sigtrack_state {
    vq_thread thread;
    vq_ringq *input_queue;
    vq_ringq *random_queue;
    vq_mutex input_lock;  // both rings
    uint32_t stop;        // under state_lock
    vq_mutex state_lock;
    sigtrack_dynconfig *current_config;  // under input_lock; null until the first settings
    sigtrack_dynconfig *pending_config;
    sigtrack_report *report;  // the report being filled (tracking thread)
    ipstats_state *ipstats;   // null when it could not be made
    std::atomic<uint32_t> tracking_switch;  // the service's "enable_sigtrack"; 0 until settings arrive
    std::atomic<uint32_t> ipstats_switch;   // the service's "enable_ipstats"
    uint32_t settings_interval;             // seconds; 3600 until settings arrive
    uint32_t ipstats_interval;
    int64_t last_settings_time;
    int64_t last_settings_attempt;
    int64_t report_start;
    int64_t last_warning_time;
    vq_kvlist *settings;  // the last accepted settings response (tracking thread)
    std::atomic<uint32_t> average_line_length;  // re-estimated after each report
    double encoding_ratio;
    net_module *network;  // reference taken by sigtrack_init, null when the module failed
    uint32_t report_serial;
    update_session session;  // handed to every tracking upload and settings download
    std::atomic<bool> set_up;
    bool thread_started;
    sigfile_manager *rule_files;
};

// The module's one state.
sigtrack_state *sigtrack_state_get();

void sigtrack_init(const char *argument);
void sigtrack_shutdown();

int sigtrack_append_message(VQ_Tarv_MsgStats *record, void *message);
// The same with the time of the line given: tests and the benchmark.
int sigtrack_append_message_at(VQ_Tarv_MsgStats *record, void *message, uint64_t now);

// Sets both switches under the input lock (the settings of the tracking service).
void sigtrack_set_switches(uint32_t tracking, uint32_t ipstats);
// Takes the oldest queued line under the input lock: 0 with *out (null when the queue is empty
// or missing), 1 for a damaged record (the ring is emptied).
int sigtrack_take_line(sigtrack_item **out);

// Ring copy-in and copy-out callbacks (vq_ringq_push, vq_ringq_pop).
void sigtrack_item_pack(void *destination, const void *item, size_t length);
void sigtrack_item_unpack(void **out, const void *payload, size_t length);
void sigtrack_item_free(sigtrack_item *item);
