#pragma once
// Chipotle data tables: the cdfv1 list reader, the table classes and the table set one load makes,
// and the script library `cdf` with its object type `cdftable`.
// - A cdfv1 text holds tables, each a "/" header line followed by key/value entry lines. A hash
//   table answers exact key lookups (keys of at most CHIPOTLE_HASH_KEY_MAX bytes), a CIDR table
//   longest-prefix lookups of an IPv4 or IPv6 address.
// - chipotle_import_cdf reads the whole text into a new set, or reports the first fault through the
//   callback and returns null; whatever it had accepted is then freed, each table once. Memory
//   failure returns null without a report. The text is copied: the caller's bytes may go at once.
// - A set is read-only after the load: any number of threads may read it at the same time. Keys
//   and values are views into the set's own text copy, or copies in its arena when they held
//   escapes; all of them live until chipotle_tables_free.
// - Scripts reach a set through chipotle_cdf_bind: every `cdf` function reads the set bound to the
//   calling state (none bound: every name is missing). Objects the library hands out (cdftable,
//   key and value xstrings) point into the set and are bound to no message, so the set must live
//   as long as the state. A state rebuilt from its kept bytecode (LuaScript's memory-cap rebuild)
//   starts unbound: its owner binds it again.
// - The library objects and the null table are process-wide constants.

#include <cstddef>
#include <cstdint>
#include <lua.hpp>

#include "foundation/vq_arena.h"
#include "foundation/vq_hashtable.h"
#include "foundation/vq_ipset.h"
#include "foundation/vq_list.h"
#include "foundation/vq_string.h"
#include "lua/lua_component.h"

inline constexpr size_t CHIPOTLE_HASH_KEY_MAX = 64;

struct chipotle_tables;
struct chipotle_cdf_parse;

// push_key modes: an xstring (a CIDR table makes a vqcidrv4 of an IPv4 key in mode 0), or a Lua
// string.
enum ChipotleKeyMode : int {
    CHIPOTLE_KEY_NATIVE = 0,
    CHIPOTLE_KEY_XSTRING = 1,
    CHIPOTLE_KEY_STRING = 2,
};

class ChipotleDataTable {
  public:
    struct Entry {
        vq_string line;
        vq_string key;
        vq_string value;  // data null: the entry has no value (an empty value has data)
        uint64_t line_number;
    };

    vq_string name{};
    uint32_t version = 0;  // 0 or 1
    vq_string header_line{};
    uint64_t header_line_number = 0;
    List<Entry, 64> entries;

    ChipotleDataTable() = default;
    virtual ~ChipotleDataTable() = default;
    ChipotleDataTable(const ChipotleDataTable &) = delete;
    ChipotleDataTable &operator=(const ChipotleDataTable &) = delete;

    // Pushes the key of entry index (which must exist); returns 1. May raise (memory).
    virtual int push_key(lua_State *L, size_t index, int mode) const;
    // Looks the argument at stack index k up; true with the entry's index. Non-text arguments are
    // not found; with text_any a number counts as its text. Raises only the stale-object error of
    // an argument whose message has ended.
    virtual bool lookup(lua_State *L, int k, bool text_any, size_t *index) const = 0;
    // Parses one entry line of this table and appends the entry; false after reporting a fault
    // (or on memory failure). The key is not registered yet: add does that.
    virtual bool parse_entry(vq_string line, size_t *index, vq_string *key, vq_string *value,
                             chipotle_cdf_parse *state);
    // Registers the key of entry index; false after reporting a fault (or on memory failure).
    virtual bool add(size_t index, vq_string key, chipotle_cdf_parse *state) = 0;
};

class ChipotleHashTable : public ChipotleDataTable {
  public:
    vq_hashtable table{};  // key -> u32 entry index

    ChipotleHashTable() = default;
    ~ChipotleHashTable() override;
    // Sets the hash table up; false on memory failure.
    bool init();
    bool lookup(lua_State *L, int k, bool text_any, size_t *index) const override;
    bool add(size_t index, vq_string key, chipotle_cdf_parse *state) override;
};

class ChipotleCIDRTable : public ChipotleDataTable {
  public:
    vq_ipset set{};  // block -> {first: entry index + 1, second: 0}

    ChipotleCIDRTable() = default;
    ~ChipotleCIDRTable() override;
    bool init();
    int push_key(lua_State *L, size_t index, int mode) const override;
    bool lookup(lua_State *L, int k, bool text_any, size_t *index) const override;
    bool add(size_t index, vq_string key, chipotle_cdf_parse *state) override;
};

// Stands for a missing table: no name, version 0, no entries; finds and adds nothing.
class ChipotleNullTable : public ChipotleDataTable {
  public:
    ChipotleNullTable() { name = {"", 0}; }
    bool lookup(lua_State *L, int k, bool text_any, size_t *index) const override;
    bool add(size_t index, vq_string key, chipotle_cdf_parse *state) override;
};

// The single null table.
const ChipotleDataTable *chipotle_null_table();

struct chipotle_tables {
    vq_string text{};                             // heap copy of the list text
    List<const ChipotleDataTable *, 64> by_name;  // sorted by vq_string_compare of the names
    ObjectList<ChipotleDataTable> owned;          // in the order accepted; deletes the tables
    vq_arena arena{};                             // unescaped keys and values
};

// item: the offending part of line, or null. line: the line without its line break.
using chipotle_cdf_error_cb = void (*)(const char *message, const vq_string *item, uint64_t line_number,
                                       vq_string line, void *user);

// Reads a cdfv1 text. A null callback drops the report (the load still fails).
chipotle_tables *chipotle_import_cdf(vq_string text, chipotle_cdf_error_cb on_error, void *user);
// Null is ignored.
void chipotle_tables_free(chipotle_tables *tables);
// The table with exactly this name (binary search), or null (also for a null set).
const ChipotleDataTable *chipotle_tables_find(const chipotle_tables *tables, vq_string name);

// The `cdf` library, with the `cdftable` type as its subcomponent.
extern const LuaObject<const ChipotleDataTable *> lua_cdftable;
extern const LuaLibrary lua_cdf;

// Binds the set every `cdf` function of L reads (null: none), in L's registry. Raises nothing:
// false when L is null or memory runs out (the binding is then as it was). Call outside running Lua
// code or from a native function.
bool chipotle_cdf_bind(lua_State *L, const chipotle_tables *tables);
// The set bound to L, or null.
const chipotle_tables *chipotle_cdf_bound(lua_State *L);
