/*
 * Gives Lua scripts a cursor over the bytes of an xstring. The state is start, cursor, end and a
 * throwing flag, and the methods keep start <= cursor <= end by checking a distance or a match
 * before they move. Most results are views into the same bytes, bound through the stream at
 * argument 1, so no text is copied for them. When a scanner finds nothing it returns nil and
 * leaves the cursor alone, so a script can try another scanner at the same place. The throwing
 * flag turns some failed moves and reads into Lua errors.
 */
#include "lua/lua_xstream.h"

#include <cstring>

#include "foundation/vq_textproc.h"
#include "lua/lua_pattern.h"
#include "lua/lua_regex.h"
#include "lua/lua_xstring.h"

namespace {

constexpr const char XSTREAM[] = "xstream";
constexpr char EMPTY[] = "";

// The pointer leads to the state held by the script's object itself, so a cursor move made through
// it is still there at the next call.
obj_xstream *check_stream(lua_State *L, int arg) {
    return lua_xstream.check(L, arg);
}

// The cast is sound only while cursor <= end; a cursor beyond the end would give a huge count and
// defeat the length checks built on it.
size_t left(const obj_xstream *s) {
    return static_cast<size_t>(s->end - s->cursor);
}

// A view into the stream's bytes, bound as the stream at argument 1 is.
int push_view(lua_State *L, const char *p, size_t n) {
    lua_xstring.push_view(L, vq_string{p, n}, 1);
    return 1;
}

// luaL_error does not return. The int result only lets callers write it as a return statement.
int exhausted(lua_State *L) {
    return luaL_error(L, "stream exhausted");
}

// ---- Construction and position ----

int xs_new(lua_State *L) {
    vq_string x = *lua_xstring.check(L, 1);
    // A null view is replaced by a static empty string, so that start, cursor and end are real
    // pointers and their differences come out as 0.
    if (x.data == nullptr) x = {EMPTY, 0};
    obj_xstream s{x.data, x.data + x.len, x.data, static_cast<uint8_t>(lua_toboolean(L, 2) ? 1 : 0)};
    lua_xstream.push_view(L, s, 1);
    return 1;
}

// Copies the whole state, so the fork begins at the same cursor with the same throwing flag, and
// both then move independently over the same bytes.
int xs_fork(lua_State *L) {
    obj_xstream copy = *check_stream(L, 1);
    lua_xstream.push_view(L, copy, 1);
    return 1;
}

int xs_throwing(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    bool old = s->throwing != 0;
    // Only a missing argument leaves the flag as it is; an explicit nil switches it off. The old
    // value was read above, so a script can restore it later.
    if (!lua_isnone(L, 2)) s->throwing = lua_toboolean(L, 2) ? 1 : 0;
    return luabind_push_bool(L, old);
}

int xs_done(lua_State *L) {
    return luabind_push_bool(L, left(check_stream(L, 1)) == 0);
}

// The position before any move.
int xs_position(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    // Positions count from 1: with three bytes consumed the result is 4, and at the start it is 1.
    lua_Integer position = static_cast<lua_Integer>(s->cursor - s->start) + 1;
    if (!lua_isnone(L, 2)) {
        size_t n = static_cast<size_t>(s->end - s->start);
        // The throwing flag chooses between the checking and the clamping conversion. The offset
        // must lie in 0 to n, where n puts the cursor at the end.
        size_t at = s->throwing ? luabind_check_offset(L, 2, n) : luabind_clamp_offset(L, 2, n);
        s->cursor = s->start + at;
    }
    lua_pushinteger(L, position);
    return 1;
}

int xs_remaining(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    if (lua_isnone(L, 2)) {
        lua_pushinteger(L, static_cast<lua_Integer>(left(s)));
        return 1;
    }
    lua_Integer n = luaL_checkinteger(L, 2);
    // With an argument the method answers whether at least n bytes are left. Zero and negative n
    // are settled before the cast, which would turn -1 into a huge unsigned number.
    return luabind_push_bool(L, n <= 0 || static_cast<uint64_t>(n) <= left(s));
}

int xs_reset(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    s->cursor = s->start;
    return 0;
}

// Clamping takes precedence over throwing. With 3 bytes consumed, rewind(5) goes to the start if
// clamp is true, raises if the stream is throwing, and otherwise leaves the cursor where it is.
int xs_rewind(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    uint64_t n = luabind_check_count(L, 2);
    bool clamp = lua_toboolean(L, 3) != 0;
    size_t consumed = static_cast<size_t>(s->cursor - s->start);
    if (n <= consumed) {
        s->cursor -= n;
    } else if (clamp) {
        s->cursor = s->start;
    } else if (s->throwing) {
        return luaL_error(L, "rewinding to before start of stream");
    }
    return 0;
}

// True means that all n bytes were skipped. With 4 bytes left, discard(10, true) moves to the end
// but still returns false; without clamp it raises or returns false with the cursor unmoved.
int xs_discard(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    uint64_t n = luabind_check_count(L, 2);
    bool clamp = lua_toboolean(L, 3) != 0;
    if (n <= left(s)) {
        s->cursor += n;
        return luabind_push_bool(L, true);
    }
    if (clamp) {
        s->cursor = s->end;
    } else if (s->throwing) {
        return exhausted(L);
    }
    return luabind_push_false(L);
}

int xs_chunk(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    uint64_t n = luabind_check_count(L, 2);
    bool clamp = lua_toboolean(L, 3) != 0;
    if (n > left(s)) {
        if (!clamp) {
            if (s->throwing) return exhausted(L);
            return luabind_push_nil(L);
        }
        // A clamped chunk takes what is left, so at the end of the stream it is an empty view and
        // not nil. A script that loops on clamped chunks has to test for the end itself.
        n = left(s);
    }
    const char *p = s->cursor;
    s->cursor += n;
    return push_view(L, p, static_cast<size_t>(n));
}

// ---- Scanners ----

int xs_skip_whitespace(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    const char *from = s->cursor;
    // The cast to unsigned char keeps bytes from 0x80 up from becoming negative table indexes
    // where char is signed.
    while (s->cursor < s->end && (vq_ctype[static_cast<unsigned char>(*s->cursor)] & VQ_CTYPE_SPACE) != 0)
        ++s->cursor;
    return luabind_push_bool(L, s->cursor != from);
}

int xs_scan_number(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    vq_string span{};
    vq_number_info info{};
    const char *next = nullptr;
    if (!vq_scan_number(s->cursor, s->end, &span, &info, &next)) return luabind_push_nil(L);
    s->cursor = next;
    lua_pushinteger(L, info.value);
    push_view(L, span.data, span.len);
    // Results are the value, a view of the number's text and its base. The scanner's base code 2
    // becomes 16, code 1 becomes 8 and any other code becomes 10.
    lua_pushinteger(L, info.base == 2 ? 16 : info.base == 1 ? 8 : 10);
    return 3;
}

// The bytes from the cursor up to hit, the cursor moving to hit.
int take_until(lua_State *L, obj_xstream *s, const char *hit) {
    const char *p = s->cursor;
    s->cursor = hit;
    return push_view(L, p, static_cast<size_t>(hit - p));
}

int xs_scan_delimiter(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    vq_string set = luabind_check_text(L, 2);
    if (set.len == 0) luaL_argerror(L, 2, "delimiter set cannot be empty");
    bool in_set[256] = {};
    // Marking the set in a table first means that each stream byte costs one lookup, however long
    // the set is. Repeated bytes in the set do no harm.
    for (size_t i = 0; i < set.len; ++i) in_set[static_cast<unsigned char>(set.data[i])] = true;
    for (const char *p = s->cursor; p < s->end; ++p)
        if (in_set[static_cast<unsigned char>(*p)]) return take_until(L, s, p);
    return luabind_push_nil(L);
}

int xs_scan_class(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    int top = lua_gettop(L);
    // A boolean is accepted only after at least one class name, so one at argument 2 is refused.
    if (top < 2 || lua_type(L, 2) == LUA_TBOOLEAN) luaL_argerror(L, 2, "char class name expected");
    bool invert = false;
    int last = top;
    if (top > 2 && lua_type(L, top) == LUA_TBOOLEAN) {
        // A trailing false inverts the search, while a trailing true is the same as leaving it
        // out. The boolean is then kept out of the class names by lowering last.
        invert = !lua_toboolean(L, top);
        last = top - 1;
    }
    uint16_t mask = 0;
    for (int i = 2; i <= last; ++i) {
        vq_string name = luabind_check_text(L, i);
        uint16_t one = 0;
        if (!vq_charclass_lookup(&name, &one)) luaL_argerror(L, i, "unrecognized char class");
        // The classes are joined, so a byte that belongs to any one of them counts as inside.
        mask = static_cast<uint16_t>(mask | one);
    }
    for (const char *p = s->cursor; p < s->end; ++p) {
        bool in = (vq_ctype[static_cast<unsigned char>(*p)] & mask) != 0;
        // Without inversion the scan stops at the first byte inside the classes, with it at the
        // first byte outside. Given a digit class, "ab12" stops at "1", but at "a" when inverted.
        if (in != invert) return take_until(L, s, p);
    }
    return luabind_push_nil(L);
}

int xs_scan_pattern(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    luabind_text_cstr pattern;
    luabind_check_text_cstr(L, 2, &pattern);
    if (pattern.cstr[0] == '\0') luaL_argerror(L, 2, "pattern cannot be empty");
    PatternMatcher m;
    m.init_range(pattern.cstr, s->cursor, s->end, luabind_text_kind{{}, true, 1});
    if (!m.find(0)) return luabind_push_nil(L);
    vq_string whole = m.whole_match();
    const char *from = s->cursor;
    // Unlike the delimiter and class scanners, this one moves past the match. On "key=val" with
    // the pattern "=", the first result is "key" and the cursor lands on "v"; the captures follow
    // as further results.
    s->cursor = whole.data + whole.len;
    push_view(L, from, static_cast<size_t>(whole.data - from));
    return 1 + m.push_captures(L);
}

int xs_scan_regex(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    const obj_regex *r = lua_regex.check(L, 2);
    bool from_start = lua_toboolean(L, 3) != 0;
    // With a true third argument the regex sees the whole stream and starts at the cursor, so a
    // look-behind can inspect consumed bytes. For 10 bytes with the cursor at 4, that is length 10
    // and offset 4, as against length 6 and offset 0.
    vq_string subject = from_start ? vq_string{s->start, static_cast<size_t>(s->end - s->start)}
                                   : vq_string{s->cursor, left(s)};
    size_t offset = from_start ? static_cast<size_t>(s->cursor - s->start) : 0;
    // The match writes into the ovector and capture array of the regex object, so the groups must
    // be pushed before the same regex is run again.
    vq_string match{};
    vq_regex_captures groups{r->captures, 0};
    // a match reported before the cursor (\K in a look-behind) or ending before its start is none
    if (!vq_regex_match(r->regex, &subject, 0, offset, r->ovector, &match, &groups) ||
        !regex_match_within(subject, match) || match.data < s->cursor)
        return luabind_push_nil(L);
    // Bounding the count first keeps the casts to int and the final count + 2 within range. The
    // test comes before the cursor moves, so a failure here does not consume anything.
    if (groups.count > static_cast<size_t>(INT32_MAX) - 3 || !lua_checkstack(L, static_cast<int>(groups.count) + 3))
        return luaL_error(L, "could not push all captures onto stack");
    const char *from = s->cursor;
    s->cursor = match.data + match.len;
    push_view(L, from, static_cast<size_t>(match.data - from));
    push_view(L, match.data, match.len);
    for (size_t i = 0; i < groups.count; ++i) {
        // A group that took no part in the match is pushed as nil and not left out, so that later
        // groups keep their places in the results.
        if (groups.slices[i].data == nullptr) {
            lua_pushnil(L);
        } else {
            push_view(L, groups.slices[i].data, groups.slices[i].len);
        }
    }
    return static_cast<int>(groups.count) + 2;
}

// Nil means the end of the stream, while an empty line gives an empty view. The view stops at
// line_end but the cursor goes to next, so whatever lies between them is consumed without being
// returned.
int xs_scan_line(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    if (left(s) == 0) return luabind_push_nil(L);
    const char *line_end = nullptr;
    const char *next = vq_line_next(s->cursor, s->end, &line_end);
    const char *p = s->cursor;
    s->cursor = next;
    return push_view(L, p, static_cast<size_t>(line_end - p));
}

int xs_rewind_line(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    if (left(s) == 0) return luabind_push_nil(L);
    const char *line_start = vq_line_start(s->cursor, s->start, nullptr);
    // The old cursor is saved because it ends the returned view, which runs from the line start up
    // to where the stream stood.
    const char *p = s->cursor;
    s->cursor = line_start;
    return push_view(L, line_start, static_cast<size_t>(p - line_start));
}

// ---- Bytes and integers ----

int xs_byte(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    if (left(s) == 0) return exhausted(L);
    lua_pushinteger(L, static_cast<unsigned char>(*s->cursor++));
    return 1;
}

template <size_t N, bool BigEndian>
int xs_unsigned(lua_State *L) {
    obj_xstream *s = check_stream(L, 1);
    if (left(s) < N) {
        if (s->throwing) return exhausted(L);
        return luabind_push_nil(L);
    }
    uint64_t v = 0;
    // The most significant byte is taken first in both orders, from the front for big-endian and
    // from the back for little-endian. The bytes 01 02 give 258 as u16be and 513 as u16le.
    for (size_t k = 0; k < N; ++k) v = (v << 8) | static_cast<unsigned char>(s->cursor[BigEndian ? k : N - 1 - k]);
    s->cursor += N;
    lua_pushinteger(L, static_cast<lua_Integer>(v));
    return 1;
}

// Copies only the unread bytes and does not move the cursor. __len measures the same span, so the
// two agree.
int xs_tostring(lua_State *L) {
    const obj_xstream *s = check_stream(L, 1);
    lua_pushlstring(L, s->cursor, left(s));
    return 1;
}

int xs_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(left(check_stream(L, 1))));
    return 1;
}

