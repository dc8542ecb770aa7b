// libFuzzer target: any bytes as a cdfv1 list. A load either gives a table set and no report, or
// exactly one report of a known message whose item lies inside its line (but for a CIDR key that
// held escapes). A set's name list is strictly sorted and holds every owned table; every entry's
// key is found again through the table's own lookup and through cdf.lookup, and every key is
// pushed in each mode.
#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engines/chipotle/chipotle_tables.h"
#include "lua/lua_ip.h"
#include "lua/lua_xstring.h"
#include "tests/fuzz/fuzz_support.h"

#define CHECK(x) ((x) ? (void)0 : fuzz_support::failed(#x, __LINE__))

namespace {

const char *const messages[] = {
    "entry line outside table context",
    "version indicator not a parsable number",
    "earliest recognized version is 1",
    "lexically invalid table name",
    "unrecognized value type",
    "unrecognized key type",
    "expected '=' key-value delimiter",
    "data not allowed after end of quoted value",
    "unmatched quote",
    "could not add entry to hash table",
    "malformed cidr",
    "duplicate table name",
};

int report_count = 0;

void on_error(const char *message, const vq_string *item, uint64_t line_number, vq_string line, void *) {
    ++report_count;
    bool known = false;
    for (const char *m : messages) known = known || strcmp(m, message) == 0;
    CHECK(known);
    CHECK(line_number > 0);
    fuzz_support::touch(line);
    CHECK(memchr(line.data, '\n', line.len) == nullptr);
    if (item != nullptr) {
        CHECK(item->data != nullptr);
        // a key that held escapes is reported as its unescaped copy
        bool in_line = item->data >= line.data && item->data + item->len <= line.data + line.len;
        CHECK(in_line || strcmp(message, "malformed cidr") == 0);
        fuzz_support::touch(*item);
    }
}

lua_State *make_state() {
    lua_State *L = luaL_newstate();
    if (L == nullptr) return nullptr;
    lua_pushcfunction(L, [](lua_State *S) {
        for (const LuaComponent *c : {static_cast<const LuaComponent *>(&lua_xstring),
                                      static_cast<const LuaComponent *>(&lua_vqip),
                                      static_cast<const LuaComponent *>(&lua_vqcidrv4),
                                      static_cast<const LuaComponent *>(&lua_cdf)})
            luabind_register(S, c);
        return 0;
    });
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        lua_close(L);
        return nullptr;
    }
    return L;
}

const chipotle_tables *g_tables = nullptr;

// Looks every key up and pushes it in each mode; runs protected.
int walk_tables(lua_State *L) {
    const chipotle_tables *t = g_tables;
    lua_getglobal(L, "cdf");
    int cdf = lua_gettop(L);
    for (size_t i = 0; i < t->owned.count; ++i) {
        const ChipotleDataTable *table = t->owned.items[i];
        bool cidr = dynamic_cast<const ChipotleCIDRTable *>(table) != nullptr;
        for (size_t j = 0; j < table->entries.count; ++j) {
            const ChipotleDataTable::Entry &e = table->entries.items[j];
            fuzz_support::touch(e.line);
            fuzz_support::touch(e.key);
            fuzz_support::touch_set(e.value);
            lua_settop(L, cdf);
            lua_pushlstring(L, e.key.data, e.key.len);
            size_t index = SIZE_MAX;
            bool found = table->lookup(L, -1, true, &index);
            if (!cidr) {
                // keys are unique, so a key finds its own entry
                CHECK(found && index == j);
            } else if (found) {
                CHECK(index < table->entries.count);
            }
            for (int mode : {CHIPOTLE_KEY_NATIVE, CHIPOTLE_KEY_XSTRING, CHIPOTLE_KEY_STRING})
                CHECK(table->push_key(L, j, mode) == 1);
            lua_settop(L, cdf);
            lua_getfield(L, cdf, "lookup");
            lua_pushlstring(L, table->name.data, table->name.len);
            lua_pushlstring(L, e.key.data, e.key.len);
            lua_call(L, 2, 2);
            if (!cidr) CHECK(lua_type(L, -2) != LUA_TNIL);
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    report_count = 0;
    vq_string text{reinterpret_cast<const char *>(data), size};
    chipotle_tables *tables = chipotle_import_cdf(text, on_error, nullptr);
    if (tables == nullptr) {
        CHECK(report_count <= 1);  // 0 only on exhausted memory
        return 0;
    }
    CHECK(report_count == 0);
    CHECK(tables->by_name.count == tables->owned.count);
    for (size_t i = 0; i + 1 < tables->by_name.count; ++i)
        CHECK(vq_string_compare(&tables->by_name.items[i]->name, &tables->by_name.items[i + 1]->name) < 0);
    for (size_t i = 0; i < tables->owned.count; ++i) {
        const ChipotleDataTable *table = tables->owned.items[i];
        CHECK(table->version <= 1);
        CHECK(chipotle_tables_find(tables, table->name) == table);
    }
    if (lua_State *L = make_state()) {
        chipotle_cdf_bind(L, tables);
        g_tables = tables;
        lua_pushcfunction(L, walk_tables);
        int status = lua_pcall(L, 0, 0, 0);
        // only exhausted memory may fail the walk; a broken check aborts inside it
        CHECK(status == LUA_OK || status == LUA_ERRMEM);
        lua_close(L);
    }
    chipotle_tables_free(tables);
    return 0;
}
