/*
 * Turns one held statistics period into two texts: a report to upload and a summary for the log.
 * stats_build_report takes the plain lines from stats_build_inner_report, then compresses,
 * encrypts and base64-encodes them into a small outer text that the caller owns. stats_log_summary
 * writes much the same figures, indented for reading, in up to four log messages. Both draw on the
 * same helpers for counters, times, whitelist entries and per-class rows, and pass a prefix to set
 * the layout. The period must stay held until the call returns, and building a report also drains
 * the log ring.
 */
#include "reporting/statistics/stats_report.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "config/cfe_engine.h"
#include "config/cfg_parse.h"
#include "foundation/vq_aes.h"
#include "foundation/vq_lenient.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "foundation/vq_string.h"
#include "host/host_boot.h"
#include "host/host_log.h"
#include "reporting/statistics/stats_log_ring.h"
#include "scoring/bootstrap.h"
#include "scoring/outbreak/as_store.h"

namespace {

// Entry k labels counter_total[k] and row k of counter_sizes, so a name moved here without its
// counter puts the wrong label on both. The text is also the key of the report line.
constexpr const char *kCounterNames[STATS_MESSAGE_COUNTERS] = {
    "identified e8",
    "identified e9",
    "identified e10",
    "identified e14",
    "identified e17",
    "identified e18",
    "identified e19",
    "identified e20",
    "identified e21",
    "identified e22",
    "identified as empty",
    "local header whitelist",
    "local envelope whitelist",
    "local body whitelist",
    "local ip whitelist",
    "awl header whitelist",
    "awl envelope whitelist",
    "awl body whitelist",
    "awl ip whitelist",
    "total envelope recipients",
    "with envelope recipients",
};
// Index of "identified as empty" above. size_lines leaves out the per-class line of this counter;
// its total is still written by counter_lines. It has to follow that name if the table is
// reordered.
constexpr uint32_t kEmptyCounter = 10;

// Indexed by API counter number. Numbers 0 and 1 have no name and are not written: counter_lines
// starts at 2, which keeps the null pointers away from "%s".
constexpr const char *kApiNames[STATS_API_COUNTERS] = {
    nullptr,
    nullptr,
    "successful complete signature micro-update downloads from network",
    "failed complete signature micro-update downloads from network",
    "successful incremental signature micro-update downloads from network",
    "failed incremental signature micro-update downloads from network",
    "successful complete signature micro-update downloads from disk",
    "failed complete signature micro-update downloads from disk",
    "successful incremental signature micro-update downloads from disk",
    "failed incremental signature micro-update downloads from disk",
    "failed micro-update serial number downloads from network",
    "successful sig-gen micro-update file downloads from network",
    "failed sig-gen micro-update file downloads from network",
    "successful sig-gen micro-update file downloads from disk",
    "failed sig-gen micro-update file downloads from disk",
    "successful other micro-update file downloads from network",
    "failed other micro-update file downloads from network",
    "successful other micro-update file downloads from disk",
    "failed other micro-update file downloads from disk",
    "successful fingerprint tracking report uploads",
    "failed fingerprint tracking report uploads",
    "successful ipstats report uploads",
    "failed ipstats report uploads",
    "scored content sender if cfg",
    "scored message",
    "scored content",
    "scored sender",
    "scored ip",
    "scored analysis string",
    "scored livecheck spam",
    "scored livecheck legit",
    "duration of last complete signatures micro-update download",
    "average duration of last incremental signatures micro-update download over last hour",
    "maximum duration of last incremental signatures micro-update download over last hour",
    "duration of last incremental signatures micro-update download",
    "failed decoding or parsing checksum file",
    "features message count",
    "messages with X-VQ-MF headers",
};

// Indexed like wl_counts, wl_sizes and wl_max of the period; the order must match theirs.
constexpr const char *kWhitelistKinds[STATS_WHITELIST_KINDS] = {
    "local header", "local host", "local envelope", "local body",
    "awl header",   "awl host",   "awl envelope",   "awl body",
};

constexpr int kCodeDebug = 2001;
// Counted without the terminator, hence the extra byte in app_name::text.
constexpr size_t kAppNameMax = 128;

// A copy with every non-printable byte as '.'; "unknown" for a missing text.
struct clean_text {
    // Works on a private copy, so the engine's own string is not altered. "a\nb" becomes "a.b"; an
    // empty text stays empty and only a null one becomes "unknown". The cast to unsigned char
    // keeps bytes from 128 up from indexing the table with a negative number.
    explicit clean_text(const char *text) {
        const char *from = text ? text : "unknown";
        copy = vq_strdup(from);
        if (!copy) return;
        for (char *p = copy; *p; ++p)
            if (!(vq_ctype[static_cast<unsigned char>(*p)] & VQ_CTYPE_PRINT)) *p = '.';
    }
    ~clean_text() { std::free(copy); }
    // The object owns copy; a copied object would free the same memory twice.
    clean_text(const clean_text &) = delete;
    clean_text &operator=(const clean_text &) = delete;
    // Gives an empty string when the duplicate could not be allocated, so callers can pass the
    // result to "%s" without a check.
    const char *get() const { return copy ? copy : ""; }
    char *copy;
};

// The application name, cut and sanitised for the report and the summary.
struct app_name {
    // Uses a fixed buffer, so unlike clean_text it cannot run out of memory; the text lives as
    // long as the object.
    app_name() {
        const char *name = engine_info_lookup("application name");
        vq_strlcpy(text, sizeof text, name ? name : "unknown");
        cfg_sanitize_printable(text, kAppNameMax);
    }
    char text[kAppNameMax + 1];
};

// Writes value as it is. Text from outside has to go through clean_text or app_name first, or a
// newline in it would start a line of its own.
void text_line(vq_strbuilder *out, const char *prefix, const char *name, const char *value) {
    vq_strbuilder_appendf(out, "%s%s=%s\n", prefix ? prefix : "", name, value);
}

void number_line(vq_strbuilder *out, const char *prefix, const char *name, uint32_t value) {
    vq_strbuilder_appendf(out, "%s%s=%u\n", prefix ? prefix : "", name, value);
}

// Whole-number division that drops the remainder: 10 over 4 messages gives 2. No messages gives 0
// instead of a division by zero.
uint32_t average(uint64_t sum, uint64_t count) {
    return count ? static_cast<uint32_t>(sum / count) : 0;
}

// Steps shared by the report and the summary: the counter lines.
void counter_lines(vq_strbuilder *out, const stats_period *p, const char *prefix, bool spaced) {
    // The spaced form hands prefix straight to "%s", so prefix must not be null there; the other
    // form goes through number_line, which accepts null.
    for (uint32_t k = 0; k < STATS_MESSAGE_COUNTERS; ++k) {
        if (spaced)
            vq_strbuilder_appendf(out, "%s%s = %u\n", prefix, kCounterNames[k], p->counter_total[k]);
        else
            number_line(out, prefix, kCounterNames[k], p->counter_total[k]);
    }
    for (uint32_t c = 2; c < STATS_API_COUNTERS; ++c) {
        // The period keeps these as signed numbers, but they are written as unsigned.
        uint32_t v = static_cast<uint32_t>(p->api_counters[c]);
        if (spaced)
            vq_strbuilder_appendf(out, "%s%s = %u\n", prefix, kApiNames[c], v);
        else
            number_line(out, prefix, kApiNames[c], v);
    }
}

// Weights the average by messages instead of averaging the class averages. With sums 900 and 100
// over 3 and 1 messages it gives 1000 / 4 = 250, not the 200 that averaging 300 and 100 would
// give. Without size classes both results are 0.
void time_totals(const stats_period *p, uint32_t *avg, uint32_t *max) {
    uint64_t sum = 0, count = 0;
    *max = 0;
    for (uint32_t c = 0; c < p->size_class_count; ++c) {
        sum += p->time_sum[c];
        count += p->message_count[c];
        if (p->time_max[c] > *max) *max = p->time_max[c];
    }
    *avg = average(sum, count);
}

void whitelist_entries(vq_strbuilder *out, const stats_period *p, const char *prefix) {
    // A kind whose table is null had nothing recorded and writes no lines.
    for (uint32_t kind = 0; kind < STATS_WHITELIST_KINDS; ++kind)
        if (p->wl_counts[kind])
            stats_write_entries(p->wl_counts[kind], p->wl_max[kind], kWhitelistKinds[kind], out, prefix);
}

// Steps 18 to 22: the per-class lines.
// score_word: "scored" in the report, "score" in the summary.
void size_lines(vq_strbuilder *out, const stats_period *p, const char *prefix, const char *score_word) {
    // One scratch row serves every line below and is refilled before each use. At least one
    // element is requested, because calloc of zero elements may return null and would then look
    // like a failure. On a real failure all lines of this function are left out and the rest of
    // the text still goes on.
    uint32_t n = p->size_class_count;
    uint32_t *row = static_cast<uint32_t *>(std::calloc(n ? n : 1, sizeof(uint32_t)));
    if (!row) return;
    for (uint32_t k = 0; k < STATS_MESSAGE_COUNTERS; ++k) {
        if (k == kEmptyCounter || p->counter_total[k] == 0) continue;
        // The table is stored row by row, one row of n classes for each counter: with n = 4,
        // counter 2 and class 1 are at index 2 * 4 + 1 = 9.
        for (uint32_t c = 0; c < n; ++c) row[c] = static_cast<uint32_t>(p->counter_sizes[k * n + c]);
        stats_write_values(out, kCounterNames[k], " sizes", row, n, prefix);
    }
    for (uint32_t s = 0; s < STATS_SCORES; ++s) {
        if (p->score_count[s] <= 0) continue;
        // Same layout with the score as the row: with n = 4, score 50 and class 3 are at index
        // 203.
        for (uint32_t c = 0; c < n; ++c) row[c] = static_cast<uint32_t>(p->score_sizes[s * n + c]);
        char name[32];
        vq_snprintf(name, sizeof name, "%s %u sizes", score_word, s);
        stats_write_values(out, name, nullptr, row, n, prefix);
    }
    // Names and counts go on two lines in the same order, so the position links them: "a b" over
    // "3 1" means a was counted 3 times and b once.
    if (p->content_category_count) {
        vq_strbuilder_appendf(out, "%scontent category names=", prefix ? prefix : "");
        for (uint32_t i = 0; i < p->content_category_count; ++i) {
            clean_text name(p->content_categories[i].name);
            vq_strbuilder_appendf(out, "%s%s", i ? " " : "", name.get());
        }
        vq_strbuilder_appendf(out, "\n%scontent category counts=", prefix ? prefix : "");
        for (uint32_t i = 0; i < p->content_category_count; ++i)
            vq_strbuilder_appendf(out, i ? " %u" : "%u", p->content_categories[i].count);
        vq_strbuilder_append(out, "\n", 1);
    }
    // Averages each class by itself, with 0 for a class without messages. These two time lines are
    // written even when there are no classes; they then end right after the "=".
    for (uint32_t c = 0; c < n; ++c) row[c] = average(p->time_sum[c], p->message_count[c]);
    stats_write_values(out, "avg scoring times", " micro-secs", row, n, prefix);
    stats_write_values(out, "max scoring times", " micro-secs", p->time_max, n, prefix);
    std::free(row);
}

// Takes no prefix, so these lines look the same in the report and in the summary.
void entry_size_lines(vq_strbuilder *out, const stats_period *p) {
    for (uint32_t kind = 0; kind < STATS_WHITELIST_KINDS; ++kind)
        if (p->wl_counts[kind])
            stats_write_entry_sizes(p->wl_counts[kind], p->wl_sizes[kind], p->wl_max[kind],
                                    p->size_class_count, kWhitelistKinds[kind], out);
}

// Logs the text without its final newline, when there is any.
void log_text(int code, vq_strbuilder *text) {
    // A text that is empty, or empty once its newline is gone, produces no log message. That is
    // how the summary drops a section with nothing to say.
    if (!text || text->len == 0) return;
    if (text->data[text->len - 1] == '\n') vq_strbuilder_adjust(text, -1, 0);
    if (text->len) log_message(HOST_LOG_INFO, "STATS", code, "%s", text->data);
}

}  // namespace

