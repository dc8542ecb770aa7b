/*
 * Implements the content_category object type and the cp function table that chipotle scripts see.
 * Categories are built during global initialization as a tree: a top-level one is handed to the
 * engine's list, a child is appended to its parent, and the state's registry holds the objects.
 * Inside a message, apply, remove and reset go through the installed services, while a per-state
 * mark remembers whether a category is applied. The engine's reply flows back through one helper
 * that clears that mark or stops the script. The cp functions report versions, raise signatures
 * and turn a Received header into a table.
 */
#include "lua/lua_chipotle_lib.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "analysis/pinnix_received.h"
#include "lua/lua_ip.h"

namespace {

constexpr const char CONTENT_CATEGORY[] = "content_category";
// Registry keys: the table of registered categories, and the per-message mark.
constexpr const char REGISTERED_KEY[] = "content_category.registered";
constexpr const char MARK_KEY[] = "content_category.mark";

// Null until services are installed. The release store and acquire load on this slot make the
// table's contents visible to the thread that reads the pointer.
std::atomic<const LuaChipotleServices *> services_slot{nullptr};

// Generation 0 stands for no open message, and a state without a script counts as outside one too.
bool in_message(LuaScript *s) {
    return s != nullptr && s->message_generation() != 0;
}

// Whether a category was applied in the current message (a new message starts without).
struct ApplyMark {
    // Message this mark was last used in; a mismatch with the script's generation makes the
    // applied flag stale.
    uint64_t generation;
    bool applied;
};

// Finds the state's single mark in the registry, creating it on first use, then brings it up to
// date. No end-of-message hook is needed: a mark of {5, true} looked up in generation 6 is
// rewritten to {6, false} here.
ApplyMark *mark_of(lua_State *L, LuaScript *s) {
    ApplyMark *mark = nullptr;
    if (lua_getfield(L, LUA_REGISTRYINDEX, MARK_KEY) == LUA_TUSERDATA) {
        mark = static_cast<ApplyMark *>(lua_touserdata(L, -1));
    } else {
        lua_pop(L, 1);
        mark = static_cast<ApplyMark *>(lua_newuserdatauv(L, sizeof(ApplyMark), 0));
        *mark = ApplyMark{0, false};
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, MARK_KEY);
    }
    // Both branches leave one extra value on the stack, so one pop restores it. The pointer stays
    // good because the registry still refers to the userdata.
    lua_pop(L, 1);
    if (mark->generation != s->message_generation()) *mark = ApplyMark{s->message_generation(), false};
    return mark;
}

ContentCategory *check_category(lua_State *L, int arg) {
    return lua_content_category.check(L, arg);
}

// The script and services of a call that needs an open message.
LuaScript *scoring_script(lua_State *L, const LuaChipotleServices **services) {
    LuaScript *s = LuaScript::of(L);
    *services = lua_chipotle_services();
    // luaL_error does not return, so a caller that gets past this has a non-null script and
    // non-null services and uses both without further tests.
    if (!in_message(s) || *services == nullptr)
        luaL_error(L, "content category applied outside of scoring context");
    return s;
}

// Applies the service's answer to the mark. After NONE_LEFT the next apply in this message is
// treated as a first one again; after CONTINUE the mark stays as it was.
void follow_reply(lua_State *L, LuaScript *s, ApplyMark *mark, LuaCategoryReply reply) {
    if (reply == LUA_CATEGORY_NONE_LEFT) mark->applied = false;
    if (reply == LUA_CATEGORY_STOP) s->raise(L, nullptr);
}

// ---- content_category ----

int cc_multiple(lua_State *L) {
    LuaScript *s = LuaScript::of(L);
    const LuaChipotleServices *services = lua_chipotle_services();
    // lua_isnone is true just for a missing argument. An explicit nil counts as given and fails
    // the boolean check below.
    bool has_flag = !lua_isnone(L, 1);
    if (has_flag && lua_type(L, 1) != LUA_TBOOLEAN)
        luaL_argerror(L, 1, "category configuration argument must be boolean");
    bool message = in_message(s);
    // Read before the flag is changed, so the script gets the previous value back and can restore
    // it later. Called with no argument, the function is a plain query.
    bool old = s != nullptr && services != nullptr && services->multiple(s, message);
    if (has_flag && s != nullptr && services != nullptr) services->set_multiple(s, message, lua_toboolean(L, 1) != 0);
    return luabind_push_bool(L, old);
}

