#pragma once
// Test components and helpers shared by the script-layer tests: the xstring and vqip types, a
// message-bound pointer type and a library "t" that exposes the binding helpers to Lua.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/vq_bytebuf.h"
#include "foundation/vq_ip.h"
#include "lua/lua_component.h"
#include "lua/lua_ip.h"
#include "lua/lua_script.h"
#include "lua/lua_xstring.h"

namespace luatest {

// ---- Recorded hook calls ----

struct Recorder {
    std::vector<std::string> errors;  // run hook 0; "<none>" for a value without text
    std::vector<LuaBudgetReport> budgets;
    std::vector<uint32_t> budget_limits;
    std::vector<std::string> messages;
    std::vector<LuaTimingReport> timings;
    void *raise_token = nullptr;  // when set, run hook 0 stops the script with it
    LuaScript *script = nullptr;
};

inline void on_error(const LuaErrorText *e, void *data) {
    Recorder *rec = static_cast<Recorder *>(data);
    rec->errors.push_back(e->text != nullptr ? e->text : "<none>");
    if (rec->raise_token != nullptr) rec->script->raise(rec->raise_token);
}

inline void on_budget(const LuaBudgetReport *r, uint32_t limit, void *data) {
    Recorder *rec = static_cast<Recorder *>(data);
    rec->budgets.push_back(*r);
    rec->budget_limits.push_back(limit);
    if (rec->raise_token != nullptr) rec->script->raise(rec->raise_token);
}

inline void on_messages(const vq_string *items, size_t count, void *data) {
    for (size_t i = 0; i < count; ++i)
        static_cast<Recorder *>(data)->messages.emplace_back(items[i].data, items[i].len);
}

inline void on_timing(const LuaTimingReport *t, void *data) {
    static_cast<Recorder *>(data)->timings.push_back(*t);
}

inline const LuaRunHooks run_hooks = {.run_error = on_error, .budget_exceeded = on_budget};
inline const LuaScriptHooks script_hooks = {.messages = on_messages, .timing = on_timing};

// ---- Test object types ----

inline const char message_bytes[] = "message bytes";
inline const char record_text[] = "borrowed record";
inline int stop_token_target = 0;  // the address used as a stop token

int tptr_get(lua_State *L);

inline const luaL_Reg tptr_methods[] = {{"get", tptr_get}, {nullptr, nullptr}};

inline const LuaObject<const char *> test_record("vqtestrec", tptr_methods, nullptr, LUA_OBJECT_MESSAGE);

inline int tptr_get(lua_State *L) {
    const char *const *p = test_record.check(L, 1);
    lua_pushstring(L, *p);
    return 1;
}

// ---- Library "t": the helpers seen from Lua ----

inline int t_index(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(luabind_check_index(L, 1)));
    return 1;
}
inline int t_index_in(lua_State *L) {
    size_t n = static_cast<size_t>(luaL_checkinteger(L, 2));
    lua_pushinteger(L, static_cast<lua_Integer>(luabind_check_index_in(L, 1, n)));
    return 1;
}
inline int t_test_index(lua_State *L) {
    size_t n = static_cast<size_t>(luaL_checkinteger(L, 2));
    size_t out = 0;
    if (!luabind_test_index(L, 1, n, &out)) return luabind_push_false(L);
    lua_pushinteger(L, static_cast<lua_Integer>(out));
    return 1;
}
// t.opt_index(n, default, [k])
inline int t_opt_index(lua_State *L) {
    size_t out = 0;
    if (!luabind_opt_index(L, 3, static_cast<size_t>(luaL_checkinteger(L, 1)), luaL_checkinteger(L, 2), &out))
        return luabind_push_false(L);
    lua_pushinteger(L, static_cast<lua_Integer>(out));
    return 1;
}
inline int t_offset(lua_State *L) {
    size_t n = static_cast<size_t>(luaL_checkinteger(L, 2));
    lua_pushinteger(L, static_cast<lua_Integer>(luabind_check_offset(L, 1, n)));
    return 1;
}
inline int t_clamp(lua_State *L) {
    size_t n = static_cast<size_t>(luaL_checkinteger(L, 2));
    lua_pushinteger(L, static_cast<lua_Integer>(luabind_clamp_offset(L, 1, n)));
    return 1;
}
inline int t_clamp_flag(lua_State *L) {
    size_t n = static_cast<size_t>(luaL_checkinteger(L, 2));
    bool clamped = false;
    lua_pushinteger(L, static_cast<lua_Integer>(luabind_clamp_offset_flag(L, 1, n, &clamped)));
    lua_pushboolean(L, clamped);
    return 2;
}
// t.opt_offset(n, default, [k])
inline int t_opt_offset(lua_State *L) {
    size_t out = 0;
    if (!luabind_opt_offset(L, 3, static_cast<size_t>(luaL_checkinteger(L, 1)), luaL_checkinteger(L, 2),
                            &out))
        return luabind_push_false(L);
    lua_pushinteger(L, static_cast<lua_Integer>(out));
    return 1;
}
inline int t_count(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(luabind_check_count(L, 1)));
    return 1;
}
// t.opt_count(default, [k])
inline int t_opt_count(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(luabind_opt_count(L, 2, luaL_checkinteger(L, 1))));
    return 1;
}
// t.within(n, absent_answer, [k]) -> answer, count or nil
inline int t_within(lua_State *L) {
    size_t out = 777;
    bool answer = luabind_opt_count_within(L, 3, static_cast<size_t>(luaL_checkinteger(L, 1)),
                                           lua_toboolean(L, 2) != 0, &out);
    lua_pushboolean(L, answer);
    lua_pushinteger(L, static_cast<lua_Integer>(out));
    return 2;
}
inline int t_max_count(lua_State *L) {
    lua_pushinteger(L, luabind_opt_max_count(L, 1));
    return 1;
}
inline int t_tail(lua_State *L) {
    vq_string s = luabind_check_text(L, 1);
    vq_string out{};
    if (!luabind_tail_at(L, 2, &s, &out)) return luabind_push_false(L);
    return luabind_push_text(L, &out);
}
inline int t_span(lua_State *L) {
    vq_string s = luabind_check_text(L, 1);
    vq_string out{};
    if (!luabind_span_at(L, 2, &s, static_cast<size_t>(luaL_checkinteger(L, 3)), &out))
        return luabind_push_false(L);
    return luabind_push_text(L, &out);
}
// t.opt_tail(s, [k]) and t.opt_span(s, count, [k])
inline int t_opt_tail(lua_State *L) {
    vq_string s = luabind_check_text(L, 1);
    vq_string out{};
    if (!luabind_opt_tail_at(L, 2, &s, &out)) return luabind_push_false(L);
    return luabind_push_text(L, &out);
}
inline int t_opt_span(lua_State *L) {
    vq_string s = luabind_check_text(L, 1);
    vq_string out{};
    if (!luabind_opt_span_at(L, 3, &s, static_cast<size_t>(luaL_checkinteger(L, 2)), &out))
        return luabind_push_false(L);
    return luabind_push_text(L, &out);
}
inline int t_text(lua_State *L) {
    vq_string s = luabind_check_text(L, 1);
    return luabind_push_text(L, &s);
}
inline int t_test_text(lua_State *L) {
    vq_string s{};
    if (!luabind_test_text(L, 1, &s)) return luabind_push_false(L);
    return luabind_push_text(L, &s);
}
inline int t_opt_text(lua_State *L) {
    vq_string s{};
    if (!luabind_opt_text(L, 1, &s)) return luabind_push_false(L);
    return luabind_push_text(L, &s);
}
// t.kind(v) -> the same text with the kind of v, and whether it came from an xstring
inline int t_kind(lua_State *L) {
    luabind_text_kind kind = luabind_check_text_kind(L, 1);
    luabind_push_text_kind(L, &kind, &kind.text);
    lua_pushboolean(L, kind.from_xstring);
    return 2;
}
// t.cstr(v) -> the text up to its first NUL, and whether a copy was made
inline int t_cstr(lua_State *L) {
    luabind_text_cstr c;
    luabind_check_text_cstr(L, 1, &c);
    lua_pushstring(L, c.cstr);
    lua_pushboolean(L, c.owned != nullptr);
    return 2;
}
// t.ip_or_text(v, strings_only) -> "address" and its text, "text" and the text, or false
inline int t_ip_or_text(lua_State *L) {
    luabind_ip_or_text v;
    if (!luabind_check_ip_or_text(L, 1, lua_toboolean(L, 2) != 0, &v)) return luabind_push_false(L);
    if (v.is_address) {
        vq_ip_text text;
        vq_ip_format(&v.ip, &text);
        lua_pushliteral(L, "address");
        lua_pushstring(L, text.buf);
    } else {
        lua_pushliteral(L, "text");
        luabind_push_text(L, &v.text);
    }
    return 2;
}
inline int t_ipv4(lua_State *L) {
    uint32_t v = 0;
    if (!luabind_check_ipv4(L, 1, &v)) return luabind_push_false(L);
    lua_pushinteger(L, v);
    return 1;
}
inline int t_prefix(lua_State *L) {
    lua_pushinteger(L, luabind_check_prefix_length(L, 1));
    return 1;
}
inline int t_nils(lua_State *L) {
    return luabind_push_nils(L, static_cast<int>(luaL_checkinteger(L, 1)));
}
inline int t_empty_iterator(lua_State *L) {
    return luabind_push_empty_iterator(L);
}
inline int t_bools(lua_State *L) {
    luabind_push_nil(L);
    luabind_push_false(L);
    luabind_push_bool(L, true);
    return 3;
}
// A message-bound pointer to a record of the message.
inline int t_record(lua_State *L) {
    test_record.push(L, record_text);
    return 1;
}
// Stops the running call with the test token.
inline int t_stop(lua_State *L) {
    LuaScript *s = LuaScript::of(L);
    return s->raise(L, &stop_token_target);
}
// t.limit(n): sets the instruction limit of the running script.
inline int t_limit(lua_State *L) {
    LuaScript::of(L)->set_instruction_limit(static_cast<uint32_t>(luaL_checkinteger(L, 1)));
    return 0;
}
inline int t_count_now(lua_State *L) {
    lua_pushinteger(L, LuaScript::of(L)->instruction_count);
    return 1;
}
inline int t_echo(lua_State *L) {
    vq_string s = luabind_check_text(L, 1);
    lua_pushboolean(L, LuaScript::of(L)->post_messages(&s, 1));
    return 1;
}
// t.message_open() -> whether a message context is open
inline int t_in_message(lua_State *L) {
    lua_pushboolean(L, LuaScript::of(L)->message_generation() != 0);
    return 1;
}
// A view of the message's bytes: bound to the open message.
inline int t_message(lua_State *L) {
    lua_xstring.push(L, vq_string{message_bytes, sizeof message_bytes - 1});
    return 1;
}
// A view of bytes that outlive every state.
inline int t_static(lua_State *L) {
    lua_xstring.push_unbound(L, vq_string{message_bytes, sizeof message_bytes - 1});
    return 1;
}
inline int t_collect(lua_State *L) {
    lua_gc(L, LUA_GCCOLLECT);
    return 0;
}

