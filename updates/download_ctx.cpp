// One download: paths, the transfer into the part file with resume, the feed through the
// decoder to the listeners, the SHA-1 of the raw bytes and the checksum file.
#include "updates/download_ctx.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "host/host_log.h"
#include "net/http_transfer.h"
#include "net/net_module.h"
#include "scoring/deploy_keys.h"
#include "updates/data_coder.h"
#include "updates/hs_loader.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";
// Compared as a prefix: sizeof counts the terminator, so sizeof - 1 is the 10 letters, and a
// source called "signatures64" would match too.
constexpr char kSignatures[] = "signatures";
// A local path has at most DOWNLOAD_PATH_SIZE - 1 characters; ".part" and the terminator need 6
// more bytes, so the 8 extra ones mean part_name never cuts a name.
constexpr size_t kPartSize = DOWNLOAD_PATH_SIZE + 8;
// 2 MiB, the most that is read from a part file and fed to the decoder in one step.
constexpr size_t kReplayChunk = 2u << 20;

constexpr int kCodeWriteFailed = 2140;
constexpr int kCodePartExists = 2141;
constexpr int kCodeCreateFailed = 2142;
constexpr int kCodeReplayed = 2143;
constexpr int kCodeRenameFailed = 2144;
constexpr int kCodeKeepGrown = 2145;
constexpr int kCodeKeepNew = 2146;
constexpr int kCodeRemoveFailed = 2147;
constexpr int kCodeParserCleanup = 2148;
constexpr int kCodeStreamCreateFailed = 2157;
constexpr int kCodeStreamWriteFailed = 2158;
constexpr int kCodeStreamRenameFailed = 2159;
constexpr int kCodeStreamRemoveFailed = 2160;
constexpr int kCodeResuming = 2661;
constexpr int kCodeReadMemory = 2725;
constexpr int kCodeWriteMemory = 2726;
constexpr int kCodeErrorBuffer = 2742;

void put_error(char *error, size_t size, const char *format, ...) VQ_PRINTF(3, 4);
void put_error(char *error, size_t size, const char *format, ...) {
    if (!error || !size) return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
}

const char *system_text(int error) {
    return strerror(error);
}

// Decides whether a part file may outlive a failed try: only complete files of sources whose name
// starts with "signatures". For others an old part file is truncated at the next download.
bool resumable(const download_ctx *d) {
    return d->kind == DOWNLOAD_COMPLETE && d->source && d->source->name &&
           strncmp(d->source->name, kSignatures, sizeof kSignatures - 1) == 0;
}

void part_name(const download_ctx *d, char out[kPartSize]) {
    snprintf(out, kPartSize, "%s.part", d->local_file);
}

// write may take fewer bytes than asked, so the loop moves on by what was taken. On false errno is
// still that of the failed write, which the callers put in their log line.
bool write_all(int fd, const char *bytes, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, bytes, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A file that is already gone counts as removed, so callers needn't know whether it was ever
// created.
void remove_part(const char *path, int code) {
    if (unlink(path) != 0 && errno != ENOENT)
        log_message(HOST_LOG_WARNING, kFacility, code, "Can not remove micro-update delta file %s (%s).", path,
                    system_text(errno));
}

// Finishes the digest into the 40-digit text (empty when the digest was not running).
void finish_digest(download_ctx *d) {
    d->computed[0] = '\0';
    if (!d->digest.md) return;
    // Finalising ends the running digest, so restart_digest has to run before more bytes are fed.
    // Five 32-bit words printed as eight digits each give the 40 lowercase digits.
    if (!vq_sha1_final(&d->digest)) return;
    snprintf(d->computed, sizeof d->computed, "%08x%08x%08x%08x%08x", d->digest.digest[0], d->digest.digest[1],
             d->digest.digest[2], d->digest.digest[3], d->digest.digest[4]);
}

// A digest still running is finalised first and its result dropped, so that the new one doesn't
// overwrite a live context.
void restart_digest(download_ctx *d) {
    if (d->digest.md) vq_sha1_final(&d->digest);
    vq_sha1_init(&d->digest);
}

// The listeners' end with the outcome, under the source's file order; 1 when one failed.
int end_listeners(download_ctx *d, int failed, char *error, size_t error_size) {
    if (!d->file_begun) return 0;
    // Cleared before the call, so the listeners get one end for each begin even if that end fails
    // or a cleanup path comes here again.
    d->file_begun = false;
    return mu_file_end(&d->file, failed, error, error_size);
}

}  // namespace

