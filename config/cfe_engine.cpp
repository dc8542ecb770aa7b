/*
 * Keeps the configuration in force as a chain of immutable-by-convention generations, and decides
 * which source's value wins for each parameter row. cfe_commit copies the current generation, runs
 * each requested item through its row's handler and publishes the copy, while readers borrow
 * whatever generation is current without taking a lock. Values accepted from a source are also
 * kept in that source's store, so that removing a stronger value can bring back a weaker one. All
 * state lives in one global, so cfe_engine_start must succeed before tables can be published or
 * borrowed, and cfe_engine_stop undoes everything, including changes made to the caller's rows.
 */
#include "config/cfe_engine.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "config/cfg_parse.h"
#include "foundation/vq_base64.h"
#include "foundation/vq_hazard.h"
#include "foundation/vq_rwmutex.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_string.h"
#include "foundation/vq_textproc.h"

namespace {

constexpr const char *kFacility = "CONFIG";
constexpr const char *kSecretMask = "******";
constexpr const char *kReportSecretMask = "*****";
constexpr size_t kStoreBuckets = 32;
// One store for each slot that store_slot can return, so a new source kind with its own store
// needs both changed together.
constexpr size_t kStoreCount = 5;

// The *_made flags and list_ready record which parts were really set up. cfe_engine_stop relies on
// them to take down an engine whose start failed halfway, so each flag has to be set together with
// the part it describes.
struct Engine {
    cfe_param_t *rows = nullptr;
    size_t count = 0;
    uint64_t *added_flags = nullptr;  // per row: flag bits items added during this run
    vq_hashtable key_index{};
    vq_hashtable stores[kStoreCount]{};
    bool stores_made[kStoreCount]{};
    bool key_index_made = false;
    // Taken for writing by the report, the dump and the stop. cfe_commit and cfe_lookup_value do
    // not take it themselves, which is why cfe_engine_lock and cfe_engine_unlock are offered to
    // callers.
    vq_rwmutex engine_lock{};
    bool engine_lock_made = false;
    // Guards the links between generations while a publish or the stop rewrites them. Borrowing
    // and returning do not take it.
    vq_rwmutex list_lock{};
    std::atomic<bool> list_ready{false};
    std::atomic<cfg_table_t *> current{nullptr};  // read by borrowers without a lock
    cfg_table_t *head = nullptr;  // oldest kept generation
    std::atomic<int> started{0};
    bool up = false;
};

Engine g;

// Kinds without a case of their own, CFE_SRC_CODE among them, share slot 0 with the defaults.
size_t store_slot(uint32_t kind) {
    switch (kind) {
        case CFE_SRC_FILE:
            return 1;
        case CFE_SRC_USER:
            return 2;
        case CFE_SRC_ACF:
            return 3;
        case CFE_SRC_OVERRIDE:
            return 4;
        default:
            return 0;
    }
}

// The index serves as a rank: 0 is the strongest source and -1 means not listed. Lists end with a
// zero entry, and a null list counts as empty.
int list_position(const uint32_t *list, uint32_t kind) {
    int i = 0;
    for (const uint32_t *p = list; p && *p; ++p, ++i)
        if (*p == kind) return i;
    return -1;
}

// A row without a handler counts as successful. The error text is emptied before the call and
// terminated at its last byte afterwards, so callers can print it whether or not the handler wrote
// anything. What the handler leaves in req, such as normalised, is for the caller to free.
int call_handler(int kind, cfe_param_t *row, cfg_table_t *table, cfe_parse_req_t *req, char *error_text,
                 size_t error_size) {
    if (error_size) error_text[0] = '\0';
    int rc = row->handler ? row->handler(kind, row, table, req, error_text, error_size) : CFE_OK;
    if (error_size) error_text[error_size - 1] = '\0';
    return rc;
}

// The reference count starts at zero: being in the list is not itself a reference. calloc leaves
// every setting at zero until a row's handler fills it, apart from the few fields set here. The
// directory is duplicated, so the caller keeps its own string.
cfg_table_t *table_alloc(const char *config_dir, char separator, uint32_t cfgid) {
    auto *t = static_cast<cfg_table_t *>(calloc(1, sizeof(cfg_table_t)));
    if (!t) return nullptr;
    if (vq_sem_init(&t->references, 0) != 0) {
        free(t);
        return nullptr;
    }
    if (config_dir && !(t->config_dir = vq_strdup(config_dir))) {
        vq_sem_destroy(t->references);
        free(t);
        return nullptr;
    }
    t->cfgid = cfgid;
    t->log_levels.forward_threshold = HOST_LOG_INFO;
    t->log_levels.level_cap = HOST_LOG_INFO;
    t->separator = separator;
    return t;
}

// Replaces the item of the key in a source store with a fresh one holding text.
bool store_put(vq_hashtable *store, const char *key, const char *text, uint32_t source) {
    size_t len = strlen(key);
    // The old item has to go first so that the insert finds the key free. In an owning store this
    // frees the old item with its text, so neither key nor text may point into it.
    vq_hashtable_remove(store, key, len);
    cfg_item_t *kept = cfg_item_new_src(key, text, source, 0);
    if (!kept) return false;
    kept->result = CFE_OK;
    if (vq_hashtable_insert(store, key, len, &kept) != VQ_HT_OK) {
        cfg_item_free(kept);
        return false;
    }
    return true;
}

// Returns the caller's rows to their state before the engine used them. Only the flag bits
// recorded in added_flags are cleared, so bits a row was declared with survive. current_value is
// freed, so it must be null or come from the heap.
void restore_rows() {
    for (size_t i = 0; i < g.count; ++i) {
        cfe_param_t &row = g.rows[i];
        free(row.current_value);
        row.current_value = nullptr;
        row.current_source = CFE_SRC_CODE;
        if (g.added_flags) row.flags &= ~g.added_flags[i];
    }
    free(g.added_flags);
    g.added_flags = nullptr;
}

// Re-keys a request store under lower-case names and lower-cases the items' keys. A re-keyed
// item whose lower-case name is already taken leaves the store (freed when the store owns it).
void lower_request_keys(vq_hashtable *request) {
    vq_string *keys = nullptr;
    // The loop runs over an exported key array because it takes entries out of the table and
    // inserts others as it goes.
    if (vq_hashtable_export(request, &keys, nullptr) != VQ_HT_OK) return;
    for (size_t i = 0; keys[i].data; ++i) {
        char original[CFE_KEY_MAX + 1];
        char lowered[CFE_KEY_MAX + 1];
        size_t len = keys[i].len;
        // Longer keys would not fit the two buffers, so they stay as they are.
        if (len > CFE_KEY_MAX) continue;
        memcpy(original, keys[i].data, len);
        original[len] = '\0';
        memcpy(lowered, original, len + 1);
        cfe_lower_key(lowered);
        cfg_item_t *item = nullptr;
        // The key is already lower case, so the entry can stay in place. Only the item's own copy
        // of the key may still differ and is lowered.
        if (memcmp(original, lowered, len) == 0) {
            if (vq_hashtable_find(request, original, len, &item) == VQ_HT_OK && item)
                cfe_lower_key(item->key);
            continue;
        }
        // Taking the entry out hands over the item without freeing it, so it can go back in under
        // the new key. For example, \"Proxy\" moves to \"proxy\" unless an entry \"proxy\" is
        // already there.
        if (vq_hashtable_take(request, original, len, &item) != VQ_HT_OK) continue;
        if (item) cfe_lower_key(item->key);
        if (vq_hashtable_insert(request, lowered, len, &item) != VQ_HT_OK && request->on_free)
            request->on_free(&item);
    }
    free(keys);
}

struct PrecheckContext {
    uint32_t source;
    size_t skipped;
};

// Weeds out items that cannot be committed before any handler runs. A rejected item gets a reason
// and a result and is disabled, which makes cfe_commit pass over it later. Items that arrive
// disabled are left untouched and are not counted. Every path returns true, so one bad item does
// not stop the check of the others.
bool precheck_item(const vq_string *, void *value, void *user) {
    auto *ctx = static_cast<PrecheckContext *>(user);
    cfg_item_t *item = *static_cast<cfg_item_t **>(value);
    if (!item || !item->enabled) return true;
    const uint32_t S = ctx->source;
    const char *sname = cfg_source_name(S);
    // Problems in the file or user configuration are logged as warnings, and those from other
    // sources only at debug level.
    const int level = (S == CFE_SRC_FILE || S == CFE_SRC_USER) ? HOST_LOG_WARNING : HOST_LOG_DEBUG;
    item->reason[0] = '\0';
    item->result = CFE_OK;
    // The source given to the commit replaces whatever the item was created with; cfe_commit_key
    // reads it from here.
    item->source = S;
    const cfe_param_t *row = item->key ? cfe_find_row(item->key) : nullptr;
    // A user item is also reported as unknown when the row exists but does not list the user
    // source. The tests run in order, so a key that is both immutable and deprecated is reported
    // as immutable once the engine has started.
    if (!row || (S == CFE_SRC_USER && !cfe_precedence_lists(row->precedence, CFE_SRC_USER))) {
        vq_snprintf(item->reason, sizeof item->reason, "Unknown key \"%s\" specified in \"%s\"",
                    cfg_shown_text(item->key), sname);
        item->result = CFE_BAD_KEY;
        log_message(level, kFacility, 2617, "Skipping parameter because: %s (1)", item->reason);
    } else if (g.started.load(std::memory_order_relaxed) && (row->flags & CFE_FLAG_IMMUTABLE)) {
        vq_snprintf(item->reason, sizeof item->reason, "Key \"%s\" from \"%s\" no longer mutable", item->key,
                    sname);
        item->result = CFE_IMMUTABLE;
        log_message(level, kFacility, 2618, "Skipping parameter because: %s (2)", item->reason);
    } else if (row->flags & CFE_FLAG_DEPRECATED) {
        vq_snprintf(item->reason, sizeof item->reason, "Key \"%s\" from \"%s\" has been deprecated",
                    item->key, sname);
        item->result = CFE_DEPRECATED;
        log_message(level, kFacility, 2619, "Skipping parameter because: %s (3)", item->reason);
    } else {
        return true;
    }
    item->enabled = 0;
    ctx->skipped++;
    return true;
}

void free_generations(cfg_table_t *chain) {
    while (chain) {
        // The link must be read before the table that holds it is freed.
        cfg_table_t *next = chain->link;
        cfg_table_free(chain);
        chain = next;
    }
}

// Commas and colons separate entries in the report, so they are escaped inside values, and so is
// the percent sign to keep the escapes reversible. Plain text is appended in runs: \"a,b\" gives
// the run \"a\", then \"%2C\", and the run \"b\" is flushed at the terminator, which yields
// \"a%2Cb\".
bool append_escaped(vq_strbuilder *b, const char *text) {
    bool ok = true;
    const char *run = text;
    for (const char *p = text;; ++p) {
        const char *escape = nullptr;
        if (*p == '%')
            escape = "%25";
        else if (*p == ',')
            escape = "%2C";
        else if (*p == ':')
            escape = "%3A";
        else if (*p != '\0')
            continue;
        if (p > run) ok &= vq_strbuilder_append(b, run, static_cast<size_t>(p - run)) == 0;
        if (!escape) break;
        ok &= vq_strbuilder_append(b, escape, 3) == 0;
        run = p + 1;
    }
    return ok;
}

bool append_base64(vq_strbuilder *b, const char *text) {
    size_t len = strlen(text);
    size_t size = VQ_TEXTPROC_en_base64_size(len);
    if (size == 0) return true;  // cannot be encoded: left out
    if (len == 0) return true;
    char *buffer = static_cast<char *>(malloc(size));
    if (!buffer) return false;
    vq_fixbuf out;
    vq_fixbuf_init(&out, buffer, size);
    vq_string in{text, len};
    bool ok = vq_base64_encode(&in, &out) && vq_strbuilder_append(b, out.data, out.len) == 0;
    free(buffer);
    return ok;
}

}  // namespace

