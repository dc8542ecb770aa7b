/*
 * Keeps the signature data behind one atomic pointer to the current store, a small shell that
 * refers to three counted components: category table, engine tables and quickstart. Readers take a
 * reference with hotset_acquire, look things up and give it back with hotset_release; pointers
 * they got from the store hold only that long. Writers go one at a time through hotset_swap, which
 * makes a new shell sharing the components, lets a mutator replace some, and installs it. A
 * component losing its last store is parked on a reclaim list, so freeing large tables is left to
 * a later drain. Engine tables can be shared by several stores at once and therefore have locks of
 * their own.
 */
#include "scoring/hotset/hotset_db.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_registry.h"
#include "foundation/vq_hazard.h"

namespace {

// A row's position in kEngines is also the engine's slot index in the engine tables, so both must
// follow the same order.
struct EngineRow {
    uint32_t id;
    size_t bucket_hint;  // 0: the table's default
};

// The engine list's order; the hints size each table once so that a full update never rehashes
// repeatedly.
constexpr EngineRow kEngines[HOTSET_ENGINE_COUNT] = {
    {PINNIX_ENGINE_WHIPLASH, 60000}, {PINNIX_ENGINE_MISHMASH, 300000},  {PINNIX_ENGINE_RELISH, 100000},
    {PINNIX_ENGINE_ULTRA, 10000},    {PINNIX_ENGINE_SPLASH, 0},         {PINNIX_ENGINE_IMSIG, 300000},
    {PINNIX_ENGINE_CUNNING, 10000},  {PINNIX_ENGINE_SWITCHBACK, 50000}, {PINNIX_ENGINE_EASTBAYSIG, 50000},
    {PINNIX_ENGINE_CHIPOTLE, 50000},
};

// Grows *items (count used, *capacity room) so one more fits: first to first_capacity, then
// doubling.
bool grow(void **items, uint64_t count, uint64_t *capacity, size_t item_size, uint64_t first_capacity) {
    if (count < *capacity) return true;
    // With a first capacity of 128 the room goes 128, 256, 512.
    uint64_t cap = *capacity ? *capacity * 2 : first_capacity;
    // The first test catches a doubling that wrapped around, the second a byte size that would. On
    // any failure the old array and capacity stay valid.
    if (cap <= count || cap > SIZE_MAX / item_size) return false;
    void *p = realloc(*items, cap * item_size);
    if (!p) return false;
    *items = p;
    *capacity = cap;
    return true;
}

// ---- Components ----

void category_table_free(hotset_category_table_t *t) {
    // Ignores the reference count: it is meant for the last release or for a table that was never
    // shared. Category names live in the arena and go with it.
    free(t->categories);
    free(t->by_number);
    free(t->subcategories);
    free(t->sub_index);
    vq_arena_free(&t->names);
    vq_refcount_destroy(&t->head.refs);
    free(t);
}

void engine_tables_free(hotset_engine_tables_t *t) {
    // Takes no slot lock, since without a reference left nobody else can be using the tables.
    for (hotset_engine_slot &slot : t->slots) {
        vq_hashtable_free(&slot.table);
        vq_srwlock_destroy(&slot.lock);
    }
    sigstore_ip_table_free(t->ipv4);
    vq_srwlock_destroy(&t->ipv4_lock);
    vq_refcount_destroy(&t->head.refs);
    free(t);
}

void quickstart_free(hotset_quickstart_t *q) {
    vq_rectable_free(&q->table);
    vq_refcount_destroy(&q->head.refs);
    free(q);
}

// Casts the common head back to its component by kind, which requires the head to be the first
// member of each component type.
void component_free(hotset_component *c) {
    switch (c->kind) {
        case HOTSET_COMPONENT_CATEGORIES:
            category_table_free(reinterpret_cast<hotset_category_table_t *>(c));
            break;
        case HOTSET_COMPONENT_ENGINES:
            engine_tables_free(reinterpret_cast<hotset_engine_tables_t *>(c));
            break;
        case HOTSET_COMPONENT_QUICKSTART:
            quickstart_free(reinterpret_cast<hotset_quickstart_t *>(c));
            break;
        default:
            break;
    }
}

void reclaim_drain(hotset_reclaim *r) {
    if (!r) return;
    vq_mutex_lock(&r->lock);
    // Only detaching the list happens under the lock. The freeing comes after it, so a reader
    // dropping a component waits for two pointer moves at most and not for whole tables.
    hotset_component *c = r->head;
    r->head = nullptr;
    vq_mutex_unlock(&r->lock);
    while (c) {
        // Read before the component, which contains the link, is freed.
        hotset_component *next = c->reclaim_next;
        component_free(c);
        c = next;
    }
}

hotset_reclaim *reclaim_new() {
    // Zeroed memory gives the empty list. The caller holds the first reference.
    hotset_reclaim *r = static_cast<hotset_reclaim *>(calloc(1, sizeof(hotset_reclaim)));
    if (!r) return nullptr;
    if (!vq_refcount_init(&r->refs)) {
        free(r);
        return nullptr;
    }
    if (!vq_mutex_init_ex(&r->lock)) {
        vq_refcount_destroy(&r->refs);
        free(r);
        return nullptr;
    }
    return r;
}

void reclaim_release(hotset_reclaim *r) {
    // The database and each store hold a reference, so the list outlives the last store even if
    // the database is destroyed first. The last holder frees whatever is still parked.
    if (!r || !vq_refcount_release(&r->refs)) return;
    reclaim_drain(r);
    vq_mutex_destroy(&r->lock);
    vq_refcount_destroy(&r->refs);
    free(r);
}

// Drops one reference; the last one parks the component on the reclaim list (or frees it when
// there is none).
void component_drop(hotset_component *c, hotset_reclaim *reclaim) {
    // Other holders keep the component alive; nothing more happens until the count runs out.
    if (!c || !vq_refcount_release(&c->refs)) return;
    if (!reclaim) {
        component_free(c);
        return;
    }
    vq_mutex_lock(&reclaim->lock);
    // Linked through the component itself, so parking needs no memory and cannot fail.
    c->reclaim_next = reclaim->head;
    reclaim->head = c;
    vq_mutex_unlock(&reclaim->lock);
}

bool component_init(hotset_component *c, uint32_t kind) {
    if (!vq_refcount_init(&c->refs)) return false;
    // component_free picks the destructor by this value.
    c->kind = kind;
    c->reclaim_next = nullptr;
    return true;
}

// ---- Stores ----

hotset_store *store_new(hotset_reclaim *reclaim) {
    hotset_store *s = static_cast<hotset_store *>(calloc(1, sizeof(hotset_store)));
    if (!s) return nullptr;
    if (!vq_refcount_init(&s->refs)) {
        free(s);
        return nullptr;
    }
    // Given back by hotset_release when the store goes.
    if (reclaim) vq_refcount_retain(&reclaim->refs);
    s->reclaim = reclaim;
    return s;
}

// A new store holding a new reference to each component of source.
hotset_store *store_share(const hotset_store *source) {
    // The source must stay alive during the call; hotset_swap ensures this by holding the update
    // lock, under which the current store is not replaced.
    hotset_store *s = store_new(source->reclaim);
    if (!s) return nullptr;
    s->categories = source->categories;
    s->engines = source->engines;
    s->quickstart = source->quickstart;
    // Each shared component needs its own count, as each store drops its components separately.
    if (s->categories) vq_refcount_retain(&s->categories->head.refs);
    if (s->engines) vq_refcount_retain(&s->engines->head.refs);
    if (s->quickstart) vq_refcount_retain(&s->quickstart->head.refs);
    return s;
}

// Makes store current; the old store is released after the store lock is left.
void store_install(hotset_db *db, hotset_store *store) {
    // Takes over the caller's reference to the new store as the database's own.
    vq_mutex_lock(&db->store_lock);
    hotset_store *old = db->current.exchange(store, std::memory_order_seq_cst);
    vq_mutex_unlock(&db->store_lock);
    // Without this wait the release below could free the store between a reader's load of the
    // pointer and its count.
    vq_hazard_wait_unused(old);  // a reader that loaded it has counted it by now
    hotset_release(old);
}

// Null for an unknown engine or a store without engine tables. The slot is writable even from a
// const store, because its lock changes on reading.
hotset_engine_slot *slot_of(const hotset_store *store, uint32_t engine) {
    int index = hotset_engine_slot_index(engine);
    if (!store || !store->engines || index < 0) return nullptr;
    return &store->engines->slots[index];
}

struct ForeachContext {
    hotset_signature_fn fn;
    void *user;
    uint32_t engine;
};

bool foreach_entry(const vq_string *key, void *value, void *user) {
    const ForeachContext &ctx = *static_cast<const ForeachContext *>(user);
    uint32_t packed;
    // Copied bytewise, so the value needs no particular alignment inside the table.
    memcpy(&packed, value, sizeof packed);
    hotset_verdict_t v;
    hotset_verdict_unpack(packed, &v);
    // Runs while the slot's lock is held shared, so the callback must not try to change the same
    // table.
    return ctx.fn(key->data, key->len, ctx.engine, v.score, v.category, v.subcategory, ctx.user);
}

// Passes the records of an IPv4 dump ("%08X%03d\n" each) to fn.
void foreach_ip_record(const char *text, hotset_signature_fn fn, void *user) {
    const char *p = text;
    while (*p) {
        const char *end = strchr(p, '\n');
        // A record needs eight hex digits and at least one more character before its newline;
        // anything shorter ends the walk.
        if (!end || end - p < 9) break;
        char hex[9];
        memcpy(hex, p, 8);
        hex[8] = '\0';
        uint32_t value = 0;
        std::from_chars(p + 8, end, value);
        // Only the low seven bits are the score: a stored 228 is reported as 100. Category and
        // subcategory are always 0 for addresses.
        fn(hex, 8, PINNIX_ENGINE_SPLASH, value & 0x7F, 0, 0, user);
        p = end + 1;
    }
}

int quickstart_compare(const void *a, const void *b) {
    return memcmp(a, b, HOTSET_QUICKSTART_KEY);
}

bool swap_out_quickstart(hotset_store *store, void *) {
    // Without a quickstart, lookups in the new store go to the engine tables again.
    return hotset_store_set_quickstart(store, nullptr);
}

// Puts value in the store's place of a component and drops the reference it replaces.
template <typename T>
bool replace_component(hotset_store *store, T *hotset_store::*field, T *value) {
    // The store becomes owner of value's reference. When there is no store the result is false and
    // value remains the caller's.
    if (!store) return false;
    T *old = store->*field;
    store->*field = value;
    // The current store usually still refers to the old component, so this often only lowers its
    // count; readers of that store are not disturbed.
    if (old) component_drop(&old->head, store->reclaim);
    return true;
}

// A new precedence: the database's list and a copy of the category table ranked by it, made
// under the update lock; the copy goes into the new store.
struct PrecedenceSwap {
    // Belongs to the caller. After the prestep it is an empty shell, its items having moved into
    // the database.
    uint_list *list;
    // Belongs to this struct until the mutator gives it to the store and sets it to null.
    hotset_category_table_t *table;
};

bool precedence_prestep(hotset_db *db, void *user) {
    auto &swap = *static_cast<PrecedenceSwap *>(user);
    hotset_store *current = db->current.load(std::memory_order_relaxed);  // writers hold the update lock
    swap.table = current ? hotset_category_table_copy(current->categories) : nullptr;
    // Checked before the database's list is touched, so a failed copy leaves the old precedence in
    // place.
    if (!swap.table) return false;
    free(db->precedence.items);
    // Moves the items instead of copying them. The source is reset right after, or freeing it
    // later would free the items a second time.
    db->precedence = *swap.list;
    *swap.list = uint_list{};
    // The table is still private here, so ranks can be written without disturbing readers of the
    // published one.
    hotset_category_table_set_ranks(swap.table, db->precedence.items, db->precedence.count);
    return true;
}

bool precedence_mutator(hotset_store *store, void *user) {
    auto &swap = *static_cast<PrecedenceSwap *>(user);
    hotset_store_set_categories(store, swap.table);
    // Tells hotset_set_category_precedence that there is no table left to free.
    swap.table = nullptr;
    return true;
}

}  // namespace

