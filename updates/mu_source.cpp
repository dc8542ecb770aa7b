// Update sources, listeners, the registry and the call order of one file.
#include "updates/mu_source.h"

#include <cstdlib>
#include <cstring>

#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"
#include "host/host_log.h"
#include "updates/hs_loader.h"

namespace {

constexpr int kCodeListenersLeft = 2161;
constexpr size_t kBuilderRoom = 131072;

// The one loader record of the process. It is static, so its address and the locks in it stay
// valid across teardowns and new starts.
hs_loader g_loader;
hs_loader_flags g_flags;

// The registry, in definition order.
mu_source **g_sources = nullptr;
// The array, this count and the capacity change only while the registry lock is held for writing.
uint32_t g_count = 0;
uint32_t g_capacity = 0;

// Handles: slot i + 1 holds a listener and the generation its handle carries.
struct handle_slot {
    mu_listener *listener;
    // Raised each time the slot is taken, so a handle from an earlier use stops matching. 0 means
    // the slot was never used.
    uint32_t generation;
};
// Guards the slot array and its count. It is the innermost lock: the registry lock comes first,
// then a source's lock, then this one.
vq_mutex g_table_lock;
handle_slot *g_slots = nullptr;
uint32_t g_slot_count = 0;

vq_once g_once = VQ_ONCE_INIT;

bool make_locks(void *) {
    if (!vq_rwmutex_init(&g_loader.registry_lock)) return false;
    vq_mutex_init(&g_table_lock);
    // The record's other locks that outlive every teardown: any thread may meet them.
    vq_mutex_init(&g_loader.stop_lock);
    return vq_rwmutex_init(&g_loader.rls_lock) && vq_rwmutex_init(&g_loader.stats_stopped_lock);
}

// Returns the lock without taking it. The first call also makes the other locks of make_locks,
// which is why some callers ignore the result.
vq_rwmutex *registry_lock() {
    // The locks are made once and live as long as the process.
    if (!vq_once_run(&g_once, make_locks, nullptr)) abort();
    return &g_loader.registry_lock;
}

// Null becomes an empty text, so a null result means only that memory ran out, and stored names
// can go to strcmp unchecked.
char *copy_text(const char *s) {
    return vq_strdup(s ? s : "");
}

// Registers the listener in the handle table; false when memory runs out.
bool handle_open(mu_listener *listener) {
    vq_mutex_lock(&g_table_lock);
    // The lowest free slot is reused before the table grows; the caller already holds the source's
    // lock.
    uint32_t slot = 0;
    while (slot < g_slot_count && g_slots[slot].listener) ++slot;
    bool ok = true;
    if (slot == g_slot_count) {
        uint32_t count = g_slot_count ? g_slot_count * 2 : 32;
        auto *slots = static_cast<handle_slot *>(realloc(g_slots, count * sizeof(handle_slot)));
        if (!slots) {
            ok = false;
        } else {
            // realloc leaves the added part undefined. Zeroing it marks the new slots free and
            // starts their generation at 0.
            memset(slots + g_slot_count, 0, (count - g_slot_count) * sizeof(handle_slot));
            g_slots = slots;
            g_slot_count = count;
        }
    }
    if (ok) {
        handle_slot &s = g_slots[slot];
        s.listener = listener;
        // Raised before use, so the first handle of a slot carries 1. On wrap-around 0 is skipped,
        // because handle_resolve refuses generation 0.
        if (++s.generation == 0) s.generation = 1;
        listener->handle = mu_listener_handle{slot + 1, s.generation};
    }
    vq_mutex_unlock(&g_table_lock);
    return ok;
}

// The listener the handle names, null when it is gone.
mu_listener *handle_resolve(mu_listener_handle h) {
    vq_mutex_lock(&g_table_lock);
    mu_listener *listener = nullptr;
    // If slot 5 was given out with generation 1, closed and taken again, it now holds 2, and the
    // old handle {5, 1} resolves to null. An all-zero handle fails at the slot test.
    if (h.slot >= 1 && h.slot <= g_slot_count && h.generation != 0 && g_slots[h.slot - 1].generation == h.generation)
        listener = g_slots[h.slot - 1].listener;
    vq_mutex_unlock(&g_table_lock);
    return listener;
}

// Only the listener pointer is cleared. The generation stays, so that the next handle_open raises
// it and old handles remain dead.
void handle_close(mu_listener *listener) {
    vq_mutex_lock(&g_table_lock);
    uint32_t slot = listener->handle.slot;
    if (slot >= 1 && slot <= g_slot_count && g_slots[slot - 1].listener == listener) g_slots[slot - 1].listener = nullptr;
    vq_mutex_unlock(&g_table_lock);
}

void listener_free(mu_listener *listener) {
    free(listener->source_name);
    free(listener);
}

// Takes the listener out of its source's array: the last one moves into its place.
void detach(mu_source *source, mu_listener *listener) {
    // The order of listeners is not kept: removing A from A, B, C leaves C, B. The caller holds
    // the source's lock, and the listener itself is not freed here.
    for (uint32_t i = 0; i < source->listener_count; ++i) {
        if (source->listeners[i] != listener) continue;
        source->listeners[i] = source->listeners[source->listener_count - 1];
        if (--source->listener_count == 0) {
            free(source->listeners);
            source->listeners = nullptr;
        }
        return;
    }
}

// All or nothing: the copies are made before the old values are freed, so a failure leaves the
// source as it was, and the arguments may even point into the old texts. It also serves a new
// zeroed source, where the old values are null.
bool set_texts(mu_source *source, const char *name, const char *server_directory, const char *extension,
               const mu_source_ops *ops) {
    char *n = copy_text(name);
    char *d = copy_text(server_directory);
    char *e = copy_text(extension);
    mu_source_ops *o = nullptr;
    if (ops) {
        o = static_cast<mu_source_ops *>(malloc(sizeof *o));
        if (o) *o = *ops;
    }
    if (!n || !d || !e || (ops && !o)) {
        free(n);
        free(d);
        free(e);
        free(o);
        return false;
    }
    free(source->name);
    free(source->server_directory);
    free(source->extension);
    free(source->ops);
    source->name = n;
    source->server_directory = d;
    source->extension = e;
    source->ops = o;
    return true;
}

// Everything a source owns but its lock and listeners.
void free_source(mu_source *source) {
    // Frees just the array; the listeners in it must already be freed or handed off.
    free(source->listeners);
    free(source->ops);
    vq_strbuilder_free(source->raw);
    vq_strbuilder_free(source->decoded);
    free(source->name);
    free(source->server_directory);
    free(source->extension);
    free(source);
}

// The caller holds the registry lock. The comparison is exact, including case.
mu_source *find_locked(const char *name) {
    for (uint32_t i = 0; i < g_count; ++i)
        if (strcmp(g_sources[i]->name, name) == 0) return g_sources[i];
    return nullptr;
}

void error_text(char *error, size_t size, const char *text) {
    if (error && size) vq_strlcpy(error, size, text);
}

}  // namespace