// ---- Items ----

cfg_item_t *cfg_item_new(const char *key, const char *value) {
    return cfg_item_new_src(key, value, CFE_SRC_CODE, 0);
}

// Key and value may each be null; a null value asks cfe_commit_key to remove the key. Both texts
// are duplicated. The zeroed allocation lets cfg_item_free clean up an item that was only partly
// built.
cfg_item_t *cfg_item_new_src(const char *key, const char *value, uint32_t source, uint32_t extra_flags) {
    auto *item = static_cast<cfg_item_t *>(calloc(1, sizeof(cfg_item_t)));
    if (!item) return nullptr;
    if ((key && !(item->key = vq_strdup(key))) || (value && !(item->value = vq_strdup(value)))) {
        cfg_item_free(item);
        return nullptr;
    }
    item->source = source;
    item->enabled = 1;
    item->extra_flags = extra_flags;
    return item;
}

void cfg_item_free(cfg_item_t *item) {
    if (!item) return;
    free(item->key);
    free(item->value);
    free(item->normalised);
    free(item);
}

// Used as the free callback of owning stores. The slot is the address of the stored pointer, not
// the item itself, because the tables hold cfg_item_t pointers by value.
void cfg_item_release(void *slot) {
    if (!slot) return;
    auto **item = static_cast<cfg_item_t **>(slot);
    cfg_item_free(*item);
    *item = nullptr;
}

