/*
 * Runs Lua scripts inside a state it owns, under a memory cap in the allocator and an instruction
 * budget enforced by count hooks. Work enters through compile, load_kept, begin_message or
 * protect, passes through run and its protected trampoline to a body, and a body starts script
 * code with LuaScript::call. load_kept must succeed before begin_message, and end_message must
 * come before the next one; in between, the main stack holds exactly the three values load_body
 * returned. Globals written during a message go to a table made for that message. Budget stops and
 * host tokens travel as Lua errors that the hooks raise again if a script catches them.
 */
#include "lua/lua_script.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_mutex.h"
#include "foundation/vq_time.h"
#include "lua/lua_openers.h"

static_assert(LUA_EXTRASPACE >= sizeof(uintptr_t), "the hook mark lives in a thread's extra space");

namespace {

// Stored in a thread's extra space while one of our hooks runs on it. When a hook raises, the mark
// stays: Lua then handles that error with hooks off on the thread.
constexpr uintptr_t HOOK_MARK = 0x686f6f6b;

// PROFILE_OFF writes no records, but dev_hook still counts instructions under it.
enum ProfileKind : uint8_t { PROFILE_OFF, PROFILE_CALLS, PROFILE_LINES, PROFILE_SAMPLES };

// The extra space is raw bytes attached to the lua_State, so the mark is copied in and out with
// memcpy rather than through a cast pointer.
void set_mark(lua_State *L, uintptr_t value) {
    memcpy(lua_getextraspace(L), &value, sizeof value);
}

uintptr_t get_mark(lua_State *L) {
    uintptr_t value;
    memcpy(&value, lua_getextraspace(L), sizeof value);
    return value;
}

// Feeds lua_load a whole buffer in one piece. The buffer is borrowed and has to outlive the load.
struct ChunkReader {
    const char *data;
    size_t len;
    bool done;
};

const char *read_chunk(lua_State *, void *ud, size_t *size) {
    ChunkReader *r = static_cast<ChunkReader *>(ud);
    // A null return ends the chunk: on the second call for a normal buffer, on the first for an
    // empty one.
    if (r->done || r->len == 0) {
        *size = 0;
        return nullptr;
    }
    r->done = true;
    *size = r->len;
    return r->data;
}

// A nonzero return makes lua_dump stop and return that value, which is how compile_body learns
// that the buffer could not grow.
int write_chunk(lua_State *, const void *p, size_t size, void *ud) {
    return vq_bytebuf_append(static_cast<vq_bytebuf *>(ud), p, size) ? 0 : 1;
}

int64_t micros_between(const vq_timeval *later, const vq_timeval *earlier) {
    vq_timeval diff{};
    vq_timeval_sub(later, earlier, &diff);
    return static_cast<int64_t>(diff.tv_sec) * 1000000 + diff.tv_usec;
}

// Reads the wall clock, which can be set back during a run, so a negative difference counts as 0.
// Anything above UINT32_MAX, a little over 71 minutes, is held at that value.
uint32_t elapsed_us(const vq_timeval *start) {
    vq_timeval now{};
    vq_gettimeofday(&now);
    int64_t us = micros_between(&now, start);
    if (us < 0) return 0;
    return us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
}

// ---- Profiler: one stream, header and time base for the whole process ----

struct Profiler {
    // lock guards the other fields once profiler_init has run. base is the time of the first call
    // record, and later call records print their distance from it.
    vq_mutex lock;
    FILE *out;
    bool header_written;
    bool have_base;
    vq_timeval base;
};

vq_once profiler_once = VQ_ONCE_INIT;
Profiler profiler;

// Run through profiler_once. A false result makes profiler_setup switch records off, so the lock
// is not used by a script whose setup failed.
bool profiler_init(void *) {
    if (vq_mutex_init_ex(&profiler.lock) == nullptr) return false;
    profiler.out = stdout;
    return true;
}

bool env_is(const vq_string *value, const char *a, const char *b) {
    return vq_string_equal_cstr_nocase(value, a) || vq_string_equal_cstr_nocase(value, b);
}

// Parsing stops at the first character that is not a digit, so "250x" gives 250. An unset
// variable, "abc", "0", "-5" and a number too big for int all give 100.
uint32_t profile_frequency() {
    const char *text = getenv("LUAPROF_FREQ");
    int freq = 0;
    if (text != nullptr) {
        const char *end = text + strlen(text);
        std::from_chars_result r = std::from_chars(text, end, freq, 10);
        if (r.ec != std::errc()) freq = 0;
    }
    return freq > 0 ? static_cast<uint32_t>(freq) : 100;
}

void profile_flush() {
    vq_mutex_lock(&profiler.lock);
    fflush(profiler.out);
    vq_mutex_unlock(&profiler.lock);
}

// "name:linedefined" of a frame, cut to the 128-byte buffer.
void frame_text(const lua_Debug *ar, char *buf, size_t size) {
    // A frame without a known name prints as "?". A main chunk has linedefined 0 and a C function
    // -1, so an unnamed C function gives "?:-1".
    snprintf(buf, size, "%s:%d", ar->name != nullptr ? ar->name : "?", ar->linedefined);
}

void profile_call(lua_State *L, lua_Debug *ar, const char *what) {
    char text[128];
    lua_getinfo(L, "nS", ar);
    frame_text(ar, text, sizeof text);
    vq_timeval now{};
    // The clock is read before waiting for the lock, so the wait is not added to the time. Records
    // of two threads can therefore appear slightly out of time order.
    vq_gettimeofday(&now);
    vq_mutex_lock(&profiler.lock);
    if (!profiler.have_base) {
        profiler.base = now;
        profiler.have_base = true;
    }
    long long us = micros_between(&now, &profiler.base);
    // A call 1500 microseconds after the base prints as "000001500 enter: name:line".
    fprintf(profiler.out, "%09lld %s: %s\n", us, what, text);
    vq_mutex_unlock(&profiler.lock);
}

void profile_line(lua_State *L, lua_Debug *ar) {
    lua_getinfo(L, "Sl", ar);
    // -1 means the function carries no line information, as with stripped bytecode.
    if (ar->currentline == -1) return;
    vq_mutex_lock(&profiler.lock);
    fprintf(profiler.out, "%s:%d\n", ar->source != nullptr ? ar->source : "?", ar->currentline);
    vq_mutex_unlock(&profiler.lock);
}

// host_frame: the protected run's own C function, which ends every stack and is not shown.
void profile_sample(lua_State *L, lua_CFunction host_frame) {
    // Writes one line per sample, innermost frame first and joined by semicolons, such as
    // "inner:5;outer:1". The lock is held for the whole walk so that samples of different threads
    // do not mix.
    char text[128];
    lua_Debug frame;
    vq_mutex_lock(&profiler.lock);
    for (int level = 0; lua_getstack(L, level, &frame) != 0; ++level) {
        lua_getinfo(L, "nSf", &frame);
        bool host = lua_tocfunction(L, -1) == host_frame;
        // The "f" option pushed the function; popping it at each level keeps the script's stack as
        // it was.
        lua_pop(L, 1);
        if (host) break;
        frame_text(&frame, text, sizeof text);
        fprintf(profiler.out, level == 0 ? "%s" : ";%s", text);
    }
    fputc('\n', profiler.out);
    vq_mutex_unlock(&profiler.lock);
}

// Lives on run's C stack and reaches trampoline as a light userdata, so it is valid only during
// that protected call.
struct Frame {
    LuaScript *script;
    LuaScriptBody body;
    void *data;
    int result;
    int nresults;
};

// The same arrangement for report_trampoline; text is borrowed for the length of the call.
struct ReportFrame {
    LuaScript *script;
    const char *text;
};

}  // namespace

