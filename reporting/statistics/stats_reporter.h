#pragma once
// The statistics reporter: one background thread that closes a period every "stats report
// interval" minutes (with "report upload jitter"), logs its summary and the version
// notifications, and uploads the report when "report statistics" is on; an initial report a
// random moment within "initial report window" after the update loader handed over its
// context, and a final one at shutdown. It also listens on the "auto configuration" source.
// - stats_init and stats_shutdown run on the start-up thread (single_gene's init and
//   shutdown), once each in that order. Accounting is on from the end of stats_init to
//   stats_shutdown, even when the thread could not start.
// - The stop flag and the handed-over loader context each have their own lock; the thread
//   keeps its own copy of the context. Uploads run outside period_lock.
// - A cycle that finds no statistics host (unprotected and "micro-update hostname" empty)
//   logs 2084 and leaves the period open, its serial unchanged.
// - Version-notification messages are substituted, never used as formats.

#include <cstddef>
#include <cstdint>

#include "updates/hs_loader_services.h"

struct download_step_status;

// stats_transfer_ctx (updates/hs_loader_services.h): what the update loader hands over; its
// budget bounds the time-outs of early uploads.

void stats_init(const char *arguments);
void stats_shutdown();
// Copies *ctx under the handover lock (null is ignored); the caller's record may go at once.
void stats_set_loader_context(const stats_transfer_ctx *ctx);
// One report cycle (the reporter thread's; tests call it directly).
void stats_report_cycle(stats_transfer_ctx *ctx);
// One upload of report (an http_result). The status carries the error text and the retry flag;
// *not_received is set when the service answered without "Thank You!". ctx may be null; user
// and password are null on an unprotected try.
int stats_upload(const char *report, const stats_transfer_ctx *ctx, const char *user, const char *password,
                 download_step_status *status, bool *not_received, bool protect);
// The whole-file callback of the "auto configuration" listener: 0 applied, 1 refused
// (incremental files are not supported).
int stats_acf_apply(void *user, const char *extension, int index, const char *data, size_t length,
                    char *error, size_t error_size);
// The pass's sleep: factor 1 + jitter * (2r - 1), the product in single precision, for r in
// [0, 1); seconds the interval times the factor, truncated, at least 1.
double stats_sleep_factor(double jitter, double r);
uint32_t stats_sleep_seconds(double interval_seconds, double factor);
// The thread body; arg is unused.
unsigned stats_thread(void *arg);
