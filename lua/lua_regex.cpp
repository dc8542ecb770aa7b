/*
 * Gives scripts regex objects and runs them over a subject taken from the Lua stack. regex_compile
 * fills an obj_regex that owns its buffers. The matching methods read the object and the subject,
 * turn the optional start argument into a byte offset, and go through match_from, which writes
 * into the output vector and capture array kept in the object. Results therefore have to be pushed
 * before the same regex matches again. gmatch carries its position between steps in a closure
 * upvalue.
 */
#include "lua/lua_regex.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char REGEX[] = "regex";

// Stands in for the bytes of a null view, which the regex library refuses.
constexpr char EMPTY[] = "";

obj_regex *check_regex(lua_State *L, int arg) {
    return lua_regex.check(L, arg);
}

// The subject at arg with its kind; a null view becomes an empty one.
luabind_text_kind check_subject(lua_State *L, int arg) {
    luabind_text_kind kind = luabind_check_text_kind(L, arg);
    // Matches come back as pointers into the subject, and position_of subtracts the subject's base
    // from them, so even an empty subject needs a real base pointer.
    if (kind.text.data == nullptr) kind.text = {EMPTY, 0};
    return kind;
}

// Borrows only: whole points into the subject, and groups starts out on the capture array of the
// regex object, so a Match is stale once that regex matches again.
struct Match {
    vq_string whole;
    vq_regex_captures groups;  // groups up to the highest one set
};

// The group count is reset to 0 before each match. A reported match that lies outside the subject
// is turned into no match here, so callers can compute positions from whole without a check.
bool match_from(const obj_regex *r, const vq_string &subject, size_t offset, Match *m) {
    m->groups = {r->captures, 0};
    return vq_regex_match(r->regex, &subject, 0, offset, r->ovector, &m->whole, &m->groups) &&
           regex_match_within(subject, m->whole);
}

void reserve_results(lua_State *L, size_t count) {
    // The first test keeps count + 2 within int, the type lua_checkstack takes; without it the
    // cast could turn a huge count negative.
    if (count > static_cast<size_t>(INT32_MAX) - 2 || !lua_checkstack(L, static_cast<int>(count) + 2))
        luaL_error(L, "could not push all captures onto stack");
}

// The whole match and each group of the subject's kind (nil for an unset group).
int push_match(lua_State *L, const luabind_text_kind &kind, const Match &m) {
    reserve_results(L, m.groups.count);
    luabind_push_text_kind(L, &kind, &m.whole);
    for (size_t i = 0; i < m.groups.count; ++i) {
        const vq_string &g = m.groups.slices[i];
        if (g.data == nullptr) {
            lua_pushnil(L);
        } else {
            luabind_push_text_kind(L, &kind, &g);
        }
    }
    return static_cast<int>(m.groups.count) + 1;
}

// Turns a pointer into the subject into Lua's 1-based position: the first byte is 1, and a pointer
// just past a 4-byte subject gives 5.
lua_Integer position_of(const vq_string &subject, const char *p) {
    return static_cast<lua_Integer>(p - subject.data) + 1;
}

// ---- Methods ----

int regex_compile(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    // the object first: whatever is made below is freed by its __gc if a later step raises
    obj_regex blank{};
    obj_regex *r = lua_regex.push(L, blank);
    r->pattern = vq_string_to_cstr(&text);
    if (r->pattern == nullptr) return luaL_error(L, "could not allocate pattern buffer");
    vq_regex_error error{};
    r->regex = vq_regex_compile(r->pattern, nullptr, &error);
    if (r->regex == nullptr)
        return luaL_argerror(L, 1,
                             error.message != nullptr ? error.message
                                                      : "allocation error when compiling regular expression");
    r->capture_count = vq_regex_capture_count(r->regex);
    r->ovector = vq_regex_ovector_alloc(r->regex);
    if (r->ovector == nullptr) return luaL_error(L, "could not allocate scratch space");
    // calloc may return null for zero elements, which would look like a failed allocation, so a
    // pattern without groups keeps captures null.
    if (r->capture_count != 0) {
        r->captures = static_cast<vq_string *>(calloc(r->capture_count, sizeof(vq_string)));
        if (r->captures == nullptr) return luaL_error(L, "could not allocate capture group space");
    }
    return 1;
}

// Also installed as __call: there the object itself arrives as argument 1, so regex(subject,
// start) has the same stack layout as the method call.
int regex_check(lua_State *L) {
    obj_regex *r = check_regex(L, 1);
    luabind_text_kind subject = check_subject(L, 2);
    size_t offset = 0;
    if (!luabind_opt_offset(L, 3, subject.text.len, 1, &offset)) return luabind_push_false(L);
    Match m;
    return luabind_push_bool(L, match_from(r, subject.text, offset, &m));
}