// ---- Result codes and sources ----

const char *cfe_result_name(int code) {
    switch (code) {
        case CFE_OK:
            return "Ok";
        case CFE_NO_CHANGE:
            return "No change in parameter";
        case CFE_OK_WARNING:
            return "Ok with warning";
        case CFE_BAD_KEY:
            return "Bad key";
        case CFE_DEPRECATED:
            return "Deprecated parameter";
        case CFE_BAD_SOURCE:
            return "Bad config source";
        case CFE_NULL_VALUE:
            return "NULL value";
        case CFE_SYNTAX_ERROR:
            return "Syntax error";
        case CFE_BAD_VALUE:
            return "Bad value";
        case CFE_IMMUTABLE:
            return "Immutable";
        case CFE_FAILED:
            return "Operation failed";
        default:
            return "Unknown config error";
    }
}

// Maps the internal codes to the numbers used outside the engine. The mapping loses detail:
// success and no change both give 0, a bad source and an immutable key both give 8, and a code
// without a case gives 2.
uint32_t cfe_external_result(int code) {
    switch (code) {
        case CFE_OK:
        case CFE_NO_CHANGE:
            return 0;
        case CFE_OK_WARNING:
            return 1;
        case CFE_FAILED:
            return 3;
        case CFE_BAD_KEY:
            return 4;
        case CFE_SYNTAX_ERROR:
            return 5;
        case CFE_BAD_VALUE:
            return 6;
        case CFE_NULL_VALUE:
            return 7;
        case CFE_BAD_SOURCE:
        case CFE_IMMUTABLE:
            return 8;
        case CFE_DEPRECATED:
            return 9;
        case CFE_LOW_PRECEDENCE:
            return 10;
        default:
            return 2;
    }
}

const char *cfg_source_name(uint32_t kind) {
    switch (kind) {
        case CFE_SRC_CODE:
            return "Code";
        case CFE_SRC_DEFAULT:
            return "Default Cfg";
        case CFE_SRC_FILE:
            return "Cfg File";
        case CFE_SRC_USER:
            return "User Cfg";
        case CFE_SRC_ACF:
            return "ACF Cfg";
        case CFE_SRC_OVERRIDE:
            return "Override Cfg";
        default:
            return "Unknown Cfg Source";
    }
}

char cfg_source_letter(uint32_t kind) {
    switch (kind) {
        case CFE_SRC_DEFAULT:
            return 'd';
        case CFE_SRC_FILE:
            return 'c';
        case CFE_SRC_USER:
            return 'u';
        case CFE_SRC_ACF:
            return 'a';
        case CFE_SRC_OVERRIDE:
            return 'l';
        default:
            return '-';
    }
}

// A deprecated or low-precedence result is not a refusal, so cfe_commit_key goes on to store the
// value when a handler returns one of these.
bool cfe_result_is_refusal(int code) {
    return !(code == CFE_OK || code == CFE_NO_CHANGE || code == CFE_OK_WARNING || code == CFE_DEPRECATED ||
             code == CFE_LOW_PRECEDENCE);
}

bool cfe_precedence_lists(const uint32_t *precedence, uint32_t kind) {
    for (const uint32_t *p = precedence; p && *p; ++p)
        if (*p == kind) return true;
    return false;
}

void cfe_lower_key(char *key) {
    if (!key) return;
    for (; *key; ++key)
        if (vq_ctype[static_cast<unsigned char>(*key)] & VQ_CTYPE_UPPER)
            *key = static_cast<char>(*key + ('a' - 'A'));
}

// Tells whether an item may replace the value in force. With the list override, user, file, a user
// item (1) beats a file value (2) but not an override value (0). Equal ranks count as high, so a
// source can update its own value. A source that is not listed never wins, while a value from code
// gives way to any listed source.
bool cfe_precedence_is_high(uint32_t item_source, const uint32_t *precedence, uint32_t current_source) {
    int item_at = list_position(precedence, item_source);
    if (item_at < 0) return false;
    if (current_source == CFE_SRC_CODE) return true;
    int current_at = list_position(precedence, current_source);
    return current_at >= 0 && item_at <= current_at;
}

