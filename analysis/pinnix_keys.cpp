/*
 * Keeps one process-wide key pair under a reader/writer lock and gives both codecs their shared
 * sealing and unsealing. Either direction fetches its key through init_cipher, which wipes its
 * copy once the cipher context is set up, so the lock is not held while data is encrypted or
 * decrypted. A pair must be installed first, or both fail.
 */
#include "analysis/pinnix_keys.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "foundation/vq_aes.h"
#include "foundation/vq_lenient.h"
#include "foundation/vq_mutex.h"

namespace {

vq_srwlock g_lock = VQ_SRWLOCK_INIT;
bool g_installed = false;
pinnix_keys g_keys;

// key points into g_keys, so its bytes may be read only while the lock is held.
bool get(const uint8_t *key, uint8_t *out) {
    if (!out) return false;
    vq_srwlock_acquire_shared(&g_lock);
    bool ok = g_installed;
    if (ok) memcpy(out, key, PINNIX_KEY_SIZE);
    vq_srwlock_release_shared(&g_lock);
    return ok;
}

constexpr size_t kVersionLen = 4;

bool init_cipher(uint32_t kind, vq_aes *ctx, int direction) {
    uint8_t key[PINNIX_KEY_SIZE];
    bool have = kind == PINNIX_KEY_KV_DATA ? pinnix_keys_get_kv_data(key) : pinnix_keys_get_envelope(key);
    if (!have) return false;
    int rc = vq_aes_init(ctx, VQ_AES_CBC, direction, key, VQ_AES_256, nullptr);
    OPENSSL_cleanse(key, sizeof key);
    return rc == 0;
}

bool known_version(const char *head, const char *versions) {
    // Steps four bytes at a time: "1.0|1.1|" gives two candidates, and a shorter tail or a null
    // pointer matches nothing.
    for (const char *v = versions; v && strlen(v) >= kVersionLen; v += kVersionLen)
        if (memcmp(head, v, kVersionLen) == 0) return true;
    return false;
}

}  // namespace

void pinnix_keys_install(const pinnix_keys *keys) {
    vq_srwlock_acquire_exclusive(&g_lock);
    if (keys) {
        g_keys = *keys;
        g_installed = true;
    } else {
        OPENSSL_cleanse(&g_keys, sizeof g_keys);
        g_installed = false;
    }
    vq_srwlock_release_exclusive(&g_lock);
}

bool pinnix_keys_get_kv_data(uint8_t out[PINNIX_KEY_SIZE]) {
    return get(g_keys.kv_data, out);
}

bool pinnix_keys_get_envelope(uint8_t out[PINNIX_KEY_SIZE]) {
    return get(g_keys.envelope, out);
}

char *pinnix_keys_seal(uint32_t kind, const char *plain, size_t len) {
    if (!plain || len <= kVersionLen || len > SIZE_MAX - 16) return nullptr;
    vq_aes ctx;
    if (!init_cipher(kind, &ctx, VQ_AES_ENCRYPT)) return nullptr;
    char *text = nullptr;
    // Leaves 16 bytes for the ciphertext to grow: 4 + (len - 4) + 16 = len + 16, a sum the bound
    // on len keeps from wrapping.
    char *sealed = static_cast<char *>(malloc(len + 16));
    long long n =
        sealed ? vq_aes_encrypt(&ctx, plain + kVersionLen, len - kVersionLen, sealed + kVersionLen) : -1;
    vq_aes_clear(&ctx);
    if (n > 0) {
        memcpy(sealed, plain, kVersionLen);
        size_t total = kVersionLen + static_cast<size_t>(n);
        size_t size = vq_base64_encoded_size(total);
        text = size ? static_cast<char *>(malloc(size)) : nullptr;
        if (text && !vq_base64_encode_buf(sealed, total, text)) {
            free(text);
            text = nullptr;
        }
    }
    free(sealed);
    return text;
}

int pinnix_keys_unseal(uint32_t kind, const char *text, size_t len, const char *versions, char version[4],
                       char **out, size_t *out_len) {
    if (!text || !version || !out || !out_len || len == 0) return 1;
    if (len == SIZE_MAX) return 3;
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy) return 3;
    memcpy(copy, text, len);
    copy[len] = '\0';
    vq_base64_decode_inplace(copy, &len);
    vq_aes ctx;
    // len is now the decoded size. The cipher comes last, so the earlier refusals leave no context
    // to clear.
    if (len <= kVersionLen || !known_version(copy, versions) || !init_cipher(kind, &ctx, VQ_AES_DECRYPT)) {
        free(copy);
        return 1;
    }
    memcpy(version, copy, kVersionLen);
    char *plain = static_cast<char *>(malloc(len - kVersionLen));
    long long n = plain ? vq_aes_decrypt(&ctx, copy + kVersionLen, len - kVersionLen, plain) : -1;
    vq_aes_clear(&ctx);
    free(copy);
    if (!plain) return 3;
    // An empty plaintext also fails, which keeps *out_len above 0; version is already written by
    // then.
    if (n <= 0) {
        free(plain);
        return 1;
    }
    *out = plain;
    *out_len = static_cast<size_t>(n);
    return 0;
}
