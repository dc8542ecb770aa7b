#pragma once
// The engine registry: constant tables of the signature engines, the rule-list kinds, the
// engine runtimes (holders of loaded engine data), the run records (an engine's hooks in an
// analysis run, in run order) and the library settings with their handlers.
// - Descriptors are static and live for the whole process; compare them by address.
// - Runtimes and run records reach the engines' own code through hook tables that the upper
//   libraries install at bootstrap (pinnix_runtime_install, pinnix_run_record_install), before
//   any instance exists. Until then a runtime makes empty data, has no workers and accepts
//   every list text while keeping nothing; a run record has no hooks. The bulksender runtime
//   (the esp address list as a vq_ipset) and the imsig per-object hook are built in.
// - Engine data remember the hook table they were made with, so installing another table
//   never mixes one table's data with another table's destroy or worker hooks.
// - Loader results: PINNIX_LOADER_OK, PINNIX_LOADER_ERROR (already reported when the loader had
//   a load context), PINNIX_LOADER_NO_MEMORY, PINNIX_LOADER_OTHER.
// - Setting handlers read and write only their own value; string settings own heap copies of
//   their texts (set copies the caller's text, which the caller keeps).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/vq_refcount.h"
#include "foundation/vq_string.h"

struct pinnix_rule_state;
struct pinnix_load_context;
struct pinnix_run;
struct pinnix_object;
struct flexproc_entity_run;

// ---- Engines ----

enum : uint32_t {
    PINNIX_ENGINE_WHIPLASH = 8,
    PINNIX_ENGINE_MISHMASH = 9,
    PINNIX_ENGINE_RELISH = 10,
    PINNIX_ENGINE_ULTRA = 14,
    PINNIX_ENGINE_SPLASH = 17,
    PINNIX_ENGINE_IMSIG = 18,
    PINNIX_ENGINE_CUNNING = 19,
    PINNIX_ENGINE_SWITCHBACK = 20,
    PINNIX_ENGINE_EASTBAYSIG = 21,
    PINNIX_ENGINE_CHIPOTLE = 22,
};

constexpr uint32_t PINNIX_ENGINE_COUNT = 10;
constexpr uint32_t PINNIX_ENGINE_ID_MAX = 22;
constexpr uint32_t PINNIX_ENGINE_MASK_ALL = 0x3F2380;
// Every engine but imsig: the mask of a new instance.
constexpr uint32_t PINNIX_ENGINE_MASK_DEFAULT = PINNIX_ENGINE_MASK_ALL & ~(1u << (PINNIX_ENGINE_IMSIG - 1));

struct pinnix_engine {
    uint32_t id;
    uint32_t mask;     // 1 << (id - 1)
    uint64_t ordinal;  // index into per-engine arrays, 0 to 9
    const char *name;
    size_t name_len;
    const char *tag;  // two letters
    size_t tag_len;
    uint64_t signature_length;  // length of the text form of the engine's signatures
};

struct pinnix_engine_array {
    const pinnix_engine *const *items;
    uint64_t count;
};

typedef bool (*pinnix_engine_fn)(const pinnix_engine *engine, void *user);

// The ten descriptors in table order: whiplash, mishmash, relish, ultra, splash, imsig,
// cunning, switchback, eastbaysig, chipotle.
pinnix_engine_array pinnix_engine_list();
uint32_t pinnix_engine_mask_all();
// Walks the table; for each engine whose bit is in mask, removes the bit and calls fn (when
// given), stopping when fn answers false. The bits left over go to *rest. Always true.
bool pinnix_engine_foreach(uint32_t mask, pinnix_engine_fn fn, void *user, uint32_t *rest);
// Null for ids without an engine and ids above 22.
const pinnix_engine *pinnix_engine_by_id(uint32_t id);

// ---- Rule-list kinds (id = row) ----

enum : uint32_t {
    PINNIX_LIST_FSL = 0,
    PINNIX_LIST_FMAV2 = 1,
    PINNIX_LIST_WPL = 2,
    PINNIX_LIST_XRL = 3,
    PINNIX_LIST_RPLV2 = 4,
    PINNIX_LIST_DPL = 5,
    PINNIX_LIST_MFL = 6,
    PINNIX_LIST_IMPLV1 = 7,
    PINNIX_LIST_CSL = 8,
    PINNIX_LIST_EBL = 9,
    PINNIX_LIST_LGL = 10,
    PINNIX_LIST_ESP = 11,
    PINNIX_LIST_CDFV1 = 12,
    PINNIX_LIST_CLFV2 = 13,
    PINNIX_LIST_ATC = 14,
};

constexpr uint32_t PINNIX_LIST_TYPE_COUNT = 15;