// Builds the four paths and starts the digest. On failure it returns 1 and *out is null. Loader,
// source and pair are borrowed: download_ctx_free doesn't release them, so they must outlive the
// context.
int download_ctx_new(download_ctx **out, http_transfer_pair *pair, int initial_state, hs_loader *loader,
                     mu_source *source, uint32_t kind, uint32_t serial, int matching) {
    if (!out) return 1;
    *out = nullptr;
    if (!source || kind > DOWNLOAD_INCREMENTAL) return 1;
    auto *d = static_cast<download_ctx *>(calloc(1, sizeof(download_ctx)));
    if (!d) return 1;
    d->loader = loader;
    d->source = source;
    d->kind = kind;
    d->serial = serial;
    d->pair = pair;
    d->state = initial_state;
    d->matching = matching;
    const char *prefix = loader && loader->name ? loader->name : "hs1";
    const char *dir = source->server_directory ? source->server_directory : "";
    const char *ext = source->extension ? source->extension : "";
    // c and e start at 0 so that the length check below passes when no local names are built.
    int a, b, c = 0, e = 0;
    if (kind == DOWNLOAD_COMPLETE) {
        a = snprintf(d->file_path, sizeof d->file_path, "%s/%s/%s/%u.%s", prefix, dir, "complete", serial, ext);
        b = snprintf(d->checksum_path, sizeof d->checksum_path, "%s/%s/%s/%s/%u.txt", prefix, dir, "complete",
                     "cksum", serial);
        const cfg_table_t *config = cfg_current();
        // Local names exist only for complete files and only with a cache directory configured.
        // Otherwise calloc leaves them empty, which the rest of the code reads as "keep nothing on
        // disk".
        if (config && config->mu_cache_path && *config->mu_cache_path) {
            char sep = config->separator ? config->separator : '/';
            c = snprintf(d->local_file, sizeof d->local_file, "%s%c%u.%s", config->mu_cache_path, sep, serial, ext);
            e = snprintf(d->local_checksum, sizeof d->local_checksum, "%s%c%u.%s", config->mu_cache_path, sep,
                         serial, "cksum.txt");
        }
    } else {
        // Incremental files are grouped by thousands: serial 27123 gives 27123 / 1000 = 27 and so
        // ".../incremental/27/27123.<ext>"; serial 999 lands in directory 0.
        a = snprintf(d->file_path, sizeof d->file_path, "%s/%s/%s/%u/%u.%s", prefix, dir, "incremental",
                     serial / 1000, serial, ext);
        b = snprintf(d->checksum_path, sizeof d->checksum_path, "%s/%s/%s/%s/%u/%u.txt", prefix, dir,
                     "incremental", "cksum", serial / 1000, serial);
    }
    // snprintf returns the length it wanted to write, so a value of DOWNLOAD_PATH_SIZE or more
    // means the path was cut. Such a context is refused, as a shortened path would name another
    // file.
    bool fits = a >= 0 && b >= 0 && c >= 0 && e >= 0 && static_cast<size_t>(a) < DOWNLOAD_PATH_SIZE &&
                static_cast<size_t>(b) < DOWNLOAD_PATH_SIZE && static_cast<size_t>(c) < DOWNLOAD_PATH_SIZE &&
                static_cast<size_t>(e) < DOWNLOAD_PATH_SIZE;
    if (!fits || !vq_sha1_init(&d->digest)) {
        if (d->digest.md) vq_sha1_final(&d->digest);
        free(d);
        return 1;
    }
    *out = d;
    return 0;
}

// The order matters: a begun decoder or file is first ended as failed, then an uncommitted part
// file is deleted, and only then is the digest finalised, because download_finish starts a new
// one.
void download_ctx_free(download_ctx *d) {
    if (!d) return;
    char text[DOWNLOAD_ERROR_SIZE];
    if (d->file_begun || d->decoder_begun) download_finish(d, 1, text, sizeof text);
    download_discard_file(d);
    if (d->digest.md) vq_sha1_final(&d->digest);
    vq_strbuilder_free(d->checksum_body);
    vq_strbuilder_free(d->checksum_text);
    vq_strbuilder_free(d->output);
    free(d->expected_checksum);
    // The key text is wiped before its memory goes back to the heap.
    if (d->key_text) OPENSSL_cleanse(d->key_text, strlen(d->key_text));
    free(d->key_text);
    free(d);
}