inline const luaL_Reg t_functions[] = {
    {"index", t_index},
    {"index_in", t_index_in},
    {"test_index", t_test_index},
    {"opt_index", t_opt_index},
    {"offset", t_offset},
    {"clamp", t_clamp},
    {"clamp_flag", t_clamp_flag},
    {"opt_offset", t_opt_offset},
    {"count", t_count},
    {"opt_count", t_opt_count},
    {"within", t_within},
    {"max_count", t_max_count},
    {"tail", t_tail},
    {"span", t_span},
    {"opt_tail", t_opt_tail},
    {"opt_span", t_opt_span},
    {"text", t_text},
    {"test_text", t_test_text},
    {"opt_text", t_opt_text},
    {"kind", t_kind},
    {"cstr", t_cstr},
    {"ip_or_text", t_ip_or_text},
    {"ipv4", t_ipv4},
    {"prefix", t_prefix},
    {"nils", t_nils},
    {"empty_iterator", t_empty_iterator},
    {"bools", t_bools},
    {"record", t_record},
    {"stop", t_stop},
    {"limit", t_limit},
    {"count_now", t_count_now},
    {"echo", t_echo},
    {"in_message", t_in_message},
    {"collect", t_collect},
    {"message", t_message},
    {"static", t_static},
    {nullptr, nullptr},
};

