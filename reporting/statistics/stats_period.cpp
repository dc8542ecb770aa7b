/*
 * Counts scored messages and numbered counters per statistics period, keeping most threads apart
 * by giving each counting thread a shard of its own. A message passes from stats_add_message to
 * the thread's shard, where slot_for finds the table for the current size classes and
 * table_account adds to it. stats_period_fold ends a period: it takes the classes away and merges
 * the shards into g_period, which is read between stats_period_read_begin and
 * stats_period_read_end. Start and stop raise a session number that sends threads back through the
 * shard registry.
 */
#include "reporting/statistics/stats_period.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "config/cfe_params.h"
#include "config/cfg_pin.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_rwmutex.h"
#include "foundation/vq_string.h"
#include "scoring/msg_stats.h"

// The position in this list is the counter's row number: table_account and table_merge use it for
// counter_total and counter_sizes, so moving an entry changes the row its counts land in.
uint32_t VQ_Tarv_MsgStats::*const STATS_MESSAGE_COUNTER_FIELDS[STATS_MESSAGE_COUNTERS] = {
    &VQ_Tarv_MsgStats::hits_whiplash,
    &VQ_Tarv_MsgStats::hits_mishmash,
    &VQ_Tarv_MsgStats::hits_relish,
    &VQ_Tarv_MsgStats::hits_ultra,
    &VQ_Tarv_MsgStats::hits_splash,
    &VQ_Tarv_MsgStats::hits_imsig,
    &VQ_Tarv_MsgStats::hits_cunning,
    &VQ_Tarv_MsgStats::hits_switchback,
    &VQ_Tarv_MsgStats::hits_eastbaysig,
    &VQ_Tarv_MsgStats::hits_chipotle,
    &VQ_Tarv_MsgStats::empty_messages,
    &VQ_Tarv_MsgStats::wl_header_hits,
    &VQ_Tarv_MsgStats::wl_envelope_hits,
    &VQ_Tarv_MsgStats::wl_body_hits,
    &VQ_Tarv_MsgStats::wl_host_hits,
    &VQ_Tarv_MsgStats::awl_header_hits,
    &VQ_Tarv_MsgStats::awl_envelope_hits,
    &VQ_Tarv_MsgStats::awl_body_hits,
    &VQ_Tarv_MsgStats::awl_host_hits,
    &VQ_Tarv_MsgStats::recipient_count,
    &VQ_Tarv_MsgStats::messages_with_recipients,
};

// Ordered differently from the counters above: host comes second here but last in their whitelist
// part, so an index from one list must not be used in the other.
uint32_t VQ_Tarv_MsgStats::*const STATS_WHITELIST_ENTRY_FIELDS[STATS_WHITELIST_KINDS] = {
    &VQ_Tarv_MsgStats::wl_header_entry,    &VQ_Tarv_MsgStats::wl_host_entry,
    &VQ_Tarv_MsgStats::wl_envelope_entry,  &VQ_Tarv_MsgStats::wl_body_entry,
    &VQ_Tarv_MsgStats::awl_header_entry,   &VQ_Tarv_MsgStats::awl_host_entry,
    &VQ_Tarv_MsgStats::awl_envelope_entry, &VQ_Tarv_MsgStats::awl_body_entry,
};

