// Interim table set until the cdfv1 reader is built in: every list gives an empty set, and the cdf
// library answers as with no tables loaded (no name is found).
#include "engines/chipotle/chipotle_tables.h"

#include <cstdlib>

struct chipotle_tables {
    int empty;
};

namespace {

int cdf_check(lua_State *L) {
    luabind_check_text(L, 1);
    return luabind_push_false(L);
}

int cdf_nothing(lua_State *L) {
    luabind_check_text(L, 1);
    return luabind_push_nil(L);
}

int cdf_table_iterate(lua_State *L) {
    return luabind_push_empty_iterator(L);
}

const luaL_Reg k_cdf_functions[] = {{"check", cdf_check},
                                    {"lookup", cdf_nothing},
                                    {"table", cdf_nothing},
                                    {"table_iterate", cdf_table_iterate},
                                    {nullptr, nullptr}};

}  // namespace

chipotle_tables *chipotle_import_cdf(vq_string, chipotle_cdf_error_cb, void *) {
    return static_cast<chipotle_tables *>(calloc(1, sizeof(chipotle_tables)));
}

void chipotle_tables_free(chipotle_tables *tables) {
    free(tables);
}

const LuaLibrary lua_cdf("cdf", k_cdf_functions);

void chipotle_cdf_bind(lua_State *, const chipotle_tables *) {}