hs_loader *hs_loader_get() {
    registry_lock();
    return &g_loader;
}

hs_loader_flags *hs_loader_state() {
    return &g_flags;
}

bool hs_loader_init_finished() {
    // init_finished is a plain bool in the record, so it is read through an atomic reference;
    // acquire order lets a reader that sees true also see what was written before a release store
    // of it.
    return std::atomic_ref<bool>(g_loader.init_finished).load(std::memory_order_acquire);
}

void hs_loader_stop_counting() {
    // Before the first snapshot the locks may not exist yet. The flag is set only after
    // registry_lock has run, so passing this test also means stats_stopped_lock is ready.
    if (!g_flags.loader_initialised.load(std::memory_order_acquire)) return;
    vq_rwmutex_wrlock(&g_loader.stats_stopped_lock);
    g_loader.stats_stopped = 1;
    vq_rwmutex_unlock(&g_loader.stats_stopped_lock);
}

// Nothing is returned: when memory runs out the source is simply not registered, and a later
// mu_add_listener for that name returns 1.
void mu_add_source(const char *name, const char *server_directory, const char *extension, uint32_t kind,
                   const mu_source_ops *ops, download_machine_fn machine, void *user) {
    if (!name) return;
    vq_rwmutex *lock = registry_lock();
    vq_rwmutex_wrlock(lock);
    mu_source *source = find_locked(name);
    if (source) {
        // A second start without the loader's teardown: the one source of that name takes the
        // new definition, so the listeners added next reach the source the loader updates.
        vq_mutex_lock(&source->lock);
        // Listeners, serials and builders stay as they are. If the copies fail, the old definition
        // stays whole, since kind, machine and user change only on success.
        if (set_texts(source, name, server_directory, extension, ops)) {
            source->kind = kind;
            source->download_machine = machine;
            source->user = user;
        }
        vq_mutex_unlock(&source->lock);
        vq_rwmutex_unlock(lock);
        return;
    }
    source = static_cast<mu_source *>(calloc(1, sizeof(mu_source)));
    bool ok = source && set_texts(source, name, server_directory, extension, ops);
    if (ok) {
        source->raw = vq_strbuilder_new(nullptr, kBuilderRoom);
        source->decoded = vq_strbuilder_new(nullptr, kBuilderRoom);
        ok = source->raw && source->decoded;
    }
    if (ok && g_count == g_capacity) {
        // The room goes 16, 32, 64 and so on. A failed realloc leaves the old array in place, so
        // the sources registered so far are untouched.
        uint32_t capacity = g_capacity ? g_capacity * 2 : 16;
        auto *grown = static_cast<mu_source **>(realloc(g_sources, capacity * sizeof(mu_source *)));
        ok = grown != nullptr;
        if (ok) {
            g_sources = grown;
            g_capacity = capacity;
        }
    }
    if (!ok) {
        // The source's lock has not been made yet, so this must be free_source and not
        // mu_source_destroy, which would destroy it.
        if (source) free_source(source);
        vq_rwmutex_unlock(lock);
        return;
    }
    source->kind = kind;
    source->download_machine = machine;
    source->user = user;
    source->complete_interval = -1;
    source->state = 1;
    // The lock is made before the source enters the array, where other threads can find it.
    vq_mutex_init(&source->lock);
    g_sources[g_count++] = source;
    vq_rwmutex_unlock(lock);
}

