/*
 * Lets scripts read an analysed mail message through eight value types. A script starts from the
 * analysis or from a set of object sequences and moves on to headers, MIME parts, entities and
 * objects, with text handed out mostly as views. The values hold pointers into the message, or
 * small records that contain such pointers, so they are registered as LUA_OBJECT_MESSAGE and a
 * method checks its object before reading anything. Iterators are closures over a Walk record and
 * repeat that check on their source object at each step through walk_state.
 */
#include "lua/lua_message.h"

#include <cstring>

#include "analysis/pinnix_mime_header.h"
#include "lua/lua_envelope.h"
#include "lua/lua_file.h"
#include "lua/lua_ip.h"
#include "lua/lua_signature.h"
#include "lua/lua_url.h"
#include "lua/lua_xstring.h"

namespace {

constexpr const char VQHEADER[] = "vqheader";
constexpr const char VQHEADERS[] = "vqheaders";
constexpr const char VQMIMEPART[] = "vqmimepart";
constexpr const char VQENTITY[] = "vqentity";
constexpr const char VQOBJECT[] = "vqobject";
constexpr const char VQSEQUENCE[] = "vqsequence";
constexpr const char VQOBJECTSET[] = "vqobjectset";
constexpr const char VQANALYSIS[] = "vqanalysis";

// Gives the script a vqxstring value over the view rather than a Lua string. An empty view still
// gives a value, which the iterators depend on.
int push_view(lua_State *L, const vq_string &view) {
    lua_xstring.push(L, view);
    return 1;
}

// A view, or nil when it has no bytes.
int push_view_or_nil(lua_State *L, const vq_string &view) {
    if (view.data == nullptr || view.len == 0) return luabind_push_nil(L);
    return push_view(L, view);
}

// Turns a C position into a script position, 0 into 1. It returns 1, so callers add the number of
// values they pushed before it.
int push_index(lua_State *L, uint64_t zero_based) {
    lua_pushinteger(L, static_cast<lua_Integer>(zero_based + 1));
    return 1;
}

// T is deduced from both arguments, which therefore have to agree; this is why callers cast a
// field to the exact record type first.
template <class T>
int push_or_nil(lua_State *L, const LuaObject<const T *> &type, const T *record) {
    if (record == nullptr) return luabind_push_nil(L);
    type.push(L, record);
    return 1;
}

// ---- Iterators ----

// Upvalues of every step: 1 this state, 2 the object the iterator came from (checked at every
// step), 3 a filter text argument (kept alive).
struct Walk {
    // Borrowed and untyped: the step function paired with the walk knows whether these are
    // headers, sequences or pointers to objects, so walk and step must be chosen together.
    const void *items;
    uint64_t count;  // taken at the call
    // Zero-based position of the next item to look at; steps advance it before they push.
    uint64_t position;
    // Points into the script's filter string, so it stays valid only while upvalue 3 holds that
    // string.
    vq_string filter;
    bool filtered;
};

// Common start of the steps. Clearing the stack drops the two arguments a for loop passes, which
// puts the source object at index 1 for the check. The check has to come before the walk is used,
// because items points into the message.
Walk *walk_state(lua_State *L, const LuaObjectBase &guard) {
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(2));
    guard.check(L, 1);  // refuses an iterator whose message has ended
    return static_cast<Walk *>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Pushes the step closure over walk; guard is the stack index of the source object, filter_arg the
// argument holding the filter text (0 for none).
int push_walk(lua_State *L, const Walk &walk, int guard, int filter_arg, lua_CFunction step) {
    // A relative index would name another slot once the userdata below is pushed.
    guard = lua_absindex(L, guard);
    void *block = lua_newuserdatauv(L, sizeof(Walk), 0);
    // The caller's Walk is on its C stack, while the closure needs a copy that lives as long as
    // the iterator and keeps its position between steps.
    memcpy(block, &walk, sizeof walk);
    lua_pushvalue(L, guard);
    if (filter_arg != 0) {
        lua_pushvalue(L, filter_arg);
    } else {
        lua_pushnil(L);
    }
    // Pops the three values pushed above, in that order, as upvalues 1 to 3; walk_state relies on
    // the order.
    lua_pushcclosure(L, step, 3);
    return 1;
}

// ---- vqheader ----

const pinnix_header *check_header(lua_State *L, int arg) {
    // The userdata stores a pointer to the record, so check yields a pointer to that pointer and
    // one more dereference reaches the header.
    return *lua_vqheader.check(L, arg);
}

int header_tostring(lua_State *L) {
    // Lua demands a real string from __tostring, so the text is pushed with luabind_push_text and
    // not as a view.
    return luabind_push_text(L, &check_header(L, 1)->whole);
}

int header_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_header(L, 1)->whole.len));
    return 1;
}

