#pragma once
// The loader's cache directory: listing, loading from disk, pruning, the "signatures" serial
// marker, the start-up clean-up, and the cache and states directories.
// - Cache files are "<serial>.<extension>" (and "<serial>.cksum.txt" beside the files of sources
//   with checksum files) in the full "micro-update cache path", named with the configured
//   separator; "<name>.part" is a download in progress, "<minor>-zdata.txt" the marker.
// - Paths and settings come from the calling thread's pinned configuration. Run on the loader's
//   thread (or at start-up) with the registry lock held for reading; nothing here locks beyond
//   what the download machines take.
// - Results: 0 success, 1 failure with the reason in the caller's error text (terminated, cut
//   to its size) where a buffer is given; the messages this module owns are logged here.
// - A bad cached file (missing, empty, cut, undecodable, failing its checksum) is passed over
//   for the next older one. Pruning keeps the newest two files and the source's safe file.

#include <cstddef>
#include <cstdint>

struct hs_loader;
struct mu_source;

// The ascending serials of the cache files "<serial>.<extension>" (exactly that extension,
// a 32-bit decimal serial). 0 with a malloc'd array the caller frees; 1 with "No cached serial
// numbers" or the directory's error, *serials null.
int get_local_serials(hs_loader *loader, const char *extension, uint32_t **serials, uint32_t *count, char *error,
                      size_t error_size);
// Loads the newest cached file above the source's major serial that the source's listeners
// take. 0 loaded or nothing newer on disk, 1 no file could be loaded, -1 the initialisation
// budget is spent.
int hs_loader_update_from_disk(hs_loader *loader, mu_source *source, char *error, size_t error_size);
// Deletes the cache files "<serial>.<extension>" whose serial is above the given one.
int hs_loader_remove_newer_files(const char *extension, uint32_t serial);
// Deletes the files of the oldest count - keep serials (an ascending list); nothing when the
// count is below keep.
int hs_loader_remove_old_files(const uint32_t *serials, uint32_t count, uint32_t keep, const char *extension,
                               const char *label, char *error, size_t error_size);
// Deletes the source's partial and empty files, then all but its newest two files and its safe
// file, then all but the newest two checksum files.
int hs_loader_prune_files(hs_loader *loader, mu_source *source, char *error, size_t error_size);
// Replaces every "<number>-zdata.txt" by the empty "<minor>-zdata.txt".
void hs_loader_write_serial_marker(hs_loader *loader, uint32_t major, uint32_t minor);
// Start-up: drops "signatures" files that the package and current sets and the configured
// signature type no longer vouch for, and the used package set. 1 when a set lacks
// "signatures" or there is no such source.
int hs_loader_clean_cache(hs_loader *loader);
// Creates the directory (and its parents) when missing. 0 when it exists as a writeable
// directory afterwards, 1 otherwise (logged).
int mu_ensure_directory(const char *path, char separator, const char *label);
// The same for "<cache path><separator>states".
int mu_ensure_states_directory();