struct pinnix_list_type {
    const char *name;  // lower case
    size_t name_len;
    const char *display_name;
    size_t display_name_len;
    uint32_t id;
};

struct pinnix_list_type_array {
    const pinnix_list_type *const *items;
    uint64_t count;
};

pinnix_list_type_array pinnix_list_types();
// Exact, case-sensitive comparison with the lower-case names; null for a null name.
const pinnix_list_type *pinnix_list_type_find(const char *name);
// True when type is one of the fifteen descriptors.
bool pinnix_list_type_is_known(const pinnix_list_type *type);

// ---- Runtimes (index = row) ----

enum : uint32_t {
    PINNIX_RUNTIME_FLEXPROC = 0,
    PINNIX_RUNTIME_WHIPLASH = 1,
    PINNIX_RUNTIME_RELISH = 2,
    PINNIX_RUNTIME_SPLASH = 3,
    PINNIX_RUNTIME_IMSIG = 4,
    PINNIX_RUNTIME_CUNNING = 5,
    PINNIX_RUNTIME_EASTBASYSIG = 6,
    PINNIX_RUNTIME_CHIPOTLE = 7,
    PINNIX_RUNTIME_BULKSENDER = 8,
    PINNIX_RUNTIME_FLEXPARSE = 9,
    PINNIX_RUNTIME_CATALOG = 10,
};

constexpr uint32_t PINNIX_RUNTIME_COUNT = 11;
constexpr uint32_t PINNIX_RUNTIME_MAX_HANDLERS = 4;

enum : int {
    PINNIX_LOADER_OK = 0,
    PINNIX_LOADER_ERROR = 1,
    PINNIX_LOADER_NO_MEMORY = 2,
    PINNIX_LOADER_OTHER = 3,
};

// data: the engine data's slot (the loader may replace what it holds). text: NUL-terminated
// at text->len. state: the rule state whose settings apply. context: the load context of the
// list being loaded, or null when the runtime is rebuilt for another list's sake.
typedef int (*pinnix_list_loader)(void **data, const vq_string *text, pinnix_rule_state *state,
                                  pinnix_load_context *context);

struct pinnix_worker_hooks {
    // May answer true with a null worker (nothing to run yet).
    bool (*worker_new)(void *engine_data, void **worker);
    void (*worker_free)(void *worker);
};

// One runtime's code. Null members: init makes empty (null) data, destroy does nothing, a
// loader accepts the text and keeps nothing (PINNIX_LOADER_OK), no worker hooks.
struct pinnix_runtime_hooks {
    bool (*init)(void **data);
    void (*destroy)(void *data);
    pinnix_list_loader loaders[PINNIX_RUNTIME_MAX_HANDLERS];  // in the runtime's handler order
    const pinnix_worker_hooks *worker_hooks;
};

struct pinnix_runtime {
    const char *name;
    size_t name_len;
    uint32_t index;
    uint32_t bit;                          // 1 << index
    const pinnix_list_type *const *reads;  // the list kinds it reads, in handler order
    uint64_t read_count;
    const pinnix_runtime_hooks *builtin;  // null, or the built-in table
    std::atomic<const pinnix_runtime_hooks *> installed;
};

// Null past index 10.
const pinnix_runtime *pinnix_runtime_at(uint32_t index);
// Installs the hook table of a runtime (the table must outlive every instance); null puts the
// built-in behaviour back. False for an index past 10.
bool pinnix_runtime_install(uint32_t index, const pinnix_runtime_hooks *hooks);
// The table in force (installed, else built in), or null for the empty behaviour.
const pinnix_runtime_hooks *pinnix_runtime_current_hooks(const pinnix_runtime *runtime);
// Position of type in the runtime's handler list, or -1.
int pinnix_runtime_handler_of(const pinnix_runtime *runtime, const pinnix_list_type *type);

// The behaviour of one hook table (null = the empty behaviour), as the instance uses it.
bool pinnix_hooks_init(const pinnix_runtime_hooks *hooks, void **data);
void pinnix_hooks_destroy(const pinnix_runtime_hooks *hooks, void *data);
int pinnix_hooks_load(const pinnix_runtime_hooks *hooks, uint64_t handler, void **data, const vq_string *text,
                      pinnix_rule_state *state, pinnix_load_context *context);
// Worker hooks only when both members are set.
const pinnix_worker_hooks *pinnix_hooks_workers(const pinnix_runtime_hooks *hooks);

// ---- Run records ----

struct pinnix_object_list {
    pinnix_object **items;
    uint64_t count;
};

struct pinnix_run_hooks {
    bool (*per_object)(pinnix_run *run, pinnix_object *object);
    bool (*object_set)(pinnix_run *run, pinnix_object_list objects);
    bool (*entity)(pinnix_run *run, flexproc_entity_run *entity_run);
    bool (*end)(pinnix_run *run);
};

