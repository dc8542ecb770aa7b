// The loader's cache directory: listing, pruning, the serial marker, the start-up clean-up and
// the cache and states directories. Loading from disk is in hs_load_disk.cpp.
#include "updates/hs_local_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"
#include "net/net_module.h"
#include "updates/hs_loader.h"
#include "updates/hs_local_paths.h"
#include "updates/mu_source.h"
#include "updates/srl_set.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";
// Shared by the checksum files of all sources, so these are told apart by serial alone.
constexpr const char *kChecksumExtension = "cksum.txt";
constexpr const char *kMarkerTail = "-zdata.txt";

// The serial of "<digits>.<extension>", exactly; false for any other name.
bool serial_of(const char *name, const char *extension, uint32_t *serial) {
    // With extension "cksum.txt", "123.cksum.txt" gives 123. With extension "txt" the same name
    // fails, because everything after the first dot must match.
    const char *p = name;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so v stays small enough that the next multiplication cannot
        // overflow 64 bits. 4294967295 is accepted and 4294967296 refused.
        if (v > 0xFFFFFFFFull) return false;
        ++p;
    }
    if (p == name || *p != '.' || strcmp(p + 1, extension) != 0) return false;
    *serial = static_cast<uint32_t>(v);
    return true;
}

// "<digits>-zdata.txt".
bool is_marker(const char *name) {
    // The digits are skipped without being converted, so a number of any length matches, but a
    // bare "-zdata.txt" does not.
    const char *p = name;
    while (*p >= '0' && *p <= '9') ++p;
    return p != name && strcmp(p, kMarkerTail) == 0;
}

// Formats a reason into the caller's buffer, or does nothing when the buffer is null or its size
// 0. The do/while makes it one statement, so it can stand under an if without braces.
#define HS_ERROR_TEXT(error, size, ...) \
    do {                                   \
        if ((error) && (size)) vq_snprintf((error), (size), __VA_ARGS__); \
    } while (0)

bool stat_empty_or_unreadable(const char *path) {
    struct stat st {};
    return stat(path, &st) != 0 || st.st_size == 0;
}

bool remove_serials_above(const char *extension, uint32_t serial) {
    return hs_loader_remove_newer_files(extension, serial) == 0;
}

// The package/current set's "signatures" serial; false when the set lacks it.
bool signatures_serial(const srl_set *set, uint32_t *serial) {
    *serial = 0;
    // Slots may be null, so the whole capacity is searched rather than stopping at the first gap.
    for (uint32_t i = 0; i < set->capacity; ++i)
        if (set->slots[i] && strcmp(set->slots[i]->name, "signatures") == 0) {
            *serial = set->slots[i]->major;
            return true;
        }
    return false;
}

enum class ensure_step { not_writable, unreadable, creating };

// The cache path's directories log with their label; the states directory has its own texts.
void ensure_log(ensure_step step, const char *label, const char *path, const char *reason) {
    switch (step) {
        case ensure_step::not_writable:
            if (label)
                log_message(HOST_LOG_WARNING, kFacility, 2437, "%s directory %s must be a writeable directory.",
                            label, path);
            else
                log_message(HOST_LOG_WARNING, kFacility, 2440,
                            "Micro-update directory %s must be a writeable directory.", path);
            break;
        case ensure_step::unreadable:
            if (label)
                log_message(HOST_LOG_WARNING, kFacility, 2436, "Can not read information about %s directory %s (%s).",
                            label, path, reason);
            else
                log_message(HOST_LOG_WARNING, kFacility, 2439,
                            "Can not read information about micro-update directory %s (%s).", path, reason);
            break;
        case ensure_step::creating:
            if (label)
                log_message(HOST_LOG_INFO, kFacility, 2435, "Attempting to create %s directory %s.", label, path);
            else
                log_message(HOST_LOG_INFO, kFacility, 2438, "Attempting to create micro-update directory %s.", path);
            break;
    }
}

