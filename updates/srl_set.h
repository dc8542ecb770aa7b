#pragma once
// Serial sets and their state files in the "states" directory of the micro-update cache path.
// - A set holds a signature type and slots of owned entries; the slot array has a capacity
//   (20 at creation) and one terminating empty slot. Removal empties a slot, which the next
//   addition fills; every operation visits the non-empty slots below the capacity in order.
// - Files: the signature type line, then "%s %u %u\n" per entry (name, major, minor); a
//   reader takes "\n" and "\r\n". Names may hold blanks: a name ends at the first blank that
//   is followed by a digit.
// - A write goes completely to "<file>.tmp", every write and the close checked, is synced and
//   renamed over the kind's file, and the directory is synced; on any failure the temporary
//   file goes and the old file stays as it was.
// - The kind's paths come from the calling thread's pinned configuration ("micro-update cache
//   path" and the path separator). Sets are not locked: one thread uses a set at a time.
// - Results: 0 success, 1 failure, as each function says; the messages are logged here.

#include <cstddef>
#include <cstdint>

enum srl_set_kind : uint32_t {
    SRL_SET_CURRENT = 1,
    SRL_SET_PACKAGE = 2,
    SRL_SET_SAFE = 3,
    SRL_SET_UNSAFE = 4,
};

constexpr size_t SRL_NAME_MAX = 100;
constexpr uint32_t SRL_SET_INITIAL_CAPACITY = 20;

struct srl_entry {
    char name[SRL_NAME_MAX + 1];
    uint32_t major;
    uint32_t minor;
    uint32_t line;  // the line it was read from, 0 when made in memory
};

struct srl_set {
    char signature_type[SRL_NAME_MAX + 1];
    srl_entry **slots;  // capacity + 1, the last always empty
    uint32_t capacity;
};

// 0 with *out an empty set (empty signature type, 20 empty slots); 1 when memory runs out.
int srl_set_new(srl_set **out);
// Frees the entries, the slots and the set; null is allowed.
void srl_set_free(srl_set *set);
// Copies the entry into the first empty slot, doubling the capacity when none is left. 0, or 1
// for a missing argument or exhausted memory.
int srl_set_add(srl_set *set, const srl_entry *entry);
// The entry of that name gets the serial as major and 0 as minor; else (name, serial, 0) is added.
int srl_set_put(srl_set *set, const char *name, uint32_t serial);
// Empties every slot of that name; 1 (logged) for a missing set or name.
int srl_set_remove(srl_set *set, const char *name);
// 0 with the major serial of the first entry of that name; 1 (logged) otherwise, *major 0.
int srl_set_find(const srl_set *set, const char *name, uint32_t *major);
// 1 when the first entry of that name has that major, 0 otherwise, -1 for a missing set.
int srl_set_has(const srl_set *set, const char *name, uint32_t serial);
// The kind's label ("current", "package", "safe", "unsafe"), null outside the table.
const char *srl_set_label(uint32_t kind);
// The kind's file name, null outside the table.
const char *srl_set_file_name(uint32_t kind);
// Writes the kind's full path; false outside the table, without a cache path or when cut.
bool srl_set_path(uint32_t kind, char *out, size_t size);

// Parses a file's bytes (path only names it in messages) into the set. 0 parsed; 1 failed;
// 2 the signature type line is too long (the file is corrupt).
int srl_set_parse(const char *data, size_t length, const char *path, srl_set *set);
// Reads and parses a file; 0 or 1. A corrupt signature type removes the file.
int srl_set_read(const char *path, srl_set *set);
int srl_set_read_kind(uint32_t kind, srl_set *set);
// 0 when the kind's file was read and holds the name (*serial its major), else 1.
int srl_set_file_serial(uint32_t kind, const char *name, uint32_t *serial);
// Writes the set as the kind's file (an empty signature type becomes the configured one).
int srl_set_write(uint32_t kind, srl_set *set);
// 0, or 1 (logged) when the file cannot be removed, a missing one included.
int srl_set_delete_file(uint32_t kind);
// 0 when the file has an entry with a major other than 0, or had none and was removed; 1 when
// it cannot be read or removed.
int srl_set_delete_if_empty(uint32_t kind);
// Writes (name, major, minor) of every source of the loader's copy as the current set, under
// the configured signature type. The caller holds the registry lock (or is the start-up).
int hs_loader_write_current_set();
// Copies the kind's entries of existing sources, "signatures" excepted, with minor 0, into the
// safe set. 1 when the file cannot be read or the write fails.
int copy_set_to_safe(uint32_t kind);