namespace {

// The size classes of one period, shared by every shard that counts it.
struct period_bounds {
    // Has room for at least one item, even when count is 0. The address of the struct also serves
    // as the period's identity: a shard's table belongs to the period whose period_bounds it
    // points to.
    uint32_t *items;
    uint32_t count;
};

// ---- One table of counts (the period, or a shard's share of one period) ----

void table_free(stats_period *t) {
    std::free(t->size_bounds);
    std::free(t->time_sum);
    std::free(t->time_max);
    std::free(t->message_count);
    std::free(t->score_sizes);
    std::free(t->counter_sizes);
    for (uint32_t kind = 0; kind < STATS_WHITELIST_KINDS; ++kind) {
        std::free(t->wl_counts[kind]);
        std::free(t->wl_sizes[kind]);
    }
    for (uint32_t k = 0; t->category_rows && k <= t->category_count; ++k) std::free(t->category_rows[k]);
    std::free(t->category_rows);
    std::free(t->category_row_sizes);
    for (uint32_t i = 0; i < t->content_category_count; ++i) std::free(t->content_categories[i].name);
    std::free(t->content_categories);
    uint32_t serial = t->serial;
    std::memset(t, 0, sizeof *t);
    t->serial = serial;
}

template <typename T>
T *zeroed(uint64_t count) {
    // A count of 0 still gets one element, so null means failure and never an empty array.
    if (count == 0) count = 1;
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T *>(std::calloc(static_cast<size_t>(count), sizeof(T)));
}

// The size classes and their arrays; on failure the table counts without classes.
void table_prepare(stats_period *t, const uint32_t *bounds, uint32_t n) {
    // The arrays by row and class are flat, with n classes to a row. With n = 4, score 10 in class
    // 2 is score_sizes[10 * 4 + 2], element 42.
    t->size_bounds = zeroed<uint32_t>(n);
    t->time_sum = zeroed<uint64_t>(n);
    t->time_max = zeroed<uint32_t>(n);
    t->message_count = zeroed<uint64_t>(n);
    t->score_sizes = zeroed<int32_t>(uint64_t{STATS_SCORES} * n);
    t->counter_sizes = zeroed<int32_t>(uint64_t{STATS_MESSAGE_COUNTERS} * n);
    if (!t->size_bounds || !t->time_sum || !t->time_max || !t->message_count || !t->score_sizes ||
        !t->counter_sizes) {
        std::free(t->time_sum);
        std::free(t->time_max);
        std::free(t->message_count);
        std::free(t->score_sizes);
        std::free(t->counter_sizes);
        t->time_sum = nullptr;
        t->time_max = nullptr;
        t->message_count = nullptr;
        t->score_sizes = nullptr;
        t->counter_sizes = nullptr;
        // With n at 0 the per-class arrays are skipped and the totals still count. size_bounds has
        // to be non-null all the same, since prepared() reads it as the mark of a table in use.
        n = 0;
        if (!t->size_bounds) t->size_bounds = zeroed<uint32_t>(1);
    }
    if (n) std::memcpy(t->size_bounds, bounds, n * sizeof *bounds);
    t->size_class_count = n;
}

bool prepared(const stats_period *t) {
    return t->size_bounds != nullptr;
}

uint32_t size_class(const stats_period *t, uint32_t size) {
    uint32_t n = t->size_class_count;
    // Class i takes sizes from bound i up to but not including bound i + 1. With bounds 0, 10, 50,
    // a size of 10 falls in class 1 and 50 in class 2; a size that no pair encloses goes to the
    // last class.
    for (uint32_t i = 0; i + 1 < n; ++i)
        if (t->size_bounds[i] <= size && size < t->size_bounds[i + 1]) return i;
    return n ? n - 1 : 0;
}

// Room for entry numbers up to e; false (nothing changed) when memory runs out.
bool wl_grow(stats_period *t, uint32_t kind, uint32_t e, uint32_t n) {
    if (t->wl_counts[kind] && e <= t->wl_max[kind]) return true;
    // With the largest number as wl_max, the inclusive loop in table_merge would never end.
    if (e == UINT32_MAX) return false;
    int32_t *counts = zeroed<int32_t>(uint64_t{e} + 1);
    uint32_t *sizes = zeroed<uint32_t>((uint64_t{e} + 1) * n);
    if (!counts || !sizes) {
        std::free(counts);
        std::free(sizes);
        return false;
    }
    if (t->wl_counts[kind]) {
        size_t old = size_t{t->wl_max[kind]} + 1;
        std::memcpy(counts, t->wl_counts[kind], old * sizeof *counts);
        if (n) std::memcpy(sizes, t->wl_sizes[kind], old * n * sizeof *sizes);
    }
    std::free(t->wl_counts[kind]);
    std::free(t->wl_sizes[kind]);
    t->wl_counts[kind] = counts;
    t->wl_sizes[kind] = sizes;
    t->wl_max[kind] = e;
    return true;
}

// Rows up to k, each new one with its slot 0; false when memory runs out.
bool category_grow(stats_period *t, uint32_t k) {
    if (t->category_rows && k <= t->category_count) return true;
    if (k == UINT32_MAX) return false;
    int32_t **rows = zeroed<int32_t *>(uint64_t{k} + 1);
    uint32_t *slots = zeroed<uint32_t>(uint64_t{k} + 1);
    if (!rows || !slots) {
        std::free(rows);
        std::free(slots);
        return false;
    }
    // Old rows are taken over by pointer, not copied. The table changes only after the last
    // allocation has succeeded, so a failure frees just the new rows and leaves the old ones in
    // place.
    uint32_t old = t->category_rows ? t->category_count + 1 : 0;
    for (uint32_t i = 0; i < old; ++i) {
        rows[i] = t->category_rows[i];
        slots[i] = t->category_row_sizes[i];
    }
    for (uint32_t i = old; i <= k; ++i) {
        rows[i] = zeroed<int32_t>(1);
        if (!rows[i]) {
            for (uint32_t j = old; j < i; ++j) std::free(rows[j]);
            std::free(rows);
            std::free(slots);
            return false;
        }
    }
    std::free(t->category_rows);
    std::free(t->category_row_sizes);
    t->category_rows = rows;
    t->category_row_sizes = slots;
    t->category_count = k;
    return true;
}

bool row_grow(stats_period *t, uint32_t k, uint32_t s) {
    // The stored size is the highest slot number and the row has one element more, which is why a
    // new row of size 0 already holds slot 0.
    if (s <= t->category_row_sizes[k]) return true;
    if (s == UINT32_MAX) return false;
    int32_t *row = zeroed<int32_t>(uint64_t{s} + 1);
    if (!row) return false;
    std::memcpy(row, t->category_rows[k], (size_t{t->category_row_sizes[k]} + 1) * sizeof *row);
    std::free(t->category_rows[k]);
    t->category_rows[k] = row;
    t->category_row_sizes[k] = s;
    return true;
}

void content_add(stats_period *t, const char *name, size_t length, uint32_t count) {
    for (uint32_t i = 0; i < t->content_category_count; ++i) {
        stats_content_category &c = t->content_categories[i];
        if (c.length == length && std::memcmp(c.name, name, length) == 0) {
            c.count += count;
            return;
        }
    }
    if (t->content_category_count == t->content_category_room) {
        uint32_t room = t->content_category_room ? t->content_category_room * 2 : 8;
        // Doubling wraps to 0 at 2^31 entries; then, as when memory runs out, the new name is
        // dropped and the table keeps what it has.
        void *p = room > t->content_category_room
                      ? std::realloc(t->content_categories, size_t{room} * sizeof *t->content_categories)
                      : nullptr;
        if (!p) return;
        t->content_categories = static_cast<stats_content_category *>(p);
        t->content_category_room = room;
    }
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (!copy) return;
    if (length) std::memcpy(copy, name, length);
    copy[length] = '\0';
    t->content_categories[t->content_category_count++] = {copy, length, count};
}

void category_count(stats_period *t, uint32_t category, uint32_t subcategory, int32_t messages,
                    int32_t in_slot) {
    // Numbers are shifted by one so that slot 0 of a row can hold the category's message total.
    // Category 2 with subcategory 4 adds to row 3, slots 0 and 5. The largest 32-bit number wraps
    // to 0 here and is not counted.
    uint32_t k = category + 1, s = subcategory + 1;
    if (k == 0 || s == 0 || !category_grow(t, k)) return;
    t->category_rows[k][0] += messages;
    if (row_grow(t, k, s)) t->category_rows[k][s] += in_slot;
}

void table_account(stats_period *t, const VQ_Tarv_MsgStats *r) {
    uint32_t n = t->size_class_count;
    uint32_t cls = size_class(t, r->size_kib);
    for (uint32_t k = 0; k < STATS_MESSAGE_COUNTERS; ++k) {
        uint32_t v = r->*STATS_MESSAGE_COUNTER_FIELDS[k];
        t->counter_total[k] += v;
        if (n) t->counter_sizes[k * n + cls] += static_cast<int32_t>(v);
    }
    // Scores over 100 share row 100.
    uint32_t score = r->score > 100 ? 100 : r->score;
    t->score_count[score] += 1;
    if (n) {
        t->score_sizes[score * n + cls] += 1;
        t->time_sum[cls] += r->processing_time_us;
        t->message_count[cls] += 1;
        if (r->processing_time_us > t->time_max[cls]) t->time_max[cls] = r->processing_time_us;
    }
    for (uint32_t kind = 0; kind < STATS_WHITELIST_KINDS; ++kind) {
        uint32_t e = r->*STATS_WHITELIST_ENTRY_FIELDS[kind];
        if (e == 0 || !wl_grow(t, kind, e, n)) continue;
        t->wl_counts[kind][e] += 1;
        if (n) t->wl_sizes[kind][size_t{e} * n + cls] += 1;
    }
    category_count(t, r->category, r->subcategory, 1, 1);
    for (size_t i = 0; i < r->cc_full_abbreviations.count; ++i) {
        const vq_string &name = r->cc_full_abbreviations.items[i];
        content_add(t, name.data ? name.data : "", name.data ? name.len : 0, 1);
    }
}

// Adds from into into; into takes from's size classes when it has none yet.
void table_merge(stats_period *into, const stats_period *from) {
    if (!prepared(from)) return;
    if (!prepared(into)) table_prepare(into, from->size_bounds, from->size_class_count);
    // When the class counts differ, as after table_prepare ran out of memory on one side, n is 0:
    // totals and entry counts are still added, the per-class figures are not.
    uint32_t n = into->size_class_count == from->size_class_count ? into->size_class_count : 0;
    for (uint32_t c = 0; c < n; ++c) {
        into->time_sum[c] += from->time_sum[c];
        into->message_count[c] += from->message_count[c];
        if (from->time_max[c] > into->time_max[c]) into->time_max[c] = from->time_max[c];
    }
    for (uint32_t s = 0; s < STATS_SCORES; ++s) {
        into->score_count[s] += from->score_count[s];
        for (uint32_t c = 0; c < n; ++c) into->score_sizes[s * n + c] += from->score_sizes[s * n + c];
    }
    for (uint32_t k = 0; k < STATS_MESSAGE_COUNTERS; ++k) {
        into->counter_total[k] += from->counter_total[k];
        for (uint32_t c = 0; c < n; ++c) into->counter_sizes[k * n + c] += from->counter_sizes[k * n + c];
    }
    for (uint32_t kind = 0; kind < STATS_WHITELIST_KINDS; ++kind) {
        // Grown with the class count of into, not with n, which may be 0 here while into does have
        // classes.
        if (!from->wl_counts[kind] || !wl_grow(into, kind, from->wl_max[kind], into->size_class_count))
            continue;
        for (uint32_t e = 0; e <= from->wl_max[kind]; ++e) {
            into->wl_counts[kind][e] += from->wl_counts[kind][e];
            for (uint32_t c = 0; c < n; ++c)
                into->wl_sizes[kind][size_t{e} * n + c] += from->wl_sizes[kind][size_t{e} * n + c];
        }
    }
    for (uint32_t k = 1; from->category_rows && k <= from->category_count; ++k) {
        if (!category_grow(into, k) || !row_grow(into, k, from->category_row_sizes[k])) continue;
        for (uint32_t s = 0; s <= from->category_row_sizes[k]; ++s)
            into->category_rows[k][s] += from->category_rows[k][s];
    }
    for (uint32_t i = 0; i < from->content_category_count; ++i) {
        const stats_content_category &c = from->content_categories[i];
        content_add(into, c.name, c.length, c.count);
    }
}

// ---- Shards ----

struct shard {
    // Guards the tables, their bounds pointers and api. The owning thread takes it to count, other
    // threads in a fold or a stop.
    vq_mutex lock;
    // Two tables, because a thread may already count for the new period while its table of the old
    // one waits for the fold to reach it.
    stats_period slots[2];
    const period_bounds *slot_bounds[2];
    int64_t api[STATS_API_COUNTERS];
    bool registered;  // under the registry lock
    bool orphan;      // its thread has ended; the next fold frees it
};

std::atomic<bool> g_enabled{false};
std::atomic<bool> g_stopping{false};
std::atomic<uint64_t> g_session{1};
// The size classes of the period being counted; null until its first message.
std::atomic<period_bounds *> g_bounds{nullptr};

// Guards g_period. Where locks nest, the order is registry, period, shard; taking them in another
// order can deadlock against a fold.
vq_rwmutex period_lock;
stats_period g_period;
vq_mutex g_registry_lock;
shard **g_shards = nullptr;
size_t g_shard_count = 0, g_shard_room = 0;

struct locks_made {
    // Made during static initialisation and not destroyed here, so a thread that ends late can
    // still lock the registry in its shard_holder destructor.
    locks_made() {
        vq_rwmutex_init(&period_lock);
        vq_mutex_init(&g_registry_lock);
    }
};
const locks_made g_locks_made;

void bounds_free(period_bounds *b) {
    if (!b) return;
    std::free(b->items);
    std::free(b);
}

// The period's classes: made from the pinned configuration by the period's first message.
const period_bounds *current_bounds() {
    period_bounds *b = g_bounds.load(std::memory_order_acquire);
    if (b) return b;
    auto *made = static_cast<period_bounds *>(std::calloc(1, sizeof(period_bounds)));
    if (!made) return nullptr;
    const cfg_table_t *config = cfg_current();
    uint64_t n = config && config->stats_message_sizes ? config->stats_message_size_count : 0;
    if (n > UINT32_MAX) n = 0;
    made->items = zeroed<uint32_t>(n);
    if (!made->items) {
        std::free(made);
        return nullptr;
    }
    if (n) std::memcpy(made->items, config->stats_message_sizes, n * sizeof(uint32_t));
    made->count = static_cast<uint32_t>(n);
    // Threads on different shards may get here at once. One exchange wins; a loser frees its copy
    // and uses the winner's, so that the shards agree on one identity for the period.
    period_bounds *expected = nullptr;
    if (g_bounds.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    bounds_free(made);
    return expected;
}

void shard_drop(shard *s) {
    for (stats_period &t : s->slots) table_free(&t);
    s->slot_bounds[0] = s->slot_bounds[1] = nullptr;
    std::memset(s->api, 0, sizeof s->api);
}

// Removes the shard from the registry; the caller holds the registry lock.
void unregister_locked(shard *s) {
    for (size_t i = 0; i < g_shard_count; ++i)
        if (g_shards[i] == s) {
            // The last shard moves into the gap, so a loop over the registry must look at the same
            // index again after a removal.
            g_shards[i] = g_shards[--g_shard_count];
            break;
        }
    s->registered = false;
}

struct shard_holder {
    shard *s = nullptr;
    uint64_t session = 0;
    ~shard_holder() {
        if (!s) return;
        vq_mutex_lock(&g_registry_lock);
        // A registered shard may still hold counts, so it is left as an orphan for a later fold or
        // stop. One that is not registered has no other owner and is freed here.
        bool keep = s->registered;
        if (keep) s->orphan = true;
        vq_mutex_unlock(&g_registry_lock);
        if (keep) return;
        shard_drop(s);
        vq_mutex_destroy(&s->lock);
        std::free(s);
    }
};

thread_local shard_holder t_shard;

// The calling thread's shard, registered for the session in force; null without memory.
shard *my_shard() {
    uint64_t session = g_session.load(std::memory_order_acquire);
    if (t_shard.s && t_shard.session == session) return t_shard.s;
    if (!t_shard.s) {
        auto *s = static_cast<shard *>(std::calloc(1, sizeof(shard)));
        if (!s) return nullptr;
        vq_mutex_init(&s->lock);
        t_shard.s = s;
    }
    shard *s = t_shard.s;
    vq_mutex_lock(&g_registry_lock);
    // After a stop has passed the registry, no shard joins it again until the next start.
    if (!g_enabled.load(std::memory_order_acquire)) {
        vq_mutex_unlock(&g_registry_lock);
        return nullptr;
    }
    if (!s->registered) {
        if (g_shard_count == g_shard_room) {
            size_t room = g_shard_room ? g_shard_room * 2 : 16;
            void *p = std::realloc(g_shards, room * sizeof *g_shards);
            if (!p) {
                vq_mutex_unlock(&g_registry_lock);
                return nullptr;
            }
            g_shards = static_cast<shard **>(p);
            g_shard_room = room;
        }
        g_shards[g_shard_count++] = s;
        s->registered = true;
    }
    vq_mutex_unlock(&g_registry_lock);
    // Stores the value read before the lock, not the current one: if a start or stop came in
    // between, the next call sees a difference and goes through the registry again.
    t_shard.session = session;
    return s;
}

// The shard's table for the period of these classes; null when both are taken by others.
stats_period *slot_for(shard *s, const period_bounds *b) {
    // The search for the period's own table comes first; opening a free slot at once could give
    // one period two tables in the same shard.
    for (int i = 0; i < 2; ++i)
        if (s->slot_bounds[i] == b) return &s->slots[i];
    for (int i = 0; i < 2; ++i)
        if (!s->slot_bounds[i]) {
            s->slot_bounds[i] = b;
            table_prepare(&s->slots[i], b->items, b->count);
            return &s->slots[i];
        }
    return nullptr;
}

}  // namespace

void stats_accounting_start() {
    vq_rwmutex_wrlock(&period_lock);
    table_free(&g_period);
    std::memset(&g_period, 0, sizeof g_period);
    g_period.serial = 1;
    vq_rwmutex_unlock(&period_lock);
    g_stopping.store(false, std::memory_order_release);
    // Raised before counting is enabled, so a thread that sees it enabled also sees the new
    // session and does not rely on an old registration.
    g_session.fetch_add(1, std::memory_order_acq_rel);
    g_enabled.store(true, std::memory_order_release);
}

void stats_accounting_stopping() {
    g_stopping.store(true, std::memory_order_release);
}

void stats_accounting_stop() {
    // Counting goes off before the shards are visited, so a thread that gets a shard lock after
    // this loop has passed finds it off and adds nothing.
    g_enabled.store(false, std::memory_order_release);
    g_session.fetch_add(1, std::memory_order_acq_rel);
    vq_mutex_lock(&g_registry_lock);
    // Every shard lock is passed once: a bump that got in before is dropped with its shard.
    for (size_t i = 0; i < g_shard_count;) {
        shard *s = g_shards[i];
        vq_mutex_lock(&s->lock);
        shard_drop(s);
        vq_mutex_unlock(&s->lock);
        unregister_locked(s);
        if (s->orphan) {
            vq_mutex_destroy(&s->lock);
            std::free(s);
        }
    }
    vq_mutex_unlock(&g_registry_lock);
    bounds_free(g_bounds.exchange(nullptr, std::memory_order_acq_rel));
    vq_rwmutex_wrlock(&period_lock);
    table_free(&g_period);
    std::memset(&g_period, 0, sizeof g_period);
    vq_rwmutex_unlock(&period_lock);
}

bool stats_accounting_enabled() {
    return g_enabled.load(std::memory_order_acquire);
}

void stats_counter_add(uint32_t number, uint32_t value) {
    if (number >= STATS_API_COUNTERS || !g_enabled.load(std::memory_order_acquire)) return;
    shard *s = my_shard();
    if (!s) return;
    vq_mutex_lock(&s->lock);
    // Asked again under the shard lock: a stop may have emptied this shard since the first test,
    // and a value added now would be left over in it.
    if (g_enabled.load(std::memory_order_acquire)) s->api[number] += value;
    vq_mutex_unlock(&s->lock);
}

void stats_counter_set(uint32_t number, uint32_t value) {
    if (number >= STATS_API_COUNTERS || !g_enabled.load(std::memory_order_acquire) ||
        g_stopping.load(std::memory_order_acquire))
        return;
    // Sets the period's value directly, past the shards. Folds add to it: set to 5, with 3 then
    // added by a thread, it reads 8 after the fold.
    vq_rwmutex_wrlock(&period_lock);
    g_period.api_counters[number] = static_cast<int32_t>(value);
    vq_rwmutex_unlock(&period_lock);
}

void stats_add_message(const VQ_Tarv_MsgStats *record) {
    if (!record || !g_enabled.load(std::memory_order_acquire)) return;
    shard *s = my_shard();
    if (!s) return;
    vq_mutex_lock(&s->lock);
    if (g_enabled.load(std::memory_order_acquire)) {
        // Classes are fetched under the shard lock, so a fold that has just taken them away has to
        // wait for this message before it merges the shard.
        const period_bounds *b = current_bounds();
        stats_period *t = b ? slot_for(s, b) : nullptr;
        if (t) table_account(t, record);
    }
    vq_mutex_unlock(&s->lock);
}

void stats_period_fold() {
    // From here on new messages belong to the next period.
    period_bounds *old = g_bounds.exchange(nullptr, std::memory_order_acq_rel);
    vq_mutex_lock(&g_registry_lock);
    vq_rwmutex_wrlock(&period_lock);
    for (size_t i = 0; i < g_shard_count;) {
        shard *s = g_shards[i];
        vq_mutex_lock(&s->lock);
        for (int k = 0; k < 2; ++k) {
            // A table of another period stays for that period's own fold. When no message came,
            // old is null, and the null test keeps unused slots out.
            if (!s->slot_bounds[k] || s->slot_bounds[k] != old) continue;
            table_merge(&g_period, &s->slots[k]);
            table_free(&s->slots[k]);
            s->slot_bounds[k] = nullptr;
        }
        // Added values carry no period: all that the shard holds at this moment goes into the one
        // being folded.
        for (uint32_t c = 0; c < STATS_API_COUNTERS; ++c) {
            g_period.api_counters[c] += static_cast<int32_t>(s->api[c]);
            s->api[c] = 0;
        }
        // An orphan that still holds another period's table is kept until that one is merged.
        bool empty = !s->slot_bounds[0] && !s->slot_bounds[1];
        vq_mutex_unlock(&s->lock);
        if (s->orphan && empty) {
            unregister_locked(s);
            vq_mutex_destroy(&s->lock);
            std::free(s);
            continue;
        }
        ++i;
    }
    vq_rwmutex_unlock(&period_lock);
    vq_mutex_unlock(&g_registry_lock);
    // Freed after the last shard has let go of the pointer; earlier, its address could come back
    // as the next period's identity and the two would be mixed.
    bounds_free(old);
}

const stats_period *stats_period_read_begin() {
    // The read lock is held until stats_period_read_end, so the pointer and its arrays stay valid
    // in between. The reader must not fold, reset or set a value in that time, as those wait for
    // the write lock.
    vq_rwmutex_rdlock(&period_lock);
    return &g_period;
}

void stats_period_read_end() {
    vq_rwmutex_unlock(&period_lock);
}

void stats_period_reset() {
    // Counts still in the shards are not touched and arrive with a later fold. The wipe clears the
    // serial too, which stays 0 until stats_period_set_serial or a start sets it.
    vq_rwmutex_wrlock(&period_lock);
    table_free(&g_period);
    std::memset(&g_period, 0, sizeof g_period);
    vq_rwmutex_unlock(&period_lock);
}

void stats_period_set_serial(uint32_t serial) {
    vq_rwmutex_wrlock(&period_lock);
    g_period.serial = serial;
    vq_rwmutex_unlock(&period_lock);
}