// Groups the callbacks handed to Lua, the bodies that run executes and the budget bookkeeping. The
// functions are static and get their LuaScript as an argument, from the allocator's user data or
// from a frame.
struct LuaScriptHost {
    // The state a run hook is called on, for raise(token); a Lua error raised by the hook unwinds
    // through the destructor too.
    struct HookScope {
        LuaScript *script;
        HookScope(LuaScript *s, lua_State *L) : script(s) { s->hook_state = L; }
        ~HookScope() { script->hook_state = nullptr; }
        HookScope(const HookScope &) = delete;
        HookScope &operator=(const HookScope &) = delete;
    };

    // Lua's allocator for the state. It keeps memory_used in step with the block sizes, and its
    // address also lets LuaScript::of recognise states made here.
    static void *alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
        LuaScript *s = static_cast<LuaScript *>(ud);
        // For a new block Lua passes a type code in osize, not a size, so it must not enter the
        // accounting.
        size_t old = ptr != nullptr ? osize : 0;
        if (nsize == 0) {
            free(ptr);
            s->memory_used -= old < s->memory_used ? old : s->memory_used;
            return nullptr;
        }
        if (nsize > old && s->memory_limit != 0) {
            size_t grow = nsize - old;
            // Testing used against the limit first keeps the subtraction from wrapping. With a
            // limit of 1000 and 900 used, growth of 100 passes and growth of 101 is refused.
            if (s->memory_used >= s->memory_limit || grow > s->memory_limit - s->memory_used) {
                // cap_refused tells memory_code that the cap, not the system, caused the failure.
                // cap_hit stays set for the rest of the call even if Lua collects garbage and
                // succeeds on a retry.
                s->cap_refused = true;
                s->cap_hit = true;
                return nullptr;
            }
        }
        void *p = realloc(ptr, nsize);
        if (p == nullptr) {
            if (nsize <= old) return ptr;  // Lua relies on shrinking never failing
            // The system refused this time, so an earlier refusal by the cap must not be blamed
            // for the error.
            s->cap_refused = false;
            return nullptr;
        }
        s->memory_used = s->memory_used - old + nsize;
        if (nsize > old && charging(s)) {
            // No error may be raised here: once the budget is spent, the next instruction stops.
            add_charge(s, nsize - old);
            // With a period of 1 the next instruction of the running thread enters count_hook,
            // which finds the count at its limit and stops the call.
            if (s->call_count >= s->call_limit && s->running != nullptr)
                lua_sethook(s->running, count_hook, LUA_MASKCOUNT, 1);
        }
        return p;
    }

    // The limit a call runs with: the deployment cap bounds every setting, and 0 means the cap.
    static uint32_t bounded_limit(uint32_t n) {
        return n == 0 || n > LUA_SCRIPT_MAX_INSTRUCTION_LIMIT ? LUA_SCRIPT_MAX_INSTRUCTION_LIMIT : n;
    }

    // Native work is charged while script code runs, outside development mode (which counts exact
    // instructions for the profiler).
    static bool charging(const LuaScript *s) { return s->profiling && !s->development_mode && s->call_limit != 0; }

    // Converts bytes to instructions and carries the rest over, so many small charges add up. If
    // an instruction were worth 16 bytes, 40 bytes on a remainder of 10 would give 50: 3
    // instructions and a new remainder of 2.
    static void add_charge(LuaScript *s, uint64_t bytes) {
        uint64_t total = bytes > UINT64_MAX - s->charge_remainder ? UINT64_MAX : bytes + s->charge_remainder;
        uint64_t instructions = total / LUA_SCRIPT_BYTES_PER_INSTRUCTION;
        s->charge_remainder = static_cast<uint32_t>(total % LUA_SCRIPT_BYTES_PER_INSTRUCTION);
        // The count sticks at UINT32_MAX; wrapping round would hand the script a fresh budget.
        uint32_t room = UINT32_MAX - s->call_count;
        s->call_count += instructions < room ? static_cast<uint32_t>(instructions) : room;
    }

    // The text handed to run hook 0: at most LUA_SCRIPT_REPORT_MAX bytes, a cut one ending in the marker.
    static const char *report_text(const char *text, size_t len, char (&buffer)[LUA_SCRIPT_REPORT_MAX + 1]) {
        // Short text is returned as it stands and buffer stays unused, so the result lives only as
        // long as both text and buffer.
        if (text == nullptr || len <= LUA_SCRIPT_REPORT_MAX) return text;
        // sizeof counts the marker's NUL, hence the - 1. With a maximum of 100 and a 3-byte
        // marker, 97 bytes are kept, and the second copy ends with the NUL at index 100.
        constexpr size_t keep = LUA_SCRIPT_REPORT_MAX - (sizeof LUA_SCRIPT_REPORT_CUT - 1);
        memcpy(buffer, text, keep);
        memcpy(buffer + keep, LUA_SCRIPT_REPORT_CUT, sizeof LUA_SCRIPT_REPORT_CUT);
        return buffer;
    }

    // Production hook: period instruction_limit on the running thread until coroutines run, period 1
    // on coroutines and once the call is exact or stopping.
    static void arm(LuaScript *s, lua_State *L, bool coroutine) {
        if (L == nullptr) return;
        if (s->development_mode) {
            // Counting needs period 1 here. The profiler's call, return or line events are added
            // only while script code runs, so set-up work leaves no such records.
            lua_sethook(L, dev_hook, (s->profiling ? s->profile_mask : 0) | LUA_MASKCOUNT, 1);
        } else if (coroutine || s->stop_kind != LuaScript::STOP_NONE || s->exact_count) {
            lua_sethook(L, count_hook, LUA_MASKCOUNT, 1);
        } else if (s->call_limit != 0) {
            // Bytes already charged shorten the period: with a limit of 1000 and a count of 300
            // the hook fires after 700 instructions. A spent budget gives 1, so the hook still
            // fires.
            uint32_t left = s->call_count < s->call_limit ? s->call_limit - s->call_count : 1;
            // lua_sethook takes an int. The period is remembered because count_hook adds it as a
            // whole when it fires.
            s->main_period = left > static_cast<uint32_t>(INT_MAX) ? static_cast<uint32_t>(INT_MAX) : left;
            lua_sethook(L, count_hook, LUA_MASKCOUNT, static_cast<int>(s->main_period));
        } else {
            lua_sethook(L, nullptr, 0, 0);
        }
    }

    // Clears the stop and re-arms the running thread.
    static void end_budget(LuaScript *s) {
        s->stop_kind = LuaScript::STOP_NONE;
        s->stop_token_value = nullptr;
        // Must be cleared before arm, which would otherwise keep the thread on period 1.
        s->exact_count = false;
        if (s->running != nullptr) {
            // A hook that raised left its mark on this thread; without the reset later checks
            // would still take it for a killed one.
            set_mark(s->running, 0);
            arm(s, s->running, false);
        }
    }

    // A fresh budget: the counts and reports of the previous call are dropped first, since the
    // arming reads the count.
    static void begin_budget(LuaScript *s) {
        s->budget_reported = false;
        s->reported = false;
        s->call_count = 0;
        s->charge_remainder = 0;
        // The setting is read only here, so a limit changed during a call takes effect with the
        // next budget.
        s->call_limit = bounded_limit(s->instruction_limit);
        s->instruction_count = 0;
        s->cap_refused = false;
        s->cap_hit = false;
        end_budget(s);
    }

    // Raises the value that belongs to the stop, a light userdata for a token and a boolean for
    // the budget. message_handler tells the two apart by type.
    static int reraise(LuaScript *s, lua_State *L) {
        if (s->stop_kind == LuaScript::STOP_TOKEN)
            lua_pushlightuserdata(L, s->stop_token_value);
        else
            lua_pushboolean(L, 1);
        return lua_error(L);
    }

    // Stops the call: every further instruction on L and on the running thread raises again. ar is
    // the hook's record, or null from a native function (the line is then its caller's).
    static int stop(LuaScript *s, lua_State *L, lua_Debug *ar, uint32_t reported) {
        // Set before arming, since arm gives a stopping script period 1. From then on a pcall in
        // the script can catch the error, but its next instruction raises again.
        s->stop_kind = LuaScript::STOP_BUDGET;
        arm(s, L, true);
        if (s->running != L) arm(s, s->running, true);
        // The stop can be reached several times in one call; the host hears of it once.
        if (!s->budget_reported) {
            s->budget_reported = true;
            if (s->run_hooks != nullptr && s->run_hooks->budget_exceeded != nullptr) {
                // UINT32_MAX stands for an unknown line, and a currentline of -1 converts to the
                // same value.
                uint32_t line = UINT32_MAX;
                lua_Debug caller;
                if (ar != nullptr) {
                    lua_getinfo(L, "l", ar);
                    line = static_cast<uint32_t>(ar->currentline);
                } else if (lua_getstack(L, 1, &caller) && lua_getinfo(L, "l", &caller)) {
                    line = static_cast<uint32_t>(caller.currentline);
                }
                LuaBudgetReport report{line, reported};
                // While the hook runs, raise(token) has to act on L, which may be a coroutine and
                // not the running thread. Such a raise leaves this function before the boolean
                // below.
                HookScope scope(s, L);
                s->run_hooks->budget_exceeded(&report, s->call_limit, s->hook_data);
            }
        }
        lua_pushboolean(L, 1);
        return lua_error(L);
    }

    static void count_hook(lua_State *L, lua_Debug *ar) {
        LuaScript *s = LuaScript::of(L);
        if (s == nullptr || ar->event != LUA_HOOKCOUNT) return;
        // Set before anything that can raise. The normal exit clears it at the end, so a mark that
        // remains means the hook was left by an error.
        set_mark(L, HOOK_MARK);
        // reraise does not return, and neither does stop below, so the code after them runs only
        // while the call may go on.
        if (s->stop_kind != LuaScript::STOP_NONE) reraise(s, L);
        if (s->call_limit != 0) {
            if (!s->exact_count && L == s->running) {
                uint32_t room = UINT32_MAX - s->call_count;
                // The hook fires once per period, so the whole period is added, held at
                // UINT32_MAX.
                s->call_count += s->main_period < room ? s->main_period : room;
                if (s->call_count >= s->call_limit) stop(s, L, ar, s->call_limit);
                // Reached when one period did not cover the budget. With a limit of 3000000000,
                // the first period is 2147483647 and the next is the remaining 852516353.
                arm(s, L, false);
            } else {
                if (!s->exact_count) {
                    // A coroutine runs: from now on every instruction of the call is counted.
                    s->exact_count = true;
                    // The running thread was on a long period; now that exact_count is set, arm
                    // moves it to period 1, so both threads add single instructions to the same
                    // count.
                    arm(s, s->running, false);
                }
                if (++s->call_count >= s->call_limit) stop(s, L, ar, s->call_limit);
            }
        }
        set_mark(L, 0);
    }

    // Development hook: profiler records and an exact instruction count.
    static void dev_hook(lua_State *L, lua_Debug *ar) {
        // Null when the state was not created with this file's allocator.
        LuaScript *s = LuaScript::of(L);
        if (s == nullptr) return;
        set_mark(L, HOOK_MARK);
        switch (ar->event) {
            case LUA_HOOKCOUNT:
                if (s->stop_kind != LuaScript::STOP_NONE) reraise(s, L);
                // A separate count from call_count, because byte charges are switched off in
                // development mode and the profiler needs plain instructions.
                ++s->instruction_count;
                if (s->profiling && s->profile_kind == PROFILE_SAMPLES &&
                    s->instruction_count % s->profile_freq == 0)
                    profile_sample(L, trampoline);
                // Reports the instructions counted, whereas count_hook reports the limit.
                if (s->call_limit != 0 && s->instruction_count >= s->call_limit)
                    stop(s, L, ar, s->instruction_count);
                break;
            case LUA_HOOKCALL:
                if (s->profile_kind == PROFILE_CALLS) profile_call(L, ar, "enter");
                break;
            case LUA_HOOKRET:
                if (s->profile_kind == PROFILE_CALLS) profile_call(L, ar, "exit");
                break;
            case LUA_HOOKLINE:
                if (s->profile_kind == PROFILE_LINES) profile_line(L, ar);
                break;
            // Tail calls arrive as an event of their own and end up here without a record.
            default:
                break;
        }
        set_mark(L, 0);
    }

    // Message handler of every call made through LuaScript::call. It runs before the stack
    // unwinds, so the run_error hook can still see the failing frames through the state.
    static int message_handler(lua_State *L) {
        int t = lua_type(L, 1);
        if (t == LUA_TBOOLEAN) return 0;  // the budget stop, already reported
        lua_settop(L, 1);
        if (t == LUA_TLIGHTUSERDATA) return 1;  // a stop token
        LuaScript *s = LuaScript::of(L);
        // reported limits this to one report per call, also when the script catches nothing and
        // the error passes on to the caller.
        if (s != nullptr && !s->reported && s->run_hooks != nullptr && s->run_hooks->run_error != nullptr) {
            s->reported = true;
            // lua_tolstring changes a number in place, so the copy is converted and the original
            // error value stays as it was. For a value that is neither string nor number, text is
            // null.
            lua_pushvalue(L, 1);  // converted, not the value returned
            size_t len = 0;
            const char *text = lua_tolstring(L, -1, &len);
            char cut[LUA_SCRIPT_REPORT_MAX + 1];
            LuaErrorText error{report_text(text, len, cut), nullptr};
            {
                HookScope scope(s, L);
                s->run_hooks->run_error(&error, s->hook_data);
            }
            lua_settop(L, 1);
        }
        return 1;
    }

    // The C function under every protected run. It calls the body with a clean stack that holds
    // only the message handler.
    static int trampoline(lua_State *L) {
        Frame *f = static_cast<Frame *>(lua_touserdata(L, 1));
        lua_settop(L, 0);
        // Index 1 is a fixed place: LuaScript::call names it as its handler, and bodies cut the
        // stack back to 1 when they fail.
        lua_pushcfunction(L, message_handler);
        f->result = f->body(f->script, L, f->data);
        // A failed body may leave fewer values than promised. load_body leaves 1 of 3, so two nils
        // are added and the return count stays valid.
        if (lua_gettop(L) < f->nresults) lua_settop(L, f->nresults);
        return f->nresults;
    }

    // Status of one protected run of body on L; with LUA_OK, body's result and nresults values on L.
    static int run(LuaScript *s, lua_State *L, LuaScriptBody body, void *data, int nresults, int *result) {
        // The preset result is what the caller sees when an error leaves body before it returns.
        Frame f{s, body, data, LUA_SCRIPT_FAILED, nresults};
        lua_State *saved = s->running;
        const char *saved_base = s->stack_base;
        // Only the outermost run sets the base, so check_native_stack measures the depth from
        // there.
        if (saved_base == nullptr) s->stack_base = static_cast<const char *>(__builtin_frame_address(0));
        s->running = L;
        ++s->protect_depth;
        // Comes after running is set, because the budget arms the hook on the running thread.
        begin_budget(s);
        int top = lua_gettop(L);
        lua_pushcfunction(L, trampoline);
        lua_pushlightuserdata(L, &f);
        // No handler is given, so an error outside LuaScript::call is not reported from here; the
        // caller gets only the status.
        int status = lua_pcall(L, 1, nresults, 0);
        if (status != LUA_OK) lua_settop(L, top);
        --s->protect_depth;
        // Has to precede the restore of running, since it clears the mark and the stop on the
        // thread that just ran.
        end_budget(s);
        s->running = saved;
        s->stack_base = saved_base;
        *result = f.result;
        return status;
    }

    // Creating a thread can raise a memory error, so even this step is a body under run.
    static int new_thread_body(LuaScript *, lua_State *L, void *) {
        lua_newthread(L);
        return LUA_SCRIPT_OK;
    }

    // Runs body on a thread of its own, so that script code never runs on, nor gets hold of, the
    // main thread; nresults values end up on the main stack.
    static int run_on_own_thread(LuaScript *s, LuaScriptBody body, void *data, int nresults, int *result) {
        int made = 0;
        int status = run(s, s->state, new_thread_body, nullptr, 1, &made);
        if (status != LUA_OK) return status;
        // The thread stays on the main stack during the run, which keeps the collector from taking
        // it.
        lua_State *T = lua_tothread(s->state, -1);
        if (T == nullptr) {
            lua_pop(s->state, 1);
            return LUA_ERRRUN;
        }
        // Lua starts a new thread's extra space as a copy of the main thread's, so the mark is set
        // explicitly.
        set_mark(T, 0);
        status = run(s, T, body, data, nresults, result);
        if (status == LUA_OK && nresults > 0) {
            lua_xmove(T, s->state, nresults);
            // The results were moved above the thread. With three of them the stack is thread, a,
            // b, c, and index -4 is the thread.
            lua_remove(s->state, -(nresults + 1));
        } else {
            lua_pop(s->state, 1);
        }
        return status;
    }

    // Wraps the host's hook in a C function, so a token it raises is caught by the pcall in
    // report_protected.
    static int report_trampoline(lua_State *L) {
        const ReportFrame *f = static_cast<const ReportFrame *>(lua_touserdata(L, 1));
        LuaScript *s = f->script;
        LuaErrorText error{f->text, nullptr};
        HookScope scope(s, L);
        s->run_hooks->run_error(&error, s->hook_data);
        return 0;
    }

    // Hands text to run hook 0 protected; returns true with the token when the hook stopped the script.
    static bool report_protected(LuaScript *s, lua_State *L, const char *text, void **token) {
        if (s->reported || s->run_hooks == nullptr || s->run_hooks->run_error == nullptr || L == nullptr)
            return false;
        s->reported = true;
        ReportFrame f{s, text};
        int top = lua_gettop(L);
        lua_pushcfunction(L, report_trampoline);
        lua_pushlightuserdata(L, &f);
        int status = lua_pcall(L, 1, 0, 0);
        // A light userdata is a token raised by the hook; another error from the hook is dropped
        // with the stack reset.
        bool stopped = status == LUA_ERRRUN && lua_type(L, -1) == LUA_TLIGHTUSERDATA;
        if (stopped && token != nullptr) *token = lua_touserdata(L, -1);
        lua_settop(L, top);
        return stopped;
    }

    // The code of a memory failure: 3 (reported) when the cap refused, else 4.
    static int memory_code(LuaScript *s, lua_State *L, void **token) {
        if (!s->cap_refused) return LUA_SCRIPT_MEMORY;
        // Consumed here, so that a later failure of the system is not taken for one of the cap.
        s->cap_refused = false;
        return report_protected(s, L, "not enough memory", token) ? LUA_SCRIPT_STOPPED : LUA_SCRIPT_RUN_ERROR;
    }

    // Body of the proxy's __newindex: the arguments are proxy, key and value. The raw write goes
    // to the table stored under key in the registry, or to the permanent globals while that table
    // does not exist yet.
    static int store_into(lua_State *L, const char *key) {
        if (lua_getfield(L, LUA_REGISTRYINDEX, key) != LUA_TTABLE) {
            lua_pop(L, 1);
            lua_getfield(L, LUA_REGISTRYINDEX, "gstatic");
        }
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_rawset(L, -3);
        return 0;
    }

    // Used while the chunk itself runs, so its globals persist. load_body swaps in store_context
    // afterwards.
    static int store_static(lua_State *L) { return store_into(L, "gstatic"); }
    static int store_context(lua_State *L) { return store_into(L, "gcontext"); }

    // extra is a list ended by a null pointer, or null for no additions.
    struct SetupWork {
        const LuaComponent *const *extra;
        LuaStateSetup setup;
        const void *setup_data;
    };

    static int setup_body(LuaScript *, lua_State *L, void *data) {
        const SetupWork *w = static_cast<const SetupWork *>(data);
        luabind_openlibs(L);
        luabind_register_common(L);
        if (w->extra != nullptr)
            for (const LuaComponent *const *c = w->extra; *c != nullptr; ++c) luabind_register(L, *c);
        // The caller's setup comes last, so it finds the libraries and components already
        // registered.
        if (w->setup != nullptr) w->setup(L, w->setup_data);
        return LUA_SCRIPT_OK;
    }

    static void profiler_setup(LuaScript *s) {
        const char *type = getenv("LUAPROF_TYPE");
        bool unrecognized = false;
        s->profile_kind = PROFILE_CALLS;
        s->profile_mask = LUA_MASKCALL | LUA_MASKRET;
        s->profile_freq = 1;
        if (type != nullptr) {
            vq_string value{};
            vq_string_from_cstr(&value, type);
            if (env_is(&value, "line", "lines")) {
                s->profile_kind = PROFILE_LINES;
                s->profile_mask = LUA_MASKLINE;
            } else if (env_is(&value, "sample", "samples")) {
                s->profile_kind = PROFILE_SAMPLES;
                // Samples need no event of their own: dev_hook takes them from the instruction
                // count, which arm requests in every case of development mode.
                s->profile_mask = 0;
                s->profile_freq = profile_frequency();
            } else if (!env_is(&value, "call", "calls")) {
                unrecognized = true;
            }
        }
        if (!vq_once_run(&profiler_once, profiler_init, nullptr)) {
            // No lock, no stream: count instructions without writing records.
            s->profile_kind = PROFILE_OFF;
            s->profile_mask = 0;
            return;
        }
        vq_mutex_lock(&profiler.lock);
        // Once a file is open it stays for the whole process. While the stream is still stdout, a
        // later script tries the variable again.
        if (profiler.out == stdout) {
            const char *file = getenv("LUAPROF_FILE");
            if (file != nullptr && file[0] != '\0') {
                FILE *f = fopen(file, "w");
                if (f != nullptr)
                    profiler.out = f;
                else
                    fputs("unable to open $LUAPROF_FILE for writing\n", stderr);
            }
        }
        // Written by the first script alone, so the header names that script's profile type even
        // if a later one uses another.
        if (!profiler.header_written) {
            // The escape codes clear a terminal and move the cursor home; they must not get into a
            // file or a pipe.
            if (isatty(fileno(profiler.out))) fputs("\033[2J\033[H", profiler.out);
            if (unrecognized) fputs("unrecognized $LUAPROF_TYPE setting\n", stderr);
            if (s->profile_kind == PROFILE_SAMPLES)
                fprintf(profiler.out, "# luaprof_type=%s luaprof_freq=%d\n", "samples",
                        static_cast<int>(s->profile_freq));
            else if (s->profile_kind == PROFILE_LINES)
                fputs("# luaprof_type=lines\n", profiler.out);
            else
                fputs("# luaprof_type=calls\n", profiler.out);
            fflush(profiler.out);
            profiler.header_written = true;
        }
        vq_mutex_unlock(&profiler.lock);
    }

    // Everything but ok is borrowed from the caller of compile. ok becomes true only after the
    // trial run has succeeded.
    struct CompileWork {
        const vq_string *source;
        const LuaRunHooks *hooks;
        const LuaScriptHooks *timing;
        void *data;
        vq_bytebuf *out;
        bool ok;
    };

    static int compile_body(LuaScript *s, lua_State *L, void *data) {
        CompileWork *w = static_cast<CompileWork *>(data);
        ChunkReader reader{w->source->data, w->source->len, false};
        // Mode "t" makes Lua reject a precompiled chunk; "bt" takes both forms.
        int status = lua_load(L, read_chunk, &reader, s->name, s->refuse_precompiled ? "t" : "bt");
        if (status != LUA_OK) {
            // lua_load returns a syntax error instead of raising it, so message_handler does not
            // see it and the report is made here.
            if (status == LUA_ERRSYNTAX && w->hooks != nullptr && w->hooks->run_error != nullptr) {
                size_t len = 0;
                const char *text = lua_tolstring(L, -1, &len);
                char cut[LUA_SCRIPT_REPORT_MAX + 1];
                LuaErrorText error{report_text(text, len, cut), nullptr};
                w->hooks->run_error(&error, w->data);
            }
            lua_settop(L, 1);
            return LUA_SCRIPT_FAILED;
        }
        // The last argument strips debug information. lua_dump leaves the function on the stack,
        // where the call below expects it.
        if (lua_dump(L, write_chunk, w->out, 1) != 0) {
            lua_settop(L, 1);
            return LUA_SCRIPT_FAILED;
        }
        // Runs the chunk once as a trial. The bytecode is already in out by then, so a caller must
        // go by compile's return value and not by a filled buffer.
        int code = s->call(0, 0, w->hooks, w->timing, w->data, nullptr);
        w->ok = code == LUA_SCRIPT_OK;
        return code;
    }

    struct LoadWork {
        const char *bytecode;
        size_t len;
        bool ok;
    };

    // Runs the kept bytecode and puts an empty proxy in front of the real globals. As the proxy
    // stays empty, reads and writes of globals go through its metatable.
    static int load_body(LuaScript *s, lua_State *L, void *data) {
        LoadWork *w = static_cast<LoadWork *>(data);
        ChunkReader reader{w->bytecode, w->len, false};
        if (lua_load(L, read_chunk, &reader, s->name, "bt") != LUA_OK) {
            lua_settop(L, 1);
            return LUA_SCRIPT_FAILED;
        }
        int chunk = lua_gettop(L);
        lua_pushglobaltable(L);
        int g = lua_gettop(L);
        lua_pushvalue(L, g);
        lua_setfield(L, LUA_REGISTRYINDEX, "gstatic");
        lua_createtable(L, 0, 2);
        int t = lua_gettop(L);
        lua_pushvalue(L, g);
        lua_setfield(L, t, "__index");
        lua_pushcfunction(L, store_static);
        lua_setfield(L, t, "__newindex");
        lua_newtable(L);
        int proxy = lua_gettop(L);
        lua_pushvalue(L, t);
        lua_setmetatable(L, proxy);
        lua_pushvalue(L, proxy);
        // Replacing the registry entry makes lua_getglobal and chunks loaded later use the proxy
        // too.
        lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        // The chunk's globals go through the proxy, so writes during a message land in that
        // message's table instead of persisting in G.
        lua_pushvalue(L, proxy);
        // The first upvalue of a main chunk is its _ENV, which lua_load had already set to the
        // real globals. A chunk without upvalues leaves the pushed value behind, hence the pop.
        if (lua_setupvalue(L, chunk, 1) == nullptr) lua_pop(L, 1);
        lua_pushvalue(L, chunk);
        // Turns on byte charges and profiler events for the chunk; arm has to follow, as it reads
        // the flag.
        s->profiling = true;
        arm(s, L, false);
        int status = lua_pcall(L, 0, 0, 0);
        s->profiling = false;
        arm(s, L, false);
        if (status != LUA_OK) {
            lua_settop(L, 1);
            return LUA_SCRIPT_FAILED;
        }
        // From here on a global write lands in the message's table.
        lua_pushcfunction(L, store_context);
        lua_setfield(L, t, "__newindex");
        // Real globals, metatable and proxy are the three results. They stay on the main stack,
        // and begin_message checks for exactly that height.
        lua_pushvalue(L, g);
        lua_pushvalue(L, t);
        lua_pushvalue(L, proxy);
        w->ok = true;
        return LUA_SCRIPT_OK;
    }

    // Gives a message its own globals. If the chunk set x = 1 and the message sets x = 2, the 2
    // goes into m and hides the 1; the next message has a new m and reads 1 again.
    static int begin_body(LuaScript *, lua_State *L, void *) {
        lua_getfield(L, LUA_REGISTRYINDEX, "gstatic");
        int g = lua_gettop(L);
        lua_newtable(L);
        int m = lua_gettop(L);
        lua_createtable(L, 0, 1);
        lua_pushvalue(L, g);
        lua_setfield(L, -2, "__index");
        lua_setmetatable(L, m);
        lua_pushvalue(L, m);
        lua_setfield(L, LUA_REGISTRYINDEX, "gcontext");
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        if (lua_getmetatable(L, -1) == 0) return luaL_error(L, "globals proxy has no metatable");
        lua_pushliteral(L, "__index");
        lua_pushvalue(L, m);
        // The proxy now reads from m, whose own __index falls back to the permanent globals.
        lua_rawset(L, -3);
        // The new thread is on top and is the one value kept; run discards the rest of this body's
        // stack.
        lua_newthread(L);
        return LUA_SCRIPT_OK;
    }
};

