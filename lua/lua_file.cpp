/*
 * Lets scripts read the pinnix_file records of the analysis. A method takes the file at argument 1
 * through check_file, reads its fields and pushes a value, with nil for most things the file does
 * not have. The child methods share child_list, which picks an item array and its count; the two
 * iterator methods go through push_child_walk, which stores that choice in a closure that
 * child_step advances. Related files are pushed as further vqfile objects, so a script can go up
 * through source and down through the child methods. The two tables at the end bind the functions
 * to lua_vqfile.
 */
#include "lua/lua_file.h"

#include <cstring>
#include <new>

#include "lua/lua_message.h"
#include "lua/lua_pattern.h"
#include "lua/lua_xstring.h"

namespace {

constexpr const char VQFILE[] = "vqfile";

// The object's payload is itself a pointer, so check gives a pointer to that pointer and one
// dereference yields the record.
const pinnix_file *check_file(lua_State *L, int arg) {
    return *lua_vqfile.check(L, arg);
}

bool is_member(const pinnix_file *f) {
    return f->origin == PINNIX_FILE_FROM_ARCHIVE;
}

// A view, nil when it is missing.
int push_view_or_nil(lua_State *L, const vq_string &view) {
    // Missing is judged by the null pointer, not the length: an empty text with a non-null pointer
    // still comes back as a view.
    if (view.data == nullptr) return luabind_push_nil(L);
    lua_xstring.push(L, view);
    return 1;
}

// The children the direct argument selects; false for a file that is not an archive.
bool child_list(lua_State *L, const pinnix_file *f, int direct_arg, pinnix_file *const **items, uint64_t *count) {
    if (f->kind != PINNIX_FILE_ARCHIVE) return false;
    if (lua_toboolean(L, direct_arg)) {
        *items = f->archive.members;
        *count = f->archive.member_count;
    } else {
        *items = f->archive.all;
        *count = f->archive.all_count;
    }
    // A null array counts as empty whatever its stored count, so callers can index items below
    // count without testing the array itself.
    if (*items == nullptr) *count = 0;
    return true;
}

int file_tostring(lua_State *L) {
    return luabind_push_text(L, &check_file(L, 1)->content);
}

int file_size(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_file(L, 1)->content.len));
    return 1;
}

int file_content(lua_State *L) {
    return push_view_or_nil(L, check_file(L, 1)->content);
}

int file_name(lua_State *L) {
    return push_view_or_nil(L, check_file(L, 1)->name);
}

int file_path(lua_State *L) {
    return push_view_or_nil(L, check_file(L, 1)->path);
}

int file_extension(lua_State *L) {
    return push_view_or_nil(L, check_file(L, 1)->extension);
}

int file_type(lua_State *L) {
    const pinnix_file *f = check_file(L, 1);
    // Stricter than push_view_or_nil: an empty type gives nil too, and archives and directories
    // give nil even when file_type is set.
    if (f->kind != PINNIX_FILE_BLOB || f->file_type.data == nullptr || f->file_type.len == 0)
        return luabind_push_nil(L);
    lua_xstring.push(L, f->file_type);
    return 1;
}

template <uint32_t Kind>
int file_is(lua_State *L) {
    return luabind_push_bool(L, check_file(L, 1)->kind == Kind);
}

int file_isroot(lua_State *L) {
    return luabind_push_bool(L, !is_member(check_file(L, 1)));
}

int file_source(lua_State *L) {
    const pinnix_file *f = check_file(L, 1);
    // The origin decides which source pointer applies, so it is tested before that pointer is
    // read. Any other origin, or a null pointer, gives nil.
    if (f->origin == PINNIX_FILE_FROM_ARCHIVE && f->source.archive != nullptr) {
        lua_vqfile.push(L, f->source.archive);
    } else if (f->origin == PINNIX_FILE_FROM_MIME_PART && f->source.part != nullptr) {
        lua_vqmimepart.push(L, f->source.part);
    } else {
        return luabind_push_nil(L);
    }
    return 1;
}

int file_children(lua_State *L) {
    const pinnix_file *f = check_file(L, 1);
    pinnix_file *const *items = nullptr;
    uint64_t count = 0;
    if (!child_list(L, f, 2, &items, &count)) return luabind_push_nil(L);
    // The count is just a sizing hint. From 2^20 on the hint is 0 and the table grows as it fills,
    // which avoids a huge allocation up front and keeps the cast to int in range.
    lua_createtable(L, 0, count < (1u << 20) ? static_cast<int>(count) : 0);
    lua_Integer unnamed = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const pinnix_file *child = items[i];
        if (child == nullptr) continue;
        if (child->path.data != nullptr) {
            luabind_push_text(L, &child->path);
        } else {
            // Children without a path get integer keys of their own, counted apart from the array
            // index: paths "a", null, null give the keys "a", 1 and 2.
            lua_pushinteger(L, ++unnamed);
        }
        lua_vqfile.push(L, child);
        lua_rawset(L, -3);
    }
    return 1;
}

