#pragma once
// The chipotle engine: rule scripts (clfv2 lists, one Lua chunk each) called per entity and at
// the end of every message, reading the message, the data tables (cdf), the domain suffixes
// (dpl) and the address list (esp), and emitting signatures and content categories.
// - Engine data (chipotle_engine) per rule-state generation: the kept script, the data tables
//   and the list store, made by the chipotle runtime's loaders in the order cdfv1, wpl, esp,
//   clfv2, so the script is compiled against the tables and lists it will read. Read-only once
//   published, shared by every worker of that generation.
// - Kept script (chipotle_clf): the stripped bytecode; it borrows the tables and list store.
// - Instance: one per analysis worker, its own ChipotleScript loaded from the kept bytecode (the
//   chunk's top level runs again there). Used by one thread at a time.
// - Context: one per analysed message, between chipotle_context_begin and chipotle_context_end.
//   Entity and end calls get a fresh instruction budget each. The objects a call hands the script,
//   and all it reaches through them, are refused once the call returns (the entity's records go). Script failures never fail an
//   analysis: a run-time error becomes an "ERROR:RUN" signature with the error text, an
//   exhausted budget an "ERROR:EXECLIMIT" signature; only memory and host failures make a call
//   answer false.
// - A hook that sets the reply's stop (the run was halted) ends the running script call at once;
//   the call still counts as a success.
// - Hook tables and hook data are borrowed for the length of each call; the driver's hooks get
//   the run record as their user data.
// - engines_register_chipotle installs the runtime and the script services; call it at
//   bootstrap, before any instance exists.

#include <cstdint>

#include "analysis/pinnix_analysis.h"
#include "analysis/pinnix_run.h"
#include "engines/chipotle/chipotle_lists.h"
#include "engines/chipotle/chipotle_tables.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_list.h"
#include "foundation/vq_string.h"
#include "lua/lua_script.h"

struct pinnix_analyze_options;

inline constexpr uint32_t CHIPOTLE_INSTRUCTION_LIMIT = 4096;
inline constexpr char CHIPOTLE_ERROR_RUN[] = "ERROR:RUN";
inline constexpr char CHIPOTLE_ERROR_EXECLIMIT[] = "ERROR:EXECLIMIT";
inline constexpr char CHIPOTLE_EXECLIMIT_TEXT[] = "maximum executed lines count reached";

// The script class: components cp, cdf (with cdftable), dpl, esp and content_category.
class ChipotleScript : public LuaScript {
  public:
    ChipotleScript(const chipotle_tables *data_tables, const chipotle_lists *list_store, bool development);
    ~ChipotleScript() override = default;

    const chipotle_tables *tables;
    const chipotle_lists *lists;
    pinnix_domain_suffix_set domains;  // the list store's domain suffixes as cp.parse_received reads them
    // Top-level categories, sorted by abbreviation; equal ones in registration order.
    List<const pinnix_content_category *, 64> categories;
    uint8_t multiple_categories = 0;
};

struct chipotle_clf {
    vq_bytebuf bytecode;  // stripped lua_dump output
    const chipotle_tables *tables;
    const chipotle_lists *lists;
    uint8_t development_mode;
};

struct chipotle_engine {
    chipotle_clf *clf;         // null until a clfv2 list is loaded
    chipotle_tables *tables;   // null until a cdfv1 list is loaded
    chipotle_lists *lists;
};

// The driver's hooks, each called with the run record. signature: store and report it;
// category: add it (count null) or remove it (null category: all) writing how many remain.
struct chipotle_hooks {
    bool (*signature)(pinnix_signature *signature, pinnix_run *run, chipotle_reply *reply);
    bool (*category)(pinnix_content_category *category, pinnix_run *run, chipotle_reply *reply,
                     uint64_t *remaining);
    void (*run_error)(const LuaErrorText *error, pinnix_run *run);
    void (*budget_exceeded)(const LuaBudgetReport *report, uint32_t limit, pinnix_run *run);
};