// ---- Verdicts ----

uint32_t hotset_verdict_pack(const hotset_verdict_t *v) {
    if (!v) return 0;
    // Bit 0 is rescan, bits 1 to 7 the score, 8 to 15 the category, 16 to 31 the subcategory.
    // Score 100, category 7, subcategory 2 without rescan give 0x000207C8. Larger values lose
    // their high bits: a score of 128 is stored as 0.
    return (v->rescan ? 1u : 0u) | (v->score & 0x7Fu) << 1 | (v->category & 0xFFu) << 8 |
           (v->subcategory & 0xFFFFu) << 16;
}

void hotset_verdict_unpack(uint32_t packed, hotset_verdict_t *out) {
    if (!out) return;
    out->score = (packed >> 1) & 0x7F;
    out->category = (packed >> 8) & 0xFF;
    out->subcategory = packed >> 16;
    // Rescan comes back as 0 or 1, whatever nonzero value was packed.
    out->rescan = static_cast<uint8_t>(packed & 1);
}

// ---- uint_list ----

uint_list *uint_list_new() {
    return static_cast<uint_list *>(calloc(1, sizeof(uint_list)));
}

bool uint_list_add_unique(uint_list *list, uint32_t value) {
    if (!list) return false;
    // False stands for a duplicate as well as for missing memory. Items keep their order of
    // insertion, which matters because the order serves as the precedence.
    for (uint64_t i = 0; i < list->count; ++i)
        if (list->items[i] == value) return false;
    void *items = list->items;
    if (!grow(&items, list->count, &list->capacity, sizeof(uint32_t), 256)) return false;
    list->items = static_cast<uint32_t *>(items);
    list->items[list->count++] = value;
    return true;
}