int header_whole(lua_State *L) {
    return push_view(L, check_header(L, 1)->whole);
}

// Without a text argument this returns the name; with one it compares, ignoring case, and returns
// a boolean.
int header_name(lua_State *L) {
    const pinnix_header *h = check_header(L, 1);
    vq_string text{};
    if (!luabind_opt_text(L, 2, &text)) return push_view(L, h->name);
    return luabind_push_bool(L, vq_string_equal_nocase(&h->name, &text));
}

// Works on a copy of the view, leaving the record untouched. Only the front is trimmed: " a "
// becomes "a ".
vq_string trimmed_value(const pinnix_header *h) {
    vq_string value = h->value;
    vq_string_trim_leading(&value);
    return value;
}

int header_value(lua_State *L) {
    const pinnix_header *h = check_header(L, 1);
    // A true argument asks for the value with its leading blanks kept.
    return push_view(L, lua_toboolean(L, 2) ? h->value : trimmed_value(h));
}

int header_ismime(lua_State *L) {
    // The lookup needs somewhere to write the id, but only whether it succeeded is used.
    uint32_t id = 0;
    return luabind_push_bool(L, pinnix_mime_header_id(&check_header(L, 1)->name, &id));
}

const luaL_Reg header_methods[] = {
    {"whole", header_whole}, {"name", header_name}, {"value", header_value},
    {"ismime", header_ismime}, {nullptr, nullptr},
};

const luaL_Reg header_metamethods[] = {{"__tostring", header_tostring}, {"__len", header_len}, {nullptr, nullptr}};

// ---- vqheaders ----

const pinnix_header_array *check_headers(lua_State *L, int arg) {
    return *lua_vqheaders.check(L, arg);
}

// Pushes two values, the header and its script position: item 0 comes back with index 1.
int push_header(lua_State *L, const pinnix_header_array *array, uint64_t i) {
    lua_vqheader.push(L, &array->items[i]);
    return push_index(L, i) + 1;
}

int headers_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_headers(L, 1)->count));
    return 1;
}

// Returns the header and its position, so a script can look for the next one of the same name by
// passing the position plus one as argument 3.
int headers_find(lua_State *L) {
    const pinnix_header_array *array = check_headers(L, 1);
    vq_string name = luabind_check_text(L, 2);
    size_t start = 0;
    uint64_t found = 0;
    // The search runs only with a start inside the array. A refused start and a name that is not
    // found look alike to the script: two nils, matching the two results of a hit.
    if (!luabind_opt_index(L, 3, array->count, 1, &start) ||
        !pinnix_header_array_find(array, &name, start, &found))
        return luabind_push_nils(L, 2);
    return push_header(L, array, found);
}

int headers_item(lua_State *L) {
    const pinnix_header_array *array = check_headers(L, 1);
    size_t i = 0;
    if (!luabind_test_index(L, 2, array->count, &i)) return luabind_push_nil(L);
    lua_vqheader.push(L, &array->items[i]);
    return 1;
}

int headers_step(lua_State *L) {
    Walk *w = walk_state(L, lua_vqheaders);
    const auto *items = static_cast<const pinnix_header *>(w->items);
    while (w->position < w->count) {
        // The position moves on before the filter is applied, so skipped headers are not seen
        // again. The index returned counts the whole array: matches at items 0 and 3 give 1 and 4.
        uint64_t i = w->position++;
        if (w->filtered && !vq_string_equal_nocase(&items[i].name, &w->filter)) continue;
        lua_vqheader.push(L, &items[i]);
        return push_index(L, i) + 1;
    }
    // Returning no value leaves the loop variable nil, which ends a for loop.
    return 0;
}

int headers_iterate(lua_State *L) {
    const pinnix_header_array *array = check_headers(L, 1);
    Walk w{array->items, array->count, 0, {}, false};
    // When a filter is given, argument 2 is also handed to push_walk below, which keeps the string
    // behind this view alive.
    w.filtered = luabind_opt_text(L, 2, &w.filter);
    if (array->count == 0) return luabind_push_empty_iterator(L);
    return push_walk(L, w, 1, w.filtered ? 2 : 0, headers_step);
}

