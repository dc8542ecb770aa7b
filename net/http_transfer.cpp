/*
 * Runs blocking HTTP requests over reusable libcurl handles. make_transfer sets what lasts for a
 * handle's life, such as proxy, user agent, timeouts and redirect policy. http_request and
 * http_post_form add the settings of one request through prepare, call http_perform, and then
 * clear the options that point at memory they are about to free. http_perform turns libcurl's
 * result and the HTTP code into an http_result and an error text. Options persist in a handle, so
 * what depends on the request has to be written again or reset for the next one, and a transfer
 * must not be used by two threads at once.
 */
#include "net/http_transfer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_safestr.h"
#include "host/host_boot.h"
#include "host/host_log.h"
#include "net/tls_ctx.h"

namespace {

constexpr const char *kFacility = "MICROUPDATE";
constexpr int kCodeNoIdentity = 2255;
constexpr int kCodeNoCurl = 2256;
// The receive buffer size asked of libcurl, in bytes; a small one means more and smaller calls of
// the write callback.
constexpr long kBufferSize = 2048;

// The caller frees the returned text; null means the allocation failed.
char *format_text(const char *format, ...) VQ_PRINTF(1, 2);
char *format_text(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *out = nullptr;
    // After a failure the contents of out are undefined, so it is set to null for the callers to
    // test.
    if (vasprintf(&out, format, args) < 0) out = nullptr;
    va_end(args);
    return out;
}

// Wipes and frees a text that may hold a password.
void free_secret(char *text) {
    if (text) memset(text, 0, strlen(text));
    free(text);
}

char separator(const cfg_table_t *config) {
    // A zero separator counts as unset.
    return config && config->separator ? config->separator : '/';
}

long ip_resolve(const cfg_table_t *config, bool force_ipv4) {
    // The caller's wish comes before the configuration, where 1 stands for IPv4 and 2 for IPv6;
    // other values leave the choice to libcurl.
    if (force_ipv4) return CURL_IPRESOLVE_V4;
    if (!config) return CURL_IPRESOLVE_WHATEVER;
    if (config->ip_resolve == 1) return CURL_IPRESOLVE_V4;
    if (config->ip_resolve == 2) return CURL_IPRESOLVE_V6;
    return CURL_IPRESOLVE_WHATEVER;
}

// The settings of one request common to GETs, POSTs and forms; the URL, or null.
char *prepare(http_transfer *t, const char *host, uint32_t port, const char *path, const char *user,
              const char *password, bool use_tls, char **crl_path) {
    CURL *c = t->curl;
    // libcurl may fail without writing a message, and http_perform prefers any text it finds here,
    // so one from an earlier request must not remain.
    t->error[0] = '\0';
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error);
    char *url = format_text("%s://%s:%u/%s", use_tls ? "https" : "http", host ? host : "", port, path ? path : "");
    if (!url) return nullptr;
    const cfg_table_t *config = cfg_current();
    *crl_path = nullptr;
    if (use_tls) {
        char sep = separator(config);
        char *ca = format_text("%s%cvq_cert.pem", config && config->config_dir ? config->config_dir : "", sep);
        *crl_path = crl_file_path();
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 makes libcurl check that the certificate was issued for the host in the URL.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_CAINFO, ca);  // libcurl copies option strings
        // Clears libcurl's default certificate directory, leaving vq_cert.pem as the CA source set
        // here.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, tls_ssl_ctx_setup);
        // Unlike the string options this one is kept as a bare pointer, which libcurl passes to
        // the setup function. The caller therefore frees the path only after the transfer, and
        // clears the option.
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, *crl_path);
        free(ca);
        // A redirect may not leave TLS.
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        // The handle may have served a TLS request before, and its hook and data would otherwise
        // stay set.
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, nullptr);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    curl_easy_setopt(c, CURLOPT_URL, url);
    curl_easy_setopt(c, CURLOPT_PORT, static_cast<long>(port));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
    // Both parts are needed; with only one of them the request goes out without credentials.
    if (user && password) {
        free_secret(t->credentials);
        t->credentials = format_text("%s:%s", user, password);
        // Digest is the only scheme offered, so a server that asks for Basic is not sent the
        // password.
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_DIGEST));
        curl_easy_setopt(c, CURLOPT_USERPWD, t->credentials);
    } else {
        // Without this reset a reused handle would go on presenting the user of an earlier
        // request.
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, 0L);
        curl_easy_setopt(c, CURLOPT_USERPWD, nullptr);
    }
    return url;
}

