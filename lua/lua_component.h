#pragma once
// Registration objects of the script layer and the argument and result conventions of every native
// function that rule scripts call.
// - Components (libraries and object types) are process-wide constants, built before the first script
//   state and never changed afterwards; any number of states register the same component. Registering
//   one installs it, then its subcomponents, depth first, in array order.
// - An object is a full userdata with one user value slot: an 8-byte header (the message generation the
//   object is bound to, 0 for none) followed by the T block. Objects bound to a message are refused once
//   that message has ended (or the script released its objects, LuaScript::release_objects): check and
//   test raise "<type> object used after its message ended", so a stale object is never dereferenced. A view made from another object inherits its binding and its
//   user value; a view of a Lua string is bound to nothing and keeps the string in its user value.
// - A type's metatable lives in the registry under the type name (with __name); its __index and
//   __metatable are the methods table, which is also the global named like the type.
// - Text arguments are Lua strings (numbers become their text) or xstring objects. Positions are 1-based,
//   negative counts from the end; results are 0-based offsets within a range of n bytes. "Absent" means
//   no argument at all (none), never nil. Only malformed arguments raise; absent data gives nil.
// - Every function here that takes a lua_State may raise a Lua error: use them inside native functions
//   or other protected code only. Native functions must never be noexcept (Lua errors are C++
//   exceptions in this build and unwind C++ frames).
// - The common-component registry and the script-owned record set are process-wide; the registry is
//   filled at start-up, the set is guarded by its own mutex.

#include <cstddef>
#include <cstdint>
#include <lua.hpp>

#include "foundation/vq_ip.h"
#include "foundation/vq_string.h"

// Type names the binding core itself reads (text arguments and address arguments).
inline constexpr const char LUABIND_XSTRING[] = "xstring";
inline constexpr const char LUABIND_VQIP[] = "vqip";

// Generation of an object bound to a message that was not open when the object was made: never valid.
inline constexpr uint64_t LUABIND_NEVER_VALID = UINT64_MAX;

class LuaComponent {
  public:
    const char *name;
    const LuaComponent *const *subcomponents;  // null-terminated, or null

    LuaComponent(const char *component_name, const LuaComponent *const *subs)
        : name(component_name), subcomponents(subs) {}
    virtual ~LuaComponent() = default;
    LuaComponent(const LuaComponent &) = delete;
    LuaComponent &operator=(const LuaComponent &) = delete;

    // Installs the component in L (`register` is a reserved word in C++). Raises on exhausted memory.
    virtual void register_in(lua_State *L) const = 0;
};

// Registers c and then each of its subcomponents, depth first. Null is ignored.
void luabind_register(lua_State *L, const LuaComponent *c);

// A global table of native functions.
class LuaLibrary : public LuaComponent {
  public:
    const luaL_Reg *functions;  // {name, function} pairs ending with {nullptr, nullptr}

    LuaLibrary(const char *library_name, const luaL_Reg *library_functions)
        : LuaComponent(library_name, nullptr), functions(library_functions) {}
    LuaLibrary(const char *library_name, const luaL_Reg *library_functions, const LuaComponent *const *subs)
        : LuaComponent(library_name, subs), functions(library_functions) {}

    void register_in(lua_State *L) const override;
};

// Whether objects of a type borrow records of the message being analysed.
enum LuaObjectBinding : uint8_t {
    LUA_OBJECT_FREE = 0,     // self-contained values, rule-state records
    LUA_OBJECT_MESSAGE = 1,  // pointers into the analysis, views of message bytes
};

struct LuaObjectHeader {
    uint64_t generation;
};

class LuaObjectBase : public LuaComponent {
  public:
    const luaL_Reg *methods;      // methods and constructors, {nullptr, nullptr}-terminated
    const luaL_Reg *metamethods;  // may be null
    size_t block_size;            // sizeof(T)
    LuaObjectBinding binding;     // what push binds new objects to

    LuaObjectBase(const char *type_name, const luaL_Reg *type_methods, const luaL_Reg *type_metamethods,
                  size_t size, LuaObjectBinding object_binding, const LuaComponent *const *subs)
        : LuaComponent(type_name, subs),
          methods(type_methods),
          metamethods(type_metamethods),
          block_size(size),
          binding(object_binding) {}

    void register_in(lua_State *L) const override;

