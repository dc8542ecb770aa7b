#pragma once
// Stand-ins for the pieces above the log core: a per-thread pinned table carrying the two log
// fields, a log ring that records its lines, and a per-message record holding an identifier.

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_log.h"

namespace stand_in {

inline thread_local const host_log_levels *t_pinned = nullptr;
inline std::atomic<long> g_pin_reads{0};

inline const host_log_levels *cfg_current() {
    g_pin_reads.fetch_add(1, std::memory_order_relaxed);
    return t_pinned;
}

// Holds a table on this thread for its scope; a fresh table has 6 and 6.
struct Pin {
    host_log_levels levels;
    explicit Pin(int forward = 6, int cap = 6) : levels{forward, cap} { t_pinned = &levels; }
    ~Pin() { t_pinned = nullptr; }
    Pin(const Pin &) = delete;
    Pin &operator=(const Pin &) = delete;
};

struct Ring {
    std::mutex mu;
    std::vector<std::string> lines;
};

inline Ring &ring() {
    static Ring r;
    return r;
}

inline void ring_add(char *line) {
    {
        std::lock_guard<std::mutex> lock(ring().mu);
        ring().lines.emplace_back(line);
    }
    std::free(line);
}

inline std::vector<std::string> ring_lines() {
    std::lock_guard<std::mutex> lock(ring().mu);
    return ring().lines;
}

inline void ring_reset() {
    std::lock_guard<std::mutex> lock(ring().mu);
    ring().lines.clear();
}

struct Record {
    const char *id;
};

inline const char *message_id(const VQ_Tarv_MsgStats *message) {
    return reinterpret_cast<const Record *>(message)->id;
}

inline const VQ_Tarv_MsgStats *as_message(const Record &r) {
    return reinterpret_cast<const VQ_Tarv_MsgStats *>(&r);
}

inline void install() {
    host_log_hooks hooks{
        .cfg_current = cfg_current, .stats_log_ring_add = ring_add, .message_id = message_id};
    host_log_set_hooks(&hooks);
}

}  // namespace stand_in