int regex_find(lua_State *L) {
    obj_regex *r = check_regex(L, 1);
    luabind_text_kind subject = check_subject(L, 2);
    size_t offset = 0;
    Match m;
    if (!luabind_opt_offset(L, 3, subject.text.len, 1, &offset) || !match_from(r, subject.text, offset, &m))
        return luabind_push_nils(L, 2);
    reserve_results(L, m.groups.count);
    lua_pushinteger(L, position_of(subject.text, m.whole.data));
    // The end is inclusive. Matching "bc" in "abcd" gives 2 and 2 + 2 - 1 = 3; an empty match at
    // the second byte gives 2 and 1.
    lua_pushinteger(L, position_of(subject.text, m.whole.data) + static_cast<lua_Integer>(m.whole.len) - 1);
    for (size_t i = 0; i < m.groups.count; ++i) {
        const vq_string &g = m.groups.slices[i];
        if (g.data == nullptr) {
            lua_pushnil(L);
            continue;
        }
        lua_createtable(L, 0, 2);
        lua_pushinteger(L, position_of(subject.text, g.data));
        lua_setfield(L, -2, "start");
        lua_pushinteger(L, position_of(subject.text, g.data) + static_cast<lua_Integer>(g.len) - 1);
        lua_setfield(L, -2, "end");
    }
    return static_cast<int>(m.groups.count) + 2;
}

int regex_match(lua_State *L) {
    obj_regex *r = check_regex(L, 1);
    luabind_text_kind subject = check_subject(L, 2);
    size_t offset = 0;
    Match m;
    if (!luabind_opt_offset(L, 3, subject.text.len, 1, &offset) || !match_from(r, subject.text, offset, &m))
        return luabind_push_nil(L);
    return push_match(L, subject, m);
}

// Upvalues: 1 the regex, 2 the subject, 3 the next offset (past the end when done).
int gmatch_step(lua_State *L) {
    // The iterator's own call arguments are dropped, so the regex and the subject land at indexes
    // 1 and 2, where the check functions expect them.
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, lua_upvalueindex(2));
    obj_regex *r = check_regex(L, 1);
    luabind_text_kind subject = check_subject(L, 2);  // refuses a subject whose message has ended
    lua_Integer next = lua_tointeger(L, lua_upvalueindex(3));
    size_t n = subject.text.len;
    Match m;
    if (next < 0 || static_cast<uint64_t>(next) > n || !match_from(r, subject.text, static_cast<size_t>(next), &m)) {
        // Storing n + 1 keeps the iterator finished: a further call fails the range test above and
        // returns nothing again.
        lua_pushinteger(L, static_cast<lua_Integer>(n) + 1);
        lua_replace(L, lua_upvalueindex(3));
        return 0;
    }
    size_t end = static_cast<size_t>(m.whole.data - subject.text.data) + m.whole.len;
    // Without this step an empty match would be found again at the same offset forever. At the end
    // of the subject it gives n + 1, which ends the next step.
    if (m.whole.len == 0) {
        // one byte further, or one character in UTF-8 mode
        ++end;
        // Bytes of the form 10xxxxxx continue a character. For an empty match before the two bytes
        // C3 A9, end goes to 1, sees A9 and moves on to 2.
        if (r->regex->utf8_mode)
            while (end < n && (static_cast<unsigned char>(subject.text.data[end]) & 0xC0) == 0x80) ++end;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(end));
    lua_replace(L, lua_upvalueindex(3));
    return push_match(L, subject, m);
}

int regex_gmatch(lua_State *L) {
    check_regex(L, 1);
    luabind_text_kind subject = check_subject(L, 2);
    size_t offset = 0;
    if (!luabind_opt_offset(L, 3, subject.text.len, 1, &offset)) return luabind_push_empty_iterator(L);
    // Cuts the stack to regex and subject, so that with the offset they become upvalues 1 to 3 in
    // the order gmatch_step reads them.
    lua_settop(L, 2);
    lua_pushinteger(L, static_cast<lua_Integer>(offset));
    lua_pushcclosure(L, gmatch_step, 3);
    return 1;
}

int regex_gc(lua_State *L) {
    // Also runs for an object whose compile raised halfway, with the later fields still null. The
    // struct is blanked after freeing, so a second run does not meet freed pointers.
    obj_regex *r = LuaObject<obj_regex>::raw(L, 1);
    if (r == nullptr) return 0;
    vq_regex_free(r->regex);
    free(r->ovector);
    free(r->captures);
    free(r->pattern);
    *r = obj_regex{};
    return 0;
}

int regex_tostring(lua_State *L) {
    const obj_regex *r = check_regex(L, 1);
    lua_pushstring(L, r->pattern != nullptr ? r->pattern : "");
    return 1;
}

// The length of a regex is its number of capture groups, not the length of its pattern.
int regex_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_regex(L, 1)->capture_count));
    return 1;
}

const luaL_Reg regex_methods[] = {
    {"compile", regex_compile}, {"check", regex_check}, {"find", regex_find},
    {"match", regex_match},     {"gmatch", regex_gmatch}, {nullptr, nullptr},
};

const luaL_Reg regex_metamethods[] = {
    {"__call", regex_check}, {"__gc", regex_gc}, {"__tostring", regex_tostring}, {"__len", regex_len},
    {nullptr, nullptr},
};

}  // namespace

const LuaObject<obj_regex> lua_regex(REGEX, regex_methods, regex_metamethods, LUA_OBJECT_FREE);