// Opens a decoder with the key given as 64 hex digits, or with the deployed data-file key when
// key_text is null. A malformed key is an error and doesn't fall back to the deployed one. *slot
// is overwritten without being freed, so the caller releases an old decoder first.
int data_decoder_open(data_coder **slot, const char *key_text, char *error, size_t error_size) {
    if (!slot) return 1;
    uint8_t key[DATA_CODER_KEY_SIZE];
    bool ok = true;
    if (key_text) {
        ok = strlen(key_text) == 2 * DATA_CODER_KEY_SIZE;
        for (size_t i = 0; ok && i < DATA_CODER_KEY_SIZE; ++i) {
            // Two digits make one byte, high half first: "a7" gives hi 10 and lo 7, so 10 << 4 | 7
            // = 167. A negative value marks a character that isn't a hex digit and ends the loop.
            int hi = OPENSSL_hexchar2int(static_cast<unsigned char>(key_text[2 * i]));
            int lo = OPENSSL_hexchar2int(static_cast<unsigned char>(key_text[2 * i + 1]));
            ok = hi >= 0 && lo >= 0;
            key[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
    } else {
        ok = deploy_key_get(DEPLOY_KEY_DATA_FILE, key);
    }
    ok = ok && data_decoder_new(slot, key) == 1;
    // The coder has its own copy of the key, so the one on the stack is wiped whether or not the
    // decoder could be created.
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        *slot = nullptr;
        put_error(error, error_size, "Decoder init error");
        return 1;
    }
    return 0;
}

// Prepares one of three ways of decoding. A source without ops uses the data-file decoder kept in
// the loader; one with ops->decode collects the raw file and needs no start; any other may have
// its own begin. A checksum file's key must be in key_text before this call.
int download_decoder_begin(download_ctx *d, char *error, size_t error_size) {
    if (!d || !d->source) return 1;
    mu_source *source = d->source;
    vq_strbuilder_reset(source->decoded);
    // Nothing of an earlier try may reach this one.
    vq_strbuilder_reset(source->raw);
    int rc = 0;
    if (!source->ops) {
        if (!d->loader) {
            put_error(error, error_size, "Decoder init error");
            return 1;
        }
        // A decoder can't be reused after an error or with leftover input, so every try starts
        // with a fresh one.
        data_coder_free(d->loader->decoder);
        d->loader->decoder = nullptr;
        rc = data_decoder_open(&d->loader->decoder, d->key_text, error, error_size);
    } else if (!source->ops->decode && source->ops->begin) {
        rc = source->ops->begin(source->user, error, error_size) != 0 ? 1 : 0;
    }
    // Set only on success: download_decoder_end then has nothing to end after a failed begin.
    d->decoder_begun = rc == 0;
    return rc;
}

int download_decoder_end(download_ctx *d, int failed, char *error, size_t error_size) {
    if (!d || !d->decoder_begun) return 0;
    // Cleared first, so calling this again, for instance from download_ctx_free, returns 0 and
    // touches nothing.
    d->decoder_begun = false;
    mu_source *source = d->source;
    if (source->ops) {
        if (source->ops->decode || !source->ops->end) return 0;
        return source->ops->end(source->user, failed, error, error_size) != 0 ? 1 : 0;
    }
    if (!d->loader || !d->loader->decoder) return 0;
    // Fails when bytes of an incomplete block are still buffered, which is how a file cut off
    // inside a block is noticed. The decoder is freed either way.
    int ok = data_decoder_finish(d->loader->decoder, error, error_size);
    data_coder_free(d->loader->decoder);
    d->loader->decoder = nullptr;
    return ok ? 0 : 1;
}

// Works in three steps: hand the raw bytes to the source's decoder, pass on everything it can now
// produce, then add the raw bytes to the digest. The caller ends the file with a call of length 0
// and final set, which flushes the decoder and tells the listeners that all has arrived. Returns 1
// on failure, after which the try can't go on.
int download_feed(download_ctx *d, const char *bytes, uint32_t length, bool final, char *error, size_t error_size) {
    if (!d || !d->source) return 1;
    mu_source *source = d->source;
    const mu_source_ops *ops = source->ops;
    if (length > 0) {
        if (!ops) {
            if (!d->loader || !d->loader->decoder) {
                put_error(error, error_size, "Decoder init error");
                goto failed;
            }
            if (!data_coder_put(d->loader->decoder, reinterpret_cast<const uint8_t *>(bytes), length)) {
                log_message(HOST_LOG_CRIT, kFacility, kCodeWriteMemory,
                            "Failed to allocate memory for writing decoded microupdate");
                put_error(error, error_size, "Could not append written data");
                goto failed;
            }
        } else if (ops->decode) {
            // Sources with ops->decode get the file in one piece at the end, so it's collected
            // here; the limit keeps a server from growing the buffer without bound.
            if (source->raw->len + length > DOWNLOAD_WHOLE_FILE_LIMIT) {
                put_error(error, error_size, "Could not append written data");
                goto failed;
            }
            if (vq_strbuilder_append(source->raw, bytes, length) != 0) {
                log_message(HOST_LOG_CRIT, kFacility, kCodeWriteMemory,
                            "Failed to allocate memory for writing decoded microupdate");
                put_error(error, error_size, "Could not append written data");
                goto failed;
            }
        } else if (ops->write && ops->write(source->user, bytes, length, error, error_size) != 0) {
            goto failed;
        }
    }
    // Created at the first feed and reused by later ones; the loop empties it before each round.
    if (!d->output) {
        d->output = vq_strbuilder_new(nullptr, DOWNLOAD_OUTPUT_ROOM);
        if (!d->output) {
            log_message(HOST_LOG_CRIT, kFacility, kCodeReadMemory,
                        "Failed to allocate memory for reading decoded microupdate");
            put_error(error, error_size, "Could not append read data");
            goto failed;
        }
    }
    // One input piece may complete several blocks or none. Each round takes one piece of output to
    // the listeners, and the first empty one ends the loop.
    for (;;) {
        vq_strbuilder_reset(d->output);
        const char *out = nullptr;
        size_t out_length = 0;
        if (!ops) {
            // The decoder's block is handed on where it lies: no copy per block.
            const uint8_t *block = nullptr;
            if (!d->loader || !d->loader->decoder) {
                put_error(error, error_size, "Decoder init error");
                goto failed;
            }
            if (!data_decoder_next(d->loader->decoder, &block, &out_length, error, error_size)) goto failed;
            out = reinterpret_cast<const char *>(block);
        } else if (ops->decode) {
            if (final && source->raw->len) {
                int rc = ops->decode(source->user, source->raw->data, source->raw->len, d->output, error, error_size);
                // Emptying the raw buffer is what ends the loop: the next round finds nothing to
                // decode and an empty output. Without it the same file would be decoded again and
                // again.
                vq_strbuilder_reset(source->raw);
                if (rc != 0) goto failed;
            }
            out = d->output->data;
            out_length = d->output->len;
        } else {
            // Called repeatedly until it leaves the output empty, so a reader must hand out each
            // piece once and then nothing.
            if (ops->read && ops->read(source->user, d->output, final ? 1 : 0, error, error_size) != 0) goto failed;
            out = d->output->data;
            out_length = d->output->len;
        }
        if (out_length > 0) {
            // Bounds the whole decoded text gathered in the source, not just this piece, so a
            // small file that expands enormously is stopped.
            if (source->decoded && source->decoded->len + out_length > DOWNLOAD_WHOLE_FILE_LIMIT) {
                put_error(error, error_size, "Could not append parsed data");
                goto failed;
            }
            if (mu_file_entry(&d->file, out, out_length, error, error_size) != 0) goto failed;
            continue;
        }
        // Reached only when the decoder has nothing more to give, so the listeners have seen every
        // entry before the file is declared received.
        if (final && mu_file_receive(&d->file, error, error_size) != 0) goto failed;
        break;
    }
    // The digest covers the bytes as transferred, before decoding. It is updated last, so a piece
    // that failed isn't counted.
    if (length > 0) vq_sha1_update(&d->digest, bytes, length);
    return 0;
failed:
    // A collected raw file is dropped on failure, so its bytes don't stay in memory until the next
    // begin.
    vq_strbuilder_reset(source->raw);
    return 1;
}

// Ends the decoder before the listeners, since leftover input has to reach them as a failed
// outcome. It also clears the computed checksum and restarts the digest, so a caller must compare
// d->computed before calling this. Returns 1 when either end failed, with the first error in the
// text.
int download_finish(download_ctx *d, int failed, char *error, size_t error_size) {
    if (!d) return 1;
    restart_digest(d);
    d->computed[0] = '\0';
    int rc = 0;
    int outcome = failed ? 1 : 0;
    char text[DOWNLOAD_ERROR_SIZE] = "";
    if (download_decoder_end(d, failed, text, sizeof text) != 0) {
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Could not clean up data decoder");
        // After a failure the caller already has its reason, and an incomplete block is to be
        // expected, so the decoder's complaint is only logged.
        if (!failed) {
            // Input left over (a cut block): what the listeners got is not the whole file.
            outcome = 1;
            rc = 1;
            put_error(error, error_size, "%s", text);
        }
    }
    text[0] = '\0';
    if (end_listeners(d, outcome, text, sizeof text) != 0) {
        log_message(HOST_LOG_ERR, kFacility, kCodeParserCleanup, "Could not clean up data parser");
        // The listeners' text is used only if the decoder hasn't already supplied one.
        if (rc == 0) put_error(error, error_size, "%s", text);
        rc = 1;
    }
    return rc;
}

// Gives a finished download its final name. The part file lies in the same directory, so rename
// replaces an older file in one step and no half-written file appears under that name. Without a
// part file this is a success.
int download_commit_file(download_ctx *d) {
    if (!d || !d->part_ready) return 0;
    // Cleared before the attempt, so a later discard doesn't touch the file again; if the rename
    // fails the part file is removed right here.
    d->part_ready = false;
    char part[kPartSize];
    part_name(d, part);
    if (rename(part, d->local_file) == 0) return 0;
    log_message(HOST_LOG_WARNING, kFacility, kCodeRenameFailed, "Can not rename micro-update delta file %s to %s (%s).",
                part, d->local_file, system_text(errno));
    remove_part(part, kCodeRemoveFailed);
    return 1;
}

// The counterpart of download_commit_file for a download that was refused. It acts only while
// part_ready is set, so after a commit it does nothing.
int download_discard_file(download_ctx *d) {
    if (!d || !d->part_ready) return 0;
    d->part_ready = false;
    char part[kPartSize];
    part_name(d, part);
    if (unlink(part) == 0 || errno == ENOENT) return 0;
    log_message(HOST_LOG_WARNING, kFacility, kCodeRemoveFailed, "Can not remove micro-update delta file %s (%s).", part,
                system_text(errno));
    return 1;
}

// libcurl goes on only when the return equals n. The "n == 0 ? 1 : 0" returns are thus a value
// that differs from n in either case and aborts the transfer.
size_t write_sigs_curlcb(char *data, size_t size, size_t count, void *state) {
    auto *ws = static_cast<download_write_state *>(state);
    size_t n = size * count;
    if (!ws) return n == 0 ? 1 : 0;
    if (net_stop_requested(ws->net)) {
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "write_sigs_curlcb: got signaled");
        // Lets hs_download_mufile tell a requested stop from a transfer error, as both end with
        // libcurl reporting a failed write.
        ws->stopped = 1;
        return n == 0 ? 1 : 0;
    }
    if (n == 0) return 0;
    // The body of an error answer (a 404 page, a 416 after a resume) is no part of the file.
    long status = 0;
    if (ws->download && ws->download->pair && ws->download->pair->second)
        curl_easy_getinfo(ws->download->pair->second->curl, CURLINFO_RESPONSE_CODE, &status);
    // Returning n swallows the error body, so the transfer ends normally and its HTTP code decides
    // the result. Status 0, when no code could be had, is treated as file data.
    if (status != 0 && status != 200 && status != 206) return n;
    // A full disk doesn't end the update: the file is closed and the data still goes to the
    // decoder. write_failed later makes sure that the incomplete part file is neither committed
    // nor kept for a resume.
    if (ws->fd >= 0 && !write_all(ws->fd, data, n)) {
        log_message(HOST_LOG_WARNING, kFacility, kCodeWriteFailed, "Can not write micro-update file to disk (%s)",
                    system_text(errno));
        close(ws->fd);
        ws->fd = -1;
        ws->write_failed = 1;
    }
    if (n > UINT32_MAX ||
        download_feed(ws->download, data, static_cast<uint32_t>(n), false, ws->error, ws->error_size) != 0)
        return 0;
    return n;
}

