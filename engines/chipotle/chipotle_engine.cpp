/*
 * Runs Lua rule scripts over the entities of a message and ties them to the host runtime. Loaders
 * fill the engine data with tables, lists and compiled bytecode, and a worker then gets an
 * instance whose own Lua state loads that bytecode. For a message a context is begun, the entity
 * and end calls are made, and the context is ended. During a call the Lua libraries come back
 * through the services, which hand signatures and categories to the driver's hooks and carry stop
 * requests to the script. Instances borrow the bytecode, tables and lists, so these must outlive
 * them.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "engines/chipotle/chipotle.h"
#include "engines/sig_encode.h"
#include "engines/whiplash/whiplash.h"
#include "foundation/vq_sha1.h"
#include "foundation/vq_strbuf.h"
#include "lua/lua_chipotle_lib.h"
#include "lua/lua_message.h"

namespace {

// Counts characters of the encoded text. The digest also has 20 bytes, but the two sizes are
// unrelated and changing one must not change the other.
constexpr size_t kHashLength = 20;

const LuaComponent *const k_components[] = {&lua_cp, &lua_cdf, &lua_dpl, &lua_esp, &lua_content_category,
                                            nullptr};

// Gives null for a null script and for a script of another class, so callers test the result
// before using the engine's own fields.
ChipotleScript *chipotle_of(LuaScript *s) {
    return dynamic_cast<ChipotleScript *>(s);
}

// Every new state, a rebuilt one too. The category records of a replaced state went with it: its
// chunk registers them anew. (While the base class builds the first state there is no
// ChipotleScript yet, and nothing to clear.)
void setup_state(lua_State *L, const void *tables) {
    if (ChipotleScript *script = chipotle_of(LuaScript::of(L))) {
        script->categories.count = 0;
        script->multiple_categories = 0;
    }
    // The registry belongs to the state, so a new state starts without a binding and needs its own
    // before the chunk can look anything up.
    chipotle_cdf_bind(L, static_cast<const chipotle_tables *>(tables));
}

chipotle_context *context_of(LuaScript *s) {
    // The generation is tested before the context pointer is used: 0 counts as no message in
    // progress, and the services then get null.
    return s && s->message_generation() != 0 ? static_cast<chipotle_context *>(s->context) : nullptr;
}

// The hash text of a signature: the first 20 characters of the encoded SHA-1 digest.
bool hash_text(const char *text, size_t length, char (&out)[28]) {
    unsigned char digest[20];
    if (vq_sha1(text, length, digest) != 1) return false;
    sig_encode_bytes(digest, sizeof digest, out, nullptr);
    return true;
}

// Hands a signature to the driver's hook; a stop request is passed on.
bool report_signature(chipotle_context *c, pinnix_signature *signature, bool *stop) {
    // The reply starts with stop at 0, so a hook that does not touch it asks for no stop.
    chipotle_reply reply{c, 0};
    bool ok = c->hooks.signature(signature, c->run, &reply);
    if (stop) *stop = reply.stop != 0;
    return ok;
}

// Error signatures come from the run hooks: a stop ends the running call from there.
bool emit_error(chipotle_context *c, const char *name, const char *text) {
    // A missing hook is no failure: nobody wants the signature, so the work of hashing is skipped
    // as well.
    if (!c->hooks.signature) return true;
    char hash[28];
    // Only the name is hashed. All errors of one kind therefore share a hash, whatever their
    // message text, which travels in the extra field.
    if (!hash_text(name, strlen(name), hash)) return false;
    // These are views of a local array and of the caller's texts, so they hold only while the hook
    // runs.
    vq_string hash_view{hash, kHashLength}, source{name, strlen(name)}, extra{text ? text : "", text ? strlen(text) : 0};
    pinnix_signature signature;
    pinnix_signature_init(&signature, PINNIX_ENGINE_CHIPOTLE, &hash_view, &source, &extra);
    signature.error = 1;
    bool stop = false;
    bool ok = report_signature(c, &signature, &stop);
    if (stop) c->instance->script->raise(nullptr);
    return ok;
}

// ---- Hooks of one message's calls (hook data: the context) ----

void call_run_error(const LuaErrorText *error, void *data) {
    chipotle_context *c = static_cast<chipotle_context *>(data);
    // The driver's own error report comes first because emit_error may end the running call on a
    // stop, and nothing placed after it could then be relied on to run.
    if (c->hooks.run_error) c->hooks.run_error(error, c->run);
    emit_error(c, CHIPOTLE_ERROR_RUN, error ? error->text : nullptr);
}

void call_budget(const LuaBudgetReport *report, uint32_t limit, void *data) {
    chipotle_context *c = static_cast<chipotle_context *>(data);
    // Same order as in call_run_error: report first, then the signature that may stop the call.
    if (c->hooks.budget_exceeded) c->hooks.budget_exceeded(report, limit, c->run);
    emit_error(c, CHIPOTLE_ERROR_EXECLIMIT, CHIPOTLE_EXECLIMIT_TEXT);
}

const LuaRunHooks k_call_hooks = {.run_error = call_run_error, .budget_exceeded = call_budget};

// ---- Entity and end calls ----

struct CallWork {
    chipotle_context *context;
    const pinnix_entity *entity;  // null for the end call
    const pinnix_object_sequence_array *objects;
};

// Null means the kind has no script function. chipotle_call_entity asks here first and skips such
// entities without entering Lua.
const char *entity_function(uint32_t kind) {
    switch (kind) {
        case PINNIX_ENTITY_HEADERS:
            return "chipotle_entity_headers";
        case PINNIX_ENTITY_MIME_PART:
            return "chipotle_entity_mimepart";
        case PINNIX_ENTITY_ARTIFACT:
            return "chipotle_entity_artifact";
        default:
            return nullptr;
    }
}

// A missing part is pushed as nil and not left out, so the arguments after it keep their places
// and nargs stays right.
void push_part(lua_State *L, const pinnix_mime_part *part) {
    if (part)
        lua_vqmimepart.push(L, part);
    else
        lua_pushnil(L);
}

int call_body(LuaScript *s, lua_State *, void *data) {
    CallWork *w = static_cast<CallWork *>(data);
    chipotle_context *c = w->context;
    const char *name = w->entity ? entity_function(w->entity->kind) : "chipotle_end";
    lua_State *F = s->find_function(name);
    // A script need not define every entry point. A missing one counts as a successful call.
    if (!F) return LUA_SCRIPT_OK;
    lua_vqanalysis.push(F, c->analysis);
    // nargs must equal the number of values pushed: 1 for the end call (analysis), 4 for headers
    // and MIME parts (analysis, entity, objects, data), 5 for artifacts, where content and part
    // replace the data.
    int nargs = 1;
    if (const pinnix_entity *e = w->entity) {
        lua_vqentity.push(F, e);
        // With no objects the script still gets an empty set, so the third argument has one type
        // in entity calls.
        lua_vqobjectset.push(F, w->objects ? *w->objects : pinnix_object_sequence_array{});
        nargs = 4;
        switch (e->kind) {
            case PINNIX_ENTITY_HEADERS:
                lua_vqheaders.push(F, &e->data.headers);
                break;
            case PINNIX_ENTITY_MIME_PART:
                push_part(F, e->data.part.part);
                break;
            // Only artifacts arrive here, since kinds without a function name were turned away
            // before the call.
            default:
                // lua_pushlstring copies the bytes, so the content stays usable if the script
                // keeps the string beyond this call.
                lua_pushlstring(F, e->content.data ? e->content.data : "", e->content.len);
                push_part(F, e->data.artifact.multipart);
                nargs = 5;
                break;
        }
    }
    return s->call(nargs, 0, &k_call_hooks, c->script_hooks, c, nullptr);
}

bool run_call(chipotle_context *c, const pinnix_entity *entity, const pinnix_object_sequence_array *objects) {
    CallWork work{c, entity, objects};
    // The whole body is protected and not just the script function, because finding the function
    // and pushing its arguments can raise errors too.
    int code = c->instance->script->protect(call_body, &work, &k_call_hooks, c);
    // the entity's sequences and objects (and the bytes they view) are freed once it is done: what
    // the script kept of this call must not reach them
    c->instance->script->release_objects();
    // Other codes still count as success here, so an ordinary script error, reported through the
    // hooks, does not make the call fail.
    return code != LUA_SCRIPT_MEMORY && code != LUA_SCRIPT_FAILED;
}

// ---- Script services ----

bool service_register(LuaScript *s, ContentCategory *category) {
    ChipotleScript *script = chipotle_of(s);
    // For a script of another class the category is ignored and the answer is still true.
    return !script || chipotle_register_category(script, category);
}

// There are two settings: one in the context, for the current message, and one in the script,
// which chipotle_context_begin copies into each new context. Without a message the script's
// setting answers, whatever in_message says.
bool service_multiple(LuaScript *s, bool in_message) {
    chipotle_context *c = in_message ? context_of(s) : nullptr;
    if (c) return c->multiple_categories != 0;
    ChipotleScript *script = chipotle_of(s);
    return script && script->multiple_categories != 0;
}

// Inside a message only that message's copy changes. Outside one the script's setting changes, and
// later messages start from it.
void service_set_multiple(LuaScript *s, bool in_message, bool value) {
    chipotle_context *c = in_message ? context_of(s) : nullptr;
    if (c) {
        c->multiple_categories = value ? 1 : 0;
    } else if (ChipotleScript *script = chipotle_of(s)) {
        script->multiple_categories = value ? 1 : 0;
    }
}

LuaCategoryReply category_reply(const chipotle_context *c, bool stop) {
    // A stop outranks the state of the categories: the script has to end even when none is left.
    if (stop) return LUA_CATEGORY_STOP;
    return c->category_applied ? LUA_CATEGORY_CONTINUE : LUA_CATEGORY_NONE_LEFT;
}

LuaCategoryReply service_apply(LuaScript *s, ContentCategory *category) {
    chipotle_context *c = context_of(s);
    if (!c) return LUA_CATEGORY_CONTINUE;
    bool stop = false;
    // The result is not used: a second category refused because multiple categories are off looks
    // to the script like an accepted one, and it goes on.
    chipotle_apply_category(c, category, &stop);
    return stop ? LUA_CATEGORY_STOP : LUA_CATEGORY_CONTINUE;
}

LuaCategoryReply service_remove(LuaScript *s, ContentCategory *category) {
    chipotle_context *c = context_of(s);
    if (!c) return LUA_CATEGORY_CONTINUE;
    bool stop = false;
    chipotle_remove_category(c, category, &stop);
    // category_applied is read after the removal. The reply is therefore NONE_LEFT both when the
    // last category has just gone and when none had been applied.
    return category_reply(c, stop);
}

LuaCategoryReply service_reset(LuaScript *s) {
    // Takes the removal path with a null category, which goes to the hook as it is. The driver's
    // hook must therefore accept null on removal.
    return service_remove(s, nullptr);
}

bool service_signature(LuaScript *s, const vq_string *rule, const vq_string *capture) {
    chipotle_context *c = context_of(s);
    bool stop = false;
    // Only the stop request goes back to the script; a signature that could not be built or
    // delivered does not change the result.
    if (c) chipotle_emit_signature(c, rule, capture, &stop);
    return stop;
}

const pinnix_domain_suffix_set *service_domains(LuaScript *s) {
    ChipotleScript *script = chipotle_of(s);
    return script ? chipotle_script_dpl(script) : nullptr;
}

const LuaChipotleServices k_services = {
    .register_category = service_register,
    .multiple = service_multiple,
    .set_multiple = service_set_multiple,
    .apply = service_apply,
    .remove = service_remove,
    .reset = service_reset,
    .signature = service_signature,
    .domain_suffixes = service_domains,
};

// ---- Load reports (hook data: the load context) ----

void clf_run_error(const LuaErrorText *error, void *data) {
    pinnix_load_script_error(static_cast<pinnix_load_context *>(data), error ? error->text : nullptr, false, 0);
}

void clf_budget(const LuaBudgetReport *budget, uint32_t limit, void *data) {
    // UINT32_MAX is passed as the line when there is no budget report to take one from.
    pinnix_load_script_budget(static_cast<pinnix_load_context *>(data), "clf", budget ? budget->line : UINT32_MAX,
                              limit);
}

void clf_messages(const vq_string *items, size_t count, void *data) {
    pinnix_load_script_messages(static_cast<pinnix_load_context *>(data), items, count);
}

void clf_timing(const LuaTimingReport *timing, void *data) {
    if (timing)
        pinnix_load_script_timing(static_cast<pinnix_load_context *>(data), timing->instructions,
                                  timing->microseconds);
}

// The list readers' reports, as NUL-terminated texts.
void report_list(const char *message, const vq_string *item, uint64_t line_number, vq_string line, void *user) {
    pinnix_load_context *context = static_cast<pinnix_load_context *>(user);
    // The user pointer is the load context, which is null when lists are read without one. There
    // is then nobody to report to.
    if (!context) return;
    StringBuffer item_text, line_text;
    // The views need not end in NUL, so they are copied into buffers first.
    if (item) item_text.append(*item);
    line_text.append(line);
    // If a copy failed the report is dropped whole, so no cut-off text is shown.
    if (item_text.failed() || line_text.failed()) return;
    // A null item stays null and an empty item becomes "", which lets the receiver tell no item
    // from an empty one.
    pinnix_report_chipotle_list(message, item ? (item_text.data ? item_text.data : "") : nullptr, line_number,
                                line_text.data ? line_text.data : "", context);
}

// ---- Registry hooks ----

bool runtime_init(void **data) {
    chipotle_engine *engine = chipotle_engine_new();
    *data = engine;
    return engine != nullptr;
}

void runtime_destroy(void *data) {
    chipotle_engine_free(static_cast<chipotle_engine *>(data));
}

// Loaders run in the order cdfv1, wpl, esp, clfv2 on fresh engine data, so a script is always
// compiled after the tables and lists it borrows and never outlives them.
int load_cdfv1(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *context) {
    chipotle_engine *engine = static_cast<chipotle_engine *>(*data);
    if (!engine || !text) return PINNIX_LOADER_OTHER;
    chipotle_tables *tables = chipotle_import_cdf(*text, report_list, context);
    // The old set is released only after the import has succeeded, so a text that fails leaves
    // engine->tables unchanged.
    if (!tables) return PINNIX_LOADER_ERROR;
    chipotle_tables_free(engine->tables);
    engine->tables = tables;
    return PINNIX_LOADER_OK;
}

int load_wpl(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *) {
    chipotle_engine *engine = static_cast<chipotle_engine *>(*data);
    if (!engine || !text) return PINNIX_LOADER_OTHER;
    StringBuffer domains;
    // The domains are first gathered from the list text into a buffer and then imported into the
    // engine's lists. A failed extraction is reported as lack of memory, a failed import as an
    // error in the content.
    if (!wpl_extract_domains(text->data, text->len, &domains)) return PINNIX_LOADER_NO_MEMORY;
    return chipotle_import_dpl(engine->lists, domains.view()) ? PINNIX_LOADER_OK : PINNIX_LOADER_ERROR;
}

int load_esp(void **data, const vq_string *text, pinnix_rule_state *, pinnix_load_context *context) {
    chipotle_engine *engine = static_cast<chipotle_engine *>(*data);
    if (!engine || !text) return PINNIX_LOADER_OTHER;
    // Adds to the list store that chipotle_engine_new made; unlike the tables, the store object
    // itself is not replaced.
    return chipotle_import_esp(engine->lists, *text, report_list, context) ? PINNIX_LOADER_OK
                                                                           : PINNIX_LOADER_ERROR;
}

int load_clfv2(void **data, const vq_string *text, pinnix_rule_state *state, pinnix_load_context *context) {
    chipotle_engine *engine = static_cast<chipotle_engine *>(*data);
    if (!engine || !text) return PINNIX_LOADER_OTHER;
    // State and settings may both be absent, and development mode is then off.
    bool development = state && state->settings && state->settings->values.chipotle_profiling != 0;
    // Precompiled chunks only from authenticated content; otherwise source text only. Without a
    // load context this is a rebuild from the stored text, which passed this check when it came in.
    bool authenticated = !context || (context->callbacks && context->callbacks->authenticated);
    // The result keeps the table and list pointers without owning them. The context is the data
    // for both hook sets, so the clf_ functions above can cast it back.
    chipotle_clf *clf = chipotle_import_clf(*text, engine->tables, engine->lists, development,
                                            &chipotle_clf_compile_hooks, &chipotle_clf_timing_hooks, context,
                                            authenticated);
    if (!clf) return PINNIX_LOADER_ERROR;
    // Replaced only after a successful compile, as with the tables in load_cdfv1.
    chipotle_clf_free(engine->clf);
    engine->clf = clf;
    return PINNIX_LOADER_OK;
}

bool worker_new(void *engine_data, void **worker) {
    *worker = nullptr;
    const chipotle_engine *engine = static_cast<const chipotle_engine *>(engine_data);
    // Rules without a script are valid: the worker is null and the call still succeeds. False is
    // kept for an instance that could not be made.
    if (!engine || !engine->clf) return true;
    chipotle_instance *instance = chipotle_instance_new(engine->clf);
    *worker = instance;
    return instance != nullptr;
}

void worker_free(void *worker) {
    chipotle_instance_free(static_cast<chipotle_instance *>(worker));
}

const pinnix_worker_hooks k_workers = {.worker_new = worker_new, .worker_free = worker_free};

const pinnix_runtime_hooks k_runtime = {
    .init = runtime_init,
    .destroy = runtime_destroy,
    .loaders = {load_cdfv1, load_wpl, load_esp, load_clfv2},
    .worker_hooks = &k_workers,
};

// ---- Libraries ----

int dpl_domain(lua_State *L) {
    // The argument is checked before the suffix set is looked at, so a wrong one is noticed even
    // when no set is loaded.
    luabind_text_kind host = luabind_check_text_kind(L, 1);
    ChipotleScript *script = chipotle_of(LuaScript::of(L));
    const domain_suffix_set *set = script && script->lists ? script->lists->domains : nullptr;
    if (!set || !host.text.data) return luabind_push_nil(L);
    const char *start = nullptr;
    size_t length = 0;
    // A result other than 1 gives nil, the same answer as for a missing set.
    if (dpl_registered_domain(set, host.text.data, host.text.len, &start, &length) != 1) return luabind_push_nil(L);
    vq_string domain{start, length};
    // The host argument is passed along because its kind decides the form in which the domain is
    // pushed.
    return luabind_push_text_kind(L, &host, &domain);
}

int esp_lookup(lua_State *L) {
    luabind_ip_or_text address{};
    if (!luabind_check_ip_or_text(L, 1, false, &address)) return luabind_push_false(L);
    // Lives at function level because text may view this buffer until the list search is done.
    vq_ip_text formatted;
    vq_string text = address.text;
    if (address.is_address) {
        vq_ip_format(&address.ip, &formatted);
        text = formatted.view;
    }
    ChipotleScript *script = chipotle_of(LuaScript::of(L));
    // Without lists the answer is false, just as for an address that is not listed.
    if (!script || !script->lists || !text.data) return luabind_push_false(L);
    return luabind_push_bool(L, chipotle_lists_esp_contains(script->lists, text.data, text.len));
}

const luaL_Reg k_dpl_functions[] = {{"domain", dpl_domain}, {nullptr, nullptr}};
const luaL_Reg k_esp_functions[] = {{"lookup", esp_lookup}, {nullptr, nullptr}};

}  // namespace

const LuaLibrary lua_dpl("dpl", k_dpl_functions);
const LuaLibrary lua_esp("esp", k_esp_functions);

const LuaRunHooks chipotle_clf_compile_hooks = {.run_error = clf_run_error, .budget_exceeded = clf_budget};
const LuaScriptHooks chipotle_clf_timing_hooks = {.messages = clf_messages, .timing = clf_timing};

ChipotleScript::ChipotleScript(const chipotle_tables *data_tables, const chipotle_lists *list_store,
                               bool development)
    : LuaScript("CLF", k_components, CHIPOTLE_INSTRUCTION_LIMIT, development, setup_state, data_tables),
      tables(data_tables),
      lists(list_store),
      domains(chipotle_lists_domains(list_store)) {}

chipotle_engine *chipotle_engine_new() {
    // Zeroed memory leaves tables and clf null until their loaders run, and worker_new reads a
    // null clf as no script.
    chipotle_engine *engine = static_cast<chipotle_engine *>(calloc(1, sizeof(chipotle_engine)));
    if (!engine) return nullptr;
    engine->lists = chipotle_lists_new();
    if (!engine->lists) {
        free(engine);
        return nullptr;
    }
    return engine;
}

void chipotle_engine_free(chipotle_engine *engine) {
    if (!engine) return;
    // The compiled script borrows the tables and lists, so it is released before them.
    chipotle_clf_free(engine->clf);
    chipotle_tables_free(engine->tables);
    chipotle_lists_free(engine->lists);
    free(engine);
}

// Compiles in a temporary script whose only lasting product is the bytecode. Instances load those
// bytes later, each into a state of its own.
chipotle_clf *chipotle_import_clf(vq_string text, const chipotle_tables *tables, const chipotle_lists *lists,
                                  bool development_mode, const LuaRunHooks *compile_hooks,
                                  const LuaScriptHooks *timing_hooks, void *hook_data, bool authenticated) {
    // Null data is accepted only with length 0.
    if (!text.data && text.len) return nullptr;
    chipotle_clf *clf = static_cast<chipotle_clf *>(calloc(1, sizeof(chipotle_clf)));
    if (!clf) return nullptr;
    clf->tables = tables;
    clf->lists = lists;
    clf->development_mode = development_mode ? 1 : 0;
    // Set inside the block and read after it, so the temporary script and its Lua state are gone
    // before the result is judged.
    bool ok = false;
    {
        ChipotleScript script(tables, lists, development_mode);
        script.set_refuse_precompiled(!authenticated);
        // A constructor cannot return a failure, so a null state is how a script that could not be
        // set up shows itself.
        ok = script.state && script.compile(&text, compile_hooks, timing_hooks, hook_data, &clf->bytecode);
    }
    // Empty bytecode is a failure too, even when compile reported success.
    if (!ok || clf->bytecode.len == 0) {
        chipotle_clf_free(clf);
        return nullptr;
    }
    return clf;
}

void chipotle_clf_free(chipotle_clf *clf) {
    if (!clf) return;
    vq_buffer_release(&clf->bytecode);
    free(clf);
}

chipotle_instance *chipotle_instance_new(const chipotle_clf *kept) {
    if (!kept || !kept->bytecode.data) return nullptr;
    chipotle_instance *instance = static_cast<chipotle_instance *>(calloc(1, sizeof(chipotle_instance)));
    if (!instance) return nullptr;
    // Only borrowed: chipotle_instance_free deletes the script and leaves kept to the engine.
    instance->kept = kept;
    instance->script = new (std::nothrow) ChipotleScript(kept->tables, kept->lists, kept->development_mode != 0);
    // The tests run in order: allocation, state, then loading the chunk, which also registers its
    // categories. A failure at any of them goes through chipotle_instance_free, which copes with a
    // null script.
    if (!instance->script || !instance->script->state ||
        !instance->script->load_kept(kept->bytecode.data, kept->bytecode.len)) {
        chipotle_instance_free(instance);
        return nullptr;
    }
    return instance;
}

void chipotle_instance_free(chipotle_instance *instance) {
    if (!instance) return;
    delete instance->script;
    free(instance);
}

chipotle_context *chipotle_context_begin(chipotle_instance *instance, pinnix_analysis *analysis,
                                         const pinnix_analyze_options *options, const chipotle_hooks *hooks,
                                         const chipotle_message_hooks *message_hooks, pinnix_run *run) {
    if (!instance || !instance->script || !analysis) return nullptr;
    chipotle_context *context = static_cast<chipotle_context *>(calloc(1, sizeof(chipotle_context)));
    if (!context) return nullptr;
    context->instance = instance;
    context->analysis = analysis;
    context->options = options;
    // The hook table is copied, so the caller's struct may go away after this call. Without one
    // the zeroed fields stay null, and each is tested before it is called.
    if (hooks) context->hooks = *hooks;
    if (message_hooks) {
        context->message_hooks = *message_hooks;
        // The forwarding hooks are set only when there is something to forward to; otherwise
        // script_hooks stays null.
        context->script_hooks = &lua_forward_hooks<chipotle_context>;
    }
    context->run = run;
    // The message starts from what the script chose while loading, and later changes stay in the
    // context.
    context->multiple_categories = instance->script->multiple_categories;
    context->category_applied = 0;
    // The script receives the context here, and the services find it again through context_of.
    // This comes last, when the context is filled in.
    if (!instance->script->begin_message(options, context)) {
        free(context);
        return nullptr;
    }
    return context;
}

void chipotle_context_end(chipotle_context *context) {
    if (!context) return;
    // The message is closed while the context is still allocated, and only then is the memory
    // freed.
    context->instance->script->end_message();
    free(context);
}

bool chipotle_call_entity(chipotle_context *context, const pinnix_entity *entity,
                          const pinnix_object_sequence_array *objects) {
    if (!context || !entity) return false;
    // A kind the script has no name for is a success without a call, so the driver can pass every
    // entity it meets.
    if (!entity_function(entity->kind)) return true;
    return run_call(context, entity, objects);
}

bool chipotle_call_end(chipotle_context *context) {
    if (!context) return false;
    // A null entity selects the end function in call_body.
    return run_call(context, nullptr, nullptr);
}

// The signature text is the rule, a colon and the capture. Rule "abc" with capture "xy" gives 3 +
// 1 + 2 = 6 bytes, "abc:xy"; the hash covers all six, and extra views the first three.
bool chipotle_emit_signature(chipotle_context *context, const vq_string *rule, const vq_string *capture,
                             bool *stop) {
    if (stop) *stop = false;
    if (!context || !rule) return false;
    if (!context->hooks.signature) return true;
    size_t capture_length = capture ? capture->len : 0;
    if (rule->len > SIZE_MAX - 1 - capture_length) return false;
    size_t length = rule->len + 1 + capture_length;
    char *text = static_cast<char *>(malloc(length));
    if (!text) return false;
    if (rule->len) memcpy(text, rule->data, rule->len);
    // The colon is written even without a capture, so "abc:" is hashed and not "abc".
    text[rule->len] = ':';
    if (capture_length) memcpy(text + rule->len + 1, capture->data, capture_length);
    char hash[28];
    if (!hash_text(text, length, hash)) {
        free(text);
        return false;
    }
    // These views point into text and the local hash. Both must stay alive until the hook has
    // returned, which is why text is freed only after report_signature.
    vq_string hash_view{hash, kHashLength}, source{text, length}, extra{text, rule->len};
    pinnix_signature signature;
    pinnix_signature_init(&signature, PINNIX_ENGINE_CHIPOTLE, &hash_view, &source, &extra);
    // Set only when a capture was passed. A null and an empty capture hash alike, and this field
    // is what tells them apart.
    if (capture) signature.capture = {text + rule->len + 1, capture_length};
    bool ok = report_signature(context, &signature, stop);
    free(text);
    return ok;
}

bool chipotle_apply_category(chipotle_context *context, pinnix_content_category *category, bool *stop) {
    if (stop) *stop = false;
    if (!context) return false;
    // Unless multiple categories are on, the first category of a message wins and later ones are
    // refused until it is removed.
    if (context->category_applied && !context->multiple_categories) return false;
    // Set before the hook is called, so it holds even when there is no hook or the hook fails.
    context->category_applied = 1;
    if (!context->hooks.category) return true;
    chipotle_reply reply{context, 0};
    // The null last argument marks this as applying. chipotle_remove_category calls the same hook
    // with a counter there.
    bool ok = context->hooks.category(category, context->run, &reply, nullptr);
    if (stop) *stop = reply.stop != 0;
    return ok;
}

bool chipotle_remove_category(chipotle_context *context, pinnix_content_category *category, bool *stop) {
    if (stop) *stop = false;
    if (!context || !context->category_applied) return false;
    // Without a hook nothing reports how many categories remain, so category_applied stays set.
    if (!context->hooks.category) return true;
    chipotle_reply reply{context, 0};
    // Starts at 0, so a hook that does not fill it in is taken to mean that none remains.
    uint64_t remaining = 0;
    bool ok = context->hooks.category(category, context->run, &reply, &remaining);
    // Clearing the flag lets the script apply a new category even when multiple categories are
    // off.
    if (remaining == 0) context->category_applied = 0;
    if (stop) *stop = reply.stop != 0;
    return ok;
}

// Keeps the list sorted by abbreviation, which the binary search in chipotle_find_category needs.
// The list stores pointers to the records, so it must be emptied when their state goes, as
// setup_state does.
bool chipotle_register_category(ChipotleScript *script, const pinnix_content_category *category) {
    if (!script || !category) return false;
    List<const pinnix_content_category *, 64> &list = script->categories;
    // after every entry that does not compare greater: equal abbreviations keep registration order
    size_t low = 0, high = list.count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (vq_string_compare(&list.items[mid]->abbreviation, &category->abbreviation) <= 0)
            low = mid + 1;
        else
            high = mid;
    }
    // Appending first makes room, and a failure here leaves the list as it was. Putting B into A,
    // C: low is 1, the append gives A, C, B, the move shifts one item to give A, C, C, and the
    // store below gives A, B, C.
    if (!list.append(category)) return false;
    memmove(static_cast<void *>(list.items + low + 1), list.items + low, (list.count - 1 - low) * sizeof(*list.items));
    list.items[low] = category;
    return true;
}

const pinnix_domain_suffix_set *chipotle_script_dpl(ChipotleScript *script) {
    // Null unless the list store has loaded a domain set, so callers can tell no set from an empty
    // one.
    if (!script || !script->lists || !script->lists->domains) return nullptr;
    return &script->domains;
}

// Walks a path of abbreviations joined by colons: the first is sought among the registered
// categories, each further one among the children of the category found before it.
bool chipotle_find_category(const chipotle_instance *instance, vq_string path,
                            const pinnix_content_category **out) {
    // no state: a rebuild failed, and the list may still name the closed state's records
    if (!instance || !instance->script || !instance->script->state || (!path.data && path.len)) return false;
    const List<const pinnix_content_category *, 64> &list = instance->script->categories;
    // An empty path may have null data, so memchr is not called for it.
    const char *colon = static_cast<const char *>(path.len ? memchr(path.data, ':', path.len) : nullptr);
    vq_string first{path.data, colon ? static_cast<size_t>(colon - path.data) : path.len};
    // For "A:B:C" first has length 1 and rest has 5 - 1 - 1 = 3 bytes, "B:C". For "A:" rest is
    // empty and the path names A itself.
    vq_string rest = colon ? vq_string{colon + 1, path.len - first.len - 1} : vq_string{nullptr, 0};
    // the first entry not less than the abbreviation: a repeated one finds the first registered
    size_t low = 0, high = list.count;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        if (vq_string_compare(&list.items[mid]->abbreviation, &first) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    // The search gives only the place where the abbreviation would stand, so the entry there must
    // still be compared, and low may be one past the end.
    if (low == list.count || !vq_string_equal(&list.items[low]->abbreviation, &first)) return false;
    const pinnix_content_category *current = list.items[low];
    while (rest.len) {
        const char *next = static_cast<const char *>(memchr(rest.data, ':', rest.len));
        vq_string part{rest.data, next ? static_cast<size_t>(next - rest.data) : rest.len};
        // Cut before the children are searched, so the loop ends after the last part. In "A::B"
        // the middle part is empty and matches only a child with an empty abbreviation.
        rest = next ? vq_string{next + 1, rest.len - part.len - 1} : vq_string{nullptr, 0};
        const pinnix_content_category *child = nullptr;
        // A plain scan that needs no order among the children; the first match wins.
        for (uint64_t i = 0; i < current->children.count && !child; ++i)
            if (vq_string_equal(&current->children.items[i]->abbreviation, &part)) child = current->children.items[i];
        if (!child) return false;
        current = child;
    }
    // Written only when the whole path matched, so on failure the caller's pointer is unchanged.
    if (out) *out = current;
    return true;
}

bool engines_register_chipotle() {
    // The services are set before the runtime is installed, so they are in place by the time the
    // runtime can create a script.
    lua_set_chipotle_services(&k_services);
    return pinnix_runtime_install(PINNIX_RUNTIME_CHIPOTLE, &k_runtime);
}