// ---- LuaScript ----

LuaScript::LuaScript(const char *script_name, const LuaComponent *const *extra, uint32_t limit,
                     bool development, LuaStateSetup setup, const void *setup_data)
    : name(script_name),
      state(nullptr),
      thread(nullptr),
      options(nullptr),
      context(nullptr),
      run_hooks(nullptr),
      script_hooks(nullptr),
      hook_data(nullptr),
      instruction_count(0),
      instruction_limit(limit),
      development_mode(development ? 1 : 0),
      memory_limit(LUA_SCRIPT_DEFAULT_MEMORY_LIMIT),
      refuse_precompiled(false),
      extra_components(extra),
      state_setup(setup),
      state_setup_data(setup_data) {
    call_limit = LuaScriptHost::bounded_limit(limit);
    // Comes before the state is opened, because arming the development hook reads the profile
    // settings.
    if (development_mode) LuaScriptHost::profiler_setup(this);
    open_state();
}

LuaScript::~LuaScript() {
    // Closing the state frees its memory through alloc, which uses this object, so it must happen
    // while the members are alive.
    if (state != nullptr) lua_close(state);
    vq_buffer_release(&kept);
}

void LuaScript::open_state() {
    // Passing this as the allocator's user data is what LuaScript::of relies on. On failure state
    // stays null, and the entry points refuse to run.
    state = lua_newstate(LuaScriptHost::alloc, this);
    if (state == nullptr) return;
    set_mark(state, 0);
    LuaScriptHost::SetupWork work{extra_components, state_setup, state_setup_data};
    int result = 0;
    if (LuaScriptHost::run(this, state, LuaScriptHost::setup_body, &work, 0, &result) != LUA_OK) {
        lua_close(state);
        state = nullptr;
        return;
    }
    LuaScriptHost::arm(this, state, false);
}

