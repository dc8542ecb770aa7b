#pragma once
// The signature hot-set: the live verdict of every signature the engines produce, as an
// immutable-by-pointer snapshot (hotset_store) that readers hold a counted reference to.
// - Components (category table, engine tables, quickstart set) are counted and shared between
//   stores. Writers build a new store that shares what did not change and swap it in
//   (hotset_swap, hotset_set_category_precedence); readers keep the store they acquired until
//   they release it. Only the engine tables are also edited in place, by incremental updates,
//   each slot under its own slim lock (lookups take it shared) and the IPv4 table under its own.
// - Locks: the update lock serialises every writer; the store lock (spin) is held only to
//   exchange the current store. hotset_acquire takes no lock: it reads the current store under
//   a hazard slot, and an exchange waits until no reader is between loading the old store and
//   counting it before it drops the database's reference. Order: the configuration engine
//   lock, then the update lock, then the store lock or one table lock. Nothing here logs.
// - A component whose last reference goes is not freed on the releasing thread: it waits on the
//   database's reclaim list, which the next writer (or hotset_db_destroy) frees, so a scoring
//   thread that lets go of a superseded store never pays for freeing millions of entries. Once
//   the database is gone, the last store released frees what is left.
// - A null database, store or table reads as empty: every lookup misses, every enumeration is
//   empty, every writer fails.
// - Lookups never allocate. Packed verdicts: bit 0 rescan, bits 1-7 score, bits 8-15 category,
//   bits 16-31 sub-category.
// - Heap results (uint_list, precedence copies) are freed by the caller with their free call.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "analysis/pinnix_frontend.h"
#include "foundation/vq_arena.h"
#include "foundation/vq_hashtable.h"
#include "foundation/vq_ip.h"
#include "foundation/vq_mutex.h"
#include "foundation/vq_rectable.h"
#include "foundation/vq_refcount.h"
#include "scoring/hotset/sigstore.h"

constexpr uint32_t HOTSET_ENGINE_COUNT = 10;
constexpr uint32_t HOTSET_QUICKSTART_KEY = 12;
// An empty slot of the by-number arrays.
constexpr uint32_t HOTSET_NONE = 0xFFFFFFFFu;

struct hotset_verdict_t {
    uint32_t score;        // 0..127
    uint32_t category;     // 0..255
    uint32_t subcategory;  // 0..65535
    uint8_t rescan;        // 0 or 1
};

uint32_t hotset_verdict_pack(const hotset_verdict_t *verdict);
void hotset_verdict_unpack(uint32_t packed, hotset_verdict_t *out);

// ---- uint_list ----

struct uint_list {
    uint32_t *items;
    uint64_t count;
    uint64_t capacity;  // 256 at the first append, then doubling
};

uint_list *uint_list_new();
// Appends value unless present: false for a duplicate (the list unchanged), a null list or no
// memory.
bool uint_list_add_unique(uint_list *list, uint32_t value);
// The count, with the items in *items when items is given; 0 (and null) for a null list.
uint64_t uint_list_items(const uint_list *list, const uint32_t **items);
// A copy (null for a null list or no memory).
uint_list *uint_list_copy(const uint_list *list);
void uint_list_free(uint_list *list);

// ---- Components ----

enum : uint32_t {
    HOTSET_COMPONENT_CATEGORIES = 1,
    HOTSET_COMPONENT_ENGINES = 2,
    HOTSET_COMPONENT_QUICKSTART = 3,
};

// The head of every counted component (count 1 when made).
struct hotset_component {
    vq_refcount refs;
    uint32_t kind;
    hotset_component *reclaim_next;
};

struct hotset_category_t {
    pinnix_category_desc desc;  // name (in the table's names arena), number, rank (0 = not listed)
    uint32_t first_sub;         // position of the first sub-category, HOTSET_NONE without
    uint64_t sub_count;
    uint64_t subs_by_number;       // start of this category's slice of the index storage
    uint64_t subs_by_number_size;  // highest sub-category number + 1, 0 without sub-categories
};

