// One loaded table set read by several script states on their own threads at the same time.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engines/chipotle/chipotle_tables.h"
#include "lua/lua_ip.h"
#include "lua/lua_script.h"
#include "lua/lua_xstring.h"

namespace {

// Checks that several Lua states can read one chipotle_tables set at once. The test imports the
// set before any thread starts, then each of four threads builds its own LuaScript, binds it to
// the shared set, compiles kScript and calls f five times through call_body. Each fully correct
// run raises an atomic counter, which is checked after all threads have been joined; only then is
// the set freed.
const LuaComponent *const components[] = {&lua_xstring, &lua_vqip, &lua_vqcidrv4, &lua_cdf, nullptr};

const char kScript[] =
    "function f(n)\n"
    "  local ok = 0\n"
    "  for i = 0, n - 1 do\n"
    "    local v = cdf.lookup('h', 'key' .. i)\n"
    "    local w, block = cdf.lookup('n', '10.0.' .. (i % 256) .. '.7')\n"
    "    if v and tostring(v) == tostring(i) and tostring(w) == tostring(i % 256) then ok = ok + 1 end\n"
    "  end\n"
    "  local names = 0\n"
    "  for t in cdf.table_iterate('^[hn]$') do names = names + #t end\n"
    "  return ok + names\n"
    "end\n";

// Carries the argument in and the result out; -1 can never equal the expected count.
struct Call {
    int n;
    lua_Integer result = -1;
};

int call_body(LuaScript *s, lua_State *, void *data) {
    Call *c = static_cast<Call *>(data);
    lua_State *F = s->find_function("f");
    if (F == nullptr) return LUA_SCRIPT_FAILED;
    lua_pushinteger(F, c->n);
    void *token = nullptr;
    int code = s->call(1, 1, nullptr, nullptr, nullptr, &token);
    if (code == LUA_SCRIPT_OK) {
        c->result = lua_tointeger(F, -1);
        // Cuts the stack back only after the result has been read, since index -1 would then name
        // another value.
        lua_settop(F, 1);
    }
    return code;
}

TEST(CdfThreads, StatesShareOneSet) {
    constexpr int n = 2000;
    std::string text = "/1:h\n";
    for (int i = 0; i < n; ++i) text += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    text += "/1:n,cidr\n";
    for (int i = 0; i < 256; ++i) text += "10.0." + std::to_string(i) + ".0/24=" + std::to_string(i) + "\n";
    chipotle_tables *tables = chipotle_import_cdf(vq_string{text.data(), text.size()}, nullptr, nullptr);
    ASSERT_NE(tables, nullptr);

    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Built inside the thread because a Lua state must not be used by two threads at once;
            // only the table set is shared.
            LuaScript script("CLF", components, LUA_SCRIPT_MAX_INSTRUCTION_LIMIT, false);
            if (!chipotle_cdf_bind(script.state, tables)) return;
            vq_string source{kScript, sizeof kScript - 1};
            vq_bytebuf out{};
            bool compiled = script.compile(&source, nullptr, nullptr, nullptr, &out);
            // Released before the result is checked, so both paths free the buffer.
            vq_buffer_release(&out);
            if (!compiled) return;
            for (int round = 0; round < 5; ++round) {
                Call c{n};
                // With n = 2000 the result must be 2000 matching lookups plus 2000 and 256
                // entries, 4256 in all.
                if (script.protect(call_body, &c, nullptr, nullptr) == LUA_SCRIPT_OK && c.result == n + n + 256)
                    good.fetch_add(1);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    // Four threads with five rounds each; a failed bind or compile shows up as five missing.
    EXPECT_EQ(good.load(), 20);
    chipotle_tables_free(tables);
}

}  // namespace
