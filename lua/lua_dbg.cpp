/*
 * Backs the script's dbg table: echo turns arguments into text and posts it to the running script,
 * limit and count work on that script's instruction budget, and the other functions report or
 * depend on a process-wide debug switch. In echo every argument becomes one vq_string, a table
 * going through render_table into a TableText, and the whole array is posted in a single call. The
 * bytes behind those items must stay alive until that call returns, so EchoBuffers owns them and
 * frees them on a normal return and when a Lua error unwinds.
 */
#include "lua/lua_dbg.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lua/lua_openers.h"
#include "lua/lua_script.h"

namespace {

// Relaxed loads and stores are enough because the switch stands alone: no other data is published
// through it.
std::atomic<uint32_t> script_debug{0};

constexpr int TABLE_DEPTH = 10;
constexpr size_t FIRST_TABLE_BUFFER = 512;
constexpr int STACK_ITEMS = 64;

// Each pointer on the way to the hook may be null, so all three are tested before echo spends time
// on rendering.
bool has_message_hook(const LuaScript *s) {
    return s != nullptr && s->script_hooks != nullptr && s->script_hooks->messages != nullptr;
}

// One table's text: a heap buffer that grows to at most the cap; freed with its owner, also when a
// Lua error unwinds past it.
class TableText {
  public:
    TableText() = default;
    ~TableText() { free(data_); }
    TableText(const TableText &) = delete;
    TableText &operator=(const TableText &) = delete;

    // False once the cap is reached: the text is complete as far as it goes.
    bool append(lua_State *L, const char *p, size_t n) {
        if (full_) return false;
        // Cuts the piece that would cross the cap: with 1048570 bytes held and 10 to add, 6 are
        // copied and full_ is set. A text that ends exactly on the cap is not yet full; the next
        // non-empty append copies 0 bytes and sets the flag.
        if (len_ + n > LUA_DBG_TABLE_TEXT_CAP) {
            n = LUA_DBG_TABLE_TEXT_CAP - len_;
            full_ = true;
        }
        reserve(L, len_ + n);
        memcpy(data_ + len_, p, n);
        len_ += n;
        return !full_;
    }
    bool append(lua_State *L, const char *s) { return append(L, s, strlen(s)); }
    bool full() const { return full_; }
    // The view borrows the buffer and a later append may move it, so it is taken only after
    // rendering has ended.
    vq_string view() const { return vq_string{data_ != nullptr ? data_ : "", len_}; }

  private:
    char *data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
    bool full_ = false;