int cc_register(lua_State *L) {
    LuaScript *s = LuaScript::of(L);
    ContentCategory *parent = lua_content_category.test(L, 1);
    // With a category as first argument the two texts move up by one: parent, name, abbreviation
    // are arguments 1, 2, 3; without a parent, name and abbreviation are 1 and 2.
    int first = parent != nullptr ? 2 : 1;
    size_t name_len = 0, abbr_len = 0;
    const char *name = luaL_checklstring(L, first, &name_len);
    const char *abbr = luaL_checklstring(L, first + 1, &abbr_len);
    if (in_message(s)) return luaL_error(L, "content categories can only be registered during global initialization");
    vq_string name_view{name, name_len}, abbr_view{abbr, abbr_len};
    if (!vq_string_is_word(&name_view)) luaL_argerror(L, first, "category name is invalid");
    if (!vq_string_is_word(&abbr_view)) luaL_argerror(L, first + 1, "category abbreviation is invalid");

    // the object first, so that whatever is allocated below is freed by its __gc
    alignas(ContentCategory) unsigned char blank[sizeof(ContentCategory)] = {};
    // Pushing zero bytes gives the userdata its header and metatable; the record is then
    // constructed in place in the block that follows the header.
    void *block = lua_content_category.LuaObjectBase::push(L, blank);
    ContentCategory *c = new (block) ContentCategory();
    int object = lua_gettop(L);

    // The extra byte is for the ':' between the parent's text and this one's. Without a parent
    // both prefixes are 0 and no separator is written.
    size_t parent_abbr = parent != nullptr ? parent->full_abbreviation.len + 1 : 0;
    size_t parent_name = parent != nullptr ? parent->full_name.len + 1 : 0;
    size_t full_abbr_len = parent_abbr + abbr_len, full_name_len = parent_name + name_len;
    // One buffer holds both full texts, each NUL-terminated. For parent "top" / "a" and child
    // "sub" / "bc", the texts are "a:bc" (4 bytes) and "top:sub" (7 bytes), so 4 + 1 + 7 + 1 = 13
    // bytes are allocated.
    c->text = static_cast<char *>(malloc(full_abbr_len + 1 + full_name_len + 1));
    if (c->text == nullptr) return luaL_error(L, "memory allocation error");
    char *p = c->text;
    if (parent != nullptr) {
        memcpy(p, parent->full_abbreviation.data, parent->full_abbreviation.len);
        p[parent->full_abbreviation.len] = ':';
    }
    memcpy(p + parent_abbr, abbr, abbr_len);
    p[full_abbr_len] = '\0';
    char *q = p + full_abbr_len + 1;
    if (parent != nullptr) {
        memcpy(q, parent->full_name.data, parent->full_name.len);
        q[parent->full_name.len] = ':';
    }
    memcpy(q + parent_name, name, name_len);
    q[full_name_len] = '\0';
    // The short texts are the tails of the full ones, so all four views share the buffer and end
    // with the single free in cc_gc.
    c->full_abbreviation = {p, full_abbr_len};
    c->abbreviation = {p + parent_abbr, abbr_len};
    c->full_name = {q, full_name_len};
    c->name = {q + parent_name, name_len};
    c->parent = parent;
    c->children = {nullptr, 0};

    if (parent != nullptr) {
        if (!parent->child_list.append(c)) return luaL_error(L, "memory allocation error");
        // The public view is taken again after each append, because the count has grown and the
        // item array may have moved.
        parent->children = {parent->child_list.items, parent->child_list.count};
    } else {
        const LuaChipotleServices *services = lua_chipotle_services();
        // The engine is told of top-level categories alone; children are reached through their
        // parent's list. With no services the category is still created and kept.
        if (s != nullptr && services != nullptr && !services->register_category(s, c))
            return luaL_error(L, "memory allocation error");
    }
    // the engine's lists point at the record: it lives as long as the state
    if (lua_getfield(L, LUA_REGISTRYINDEX, REGISTERED_KEY) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, REGISTERED_KEY);
    }
    lua_pushvalue(L, object);
    // Appends at the next free array index. The -2 is resolved while the object copy is on top, so
    // it names the registered table.
    lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
    // Drops the table, leaving the new object as the result.
    lua_settop(L, object);
    return 1;
}