// Returns 0 with the new transfer in *out, or 1 with *out null and everything allocated so far
// released. The texts are copied or formatted into the transfer, so the caller's may go away
// afterwards.
int make_transfer(http_transfer **out, const char *interface, const char *proxy_host, uint16_t proxy_port,
                  int proxy_auth, const char *proxy_credentials, const char *version, const char *customer_id,
                  uint32_t connect_timeout, uint32_t total_timeout, uint32_t redirect_limit) {
    if (!out) return 1;
    *out = nullptr;
    if (!version || !customer_id) {
        log_message(HOST_LOG_ERR, kFacility, kCodeNoIdentity, "version or customer id not set");
        return 1;
    }
    // Zeroed memory lets http_transfer_free run on a half-built transfer: members not yet set are
    // null and are skipped or freed harmlessly.
    auto *t = static_cast<http_transfer *>(calloc(1, sizeof(http_transfer)));
    if (!t) return 1;
    t->user_agent = format_text("%s-%s", version, customer_id);
    if (interface) t->interface = vq_strdup(interface);
    if (proxy_host) t->proxy = format_text("%s:%u", proxy_host, static_cast<unsigned>(proxy_port));
    // Credentials count only together with a proxy host and a scheme; otherwise they are ignored.
    if (proxy_host && proxy_auth != HTTP_PROXY_AUTH_NONE && proxy_credentials)
        t->proxy_credentials = vq_strdup(proxy_credentials);
    t->curl = curl_easy_init();
    if (!t->curl) {
        log_message(HOST_LOG_ERR, kFacility, kCodeNoCurl, "Could not initialize curl for transfer");
        http_transfer_free(t);
        return 1;
    }
    // A null interface or proxy is a failure only when the caller gave one.
    if (!t->user_agent || (interface && !t->interface) || (proxy_host && !t->proxy)) {
        http_transfer_free(t);
        return 1;
    }
    CURL *c = t->curl;
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (t->interface) curl_easy_setopt(c, CURLOPT_INTERFACE, t->interface);
    // No proxy at all, whatever the environment says, unless one is configured.
    curl_easy_setopt(c, CURLOPT_PROXY, t->proxy ? t->proxy : "");
    if (t->proxy_credentials) curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, t->proxy_credentials);
    curl_easy_setopt(c, CURLOPT_USERAGENT, t->user_agent);
    // HTTP_PROXY_AUTH_NONE matches neither branch and leaves libcurl's default, which does not
    // matter because no proxy credentials are stored in that case.
    if (proxy_auth == HTTP_PROXY_AUTH_BASIC)
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    else if (proxy_auth == HTTP_PROXY_AUTH_NTLM)
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NTLM | CURLAUTH_ONLY));
    // Both limits are in seconds. To libcurl, 0 means its own default for connecting and no limit
    // for the whole transfer.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(total_timeout));
    // Keeps libcurl from using signals for its timeouts, which a process with several threads
    // needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A limit of 0 turns following off, so a 3xx answer becomes the final response and ends in
    // http_perform's default case.
    if (redirect_limit) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(redirect_limit));
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    *out = t;
    return 0;
}

}  // namespace

int http_transfer_new(http_transfer **out, const char *interface, const char *proxy_host, uint16_t proxy_port,
                      int proxy_auth, const char *proxy_credentials, const char *version, const char *customer_id,
                      uint32_t connect_timeout, uint32_t total_timeout, uint32_t redirect_limit) {
    return make_transfer(out, interface, proxy_host, proxy_port, proxy_auth, proxy_credentials, version,
                         customer_id, connect_timeout, total_timeout, redirect_limit);
}

// Builds a transfer from the current configuration; without one it returns false and sets *out to
// null.
bool http_transfer_new_default(http_transfer **out) {
    const cfg_table_t *c = cfg_current();
    if (!c) {
        if (out) *out = nullptr;
        return false;
    }
    // NTLM credentials win when both kinds are configured.
    int auth = c->proxy_ntlm_credentials ? HTTP_PROXY_AUTH_NTLM
                                         : (c->proxy_basic_credentials ? HTTP_PROXY_AUTH_BASIC : HTTP_PROXY_AUTH_NONE);
    // With neither kind configured this picks the basic field, which is null then.
    const char *credentials = auth == HTTP_PROXY_AUTH_NTLM ? c->proxy_ntlm_credentials : c->proxy_basic_credentials;
    // The sense of the result flips here: 0 from http_transfer_new becomes true.
    return http_transfer_new(out, c->local_address_text, c->http_proxy_host, c->http_proxy_port, auth, credentials,
                             version_manifest(), c->customer_id, c->mu_timeout, c->mu_end_to_end_timeout,
                             c->follow_http_redirections) == 0;
}