inline const LuaLibrary test_library("t", t_functions);

inline const LuaComponent *const test_components[] = {&lua_xstring, &lua_vqip, &test_record, &test_library,
                                                      nullptr};

// ---- Running scripts ----

inline std::string bytes_of(const vq_bytebuf &b) {
    return std::string(b.data != nullptr ? b.data : "", b.len);
}

// Compiles src in a fresh compile script; returns the bytecode, or leaves ok false.
inline std::string compile_kept(const std::string &src, Recorder *rec, bool *ok,
                                const LuaComponent *const *extra = test_components, uint32_t limit = 4096) {
    LuaScript s("CLF", extra, limit, false);
    vq_bytebuf out{};
    vq_string source{src.data(), src.size()};
    *ok = s.compile(&source, &run_hooks, &script_hooks, rec, &out);
    std::string kept = bytes_of(out);
    vq_buffer_release(&out);
    return kept;
}

// Renders the value at idx: nil, booleans and numbers as Lua writes them, strings as they are, and
// other values by type name.
inline std::string render(lua_State *L, int idx) {
    switch (lua_type(L, idx)) {
        case LUA_TNIL:
            return "nil";
        case LUA_TBOOLEAN:
            return lua_toboolean(L, idx) ? "true" : "false";
        case LUA_TNUMBER:
        case LUA_TSTRING: {
            lua_pushvalue(L, idx);
            size_t n = 0;
            const char *p = lua_tolstring(L, -1, &n);
            std::string s(p, n);
            lua_pop(L, 1);
            return s;
        }
        default:
            return luaL_typename(L, idx);
    }
}

