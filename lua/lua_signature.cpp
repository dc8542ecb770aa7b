/*
 * Gives rule scripts access to the signatures an analysis found, and to email addresses, as three
 * kinds of Lua object. A script starts from an index object, whose methods query the analysis
 * scope and push a signature object for each match; every query leaves error signatures out.
 * Methods fetch their C++ pointer through a check of the object on each call, since the pointers
 * are good for one message at most. Address objects may instead hold a record allocated here:
 * parsing registers it in a list of owned records, and the collector frees just the records it
 * finds in that list.
 */
#include "lua/lua_signature.h"

#include <cstdlib>
#include <cstring>

#include "analysis/pinnix_registry.h"
#include "lua/lua_xstring.h"

namespace {

constexpr const char VQSIGNATURE[] = "vqsignature";
constexpr const char VQSIGINDEX[] = "vqsigindex";
constexpr const char VQEMAILADDRESS[] = "vqemailaddress";
constexpr bool NO_ERRORS = false;  // every query here leaves error signatures out

// A null signature becomes nil, so the lookups can hand over their result without testing it
// first.
int push_signature(lua_State *L, const pinnix_signature *s) {
    if (s == nullptr) return luabind_push_nil(L);
    lua_vqsignature.push(L, s);
    return 1;
}

// The domain part of a switchback signature: the source up to its capture. False without a capture
// inside the source.
bool switchback_domain_of(const pinnix_signature *s, vq_string *out) {
    // Both pointers must be set before the range test below can mean anything.
    if (s->capture.data == nullptr || s->source.data == nullptr) return false;
    // The capture has to point into the source's own bytes, because the domain length is the
    // distance between the two. With source "example.com/a" and the capture at offset 11 the
    // domain is "example.com". The end is allowed too: an empty capture there makes the whole
    // source the domain.
    if (s->capture.data < s->source.data || s->capture.data > s->source.data + s->source.len) return false;
    *out = {s->source.data, static_cast<size_t>(s->capture.data - s->source.data)};
    return true;
}

// ---- vqsignature ----

const pinnix_signature *check_signature(lua_State *L, int arg) {
    return *lua_vqsignature.check(L, arg);
}

// Also serves as __tostring, so tostring(signature) gives the hash.
int sig_hash(lua_State *L) {
    return luabind_push_text(L, &check_signature(L, 1)->hash);
}

int sig_engine(lua_State *L) {
    lua_pushinteger(L, check_signature(L, 1)->engine);
    return 1;
}

int sig_source(lua_State *L) {
    lua_xstring.push(L, check_signature(L, 1)->source);
    return 1;
}

// Without an extra this returns no value at all, not nil: an assignment still sees nil, but a call
// such as tostring(s:extra()) gets no argument and raises.
int sig_extra(lua_State *L) {
    const pinnix_signature *s = check_signature(L, 1);
    if (s->extra.data == nullptr) return 0;
    return luabind_push_text(L, &s->extra);
}

// The test is on the pointer, not the length, so a capture that is present but empty comes back as
// an empty string object.
int sig_capture(lua_State *L) {
    const pinnix_signature *s = check_signature(L, 1);
    if (s->capture.data == nullptr) return 0;
    lua_xstring.push(L, s->capture);
    return 1;
}

int sig_count(lua_State *L) {
    lua_pushinteger(L, check_signature(L, 1)->count);
    return 1;
}

int sig_silent(lua_State *L) {
    return luabind_push_bool(L, check_signature(L, 1)->silent != 0);
}

int sig_error(lua_State *L) {
    return luabind_push_bool(L, check_signature(L, 1)->error != 0);
}

// Four results in a fixed order: level, category, value, flag. Scripts unpack them by position, so
// the order must stay. A signature without a verdict gives no values.
int sig_disposition(lua_State *L) {
    const pinnix_signature_disposition *d = check_signature(L, 1)->verdict;
    if (d == nullptr) return 0;
    lua_pushinteger(L, d->level);
    lua_pushinteger(L, d->category);
    lua_pushinteger(L, d->value);
    lua_pushboolean(L, d->flag != 0);
    return 4;
}

// No value for a signature of another engine, nor when the capture does not lie inside the source.
int sig_switchback_domain(lua_State *L) {
    const pinnix_signature *s = check_signature(L, 1);
    vq_string domain{};
    if (s->engine != PINNIX_ENGINE_SWITCHBACK || !switchback_domain_of(s, &domain)) return 0;
    lua_xstring.push(L, domain);
    return 1;
}

// The counterpart of switchback_domain: for source "example.com/a" captured from offset 11, the
// domain is "example.com" and the path is the capture, which starts at "/a".
int sig_switchback_path(lua_State *L) {
    const pinnix_signature *s = check_signature(L, 1);
    if (s->engine != PINNIX_ENGINE_SWITCHBACK) return 0;
    lua_xstring.push(L, s->capture);
    return 1;
}

const luaL_Reg sig_methods[] = {
    {"hash", sig_hash},
    {"engine", sig_engine},
    {"source", sig_source},
    {"extra", sig_extra},
    {"capture", sig_capture},
    {"count", sig_count},
    {"silent", sig_silent},
    {"error", sig_error},
    {"disposition", sig_disposition},
    {"switchback_domain", sig_switchback_domain},
    {"switchback_path", sig_switchback_path},
    {nullptr, nullptr},
};

const luaL_Reg sig_metamethods[] = {{"__tostring", sig_hash}, {nullptr, nullptr}};

// ---- vqsigindex ----

const pinnix_analysis_scope *check_index(lua_State *L, int arg) {
    return *lua_vqsigindex.check(L, arg);
}

// A script's engine number: negative raises; false for one no engine id can have (never narrowed).
bool check_engine(lua_State *L, int arg, uint32_t *engine) {
    lua_Integer n = luaL_checkinteger(L, arg);
    if (n < 0) luaL_argerror(L, arg, "invalid engine number");
    // Narrowing would alias a real engine: 4294967296 cut to 32 bits is 0. Callers treat false as
    // an engine that has no signatures.
    if (static_cast<uint64_t>(n) > UINT32_MAX) return false;
    *engine = static_cast<uint32_t>(n);
    return true;
}

// Uses the same total as the bounds test in index_get, so #index and the accepted positions agree.
int index_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_index(L, 1)->total(NO_ERRORS)));
    return 1;
}

