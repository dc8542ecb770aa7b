#pragma once
// Chipotle data tables: the table set of a cdfv1 list and the cdf library that scripts read it
// through.
// - chipotle_import_cdf: a new table set, or null after reporting the failure to on_error.
// - The set is read-only once made and shared by every script of its rule state.
// - chipotle_cdf_bind makes a script state's cdf library read the given set (null: none).

#include <cstdint>
#include <lua.hpp>

#include "foundation/vq_string.h"
#include "lua/lua_component.h"

struct chipotle_tables;

using chipotle_cdf_error_cb = void (*)(const char *message, const vq_string *item, uint64_t line_number,
                                       vq_string line, void *user);

chipotle_tables *chipotle_import_cdf(vq_string text, chipotle_cdf_error_cb on_error, void *user);
void chipotle_tables_free(chipotle_tables *tables);

extern const LuaLibrary lua_cdf;

void chipotle_cdf_bind(lua_State *L, const chipotle_tables *tables);
