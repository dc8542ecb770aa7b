/*
 * Shared base of the script bindings: it registers components in a Lua state, lays out their
 * objects, and converts arguments and results. Each object is a userdata with a small header
 * before its value; the generation in that header ties it to a message, and the checked accessors
 * compare it with the script's current binding before giving out the value. Views also carry a
 * reference that keeps their source text alive. The argument helpers reduce strings, numbers and
 * xstrings to one text view, and 1-based script positions to 0-based offsets. Common component
 * slots and the set of owned records are shared by the whole process.
 */
#include "lua/lua_component.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/vq_hashtable.h"
#include "foundation/vq_ipv4.h"
#include "foundation/vq_mutex.h"
#include "lua/lua_script.h"

namespace {

// Distance from the start of a userdata to its value; the accessors here hand out pointers past
// it.
constexpr size_t HEADER = sizeof(LuaObjectHeader);

uint64_t object_generation(const void *ud) {
    LuaObjectHeader h;
    memcpy(&h, ud, HEADER);
    return h.generation;
}

// What a message-bound object made now is bound to.
uint64_t current_binding(lua_State *L) {
    LuaScript *s = LuaScript::of(L);
    uint64_t g = s ? s->object_binding() : 0;
    // Outside a message the binding is 0, but a stored 0 means "not bound" and would pass the
    // validity check for good. It is swapped for a generation that marks the object as unusable.
    return g != 0 ? g : LUABIND_NEVER_VALID;
}

bool generation_valid(lua_State *L, uint64_t g) {
    // Unbound objects pass without a script lookup. A bound one needs a script whose present
    // binding equals the stored value.
    if (g == 0) return true;
    LuaScript *s = LuaScript::of(L);
    return s && g == s->object_binding();
}

// The caller must already have matched the metatable, since the header is read without a size
// check. luaL_argerror does not return, so a returned pointer belongs to a valid object.
void *valid_block(lua_State *L, int arg, void *ud, const char *type) {
    if (!generation_valid(L, object_generation(ud))) {
        lua_pushfstring(L, "%s object used after its message ended", type);
        luaL_argerror(L, arg, lua_tostring(L, -1));
    }
    return static_cast<char *>(ud) + HEADER;
}

void *new_object(lua_State *L, const char *type, const void *value, size_t size, uint64_t generation) {
    // The one user value is the slot in which new_view anchors the text it points into.
    void *ud = lua_newuserdatauv(L, HEADER + size, 1);
    LuaObjectHeader h{generation};
    memcpy(ud, &h, HEADER);
    void *block = static_cast<char *>(ud) + HEADER;
    if (size != 0) memcpy(block, value, size);
    // Set after the bytes are filled in, so a __gc metamethod cannot meet an uninitialized block.
    luaL_setmetatable(L, type);
    return block;
}

// A new object viewing what the value at source views (see push_view).
void *new_view(lua_State *L, const char *type, const void *value, size_t size, int source) {
    // Made absolute because the pushes below would shift what a negative index means.
    source = lua_absindex(L, source);
    int t = lua_type(L, source);
    uint64_t generation = 0;
    // The size test keeps the header read within bounds for a small userdata. A view takes over
    // its source's generation and so expires together with it.
    bool from_object = t == LUA_TUSERDATA && lua_rawlen(L, source) >= HEADER;
    if (from_object) generation = object_generation(lua_touserdata(L, source));
    void *block = new_object(L, type, value, size, generation);
    if (t == LUA_TSTRING) {
        lua_pushvalue(L, source);
        lua_setiuservalue(L, -2, 1);
    } else if (from_object) {
        // The source's anchor is passed on rather than the source itself: a view of a view of
        // string s holds s directly, so the middle view may be collected.
        lua_getiuservalue(L, source, 1);
        lua_setiuservalue(L, -2, 1);
    }
    return block;
}

// Null for other types, but an xstring from an ended message raises instead of being reported as
// "not an xstring".
const vq_string *xstring_at(lua_State *L, int arg) {
    void *ud = luaL_testudata(L, arg, LUABIND_XSTRING);
    if (ud == nullptr) return nullptr;
    return static_cast<const vq_string *>(valid_block(L, arg, ud, LUABIND_XSTRING));
}

// Magnitude of a negative position, without overflow for LUA_MININTEGER.
uint64_t magnitude(lua_Integer k) {
    // For -1 this is 0 + 1 = 1. For the minimum integer, -(k + 1) is 2^63 - 1, which still fits,
    // and the final 1 is added in unsigned arithmetic.
    return static_cast<uint64_t>(-(k + 1)) + 1;
}

int empty_iterator(lua_State *) {
    return 0;
}

// Indexed by slot constant, so the order must follow the LUA_COMMON_ values;
// luabind_set_common_component compares against it.
const char *const common_names[LUA_COMMON_COUNT] = {
    "xstring",    "vqip",       "vqcidrv4",       "vqenvelope",  "vqheader",    "vqheaders", "vqmimepart",
    "vqentity",   "vqobject",   "vqsequence",     "vqobjectset", "vqfile",      "vqurl",     "vqsignature",
    "vqsigindex", "vqanalysis", "vqemailaddress", "dbg",         "environment", "xstream",   "regex",
};

std::atomic<const LuaComponent *> common_slots[LUA_COMMON_COUNT];

// A set of record addresses used from several threads; the lock guards each access to the table.
struct OwnedRecords {
    vq_mutex lock;
    vq_hashtable table;
};

vq_once owned_once = VQ_ONCE_INIT;
OwnedRecords owned;

bool owned_init(void *) {
    if (vq_mutex_init_ex(&owned.lock) == nullptr) return false;
    if (vq_hashtable_init(&owned.table, 1, sizeof(const void *), 0, nullptr) != VQ_HT_OK) {
        // Undoes the first step when the second fails, so a failed set-up does not leave an
        // initialized mutex behind.
        vq_mutex_destroy(&owned.lock);
        return false;
    }
    return true;
}

}  // namespace

