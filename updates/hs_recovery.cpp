// Crash recovery: the safe-set bootstrap, the marking at start-up, and the rules of the network
// update and of loading from disk.
#include "updates/hs_recovery.h"

#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"
#include "net/net_module.h"
#include "updates/hs_loader.h"
#include "updates/hs_local_files.h"
#include "updates/mu_source.h"
#include "updates/srl_set.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";
constexpr const char *kRecovery = "CRASH RECOVERY";

// A set read from its file, or an empty one when the file is missing; null when memory runs out.
srl_set *read_or_empty(uint32_t kind, bool *was_read = nullptr) {
    srl_set *set = nullptr;
    if (srl_set_new(&set) != 0) return nullptr;
    bool read = srl_set_read_kind(kind, set) == 0;
    if (!read) {
        // A failed read may leave entries behind, so the set is replaced and not reused. The
        // caller owns the set it gets and must free it.
        srl_set_free(set);
        set = nullptr;
        if (srl_set_new(&set) != 0) return nullptr;
    }
    // Lets a caller tell a set that was read, even an empty one, from the new one made after a
    // failed read.
    if (was_read) *was_read = read;
    return set;
}

// The set's serial for the name; 0 when the set lacks it (no message: absence is common here).
uint32_t serial_in(const srl_set *set, const char *name) {
    if (!set) return 0;
    // The slots are a table with gaps, so the whole capacity is walked and null slots are passed
    // over.
    for (uint32_t i = 0; i < set->capacity; ++i)
        if (set->slots[i] && strcmp(set->slots[i]->name, name) == 0) return set->slots[i]->major;
    return 0;
}

// Reads the unsafe set and writes it back without the source; nothing when it cannot be read.
void leave_unsafe_set(const mu_source *source) {
    srl_set *unsafe = nullptr;
    if (srl_set_new(&unsafe) != 0) return;
    if (srl_set_read_kind(SRL_SET_UNSAFE, unsafe) == 0) {
        // Only this source is taken out; other sources listed in the set may still be recovering.
        srl_set_remove(unsafe, source->name);
        srl_set_write(SRL_SET_UNSAFE, unsafe);
    }
    srl_set_free(unsafe);
}

// Takes the last serial of the local list as the newest, so it relies on get_local_serials giving
// them in ascending order. The list is freed here; on failure newest is left alone.
bool newest_local(hs_loader *loader, const mu_source *source, uint32_t *newest, char *error, size_t error_size) {
    uint32_t *serials = nullptr, count = 0;
    if (get_local_serials(loader, source->extension, &serials, &count, error, error_size) != 0) return false;
    *newest = serials[count - 1];
    free(serials);
    return true;
}

// Without a configuration the duration is 0, which the callers treat as recovery switched off.
uint64_t max_recovery_duration() {
    const cfg_table_t *config = cfg_current();
    return config ? config->mu_max_recovery_duration : 0;
}

bool read_only() {
    const cfg_table_t *config = cfg_current();
    return config && config->enable_read_only;
}

}  // namespace

// Without a configuration recovery counts as off, so hs_recovery_new_file and hs_recovery_loaded
// start no timer then.
bool hs_recovery_enabled() {
    const cfg_table_t *config = cfg_current();
    return config && !config->mu_disable_crash_recovery;
}

bool hs_recovery_applies(const mu_source *source) {
    return source && source->name && strcmp(source->name, "signatures") != 0;
}

// The timer holds the clock second at which recovery began and 0 means not recovering, so setting
// it to 0 is how recovery ends.
bool hs_recovery_recovering(const mu_source *source) {
    return source && source->recovery_timer > 0;
}

// Reads the package set first, because without it there is nothing to copy, and then looks for a
// safe set. One that can be read is left alone: later runs add their proven serials to it, and a
// new copy would throw those away. In read-only mode nothing is touched.
void hs_loader_bootstrap_safe(hs_loader *loader) {
    (void)loader;
    if (read_only()) return;
    srl_set *set = nullptr;
    if (srl_set_new(&set) != 0) return;
    if (srl_set_read_kind(SRL_SET_PACKAGE, set) != 0) {
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "hs_loader_bootstrap_safe: no srl_set.package found");
    } else {
        // The safe set is read into a new set, so that package entries are not mixed with it.
        srl_set_free(set);
        set = nullptr;
        if (srl_set_new(&set) == 0 && srl_set_read_kind(SRL_SET_SAFE, set) == 0) {
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                        "hs_loader_bootstrap_safe: found srl_set.safe, returning");
        } else if (copy_set_to_safe(SRL_SET_PACKAGE) == 0) {
            log_message(HOST_LOG_INFO, kFacility, 2196, "Copied package micro-update files to \"safe\" set");
        } else {
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                        "hs_loader_bootstrap_safe: failed to copy package micro-updates to safe set");
        }
    }
    srl_set_free(set);
}