// ---- Stores ----

int cfe_store_init(vq_hashtable *store, size_t buckets, bool owns_items) {
    // Only an owning store frees its items on removal; otherwise they remain the caller's to free.
    return vq_hashtable_init(store, sizeof(cfg_item_t *), CFE_KEY_MAX, buckets,
                             owns_items ? cfg_item_release : nullptr);
}

// Lowers the item's key in place before inserting it, because rows are looked up by exact name. If
// the insert fails, the item still belongs to the caller.
int cfe_store_insert(vq_hashtable *store, cfg_item_t *item) {
    if (!store || !item || !item->key) return VQ_HT_BAD_ARGUMENT;
    size_t len = strlen(item->key);
    if (len > CFE_KEY_MAX) return VQ_HT_BAD_ARGUMENT;
    cfe_lower_key(item->key);
    return vq_hashtable_insert(store, item->key, len, &item);
}

cfg_item_t *cfe_store_find(const vq_hashtable *store, const char *key) {
    if (!store || !key) return nullptr;
    cfg_item_t *item = nullptr;
    if (vq_hashtable_find(store, key, strlen(key), &item) != VQ_HT_OK) return nullptr;
    return item;
}

// Gives null while the engine is down or the store was not made. cfe_store_find accepts null, so
// the two calls can be chained without a check in between.
vq_hashtable *cfe_source_store(uint32_t kind) {
    size_t slot = store_slot(kind);
    return g.up && g.stores_made[slot] ? &g.stores[slot] : nullptr;
}

// ---- Engine lifecycle ----

int cfe_engine_start(cfe_param_t *rows, size_t count, const char *config_dir, char separator) {
    if (g.up) cfe_engine_stop();
    if (!rows || count == 0) return -1;
    g.rows = rows;
    g.count = count;
    restore_rows();
    g.added_flags = static_cast<uint64_t *>(calloc(count, sizeof(uint64_t)));
    bool ok = g.added_flags != nullptr;

    if (ok && vq_rwmutex_init(&g.list_lock)) {
        g.head = nullptr;
        g.current.store(nullptr);
        g.list_ready.store(true, std::memory_order_release);
    } else {
        ok = false;
    }
    if (ok) {
        cfg_table_t *first = table_alloc(config_dir, separator, 0);
        // Generation 0 is published before any value is committed, because cfe_commit needs a
        // current table to copy.
        if (!first || cfg_table_publish(first) != 0) {
            if (first) {
                vq_sem_destroy(first->references);
                free(first->config_dir);
                free(first);
            }
            ok = false;
        }
    }
    if (ok) ok = g.engine_lock_made = vq_rwmutex_init(&g.engine_lock);
    if (ok)
        ok = g.key_index_made = vq_hashtable_init(&g.key_index, sizeof(cfe_param_t *), CFE_KEY_MAX,
                                                  kStoreBuckets, nullptr) == VQ_HT_OK;
    for (size_t i = 0; ok && i < count; ++i) {
        // The index stores the row's address, so lookups return the caller's own row. An empty or
        // overlong name, or one the index refuses, makes the whole start fail.
        cfe_param_t *row = &rows[i];
        size_t len = vq_strnlen(row->name, CFE_NAME_SIZE);
        ok = len > 0 && len <= CFE_KEY_MAX &&
             vq_hashtable_insert(&g.key_index, row->name, len, &row) == VQ_HT_OK;
    }
    for (size_t i = 0; ok && i < kStoreCount; ++i)
        ok = g.stores_made[i] = cfe_store_init(&g.stores[i], kStoreBuckets, true) == VQ_HT_OK;
    // Set before the result is checked, because cfe_engine_stop returns at once when up is false
    // and the partly built engine would then stay allocated.
    g.up = true;
    if (!ok) {
        cfe_engine_stop();
        return -1;
    }
    return 0;
}

// Order matters here. The generations are freed while rows and count are still set, since
// cfg_table_free calls each row's handler. The rows are restored after that, and the row pointer
// is cleared last.
void cfe_engine_stop() {
    if (!g.up) return;
    if (g.engine_lock_made) vq_rwmutex_wrlock(&g.engine_lock);
    if (g.key_index_made) vq_hashtable_free(&g.key_index);
    g.key_index_made = false;

    cfg_table_t *all = nullptr;
    if (g.list_ready.load(std::memory_order_relaxed)) {
        vq_rwmutex_wrlock(&g.list_lock);
        all = g.head;
        g.head = nullptr;
        g.current.store(nullptr);
        // From here on borrows fail and returns do nothing.
        g.list_ready.store(false, std::memory_order_release);
        vq_rwmutex_unlock(&g.list_lock);
        vq_rwmutex_destroy(&g.list_lock);
    }
    // Every generation is freed, whatever its counts say, so borrowers must have returned their
    // tables before the engine is stopped.
    free_generations(all);

    for (size_t i = 0; i < kStoreCount; ++i) {
        if (g.stores_made[i]) vq_hashtable_free(&g.stores[i]);
        g.stores_made[i] = false;
    }
    g.started.store(0, std::memory_order_relaxed);
    restore_rows();
    g.up = false;
    if (g.engine_lock_made) {
        vq_rwmutex_unlock(&g.engine_lock);
        vq_rwmutex_destroy(&g.engine_lock);
    }
    g.engine_lock_made = false;
    g.rows = nullptr;
    g.count = 0;
}

bool cfe_engine_running() {
    return g.up;
}

void cfe_engine_lock() {
    if (g.up && g.engine_lock_made) vq_rwmutex_wrlock(&g.engine_lock);
}

void cfe_engine_unlock() {
    if (g.up && g.engine_lock_made) vq_rwmutex_unlock(&g.engine_lock);
}

