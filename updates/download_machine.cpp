// The download state machines: one step per call, by the state on entry.
#include "updates/download_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/cfg_pin.h"
#include "foundation/vq_aes.h"
#include "foundation/vq_strbuf.h"
#include "foundation/vq_textproc.h"
#include "host/host_log.h"
#include "net/http_transfer.h"
#include "scoring/deploy_keys.h"
#include "updates/hs_loader.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";
constexpr int kCodeNoChecksumData = 2138;
constexpr int kCodeChecksumCreate = 2139;
constexpr int kCodeUnexpectedHs = 2150;
constexpr int kCodeUnexpectedMu = 2156;
constexpr int kCodeTimedOut = 2652;
constexpr int kCodeNoSessionKey = 2279;
constexpr int kCodeDecryptFailed = 2280;
// Failed tries of one phase before INTERNAL_ERROR_WAIT.
constexpr uint32_t kTries = 3;

constexpr char kInvalidChecksum[] = "invalid checksum file";
constexpr char kNotSaved[] = "could not save checksum file";
constexpr char kParserCleanup[] = "Could not clean up data parser";

void put_error(download_step_status *s, const char *format, ...) VQ_PRINTF(2, 3);
// Does nothing when the caller gave no status or no text room; otherwise the text is cut to
// error_size and terminated. The arguments must not point into error_text itself, because
// vsnprintf may not read from the buffer it writes.
void put_error(download_step_status *s, const char *format, ...) {
    if (!s || !s->error_text || !s->error_size) return;
    va_list args;
    va_start(args, format);
    vsnprintf(s->error_text, s->error_size, format, args);
    va_end(args);
}

char *error_text(download_step_status *s) {
    return s ? s->error_text : nullptr;
}

// Gives 0 whenever error_text() gives null, so the pair handed to the transfer never claims room
// behind a null pointer.
size_t error_size(download_step_status *s) {
    return s && s->error_text ? s->error_size : 0;
}

// Turns the state after a step into the machines' return value: 1 stopped on request, -1 fatal, -2
// wait before the next step, 0 go on. A stop is tested first and wins over an earlier fatal. The
// fatal flag is only ever set here, so once it is 1 later steps keep giving -1, whatever their
// state, until the owner of the status clears it.
int step_result(download_ctx *d, download_step_status *s) {
    if (d->state == DOWNLOAD_SIGNALED) return 1;
    if (s && !s->fatal && state_is_fatal(d->state)) s->fatal = 1;
    if (s ? s->fatal : state_is_fatal(d->state)) return -1;
    return state_is_wait(d->state) ? -2 : 0;
}

// The 0 for a missing configuration is not used for a transfer: checksum_get has already returned
// by then, as it found no host.
uint32_t port_of(const cfg_table_t *config) {
    if (!config) return 0;
    return config->enable_ssl ? config->https_port : config->mu_port;
}

const char *file_host() {
    const cfg_table_t *config = cfg_current();
    return config ? config->mu_hostname : nullptr;
}

// Tells the listeners to drop what they got; the status keeps its text.
void discard(download_ctx *d) {
    char scratch[DOWNLOAD_ERROR_SIZE];
    download_finish(d, 1, scratch, sizeof scratch);
}

// MU_READY of both machines: the listeners commit, then the file takes its final name.
void commit(download_ctx *d, download_step_status *s) {
    char scratch[DOWNLOAD_ERROR_SIZE] = "";
    if (download_finish(d, 0, scratch, sizeof scratch) != 0) {
        put_error(s, "%s--%s", kParserCleanup, scratch);
        // The listeners did not take the file, so the waiting part must not become the local file
        // either.
        download_discard_file(d);
        if (d->loader) d->loader->failed_attempts = 0;
        d->state = DOWNLOAD_INTERNAL_ERROR_WAIT;
        return;
    }
    // The listeners have committed by now, so the download counts as done. A rename that fails in
    // download_commit_file is logged there and does not change the state.
    if (d->loader) d->loader->last_download = static_cast<int64_t>(time(nullptr));
    download_commit_file(d);
    d->state = DOWNLOAD_SUCCESS;
}

