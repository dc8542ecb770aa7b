// The checksum file's readers: the body and header callbacks of checksum downloads and the
// parser of the two lines. Kept apart from the transfer so the fuzz target links them alone.
#include <strings.h>

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_strbuf.h"
#include "updates/download_ctx.h"

namespace {

// Takes a null buffer or size 0, so callers without room for a text can pass what they have;
// vsnprintf cuts a long message to size and terminates it.
void put_error(char *error, size_t size, const char *format, ...) VQ_PRINTF(3, 4);
void put_error(char *error, size_t size, const char *format, ...) {
    if (!error || !size) return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Case-insensitive search of a terminated needle in n bytes.
const char *find_nocase(const char *hay, size_t n, const char *needle) {
    size_t m = strlen(needle);
    // Comparing i + m with n, rather than i with n - m, keeps a needle longer than the data from
    // wrapping the unsigned subtraction; the loop then simply doesn't run.
    for (size_t i = 0; i + m <= n; ++i)
        if (strncasecmp(hay + i, needle, m) == 0) return hay + i;
    return nullptr;
}

}  // namespace

// libcurl treats a return other than n as a write error and ends the transfer, so each return of 0
// for a non-empty piece aborts the download.
size_t checksum_body_cb(char *data, size_t size, size_t count, void *user) {
    auto *body = static_cast<vq_strbuilder *>(user);
    size_t n = size * count;
    if (!body || n == 0) return 0;
    // A checksum file is two short lines.
    if (body->len + n > DOWNLOAD_CHECKSUM_LIMIT) return 0;
    if (vq_strbuilder_append(body, data, n) != 0) return 0;
    return n;
}

// Returns n on every path, so a header never stops the transfer. The flag is only ever raised
// here; the caller has to clear it before the request.
size_t content_encoded_header_cb(char *data, size_t size, size_t count, void *user) {
    size_t n = size * count;
    if (!data || !user) return n;
    const char *at = find_nocase(data, n, "X-VQ-Content-Encoded:");
    // The search stops at the end of this header line, as libcurl doesn't terminate it. The name
    // itself holds no '1', so a hit lies in what follows it.
    if (at && memchr(at, '1', n - static_cast<size_t>(at - data))) *static_cast<int32_t *>(user) = 1;
    return n;
}

// Returns 0 with both strings newly allocated for the caller to free, or 1 with both null. The old
// values go first, so a failed parse can't leave an earlier checksum or key in use.
int checksum_text_parse(vq_strbuilder *text, char **expected, char **key_text, char *error, size_t error_size) {
    if (!expected || !key_text) return 1;
    free(*expected);
    *expected = nullptr;
    if (*key_text) OPENSSL_cleanse(*key_text, strlen(*key_text));
    free(*key_text);
    *key_text = nullptr;
    const char *data = text && text->data ? text->data : "";
    size_t len = text && text->data ? text->len : 0;
    // With "\r\n" line ends the first line has to stop before the carriage return, so that is
    // looked for first; the line feed serves files without one.
    const char *end = static_cast<const char *>(memchr(data, '\r', len));
    if (!end) end = static_cast<const char *>(memchr(data, '\n', len));
    if (!end) {
        put_error(error, error_size, "malformed checksum decoded content [%.*s]", static_cast<int>(len < 128 ? len : 128),
                  data);
        return 1;
    }
    // Skips the whole run of line-end characters, so "\r\n" and blank lines before the key make no
    // difference. Without a second line key_length is 0 and the digit check below refuses it.
    const char *key = end;
    const char *stop = data + len;
    while (key < stop && (*key == '\r' || *key == '\n')) ++key;
    const char *key_end = key;
    while (key_end < stop && *key_end != '\r' && *key_end != '\n') ++key_end;
    size_t key_length = static_cast<size_t>(key_end - key);
    bool hex = key_length == DOWNLOAD_KEY_TEXT_DIGITS;
    for (size_t i = 0; hex && i < key_length; ++i) hex = is_hex(key[i]);
    if (!hex) {
        put_error(error, error_size, "invalid checksum file");
        return 1;
    }
    size_t first = static_cast<size_t>(end - data);
    *expected = static_cast<char *>(malloc(first + 1));
    *key_text = static_cast<char *>(malloc(key_length + 1));
    // Either allocation may have failed alone; freeing both and clearing the pointers keeps the
    // all-or-nothing result.
    if (!*expected || !*key_text) {
        put_error(error, error_size, "Failed to allocate %lld bytes of memory for decoded checksum",
                  static_cast<long long>(*expected ? key_length + 1 : first + 1));
        free(*expected);
        free(*key_text);
        *expected = *key_text = nullptr;
        return 1;
    }
    memcpy(*expected, data, first);
    (*expected)[first] = '\0';
    memcpy(*key_text, key, key_length);
    (*key_text)[key_length] = '\0';
    return 0;
}