// Once set, precheck_item rejects items for rows flagged immutable. Until then such rows can still
// be given values, as at startup. Stopping the engine clears the flag.
void cfe_set_started(bool started) {
    g.started.store(started ? 1 : 0, std::memory_order_relaxed);
}

bool cfe_is_started() {
    return g.started.load(std::memory_order_relaxed) != 0;
}

// The name is looked up as given, without lowering its case. cfe_commit lowers request keys before
// it gets here; other callers must pass lower-case names.
cfe_param_t *cfe_find_row(const char *name) {
    if (!name || !g.key_index_made) return nullptr;
    size_t len = strlen(name);
    if (len > CFE_KEY_MAX) return nullptr;
    cfe_param_t *row = nullptr;
    if (vq_hashtable_find(&g.key_index, name, len, &row) != VQ_HT_OK) return nullptr;
    return row;
}

// ---- Generations ----

cfg_table_t *cfg_table_new(const char *config_dir, char separator) {
    return table_alloc(config_dir, separator, 0);
}

// On success the caller holds a reference and must hand it back with cfg_table_return. On failure
// the output is null, which cfg_table_return accepts.
int cfg_table_borrow(cfg_table_t **out) {
    if (!out) return -1;
    *out = nullptr;
    if (!g.list_ready.load(std::memory_order_acquire)) return -1;
    // No lock: the hazard slot keeps a publish from freeing the generation before its count
    // goes up; a count at its maximum takes no reference and the borrow fails.
    bool counted = true;
    cfg_table_t *t = vq_hazard_acquire(g.current, [&](cfg_table_t *c) {
        // The semaphore is used as a counter: a post adds a reference and the trywait in
        // cfg_table_return takes one away. Nobody waits on it.
        counted = vq_sem_post(c->references) == 0;
        if (counted) std::atomic_ref<int32_t>(c->borrowers).fetch_add(1, std::memory_order_relaxed);
    });
    if (!counted) t = nullptr;
    *out = t;
    return t ? 0 : -1;
}

void cfg_table_return(cfg_table_t *table) {
    if (!table || !g.list_ready.load(std::memory_order_acquire)) return;
    // The order is the reverse of what publishing needs to see: the semaphore is released first
    // and borrowers falls last. A publisher that finds borrowers at zero therefore knows that the
    // semaphore is no longer being touched and can be destroyed. The release here pairs with the
    // acquire load in cfg_table_publish, so the reader's last accesses come before the free.
    if (vq_sem_trywait(table->references) == 0)
        std::atomic_ref<int32_t>(table->borrowers).fetch_sub(1, std::memory_order_release);
}

// The copy gets the next cfgid, and its settings are filled by each row's CFE_COPY handler, which
// reads from the table argument and writes to req.dest. The source must stay borrowed or otherwise
// alive throughout. The copy is private to the caller until it is published.
int cfg_table_copy(cfg_table_t **out, cfg_table_t *source) {
    if (out) *out = nullptr;
    if (!out || !source) return 1;
    cfg_table_t *t = table_alloc(source->config_dir, source->separator, source->cfgid + 1);
    if (!t) return 1;
    char error_text[CFE_ERROR_SIZE];
    for (size_t i = 0; i < g.count; ++i) {
        cfe_parse_req_t req{};
        req.dest = t;
        call_handler(CFE_COPY, &g.rows[i], source, &req, error_text, sizeof error_text);
        free(req.normalised);
    }
    *out = t;
    return 0;
}

// For tables that are not in the list, or have just been taken out of it. The CFE_RESET handlers
// release what the settings own. They run after references and config_dir have been cleared, so
// they must not use either, and req.live is 0 here, unlike a reset made during a commit.
void cfg_table_free(cfg_table_t *table) {
    if (!table) return;
    vq_sem_destroy(table->references);
    table->references = nullptr;
    free(table->config_dir);
    table->config_dir = nullptr;
    char error_text[CFE_ERROR_SIZE];
    for (size_t i = 0; i < g.count; ++i) {
        cfe_parse_req_t req{};
        call_handler(CFE_RESET, &g.rows[i], table, &req, error_text, sizeof error_text);
        free(req.normalised);
    }
    free(table);
}

// On success the list takes ownership of the table; on -1 it stays with the caller. Old
// generations are reclaimed only here and at the stop, so one that is returned late waits for the
// next publish.
int cfg_table_publish(cfg_table_t *table) {
    if (!table || !g.list_ready.load(std::memory_order_acquire)) return -1;
    table->link = nullptr;
    cfg_table_t *dead = nullptr;
    vq_rwmutex_wrlock(&g.list_lock);
    cfg_table_t *newest = nullptr;
    // The list runs from oldest to newest, so its last entry is the generation that was current
    // until now.
    for (cfg_table_t *p = g.head; p; p = p->link) newest = p;
    cfg_table_t *kept = nullptr;
    cfg_table_t **tail = &kept;
    // The switch comes before the sweep, so new borrowers get the new table while the old ones are
    // examined. With A and B in the list and B current, publishing C can free A but keeps B even
    // if nobody holds it; B is first considered at the publish after that.
    g.current.store(table, std::memory_order_seq_cst);
    for (cfg_table_t *p = g.head; p;) {
        cfg_table_t *next = p->link;
        int32_t refs = -1;
        // Only the generation current until now can still be loaded; for the older ones a
        // borrower between its load and its count finishes first, then the count is exact.
        if (p != newest) vq_hazard_wait_unused(p);
        // Both counts must be zero. The semaphore alone can reach zero while the returning thread
        // is still inside cfg_table_return.
        if (p != newest && vq_sem_getvalue(p->references, &refs) == 0 && refs == 0 &&
            std::atomic_ref<int32_t>(p->borrowers).load(std::memory_order_acquire) == 0) {
            p->link = dead;
            dead = p;
        } else {
            p->link = nullptr;
            *tail = p;
            // tail points at the link to fill next, so the kept generations are relinked in their
            // old order and the new table can be attached at the end.
            tail = &p->link;
        }
        p = next;
    }
    *tail = table;
    g.head = kept;
    vq_rwmutex_unlock(&g.list_lock);
    // The handlers' resets run outside the list lock, so borrowers never wait for them.
    free_generations(dead);
    return 0;
}