// The count lives in the loader, so it carries over from one step to the next. With kTries 3, the
// first and second failure give 1 and 2 and allow a retry, the third ends the phase. Without a
// loader nothing can be counted, and the first failure already ends it.
uint32_t count_failure(download_ctx *d) {
    return d->loader ? ++d->loader->failed_attempts : kTries;
}

void reset_tries(download_ctx *d) {
    if (d->loader) d->loader->failed_attempts = 0;
}

// One try of the file for the machine without checksums: success goes straight to MU_READY, with
// no integrity step between. After a stop or a failure the listeners drop what they were fed,
// since the next try begins the file anew.
void mu_get(download_ctx *d, download_step_status *s, int *http_code) {
    int rc = hs_download_mufile(d, file_host(), error_text(s), error_size(s), http_code);
    if (rc == 0) {
        d->state = DOWNLOAD_MU_READY;
    } else if (rc == 1) {
        discard(d);
        d->state = DOWNLOAD_SIGNALED;
    } else {
        discard(d);
        if (count_failure(d) >= kTries) {
            // Cleared on giving up, so the round after the wait has its full number of tries
            // again.
            reset_tries(d);
            d->state = DOWNLOAD_INTERNAL_ERROR_WAIT;
        } else {
            // MU_GET and not MU_INIT: MU_INIT resets the count, so a retry through it would never
            // reach the limit.
            d->state = DOWNLOAD_MU_GET;
        }
    }
}

// One try of the file for the machine with checksums. Unlike mu_get, success leads to the
// integrity check, and the listeners stay uncommitted until that has passed.
void hs_mu_get(download_ctx *d, download_step_status *s, int *http_code) {
    // Kept locally because the time-out test below needs the code even when the caller passed no
    // http_code.
    int code = 0;
    int rc = hs_download_mufile(d, file_host(), error_text(s), error_size(s), &code);
    if (http_code) *http_code = code;
    if (rc == 0) {
        d->state = DOWNLOAD_MU_CHECK_INTEGRITY;
    } else if (rc == 1) {
        discard(d);
        d->state = DOWNLOAD_SIGNALED;
    } else if (count_failure(d) < kTries) {
        // A time-out only adds a warning; any failure below the limit is retried the same way. A
        // time-out on the last allowed try gets no warning here.
        if (code == HTTP_CODE_TIMED_OUT) {
            const char *text = s && s->error_text && *s->error_text ? s->error_text : "unknown";
            log_message(HOST_LOG_WARNING, kFacility, kCodeTimedOut, "Download timed out - retrying immediately (%s)",
                        text);
        }
        discard(d);
        d->state = DOWNLOAD_MU_GET;
    } else {
        discard(d);
        reset_tries(d);
        d->state = DOWNLOAD_INTERNAL_ERROR_WAIT;
    }
}

// Retries go to CHECKSUM_GET, past the reset in CHECKSUM_INIT, so the count can reach kTries and
// end in the wait.
void checksum_failed_try(download_ctx *d) {
    if (count_failure(d) < kTries) {
        d->state = DOWNLOAD_CHECKSUM_GET;
    } else {
        reset_tries(d);
        d->state = DOWNLOAD_INTERNAL_ERROR_WAIT;
    }
}

