// Serial sets in memory and their state files.
#include "updates/srl_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";
constexpr int kCodeWriteFailed = 2234;
constexpr int kCodeRenameFailed = 2236;
constexpr int kCodeOpenWrite = 2237;
constexpr int kCodeStat = 2238;
constexpr int kCodeNullSize = 2239;
constexpr int kCodeRead = 2240;
constexpr int kCodeNoEol = 2241;
constexpr int kCodeTypeTooLong = 2242;
constexpr int kCodeRemovedCorrupt = 2243;
constexpr int kCodeRemoveCorruptFailed = 2244;
constexpr int kCodeMalformed = 2245;
constexpr int kCodeRemoveFailed = 2246;
constexpr int kCodeRemoveMissing = 2248;
constexpr int kCodeFindMissing = 2249;
constexpr int kCodeNoSource = 2254;
// Bounds the path buffers on the stack; a path that does not fit makes the operation fail or, in
// sync_parent, skips the sync.
constexpr size_t kPathMax = 4096;
// Buffer for one entry line with its line end and terminator, so a formatted line may have at most
// 254 characters; srl_set_write fails on a longer one.
constexpr size_t kLineMax = 255;

struct kind_row {
    const char *file;
    const char *label;
};

// In the order of the kind numbers, because row() takes the element at kind - 1. A new kind needs
// its row at the matching place and a wider range check there.
const kind_row kKinds[] = {
    {"srl_set.current", "current"},
    {"srl_set.package", "package"},
    {"srl_set.safe", "safe"},
    {"srl_set.unsafe", "unsafe"},
};

// Null for a number outside the known kinds. The range is tested before the subtraction, so kind 0
// cannot wrap round to a huge index.
const kind_row *row(uint32_t kind) {
    return kind >= SRL_SET_CURRENT && kind <= SRL_SET_UNSAFE ? &kKinds[kind - 1] : nullptr;
}

// Needs room for SRL_NAME_MAX + 1 bytes at out. n counts the characters without a terminator; a
// longer text is cut silently, so callers that must reject one check the length first.
void copy_name(char *out, const char *name, size_t n) {
    if (n > SRL_NAME_MAX) n = SRL_NAME_MAX;
    memcpy(out, name, n);
    out[n] = '\0';
}

char separator() {
    const cfg_table_t *config = cfg_current();
    return config && config->separator ? config->separator : '/';
}