uint64_t uint_list_items(const uint_list *list, const uint32_t **items) {
    // Hands out the list's own array, which the next add may move.
    if (items) *items = list ? list->items : nullptr;
    return list ? list->count : 0;
}

uint_list *uint_list_copy(const uint_list *list) {
    if (!list) return nullptr;
    uint_list *copy = uint_list_new();
    // An empty list is copied without an item array; a null result here means the new list could
    // not be made.
    if (!copy || list->count == 0) return copy;
    copy->items = static_cast<uint32_t *>(malloc(list->count * sizeof(uint32_t)));
    if (!copy->items) {
        free(copy);
        return nullptr;
    }
    memcpy(copy->items, list->items, list->count * sizeof(uint32_t));
    copy->count = list->count;
    // Exactly full, so the next add enlarges the array.
    copy->capacity = list->count;
    return copy;
}

void uint_list_free(uint_list *list) {
    if (!list) return;
    free(list->items);
    free(list);
}

// ---- Engines ----

int hotset_engine_slot_index(uint32_t engine) {
    for (uint32_t i = 0; i < HOTSET_ENGINE_COUNT; ++i)
        if (kEngines[i].id == engine) return static_cast<int>(i);
    // Callers use the negative value to tell engines without a slot.
    return -1;
}

uint32_t hotset_engine_signature_length(uint32_t engine) {
    // Only engines with a slot have a length here, even if the registry knows more; all others
    // give 0.
    if (hotset_engine_slot_index(engine) < 0) return 0;
    const pinnix_engine *e = pinnix_engine_by_id(engine);
    return e ? static_cast<uint32_t>(e->signature_length) : 0;
}