// Fetches the checksum file into checksum_body and picks the next state by the reply: DECODE when
// the header marked it as encoded, PARSE when it is plain. The host is service_hostname, not the
// mu_hostname that the update files come from.
void checksum_get(download_ctx *d, download_step_status *s, int *http_code) {
    const cfg_table_t *config = cfg_current();
    const char *host = config ? config->service_hostname : nullptr;
    if (!host || !*host) {
        put_error(s, "no checksum host is set");
        // A missing host counts as a failed try, so it ends in the wait state after the limit
        // instead of repeating without end.
        checksum_failed_try(d);
        return;
    }
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "downloading [%s] from %s", d->checksum_path, host);
    // Each try starts with an empty builder; bytes left from an earlier one would end up in front
    // of the new body.
    vq_strbuilder_free(d->checksum_body);
    d->checksum_body = vq_strbuilder_new(nullptr, DOWNLOAD_CHECKSUM_ROOM);
    if (!d->checksum_body) {
        put_error(s, "out of memory");
        checksum_failed_try(d);
        return;
    }
    // Must start at 0: the header callback only ever sets 1, so a reply without the header counts
    // as plain.
    int32_t encoded = 0;
    update_session session{};
    bool has_session = update_session_current(&session);
    char text[DOWNLOAD_ERROR_SIZE] = "";
    int rc = http_pair_get_checksum(d->pair, host, port_of(config), d->checksum_path,
                                    has_session ? session.user : nullptr, has_session ? session.password : nullptr,
                                    content_encoded_header_cb, &encoded, checksum_body_cb, d->checksum_body, text,
                                    sizeof text, http_code);
    // update_session_current also copies out the key, which this request does not use. It is wiped
    // before the result is looked at, so every outcome is covered.
    OPENSSL_cleanse(session.key, sizeof session.key);
    if (rc == HTTP_SENT) {
        d->checksum_encoded = encoded;
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "is the checksum encoded: %d", encoded);
        if (encoded) {
            d->state = DOWNLOAD_CHECKSUM_DECODE;
        } else {
            vq_strbuilder_free(d->checksum_text);
            // The builder changes owner. Clearing checksum_body keeps it from being freed twice,
            // by the next try or with the context.
            d->checksum_text = d->checksum_body;
            d->checksum_body = nullptr;
            d->state = DOWNLOAD_CHECKSUM_PARSE;
        }
        return;
    }
    vq_strbuilder_free(d->checksum_body);
    d->checksum_body = nullptr;
    // A refusal is no failed try: it leaves the count alone and goes to the session wait at once,
    // as repeating the same request would not help.
    if (rc == HTTP_REFUSED)
        d->state = DOWNLOAD_INVALID_SESSION_WAIT;
    else
        checksum_failed_try(d);
    // The transfer's reason goes along when the machine stops here.
    if (state_is_final(d->state)) put_error(s, "%s", text);
}

// Turns checksum_body into checksum_text, by decryption or by handing the builder over, and leaves
// checksum_body null on the decryption path whether it worked or not. A failure is not retried
// here: CHECKSUM_FILE_ERROR makes hs_downloader fetch the file again from CHECKSUM_INIT.
void checksum_decode(download_ctx *d, download_step_status *s) {
    if (d->checksum_encoded) {
        vq_strbuilder_free(d->checksum_text);
        d->checksum_text = vq_strbuilder_new(nullptr, DOWNLOAD_CHECKSUM_ROOM);
        update_session session{};
        bool has_session = update_session_current(&session);
        bool ok = d->checksum_text && d->checksum_body &&
                  checksum_decrypt(has_session ? session.key : nullptr, d->checksum_body->data,
                                   d->checksum_body->len, d->checksum_text) == 0;
        OPENSSL_cleanse(session.key, sizeof session.key);
        vq_strbuilder_free(d->checksum_body);
        d->checksum_body = nullptr;
        if (!ok) {
            put_error(s, "%s", kInvalidChecksum);
            d->state = DOWNLOAD_CHECKSUM_FILE_ERROR;
            return;
        }
    } else if (!d->checksum_text) {
        d->checksum_text = d->checksum_body;
        d->checksum_body = nullptr;
    }
    d->state = DOWNLOAD_CHECKSUM_PARSE;
}

