#include "scoring/debug_mbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/vq_safestr.h"
#include "foundation/vq_time.h"
#include "host/host_log.h"

DebugMbox g_debug_mbox("debug", DebugMbox::report_open_error);

namespace {

constexpr int kOpenErrorCode = 2429;
constexpr char kFrom[] = "From ";
constexpr size_t kFromLen = sizeof kFrom - 1;

// Writes message bytes in mboxrd form: a line that starts with any number of '>' and then
// "From " gets one more '>'. Lines may be split across ranges, so the start of a line is held
// back (as a count of '>' and how much of "From " has matched) until it is decided.
class MboxrdWriter {
  public:
    explicit MboxrdWriter(FILE *file) : file_(file) {}

    void feed(const char *p, size_t n) {
        const char *end = p + n;
        while (p < end && ok_) {
            if (at_line_start_) {
                if (matched_ == 0 && *p == '>') {
                    ++quotes_;
                    ++p;
                    continue;
                }
                if (*p == kFrom[matched_]) {
                    ++p;
                    if (++matched_ == kFromLen) {
                        put_char('>');
                        flush_pending();
                    }
                    continue;
                }
                flush_pending();
            }
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char *stop = nl ? nl + 1 : end;
            put(p, static_cast<size_t>(stop - p));
            last_ = stop[-1];
            at_line_start_ = nl != nullptr;
            p = stop;
        }
    }

    // Ends the message: whatever is held back, a line break unless the message ended with
    // one, then the empty line that separates it from the next.
    bool finish() {
        if (at_line_start_) flush_pending();
        if (last_ != '\n') put_char('\n');
        put_char('\n');
        return ok_;
    }

  private:
    void flush_pending() {
        for (; quotes_ > 0 && ok_; --quotes_) put_char('>');
        put(kFrom, matched_);
        if (matched_) last_ = kFrom[matched_ - 1];
        matched_ = 0;
        at_line_start_ = false;
    }
    void put(const char *p, size_t n) {
        if (n && ok_) ok_ = std::fwrite(p, 1, n, file_) == n;
    }
    void put_char(char c) {
        if (ok_) ok_ = std::fputc(c, file_) != EOF;
        last_ = c;
    }

    FILE *file_;
    bool ok_ = true;
    bool at_line_start_ = true;
    size_t quotes_ = 0;
    size_t matched_ = 0;
    char last_ = '\n';  // an empty message still ends with one empty line
};

}  // namespace

DebugMbox::DebugMbox(const char *mbox_name, open_error_fn on_open_error)
    : name(mbox_name), on_open_error_(on_open_error) {
    vq_mutex_init(&lock_);
}

DebugMbox::~DebugMbox() {
    close_file();
    vq_mutex_destroy(&lock_);
}

void DebugMbox::close_file() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void DebugMbox::set_path(const char *path, int mode) {
    if (!path || !*path) {
        disable();
        return;
    }
    vq_mutex_lock(&lock_);
    bool same = enabled_ && mode == mode_ && path_.data && std::strcmp(path_.data, path) == 0;
    if (!same) {
        close_file();
        path_.clear();
        path_.append_cstr(path);
        mode_ = mode;
        opened_ = 0;
        // Without the path in memory there is nothing to open.
        enabled_ = path_.failed() ? 0 : 1;
    }
    vq_mutex_unlock(&lock_);
}

void DebugMbox::disable() {
    vq_mutex_lock(&lock_);
    close_file();
    path_.clear();
    enabled_ = 0;
    opened_ = 0;
    vq_mutex_unlock(&lock_);
}

bool DebugMbox::enabled() const {
    vq_mutex_lock(&lock_);
    bool on = enabled_ != 0;
    vq_mutex_unlock(&lock_);
    return on;
}

bool DebugMbox::reopen() {
    vq_mutex_lock(&lock_);
    opened_ = 1;
    close_file();
    bool append = mode_ == DEBUG_MBOX_APPEND;
    const char *path = path_.data ? path_.data : "";
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int err = 0;
    int fd = ::open(path, flags, 0600);
    if (fd < 0) {
        err = errno;
    } else {
        file_ = ::fdopen(fd, append ? "ab" : "wb");
        if (!file_) {
            err = errno;
            ::close(fd);
        }
    }
    if (!file_ && on_open_error_) {
        char text[256];
        vq_strerror_r(err, text, sizeof text);
        on_open_error_(this, text);
    }
    bool ok = file_ != nullptr;
    vq_mutex_unlock(&lock_);
    return ok;
}

int DebugMbox::write(const vq_string *ranges, size_t count) {
    vq_mutex_lock(&lock_);
    int result = 0;
    if (enabled_ && (opened_ || reopen()) && file_) {
        char when[VQ_CTIME_SIZE];
        if (!vq_ctime(static_cast<int64_t>(std::time(nullptr)), when, sizeof when))
            vq_strlcpy(when, sizeof when, "Thu Jan  1 00:00:00 1970\n");
        bool ok = std::fprintf(file_, "From %s %s", DEBUG_MBOX_SENDER, when) > 0;
        MboxrdWriter out(file_);
        for (size_t i = 0; ok && ranges && i < count; ++i)
            if (ranges[i].data) out.feed(ranges[i].data, ranges[i].len);
        ok = ok && out.finish();
        ok = std::fflush(file_) == 0 && ok;
        ok = ok && ::fsync(::fileno(file_)) == 0;
        // A failed write (a full disk) must not poison the stream for the next message.
        if (!ok) std::clearerr(file_);
        result = ok ? 1 : 0;
    }
    vq_mutex_unlock(&lock_);
    return result;
}

void DebugMbox::report_open_error(DebugMbox *mbox, const char *error_text) {
    const char *path = mbox && mbox->path_.data ? mbox->path_.data : "";
    log_message(HOST_LOG_WARNING, "CORE", kOpenErrorCode, "Failed to open debug msg mbox (%s): %s", path,
                error_text ? error_text : "");
}

void debug_mbox_config_set_path(const char *path) {
    g_debug_mbox.set_path(path, DEBUG_MBOX_APPEND);
}

void debug_mbox_config_disable() {
    g_debug_mbox.disable();
}
