/*
 * Implements the script methods of xstring as argument checks around vq_string helpers. A method
 * takes its subject with check_x when it needs the object itself, or with luabind_check_text when
 * other text will do, works out a pointer and length within the subject's bytes, and hands them to
 * push_view, which ties the result to argument 1. Offsets are 0-based inside the code, and
 * push_position turns them into the 1-based positions scripts see. The pattern methods drive a
 * PatternMatcher; luagmatch keeps one in a userdata so that its state lasts between iterator
 * calls.
 */
#include "lua/lua_xstring.h"

#include <cstring>
#include <new>

#include "lua/lua_pattern.h"

namespace {

const vq_string *check_x(lua_State *L, int arg) {
    return lua_xstring.check(L, arg);
}

// A view into the object at source (argument 1 for every method below).
int push_view(lua_State *L, vq_string view, int source = 1) {
    // source is an absolute stack index, so it still names the subject after other results have
    // been pushed, as in split, which pushes two views.
    lua_xstring.push_view(L, view, source);
    return 1;
}

// Offset 0 becomes position 1. End positions skip this step: the inclusive 1-based end is the same
// number as the exclusive 0-based end.
int push_position(lua_State *L, size_t offset) {
    lua_pushinteger(L, static_cast<lua_Integer>(offset) + 1);
    return 1;
}

// Meaningful only when inner lies within outer, so both callers test vq_string_contains_span
// first.
size_t offset_in(const vq_string *outer, const vq_string *inner) {
    return static_cast<size_t>(inner->data - outer->data);
}

// ---- Metamethods ----

int xs_tostring(lua_State *L) {
    return luabind_push_text(L, check_x(L, 1));
}

int xs_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_x(L, 1)->len));
    return 1;
}

// ---- Construction and comparison ----

int xs_new(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    return push_view(L, text);
}

// match, matchprefix and matchsuffix: a comparison of two texts, with an optional nocase flag.
template <bool (*Exact)(const vq_string *, const vq_string *), bool (*Nocase)(const vq_string *, const vq_string *)>
int xs_compare(lua_State *L) {
    vq_string a = luabind_check_text(L, 1);
    vq_string b = luabind_check_text(L, 2);
    // lua_toboolean reads a missing flag as false, so comparisons are case-sensitive by default;
    // any value but nil and false turns nocase on, even 0.
    bool nocase = lua_toboolean(L, 3) != 0;
    return luabind_push_bool(L, nocase ? Nocase(&a, &b) : Exact(&a, &b));
}

// Tests one place and does not search: b is compared with as many bytes of a, taken at the
// position in argument 3. For "abcdef" and "cd", position 3 gives true. A span that does not fit
// in a gives false.
int xs_matchsubstring(lua_State *L) {
    vq_string a = luabind_check_text(L, 1);
    vq_string b = luabind_check_text(L, 2);
    vq_string at{};
    if (!luabind_span_at(L, 3, &a, b.len, &at)) return luabind_push_false(L);
    bool nocase = lua_toboolean(L, 4) != 0;
    return luabind_push_bool(L, nocase ? vq_string_equal_nocase(&at, &b) : vq_string_equal(&at, &b));
}

// ---- Classification and conversion ----

int xs_isempty(lua_State *L) {
    return luabind_push_bool(L, luabind_check_text(L, 1).len == 0);
}

// Looks at the pointer alone: an empty view that has a pointer answers false here, though isempty
// answers true for it.
int xs_isnil(lua_State *L) {
    return luabind_push_bool(L, check_x(L, 1)->data == nullptr);
}

int xs_isblank(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    return luabind_push_bool(L, vq_string_is_blank(&text));
}

int xs_isword(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    return luabind_push_bool(L, vq_string_is_word(&text));
}

int xs_isascii(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    return luabind_push_bool(L, vq_string_is_printspace(&text, nullptr));
}

