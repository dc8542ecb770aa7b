#include "foundation/vq_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The search pattern: the path made absolute against the current directory (lexically), less
// one trailing "/", then "/*". Null (errno 12) when memory or the current directory fails.
char *search_pattern(const char *path) {
    char *cwd = nullptr;
    size_t cwd_len = 0;
    if (path[0] != '/') {
        cwd = getcwd(nullptr, 0);
        if (!cwd) {
            errno = ENOMEM;
            return nullptr;
        }
        cwd_len = strlen(cwd);
        if (cwd_len > 0 && cwd[cwd_len - 1] == '/') cwd_len--;  // the root itself
    }
    size_t path_len = strlen(path);
    if (path_len > 0 && path[path_len - 1] == '/') path_len--;
    // cwd "/" path "/*" NUL
    if (path_len > SIZE_MAX - cwd_len - 4) {
        free(cwd);
        errno = ENOMEM;
        return nullptr;
    }
    size_t size = cwd_len + 1 + path_len + 3;
    auto *pattern = static_cast<char *>(malloc(size));
    if (!pattern) {
        free(cwd);
        errno = ENOMEM;
        return nullptr;
    }
    size_t n = 0;
    if (cwd) {
        memcpy(pattern, cwd, cwd_len);
        n = cwd_len;
        pattern[n++] = '/';
        free(cwd);
    }
    memcpy(pattern + n, path, path_len);
    n += path_len;
    memcpy(pattern + n, "/*", 3);
    return pattern;
}

}  // namespace

vq_dir *vq_opendir(const char *path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    if (path[0] == '\0') {
        errno = ENOENT;
        return nullptr;
    }
    auto *dir = static_cast<vq_dir *>(calloc(1, sizeof(vq_dir)));
    if (!dir) {
        errno = ENOMEM;
        return nullptr;
    }
    // Set before the pattern is built, so a failed pattern and a failed search share the cleanup
    // below.
    dir->handle = VQ_INVALID_FIND_HANDLE;
    dir->pattern = search_pattern(path);
    if (dir->pattern) dir->handle = vq_find_first(dir->pattern, &dir->entry);
    if (dir->handle == VQ_INVALID_FIND_HANDLE) {
        int saved = errno;
        free(dir->pattern);
        free(dir);
        errno = saved;
        return nullptr;
    }
    return dir;
}

const char *vq_readdir(vq_dir *dir) {
    if (!dir || dir->handle == VQ_INVALID_FIND_HANDLE) {
        errno = EBADF;
        return nullptr;
    }
    if (!dir->current) {
        dir->current = dir->entry.name;  // found by vq_opendir
        return dir->current;
    }
    // The end and a failure both return null. A caller that sets errno to 0 beforehand can tell
    // them apart, because the end leaves it as it was.
    int saved = errno;
    if (vq_find_next(dir->handle, &dir->entry)) {
        errno = saved;
        // The search refills the same entry, so the pointer set on the first read now shows the
        // new name.
        return dir->current;
    }
    if (errno == ENOENT) errno = saved;  // the end, as readdir reports it
    return nullptr;
}

int vq_closedir(vq_dir *dir) {
    if (!dir) {
        errno = EBADF;
        return -1;
    }
    int rc = vq_find_close(dir->handle);
    int saved = errno;
    free(dir->pattern);
    free(dir);
    errno = saved;
    return rc;
}