enum : uint32_t {
    PINNIX_HOOK_PER_OBJECT = 0x1,
    PINNIX_HOOK_OBJECT_SET = 0x2,
    PINNIX_HOOK_ENTITY = 0x4,
    PINNIX_HOOK_END = 0x8,
};

struct pinnix_run_record {
    const pinnix_engine *engine;
    const pinnix_runtime *runtime;  // null when the engine needs none
    uint32_t hook_kinds;            // the hooks this engine has
    const pinnix_run_hooks *builtin;
    std::atomic<const pinnix_run_hooks *> installed;
};

struct pinnix_run_record_array {
    const pinnix_run_record *const *items;
    uint64_t count;
};

// The nine records in table order (whiplash, mishmash, relish, ultra, splash, imsig,
// cunning, eastbaysig, chipotle).
pinnix_run_record_array pinnix_run_records();
// The eight records of the run order: whiplash, mishmash, cunning, eastbaysig, ultra, imsig,
// relish, chipotle.
pinnix_run_record_array pinnix_run_order();
// Null for an engine without a run record (switchback and ids without an engine).
const pinnix_run_record *pinnix_run_record_find(uint32_t engine_id);
// Installs an engine's run hooks (the table must outlive every run); members the engine does
// not have are ignored; null puts the built-in hooks back. False without a run record.
bool pinnix_run_record_install(uint32_t engine_id, const pinnix_run_hooks *hooks);
// The hooks in force; absent ones are null.
pinnix_run_hooks pinnix_run_record_hooks(const pinnix_run_record *record);

// ---- Settings ----

enum : uint32_t {
    PINNIX_SETTING_BOOL = 0,
    PINNIX_SETTING_INTEGER = 1,
    PINNIX_SETTING_ENUM = 2,
    PINNIX_SETTING_STRING = 3,
};

// The built-in texts of the two string settings.
inline constexpr char PINNIX_DEFAULT_ENVELOPE_HEADER[] = "X-VQAE-Envelope";
inline constexpr char PINNIX_DEFAULT_KV_DATA_HEADER[] = "X-VQAE-Input-Data";

struct pinnix_setting_values {
    uint32_t engine_mask;
    uint32_t imsig_cost;  // 0 none, 1 low, 2 medium, 3 high
    uint8_t splash_reconstruct;
    uint8_t chipotle_profiling;
    uint8_t experimental_mode;
    vq_string envelope_header;  // owned NUL-terminated heap text
    vq_string kv_data_header;   // owned NUL-terminated heap text
};

// Filled by set and default handlers: bit i = runtime i must be rebuilt.
struct pinnix_setting_change {
    uint32_t runtimes;
};

// The setting values of a rule state, shared between states until a setting changes.
struct pinnix_settings {
    vq_refcount refs;
    uint32_t instance_engine_mask;  // the default of engine_mask
    pinnix_setting_values values;
};

struct pinnix_setting_enum_entry {
    const char *name;
    size_t name_len;
};

struct pinnix_setting_enum {
    const pinnix_setting_enum_entry *entries;
    uint64_t count;
};

// Value forms: bool settings a uint8_t, engine_mask a uint32_t, imsig_cost and the strings a
// vq_string. get writes the current value to out (a string as a view of the stored text,
// imsig_cost as a view of a constant NUL-terminated name). set answers false for a value it
// refuses (or a null value). set_default answers false only when memory runs out.
struct pinnix_setting {
    const char *name;
    size_t name_len;
    const char *description;
    size_t description_len;
    uint32_t type;
    const pinnix_setting_enum *enumeration;  // null unless PINNIX_SETTING_ENUM
    uint64_t flag;
    void (*get)(const pinnix_settings *settings, const pinnix_setting_values *values, void *out);
    bool (*set)(const pinnix_settings *settings, pinnix_setting_values *values, const void *value,
                pinnix_setting_change *change);
    bool (*set_default)(const pinnix_settings *settings, pinnix_setting_values *values,
                        pinnix_setting_change *change, bool initial);
    bool (*validate)(const void *value);  // null: every value passes
};

struct pinnix_setting_array {
    const pinnix_setting *const *items;
    uint64_t count;
};

// The seven settings in table order: imsig_cost, splash_reconstruct, engine_mask,
// chipotle_profiling, experimental_mode, envelope_header, kv_data_header.
pinnix_setting_array pinnix_setting_list();
// Exact comparison; null for a null or unknown name.
const pinnix_setting *pinnix_setting_find(const char *name);
bool pinnix_setting_is_known(const pinnix_setting *setting);
// False for a descriptor outside the table; true without a validate handler; else its answer.
bool pinnix_setting_validate(const pinnix_setting *setting, const void *value);