int index_get(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    size_t i = 0;
    // A position outside the list gives nil, which lets a script probe past the end without an
    // error.
    if (!luabind_test_index(L, 2, scope->total(NO_ERRORS), &i)) return luabind_push_nil(L);
    return push_signature(L, scope->get_any(i, NO_ERRORS));
}

int index_engine_count(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    uint32_t engine = 0;
    // An engine number too large to exist counts 0 and the scope is not asked.
    uint64_t n = check_engine(L, 2, &engine) ? scope->count(engine, NO_ERRORS) : 0;
    lua_pushinteger(L, static_cast<lua_Integer>(n));
    return 1;
}

int index_engine_get(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    uint32_t engine = 0;
    bool known = check_engine(L, 2, &engine);
    // Read before the result of check_engine is used, so a bad position raises even when the
    // engine number is out of range.
    size_t i = luabind_check_index(L, 3);
    if (!known) return luabind_push_nil(L);
    return push_signature(L, scope->get(engine, i, NO_ERRORS));
}

// Iterator state: upvalue 1 this, 2 the index object (checked at every step), 3 the name argument.
struct SigWalk {
    // A plain pointer that keeps nothing alive; it may be used only after the index object in
    // upvalue 2 has passed its check in the same step.
    const pinnix_analysis_scope *scope;
    uint32_t engine;
    bool by_extra;
    // Points at the bytes of the name argument, which upvalue 3 keeps from being collected while
    // the iterator lives.
    vq_string extra;  // exact match
    uint64_t max;
    uint64_t yielded;
    // Moves past entries of other engines too, so it runs ahead of yielded.
    uint64_t position;  // in the overall list, errors left out
    // A fixed bound: signatures added to the scope while the loop runs are not visited.
    uint64_t total;     // taken at the call
};

// Each step resumes at the stored position and scans on to the next match. With engines 5, 7, 5
// and a walk for 5, the first step returns entry 0 with number 1, the second skips entry 1 and
// returns entry 2 with number 2, and the third returns nothing.
int sig_walk_step(lua_State *L) {
    // A generic for loop passes its state and control values; dropping them puts the index object
    // at index 1, where check_index looks for it.
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(2));
    check_index(L, 1);  // refuses an iterator whose message has ended
    auto *w = static_cast<SigWalk *>(lua_touserdata(L, lua_upvalueindex(1)));
    while (w->yielded < w->max && w->position < w->total) {
        const pinnix_signature *s = w->scope->get_any(w->position++, NO_ERRORS);
        if (s == nullptr) break;
        if (s->engine != w->engine || (w->by_extra && !vq_string_equal(&s->extra, &w->extra))) continue;
        ++w->yielded;
        // The signature goes first because a for loop ends when its first value is nil; the
        // running number is the second loop variable.
        push_signature(L, s);
        lua_pushinteger(L, static_cast<lua_Integer>(w->yielded));
        return 2;
    }
    // No values means a nil control variable, which ends the loop.
    return 0;
}