// new expects an xstring at argument 1, while the other entries expect a stream there.
const luaL_Reg xstream_methods[] = {
    {"new", xs_new},
    {"fork", xs_fork},
    {"throwing", xs_throwing},
    {"done", xs_done},
    {"position", xs_position},
    {"remaining", xs_remaining},
    {"reset", xs_reset},
    {"rewind", xs_rewind},
    {"discard", xs_discard},
    {"chunk", xs_chunk},
    {"skip_whitespace", xs_skip_whitespace},
    {"scan_number", xs_scan_number},
    {"scan_delimiter", xs_scan_delimiter},
    {"scan_class", xs_scan_class},
    {"scan_pattern", xs_scan_pattern},
    {"scan_regex", xs_scan_regex},
    {"scan_line", xs_scan_line},
    {"rewind_line", xs_rewind_line},
    {"byte", xs_byte},
    {"u16be", xs_unsigned<2, true>},
    {"u16le", xs_unsigned<2, false>},
    {"u32be", xs_unsigned<4, true>},
    {"u32le", xs_unsigned<4, false>},
    {nullptr, nullptr},
};

const luaL_Reg xstream_metamethods[] = {{"__tostring", xs_tostring}, {"__len", xs_len}, {nullptr, nullptr}};

}  // namespace

const LuaObject<obj_xstream> lua_xstream(XSTREAM, xstream_methods, xstream_metamethods, LUA_OBJECT_MESSAGE);