// Text that does not convert returns no value at all, while a base other than 10 or 16 raises.
// Decimal results are limited to the signed 32-bit range.
int xs_tonumber(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    lua_Integer base = luaL_optinteger(L, 2, 10);
    if (base == 10) {
        int32_t v = 0;
        if (!vq_string_to_int(x, &v)) return 0;
        lua_pushinteger(L, v);
        return 1;
    }
    if (base == 16) {
        // Read as unsigned, so ffffffff comes out as 4294967295 and not as -1.
        uint32_t v = 0;
        if (!vq_string_hex_to_uint(x, &v)) return 0;
        lua_pushinteger(L, static_cast<lua_Integer>(v));
        return 1;
    }
    return luaL_argerror(L, 2, "only decimal and hexadecimal conversion is supported");
}

int xs_tohex(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    const char *digits = lua_toboolean(L, 2) ? "0123456789ABCDEF" : "0123456789abcdef";
    luaL_Buffer b;
    // Two digits per byte, so the final size is known and the buffer can be filled by index.
    // luaL_pushresultsize must be given the same size.
    char *out = luaL_buffinitsize(L, &b, text.len * 2);
    for (size_t i = 0; i < text.len; ++i) {
        // A plain char may be signed, and then a byte such as 0xE9 would shift to a negative
        // index. As unsigned it gives digits 14 and 9, "e9".
        unsigned char c = static_cast<unsigned char>(text.data[i]);
        out[2 * i] = digits[c >> 4];
        out[2 * i + 1] = digits[c & 0x0F];
    }
    luaL_pushresultsize(&b, text.len * 2);
    return 1;
}

// ---- Positions and searches ----

// Start and end positions of inner within outer, or two nils when it does not lie wholly inside.
int push_span_positions(lua_State *L, const vq_string *outer, const vq_string *inner) {
    // Decided by address and not by content: an equal text stored elsewhere gives two nils.
    if (!vq_string_contains_span(outer, inner)) return luabind_push_nils(L, 2);
    size_t start = offset_in(outer, inner);
    push_position(L, start);
    // The inclusive end: an inner of 3 bytes at offset 2 gives 3 and 5, and an empty one there
    // gives 3 and 2.
    lua_pushinteger(L, static_cast<lua_Integer>(start + inner->len));
    return 2;
}

int xs_offsetof(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    return push_span_positions(L, x, check_x(L, 2));
}

// The same question asked from the inner view: a:offsetin(b) answers what b:offsetof(a) does.
int xs_offsetin(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    return push_span_positions(L, check_x(L, 2), x);
}

int xs_findbyte(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    vq_string text = luabind_check_text(L, 2);
    vq_string tail{};
    if (text.len == 0 || !luabind_opt_tail_at(L, 3, x, &tail)) return luabind_push_nil(L);
    // Only the first byte of the text is looked for; the rest is ignored.
    const char *hit = vq_string_find_char(&tail, text.data[0]);
    if (hit == nullptr) return luabind_push_nil(L);
    // Measured from x->data and not from the tail, so the position counts from the start of x
    // wherever the search began.
    return push_position(L, static_cast<size_t>(hit - x->data));
}

int xs_find(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    vq_string text = luabind_check_text(L, 2);
    vq_string tail{};
    if (text.len == 0 || !luabind_opt_tail_at(L, 3, x, &tail)) return luabind_push_nil(L);
    const char *hit = vq_string_find(&tail, &text);
    // A miss returns no value, whereas an empty needle or a start outside x returns nil. Scripts
    // can tell the two apart only by counting results.
    if (hit == nullptr) return 0;
    return push_position(L, static_cast<size_t>(hit - x->data));
}