struct CallSpec {
    const char *function = nullptr;
    std::function<int(lua_State *)> push;  // pushes the arguments, returns their count
    Recorder *rec = nullptr;
    std::string results;  // the results, rendered and joined with ", "
    void *token = nullptr;
    bool found = false;
    int code = -1;
};

inline int call_body(LuaScript *s, lua_State *, void *data) {
    CallSpec *c = static_cast<CallSpec *>(data);
    lua_State *F = s->find_function(c->function);
    if (F == nullptr) return LUA_SCRIPT_OK;
    c->found = true;
    int n = c->push ? c->push(F) : 0;
    c->code = s->call(n, LUA_MULTRET, &run_hooks, &script_hooks, c->rec, &c->token);
    if (c->code == LUA_SCRIPT_OK) {
        for (int i = 2; i <= lua_gettop(F); ++i) {
            if (i > 2) c->results += ", ";
            c->results += render(F, i);
        }
        lua_settop(F, 1);
    }
    return c->code;
}

// Calls a global function; returns the protect result and fills spec.
inline int call_global(LuaScript &s, CallSpec &spec) {
    return s.protect(call_body, &spec, &run_hooks, spec.rec);
}

// Calls a global function without arguments: its results, "error: <run hook 0 text>", "stopped", or
// "code N".
inline std::string call_text(LuaScript &s, const char *function) {
    Recorder rec;
    CallSpec spec;
    spec.function = function;
    spec.rec = &rec;
    int code = call_global(s, spec);
    if (!spec.found && code == LUA_SCRIPT_OK) return "missing";
    if (code == LUA_SCRIPT_OK) return spec.results;
    if (code == LUA_SCRIPT_RUN_ERROR && !rec.errors.empty()) return "error: " + rec.errors.back();
    if (code == LUA_SCRIPT_STOPPED) return "stopped";
    return "code " + std::to_string(code);
}

// Evaluates a Lua expression list in a compile state with the test components (or the given ones), after
// the prelude (source text ending with a line break): its results, or the error text.
inline std::string eval(const std::string &expr, const LuaComponent *const *components = test_components,
                        const char *prelude = "") {
    // Library checks, not budget checks: large test strings are charged to the budget, so the
    // expression gets the deployment cap.
    LuaScript s("CLF", components, LUA_SCRIPT_MAX_INSTRUCTION_LIMIT, false);
    Recorder rec;
    std::string src = prelude + ("function f() return " + expr + "\nend");
    vq_bytebuf out{};
    vq_string source{src.data(), src.size()};
    bool ok = s.compile(&source, &run_hooks, &script_hooks, &rec, &out);
    vq_buffer_release(&out);
    if (!ok) return "compile failed: " + (rec.errors.empty() ? std::string() : rec.errors.back());
    return call_text(s, "f");
}

}  // namespace luatest
