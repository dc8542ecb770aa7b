#pragma once
// TLS trust: the start-up check of OpenSSL, the local CA file ("vq_cert.pem" in the
// configuration directory) and where its root publishes the revocation list, the refresh of the
// local CRL file (var directory, "vq_crl.pem"), and what every TLS request applies to its
// SSL context.
// - Peers are always verified; CRL problems (missing, expired, badly signed lists) are soft:
//   they never fail a transfer by themselves, a revoked certificate always does.
// - The distribution point is written by the CA check during initialisation and only read
//   afterwards; the verification callback keeps no state. Nothing here locks.
// - Messages go to the log; results are plain ints as listed per call.

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>

// 0 ready, 1 the random generator is not seeded.
int tls_library_init();
// 1 when tls_library_init made nothing, else 0.
int tls_library_cleanup();
// 0 when the CA file holds at least one readable certificate (and nothing else but white space
// after the last one), else 1 with a CRIT line.
int ssl_read_local_cert_file();
// 0 when the certificate's CRL distribution point was stored (host and URL path), -1 otherwise
// (nothing stored).
int crl_dp_parse(X509 *certificate);
// The stored texts, empty until a distribution point was found.
const char *crl_dp_host();
const char *crl_dp_path();
// The CRL file of the pinned configuration (var directory, "vq_crl.pem"), which every TLS
// request loads and crl_refresh replaces; malloc'd, the caller frees; null when out of memory.
char *crl_file_path();
// Downloads the CRL from the distribution point over https and renames it over the CRL file,
// only when "enable ssl" is on; any failure is a warning and keeps the old file.
void crl_refresh();
// 0 when the file holds a readable PEM CRL, else -1.
int crl_temp_check(const char *path);
// libcurl write callback; user is an int* file descriptor. A failed write returns 0.
size_t crl_write_cb(char *data, size_t size, size_t count, void *user);
// libcurl's SSL-context callback (CURLOPT_SSL_CTX_FUNCTION), user data = the CRL file path:
// loads the CRLs, installs tls_verify_callback and restricts the ciphers. CURLE_OK or
// CURLE_SSL_CIPHER.
CURLcode tls_ssl_ctx_setup(CURL *curl, void *ssl_ctx, void *crl_path);
// OpenSSL's verification callback: clears CRL problems, keeps every other verdict.
int tls_verify_callback(int preverify_ok, X509_STORE_CTX *store);