// A state left full by a call is replaced by a fresh one running the kept bytecode, as at start-up.
bool LuaScript::rebuild() {
    // Cleared first, so a failed rebuild is not tried again; later messages are then refused
    // because nothing is loaded.
    needs_rebuild = false;
    lua_close(state);
    state = nullptr;
    loaded = false;
    memory_used = 0;
    open_state();
    if (state == nullptr || kept.data == nullptr) return false;
    // load_kept clears kept and then appends its argument to it, so the bytes are moved out first;
    // otherwise it would copy from the buffer it is emptying.
    vq_bytebuf bytecode = kept;
    kept = vq_bytebuf{};
    bool ok = load_kept(bytecode.data, bytecode.len);
    vq_buffer_release(&bytecode);
    return ok;
}

// Finds the owner of any thread of the state, since threads share the allocator. Comparing the
// function first avoids casting the user data of a foreign state.
LuaScript *LuaScript::of(lua_State *L) {
    if (L == nullptr) return nullptr;
    void *ud = nullptr;
    lua_Alloc f = lua_getallocf(L, &ud);
    return f == LuaScriptHost::alloc ? static_cast<LuaScript *>(ud) : nullptr;
}

void LuaScript::arm_coroutine(lua_State *co) {
    LuaScript *s = of(co);
    if (s == nullptr) return;
    // The coroutine's extra space may hold a copied mark, and killed_in_hook would then misjudge
    // it.
    set_mark(co, 0);
    LuaScriptHost::arm(s, co, true);
}