void http_transfer_free(http_transfer *t) {
    if (!t) return;
    // The handle goes first, because it still holds a pointer to t->error, which must stay valid
    // until the cleanup.
    if (t->curl) curl_easy_cleanup(t->curl);
    free(t->interface);
    free(t->proxy);
    free_secret(t->proxy_credentials);
    free_secret(t->credentials);
    free(t->user_agent);
    free(t);
}

int http_transfer_pair_new(http_transfer_pair **out, const char *interface, const char *proxy_host,
                           uint16_t proxy_port, int proxy_auth, const char *proxy_credentials, const char *version,
                           const char *customer_id, uint32_t connect_timeout, uint32_t total_timeout,
                           uint32_t redirect_limit) {
    if (!out) return 1;
    *out = nullptr;
    auto *pair = static_cast<http_transfer_pair *>(calloc(1, sizeof(http_transfer_pair)));
    if (!pair) return 1;
    // The members start as null, so when the second transfer fails, http_transfer_pair_free
    // releases the first and passes over the other.
    if (make_transfer(&pair->first, interface, proxy_host, proxy_port, proxy_auth, proxy_credentials, version,
                      customer_id, connect_timeout, total_timeout, redirect_limit) != 0 ||
        make_transfer(&pair->second, interface, proxy_host, proxy_port, proxy_auth, proxy_credentials, version,
                      customer_id, connect_timeout, total_timeout, redirect_limit) != 0) {
        http_transfer_pair_free(pair);
        return 1;
    }
    // Raw bytes only: a resumed download's range counts the bytes of its partial file.
    curl_easy_setopt(pair->second->curl, CURLOPT_ACCEPT_ENCODING, nullptr);
    *out = pair;
    return 0;
}

void http_transfer_pair_free(http_transfer_pair *pair) {
    if (!pair) return;
    http_transfer_free(pair->first);
    http_transfer_free(pair->second);
    free(pair);
}

// The new limits hold for all later requests on this transfer until they are set again.
int http_set_timeouts(http_transfer *t, uint32_t connect_timeout, uint32_t total_timeout) {
    if (!t) return 1;
    curl_easy_setopt(t->curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout));
    curl_easy_setopt(t->curl, CURLOPT_TIMEOUT, static_cast<long>(total_timeout));
    return 0;
}

