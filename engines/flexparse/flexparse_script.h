#pragma once
// Flexparse scripts: the Lua chunk (an fmav2 list, or the built-in script) that answers the
// message parsers' parameter questions, and the URL extraction settings it supplies.
// - Kept script (flexparse_fma): the stripped bytecode of a compiled chunk; read-only once made,
//   shared by every worker of a rule state; flexparse_fma_free frees it.
// - Instance: one per analysis worker, its own FlexparseScript loaded from the kept bytecode.
//   Used by one thread at a time.
// - Context: one per analysed message on the worker's thread. Begin brackets the analysis' own
//   copy of the unanchored-URL switch (url_unanchored_analysis_begin/end), so the switch a script
//   answers holds for that analysis whatever other threads write; end closes the message.
// - flexparse_get_parser_params fills the MIME parameters and hands the unanchored switch to URL
//   extraction. The parameters are first set to the built-in values, so a failed "mime" call
//   leaves the built-in values. Numbers are truncated toward zero and saturated to the signed
//   32-bit range (NaN gives 0). The answer tables are read inside the protected script call,
//   under its budget: a raising or looping metamethod counts as a failed call.
// - Hook tables and hook data are borrowed for the length of each call; the driver's hooks get
//   the run record as their user data.
// - engines_register_flexparse installs the flexparse runtime's hooks into the engine registry;
//   call it at bootstrap, before any instance exists.

#include <cstdint>

#include "analysis/pinnix_header.h"
#include "foundation/vq_bytebuf.h"
#include "foundation/vq_string.h"
#include "lua/lua_script.h"

struct pinnix_analysis;
struct pinnix_analyze_options;
struct pinnix_run;

inline constexpr uint32_t FLEXPARSE_INSTRUCTION_LIMIT = 4096;
// The FMA version the engine asks in: passed to get_values as the number 2.0.
inline constexpr double FLEXPARSE_FMA_VERSION = 2.0;

class FlexparseScript : public LuaScript {
  public:
    FlexparseScript() : LuaScript("FMA", nullptr, FLEXPARSE_INSTRUCTION_LIMIT, false) {}
    ~FlexparseScript() override = default;
};

struct flexparse_fma {
    vq_bytebuf bytecode;       // stripped lua_dump output
    uint8_t development_mode;  // always 0
};

// The driver's run hooks: a run error ({text, line record: none from a script call}) and a
// budget stop ({current line, all ones when unknown; limit}), each with the run record.
struct flexparse_hooks {
    void (*run_error)(const LuaErrorText *error, pinnix_run *run);
    void (*budget_exceeded)(const LuaBudgetReport *report, uint32_t limit, pinnix_run *run);
};

// Script output hooks, in the slot layout of LuaScriptHooks, called with the run record.
struct flexparse_message_hooks {
    void (*messages)(const vq_string *items, size_t count, pinnix_run *run);
    void (*engine1)(const void *record, pinnix_run *run);
    void (*engine2)(const void *record, pinnix_run *run);
    void (*timing)(const LuaTimingReport *timing, pinnix_run *run);
};

struct flexparse_instance {
    const flexparse_fma *kept;
    FlexparseScript *script;
};

struct flexparse_context {
    flexparse_instance *instance;
    pinnix_analysis *analysis;
    const pinnix_analyze_options *options;
    const LuaScriptHooks *script_hooks;  // the forwarding table when message hooks were given
    flexparse_hooks hooks;               // copied, or empty
    flexparse_message_hooks message_hooks;
    pinnix_run *run;
};

// The built-in script's source text.
vq_string flexparse_builtin_script();

// Compiles text in a temporary script, keeps the stripped bytecode and runs the chunk once under
// the compile hooks (slot 0 also gets syntax errors, and the refusal of a binary chunk), the timing
// hooks and hook data. Precompiled bytecode is accepted only from authenticated content: Lua does
// not verify binary chunks, and a malformed one crashes the state. Null on any failure.
flexparse_fma *flexparse_import_fma(const vq_string *text, bool development_mode,
                                    const LuaRunHooks *compile_hooks, const LuaScriptHooks *timing_hooks,
                                    void *hook_data, bool authenticated = false);
void flexparse_fma_free(flexparse_fma *fma);

// Runs get_url_invisibles (when the script defines it) in a temporary script and installs the
// code points it answers as URL extraction's invisible set. Any failure, or a 0 among the
// code points, leaves the previous set in force. True when a set was installed.
bool flexparse_install_url_invisibles(const flexparse_fma *kept, const LuaRunHooks *compile_hooks,
                                      const LuaScriptHooks *timing_hooks, void *hook_data);

// Null when kept is null, the script cannot be made or its chunk fails.
flexparse_instance *flexparse_instance_new(const flexparse_fma *kept);
void flexparse_instance_free(flexparse_instance *instance);

// Null when instance or analysis is missing, a message is already open on the instance, or
// memory runs out. hooks and message_hooks may be null.
flexparse_context *flexparse_context_begin(flexparse_instance *instance, pinnix_analysis *analysis,
                                           const pinnix_analyze_options *options,
                                           const flexparse_hooks *hooks,
                                           const flexparse_message_hooks *message_hooks, pinnix_run *run);
// Null is ignored.
void flexparse_context_end(flexparse_context *context);

// Once per message. False fails the analysis set-up: no get_values, a "mime" answer that is not
// a table with the seven fields of the right types, a "url" answer that is not a table with a
// boolean url_unanchored, or a "url" call that failed for memory or another host failure.
bool flexparse_get_parser_params(flexparse_context *context, mime_parse_params *params);

// ---- Engine registry ----

// Engine data of the flexparse runtime.
struct flexparse_engine {
    flexparse_fma *kept;
};

// The reports of an fmav2 load to its load context (hook data: the pinnix_load_context, or
// null for a rebuild, which reports nothing): run errors (kind 0), the budget stop
// "instruction limit (%u) reached during fma initialization at line %u" (kind 0, with the line
// number) and script messages joined with one blank (kind 4).
extern const LuaRunHooks flexparse_fma_compile_hooks;
extern const LuaScriptHooks flexparse_fma_timing_hooks;

// True when installed.
bool engines_register_flexparse();
