/*
 * Tests commit key/value pairs through a short-lived request store and then compare the captured
 * log lines and the engine's state with expected texts. Log output arrives through a callback and
 * a ring hook, and both append to one record guarded by its mutex. The helpers that commit, or
 * look into a source's store, take the engine lock themselves. A fixture starts the capture before
 * the engine and stops it after the engine, so lines from start and stop are caught too.
 */
#pragma once
// Helpers for the configuration engine tests: a log capture on the coded log callback (and the
// log ring), a request store that commits under the engine lock, and a journal of handler calls.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/cfe_engine.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"
#include "include/tarvik.h"

namespace cfe_test {

struct Line {
    int level;
    std::string facility;
    int code;
    std::string text;
};

struct LogRecords {
    std::mutex mu;
    std::vector<Line> lines;
    std::vector<std::string> ring;
};

// Built on first use, and one and the same object for every source that includes this header.
inline LogRecords &log_records() {
    static LogRecords r;
    return r;
}

// Null texts are stored as "<null>", because a std::string cannot be built from a null pointer.
inline void log_callback(int level, const char *facility, int code, const char *text) {
    std::lock_guard<std::mutex> lock(log_records().mu);
    log_records().lines.push_back(Line{level, facility ? facility : "<null>", code, text ? text : "<null>"});
}

// Takes ownership of the line: it is copied, then freed, so it must be non-null and come from
// malloc.
inline void ring_add(char *line) {
    std::lock_guard<std::mutex> lock(log_records().mu);
    log_records().ring.emplace_back(line);
    free(line);
}

// Every level is delivered and warnings reach the ring.
inline const host_log_levels *all_levels() {
    static const host_log_levels levels{HOST_LOG_DEBUG, HOST_LOG_DEBUG};
    return &levels;
}

inline void capture_logs() {
    // Static, because only its address is handed over and it has to outlive this call.
    static const host_log_hooks hooks{.cfg_current = all_levels, .stats_log_ring_add = ring_add};
    host_log_set_hooks(&hooks);
    TARVIK_BOOT_LOGCB_WCODE(log_callback);
    std::lock_guard<std::mutex> lock(log_records().mu);
    log_records().lines.clear();
    log_records().ring.clear();
}

inline void stop_capture() {
    TARVIK_BOOT_LOGCB_WCODE(nullptr);
    host_log_set_hooks(nullptr);
}

inline void clear_logs() {
    std::lock_guard<std::mutex> lock(log_records().mu);
    log_records().lines.clear();
    log_records().ring.clear();
}

// Returns copies in logging order, so the caller can inspect them without holding the mutex.
inline std::vector<Line> lines_with_code(int code) {
    std::lock_guard<std::mutex> lock(log_records().mu);
    std::vector<Line> out;
    for (const Line &l : log_records().lines)
        if (l.code == code) out.push_back(l);
    return out;
}

inline bool logged(int level, int code, const std::string &text) {
    std::lock_guard<std::mutex> lock(log_records().mu);
    for (const Line &l : log_records().lines)
        if (l.level == level && l.code == code && l.text == text) return true;
    return false;
}

// Looks through callback texts and ring lines but not facilities, which suits proving that a
// secret was not logged.
inline bool any_log_contains(const std::string &needle) {
    std::lock_guard<std::mutex> lock(log_records().mu);
    for (const Line &l : log_records().lines)
        if (l.text.find(needle) != std::string::npos) return true;
    for (const std::string &r : log_records().ring)
        if (r.find(needle) != std::string::npos) return true;
    return false;
}

// A request store owning its items.
class Request {
  public:
    // A constructor cannot use ASSERT_EQ, which returns from the function, so a failed init is
    // only recorded.
    Request() { EXPECT_EQ(cfe_store_init(&store_, 10, true), 0); }
    ~Request() { vq_hashtable_free(&store_); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // On success the store owns the item and the returned pointer is good only while this Request
    // lives. On a failed insert the item is still ours and is freed here.
    cfg_item_t *add(const char *key, const char *value, uint32_t extra_flags = 0) {
        cfg_item_t *item = cfg_item_new_src(key, value, 0, extra_flags);
        if (!item) return nullptr;
        if (cfe_store_insert(&store_, item) != 0) {
            cfg_item_free(item);
            return nullptr;
        }
        return item;
    }
    int commit(uint32_t source, bool log_commits = true) {
        cfe_engine_lock();
        int rc = cfe_commit(&store_, source, log_commits);
        cfe_engine_unlock();
        return rc;
    }
    vq_hashtable *store() { return &store_; }

  private:
    vq_hashtable store_{};
};

// Commits one key/value pair and returns the item's result and reason.
struct Outcome {
    int commit;
    int result;
    std::string reason;
    int32_t enabled;
};

inline Outcome commit_one(uint32_t source, const char *key, const char *value, bool log_commits = true,
                          uint32_t extra_flags = 0) {
    Request r;
    cfg_item_t *item = r.add(key, value, extra_flags);
    EXPECT_NE(item, nullptr);
    // EXPECT_NE records a failure but carries on, so this check keeps the null item from being
    // read.
    if (!item) return Outcome{-1, -1, "", 0};
    int rc = r.commit(source, log_commits);
    // The reason is copied into the Outcome before the request, and the item with it, is
    // destroyed.
    return Outcome{rc, item->result, item->reason, item->enabled};
}

inline std::string current_text(const char *key) {
    cfe_param_t *row = cfe_find_row(key);
    if (!row) return "<no row>";
    return row->current_value ? row->current_value : "<null>";
}

inline uint32_t current_source(const char *key) {
    cfe_param_t *row = cfe_find_row(key);
    return row ? row->current_source : 0xFFFFFFFFu;
}

// The value a source's store holds for a key, "<none>" without an item.
inline std::string stored(uint32_t kind, const char *key) {
    // Held until the value is copied, because the item belongs to the source's store.
    cfe_engine_lock();
    const cfg_item_t *item = cfe_store_find(cfe_source_store(kind), key);
    std::string s = !item ? "<none>" : item->value ? item->value : "<null>";
    cfe_engine_unlock();
    return s;
}

inline std::string report(uint32_t mask) {
    vq_strbuilder *b = vq_strbuilder_new(nullptr, 0);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(cfe_report_sources(b, mask), 0);
    // Detaching hands the buffer to the caller, who frees it; a null buffer counts as an empty
    // report.
    char *text = vq_strbuilder_detach(b);
    std::string s = text ? text : "";
    free(text);
    return s;
}

// One line of the report, without its newline; "<absent>" when the key has no line.
inline std::string report_line(const std::string &text, const std::string &key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // The '=' is part of the comparison, so key "a" finds "a=1" but not "ab=2".
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line;
        pos = end + 1;
    }
    return "<absent>";
}

}  // namespace cfe_test
