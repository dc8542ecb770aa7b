// The script side of the data tables: key pushes and lookups of each table class, the `cdf`
// library and the `cdftable` type.

#include <new>

#include "engines/chipotle/chipotle_tables.h"
#include "foundation/vq_ipv4.h"
#include "lua/lua_ip.h"
#include "lua/lua_pattern.h"
#include "lua/lua_xstring.h"

namespace {

// Registry key of the bound set (its address is the key).
const char bound_key = 0;

// Keys and values live as long as the set, which outlives the state: bound to no message.
void push_view(lua_State *L, const vq_string &view) {
    lua_xstring.push_unbound(L, view);
}

// An entry's value: an xstring, or true (nil when nil_if_none) for an entry without one.
void push_value(lua_State *L, const ChipotleDataTable::Entry &e, bool nil_if_none = false) {
    // The test is on the data pointer and not on the length, so an empty value that has data still
    // goes out as an xstring and differs from an entry without a value.
    if (e.value.data != nullptr) {
        push_view(L, e.value);
    } else if (nil_if_none) {
        lua_pushnil(L);
    } else {
        lua_pushboolean(L, 1);
    }
}

}  // namespace

// ---- Table classes ----

int ChipotleDataTable::push_key(lua_State *L, size_t index, int mode) const {
    // The index is not range-checked here. Callers pass one that a lookup returned, or one they
    // have compared with entries.count.
    const vq_string &key = entries.items[index].key;
    if (mode == CHIPOTLE_KEY_STRING) return luabind_push_text(L, &key);
    push_view(L, key);
    return 1;
}

int ChipotleCIDRTable::push_key(lua_State *L, size_t index, int mode) const {
    if (mode == CHIPOTLE_KEY_NATIVE) {
        vq_ipv4_block block{};
        vq_ipv4_parse_error error{};
        if (vq_ipv4_block_parse(&entries.items[index].key, &block, &error)) {
            lua_vqcidrv4.push(L, block);
            return 1;
        }
    }
    return ChipotleDataTable::push_key(L, index, mode);
}

// The hash table maps key bytes to a position in entries, and that position is the whole result;
// callers read the entry through push_value and push_key. *index is written only on a hit.
bool ChipotleHashTable::lookup(lua_State *L, int k, bool text_any, size_t *index) const {
    if (lua_isnoneornil(L, k)) return false;
    // This looks at the actual Lua type, so the string "25" still counts as text when the number
    // 25 is turned away. tbl_lookup_keys depends on that, since it passes text_any as false.
    if (!text_any && lua_type(L, k) == LUA_TNUMBER) return false;
    vq_string key{};
    if (!luabind_test_text(L, k, &key) || key.data == nullptr) return false;
    uint32_t value = 0;
    if (vq_hashtable_find(&table, key.data, key.len, &value) != VQ_HT_OK) return false;
    *index = value;
    return true;
}

// The set is searched by text, so an address object is first formatted and then takes the same
// path as a string argument.
bool ChipotleCIDRTable::lookup(lua_State *L, int k, bool text_any, size_t *index) const {
    if (lua_isnoneornil(L, k)) return false;
    luabind_ip_or_text arg{};
    if (!luabind_check_ip_or_text(L, k, !text_any, &arg)) return false;
    // Declared at function level because text may view its buffer, which has to stay alive until
    // vq_ipset_lookup has returned.
    vq_ip_text formatted;
    vq_string text = arg.text;
    if (arg.is_address) {
        vq_ip_format(&arg.ip, &formatted);
        text = formatted.view;
    }
    if (text.data == nullptr || text.len == 0) return false;
    // In a table of 3 entries a stored 1 gives index 0 and a stored 3 gives index 2, while 4 is
    // refused. A lookup result other than 1 counts as a miss.
    vq_ipset_value found{};
    if (vq_ipset_lookup(&set, 0, text.data, text.len, &found) != 1) return false;
    // first holds the entry index + 1: 0 or one past the entries is no entry
    if (found.first <= 0 || static_cast<size_t>(found.first) > entries.count) return false;
    *index = static_cast<size_t>(found.first) - 1;
    return true;
}

// ---- Binding ----