// A write may take only part of the data, so the loop goes on from where it stopped and repeats a
// call broken by a signal. A result of 0 counts as failure, which keeps the loop from spinning
// without progress.
bool write_all(int fd, const char *data, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Syncs the directory that holds path, so that a rename into it survives a crash.
void sync_parent(const char *path) {
    const char *slash = strrchr(path, '/');
    char dir[kPathMax];
    if (!slash) {
        vq_strlcpy(dir, sizeof dir, ".");
    } else {
        size_t n = static_cast<size_t>(slash - path);
        // The only slash is the first character, as in "/file": one byte is kept so that the
        // directory is "/" and not an empty text.
        if (n == 0) n = 1;
        if (n >= sizeof dir) return;
        memcpy(dir, path, n);
        dir[n] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Nothing is reported from here on: the rename has already taken place, so a failed sync only
    // weakens its survival of a crash.
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Compares the characters directly, so the result does not depend on the locale and a negative
// char is fine, unlike with isdigit.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Decimal digits into a u32; false without a digit or above the range.
bool parse_serial(const char *&p, const char *end, uint32_t *out) {
    // p moves past the digits that were read, which lets parse_entry go on from there.
    if (p == end || !is_digit(*p)) return false;
    uint64_t v = 0;
    while (p < end && is_digit(*p)) {
        v = v * 10 + static_cast<uint64_t>(*p++ - '0');
        // Testing after each digit keeps v far below the 64-bit limit however long the number is:
        // 4294967295 passes, 4294967296 fails at its last digit.
        if (v > UINT32_MAX) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// One entry line (without its line end).
bool parse_entry(const char *p, const char *end, srl_entry *entry) {
    // The name ends at the first space that a digit follows, so it may itself hold spaces: "av
    // base 12 3" gives the name "av base", major 12 and minor 3. A name such as "av 2 x" cannot be
    // read back, since it would end after "av".
    const char *name_end = p;
    while (name_end + 1 < end && !(*name_end == ' ' && is_digit(name_end[1]))) ++name_end;
    // No such space was found. An empty line ends here too and so counts as malformed.
    if (name_end + 1 >= end) return false;
    size_t name_length = static_cast<size_t>(name_end - p);
    // A zero byte inside the name would end the stored text early and make it match another name.
    if (name_length == 0 || name_length >= SRL_NAME_MAX || memchr(p, '\0', name_length)) return false;
    const char *q = name_end + 1;
    if (!parse_serial(q, end, &entry->major)) return false;
    // One plain space must follow the major serial; more white space may come after it. What
    // follows the digits of the minor serial is ignored.
    if (q == end || *q != ' ') return false;
    ++q;
    while (q < end && is_space(*q)) ++q;
    if (!parse_serial(q, end, &entry->minor)) return false;
    copy_name(entry->name, p, name_length);
    return true;
}

}  // namespace

// Makes an empty set, which the caller releases with srl_set_free. On failure nothing is left
// allocated and *out is null, unless out itself is null.
int srl_set_new(srl_set **out) {
    if (!out) return 1;
    *out = nullptr;
    auto *set = static_cast<srl_set *>(calloc(1, sizeof(srl_set)));
    if (!set) return 1;
    // One slot more than the capacity: srl_set_add never fills the last one, so the array always
    // ends with a null pointer. Null slots below it are free places, and every loop over the set
    // has to skip them.
    set->slots = static_cast<srl_entry **>(calloc(SRL_SET_INITIAL_CAPACITY + 1, sizeof(srl_entry *)));
    if (!set->slots) {
        free(set);
        return 1;
    }
    set->capacity = SRL_SET_INITIAL_CAPACITY;
    *out = set;
    return 0;
}

void srl_set_free(srl_set *set) {
    if (!set) return;
    for (uint32_t i = 0; i <= set->capacity; ++i) free(set->slots[i]);
    free(set->slots);
    free(set);
}

// Stores a copy in the first free slot, so a place emptied by srl_set_remove is used again and the
// order of entries may change. Names are not compared: a duplicate becomes a second entry, and
// lookups see the one in the lower slot. On failure the set is as before.
int srl_set_add(srl_set *set, const srl_entry *entry) {
    if (!set || !entry) return 1;
    uint32_t slot = 0;
    while (slot < set->capacity && set->slots[slot]) ++slot;
    auto *copy = static_cast<srl_entry *>(malloc(sizeof(srl_entry)));
    if (!copy) return 1;
    *copy = *entry;
    // The caller's array may lack a terminator; the string functions used on stored names depend
    // on one.
    copy->name[SRL_NAME_MAX] = '\0';
    if (slot == set->capacity) {
        uint32_t capacity = set->capacity * 2;
        // The result goes into a local first, because after a failed realloc the old array is
        // still valid and still belongs to the set.
        auto *slots = static_cast<srl_entry **>(realloc(set->slots, (capacity + 1) * sizeof(srl_entry *)));
        if (!slots) {
            free(copy);
            return 1;
        }
        // realloc leaves the added part undefined. Going from capacity 4 to 8, this clears slots 4
        // to 8, five pointers including the new end slot; the entry then goes into slot 4.
        memset(slots + set->capacity, 0, (capacity + 1 - set->capacity) * sizeof(srl_entry *));
        set->slots = slots;
        set->capacity = capacity;
    }
    set->slots[slot] = copy;
    return 0;
}

// Sets the major serial of the first entry with that name, or adds an entry. The minor serial
// becomes 0 either way, as it counted from the former major serial's entry.
int srl_set_put(srl_set *set, const char *name, uint32_t serial) {
    if (!set || !name) return 1;
    for (uint32_t i = 0; i < set->capacity; ++i) {
        srl_entry *e = set->slots[i];
        if (e && strcmp(e->name, name) == 0) {
            e->major = serial;
            e->minor = 0;
            return 0;
        }
    }
    srl_entry entry{};
    copy_name(entry.name, name, strlen(name));
    entry.major = serial;
    return srl_set_add(set, &entry);
}

// Empties every slot with that name, duplicates included, without moving the others. A name that
// is not in the set still gives 0.
int srl_set_remove(srl_set *set, const char *name) {
    if (!set || !name) {
        log_message(HOST_LOG_ERR, kFacility, kCodeRemoveMissing, "missing input parameter");
        return 1;
    }
    for (uint32_t i = 0; i < set->capacity; ++i) {
        if (set->slots[i] && strcmp(set->slots[i]->name, name) == 0) {
            free(set->slots[i]);
            set->slots[i] = nullptr;
        }
    }
    return 0;
}

int srl_set_find(const srl_set *set, const char *name, uint32_t *major) {
    // Cleared before any check, so the caller reads 0 after every failure. An entry whose serial
    // is 0 is still found, and only the result tells the two apart.
    if (major) *major = 0;
    if (!set || !name) {
        log_message(HOST_LOG_ERR, kFacility, kCodeFindMissing, "missing input parameter");
        return 1;
    }
    for (uint32_t i = 0; i < set->capacity; ++i) {
        const srl_entry *e = set->slots[i];
        if (e && strcmp(e->name, name) == 0) {
            if (major) *major = e->major;
            return 0;
        }
    }
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Cannot find source %s in state file", name);
    return 1;
}

// Three results: -1 without a set, 1 when the name has exactly this major serial, 0 otherwise. The
// first entry of the name decides, and unlike srl_set_find a miss is not logged.
int srl_set_has(const srl_set *set, const char *name, uint32_t serial) {
    if (!set) return -1;
    if (!name) return 0;
    for (uint32_t i = 0; i < set->capacity; ++i) {
        const srl_entry *e = set->slots[i];
        if (e && strcmp(e->name, name) == 0) return e->major == serial ? 1 : 0;
    }
    return 0;
}

const char *srl_set_label(uint32_t kind) {
    const kind_row *r = row(kind);
    return r ? r->label : nullptr;
}

const char *srl_set_file_name(uint32_t kind) {
    const kind_row *r = row(kind);
    return r ? r->file : nullptr;
}

// With the cache path "/var/cache" and the separator '/', the safe kind gives
// "/var/cache/states/srl_set.safe". False for an unknown kind, without a configured cache path, or
// when the formatting reports a failure.
bool srl_set_path(uint32_t kind, char *out, size_t size) {
    const kind_row *r = row(kind);
    const cfg_table_t *config = cfg_current();
    if (!r || !out || !size || !config || !config->mu_cache_path || !*config->mu_cache_path) return false;
    char sep = separator();
    return vq_snprintf(out, size, "%s%cstates%c%s", config->mu_cache_path, sep, sep, r->file) == 0;
}

// Adds the entries to what the set already holds. 0 on success, even when malformed lines were
// skipped; 1 when the first line has no end or memory runs out, which may leave the set partly
// filled; 2 for an overlong type, which srl_set_read answers by deleting the file.
int srl_set_parse(const char *data, size_t length, const char *path, srl_set *set) {
    if (!set || (!data && length)) return 1;
    const char *p = data;
    const char *end = data + length;
    uint32_t line = 1;
    while (p < end && is_space(*p)) {
        if (*p == '\n') ++line;
        ++p;
    }
    const char *eol = p < end ? static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p))) : nullptr;
    if (!eol) {
        log_message(HOST_LOG_ERR, kFacility, kCodeNoEol, "Cannot find eol in %s", path);
        return 1;
    }
    // Lines may end in "\r\n"; the "\r" must not become part of the type. Entry lines are handled
    // alike below.
    const char *type_end = eol > p && eol[-1] == '\r' ? eol - 1 : eol;
    size_t type_length = static_cast<size_t>(type_end - p);
    if (type_length >= SRL_NAME_MAX) {
        log_message(HOST_LOG_ERR, kFacility, kCodeTypeTooLong, "Signature type too long in %s", path);
        return 2;
    }
    copy_name(set->signature_type, p, type_length);
    p = eol + 1;
    while (p < end) {
        ++line;
        const char *next = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        // The last entry line may lack its line end, unlike the type line.
        const char *stop = next ? next : end;
        const char *content_end = stop > p && stop[-1] == '\r' ? stop - 1 : stop;
        srl_entry entry{};
        // Kept in the entry because copy_set_to_safe names the line in its warning.
        entry.line = line;
        if (!parse_entry(p, content_end, &entry)) {
            log_message(HOST_LOG_WARNING, kFacility, kCodeMalformed, "Malformed line %d in %s", static_cast<int>(line),
                        path);
        } else if (srl_set_add(set, &entry) != 0) {
            return 1;
        }
        if (!next) break;
        p = next + 1;
    }
    return 0;
}

int srl_set_read(const char *path, srl_set *set) {
    if (!path || !set) return 1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Failed to open %s for reading", path);
        return 1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeStat, "Failed to stat %s", path);
        close(fd);
        return 1;
    }
    if (st.st_size <= 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeNullSize, "%s has negative or null size", path);
        close(fd);
        return 1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char *data = static_cast<char *>(malloc(size));
    size_t got = 0;
    bool ok = data != nullptr;
    while (ok && got < size) {
        ssize_t r = ::read(fd, data + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        // The file became shorter after fstat: the loop stops without an error and the bytes read
        // so far are parsed. Growth after fstat is not read.
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (!ok) {
        log_message(HOST_LOG_ERR, kFacility, kCodeRead, "Could not read from %s", path);
        free(data);
        return 1;
    }
    int rc = srl_set_parse(data, got, path, set);
    free(data);
    // Callers get 1 for this case as well, so they need not tell a removed file from one that
    // could not be read.
    if (rc == 2) {
        if (unlink(path) == 0)
            log_message(HOST_LOG_INFO, kFacility, kCodeRemovedCorrupt, "Removed corrupt %s", path);
        else
            log_message(HOST_LOG_INFO, kFacility, kCodeRemoveCorruptFailed, "Failed to remove corrupt %s", path);
        return 1;
    }
    return rc;
}

// Entries are added to the set, so pass a new one to get just the file's content.
int srl_set_read_kind(uint32_t kind, srl_set *set) {
    char path[kPathMax];
    if (!srl_set_path(kind, path, sizeof path)) return 1;
    return srl_set_read(path, set);
}

// Reads the file anew on each call. 1 with *serial 0 when the file cannot be read or has no entry
// of that name.
int srl_set_file_serial(uint32_t kind, const char *name, uint32_t *serial) {
    if (serial) *serial = 0;
    srl_set *set = nullptr;
    if (srl_set_new(&set) != 0) return 1;
    uint32_t major = 0;
    int rc = srl_set_read_kind(kind, set) == 0 && srl_set_find(set, name, &major) == 0 ? 0 : 1;
    if (rc == 0 && serial) *serial = major;
    srl_set_free(set);
    return rc;
}

// Writes a temporary file beside the target, syncs and closes it, then renames it over the target
// and syncs the directory. Any failure up to the rename leaves the kind's existing file untouched.
int srl_set_write(uint32_t kind, srl_set *set) {
    const kind_row *r = row(kind);
    char path[kPathMax];
    char temporary[kPathMax + 8];
    if (!r || !set || !srl_set_path(kind, path, sizeof path)) return 1;
    // The 8 extra bytes hold ".tmp" and its terminator for any path that fits. The name is the
    // same for each write of a kind, so two such writes must not overlap.
    vq_snprintf(temporary, sizeof temporary, "%s.tmp", path);
    // O_TRUNC drops what an interrupted write may have left under this name; the mode gives access
    // to the owner alone.
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeOpenWrite, "Failed to open %s for writing", temporary);
        log_message(HOST_LOG_ERR, kFacility, kCodeWriteFailed, "Failed to write the current state file (%s)",
                    temporary);
        return 1;
    }
    // Fills in the caller's set, which is why it is not const: after the call it carries the
    // configured type.
    if (!set->signature_type[0]) {
        const cfg_table_t *config = cfg_current();
        const char *type = config && config->mu_signature_type ? config->mu_signature_type : "";
        copy_name(set->signature_type, type, strlen(type));
    }
    bool ok = write_all(fd, set->signature_type, strlen(set->signature_type)) && write_all(fd, "\n", 1);
    for (uint32_t i = 0; ok && i < set->capacity; ++i) {
        const srl_entry *e = set->slots[i];
        if (!e) continue;
        char line[kLineMax];
        int n = snprintf(line, sizeof line, "%s %u %u\n", e->name, e->major, e->minor);
        // snprintf returns the length the full line would have, so a value of 255 or more means it
        // was cut. The whole write then fails, since a cut line would lose serials or its line
        // end.
        ok = n > 0 && static_cast<size_t>(n) < sizeof line && write_all(fd, line, static_cast<size_t>(n));
    }
    // The content must be on disk before the rename makes it the kind's file.
    if (ok) ok = fsync(fd) == 0;
    // close runs even after an earlier failure, so the descriptor is released, and its own error
    // counts because it can report a lost write.
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(temporary);
        log_message(HOST_LOG_ERR, kFacility, kCodeWriteFailed, "Failed to write the current state file (%s)",
                    temporary);
        return 1;
    }
    // Has to come before the rename, after which the path exists in any case; the message thus
    // marks the first creation of the file.
    if (access(path, F_OK) != 0)
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Writing %s state file to disk (%s)", r->label,
                    path);
    // The rename replaces the old file atomically: a crash leaves the old set or the new one.
    if (rename(temporary, path) != 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeRenameFailed, "Failed to rename %s to %s", temporary, path);
        unlink(temporary);
        return 1;
    }
    sync_parent(path);
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Wrote %s to disk", path);
    return 0;
}