int ensure(const char *path, char separator, const char *label) {
    struct stat st {};
    // Something already at the path decides the result at once: a writeable directory succeeds,
    // anything else fails and nothing is created.
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode) && access(path, W_OK) == 0) return 0;
        // A directory we cannot write is as useless as a file in its place.
        ensure_log(ensure_step::not_writable, label, path, nullptr);
        return 1;
    }
    // ENOENT and ENOTDIR mean the path does not exist as given, so creating it is worth a try.
    // Other errors, such as a parent that may not be searched, leave its state unknown.
    if (errno != ENOENT && errno != ENOTDIR) {
        ensure_log(ensure_step::unreadable, label, path, strerror(errno));
        return 1;
    }
    ensure_log(ensure_step::creating, label, path, nullptr);
    make_directory_path(path, separator);
    // Success is judged by looking at the path again, not by the creation call, so a directory
    // that someone else made in the meantime also counts.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK) == 0 ? 0 : 1;
}

}  // namespace

const char *hs_cache_dir() {
    const cfg_table_t *config = cfg_current();
    // An empty path counts as not configured. The pointer belongs to the pinned configuration, so
    // it must not be kept beyond the pin.
    return config && config->mu_cache_path && *config->mu_cache_path ? config->mu_cache_path : nullptr;
}

char hs_cache_separator() {
    const cfg_table_t *config = cfg_current();
    return config && config->separator ? config->separator : '/';
}

bool hs_cache_file(char *out, size_t size, const char *name) {
    const char *dir = hs_cache_dir();
    // A nonzero result from vq_snprintf is taken as a name that did not fit, so a cut path is
    // never reported as usable.
    return dir && name && vq_snprintf(out, size, "%s%c%s", dir, hs_cache_separator(), name) == 0;
}

bool hs_cache_serial_file(char *out, size_t size, uint32_t serial, const char *extension) {
    const char *dir = hs_cache_dir();
    return dir && extension && vq_snprintf(out, size, "%s%c%u.%s", dir, hs_cache_separator(), serial, extension) == 0;
}

bool hs_name_ends_with(const char *name, const char *tail) {
    size_t n = strlen(name), t = strlen(tail);
    // The length test comes first because n - t would wrap for a name shorter than the tail.
    return n >= t && memcmp(name + n - t, tail, t) == 0;
}

// Collects the matching serials in a growing array, sorts them and hands the array over. Both
// outputs are cleared first, so after a failure the caller holds no pointer to free. An empty
// result is a failure too, which callers must expect from a fresh cache directory.
int get_local_serials(hs_loader *loader, const char *extension, uint32_t **serials, uint32_t *count, char *error,
                      size_t error_size) {
    (void)loader;
    if (serials) *serials = nullptr;
    if (count) *count = 0;
    const char *dir = hs_cache_dir();
    DIR *d = dir && extension ? opendir(dir) : nullptr;
    if (!d) {
        // Without a configured path opendir was not called and errno would be stale, so ENOENT
        // stands in.
        HS_ERROR_TEXT(error, error_size, "Can not read cache directory %s--%s", dir ? dir : "<none>",
                   strerror(dir ? errno : ENOENT));
        return 1;
    }
    uint32_t *list = nullptr;
    uint32_t n = 0, room = 0;
    bool ok = true;
    while (dirent *e = readdir(d)) {
        uint32_t serial = 0;
        if (!serial_of(e->d_name, extension, &serial)) continue;
        if (n == room) {
            uint32_t grown_room = room ? room * 2 : 16;
            // Room grows 16, 32, 64 and so on. The result goes into its own variable because a
            // failed realloc leaves the old block allocated, and it must still be freed below.
            auto *grown = static_cast<uint32_t *>(realloc(list, grown_room * sizeof(uint32_t)));
            if (!grown) {
                ok = false;
                break;
            }
            list = grown;
            room = grown_room;
        }
        list[n++] = serial;
    }
    closedir(d);
    // Running out of memory discards the serials found so far, since a partial list could make a
    // caller prune or load the wrong files.
    if (!ok || n == 0) {
        free(list);
        if (error && error_size)
            vq_strlcpy(error, error_size, ok ? "No cached serial numbers" : "Out of memory listing cached serials");
        return 1;
    }
    // Directory order is arbitrary, while hs_loader_remove_old_files treats the front of the list
    // as the oldest.
    std::sort(list, list + n);
    // A caller may pass null to learn just the count.
    if (serials)
        *serials = list;
    else
        free(list);
    if (count) *count = n;
    return 0;
}

