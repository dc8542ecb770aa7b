#pragma once
// The configuration engine: sources and their stores, configuration items, the commit of a
// source's items into a new generation, the generation list, the configuration report and the
// dump of a generation.
// - Locks. The engine lock serialises commits, the report, the dump and every access to the
//   rows' run-time fields, the key index and the source stores; callers of cfe_commit hold it
//   (cfe_engine_lock), cfe_report_sources and cfe_dump_table take it themselves (it is not
//   re-entrant). The list lock serialises publishes and the engine stop over the generation
//   list; it is taken inside the engine lock and held only for pointer and count operations.
// - Generations: cfg_table_borrow adds a reference to the current one and cfg_table_return
//   drops it, both without a lock (the current generation is an atomic pointer read under a
//   hazard slot, the count is atomic), so a borrower never waits for a commit. A publish frees
//   every older generation nobody references, except the one current until then, once no
//   borrower is between loading it and counting it. A published generation is never written
//   again.
// - Items and stores: a store is a vq_hashtable from lower-case key name (at most 50 bytes) to
//   cfg_item_t *. The five source stores own their items; request stores may or may not.
// - cfe_engine_start / cfe_engine_stop run while no other thread uses the engine; both put every
//   row's current source, current value and flags back as they were before the first commit.

#include <cstddef>
#include <cstdint>

#include "config/cfe_params.h"
#include "foundation/vq_hashtable.h"
#include "foundation/vq_strbuf.h"

// Internal result codes.
enum cfe_result : int {
    CFE_OK = 0,
    CFE_NO_CHANGE = 1,
    CFE_OK_WARNING = 2,
    CFE_UNKNOWN_ERROR = 3,
    CFE_BAD_KEY = 4,
    CFE_DEPRECATED = 5,
    CFE_BAD_SOURCE = 6,
    CFE_NULL_VALUE = 7,
    CFE_SYNTAX_ERROR = 8,
    CFE_BAD_VALUE = 9,
    CFE_IMMUTABLE = 10,
    CFE_FAILED = 11,
    CFE_LOW_PRECEDENCE = 12,
};

constexpr size_t CFG_REASON_SIZE = 256;

struct cfg_item_t {
    char *key;         // owned
    char *value;       // owned; null withdraws the source's value
    char *normalised;  // owned; the handler's normalised value
    int32_t result;
    char reason[CFG_REASON_SIZE];
    uint32_t source;
    int32_t enabled;
    uint32_t extra_flags;  // ORed into the row's flags when the value comes into force
};

// Copies of key and value (either may be null); source 0, no extra flags, enabled. Null when
// memory runs out.
cfg_item_t *cfg_item_new(const char *key, const char *value);
cfg_item_t *cfg_item_new_src(const char *key, const char *value, uint32_t source, uint32_t extra_flags);
void cfg_item_free(cfg_item_t *item);
// Store free callback: slot is the address of an item pointer; frees the item.
void cfg_item_release(void *slot);

// "Ok" ... "Immutable", "Operation failed"; "Unknown config error" for 3, 12 and any other code.
const char *cfe_result_name(int code);
// The code VQ_Tarv_CFE_EXTERNAL_ChangeConfig reports for an internal code (2 for unknown codes).
uint32_t cfe_external_result(int code);

// "Code", "Default Cfg", "Cfg File", "User Cfg", "ACF Cfg", "Override Cfg"; "Unknown Cfg Source".
const char *cfg_source_name(uint32_t kind);
// Report letter: d, c, u, a, l; '-' for 0 and unknown kinds.
char cfg_source_letter(uint32_t kind);
// True for the codes a commit counts as a refusal: all but 0, 1, 2, 5 and 12.
bool cfe_result_is_refusal(int code);
// True when kind is on the zero-terminated precedence list (a null list holds nothing).
bool cfe_precedence_lists(const uint32_t *precedence, uint32_t kind);
// Lower-cases the ASCII letters of a key name in place, as stores keep them; null is ignored.
void cfe_lower_key(char *key);
// True when an item of item_source outranks the value of current_source on a row with this
// precedence list (an equal rank replaces its own value).
bool cfe_precedence_is_high(uint32_t item_source, const uint32_t *precedence, uint32_t current_source);