// Expects the index object at stack index 1. name_arg is the stack index of the name to keep
// alive, or 0 when the walk has none.
int push_sig_walk(lua_State *L, const SigWalk &walk, int name_arg) {
    void *block = lua_newuserdatauv(L, sizeof(SigWalk), 0);
    // The block is raw Lua memory with no metatable, so no destructor will run on it: SigWalk must
    // stay trivially copyable and own nothing.
    memcpy(block, &walk, sizeof walk);
    lua_pushvalue(L, 1);
    if (name_arg != 0) {
        lua_pushvalue(L, name_arg);
    } else {
        // Fills the third upvalue so that the closure has the same layout with and without a name.
        lua_pushnil(L);
    }
    lua_pushcclosure(L, sig_walk_step, 3);
    return 1;
}

int index_engine_iterate(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    uint32_t engine = 0;
    bool known = check_engine(L, 2, &engine);
    // Checked before the unknown engine is answered, so a wrong count argument raises for any
    // engine number.
    int64_t max = luabind_opt_max_count(L, 3);
    if (!known) return luabind_push_empty_iterator(L);
    SigWalk w{scope, engine, false, {}, static_cast<uint64_t>(max), 0, 0, scope->total(NO_ERRORS)};
    return push_sig_walk(L, w, 0);
}

int index_engine_source_check(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    uint32_t engine = 0;
    bool known = check_engine(L, 2, &engine);
    vq_string source = luabind_check_text(L, 3);
    // The test of known comes first because engine is still 0 when check_engine refused the
    // number, and 0 would be looked up as if it had been asked for.
    return luabind_push_bool(L, known && scope->find_by_source(engine, &source, NO_ERRORS) != nullptr);
}

int index_engine_source_get(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    uint32_t engine = 0;
    bool known = check_engine(L, 2, &engine);
    vq_string source = luabind_check_text(L, 3);
    if (!known) return luabind_push_nil(L);
    return push_signature(L, scope->find_by_source(engine, &source, NO_ERRORS));
}

// ---- Name families (relish parsers, chipotle rules) ----

template <uint32_t Engine>
int family_count(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    vq_string name{};
    // With a name, counts the signatures whose extra is that name; without one, all signatures of
    // the engine.
    uint64_t n = luabind_opt_text(L, 2, &name) ? scope->count_by_extra(Engine, &name, NO_ERRORS)
                                               : scope->count(Engine, NO_ERRORS);
    lua_pushinteger(L, static_cast<lua_Integer>(n));
    return 1;
}

bool has_extra(const pinnix_analysis_scope *scope, uint32_t engine, const vq_string *name) {
    return scope->find_by_extra(engine, name, NO_ERRORS) != nullptr;
}

template <uint32_t Engine>
int family_check(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    vq_string name = luabind_check_text(L, 2);
    return luabind_push_bool(L, has_extra(scope, Engine, &name));
}

// checkany (All false) and checkall (All true) over the name arguments.
template <uint32_t Engine, bool All>
int family_check_names(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    int top = lua_gettop(L);
    // At least one name is required, since with none the loop would not run and checkall would
    // report true.
    if (top < 2)
        luaL_argerror(L, 2, Engine == PINNIX_ENGINE_RELISH ? "relish parser name expected" : "chipotle rule name expected");
    for (int arg = 2; arg <= top; ++arg) {
        vq_string name = luabind_check_text(L, arg);
        // The first name that settles the answer ends the loop, and names after it are not
        // type-checked. For checkany(a, b) with just b present, a gives false, which equals All,
        // so the loop goes on; b gives true and the result is true. For checkall the first absent
        // name gives false.
        if (has_extra(scope, Engine, &name) != All) return luabind_push_bool(L, !All);
    }
    return luabind_push_bool(L, All);
}

struct CaptureMatch {
    vq_string capture;
    bool found;
};

