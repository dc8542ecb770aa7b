#pragma once
// Tracking reports: the selected tracking lines of one period, encoded with the protected
// data-file coder under the "tracking" deployment key as they arrive, cut into parts of at
// most headers-per-part lines, and uploaded part by part as multipart form posts.
// - Everything here runs on the tracking thread; a report is never shared with scoring threads.
// - A report owns its parts; sigtrack_report_free frees them. Results: 0 done, 1 failed
//   (logged).
// - sigtrack_report_close finalizes the last, partly filled part and uploads every finalized
//   part through the transfer machine with the state's session; counters 19 and 20 count each
//   part's success or failure, a part the service refuses ("2") once. The caller frees the
//   report.
// - Requests begin with the identification fields of sigtrack_report_header, each formatted
//   into SIGTRACK_FIELD_SIZE bytes.

#include <cstddef>
#include <cstdint>

#include "foundation/vq_strbuf.h"

struct data_coder;
struct download_step_status;
struct http_transfer;
struct net_module;
struct sigtrack_item;
struct sigtrack_state;

constexpr uint32_t SIGTRACK_BLOCK_SIZE = 100000;
constexpr size_t SIGTRACK_FIELD_SIZE = 256;
constexpr uint32_t SIGTRACK_COUNTER_UPLOADED = 19;  // successful fingerprint tracking report uploads
constexpr uint32_t SIGTRACK_COUNTER_FAILED = 20;    // failed fingerprint tracking report uploads
constexpr char SIGTRACK_REPORT_PATH[] = "sigtrack/report";
constexpr char SIGTRACK_PROTOCOL_VERSION[] = "3.0";

struct report_part {
    vq_strbuilder *text;  // the encoded part
    data_coder *encoder;
    bool finalized;
    uint32_t number;  // from 0
    uint32_t headers_limit;
    uint32_t headers;
    uint64_t plain_bytes;
};

struct sigtrack_report {
    report_part **parts;  // null-terminated, in order
    report_part *current;
    uint32_t selected;
    uint32_t random;
    uint32_t dropped;
    uint32_t headers_per_part;
    uint32_t plain_bytes_per_part;
    uint32_t encoded_bytes_per_part;
    int64_t start_time;
    int64_t end_time;  // when the close finalized a partly filled part; else 0
};

// Headers per part from the state's current dynamic configuration (1 without one).
int sigtrack_report_new(sigtrack_state *state, sigtrack_report **out);
int report_part_new(report_part **out, uint32_t number, uint32_t block_size, uint32_t encoded_bytes_per_part,
                    uint32_t headers_limit);
void report_part_free(report_part *part);
void sigtrack_report_free(sigtrack_report *report);
// Encodes the line into the current part; a full part is finalized and the next one made.
int report_part_append(sigtrack_report *report, const sigtrack_item *item);
int report_part_finalize(report_part *part);
// Finalizes and uploads state->report (left to the caller to free): 1 when it fails before the
// first upload, else 0, failed uploads included. protect: "enable protected upload".
int sigtrack_report_close(sigtrack_state *state, bool protect);
// The number of finalized parts from the start of the list.
uint32_t sigtrack_report_finalized_parts(const sigtrack_report *report);

// User data of sigtrack_send_report_part.
struct sigtrack_upload {
    sigtrack_state *state;
    http_transfer *transfer;
    uint32_t part_number;
    bool refused;  // the service answered "2", counted already
    char error[200];
};

// The transfer callback (transfer_fn) that posts one part: an http_result.
int sigtrack_send_report_part(void *user, void *request, const char *user_name, const char *password,
                              download_step_status *status, uint8_t protect);
// Appends "protocol_version=...&customer_id=...&installation_id=...&host_id=...": 0, or 1 when
// the installation id is unavailable (logged).
int sigtrack_report_header(net_module *module, vq_strbuilder *out);
// Appends separator and one formatted field, cut to SIGTRACK_FIELD_SIZE - 1 characters; false
// when memory runs out.
bool sigtrack_add_field(vq_strbuilder *b, const char *separator, const char *format, ...) VQ_PRINTF(3, 4);
// A transfer callback's error text and retry flag in its step status (a null status is skipped).
void sigtrack_step_error(download_step_status *status, const char *text);
void sigtrack_set_retry(download_step_status *status, bool retry);
// The write callback of every tracking request: size * count when all bytes were appended to
// the builder, else 0.
size_t response_append_cb(char *data, size_t size, size_t count, void *builder);
