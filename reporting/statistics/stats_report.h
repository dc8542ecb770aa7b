#pragma once
// The statistics report of one period and its summary in the log.
// - The inner report is lines of "name=value\n" in a fixed order; the outer report wraps its
//   zlib compression, AES-256-CBC encryption (the reporter's context) and base64 in four lines.
// - Every text value from outside (engine information, host id, source names, content-category
//   names) has each non-printable byte written as '.', so no value can start a line of its
//   own; the application name is also cut to 128 characters, the last three shown as "...".
// - The log ring is drained into the report; the configuration report of all sources follows
//   it, and the outbreak filter's counter text ends it while a mediator exists (ERR 2079 when
//   that text cannot be made). The period is only read: the caller holds it
//   (stats_period_read_begin).
// - Summary texts go to the log as texts, never as formats.

#include <cstddef>
#include <cstdint>

#include "reporting/statistics/stats_period.h"

struct vq_aes;
struct vq_strbuilder;

struct stats_source_serial {
    const char *name;
    uint32_t major;
    uint32_t minor;
};

// What the reporter knows besides the period.
struct stats_report_inputs {
    const char *host_id;
    int clean_shutdown;
    const char *installation_id;         // null: its line is left out
    const stats_source_serial *sources;  // in registry order
    size_t source_count;
    const vq_aes *cipher;  // AES-256-CBC, zero IV, PKCS#7, made with the statistics report key
};

// The inner report as a new builder; null when memory runs out.
vq_strbuilder *stats_build_inner_report(const stats_period *period, const stats_report_inputs *inputs);
// The outer report as a new builder; null (after its ERR line) when a step of the encoding fails.
vq_strbuilder *stats_build_report(const stats_period *period, const stats_report_inputs *inputs);
// The summary messages (INFO, "STATS", 2638 to 2641).
void stats_log_summary(const stats_period *period, const stats_report_inputs *inputs);

// Line helpers. values: prefix, name, suffix, "=", the values separated by one blank, "\n".
void stats_write_values(vq_strbuilder *out, const char *name, const char *suffix, const uint32_t *values,
                        size_t count, const char *prefix);
// prefix and "KIND entry E=COUNT\n" for each entry 1..max with a count.
void stats_write_entries(const int32_t *counts, uint32_t max, const char *kind, vq_strbuilder *out,
                         const char *prefix);
// "KIND entry E sizes=" and the entry's per-class counts, for each entry with a count.
void stats_write_entry_sizes(const int32_t *counts, const uint32_t *sizes, uint32_t max, uint32_t classes,
                             const char *kind, vq_strbuilder *out);
// prefix and "category C=N\n" for each category row with messages, then prefix and
// "subcategory C.S=N\n" for each of its sub-category slots with messages.
void stats_write_category_lines(int32_t *const *rows, uint32_t row_count, const uint32_t *row_sizes,
                                vq_strbuilder *out, const char *prefix);