void luabind_register(lua_State *L, const LuaComponent *c) {
    if (c == nullptr) return;
    c->register_in(L);
    if (c->subcomponents == nullptr) return;
    // A component is registered before its subcomponents, depth first. Each list must end in null
    // and must not lead back to its owner, or the recursion would not end.
    for (const LuaComponent *const *sub = c->subcomponents; *sub != nullptr; ++sub) luabind_register(L, *sub);
}

void LuaLibrary::register_in(lua_State *L) const {
    lua_newtable(L);
    if (functions != nullptr) luaL_setfuncs(L, functions, 0);
    lua_setglobal(L, name);
}

// The methods table serves three purposes: it is the global under the type's name, the __index of
// objects, and their __metatable. The metatable itself is filed in the registry under the same
// name, where the type checks look it up.
void LuaObjectBase::register_in(lua_State *L) const {
    int top = lua_gettop(L);
    lua_newtable(L);
    int methods_table = lua_gettop(L);
    if (methods != nullptr) luaL_setfuncs(L, methods, 0);
    lua_pushvalue(L, methods_table);
    lua_setglobal(L, name);
    luaL_newmetatable(L, name);
    if (metamethods != nullptr) luaL_setfuncs(L, metamethods, 0);
    lua_pushliteral(L, "__index");
    lua_pushvalue(L, methods_table);
    lua_rawset(L, -3);
    // With this field set, getmetatable in a script returns the methods table and setmetatable
    // refuses, so scripts cannot reach __gc that way.
    lua_pushliteral(L, "__metatable");
    lua_pushvalue(L, methods_table);
    lua_rawset(L, -3);
    lua_settop(L, top);
}

// Tests the type alone: true even for an object whose message has ended, for which check and test
// would raise.
bool LuaObjectBase::is(lua_State *L, int idx) const {
    return luaL_testudata(L, idx, name) != nullptr;
}

void *LuaObjectBase::check(lua_State *L, int arg) const {
    return valid_block(L, arg, luaL_checkudata(L, arg, name), name);
}

void *LuaObjectBase::test(lua_State *L, int arg) const {
    void *ud = luaL_testudata(L, arg, name);
    // Null means another type. A matching but expired object raises, so callers need not handle
    // that case.
    return ud != nullptr ? valid_block(L, arg, ud, name) : nullptr;
}

void *LuaObjectBase::push(lua_State *L, const void *value) const {
    uint64_t generation = binding == LUA_OBJECT_MESSAGE ? current_binding(L) : 0;
    return new_object(L, name, value, block_size, generation);
}