struct hotset_subcategory_t {
    vq_string name;
    uint32_t number;
    uint32_t parent;  // position of the parent category
};

// References between entries are positions, so they survive the arrays' growth. A table is
// complete after hotset_category_table_finish (or as copied from a complete one); only complete
// tables go into stores.
struct hotset_category_table_t {
    hotset_component head;
    hotset_category_t *categories;  // capacity 128 at first, doubling
    uint64_t count;
    uint64_t capacity;
    uint32_t *by_number;  // category number -> position, HOTSET_NONE for unused numbers
    uint64_t by_number_size;
    hotset_subcategory_t *subcategories;  // capacity 256 at first, doubling; sorted when complete
    uint64_t sub_count;
    uint64_t sub_capacity;
    vq_arena names;       // block size shift 7
    uint32_t *sub_index;  // per category, sub-category number -> position, HOTSET_NONE if unused
    uint64_t sub_index_size;
};

struct hotset_engine_slot {
    vq_hashtable table;  // signature bytes (at most the engine's length) -> packed verdict
    vq_srwlock lock;
    uint32_t engine;  // id
};

struct hotset_engine_tables_t {
    hotset_component head;
    hotset_engine_slot slots[HOTSET_ENGINE_COUNT];  // in the engine list's order
    sigstore_ip_table_t *ipv4;                      // engine 17's verdicts (the splash slot stays empty)
    vq_srwlock ipv4_lock;
};

// Whiplash verdicts from the quickstart cache: 12-byte keys, 4-byte packed values.
struct hotset_quickstart_t {
    hotset_component head;
    vq_rectable table;
};

// Components whose last reference went, waiting for a writer to free them.
struct hotset_reclaim {
    vq_refcount refs;  // the database and every store
    vq_mutex lock;
    hotset_component *head;
};

struct hotset_store {
    vq_refcount refs;
    hotset_category_table_t *categories;
    hotset_engine_tables_t *engines;
    hotset_quickstart_t *quickstart;  // or null
    hotset_reclaim *reclaim;          // counted reference
};

struct hotset_db {
    vq_mutex update_lock;
    vq_mutex store_lock;
    std::atomic<hotset_store *> current;  // owning reference; readers load it without a lock
    uint_list precedence;   // most important category first; empty at start
    hotset_reclaim *reclaim;
};

// ---- Engines ----

// The slot of an engine id (0 to 9), -1 for an id that names no engine.
int hotset_engine_slot_index(uint32_t engine);
// The engine's maximum signature length (the key limit of its table), 0 for no engine.
uint32_t hotset_engine_signature_length(uint32_t engine);

// ---- Database ----

// A database with a first store (empty category table, fresh empty engine tables, no
// quickstart set) and an empty precedence; null when memory runs out.
hotset_db *hotset_db_create();
// Releases the current store, frees what waits for reclaiming, the precedence and the locks.
void hotset_db_destroy(hotset_db *db);
// The process's database, made on first use and destroyed at exit; null when it could not be
// made.
hotset_db *hotset_db_global();

// The current store with a reference added, null for a null database. Release it on any thread.
hotset_store *hotset_acquire(hotset_db *db);
void hotset_release(hotset_store *store);

// True with the verdict for the signature of the engine. Engine 17 takes a 24-character IP
// signature; with a quickstart set only whiplash signatures of 12 bytes can be found.
bool hotset_lookup(const hotset_store *store, uint32_t engine, const void *signature, size_t length,
                   hotset_verdict_t *out);
// IPv4 addresses only (kind 1); false for any other kind.
bool hotset_lookup_ip(const hotset_store *store, const vq_ip *ip, hotset_verdict_t *out);
// Host-order address; misses while a quickstart set is present.
bool hotset_lookup_ipv4(const hotset_store *store, uint32_t address, hotset_verdict_t *out);

// The store's categories and its by-number array (positions into the categories); zeros for a
// null store. Any output may be null.
void hotset_categories(const hotset_store *store, const hotset_category_t **categories, uint64_t *count,
                       const uint32_t **by_number, uint64_t *by_number_size);