// The pattern argument of luafind and luamatch, and the offset the search starts from; false when
// init lies outside x.
bool pattern_args(lua_State *L, const vq_string *x, luabind_text_cstr *pattern, size_t *offset) {
    luabind_check_text_cstr(L, 2, pattern);
    // The first byte decides, so a pattern that begins with a zero byte is refused like an empty
    // one.
    if (pattern->cstr[0] == '\0') luaL_argerror(L, 2, "pattern cannot be empty");
    return luabind_opt_offset(L, 3, x->len, 1, offset);
}

// Describes the subject as the object at stack index 1, so any function that pushes captures must
// have the subject there.
luabind_text_kind views_of_argument_1(const vq_string *x) {
    return luabind_text_kind{*x, true, 1};
}

int xs_luafind(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    luabind_text_cstr pattern;
    size_t offset = 0;
    if (!pattern_args(L, x, &pattern, &offset)) return luabind_push_nils(L, 2);
    PatternMatcher m;
    m.init(pattern.cstr, *x, views_of_argument_1(x));
    if (!m.find(offset)) return luabind_push_nils(L, 2);
    vq_string whole = m.whole_match();
    // Counted from the start of the subject, so init does not shift the result: "b" sought in
    // "abcb" from position 3 gives 4 and 4.
    size_t start = static_cast<size_t>(whole.data - m.subject_start);
    push_position(L, start);
    lua_pushinteger(L, static_cast<lua_Integer>(start + whole.len));
    return 2;
}

int xs_luamatch(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    luabind_text_cstr pattern;
    size_t offset = 0;
    if (!pattern_args(L, x, &pattern, &offset)) return luabind_push_nil(L);
    PatternMatcher m;
    m.init(pattern.cstr, *x, views_of_argument_1(x));
    if (!m.find(offset)) return luabind_push_nil(L);
    return m.push_captures(L);
}

// Upvalues: 1 the subject, 2 the pattern string, 3 the matcher.
int gmatch_step(lua_State *L) {
    // Drops the arguments a generic for passes, so that the subject lands at index 1, where
    // views_of_argument_1 says it is.
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(1));
    check_x(L, 1);  // refuses a subject whose message has ended
    PatternMatcher *m = static_cast<PatternMatcher *>(lua_touserdata(L, lua_upvalueindex(3)));
    // Returning no value ends a generic for loop.
    if (!m->next()) return 0;
    return m->push_captures(L);
}

int xs_luagmatch(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    size_t len = 0;
    // This string becomes upvalue 2, so the bytes behind the pointer remain for as long as the
    // iterator does.
    const char *pattern = luaL_checklstring(L, 2, &len);
    if (pattern[0] == '\0') luaL_argerror(L, 2, "pattern cannot be empty");
    size_t offset = 0;
    // A start outside x still yields a function, because a for loop could not call nil.
    if (!luabind_opt_offset(L, 3, x->len, 1, &offset)) return luabind_push_empty_iterator(L);
    // Leaves just subject and pattern, so that with the userdata on top the three values are the
    // upvalues in the order gmatch_step expects.
    lua_settop(L, 2);
    void *block = lua_newuserdatauv(L, sizeof(PatternMatcher), 0);
    // The userdata has no __gc, so Lua releases the block without running a destructor;
    // PatternMatcher must not come to own anything that needs one.
    PatternMatcher *m = new (block) PatternMatcher();
    m->init(pattern, *x, views_of_argument_1(x));
    m->set_cursor(offset);
    lua_pushcclosure(L, gmatch_step, 3);
    return 1;
}

// ---- Views ----

int xs_substring(lua_State *L) {
    // Takes a position and a count, where sub takes two positions, and answers nil for a start
    // outside x, where sub gives a view.
    const vq_string *x = check_x(L, 1);
    vq_string tail{};
    if (!luabind_tail_at(L, 2, x, &tail)) return luabind_push_nil(L);
    size_t count = tail.len;
    if (!luabind_opt_count_within(L, 3, tail.len, tail.len != 0, &count)) return luabind_push_nil(L);
    return push_view(L, vq_string{tail.data, count});
}