// Written beside its final name and renamed, so a stop at any moment leaves the stored
// checksum file whole (the complete file it verifies may already be in the cache).
bool save_checksum(download_ctx *d) {
    // A path of at most 1023 characters, ".part" and the terminator take 1029 bytes, which fit the
    // 1032 here.
    char part[DOWNLOAD_PATH_SIZE + 8];
    snprintf(part, sizeof part, "%s.part", d->local_checksum);
    // O_TRUNC clears a part that an interrupted save left behind.
    int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_message(HOST_LOG_WARNING, kFacility, kCodeChecksumCreate, "Cannot create checksum file %s (%s)",
                    d->local_checksum, strerror(errno));
        return false;
    }
    const char *p = d->checksum_text->data;
    size_t n = d->checksum_text->len;
    bool ok = true;
    while (ok && n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Can not write to checksum file (%s)",
                        strerror(errno));
            ok = false;
        } else {
            // write may take fewer bytes than asked: with 105 to write and 40 taken, the next turn
            // writes the remaining 65.
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    // Some file systems report a failed write only at close, so its result has to count before the
    // rename replaces the good file.
    if (close(fd) != 0) ok = false;
    if (ok && rename(part, d->local_checksum) != 0) {
        log_message(HOST_LOG_WARNING, kFacility, kCodeChecksumCreate, "Cannot create checksum file %s (%s)",
                    d->local_checksum, strerror(errno));
        ok = false;
    }
    if (!ok) unlink(part);
    return ok;
}

void checksum_parse(download_ctx *d, download_step_status *s) {
    if (!d->checksum_text) {
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                    "decoded buffer is not available for the checksum file");
        put_error(s, "%s", kNotSaved);
        d->state = DOWNLOAD_CHECKSUM_FILE_ERROR;
        return;
    }
    // Incremental files have an empty local_checksum and skip the save; their text is only parsed.
    if (d->local_checksum[0] && !save_checksum(d)) {
        put_error(s, "%s", kNotSaved);
        d->state = DOWNLOAD_CHECKSUM_FILE_ERROR;
        return;
    }
    char text[DOWNLOAD_ERROR_SIZE];
    if (checksum_text_parse(d->checksum_text, &d->expected_checksum, &d->key_text, text, sizeof text) != 0) {
        // The exact reason goes to the debug log, while the status carries only the short general
        // text.
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "%s", text);
        put_error(s, "%s", kInvalidChecksum);
        d->state = DOWNLOAD_CHECKSUM_FILE_ERROR;
        return;
    }
    d->state = DOWNLOAD_MU_INIT;
}

// Decides between the listeners' commit and a discard. It has to run before download_finish, which
// clears the computed checksum. Both values must be present: an absent one is an error and never
// counts as a match.
void check_integrity(download_ctx *d, download_step_status *s) {
    if (d->expected_checksum && *d->expected_checksum && d->computed[0]) {
        // The comparison is exact, so the letter case of the hexadecimal digits matters too.
        if (strcmp(d->expected_checksum, d->computed) == 0) {
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "checksum does match");
            d->state = DOWNLOAD_MU_READY;
            return;
        }
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "micro-update file %s failed the integrity check",
                    d->file_path);
        put_error(s, "micro-update file %s failed the integrity check", d->file_path);
        discard(d);
        download_discard_file(d);
        // From MU_DISCARD the next step starts at CHECKSUM_INIT, so the checksum is fetched again
        // along with the file, in case the two were from different releases.
        d->state = DOWNLOAD_MU_DISCARD;
        return;
    }
    log_message(HOST_LOG_ERR, kFacility, kCodeNoChecksumData,
                "cannot verify the checksum: checksum data not available for %s", d->file_path);
    discard(d);
    download_discard_file(d);
    d->state = DOWNLOAD_OTHER_ERROR;
}

}  // namespace

