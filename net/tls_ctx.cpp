/*
 * Checks at start-up that OpenSSL is seeded and that the CA file parses, and remembers from the
 * root certificate where its revocation list is published. ssl_read_local_cert_file hands root
 * certificates to crl_dp_parse, which fills two static buffers. crl_refresh later reads them,
 * downloads into a temporary file through crl_write_cb, has crl_temp_check parse it and renames it
 * into place; tls_ssl_ctx_setup loads the list at the path it is given into a request's context.
 * The CA file must be read before the first refresh, which otherwise ends with a warning.
 */
#include "net/tls_ctx.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "host/host_log.h"
#include "net/http_transfer.h"
#include "updates/hs_loader.h"

namespace {

constexpr const char *kUpdate = "MICROUPDATE";
constexpr const char *kInit = "INIT";
// Longest piece of printed extension text that is looked at. Host and path are both cut from that
// one text, so a buffer of 256 holds either with its terminator.
constexpr size_t kDpMax = 255;
// TLS 1.2 and below; TLS 1.3 has its own list.
constexpr const char *kCipherList =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256";
constexpr const char *kCipherSuites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char *kRootSubject = "CN=Velquin Root";
constexpr const char *kCrlName = "vq_crl.pem";

std::atomic<bool> g_library_ready{false};
char g_dp_host[kDpMax + 1];
char g_dp_path[kDpMax + 1];

// OpenSSL's oldest queued error as text; the queue is emptied.
void openssl_error(char *out, size_t size) {
    // The oldest entry is normally the root cause, so callers clear the thread's queue before the
    // operation they want explained.
    unsigned long e = ERR_get_error();
    if (e)
        ERR_error_string_n(e, out, size);
    else
        vq_strlcpy(out, size, "unknown error");
    ERR_clear_error();
}

char separator(const cfg_table_t *config) {
    return config && config->separator ? config->separator : '/';
}

// A path of the pinned configuration: directory, separator, name; malloc'd.
char *dir_file(const char *dir, const char *name) {
    char sep = separator(cfg_current());
    // The 2 covers the separator and the terminator: a 7-character directory and "vq_crl.pem" (10)
    // need 19 bytes.
    size_t n = strlen(dir ? dir : "") + strlen(name) + 2;
    auto *out = static_cast<char *>(malloc(n));
    if (out) vq_snprintf(out, n, "%s%c%s", dir ? dir : "", sep, name);
    return out;
}

// With at least one certificate read, true when only white space is left; the position is
// kept either way.
bool only_space_left(FILE *f) {
    long at = ftell(f);
    int c;
    while ((c = fgetc(f)) != EOF)
        if (!isspace(c)) break;
    bool rest = c == EOF;
    if (at >= 0) fseek(f, at, SEEK_SET);
    return rest;
}

// Peeks at one byte and puts it back. White space counts here, so a file of blank lines goes to
// the PEM reader and is reported as corrupt, one of zero bytes as empty.
bool more_bytes(FILE *f) {
    int c = fgetc(f);
    if (c == EOF) return false;
    ungetc(c, f);
    return true;
}

// Names the faults of a list itself, such as missing, badly signed or out of date.
// X509_V_ERR_CERT_REVOKED must stay out of this switch, since tls_verify_callback accepts whatever
// it names.
bool is_crl_problem(int error) {
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
        return true;
    default:
        return false;
    }
}

}  // namespace

int tls_library_init() {
    if (RAND_status() != 1) {
        log_message(HOST_LOG_CRIT, kInit, 3000, "OpenSSL not initialized");
        return 1;
    }
    if (EVP_default_properties_is_fips_enabled(nullptr))
        log_message(HOST_LOG_INFO, "CONFIG", 3001, "FIPS mode enabled");
    g_library_ready = true;
    return 0;
}

int tls_library_cleanup() {
    // OpenSSL 3 frees its own state at exit; only the start-up mark is ours.
    return g_library_ready.exchange(false) ? 0 : 1;
}

int ssl_read_local_cert_file() {
    const cfg_table_t *config = cfg_current();
    char *path = dir_file(config ? config->config_dir : nullptr, "vq_cert.pem");
    if (!path) return 1;
    FILE *f = fopen(path, "r");
    if (!f) {
        log_message(HOST_LOG_CRIT, kInit, 2624, "Could not read local SSL certificate file: %s (%s)", path,
                    strerror(errno));
        free(path);
        return 1;
    }
    int count = 0;
    bool dp_found = false;
    int result = 0;
    ERR_clear_error();
    // A trailing blank line is part of an ordinary PEM file, not one more certificate.
    while (count == 0 ? more_bytes(f) : !only_space_left(f)) {
        X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        if (!cert) {
            char error[256];
            openssl_error(error, sizeof error);
            log_message(HOST_LOG_CRIT, kInit, 2625, "Corrupt local SSL certificate file: %s (%s)", path, error);
            // Certificates read before the bad block do not rescue the result, but a distribution
            // point they supplied stays stored.
            result = 1;
            break;
        }
        ++count;
        char name[512];
        if (!dp_found) {
            X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
            // The first certificate with the root's subject and a usable distribution point wins;
            // a matching one without it leaves the search open for those after it.
            if (strstr(name, kRootSubject) && crl_dp_parse(cert) == 0) dp_found = true;
        }
        X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof name);
        log_message(HOST_LOG_DEBUG, kInit, HOST_LOG_CODE_DEBUG, "Local SSL certificate file - CA cert #%d issuer: %s",
                    count, name);
        X509_free(cert);
    }
    fclose(f);
    if (result == 0 && count == 0) {
        log_message(HOST_LOG_CRIT, kInit, 2644, "Local SSL certificate file is empty");
        result = 1;
    }
    free(path);
    return result;
}