hotset_engine_tables_t *hotset_engine_tables_new() {
    hotset_engine_tables_t *t =
        static_cast<hotset_engine_tables_t *>(calloc(1, sizeof(hotset_engine_tables_t)));
    if (!t) return nullptr;
    if (!component_init(&t->head, HOTSET_COMPONENT_ENGINES)) {
        free(t);
        return nullptr;
    }
    vq_srwlock_init(&t->ipv4_lock);
    // Counts the slots whose lock and table are both ready, so that the unwinding below touches no
    // others.
    uint32_t made = 0;
    bool ok = true;
    for (; made < HOTSET_ENGINE_COUNT; ++made) {
        hotset_engine_slot &slot = t->slots[made];
        vq_srwlock_init(&slot.lock);
        slot.engine = kEngines[made].id;
        if (vq_hashtable_init(&slot.table, sizeof(uint32_t), hotset_engine_signature_length(slot.engine),
                              kEngines[made].bucket_hint, nullptr) != VQ_HT_OK) {
            // This slot is not counted yet, so its lock has to be undone here.
            vq_srwlock_destroy(&slot.lock);
            ok = false;
            break;
        }
    }
    if (ok && sigstore_ip_table_new(&t->ipv4) != 0) ok = false;
    if (ok) return t;
    // Undoes the finished slots, also when only the address table could not be made.
    for (uint32_t i = 0; i < made; ++i) {
        vq_hashtable_free(&t->slots[i].table);
        vq_srwlock_destroy(&t->slots[i].lock);
    }
    vq_srwlock_destroy(&t->ipv4_lock);
    vq_refcount_destroy(&t->head.refs);
    free(t);
    return nullptr;
}

void hotset_engine_tables_retain(hotset_engine_tables_t *tables) {
    if (tables) vq_refcount_retain(&tables->head.refs);
}

void hotset_engine_tables_release(hotset_engine_tables_t *tables) {
    // Without a reclaim list the last release frees the tables at once, on the calling thread.
    if (tables) component_drop(&tables->head, nullptr);
}

// ---- Category tables ----

hotset_category_table_t *hotset_category_table_new() {
    hotset_category_table_t *t =
        static_cast<hotset_category_table_t *>(calloc(1, sizeof(hotset_category_table_t)));
    if (!t) return nullptr;
    if (!component_init(&t->head, HOTSET_COMPONENT_CATEGORIES)) {
        free(t);
        return nullptr;
    }
    vq_arena_init(&t->names);
    t->names.shift = 7;
    return t;
}

void hotset_category_table_release(hotset_category_table_t *table) {
    if (table) component_drop(&table->head, nullptr);
}

bool hotset_category_table_add(hotset_category_table_t *t, uint32_t number, const vq_string *name) {
    // Positions are stored as 32-bit values and HOTSET_NONE means no entry, so no category may get
    // that position.
    if (!t || !name || t->count >= HOTSET_NONE) return false;
    void *items = t->categories;
    if (!grow(&items, t->count, &t->capacity, sizeof(hotset_category_t), 128)) return false;
    t->categories = static_cast<hotset_category_t *>(items);
    if (number >= t->by_number_size) {
        // by_number is indexed directly by category number: number 300 needs 301 places. The first
        // allocation has at least 128.
        uint64_t size = static_cast<uint64_t>(number) + 1;
        if (t->by_number_size == 0 && size < 128) size = 128;
        if (size > SIZE_MAX / sizeof(uint32_t)) return false;
        void *p = realloc(t->by_number, size * sizeof(uint32_t));
        if (!p) return false;
        t->by_number = static_cast<uint32_t *>(p);
        // The added places must say "none", or lookups would follow random positions.
        for (uint64_t i = t->by_number_size; i < size; ++i) t->by_number[i] = HOTSET_NONE;
        t->by_number_size = size;
    }
    vq_string copy;
    // A failure here leaves the count unchanged; the larger arrays remain and do no harm.
    if (!vq_arena_dup_cstr(&t->names, name, &copy)) return false;
    hotset_category_t &c = t->categories[t->count];
    c = hotset_category_t{};
    c.desc.name = copy;
    c.desc.number = number;
    c.desc.rank = 0;
    c.first_sub = HOTSET_NONE;
    // If a number is added twice, lookups by number find the later entry, while both stay in the
    // array.
    t->by_number[number] = static_cast<uint32_t>(t->count);
    t->count++;
    return true;
}

