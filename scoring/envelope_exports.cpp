// Envelope and KV-data strings: the host's objects through the adapters, the texts through the
// analysis library's codecs.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_envelope_data.h"
#include "analysis/pinnix_kv_data.h"
#include "foundation/vq_safestr.h"
#include "host/host_adapters.h"
#include "include/tarvik.h"

namespace {

constexpr uint64_t kProtectedWidth = 120;

// A null stays null, so a field the host lacks remains different from an empty one.
char *dup_or_null(const char *text) {
    return text ? vq_strdup(text) : nullptr;
}

// The envelope record of the message; null for an unusable family or no memory.
pinnix_envelope_data *envelope_from_host(void *message) {
    int family = host_env_family(message);
    if (family != HOST_AF_INET && family != HOST_AF_INET6) return nullptr;
    // Zeroed, so a record given up halfway holds null pointers where nothing was allocated yet.
    auto *e = static_cast<pinnix_envelope_data *>(calloc(1, sizeof(pinnix_envelope_data)));
    if (!e) return nullptr;
    e->family = family;
    bool ok = true;
    // The record carries the interface's family numbers, whatever the platform's are, so the
    // text reads back the same on any machine.
    const sockaddr *address = host_env_client_addr(message);
    if (family == HOST_AF_INET) {
        auto *a = static_cast<pinnix_sockaddr_v4 *>(calloc(1, sizeof(pinnix_sockaddr_v4)));
        if (a) {
            a->family = HOST_AF_INET;
            if (address) memcpy(a->address, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, 4);
        }
        e->address = a;
    } else {
        auto *a = static_cast<pinnix_sockaddr_v6 *>(calloc(1, sizeof(pinnix_sockaddr_v6)));
        if (a) {
            a->family = HOST_AF_INET6;
            if (address) memcpy(a->address, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, 16);
        }
        e->address = a;
    }
    // A failure from here on is only noted in ok, so the host's recipient array is still released
    // and the record is freed in one place.
    ok = e->address != nullptr;
    const char *helo = host_env_helo(message), *from = host_env_mail_from(message),
               *host = host_env_client_name(message);
    e->helo = dup_or_null(helo);
    e->mail_from = dup_or_null(from);
    e->host = dup_or_null(host);
    ok = ok && (!helo || e->helo) && (!from || e->mail_from) && (!host || e->host);
    int count = host_env_rcpt_count(message);
    const char **rcpts = host_env_rcpts(message);
    // Never past the array's own end, whatever count the host gives.
    size_t n = 0;
    // With a count of 5 and a null at index 2, n becomes 2.
    if (rcpts && count > 0)
        while (n < static_cast<size_t>(count) && rcpts[n]) ++n;
    // One slot more than needed: calloc leaves it null as the end mark, and with no recipients the
    // request is still not for zero bytes, so null means no memory.
    e->recipients = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    if (e->recipients) {
        for (size_t i = 0; i < n && ok; ++i) {
            e->recipients[i] = vq_strdup(rcpts[i]);
            if (!e->recipients[i]) ok = false;
            e->recipient_count = static_cast<uint32_t>(i + 1);
        }
    } else {
        ok = false;
    }
    if (rcpts) host_env_rcpts_release(rcpts);
    // The pointer goes by address because the return below needs it cleared: the caller must get
    // null, not a freed record.
    if (!ok) pinnix_envelope_data_free(&e);
    return e;
}

}  // namespace

int VQ_Tarv_EnvelopeGetEncodedString40(void *message, char **encoded, int protect) {
    if (!encoded) return 1;
    pinnix_envelope_data *e = envelope_from_host(message);
    if (!e) return 1;
    char *text = nullptr;
    // A nonzero protect passes false and 120, zero passes true and 0. The decoding function
    // derives its flag in the same way, so both sides need the same protect.
    int rc = pinnix_envelope_encode(e, &text, protect == 0, protect ? kProtectedWidth : 0);
    pinnix_envelope_data_free(&e);
    if (rc != PINNIX_ENVELOPE_OK || !text) {
        free(text);
        return 1;
    }
    *encoded = text;
    return 0;
}

int VQ_Tarv_InitEnvelopeFromEncodedString41(void *message, const char *encoded, int protect) {
    if (!encoded || !*encoded) return 1;
    pinnix_envelope_data *e = nullptr;
    if (pinnix_envelope_decode(encoded, &e, protect == 0) != PINNIX_ENVELOPE_OK || !e) return 1;
    // The message is touched only after the text was decoded. The record is freed right after, so
    // the host has to copy what it keeps.
    host_env_set(message, e);
    pinnix_envelope_data_free(&e);
    return 0;
}

int VQ_Tarv_InitKVDataFromEncodedString41(const char *encoded, int protect, void *kv) {
    // Here protect does not choose a form: zero is refused, as in
    // VQ_Tarv_KVDataGetEncodedString41.
    if (!protect || !encoded || !kv) return 1;
    pinnix_kv_data *data = pinnix_kv_data_decode(encoded, strlen(encoded));
    if (!data) return 1;
    for (uint64_t i = 0; i < data->count; ++i) {
        const pinnix_kv_data_item &item = data->items[i];
        host_kv_add(kv, item.name, static_cast<const char *>(item.value), static_cast<uint32_t>(item.length));
    }
    pinnix_kv_data_free(data);
    return 0;
}

int VQ_Tarv_KVDataGetEncodedString41(void *kv, char **encoded, int protect) {
    if (!encoded || !protect) return 1;
    *encoded = nullptr;
    if (!kv) return 1;
    pinnix_kv_data *data = nullptr;
    if (pinnix_kv_data_new(&data) != PINNIX_KV_OK || !data) return 1;
    bool ok = true;
    if (void *it = host_kv_iter_begin(kv)) {
        while (ok && !host_kv_iter_done(it)) {
            const char *key = nullptr, *value = nullptr;
            uint32_t length = 0;
            host_kv_iter_next(it, &key, &value, &length);
            if (!key) continue;
            // The setter is given a signed 32-bit length. Without the cap 3000000000 would arrive
            // as -1294967296; with it the value is cut to 2147483647 bytes.
            if (length > INT32_MAX) length = INT32_MAX;
            // A null value with a length would be read as an integer item: keep it empty.
            ok = pinnix_kv_data_set(data, key, value ? value : "",
                                    value ? static_cast<int32_t>(length) : 0) == PINNIX_KV_OK;
        }
        host_kv_iter_free(it);
    }
    char *text = ok ? pinnix_kv_data_encode(data) : nullptr;
    pinnix_kv_data_free(data);
    if (!text) return 1;
    *encoded = text;
    return 0;
}