// A position of sub as a signed 0-based offset within n bytes; j positions end their range, so they
// count one further. Values far outside are pulled in to where they give the same answer.
int64_t range_bound(lua_Integer k, size_t n, bool end) {
    int64_t limit = static_cast<int64_t>(n) + 2;
    if (k > limit) k = limit;
    if (k < -limit) k = -limit;
    // With n = 5, position 2 gives 1, -1 gives 4 (the last byte) and -6 gives -1, just before the
    // first.
    int64_t at = k >= 0 ? k - 1 : static_cast<int64_t>(n) + k;  // position 0 lies before the first byte
    return end ? at + 1 : at;
}

int xs_sub(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    // For a 5-byte x, sub(2, -2) gives from = 1 and to = 3 + 1 = 4, the three middle bytes.
    int64_t from = range_bound(luaL_checkinteger(L, 2), x->len, false);
    int64_t to = range_bound(luaL_optinteger(L, 3, -1), x->len, true);
    int64_t n = static_cast<int64_t>(x->len);
    // j before i, or a range that does not even touch x: the null view
    if (to <= from || to < 0 || from > n) return push_view(L, vq_string{nullptr, 0});
    // What is left overlaps x or touches its edge. A touching range becomes an empty view with a
    // pointer: with 5 bytes, sub(6, 6) has from 5 and to 6, cut to 5, whereas sub(7, 7) was
    // already answered with the null view.
    if (from < 0) from = 0;
    if (to > n) to = n;
    return push_view(L, vq_string{x->data + from, static_cast<size_t>(to - from)});
}

int xs_truncated(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    uint64_t n = luabind_check_count(L, 2);
    // Nothing to cut off, so the same object is returned and no new view is made.
    if (n >= x->len) {
        lua_pushvalue(L, 1);
        return 1;
    }
    return push_view(L, vq_string{x->data, static_cast<size_t>(n)});
}

int xs_suffix(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    uint64_t n = luabind_check_count(L, 2);
    if (n >= x->len) {
        lua_pushvalue(L, 1);
        return 1;
    }
    // n is below x->len here, so the subtraction cannot wrap; n = 0 gives an empty view at the end
    // of x.
    return push_view(L, vq_string{x->data + (x->len - n), static_cast<size_t>(n)});
}

int xs_split(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    // The type of argument 2 picks the form: an xstring is a part of x to split around, anything
    // else is read as a position.
    const vq_string *part = lua_xstring.test(L, 2);
    if (part != nullptr) {
        if (!vq_string_contains_span(x, part)) return luabind_push_nils(L, 2);
        size_t before = offset_in(x, part);
        size_t after = before + part->len;
        push_view(L, vq_string{x->data, before});
        push_view(L, vq_string{x->data + after, x->len - after});
        return 2;
    }
    size_t n = x->len;
    bool clamped = false;
    size_t b = luabind_clamp_offset_flag(L, 2, n, &clamped);
    uint64_t skip = luabind_opt_count(L, 3, 0);
    // A clamped position leaves one side missing: with b above 0 the head is pushed and the tail
    // is nil, with b at 0 the head is nil and the tail follows. Unclamped, both exist: 6 bytes
    // split at offset 2 with skip 1 give a head of 2 and a tail of 3.
    if (b > 0 || !clamped) {
        push_view(L, vq_string{x->data, b});
        if (b > 0 && clamped) {
            lua_pushnil(L);
            return 2;
        }
    } else {
        lua_pushnil(L);
    }
    size_t rest = n - b;
    // Compared before adding, because b + skip could overflow. A skip equal to rest gives an empty
    // tail, one more gives nil.
    if (skip > rest) {
        lua_pushnil(L);
    } else {
        size_t start = b + static_cast<size_t>(skip);
        push_view(L, vq_string{x->data + start, n - start});
    }
    return 2;
}