// With serial 5 and files 4, 5 and 7, only 7 goes. Serial 0 therefore clears every file numbered 1
// or higher, which the start-up clean-up relies on. The first failure ends the walk, and files
// removed before it stay removed.
int hs_loader_remove_newer_files(const char *extension, uint32_t serial) {
    const char *dir = hs_cache_dir();
    DIR *d = dir && extension ? opendir(dir) : nullptr;
    if (!d) {
        log_message(HOST_LOG_ERR, kFacility, 2192, "Can not read cache directory %s--%s", dir ? dir : "<none>",
                    strerror(dir ? errno : ENOENT));
        return 1;
    }
    int result = 0;
    while (dirent *e = readdir(d)) {
        uint32_t found = 0;
        if (!serial_of(e->d_name, extension, &found) || found <= serial) continue;
        char path[HS_PATH_MAX];
        if (!hs_cache_serial_file(path, sizeof path, found, extension)) {
            log_message(HOST_LOG_ERR, kFacility, 2193, "Cannot build serial file name");
            result = 1;
            break;
        }
        if (unlink(path) != 0) {
            log_message(HOST_LOG_ERR, kFacility, 2194, "Could not remove file %s--%s", path, strerror(errno));
            result = 1;
            break;
        }
        log_message(HOST_LOG_INFO, kFacility, 2195, "Removed file %s.", path);
    }
    closedir(d);
    return result;
}

int hs_loader_remove_old_files(const uint32_t *serials, uint32_t count, uint32_t keep, const char *extension,
                               const char *label, char *error, size_t error_size) {
    // The subtraction below is unsigned and would wrap to a huge count if count were under keep.
    // With 5 serials and keep 2, indexes 0 to 2 are deleted and the last two stay.
    if (count < keep || !serials) return 0;
    for (uint32_t i = 0; i < count - keep; ++i) {
        char path[HS_PATH_MAX];
        if (!hs_cache_serial_file(path, sizeof path, serials[i], extension)) {
            if (error && error_size) vq_strlcpy(error, error_size, "Cannot build serial file name");
            return 1;
        }
        if (unlink(path) != 0) {
            HS_ERROR_TEXT(error, error_size, "Could not remove file %s--%s", path, strerror(errno));
            return 1;
        }
        log_message(HOST_LOG_INFO, kFacility, 2190, "Removed %s file %s.", label ? label : "", path);
    }
    return 0;
}