// The new listener takes part from the next mu_file_begin on; a file already in progress works
// with the list it copied at its start. out is written only on success.
int mu_add_listener(const char *source_name, const mu_listener_ops *ops, void *user, mu_listener_handle *out) {
    if (!ops || !source_name) return 1;
    vq_rwmutex *lock = registry_lock();
    vq_rwmutex_rdlock(lock);
    mu_source *source = find_locked(source_name);
    // With ops set, receive must be given exactly when the source has decode. Receive without
    // decode compares true with true and is refused; decode without receive compares false with
    // false and is refused too. A source without ops takes either kind.
    if (!source || (source->ops && (ops->receive != nullptr) == (source->ops->decode == nullptr))) {
        vq_rwmutex_unlock(lock);
        return 1;
    }
    auto *listener = static_cast<mu_listener *>(calloc(1, sizeof(mu_listener)));
    if (listener) listener->source_name = copy_text(source_name);
    int rc = 1;
    // The registry lock is held only for reading, so several threads may add to one source at
    // once; this lock guards its array and count.
    vq_mutex_lock(&source->lock);
    if (listener && listener->source_name) {
        auto *grown = static_cast<mu_listener **>(
            realloc(source->listeners, (source->listener_count + 1) * sizeof(mu_listener *)));
        if (grown) {
            source->listeners = grown;
            listener->ops = *ops;
            listener->user = user;
            listener->source = source;
            // The count goes up only after the handle is made. If that fails, the grown array has
            // one unused place and the listener is freed below.
            if (handle_open(listener)) {
                source->listeners[source->listener_count++] = listener;
                if (out) *out = listener->handle;
                rc = 0;
            }
        }
    }
    vq_mutex_unlock(&source->lock);
    vq_rwmutex_unlock(lock);
    if (rc != 0 && listener) listener_free(listener);
    return rc;
}