int srl_set_delete_file(uint32_t kind) {
    char path[kPathMax];
    if (!srl_set_path(kind, path, sizeof path)) return 1;
    if (unlink(path) == 0) return 0;
    char text[256];
    // errno still belongs to unlink here; a call placed in between could change it. A file that
    // does not exist also ends here with a warning and 1.
    vq_strerror_r(errno, text, sizeof text);
    log_message(HOST_LOG_WARNING, kFacility, kCodeRemoveFailed, "Could not remove file %s--%s", path, text);
    return 1;
}

// Empty means that no entry has a major serial other than 0; minor serials do not count. 0 both
// when the file was deleted and when it was kept, 1 when it could not be read or deleted.
int srl_set_delete_if_empty(uint32_t kind) {
    srl_set *set = nullptr;
    if (srl_set_new(&set) != 0) return 1;
    if (srl_set_read_kind(kind, set) != 0) {
        srl_set_free(set);
        return 1;
    }
    bool has_serial = false;
    for (uint32_t i = 0; i < set->capacity && !has_serial; ++i) has_serial = set->slots[i] && set->slots[i]->major;
    srl_set_free(set);
    if (has_serial) return 0;
    if (srl_set_delete_file(kind) != 0) return 1;
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Deleted the empty %s state file",
                srl_set_label(kind));
    return 0;
}

