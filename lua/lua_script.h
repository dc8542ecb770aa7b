#pragma once
// Script host: one Lua 5.4 state per rule script, the only way the engines run Lua.
// - Two phases. List load: a temporary script compiles the source (compile), keeps the stripped
//   bytecode and runs the chunk once. Worker: its own script loads the kept bytecode (load_kept), runs
//   the chunk again, and per message runs the script's entry functions between begin_message and
//   end_message.
// - Globals: the chunk of a worker sees its globals through a proxy. Top-level (initialisation) writes
//   go to the real globals table G ("gstatic" in the registry); writes during a message go to that
//   message's table M ("gcontext"), which reads fall back from to G, and which is dropped when the next
//   message begins. _G is G, so _G.x = v and rawset(_G, ...) write static globals. Only plain global
//   names are per message: _G fields, upvalues and library tables persist across the messages of one
//   worker by design.
// - Every Lua API call that can raise runs protected: find_function, pushing arguments, call and
//   reading results happen in the body given to protect. call(...) result codes: LUA_SCRIPT_OK,
//   LUA_SCRIPT_STOPPED by a stop token (raise), LUA_SCRIPT_NO_ERROR_VALUE for a run-time error with
//   no error value, LUA_SCRIPT_RUN_ERROR for any other run-time error (the budget stop and a refusal
//   by the memory cap included), LUA_SCRIPT_MEMORY, LUA_SCRIPT_FAILED for any other failure.
// - Budget: each call may execute instruction_limit VM instructions, never more than
//   LUA_SCRIPT_MAX_INSTRUCTION_LIMIT (0 means that cap). A new limit applies from the next call, so a
//   script cannot extend the call it runs in. Once stopped (budget or stop token) a call stays
//   stopped: every further instruction re-raises, so pcall cannot swallow it. Coroutines are counted
//   one by one into the same budget; the message thread's own count is exact while no coroutine runs,
//   so a call that mixes both stops within twice the limit. The budget hook (budget_exceeded) is
//   called once per call.
// - Native work is charged to the same budget, since no instruction runs inside a library function:
//   outside development mode, every byte the script's code allocates and every byte or element the
//   guarded string and table functions (lua_guarded.h) go through costs one instruction per
//   LUA_SCRIPT_BYTES_PER_INSTRUCTION. A call within budget therefore runs in milliseconds whatever it
//   calls. Comparing two long strings made by earlier calls is the one native loop left uncharged.
// - C stack: coroutine resume, close and wrap and the guarded pattern and sort functions refuse to
//   nest deeper than LUA_SCRIPT_MAX_NATIVE_STACK bytes of the calling thread's stack below the call's
//   start ("C stack overflow", a run error). Hosts give the threads that score at least
//   LUA_SCRIPT_MIN_THREAD_STACK; the engine's own threads have it.
// - Memory: every state has a cap (memory_limit, default 256 MiB, 0 for none); only growing requests
//   are refused, and a failure caused by the cap is reported to run_error as "not enough memory" and
//   returned as LUA_SCRIPT_RUN_ERROR. After a call that hit the cap the state is fully collected; if
//   it still holds more than LUA_SCRIPT_REBUILD_PERCENT of the cap, the next begin_message rebuilds it
//   from the kept bytecode (as at start-up), so one message cannot fail every later one.
// - Reports: one run_error report per call or protected run (the first), its text cut to
//   LUA_SCRIPT_REPORT_MAX bytes ending in LUA_SCRIPT_REPORT_CUT.
// - Development mode: the profiler runs (LUAPROF_FILE, LUAPROF_TYPE, LUAPROF_FREQ), every instruction is
//   counted in instruction_count, and each call's count and time go to the timing script hook. The
//   profiler's stream, header and time base are process-wide, behind a once-init and a lock.
// - Hook tables and hook data are borrowed for the length of one protected run or call.
// - A script and its states belong to one thread at a time; separate scripts may run on separate threads.

#include <cstddef>
#include <cstdint>
#include <lua.hpp>

#include "foundation/vq_bytebuf.h"
#include "foundation/vq_string.h"
#include "foundation/vq_thread.h"
#include "lua/lua_component.h"

struct pinnix_analyze_options;
class LuaScript;

enum : int {
    LUA_SCRIPT_OK = 0,
    LUA_SCRIPT_STOPPED = 1,
    LUA_SCRIPT_NO_ERROR_VALUE = 2,
    LUA_SCRIPT_RUN_ERROR = 3,
    LUA_SCRIPT_MEMORY = 4,
    LUA_SCRIPT_FAILED = 5,
};

