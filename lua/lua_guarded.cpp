#include "lua/lua_guarded.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "lua/lua_pattern.h"
#include "lua/lua_script.h"

namespace {

// An element moved or compared costs as much as a pointer-sized copy.
constexpr uint64_t ELEMENT_BYTES = 8;

void charge_bytes(lua_State *L, uint64_t bytes) {
    if (LuaScript *s = LuaScript::of(L)) s->charge(L, bytes);
}

void charge_elements(lua_State *L, uint64_t count) {
    charge_bytes(L, count > UINT64_MAX / ELEMENT_BYTES ? UINT64_MAX : count * ELEMENT_BYTES);
}

// Calls the stock function (upvalue 1) with the stack as it is.
int call_stock(lua_State *L) {
    int n = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, n, LUA_MULTRET);
    return lua_gettop(L);
}

// ---- string ----

int guarded_rep(lua_State *L) {
    size_t l = 0, lsep = 0;
    luaL_checklstring(L, 1, &l);
    lua_Integer n = luaL_checkinteger(L, 2);
    luaL_optlstring(L, 3, "", &lsep);
    if (n <= 0 || l + lsep == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    // Sizes that overflow are the stock function's error ("resulting string too large").
    uint64_t count = static_cast<uint64_t>(n);
    if (l + lsep >= l && count <= UINT64_MAX / (l + lsep)) {
        uint64_t total = count * (l + lsep);
        LuaScript *s = LuaScript::of(L);
        // Past the cap the stock function's first allocation is refused before any work.
        if (s != nullptr && (s->memory_limit == 0 || s->memory_in_use() > s->memory_limit ||
                             total <= s->memory_limit - s->memory_in_use()))
            s->charge(L, total);
    }
    return call_stock(L);
}

// sub: the bytes of the result, as the stock function clamps the range.
int guarded_sub(lua_State *L) {
    size_t l = 0;
    luaL_checklstring(L, 1, &l);
    lua_Integer i = luaL_checkinteger(L, 2);
    lua_Integer j = luaL_optinteger(L, 3, -1);
    lua_Integer len = static_cast<lua_Integer>(l);
    if (i < 0) i = i < -len ? 1 : len + i + 1;
    if (i == 0) i = 1;
    if (j < 0) j = j < -len ? 0 : len + j + 1;
    if (j > len) j = len;
    if (i <= j) charge_bytes(L, static_cast<uint64_t>(j - i + 1));
    return call_stock(L);
}

// upper, lower, reverse: as many bytes as the subject.
int guarded_whole(lua_State *L) {
    size_t l = 0;
    luaL_checklstring(L, 1, &l);
    charge_bytes(L, l);
    return call_stock(L);
}

// ---- string pattern functions ----
// Lua 5.4's find, match, gmatch and gsub over the step-counting matcher: every step is charged to
// the budget (a step is about one byte looked at), and the search ends once the budget is spent.

constexpr char SPECIALS[] = "^$*+?.([%-";

bool no_specials(const char *p, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (memchr(SPECIALS, p[i], sizeof SPECIALS - 1) != nullptr) return false;
    return true;
}

// A 1-based, possibly negative start position as the string library reads it.
size_t start_position(lua_Integer pos, size_t len) {
    if (pos > 0) return static_cast<size_t>(pos);
    if (pos == 0) return 1;
    if (pos < -static_cast<lua_Integer>(len)) return 1;
    return len + static_cast<size_t>(pos) + 1;
}

// Raises a matcher failure in the stock library's words, with its position prefix.
[[noreturn]] void raise_failure(lua_State *L, const PatternMatcher &m) {
    const char *f = m.failure;
    if (f == PATTERN_INVALID_CAPTURE_INDEX) luaL_error(L, "invalid capture index %%%d", m.failure_capture);
    if (f == PATTERN_UNBALANCED) luaL_error(L, "malformed pattern (missing arguments to '%%b')");
    luaL_where(L, 1);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (const char *c = f; *c; ++c) {
        if (c[0] == '%' && c[1] == '%') ++c;  // the matcher's texts keep printf's "%%"
        luaL_addchar(&b, *c);
    }
    luaL_pushresult(&b);
    lua_concat(L, 2);
    lua_error(L);
    __builtin_unreachable();
}

struct StockMatch {
    lua_State *L;
    LuaScript *script;
    PatternMatcher m;
    const char *subject;
    size_t length;
    uint64_t steps = 0;  // taken since the last charge
    uint64_t total = 0;  // taken by this search

    StockMatch(lua_State *state, const char *s, size_t len, const char *p, size_t lp)
        : L(state), script(LuaScript::of(state)), subject(s), length(len) {
        m.stock_classes = 1;
        m.init_pattern(vq_string{p, lp});
        // Only the caller's leading '^' anchors, and the caller strips it: a '^' left here is a byte.
        m.anchored = 0;
        m.pattern = {p, lp};
        m.pattern_text = p;
        m.plain = 0;
        m.set_subject(vq_string{s, len});
    }

    void charge() {
        if (script != nullptr && steps != 0) script->charge(L, steps);
        steps = 0;
    }

    // A match starting exactly at subject + offset. One search takes at most PATTERN_STEP_LIMIT
    // steps in all ("pattern too complex", the stock library's error) and never more than the
    // budget holds (which stops the call).
    bool at(size_t offset) {
        uint64_t search_left = total < PATTERN_STEP_LIMIT ? PATTERN_STEP_LIMIT - total : 0;
        uint64_t budget = script != nullptr ? script->charge_room() : UINT64_MAX;
        budget = budget > steps ? budget - steps : 0;
        bool budget_binds = budget < search_left;
        m.step_limit = budget_binds ? budget : search_left;
        bool found = m.match_at(offset);
        steps += m.steps;
        total += m.steps;
        if (m.failure != nullptr) {
            if (m.failure == PATTERN_TOO_COMPLEX && budget_binds && m.steps > m.step_limit) {
                charge();
                if (script != nullptr) script->charge(L, UINT64_MAX);
            }
            charge();
            raise_failure(L, m);
        }
        return found;
    }

    const char *end() const { return m.match_end; }

    // One capture (i from 0) or, without captures, the whole match, as the stock library pushes it.
    void push_one(int i) {
        if (i >= m.level) {
            if (i != 0) luaL_error(L, "invalid capture index %%%d", i + 1);
            lua_pushlstring(L, m.match_start, static_cast<size_t>(m.match_end - m.match_start));
            return;
        }
        const PatternMatcher::Capture &c = m.captures[i];
        if (c.len == PatternMatcher::CAPTURE_OPEN) luaL_error(L, "unfinished capture");
        if (c.len == PatternMatcher::CAPTURE_POSITION)
            lua_pushinteger(L, static_cast<lua_Integer>(c.start - subject) + 1);
        else
            lua_pushlstring(L, c.start, static_cast<size_t>(c.len));
    }

    // whole: push the whole match when there are no captures.
    int push_all(bool whole) {
        int n = (m.level == 0 && whole) ? 1 : m.level;
        luaL_checkstack(L, n, "too many captures");
        for (int i = 0; i < n; ++i) push_one(i);
        return n;
    }
};

int find_aux(lua_State *L, bool find) {
    if (LuaScript *s = LuaScript::of(L)) s->check_native_stack(L);
    size_t ls = 0, lp = 0;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    size_t init = start_position(luaL_optinteger(L, 3, 1), ls);
    if (init > ls + 1) {
        luaL_pushfail(L);
        return 1;
    }
    if (find && (lua_toboolean(L, 4) || no_specials(p, lp))) {
        charge_bytes(L, ls - (init - 1));
        vq_string hay{s + init - 1, ls - (init - 1)};
        vq_string needle{p, lp};
        const char *hit = lp == 0 ? hay.data : vq_string_find(&hay, &needle);
        if (hit != nullptr) {
            lua_pushinteger(L, static_cast<lua_Integer>(hit - s) + 1);
            lua_pushinteger(L, static_cast<lua_Integer>(hit - s + lp));
            return 2;
        }
        luaL_pushfail(L);
        return 1;
    }
    bool anchor = lp > 0 && *p == '^';
    if (anchor) {
        ++p;
        --lp;
    }
    StockMatch sm(L, s, ls, p, lp);
    for (size_t at = init - 1;; ++at) {
        if (sm.at(at)) {
            sm.charge();
            if (find) {
                lua_pushinteger(L, static_cast<lua_Integer>(at) + 1);
                lua_pushinteger(L, static_cast<lua_Integer>(sm.end() - s));
                return sm.push_all(false) + 2;
            }
            return sm.push_all(true);
        }
        if (anchor || at >= ls) break;
    }
    sm.charge();
    luaL_pushfail(L);
    return 1;
}

int guarded_find(lua_State *L) {
    return find_aux(L, true);
}

int guarded_match(lua_State *L) {
    return find_aux(L, false);
}

// The gmatch iterator's state: the subject and pattern stay referenced as upvalues 2 and 3.
struct GmatchState {
    size_t next;        // where the next search starts
    size_t last_end;    // end of the last match, or SIZE_MAX
};

int gmatch_step(lua_State *L) {
    if (LuaScript *s = LuaScript::of(L)) s->check_native_stack(L);
    GmatchState *g = static_cast<GmatchState *>(lua_touserdata(L, lua_upvalueindex(1)));
    size_t ls = 0, lp = 0;
    const char *s = lua_tolstring(L, lua_upvalueindex(2), &ls);
    const char *p = lua_tolstring(L, lua_upvalueindex(3), &lp);
    StockMatch sm(L, s, ls, p, lp);
    for (size_t at = g->next; at <= ls; ++at) {
        if (sm.at(at) && static_cast<size_t>(sm.end() - s) != g->last_end) {
            g->next = g->last_end = static_cast<size_t>(sm.end() - s);
            sm.charge();
            return sm.push_all(true);
        }
    }
    g->next = ls + 1;
    sm.charge();
    return 0;
}

int guarded_gmatch(lua_State *L) {
    size_t ls = 0;
    luaL_checklstring(L, 1, &ls);
    luaL_checklstring(L, 2, nullptr);
    size_t init = start_position(luaL_optinteger(L, 3, 1), ls);
    if (init > ls + 1) init = ls + 1;
    lua_settop(L, 2);
    GmatchState *g = static_cast<GmatchState *>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
    g->next = init - 1;
    g->last_end = SIZE_MAX;
    lua_insert(L, 1);
    lua_pushcclosure(L, gmatch_step, 3);
    return 1;
}

// One replacement of gsub for the match sm holds at s..e.
void add_value(StockMatch &sm, luaL_Buffer *b, const char *s, const char *e, int tr) {
    lua_State *L = sm.L;
    switch (tr) {
        case LUA_TFUNCTION: {
            lua_pushvalue(L, 3);
            int n = sm.push_all(true);
            lua_call(L, n, 1);
            break;
        }
        case LUA_TTABLE:
            sm.push_one(0);
            lua_gettable(L, 3);
            break;
        default: {  // a string or number: the replacement text with its escapes
            size_t l = 0;
            const char *news = lua_tolstring(L, 3, &l);
            const char *p;
            while ((p = static_cast<const char *>(memchr(news, '%', l))) != nullptr) {
                luaL_addlstring(b, news, static_cast<size_t>(p - news));
                ++p;
                if (*p == '%') {
                    luaL_addchar(b, *p);
                } else if (*p == '0') {
                    luaL_addlstring(b, s, static_cast<size_t>(e - s));
                } else if (*p >= '1' && *p <= '9') {
                    sm.push_one(*p - '1');
                    luaL_tolstring(L, -1, nullptr);
                    lua_remove(L, -2);
                    luaL_addvalue(b);
                } else {
                    luaL_error(L, "invalid use of '%c' in replacement string", '%');
                }
                l -= static_cast<size_t>(p + 1 - news);
                news = p + 1;
            }
            luaL_addlstring(b, news, l);
            return;
        }
    }
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    } else {
        luaL_addvalue(b);
    }
}