// Gives name, trimmed value and position. The name goes through push_view and not
// push_view_or_nil, since a nil first result would end the loop early at a header with an empty
// name.
int headers_pairs_step(lua_State *L) {
    Walk *w = walk_state(L, lua_vqheaders);
    if (w->position >= w->count) return 0;
    uint64_t i = w->position++;
    const pinnix_header *h = &static_cast<const pinnix_header *>(w->items)[i];
    push_view(L, h->name);
    push_view(L, trimmed_value(h));
    return push_index(L, i) + 2;
}

// Needs no special case for an empty array: the first step finds position 0 not below count 0 and
// ends the loop.
int headers_pairs(lua_State *L) {
    const pinnix_header_array *array = check_headers(L, 1);
    return push_walk(L, Walk{array->items, array->count, 0, {}, false}, 1, 0, headers_pairs_step);
}

const luaL_Reg headers_methods[] = {
    {"find", headers_find}, {"item", headers_item}, {"iterate", headers_iterate},
    {"pairs", headers_pairs}, {nullptr, nullptr},
};

const luaL_Reg headers_metamethods[] = {{"__len", headers_len}, {nullptr, nullptr}};

// ---- vqmimepart ----

const pinnix_mime_part *check_part(lua_State *L, int arg) {
    return *lua_vqmimepart.check(L, arg);
}

int part_tostring(lua_State *L) {
    return luabind_push_text(L, &check_part(L, 1)->body);
}

// A true argument gives the raw header text as one view; otherwise the result is a vqheaders value
// pointing at the array inside the part.
int part_headers(lua_State *L) {
    const pinnix_mime_part *p = check_part(L, 1);
    if (lua_toboolean(L, 2)) return push_view(L, p->raw_headers);
    lua_vqheaders.push(L, &p->headers);
    return 1;
}

int part_body(lua_State *L) {
    return push_view(L, check_part(L, 1)->body);
}

int part_type(lua_State *L) {
    const pinnix_mime_part *p = check_part(L, 1);
    return push_view_or_nil(L, lua_toboolean(L, 2) ? p->written.media_type : p->type.media_type);
}

// The two forms come from different places: the written type is a view of text, while the other is
// a number looked up in a name table. A number without a name gives nil.
int part_type_major(lua_State *L) {
    const pinnix_mime_part *p = check_part(L, 1);
    if (lua_toboolean(L, 2)) return push_view_or_nil(L, p->written.type);
    const vq_string *name = pinnix_mime_type_major_name(p->type.major);
    if (name == nullptr) return luabind_push_nil(L);
    return luabind_push_text(L, name);
}

int part_type_minor(lua_State *L) {
    const pinnix_mime_part *p = check_part(L, 1);
    return push_view_or_nil(L, lua_toboolean(L, 2) ? p->written.subtype : p->type.subtype);
}

// A part without a parent gives nil, so a script can climb the tree until it meets nil.
int part_parent(lua_State *L) {
    return push_or_nil(L, lua_vqmimepart, static_cast<const pinnix_mime_part *>(check_part(L, 1)->parent));
}

int part_depth(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_part(L, 1)->depth));
    return 1;
}

