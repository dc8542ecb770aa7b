#pragma once
// IP statistics: per period, how often each address of the tracking lines was seen, how many
// of those messages scored above 0 and how many recipients they had, uploaded to the tracking
// service as records encoded with the protected data-file coder under the "tracking" key.
// - Five tables, one per address type (17, 117, 1017, 617, 6017). IPv6 addresses are cut to
//   the prefix length that "ip statistics ipv6 aggregations" of the calling thread's pinned
//   configuration gives them; addresses outside every range are not counted.
// - Only the tracking thread uses a state; there is no lock. Null states are accepted by the
//   getters (0) and setters (nothing).
// - Results: add 0 counted (or nothing to count), 1 error; build and write 0 done, 3 the
//   record limit was reached, 1 error with the reason in the caller's error text.
// - The record limit of a period is the post size over the measured record length times
//   the encoding ratio; a measure that truncates to 0 keeps the previous limit.
// - Times are vq_clock_now seconds.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_hashtable.h"
#include "foundation/vq_strbuf.h"

struct data_coder;
struct download_step_status;
struct net_module;

constexpr uint32_t IPSTATS_TYPE_COUNT = 5;
constexpr uint32_t IPSTATS_BLOCK_SIZE = 500000;
constexpr uint32_t IPSTATS_COUNTER_UPLOADED = 21;  // successful ipstats report uploads
constexpr uint32_t IPSTATS_COUNTER_FAILED = 22;    // failed ipstats report uploads
constexpr char IPSTATS_PATH[] = "sigtrack/ipstats";

struct ipstats_state {
    net_module *network;
    uint32_t report_serial;
    vq_hashtable tables[IPSTATS_TYPE_COUNT];
    uint8_t next_table;
    uint16_t types[IPSTATS_TYPE_COUNT];  // 17, 117, 1017, 617, 6017
    uint32_t min_frequency;
    int64_t period_start;
    int64_t period_end;
    int64_t last_report_time;
    uint32_t records_written;
    uint32_t bytes_written;
    uint32_t max_records;
    uint32_t rules_id;
    uint32_t average_record_length;
    double encoding_ratio;
};

// Counts of one table entry.
struct ipstats_value {
    uint32_t count;
    uint32_t positive_count;
    uint32_t recipients;
    uint32_t positive_recipients;
};

// One exported entry, as the compare functions order them: its key bytes (IPv4: address in
// network order and category; IPv6: cut address, prefix length, category) and its counts.
struct ipstats_entry {
    const uint8_t *key;
    ipstats_value value;
};

ipstats_state *ipstats_new(net_module *network, uint32_t max_post_size);
void ipstats_free(ipstats_state *state);
int ipstats_add_line(ipstats_state *state, const char *line, uint32_t category, uint8_t positive,
                     uint32_t recipients);
int ipstats_add_type(ipstats_state *state, uint32_t type, const char *line, uint32_t category,
                     uint8_t positive, uint32_t recipients);
// Appends the encoded records of the period to out.
int ipstats_build_report(ipstats_state *state, vq_strbuilder *out, char *error, size_t error_size);
int ipstats_write_type(ipstats_state *state, uint32_t type, uint32_t max_records, data_coder *encoder,
                       char *error, size_t error_size);

// User data of ipstats_upload_cb.
struct ipstats_upload {
    ipstats_state *state;
    uint32_t max_post_size;
    vq_strbuilder *report;
    char *error;
    size_t error_size;
};
// The transfer callback (transfer_fn) of the upload: an http_result. Every attempt that gets
// past "nothing to send" resets the statistics, so a failed upload loses the period.
int ipstats_upload_cb(void *user, void *request, const char *user_name, const char *password,
                      download_step_status *status, uint8_t protect);
void ipstats_reset(ipstats_state *state, uint32_t max_post_size);
// A built report that has nowhere to go: its records count as unwritten and the next attempt
// waits a whole interval; the counts stay.
void ipstats_discard_report(ipstats_state *state);

int64_t ipstats_last_report_time(const ipstats_state *state);
uint32_t ipstats_report_serial(const ipstats_state *state);
uint32_t ipstats_record_count(const ipstats_state *state);
void ipstats_set_last_report_time(ipstats_state *state, int64_t time);
void ipstats_set_min_frequency(ipstats_state *state, uint32_t frequency);
void ipstats_set_rules_id(ipstats_state *state, uint32_t rules_id);

// qsort orders of ipstats_entry by address: IPv4 by the address as a number, IPv6 by its 16
// bytes; ties by the rest of the key, so the order is the same every time.
int ipstats_compare_ipv4(const void *a, const void *b);
int ipstats_compare_ipv6(const void *a, const void *b);