// Takes one of two paths. After a crash it compares the newest local file of each source with the
// safe set, records the doubtful serials in the unsafe set and starts the recovery timers. After a
// clean shutdown it adds nothing to the unsafe set and only restarts timers. The timers are fields
// of the source and not part of the sets on disk, so they have to be set again at each start.
void tag_recovering_sources(hs_loader *loader) {
    if (!loader || read_only()) return;
    const bool enabled = hs_recovery_enabled();
    const uint64_t max_duration = max_recovery_duration();
    const int64_t now = vq_clock_now();
    char error[512];
    if (!get_clean_shutdown()) {
        if (!enabled || max_duration == 0) return;
        bool have_safe = false;
        srl_set *safe = read_or_empty(SRL_SET_SAFE, &have_safe);
        srl_set *unsafe = read_or_empty(SRL_SET_UNSAFE);
        if (safe && unsafe) {
            for (uint32_t i = 0; i < loader->source_count; ++i) {
                mu_source *source = loader->sources[i];
                uint32_t newest = 0;
                if (!hs_recovery_applies(source) || !newest_local(loader, source, &newest, error, sizeof error))
                    continue;
                // With safe serial 100, a newest file 100 is left alone and a newest file 105 goes
                // into the unsafe set. When no safe set could be read, each participating source
                // with a local file is marked.
                if (have_safe && serial_in(safe, source->name) == newest) continue;
                srl_set_put(unsafe, source->name, newest);
                source->recovery_timer = now;
            }
            srl_set_write(SRL_SET_UNSAFE, unsafe);
        }
        srl_set_free(safe);
        srl_set_free(unsafe);
        return;
    }
    if (!enabled) return;
    srl_set *unsafe = nullptr;
    if (srl_set_new(&unsafe) != 0) return;
    if (srl_set_read_kind(SRL_SET_UNSAFE, unsafe) == 0 && max_duration != 0) {
        for (uint32_t i = 0; i < loader->source_count; ++i) {
            mu_source *source = loader->sources[i];
            if (!hs_recovery_applies(source)) continue;
            uint32_t newest = 0;
            if (!newest_local(loader, source, &newest, error, sizeof error)) {
                log_message(HOST_LOG_DEBUG, kRecovery, HOST_LOG_CODE_DEBUG,
                            "tag_recovering_sources: get_local_serials failed: %s", error);
                continue;
            }
            // The serial has to match exactly: if 105 is listed and a file 106 has arrived since,
            // the source starts normally.
            if (srl_set_has(unsafe, source->name, newest) == 1) {
                source->recovery_timer = now;
                log_message(HOST_LOG_DEBUG, kRecovery, HOST_LOG_CODE_DEBUG, "Source %s marked as recovering, %d.%s is unsafe",
                            source->name, static_cast<int>(newest), source->extension);
            }
        }
    }
    srl_set_free(unsafe);
}