int push_text_of(lua_State *L, const vq_string &own, const vq_string &full) {
    // A truthy second argument selects the full text with its parent prefix. A missing argument
    // reads as false and gives the short one.
    const vq_string &v = lua_toboolean(L, 2) ? full : own;
    return luabind_push_text(L, &v);
}

int cc_name(lua_State *L) {
    const ContentCategory *c = check_category(L, 1);
    return push_text_of(L, c->name, c->full_name);
}

int cc_abbreviation(lua_State *L) {
    const ContentCategory *c = check_category(L, 1);
    return push_text_of(L, c->abbreviation, c->full_abbreviation);
}

int cc_apply(lua_State *L) {
    ContentCategory *c = check_category(L, 1);
    const LuaChipotleServices *services = nullptr;
    LuaScript *s = scoring_script(L, &services);
    ApplyMark *mark = mark_of(L, s);
    // The first apply in a message passes whatever the flag says; a later one needs the flag while
    // the mark is set. The script may therefore switch multiple on between two applies.
    if (mark->applied && !services->multiple(s, true))
        return luaL_error(L, "multiple content categories per message disallowed by configuration");
    // Set before the hook's reply is handled, so that a NONE_LEFT answer can clear it again. The
    // other order would lose that answer.
    mark->applied = true;
    follow_reply(L, s, mark, services->apply(s, c));
    return 0;
}

int cc_remove(lua_State *L) {
    ContentCategory *c = check_category(L, 1);
    const LuaChipotleServices *services = nullptr;
    LuaScript *s = scoring_script(L, &services);
    ApplyMark *mark = mark_of(L, s);
    // With nothing applied in this message the hook is not called and the script sees an ordinary
    // return.
    if (mark->applied) follow_reply(L, s, mark, services->remove(s, c));
    return 0;
}

int cc_reset(lua_State *L) {
    const LuaChipotleServices *services = nullptr;
    LuaScript *s = scoring_script(L, &services);
    ApplyMark *mark = mark_of(L, s);
    if (mark->applied) follow_reply(L, s, mark, services->reset(s));
    return 0;
}

int cc_tostring(lua_State *L) {
    return luabind_push_text(L, &check_category(L, 1)->full_name);
}

int cc_gc(lua_State *L) {
    ContentCategory *c = LuaObject<ContentCategory>::raw(L, 1);
    if (c == nullptr) return 0;
    free(c->text);
    // The buffer and the record's own members are released first. The block is then zeroed, which
    // leaves no dangling text pointers in it.
    c->text = nullptr;
    c->~ContentCategory();
    memset(static_cast<void *>(c), 0, sizeof *c);
    return 0;
}

// This table becomes both the global and the objects' __index, so register works as
// content_category.register(name, abbr) and as parent:register(name, abbr). multiple reads its
// flag from argument 1 and is meant for the dot form.
const luaL_Reg category_methods[] = {
    {"multiple", cc_multiple}, {"register", cc_register}, {"name", cc_name}, {"abbreviation", cc_abbreviation},
    {"apply", cc_apply},       {"remove", cc_remove},     {"reset", cc_reset}, {nullptr, nullptr},
};

const luaL_Reg category_metamethods[] = {{"__tostring", cc_tostring}, {"__gc", cc_gc}, {nullptr, nullptr}};

// ---- cp ----

int cp_version(lua_State *L) {
    lua_pushinteger(L, LUA_CP_VERSION);
    return 1;
}

// The analysis library's version record; this build carries no version.
int cp_pinnix(lua_State *L) {
    lua_createtable(L, 0, 5);
    lua_pushliteral(L, "");
    lua_setfield(L, -2, "name");
    lua_pushliteral(L, "x.x.x");
    lua_setfield(L, -2, "version");
    for (const char *key : {"major", "minor", "patch"}) {
        lua_pushinteger(L, 0);
        lua_setfield(L, -2, key);
    }
    return 1;
}