// Sends a GET, or a POST when post_data is given, and returns an http_result once the transfer has
// ended. error receives a text on failure and is not written on success.
int http_request(http_transfer *t, const char *host, uint32_t port, const char *path, const char *user,
                 const char *password, const char *post_data, uint32_t post_length, bool escape_post,
                 http_data_fn header_cb, void *header_data, http_data_fn write_cb, void *write_data, char *error,
                 size_t error_size, int *http_code, bool use_tls, bool cache_control, bool force_ipv4) {
    // Set before anything can fail, so the early returns report 0, no response.
    if (http_code) *http_code = 0;
    if (!t || !t->curl) {
        vq_snprintf(error, error_size, "no transfer");
        return HTTP_FAILED;
    }
    CURL *c = t->curl;
    char *crl_path = nullptr;
    char *url = prepare(t, host, port, path, user, password, use_tls, &crl_path);
    if (!url) {
        vq_snprintf(error, error_size, "out of memory");
        return HTTP_FAILED;
    }
    // write_cb must not be null: libcurl would fall back to its own writer, which takes write_data
    // for a FILE pointer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, write_data);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
    // With data set but no header callback, libcurl would pass the header lines to the body's
    // write callback, so the data is dropped as well.
    curl_easy_setopt(c, CURLOPT_HEADERDATA, header_cb ? header_data : nullptr);
    char *escaped = nullptr;
    if (post_data) {
        const char *body = post_data;
        long length = post_length;
        if (escape_post) {
            escaped = curl_easy_escape(c, post_data, static_cast<int>(post_length));
            body = escaped ? escaped : "";
            // Percent-encoding lengthens the text, so it is measured again: "a=b" becomes "a%3Db",
            // 5 bytes instead of 3.
            length = static_cast<long>(strlen(body));
        }
        // libcurl does not copy the body, so post_data or escaped must stay in place until
        // http_perform returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        if (length > 0) curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, length);
    } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
        // Comes after POSTFIELDS, because setting that option implies a POST; this line turns the
        // handle back to GET.
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    const cfg_table_t *config = cfg_current();
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, ip_resolve(config, force_ipv4));
    curl_slist *headers = nullptr;
    int32_t max_age = config ? config->cache_control_max_age : -1;
    char line[64];
    if (max_age >= 0 && cache_control) {
        vq_snprintf(line, sizeof line, "Cache-Control: max-age=%d", max_age);
        // The list copies the text, so the local buffer need not outlive this step.
        headers = curl_slist_append(headers, line);
    } else if (max_age == -1 && config && config->pragma_no_cache) {
        headers = curl_slist_append(headers, "Pragma: no-cache");
    }
    // A null list also removes any headers left from before.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    int rc = http_perform(t, url, t->error, error, error_size, http_code);
    // The handle outlives this call and keeps these pointers, so they are cleared before the
    // memory behind them is freed.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, nullptr);
    curl_slist_free_all(headers);
    // Memory from curl_easy_escape has to go back through curl_free; null is accepted when nothing
    // was escaped.
    curl_free(escaped);
    free(crl_path);
    free(url);
    return rc;
}

// Sends the parts as a multipart form and otherwise follows the course of http_request, but takes
// no header callback and never sends a max-age.
int http_post_form(http_transfer *t, const char *host, uint32_t port, const char *path, const char *user,
                   const char *password, uint32_t part_count, const http_form_part *parts, http_data_fn write_cb,
                   void *write_data, char *error, size_t error_size, int *http_code, bool use_tls) {
    if (http_code) *http_code = 0;
    if (!t || !t->curl) {
        vq_snprintf(error, error_size, "no transfer");
        return HTTP_FAILED;
    }
    CURL *c = t->curl;
    char *crl_path = nullptr;
    char *url = prepare(t, host, port, path, user, password, use_tls, &crl_path);
    if (!url) {
        vq_snprintf(error, error_size, "out of memory");
        return HTTP_FAILED;
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, write_data);
    // An http_request on the same handle may have left its callback here, with data that no longer
    // exists.
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
    curl_mime *mime = nullptr;
    if (part_count && parts) {
        mime = curl_mime_init(c);
        for (uint32_t i = 0; mime && i < part_count; ++i) {
            curl_mimepart *part = curl_mime_addpart(mime);
            if (!part) break;
            curl_mime_name(part, parts[i].name);
            // The bytes are copied. A negative length becomes 0 first, because cast to size_t a -1
            // would equal CURL_ZERO_TERMINATED and make libcurl measure the contents itself.
            curl_mime_data(part, parts[i].contents, parts[i].length >= 0 ? static_cast<size_t>(parts[i].length) : 0);
            curl_mime_type(part, parts[i].content_type);
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    }
    const cfg_table_t *config = cfg_current();
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, ip_resolve(config, false));
    // A header name with nothing after the colon removes the one libcurl would add by itself, so a
    // larger form is not held back to wait for a 100 Continue answer.
    curl_slist *headers = curl_slist_append(nullptr, "Expect:");
    if (config && config->pragma_no_cache) headers = curl_slist_append(headers, "Pragma: no-cache");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    int rc = http_perform(t, url, t->error, error, error_size, http_code);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    // The handle refers to mime until this reset, so it has to come before curl_mime_free.
    curl_easy_setopt(c, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, nullptr);
    curl_slist_free_all(headers);
    curl_mime_free(mime);
    free(crl_path);
    free(url);
    return rc;
}

int http_pair_get_checksum(http_transfer_pair *pair, const char *host, uint32_t port, const char *path,
                           const char *user, const char *password, http_data_fn header_cb, void *header_data,
                           http_data_fn write_cb, void *write_data, char *error, size_t error_size, int *http_code) {
    const cfg_table_t *config = cfg_current();
    // Uses the first transfer, which accepts compressed answers. TLS follows the configuration,
    // and without one the request is plain HTTP. A null pair is passed on as a null transfer,
    // which http_request answers with "no transfer".
    return http_request(pair ? pair->first : nullptr, host, port, path, user, password, nullptr, 0, false, header_cb,
                        header_data, write_cb, write_data, error, error_size, http_code,
                        config && config->enable_ssl, false, false);
}