// Works on the printed form of the extension: it finds the first "URI:", the "//" after it, then
// the next slash. "//host/ca/root.crl" gives the host "host" and the path "ca/root.crl", without
// its leading slash; the scheme before "//" is dropped.
int crl_dp_parse(X509 *certificate) {
    if (!certificate) return -1;
    int at = X509_get_ext_by_NID(certificate, NID_crl_distribution_points, -1);
    X509_EXTENSION *ext = at >= 0 ? X509_get_ext(certificate, at) : nullptr;
    if (!ext) return -1;
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) return -1;
    char text[kDpMax + 1] = "";
    // Indented, so a field printed after the URI ("Reasons:") is set off by white space.
    if (X509V3_EXT_print(bio, ext, 0, 2) == 1) {
        int n = BIO_read(bio, text, static_cast<int>(kDpMax));
        text[n > 0 ? n : 0] = '\0';
    }
    BIO_free(bio);
    const char *uri = strstr(text, "URI:");
    const char *slashes = uri ? strstr(uri + 4, "//") : nullptr;
    if (!slashes) return -1;
    const char *host = slashes + 2;
    const char *slash = strchr(host, '/');
    if (!slash || slash == host) return -1;
    // The URI ends at the first white space: "Reasons:" or a second name may follow it.
    const char *path = slash + 1;
    size_t path_len = 0;
    while (path[path_len] && !isspace(static_cast<unsigned char>(path[path_len]))) ++path_len;
    if (path_len == 0) return -1;
    // The scan covers the host too, which could span a line break when the first slash sits on a
    // later line. It runs before both copies, so a refused text leaves earlier values intact.
    for (const char *p = host; p < path + path_len; ++p)
        if (iscntrl(static_cast<unsigned char>(*p))) return -1;
    size_t host_len = static_cast<size_t>(slash - host);
    memcpy(g_dp_host, host, host_len);
    g_dp_host[host_len] = '\0';
    memcpy(g_dp_path, path, path_len);
    g_dp_path[path_len] = '\0';
    return 0;
}

const char *crl_dp_host() {
    return g_dp_host;
}

const char *crl_dp_path() {
    return g_dp_path;
}

char *crl_file_path() {
    const cfg_table_t *config = cfg_current();
    return dir_file(config ? config->var_directory : nullptr, kCrlName);
}

// Loops because write may take fewer bytes than offered: after 600 of 1000, the next call starts
// at offset 600 with 400 left. libcurl ends the transfer when the returned count differs from the
// one it passed, so 0 stops the download.
size_t crl_write_cb(char *data, size_t size, size_t count, void *user) {
    size_t total = size * count;
    int fd = *static_cast<int *>(user);
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(fd, data + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            log_message(HOST_LOG_WARNING, kUpdate, 2629, "Failure in writing downloaded CRL file to disk.");
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return total;
}

// Parsing only: the first PEM CRL in the file is decoded and its issuer logged; signature and
// dates are not examined here.
int crl_temp_check(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) {
        log_message(HOST_LOG_WARNING, kUpdate, 2645, "Could not read temp CRL file: %s (%s)", path, strerror(errno));
        return -1;
    }
    ERR_clear_error();
    X509_CRL *crl = PEM_read_X509_CRL(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!crl) {
        char error[256];
        openssl_error(error, sizeof error);
        log_message(HOST_LOG_WARNING, kUpdate, 2646, "Temp CRL file is corrupt: %s (%s)", path, error);
        return -1;
    }
    char name[512];
    X509_NAME_oneline(X509_CRL_get_issuer(crl), name, sizeof name);
    log_message(HOST_LOG_DEBUG, kUpdate, HOST_LOG_CODE_DEBUG, "CRL file - issuer: %s", name);
    X509_CRL_free(crl);
    return 0;
}