// Returns 0 when the listener was removed. A dead handle gives 1 while the loader is up and 0
// otherwise, so a late removal after teardown is no error.
int mu_remove_listener(mu_listener_handle handle) {
    vq_rwmutex *lock = registry_lock();
    vq_rwmutex_rdlock(lock);
    // Nothing missing counts as a failure before the loader is up or after it went away.
    int rc = g_flags.loader_initialised.load(std::memory_order_acquire) ? 1 : 0;
    mu_listener *listener = handle_resolve(handle);
    if (listener) {
        // The source outlives the registry lock held for reading; the listener may go before
        // its lock is taken, so the handle is resolved again under it.
        mu_source *source = listener->source;
        vq_mutex_lock(&source->lock);
        listener = handle_resolve(handle);
        if (listener) {
            handle_close(listener);
            detach(source, listener);
            // A file in progress still has this pointer in its own copy of the list. Freeing it
            // now would leave that copy dangling, so it is only marked, and mu_file_end frees it.
            if (listener->in_file)
                listener->removed = 1;
            else
                listener_free(listener);
            rc = 0;
        }
        vq_mutex_unlock(&source->lock);
    }
    vq_rwmutex_unlock(lock);
    return rc;
}

// Ends the source and any listeners left on it. It takes no lock itself: mu_registry_teardown
// calls it with the registry lock held for writing, which keeps adders and removers out.
void mu_source_destroy(mu_source *source) {
    if (!source) return;
    if (source->listener_count) {
        log_message(HOST_LOG_WARNING, "MICROUPDATE", kCodeListenersLeft,
                    "Source %s still has listeners present, not removing them.", source->name);
        // Their registrants can no longer reach them once the source is gone: a later removal
        // sees a dead handle.
        for (uint32_t i = 0; i < source->listener_count; ++i) {
            // The handle is closed before the memory goes, so that handle_resolve cannot return a
            // freed listener.
            handle_close(source->listeners[i]);
            listener_free(source->listeners[i]);
        }
    }
    vq_mutex_destroy(&source->lock);
    free_source(source);
}

// On success the caller owns the four arrays and each string in the first two. On failure
// everything is released and the four pointers are set to null.
int mu_source_list(char ***names, char ***extensions, uint32_t **majors, uint32_t **minors) {
    if (!names || !extensions || !majors || !minors) return 1;
    vq_rwmutex *lock = registry_lock();
    vq_rwmutex_rdlock(lock);
    // Before the sources are ready the list is empty and the result is still 0. One extra element
    // per array keeps the allocation from being of size zero and ends both string arrays with a
    // null.
    uint32_t count = g_flags.sources_ready.load(std::memory_order_acquire) ? g_loader.source_count : 0;
    *names = static_cast<char **>(calloc(count + 1, sizeof(char *)));
    *extensions = static_cast<char **>(calloc(count + 1, sizeof(char *)));
    *majors = static_cast<uint32_t *>(calloc(count + 1, sizeof(uint32_t)));
    *minors = static_cast<uint32_t *>(calloc(count + 1, sizeof(uint32_t)));
    bool ok = *names && *extensions && *majors && *minors;
    for (uint32_t i = 0; ok && i < count; ++i) {
        const mu_source *s = g_loader.sources[i];
        (*names)[i] = copy_text(s->name);
        (*extensions)[i] = copy_text(s->extension);
        (*majors)[i] = s->major_serial;
        (*minors)[i] = s->minor_serial;
        ok = (*names)[i] && (*extensions)[i];
    }
    vq_rwmutex_unlock(lock);
    if (ok) return 0;
    // calloc left the entries not yet reached null, so the whole range can be freed wherever the
    // copying stopped.
    for (uint32_t i = 0; i < count; ++i) {
        if (*names) free((*names)[i]);
        if (*extensions) free((*extensions)[i]);
    }
    free(*names);
    free(*extensions);
    free(*majors);
    free(*minors);
    *names = *extensions = nullptr;
    *majors = *minors = nullptr;
    return 1;
}

// registry_lock is called only to make the locks, not to take one. The caller must hold the
// registry lock for as long as it uses the result, as a teardown frees the source.
mu_source *mu_source_find(const char *name) {
    if (!name) return nullptr;
    registry_lock();
    return find_locked(name);
}

uint32_t mu_source_count() {
    return g_count;
}

