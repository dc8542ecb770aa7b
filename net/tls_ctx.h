#pragma once
// The SSL-context callback of TLS requests (CURLOPT_SSL_CTX_FUNCTION): user data is the CRL
// file path. The CA file and verification flags are set on the request itself; the CRL and
// cipher checks on the context belong here and come with the TLS module. Until then it
// accepts the context unchanged.

#include <curl/curl.h>

CURLcode tls_ssl_ctx_setup(CURL *curl, void *ssl_ctx, void *crl_path);