// Head and tail around the delimiter found at hit.
int push_split(lua_State *L, const vq_string *x, const char *hit, size_t delimiter_len, bool keep) {
    size_t before = static_cast<size_t>(hit - x->data);
    // With keep the delimiter stays at the front of the tail: "a=b" gives "a" and "=b" instead of
    // "a" and "b".
    size_t tail_start = keep ? before : before + delimiter_len;
    push_view(L, vq_string{x->data, before});
    push_view(L, vq_string{x->data + tail_start, x->len - tail_start});
    return 2;
}

// splitdelim (first occurrence) and splitright (last occurrence): head and tail around the delimiter,
// nothing when it does not occur.
int split_around(lua_State *L, bool last) {
    const vq_string *x = check_x(L, 1);
    vq_string delimiter = luabind_check_text(L, 2);
    if (delimiter.len == 0) luaL_argerror(L, 2, "delimiter cannot be empty");
    bool keep = lua_toboolean(L, 3) != 0;
    const char *hit = nullptr;
    if (delimiter.len == 1) {
        vq_string head{};
        bool found = last ? vq_string_rsplit_char(x, delimiter.data[0], &head, nullptr)
                          : vq_string_split_char(x, delimiter.data[0], &head, nullptr);
        // The helpers deliver the head, and the delimiter is the byte right after it.
        if (found) hit = head.data + head.len;
    } else if (!last) {
        hit = vq_string_find(x, &delimiter);
    } else {
        // occurrences may overlap: search again one byte after each hit
        vq_string rest = *x;
        // For "aa" in "aaa" the hits are at 0 and then 1, so the last one leaves "a" and an empty
        // tail. Skipping a whole delimiter would miss the second.
        while (const char *found = vq_string_find(&rest, &delimiter)) {
            hit = found;
            size_t skipped = static_cast<size_t>(found - rest.data) + 1;
            rest = {found + 1, rest.len - skipped};
        }
    }
    if (hit == nullptr) return 0;
    return push_split(L, x, hit, delimiter.len, keep);
}

int xs_splitdelim(lua_State *L) {
    return split_around(L, false);
}

int xs_splitright(lua_State *L) {
    return split_around(L, true);
}

int xs_trim(lua_State *L) {
    const vq_string *x = check_x(L, 1);
    // Trimming changes pointer and length in place, so it works on a copy; the script's own object
    // must stay as it is.
    vq_string v = *x;
    vq_string_trim(&v);
    if (v.data == x->data && v.len == x->len) {
        lua_pushvalue(L, 1);
        return 1;
    }
    return push_view(L, v);
}

int xs_trimleading(lua_State *L) {
    vq_string v = *check_x(L, 1);
    vq_string_trim_leading(&v);
    return push_view(L, v);
}

int xs_trimtrailing(lua_State *L) {
    vq_string v = *check_x(L, 1);
    vq_string_trim_trailing(&v);
    return push_view(L, v);
}

// ---- Bytes and numbers ----

// The low (shift 0) or high (shift 4) four bits of the byte at the optional index.
template <int Shift>
int xs_nibble(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    size_t i = 0;
    if (!luabind_opt_index(L, 2, text.len, 1, &i)) return luabind_push_nil(L);
    // For the byte 0xA7 nibbleh gives 10 and nibblel gives 7.
    lua_pushinteger(L, (static_cast<unsigned char>(text.data[i]) >> Shift) & 0x0F);
    return 1;
}