namespace {

// Runs under lua_pcall because the registry store can allocate and raise, and outside a protected
// call such an error would reach the panic handler. Storing nil removes an earlier binding.
int bind_body(lua_State *L) {
    lua_pushvalue(L, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &bound_key);
    return 0;
}

}  // namespace

bool chipotle_cdf_bind(lua_State *L, const chipotle_tables *tables) {
    // Two slots are needed: one for the function and one for its argument.
    if (L == nullptr || !lua_checkstack(L, 2)) return false;
    lua_pushcfunction(L, bind_body);
    if (tables != nullptr) {
        lua_pushlightuserdata(L, const_cast<chipotle_tables *>(tables));
    } else {
        lua_pushnil(L);
    }
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        // A failed lua_pcall leaves one error value in place of the function and argument. Popping
        // it leaves the caller's stack as it was.
        lua_pop(L, 1);
        return false;
    }
    return true;
}

const chipotle_tables *chipotle_cdf_bound(lua_State *L) {
    if (L == nullptr || !lua_checkstack(L, 1)) return nullptr;
    // A state that was bound to null, or not bound yet, gives nil here and so a null result. The
    // light userdata is a plain pointer, so it stays usable after the pop.
    const void *p = lua_rawgetp(L, LUA_REGISTRYINDEX, &bound_key) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, -1) : nullptr;
    lua_pop(L, 1);
    return static_cast<const chipotle_tables *>(p);
}

// ---- Shared by cdf and cdftable ----

namespace {

// May return null, and each caller answers that in its own way: cdf_check with false, cdf_lookup
// with nil, cdf_table with nil or the null table.
const ChipotleDataTable *named_table(lua_State *L, int arg) {
    vq_string name = luabind_check_text(L, arg);
    return chipotle_tables_find(chipotle_cdf_bound(L), name);
}

void push_table(lua_State *L, const ChipotleDataTable *table) {
    lua_cdftable.push(L, table);
}

// The first argument from first on that the table finds.
bool find_any(lua_State *L, const ChipotleDataTable *table, int first, size_t *index) {
    int top = lua_gettop(L);
    // With no terms given, top is below first and the answer is false. Nil terms are skipped by
    // the lookups themselves, so in (nil, "a", "b") the key "b" is tried only if "a" misses.
    for (int k = first; k <= top; ++k)
        if (table->lookup(L, k, true, index)) return true;
    return false;
}

// The value goes first and the key second, the order in which the script receives them. The key
// can differ from the term: in a CIDR table it is the block that holds the address.
int push_found(lua_State *L, const ChipotleDataTable *table, size_t index) {
    push_value(L, table->entries.items[index]);
    table->push_key(L, index, CHIPOTLE_KEY_NATIVE);
    return 2;
}

// ---- cdf ----

int cdf_check(lua_State *L) {
    const ChipotleDataTable *table = named_table(L, 1);
    size_t index = 0;
    return luabind_push_bool(L, table != nullptr && find_any(L, table, 2, &index));
}

int cdf_lookup(lua_State *L) {
    const ChipotleDataTable *table = named_table(L, 1);
    size_t index = 0;
    if (table == nullptr || !find_any(L, table, 2, &index)) return luabind_push_nil(L);
    return push_found(L, table, index);
}

int cdf_table(lua_State *L) {
    const ChipotleDataTable *table = named_table(L, 1);
    if (table == nullptr) {
        // A true second argument asks for nil when the name is unknown. Otherwise the script gets
        // the shared null table, so it can call methods on the result and ask isnull later.
        if (lua_toboolean(L, 2)) return luabind_push_nil(L);
        table = chipotle_null_table();
    }
    push_table(L, table);
    return 1;
}

// Iterator state of table_iterate; upvalues: 1 this, 2 the pattern string (kept for the matcher).
struct TableWalk {
    const chipotle_tables *tables;
    // Next slot of tables->owned to examine. It also moves past tables that the pattern rejects.
    size_t position;
    bool filtered;
    PatternMatcher matcher;
};

int table_step(lua_State *L) {
    auto *w = static_cast<TableWalk *>(lua_touserdata(L, lua_upvalueindex(1)));
    const ObjectList<ChipotleDataTable> &owned = w->tables->owned;
    while (w->position < owned.count) {
        // Advanced before the filter runs, so that continue goes on to the next table instead of
        // testing the same one forever.
        size_t i = w->position++;
        const ChipotleDataTable *table = owned.items[i];
        if (w->filtered) {
            w->matcher.set_subject(table->name);
            if (!w->matcher.find(0)) continue;
        }
        push_table(L, table);
        // The number is the table's 1-based place in the whole list, not a count of matches: if
        // only the third table matches, the script sees 3.
        lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
        return 2;
    }
    // Returning no values gives the generic for a nil control value, which ends the loop.
    return 0;
}

int cdf_table_iterate(lua_State *L) {
    bool filtered = !lua_isnoneornil(L, 1);
    vq_string pattern{};
    // The pattern is read before the binding is looked up, so the argument is checked even when no
    // tables are bound.
    if (filtered) pattern = luabind_check_text(L, 1);
    const chipotle_tables *tables = chipotle_cdf_bound(L);
    if (tables == nullptr) return luabind_push_empty_iterator(L);
    // The userdata stays on the stack and becomes upvalue 1, so the walk lives exactly as long as
    // the closure can reach it.
    auto *w = new (lua_newuserdatauv(L, sizeof(TableWalk), 0)) TableWalk{tables, 0, filtered, {}};
    if (filtered) {
        // a copy the closure keeps: an xstring's bytes may not outlive its message
        lua_pushlstring(L, pattern.data != nullptr ? pattern.data : "", pattern.len);
        size_t len = 0;
        const char *kept = lua_tolstring(L, -1, &len);
        // The matcher is given the bytes of the Lua string just pushed. They stay valid because
        // that string becomes upvalue 2.
        w->matcher.init_pattern(vq_string{kept, len});
    } else {
        // A filler, so the closure takes two upvalues in both cases.
        lua_pushnil(L);
    }
    lua_pushcclosure(L, table_step, 2);
    return 1;
}

const luaL_Reg cdf_functions[] = {
    {"check", cdf_check},
    {"lookup", cdf_lookup},
    {"table", cdf_table},
    {"table_iterate", cdf_table_iterate},
    {nullptr, nullptr},
};

// ---- cdftable ----

const ChipotleDataTable *check_table(lua_State *L) {
    return *lua_cdftable.check(L, 1);
}

int tbl_name(lua_State *L) {
    return luabind_push_text(L, &check_table(L)->name);
}

int tbl_version(lua_State *L) {
    lua_pushinteger(L, check_table(L)->version);
    return 1;
}

int tbl_isnull(lua_State *L) {
    // Compares identity with the one shared null table. A real table without entries is not null.
    return luabind_push_bool(L, check_table(L) == chipotle_null_table());
}

int tbl_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_table(L)->entries.count));
    return 1;
}