void *LuaObjectBase::push_unbound(lua_State *L, const void *value) const {
    return new_object(L, name, value, block_size, 0);
}

// Unlike push, takes its generation from the source value, not from the type's binding.
void *LuaObjectBase::push_view(lua_State *L, const void *value, int source) const {
    return new_view(L, name, value, block_size, source);
}

void *LuaObjectBase::raw_block(lua_State *L, int idx) {
    void *ud = lua_touserdata(L, idx);
    // Checks neither metatable nor generation, so it works on expired objects, but the caller must
    // know the type. lua_touserdata also accepts light userdata, which have no header; the type
    // test rejects them.
    if (ud == nullptr || lua_type(L, idx) != LUA_TUSERDATA || lua_rawlen(L, idx) < HEADER) return nullptr;
    return static_cast<char *>(ud) + HEADER;
}

// ---- Common components ----

const char *luabind_common_component_name(int slot) {
    return slot >= 0 && slot < LUA_COMMON_COUNT ? common_names[slot] : nullptr;
}

bool luabind_set_common_component(int slot, const LuaComponent *component) {
    if (slot < 0 || slot >= LUA_COMMON_COUNT || component == nullptr || component->name == nullptr)
        return false;
    // Guards against a component placed in the wrong slot. A later call with a matching name
    // replaces the earlier pointer.
    if (strcmp(component->name, common_names[slot]) != 0) return false;
    common_slots[slot].store(component, std::memory_order_release);
    return true;
}

const LuaComponent *luabind_common_component(int slot) {
    if (slot < 0 || slot >= LUA_COMMON_COUNT) return nullptr;
    return common_slots[slot].load(std::memory_order_acquire);
}

void luabind_register_common(lua_State *L) {
    // Runs in slot order; an unset slot yields null, which luabind_register ignores.
    for (int slot = 0; slot < LUA_COMMON_COUNT; ++slot) luabind_register(L, luabind_common_component(slot));
}

// ---- Script-owned records ----

bool luabind_owned_record_add(const void *record) {
    if (record == nullptr || !vq_once_run(&owned_once, owned_init, nullptr)) return false;
    const char value = 0;
    vq_mutex_lock(&owned.lock);
    // The key is the pointer's own bytes, not what it points to, so the record's contents are not
    // read. The value byte carries no information.
    int rc = vq_hashtable_insert(&owned.table, &record, sizeof record, &value);
    vq_mutex_unlock(&owned.lock);
    return rc == VQ_HT_OK;
}

bool luabind_owned_record_remove(const void *record) {
    if (record == nullptr || !vq_once_run(&owned_once, owned_init, nullptr)) return false;
    vq_mutex_lock(&owned.lock);
    int rc = vq_hashtable_remove(&owned.table, &record, sizeof record);
    vq_mutex_unlock(&owned.lock);
    return rc == VQ_HT_OK;
}

// Membership is true for the moment the lock is held; another thread may add or remove the record
// right after.
bool luabind_owned_record_contains(const void *record) {
    if (record == nullptr || !vq_once_run(&owned_once, owned_init, nullptr)) return false;
    vq_mutex_lock(&owned.lock);
    int rc = vq_hashtable_find(&owned.table, &record, sizeof record, nullptr);
    vq_mutex_unlock(&owned.lock);
    return rc == VQ_HT_OK;
}

// ---- Text arguments ----

luabind_text_cstr::~luabind_text_cstr() {
    free(owned);
}

bool luabind_test_text(lua_State *L, int arg, vq_string *out) {
    int t = lua_type(L, arg);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
        size_t len = 0;
        // For a number, lua_tolstring converts the stack slot itself to a string, so the slot's
        // type changes. The view points into that string and needs the argument to stay on the
        // stack.
        const char *p = lua_tolstring(L, arg, &len);
        *out = {p, len};
        return true;
    }
    if (t == LUA_TUSERDATA) {
        const vq_string *x = xstring_at(L, arg);
        if (x != nullptr) {
            *out = *x;
            return true;
        }
    }
    return false;
}

vq_string luabind_check_text(lua_State *L, int arg) {
    vq_string s{};
    if (!luabind_test_text(L, arg, &s)) luaL_typeerror(L, arg, "string or xstring");
    return s;
}