bool LuaScript::killed_in_hook(lua_State *co) {
    return co != nullptr && get_mark(co) == HOOK_MARK;
}

bool LuaScript::is_stopping(lua_State *L) {
    LuaScript *s = of(L);
    // The mark covers a hook that raised an error without setting a stop.
    return (s != nullptr && s->stop_kind != STOP_NONE) || get_mark(L) == HOOK_MARK;
}

bool LuaScript::compile(const vq_string *source, const LuaRunHooks *compile_hooks,
                        const LuaScriptHooks *timing_hooks, void *data, vq_bytebuf *out) {
    // A loaded script is refused because compile also runs the chunk, and its globals would mix
    // with the loaded ones.
    if (state == nullptr || source == nullptr || out == nullptr || loaded || protect_depth > 0) return false;
    if (source->data == nullptr && source->len != 0) return false;
    LuaScriptHost::CompileWork work{source, compile_hooks, timing_hooks, data, out, false};
    int result = 0;
    int status = LuaScriptHost::run_on_own_thread(this, LuaScriptHost::compile_body, &work, 0, &result);
    if (development_mode) profile_flush();
    return status == LUA_OK && work.ok;
}

bool LuaScript::load_kept(const char *bytecode, size_t len) {
    // The stack has to be empty, since the height of three after loading is what begin_message and
    // end_message count on.
    if (state == nullptr || bytecode == nullptr || loaded || protect_depth > 0 || lua_gettop(state) != 0)
        return false;
    LuaScriptHost::LoadWork work{bytecode, len, false};
    int result = 0;
    int status = LuaScriptHost::run_on_own_thread(this, LuaScriptHost::load_body, &work, 3, &result);
    if (development_mode) profile_flush();
    if (status != LUA_OK) return false;
    if (!work.ok) {
        // The run itself succeeded, so the padded results of the failed body were moved to the
        // main stack and are dropped here.
        lua_settop(state, 0);
        return false;
    }
    // Kept for a rebuild; without the copy the script still works, it just cannot be rebuilt.
    vq_bytebuf_clear(&kept);
    if (!vq_bytebuf_append(&kept, bytecode, len)) vq_buffer_release(&kept);
    loaded = true;
    return true;
}

