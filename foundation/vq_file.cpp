/*
 * Builds full paths lazily from a chain of parents and performs whole-file reads, writes, renames
 * and removals on them. The file operations first go through path_for, which resolves the path or
 * reports ENOMEM, and then report system failures through FileError. The stale flag controls the
 * cache: it is cleared only when the whole chain was built, so a failed attempt is repeated on the
 * next call.
 */
#include "foundation/vq_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/vq_safestr.h"

void FileError::set(const char *op, int errnum) {
    // Keeps the pointer, not a copy, so the text must outlive the error record.
    operation = op;
    text.clear();
    char buf[512];
    vq_strerror_r(errnum, buf, sizeof buf);
    text.append_cstr(buf);
}

FilePath::FilePath(const char *n) : name(n) {}

FilePath::FilePath(const char *n, FilePath *p) : name(n), parent(p) {}

void FilePath::resolve() {
    // A path that is not stale does not look at its parent. Whoever changes a name or parent must
    // therefore set stale here and on resolved children below it.
    if (!stale) return;
    full_path.clear();
    bool ok = !name.failed();
    if (parent) {
        parent->resolve();
        ok = ok && !parent->stale;
        full_path.append(parent->full_path.view());
        // Parent "/var/spool" and name "q1" give "/var/spool/q1".
        full_path.push_back('/');
    }
    full_path.append(name.view());
    // Without a NUL-terminated block there is no path to hand out, not even an empty one.
    if (!full_path.data && full_path.reserve_tail(0)) full_path.commit(0);
    if (ok && !full_path.failed() && full_path.data) stale = false;
}

const char *FilePath::c_str() {
    resolve();
    return stale ? "" : full_path.data;
}

const char *FilePath::path_for(const char *operation, FileError &error) {
    resolve();
    if (stale) {
        error.set(operation, ENOMEM);
        return nullptr;
    }
    return full_path.data;
}

bool FilePath::read_file(StringBuffer &out, FileError &error) {
    const char *path = path_for("stat", error);
    if (!path) return false;
    struct stat st;
    if (stat(path, &st) != 0) {
        error.set("stat", errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error.text.clear();
        error.text.append_cstr("Not a regular file");
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error.set("open", errno);
        return false;
    }
    // Just a hint for the first buffer. A file that reports size 0 but has content, as under
    // /proc, is still read to its end in small steps.
    size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    size_t total = 0;
    bool ok = true;
    // Cleared only after the open, so earlier failures leave out as it was; a read error leaves
    // the part read so far.
    out.clear();
    for (;;) {
        // The size from stat first, then small steps until the end shows.
        size_t want = total < expected ? expected - total : 512;
        char *tail = out.reserve_tail(want);
        if (!tail) {
            error.set("read", ENOMEM);
            ok = false;
            break;
        }
        // One byte of the room stays free for the NUL behind the content.
        ssize_t got = read(fd, tail, out.room() - 1);
        if (got < 0) {
            if (errno == EINTR) continue;
            error.set("read", errno);
            ok = false;
            break;
        }
        if (got == 0) break;
        out.commit(static_cast<size_t>(got));
        total += static_cast<size_t>(got);
    }
    close(fd);
    return ok;
}

bool FilePath::write_file(vq_string data, FileError &error) {
    const char *path = path_for("open", error);
    if (!path) return false;
    // Refused before the open, which would already truncate an existing file.
    if (!data.data && data.len) {
        error.set("write", EINVAL);
        return false;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error.set("open", errno);
        return false;
    }
    size_t done = 0;
    int failure = 0;
    while (done < data.len) {
        // A write may take fewer bytes than asked; the loop goes on from done.
        ssize_t n = write(fd, data.data + done, data.len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        if (n == 0) {
            failure = EIO;  // no progress: do not spin
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The bytes must be on disk before the caller renames the file into place.
    if (!failure && fsync(fd) != 0) failure = errno;
    close(fd);
    if (failure) {
        error.set("write", failure);
        ::unlink(path);
        return false;
    }
    return true;
}

bool FilePath::unlink(FileError &error) {
    const char *path = path_for("unlink", error);
    if (!path) return false;
    if (::unlink(path) != 0) {
        error.set("unlink", errno);
        return false;
    }
    return true;
}

bool FilePath::rename_to(FilePath &target, FileError &error) {
    const char *from = path_for("rename", error);
    if (!from) return false;
    const char *to = target.path_for("rename", error);
    if (!to) return false;
    // Moves the file only. Both objects keep their paths, so the content is now reached through
    // target.
    if (::rename(from, to) != 0) {
        error.set("rename", errno);
        return false;
    }
    return true;
}