    // True when the value at idx is a userdata carrying this type's registry metatable. Never raises.
    bool is(lua_State *L, int idx) const;
    // The T block of argument arg: the standard type error ("<type> expected, got <type>") when it is
    // not this type, the stale-object error when its message has ended.
    void *check(lua_State *L, int arg) const;
    // The T block, or null when the value is not this type; raises the stale-object error.
    void *test(lua_State *L, int arg) const;
    // A new object holding a copy of size block_size at value, bound as the type says (to the open
    // message for LUA_OBJECT_MESSAGE). Returns its T block.
    void *push(lua_State *L, const void *value) const;
    // The same, bound to nothing (records the script owns, bytes that outlive the state).
    void *push_unbound(lua_State *L, const void *value) const;
    // A new object viewing what the value at source views: an object's binding and user value are
    // copied, a Lua string is kept in the user value (and binds nothing).
    void *push_view(lua_State *L, const void *value, int source) const;
    // The T block without any test, for __gc of this type only (the object may be stale).
    static void *raw_block(lua_State *L, int idx);
};

// One instance per native type T: a value living in the userdata, or a pointer owned elsewhere.
template <class T>
class LuaObject : public LuaObjectBase {
  public:
    static_assert(alignof(T) <= alignof(LuaObjectHeader), "object blocks are 8-byte aligned");

    LuaObject(const char *type_name, const luaL_Reg *type_methods, const luaL_Reg *type_metamethods,
              LuaObjectBinding object_binding, const LuaComponent *const *subs = nullptr)
        : LuaObjectBase(type_name, type_methods, type_metamethods, sizeof(T), object_binding, subs) {}

    T *check(lua_State *L, int arg) const { return static_cast<T *>(LuaObjectBase::check(L, arg)); }
    T *test(lua_State *L, int arg) const { return static_cast<T *>(LuaObjectBase::test(L, arg)); }
    T *push(lua_State *L, const T &value) const { return static_cast<T *>(LuaObjectBase::push(L, &value)); }
    T *push_unbound(lua_State *L, const T &value) const {
        return static_cast<T *>(LuaObjectBase::push_unbound(L, &value));
    }
    T *push_view(lua_State *L, const T &value, int source) const {
        return static_cast<T *>(LuaObjectBase::push_view(L, &value, source));
    }
    static T *raw(lua_State *L, int idx) { return static_cast<T *>(raw_block(L, idx)); }
};

// ---- Common components: the ones every script state registers, in this order ----

enum LuaCommonComponent : int {
    LUA_COMMON_XSTRING,
    LUA_COMMON_VQIP,
    LUA_COMMON_VQCIDRV4,
    LUA_COMMON_VQENVELOPE,
    LUA_COMMON_VQHEADER,
    LUA_COMMON_VQHEADERS,
    LUA_COMMON_VQMIMEPART,
    LUA_COMMON_VQENTITY,
    LUA_COMMON_VQOBJECT,
    LUA_COMMON_VQSEQUENCE,
    LUA_COMMON_VQOBJECTSET,
    LUA_COMMON_VQFILE,
    LUA_COMMON_VQURL,
    LUA_COMMON_VQSIGNATURE,
    LUA_COMMON_VQSIGINDEX,
    LUA_COMMON_VQANALYSIS,
    LUA_COMMON_VQEMAILADDRESS,
    LUA_COMMON_DBG,
    LUA_COMMON_ENVIRONMENT,
    LUA_COMMON_XSTREAM,
    LUA_COMMON_REGEX,
    LUA_COMMON_COUNT,
};

// The global name of a slot ("xstring" ... "regex"); null for a bad slot.
const char *luabind_common_component_name(int slot);
// Fills a slot at start-up, before the first script state. False for a bad slot, a null component or
// one whose name is not the slot's.
bool luabind_set_common_component(int slot, const LuaComponent *component);
// The component of a slot, or null while the slot is empty.
const LuaComponent *luabind_common_component(int slot);
// Registers every filled slot in slot order.
void luabind_register_common(lua_State *L);

// ---- Script-owned records (e-mail-address records made by scripts) ----

// Enters a record's pointer; false for null, a pointer already present, or exhausted memory.
bool luabind_owned_record_add(const void *record);
// Removes a record's pointer; true when it was present.
bool luabind_owned_record_remove(const void *record);
bool luabind_owned_record_contains(const void *record);

// ---- Text arguments ----

struct luabind_text_kind {
    vq_string text;
    bool from_xstring;
    int arg;  // the argument it came from, for results of the same kind
};

// A NUL-terminated form of a text argument; frees its copy when it goes out of scope (also when a
// Lua error unwinds past it).
struct luabind_text_cstr {
    vq_string text{};
    const char *cstr = nullptr;
    char *owned = nullptr;

