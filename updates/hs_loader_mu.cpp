/*
 * Holds two things for the host: the latest rls file, encrypted, with the callback that wants it,
 * and a copy of a source's serials, times and state. A received file is stored under the write
 * lock and delivered under the read lock; a registration takes the same two steps, so whichever
 * comes second triggers the delivery. The information side only copies in and out under its own
 * lock. The entry points go through ready() before taking a lock, because that is where the locks
 * are made.
 */
#include "updates/hs_loader_mu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "config/cfg_pin.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_safestr.h"
#include "include/tarvik.h"
#include "scoring/deploy_keys.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

namespace {

// A value-initialised copy has valid false, which is how "no information" is stored.
struct info_copy {
    bool valid;
    uint32_t major;
    uint32_t minor;
    int64_t last_complete;
    int64_t last_incremental;
    int32_t state;
};

vq_mutex g_info_lock;
info_copy g_info{};

// The file generation held, and the one the current registration was last given; a
// registration sets the latter to 0.
uint64_t g_rls_generation = 0;
// Atomic because deliveries hold the lock only for reading, so two threads can be in deliver at
// once. 0 matches no stored file, as the first one gets generation 1.
std::atomic<uint64_t> g_rls_delivered{0};

vq_once g_once = VQ_ONCE_INIT;

// The record's locks are made with its registry lock (hs_loader_get); this one is ours.
bool make_locks(void *) {
    hs_loader_get();
    vq_mutex_init(&g_info_lock);
    return true;
}

// The once guard lets a host call arrive before the loader's set-up, from any thread.
hs_loader *ready() {
    if (!vq_once_run(&g_once, make_locks, nullptr)) abort();
    return hs_loader_get();
}

// Under the hand-off lock held for reading: calls the callback with the held file unless this
// registration already had it.
void deliver(hs_loader *l) {
    // Checked before the exchange, so a file that has no callback yet is not marked as delivered.
    if (!l->rls_callback || !l->rls_data) return;
    // Setting and testing in one step picks a single winner: with generation 3 held and 2
    // delivered, one of two racing threads gets 2 back and calls, the other gets 3 and returns.
    if (g_rls_delivered.exchange(g_rls_generation) == g_rls_generation) return;
    l->rls_callback(l->rls_user, l->rls_data, l->rls_length);
}

// The caller holds the hand-off lock for writing, so no callback is reading the buffer.
void drop_data(hs_loader *l) {
    free(l->rls_data);
    l->rls_data = nullptr;
    l->rls_length = 0;
}

}  // namespace

void hs_loader_make_locks() {
    ready();
}

// user is the process's one record, which ready() gives.
int hs_loader_rls_receive(void *, const char *, int index, const char *data, size_t length, char *error,
                          size_t error_size) {
    hs_loader *l = ready();
    // Refused before the lock is taken, so the file already held stays.
    if (index == 1) {
        if (error && error_size) vq_strlcpy(error, error_size, "Incremental updates not supported");
        return 1;
    }
    vq_rwmutex_wrlock(&l->rls_lock);
    // The old file goes first, so a failed encryption leaves nothing held. The starting value -4
    // is what a failed allocation reports.
    drop_data(l);
    long long encoded = -4;
    // CBC padding can add up to one 16-byte block: 32 bytes may become 48.
    auto *out = static_cast<char *>(malloc(length + 16));
    if (out) encoded = vq_aes_encrypt(&l->rls_encoder, data, length, out);
    if (encoded < 0) {
        if (error && error_size)
            vq_snprintf(error, error_size, "Could not encode VQAE MU CB Data (error %lld)", encoded);
        free(out);
        vq_rwmutex_unlock(&l->rls_lock);
        return 1;
    }
    l->rls_data = out;
    l->rls_length = static_cast<size_t>(encoded);
    ++g_rls_generation;
    vq_rwmutex_unlock(&l->rls_lock);
    // Another thread may store or deliver between the two locks; the generation test in deliver
    // copes with both. The callback runs inside this read hold, so it must not register again,
    // which needs the lock for writing.
    vq_rwmutex_rdlock(&l->rls_lock);
    deliver(l);
    vq_rwmutex_unlock(&l->rls_lock);
    return 0;
}