// With the name "message sizes" and the values 0, 10 and 50 the line is "message sizes=0 10 50". A
// count of 0 still writes the name and the "=".
void stats_write_values(vq_strbuilder *out, const char *name, const char *suffix, const uint32_t *values,
                        size_t count, const char *prefix) {
    vq_strbuilder_appendf(out, "%s%s%s=", prefix ? prefix : "", name, suffix ? suffix : "");
    // The blank goes in front of every value but the first, so the line has none at either end.
    for (size_t i = 0; i < count; ++i) vq_strbuilder_appendf(out, i ? " %u" : "%u", values[i]);
    vq_strbuilder_append(out, "\n", 1);
}

void stats_write_entries(const int32_t *counts, uint32_t max, const char *kind, vq_strbuilder *out,
                         const char *prefix) {
    // Entry numbers index the table directly, so it needs max + 1 slots; slot 0 is skipped. A null
    // table writes nothing.
    for (uint32_t e = 1; counts && e <= max; ++e)
        if (counts[e])
            vq_strbuilder_appendf(out, "%s%s entry %u=%u\n", prefix ? prefix : "", kind, e, counts[e]);
}

void stats_write_entry_sizes(const int32_t *counts, const uint32_t *sizes, uint32_t max, uint32_t classes,
                             const char *kind, vq_strbuilder *out) {
    // Uses the total in counts to decide whether an entry gets a line, so an unused entry does not
    // produce a row of zeros.
    for (uint32_t e = 1; counts && e <= max; ++e) {
        if (!counts[e]) continue;
        char name[64];
        vq_snprintf(name, sizeof name, "%s entry %u sizes", kind, e);
        // The row of entry e starts at e * classes: entry 3 with 4 classes starts at 12. Widening
        // e to size_t first keeps the product from wrapping at 32 bits.
        stats_write_values(out, name, nullptr, sizes + size_t{e} * classes, classes, nullptr);
    }
}