// Needs a non-empty user and a session key; a missing password becomes an empty string. User and
// password point into the configuration and are not the caller's to free, while the key is a copy
// that the caller must wipe after use.
bool update_session_current(update_session *out) {
    if (!out) return false;
    *out = update_session{};
    const cfg_table_t *config = cfg_current();
    if (!config || !config->update_session_user || !*config->update_session_user) return false;
    if (!deploy_key_get(DEPLOY_KEY_SESSION, out->key)) return false;
    out->user = config->update_session_user;
    // The literal sits behind a non-const pointer only to fit the field; writing through it is
    // undefined.
    out->password = config->update_session_password ? config->update_session_password : const_cast<char *>("");
    return true;
}

// Decodes base64 in a private copy, decrypts that with AES-256 in CBC mode and appends the plain
// text to out. Gives 0 when the text was appended, otherwise 1. The encoded input stays unchanged.
int checksum_decrypt(const uint8_t *session_key, const char *encoded, size_t length, vq_strbuilder *out) {
    if (!session_key) {
        log_message(HOST_LOG_ERR, kFacility, kCodeNoSessionKey, "trying to decode checksum but no session key is available");
        return 1;
    }
    if (!encoded || !out) return 1;
    char *copy = static_cast<char *>(malloc(length + 1));
    // Decoded base64 is shorter than its text, and the 16 extra bytes leave room for one more AES
    // block. For example, 112 encrypted bytes arrive as 152 characters, and plain gets 168 bytes.
    uint8_t *plain = static_cast<uint8_t *>(malloc(length + 16));
    if (!copy || !plain) {
        free(copy);
        free(plain);
        return 1;
    }
    memcpy(copy, encoded, length);
    copy[length] = '\0';
    size_t n = length;
    VQ_TEXTPROC_de_base64(copy, &n);
    vq_aes aes;
    int rc = 1;
    if (vq_aes_init(&aes, VQ_AES_CBC, VQ_AES_DECRYPT, session_key, VQ_AES_256, nullptr) != 0) {
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                    "Could not initialize cksum decryption, expect problems with updates");
    } else {
        long long got = vq_aes_decrypt(&aes, copy, n, plain);
        // Zero bytes count as a failure too, so an empty plain text never reaches the parser as a
        // valid file.
        if (got <= 0)
            log_message(HOST_LOG_ERR, kFacility, kCodeDecryptFailed, "decryption of checksum failed (%lld)", got);
        else
            rc = vq_strbuilder_append(out, reinterpret_cast<const char *>(plain), static_cast<size_t>(got)) == 0 ? 0 : 1;
    }
    vq_aes_clear(&aes);
    // The plain text holds the key text of the update file, so the whole buffer is wiped before it
    // goes back to the heap.
    OPENSSL_cleanse(plain, length + 16);
    free(copy);
    free(plain);
    return rc;
}

// One step for files without a checksum. The usual path is START, MU_GET, MU_READY, SUCCESS, one
// state per call, and the result tells the caller whether to step on, wait or stop.
int mu_downloader(download_ctx *d, download_step_status *s, int *http_code) {
    if (!d || !d->source) return -1;
    // Set on every step, as each machine marks the source with its own mode.
    d->source->checksum_files = 0;
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "mu_downloader entry state: %s",
                download_state_name(d->state));
    switch (d->state) {
        case DOWNLOAD_START:
        case DOWNLOAD_SUCCESS:
        case DOWNLOAD_SLEEP_WAIT:
        case DOWNLOAD_INTERNAL_ERROR_WAIT:
        case DOWNLOAD_OTHER_ERROR:
        case DOWNLOAD_CHECKSUM_FILE_ERROR:
        case DOWNLOAD_LOAD_FROM_CACHE_ERROR:
            // This machine goes on to MU_GET directly, so the reset that MU_INIT would do has to
            // happen here.
            reset_tries(d);
            d->state = DOWNLOAD_MU_GET;
            break;
        case DOWNLOAD_MU_INIT:
            reset_tries(d);
            mu_get(d, s, http_code);
            break;
        case DOWNLOAD_MU_GET:
            mu_get(d, s, http_code);
            break;
        case DOWNLOAD_MU_READY:
            commit(d, s);
            break;
        case DOWNLOAD_LOAD_FROM_CACHE:
            // There is no checksum file to load in this mode, so the cache state simply leads to a
            // normal start.
            d->state = DOWNLOAD_START;
            break;
        // The state stays as it is. SIGNALED also lands here, so a further step after a stop logs
        // this error and returns 1 again.
        default:
            log_message(HOST_LOG_ERR, kFacility, kCodeUnexpectedMu,
                        "Unexpected state in the static micro-update state machine: %d", d->state);
            break;
    }
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "mu_downloader exit state: %s",
                download_state_name(d->state));
    return step_result(d, s);
}