    void reserve(lua_State *L, size_t need) {
        if (need <= cap_) return;
        // Doubles from 512 bytes, so a need of 1300 gives 2048. append has already limited need to
        // the cap, so clamping the capacity still leaves enough room.
        size_t cap = cap_ != 0 ? cap_ : FIRST_TABLE_BUFFER;
        while (cap < need) cap *= 2;
        if (cap > LUA_DBG_TABLE_TEXT_CAP) cap = LUA_DBG_TABLE_TEXT_CAP;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated; data_ keeps it and the destructor frees it after the error unwinds.
        char *grown = static_cast<char *>(realloc(data_, cap));
        if (grown == nullptr) luaL_error(L, "could not allocate dynamic buffer space");
        data_ = grown;
        cap_ = cap;
    }
};

// %g keeps six significant digits, so 1234567 is shown as 1.23457e+06. lua_tonumber leaves the
// stack value unchanged, which lets a key be printed in the middle of a lua_next walk.
bool append_number(lua_State *L, TableText *out, int idx, const char *suffix) {
    char buf[64];
    snprintf(buf, sizeof buf, "%g%s", lua_tonumber(L, idx), suffix);
    return out->append(L, buf);
}

// The table at idx into out; false once the cap stops the rendering.
bool render_table(lua_State *L, int idx, int depth, TableText *out) {
    // The pushes below would shift a relative index such as the -1 passed by the recursive call,
    // so it is made absolute first.
    idx = lua_absindex(L, idx);
    luaL_checkstack(L, 4, "could not allocate dynamic buffer space");
    if (!out->append(L, "{")) return false;
    bool first = true;
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
        // Both this exit and the one at the end of the loop remove the key and value, so the stack
        // is balanced for the calling level even when rendering stops early.
        if (!first && !out->append(L, ",")) {
            lua_pop(L, 2);
            return false;
        }
        first = false;
        bool more;
        int key = lua_gettop(L) - 1;
        if (lua_type(L, key) == LUA_TNUMBER) {
            more = append_number(L, out, key, ":");
        } else if (lua_type(L, key) == LUA_TSTRING) {
            // converting the key itself would break next: a copy is converted
            lua_pushvalue(L, key);
            size_t n = 0;
            const char *p = lua_tolstring(L, -1, &n);
            more = out->append(L, p, n) && out->append(L, ":");
            lua_pop(L, 1);
        } else {
            more = out->append(L, luaL_typename(L, key)) && out->append(L, ":");
        }
        if (more) {
            switch (lua_type(L, -1)) {
                case LUA_TBOOLEAN:
                    more = out->append(L, lua_toboolean(L, -1) ? "true" : "false");
                    break;
                case LUA_TNUMBER:
                    more = append_number(L, out, -1, "");
                    break;
                case LUA_TSTRING: {
                    size_t n = 0;
                    const char *p = lua_tolstring(L, -1, &n);
                    more = out->append(L, "\"") && out->append(L, p, n) && out->append(L, "\"");
                    break;
                }
                case LUA_TTABLE:
                    // The outermost table has depth 0, so ten levels are rendered and a table
                    // inside the tenth becomes [table]. This also ends the recursion for a table
                    // that contains itself.
                    if (depth + 1 < TABLE_DEPTH) {
                        more = render_table(L, -1, depth + 1, out);
                        break;
                    }
                    [[fallthrough]];
                default:
                    more = out->append(L, "[") && out->append(L, luaL_typename(L, -1)) && out->append(L, "]");
                    break;
            }
        }
        // Drops the value but leaves the key on top, where lua_next needs it to find the following
        // entry.
        lua_pop(L, 1);
        if (!more) {
            lua_pop(L, 1);
            return false;
        }
    }
    return out->append(L, "}");
}

// Items and table texts of one echo; both freed on every way out.
struct EchoBuffers {
    vq_string stack_items[STACK_ITEMS];
    vq_string *heap_items = nullptr;
    TableText *tables = nullptr;
    size_t table_count = 0;
    ~EchoBuffers() {
        free(heap_items);
        // table_count covers just the constructed texts, so an error halfway through echo destroys
        // those and skips the unused tail of the array.
        for (size_t i = 0; i < table_count; ++i) tables[i].~TableText();
        free(tables);
    }
};

int dbg_echo(lua_State *L) {
    int n = lua_gettop(L);
    LuaScript *s = LuaScript::of(L);
    if (n == 0 || !has_message_hook(s)) return 0;
    EchoBuffers b;
    vq_string *items = b.stack_items;
    if (n > STACK_ITEMS) {
        // Up to 64 arguments use the array inside EchoBuffers; a 65th moves all items to the heap.
        b.heap_items = static_cast<vq_string *>(calloc(static_cast<size_t>(n), sizeof(vq_string)));
        if (b.heap_items == nullptr) return luaL_error(L, "could not allocate buffer space");
        items = b.heap_items;
    }
    size_t tables = 0;
    for (int i = 1; i <= n; ++i)
        if (lua_type(L, i) == LUA_TTABLE) ++tables;
    if (tables != 0) {
        b.tables = static_cast<TableText *>(calloc(tables, sizeof(TableText)));
        if (b.tables == nullptr) return luaL_error(L, "could not allocate dynamic buffer space");
    }
    for (int i = 1; i <= n; ++i) {
        int t = lua_type(L, i);
        if (t == LUA_TTABLE) {
            // The count goes up before rendering starts, so a text whose rendering raises is still
            // freed by EchoBuffers.
            TableText *text = new (&b.tables[b.table_count++]) TableText();
            // The result is ignored on purpose of length: a table cut at the cap is still posted
            // with the text gathered so far.
            render_table(L, i, 0, text);
            items[i - 1] = text->view();
        } else if (t == LUA_TBOOLEAN) {
            items[i - 1] = lua_toboolean(L, i) ? vq_string{"true", 4} : vq_string{"false", 5};
        } else if (!luabind_test_text(L, i, &items[i - 1])) {
            const char *name = luaL_typename(L, i);
            items[i - 1] = vq_string{name, strlen(name)};
        }
    }
    s->post_messages(items, static_cast<size_t>(n));
    return 0;
}

