/*
 * Lets Lua scripts read the parsed parts of one URL without changing it. The two tables at the end
 * map script names to functions, and a call reaches its url_match through check_url. Getters for
 * optional parts test a presence flag before they read the fields behind it, and the has_* helpers
 * keep that test in one place. Single parts mostly go back as views bound to the URL object, which
 * must therefore stay at argument 1. Lists of path segments, query keys and query values go
 * through an iterator with a callback that pushes onto the Lua stack and counts, and that count
 * becomes the number of results.
 */
#include "lua/lua_url.h"

#include "analysis/url_path.h"
#include "lua/lua_ip.h"
#include "lua/lua_xstring.h"

namespace {

constexpr const char VQURL[] = "vqurl";

const url_match *check_url(lua_State *L, int arg) {
    return *lua_vqurl.check(L, arg);
}

// A view of the URL's bytes, bound like the URL object at argument 1.
int push_view(lua_State *L, const vq_string &view) {
    lua_xstring.push_view(L, view, 1);
    return 1;
}

// A URL flagged HTML_SPLIT_BASE is read from its joined text, any other from the text as found.
// The reference points into the url_match, so it is good only as long as that record.
const vq_string &content_of(const url_match *u) {
    return (u->general_flags & HTML_SPLIT_BASE) ? u->joined : u->text;
}

bool has_anchor(const url_match *u, uint32_t flag) {
    return (u->anchor_flags & flag) != 0;
}

// The authority flags are read only once the authority itself is known to be present, so callers
// need no separate anchor test.
bool has_authority_flag(const url_match *u, uint32_t flag) {
    return has_anchor(u, ANCHOR_AUTHORITY) && (u->authority_flags & flag) != 0;
}

// Being marked as an IP host is not enough: the detail must also be v4 or v6. For another ip_kind,
// hostisip gives false and hostip gives nil.
bool host_is_ip(const url_match *u) {
    return has_anchor(u, ANCHOR_AUTHORITY) && u->host_kind == URL_HOST_IP &&
           (u->host_detail.ip_kind == URL_IP_V4 || u->host_detail.ip_kind == URL_IP_V6);
}

// An optional flag: absent reads as def, anything else by its truth value.
bool opt_flag(lua_State *L, int arg, bool def) {
    // lua_isnone is true only for an argument that was not passed, so an explicit nil does not get
    // the default but reads as false.
    return lua_isnone(L, arg) ? def : lua_toboolean(L, arg) != 0;
}

int url_tostring(lua_State *L) {
    return luabind_push_text(L, &content_of(check_url(L, 1)));
}

int url_len(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(content_of(check_url(L, 1)).len));
    return 1;
}

// Builds a table that holds true under the name of each flag that is set. Flags that are not set
// have no entry, so a script reads nil for them, not false.
int url_flags(lua_State *L) {
    url_flag_union_t flags;
    url_flag_union_build(check_url(L, 1), &flags);
    lua_createtable(L, 0, 8);
    for (const url_flag_name &f : url_flag_table) {
        // The word number from the table is checked against the size of the union's array first,
        // because the bit test after it indexes with that number.
        if (f.word >= sizeof flags.words / sizeof flags.words[0] || (flags.words[f.word] & f.bit) == 0)
            continue;
        lua_pushboolean(L, 1);
        // lua_setfield pops the boolean, which leaves the result table on top for the next round
        // and for the return.
        lua_setfield(L, -2, f.name);
    }
    return 1;
}

// The flag is a template argument because a luaL_Reg entry holds a plain function pointer and no
// extra data. Every flag listed in url_methods thus gets its own function.
template <uint32_t Flag>
int url_general(lua_State *L) {
    return luabind_push_bool(L, (check_url(L, 1)->general_flags & Flag) != 0);
}

template <uint32_t Flag>
int url_anchor(lua_State *L) {
    return luabind_push_bool(L, has_anchor(check_url(L, 1), Flag));
}

template <uint32_t Flag>
int url_authority(lua_State *L) {
    return luabind_push_bool(L, has_authority_flag(check_url(L, 1), Flag));
}

// A path flag, read only when the URL has a path.
template <uint32_t Flag>
int url_path_flag(lua_State *L) {
    const url_match *u = check_url(L, 1);
    return luabind_push_bool(L, has_anchor(u, ANCHOR_PATH) && (u->path.flags & Flag) != 0);
}

int url_depth(lua_State *L) {
    lua_pushinteger(L, static_cast<lua_Integer>(check_url(L, 1)->depth));
    return 1;
}

// Gives the text as found even for a split URL, where content gives the joined form instead.
int url_source(lua_State *L) {
    return push_view(L, check_url(L, 1)->text);
}

int url_content(lua_State *L) {
    return push_view(L, content_of(check_url(L, 1)));
}

// Gives nil unless the URL is split and has a non-empty base, so a script does not get an empty
// view here.
int url_base(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if (!(u->general_flags & HTML_SPLIT_BASE) || u->base.data == nullptr || u->base.len == 0)
        return luabind_push_nil(L);
    return push_view(L, u->base);
}