// Gives the loader its own array of the registered sources and marks it as initialised. Sources
// added later are not in it until the next snapshot.
void mu_registry_snapshot(hs_loader *loader) {
    if (!loader) return;
    vq_rwmutex *lock = registry_lock();
    vq_rwmutex_wrlock(lock);
    free(loader->sources);
    loader->sources = nullptr;
    loader->source_count = 0;
    if (g_count) {
        // Only pointers are copied. The registry still owns the sources, so the loader's array is
        // freed without them.
        loader->sources = static_cast<mu_source **>(malloc(g_count * sizeof(mu_source *)));
        if (loader->sources) {
            memcpy(loader->sources, g_sources, g_count * sizeof(mu_source *));
            loader->source_count = g_count;
        }
    }
    g_flags.loader_initialised.store(true, std::memory_order_release);
    vq_rwmutex_unlock(lock);
}

// Taking the lock for writing waits for every holder of the read lock, so no update pass or
// listener change is under way when the sources are freed.
void mu_registry_teardown(hs_loader *loader) {
    vq_rwmutex *lock = registry_lock();
    vq_rwmutex_wrlock(lock);
    g_flags.sources_ready.store(false, std::memory_order_release);
    g_flags.loader_initialised.store(false, std::memory_order_release);
    for (uint32_t i = 0; i < g_count; ++i) mu_source_destroy(g_sources[i]);
    free(g_sources);
    g_sources = nullptr;
    g_count = g_capacity = 0;
    if (loader) {
        // These pointers now name freed sources, so the loader's array has to go under the same
        // lock.
        free(loader->sources);
        loader->sources = nullptr;
        loader->source_count = 0;
    }
    vq_rwmutex_unlock(lock);
}

const char *mu_kind_counter(uint32_t kind, bool from_network, bool success) {
    static const char *const kNames[3][2][2] = {
        {{"failed complete signature micro-update downloads from disk",
          "successful complete signature micro-update downloads from disk"},
         {"failed complete signature micro-update downloads from network",
          "successful complete signature micro-update downloads from network"}},
        {{"failed sig-gen micro-update file downloads from disk", "successful sig-gen micro-update file downloads from disk"},
         {"failed sig-gen micro-update file downloads from network",
          "successful sig-gen micro-update file downloads from network"}},
        {{"failed other micro-update file downloads from disk", "successful other micro-update file downloads from disk"},
         {"failed other micro-update file downloads from network",
          "successful other micro-update file downloads from network"}},
    };
    if (kind < MU_KIND_SIGNATURE || kind > MU_KIND_OTHER) return nullptr;
    // The indexes are kind - 1, then disk or network, then failed or successful: kind 2 from the
    // network with success reads kNames[1][1][1], the successful sig-gen network text.
    return kNames[kind - 1][from_network ? 1 : 0][success ? 1 : 0];
}

const char *mu_incremental_counter(bool success) {
    return success ? "successful incremental signature micro-update downloads from network"
                   : "failed incremental signature micro-update downloads from network";
}

// Starts one file: mu_file_entry for its pieces, mu_file_receive and mu_file_end follow. Listener
// callbacks run with the source's lock held. Once a source is given, mu_file_end must follow even
// if this returns 1, because only it clears the in_file marks and frees the two arrays.
int mu_file_begin(mu_file *file, mu_source *source, int32_t index, int32_t matching, char *error,
                  size_t error_size) {
    if (!file) return 1;
    *file = mu_file{};
    file->source = source;
    file->index = index;
    file->matching = matching;
    if (!source) return 1;
    vq_mutex_lock(&source->lock);
    int rc = 0;
    // Drops text left by an earlier file that ended before mu_file_receive, which would otherwise
    // be delivered with this one.
    vq_strbuilder_reset(source->decoded);
    if (source->listener_count) {
        file->listeners = static_cast<mu_listener **>(malloc(source->listener_count * sizeof(mu_listener *)));
        file->began = static_cast<uint8_t *>(calloc(source->listener_count, 1));
        if (!file->listeners || !file->began) {
            free(file->listeners);
            free(file->began);
            file->listeners = nullptr;
            file->began = nullptr;
            error_text(error, error_size, "out of memory");
            rc = 1;
        } else {
            // The lock is released between the steps of a file, so the source's array may change
            // meanwhile. The copy keeps the set of listeners fixed, and in_file keeps each of them
            // from being freed.
            memcpy(file->listeners, source->listeners, source->listener_count * sizeof(mu_listener *));
            file->count = source->listener_count;
            for (uint32_t i = 0; i < file->count; ++i) file->listeners[i]->in_file = 1;
        }
    }
    source->file = file;
    for (uint32_t i = 0; rc == 0 && i < file->count; ++i) {
        mu_listener *l = file->listeners[i];
        if (!l->ops.begin) continue;
        // Set before the call, so a listener whose begin fails still gets its end, even if it is
        // removed in between. file->state is one slot shared by all listeners of the file.
        file->began[i] = 1;
        if (l->ops.begin(l->user, index, error, error_size, &file->state) != 0) rc = 1;
    }
    vq_mutex_unlock(&source->lock);
    return rc;
}