// ---- Commit ----

int cfe_commit(vq_hashtable *request, uint32_t source, bool log_commits) {
    // Returns CFE_FAILED only when the tables cannot be prepared. Otherwise a new generation is
    // published even if some items were rejected, and any skipped or failed item turns the result
    // into CFE_OK_WARNING. Details for each item are left in its result and reason. A null request
    // publishes a plain copy.
    cfg_table_t *current = nullptr;
    if (cfg_table_borrow(&current) != 0) {
        log_message(HOST_LOG_ERR, kFacility, 2046, "Unable to borrow configuration table");
        return CFE_FAILED;
    }
    cfg_table_t *next = nullptr;
    // Low-precedence values are parsed into this second copy. They get the same checks as the
    // others without touching the table that will be published.
    cfg_table_t *scratch = nullptr;
    if (cfg_table_copy(&next, current) != 0) {
        log_message(HOST_LOG_ERR, kFacility, 2047, "Unable to copy configuration table");
        cfg_table_return(current);
        return CFE_FAILED;
    }
    if (cfg_table_copy(&scratch, current) != 0) {
        log_message(HOST_LOG_ERR, kFacility, 2819, "Unable to copy configuration table (2)");
        cfg_table_free(next);
        cfg_table_return(current);
        return CFE_FAILED;
    }
    cfg_table_return(current);

    const char *sname = cfg_source_name(source);
    PrecheckContext ctx{source, 0};
    size_t failed = 0;
    if (request) {
        // Must come before the precheck and the row loop, since both look names up in lower case.
        lower_request_keys(request);
        vq_hashtable_foreach(request, precheck_item, &ctx);
    }
    // Walks the rows rather than the request, so handlers run in row order however the request was
    // filled.
    for (size_t i = 0; i < g.count; ++i) {
        cfe_param_t *row = &g.rows[i];
        cfg_item_t *item = nullptr;
        int found =
            request ? vq_hashtable_find(request, row->name, strlen(row->name), &item) : VQ_HT_NOT_FOUND;
        if (found != VQ_HT_OK || !item) {
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                        "Skipping key \"%s\" from \"%s\" because no such new_param (error %u)", row->name,
                        sname, static_cast<unsigned>(VQ_HT_NOT_FOUND));
            continue;
        }
        if (!item->enabled) {
            log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                        "Skipping key \"%s\" from \"%s\" because of previous handling issues", row->name,
                        sname);
            continue;
        }
        int rc = cfe_commit_key(next, scratch, row, item, log_commits);
        if (rc == CFE_LOW_PRECEDENCE)
            ctx.skipped++;
        else if (rc != CFE_OK)
            failed++;
    }
    cfg_table_publish(next);
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG,
                "Inserted cfg(%u, addr=%p) from \"%s\" into config list", next->cfgid,
                static_cast<void *>(next), sname);
    cfg_table_free(scratch);
    return ctx.skipped || failed ? CFE_OK_WARNING : CFE_OK;
}