// Walk callback: true asks for the next signature, false stops the walk, here at the first equal
// capture.
bool capture_equal(const pinnix_signature *s, void *user) {
    auto *m = static_cast<CaptureMatch *>(user);
    if (!vq_string_equal(&s->capture, &m->capture)) return true;
    m->found = true;
    return false;
}

int relish_checkcapture(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    vq_string name = luabind_check_text(L, 2);
    // Starts as the empty text, so a call without a capture argument looks for a signature of that
    // name whose capture is empty.
    CaptureMatch m{{"", 0}, false};
    luabind_opt_text(L, 3, &m.capture);
    scope->for_each_with_extra(PINNIX_ENGINE_RELISH, &name, capture_equal, &m, NO_ERRORS);
    return luabind_push_bool(L, m.found);
}

// Pushes each signature handed to it, up to max.
struct Pusher {
    lua_State *L;
    uint64_t max;
    uint64_t pushed;
    // Extra filter run before a push, or null to take every signature the walk hands over.
    bool (*match)(const pinnix_signature *s, const vq_string *text);
    vq_string text;
};

bool push_one(const pinnix_signature *s, void *user) {
    auto *p = static_cast<Pusher *>(user);
    // A rejected signature does not count towards max.
    if (p->match != nullptr && !p->match(s, &p->text)) return true;
    // Results pile up on the Lua stack, and a C function is given room for just LUA_MINSTACK
    // values, so room is requested for each one.
    if (!lua_checkstack(p->L, 1)) luaL_error(p->L, "could not push signature reference onto stack");
    push_signature(p->L, s);
    // False ends the walk once max is reached: with max 2 the first push gives 1 < 2 and goes on,
    // the second gives 2 < 2 and stops.
    return ++p->pushed < p->max;
}

template <uint32_t Engine>
int family_get(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    vq_string name = luabind_check_text(L, 2);
    // One result unless the third argument says otherwise: a number sets the limit, any other true
    // value lifts it, and nil or false leaves it at one.
    uint64_t max = 1;
    if (lua_type(L, 3) == LUA_TNUMBER) {
        max = static_cast<uint64_t>(luabind_opt_max_count(L, 3));
    } else if (lua_toboolean(L, 3)) {
        max = UINT64_MAX;
    }
    // Drops the third argument but keeps the name at index 2, since the walk still reads its
    // bytes.
    lua_settop(L, 2);
    Pusher p{L, max, 0, nullptr, {}};
    scope->for_each_with_extra(Engine, &name, push_one, &p, NO_ERRORS);
    // The matches are returned as separate values, not as a table; no match returns nothing.
    return static_cast<int>(p.pushed);
}

int relish_getany(lua_State *L) {
    luabind_check_text(L, 2);
    return 0;
}

int relish_iterate(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    vq_string name = luabind_check_text(L, 2);
    int64_t max = luabind_opt_max_count(L, 3);
    SigWalk w{scope, PINNIX_ENGINE_RELISH, true, name, static_cast<uint64_t>(max), 0, 0, scope->total(NO_ERRORS)};
    // Passes stack index 2 so the closure holds the name that w.extra points into.
    return push_sig_walk(L, w, 2);
}

// ---- switchback domains ----

bool domain_equal(const pinnix_signature *s, const vq_string *domain) {
    // Domains compare without regard to case, so "Example.COM" matches "example.com". A signature
    // whose domain cannot be worked out matches nothing.
    vq_string part{};
    return switchback_domain_of(s, &part) && vq_string_equal_nocase(&part, domain);
}

bool domain_predicate(const pinnix_signature *s, void *user) {
    return domain_equal(s, static_cast<const vq_string *>(user));
}

int switchback_count(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    vq_string domain = luabind_check_text(L, 2);
    uint64_t n = scope->count_if(PINNIX_ENGINE_SWITCHBACK, domain_predicate, &domain, NO_ERRORS);
    lua_pushinteger(L, static_cast<lua_Integer>(n));
    return 1;
}

int switchback_check(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    vq_string domain = luabind_check_text(L, 2);
    return luabind_push_bool(L, scope->find_if(PINNIX_ENGINE_SWITCHBACK, domain_predicate, &domain, NO_ERRORS) !=
                                    nullptr);
}