inline constexpr size_t LUA_SCRIPT_DEFAULT_MEMORY_LIMIT = static_cast<size_t>(256) << 20;
// Deployment cap of the instruction limit: about 50 ms of a tight loop.
inline constexpr uint32_t LUA_SCRIPT_MAX_INSTRUCTION_LIMIT = 10'000'000;
inline constexpr uint32_t LUA_SCRIPT_BYTES_PER_INSTRUCTION = 64;
inline constexpr size_t LUA_SCRIPT_MAX_NATIVE_STACK = static_cast<size_t>(256) << 10;
inline constexpr size_t LUA_SCRIPT_MIN_THREAD_STACK = VQ_THREAD_MIN_STACK;
inline constexpr unsigned LUA_SCRIPT_REBUILD_PERCENT = 50;
inline constexpr size_t LUA_SCRIPT_REPORT_MAX = 512;
inline constexpr char LUA_SCRIPT_REPORT_CUT[] = "...(cut)";

// Run error: the error value as text (null when it has none) and a line record (always null here).
struct LuaErrorText {
    const char *text;
    const void *line;
};

// Budget stop: the current line (all ones when unknown) and the limit, or the count in development mode.
struct LuaBudgetReport {
    uint32_t line;
    uint32_t limit;
};

struct LuaTimingReport {
    uint32_t instructions;
    uint32_t microseconds;
};

struct LuaRunHooks {
    void (*run_error)(const LuaErrorText *error, void *data);
    void (*budget_exceeded)(const LuaBudgetReport *report, uint32_t limit, void *data);
};

// engine1 and engine2 belong to the engine.
struct LuaScriptHooks {
    void (*messages)(const vq_string *items, size_t count, void *data);
    void (*engine1)(const void *record, void *data);
    void (*engine2)(const void *record, void *data);
    void (*timing)(const LuaTimingReport *timing, void *data);
};

// Script output hooks that forward each output to a per-message context: data is a Context whose
// message_hooks (null members allowed) take its run record in place of the data pointer.
template <class Context>
inline constexpr LuaScriptHooks lua_forward_hooks = {
    .messages =
        [](const vq_string *items, size_t count, void *data) {
            Context *c = static_cast<Context *>(data);
            if (c->message_hooks.messages) c->message_hooks.messages(items, count, c->run);
        },
    .engine1 =
        [](const void *record, void *data) {
            Context *c = static_cast<Context *>(data);
            if (c->message_hooks.engine1) c->message_hooks.engine1(record, c->run);
        },
    .engine2 =
        [](const void *record, void *data) {
            Context *c = static_cast<Context *>(data);
            if (c->message_hooks.engine2) c->message_hooks.engine2(record, c->run);
        },
    .timing =
        [](const LuaTimingReport *timing, void *data) {
            Context *c = static_cast<Context *>(data);
            if (c->message_hooks.timing) c->message_hooks.timing(timing, c->run);
        },
};

// The body of one protected run: L is the state to use (the message thread, else the script's own
// thread); index 1 of L is the message handler. Returns the run's result code.
typedef int (*LuaScriptBody)(LuaScript *script, lua_State *L, void *data);
// Extra set-up of every new state (also of a rebuilt one), run protected after the components are
// registered, with the data given at construction.
typedef void (*LuaStateSetup)(lua_State *L, const void *data);

class LuaScript {
  public:
    const char *name;   // chunk name ("CLF", "FMA"); must outlive the script
    lua_State *state;   // null when the state could not be set up
    lua_State *thread;  // the current message's thread, or null
    const pinnix_analyze_options *options;
    void *context;
    const LuaRunHooks *run_hooks;
    const LuaScriptHooks *script_hooks;
    void *hook_data;
    uint32_t instruction_count;  // development mode: instructions of the running call
    uint32_t instruction_limit;
    uint8_t development_mode;
    size_t memory_limit;      // bytes; 0 for none
    bool refuse_precompiled;  // compile accepts source text only

    // extra: null-terminated components registered after the common ones, or null.
    LuaScript(const char *script_name, const LuaComponent *const *extra, uint32_t limit, bool development,
              LuaStateSetup setup = nullptr, const void *setup_data = nullptr);
    virtual ~LuaScript();
    LuaScript(const LuaScript &) = delete;
    LuaScript &operator=(const LuaScript &) = delete;

    // Compiles the source (text, or precompiled unless refused), appends the stripped bytecode to out
    // and runs the chunk once. compile_hooks' run_error also receives syntax errors.
    bool compile(const vq_string *source, const LuaRunHooks *compile_hooks,
                 const LuaScriptHooks *timing_hooks, void *data, vq_bytebuf *out);
    // Loads kept bytecode (always accepted) and runs its initialisation with the globals arrangement.
    bool load_kept(const char *bytecode, size_t len);
    // Opens a message context; false when the script is not loaded, a message is already open, or
    // memory runs out.
    bool begin_message(const pinnix_analyze_options *run_options, void *message_context);
    // Ignored inside a protected run (the message thread is in use).
    void end_message();