// Nothing for an implied scheme and for a URL found without one (a bare host name).
int url_scheme(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if ((u->general_flags & SCHEME_IMPLIED) || u->scheme.name.data == nullptr || u->scheme.name.len == 0)
        return 0;
    return push_view(L, u->scheme.name);
}

// Looks at the scheme id alone and not at SCHEME_IMPLIED, so the answer does not depend on whether
// scheme returns a value.
int url_ishttp(lua_State *L) {
    uint32_t id = check_url(L, 1)->scheme.id;
    return luabind_push_bool(L, id == URL_SCHEME_HTTP || id == URL_SCHEME_HTTPS);
}

int url_host(lua_State *L) {
    const url_match *u = check_url(L, 1);
    // Returning 0 gives the script no value at all, while hostname and hostip return one nil. The
    // difference shows when the call is the last argument of another call or is counted with
    // select.
    if (!has_anchor(u, ANCHOR_AUTHORITY)) return 0;
    return push_view(L, lua_toboolean(L, 2) ? u->host : u->host_raw);
}

int url_hostisip(lua_State *L) {
    return luabind_push_bool(L, host_is_ip(check_url(L, 1)));
}

// With a true second argument the address comes back as a view of its text, otherwise as an IP
// object made from the host detail. Any host that fails host_is_ip gives nil in both forms.
int url_hostip(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if (!host_is_ip(u)) return luabind_push_nil(L);
    if (lua_toboolean(L, 2)) return push_view(L, u->host_detail.text);
    lua_vqip.push(L, url_host_ip(&u->host_detail));
    return 1;
}

int url_hostname(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if (!has_anchor(u, ANCHOR_AUTHORITY) || u->host_kind != URL_HOST_NAME) return luabind_push_nil(L);
    return push_view(L, u->host_detail.text);
}

int url_port(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if (!has_authority_flag(u, AUTHORITY_PORT)) return 0;
    // The count returned by push_view is dropped because a second value follows: the port text is
    // the first result and the number the second, hence the 2 below.
    push_view(L, lua_toboolean(L, 2) ? u->port_text : u->port_raw);
    lua_pushnumber(L, static_cast<lua_Number>(u->port));
    return 2;
}

int url_userinfo(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if (!has_authority_flag(u, AUTHORITY_USERINFO)) return 0;
    return push_view(L, u->userinfo);
}

int url_username(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if (!has_authority_flag(u, AUTHORITY_USERINFO)) return 0;
    return push_view(L, u->user);
}

int url_password(lua_State *L) {
    const url_match *u = check_url(L, 1);
    // The userinfo flag does not imply a password, so the pointer is tested too. A null password
    // gives nothing, but one that is present with length 0 is pushed as an empty view.
    if (!has_authority_flag(u, AUTHORITY_USERINFO) || u->password.data == nullptr) return 0;
    return push_view(L, u->password);
}

int url_path(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if (!has_anchor(u, ANCHOR_PATH)) return 0;
    return push_view(L, lua_toboolean(L, 2) ? u->path.resolved : u->path.raw);
}

// State carried through the iterators' untyped user pointer. count must match the number of values
// pushed, since the calling method returns it to Lua as its result count.
struct Pushed {
    lua_State *L;
    int count;
};

bool push_segment(const url_segment *segment, size_t, void *user) {
    Pushed *p = static_cast<Pushed *>(user);
    // lua_checkstack reports failure by its result and raises nothing, so the values pushed so far
    // can still be returned. One slot is asked for per value because the number of segments is not
    // limited here.
    if (!lua_checkstack(p->L, 1)) return false;
    luabind_push_text(p->L, &segment->decoded);
    ++p->count;
    return true;
}

// Returns the segments as separate results, not as a table: after three pushes p.count is 3 and
// the script receives three values.
int url_pathsegments(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if (!has_anchor(u, ANCHOR_PATH)) return 0;
    Pushed p{L, 0};
    url_path_foreach_segment(&u->path.raw, push_segment, &p, nullptr, nullptr, lua_toboolean(L, 2) != 0);
    return p.count;
}

// The index is checked against the raw path's segment count whichever path is read, so a resolved
// path with fewer segments gives nil.
int url_pathsegment(lua_State *L) {
    const url_match *u = check_url(L, 1);
    size_t index = 0;
    if (!luabind_test_index(L, 2, u->path.segment_count, &index) || !has_anchor(u, ANCHOR_PATH))
        return luabind_push_nil(L);
    const vq_string &path = lua_toboolean(L, 3) ? u->path.resolved : u->path.raw;
    const char *cursor = path.data;
    // Keeps a null path out of the pointer arithmetic; cursor and end are then both null.
    const char *end = path.data != nullptr ? path.data + path.len : nullptr;
    url_segment segment;
    for (size_t i = 0; url_path_next_segment(cursor, end, &segment, &cursor); ++i) {
        // index counts from 0 here, like i. The segment is returned in its raw form as a view,
        // whereas pathsegments returns decoded copies.
        if (i == index) return push_view(L, segment.raw);
    }
    return luabind_push_nil(L);
}