// Null when the number is outside the by-number array or unused.
const hotset_category_t *hotset_category_by_number(const hotset_store *store, uint32_t number);
// The category's sub-category of that number in the store's table, or null.
const hotset_subcategory_t *hotset_subcategory_by_number(const hotset_store *store, uint32_t category,
                                                         uint32_t number);

// Called with the signature bytes and their length (for engine 17 the 8 upper-case hexadecimal
// digits of the address, NUL-terminated), the engine id, score, category and sub-category.
typedef bool (*hotset_signature_fn)(const char *signature, size_t length, uint32_t engine, uint32_t score,
                                    uint32_t category, uint32_t subcategory, void *user);
// Every signature of every engine in list order, each table under its lock taken shared. True
// unless the callback stopped it (engine 17's records are all passed whatever it answers) or
// memory for the IPv4 dump ran out.
bool hotset_for_each_signature(const hotset_store *store, hotset_signature_fn fn, void *user);

// The copy-on-write swap: under the update lock, the pre-step (when given) runs with the
// database; then a new store sharing every component of the current one goes to the mutator,
// which replaces one component (hotset_store_set_*); the store becomes current when the
// mutator says true. False when a step fails or for a null database.
typedef bool (*hotset_prestep_fn)(hotset_db *db, void *user);
typedef bool (*hotset_mutator_fn)(hotset_store *store, void *user);
bool hotset_swap(hotset_db *db, hotset_prestep_fn prestep, hotset_mutator_fn mutator, void *user);

// For mutators: put a component (or no quickstart set) in the store's place, taking over the
// caller's reference and releasing the one it replaces. A null component is refused (false)
// except for the quickstart set.
bool hotset_store_set_categories(hotset_store *store, hotset_category_table_t *table);
bool hotset_store_set_engine_tables(hotset_store *store, hotset_engine_tables_t *tables);
bool hotset_store_set_quickstart(hotset_store *store, hotset_quickstart_t *quickstart);

// Installs a copy of the list (the caller keeps its own): the database's precedence and the
// ranks of a new store's copy of the category table. False for a null argument or no memory.
bool hotset_set_category_precedence(hotset_db *db, const uint_list *list);
// A copy of the precedence, taken under the update lock; null for no database or no memory.
uint_list *hotset_get_category_precedence(hotset_db *db);
// Replaces the current store by one without a quickstart set.
bool hotset_drop_quickstart(hotset_db *db);

// ---- Components ----

// Empty engine tables (count 1) sized by the engines' bucket hints; null when any part fails.
hotset_engine_tables_t *hotset_engine_tables_new();
void hotset_engine_tables_retain(hotset_engine_tables_t *tables);
// Frees at the last reference (on the calling thread).
void hotset_engine_tables_release(hotset_engine_tables_t *tables);

hotset_category_table_t *hotset_category_table_new();
// Deep copy (entries, sub-categories, names, indexes); null for null or no memory.
hotset_category_table_t *hotset_category_table_copy(const hotset_category_table_t *table);
void hotset_category_table_release(hotset_category_table_t *table);
// Building: a category (rank 0) entered in the by-number array, which grows to number + 1
// slots (128 at first for smaller numbers); a number given twice refers to the later one.
bool hotset_category_table_add(hotset_category_table_t *table, uint32_t number, const vq_string *name);
// A sub-category of the category now numbered parent; false when there is none.
bool hotset_category_table_add_sub(hotset_category_table_t *table, uint32_t parent, uint32_t number,
                                   const vq_string *name);
// Sorts the sub-categories by (parent number, number), records each category's run and builds
// the by-number slices. False when memory runs out (the table is then unusable).
bool hotset_category_table_finish(hotset_category_table_t *table);
// Every rank 0, then the category numbered items[i] (when there is one) gets count - i.
void hotset_category_table_set_ranks(hotset_category_table_t *table, const uint32_t *items, uint64_t count);

// An empty quickstart set (count 1), or null.
hotset_quickstart_t *hotset_quickstart_new();
// Frees at the last reference (on the calling thread); null is ignored.
void hotset_quickstart_release(hotset_quickstart_t *quickstart);