// Script output hooks in the slot layout of LuaScriptHooks, called with the run record.
struct chipotle_message_hooks {
    void (*messages)(const vq_string *items, size_t count, pinnix_run *run);
    void (*engine1)(const void *record, pinnix_run *run);
    void (*engine2)(const void *record, pinnix_run *run);
    void (*timing)(const LuaTimingReport *timing, pinnix_run *run);
};

struct chipotle_instance {
    const chipotle_clf *kept;
    ChipotleScript *script;
};

struct chipotle_context {
    chipotle_instance *instance;
    pinnix_analysis *analysis;
    const pinnix_analyze_options *options;
    const LuaScriptHooks *script_hooks;  // the forwarding table when message hooks were given
    chipotle_hooks hooks;                // copied, or empty
    chipotle_message_hooks message_hooks;
    pinnix_run *run;
    uint8_t multiple_categories;
    uint8_t category_applied;
};

chipotle_engine *chipotle_engine_new();
void chipotle_engine_free(chipotle_engine *engine);

// Compiles text in a temporary script over the tables and list store (which the kept record
// borrows), keeps the stripped bytecode and runs the chunk once under the compile hooks (slot 0
// also gets syntax errors and the refusal of a binary chunk), the timing hooks and hook data.
// Precompiled chunks only when authenticated (Lua does not verify them). Null on any failure.
chipotle_clf *chipotle_import_clf(vq_string text, const chipotle_tables *tables, const chipotle_lists *lists,
                                  bool development_mode, const LuaRunHooks *compile_hooks,
                                  const LuaScriptHooks *timing_hooks, void *hook_data, bool authenticated = false);
void chipotle_clf_free(chipotle_clf *clf);

// Null when kept is null, memory runs out or the chunk fails in the new script.
chipotle_instance *chipotle_instance_new(const chipotle_clf *kept);
void chipotle_instance_free(chipotle_instance *instance);

// Null when instance or analysis is missing, a message is already open, or memory runs out.
// hooks and message_hooks may be null.
chipotle_context *chipotle_context_begin(chipotle_instance *instance, pinnix_analysis *analysis,
                                         const pinnix_analyze_options *options, const chipotle_hooks *hooks,
                                         const chipotle_message_hooks *message_hooks, pinnix_run *run);
void chipotle_context_end(chipotle_context *context);

// The entity function of the entity's kind with the objects (true when the script has none, or
// for another kind); false only for a missing context or entity, or a memory or host failure.
bool chipotle_call_entity(chipotle_context *context, const pinnix_entity *entity,
                          const pinnix_object_sequence_array *objects);
bool chipotle_call_end(chipotle_context *context);

// The services of the script libraries, on a running script's context. *stop (when given) is
// set when the hook asked the running script to stop: the caller raises the stop token.
// capture null: none (an empty capture is a capture).
bool chipotle_emit_signature(chipotle_context *context, const vq_string *rule, const vq_string *capture,
                             bool *stop);
bool chipotle_apply_category(chipotle_context *context, pinnix_content_category *category, bool *stop);
// category null: every applied category.
bool chipotle_remove_category(chipotle_context *context, pinnix_content_category *category, bool *stop);
// Inserts a top-level category into the script's sorted list; false when memory runs out.
bool chipotle_register_category(ChipotleScript *script, const pinnix_content_category *category);
// The script's domain suffixes, null when none are loaded. The set view is the script's own.
const pinnix_domain_suffix_set *chipotle_script_dpl(ChipotleScript *script);

// The category at an abbreviation path ("top:child:..."); a top-level abbreviation registered
// twice finds the first registered. False when not found.
bool chipotle_find_category(const chipotle_instance *instance, vq_string path,
                            const pinnix_content_category **out);

// The dpl and esp libraries (registered by ChipotleScript only).
extern const LuaLibrary lua_dpl;
extern const LuaLibrary lua_esp;

// The reports of a clfv2 load to its load context (hook data: the pinnix_load_context, or null
// for a rebuild, which reports nothing).
extern const LuaRunHooks chipotle_clf_compile_hooks;
extern const LuaScriptHooks chipotle_clf_timing_hooks;

// True when installed.
bool engines_register_chipotle();