// Returns 0 when the file was received and its digest is in d->computed, 1 when a stop was
// requested, -1 on failure. It leaves the decoder and the listeners open in all cases; the caller
// checks the digest and then calls download_finish. A good part file waits for
// download_commit_file or download_discard_file.
int hs_download_mufile(download_ctx *d, const char *host, char *error, size_t error_size, int *http_code) {
    int code = 0;
    if (http_code) *http_code = 0;
    if (!d || !d->source) return -1;
    const cfg_table_t *config = cfg_current();
    bool use_tls = config && config->enable_ssl;
    uint32_t port = config ? (use_tls ? config->https_port : config->mu_port) : 0;
    net_module *net = d->loader && d->loader->net ? d->loader->net : net_module_current();

    char part[kPartSize] = "";
    int fd = -1;
    bool resume = false;
    bool created = false;
    long long resume_size = 0;
    d->part_ready = false;
    if (d->local_file[0]) {
        part_name(d, part);
        struct stat st;
        if (resumable(d) && stat(part, &st) == 0) {
            resume = true;
            resume_size = static_cast<long long>(st.st_size);
            log_message(HOST_LOG_DEBUG, kFacility, kCodePartExists, "Preexisting .part file exists for %s complete",
                        d->source->name);
        } else {
            created = true;
        }
        // Opened for reading as well, since a resume first replays the content. Without a resume
        // O_TRUNC drops what an earlier try left.
        fd = open(part, O_RDWR | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0644);
        if (fd < 0) {
            log_message(HOST_LOG_WARNING, kFacility, kCodeCreateFailed, "Can not create micro-update delta file %s (%s)",
                        part, system_text(errno));
            // Not being able to write to the cache isn't fatal: with an empty name the download
            // runs without a copy on disk.
            part[0] = '\0';
            resume = false;
            created = false;
        }
    }
    bool have_part = part[0] != '\0';

    char *transfer_error = static_cast<char *>(calloc(1, DOWNLOAD_ERROR_SIZE));
    char *decoder_error = static_cast<char *>(calloc(1, DOWNLOAD_ERROR_SIZE));
    int result = -1;
    bool write_failed = false;
    // The callback may close the descriptor and set it to -1, so after the transfer the value in
    // ws counts, not the local one.
    download_write_state ws{d, fd, decoder_error, DOWNLOAD_ERROR_SIZE, net, 0, 0};
    int rc = HTTP_FAILED;
    uint32_t retry_after = 0;
    if (!transfer_error || !decoder_error) {
        log_message(HOST_LOG_CRIT, kFacility, kCodeErrorBuffer,
                    "Failed to allocate %d bytes of memory for error buffer while processing microupdate file",
                    static_cast<int>(DOWNLOAD_ERROR_SIZE));
        goto done;
    }
    if (download_decoder_begin(d, decoder_error, DOWNLOAD_ERROR_SIZE) != 0) {
        put_error(error, error_size, "Could not initialize data decoder--%s", decoder_error);
        goto done;
    }
    // Set before the begin, so that listeners which had started when another one failed still get
    // their end from download_finish.
    d->file_begun = true;
    if (mu_file_begin(&d->file, d->source, static_cast<int32_t>(d->kind), d->matching, decoder_error,
                      DOWNLOAD_ERROR_SIZE) != 0) {
        put_error(error, error_size, "Could not initialize data parser--%s", decoder_error);
        goto done;
    }
    // The decoder, the listeners and the digest have no saved state, so the bytes already on disk
    // are fed through them again. A part file of 5 MiB is read as 2, 2 and 1 MiB, and the server
    // is then asked for the rest from offset 5242880.
    if (resume && resume_size > 0) {
        char *chunk = static_cast<char *>(malloc(kReplayChunk));
        if (!chunk) {
            put_error(error, error_size, "Micro-update error reading .part file from disk: %s", "out of memory");
            goto done;
        }
        long long done_bytes = 0;
        bool ok = lseek(fd, 0, SEEK_SET) == 0;
        if (!ok) put_error(error, error_size, "Micro-update error reading .part file from disk: %s", system_text(errno));
        while (ok && done_bytes < resume_size) {
            // Never asks for more than the size seen at the start, so bytes appended by someone
            // else meanwhile aren't replayed.
            long long want = resume_size - done_bytes;
            ssize_t n = read(fd, chunk, want < static_cast<long long>(kReplayChunk) ? static_cast<size_t>(want) : kReplayChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                put_error(error, error_size, "Micro-update error reading .part file from disk: %s", system_text(errno));
                ok = false;
            } else if (n == 0) {
                // Shorter than it was: resume from what is there.
                resume_size = done_bytes;
            } else if (download_feed(d, chunk, static_cast<uint32_t>(n), false, decoder_error, DOWNLOAD_ERROR_SIZE) != 0) {
                put_error(error, error_size, "Micro-update error processing .part file from disk: %s", decoder_error);
                ok = false;
            } else {
                done_bytes += n;
            }
        }
        free(chunk);
        // New data has to continue exactly where the replay stopped, or the file on disk would
        // differ from what was decoded and digested.
        if (!ok || lseek(fd, static_cast<off_t>(resume_size), SEEK_SET) < 0) {
            if (ok)
                put_error(error, error_size, "Micro-update error reading .part file from disk: %s", system_text(errno));
            goto done;
        }
        // Cuts off anything beyond the replayed length, which would otherwise remain behind the
        // new data.
        if (ftruncate(fd, static_cast<off_t>(resume_size)) != 0) {
            put_error(error, error_size, "Micro-update error reading .part file from disk: %s", system_text(errno));
            goto done;
        }
        if (d->pair && d->pair->second)
            curl_easy_setopt(d->pair->second->curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(resume_size));
        log_message(HOST_LOG_DEBUG, kFacility, kCodeReplayed,
                    "Preexisting .part file read and processed, setting offset: %lld for network download", resume_size);
        log_message(HOST_LOG_INFO, kFacility, kCodeResuming, "Resuming interrupted download for %s", d->local_file);
    }

    rc = http_pair_get_file(d->pair, host, port, d->file_path, hs_loader_header_cb, &retry_after, write_sigs_curlcb,
                            &ws, transfer_error, DOWNLOAD_ERROR_SIZE, &code, use_tls, false);
    // Taken back so that the cleanup doesn't close a descriptor that the callback has already
    // closed.
    fd = ws.fd;
    write_failed = ws.write_failed != 0;
    // Tested before rc, because a stop aborts the transfer and would otherwise be reported as a
    // transfer error.
    if (ws.stopped) {
        result = 1;
    } else if (rc != HTTP_SENT) {
        // Both texts are needed: when the callback refuses data, libcurl only knows of a failed
        // write and the real reason is in decoder_error.
        put_error(error, error_size, "micro-update transfer error--(%s) (%s)", transfer_error, decoder_error);
        result = -1;
    } else if (download_feed(d, nullptr, 0, true, decoder_error, DOWNLOAD_ERROR_SIZE) != 0) {
        put_error(error, error_size, "Could not finish mu transfer--(%s)", decoder_error);
        result = -1;
    } else {
        // Done after the final feed succeeded, so a checksum is offered only for a file that was
        // decoded to its end.
        finish_digest(d);
        result = 0;
    }
    // A 503 carries the server's wish for a pause; it goes to the loader whatever the result was.
    if (code == 503 && d->loader) hs_loader_set_retry_after(d->loader, retry_after);

done:
    if (fd >= 0) close(fd);
    if (have_part) {
        struct stat st;
        long long now_size = stat(part, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
        if (result == 0 && !write_failed) {
            // Renamed to its final name only once it passed its check and was committed.
            d->part_ready = true;
        } else if (code == HTTP_CODE_TIMED_OUT && !write_failed && resume && now_size > resume_size) {
            // A resumed file is kept after a timeout only if this try added something: from
            // 3000000 to 4500000 bytes it stays and 1500000 is logged. Without growth it is
            // deleted, so the next try starts from the beginning.
            log_message(HOST_LOG_DEBUG, kFacility, kCodeKeepGrown, "Keeping .part file, downloaded: %lld additional bytes.",
                        now_size - resume_size);
        } else if (code == HTTP_CODE_TIMED_OUT && !write_failed && resumable(d) && created) {
            log_message(HOST_LOG_DEBUG, kFacility, kCodeKeepNew, "Keeping newly created .part file.");
        } else {
            // Any other outcome, such as a stop, a decoder error or a failed disk write, leaves
            // content that shouldn't be continued.
            remove_part(part, kCodeRemoveFailed);
        }
    }
    free(transfer_error);
    free(decoder_error);
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "hs_download_mufile return %d", result);
    // The option sticks to the curl handle, so without this a later request on the same handle
    // would start at the old offset.
    if (resume && d->pair && d->pair->second)
        curl_easy_setopt(d->pair->second->curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    if (http_code) *http_code = code;
    return result;
}

// Takes over fd and closes it on every path, so the caller mustn't use it afterwards. Unlike
// hs_download_mufile it does the whole job: reading, checksum, ending decoder and listeners, and
// renaming the copy. Returns 0, -1 on failure, or the non-zero result of net_wait_socket.
int download_read_stream(download_ctx *d, int fd, bool is_socket, bool keep_copy, char *error, size_t error_size) {
    auto close_input = [&]() {
        if (fd < 0) return;
        if (is_socket)
            net_close_socket(fd);
        else
            close(fd);
        // Makes a second call harmless.
        fd = -1;
    };
    if (!d || !d->source) {
        close_input();
        return -1;
    }
    char part[kPartSize] = "";
    int copy = -1;
    bool copy_failed = false;
    if (keep_copy && d->local_file[0]) {
        part_name(d, part);
        copy = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (copy < 0) {
            log_message(HOST_LOG_WARNING, kFacility, kCodeStreamCreateFailed,
                        "Can not create micro-update delta file %s (%s)", part, system_text(errno));
            // Without a copy the stream is still processed; the empty name turns off the rename
            // and removal below.
            part[0] = '\0';
        }
    }
    int result = 0;
    char *decoder_error = static_cast<char *>(calloc(1, DOWNLOAD_ERROR_SIZE));
    if (!decoder_error) {
        log_message(HOST_LOG_CRIT, kFacility, kCodeErrorBuffer,
                    "Failed to allocate %d bytes of memory for error buffer while processing microupdate file",
                    static_cast<int>(DOWNLOAD_ERROR_SIZE));
        close_input();
        if (copy >= 0) close(copy);
        if (part[0]) remove_part(part, kCodeStreamRemoveFailed);
        return -1;
    }
    net_module *net = d->loader && d->loader->net ? d->loader->net : net_module_current();
    if (download_decoder_begin(d, decoder_error, DOWNLOAD_ERROR_SIZE) != 0) {
        put_error(error, error_size, "Could not initialize data decoder--%s", decoder_error);
        result = -1;
    } else {
        // As in the transfer, set first so that end_listeners runs even when the begin failed.
        d->file_begun = true;
        if (mu_file_begin(&d->file, d->source, static_cast<int32_t>(d->kind), d->matching, decoder_error,
                          DOWNLOAD_ERROR_SIZE) != 0) {
            put_error(error, error_size, "Could not initialize data parser--%s", decoder_error);
            result = -1;
        }
    }
    char chunk[DOWNLOAD_READ_CHUNK];
    while (result == 0) {
        ssize_t n = is_socket ? recv(fd, chunk, sizeof chunk, 0) : read(fd, chunk, sizeof chunk);
        if (n < 0) {
            int e = errno;
            if (e == EINTR) continue;
            // A non-blocking socket has nothing yet: wait until it's readable and try again. A
            // non-zero wait result ends the loop through its condition.
            if (is_socket && (e == EAGAIN || e == EWOULDBLOCK)) {
                int w = net_wait_socket(net, fd, true, false, false, error, error_size);
                if (w != 0) result = w;
                continue;
            }
            put_error(error, error_size, "%s", system_text(e));
            result = -1;
            break;
        }
        // The end of the stream is the end of the file, so this flushes the decoder and lets the
        // listeners finish.
        if (n == 0) {
            if (download_feed(d, nullptr, 0, true, decoder_error, DOWNLOAD_ERROR_SIZE) != 0) {
                put_error(error, error_size, "%s", decoder_error);
                result = -1;
            }
            break;
        }
        // After the first failed write the copy is given up, but reading and decoding go on.
        if (copy >= 0 && !copy_failed && !write_all(copy, chunk, static_cast<size_t>(n))) {
            log_message(HOST_LOG_WARNING, kFacility, kCodeStreamWriteFailed, "Can not write to micro-update file %s (%s)",
                        part, system_text(errno));
            copy_failed = true;
        }
        if (download_feed(d, chunk, static_cast<uint32_t>(n), false, decoder_error, DOWNLOAD_ERROR_SIZE) != 0) {
            put_error(error, error_size, "%s", decoder_error);
            result = -1;
        }
    }
    close_input();
    // The checksum is compared before the listeners are ended, so a mismatch reaches them as a
    // failure. strcmp is case-sensitive and the computed text is lowercase. With no expected
    // checksum loaded nothing is compared.
    if (result == 0) {
        finish_digest(d);
        if (d->expected_checksum && strcmp(d->computed, d->expected_checksum) != 0) {
            const char *name = d->local_file[0] ? d->local_file : d->file_path;
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "micro-update file %s failed the integrity check",
                        name);
            put_error(error, error_size, "micro-update file %s failed the integrity check", name);
            result = -1;
        }
        // finish_digest has ended the digest, so a new one is started for the next use of this
        // context.
        restart_digest(d);
    }
    decoder_error[0] = '\0';
    // The call comes first in the condition, so the decoder is ended even after a failure; only
    // its error is ignored then, to keep the first reason.
    if (download_decoder_end(d, result != 0, decoder_error, DOWNLOAD_ERROR_SIZE) != 0 && result == 0) {
        put_error(error, error_size, "Could not clean up data decoder--%s", decoder_error);
        result = -1;
    }
    decoder_error[0] = '\0';
    // Runs after the decoder's end, because input left over there has to change the outcome that
    // the listeners are told.
    if (end_listeners(d, result != 0, decoder_error, DOWNLOAD_ERROR_SIZE) != 0 && result == 0) {
        put_error(error, error_size, "Could not clean up data parser--%s", decoder_error);
        result = -1;
    }
    free(decoder_error);
    if (copy >= 0) close(copy);
    if (part[0]) {
        // The checks are already behind us, so the copy gets its final name at once and part_ready
        // isn't used. If the rename fails the copy is lost but the result stays 0, as the data has
        // been processed.
        if (result == 0 && !copy_failed) {
            if (rename(part, d->local_file) != 0) {
                log_message(HOST_LOG_WARNING, kFacility, kCodeStreamRenameFailed,
                            "Can not rename micro-update delta file %s to %s (%s).", part, d->local_file,
                            system_text(errno));
                remove_part(part, kCodeStreamRemoveFailed);
            }
        } else {
            remove_part(part, kCodeStreamRemoveFailed);
        }
    }
    return result;
}