// Nil means the part is not a multipart; a multipart without children gives an empty table.
int part_children(lua_State *L) {
    const pinnix_mime_part *p = check_part(L, 1);
    if (p->part_class != PINNIX_MIME_MULTIPART) return luabind_push_nil(L);
    const pinnix_mime_multipart &m = p->data.multipart;
    // Only a size hint for the table, whose parameter is an int. From 1048576 children on it is 0
    // and the table grows as it is filled, so a huge count never forces one large allocation up
    // front.
    int hint = m.child_count < 1u << 20 ? static_cast<int>(m.child_count) : 0;
    lua_createtable(L, hint, 0);
    for (uint64_t i = 0; i < m.child_count; ++i) {
        lua_vqmimepart.push(L, m.children[i].part);
        // Stores the child just pushed and pops it, so the table is on top again for the next
        // round; item 0 lands at key 1.
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

// Lua wants a plain function without extra parameters, so the class is a template argument and
// each table entry gets its own instantiation.
template <uint32_t Class>
int part_is(lua_State *L) {
    return luabind_push_bool(L, check_part(L, 1)->part_class == Class);
}

// A view of a field of the part's class data, nil for other classes and when it has no bytes.
template <uint32_t Class, vq_string (*Field)(const pinnix_mime_part *)>
int part_class_view(lua_State *L) {
    const pinnix_mime_part *p = check_part(L, 1);
    // The class is tested before Field runs, because the getters below read the data of one class
    // without checking it themselves.
    if (p->part_class != Class) return luabind_push_nil(L);
    return push_view_or_nil(L, Field(p));
}

// These getters exist to be template arguments of part_class_view: a nested path like
// data.discrete.charset cannot be named by one member pointer.
vq_string field_charset(const pinnix_mime_part *p) {
    return p->data.discrete.charset;
}
vq_string field_file_name(const pinnix_mime_part *p) {
    return p->data.discrete.file_name;
}
vq_string field_preamble(const pinnix_mime_part *p) {
    return p->data.multipart.preamble;
}
vq_string field_epilogue(const pinnix_mime_part *p) {
    return p->data.multipart.epilogue;
}

// Nil covers two cases: the part is not of the message class, or it is but has no root part.
int part_message(lua_State *L) {
    const pinnix_mime_part *p = check_part(L, 1);
    if (p->part_class != PINNIX_MIME_MESSAGE) return luabind_push_nil(L);
    return push_or_nil(L, lua_vqmimepart, static_cast<const pinnix_mime_part *>(p->data.message.root));
}

const luaL_Reg part_methods[] = {
    {"headers", part_headers},
    {"body", part_body},
    {"type", part_type},
    {"type_major", part_type_major},
    {"type_minor", part_type_minor},
    {"parent", part_parent},
    {"depth", part_depth},
    {"children", part_children},
    {"isdiscrete", part_is<PINNIX_MIME_DISCRETE>},
    {"ismultipart", part_is<PINNIX_MIME_MULTIPART>},
    {"ismessage", part_is<PINNIX_MIME_MESSAGE>},
    {"charset", part_class_view<PINNIX_MIME_DISCRETE, field_charset>},
    {"filename", part_class_view<PINNIX_MIME_DISCRETE, field_file_name>},
    {"preamble", part_class_view<PINNIX_MIME_MULTIPART, field_preamble>},
    {"epilogue", part_class_view<PINNIX_MIME_MULTIPART, field_epilogue>},
    {"message", part_message},
    {nullptr, nullptr},
};

const luaL_Reg part_metamethods[] = {{"__tostring", part_tostring}, {nullptr, nullptr}};

// ---- vqentity ----

const pinnix_entity *check_entity(lua_State *L, int arg) {
    return *lua_vqentity.check(L, arg);
}

int entity_tostring(lua_State *L) {
    return luabind_push_text(L, &check_entity(L, 1)->content);
}

int entity_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_entity(L, 1)->content.len));
    return 1;
}

int entity_content(lua_State *L) {
    return push_view(L, check_entity(L, 1)->content);
}

// The stored number is pushed unchanged; it does not go through push_index as the iterator
// positions do.
int entity_index(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_entity(L, 1)->index));
    return 1;
}

int entity_typename(lua_State *L) {
    switch (check_entity(L, 1)->kind) {
        case PINNIX_ENTITY_HEADERS:
            lua_pushliteral(L, "headers");
            return 1;
        case PINNIX_ENTITY_MIME_PART:
            lua_pushliteral(L, "mimepart");
            return 1;
        case PINNIX_ENTITY_ARTIFACT:
            lua_pushliteral(L, "artifact");
            return 1;
        // A kind without a name here gives nil rather than an error, so scripts should expect nil.
        default:
            return luabind_push_nil(L);
    }
}

template <uint32_t Kind>
int entity_is(lua_State *L) {
    return luabind_push_bool(L, check_entity(L, 1)->kind == Kind);
}

int entity_headers(lua_State *L) {
    const pinnix_entity *e = check_entity(L, 1);
    if (e->kind != PINNIX_ENTITY_HEADERS) return luabind_push_nil(L);
    // Pushes the address of the array inside the entity, so nothing is copied and the value
    // depends on the message staying alive.
    lua_vqheaders.push(L, &e->data.headers);
    return 1;
}

int entity_mimepart(lua_State *L) {
    const pinnix_entity *e = check_entity(L, 1);
    if (e->kind != PINNIX_ENTITY_MIME_PART) return luabind_push_nil(L);
    return push_or_nil(L, lua_vqmimepart, static_cast<const pinnix_mime_part *>(e->data.part.part));
}

// Gives two results in either case: two nils for other kinds, otherwise the name and then the
// multipart, which can itself be nil.
int entity_artifact(lua_State *L) {
    const pinnix_entity *e = check_entity(L, 1);
    if (e->kind != PINNIX_ENTITY_ARTIFACT) return luabind_push_nils(L, 2);
    luabind_push_text(L, &e->data.artifact.name);
    return 1 + push_or_nil(L, lua_vqmimepart, static_cast<const pinnix_mime_part *>(e->data.artifact.multipart));
}