// Works in three steps: broken files, surplus data files, surplus checksum files. Broken files go
// first so that an empty one cannot take a place among the newest two. A failure in one step skips
// the steps after it.
int hs_loader_prune_files(hs_loader *loader, mu_source *source, char *error, size_t error_size) {
    if (!source || !source->extension) return 1;
    const char *dir = hs_cache_dir();
    DIR *d = dir ? opendir(dir) : nullptr;
    if (!d) {
        HS_ERROR_TEXT(error, error_size, "Can not read cache directory %s--%s", dir ? dir : "<none>",
                   strerror(dir ? errno : ENOENT));
        return 1;
    }
    // A true suffix test on ".<extension>": a name may hold the extension earlier as well.
    char data_tail[HS_NAME_MAX], part_tail[HS_NAME_MAX];
    // A cut tail could match the files of another extension, so it ends the pruning before
    // anything is deleted.
    if (vq_snprintf(data_tail, sizeof data_tail, ".%s", source->extension) != 0 ||
        vq_snprintf(part_tail, sizeof part_tail, ".%s.part", source->extension) != 0) {
        closedir(d);
        return 1;
    }
    int result = 0;
    while (dirent *e = readdir(d)) {
        const char *name = e->d_name;
        char path[HS_PATH_MAX];
        // A ".part" file goes whatever its size, so this must not run while a download of the
        // source is still writing one. A data file goes only when it is empty or stat fails.
        bool partial = hs_name_ends_with(name, part_tail);
        bool data = !partial && hs_name_ends_with(name, data_tail);
        if (!partial && !data) continue;
        // A name too long for the buffer is left in place and does not fail the pruning.
        if (!hs_cache_file(path, sizeof path, name)) continue;
        if (data && !stat_empty_or_unreadable(path)) continue;
        if (unlink(path) != 0) {
            HS_ERROR_TEXT(error, error_size, "Could not remove file %s--%s", path, strerror(errno));
            result = 1;
            break;
        }
        log_message(HOST_LOG_INFO, kFacility, 2191, "Removed partial %s file %s", source->name, path);
    }
    closedir(d);
    if (result) return 1;

    uint32_t *serials = nullptr, count = 0;
    // If no numbered file of this source is left, the listing returns 1 and so does the pruning.
    if (get_local_serials(loader, source->extension, &serials, &count, error, error_size) != 0) return 1;
    // This return also skips the checksum files.
    if (count < 2) {
        free(serials);
        return 0;
    }
    // The newest two stay, and so does the safe file, whatever its age.
    uint32_t safe = 0;
    // The safe serial is taken out of the list, so it is kept in addition to the newest two. With
    // serials 3, 5, 8, 9 and safe 3, the list becomes 5, 8, 9 and just 5 is deleted. "signatures"
    // gets no such exception.
    if (strcmp(source->name, "signatures") != 0 && srl_set_file_serial(SRL_SET_SAFE, source->name, &safe) == 0 &&
        safe != 0) {
        uint32_t kept = 0;
        // Compacts in place and keeps the ascending order that the removal needs.
        for (uint32_t i = 0; i < count; ++i)
            if (serials[i] != safe) serials[kept++] = serials[i];
        count = kept;
    }
    result = hs_loader_remove_old_files(serials, count, 2, source->extension, source->name, error, error_size);
    free(serials);
    if (result) return 1;

    if (source->checksum_files) {
        // The array was freed above; the listing resets the pointer and count before filling them
        // again.
        if (get_local_serials(loader, kChecksumExtension, &serials, &count, error, error_size) != 0) return 1;
        if (count >= 2)
            result = hs_loader_remove_old_files(serials, count, 2, kChecksumExtension, "checksum", error, error_size);
        free(serials);
        if (result) return 1;
    }
    return 0;
}

void hs_loader_write_serial_marker(hs_loader *loader, uint32_t major, uint32_t minor) {
    (void)loader;
    (void)major;
    const char *dir = hs_cache_dir();
    if (!dir) return;
    // The old markers must go before the new one is created, because the new name matches
    // is_marker as well. If the directory cannot be opened, creation is still tried.
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d)) {
            if (!is_marker(e->d_name)) continue;
            char path[HS_PATH_MAX];
            if (!hs_cache_file(path, sizeof path, e->d_name)) continue;
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Removing old style micro-updates file %s",
                        path);
            if (unlink(path) != 0) log_message(HOST_LOG_ERR, kFacility, 2162, "Failed to remove %s", path);
        }
        closedir(d);
    }
    char path[HS_PATH_MAX];
    if (vq_snprintf(path, sizeof path, "%s%c%u%s", dir, hs_cache_separator(), minor, kMarkerTail) != 0) return;
    // The number is carried by the name alone, so minor 42 leaves an empty "42-zdata.txt". A
    // failed open is not reported.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