int cp_signature(lua_State *L) {
    LuaScript *s = LuaScript::of(L);
    const LuaChipotleServices *services = lua_chipotle_services();
    if (!in_message(s) || services == nullptr) return luaL_error(L, "cannot generate signatures during initialization");
    vq_string rule = luabind_check_text(L, 1);
    if (!vq_string_is_word(&rule)) luaL_argerror(L, 1, "rule name is not lexically valid");
    vq_string capture{};
    // An absent capture is passed on as null, which differs from a present but empty one. A true
    // answer from the service stops the script with a null stop token.
    bool has_capture = luabind_opt_text(L, 2, &capture);
    if (services->signature(s, &rule, has_capture ? &capture : nullptr)) s->raise(L, nullptr);
    return 0;
}

// Frees the parser's record on every way out.
struct ReceivedRecord {
    pinnix_received r{};
    ~ReceivedRecord() { pinnix_received_free(&r); }
};

// A field as a view of the input when it lies inside it, else as a copy (the parser's own text).
void set_field(lua_State *L, const luabind_text_kind &input, const char *key, const vq_string &field) {
    // An absent field leaves its key unset, so the script reads nil for it.
    if (field.data == nullptr) return;
    // The parser's own text is freed with its record when the call ends, so it has to be copied.
    // Text inside the input may become a view, since a view of an xstring keeps the input's
    // backing value referenced.
    if (vq_string_contains_span(&input.text, &field)) {
        luabind_push_text_kind(L, &input, &field);
    } else {
        luabind_push_text(L, &field);
    }
    lua_setfield(L, -2, key);
}

int cp_parse_received(lua_State *L) {
    // The argument type is checked first, so a wrong type raises even where missing suffixes would
    // have given nil.
    luabind_text_kind input = luabind_check_text_kind(L, 1);
    LuaScript *s = LuaScript::of(L);
    const LuaChipotleServices *services = lua_chipotle_services();
    const pinnix_domain_suffix_set *suffixes =
        s != nullptr && services != nullptr ? services->domain_suffixes(s) : nullptr;
    if (suffixes == nullptr || input.text.data == nullptr) return luabind_push_nil(L);
    ReceivedRecord rec;
    if (pinnix_received_parse(suffixes, input.text.data, input.text.len, &rec.r, nullptr, true) != 1)
        return luabind_push_nil(L);
    const pinnix_received &r = rec.r;
    lua_createtable(L, 0, 10);
    set_field(L, input, "from", r.from);
    set_field(L, input, "from_domain", r.from_domain);
    set_field(L, input, "from_ip_source", r.from_ip_source);
    // The address is an object rather than text, and its key stays unset when the parser found
    // none.
    if (r.from_ip.kind != VQ_IP_NONE) {
        lua_vqip.push(L, r.from_ip);
        lua_setfield(L, -2, "from_ip");
    }
    set_field(L, input, "by", r.by);
    set_field(L, input, "by_domain", r.by_domain);
    set_field(L, input, "recipient", r.recipient);
    set_field(L, input, "via", r.via);
    set_field(L, input, "with", r.with);
    set_field(L, input, "date", r.date);
    return 1;
}

const luaL_Reg cp_functions[] = {
    {"version", cp_version},
    {"pinnix", cp_pinnix},
    {"signature", cp_signature},
    {"parse_received", cp_parse_received},
    {nullptr, nullptr},
};

}  // namespace

void lua_set_chipotle_services(const LuaChipotleServices *services) {
    services_slot.store(services, std::memory_order_release);
}

const LuaChipotleServices *lua_chipotle_services() {
    return services_slot.load(std::memory_order_acquire);
}

// Categories are not bound to a message, so those made during initialization remain usable in each
// message that follows.
const LuaObject<ContentCategory> lua_content_category(CONTENT_CATEGORY, category_methods, category_metamethods,
                                                     LUA_OBJECT_FREE);
const LuaLibrary lua_cp("cp", cp_functions);
const LuaComponent *const lua_chipotle_components[] = {&lua_content_category, &lua_cp, nullptr};