// Reads the cached checksum file and leaves the expected digest and key text in the context. It
// has to run before the decoder is begun, which takes its key from there. Returns 0 or 1.
int checksum_file_load(download_ctx *d, char *error, size_t error_size) {
    if (!d || !d->local_checksum[0]) {
        put_error(error, error_size, "reading checksum file from disk: filename is not available");
        return 1;
    }
    int fd = open(d->local_checksum, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        put_error(error, error_size, "Could not open file %s--%s", d->local_checksum, system_text(errno));
        return 1;
    }
    // An existing buffer is emptied, so text from an earlier load isn't parsed along with this
    // one.
    if (d->checksum_text)
        vq_strbuilder_reset(d->checksum_text);
    else
        d->checksum_text = vq_strbuilder_new(nullptr, DOWNLOAD_CHECKSUM_ROOM);
    if (!d->checksum_text) {
        close(fd);
        put_error(error, error_size, "Failed to allocate memory for decoded checksum file %s", d->local_checksum);
        return 1;
    }
    char chunk[DOWNLOAD_READ_CHUNK];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // The error test comes first, so a negative n is never converted to a huge size. The limit
        // is checked before appending, which keeps the buffer within DOWNLOAD_CHECKSUM_LIMIT.
        if (n < 0 || d->checksum_text->len + static_cast<size_t>(n) > DOWNLOAD_CHECKSUM_LIMIT) {
            put_error(error, error_size, "Unexpected read failure %s--%s", d->local_checksum,
                      n < 0 ? system_text(errno) : "file too large");
            close(fd);
            return 1;
        }
        if (n == 0) break;
        if (vq_strbuilder_append(d->checksum_text, chunk, static_cast<size_t>(n)) != 0) {
            put_error(error, error_size, "Failed to allocate memory for decoded checksum file %s", d->local_checksum);
            close(fd);
            return 1;
        }
    }
    close(fd);
    return checksum_text_parse(d->checksum_text, &d->expected_checksum, &d->key_text, error, error_size);
}