// Compares the signature type of each set that could be read with the configured type, then
// decides which files and set records stay. Nothing is deleted until both sets have passed the
// check for "signatures" and the source has been found. Failed deletions do not change the result.
int hs_loader_clean_cache(hs_loader *loader) {
    (void)loader;
    srl_set *package = nullptr, *current = nullptr;
    if (srl_set_new(&package) != 0 || srl_set_new(&current) != 0) {
        srl_set_free(package);
        return 1;
    }
    const bool have_package = srl_set_read_kind(SRL_SET_PACKAGE, package) == 0;
    const bool have_current = srl_set_read_kind(SRL_SET_CURRENT, current) == 0;
    uint32_t package_serial = 0, current_serial = 0;
    int result = 0;
    mu_source *signatures = mu_source_find("signatures");
    const cfg_table_t *config = cfg_current();
    const char *configured = config && config->mu_signature_type ? config->mu_signature_type : "";
    const bool updates_on = config && config->enable_micro_updates;
    // A set that could not be read is simply treated as absent; only one that was read must
    // contain "signatures".
    if ((have_package && !signatures_serial(package, &package_serial)) ||
        (have_current && !signatures_serial(current, &current_serial))) {
        result = 1;
    } else if (!signatures) {
        log_message(HOST_LOG_ERR, kFacility, 2197, "Cannot find the \"signatures\" source");
        result = 1;
    } else {
        const char *ext = signatures->extension;
        // Data and checksum files are cut at the same serial so that neither kind outlasts the
        // other. A serial of 0 clears both from 1 upwards.
        auto remove_above = [ext](uint32_t serial) {
            remove_serials_above(ext, serial);
            remove_serials_above(kChecksumExtension, serial);
        };
        if (have_package && have_current) {
            const bool configured_is_current = strcmp(configured, current->signature_type) == 0;
            const bool current_is_package = strcmp(current->signature_type, package->signature_type) == 0;
            // The current set matches the configuration but the package is of another type, so
            // files above the current serial are not taken to be of the configured type. With
            // current serial 120, 121 and up go.
            if (configured_is_current && !current_is_package) remove_above(current_serial);
            if (configured_is_current || current_is_package || !updates_on) {
                srl_set_delete_file(SRL_SET_PACKAGE);
            } else {
                // The current set fits neither the configuration nor the package. As downloads are
                // on, the files can be fetched again, so everything goes, including both sets.
                remove_above(0);
                srl_set_delete_file(SRL_SET_CURRENT);
                srl_set_delete_file(SRL_SET_PACKAGE);
            }
        } else if (have_package) {
            // A matching package vouches for files up to its own serial, so newer ones go. On a
            // mismatch all go if downloads can replace them; otherwise the files stay, as there
            // would be no other source. The package set is used up in each case.
            if (strcmp(configured, package->signature_type) == 0)
                remove_above(package_serial);
            else if (updates_on)
                remove_above(0);
            srl_set_delete_file(SRL_SET_PACKAGE);
        } else if (have_current) {
            // All three conditions are needed for the wipe: another type, downloads on and no
            // clean shutdown. Otherwise the current set and its files stay.
            if (strcmp(configured, current->signature_type) != 0 && updates_on && !get_clean_shutdown()) {
                remove_above(0);
                srl_set_delete_file(SRL_SET_CURRENT);
            }
        }
    }
    srl_set_free(package);
    srl_set_free(current);
    return result;
}

int mu_ensure_directory(const char *path, char separator, const char *label) {
    if (!path || !*path) return 1;
    // A null label becomes an empty one, because null would select the states directory's
    // messages.
    return ensure(path, separator, label ? label : "");
}

int mu_ensure_states_directory() {
    const char *dir = hs_cache_dir();
    char path[HS_PATH_MAX];
    if (!dir || vq_snprintf(path, sizeof path, "%s%cstates", dir, hs_cache_separator()) != 0) return 1;
    // The null label selects the "micro-update directory" messages.
    return ensure(path, hs_cache_separator(), nullptr);
}