bool hotset_category_table_add_sub(hotset_category_table_t *t, uint32_t parent, uint32_t number,
                                   const vq_string *name) {
    // The parent is given by category number and must have been added before its sub-categories.
    if (!t || !name || parent >= t->by_number_size || t->by_number[parent] == HOTSET_NONE ||
        t->sub_count >= HOTSET_NONE)
        return false;
    void *items = t->subcategories;
    if (!grow(&items, t->sub_count, &t->sub_capacity, sizeof(hotset_subcategory_t), 256)) return false;
    t->subcategories = static_cast<hotset_subcategory_t *>(items);
    vq_string copy;
    if (!vq_arena_dup_cstr(&t->names, name, &copy)) return false;
    // Stores the parent's position, which stays right when the array moves or is copied. Lookup by
    // number works only after hotset_category_table_finish.
    t->subcategories[t->sub_count++] = hotset_subcategory_t{copy, number, t->by_number[parent]};
    return true;
}

bool hotset_category_table_finish(hotset_category_table_t *t) {
    if (!t) return false;
    // Groups the sub-categories by parent and builds the number index. It belongs after the last
    // add, since sorting moves entries and the index refers to their positions.
    const hotset_category_t *cats = t->categories;
    // Stable, so that of two sub-categories with one number the later one is found by number.
    std::stable_sort(t->subcategories, t->subcategories + t->sub_count,
                     [cats](const hotset_subcategory_t &a, const hotset_subcategory_t &b) {
                         uint32_t pa = cats[a.parent].desc.number;
                         uint32_t pb = cats[b.parent].desc.number;
                         if (pa != pb) return pa < pb;
                         // Categories sharing a number are told apart by position, so each
                         // category's sub-categories form one unbroken run.
                         if (a.parent != b.parent) return a.parent < b.parent;
                         return a.number < b.number;
                     });
    for (uint64_t i = 0; i < t->count; ++i) {
        hotset_category_t &c = t->categories[i];
        // Clears the results of an earlier call, which would otherwise be added to.
        c.first_sub = HOTSET_NONE;
        c.sub_count = 0;
        c.subs_by_number = 0;
        c.subs_by_number_size = 0;
    }
    uint64_t index_size = 0;
    for (uint64_t i = 0; i < t->sub_count; ++i) {
        const hotset_subcategory_t &s = t->subcategories[i];
        hotset_category_t &c = t->categories[s.parent];
        if (c.sub_count == 0) c.first_sub = static_cast<uint32_t>(i);
        c.sub_count++;
        // Sorted by number within the run: the last one is the highest.
        uint64_t size = static_cast<uint64_t>(s.number) + 1;
        if (size > c.subs_by_number_size) {
            // Adds only the growth: sub-categories 1 and 4 first need 2 places, then 5, and
            // contribute 5 in total.
            index_size += size - c.subs_by_number_size;
            c.subs_by_number_size = size;
        }
    }
    free(t->sub_index);
    t->sub_index = nullptr;
    t->sub_index_size = 0;
    // No sub-categories at all, so no index is needed.
    if (index_size == 0) return true;
    if (index_size > SIZE_MAX / sizeof(uint32_t)) return false;
    t->sub_index = static_cast<uint32_t *>(malloc(index_size * sizeof(uint32_t)));
    // The categories already have their sizes, but sub_index_size is still 0, so lookups are
    // stopped by their bounds test.
    if (!t->sub_index) return false;
    for (uint64_t i = 0; i < index_size; ++i) t->sub_index[i] = HOTSET_NONE;
    t->sub_index_size = index_size;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < t->count; ++i) {
        hotset_category_t &c = t->categories[i];
        if (c.sub_count == 0) continue;
        // The categories share one index array, each with its own section. If the first needs 5
        // places, the second starts at 5 and finds its sub-category 2 at 7.
        c.subs_by_number = offset;
        for (uint64_t k = 0; k < c.sub_count; ++k) {
            uint32_t pos = c.first_sub + static_cast<uint32_t>(k);
            // Equal numbers overwrite one another, so the last of the run is the one found.
            t->sub_index[offset + t->subcategories[pos].number] = pos;
        }
        offset += c.subs_by_number_size;
    }
    return true;
}