// Both numbers are shifted by one against their index. With rows[3][0] = 5 and rows[3][2] = 4 the
// lines are "category 2=5" and "subcategory 2.1=4".
void stats_write_category_lines(int32_t *const *rows, uint32_t row_count, const uint32_t *row_sizes,
                                vq_strbuilder *out, const char *prefix) {
    const char *pre = prefix ? prefix : "";
    for (uint32_t k = 1; rows && k <= row_count; ++k) {
        // A row that was not allocated or has no messages is passed over together with its
        // sub-categories.
        if (!rows[k] || rows[k][0] == 0) continue;
        vq_strbuilder_appendf(out, "%scategory %u=%u\n", pre, k - 1, rows[k][0]);
        // Reads slots up to and including row_sizes[k], so a row must have row_sizes[k] + 1 slots
        // with the total in slot 0.
        for (uint32_t s = 1; s <= row_sizes[k]; ++s)
            if (rows[k][s])
                vq_strbuilder_appendf(out, "%ssubcategory %u.%u=%u\n", pre, k - 1, s - 1, rows[k][s]);
    }
}

// The caller frees the result with vq_strbuilder_free. Null also comes back when either argument
// is null.
vq_strbuilder *stats_build_inner_report(const stats_period *p, const stats_report_inputs *in) {
    if (!p || !in) return nullptr;
    vq_strbuilder *out = vq_strbuilder_new(nullptr, 0);
    if (!out) return nullptr;
    clean_text version(engine_info_lookup("vqae version"));
    text_line(out, nullptr, "vqae version", version.get());
    app_name name;
    text_line(out, nullptr, "application name", name.text);
    clean_text os(engine_info_lookup("os info"));
    text_line(out, nullptr, "os info", os.get());
    // Keys are numbered from 1 and the first missing one ends the list: with 1, 2 and 4 present, 4
    // is not written.
    for (int k = 1;; ++k) {
        char key[ENGINE_INFO_KEY_MAX];
        vq_snprintf(key, sizeof key, "additional os info %d", k);
        const char *value = engine_info_lookup(key);
        if (!value) break;
        clean_text v(value);
        text_line(out, nullptr, key, v.get());
    }
    // A missing host id is written as the number 0 here, while the summary shows "unknown".
    if (in->host_id) {
        clean_text host(in->host_id);
        text_line(out, nullptr, "host id", host.get());
    } else {
        number_line(out, nullptr, "host id", 0);
    }
    number_line(out, nullptr, "report serial", p->serial);
    clean_text manifest(version_manifest());
    text_line(out, nullptr, "molverra version", manifest.get());
    number_line(out, nullptr, "clean shutdown", in->clean_shutdown ? 1 : 0);
    if (in->installation_id) {
        clean_text id(in->installation_id);
        text_line(out, nullptr, "installation id", id.get());
    }
    counter_lines(out, p, "", false);
    for (uint32_t s = 0; s < STATS_SCORES; ++s) {
        if (p->score_count[s] <= 0) continue;
        char key[32];
        vq_snprintf(key, sizeof key, "scored %u", s);
        number_line(out, nullptr, key, static_cast<uint32_t>(p->score_count[s]));
    }
    uint32_t avg = 0, max = 0;
    time_totals(p, &avg, &max);
    number_line(out, nullptr, "avg scoring time (micro-sec)", avg);
    number_line(out, nullptr, "max scoring time (micro-sec)", max);
    whitelist_entries(out, p, nullptr);
    stats_write_category_lines(p->category_rows, p->category_count, p->category_row_sizes, out, nullptr);
    // size_bounds is null until the first message of the period, so the class count guards it.
    if (p->size_class_count)
        stats_write_values(out, "message sizes", nullptr, p->size_bounds, p->size_class_count, nullptr);
    size_lines(out, p, nullptr, "scored");
    entry_size_lines(out, p);
    for (size_t i = 0; i < in->source_count; ++i) {
        clean_text source(in->sources[i].name);
        vq_strbuilder_appendf(out, "mu %s serial=%u.%u\n", source.get(), in->sources[i].major,
                              in->sources[i].minor);
    }
    // The ring is drained into a builder of its own because its text is base64-encoded before it
    // joins the report. If a step fails, the line is left out and the report goes on without it.
    vq_strbuilder *ring = vq_strbuilder_new(nullptr, 0);
    if (ring && stats_log_ring_drain(ring) && ring->len) {
        size_t size = vq_base64_encoded_size(ring->len);
        char *encoded = size ? static_cast<char *>(std::malloc(size)) : nullptr;
        if (encoded && vq_base64_encode_buf(ring->data, ring->len, encoded))
            text_line(out, nullptr, "log messages", encoded);
        std::free(encoded);
    }
    vq_strbuilder_free(ring);
    cfe_report_sources(out, 63);
    // The mediator is borrowed only while its text is made and is returned on success and failure
    // alike. The text is a separate allocation, so it can be used after the return and is freed
    // here. Without a mediator nothing is added and no error is logged.
    if (AS_mediator *m = AS_mediator_borrow()) {
        char *fx = AS_stats_text(m);
        AS_mediator_return();
        if (fx)
            vq_strbuilder_append_cstr(out, fx);
        else
            log_message(HOST_LOG_ERR, "STATS", 2079, "Failed to pull statistics from Flurrix.");
        std::free(fx);
    }
    return out;
}