// The order of the steps matters: it drops an empty unsafe file, moves a serial that ran long
// enough into the safe set, ends a recovery that lasted too long, and only then answers. If the
// expiry came after the answer, a source whose time is up would still be held back in this pass.
// When memory runs out the answer is false and the download goes ahead.
bool hs_recovery_network_step(mu_source *source, uint32_t remote_complete) {
    if (!source) return false;
    const cfg_table_t *config = cfg_current();
    const int64_t now = vq_clock_now();
    log_message(HOST_LOG_DEBUG, kRecovery, HOST_LOG_CODE_DEBUG, "update source %s, safe timer = %lld", source->name,
                static_cast<long long>(source->safe_timer));
    log_message(HOST_LOG_DEBUG, kRecovery, HOST_LOG_CODE_DEBUG, "update source %s, recovery timer = %lld",
                source->name, static_cast<long long>(source->recovery_timer));
    srl_set_delete_if_empty(SRL_SET_UNSAFE);
    const uint64_t min_run = config ? config->mu_min_safe_run_time : 0;
    // Strictly longer: with a minimum of 600 seconds, a timer started at 1000 is still waiting at
    // 1600 and the serial is added at 1601.
    if (source->safe_timer > 0 && now - source->safe_timer > static_cast<int64_t>(min_run)) {
        if (srl_set *safe = read_or_empty(SRL_SET_SAFE)) {
            srl_set_put(safe, source->name, source->major_serial);
            srl_set_write(SRL_SET_SAFE, safe);
            srl_set_free(safe);
            log_message(HOST_LOG_DEBUG, kRecovery, HOST_LOG_CODE_DEBUG, "%d.%s added to safe set",
                        static_cast<int>(source->major_serial), source->extension);
            // Cleared only once a set was available, so that a lack of memory leaves the timer
            // running for the next pass.
            source->safe_timer = 0;
        }
    }
    srl_set *unsafe = nullptr;
    if (srl_set_new(&unsafe) != 0) return false;
    const bool have_unsafe = srl_set_read_kind(SRL_SET_UNSAFE, unsafe) == 0;
    if (hs_recovery_recovering(source) &&
        now - source->recovery_timer > static_cast<int64_t>(config ? config->mu_max_recovery_duration : 0)) {
        source->recovery_timer = 0;
        if (have_unsafe) {
            srl_set_remove(unsafe, source->name);
            srl_set_write(SRL_SET_UNSAFE, unsafe);
        }
        log_message(HOST_LOG_DEBUG, kRecovery, HOST_LOG_CODE_DEBUG,
                    "Recovery timer timed out, exiting recovery mode for source %s", source->name);
    }
    // Only the listed serial is held back: with 105 unsafe, a remote 105 is skipped and a remote
    // 106 is downloaded.
    const bool skip = hs_recovery_recovering(source) && have_unsafe &&
                      srl_set_has(unsafe, source->name, remote_complete) == 1;
    srl_set_free(unsafe);
    return skip;
}

void hs_recovery_new_file(mu_source *source) {
    if (!hs_recovery_applies(source) || !hs_recovery_enabled()) return;
    if (hs_recovery_recovering(source)) {
        log_message(HOST_LOG_DEBUG, kRecovery, HOST_LOG_CODE_DEBUG,
                    "New file available for source %s, exiting recovery mode", source->name);
        // Both marks of recovery go, the timer in memory and the entry on disk; an entry left
        // behind could start recovery again at the next start-up.
        source->recovery_timer = 0;
        leave_unsafe_set(source);
    }
    // Started for a source that was not recovering as well: a new file has to run for a while
    // before hs_recovery_network_step records it as safe.
    source->safe_timer = vq_clock_now();
}

bool hs_recovery_skip_candidate(mu_source *source, uint32_t serial, uint32_t newest, const char *path,
                                bool newer_on_server, char *error, size_t error_size) {
    if (!hs_recovery_applies(source)) return false;
    // A maximum duration of 0 ends a recovery that is still running, before the rules below can
    // reject a file because of it.
    if (max_recovery_duration() == 0 && hs_recovery_recovering(source)) {
        log_message(HOST_LOG_DEBUG, kRecovery, HOST_LOG_CODE_DEBUG,
                    "Resetting recovery timer to 0 for source %s because ACF has CR disabled", source->name);
        source->recovery_timer = 0;
        leave_unsafe_set(source);
    }
    if (!hs_recovery_recovering(source)) return false;
    uint32_t safe = 0;
    srl_set_file_serial(SRL_SET_SAFE, source->name, &safe);
    // While recovering, a known safe serial is the only one allowed: with safe 100, candidate 105
    // is skipped and candidate 100 is loaded.
    if (safe != 0 && safe != serial) {
        if (error && error_size) vq_snprintf(error, error_size, "%s is not safe", path ? path : "");
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "%s is not safe", path ? path : "");
        log_message(HOST_LOG_INFO, kFacility, 2186, "Will load source %s from safe set (%s is not safe)",
                    source->name, path ? path : "");
        return true;
    }
    // Without a safe file the candidate is skipped only if the server can replace it; otherwise
    // loading it is still allowed.
    if (safe == 0 && newer_on_server) {
        log_message(HOST_LOG_DEBUG, kRecovery, HOST_LOG_CODE_DEBUG,
                    "No safe file for %s and newer file available on server, skipping %d load from disk",
                    source->name, static_cast<int>(newest));
        return true;
    }
    return false;
}

void hs_recovery_loaded(mu_source *source, uint32_t serial) {
    if (!hs_recovery_applies(source) || !hs_recovery_enabled()) return;
    uint32_t safe = 0;
    // If the lookup fails the file counts as not yet proven, so the timer starts then too.
    if (srl_set_file_serial(SRL_SET_SAFE, source->name, &safe) != 0 || safe != serial) {
        source->safe_timer = vq_clock_now();
        log_message(HOST_LOG_DEBUG, kRecovery, HOST_LOG_CODE_DEBUG, "Starting safe timer for source %s", source->name);
    }
}