const luaL_Reg entity_methods[] = {
    {"content", entity_content},
    {"index", entity_index},
    {"typename", entity_typename},
    {"isheaders", entity_is<PINNIX_ENTITY_HEADERS>},
    {"ismimepart", entity_is<PINNIX_ENTITY_MIME_PART>},
    {"isartifact", entity_is<PINNIX_ENTITY_ARTIFACT>},
    {"headers", entity_headers},
    {"mimepart", entity_mimepart},
    {"artifact", entity_artifact},
    {nullptr, nullptr},
};

const luaL_Reg entity_metamethods[] = {{"__tostring", entity_tostring}, {"__len", entity_len}, {nullptr, nullptr}};

// ---- vqobject ----

const pinnix_object *check_object(lua_State *L, int arg) {
    return *lua_vqobject.check(L, arg);
}

int object_tostring(lua_State *L) {
    return luabind_push_text(L, &check_object(L, 1)->content);
}

int object_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_object(L, 1)->content.len));
    return 1;
}

int object_entity(lua_State *L) {
    return push_or_nil(L, lua_vqentity, static_cast<const pinnix_entity *>(check_object(L, 1)->entity));
}

// A top object returns no value rather than nil. An assignment sees nil either way, but passing
// the call straight to tostring raises an error for the missing argument.
int object_parent(lua_State *L) {
    const pinnix_object *o = check_object(L, 1);
    if (o->parent == nullptr) return 0;
    lua_vqobject.push(L, o->parent);
    return 1;
}

int object_type(lua_State *L) {
    // Indexed by the kind number, so the order must follow the PINNIX_OBJECT constants; kind 3
    // reads "file". A new kind placed among the first five needs its name at the same place.
    static const char *const names[] = {"raw", "headers", "mimepart", "file", "url"};
    uint32_t kind = check_object(L, 1)->kind;
    // The bound keeps the lookup inside the five names.
    if (kind >= sizeof names / sizeof names[0]) return 0;  // e-mail addresses have no type name
    lua_pushstring(L, names[kind]);
    return 1;
}

template <uint32_t Kind>
int object_is(lua_State *L) {
    return luabind_push_bool(L, check_object(L, 1)->kind == Kind);
}

int object_content(lua_State *L) {
    return push_view(L, check_object(L, 1)->content);
}

// Two kinds carry headers, each in its own field of data; a MIME part object gives the headers of
// that part.
int object_headers(lua_State *L) {
    const pinnix_object *o = check_object(L, 1);
    if (o->kind == PINNIX_OBJECT_HEADERS) {
        lua_vqheaders.push(L, &o->data.headers);
    } else if (o->kind == PINNIX_OBJECT_MIME_PART) {
        lua_vqheaders.push(L, &o->data.mime_part.headers);
    } else {
        return luabind_push_nil(L);
    }
    return 1;
}

int object_file(lua_State *L) {
    const pinnix_object *o = check_object(L, 1);
    if (o->kind != PINNIX_OBJECT_FILE) return luabind_push_nil(L);
    return push_or_nil(L, lua_vqfile, static_cast<const pinnix_file *>(o->data.file));
}

int object_url(lua_State *L) {
    const pinnix_object *o = check_object(L, 1);
    if (o->kind != PINNIX_OBJECT_URL) return luabind_push_nil(L);
    lua_vqurl.push(L, &o->data.url);
    return 1;
}

int object_emailaddress(lua_State *L) {
    const pinnix_object *o = check_object(L, 1);
    // The kind is tested first, so data.email is read only for an e-mail object, and a missing
    // record then also gives nil.
    if (o->kind != PINNIX_OBJECT_EMAIL || o->data.email == nullptr) return luabind_push_nil(L);
    lua_vqemailaddress.push(L, o->data.email);  // borrowed: bound to the message, never freed
    return 1;
}

// An empty text marks a digest that was not set, so the first character decides.
bool has_sha256(const pinnix_object *o) {
    return o->attributes.sha256[0] != '\0';
}

int object_hassha256(lua_State *L) {
    return luabind_push_bool(L, has_sha256(check_object(L, 1)));
}

int object_sha256(lua_State *L) {
    const pinnix_object *o = check_object(L, 1);
    if (!has_sha256(o)) return luabind_push_nil(L);
    // The length search stops one byte short of the array, so it stays in bounds even without a
    // terminator: an array of 65 bytes would give at most 64 characters.
    lua_pushlstring(L, o->attributes.sha256, strnlen(o->attributes.sha256, sizeof o->attributes.sha256 - 1));
    return 1;
}

