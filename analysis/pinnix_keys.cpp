#include "analysis/pinnix_keys.h"

#include <openssl/crypto.h>

#include <cstring>

#include "foundation/vq_mutex.h"

namespace {

vq_srwlock g_lock = VQ_SRWLOCK_INIT;
bool g_installed = false;
pinnix_keys g_keys;

bool get(const uint8_t *key, uint8_t *out) {
    if (!out) return false;
    vq_srwlock_acquire_shared(&g_lock);
    bool ok = g_installed;
    if (ok) memcpy(out, key, PINNIX_KEY_SIZE);
    vq_srwlock_release_shared(&g_lock);
    return ok;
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
