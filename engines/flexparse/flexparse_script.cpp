/*
 * Compiles flexparse scripts to bytecode, loads that into a Lua state for each worker, and asks it
 * for the MIME parameters and the URL switch of a message. The engine owns the bytecode of the
 * latest list that compiled; an instance is made from it, and a context borrows the instance from
 * flexparse_context_begin to flexparse_context_end. Script functions run inside a protected call.
 * Their errors, budget stops and messages go to the run during analysis and to the load context
 * while a list is loading.
 */
#include "engines/flexparse/flexparse_script.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "analysis/url_settings.h"
#include "foundation/vq_safestr.h"
#include "foundation/vq_strbuf.h"

namespace {

constexpr uint32_t kUnknownLine = UINT32_MAX;

// Script numbers, truncated toward zero and saturated; NaN gives 0.
int64_t saturate_i32(double d) {
    // The range is tested before the cast because converting NaN or an out-of-range double to an
    // integer is undefined in C++. So 2.9 gives 2, -2.9 gives -2 and 1e10 gives 2147483647.
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(d);
}

int64_t saturate_i64(double d) {
    if (std::isnan(d)) return 0;
    // The bound is 2^63 because INT64_MAX has no exact double; every double below it fits the
    // cast.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

// ---- Hooks of one message's calls (hook data: the context) ----

void call_run_error(const LuaErrorText *error, void *data) {
    flexparse_context *c = static_cast<flexparse_context *>(data);
    // The context is zeroed when made, so a message begun without hooks has null entries here and
    // the report is dropped.
    if (c->hooks.run_error) c->hooks.run_error(error, c->run);
}

void call_budget(const LuaBudgetReport *report, uint32_t limit, void *data) {
    flexparse_context *c = static_cast<flexparse_context *>(data);
    if (c->hooks.budget_exceeded) c->hooks.budget_exceeded(report, limit, c->run);
}

const LuaRunHooks k_call_hooks = {.run_error = call_run_error, .budget_exceeded = call_budget};

// ---- Parameter reading ----

struct FieldSpec {
    const char *name;
    // Selects both the Lua type demanded and the member size copied: true for a bool, false for an
    // int64_t. A wrong flag would write the wrong number of bytes.
    bool boolean;
    size_t offset;
};

// In reading order.
constexpr FieldSpec kMimeFields[] = {
    {"header_parse_version", false, offsetof(mime_parse_params, header_parse_version)},
    {"header_max_invalid", false, offsetof(mime_parse_params, header_max_invalid)},
    {"header_name_trim", true, offsetof(mime_parse_params, header_name_trim)},
    {"mime_part_depth_max", false, offsetof(mime_parse_params, mime_part_depth_max)},
    {"mime_rfc822_depth_max", false, offsetof(mime_parse_params, mime_rfc822_depth_max)},
    {"mime_boundary_version", false, offsetof(mime_parse_params, mime_boundary_version)},
    {"mime_param_value_clean", true, offsetof(mime_parse_params, mime_param_value_clean)},
};
// Reading stops at the first bad field and keeps those before it, so the order of the entries
// decides which values survive.
constexpr size_t kMimeFieldCount = sizeof(kMimeFields) / sizeof(kMimeFields[0]);

// Just one of number and flag is used, chosen by the field's kind; the other is ignored.
void store_field(mime_parse_params *p, const FieldSpec &f, int64_t number, bool flag) {
    char *base = reinterpret_cast<char *>(p) + f.offset;
    if (f.boolean)
        memcpy(base, &flag, sizeof(flag));
    else
        memcpy(base, &number, sizeof(number));
}

void copy_field(mime_parse_params *dst, const mime_parse_params *src, const FieldSpec &f) {
    memcpy(reinterpret_cast<char *>(dst) + f.offset, reinterpret_cast<const char *>(src) + f.offset,
           f.boolean ? sizeof(bool) : sizeof(int64_t));
}

// What the readers found in the answer table: ok when it was a table and every field passed.
struct MimeAnswer {
    mime_parse_params values;
    // How many leading entries of kMimeFields were read before the first one that did not fit.
    size_t filled;
    bool ok;
};

struct UrlAnswer {
    bool unanchored;
    bool ok;
};

// Called through the protected call as reader(get_values, answer, version, type): calls
// get_values and reads its answer in the same call, so metamethods run under the same budget
// and handler as the script.
int read_mime_answer(lua_State *L) {
    MimeAnswer *a = static_cast<MimeAnswer *>(lua_touserdata(L, 2));
    // Taking the answer pointer out leaves get_values, version, type, the layout lua_call needs
    // for two arguments. Its one result then sits at index 1.
    lua_remove(L, 2);
    lua_call(L, 2, 1);
    // ok is still false and filled still 0, which the caller reads as no answer.
    if (lua_type(L, 1) != LUA_TTABLE) return 0;
    for (const FieldSpec &f : kMimeFields) {
        lua_getfield(L, 1, f.name);
        if (f.boolean) {
            if (lua_type(L, -1) != LUA_TBOOLEAN) return 0;
            store_field(&a->values, f, 0, lua_toboolean(L, -1) != 0);
        } else {
            // lua_isnumber also accepts strings that convert to a number, so "100" passes as 100.
            // Booleans get no such leniency.
            if (!lua_isnumber(L, -1)) return 0;
            // Values are limited to the 32-bit range although the member is 64 bits wide.
            store_field(&a->values, f, saturate_i32(lua_tonumberx(L, -1, nullptr)), false);
        }
        lua_pop(L, 1);
        ++a->filled;
    }
    a->ok = true;
    return 0;
}

int read_url_answer(lua_State *L) {
    UrlAnswer *a = static_cast<UrlAnswer *>(lua_touserdata(L, 2));
    lua_remove(L, 2);
    lua_call(L, 2, 1);
    if (lua_type(L, 1) != LUA_TTABLE) return 0;
    // This is the one key read; a url_invisibles list in the same table has no effect here.
    lua_getfield(L, 1, "url_unanchored");
    if (lua_type(L, -1) != LUA_TBOOLEAN) return 0;
    a->unanchored = lua_toboolean(L, -1) != 0;
    a->ok = true;
    return 0;
}

// Pushes reader below get_values and calls get_values(2.0, type) through it.
int call_get_values(LuaScript *s, lua_CFunction reader, void *answer, const char *type, flexparse_context *c,
                    bool *found) {
    lua_State *F = s->find_function("get_values");
    *found = F != nullptr;
    // A script without get_values also returns LUA_SCRIPT_OK, so callers must test found before
    // the code.
    if (!F) return LUA_SCRIPT_OK;
    lua_pushcfunction(F, reader);
    // The stack turns from get_values, reader into reader, get_values, which makes get_values the
    // reader's first argument.
    lua_insert(F, -2);
    // The answer is a local of params_body; a bare pointer is enough because the call ends before
    // that function returns.
    lua_pushlightuserdata(F, answer);
    lua_pushnumber(F, FLEXPARSE_FMA_VERSION);
    lua_pushstring(F, type);
    // The four arguments are get_values, answer, version and type. No results are requested
    // because the reader writes through the answer pointer.
    return s->call(4, 0, &k_call_hooks, c->script_hooks, c, nullptr);
}

struct ParamsWork {
    flexparse_context *context;
    mime_parse_params *params;
    bool result;
};

int params_body(LuaScript *s, lua_State *, void *data) {
    ParamsWork *w = static_cast<ParamsWork *>(data);
    bool found = false;
    MimeAnswer mime{};
    int code = call_get_values(s, read_mime_answer, &mime, "mime", w->context, &found);
    if (!found) return LUA_SCRIPT_OK;
    // If the mime call itself fails, no value is copied and the defaults stand, but the url
    // question is still asked.
    if (code == LUA_SCRIPT_OK) {
        // If the fourth field, mime_part_depth_max, has the wrong type, filled is 3: the first
        // three fields replace the defaults, the other four keep them, and the function then
        // returns without asking for url.
        for (size_t i = 0; i < mime.filled && i < kMimeFieldCount; ++i)
            copy_field(w->params, &mime.values, kMimeFields[i]);
        if (!mime.ok) return LUA_SCRIPT_OK;
    }
    UrlAnswer url{};
    code = call_get_values(s, read_url_answer, &url, "url", w->context, &found);
    if (!found) return LUA_SCRIPT_OK;
    switch (code) {
        case LUA_SCRIPT_OK:
            // An answer of the wrong shape leaves result false, unlike the failed calls below.
            if (!url.ok) return LUA_SCRIPT_OK;
            url_set_unanchored(url.unanchored);
            w->result = true;
            break;
        // A url call that fails while running still counts as success, so MIME values copied above
        // stay in use.
        case LUA_SCRIPT_STOPPED:
        case LUA_SCRIPT_NO_ERROR_VALUE:
        case LUA_SCRIPT_RUN_ERROR:
            w->result = true;  // the analysis keeps the switch it started with
            break;
        default:
            break;
    }
    // The outcome travels in result, not in this code, so flexparse_get_parser_params tests both.
    return LUA_SCRIPT_OK;
}

// ---- Invisible code points ----

struct InvisibleWork {
    const LuaRunHooks *hooks;
    const LuaScriptHooks *timing;
    void *data;
    // Allocated by invisibles_body. It is released by flexparse_install_url_invisibles unless the
    // URL settings accept it.
    uint32_t *slots;
    size_t count;
    // Set only after the whole list was read. An empty table also sets it, with null slots and a
    // count of 0.
    bool ready;
};

int invisibles_body(LuaScript *s, lua_State *, void *data) {
    InvisibleWork *w = static_cast<InvisibleWork *>(data);
    lua_State *F = s->find_function("get_url_invisibles");
    // A script may leave this function out, as the built-in one does; ready stays false and
    // nothing is installed.
    if (!F) return LUA_SCRIPT_OK;
    int code = s->call(0, 1, w->hooks, w->timing, w->data, nullptr);
    if (code != LUA_SCRIPT_OK) return code;
    if (lua_type(F, -1) != LUA_TTABLE) {
        lua_settop(F, 1);
        return LUA_SCRIPT_OK;
    }
    int t = lua_gettop(F);
    lua_Unsigned n = lua_rawlen(F, t);
    // No more values can be stored than the table holds: a sparse table's length may be far
    // beyond its contents.
    size_t entries = 0;
    // First pass, counting only. lua_next needs the previous key on top, so just the value is
    // popped each time.
    lua_pushnil(F);
    while (lua_next(F, t) != 0) {
        ++entries;
        lua_pop(F, 1);
    }
    // A length of 1000 with 3 entries gives room for 3; a length of 2 with 5 entries gives 2.
    size_t room = n < entries ? static_cast<size_t>(n) : entries;
    // Guards the multiplication below from wrapping to a small allocation.
    if (room > SIZE_MAX / sizeof(uint32_t)) {
        lua_settop(F, 1);
        return LUA_SCRIPT_OK;
    }
    if (room) {
        // Stored in the work record at once, so the caller can still free it if a Lua error leaves
        // this function early.
        w->slots = static_cast<uint32_t *>(malloc(room * sizeof(uint32_t)));
        if (!w->slots) {
            lua_settop(F, 1);
            return LUA_SCRIPT_OK;
        }
    }
    size_t stored = 0;
    lua_pushnil(F);
    // The room test comes first so the array cannot overrun. Stopping that way leaves a key on the
    // stack, which the lua_settop below removes.
    while (stored < room && lua_next(F, t) != 0) {
        int is_number = 0;
        double d = lua_tonumberx(F, -1, &is_number);
        // A non-number becomes 0, a fraction is cut off, and only the low 32 bits are kept: 8203.7
        // gives 8203 and 4294967296 gives 0.
        uint32_t cp = static_cast<uint32_t>(static_cast<uint64_t>(saturate_i64(is_number ? d : 0.0)));
        lua_pop(F, 1);
        if (cp == 0) {
            // One zero value rejects the whole list. The pointer is cleared because the caller
            // frees slots again when ready is false.
            free(w->slots);
            w->slots = nullptr;
            lua_settop(F, 1);
            return LUA_SCRIPT_OK;
        }
        w->slots[stored++] = cp;
    }
    w->count = stored;
    w->ready = true;
    lua_settop(F, 1);
    return LUA_SCRIPT_OK;
}

// ---- Load reports (hook data: the load context) ----

void fma_run_error(const LuaErrorText *error, void *data) {
    const pinnix_load_context *context = static_cast<const pinnix_load_context *>(data);
    // Without a load context there is nobody to report to, so the report is dropped.
    if (!context) return;
    pinnix_load_report report{PINNIX_REPORT_ERROR, {nullptr, 0}, nullptr};
    vq_string_from_cstr(&report.message, error->text);
    pinnix_load_context_report(context, &report);
}

void fma_budget(const LuaBudgetReport *budget, uint32_t limit, void *data) {
    const pinnix_load_context *context = static_cast<const pinnix_load_context *>(data);
    if (!context) return;
    // The longest text, with two ten-digit numbers, has 83 characters and fits.
    char text[128];
    pinnix_load_position position{{nullptr, 0}, budget->line, {nullptr, 0}};
    pinnix_load_report report{PINNIX_REPORT_ERROR, {nullptr, 0}, nullptr};
    if (budget->line == kUnknownLine) {
        vq_snprintf(text, sizeof(text),
                    "instruction limit (%u) reached during fma initialization at line <N/A>", limit);
    } else {
        vq_snprintf(text, sizeof(text), "instruction limit (%u) reached during fma initialization at line %u",
                    limit, budget->line);
        // The position is attached only when the line is known. Both it and the text live in this
        // frame, so the report is valid only during the call below.
        report.position = &position;
    }
    vq_string_from_cstr(&report.message, text);
    pinnix_load_context_report(context, &report);
}

void fma_messages(const vq_string *items, size_t count, void *data) {
    const pinnix_load_context *context = static_cast<const pinnix_load_context *>(data);
    if (!context || count == 0) return;
    pinnix_load_report report{PINNIX_REPORT_NOTICE, items[0], nullptr};
    // A single message is passed on without a copy; several become one notice, so "a" and "b" are
    // reported as "a b".
    if (count == 1) {
        pinnix_load_context_report(context, &report);
        return;
    }
    StringBuffer joined;
    for (size_t i = 0; i < count; ++i) {
        if (i) joined.push_back(' ');
        joined.append(items[i]);
    }
    // If memory ran out while joining, the notice is dropped rather than reported cut short.
    if (joined.failed()) return;
    report.message = joined.view();
    pinnix_load_context_report(context, &report);
}

// ---- Registry hooks ----

bool flexparse_runtime_init(void **data) {
    flexparse_engine *engine = static_cast<flexparse_engine *>(calloc(1, sizeof(flexparse_engine)));
    if (!engine) return false;
    vq_string builtin = flexparse_builtin_script();
    // A failed compile fails the whole init, so an engine handed out by this function starts with
    // a script. No hooks are given, so such a failure is not reported in detail.
    engine->kept = flexparse_import_fma(&builtin, false, nullptr, nullptr, nullptr);
    if (!engine->kept) {
        free(engine);
        return false;
    }
    *data = engine;
    return true;
}

void flexparse_runtime_destroy(void *data) {
    flexparse_engine *engine = static_cast<flexparse_engine *>(data);
    if (!engine) return;
    flexparse_fma_free(engine->kept);
    free(engine);
}

int flexparse_load_fmav2(void **data, const vq_string *text, pinnix_rule_state *,
                         pinnix_load_context *context) {
    flexparse_engine *engine = static_cast<flexparse_engine *>(*data);
    if (!engine) return PINNIX_LOADER_OTHER;
    // Precompiled chunks only from authenticated content; otherwise source text only.
    bool authenticated = context && context->callbacks && context->callbacks->authenticated;
    // The new script is compiled before the old one is freed, so a list that does not compile
    // leaves the previous script in force.
    flexparse_fma *fma = flexparse_import_fma(text, false, &flexparse_fma_compile_hooks, &flexparse_fma_timing_hooks,
                                              context, authenticated);
    if (!fma) return PINNIX_LOADER_ERROR;
    flexparse_fma_free(engine->kept);
    engine->kept = fma;
    // The result is ignored on purpose of the contract: a list without usable invisible code
    // points still loads.
    flexparse_install_url_invisibles(fma, &flexparse_fma_compile_hooks, &flexparse_fma_timing_hooks, context);
    return PINNIX_LOADER_OK;
}

bool flexparse_worker_new(void *engine_data, void **worker) {
    *worker = nullptr;
    const flexparse_engine *engine = static_cast<const flexparse_engine *>(engine_data);
    // No engine or script is not an error: the worker stays null, and flexparse_context_begin
    // later answers null for it.
    if (!engine || !engine->kept) return true;
    flexparse_instance *instance = flexparse_instance_new(engine->kept);
    if (!instance) return false;
    *worker = instance;
    return true;
}

void flexparse_worker_free(void *worker) {
    flexparse_instance_free(static_cast<flexparse_instance *>(worker));
}

const pinnix_worker_hooks k_flexparse_workers = {
    .worker_new = flexparse_worker_new,
    .worker_free = flexparse_worker_free,
};

const pinnix_runtime_hooks k_flexparse_hooks = {
    .init = flexparse_runtime_init,
    .destroy = flexparse_runtime_destroy,
    .loaders = {flexparse_load_fmav2},
    .worker_hooks = &k_flexparse_workers,
};

}  // namespace

// The hook data passed with these two tables must be a pinnix_load_context or null, since the
// functions cast it without a check.
const LuaRunHooks flexparse_fma_compile_hooks = {.run_error = fma_run_error, .budget_exceeded = fma_budget};
const LuaScriptHooks flexparse_fma_timing_hooks = {.messages = fma_messages};

flexparse_fma *flexparse_import_fma(const vq_string *text, bool development_mode,
                                    const LuaRunHooks *compile_hooks, const LuaScriptHooks *timing_hooks,
                                    void *hook_data, bool authenticated) {
    // Null data is accepted only together with length 0.
    if (!text || (!text->data && text->len)) return nullptr;
    flexparse_fma *fma = static_cast<flexparse_fma *>(calloc(1, sizeof(flexparse_fma)));
    if (!fma) return nullptr;
    fma->development_mode = development_mode ? 1 : 0;
    bool ok = false;
    {
        FlexparseScript script;
        // Must come before compile, which is where the text is taken in.
        script.set_refuse_precompiled(!authenticated);
        ok = script.state && script.compile(text, compile_hooks, timing_hooks, hook_data, &fma->bytecode);
    }
    // A compile that succeeds but yields no bytecode counts as failure too, so a returned object
    // has something to load.
    if (!ok || fma->bytecode.len == 0) {
        flexparse_fma_free(fma);
        return nullptr;
    }
    return fma;
}

void flexparse_fma_free(flexparse_fma *fma) {
    if (!fma) return;
    vq_buffer_release(&fma->bytecode);
    free(fma);
}

bool flexparse_install_url_invisibles(const flexparse_fma *kept, const LuaRunHooks *compile_hooks,
                                      const LuaScriptHooks *timing_hooks, void *hook_data) {
    if (!kept || !kept->bytecode.data) return false;
    InvisibleWork work{compile_hooks, timing_hooks, hook_data, nullptr, 0, false};
    {
        // A separate, short-lived Lua state is used, so reading the list leaves no trace in the
        // workers' states.
        FlexparseScript script;
        if (script.state && script.load_kept(kept->bytecode.data, kept->bytecode.len))
            script.protect(invisibles_body, &work, compile_hooks, hook_data);
    }
    if (!work.ready) {
        free(work.slots);
        return false;
    }
    // On success the URL settings take over the array, so it is freed here only when they refuse
    // it.
    if (!url_invisibles_install(work.slots, work.count)) {
        free(work.slots);
        return false;
    }
    return true;
}

flexparse_instance *flexparse_instance_new(const flexparse_fma *kept) {
    if (!kept || !kept->bytecode.data) return nullptr;
    flexparse_instance *instance = static_cast<flexparse_instance *>(calloc(1, sizeof(flexparse_instance)));
    if (!instance) return nullptr;
    // Borrowed: flexparse_instance_free does not release it.
    instance->kept = kept;
    instance->script = new (std::nothrow) FlexparseScript();
    if (!instance->script || !instance->script->state ||
        !instance->script->load_kept(kept->bytecode.data, kept->bytecode.len)) {
        // The record was zeroed, so the free function copes with a script that was never made.
        flexparse_instance_free(instance);
        return nullptr;
    }
    return instance;
}

void flexparse_instance_free(flexparse_instance *instance) {
    if (!instance) return;
    delete instance->script;
    free(instance);
}

flexparse_context *flexparse_context_begin(flexparse_instance *instance, pinnix_analysis *analysis,
                                           const pinnix_analyze_options *options,
                                           const flexparse_hooks *hooks,
                                           const flexparse_message_hooks *message_hooks, pinnix_run *run) {
    if (!instance || !instance->script || !analysis) return nullptr;
    flexparse_context *context = static_cast<flexparse_context *>(calloc(1, sizeof(flexparse_context)));
    if (!context) return nullptr;
    context->instance = instance;
    context->analysis = analysis;
    context->options = options;
    if (message_hooks) {
        context->message_hooks = *message_hooks;
        // The forwarder is set only with message hooks present; otherwise script_hooks stays null
        // and call_get_values passes null on.
        context->script_hooks = &lua_forward_hooks<flexparse_context>;
    }
    if (hooks) context->hooks = *hooks;
    context->run = run;
    // The script is given the context here, so run and hooks are filled in beforehand. On failure
    // the URL analysis has not begun, and no end call is owed.
    if (!instance->script->begin_message(options, context)) {
        free(context);
        return nullptr;
    }
    url_unanchored_analysis_begin();
    return context;
}

void flexparse_context_end(flexparse_context *context) {
    if (!context) return;
    // The script lets go of the message before the context is freed, because begin_message was
    // given that pointer.
    context->instance->script->end_message();
    url_unanchored_analysis_end();
    free(context);
}

bool flexparse_get_parser_params(flexparse_context *context, mime_parse_params *params) {
    if (!context || !params) return false;
    // Defaults go in first, so whatever the script does not supply keeps a defined value.
    mime_parse_params_builtin(params);
    ParamsWork work{context, params, false};
    int code = context->instance->script->protect(params_body, &work, &k_call_hooks, context);
    // False when the protected call failed, get_values is missing, or an answer had the wrong
    // shape; params may then mix defaults with script values.
    return code == LUA_SCRIPT_OK && work.result;
}

bool engines_register_flexparse() {
    return pinnix_runtime_install(PINNIX_RUNTIME_FLEXPARSE, &k_flexparse_hooks);
}