bool LuaScript::begin_message(const pinnix_analyze_options *run_options, void *message_context) {
    // The rebuild waits for this point because between messages nothing else uses the state that
    // is closed.
    if (needs_rebuild && thread == nullptr && protect_depth == 0 && !rebuild()) return false;
    if (state == nullptr || !loaded || thread != nullptr || protect_depth > 0 || lua_gettop(state) != 3)
        return false;
    int result = 0;
    if (LuaScriptHost::run(this, state, LuaScriptHost::begin_body, nullptr, 1, &result) != LUA_OK)
        return false;
    // The thread stays at index 4 of the main stack for the whole message, which keeps it from
    // being collected.
    thread = lua_tothread(state, -1);
    if (thread == nullptr) {
        lua_settop(state, 3);
        return false;
    }
    set_mark(thread, 0);
    options = run_options;
    context = message_context;
    // Both counters move at the start and the end of a message, so a number noted in one message
    // does not match in the next.
    ++generation;
    ++binding;
    message_open = true;
    return true;
}

void LuaScript::end_message() {
    if (thread == nullptr || protect_depth > 0) return;
    // Drops the message's thread and leaves the three loaded values in place.
    lua_settop(state, 3);
    thread = nullptr;
    options = nullptr;
    context = nullptr;
    message_open = false;
    ++generation;
    ++binding;
}

