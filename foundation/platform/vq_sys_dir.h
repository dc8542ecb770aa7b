#pragma once
// Directory search by pattern: find-first, find-next and close over opendir/readdir.
// - A pattern is a directory path, "/" and a name pattern in which "*" matches any run of bytes
//   and "?" any one byte (so "*" also finds "." and ".."); a pattern without "/" searches the
//   current directory. Names come in the order the directory gives.
// - A handle belongs to one thread at a time; close every handle that find-first returned.
// Failures set errno: 22 for bad arguments, 2 when nothing matches or the search is over,
// 9 for an invalid handle, 12 for exhausted memory, otherwise opendir's and readdir's codes.

#include <cstdint>

#include "foundation/platform/vq_sys_time.h"

enum : uint32_t {
    VQ_FILE_ATTRIBUTE_READONLY = 0x0001,
    VQ_FILE_ATTRIBUTE_DIRECTORY = 0x0010,
    VQ_FILE_ATTRIBUTE_NORMAL = 0x0080,
    VQ_FILE_ATTRIBUTE_REPARSE_POINT = 0x0400,  // a symbolic link
};

constexpr uint32_t VQ_FIND_NAME_MAX = 260;

struct vq_find_data {
    uint32_t attributes;
    vq_filetime creation_time;  // the status change time: POSIX keeps no creation time
    vq_filetime last_access_time;
    vq_filetime last_write_time;
    uint64_t size;
    char name[VQ_FIND_NAME_MAX];  // NUL-terminated
};

typedef intptr_t vq_find_handle;

constexpr vq_find_handle VQ_INVALID_FIND_HANDLE = -1;

// The handle and the first entry, or VQ_INVALID_FIND_HANDLE with errno.
vq_find_handle vq_find_first(const char *pattern, vq_find_data *out);
// The next entry; false at the end (errno 2) or on failure.
bool vq_find_next(vq_find_handle handle, vq_find_data *out);
// 0, or -1 with errno (9 for an invalid handle).
int vq_find_close(vq_find_handle handle);