int url_query(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if (!has_anchor(u, ANCHOR_QUERY)) return 0;
    return push_view(L, u->query.raw);
}

// Pushes the key of every item it is given and does not look for repeats, so a key that occurs
// twice in the query is listed twice.
bool push_key(const url_query_item *item, size_t, void *user) {
    Pushed *p = static_cast<Pushed *>(user);
    if (!lua_checkstack(p->L, 1)) return false;
    luabind_push_text(p->L, &item->key);
    ++p->count;
    return true;
}

int url_querykeys(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if (!has_anchor(u, ANCHOR_QUERY)) return 0;
    Pushed p{L, 0};
    url_query_foreach_item(&u->query.raw, push_key, &p, true);
    return p.count;
}

// key borrows the bytes of the Lua string at argument 2. They stay valid because that argument
// remains on the stack for the whole search.
struct ItemSearch {
    Pushed pushed;
    vq_string key;
    bool case_sensitive;
    bool decode;
};

bool push_value_of_key(const url_query_item *item, size_t, void *user) {
    ItemSearch *s = static_cast<ItemSearch *>(user);
    bool equal = s->case_sensitive ? vq_string_equal(&item->key, &s->key)
                                   : vq_string_equal_nocase(&item->key, &s->key);
    // True means carry on, so the search does not end at the first hit. For the query a=1&b=2&a=3
    // and key a, the values 1 and 3 are pushed and count ends at 2.
    if (!equal) return true;
    if (!lua_checkstack(s->pushed.L, 1)) return false;
    // Without decoding the iterator leaves value empty and the raw value carries it.
    luabind_push_text(s->pushed.L, s->decode ? &item->value : &item->raw_value);
    ++s->pushed.count;
    return true;
}

int url_queryitem(lua_State *L) {
    const url_match *u = check_url(L, 1);
    int type = lua_type(L, 2);
    // The type is tested before lua_tolstring, which gives null for other types and turns a number
    // into a string in place, so that key 5 searches for "5". A bad key raises even when the URL
    // has no query, since the anchor is tested later.
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return luaL_argerror(L, 2, "search key must be string");
    size_t len = 0;
    const char *key = lua_tolstring(L, 2, &len);
    ItemSearch s{{L, 0},
                 vq_string{key, len},
                 opt_flag(L, 3, true),
                 lua_gettop(L) == 4 ? lua_toboolean(L, 4) != 0 : true};
    if (!has_anchor(u, ANCHOR_QUERY)) return 0;
    url_query_foreach_item(&u->query.raw, push_value_of_key, &s, s.decode);
    return s.pushed.count;
}

int url_fragment(lua_State *L) {
    const url_match *u = check_url(L, 1);
    if (!has_anchor(u, ANCHOR_FRAGMENT)) return 0;
    return luabind_push_text(L, &u->fragment);
}

// hasauthority, haspath, hasquery, hasfragment, hasuserinfo and hasport test the same flags as
// host, path, query, fragment, userinfo and port. Keep each pair in step, so that a true answer
// means the getter returns something. The null entry ends the list.
const luaL_Reg url_methods[] = {
    {"flags", url_flags},
    {"isrecursive", url_general<RECURSIVE>},
    {"depth", url_depth},
    {"source", url_source},
    {"content", url_content},
    {"issplit", url_general<HTML_SPLIT_BASE>},
    {"base", url_base},
    {"scheme", url_scheme},
    {"ishttp", url_ishttp},
    {"hasauthority", url_anchor<ANCHOR_AUTHORITY>},
    {"haspath", url_anchor<ANCHOR_PATH>},
    {"hasquery", url_anchor<ANCHOR_QUERY>},
    {"hasfragment", url_anchor<ANCHOR_FRAGMENT>},
    {"hasuserinfo", url_authority<AUTHORITY_USERINFO>},
    {"hasport", url_authority<AUTHORITY_PORT>},
    {"host", url_host},
    {"hostisip", url_hostisip},
    {"hostip", url_hostip},
    {"hostname", url_hostname},
    {"port", url_port},
    {"userinfo", url_userinfo},
    {"username", url_username},
    {"password", url_password},
    {"path", url_path},
    {"pathisrelative", url_path_flag<PATH_RELATIVE>},
    {"pathisstacked", url_path_flag<PATH_RELATIVE_STACKING>},
    {"pathsegments", url_pathsegments},
    {"pathsegment", url_pathsegment},
    {"query", url_query},
    {"querykeys", url_querykeys},
    {"queryitem", url_queryitem},
    {"fragment", url_fragment},
    {nullptr, nullptr},
};

// Both metamethods go through content_of, so the length and the string describe the same text,
// joined when the URL is split.
const luaL_Reg url_metamethods[] = {{"__tostring", url_tostring}, {"__len", url_len}, {nullptr, nullptr}};

}  // namespace

const LuaObject<const url_match *> lua_vqurl(VQURL, url_methods, url_metamethods, LUA_OBJECT_MESSAGE);