// Builds the set from the loader's copy of the registry, with one entry per source even when its
// serials are 0, and replaces the current kind's file.
int hs_loader_write_current_set() {
    srl_set *set = nullptr;
    if (srl_set_new(&set) != 0) return 1;
    const cfg_table_t *config = cfg_current();
    const char *type = config && config->mu_signature_type ? config->mu_signature_type : "";
    copy_name(set->signature_type, type, strlen(type));
    const hs_loader *loader = hs_loader_get();
    int rc = 0;
    for (uint32_t i = 0; rc == 0 && i < loader->source_count; ++i) {
        const mu_source *s = loader->sources[i];
        srl_entry entry{};
        copy_name(entry.name, s->name, strlen(s->name));
        entry.major = s->major_serial;
        entry.minor = s->minor_serial;
        rc = srl_set_add(set, &entry);
    }
    if (rc == 0) rc = srl_set_write(SRL_SET_CURRENT, set);
    srl_set_free(set);
    return rc;
}

// Rewrites the safe kind's file from another kind's entries. It calls mu_source_find, so it must
// run on the start-up thread or under the registry lock. Entries without a defined source are
// dropped with a warning; if none remain, a file with just the type line is written.
int copy_set_to_safe(uint32_t kind) {
    srl_set *from = nullptr;
    srl_set *safe = nullptr;
    if (srl_set_new(&from) != 0) return 1;
    // The second set is made only after a successful read, so on this path there is just the first
    // one to free.
    if (srl_set_read_kind(kind, from) != 0 || srl_set_new(&safe) != 0) {
        srl_set_free(from);
        return 1;
    }
    // The type comes from the file that was read, so srl_set_write does not fill in the configured
    // one.
    memcpy(safe->signature_type, from->signature_type, sizeof safe->signature_type);
    int rc = 0;
    for (uint32_t i = 0; rc == 0 && i < from->capacity; ++i) {
        const srl_entry *e = from->slots[i];
        if (!e || strcmp(e->name, "signatures") == 0) continue;
        if (!mu_source_find(e->name)) {
            log_message(HOST_LOG_WARNING, kFacility, kCodeNoSource,
                        "copy_set_to_safe: Cannot find the \"%s\" source. Specified in %s:%d.", e->name,
                        srl_set_label(kind), static_cast<int>(e->line));
            continue;
        }
        srl_entry entry = *e;
        // The safe set keeps only the major serial: an entry with 12 and 3 is written as 12 and 0.
        entry.minor = 0;
        rc = srl_set_add(safe, &entry);
    }
    // Reached with rc 0 only when every entry was copied, so a partial set never replaces the
    // existing file.
    if (rc == 0) rc = srl_set_write(SRL_SET_SAFE, safe);
    srl_set_free(from);
    srl_set_free(safe);
    return rc;
}
