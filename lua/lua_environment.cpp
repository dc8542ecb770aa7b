/*
 * Gives scripts the caller's analysis options: the context names, the input data and the output
 * data. Called without arguments, each function returns a table of everything, or nothing when the
 * caller supplied none; with a name it answers for that entry. Only out_data writes, and it
 * creates the output list in the caller's slot at the first store.
 */
#include "lua/lua_environment.h"

#include <climits>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_context.h"
#include "analysis/pinnix_kv_data.h"
#include "lua/lua_script.h"

namespace {

const pinnix_analyze_options *options_of(lua_State *L) {
    LuaScript *s = LuaScript::of(L);
    return s != nullptr ? s->options : nullptr;
}

// Two absences are folded into one here: no slot at all, and a slot whose list has not been
// created yet. env_out_data keeps the slot as well because it must tell them apart when storing.
pinnix_kv_data *list_at(pinnix_kv_data **slot) {
    return slot != nullptr ? *slot : nullptr;
}

// An item's value: its bytes as a Lua string (one trailing NUL dropped when asked), or its integer.
void push_value(lua_State *L, const void *value, int32_t length, bool drop_nul) {
    // A null value pointer marks an integer item, whose number is carried in length.
    if (value == nullptr) {
        lua_pushinteger(L, length);
        return;
    }
    size_t n = static_cast<size_t>(length);
    const char *p = static_cast<const char *>(value);
    // Removes one NUL at most: the four bytes "abc\0" give "abc", while "a\0\0" keeps one of its
    // two.
    if (drop_nul && n > 0 && p[n - 1] == '\0') --n;
    lua_pushlstring(L, p, n);
}

// A new table mapping every name of the list to its value.
int push_all(lua_State *L, const pinnix_kv_data *list, bool drop_nul) {
    lua_createtable(L, 0, list->count > INT_MAX ? INT_MAX : static_cast<int>(list->count));
    for (uint64_t i = 0; i < list->count; ++i) {
        const pinnix_kv_data_item &item = list->items[i];
        push_value(L, item.value, item.length, drop_nul);
        // If a name occurs twice in the list, the later item replaces the earlier one in the
        // table.
        lua_setfield(L, -2, item.name);
    }
    return 1;
}

int env_context(lua_State *L) {
    const pinnix_analyze_options *o = options_of(L);
    const pinnix_context_set *set = o != nullptr ? o->context : nullptr;
    // Only a missing argument asks for the whole list; an explicit nil goes on to the text check
    // and raises.
    if (!lua_isnone(L, 1)) {
        vq_string name = luabind_check_text(L, 1);
        return luabind_push_bool(L, set != nullptr && pinnix_context_set_contains(set, &name));
    }
    if (set == nullptr) return 0;
    lua_createtable(L, set->count > INT_MAX ? INT_MAX : static_cast<int>(set->count), 0);
    for (uint64_t i = 0; i < set->count; ++i) {
        luabind_push_text(L, &set->items[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
    }
    return 1;
}

int env_data(lua_State *L) {
    const pinnix_analyze_options *o = options_of(L);
    const pinnix_kv_data *list = o != nullptr ? list_at(o->input_data) : nullptr;
    if (!lua_isnone(L, 1)) {
        luabind_text_cstr name;
        // The name is checked before the list is looked at, so a malformed name raises even when
        // there is no input data.
        luabind_check_text_cstr(L, 1, &name);
        const void *value = nullptr;
        int32_t length = 0;
        if (list == nullptr || pinnix_kv_data_find(list, name.cstr, &value, &length) != PINNIX_KV_OK)
            return luabind_push_nil(L);
        push_value(L, value, length, true);
        return 1;
    }
    if (list == nullptr) return 0;
    return push_all(L, list, true);
}

int env_out_data(lua_State *L) {
    const pinnix_analyze_options *o = options_of(L);
    pinnix_kv_data **slot = o != nullptr ? o->output_data : nullptr;
    pinnix_kv_data *list = list_at(slot);
    if (lua_isnone(L, 1)) {
        if (list == nullptr) return 0;
        return push_all(L, list, false);
    }
    luabind_text_cstr name;
    luabind_check_text_cstr(L, 1, &name);
    if (lua_isnone(L, 2)) {
        const void *value = nullptr;
        int32_t length = 0;
        if (list == nullptr || pinnix_kv_data_find(list, name.cstr, &value, &length) != PINNIX_KV_OK) {
            // An output entry that is not there reads as 0, whereas env_data gives nil for a
            // missing one.
            lua_pushinteger(L, 0);
            return 1;
        }
        push_value(L, value, length, false);
        return 1;
    }
    const void *value = nullptr;
    int32_t length = 0;
    vq_string text{};
    // Integers are tested first because the text test accepts numbers too: 5 is stored as an
    // integer, 2.5 as the text "2.5".
    if (lua_isinteger(L, 2)) {
        length = static_cast<int32_t>(static_cast<uint32_t>(lua_tointeger(L, 2)));
    } else if (luabind_test_text(L, 2, &text)) {
        if (text.len > static_cast<size_t>(INT32_MAX)) return 0;  // more than an item can hold
        // Empty text needs a non-null pointer, since a null one would mark the item as the integer
        // 0.
        value = text.data != nullptr ? text.data : "";
        length = static_cast<int32_t>(text.len);
    } else {
        return 0;  // other values are ignored
    }
    if (slot == nullptr) return 0;
    if (list == nullptr) {
        // The new list is written through the slot, so the caller and later calls find it there.
        if (pinnix_kv_data_new(slot) != PINNIX_KV_OK) return luaL_error(L, "memory allocation error");
        list = *slot;
    }
    if (pinnix_kv_data_set(list, name.cstr, value, length) == PINNIX_KV_NO_MEMORY)
        return luaL_error(L, "memory allocation error");
    return 0;
}

const luaL_Reg environment_functions[] = {
    {"context", env_context},
    {"data", env_data},
    {"out_data", env_out_data},
    {nullptr, nullptr},
};

}  // namespace

const LuaLibrary lua_environment("environment", environment_functions);