// One step for files with a checksum. The usual path is START, CHECKSUM_INIT, CHECKSUM_DECODE if
// encoded, CHECKSUM_PARSE, MU_INIT, MU_CHECK_INTEGRITY, MU_READY, SUCCESS. The checksum comes
// first because parsing it yields the expected SHA-1 and the key text for the file.
int hs_downloader(download_ctx *d, download_step_status *s, int *http_code) {
    if (!d || !d->source) return -1;
    d->source->checksum_files = 1;
    static const char kName[] = "hs_downloader";
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "%s entry state: %s", kName,
                download_state_name(d->state));
    switch (d->state) {
        case DOWNLOAD_START:
        case DOWNLOAD_SUCCESS:
        case DOWNLOAD_SLEEP_WAIT:
        case DOWNLOAD_INTERNAL_ERROR_WAIT:
        case DOWNLOAD_INVALID_SESSION_WAIT:
        case DOWNLOAD_OTHER_ERROR:
        case DOWNLOAD_CHECKSUM_FILE_ERROR:
        case DOWNLOAD_MU_DISCARD:
        case DOWNLOAD_LOAD_FROM_CACHE_ERROR:
            // Every finished or failed round starts over with a fresh checksum file. The tries are
            // reset one step later, in CHECKSUM_INIT.
            d->state = DOWNLOAD_CHECKSUM_INIT;
            break;
        case DOWNLOAD_CHECKSUM_INIT:
            reset_tries(d);
            checksum_get(d, s, http_code);
            break;
        case DOWNLOAD_CHECKSUM_GET:
            checksum_get(d, s, http_code);
            break;
        case DOWNLOAD_CHECKSUM_DECODE:
            checksum_decode(d, s);
            break;
        case DOWNLOAD_CHECKSUM_PARSE:
            checksum_parse(d, s);
            break;
        case DOWNLOAD_MU_INIT:
            // The file gets its own three tries, whatever the checksum phase used up. Only the
            // first try passes here; retries enter at MU_GET.
            reset_tries(d);
            hs_mu_get(d, s, http_code);
            break;
        case DOWNLOAD_MU_GET:
            hs_mu_get(d, s, http_code);
            break;
        case DOWNLOAD_MU_CHECK_INTEGRITY:
            check_integrity(d, s);
            break;
        case DOWNLOAD_MU_READY:
            commit(d, s);
            break;
        case DOWNLOAD_LOAD_FROM_CACHE:
            // Only the checksum file is loaded in this step. Either result leads to CHECKSUM_INIT
            // on the next one; they differ in the state the caller sees in between.
            d->state = checksum_file_load(d, error_text(s), error_size(s)) == 0 ? DOWNLOAD_START
                                                                                 : DOWNLOAD_LOAD_FROM_CACHE_ERROR;
            break;
        default:
            log_message(HOST_LOG_ERR, kFacility, kCodeUnexpectedHs, "Unexpected state in signature file state machine: %d",
                        d->state);
            break;
    }
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "%s exit state: %s", kName,
                download_state_name(d->state));
    return step_result(d, s);
}