vq_strbuilder *stats_build_report(const stats_period *p, const stats_report_inputs *in) {
    vq_strbuilder *inner = stats_build_inner_report(p, in);
    if (!inner) return nullptr;
    // compressBound gives the largest size the output can need. compress takes packed_length as
    // the room available and changes it to the bytes written, which the steps below rely on.
    uLongf packed_length = compressBound(static_cast<uLong>(inner->len));
    auto *packed = static_cast<Bytef *>(std::malloc(packed_length));
    // A failed allocation is turned into a zlib error code so that one check below handles both
    // cases.
    int rc = packed ? compress(packed, &packed_length, reinterpret_cast<const Bytef *>(inner->data),
                               static_cast<uLong>(inner->len))
                    : Z_MEM_ERROR;
    // Kept for the debug line, since the builder is freed before it is logged.
    uint64_t inner_length = inner->len;
    vq_strbuilder_free(inner);
    if (rc != Z_OK) {
        std::free(packed);
        log_message(HOST_LOG_ERR, "STATS", 2080,
                    "Could not compress statistics report (error %d), will not send report", rc);
        return nullptr;
    }
    log_message(HOST_LOG_DEBUG, "STATS", kCodeDebug, "Compressed from %" PRIu64 " to %lu bytes", inner_length,
                static_cast<unsigned long>(packed_length));
    // PKCS#7 padding adds 1 to 16 bytes, so 16 more are enough: 100 bytes become 112, and 112
    // become 128.
    auto *sealed = static_cast<unsigned char *>(std::malloc(packed_length + 16));
    // A missing buffer or cipher gives a negative length and so takes the same error path as a
    // failed encryption. A null cipher therefore means no report.
    long long sealed_length =
        sealed && in->cipher ? vq_aes_encrypt(in->cipher, packed, packed_length, sealed) : -5;
    std::free(packed);
    if (sealed_length < 0) {
        std::free(sealed);
        log_message(HOST_LOG_ERR, "STATS", 2081,
                    "Could not encrypt statistics report (error %" PRId64 "), will not send report",
                    static_cast<int64_t>(sealed_length));
        return nullptr;
    }
    log_message(HOST_LOG_DEBUG, "STATS", kCodeDebug, "Encrypted length: %" PRId64,
                static_cast<int64_t>(sealed_length));
    size_t encoded_size = vq_base64_encoded_size(static_cast<size_t>(sealed_length));
    char *encoded = encoded_size ? static_cast<char *>(std::malloc(encoded_size)) : nullptr;
    bool ok = encoded && vq_base64_encode_buf(sealed, static_cast<size_t>(sealed_length), encoded);
    std::free(sealed);
    if (ok)
        log_message(HOST_LOG_DEBUG, "STATS", kCodeDebug, "Encoded size: %u",
                    static_cast<unsigned>(encoded_size));
    // outer is null when either the encoding or this allocation failed; encoded may be null too,
    // which free accepts.
    vq_strbuilder *outer = ok ? vq_strbuilder_new(nullptr, 0) : nullptr;
    if (!outer) {
        std::free(encoded);
        log_message(HOST_LOG_ERR, "STATS", 2082,
                    "Could not encode encrypted statistics report, will not send report");
        return nullptr;
    }
    text_line(outer, nullptr, "report", "molverra stats");
    number_line(outer, nullptr, "version", 4);
    text_line(outer, nullptr, "encoding", "c,e");
    text_line(outer, nullptr, "stats", encoded);
    std::free(encoded);
    return outer;
}

