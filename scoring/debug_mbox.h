#pragma once
// The debug message mailbox: every scored message appended to one file in mbox form while the
// key "debug msg mbox" names a path.
// - One process-wide mailbox, g_debug_mbox ("debug"), lives from library load to unload. The
//   configuration reaches it through the key hook table that engine_state_attach_config installs.
// - A new path (set_path) takes effect at the next message: the open file is closed and the next
//   write opens the new path. disable() stops writing and closes the file. An open that fails
//   calls the open-error callback once; no write retries it until the path is set again.
// - The file is created with mode 0600, opened for appending (mode DEBUG_MBOX_APPEND) or
//   truncated (any other mode). Messages are written in mboxrd form: a "From " separator line,
//   the message with every line that matches ^>*From  given one more '>', a line break when the
//   message did not end with one, and an empty line. Each message is flushed and synced.
// - Thread rules: every member takes the mailbox lock, so messages never interleave. The
//   open-error callback runs under the lock and must not call back into the mailbox.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "foundation/vq_mutex.h"
#include "foundation/vq_strbuf.h"
#include "foundation/vq_string.h"

constexpr int DEBUG_MBOX_TRUNCATE = 1;
constexpr int DEBUG_MBOX_APPEND = 2;

// The address written after "From " on each separator line.
constexpr const char DEBUG_MBOX_SENDER[] = "tarvik-debug@localhost";

class DebugMbox {
  public:
    typedef void (*open_error_fn)(DebugMbox *mbox, const char *error_text);

    DebugMbox(const char *name, open_error_fn on_open_error);
    ~DebugMbox();
    DebugMbox(const DebugMbox &) = delete;
    DebugMbox &operator=(const DebugMbox &) = delete;

    // Replaces path and mode and enables the mailbox. Setting the path and mode already in
    // force on an enabled mailbox changes nothing (the open file stays); any other setting
    // closes the file, and the next write opens the new path. A null or empty path disables.
    void set_path(const char *path, int mode);
    // Stops writing and closes the file; the path is forgotten.
    void disable();
    // Closes the open file and opens the path again; false (after the open-error callback with
    // the system's text) when it cannot be opened. Marks the open as attempted either way.
    bool reopen();
    // Appends one message given as byte ranges written one after the other. 1 when the message
    // was written, flushed and synced; 0 when the mailbox is disabled, has no file or a write
    // failed.
    int write(const vq_string *ranges, size_t count);

    bool enabled() const;
    // Logs "Failed to open debug msg mbox (%s): %s" (WARNING, "CORE", 2429).
    static void report_open_error(DebugMbox *mbox, const char *error_text);

    const char *const name;

  private:
    void close_file();

    open_error_fn on_open_error_;
    StringBuffer path_;
    int mode_ = DEBUG_MBOX_TRUNCATE;
    mutable vq_mutex lock_;
    FILE *file_ = nullptr;
    uint8_t enabled_ = 0;
    uint8_t opened_ = 0;
};

extern DebugMbox g_debug_mbox;

// What the "debug msg mbox" key does to g_debug_mbox: a new path (appended to), or none.
void debug_mbox_config_set_path(const char *path);
void debug_mbox_config_disable();