int tbl_check(lua_State *L) {
    const ChipotleDataTable *table = check_table(L);
    size_t index = 0;
    return luabind_push_bool(L, find_any(L, table, 2, &index));
}

int tbl_lookup(lua_State *L) {
    const ChipotleDataTable *table = check_table(L);
    size_t index = 0;
    // A miss returns two nils, matching the two results of a hit; cdf_lookup returns a single nil.
    if (!find_any(L, table, 2, &index)) return luabind_push_nils(L, 2);
    return push_found(L, table, index);
}

int tbl_lookup_keys(lua_State *L) {
    const ChipotleDataTable *table = check_table(L);
    // Has to come before lua_settop, which would silently drop the extra arguments.
    if (lua_gettop(L) > 2) return luaL_argerror(L, 3, "only one lookup term allowed");
    bool has_terms = !lua_isnoneornil(L, 2);
    if (has_terms) luaL_checktype(L, 2, LUA_TTABLE);
    // Pads a missing argument with nil as well as trimming, so the result table lands at index 3,
    // where lua_rawset below expects it.
    lua_settop(L, 2);
    lua_newtable(L);  // 3: the result
    if (!has_terms) return 1;
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
        // only string and xstring keys count; numbers are never converted (lua_next needs them intact)
        int key = lua_gettop(L) - 1;
        size_t index = 0;
        bool text = lua_type(L, key) == LUA_TSTRING || lua_xstring.is(L, key);
        if (text && table->lookup(L, key, false, &index)) {
            table->push_key(L, index, CHIPOTLE_KEY_STRING);
            push_value(L, table->entries.items[index]);
            lua_rawset(L, 3);
        }
        // Drops the value and leaves the key on top, which lua_next takes to find the following
        // pair.
        lua_pop(L, 1);
    }
    return 1;
}