bool luabind_opt_text(lua_State *L, int arg, vq_string *out) {
    // Only a missing argument counts as absent, and then out is left untouched. An explicit nil
    // raises the type error.
    if (lua_isnone(L, arg)) return false;
    if (!luabind_test_text(L, arg, out)) luaL_typeerror(L, arg, "xstring");
    return true;
}

luabind_text_kind luabind_check_text_kind(lua_State *L, int arg) {
    luabind_text_kind kind{};
    // Stored as an absolute index because luabind_push_text_kind uses it later, after other values
    // have been pushed.
    kind.arg = lua_absindex(L, arg);
    const vq_string *x = lua_type(L, arg) == LUA_TUSERDATA ? xstring_at(L, arg) : nullptr;
    if (x != nullptr) {
        kind.text = *x;
        kind.from_xstring = true;
    } else {
        kind.text = luabind_check_text(L, arg);
    }
    return kind;
}

void luabind_check_text_cstr(lua_State *L, int arg, luabind_text_cstr *out) {
    luabind_text_kind kind = luabind_check_text_kind(L, arg);
    out->text = kind.text;
    if (!kind.from_xstring) {
        out->cstr = kind.text.data;  // a Lua string is NUL-terminated already
        return;
    }
    char *copy = vq_string_to_cstr(&kind.text);
    if (copy == nullptr) luaL_error(L, "memory allocation error");
    // The previous copy is released after the new one exists, so reusing the same struct does not
    // leak and a failed copy leaves its old buffer owned.
    free(out->owned);
    out->owned = copy;
    out->cstr = copy;
}

// Accepts a vqip, an xstring, a string and, unless strings_only is set, a number. False means
// another type, with out unchanged, and leaves the choice of error to the caller.
bool luabind_check_ip_or_text(lua_State *L, int arg, bool strings_only, luabind_ip_or_text *out) {
    int t = lua_type(L, arg);
    if (t == LUA_TUSERDATA) {
        void *ud = luaL_testudata(L, arg, LUABIND_VQIP);
        if (ud != nullptr) {
            memcpy(&out->ip, valid_block(L, arg, ud, LUABIND_VQIP), sizeof out->ip);
            out->text = {};
            out->is_address = true;
            return true;
        }
        const vq_string *x = xstring_at(L, arg);
        if (x == nullptr) return false;
        out->text = *x;
    } else if (t == LUA_TSTRING || (t == LUA_TNUMBER && !strings_only)) {
        size_t len = 0;
        const char *p = lua_tolstring(L, arg, &len);
        out->text = {p, len};
    } else {
        return false;
    }
    // Clears the address when text was given, so no stale one from an earlier use of the struct
    // remains.
    vq_ip_clear(&out->ip);
    out->is_address = false;
    return true;
}

// A wrong argument type raises, while text that does not parse as an address, or an address
// without an IPv4 value, returns false.
bool luabind_check_ipv4(lua_State *L, int arg, uint32_t *out) {
    luabind_ip_or_text v;
    if (!luabind_check_ip_or_text(L, arg, false, &v)) luaL_typeerror(L, arg, "string or xstring");
    vq_ip ip;
    if (v.is_address) {
        ip = v.ip;
    } else if (!vq_ip_parse(&v.text, &ip)) {
        return false;
    }
    return vq_ip_get_v4(&ip, out);
}

uint32_t luabind_check_prefix_length(lua_State *L, int arg) {
    if (lua_type(L, arg) == LUA_TNUMBER) {
        lua_Integer k = luaL_checkinteger(L, arg);
        // Numbers that do not fit become UINT32_MAX instead of raising: -1 gives UINT32_MAX, 24
        // gives 24. Since 40 also passes through unchanged, the caller has to check the range.
        if (k < 0 || static_cast<uint64_t>(k) > UINT32_MAX) return UINT32_MAX;
        return static_cast<uint32_t>(k);
    }
    vq_string text{};
    if (!luabind_test_text(L, arg, &text)) luaL_typeerror(L, arg, "string or xstring");
    uint32_t prefix = 0;
    vq_ipv4_parse_error error{};
    if (!vq_ipv4_mask_parse(&text, &prefix, &error))
        luaL_argerror(L, arg, error.message != nullptr ? error.message : "invalid netmask");
    return prefix;
}

