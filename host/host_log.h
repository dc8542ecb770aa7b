#pragma once
// The log core: every line the engine writes goes through log_message / log_message_ctx.
// - A line carries a level (syslog order, HOST_LOG_EMERG 0 to HOST_LOG_DEBUG 7), a facility
//   (short upper-case word, or null to take a "(WORD) " token from the start of the text), a
//   numeric message code and a printf format; outside text goes in as an argument, never as the
//   format.
// - On a thread whose pinned configuration table the hooks report, a line is delivered to the
//   host when level <= the forward threshold, reported at min(level, level cap), and kept in
//   the statistics log ring when level <= HOST_LOG_WARNING. On a thread without a table every
//   line goes to the host at its own level and none to the ring.
// - Delivery: the coded callback when one is set (TARVIK_BOOT_LOGCB_WCODE), else the log slot of
//   the table in force; with neither the line is dropped. Text is cut at HOST_LOG_BUFFER_SIZE.
// - A filtered-out line costs one hook call (the thread-local pin read) and formats nothing.
//   Only a line for the ring is allocated. No lock is taken; any thread may log at any time.
// - Reaching upwards (configuration pins, statistics log ring, per-message record) goes through
//   host_log_hooks, which the owning library registers at bootstrap; an empty hook means that
//   piece is absent.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "foundation/vq_base.h"

struct VQ_Tarv_MsgStats;

enum host_log_level {
    HOST_LOG_EMERG = 0,
    HOST_LOG_ALERT = 1,
    HOST_LOG_CRIT = 2,
    HOST_LOG_ERR = 3,
    HOST_LOG_WARNING = 4,
    HOST_LOG_NOTICE = 5,
    HOST_LOG_INFO = 6,
    HOST_LOG_DEBUG = 7,
};

// The message code of free-form debug lines.
constexpr int HOST_LOG_CODE_DEBUG = 2001;
// One line's text, terminator included.
constexpr size_t HOST_LOG_BUFFER_SIZE = 4096;
// At most this many bytes of a message identifier go ahead of a line.
constexpr size_t HOST_LOG_ID_MAX = 2048;
// A facility token taken from a text is shorter than this.
constexpr size_t HOST_LOG_TOKEN_SIZE = 16;

// The two log fields of a configuration table: the highest level delivered to the host, and
// the highest level reported to it (lines above are reported at the cap). A fresh table has 6
// and 6.
struct host_log_levels {
    int32_t forward_threshold;
    int32_t level_cap;
};

struct host_log_hooks {
    // The log fields of the calling thread's pinned configuration table (cfg_current); null
    // when the thread holds no pin or its pin holds no table. Must not log.
    const host_log_levels *(*cfg_current)();
    // Takes ownership of a malloc'd line (stats_log_ring_add).
    void (*stats_log_ring_add)(char *line);
    // The NUL-terminated identifier text of a per-message record, null when it has none.
    const char *(*message_id)(const VQ_Tarv_MsgStats *message);
};

// Copies the hooks in (a null member is an absent piece); null empties them all. Called by the
// bootstrap of the upper library before its threads start; tests install stand-ins.
void host_log_set_hooks(const host_log_hooks *hooks);

void log_message(int level, const char *facility, int code, const char *format, ...) VQ_PRINTF(4, 5);
// The same on the scoring path: the record's identifier text (control bytes shown as '?', at
// most HOST_LOG_ID_MAX bytes) and ": " go ahead of the text. message may be null.
void log_message_ctx(int level, const char *facility, int code, const VQ_Tarv_MsgStats *message,
                     const char *format, ...) VQ_PRINTF(5, 6);
void log_vmessage(int level, const char *facility, int code, const VQ_Tarv_MsgStats *message,
                  const char *format, va_list args) VQ_PRINTF(5, 0);

// When the first '(' and the first ')' of *text both lie in its first HOST_LOG_TOKEN_SIZE bytes
// and ')' comes after '(', copies the bytes between them into facility (NUL-terminated; the
// buffer holds HOST_LOG_TOKEN_SIZE bytes), moves *text past the ')' and one blank after it,
// and returns true. Otherwise returns false and changes nothing.
bool log_split_facility(const char **text, char *facility);