int tbl_index(lua_State *L) {
    const ChipotleDataTable *table = check_table(L);
    size_t index = 0;
    if (!luabind_test_index(L, 2, table->entries.count, &index)) return luabind_push_nils(L, 2);
    // A true third argument makes an entry without a value give nil instead of true.
    push_value(L, table->entries.items[index], lua_toboolean(L, 3) != 0);
    table->push_key(L, index, CHIPOTLE_KEY_NATIVE);
    return 2;
}

// Upvalues: 1 the table (light), 2 the next entry index.
int entry_step(lua_State *L) {
    auto *table = static_cast<const ChipotleDataTable *>(lua_touserdata(L, lua_upvalueindex(1)));
    lua_Integer next = lua_tointeger(L, lua_upvalueindex(2));
    // The end is tested against the current count on each step, so an empty table stops on the
    // first call.
    if (next < 0 || static_cast<size_t>(next) >= table->entries.count) return 0;
    size_t i = static_cast<size_t>(next);
    lua_pushinteger(L, next + 1);
    // Writes the advanced position back into the closure before any result is pushed.
    lua_replace(L, lua_upvalueindex(2));
    // The text form is used here even for CIDR tables, unlike index and keys. As the first result
    // it also steers the for loop, so the nil that may follow as the value does not end it.
    table->push_key(L, i, CHIPOTLE_KEY_XSTRING);
    push_value(L, table->entries.items[i], true);
    // Positions are 0-based inside and 1-based for scripts: a stored 0 reports entry 1.
    lua_pushinteger(L, next + 1);
    return 3;
}

int tbl_iterate(lua_State *L) {
    const ChipotleDataTable *table = check_table(L);
    size_t start = 0;
    if (!luabind_opt_index(L, 2, table->entries.count, 1, &start)) return luabind_push_empty_iterator(L);
    lua_pushlightuserdata(L, const_cast<ChipotleDataTable *>(table));
    lua_pushinteger(L, static_cast<lua_Integer>(start));
    lua_pushcclosure(L, entry_step, 2);
    return 1;
}

int tbl_keys(lua_State *L) {
    const ChipotleDataTable *table = check_table(L);
    size_t n = table->entries.count;
    // The count is only a size hint. One too large for an int is passed as 0 and the table grows
    // as it is filled.
    lua_createtable(L, n < INT32_MAX ? static_cast<int>(n) : 0, 0);
    for (size_t i = 0; i < n; ++i) {
        table->push_key(L, i, CHIPOTLE_KEY_NATIVE);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int tbl_values(lua_State *L) {
    const ChipotleDataTable *table = check_table(L);
    size_t n = table->entries.count;
    lua_createtable(L, n < INT32_MAX ? static_cast<int>(n) : 0, 0);
    for (size_t i = 0; i < n; ++i) {
        // Entries without a value are stored as true, which keeps the list free of holes and in
        // step with the positions in keys.
        push_value(L, table->entries.items[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

const luaL_Reg cdftable_methods[] = {
    {"name", tbl_name},
    {"version", tbl_version},
    {"isnull", tbl_isnull},
    {"check", tbl_check},
    {"lookup", tbl_lookup},
    {"lookup_keys", tbl_lookup_keys},
    {"index", tbl_index},
    {"iterate", tbl_iterate},
    {"keys", tbl_keys},
    {"values", tbl_values},
    {nullptr, nullptr},
};

const luaL_Reg cdftable_metamethods[] = {{"__len", tbl_len}, {nullptr, nullptr}};

const LuaComponent *const cdf_subcomponents[] = {&lua_cdftable, nullptr};

}  // namespace

const LuaObject<const ChipotleDataTable *> lua_cdftable("cdftable", cdftable_methods, cdftable_metamethods,
                                                        LUA_OBJECT_FREE);
const LuaLibrary lua_cdf("cdf", cdf_functions, cdf_subcomponents);