// Passes one piece to the listeners in order. The first failure stops it, so later listeners do
// not see that piece.
int mu_file_entry(mu_file *file, const char *data, size_t length, char *error, size_t error_size) {
    if (!file || !file->source) return 1;
    mu_source *source = file->source;
    vq_mutex_lock(&source->lock);
    int rc = 0;
    bool appended = false;
    for (uint32_t i = 0; rc == 0 && i < file->count; ++i) {
        mu_listener *l = file->listeners[i];
        if (l->removed) continue;
        if (l->ops.entry &&
            l->ops.entry(l->user, file->index, data, length, file->matching, error, error_size, file->state) != 0) {
            rc = 1;
            break;
        }
        // The piece is gathered once however many listeners want it: three receivers and a piece
        // of 10 bytes add 10 bytes, not 30. mu_file_receive hands the whole text to each of them.
        if (l->ops.receive && !appended) {
            appended = true;
            if (vq_strbuilder_append(source->decoded, data, length) != 0) {
                error_text(error, error_size, "Could not append parsed data");
                rc = 1;
            }
        }
    }
    vq_mutex_unlock(&source->lock);
    return rc;
}

int mu_file_receive(mu_file *file, char *error, size_t error_size) {
    if (!file || !file->source) return 1;
    mu_source *source = file->source;
    vq_mutex_lock(&source->lock);
    int rc = 0;
    // With nothing gathered no receive is called and the result is 0.
    if (source->decoded->len) {
        for (uint32_t i = 0; rc == 0 && i < file->count; ++i) {
            mu_listener *l = file->listeners[i];
            if (l->removed || !l->ops.receive) continue;
            if (l->ops.receive(l->user, source->extension, file->index, source->decoded->data, source->decoded->len,
                               error, error_size) != 0)
                rc = 1;
        }
    }
    // Reset after a failure as well, so a second call does not deliver the same text again.
    vq_strbuilder_reset(source->decoded);
    vq_mutex_unlock(&source->lock);
    return rc;
}

// Every listener gets its turn even after one fails. The result is 1 if any end failed, with the
// text of the first failure only.
int mu_file_end(mu_file *file, int failed, char *error, size_t error_size) {
    if (!file) return 1;
    mu_source *source = file->source;
    if (!source) return 1;
    vq_mutex_lock(&source->lock);
    int rc = 0;
    char text[512];
    for (uint32_t i = 0; i < file->count; ++i) {
        mu_listener *l = file->listeners[i];
        // A removed listener gets end only if its begin was called. One still registered gets it
        // in any case, even when an earlier listener's failure kept its begin from running.
        if (!l->ops.end || (l->removed && !file->began[i])) continue;
        text[0] = '\0';
        // A removed listener is told the file failed, even if it succeeded, since it missed the
        // entries after its removal.
        int listener_failed = l->removed ? 1 : (failed ? 1 : 0);
        if (l->ops.end(l->user, file->index, listener_failed, file->matching, text, sizeof text, file->state) != 0 &&
            rc == 0) {
            rc = 1;
            error_text(error, error_size, text);
        }
    }
    // A separate pass, so that no listener is freed before all end callbacks have run. Clearing
    // in_file lets later removals free at once again.
    for (uint32_t i = 0; i < file->count; ++i) {
        mu_listener *l = file->listeners[i];
        l->in_file = 0;
        if (l->removed) listener_free(l);
    }
    // Cleared only if it still names this file; another mu_file_begin on the source may have
    // replaced it.
    if (source->file == file) source->file = nullptr;
    vq_mutex_unlock(&source->lock);
    free(file->listeners);
    free(file->began);
    *file = mu_file{};
    return rc;
}