// ---- Positions ----

size_t luabind_check_index(lua_State *L, int arg) {
    lua_Integer k = luaL_checkinteger(L, arg);
    if (k == 0) luaL_argerror(L, arg, "index cannot be zero");
    if (k < 0) luaL_argerror(L, arg, "index cannot be negative");
    // Position 1 becomes 0. There is no upper bound here; callers that know the length use
    // luabind_check_index_in.
    return static_cast<size_t>(k - 1);
}

namespace {

// The 0-based offset of the 1-based position k (negative counts from the end) within n bytes;
// the position n + 1, just past the end, only when past_end is allowed.
bool position_in(lua_Integer k, size_t n, bool past_end, size_t *out) {
    // With n = 5: 1 gives 0, 5 gives 4, -1 gives 4, -5 gives 0, while 0, 7 and -6 fail. 6 gives 5
    // only with past_end. On failure out keeps its old value.
    if (k == 0) return false;
    if (k < 0) {
        uint64_t m = magnitude(k);
        if (m > n) return false;
        *out = n - static_cast<size_t>(m);
        return true;
    }
    uint64_t at = static_cast<uint64_t>(k - 1);
    if (at > n || (at == n && !past_end)) return false;
    *out = static_cast<size_t>(at);
    return true;
}

// position_in for argument arg, raising "<what> cannot be zero", "reverse <what> is out of
// bounds" or "<what> is out of bounds".
size_t check_position(lua_State *L, int arg, size_t n, bool past_end, const char *what) {
    lua_Integer k = luaL_checkinteger(L, arg);
    size_t at = 0;
    if (position_in(k, n, past_end, &at)) return at;
    if (k == 0)
        luaL_argerror(L, arg, lua_pushfstring(L, "%s cannot be zero", what));
    else if (k < 0)
        luaL_argerror(L, arg, lua_pushfstring(L, "reverse %s is out of bounds", what));
    else
        luaL_argerror(L, arg, lua_pushfstring(L, "%s is out of bounds", what));
    // Not reached, as each luaL_argerror above leaves the function; it gives the non-void function
    // a return value.
    return 0;
}

}  // namespace

size_t luabind_check_index_in(lua_State *L, int arg, size_t n) {
    return check_position(L, arg, n, false, "index");
}

bool luabind_test_index(lua_State *L, int arg, size_t n, size_t *out) {
    // Out-of-range positions return false, but an argument that is not an integer still raises.
    return position_in(luaL_checkinteger(L, arg), n, false, out);
}

bool luabind_opt_index(lua_State *L, int arg, size_t n, lua_Integer def, size_t *out) {
    // The default is a script position too, so it is 1-based and passes the same bounds check as a
    // given one.
    return position_in(lua_isnone(L, arg) ? def : luaL_checkinteger(L, arg), n, false, out);
}

size_t luabind_check_offset(lua_State *L, int arg, size_t n) {
    return check_position(L, arg, n, true, "offset");
}

size_t luabind_clamp_offset(lua_State *L, int arg, size_t n) {
    bool clamped = false;
    return luabind_clamp_offset_flag(L, arg, n, &clamped);
}

size_t luabind_clamp_offset_flag(lua_State *L, int arg, size_t n, bool *clamped) {
    lua_Integer k = luaL_checkinteger(L, arg);
    size_t at = 0;
    *clamped = !position_in(k, n, true, &at);
    // With n = 5: 9 is clamped to 5, while -9 and 0 are clamped to 0. 6 is a valid end offset and
    // gives 5 with the flag false.
    if (*clamped) at = k > 0 ? n : 0;
    return at;
}

bool luabind_opt_offset(lua_State *L, int arg, size_t n, lua_Integer def, size_t *out) {
    return position_in(lua_isnone(L, arg) ? def : luaL_checkinteger(L, arg), n, true, out);
}

// ---- Counts ----

uint64_t luabind_check_count(lua_State *L, int arg) {
    lua_Integer k = luaL_checkinteger(L, arg);
    if (k < 0) luaL_argerror(L, arg, "cannot be less than zero");
    return static_cast<uint64_t>(k);
}