void crl_refresh() {
    const cfg_table_t *config = cfg_current();
    if (!config || !config->enable_ssl) return;
    if (!g_dp_host[0] || !g_dp_path[0]) {
        log_message(HOST_LOG_WARNING, kUpdate, 2648, "No valid CRL distribution point specified in certificates");
        return;
    }
    // Whatever the published path, the file every TLS request loads is the one replaced.
    char *target = crl_file_path();
    // The temporary file shares the target's directory, so the rename replaces the list in one
    // step and a request opening it meanwhile gets the old list or the new one, whole.
    char *temp = target ? dir_file(config->var_directory, "vq_crl.pem.temp") : nullptr;
    http_transfer *transfer = nullptr;
    if (!temp || !http_transfer_new_default(&transfer)) {
        log_message(HOST_LOG_WARNING, kUpdate, 2630, "Failed to init connection for CRL file download");
        free(target);
        free(temp);
        return;
    }
    if (hs_loader_init_finished()) {
        http_set_timeouts(transfer, config->mu_timeout, config->mu_short_end_to_end_timeout);
    } else {
        // What initialisation has left; libcurl reads 0 as no limit, so at least one second.
        int64_t budget = hs_loader_get()->init_budget;
        // Fits the 64-bit budget into 32 bits: -5 and 0 become 1, 30 stays 30, and anything above
        // UINT32_MAX becomes UINT32_MAX.
        uint32_t left = budget < 1 ? 1u : budget > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(budget);
        http_set_timeouts(transfer, left, left);
    }
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_message(HOST_LOG_WARNING, kUpdate, 2631, "Failure to create temp CRL file %s (%s)", temp, strerror(errno));
    } else {
        char error[256] = "";
        int rc = http_request(transfer, g_dp_host, config->https_port, g_dp_path, nullptr, nullptr, nullptr, 0, false,
                              nullptr, nullptr, crl_write_cb, &fd, error, sizeof error, nullptr, true, true, false);
        // The data is forced to disk before the rename, so a crash should not leave the target
        // name on incomplete content. A failed transfer skips this, as its file is deleted anyway.
        bool synced = rc != HTTP_SENT || fsync(fd) == 0;
        close(fd);
        if (rc != HTTP_SENT || !synced) {
            if (rc == HTTP_SENT) vq_strlcpy(error, sizeof error, strerror(errno));
            log_message(HOST_LOG_WARNING, kUpdate, 2632, "Failure to download new CRL file (%s)", error);
            unlink(temp);
        } else if (crl_temp_check(temp) != 0) {
            unlink(temp);
        } else if (rename(temp, target) != 0) {
            log_message(HOST_LOG_WARNING, kUpdate, 2622, "Can not rename temp CRL file %s to %s (%s).", temp, target,
                        strerror(errno));
            unlink(temp);
        }
    }
    http_transfer_free(transfer);
    free(target);
    free(temp);
}

CURLcode tls_ssl_ctx_setup(CURL *, void *ssl_ctx, void *crl_path) {
    auto *ctx = static_cast<SSL_CTX *>(ssl_ctx);
    const char *path = static_cast<const char *>(crl_path);
    // Without a file the context gets no CRL flags from here, so a first start can connect before
    // a list was ever downloaded.
    if (path && access(path, F_OK) == 0) {
        X509_STORE *store = SSL_CTX_get_cert_store(ctx);
        X509_LOOKUP *lookup = store ? X509_STORE_add_lookup(store, X509_LOOKUP_file()) : nullptr;
        ERR_clear_error();
        int loaded = lookup ? X509_load_crl_file(lookup, path, X509_FILETYPE_PEM) : 0;
        if (loaded > 0) {
            // Set only once a list is loaded. CRL_CHECK alone covers the peer's own certificate;
            // CRL_CHECK_ALL extends it to the rest of the chain and has no effect without the
            // first flag.
            X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
            log_message(HOST_LOG_DEBUG, kUpdate, HOST_LOG_CODE_DEBUG, "Success loading CRL file: %s (%d CRLs loaded)",
                        path, loaded);
        } else {
            char error[256];
            openssl_error(error, sizeof error);
            log_message(HOST_LOG_WARNING, kUpdate, 2643, "Failing loading CRL file: %s (%s)", path, error);
        }
    }
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), tls_verify_callback);
    // The 1.2 list ignores TLS 1.3 names, so each protocol gets its own call.
    if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 || SSL_CTX_set_ciphersuites(ctx, kCipherSuites) != 1) {
        ERR_clear_error();
        // A result other than CURLE_OK makes libcurl give up the connection, so no request goes on
        // with a cipher choice other than these lists.
        return CURLE_SSL_CIPHER;
    }
    return CURLE_OK;
}

// A return of 1 lets verification go on. A revoked certificate arrives with preverify_ok 0 and an
// error outside is_crl_problem, so the 0 is passed back and verification fails.
int tls_verify_callback(int preverify_ok, X509_STORE_CTX *store) {
    if (is_crl_problem(X509_STORE_CTX_get_error(store))) {
        // The stored error is reset as well, because the final verify result is taken from it and
        // would still show a failure.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    return preverify_ok;
}