hotset_category_table_t *hotset_category_table_copy(const hotset_category_table_t *src) {
    if (!src) return nullptr;
    hotset_category_table_t *t = hotset_category_table_new();
    if (!t) return nullptr;
    auto copy_array = [](const void *from, uint64_t n, size_t size, void **to) {
        // An empty array stays null and counts as success.
        if (n == 0) return true;
        *to = malloc(n * size);
        if (!*to) return false;
        memcpy(*to, from, n * size);
        return true;
    };
    void *cats = nullptr;
    void *by_number = nullptr;
    void *subs = nullptr;
    void *index = nullptr;
    bool ok = copy_array(src->categories, src->count, sizeof(hotset_category_t), &cats) &&
              copy_array(src->by_number, src->by_number_size, sizeof(uint32_t), &by_number) &&
              copy_array(src->subcategories, src->sub_count, sizeof(hotset_subcategory_t), &subs) &&
              copy_array(src->sub_index, src->sub_index_size, sizeof(uint32_t), &index);
    // Assigned even after a failure, so that category_table_free releases whatever was copied.
    t->categories = static_cast<hotset_category_t *>(cats);
    // Counts follow the pointers: an array that was not copied has count 0.
    t->count = t->capacity = cats ? src->count : 0;
    t->by_number = static_cast<uint32_t *>(by_number);
    t->by_number_size = by_number ? src->by_number_size : 0;
    t->subcategories = static_cast<hotset_subcategory_t *>(subs);
    t->sub_count = t->sub_capacity = subs ? src->sub_count : 0;
    t->sub_index = static_cast<uint32_t *>(index);
    t->sub_index_size = index ? src->sub_index_size : 0;
    // The copied entries still point to names in the source's arena. Each name is copied anew, or
    // the table would dangle once the source is freed.
    for (uint64_t i = 0; ok && i < t->count; ++i)
        ok = vq_arena_dup_cstr(&t->names, &src->categories[i].desc.name, &t->categories[i].desc.name);
    for (uint64_t i = 0; ok && i < t->sub_count; ++i)
        ok = vq_arena_dup_cstr(&t->names, &src->subcategories[i].name, &t->subcategories[i].name);
    if (!ok) {
        category_table_free(t);
        return nullptr;
    }
    return t;
}

void hotset_category_table_set_ranks(hotset_category_table_t *t, const uint32_t *items, uint64_t count) {
    if (!t) return;
    // Categories missing from the list keep rank 0, below every listed one.
    for (uint64_t i = 0; i < t->count; ++i) t->categories[i].desc.rank = 0;
    for (uint64_t i = 0; items && i < count; ++i) {
        uint32_t number = items[i];
        // An unknown number is skipped but still uses up its place in the ranking.
        if (number >= t->by_number_size || t->by_number[number] == HOTSET_NONE) continue;
        // The first item ranks highest: the list 7, 3, 9 gives ranks 3, 2 and 1.
        uint64_t rank = count - i;
        t->categories[t->by_number[number]].desc.rank =
            rank > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(rank);
    }
}

// ---- Quickstart ----

hotset_quickstart_t *hotset_quickstart_new() {
    hotset_quickstart_t *q = static_cast<hotset_quickstart_t *>(calloc(1, sizeof(hotset_quickstart_t)));
    if (!q) return nullptr;
    if (!component_init(&q->head, HOTSET_COMPONENT_QUICKSTART)) {
        free(q);
        return nullptr;
    }
    // Maps keys of HOTSET_QUICKSTART_KEY bytes to packed verdicts, the same 32-bit form the engine
    // tables hold.
    if (vq_rectable_init(&q->table, HOTSET_QUICKSTART_KEY, quickstart_compare, sizeof(uint32_t), 0,
                         nullptr) != VQ_RECTABLE_OK) {
        vq_refcount_destroy(&q->head.refs);
        free(q);
        return nullptr;
    }
    return q;
}

void hotset_quickstart_release(hotset_quickstart_t *quickstart) {
    if (quickstart) component_drop(&quickstart->head, nullptr);
}

// ---- Database ----

hotset_db *hotset_db_create() {
    hotset_db *db = static_cast<hotset_db *>(calloc(1, sizeof(hotset_db)));
    if (!db) return nullptr;
    // Serialises writers for a whole swap, including the prestep.
    if (!vq_mutex_init_ex(&db->update_lock)) {
        free(db);
        return nullptr;
    }
    // Held only for the pointer exchange, which suits a spinning lock.
    if (!vq_mutex_init_spin(&db->store_lock)) {
        vq_mutex_destroy(&db->update_lock);
        free(db);
        return nullptr;
    }
    db->reclaim = reclaim_new();
    hotset_store *store = db->reclaim ? store_new(db->reclaim) : nullptr;
    if (store) {
        store->categories = hotset_category_table_new();
        store->engines = hotset_engine_tables_new();
    }
    if (!store || !store->categories || !store->engines) {
        // The store goes first: its components are parked on the reclaim list, which the next line
        // then empties and frees.
        hotset_release(store);
        reclaim_release(db->reclaim);
        vq_mutex_destroy(&db->store_lock);
        vq_mutex_destroy(&db->update_lock);
        free(db);
        return nullptr;
    }
    // Release order makes the finished store visible before its pointer.
    db->current.store(store, std::memory_order_release);
    return db;
}

