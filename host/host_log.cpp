/*
 * Filters, formats and delivers log lines. Both variadic entry points end in log_vmessage, which
 * first decides from the thread's configured levels whether the host, the statistics ring or
 * neither wants the line, and formats only when a receiver exists. The text is built once on the
 * stack, an optional facility token is split off, and the result goes to the ring as a heap copy
 * and to the host directly. The hooks are atomics that may be null, and each is checked where it
 * is used.
 */
#include "host/host_log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_safestr.h"
#include "foundation/vq_time.h"
#include "host/host_boot.h"

namespace {

using cfg_current_fn = const host_log_levels *(*)();
using ring_add_fn = void (*)(char *line);
using message_id_fn = const char *(*)(const VQ_Tarv_MsgStats *message);

std::atomic<cfg_current_fn> g_cfg_current{nullptr};
std::atomic<ring_add_fn> g_ring_add{nullptr};
std::atomic<message_id_fn> g_message_id{nullptr};

// A folded or hostile Message-ID must not start a new log line or smuggle terminal controls.
size_t write_id_prefix(char *out, const char *id) {
    // The cap keeps the prefix within the caller's buffer: 2048 bytes plus colon, blank and
    // terminator make 2051 of 4096.
    size_t n = vq_strnlen(id, HOST_LOG_ID_MAX);
    for (size_t i = 0; i < n; ++i) {
        // Without the unsigned cast, bytes from 0x80 up could compare as negative and turn into
        // '?'; this way UTF-8 text passes unchanged.
        unsigned char c = static_cast<unsigned char>(id[i]);
        out[i] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    out[n] = ':';
    out[n + 1] = ' ';
    out[n + 2] = '\0';
    return n + 2;
}

}  // namespace

void host_log_set_hooks(const host_log_hooks *hooks) {
    g_cfg_current.store(hooks ? hooks->cfg_current : nullptr, std::memory_order_release);
    g_ring_add.store(hooks ? hooks->stats_log_ring_add : nullptr, std::memory_order_release);
    g_message_id.store(hooks ? hooks->message_id : nullptr, std::memory_order_release);
}

bool log_split_facility(const char **text, char *facility) {
    if (!text || !*text || !facility) return false;
    const char *s = *text;
    size_t len = vq_strnlen(s, HOST_LOG_TOKEN_SIZE);
    const char *open = static_cast<const char *>(std::memchr(s, '(', len));
    const char *close = static_cast<const char *>(std::memchr(s, ')', len));
    // Both searches stay in the window: a first ')' beyond it is no token.
    if (!open || !close || close < open) return false;
    // "(CONFIG) loaded" has its brackets at 0 and 7, so n is 6 and the text becomes "loaded". The
    // longest token has 14 bytes, brackets at 0 and 15, and fits with its terminator; "()" gives
    // an empty facility.
    size_t n = static_cast<size_t>(close - open - 1);
    std::memcpy(facility, open + 1, n);
    facility[n] = '\0';
    const char *rest = close + 1;
    if (*rest == ' ') ++rest;
    *text = rest;
    return true;
}

void log_vmessage(int level, const char *facility, int code, const VQ_Tarv_MsgStats *message,
                  const char *format, va_list args) {
    // These defaults stand when there is no hook or no table for the thread.
    bool to_host = true;
    bool to_ring = false;
    int reported = level;
    if (cfg_current_fn current = g_cfg_current.load(std::memory_order_acquire)) {
        if (const host_log_levels *levels = current()) {
            // The two receivers are judged apart: with a threshold of 3, a level 4 line skips the
            // host but still reaches the ring.
            to_host = level <= levels->forward_threshold;
            to_ring = level <= HOST_LOG_WARNING;
            if (!to_host && !to_ring) return;
            // Only the level told to the host is capped: threshold 7 and cap 6 report a level 7
            // line as 6. The ring line keeps the original level.
            if (level > levels->level_cap) reported = levels->level_cap;
        }
    }

    log_cb_wcode_t callback = nullptr;
    host_log_fn slot = nullptr;
    if (to_host) {
        // Loaded once into locals, so the pointer checked here is the one called below even if the
        // callback is replaced meanwhile.
        callback = host_log_callback();
        if (!callback) slot = host_log_slot();
        to_host = callback || slot;
    }
    ring_add_fn ring_add = to_ring ? g_ring_add.load(std::memory_order_acquire) : nullptr;
    if (!to_host && !ring_add) return;

    char buffer[HOST_LOG_BUFFER_SIZE];
    size_t used = 0;
    if (message) {
        message_id_fn id_of = g_message_id.load(std::memory_order_acquire);
        const char *id = id_of ? id_of(message) : nullptr;
        if (id) used = write_id_prefix(buffer, id);
    }
    // Cut text is fine; a format the C library refuses leaves the line empty.
    if (!format || vq_vsnprintf(buffer + used, sizeof buffer - used, format, args) == -1) buffer[used] = '\0';

    // The facility comes out of the text before anything prints it.
    const char *text = buffer;
    // facility may point into this array, so it has to outlive the calls below.
    char token[HOST_LOG_TOKEN_SIZE];
    if (!facility && log_split_facility(&text, token)) facility = token;

    if (ring_add) {
        // Failed allocation loses only the ring line; the host still gets its own. ring_add takes
        // the block over, so it is not freed here.
        if (char *line = static_cast<char *>(std::malloc(HOST_LOG_BUFFER_SIZE))) {
            vq_timeval now{};
            int32_t seconds = vq_gettimeofday(&now) == 0 ? now.tv_sec : 0;
            // The fields share the same size limit as the text, so a very long text is cut a
            // little shorter here than for the host.
            vq_snprintf(line, HOST_LOG_BUFFER_SIZE, "%d %d %s %s", seconds, level, facility ? facility : "",
                        text);
            ring_add(line);
        }
    }

    if (!to_host) return;
    if (callback)
        callback(reported, facility, code, text);
    else
        slot(reported, facility, text);
}

void log_message(int level, const char *facility, int code, const char *format, ...) {
    va_list args;
    // log_vmessage reads the list at most once, so no va_copy is needed.
    va_start(args, format);
    log_vmessage(level, facility, code, nullptr, format, args);
    va_end(args);
}

void log_message_ctx(int level, const char *facility, int code, const VQ_Tarv_MsgStats *message,
                     const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_vmessage(level, facility, code, message, format, args);
    va_end(args);
}