int cfe_commit_key(cfg_table_t *next, cfg_table_t *scratch, cfe_param_t *row, cfg_item_t *item,
                   bool log_commits) {
    // Handles one item in up to three stages: a removal, which may swap in a fallback value; a
    // parse by the row's handler; and the bookkeeping in the row and the source store. Items that
    // do not win are still parsed and stored, so they can take over later.
    if (!next || !scratch || !row || !item) return CFE_FAILED;
    const uint32_t S = item->source;
    const char *name = row->name;
    const bool high = cfe_precedence_is_high(S, row->precedence, row->current_source);
    char error_text[CFE_ERROR_SIZE];

    if (!high) {
        item->result = CFE_LOW_PRECEDENCE;
        vq_strlcpy(item->reason, sizeof item->reason, "Manipulating low-precedence key");
        // The file source is the exception: a file item that cannot win is reported as an unknown
        // key and disabled, and is neither parsed nor stored.
        if (S == CFE_SRC_FILE) {
            vq_snprintf(item->reason, sizeof item->reason, "Unknown key \"%s\" specified in \"%s\"", name,
                        cfg_source_name(S));
            log_message(HOST_LOG_WARNING, kFacility, 2847, "Skipping parameter because: %s (1)",
                        item->reason);
            item->enabled = 0;
            return CFE_LOW_PRECEDENCE;
        }
    }

    // A null value means removal. The setting is reset in the new generation only if this source
    // could override the value in force; the stored item is removed in either case.
    if (!item->value) {
        if (high) {
            cfe_parse_req_t req{};
            req.source = S;
            req.live = 1;
            item->result = call_handler(CFE_RESET, row, next, &req, error_text, sizeof error_text);
            free(req.normalised);
        }
        vq_hashtable *store = cfe_source_store(S);
        if (store && vq_hashtable_remove(store, name, strlen(name)) == VQ_HT_OK) {
            if (high)
                log_message(HOST_LOG_INFO, kFacility, 2621, "Removed key \"%s\" from \"%s\"", name,
                            cfg_source_name(S));
            else
                log_message(HOST_LOG_INFO, kFacility, 2660, "Removed low-precedence key \"%s\" from \"%s\"",
                            name, cfg_source_name(S));
        }
        if (!high) {
            item->result = CFE_LOW_PRECEDENCE;
            return CFE_LOW_PRECEDENCE;
        }
        // Nothing is in force until a fallback value is accepted.
        free(row->current_value);
        row->current_value = nullptr;
        row->current_source = CFE_SRC_CODE;
        const cfg_item_t *fallback = nullptr;
        uint32_t fallback_kind = CFE_SRC_CODE;
        for (const uint32_t *p = row->precedence; p && *p && !fallback; ++p) {
            // The source being removed is passed over. The list is in order of strength, so the
            // first stored item found is the best one left. If an override is removed and only the
            // file store has the key, the user store is tried without success and the file item
            // becomes the fallback. fallback_kind is set in the same round and so matches it.
            if (*p == S) continue;
            fallback = cfe_store_find(cfe_source_store(*p), name);
            fallback_kind = *p;
        }
        if (!fallback || !fallback->value) {
            item->result = CFE_OK;
            return CFE_OK;
        }
        // The text must be copied, because store_put will free the stored item of this source
        // before it inserts the replacement. From here on the request item carries the fallback's
        // value and source and is parsed like any other. It still goes to next, since high was
        // worked out for the removed source.
        char *copy = vq_strdup(fallback->value);
        if (!copy) {
            item->result = CFE_FAILED;
            return CFE_FAILED;
        }
        free(item->value);
        item->value = copy;
        item->source = fallback_kind;
    }

    // Read again from the item, because a removal may have replaced the source with that of the
    // fallback.
    const uint32_t source = item->source;
    const char *sname = cfg_source_name(source);
    cfe_parse_req_t req{};
    req.value = item->value;
    req.source = source;
    // Only file values on rows with this flag survive a parse error; from any other source the
    // same error rejects the value.
    req.keep_on_error = source == CFE_SRC_FILE && (row->flags & CFE_FLAG_KEEP_ON_ERROR) ? 1 : 0;
    req.live = high ? 1 : 0;
    int rc = call_handler(CFE_PARSE, row, high ? next : scratch, &req, error_text, sizeof error_text);
    item->result = rc;
    // Ownership moves from the request to the item, replacing any earlier normalised text.
    if (req.normalised) {
        free(item->normalised);
        item->normalised = req.normalised;
    }
    // The item stays in its own source's store; the row shows what really supplied the value.
    char *display = req.display;
    const uint32_t in_force = req.supplied_by ? req.supplied_by : source;
    // Has to run before current_source is overwritten below, since it compares the old source with
    // the new one.
    if (high && (row->current_source == CFE_SRC_FILE || row->current_source == CFE_SRC_USER) &&
        source != CFE_SRC_FILE && source != CFE_SRC_USER)
        log_message(HOST_LOG_INFO, kFacility, 2000,
                    "User/API-supplied key \"%s\" overridden by network config", name);

    // For secret rows the error text is masked too, because a handler's message may quote the
    // value.
    const char *shown_error = row->secret ? kSecretMask : error_text;
    log_message(HOST_LOG_DEBUG, kFacility, HOST_LOG_CODE_DEBUG, "res=\"%s\" key=\"%s\" ERR=%s  value=%s",
                cfe_result_name(rc), name, shown_error,
                row->secret ? kSecretMask : cfg_shown_text(item->value));

    const bool refused = cfe_result_is_refusal(rc);
    if (refused) {
        const char *verb = req.keep_on_error ? "Error in" : "Unable to commit";
        if (row->flags & CFE_FLAG_SHORT_ERROR) {
            vq_strlcpy(item->reason, sizeof item->reason, shown_error);
            log_message(HOST_LOG_ERR, kFacility, 2051, "%s key \"%s\" from \"%s\" (%s)", verb, name, sname,
                        shown_error);
        } else {
            vq_snprintf(item->reason, sizeof item->reason, "%s key \"%s\" from \"%s\" (%s)", verb, name,
                        sname, shown_error);
            log_message(HOST_LOG_ERR, kFacility, 2052, "%s", item->reason);
        }
        // A plain refusal ends here, before the row and the store are touched, so an earlier value
        // from this source stays stored. After a removal the row has already been cleared and
        // remains without a value.
        if (!req.keep_on_error) {
            free(display);
            return rc;
        }
    }

    // Accepted, or a refused file value kept on error (which still counts as refused).
    const char *text = item->normalised ? item->normalised : item->value;
    if (high) {
        // The handler's display text, if there is one, is shown instead of the parsed text, and
        // the row takes ownership of it. Clearing the local pointer keeps the free further down
        // from releasing it as well.
        char *value = display ? display : vq_strdup(text);
        display = nullptr;
        if (!value) {
            item->result = CFE_FAILED;
            return CFE_FAILED;
        }
        free(row->current_value);
        row->current_value = value;
        row->current_source = in_force;
        // Records only the bits the row did not have yet, so this must come before the flags are
        // merged. If the row has 1 and the item brings 3, then 2 is recorded, and restore_rows
        // later clears just that bit. Rows outside the engine's array have no slot and are not
        // recorded.
        if (g.added_flags && row >= g.rows && row < g.rows + g.count)
            g.added_flags[row - g.rows] |= item->extra_flags & ~row->flags;
        row->flags |= item->extra_flags;
    }
    free(display);
    vq_hashtable *store = cfe_source_store(source);
    // The normalised text is stored when there is one, so a later fallback parses that form again.
    // It is filed under the item's own source, even when supplied_by names another.
    if (!store || !store_put(store, name, text, source)) {
        item->result = CFE_FAILED;
        return CFE_FAILED;
    }
    if (log_commits) {
        if (high && row->secret)
            log_message(HOST_LOG_INFO, kFacility, 2054, "Committed key \"%s\" from \"%s\" value=******", name,
                        sname);
        else if (high)
            log_message(HOST_LOG_INFO, kFacility, 2055, "Committed key \"%s\" from \"%s\" value=%s", name,
                        sname, cfg_shown_text(row->current_value));
        else if (row->secret)
            log_message(HOST_LOG_INFO, kFacility, 2650,
                        "Accepted (but not using) low-precedence key \"%s\" from \"%s\" value=******", name,
                        sname);
        else
            log_message(HOST_LOG_INFO, kFacility, 2651,
                        "Accepted (but not using) low-precedence key \"%s\" from \"%s\" value=%s", name,
                        sname, cfg_shown_text(item->value));
    }
    // Accepting codes such as CFE_NO_CHANGE or CFE_OK_WARNING become CFE_OK here. A kept but
    // faulty file value still returns its error, so cfe_commit counts it as failed, while an
    // accepted value that did not win counts as skipped.
    int result = refused ? rc : (high ? CFE_OK : CFE_LOW_PRECEDENCE);
    item->result = result;
    return result;
}

