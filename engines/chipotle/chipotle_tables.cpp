// Interim table set: accepts only lists without tables (empty or comments).
#include "engines/chipotle/chipotle_tables.h"

#include <cstdlib>

struct chipotle_tables {
    int empty;
};

namespace {

const luaL_Reg k_cdf_functions[] = {{nullptr, nullptr}};

}  // namespace

chipotle_tables *chipotle_import_cdf(vq_string text, chipotle_cdf_error_cb on_error, void *user) {
    uint64_t number = 0;
    for (size_t at = 0; at < text.len;) {
        size_t end = at;
        while (end < text.len && text.data[end] != '\n') ++end;
        ++number;
        vq_string line{text.data + at, end - at};
        size_t first = 0;
        while (first < line.len && (line.data[first] == ' ' || line.data[first] == '\t' || line.data[first] == '\r'))
            ++first;
        if (first < line.len && line.data[first] != '#') {
            if (on_error) on_error("tables are not supported", nullptr, number, line, user);
            return nullptr;
        }
        at = end + 1;
    }
    return static_cast<chipotle_tables *>(calloc(1, sizeof(chipotle_tables)));
}

void chipotle_tables_free(chipotle_tables *tables) {
    free(tables);
}

const LuaLibrary lua_cdf("cdf", k_cdf_functions);

void chipotle_cdf_bind(lua_State *, const chipotle_tables *) {}