void LuaScript::release_objects() {
    // Only binding moves; generation stays, as the message is still open.
    if (message_open && protect_depth == 0) ++binding;
}

// Runs body on the message's thread, or on a temporary one when no message is open. It does not
// nest, and the hooks belong to this run only.
int LuaScript::protect(LuaScriptBody body, void *data, const LuaRunHooks *hooks, void *data_for_hooks) {
    if (state == nullptr || body == nullptr || protect_depth > 0) return LUA_SCRIPT_FAILED;
    const LuaRunHooks *saved_run = run_hooks;
    const LuaScriptHooks *saved_script = script_hooks;
    void *saved_data = hook_data;
    run_hooks = hooks;
    // Script hooks come with LuaScript::call, so post_messages returns false in the parts of body
    // outside a call.
    script_hooks = nullptr;
    hook_data = data_for_hooks;
    int result = LUA_SCRIPT_FAILED;
    int status = thread != nullptr ? LuaScriptHost::run(this, thread, body, data, 0, &result)
                                   : LuaScriptHost::run_on_own_thread(this, body, data, 0, &result);
    // Must happen before the hooks are put back, because a refusal by the cap is reported through
    // the run hooks of this run.
    if (status == LUA_ERRMEM)
        result = LuaScriptHost::memory_code(this, thread != nullptr ? thread : state, nullptr);
    else if (status != LUA_OK)
        result = LUA_SCRIPT_FAILED;
    if (development_mode) profile_flush();
    run_hooks = saved_run;
    script_hooks = saved_script;
    hook_data = saved_data;
    return result;
}