// Request and source stores: values of pointer size, keys of at most 50 bytes. With owns_items
// the store frees its items. vq_hashtable codes.
int cfe_store_init(vq_hashtable *store, size_t buckets, bool owns_items);
// Lower-cases the item's key and inserts the item under it: 0, 2 when that key is already
// there (nothing changes), 3 for a null or over-long key, 4 out of memory.
int cfe_store_insert(vq_hashtable *store, cfg_item_t *item);
// The item under key (compared exactly), or null.
cfg_item_t *cfe_store_find(const vq_hashtable *store, const char *key);
// The store of a source kind; kind 0 and unknown kinds share the store of kind 1. Null while
// the engine is down. Guarded by the engine lock.
vq_hashtable *cfe_source_store(uint32_t kind);

// Starts the engine over the row table (rows are restored first): the list lock, a first
// generation (cfgid 0) published as current, the engine lock, the key index and the five source
// stores. An engine still running is stopped first. 0, or -1 when a part cannot be made or a row
// name is empty, longer than 50 bytes or repeated (nothing is left running).
int cfe_engine_start(cfe_param_t *rows, size_t count, const char *config_dir, char separator);
// Frees every generation whatever its references, the key index and the source stores, clears
// the started flag and restores the rows.
void cfe_engine_stop();
bool cfe_engine_running();
// The engine lock, held for writing.
void cfe_engine_lock();
void cfe_engine_unlock();
// After the engine start, items for immutable keys are refused.
void cfe_set_started(bool started);
bool cfe_is_started();
// The row of a key name (compared exactly), or null.
cfe_param_t *cfe_find_row(const char *name);

// A new table with cfgid 0, no references, levels 6 and 6, a copy of the directory, no key
// values. Null when memory runs out.
cfg_table_t *cfg_table_new(const char *config_dir, char separator);
// 0 with a reference to the current generation, -1 with null when there is none.
int cfg_table_borrow(cfg_table_t **out);
void cfg_table_return(cfg_table_t *table);
// 0 with a new generation (cfgid + 1, no references) whose key values the rows' handlers copied;
// 1 for a null source or when memory runs out.
int cfg_table_copy(cfg_table_t **out, cfg_table_t *source);
// Resets every key value through the rows' handlers and frees the table. Null is ignored.
void cfg_table_free(cfg_table_t *table);
// Makes the table current, freeing the unreferenced older generations. 0; -1 for a null table
// or while the engine is down.
int cfg_table_publish(cfg_table_t *table);

// Commits a request store's items as the given source kind into a new generation: 0, 2 when an
// item was skipped or refused (each item keeps its result and reason), 11 when no generation
// could be borrowed or copied (nothing published). The caller holds the engine lock.
int cfe_commit(vq_hashtable *request, uint32_t source, bool log_commits);
// One item on one row: 0, 12 (low precedence) or the refusal code.
int cfe_commit_key(cfg_table_t *next, cfg_table_t *scratch, cfe_param_t *row, cfg_item_t *item,
                   bool log_commits);

// For key handlers inside a commit (takes no lock): the value of the key in the first source
// of its precedence list that lies in the mask and holds one. 0 with the borrowed value and the
// kind; 6 with null and 0 when none; 4 for an unknown key (logged).
int cfe_lookup_value(uint32_t source_mask, const char *key, const char **value, uint32_t *source);

// Appends the configuration report of the sources in the mask to the builder. Takes the engine
// lock. 0; 11 when the engine is down or the builder runs out of memory.
int cfe_report_sources(vq_strbuilder *builder, uint32_t source_mask);

// Logs every key of the current generation at the level. Takes the engine lock.
void cfe_dump_table(int level);
