/*
 * Fills the cache on a miss by fetching a rule file over HTTP and decoding it while it arrives.
 * sigfile_manager_get sets up decoder, reader and an uncached record, then starts the transfer;
 * the transfer calls sigfile_download_callback, which feeds bytes to the decoder and decoded
 * blocks to the line reader, and the reader writes straight into the record's table. The
 * sigfile_download struct is the state both share, and its damaged flag tells a decoding error
 * from a failed transfer. The record enters the cache only after the transfer has ended.
 */
#include <cstdint>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"
#include "net/http_transfer.h"
#include "reporting/tracking/sigfile.h"
#include "scoring/deploy_keys.h"
#include "updates/data_coder.h"

// The downloads of the rule-file cache; the cache and the line reader are in sigfile.cpp.

namespace {

constexpr const char *kFacility = "TRACKING";
constexpr int kCodeDebug = 2001;
constexpr int kCodeDecoderInit = 2335;
constexpr int kCodeDownload = 2336;
constexpr int kCodeDecode = 2337;
constexpr int kCodeDownloaded = 2338;
constexpr int kCodeNoConnection = 2339;

// Only for a record that is not in the cache yet, since it is freed without being unlinked.
void fetch_failed(sigfile *file) {
    log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug, "Failed to fetch the signature file.");
    sigfile_free(file);
}

// The tracking host and port for a GET, from the pinned configuration.
struct Target {
    // Points into the configuration and is not a copy, so it is used only while the configuration
    // is pinned.
    const char *host = nullptr;
    uint32_t port = 0;
    bool tls = false;
};

Target tracking_target(const cfg_table_t *config) {
    Target t;
    // The null host makes the caller skip the request and take the failure path.
    if (!config) return t;
    t.host = config->tracking_hostname;
    t.tls = config->enable_ssl != 0;
    t.port = t.tls ? config->https_port : config->mu_port;
    return t;
}

}  // namespace

int sigfile_manager_get(sigfile_manager *manager, http_transfer *transfer, uint32_t type, uint32_t serial,
                        const char *url_path, sigfile **out) {
    // Cleared first so that every failure below leaves the caller with null.
    if (out) *out = nullptr;
    sigfile *file = sigfile_manager_lookup(manager, type, serial);
    if (!manager || !out) return 1;
    if (file) {
        *out = file;
        return 0;
    }
    if (!transfer) {
        log_message(HOST_LOG_ERR, kFacility, kCodeNoConnection, "No connection is available for the download");
        return 1;
    }
    file = sigfile_new(type, serial, url_path);
    if (!file) {
        log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug, "Failed to fetch the signature file.");
        return 1;
    }
    log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug, "Starting download for %s", file->url_path);
    sigfile_download download{};
    uint8_t key[DEPLOY_KEY_SIZE];
    // The key is fetched before the decoder is created from it. Both outcomes wipe the local copy,
    // as it is not needed afterwards.
    if (!deploy_key_get(DEPLOY_KEY_TRACKING, key) || data_decoder_new(&download.decoder, key) != 1) {
        memset(key, 0, sizeof key);
        log_message(HOST_LOG_ERR, kFacility, kCodeDecoderInit, "decoder init error");
        fetch_failed(file);
        return 1;
    }
    memset(key, 0, sizeof key);
    sigfile_reader_init(&download.reader, &file->keys);

    // The pin spans the whole request because the host name is read from the configuration during
    // it.
    cfg_pin_enter();
    const Target target = tracking_target(cfg_current());
    int code = 0;
    const int rc = target.host ? http_request(transfer, target.host, target.port, file->url_path, nullptr, nullptr,
                                              nullptr, 0, false, nullptr, nullptr, sigfile_download_callback,
                                              &download, download.error, sizeof download.error, &code,
                                              target.tls, false, false)
                               : HTTP_FAILED;
    // Only the body of a served file counts as damaged; an error page is a failed download.
    if (code != 200 && code != 206) download.damaged = false;
    cfg_pin_leave();
    // No request ran to fill in the error text, so the log line below gets its reason here.
    if (!target.host) vq_strlcpy(download.error, sizeof download.error, "no tracking hostname");
    // A damaged block aborts the transfer, but the keys of the blocks before it stay.
    if (rc != HTTP_SENT && !download.damaged) {
        log_message(HOST_LOG_ERR, kFacility, kCodeDownload, "Failed to download fingerprint tracking data %s: %s",
                    file->url_path, download.error);
        data_coder_free(download.decoder);
        fetch_failed(file);
        return 1;
    }
    // The order matters: the decoder is asked whether the data ended properly only if no block
    // failed before.
    if (!download.damaged &&
        data_decoder_finish(download.decoder, download.error, sizeof download.error) == 1) {
        // The file is whole: a last line without its line feed counts too.
        sigfile_reader_finish(&download.reader);
        log_message(HOST_LOG_INFO, kFacility, kCodeDownloaded, "Successful fingerprint tracking data download.");
    } else {
        // A cut or damaged file: its unfinished line may be cut too.
        download.reader.carry_length = 0;
        // With the carry emptied this only logs the summary of errors left out. Parsing the carry
        // could store a wrong key: "s=abc&e=123" cut after the 2 would become "abc:12".
        sigfile_reader_finish(&download.reader);
        log_message(HOST_LOG_ERR, kFacility, kCodeDecode, "Failed to decode fingerprint tracking file.");
    }
    data_coder_free(download.decoder);
    // A failed insert has already freed the record, so fetch_failed must not follow. A successful
    // one has counted the caller's reference.
    if (sigfile_manager_insert(manager, file) != 0) return 1;
    *out = file;
    return 0;
}

size_t sigfile_download_callback(char *data, size_t size, size_t count, void *context) {
    log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug, "sigfile_download_callback: start");
    auto *download = static_cast<sigfile_download *>(context);
    if (size == 0 || count == 0 || !download || !download->decoder || !data) return 0;
    // Keeps the product below from wrapping around to a small number.
    if (count > SIZE_MAX / size) return 0;
    const size_t n = size * count;
    // This failure leaves damaged unset, so the whole download is dropped, unlike a decoding
    // error, which keeps the earlier keys.
    if (data_coder_put(download->decoder, reinterpret_cast<const uint8_t *>(data), n) != 1) {
        vq_strlcpy(download->error, sizeof download->error, "out of memory");
        log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug, "decode_write failed - %s", download->error);
        return 0;
    }
    // One piece of input may complete no block or several, so blocks are taken until the decoder
    // returns a null one.
    for (;;) {
        const uint8_t *block = nullptr;
        size_t length = 0;
        if (data_decoder_next(download->decoder, &block, &length, download->error, sizeof download->error) != 1) {
            download->damaged = true;
            return 0;
        }
        if (!block) break;
        log_message(HOST_LOG_DEBUG, kFacility, kCodeDebug, "vq_splenc_decode_read returned %llu bytes",
                    static_cast<unsigned long long>(length));
        // A block may end in the middle of a line; the reader carries that part over to the next
        // block.
        sigfile_reader_put(&download->reader, reinterpret_cast<const char *>(block), length);
    }
    return n;
}