int guarded_gsub(lua_State *L) {
    if (LuaScript *script = LuaScript::of(L)) script->check_native_stack(L);
    size_t srcl = 0, lp = 0;
    const char *src = luaL_checklstring(L, 1, &srcl);
    const char *p = luaL_checklstring(L, 2, &lp);
    int tr = lua_type(L, 3);
    lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
    luaL_argexpected(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                     "string/function/table");
    bool anchor = lp > 0 && *p == '^';
    if (anchor) {
        ++p;
        --lp;
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    StockMatch sm(L, src, srcl, p, lp);
    size_t at = 0;
    size_t last_end = SIZE_MAX;
    lua_Integer n = 0;
    bool changed = false;
    while (n < max_s) {
        if (sm.at(at) && static_cast<size_t>(sm.end() - src) != last_end) {
            ++n;
            changed = true;
            size_t e = static_cast<size_t>(sm.end() - src);
            sm.charge();  // the replacement may run script code, which counts for itself
            add_value(sm, &b, src + at, src + e, tr);
            at = last_end = e;
        } else if (at < srcl) {
            luaL_addchar(&b, src[at++]);
        } else {
            break;
        }
        if (anchor) break;
    }
    sm.charge();
    if (!changed) {
        lua_pushvalue(L, 1);
    } else {
        luaL_addlstring(&b, src + at, srcl - at);
        luaL_pushresult(&b);
    }
    lua_pushinteger(L, n);
    return 2;
}

// ---- table ----

enum TableUse : int { TAB_R = 1, TAB_W = 2, TAB_L = 4 };

bool has_metafield(lua_State *L, const char *key, int n) {
    lua_pushstring(L, key);
    return lua_rawget(L, -n) != LUA_TNIL;
}

// A table, or a value whose metatable gives what the function uses (as the stock library accepts).
void check_table(lua_State *L, int arg, int what) {
    if (lua_type(L, arg) == LUA_TTABLE) return;
    int n = 1;
    if (lua_getmetatable(L, arg) && (!(what & TAB_R) || has_metafield(L, "__index", ++n)) &&
        (!(what & TAB_W) || has_metafield(L, "__newindex", ++n)) &&
        (!(what & TAB_L) || has_metafield(L, "__len", ++n))) {
        lua_pop(L, n);
    } else {
        luaL_checktype(L, arg, LUA_TTABLE);
    }
}

lua_Integer checked_length(lua_State *L, int arg, int what) {
    check_table(L, arg, what | TAB_L);
    return luaL_len(L, arg);
}

int guarded_insert(lua_State *L) {
    lua_Integer e = checked_length(L, 1, TAB_R | TAB_W);
    e = static_cast<lua_Integer>(static_cast<lua_Unsigned>(e) + 1u);  // the first empty slot
    lua_Integer pos;
    switch (lua_gettop(L)) {
        case 2:
            pos = e;
            break;
        case 3: {
            pos = luaL_checkinteger(L, 2);
            luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2,
                          "position out of bounds");
            charge_elements(L, static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(pos));
            for (lua_Integer i = e; i > pos; --i) {
                lua_geti(L, 1, i - 1);
                lua_seti(L, 1, i);
            }
            break;
        }
        default:
            return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_seti(L, 1, pos);
    return 0;
}

int guarded_move(lua_State *L) {
    lua_Integer f = luaL_checkinteger(L, 2);
    lua_Integer e = luaL_checkinteger(L, 3);
    luaL_checkinteger(L, 4);
    check_table(L, 1, TAB_R);
    check_table(L, lua_isnoneornil(L, 5) ? 1 : 5, TAB_W);
    if (e >= f && (f > 0 || e < LUA_MAXINTEGER + f))
        charge_elements(L, static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(f) + 1u);
    return call_stock(L);
}

// concat and unpack: the range made explicit, so a __len metamethod is asked once, and charged.
int guarded_concat(lua_State *L) {
    check_table(L, 1, TAB_R | TAB_L);
    luaL_optlstring(L, 2, "", nullptr);
    lua_Integer i = luaL_optinteger(L, 3, 1);
    lua_Integer last = lua_isnoneornil(L, 4) ? luaL_len(L, 1) : luaL_checkinteger(L, 4);
    if (lua_isnoneornil(L, 2)) {
        lua_pushliteral(L, "");
        lua_replace(L, 2);
    }
    lua_settop(L, 2);
    lua_pushinteger(L, i);
    lua_pushinteger(L, last);
    if (i <= last) charge_elements(L, static_cast<lua_Unsigned>(last) - static_cast<lua_Unsigned>(i) + 1u);
    return call_stock(L);
}

int guarded_unpack(lua_State *L) {
    lua_Integer i = luaL_optinteger(L, 2, 1);
    lua_Integer e = lua_isnoneornil(L, 3) ? luaL_len(L, 1) : luaL_checkinteger(L, 3);
    lua_settop(L, 1);
    lua_pushinteger(L, i);
    lua_pushinteger(L, e);
    // A range too long for the stack is the stock function's error, before any work.
    if (i <= e && static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(i) < static_cast<lua_Unsigned>(INT_MAX))
        charge_elements(L, static_cast<lua_Unsigned>(e) - static_cast<lua_Unsigned>(i) + 1u);
    return call_stock(L);
}

int guarded_sort(lua_State *L) {
    if (LuaScript *s = LuaScript::of(L)) s->check_native_stack(L);
    lua_Integer n = checked_length(L, 1, TAB_R | TAB_W);
    luaL_argcheck(L, n <= 1 || n < INT_MAX, 1, "array too big");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    if (n > 1) {
        uint64_t log2 = 0;
        for (uint64_t v = static_cast<uint64_t>(n); v > 1; v >>= 1) ++log2;
        charge_elements(L, static_cast<uint64_t>(n) * (log2 + 1));
    }
    return call_stock(L);
}

struct Guard {
    const char *name;
    lua_CFunction guard;
};

// Wraps each named function of the library table at lib with its guard (the stock function as upvalue 1).
void wrap(lua_State *L, int lib, const Guard *guards, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (guards[i].guard == nullptr) continue;
        lua_getfield(L, lib, guards[i].name);
        lua_pushcclosure(L, guards[i].guard, 1);
        lua_setfield(L, lib, guards[i].name);
    }
}

}  // namespace

int luabind_open_string(lua_State *L) {
    luaopen_string(L);
    int lib = lua_gettop(L);
    static const Guard guards[] = {
        {"rep", guarded_rep},         {"sub", guarded_sub},         {"upper", guarded_whole},
        {"lower", guarded_whole},     {"reverse", guarded_whole},
    };
    wrap(L, lib, guards, sizeof guards / sizeof guards[0]);
    static const luaL_Reg patterns[] = {
        {"find", guarded_find},
        {"match", guarded_match},
        {"gmatch", guarded_gmatch},
        {"gsub", guarded_gsub},
    };
    for (const luaL_Reg &f : patterns) {
        lua_pushcfunction(L, f.func);
        lua_setfield(L, lib, f.name);
    }
    return 1;
}

int luabind_open_table(lua_State *L) {
    luaopen_table(L);
    int lib = lua_gettop(L);
    lua_pushcfunction(L, guarded_insert);
    lua_setfield(L, lib, "insert");
    static const Guard guards[] = {
        {"move", guarded_move},
        {"concat", guarded_concat},
        {"unpack", guarded_unpack},
        {"sort", guarded_sort},
    };
    wrap(L, lib, guards, sizeof guards / sizeof guards[0]);
    return 1;
}