int switchback_get(lua_State *L) {
    const pinnix_analysis_scope *scope = check_index(L, 1);
    vq_string domain = luabind_check_text(L, 2);
    uint64_t max = static_cast<uint64_t>(luabind_opt_max_count(L, 3));
    // The domain text must stay at index 2 while push_one compares against it.
    lua_settop(L, 2);
    Pusher p{L, max, 0, domain_equal, domain};
    // Walks every switchback signature and leaves the choice to domain_equal in push_one, because
    // the domain is derived and not stored as a field.
    scope->for_each(PINNIX_ENGINE_SWITCHBACK, push_one, &p, NO_ERRORS);
    return static_cast<int>(p.pushed);
}

// Both name families share the templates, with the engine fixed at compile time, so a change to
// one of those functions alters the relish and the chipotle methods together.
const luaL_Reg index_methods[] = {
    {"get", index_get},
    {"engine_count", index_engine_count},
    {"engine_get", index_engine_get},
    {"engine_iterate", index_engine_iterate},
    {"engine_source_check", index_engine_source_check},
    {"engine_source_get", index_engine_source_get},
    {"relish_count", family_count<PINNIX_ENGINE_RELISH>},
    {"relish_check", family_check<PINNIX_ENGINE_RELISH>},
    {"relish_checkany", family_check_names<PINNIX_ENGINE_RELISH, false>},
    {"relish_checkall", family_check_names<PINNIX_ENGINE_RELISH, true>},
    {"relish_checkcapture", relish_checkcapture},
    {"relish_get", family_get<PINNIX_ENGINE_RELISH>},
    {"relish_getany", relish_getany},
    {"relish_iterate", relish_iterate},
    {"chipotle_count", family_count<PINNIX_ENGINE_CHIPOTLE>},
    {"chipotle_check", family_check<PINNIX_ENGINE_CHIPOTLE>},
    {"chipotle_checkany", family_check_names<PINNIX_ENGINE_CHIPOTLE, false>},
    {"chipotle_checkall", family_check_names<PINNIX_ENGINE_CHIPOTLE, true>},
    {"chipotle_get", family_get<PINNIX_ENGINE_CHIPOTLE>},
    {"switchback_count", switchback_count},
    {"switchback_check", switchback_check},
    {"switchback_get", switchback_get},
    {nullptr, nullptr},
};

const luaL_Reg index_metamethods[] = {{"__len", index_len}, {nullptr, nullptr}};

// ---- vqemailaddress ----

email_address *check_address(lua_State *L, int arg) {
    return *lua_vqemailaddress.check(L, arg);
}

// Any of these flags means address points at a heap copy belonging to the record. Otherwise it
// points into the parsed text or at a literal, which must not be freed.
bool owns_copy(const email_address *a) {
    return (a->flags & (EMAIL_ADDRESS_LOWERED | EMAIL_ADDRESS_DOTS | EMAIL_ADDRESS_TAG)) != 0;
}

void free_record(email_address *a) {
    // Goes first, as both the flags and the pointer are read from the record.
    if (owns_copy(a)) free(const_cast<char *>(a->address.data));
    free(a);
}

// A view of the record at argument 1. Views of a script-owned record keep the address object alive
// (its record may hold a canonical copy that the collector frees with it).
int push_address_view(lua_State *L, const email_address *a, const vq_string &view) {
    lua_xstring.push_view(L, view, 1);
    // Relies on the caller's address object still being at index 1. A record outside the owned
    // list is not freed by address_gc, so its views take no extra hold on the object.
    if (luabind_owned_record_contains(a)) {
        lua_pushvalue(L, 1);
        lua_setiuservalue(L, -2, 1);
    }
    return 1;
}

