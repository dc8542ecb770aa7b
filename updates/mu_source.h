#pragma once
// Update sources, their listeners and the registry, in definition order.
// - Sources are defined and listeners added on the start-up thread (mu_add_source,
//   mu_add_listener). The registry owns its sources; the loader snapshots it when it is
//   initialised (mu_registry_snapshot) and destroys every source at its teardown
//   (mu_registry_teardown).
// - Locks: the registry lock (hs_loader's, a vq_rwmutex, not re-entrant), then a source's lock
//   (a recursive mutex), then the handle table's own lock; never the other way.
// - A listener is named by a handle (slot and generation); removing a handle whose listener
//   is gone touches no freed memory: 1 while the loader is initialised, 0 otherwise.
// - One file reaches the listeners through mu_file_begin, mu_file_entry for every decoded
//   piece, mu_file_receive once after the last piece and mu_file_end, each listener call
//   under the source's lock. A listener removed during a file gets no further entry or
//   receive, gets end with failed 1 when its begin ran, and is freed after that end.
// - Listener callbacks must not add or remove listeners.
// - Results: 0 success, 1 failure (the listeners' convention).

#include <cstddef>
#include <cstdint>

#include "foundation/vq_mutex.h"
#include "scoring/checks/mu_ops.h"

struct vq_strbuilder;
struct hs_loader;

enum mu_source_kind : uint32_t {
    MU_KIND_SIGNATURE = 1,
    MU_KIND_SIG_GEN = 2,
    MU_KIND_OTHER = 3,
};

struct mu_source;

struct mu_listener {
    char *source_name;  // owned copy
    mu_listener_ops ops;
    void *user;
    mu_source *source;
    mu_listener_handle handle;
    // Guarded by the source's lock.
    int32_t in_file;  // in the listener list of the file in progress
    int32_t removed;  // removed during that file; freed by its end
};

struct mu_file;

struct mu_source {
    char *name;
    char *server_directory;
    char *extension;
    uint32_t kind;
    mu_source_ops *ops;  // owned copy, null: the built-in update-file codec
    download_machine_fn download_machine;
    int32_t checksum_files;
    void *user;
    vq_strbuilder *raw;
    vq_strbuilder *decoded;
    uint32_t major_serial;
    uint32_t minor_serial;
    int32_t caught_up;
    int64_t last_complete_download;
    int64_t last_incremental_download;
    int64_t complete_interval;  // -1: to be computed
    uint32_t base_interval;
    mu_listener **listeners;  // registration order
    uint32_t listener_count;
    vq_mutex lock;
    int32_t type_switch;
    int64_t safe_timer;
    int64_t recovery_timer;
    int32_t state;  // 1 the last update succeeded, 0 it failed
    mu_file *file;  // the file in progress, guarded by the lock
};

// Defines a source with the initial values, or redefines the source of that name in place
// (texts, kind, operations, machine and user data; serials, times and listeners kept).
void mu_add_source(const char *name, const char *server_directory, const char *extension, uint32_t kind,
                   const mu_source_ops *ops, download_machine_fn machine, void *user);
// 0 with *out set, or 1 without effect: null operations, no source of that name, or a
// listener that does not fit the source's decoder (receive exactly when the source has a
// whole-file decoder; a source without operations takes any listener).
int mu_add_listener(const char *source_name, const mu_listener_ops *ops, void *user, mu_listener_handle *out);
// 0 when the handle's listener was removed (and freed, or left to the end of the file in
// progress); otherwise 1 while the loader is initialised and 0 before and after.
int mu_remove_listener(mu_listener_handle handle);
// Warns (2161) when listeners remain and frees them, then frees the source. The caller holds
// the registry lock for writing, or owns a source no registry holds.
void mu_source_destroy(mu_source *source);
// Four new arrays, one element per source of the loader's copy and a terminator (null text,
// serial 0); only the terminator before the sources are ready or after teardown. The caller
// frees the arrays and texts. 0, or 1 (every out null) when memory runs out.
int mu_source_list(char ***names, char ***extensions, uint32_t **majors, uint32_t **minors);
// The registry's source of that exact name, null when none. On the start-up thread or under
// the registry lock.
mu_source *mu_source_find(const char *name);
// The number of sources defined (start-up thread or under the registry lock).
uint32_t mu_source_count();

// The loader's initialisation step: copies the registry into the record and sets loader
// initialised.
void mu_registry_snapshot(hs_loader *loader);
// The loader's teardown step: under the registry lock for writing destroys every source,
// empties the registry and the copy, clears loader initialised and sources ready.
void mu_registry_teardown(hs_loader *loader);

// The statistics counter names of a complete set of the kind, from the network or from disk,
// successful or failed; null for an unknown kind. Incremental downloads of every kind share
// one pair.
const char *mu_kind_counter(uint32_t kind, bool from_network, bool success);
const char *mu_incremental_counter(bool success);

// One file on its way to the listeners of its source. Made by mu_file_begin, ended by
// mu_file_end whatever happened in between.
struct mu_file {
    mu_source *source;
    int32_t index;     // 0 complete, 1 incremental
    int32_t matching;  // the incremental of a freshly downloaded complete set
    void *state;       // the listeners' state slot
    mu_listener **listeners;
    uint8_t *began;
    uint32_t count;
};

// Takes the listeners the source has now, clears the decoded builder and calls begin of each
// that has one in registration order; the first failure stops there with 1 (and its text).
// mu_file_end must follow either way.
int mu_file_begin(mu_file *file, mu_source *source, int32_t index, int32_t matching, char *error,
                  size_t error_size);
// One decoded piece: entry of every listener still registered that has one, and once into the
// decoded builder when any of them has receive. 1 at the first failure.
int mu_file_entry(mu_file *file, const char *data, size_t length, char *error, size_t error_size);
// After the last piece: receive of every listener still registered that has one, with the
// decoded builder's content unless it is empty; the builder is then cleared.
int mu_file_receive(mu_file *file, char *error, size_t error_size);
// end of every listener that has one (a removed one only when its begin ran, with failed 1);
// each is called whatever the others return, the first failure's text is kept and gives 1.
// Removed listeners are freed and the file emptied.
int mu_file_end(mu_file *file, int failed, char *error, size_t error_size);
