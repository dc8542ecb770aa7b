/*
 * Identifies data with libmagic through one handle per thread over a shared, reference-counted
 * database. The first acquire inflates the database and publishes a new generation number;
 * identify compares that number with its thread's handle and opens or reopens the handle when they
 * differ. The last release withdraws the number, closes the handles and only then frees the
 * database. Acquire, release and opening a handle are serialised by g_mutex.
 */
#include "analysis/pinnix_filetype.h"

#include <magic.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "flexproc_magic_db.h"
#include "foundation/platform/vq_sys_thread.h"
#include "foundation/vq_mutex.h"

static_assert(FLEXPROC_MAGIC_DB_PACKED_SIZE <= UINT_MAX && FLEXPROC_MAGIC_DB_SIZE <= UINT_MAX,
              "one inflate call takes the whole stream");

namespace {

struct Handle {
    magic_t cookie;
    uint64_t generation;  // of the database the handle loaded
};

thread_local Handle t_handle;

vq_once g_once = VQ_ONCE_INIT;
vq_mutex g_mutex;
// Under g_mutex:
uint64_t g_refs = 0;
void *g_database = nullptr;
uint32_t g_slot = VQ_FLS_OUT_OF_INDEXES;
// Never reset, so a handle left from an earlier database cannot match a later one.
uint64_t g_last_generation = 0;
// The generation of the loaded database, 0 while there is none; read without the lock.
std::atomic<uint64_t> g_generation{0};

bool init_mutex(void *) {
    vq_mutex_init(&g_mutex);
    return true;
}

void lock() {
    // The mutex needs a run-time initialisation, which whichever thread locks first performs
    // exactly once.
    vq_once_run(&g_once, init_mutex, nullptr);
    vq_mutex_lock(&g_mutex);
}

void close_handle(Handle *handle) {
    if (handle->cookie) magic_close(handle->cookie);
    handle->cookie = nullptr;
    handle->generation = 0;
}

// The slot's value is the address of its thread's handle.
void close_slot_handle(void *value) {
    // Takes no lock: flexproc_magic_release frees the slot while it holds g_mutex.
    if (value) close_handle(static_cast<Handle *>(value));
}

bool inflate_database(void *out) {
    z_stream zs{};
    zs.next_in = const_cast<Bytef *>(flexproc_magic_db_packed);
    zs.avail_in = static_cast<uInt>(FLEXPROC_MAGIC_DB_PACKED_SIZE);
    zs.next_out = static_cast<Bytef *>(out);
    zs.avail_out = static_cast<uInt>(FLEXPROC_MAGIC_DB_SIZE);
    if (inflateInit(&zs) != Z_OK) return false;
    int result = inflate(&zs, Z_FINISH);
    // A stream that ends early or yields fewer bytes than expected counts as a failure, so a
    // partial database is never published.
    bool whole = result == Z_STREAM_END && zs.total_out == FLEXPROC_MAGIC_DB_SIZE;
    inflateEnd(&zs);
    return whole;
}

// Holds the mutex throughout, so the database cannot be freed while libmagic loads it.
bool open_handle(Handle *handle) {
    lock();
    bool ok = false;
    if (g_database) {
        magic_t cookie = magic_open(MAGIC_NONE);
        if (cookie) {
            void *buffers[1] = {g_database};
            size_t sizes[1] = {FLEXPROC_MAGIC_DB_SIZE};
            // The handle is kept only if it could also be registered in the slot; otherwise
            // nothing would close it when the thread ends.
            if (magic_load_buffers(cookie, buffers, sizes, 1) == 0 && vq_fls_set(g_slot, handle)) {
                handle->cookie = cookie;
                handle->generation = g_last_generation;
                ok = true;
            } else {
                magic_close(cookie);
            }
        }
    }
    vq_mutex_unlock(&g_mutex);
    return ok;
}

const char *ask(magic_t cookie, int flags, const void *bytes, size_t length) {
    magic_setflags(cookie, flags);
    return magic_buffer(cookie, bytes, length);
}

}  // namespace

int flexproc_magic_acquire() {
    lock();
    if (g_refs) {
        ++g_refs;
        vq_mutex_unlock(&g_mutex);
        return 0;
    }
    uint32_t slot = vq_fls_alloc(close_slot_handle);
    if (slot == VQ_FLS_OUT_OF_INDEXES) {
        vq_mutex_unlock(&g_mutex);
        return 4;
    }
    void *database = malloc(FLEXPROC_MAGIC_DB_SIZE);
    if (!database) {
        vq_fls_free(slot);
        vq_mutex_unlock(&g_mutex);
        return 4;
    }
    if (!inflate_database(database)) {
        free(database);
        vq_fls_free(slot);
        vq_mutex_unlock(&g_mutex);
        return 6;
    }
    // The shared state changes only after every step has succeeded, so a failed acquire leaves no
    // trace and can be repeated.
    g_database = database;
    g_slot = slot;
    g_refs = 1;
    g_generation.store(++g_last_generation, std::memory_order_release);
    vq_mutex_unlock(&g_mutex);
    return 0;
}

void flexproc_magic_release() {
    lock();
    if (t_handle.cookie) {
        close_handle(&t_handle);
        if (g_slot != VQ_FLS_OUT_OF_INDEXES) vq_fls_set(g_slot, nullptr);
    }
    if (g_refs == 0) {
        vq_mutex_unlock(&g_mutex);
        return;
    }
    if (--g_refs == 0) {
        // Withdrawn first, so an identify call that starts from here on answers null.
        g_generation.store(0, std::memory_order_release);
        // Closes the handles other threads still hold, while the database they use is alive.
        vq_fls_free(g_slot);
        g_slot = VQ_FLS_OUT_OF_INDEXES;
        free(g_database);
        g_database = nullptr;
    }
    vq_mutex_unlock(&g_mutex);
}

// The caller must hold a reference for the whole call, since the last release closes the handles
// of other threads too.
const char *flexproc_magic_identify(const void *bytes, size_t length) {
    if (!bytes && length) return nullptr;
    if (!bytes) bytes = "";
    uint64_t generation = g_generation.load(std::memory_order_acquire);
    Handle *handle = &t_handle;
    if (handle->cookie && handle->generation != generation) close_handle(handle);
    if (generation == 0) return nullptr;
    if (!handle->cookie && !open_handle(handle)) return nullptr;
    const char *answer = ask(handle->cookie, MAGIC_MIME_TYPE, bytes, length);
    // A null answer is retried with the other kinds of output, so the text may be a MIME type, an
    // extension list or an Apple type.
    if (!answer) answer = ask(handle->cookie, MAGIC_EXTENSION, bytes, length);
    if (!answer) answer = ask(handle->cookie, MAGIC_APPLE, bytes, length);
    return answer;
}