void hotset_db_destroy(hotset_db *db) {
    if (!db) return;
    // No wait for readers here, so nobody may still be inside hotset_acquire. A reader that
    // already holds a store can keep it and release it later.
    hotset_release(db->current.exchange(nullptr));
    reclaim_drain(db->reclaim);
    reclaim_release(db->reclaim);
    free(db->precedence.items);
    vq_mutex_destroy(&db->store_lock);
    vq_mutex_destroy(&db->update_lock);
    free(db);
}

hotset_db *hotset_db_global() {
    struct Holder {
        hotset_db *db = hotset_db_create();
        ~Holder() { hotset_db_destroy(db); }
    };
    // Created at the first call, which C++ makes thread-safe, and destroyed at program exit. The
    // database is null if creation failed; hotset_acquire then returns null.
    static Holder holder;
    return holder.db;
}

hotset_store *hotset_acquire(hotset_db *db) {
    if (!db) return nullptr;
    // The count is raised while the hazard protects the pointer; store_install waits for exactly
    // this before it releases the old store.
    return vq_hazard_acquire(db->current, [](hotset_store *s) { vq_refcount_retain(&s->refs); });
}

void hotset_release(hotset_store *store) {
    if (!store || !vq_refcount_release(&store->refs)) return;
    // The components must go before the reference to the reclaim list, because they may be parked
    // on it.
    if (store->categories) component_drop(&store->categories->head, store->reclaim);
    if (store->engines) component_drop(&store->engines->head, store->reclaim);
    if (store->quickstart) component_drop(&store->quickstart->head, store->reclaim);
    reclaim_release(store->reclaim);
    vq_refcount_destroy(&store->refs);
    free(store);
}

bool hotset_lookup(const hotset_store *store, uint32_t engine, const void *signature, size_t length,
                   hotset_verdict_t *out) {
    // A null signature is allowed only with length 0.
    if (!store || (!signature && length)) return false;
    // These signatures are encoded addresses, so they are decoded and looked up in the address
    // table instead of a slot.
    if (engine == PINNIX_ENGINE_SPLASH) {
        if (length != SIGSTORE_SIGNATURE_LEN) return false;
        vq_string text{static_cast<const char *>(signature), length};
        uint32_t address;
        return sigstore_decode_ipv4(&text, &address) && hotset_lookup_ipv4(store, address, out);
    }
    uint32_t packed;
    // While a quickstart is present it alone answers: one engine, one key length, and all other
    // lookups miss without a look at the engine tables.
    if (store->quickstart) {
        if (engine != PINNIX_ENGINE_WHIPLASH || length != HOTSET_QUICKSTART_KEY) return false;
        if (vq_rectable_find(&store->quickstart->table, signature, &packed) != VQ_RECTABLE_OK) return false;
    } else {
        hotset_engine_slot *slot = slot_of(store, engine);
        if (!slot) return false;
        // Holding the store keeps the tables alive but not unchanged. The lock covers the search,
        // and the value is copied out before it is left.
        vq_srwlock_acquire_shared(&slot->lock);
        int rc = vq_hashtable_find(&slot->table, signature, length, &packed);
        vq_srwlock_release_shared(&slot->lock);
        if (rc != VQ_HT_OK) return false;
    }
    hotset_verdict_unpack(packed, out);
    return true;
}

bool hotset_lookup_ip(const hotset_store *store, const vq_ip *ip, hotset_verdict_t *out) {
    // Other address kinds have no table and count as not found.
    if (!ip || ip->kind != VQ_IP_V4) return false;
    return hotset_lookup_ipv4(store, ip->v4, out);
}

bool hotset_lookup_ipv4(const hotset_store *store, uint32_t address, hotset_verdict_t *out) {
    // A store with a quickstart has no answers for addresses either.
    if (!store || store->quickstart || !store->engines) return false;
    hotset_engine_tables_t *t = store->engines;
    uint16_t value = 0;
    vq_srwlock_acquire_shared(&t->ipv4_lock);
    int rc = sigstore_ip_find(t->ipv4, address, &value);
    vq_srwlock_release_shared(&t->ipv4_lock);
    if (rc != 0) return false;
    // Only the low seven bits are the score; rescan, category and subcategory are 0 for addresses.
    if (out) *out = hotset_verdict_t{static_cast<uint32_t>(value & 0x7F), 0, 0, 0};
    return true;
}

void hotset_categories(const hotset_store *store, const hotset_category_t **categories, uint64_t *count,
                       const uint32_t **by_number, uint64_t *by_number_size) {
    // The arrays still belong to the store and are valid until it is released.
    const hotset_category_table_t *t = store ? store->categories : nullptr;
    if (categories) *categories = t ? t->categories : nullptr;
    if (count) *count = t ? t->count : 0;
    if (by_number) *by_number = t ? t->by_number : nullptr;
    if (by_number_size) *by_number_size = t ? t->by_number_size : 0;
}