int file_child_names(lua_State *L) {
    const pinnix_file *f = check_file(L, 1);
    pinnix_file *const *items = nullptr;
    uint64_t count = 0;
    if (!child_list(L, f, 2, &items, &count)) return luabind_push_nil(L);
    bool paths = lua_toboolean(L, 3) != 0;
    lua_createtable(L, count < (1u << 20) ? static_cast<int>(count) : 0, 0);
    for (uint64_t i = 0; i < count; ++i) {
        if (items[i] == nullptr) continue;
        const vq_string &text = paths ? items[i]->path : items[i]->name;
        if (text.data == nullptr) continue;
        luabind_push_text(L, &text);
        // The key is the place in the item array, so skipped items leave holes: with texts at
        // indexes 0 and 2 only, the keys are 1 and 3. Scripts should use pairs, as ipairs would
        // stop at the first hole.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

// Iterator state; upvalues: 1 this, 2 the file object (checked at every step), 3 the pattern string.
struct ChildWalk {
    pinnix_file *const *items;
    uint64_t count;  // taken at the call
    // Index of the next item to look at, kept between steps.
    uint64_t position;
    bool filtered;
    PatternMatcher matcher;
};

// The matcher is reused from name to name, so the subject must be set before each find. A child
// without a name does not match any pattern.
bool name_matches(PatternMatcher *m, const pinnix_file *child) {
    if (child->name.data == nullptr) return false;
    m->set_subject(child->name);
    return m->find(0);
}

int child_step(lua_State *L) {
    // Drops the arguments a generic for passes in, so that the file object pushed next lands at
    // index 1, where check_file looks.
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(2));
    check_file(L, 1);  // refuses an iterator whose message has ended
    auto *w = static_cast<ChildWalk *>(lua_touserdata(L, lua_upvalueindex(1)));
    while (w->position < w->count) {
        // Moves on before the item is tested, so neither a skipped nor a returned child is seen
        // again.
        uint64_t i = w->position++;
        const pinnix_file *child = w->items[i];
        if (child == nullptr || (w->filtered && !name_matches(&w->matcher, child))) continue;
        lua_vqfile.push(L, child);
        // The second result is the child's 1-based place in the whole array, skipped items
        // included: a first match at index 4 gives 5.
        lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
        return 2;
    }
    return 0;
}

// pattern_arg 0: every child.
int push_child_walk(lua_State *L, int direct_arg, int pattern_arg) {
    const pinnix_file *f = check_file(L, 1);
    // Checked before the archive test, so a bad pattern argument raises an error even for a file
    // that is not an archive. A number is converted in place, so the stack slot then holds the
    // very string this points into.
    const char *pattern = pattern_arg != 0 ? luaL_checkstring(L, pattern_arg) : nullptr;
    pinnix_file *const *items = nullptr;
    uint64_t count = 0;
    if (!child_list(L, f, direct_arg, &items, &count)) return luabind_push_empty_iterator(L);
    // The state lives in a userdata without a metatable, so Lua frees it without running a
    // destructor; fields added to ChildWalk must not own anything.
    auto *w = new (lua_newuserdatauv(L, sizeof(ChildWalk), 0)) ChildWalk{items, count, 0, pattern != nullptr, {}};
    if (pattern != nullptr) w->matcher.init_pattern(pattern);  // borrowed from upvalue 3
    // The push order fixes the upvalue numbers child_step relies on: state, file, pattern. Without
    // a pattern a nil fills the third place, so three values are there for the closure to take.
    lua_pushvalue(L, 1);
    if (pattern_arg != 0) {
        lua_pushvalue(L, pattern_arg);
    } else {
        lua_pushnil(L);
    }
    lua_pushcclosure(L, child_step, 3);
    return 1;
}

int file_child_iterate(lua_State *L) {
    return push_child_walk(L, 2, 0);
}

int file_child_name_gmatch(lua_State *L) {
    return push_child_walk(L, 3, 2);
}

int file_child_name_match(lua_State *L) {
    const pinnix_file *f = check_file(L, 1);
    const char *pattern = luaL_checkstring(L, 2);
    // The limit defaults to one result, and 0 means no limit.
    lua_Integer max = luaL_optinteger(L, 4, 1);
    if (max < 0) luaL_argerror(L, 4, "cannot be less than zero");
    pinnix_file *const *items = nullptr;
    uint64_t count = 0;
    // A file that is not an archive gives one nil, while an archive without a match returns no
    // values at all.
    if (!child_list(L, f, 3, &items, &count)) return luabind_push_nil(L);
    PatternMatcher m;
    m.init_pattern(pattern);
    int pushed = 0;
    for (uint64_t i = 0; i < count && (max == 0 || pushed < max); ++i) {
        if (items[i] == nullptr || !name_matches(&m, items[i])) continue;
        // Each match stays on the stack as a separate result, and Lua guarantees a C function only
        // a small number of free slots, so room is requested per result.
        if (!lua_checkstack(L, 1)) luaL_error(L, "could not push file result onto stack");
        lua_vqfile.push(L, items[i]);
        ++pushed;
    }
    return pushed;
}

int file_istruncated(lua_State *L) {
    const pinnix_file *f = check_file(L, 1);
    // The flag counts just for archive members; a root file gives false whatever the field holds.
    return luabind_push_bool(L, is_member(f) && f->truncated != 0);
}

int file_iscorrupted(lua_State *L) {
    const pinnix_file *f = check_file(L, 1);
    return luabind_push_bool(L, is_member(f) && f->corrupted != 0);
}

int file_crc32(lua_State *L) {
    const pinnix_file *f = check_file(L, 1);
    if (!is_member(f)) return luabind_push_nil(L);
    lua_pushinteger(L, f->crc32);
    return 1;
}

int file_depth(lua_State *L) {
    const pinnix_file *f = check_file(L, 1);
    // A root file has depth 0 and nesting counts from 0, so a member with nesting 0 has depth 1
    // and one with nesting 2 has depth 3.
    lua_pushinteger(L, is_member(f) ? static_cast<lua_Integer>(f->nesting + 1) : 0);
    return 1;
}

int file_position(lua_State *L) {
    const pinnix_file *f = check_file(L, 1);
    if (!is_member(f)) return luabind_push_nil(L);
    lua_pushinteger(L, static_cast<lua_Integer>(f->position));
    return 1;
}

int file_isconverted(lua_State *L) {
    return luabind_push_bool(L, check_file(L, 1)->converted != 0);
}

// A conversion value: text as a string less one trailing NUL, a number as an integer.
void push_meta_value(lua_State *L, const void *value, int32_t length) {
    // A null value marks a number, which is then carried in length itself.
    if (value == nullptr) {
        lua_pushinteger(L, length);
        return;
    }
    // A negative length is taken as empty text. Only one NUL is removed: the three bytes 'a', NUL,
    // NUL give a string of two.
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    const char *text = static_cast<const char *>(value);
    if (n > 0 && text[n - 1] == '\0') --n;
    lua_pushlstring(L, text, n);
}

int file_cvt_meta(lua_State *L) {
    const pinnix_file *f = check_file(L, 1);
    // Tests for an absent argument, not for nil: an explicit nil is handled as a name and goes
    // through the argument check. With a name the result is one value, without one a table of all
    // named entries.
    if (!lua_isnone(L, 2)) {
        luabind_text_cstr name;
        luabind_check_text_cstr(L, 2, &name);
        if (f->conversion == nullptr) return luabind_push_nil(L);
        const void *value = nullptr;
        int32_t length = 0;
        pinnix_kv_data_get(f->conversion, name.cstr, &value, &length);
        push_meta_value(L, value, length);
        return 1;
    }
    // Without a name an unconverted file returns no values, unlike the nil of the lookup by name.
    if (f->conversion == nullptr) return 0;
    const pinnix_kv_data *data = f->conversion;
    lua_createtable(L, 0, data->count < (1u << 20) ? static_cast<int>(data->count) : 0);
    for (uint64_t i = 0; i < data->count; ++i) {
        const pinnix_kv_data_item &item = data->items[i];
        if (item.name == nullptr) continue;
        lua_pushstring(L, item.name);
        push_meta_value(L, item.value, item.length);
        // When two entries share a name, the later one overwrites the earlier.
        lua_rawset(L, -3);
    }
    return 1;
}

const luaL_Reg file_methods[] = {
    {"size", file_size},
    {"content", file_content},
    {"name", file_name},
    {"path", file_path},
    {"extension", file_extension},
    {"type", file_type},
    {"isblob", file_is<PINNIX_FILE_BLOB>},
    {"isdirectory", file_is<PINNIX_FILE_DIRECTORY>},
    {"isarchive", file_is<PINNIX_FILE_ARCHIVE>},
    {"isroot", file_isroot},
    {"source", file_source},
    {"children", file_children},
    {"child_names", file_child_names},
    {"child_iterate", file_child_iterate},
    {"child_name_match", file_child_name_match},
    {"child_name_gmatch", file_child_name_gmatch},
    {"istruncated", file_istruncated},
    {"iscorrupted", file_iscorrupted},
    {"crc32", file_crc32},
    {"depth", file_depth},
    {"position", file_position},
    {"isconverted", file_isconverted},
    {"cvt_meta", file_cvt_meta},
    {nullptr, nullptr},
};

// The length operator shares file_size, so #file and file:size() both give the content's byte
// count.
const luaL_Reg file_metamethods[] = {{"__tostring", file_tostring}, {"__len", file_size}, {nullptr, nullptr}};

}  // namespace

const LuaObject<const pinnix_file *> lua_vqfile(VQFILE, file_methods, file_metamethods, LUA_OBJECT_MESSAGE);
