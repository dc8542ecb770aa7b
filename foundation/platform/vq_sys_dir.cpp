/*
 * Lists directory entries whose names match a wildcard pattern, one entry per call. The first call
 * splits the pattern at its last slash, opens the directory and keeps the stream and the name part
 * in a heap-allocated Search, whose address is the handle. Later calls resume from that stream's
 * position, so each matching entry is reported as the stream reaches it. Closing releases both the
 * stream and the Search, after which the handle must not be used again.
 */
#include "foundation/platform/vq_sys_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_safestr.h"

namespace {

struct Search {
    DIR *dir;
    char *name_pattern;
};

// A zero handle counts as invalid too, so a zero-initialised variable is rejected instead of
// dereferenced.
Search *search_of(vq_find_handle handle) {
    if (handle == VQ_INVALID_FIND_HANDLE || handle == 0) return nullptr;
    return reinterpret_cast<Search *>(handle);
}

// "*" matches any run of bytes, "?" any one byte, every other byte itself.
bool wildcard_match(const char *pattern, const char *name) {
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || *pattern == *name) {
            pattern++;
            name++;
        } else if (star) {
            // On a mismatch the latest star takes one more byte and matching restarts after it:
            // "*ab" against "aab" fails at the second "a", retries from there and succeeds.
            // Earlier stars need no retry.
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') pattern++;
    return *pattern == '\0';
}

void fill_entry(Search *s, const char *name, vq_find_data *out) {
    memset(out, 0, sizeof(*out));
    memcpy(out->name, name, strlen(name) + 1);
    struct stat st {};
    // An entry that vanished since readdir keeps its name and no attributes.
    if (fstatat(dirfd(s->dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out->attributes = VQ_FILE_ATTRIBUTE_NORMAL;
        return;
    }
    uint32_t attributes = 0;
    if (S_ISLNK(st.st_mode)) {
        attributes |= VQ_FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target {};
        // This call follows the link, so a link to a directory carries both flags, while a
        // dangling link keeps only the reparse flag. Times and size still describe the link
        // itself.
        if (fstatat(dirfd(s->dir), name, &target, 0) == 0 && S_ISDIR(target.st_mode)) {
            attributes |= VQ_FILE_ATTRIBUTE_DIRECTORY;
        }
    }
    if (S_ISDIR(st.st_mode)) attributes |= VQ_FILE_ATTRIBUTE_DIRECTORY;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= VQ_FILE_ATTRIBUTE_READONLY;
    out->attributes = attributes ? attributes : VQ_FILE_ATTRIBUTE_NORMAL;
    out->creation_time = vq_sys_filetime_from_timespec(&st.st_ctim);
    out->last_access_time = vq_sys_filetime_from_timespec(&st.st_atim);
    out->last_write_time = vq_sys_filetime_from_timespec(&st.st_mtim);
    out->size = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The next entry whose name matches; false at the end (errno 2) or on a read error.
bool next_match(Search *s, vq_find_data *out) {
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent *e = readdir(s->dir);
        if (!e) {
            if (errno == 0) errno = ENOENT;
            return false;
        }
        // Longer names are skipped, which keeps the copy in fill_entry, NUL included, within its
        // buffer.
        if (strlen(e->d_name) >= VQ_FIND_NAME_MAX) continue;
        if (!wildcard_match(s->name_pattern, e->d_name)) continue;
        fill_entry(s, e->d_name, out);
        return true;
    }
}

// Leaves the stream alone: callers close it first, if it was opened.
void free_search(Search *s) {
    free(s->name_pattern);
    free(s);
}

}  // namespace

vq_find_handle vq_find_first(const char *pattern, vq_find_data *out) {
    if (!pattern || !out) {
        errno = EINVAL;
        return VQ_INVALID_FIND_HANDLE;
    }
    const char *slash = strrchr(pattern, '/');
    const char *name = slash ? slash + 1 : pattern;
    if (*name == '\0') {
        errno = ENOENT;
        return VQ_INVALID_FIND_HANDLE;
    }
    auto *s = static_cast<Search *>(calloc(1, sizeof(Search)));
    char *dir_path = nullptr;
    if (s) s->name_pattern = vq_strdup(name);
    if (s && s->name_pattern) {
        if (!slash) {
            dir_path = vq_strdup(".");
        } else if (slash == pattern) {
            dir_path = vq_strdup("/");
        } else {
            dir_path = vq_strndup(pattern, static_cast<size_t>(slash - pattern));
        }
    }
    // Reached when any of the three allocations failed, as each depends on the one before.
    if (!dir_path) {
        if (s) free_search(s);
        errno = ENOMEM;
        return VQ_INVALID_FIND_HANDLE;
    }
    s->dir = opendir(dir_path);
    int saved = errno;
    free(dir_path);
    if (!s->dir) {
        free_search(s);
        errno = saved;
        return VQ_INVALID_FIND_HANDLE;
    }
    // With no match everything is released here, so the caller has no handle to close.
    if (!next_match(s, out)) {
        saved = errno;
        closedir(s->dir);
        free_search(s);
        errno = saved;
        return VQ_INVALID_FIND_HANDLE;
    }
    return reinterpret_cast<vq_find_handle>(s);
}

bool vq_find_next(vq_find_handle handle, vq_find_data *out) {
    Search *s = search_of(handle);
    if (!s) {
        errno = EBADF;
        return false;
    }
    if (!out) {
        errno = EINVAL;
        return false;
    }
    return next_match(s, out);
}

int vq_find_close(vq_find_handle handle) {
    Search *s = search_of(handle);
    if (!s) {
        errno = EBADF;
        return -1;
    }
    int rc = closedir(s->dir);
    int saved = errno;
    // Freed even when closedir fails, so a close must not be retried.
    free_search(s);
    if (rc != 0) errno = saved;
    return rc == 0 ? 0 : -1;
}