int xs_byte(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    // The end defaults to the start exactly as the script gave it, negative or not, so byte(-2)
    // returns one byte.
    lua_Integer first = lua_isnone(L, 2) ? 1 : luaL_checkinteger(L, 2);
    size_t i = 0, j = 0;
    if (!luabind_opt_index(L, 2, text.len, 1, &i) || !luabind_opt_index(L, 3, text.len, first, &j) || j < i)
        return luabind_push_nil(L);
    size_t count = j - i + 1;
    // Each byte becomes a result of its own, so the Lua stack must grow first. The INT32_MAX test
    // keeps the casts to int from changing the count.
    if (count > static_cast<size_t>(INT32_MAX) || !lua_checkstack(L, static_cast<int>(count)))
        return luaL_error(L, "could not size stack for all results");
    for (size_t k = i; k <= j; ++k) lua_pushinteger(L, static_cast<unsigned char>(text.data[k]));
    return static_cast<int>(count);
}

template <size_t N, bool BigEndian>
int xs_unsigned(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    vq_string at{};
    if (!luabind_opt_span_at(L, 2, &text, N, &at)) return luabind_push_nil(L);
    uint64_t v = 0;
    for (size_t k = 0; k < N; ++k) {
        // Bytes are taken from the most significant down: 01 02 gives 258 as big-endian and 513 as
        // little-endian.
        unsigned char c = static_cast<unsigned char>(at.data[BigEndian ? k : N - 1 - k]);
        v = (v << 8) | c;
    }
    // N is at most 4 in the table below, so the value never turns negative.
    lua_pushinteger(L, static_cast<lua_Integer>(v));
    return 1;
}

int xs_bit(lua_State *L) {
    vq_string text = luabind_check_text(L, 1);
    size_t bit = luabind_check_index_in(L, 2, 8);
    size_t i = 0;
    if (!luabind_opt_index(L, 3, text.len, 1, &i)) return luabind_push_nil(L);
    // bit is a shift count from the least significant end: in the byte 0x05, shifts 0 and 2 find a
    // set bit.
    return luabind_push_bool(L, ((static_cast<unsigned char>(text.data[i]) >> bit) & 1) != 0);
}

// The null pair ends the list, so new methods go above it.
const luaL_Reg xstring_methods[] = {
    {"new", xs_new},
    {"match", xs_compare<vq_string_equal, vq_string_equal_nocase>},
    {"matchprefix", xs_compare<vq_string_has_prefix, vq_string_has_prefix_nocase>},
    {"matchsuffix", xs_compare<vq_string_has_suffix, vq_string_has_suffix_nocase>},
    {"matchsubstring", xs_matchsubstring},
    {"isempty", xs_isempty},
    {"isnil", xs_isnil},
    {"isblank", xs_isblank},
    {"isword", xs_isword},
    {"isascii", xs_isascii},
    {"tonumber", xs_tonumber},
    {"tohex", xs_tohex},
    {"offsetof", xs_offsetof},
    {"offsetin", xs_offsetin},
    {"findbyte", xs_findbyte},
    {"find", xs_find},
    {"luafind", xs_luafind},
    {"luamatch", xs_luamatch},
    {"luagmatch", xs_luagmatch},
    {"substring", xs_substring},
    {"sub", xs_sub},
    {"truncated", xs_truncated},
    {"suffix", xs_suffix},
    {"split", xs_split},
    {"splitdelim", xs_splitdelim},
    {"splitright", xs_splitright},
    {"trim", xs_trim},
    {"trimleading", xs_trimleading},
    {"trimtrailing", xs_trimtrailing},
    {"nibblel", xs_nibble<0>},
    {"nibbleh", xs_nibble<4>},
    {"byte", xs_byte},
    {"u16be", xs_unsigned<2, true>},
    {"u16le", xs_unsigned<2, false>},
    {"u32be", xs_unsigned<4, true>},
    {"u32le", xs_unsigned<4, false>},
    {"bit", xs_bit},
    {nullptr, nullptr},
};

const luaL_Reg xstring_metamethods[] = {
    {"__tostring", xs_tostring},
    {"__len", xs_len},
    {nullptr, nullptr},
};

}  // namespace

const LuaObject<vq_string> lua_xstring(LUABIND_XSTRING, xstring_methods, xstring_metamethods, LUA_OBJECT_MESSAGE);