const luaL_Reg object_methods[] = {
    {"entity", object_entity},
    {"parent", object_parent},
    {"type", object_type},
    {"israw", object_is<PINNIX_OBJECT_RAW>},
    {"isheaders", object_is<PINNIX_OBJECT_HEADERS>},
    {"ismimepart", object_is<PINNIX_OBJECT_MIME_PART>},
    {"isfile", object_is<PINNIX_OBJECT_FILE>},
    {"isurl", object_is<PINNIX_OBJECT_URL>},
    {"isemailaddress", object_is<PINNIX_OBJECT_EMAIL>},
    {"content", object_content},
    {"headers", object_headers},
    {"file", object_file},
    {"url", object_url},
    {"emailaddress", object_emailaddress},
    {"hassha256", object_hassha256},
    {"sha256", object_sha256},
    {nullptr, nullptr},
};

const luaL_Reg object_metamethods[] = {{"__tostring", object_tostring}, {"__len", object_len}, {nullptr, nullptr}};

// ---- vqsequence ----

const pinnix_object_sequence *check_sequence(lua_State *L, int arg) {
    // Unlike the pointer types above, this userdata holds the sequence record itself, so one step
    // reaches it. The objects array it refers to still belongs to the message.
    return lua_vqsequence.check(L, arg);
}

int sequence_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_sequence(L, 1)->count));
    return 1;
}

int sequence_name(lua_State *L) {
    return luabind_push_text(L, &check_sequence(L, 1)->name);
}

// The first object, or the one at the index argument; nil when empty or outside.
int push_sequence_object(lua_State *L, const pinnix_object_sequence *s, int index_arg) {
    size_t i = 0;
    // Only a missing argument selects the first object; an explicit nil is passed to the index
    // test like other values.
    if (lua_isnone(L, index_arg)) {
        if (s->count == 0) return luabind_push_nil(L);
    } else if (!luabind_test_index(L, index_arg, s->count, &i)) {
        return luabind_push_nil(L);
    }
    // A null slot inside the sequence gives nil too, so nil does not prove that the index was
    // outside.
    return push_or_nil(L, lua_vqobject, static_cast<const pinnix_object *>(s->objects[i]));
}

int sequence_object(lua_State *L) {
    return push_sequence_object(L, check_sequence(L, 1), 2);
}

// Shared by the iterators of a sequence and of a set. The guard must be the type of the object
// given to push_walk, or the check in walk_state would refuse the source.
int objects_step(lua_State *L, const LuaObjectBase &guard) {
    Walk *w = walk_state(L, guard);
    if (w->position >= w->count) return 0;
    uint64_t i = w->position++;
    lua_vqobject.push(L, static_cast<pinnix_object *const *>(w->items)[i]);
    return push_index(L, i) + 1;
}

// A Lua C function takes only the state, so each guard needs a small function of its own.
int sequence_objects_step(lua_State *L) {
    return objects_step(L, lua_vqsequence);
}

int set_objects_step(lua_State *L) {
    return objects_step(L, lua_vqobjectset);
}

int sequence_iterate(lua_State *L) {
    const pinnix_object_sequence *s = check_sequence(L, 1);
    int64_t max = luabind_opt_max_count(L, 2);
    // Takes the smaller of limit and count: with 5 objects, a limit of 2 visits 2 and a limit of 9
    // visits 5. The comparison is unsigned, so a negative limit would become a huge number and
    // mean no limit.
    uint64_t n = static_cast<uint64_t>(max) < s->count ? static_cast<uint64_t>(max) : s->count;
    return push_walk(L, Walk{s->objects, n, 0, {}, false}, 1, 0, sequence_objects_step);
}

const luaL_Reg sequence_methods[] = {
    {"name", sequence_name}, {"object", sequence_object}, {"iterate", sequence_iterate}, {nullptr, nullptr},
};

const luaL_Reg sequence_metamethods[] = {{"__len", sequence_len}, {nullptr, nullptr}};

// ---- vqobjectset ----

const pinnix_object_sequence_array *check_set(lua_State *L, int arg) {
    return lua_vqobjectset.check(L, arg);
}

// Compares names exactly, not ignoring case as the header search does. If two sequences share a
// name, the first is found and the later one can be reached only by iterating.
const pinnix_object_sequence *find_sequence(const pinnix_object_sequence_array *set, const vq_string *name) {
    for (uint64_t i = 0; i < set->count; ++i)
        if (vq_string_equal(&set->items[i].name, name)) return &set->items[i];
    return nullptr;
}