    // Runs body protected on the message thread (else the script's own thread). A Lua error raised in
    // body outside call gives LUA_SCRIPT_RUN_ERROR (the memory cap, reported to run_error),
    // LUA_SCRIPT_MEMORY or LUA_SCRIPT_FAILED; otherwise body's result. LUA_SCRIPT_FAILED when the
    // state is missing or a call is running.
    int protect(LuaScriptBody body, void *data, const LuaRunHooks *hooks, void *data_for_hooks);
    // Inside protect only: pushes the global function and returns the state it lies on; otherwise cuts
    // the stack back to the message handler and returns null.
    lua_State *find_function(const char *global_name);
    // Inside protect only: calls the function below the nargs arguments. With nresults 0, or on any
    // failure, the stack is cut back to the message handler. stop_token receives the token for
    // LUA_SCRIPT_STOPPED.
    int call(int nargs, int nresults, const LuaRunHooks *hooks, const LuaScriptHooks *script_output,
             void *data_for_hooks, void **stop_token);
    // From a native function running on L: stops the running call with token (a light userdata).
    int raise(lua_State *L, void *token);
    // From a run hook (which is given no state): the same on the state the hook was called on. Does
    // nothing outside a hook and outside a protected run.
    int raise(void *token);

    // Takes effect from the next call (0 or a value above the cap: the cap).
    void set_instruction_limit(uint32_t n);
    uint32_t get_instruction_limit() const { return instruction_limit; }
    bool is_development_mode() const { return development_mode != 0; }
    void set_memory_limit(size_t bytes) { memory_limit = bytes; }
    void set_refuse_precompiled(bool refuse) { refuse_precompiled = refuse; }
    size_t memory_in_use() const { return memory_used; }
    // Hands a message list to the messages script hook; false when there is no such hook.
    bool post_messages(const vq_string *items, size_t count);

    // From a native function running on L inside a call: charges bytes of native work to the budget
    // and stops the call (as the budget hook does) once it is spent. Outside a call, in development
    // mode or without a limit it does nothing. Returns only when the budget holds.
    void charge(lua_State *L, uint64_t bytes);
    // Bytes of native work the running call may still charge; UINT64_MAX when nothing is charged.
    uint64_t charge_room() const;
    // From a native function about to nest (resume, close, a pattern match with callbacks): raises
    // "C stack overflow" when the calling thread's stack is already LUA_SCRIPT_MAX_NATIVE_STACK
    // below the start of the current call.
    void check_native_stack(lua_State *L);
    // True once a call hit the memory cap and the state stayed full: begin_message rebuilds it.
    bool rebuild_pending() const { return needs_rebuild; }

    // The generation of the open message, 0 outside a message.
    uint64_t message_generation() const { return message_open ? generation : 0; }
    // What message-bound objects made now are bound to, 0 outside a message; it changes with every
    // message and with release_objects.
    uint64_t object_binding() const { return message_open ? binding : 0; }
    // Outside a protected run: every message-bound object made so far is refused from now on, as at
    // the end of the message (whose globals and generation stay). For records that end before the
    // message does.
    void release_objects();

    // The script owning a state made by LuaScript, else null.
    static LuaScript *of(lua_State *L);
    // Gives a coroutine made on L the budget hook of its script (no effect for other states).
    static void arm_coroutine(lua_State *co);
    // True when co died while a budget hook was raising on it: its __close handlers must not run
    // (Lua would run them with hooks off).
    static bool killed_in_hook(lua_State *co);
    // True while the call running on L is being stopped, or an error raised inside a hook is being
    // handled on L: a script's message handler would run with hooks off and must be skipped.
    static bool is_stopping(lua_State *L);

  private:
    friend struct LuaScriptHost;

    void open_state();
    bool rebuild();

    enum StopKind : uint8_t { STOP_NONE, STOP_BUDGET, STOP_TOKEN };

    size_t memory_used = 0;
    bool cap_refused = false;  // the latest refused allocation was refused by the cap
    bool needs_rebuild = false;
    bool cap_hit = false;  // the cap refused a request during the current call or run
    bool reported = false;               // the current call or run has made its run-error report
    uint32_t call_limit = 0;             // the running call's limit (instruction_limit at its start)
    uint32_t charge_remainder = 0;       // bytes charged but not yet a whole instruction
    const char *stack_base = nullptr;    // the outermost protected run's frame
    const LuaComponent *const *extra_components;
    LuaStateSetup state_setup;
    const void *state_setup_data;
    vq_bytebuf kept{};                   // the bytecode load_kept ran, for a rebuild
    uint64_t generation = 0;
    uint64_t binding = 0;  // of message-bound objects
    bool message_open = false;
    bool loaded = false;
    int protect_depth = 0;
    int call_depth = 0;
    lua_State *running = nullptr;     // the thread of the current protected run
    lua_State *hook_state = nullptr;  // the state a run hook is being called on
    StopKind stop_kind = STOP_NONE;
    void *stop_token_value = nullptr;
    bool budget_reported = false;
    bool exact_count = false;  // coroutines ran: every instruction is counted
    uint32_t call_count = 0;
    uint32_t main_period = 0;
    bool profiling = false;  // script code of a call or an initialisation is running
    int profile_mask = 0;
    uint8_t profile_kind = 0;
    uint32_t profile_freq = 100;
};
