#pragma once
// File paths built from a parent directory path and a name, and whole-file I/O on them.
// - Files are read and written as raw bytes: what was written reads back unchanged.
// - Every operation returns true on success; on failure it returns false with the FileError
//   filled (operation "open", "read", "write", "stat", "unlink" or "rename" and the system's
//   error text). Nothing is logged here.
// - A parent must outlive its children. A FilePath caches its full path; it is not
//   thread-safe, and a parent shared between threads must be resolved before they start.

#include "foundation/vq_strbuf.h"
#include "foundation/vq_string.h"

struct FileError {
    StringBuffer text;                // at most 511 characters, or "Not a regular file"
    const char *operation = nullptr;  // a constant text

    // Stores the operation and replaces the text with the system's text for errnum.
    void set(const char *operation, int errnum);
};

class FilePath {
  public:
    explicit FilePath(const char *name);
    FilePath(const char *name, FilePath *parent);

    // Rebuilds the full path (parent's full path, "/", name) when stale.
    void resolve();
    // The full path, NUL-terminated; "" when it could not be built for lack of memory.
    const char *c_str();

    // Replaces out with the whole content of the regular file (NUL-terminated behind it).
    bool read_file(StringBuffer &out, FileError &error);
    // Creates or truncates the file (mode 0600), writes every byte and syncs it to disk. A file
    // that could not be written or synced completely is removed.
    bool write_file(vq_string data, FileError &error);
    bool unlink(FileError &error);
    // Renames this file to target's path; an existing target is replaced atomically.
    bool rename_to(FilePath &target, FileError &error);

    StringBuffer name;
    FilePath *parent = nullptr;
    StringBuffer full_path;
    bool stale = true;

  private:
    // The resolved path, or null (error filled with ENOMEM for operation) when it failed.
    const char *path_for(const char *operation, FileError &error);
};