// Builds each section in the same builder, logs it and resets the builder for the next. Unlike the
// report it leaves the log ring alone, and nothing is returned: when memory runs out at the start,
// no summary is logged.
void stats_log_summary(const stats_period *p, const stats_report_inputs *in) {
    if (!p || !in) return;
    vq_strbuilder *text = vq_strbuilder_new(nullptr, 0);
    if (!text) return;
    clean_text version(engine_info_lookup("vqae version"));
    app_name name;
    clean_text customer(engine_info_lookup("customer id"));
    clean_text host(in->host_id);
    vq_strbuilder_appendf(text, "Current statistics for period %u:\n", p->serial);
    vq_strbuilder_appendf(text, "\tvqae version = %s\n", version.get());
    vq_strbuilder_appendf(text, "\tapplication name = %s\n", name.text);
    vq_strbuilder_appendf(text, "\tcustomer id = %s\n", customer.get());
    vq_strbuilder_appendf(text, "\thost id = %s\n", host.get());
    vq_strbuilder_appendf(text, "\tclean shutdown = %d\n", in->clean_shutdown ? 1 : 0);
    counter_lines(text, p, "\t", true);
    vq_strbuilder_append_cstr(text, "\tall message scores with counts > 0:\n");
    for (uint32_t s = 0; s < STATS_SCORES; ++s)
        if (p->score_count[s] > 0)
            vq_strbuilder_appendf(text, "\t\tscore %u = %u\n", s, static_cast<uint32_t>(p->score_count[s]));
    uint32_t avg = 0, max = 0;
    time_totals(p, &avg, &max);
    vq_strbuilder_appendf(text, "\tavg scoring time (micro-sec) = %u\n", avg);
    vq_strbuilder_appendf(text, "\tmax scoring time (micro-sec) = %u\n", max);
    vq_strbuilder_append_cstr(text, "\twhitelist entries used > 0 times:\n");
    whitelist_entries(text, p, "\t\t");
    vq_strbuilder_append_cstr(text, "\tcategories used > 0 times:\n");
    stats_write_category_lines(p->category_rows, p->category_count, p->category_row_sizes, text, "\t\t");
    log_text(2638, text);

    vq_strbuilder_reset(text);
    vq_strbuilder_append_cstr(
        text, "\tBreakdown of statistics by message size:\n\tMessage sizes used in below stats:\n");
    // Each class is shown as a range up to the next bound and the last one is open. Bounds 0, 10
    // and 50 give "[0:10)", "[10:50)" and " > 50".
    for (uint32_t c = 0; c < p->size_class_count; ++c) {
        if (c + 1 < p->size_class_count)
            vq_strbuilder_appendf(text, "\t\t[%u:%u) kbytes\n", p->size_bounds[c], p->size_bounds[c + 1]);
        else
            vq_strbuilder_appendf(text, "\t\t > %u kbytes\n", p->size_bounds[c]);
    }
    size_lines(text, p, "\t\t", "score");
    log_text(2639, text);

    vq_strbuilder_reset(text);
    // With no whitelist entry used the builder stays empty and log_text skips message 2640. The
    // same happens to 2641 below when there are no sources.
    entry_size_lines(text, p);
    log_text(2640, text);

    vq_strbuilder_reset(text);
    if (in->source_count) {
        vq_strbuilder_append_cstr(text, "\tcurrent micro-update files and serial numbers:\n");
        for (size_t i = 0; i < in->source_count; ++i) {
            clean_text source(in->sources[i].name);
            vq_strbuilder_appendf(text, "\t\tsource %s = %u.%u\n", source.get(), in->sources[i].major,
                                  in->sources[i].minor);
        }
    }
    log_text(2641, text);
    vq_strbuilder_free(text);
}
