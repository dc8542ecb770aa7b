#pragma once
// The operation records through which update sources decode their files and listeners receive
// them, and the handle a listener registration returns. The update loader owns the records
// (updates/mu_source.h); single_gene defines sources and registers listeners with these.
// - Every operation returns 0 for success and non-zero for failure, writing its error text,
//   cut and NUL-terminated, into the caller's buffer.
// - A handle names one registration by slot and generation; {0, 0} names none. A handle
//   whose listener is gone is recognised as such without touching freed memory.

#include <cstddef>
#include <cstdint>

struct vq_strbuilder;
struct download_ctx;
struct download_step_status;

// The five source operations: a whole-file decoder, then four streaming slots.
struct mu_source_ops {
    int (*decode)(void *user, const char *raw, size_t raw_length, vq_strbuilder *out, char *error,
                  size_t error_size);
    int (*begin)(void *user, char *error, size_t error_size);
    int (*write)(void *user, const char *bytes, size_t length, char *error, size_t error_size);
    int (*read)(void *user, vq_strbuilder *out, int final, char *error, size_t error_size);
    int (*end)(void *user, int failed, char *error, size_t error_size);
};

// The four listener operations: receive of a whole file, then begin, entry and end. Index is
// 0 for a complete file, 1 for an incremental one; state is the file's one state slot.
struct mu_listener_ops {
    int (*receive)(void *user, const char *extension, int index, const char *data, size_t length, char *error,
                   size_t error_size);
    int (*begin)(void *user, int index, char *error, size_t error_size, void **state);
    int (*entry)(void *user, int index, const char *data, size_t length, int matching, char *error,
                 size_t error_size, void *state);
    int (*end)(void *user, int index, int failed, int matching, char *error, size_t error_size, void *state);
};

struct mu_listener_handle {
    uint32_t slot;
    uint32_t generation;
};

// One step of a download state machine.
typedef int (*download_machine_fn)(download_ctx *download, download_step_status *status, int *http_code);