int set_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_set(L, 1)->count));
    return 1;
}

// Returns the names as separate results, not in a table; an empty set returns nothing.
int set_sequences(lua_State *L) {
    const pinnix_object_sequence_array *set = check_set(L, 1);
    for (uint64_t i = 0; i < set->count; ++i) {
        // Lua guarantees a C function only 20 free stack slots, so room is asked for before each
        // name; a set too large for the stack ends in an error instead of overrunning it.
        if (!lua_checkstack(L, 1)) luaL_error(L, "could not push sequence name onto stack");
        luabind_push_text(L, &set->items[i].name);
    }
    return static_cast<int>(set->count);
}

int set_sequence(lua_State *L) {
    const pinnix_object_sequence_array *set = check_set(L, 1);
    vq_string name = luabind_check_text(L, 2);
    const pinnix_object_sequence *s = find_sequence(set, &name);
    if (s == nullptr) return 0;
    // Copies the sequence record into the new value. The copy shares its objects array with the
    // set, so it is bound to the message as well.
    lua_vqsequence.push(L, *s);
    return 1;
}

int set_sequence_step(lua_State *L) {
    Walk *w = walk_state(L, lua_vqobjectset);
    if (w->position >= w->count) return 0;
    uint64_t i = w->position++;
    // items holds whole sequence records, so this pushes a copy of one, whereas objects_step
    // pushes a pointer taken from its array.
    lua_vqsequence.push(L, static_cast<const pinnix_object_sequence *>(w->items)[i]);
    return push_index(L, i) + 1;
}

int set_sequence_iterate(lua_State *L) {
    const pinnix_object_sequence_array *set = check_set(L, 1);
    return push_walk(L, Walk{set->items, set->count, 0, {}, false}, 1, 0, set_sequence_step);
}

int set_object(lua_State *L) {
    const pinnix_object_sequence_array *set = check_set(L, 1);
    vq_string name = luabind_check_text(L, 2);
    const pinnix_object_sequence *s = find_sequence(set, &name);
    if (s == nullptr) return 0;
    // The name takes argument 2, which moves the optional index to argument 3.
    return push_sequence_object(L, s, 3);
}

int set_object_iterate(lua_State *L) {
    const pinnix_object_sequence_array *set = check_set(L, 1);
    vq_string name = luabind_check_text(L, 2);
    const pinnix_object_sequence *s = find_sequence(set, &name);
    // An unknown name gives an iterator that ends at once, so a script can use the call in a for
    // loop without testing it first.
    if (s == nullptr) return luabind_push_empty_iterator(L);
    // The items belong to the sequence, but the script's object at index 1 is the set, hence the
    // step that checks for a set.
    return push_walk(L, Walk{s->objects, s->count, 0, {}, false}, 1, 0, set_objects_step);
}

const luaL_Reg set_methods[] = {
    {"sequences", set_sequences}, {"sequence", set_sequence}, {"sequence_iterate", set_sequence_iterate},
    {"object", set_object},       {"object_iterate", set_object_iterate}, {nullptr, nullptr},
};

const luaL_Reg set_metamethods[] = {{"__len", set_len}, {nullptr, nullptr}};

// ---- vqanalysis ----

const pinnix_analysis *check_analysis(lua_State *L, int arg) {
    return *lua_vqanalysis.check(L, arg);
}

// Nil here means absent, judged by the pointer alone. A part of the message that is present but
// empty gives an empty view, where push_view_or_nil would give nil.
int push_view_if_present(lua_State *L, const vq_string &view) {
    if (view.data == nullptr) return luabind_push_nil(L);
    return push_view(L, view);
}

int analysis_content(lua_State *L) {
    return push_view_if_present(L, check_analysis(L, 1)->content);
}

int analysis_headers(lua_State *L) {
    const pinnix_analysis *a = check_analysis(L, 1);
    // The raw text decides whether there are headers at all, for the parsed form as well as the
    // raw one.
    if (a->headers.raw.data == nullptr) return luabind_push_nil(L);
    if (lua_toboolean(L, 2)) return push_view(L, a->headers.raw);
    lua_vqheaders.push(L, &a->headers.headers);
    return 1;
}

int analysis_body(lua_State *L) {
    return push_view_if_present(L, check_analysis(L, 1)->body);
}

int analysis_envelope(lua_State *L) {
    return push_or_nil(L, lua_vqenvelope, static_cast<const pinnix_envelope *>(check_analysis(L, 1)->envelope));
}