// The text is argument 2 because argument 1 is the object the method is called on.
int address_parse(lua_State *L) {
    int t = lua_type(L, 2);
    vq_string text{};
    if (t == LUA_TUSERDATA) {
        if (!lua_xstring.is(L, 2)) luaL_typeerror(L, 2, LUABIND_XSTRING);
        text = *lua_xstring.check(L, 2);
    } else if (t == LUA_TSTRING) {
        // Reached for real strings only; a number is refused below instead of being converted.
        text.data = lua_tolstring(L, 2, &text.len);
    } else if (t != LUA_TNIL) {
        // A missing argument also ends here: parse(nil) is accepted, but leaving the text out
        // raises.
        luaL_typeerror(L, 2, "string or nil");
    }
    uint32_t options = 0;
    // Only a missing argument selects 0; an explicit nil fails the number test and raises.
    if (!lua_isnone(L, 3)) {
        if (lua_type(L, 3) != LUA_TNUMBER) luaL_typeerror(L, 3, "integer");
        options = static_cast<uint32_t>(luaL_checkinteger(L, 3));
    }
    // The object exists before the record, so nothing can raise while the record is unowned.
    email_address **slot = t == LUA_TNIL ? lua_vqemailaddress.push_unbound(L, nullptr)
                                         : lua_vqemailaddress.push_view(L, nullptr, 2);
    auto *record = static_cast<email_address *>(calloc(1, sizeof(email_address)));
    // The object already made is left with a null slot, which address_gc skips.
    if (record == nullptr) return luabind_push_nil(L);
    if (t == LUA_TNIL) {
        // The nil case gives an address whose parts are all empty. Its flags stay zero from
        // calloc, so isvalid is false and free_record does not try to free the literal.
        const vq_string empty{"", 0};
        record->whole = record->display_name = record->address = empty;
        record->local_part = record->server_name = empty;
    } else {
        email_address_parse(&text, options, record);
    }
    // Registration comes before the slot is filled, since address_gc frees just the registered
    // records. If it fails, the record is freed here while no object points at it.
    if (!luabind_owned_record_add(record)) {
        free_record(record);
        return luabind_push_nil(L);
    }
    *slot = record;
    return 1;
}

int address_gc(lua_State *L) {
    // Takes the slot without the usual check: an object can be collected after its message has
    // ended, when check would refuse it and the record would leak.
    email_address **slot = LuaObject<email_address *>::raw(L, 1);
    if (slot == nullptr || *slot == nullptr) return 0;
    // The slot is cleared before the record is freed, so a second call finds null and does
    // nothing.
    email_address *record = *slot;
    *slot = nullptr;
    if (luabind_owned_record_remove(record)) free_record(record);  // borrowed records stay
    return 0;
}

int address_tostring(lua_State *L) {
    return luabind_push_text(L, &check_address(L, 1)->whole);
}

// Length in bytes of the same text that tostring gives.
int address_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_address(L, 1)->whole.len));
    return 1;
}

int address_isvalid(lua_State *L) {
    return luabind_push_bool(L, (check_address(L, 1)->flags & EMAIL_ADDRESS_VALID) != 0);
}

int address_flags(lua_State *L) {
    lua_pushinteger(L, check_address(L, 1)->flags);
    return 1;
}

int address_mailbox(lua_State *L) {
    const email_address *a = check_address(L, 1);
    return push_address_view(L, a, a->whole);
}

int address_displayname(lua_State *L) {
    const email_address *a = check_address(L, 1);
    // Tells a missing display name (nil) from one that is present but empty.
    if ((a->flags & EMAIL_ADDRESS_DISPLAY_NAME) == 0) return luabind_push_nil(L);
    return push_address_view(L, a, a->display_name);
}

int address_addrspec(lua_State *L) {
    const email_address *a = check_address(L, 1);
    // This is the field that may be the record's own heap copy, so the view depends on the address
    // object staying alive.
    return push_address_view(L, a, a->address);
}

int address_localpart(lua_State *L) {
    const email_address *a = check_address(L, 1);
    return push_address_view(L, a, a->local_part);
}

int address_servername(lua_State *L) {
    const email_address *a = check_address(L, 1);
    return push_address_view(L, a, a->server_name);
}

const luaL_Reg address_methods[] = {
    {"parse", address_parse},
    {"isvalid", address_isvalid},
    {"flags", address_flags},
    {"mailbox", address_mailbox},
    {"displayname", address_displayname},
    {"addrspec", address_addrspec},
    {"localpart", address_localpart},
    {"servername", address_servername},
    {nullptr, nullptr},
};

const luaL_Reg address_metamethods[] = {
    {"__tostring", address_tostring}, {"__len", address_len}, {"__gc", address_gc}, {nullptr, nullptr}};

}  // namespace

// All three classes are message-bound: a script can keep an object in _G across messages, but its
// pointer is refused once the message it was made in has ended.
const LuaObject<const pinnix_signature *> lua_vqsignature(VQSIGNATURE, sig_methods, sig_metamethods,
                                                          LUA_OBJECT_MESSAGE);
const LuaObject<const pinnix_analysis_scope *> lua_vqsigindex(VQSIGINDEX, index_methods, index_metamethods,
                                                              LUA_OBJECT_MESSAGE);
// This holds for addresses the script parsed itself as well; their memory is still released later,
// through __gc.
const LuaObject<email_address *> lua_vqemailaddress(VQEMAILADDRESS, address_methods, address_metamethods,
                                                    LUA_OBJECT_MESSAGE);
