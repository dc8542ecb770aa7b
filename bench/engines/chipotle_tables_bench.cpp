/*
 * Times lookups in large tables, and the loading of such tables. Fixture imports one shared list
 * text, opens a Lua state and stores the keys in a Lua array beforehand, so the timed loops only
 * fetch a ready key by index and wrap at the end. table_lookups hands that key straight to the
 * table object, while script_lookups goes through the global cdf.lookup, so the gap between the
 * two is the price of the script-side call. The loops pop what they push, which keeps the Lua
 * stack from growing with the iteration count.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "engines/chipotle/chipotle_tables.h"
#include "lua/lua_ip.h"
#include "lua/lua_xstring.h"

namespace {

constexpr int kEntries = 100000;

// Spreads i over the last three octets, so distinct i give distinct addresses in this range: i =
// 99999 is 65536 + 134 * 256 + 159 and gives the octets 10, 1, 134, 159.
std::string address_of(int i) {
    return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

// A hash table "h" of kEntries keys and a CIDR table "n" of kEntries /32 addresses plus /24 and /16
// blocks over them, so CIDR lookups take the longest-prefix path.
std::string make_list() {
    std::string text = "/1:h\n";
    for (int i = 0; i < kEntries; ++i) text += "sender" + std::to_string(i) + "@example.org=" + std::to_string(i) + "\n";
    text += "/1:n,cidr\n10.0.0.0/16=wide\n10.1.0.0/24=narrow\n";
    // Only even i are stored, so half the lookups miss an exact entry. For odd i the blocks
    // decide: i = 5 falls in the /16 block, i = 65541 in the /24 block, and i = 65793 (octets 10,
    // 1, 1, 1) in neither, so the CIDR run also times plain misses.
    for (int i = 0; i < kEntries; i += 2) text += address_of(i) + "=" + std::to_string(i) + "\n";
    return text;
}

// Built on first use and kept for the life of the process, so the text outlasts the tables
// imported from it and the several Fixtures don't pay for it again.
const std::string &list_text() {
    static const std::string text = make_list();
    return text;
}

struct Fixture {
    chipotle_tables *tables = nullptr;
    lua_State *L = nullptr;
    int keys = 0;  // stack index of the key array

    // keys: every key of the hash table, or every address (half of them stored exactly)
    explicit Fixture(bool addresses) {
        const std::string &text = list_text();
        tables = chipotle_import_cdf(vq_string{text.data(), text.size()}, nullptr, nullptr);
        L = luaL_newstate();
        // The lambda captures nothing, so it converts to a lua_CFunction. It returns 0, so
        // whatever the registrations leave on the stack goes away with the call and the key
        // array's index doesn't depend on it.
        lua_pushcfunction(L, [](lua_State *S) {
            luabind_register(S, &lua_xstring);
            luabind_register(S, &lua_vqcidrv4);
            luabind_register(S, &lua_cdf);
            return 0;
        });
        lua_call(L, 0, 0);
        chipotle_cdf_bind(L, tables);
        lua_createtable(L, kEntries, 0);
        // An absolute index, taken while the new table is on top. It stays right while the
        // benchmarks push and pop above it; a relative index would shift.
        keys = lua_gettop(L);
        for (int i = 0; i < kEntries; ++i) {
            std::string k = addresses ? address_of(i) : "sender" + std::to_string(i) + "@example.org";
            lua_pushlstring(L, k.data(), k.size());
            // Lua arrays start at 1, so key i sits at i + 1; the loops that read the keys add the
            // same 1.
            lua_rawseti(L, keys, i + 1);
        }
    }
    // The Lua state goes first because chipotle_cdf_bind tied it to the tables, so they must still
    // exist while it closes.
    ~Fixture() {
        lua_close(L);
        chipotle_tables_free(tables);
    }
};

void table_lookups(benchmark::State &state, bool cidr) {
    Fixture f(cidr);
    const ChipotleDataTable *table = chipotle_tables_find(f.tables, cidr ? vq_string{"n", 1} : vq_string{"h", 1});
    if (table == nullptr) {
        state.SkipWithError("the list did not load");
        return;
    }
    int i = 0;
    size_t found = 0;
    for (auto _ : state) {
        // The pushed key is what index -1 means in the lookup call; the pop after it puts the
        // stack back as it was.
        lua_rawgeti(f.L, f.keys, i + 1);
        size_t index = 0;
        // Counting the hits gives the results a use, and the DoNotOptimize after the loop keeps
        // the compiler from dropping the count.
        found += table->lookup(f.L, -1, true, &index) ? 1 : 0;
        lua_pop(f.L, 1);
        if (++i == kEntries) i = 0;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ChipotleHashLookup(benchmark::State &state) {
    table_lookups(state, false);
}
BENCHMARK(BM_ChipotleHashLookup);

void BM_ChipotleCIDRLookup(benchmark::State &state) {
    table_lookups(state, true);
}
BENCHMARK(BM_ChipotleCIDRLookup);

// cdf.lookup as a script calls it: the name search, the lookup and the two results.
void script_lookups(benchmark::State &state, bool cidr) {
    Fixture f(cidr);
    lua_getglobal(f.L, "cdf");
    lua_getfield(f.L, -1, "lookup");
    // The library table and the function stay on the stack for the whole run. lua_call consumes
    // the function it is given, so the loop pushes a fresh copy from this index each time.
    int fn = lua_gettop(f.L);
    int i = 0;
    for (auto _ : state) {
        lua_pushvalue(f.L, fn);
        lua_pushstring(f.L, cidr ? "n" : "h");
        lua_rawgeti(f.L, f.keys, i + 1);
        // Takes the table name and the key and leaves exactly two results, padded with nil if the
        // function returns fewer. The first is thus at -2, and popping two restores the stack.
        lua_call(f.L, 2, 2);
        benchmark::DoNotOptimize(lua_type(f.L, -2));
        lua_pop(f.L, 2);
        if (++i == kEntries) i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ChipotleCdfLookupHash(benchmark::State &state) {
    script_lookups(state, false);
}
BENCHMARK(BM_ChipotleCdfLookupHash);

void BM_ChipotleCdfLookupCIDR(benchmark::State &state) {
    script_lookups(state, true);
}
BENCHMARK(BM_ChipotleCdfLookupCIDR);

// Loading a table of 100,000 entries: hash keys, or IPv4 addresses.
void BM_ChipotleLoad100k(benchmark::State &state) {
    // Both texts are built the first time the benchmark runs, whichever argument comes first, and
    // are then reused, outside the timed loop. Unlike make_list, each holds a single table, and
    // the address one stores odd i as well.
    static const std::string lists[2] = {
        [] {
            std::string t = "/1:h\n";
            for (int i = 0; i < kEntries; ++i) t += "sender" + std::to_string(i) + "@example.org=" + std::to_string(i) + "\n";
            return t;
        }(),
        [] {
            std::string t = "/1:n,cidr\n";
            for (int i = 0; i < kEntries; ++i) t += address_of(i) + "=" + std::to_string(i) + "\n";
            return t;
        }(),
    };
    const std::string &text = lists[state.range(0)];
    for (auto _ : state) {
        chipotle_tables *t = chipotle_import_cdf(vq_string{text.data(), text.size()}, nullptr, nullptr);
        if (t == nullptr) {
            state.SkipWithError("the list did not load");
            return;
        }
        // Inside the loop, so the figure is load plus free; it also keeps memory level however
        // many iterations run.
        chipotle_tables_free(t);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ChipotleLoad100k)->ArgName("cidr")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