// Without an argument it only reads the limit; otherwise it sets a new one and returns the one
// before. A limit of 0 means none and is reported as nil.
int dbg_limit(lua_State *L) {
    LuaScript *s = LuaScript::of(L);
    uint32_t old = s != nullptr ? s->get_instruction_limit() : 0;
    if (lua_isnone(L, 1)) {
        if (old == 0) return luabind_push_nil(L);
        lua_pushinteger(L, old);
        return 1;
    }
    uint32_t limit = 0;
    // An explicit nil keeps limit at 0, which switches the budget off, and is accepted only in
    // development mode.
    if (lua_isnil(L, 1)) {
        if (s == nullptr || !s->is_development_mode())
            return luaL_error(L, "cannot disable instruction limit in production mode");
    } else {
        limit = static_cast<uint32_t>(luaL_checkinteger(L, 1));
        if (limit == 0) luaL_argerror(L, 1, "instruction limit must be greater than zero");
    }
    if (s != nullptr) {
        s->set_instruction_limit(limit);
        char text[64];
        int len = snprintf(text, sizeof text, "instruction limit set to %u", limit);
        vq_string item{text, static_cast<size_t>(len)};
        s->post_messages(&item, 1);
    }
    if (old == 0) return luabind_push_nil(L);
    lua_pushinteger(L, old);
    return 1;
}

// Outside development mode a true first argument asks for nil instead of the error, so a script
// can probe for the counter.
int dbg_count(lua_State *L) {
    LuaScript *s = LuaScript::of(L);
    if (s != nullptr && s->is_development_mode()) {
        lua_pushinteger(L, s->instruction_count);
        return 1;
    }
    if (lua_toboolean(L, 1)) return luabind_push_nil(L);
    return luaL_error(L, "instruction count not available in production mode");
}

int dbg_enabled(lua_State *L) {
    if (lua_gettop(L) != 0) return luaL_error(L, "function does not accept any arguments");
    return luabind_push_bool(L, luabind_script_debug() != 0);
}

// Finds the type name by searching the registry for the string key whose value is the object's own
// metatable, as registration stores each metatable under its type name. With the switch off it
// returns before looking at its arguments.
int dbg_objecttype(lua_State *L) {
    if (luabind_script_debug() == 0) return 0;
    if (lua_gettop(L) != 1) return luaL_error(L, "function expects one argument");
    if (lua_type(L, 1) != LUA_TUSERDATA || !lua_getmetatable(L, 1)) return luabind_push_nil(L);
    int mt = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, -1, mt)) {
            lua_pop(L, 1);
            return 1;  // the key
        }
        lua_pop(L, 1);
    }
    return luabind_push_nil(L);
}

// Returns the setting as it was before the call, so a script can restore it later.
int dbg_strictstringequal(lua_State *L) {
    if (lua_gettop(L) > 1) return luaL_error(L, "function accepts 0 or 1 argument");
    if (luabind_script_debug() == 0) return 0;
    uint32_t current = luabind_strict_string_equal();
    // An explicit nil takes the default of 1 and so turns the setting on; 0 turns it off and other
    // integers turn it on.
    if (lua_gettop(L) == 1) luabind_set_strict_string_equal(luaL_optinteger(L, 1, 1) != 0 ? 1 : 0);
    lua_pushinteger(L, current);
    return 1;
}

const luaL_Reg dbg_functions[] = {
    {"limit", dbg_limit},
    {"count", dbg_count},
    {"echo", dbg_echo},
    {"enabled", dbg_enabled},
    {"objecttype", dbg_objecttype},
    {"strictstringequal", dbg_strictstringequal},
    {nullptr, nullptr},
};

}  // namespace

const LuaLibrary lua_dbg("dbg", dbg_functions);

uint32_t luabind_script_debug() {
    return script_debug.load(std::memory_order_relaxed);
}

void luabind_set_script_debug(uint32_t value) {
    script_debug.store(value, std::memory_order_relaxed);
}