int http_pair_get_file(http_transfer_pair *pair, const char *host, uint32_t port, const char *path,
                       http_data_fn header_cb, void *header_data, http_data_fn write_cb, void *write_data,
                       char *error, size_t error_size, int *http_code, bool use_tls, bool cache_control) {
    // Uses the second transfer, whose bytes arrive as the server stores them, and sends no user or
    // password; here the caller decides about TLS.
    return http_request(pair ? pair->second : nullptr, host, port, path, nullptr, nullptr, nullptr, 0, false,
                        header_cb, header_data, write_cb, write_data, error, error_size, http_code, use_tls,
                        cache_control, false);
}

// Runs the prepared handle and sorts the outcome into an http_result. url serves only the log and
// the error texts; the handle already has its own copy.
int http_perform(http_transfer *t, const char *url, const char *request_error, char *error, size_t error_size,
                 int *http_code) {
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "URL %s", url);
    CURLcode rc = curl_easy_perform(t->curl);
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "curl_easy_perform returned %u (http:%ld)",
                static_cast<unsigned>(rc), code);
    if (rc != CURLE_OK && code == 0) {
        // Through a proxy a refused CONNECT leaves no response of its own.
        long connect = 0;
        curl_easy_getinfo(t->curl, CURLINFO_HTTP_CONNECTCODE, &connect);
        // Only refusals are taken over; another CONNECT code leaves 0, which counts as a failed
        // connection below.
        if (connect == 401 || connect == 403 || connect == 407) code = connect;
    }
    int result = HTTP_FAILED;
    // Transport failures: no response came, or a good one broke off, such as a 200 whose body was
    // cut short. When libcurl fails but the code is, say, 404, the switch below reports the
    // server's answer instead, as it says more.
    if (rc != CURLE_OK && (code == 0 || code == 200 || code == 206)) {
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            // Replaces even a 200 or 206 received before the time ran out, so the caller does not
            // mistake the code for success.
            code = HTTP_CODE_TIMED_OUT;
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "Curl timedout, setting fake http code for this.");
        }
        // The address belongs to the handle and must not be freed; it is empty when no connection
        // was made.
        const char *peer = nullptr;
        curl_easy_getinfo(t->curl, CURLINFO_PRIMARY_IP, &peer);
        // The message for this request is more specific than the fixed text for the result code,
        // which serves when libcurl left none.
        const char *text = request_error && *request_error ? request_error : curl_easy_strerror(rc);
        if (peer && *peer)
            vq_snprintf(error, error_size, "download failure for [%s - %s]--(%s)", url, peer, text);
        else
            vq_snprintf(error, error_size, "download failure for [%s]--(%s)", url, text);
        log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "%s", error ? error : "");
        result = rc == CURLE_OPERATION_TIMEDOUT ? HTTP_TIMED_OUT : HTTP_FAILED;
    } else {
        // Only 200 and 206, the answer to a range request, count as sent. Other codes, including
        // the rest of the 2xx and redirects not followed, end in the default case.
        switch (code) {
            case 200:
            case 206:
                result = HTTP_SENT;
                break;
            case 401:
                vq_snprintf(error, error_size, "authentication failed");
                result = HTTP_REFUSED;
                break;
            case 403:
                vq_snprintf(error, error_size, "authorization denied");
                result = HTTP_REFUSED;
                break;
            // Here, as for 503 and the default, result keeps the HTTP_FAILED it started with.
            case 404:
                vq_snprintf(error, error_size, "file not found: %s", url);
                break;
            case 407:
                vq_snprintf(error, error_size, "proxy authentication failed");
                result = HTTP_REFUSED;
                break;
            case 503:
                vq_snprintf(error, error_size, "service unavailable");
                break;
            default:
                vq_snprintf(error, error_size, "unexpected download failure - http code:%lu", static_cast<unsigned long>(code));
                break;
        }
    }
    // Written last, so the caller sees the code after any change above: a refused CONNECT's or
    // HTTP_CODE_TIMED_OUT.
    if (http_code) *http_code = static_cast<int>(code);
    return result;
}