int hs_loader_rls_setup(hs_loader *l) {
    ready();
    vq_rwmutex_wrlock(&l->rls_lock);
    drop_data(l);
    uint8_t key[DEPLOY_KEY_SIZE];
    // Remains the result when there is no deployment key; the encoder is then cleared, as after a
    // failed init.
    int rc = -4;
    if (deploy_key_get(DEPLOY_KEY_RLS, key)) rc = vq_aes_init(&l->rls_encoder, VQ_AES_CBC, VQ_AES_ENCRYPT, key, VQ_AES_256, nullptr);
    if (rc != 0) vq_aes_clear(&l->rls_encoder);
    memset(key, 0, sizeof key);
    vq_rwmutex_unlock(&l->rls_lock);
    return rc;
}

void hs_loader_rls_teardown(hs_loader *l) {
    ready();
    // Waits for running callbacks to finish before the data they were given is freed.
    vq_rwmutex_wrlock(&l->rls_lock);
    drop_data(l);
    l->rls_callback = nullptr;
    l->rls_user = 0;
    vq_aes_clear(&l->rls_encoder);
    vq_rwmutex_unlock(&l->rls_lock);
}

void hs_loader_publish_info(const mu_source *s) {
    ready();
    vq_mutex_lock(&g_info_lock);
    g_info = s ? info_copy{true,
                           s->major_serial,
                           s->minor_serial,
                           s->last_complete_download,
                           s->last_incremental_download,
                           s->state}
               : info_copy{};
    vq_mutex_unlock(&g_info_lock);
}

void hs_loader_clear_info() {
    hs_loader_publish_info(nullptr);
}

int VQ_Tarv_RegisterMUCB(const char *source_name, uint64_t name_length, VQ_Tarv_MUCB callback, void *user) {
    // The name comes with its length and need not be terminated; the length is checked before
    // three bytes are compared.
    if (!source_name || name_length != 3 || memcmp(source_name, "rls", 3) != 0) return 1;
    hs_loader *l = ready();
    vq_rwmutex_wrlock(&l->rls_lock);
    l->rls_callback = callback;
    l->rls_user = reinterpret_cast<uintptr_t>(user);
    // Makes a held file count as undelivered, so a new callback gets it even if the previous one
    // already had it. A null callback simply ends deliveries.
    g_rls_delivered.store(0);
    vq_rwmutex_unlock(&l->rls_lock);
    vq_rwmutex_rdlock(&l->rls_lock);
    deliver(l);
    vq_rwmutex_unlock(&l->rls_lock);
    return 0;
}

int VQ_Microupdate_Info(char **signature_type, int *major, int *minor, int64_t *time, int *state) {
    if (!signature_type || !major || !minor || !time || !state) return 1;
    ready();
    vq_mutex_lock(&g_info_lock);
    info_copy info = g_info;
    vq_mutex_unlock(&g_info_lock);
    // Returns success with the outputs untouched, so the caller must set them beforehand to notice
    // this case.
    if (!info.valid) return 0;
    // The pin keeps the configuration's string in place while it is copied. The copy passes to the
    // caller; with no type set or no memory, *signature_type is left alone.
    cfg_pin_enter();
    const cfg_table_t *config = cfg_current();
    if (config && config->mu_signature_type && config->mu_signature_type[0]) {
        char *copy = vq_strdup(config->mu_signature_type);
        if (copy) *signature_type = copy;
    }
    cfg_pin_leave();
    *major = static_cast<int>(info.major);
    *minor = static_cast<int>(info.minor);
    *time = info.last_complete > info.last_incremental ? info.last_complete : info.last_incremental;
    *state = info.state;
    return 0;
}