// For use inside a protected body and outside a call. On success the function is left on the
// returned stack, ready for its arguments and LuaScript::call.
lua_State *LuaScript::find_function(const char *global_name) {
    if (protect_depth == 0 || call_depth > 0 || running == nullptr || global_name == nullptr) return nullptr;
    lua_State *L = running;
    lua_getglobal(L, global_name);
    if (lua_type(L, -1) != LUA_TFUNCTION) {
        lua_settop(L, 1);
        return nullptr;
    }
    return L;
}

int LuaScript::call(int nargs, int nresults, const LuaRunHooks *hooks, const LuaScriptHooks *script_output,
                    void *data_for_hooks, void **stop_token) {
    if (protect_depth == 0 || call_depth > 0 || running == nullptr || nargs < 0) return LUA_SCRIPT_FAILED;
    lua_State *L = running;
    // The least a call needs is the handler at index 1, the function and its arguments: 4 values
    // for two arguments.
    if (lua_gettop(L) < nargs + 2) return LUA_SCRIPT_FAILED;
    const LuaRunHooks *saved_run = run_hooks;
    const LuaScriptHooks *saved_script = script_hooks;
    void *saved_data = hook_data;
    run_hooks = hooks;
    script_hooks = script_output;
    hook_data = data_for_hooks;
    LuaScriptHost::begin_budget(this);
    vq_timeval start{};
    if (development_mode) vq_gettimeofday(&start);
    ++call_depth;
    profiling = true;
    // begin_budget armed the thread before profiling was set; arming again adds the profiler's
    // events in development mode.
    LuaScriptHost::arm(this, L, false);
    int status = lua_pcall(L, nargs, nresults, 1);
    profiling = false;
    --call_depth;
    if (development_mode && script_output != nullptr && script_output->timing != nullptr) {
        LuaTimingReport timing{instruction_count, elapsed_us(&start)};
        script_output->timing(&timing, data_for_hooks);
    }
    int code = LUA_SCRIPT_OK;
    if (status == LUA_ERRRUN) {
        if (lua_gettop(L) < 2) {
            code = LUA_SCRIPT_NO_ERROR_VALUE;
        } else if (lua_type(L, -1) == LUA_TLIGHTUSERDATA) {
            code = LUA_SCRIPT_STOPPED;
            // The token is handed back as the same pointer that was given to raise.
            if (stop_token != nullptr) *stop_token = lua_touserdata(L, -1);
        } else {
            code = LUA_SCRIPT_RUN_ERROR;
        }
    } else if (status == LUA_ERRMEM) {
        // The error value goes first, so that reporting the failure starts with only the handler
        // on the stack.
        lua_settop(L, 1);
        code = LuaScriptHost::memory_code(this, L, stop_token);
    } else if (status != LUA_OK) {
        code = LUA_SCRIPT_FAILED;
    }
    // Results remain on the stack only after a successful call that asked for some.
    if (code != LUA_SCRIPT_OK || nresults == 0) lua_settop(L, 1);
    if (cap_hit) {
        // String buffers skip the emergency collection: collect now, and rebuild a state that stays full.
        lua_gc(L, LUA_GCCOLLECT);
        // Dividing first keeps the product from overflowing. With a limit of 1000 and a percentage
        // of 90, the mark would be 900 bytes still in use after the collection.
        if (memory_limit != 0 && memory_used >= memory_limit / 100 * LUA_SCRIPT_REBUILD_PERCENT)
            needs_rebuild = true;
    }
    // Ends the stop and clears the mark, so the body that made the call can go on using the
    // thread.
    LuaScriptHost::end_budget(this);
    run_hooks = saved_run;
    script_hooks = saved_script;
    hook_data = saved_data;
    return code;
}

// Does not return to its caller. Recording the token as the stop makes the hooks raise it again if
// the script catches it.
int LuaScript::raise(lua_State *L, void *token) {
    stop_kind = STOP_TOKEN;
    stop_token_value = token;
    LuaScriptHost::arm(this, L, true);
    if (running != L) LuaScriptHost::arm(this, running, true);
    lua_pushlightuserdata(L, token);
    return lua_error(L);
}

int LuaScript::raise(void *token) {
    // A host hook may have been called on a coroutine, so its state comes first; otherwise the
    // running thread is used. With neither there is nothing to stop, and 0 is returned.
    lua_State *L = hook_state != nullptr ? hook_state : (protect_depth > 0 ? running : nullptr);
    if (L == nullptr) return 0;
    return raise(L, token);
}

void LuaScript::set_instruction_limit(uint32_t n) {
    instruction_limit = n;
}

// Counts native work against the budget and raises on L once it is spent, so a caller must be
// ready for the call not to return.
void LuaScript::charge(lua_State *L, uint64_t bytes) {
    if (L == nullptr || !LuaScriptHost::charging(this)) return;
    LuaScriptHost::add_charge(this, bytes);
    if (call_count >= call_limit) LuaScriptHost::stop(this, L, nullptr, call_limit);
}

// The number of bytes that would bring the count to its limit. With 10 instructions left, 16 bytes
// each and a remainder of 5, that is 160 - 5 = 155, and charging 155 stops the call.
uint64_t LuaScript::charge_room() const {
    if (!LuaScriptHost::charging(this)) return UINT64_MAX;
    if (call_count >= call_limit) return 0;
    uint64_t room = static_cast<uint64_t>(call_limit - call_count) * LUA_SCRIPT_BYTES_PER_INSTRUCTION;
    return room > charge_remainder ? room - charge_remainder : 0;
}

void LuaScript::check_native_stack(lua_State *L) {
    const char *here = static_cast<const char *>(__builtin_frame_address(0));
    // Assumes a C stack that grows towards lower addresses. Outside a run stack_base is null and
    // nothing is checked.
    if (stack_base != nullptr && stack_base > here &&
        static_cast<size_t>(stack_base - here) > LUA_SCRIPT_MAX_NATIVE_STACK)
        luaL_error(L, "C stack overflow");
}

// False means that no receiver is installed, as is the case outside a call, and the items were not
// delivered.
bool LuaScript::post_messages(const vq_string *items, size_t count) {
    if (script_hooks == nullptr || script_hooks->messages == nullptr) return false;
    script_hooks->messages(items, count, hook_data);
    return true;
}