// Finds the strongest stored value among the sources in the mask, which may not be the one in
// force. The returned text belongs to the stored item and is valid only until that entry is
// replaced or removed. A known key without a value in these sources gives CFE_BAD_SOURCE.
int cfe_lookup_value(uint32_t source_mask, const char *key, const char **value, uint32_t *source) {
    if (value) *value = nullptr;
    if (source) *source = CFE_SRC_CODE;
    const cfe_param_t *row = cfe_find_row(key);
    if (!row) {
        log_message(HOST_LOG_ERR, kFacility, 2043, "Unknown configuration key: %s", cfg_shown_text(key));
        return CFE_BAD_KEY;
    }
    for (const uint32_t *p = row->precedence; p && *p; ++p) {
        if (!(*p & source_mask)) continue;
        const cfg_item_t *item = cfe_store_find(cfe_source_store(*p), row->name);
        if (item && item->value) {
            if (value) *value = item->value;
            if (source) *source = *p;
            return CFE_OK;
        }
    }
    return CFE_BAD_SOURCE;
}

// ---- Report and dump ----

int cfe_report_sources(vq_strbuilder *builder, uint32_t source_mask) {
    // Writes one line per row that is not deprecated, with the entries in order of precedence,
    // such as name=a:x,c:y. A row without stored values still gets its line, ending at the equals
    // sign. Append failures are collected in ok rather than ending the walk, so the lock and the
    // borrowed table are always given back.
    if (!builder || !g.up) return CFE_FAILED;
    cfe_engine_lock();
    cfg_table_t *current = nullptr;
    // The table is needed only for the two exclusion settings. If the borrow fails, current stays
    // null, nothing is excluded and the report is still written.
    cfg_table_borrow(&current);
    const bool exclude_whitelist = current && current->exclude_whitelist;
    const bool exclude_proxy = current && current->exclude_proxy_auth;
    bool ok = true;
    bool first_row = true;
    for (size_t i = 0; i < g.count; ++i) {
        const cfe_param_t *row = &g.rows[i];
        if (row->flags & CFE_FLAG_DEPRECATED) continue;
        if (!first_row) ok &= vq_strbuilder_append(builder, "\n", 1) == 0;
        first_row = false;
        ok &= vq_strbuilder_append_cstr(builder, row->name) == 0;
        ok &= vq_strbuilder_append(builder, "=", 1) == 0;
        vq_string name{row->name, strlen(row->name)};
        const bool excluded =
            (exclude_whitelist && vq_string_equal_cstr_nocase(&name, "whitelist")) ||
            (exclude_proxy && (vq_string_equal_cstr_nocase(&name, "http proxy ntlm auth") ||
                               vq_string_equal_cstr_nocase(&name, "http proxy basic auth")));
        bool first_entry = true;
        for (const uint32_t *p = row->precedence; p && *p; ++p) {
            if (!(*p & source_mask)) continue;
            const cfg_item_t *item = cfe_store_find(cfe_source_store(*p), row->name);
            if (!item) continue;
            // Holds a comma, the source letter and a colon. The first entry skips the comma by
            // starting one byte in, with length 2 instead of 3.
            char head[3] = {',', cfg_source_letter(*p), ':'};
            ok &= vq_strbuilder_append(builder, first_entry ? head + 1 : head, first_entry ? 2 : 3) == 0;
            first_entry = false;
            const char *text = item->normalised ? item->normalised : item->value;
            if (!text) text = "";
            // Exclusion is tested before secrecy and encoding, so an excluded row shows only the
            // placeholder, whatever its flags.
            if (excluded)
                ok &= vq_strbuilder_append_cstr(builder, "<excluded>") == 0;
            else if (row->secret)
                ok &= vq_strbuilder_append_cstr(builder, kReportSecretMask) == 0;
            else if (row->flags & CFE_FLAG_REPORT_BASE64)
                ok &= append_base64(builder, text);
            else
                ok &= append_escaped(builder, text);
        }
    }
    if (!first_row) ok &= vq_strbuilder_append(builder, "\n", 1) == 0;
    cfg_table_return(current);
    cfe_engine_unlock();
    return ok ? CFE_OK : CFE_FAILED;
}

void cfe_dump_table(int level) {
    if (!g.up) {
        log_message(HOST_LOG_ERR, kFacility, 2056,
                    "Unable to borrow configuration table to print default configs");
        return;
    }
    cfe_engine_lock();
    cfg_table_t *table = nullptr;
    if (cfg_table_borrow(&table) != 0) {
        cfe_engine_unlock();
        log_message(HOST_LOG_ERR, kFacility, 2056,
                    "Unable to borrow configuration table to print default configs");
        return;
    }
    // One byte is enough for call_handler to terminate the text, and no message is read after a
    // dump.
    char error_text[1];
    for (size_t i = 0; i < g.count; ++i) {
        cfe_parse_req_t req{};
        req.level = level;
        req.facility = kFacility;
        call_handler(CFE_DUMP, &g.rows[i], table, &req, error_text, sizeof error_text);
        free(req.normalised);
    }
    cfg_table_return(table);
    cfe_engine_unlock();
}