int analysis_mime(lua_State *L) {
    return push_or_nil(L, lua_vqmimepart, static_cast<const pinnix_mime_part *>(check_analysis(L, 1)->mime_root));
}

// No entity array gives nil, while an array with a count of 0 gives an empty table. The elements
// are pointers into the array, stored from key 1 on.
int analysis_entities(lua_State *L) {
    const pinnix_analysis *a = check_analysis(L, 1);
    if (a->entities == nullptr) return luabind_push_nil(L);
    // The same capped size hint as in part_children.
    int hint = a->entity_count < 1u << 20 ? static_cast<int>(a->entity_count) : 0;
    lua_createtable(L, hint, 0);
    for (uint64_t i = 0; i < a->entity_count; ++i) {
        lua_vqentity.push(L, &a->entities[i]);
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

// The signature pointer is also what the other splash methods test, so when this is false they
// return nil.
int analysis_splash_check(lua_State *L) {
    return luabind_push_bool(L, check_analysis(L, 1)->client_signature != nullptr);
}

int analysis_splash_get(lua_State *L) {
    const pinnix_analysis *a = check_analysis(L, 1);
    return push_or_nil(L, lua_vqsignature, static_cast<const pinnix_signature *>(a->client_signature));
}

int analysis_splash_ip(lua_State *L) {
    const pinnix_analysis *a = check_analysis(L, 1);
    if (a->client_signature == nullptr) return luabind_push_nil(L);
    // The address is copied into the vqip, which is not bound to the message and can be kept after
    // it ends.
    lua_vqip.push(L, a->client_ip);
    return 1;
}

// Has three outcomes: nil without a client signature, otherwise true or false for the bulk list. A
// script that only tests for truth cannot tell nil from false.
int analysis_splash_bulk(lua_State *L) {
    const pinnix_analysis *a = check_analysis(L, 1);
    if (a->client_signature == nullptr) return luabind_push_nil(L);
    return luabind_push_bool(L, a->client_in_bulk_list != 0);
}

// An analysis without an index gives nil, so a script has to test the result before calling
// methods on it.
int analysis_signatures(lua_State *L) {
    const pinnix_analysis *a = check_analysis(L, 1);
    return push_or_nil(L, lua_vqsigindex, static_cast<const pinnix_analysis_scope *>(a->index));
}

const luaL_Reg analysis_methods[] = {
    {"content", analysis_content},
    {"headers", analysis_headers},
    {"body", analysis_body},
    {"envelope", analysis_envelope},
    {"mime", analysis_mime},
    {"entities", analysis_entities},
    {"splash_check", analysis_splash_check},
    {"splash_get", analysis_splash_get},
    {"splash_ip", analysis_splash_ip},
    {"splash_bulk", analysis_splash_bulk},
    {"signatures", analysis_signatures},
    {nullptr, nullptr},
};

}  // namespace

const LuaObject<const pinnix_header *> lua_vqheader(VQHEADER, header_methods, header_metamethods, LUA_OBJECT_MESSAGE);
const LuaObject<const pinnix_header_array *> lua_vqheaders(VQHEADERS, headers_methods, headers_metamethods,
                                                           LUA_OBJECT_MESSAGE);
const LuaObject<const pinnix_mime_part *> lua_vqmimepart(VQMIMEPART, part_methods, part_metamethods,
                                                         LUA_OBJECT_MESSAGE);
const LuaObject<const pinnix_entity *> lua_vqentity(VQENTITY, entity_methods, entity_metamethods, LUA_OBJECT_MESSAGE);
const LuaObject<const pinnix_object *> lua_vqobject(VQOBJECT, object_methods, object_metamethods, LUA_OBJECT_MESSAGE);
// The sequence and the set are held by value, the other types here as pointers; the template
// argument must match what the check functions above dereference.
const LuaObject<pinnix_object_sequence> lua_vqsequence(VQSEQUENCE, sequence_methods, sequence_metamethods,
                                                       LUA_OBJECT_MESSAGE);
const LuaObject<pinnix_object_sequence_array> lua_vqobjectset(VQOBJECTSET, set_methods, set_metamethods,
                                                              LUA_OBJECT_MESSAGE);
// Has no metamethods, so nullptr stands in for the table: the analysis defines neither a length
// nor a text form here.
const LuaObject<const pinnix_analysis *> lua_vqanalysis(VQANALYSIS, analysis_methods, nullptr, LUA_OBJECT_MESSAGE);