const hotset_category_t *hotset_category_by_number(const hotset_store *store, uint32_t number) {
    const hotset_category_table_t *t = store ? store->categories : nullptr;
    // Numbers beyond the index and gaps inside it both give null.
    if (!t || number >= t->by_number_size || t->by_number[number] == HOTSET_NONE) return nullptr;
    return &t->categories[t->by_number[number]];
}

const hotset_subcategory_t *hotset_subcategory_by_number(const hotset_store *store, uint32_t category,
                                                         uint32_t number) {
    const hotset_category_t *c = hotset_category_by_number(store, category);
    if (!c || number >= c->subs_by_number_size) return nullptr;
    const hotset_category_table_t *t = store->categories;
    // The category's section start plus the number; the bounds test also covers a table whose
    // index was not built.
    uint64_t at = c->subs_by_number + number;
    if (at >= t->sub_index_size || t->sub_index[at] == HOTSET_NONE) return nullptr;
    return &t->subcategories[t->sub_index[at]];
}

bool hotset_for_each_signature(const hotset_store *store, hotset_signature_fn fn, void *user) {
    // Nothing to visit counts as success. A quickstart's entries are not visited.
    if (!store || !store->engines || !fn) return true;
    hotset_engine_tables_t *t = store->engines;
    for (hotset_engine_slot &slot : t->slots) {
        if (slot.engine == PINNIX_ENGINE_SPLASH) {
            char *text = nullptr;
            vq_srwlock_acquire_shared(&t->ipv4_lock);
            // Dumped to text under the lock and walked after it, so the callback does not hold up
            // changes to the address table.
            bool dumped = sigstore_ip_dump(t->ipv4, &text);
            vq_srwlock_release_shared(&t->ipv4_lock);
            if (!dumped) return false;
            foreach_ip_record(text, fn, user);
            free(text);
            continue;
        }
        ForeachContext ctx{fn, user, slot.engine};
        vq_srwlock_acquire_shared(&slot.lock);
        // An empty table is skipped; a walk that reports failure ends the whole visit with false,
        // and later engines are not reached.
        bool ok = slot.table.entry_count == 0 || vq_hashtable_foreach(&slot.table, foreach_entry, &ctx);
        vq_srwlock_release_shared(&slot.lock);
        if (!ok) return false;
    }
    return true;
}

bool hotset_swap(hotset_db *db, hotset_prestep_fn prestep, hotset_mutator_fn mutator, void *user) {
    if (!db) return false;
    vq_mutex_lock(&db->update_lock);
    // A prestep works under the update lock on the database itself; if it fails, no store is made.
    // Without a mutator its result is the result of the swap.
    bool ok = !prestep || prestep(db, user);
    if (ok && mutator) {
        // Relaxed order is enough, since the pointer changes only under the lock held here.
        hotset_store *current = db->current.load(std::memory_order_relaxed);
        hotset_store *store = current ? store_share(current) : nullptr;
        // The mutator works on a store no reader can see yet. If it fails, the release below drops
        // that store and the current one stays.
        ok = store && mutator(store, user);
        if (ok)
            store_install(db, store);
        else
            hotset_release(store);
    }
    vq_mutex_unlock(&db->update_lock);
    // After the lock, so freeing large tables does not hold up other writers. It also clears
    // components parked by readers since the last swap.
    reclaim_drain(db->reclaim);
    return ok;
}

bool hotset_store_set_categories(hotset_store *store, hotset_category_table_t *table) {
    // A null table is refused, since a store is not to lose its categories this way. On false the
    // caller still owns the table.
    return table && replace_component(store, &hotset_store::categories, table);
}

bool hotset_store_set_engine_tables(hotset_store *store, hotset_engine_tables_t *tables) {
    return tables && replace_component(store, &hotset_store::engines, tables);
}

bool hotset_store_set_quickstart(hotset_store *store, hotset_quickstart_t *quickstart) {
    // Null is allowed here and removes the quickstart.
    return replace_component(store, &hotset_store::quickstart, quickstart);
}

bool hotset_set_category_precedence(hotset_db *db, const uint_list *list) {
    if (!db || !list) return false;
    PrecedenceSwap swap{uint_list_copy(list), nullptr};
    if (!swap.list) return false;
    bool ok = hotset_swap(db, precedence_prestep, precedence_mutator, &swap);
    // Still set only when the mutator did not take it. No store refers to it then, so it is freed
    // directly.
    if (swap.table) category_table_free(swap.table);
    uint_list_free(swap.list);
    return ok;
}

uint_list *hotset_get_category_precedence(hotset_db *db) {
    if (!db) return nullptr;
    // The prestep replaces the list under the same lock, so the copy cannot catch it halfway.
    vq_mutex_lock(&db->update_lock);
    uint_list *copy = uint_list_copy(&db->precedence);
    vq_mutex_unlock(&db->update_lock);
    return copy;
}

bool hotset_drop_quickstart(hotset_db *db) {
    return hotset_swap(db, nullptr, swap_out_quickstart, nullptr);
}
