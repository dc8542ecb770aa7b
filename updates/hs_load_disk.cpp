// Loading a source from the cache directory: the newest file that its checks and listeners take.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"
#include "net/http_transfer.h"
#include "updates/download_ctx.h"
#include "updates/download_state.h"
#include "updates/hs_download_run.h"
#include "updates/hs_loader.h"
#include "updates/hs_local_files.h"
#include "updates/hs_recovery.h"
#include "updates/hs_update.h"
#include "updates/mu_source.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";

// Whether the service has a newer complete serial than the newest local file; -1 when the
// initialisation budget was spent finding out.
int newer_on_server(hs_loader *loader, mu_source *source, uint32_t newest) {
    http_transfer_pair *pair = nullptr;
    // Without a transfer pair the service cannot be asked, and the answer 0 lets the local files
    // be tried.
    if (hs_loader_make_pair(loader, &pair) != 0) {
        log_message(HOST_LOG_DEBUG, "CRASH RECOVERY", HOST_LOG_CODE_DEBUG,
                    "Failed initializing the download manager while loading from cache");
        return 0;
    }
    uint32_t remote = 0;
    char error[512] = "";
    int rc = hs_loader_remote_serial(loader, pair, source, DOWNLOAD_COMPLETE, &remote, error, sizeof error);
    http_transfer_pair_free(pair);
    if (rc != 0) {
        // A failed query counts as nothing newer, because a remote serial of 0 cannot exceed
        // newest. Only a budget spent during initialisation is told apart, so that the caller
        // gives up instead of loading.
        if (!hs_loader_init_finished() && loader->init_budget <= 0) return -1;
        remote = 0;
    }
    if (remote > newest) {
        log_message(HOST_LOG_INFO, kFacility, 2185, "Remote serial for %s (%u) > local serial (%u), local file skipped",
                    source->name, remote, newest);
        return 1;
    }
    return 0;
}

}  // namespace

// Tries the local files from the newest down and stops at the first that loads. Returns 0 when one
// loaded or none is newer than the source, 1 when the arguments or the listing fail or no
// candidate loads, and -1 when the initialisation budget ran out.
int hs_loader_update_from_disk(hs_loader *loader, mu_source *source, char *error, size_t error_size) {
    if (!loader || !source) return 1;
    uint32_t *serials = nullptr, count = 0;
    if (get_local_serials(loader, source->extension, &serials, &count, error, error_size) != 0) return 1;
    // Relies on a successful listing giving at least one serial, in ascending order: with a count
    // of 0 the index would wrap.
    const uint32_t newest = serials[count - 1];
    if (newest <= source->major_serial) {
        free(serials);
        return 0;
    }
    bool newer = false;
    const cfg_table_t *c = cfg_current();
    // The service is asked only for a source in recovery; otherwise newer stays false and no
    // network query is made from here.
    if (c && c->enable_micro_updates && hs_recovery_enabled() && hs_recovery_applies(source) &&
        hs_recovery_recovering(source)) {
        int rc = newer_on_server(loader, source, newest);
        if (rc < 0) {
            free(serials);
            if (error && error_size) vq_strlcpy(error, error_size, "The initialization time is spent");
            return -1;
        }
        newer = rc == 1;
    }
    // With serials 5, 8 and 9 and a major serial of 7, this tries 9, then 8, and stops at 5. The
    // decrement happens inside the test, so i is already a valid index when serials[i] is read.
    for (uint32_t i = count; i-- > 0 && serials[i] > source->major_serial;) {
        const uint32_t serial = serials[i];
        download_ctx *ctx = nullptr;
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Updating %s to serial %u from disk", source->name,
                    serial);
        // This first context serves only to work out the file's path, which is copied out before
        // the context is freed. hs_download_run makes its own context for the load.
        if (download_ctx_new(&ctx, nullptr, DOWNLOAD_LOAD_FROM_CACHE, loader, source, DOWNLOAD_COMPLETE, serial, 0) !=
            0) {
            if (error && error_size) vq_strlcpy(error, error_size, "Could not make the download context");
            continue;
        }
        char path[DOWNLOAD_PATH_SIZE];
        vq_strlcpy(path, sizeof path, ctx->local_file);
        download_ctx_free(ctx);
        struct stat st {};
        if (stat(path, &st) != 0) {
            // The text is taken before logging, since the log call may change errno.
            const char *reason = strerror(errno);
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Could not read info on file %s--%s", path,
                        reason);
            if (error && error_size) vq_snprintf(error, error_size, "Could not read info on file %s--%s", path, reason);
            continue;
        }
        // An empty file is passed over before recovery or the download machine sees it, and an
        // older serial gets its chance.
        if (st.st_size == 0) {
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "%s is zero length", path);
            if (error && error_size) vq_snprintf(error, error_size, "%s is zero length", path);
            continue;
        }
        if (hs_recovery_skip_candidate(source, serial, newest, path, newer, error, error_size)) continue;
        // The cached checksum file (for sources that have one) comes in before the file.
        hs_download_outcome outcome = hs_download_run(loader, nullptr, source, DOWNLOAD_LOAD_FROM_CACHE,
                                                      DOWNLOAD_COMPLETE, serial, 0, &ctx, error, error_size);
        // hs_download_run sets ctx to null first, so null here means that no context was made and
        // there is nothing to free.
        if (!ctx) continue;
        // From here on the context belongs to this loop, so each way out of the iteration has to
        // free it.
        if (outcome.step_result == -1 || ctx->state == DOWNLOAD_LOAD_FROM_CACHE_ERROR) {
            log_message(HOST_LOG_ERR, kFacility, 2187, "failed to load checksum file from cache (%s)", error ? error : "");
            // The text has just been logged; clearing it keeps it from being taken for the result
            // of a later candidate.
            if (error && error_size) *error = '\0';
            download_ctx_free(ctx);
            continue;
        }
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (error && error_size) vq_snprintf(error, error_size, "Could not open file %s--%s", path, strerror(errno));
            download_ctx_free(ctx);
            continue;
        }
        if (download_read_stream(ctx, fd, false, false, error, error_size) != 0) {
            log_message(HOST_LOG_WARNING, kFacility, 2188, "Could not read %s (%s).", path, error ? error : "");
            download_ctx_free(ctx);
            continue;
        }
        download_ctx_free(ctx);
        hs_recovery_loaded(source, serial);
        // Reached only after the whole file was read, so a failed candidate leaves the serials as
        // they were. A complete file sets both to its own number: serial 120 is logged as 120.120.
        source->major_serial = serial;
        source->minor_serial = serial;
        // Fetched again because c dates from before the load. With no configuration the marker is
        // still written.
        c = cfg_current();
        if ((!c || !c->enable_read_only) && strcmp(source->name, "signatures") == 0)
            hs_loader_write_serial_marker(loader, serial, serial);
        log_message(HOST_LOG_INFO, kFacility, 2189, "Successfully updated %s from disk (new serial %u.%u).",
                    source->name, serial, serial);
        hs_loader_count(mu_kind_counter(source->kind, false, true), 1);
        free(serials);
        return 0;
    }
    free(serials);
    // One failure is counted however many files were tried; the early returns above count nothing.
    hs_loader_count(mu_kind_counter(source->kind, false, false), 1);
    return 1;
}