uint64_t luabind_opt_count(lua_State *L, int arg, uint64_t def) {
    return lua_isnone(L, arg) ? def : luabind_check_count(L, arg);
}

bool luabind_opt_count_within(lua_State *L, int arg, size_t n, bool absent_answer, size_t *out) {
    // When the argument is missing, out is not written, so a caller passing true as absent_answer
    // must set it beforehand.
    if (lua_isnone(L, arg)) return absent_answer;
    uint64_t k = luabind_check_count(L, arg);
    // Compared in 64 bits before narrowing, so a huge count cannot wrap into a small size_t.
    if (k > n) return false;
    *out = static_cast<size_t>(k);
    return true;
}

int64_t luabind_opt_max_count(lua_State *L, int arg) {
    // No argument means no limit. Zero is refused rather than read as unlimited.
    if (lua_isnone(L, arg)) return INT64_MAX;
    lua_Integer k = luaL_checkinteger(L, arg);
    if (k <= 0) luaL_argerror(L, arg, "max count must be greater than zero");
    return k;
}

// ---- Views by position ----

namespace {

bool tail_from(lua_Integer k, const vq_string *view, vq_string *out) {
    size_t n = view->len;
    size_t off = 0;
    if (!position_in(k, n, true, &off)) return false;
    // A null data pointer stays null, since offset 0 does no arithmetic on it. For "hello" and k =
    // -3 the offset is 2 and the tail is "llo"; k = 6 gives an empty tail.
    out->data = off != 0 ? view->data + off : view->data;
    out->len = n - off;
    return true;
}

bool span_from(lua_Integer k, const vq_string *view, size_t count, vq_string *out) {
    vq_string tail{};
    // Comparing count with the tail's length avoids an offset + count sum that could overflow. In
    // "hello", k = 4 with count 2 gives "lo", and count 3 fails.
    if (!tail_from(k, view, &tail) || count > tail.len) return false;
    *out = {tail.data, count};
    return true;
}

}  // namespace

bool luabind_tail_at(lua_State *L, int arg, const vq_string *view, vq_string *out) {
    return tail_from(luaL_checkinteger(L, arg), view, out);
}

bool luabind_span_at(lua_State *L, int arg, const vq_string *view, size_t count, vq_string *out) {
    return span_from(luaL_checkinteger(L, arg), view, count, out);
}

bool luabind_opt_tail_at(lua_State *L, int arg, const vq_string *view, vq_string *out) {
    // Without an argument position 1 is used, which yields the whole view, also when it is empty.
    return tail_from(lua_isnone(L, arg) ? 1 : luaL_checkinteger(L, arg), view, out);
}

bool luabind_opt_span_at(lua_State *L, int arg, const vq_string *view, size_t count, vq_string *out) {
    return span_from(lua_isnone(L, arg) ? 1 : luaL_checkinteger(L, arg), view, count, out);
}

// ---- Results ----

int luabind_push_text(lua_State *L, const vq_string *view) {
    // An empty view may have null data, so a valid pointer is passed in its place.
    lua_pushlstring(L, view->data != nullptr ? view->data : "", view->len);
    return 1;
}

int luabind_push_text_kind(lua_State *L, const luabind_text_kind *kind, const vq_string *view) {
    if (!kind->from_xstring) return luabind_push_text(L, view);
    // The result has the kind of the input: xstring in, xstring view out. kind->arg must still
    // hold that input, since its anchor and generation are copied to the new view.
    new_view(L, LUABIND_XSTRING, view, sizeof *view, kind->arg);
    return 1;
}

int luabind_push_nils(lua_State *L, int n) {
    if (n <= 0) return 0;
    // Raises if the stack cannot grow by n, as lua_pushnil itself does no check.
    luaL_checkstack(L, n, "too many results");
    for (int i = 0; i < n; ++i) lua_pushnil(L);
    return n;
}

int luabind_push_empty_iterator(lua_State *L) {
    // The pushed function returns no values, so a generic for loop over it ends before its first
    // round.
    lua_pushcfunction(L, empty_iterator);
    return 1;
}

int luabind_push_nil(lua_State *L) {
    lua_pushnil(L);
    return 1;
}

int luabind_push_false(lua_State *L) {
    lua_pushboolean(L, 0);
    return 1;
}

int luabind_push_bool(lua_State *L, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
    return 1;
}
