#pragma once
// The HTTP transfer layer over the libcurl easy interface.
// - A transfer owns its handle and the texts libcurl keeps pointers to. Its connection options
//   (proxy and proxy authentication, local interface, user agent, time-outs, redirects) are set
//   once when it is made; every request sets its URL, TLS, body, credentials, address family
//   and headers anew. A transfer belongs to one thread at a time; nothing here locks.
// - Requests return an http_result (net/http_result.h) and, through the optional out-parameter,
//   the response's HTTP code (HTTP_CODE_TIMED_OUT after a time-out). On failure the reason goes
//   into the caller's error text (terminated, cut to its size). Nothing is logged above DEBUG.
// - Redirects: TLS requests follow only https targets, plain ones http and https; a refused
//   redirect is a failure. Credentials go along to redirect targets, which pass the same
//   certificate checks as the first host.
// - The pair's second transfer (update files and serial lists) asks for no content encoding,
//   so a resumed download's range counts the bytes of its partial file.
// - Passwords and proxy credentials appear in no log line or error text.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "net/http_result.h"

enum http_proxy_auth : int32_t {
    HTTP_PROXY_AUTH_NONE = 0,
    HTTP_PROXY_AUTH_BASIC = 1,
    HTTP_PROXY_AUTH_NTLM = 2,
};

struct http_transfer {
    CURL *curl;
    char *interface;
    char *proxy;
    char *proxy_credentials;
    char *credentials;
    char *user_agent;
    char error[CURL_ERROR_SIZE];
};

struct http_transfer_pair {
    http_transfer *first;   // checksum files
    http_transfer *second;  // update files
};

struct http_form_part {
    const char *name;
    const char *contents;  // not copied
    const char *content_type;
    int length;
};

typedef size_t (*http_data_fn)(char *data, size_t size, size_t count, void *user);

// 0 made, 1 failed ("version or customer id not set", or no handle).
int http_transfer_new(http_transfer **out, const char *interface, const char *proxy_host, uint16_t proxy_port,
                      int proxy_auth, const char *proxy_credentials, const char *version, const char *customer_id,
                      uint32_t connect_timeout, uint32_t total_timeout, uint32_t redirect_limit);
// With the settings of the calling thread's pinned configuration; true when made.
bool http_transfer_new_default(http_transfer **out);
void http_transfer_free(http_transfer *transfer);
int http_transfer_pair_new(http_transfer_pair **out, const char *interface, const char *proxy_host,
                           uint16_t proxy_port, int proxy_auth, const char *proxy_credentials, const char *version,
                           const char *customer_id, uint32_t connect_timeout, uint32_t total_timeout,
                           uint32_t redirect_limit);
void http_transfer_pair_free(http_transfer_pair *pair);
// 1 for a null transfer, else 0.
int http_set_timeouts(http_transfer *transfer, uint32_t connect_timeout, uint32_t total_timeout);

int http_request(http_transfer *transfer, const char *host, uint32_t port, const char *path, const char *user,
                 const char *password, const char *post_data, uint32_t post_length, bool escape_post,
                 http_data_fn header_cb, void *header_data, http_data_fn write_cb, void *write_data, char *error,
                 size_t error_size, int *http_code, bool use_tls, bool cache_control, bool force_ipv4);
int http_post_form(http_transfer *transfer, const char *host, uint32_t port, const char *path, const char *user,
                   const char *password, uint32_t part_count, const http_form_part *parts, http_data_fn write_cb,
                   void *write_data, char *error, size_t error_size, int *http_code, bool use_tls);
int http_pair_get_checksum(http_transfer_pair *pair, const char *host, uint32_t port, const char *path,
                           const char *user, const char *password, http_data_fn header_cb, void *header_data,
                           http_data_fn write_cb, void *write_data, char *error, size_t error_size, int *http_code);
int http_pair_get_file(http_transfer_pair *pair, const char *host, uint32_t port, const char *path,
                       http_data_fn header_cb, void *header_data, http_data_fn write_cb, void *write_data,
                       char *error, size_t error_size, int *http_code, bool use_tls, bool cache_control);
// Performs the prepared request and maps its outcome.
int http_perform(http_transfer *transfer, const char *url, const char *request_error, char *error,
                 size_t error_size, int *http_code);
