#pragma once
// Directory listing in the manner of opendir/readdir, over the platform's directory search.
// - vq_opendir makes the path absolute by joining it to the current directory when it is
//   relative (no symbolic links are resolved), drops one trailing "/" and searches for "/*" in
//   it; the first entry is read at once. "." and ".." are listed like other names, in the
//   directory's own order.
// - A listing belongs to one thread at a time. The name vq_readdir returns lives in the listing
//   until the next call on it.
// errno: 22 null path, 2 empty path or nothing found, 12 exhausted memory or no current
// directory, 9 a null listing; otherwise the search's own codes.

#include "foundation/platform/vq_sys_dir.h"

struct vq_dir {
    vq_find_handle handle;  // VQ_INVALID_FIND_HANDLE when none
    char *pattern;          // heap: the absolute directory path and "/*"
    vq_find_data entry;
    const char *current;  // the current entry's name, null before the first read
};

// The listing (heap), or null with errno.
vq_dir *vq_opendir(const char *path);
// The next name (errno unchanged), or null at the end (errno unchanged) or on failure (errno
// set; 9 for a null listing or one without a handle).
const char *vq_readdir(vq_dir *dir);
// Ends the search and frees the listing: 0, or -1 with errno (9 for a null listing).
int vq_closedir(vq_dir *dir);