    luabind_text_cstr() = default;
    ~luabind_text_cstr();
    luabind_text_cstr(const luabind_text_cstr &) = delete;
    luabind_text_cstr &operator=(const luabind_text_cstr &) = delete;
};

struct luabind_ip_or_text {
    vq_ip ip;
    vq_string text;
    bool is_address;  // true: ip holds the address of a vqip object; false: text holds the text
};

// Required text; type error "string or xstring" otherwise.
vq_string luabind_check_text(lua_State *L, int arg);
// False (no error) when the argument is not text.
bool luabind_test_text(lua_State *L, int arg, vq_string *out);
// False when the argument is absent; another type raises the type error "xstring".
bool luabind_opt_text(lua_State *L, int arg, vq_string *out);
luabind_text_kind luabind_check_text_kind(lua_State *L, int arg);
// An xstring is copied to the heap with a NUL ("memory allocation error" when that fails); a Lua
// string is used in place.
void luabind_check_text_cstr(lua_State *L, int arg, luabind_text_cstr *out);
// A vqip object gives its address; a Lua string or an xstring its text (a number counts as text unless
// strings_only). False for anything else.
bool luabind_check_ip_or_text(lua_State *L, int arg, bool strings_only, luabind_ip_or_text *out);
// A vqip object or text parsed with vq_ip_parse, as a host-order IPv4 address (a mapped IPv6 address
// counts). False for text that does not parse and for IPv6; other values raise "string or xstring".
bool luabind_check_ipv4(lua_State *L, int arg, uint32_t *out);
// A number is the prefix length (negative or above 2^32 - 1 gives UINT32_MAX, which callers refuse as
// above 32); text is a dotted netmask whose parse error is raised as an argument error; other values
// raise "string or xstring".
uint32_t luabind_check_prefix_length(lua_State *L, int arg);

// ---- Positions (results are 0-based; defaults are Lua-side values run through the same rules) ----

size_t luabind_check_index(lua_State *L, int arg);
size_t luabind_check_index_in(lua_State *L, int arg, size_t n);
bool luabind_test_index(lua_State *L, int arg, size_t n, size_t *out);
bool luabind_opt_index(lua_State *L, int arg, size_t n, lua_Integer def, size_t *out);
size_t luabind_check_offset(lua_State *L, int arg, size_t n);
size_t luabind_clamp_offset(lua_State *L, int arg, size_t n);
size_t luabind_clamp_offset_flag(lua_State *L, int arg, size_t n, bool *clamped);
bool luabind_opt_offset(lua_State *L, int arg, size_t n, lua_Integer def, size_t *out);

// ---- Counts ----

uint64_t luabind_check_count(lua_State *L, int arg);
uint64_t luabind_opt_count(lua_State *L, int arg, uint64_t def);
// Absent: absent_answer (out untouched); negative raises; above n: false; else true with the count.
bool luabind_opt_count_within(lua_State *L, int arg, size_t n, bool absent_answer, size_t *out);
// Absent: INT64_MAX; 0 or less raises "max count must be greater than zero".
int64_t luabind_opt_max_count(lua_State *L, int arg);

// ---- Views by position ----

// The bytes from the position to the end (position n + 1 gives an empty tail); false outside
// 1..n + 1 and -n..-1.
bool luabind_tail_at(lua_State *L, int arg, const vq_string *view, vq_string *out);
// count bytes from the position; false when they do not fit.
bool luabind_span_at(lua_State *L, int arg, const vq_string *view, size_t count, vq_string *out);
bool luabind_opt_tail_at(lua_State *L, int arg, const vq_string *view, vq_string *out);
bool luabind_opt_span_at(lua_State *L, int arg, const vq_string *view, size_t count, vq_string *out);

// ---- Results (each returns the number of values pushed) ----

int luabind_push_text(lua_State *L, const vq_string *view);
// An xstring viewing the same bytes as the input (inheriting its binding) when it was one, else a Lua
// string copy.
int luabind_push_text_kind(lua_State *L, const luabind_text_kind *kind, const vq_string *view);
int luabind_push_nils(lua_State *L, int n);  // none for n <= 0
// A function that returns nothing: a generic for over it runs zero times.
int luabind_push_empty_iterator(lua_State *L);
int luabind_push_nil(lua_State *L);
int luabind_push_false(lua_State *L);
int luabind_push_bool(lua_State *L, bool value);
