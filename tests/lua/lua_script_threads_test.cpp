// Workers on separate threads share only the kept bytecode, the registration objects, the owned-record
// set and the profiler's stream.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lua/lua_script.h"
#include "tests/lua/lua_test_support.h"

namespace {

// Runs one compiled script on several threads at once and counts what goes wrong. The source is
// compiled once; each worker loads the bytecode into its own LuaScript, plays its messages and
// raises an atomic counter on a failed check, read after the joins. A second run in development
// mode also checks the profile file. The script adds the message number to total, so total equals
// that number only when globals start afresh for each message: for message 3 it must be 3, not
// 0+1+2+3.
const char *const script_source =
    "total = 0\n"
    "function chipotle_entity_headers(n) seen = n total = total + n end\n"
    "function chipotle_end() return seen, total, tostring(t.message()) end\n"
    "function spin() while true do end end\n";

void run_worker(const std::string *kept, bool development, int messages, std::atomic<int> *failures) {
    LuaScript w("CLF", luatest::test_components, 4096, development);
    if (!w.load_kept(kept->data(), kept->size())) {
        ++*failures;
        return;
    }
    for (int m = 0; m < messages; ++m) {
        if (!w.begin_message(nullptr, nullptr)) {
            ++*failures;
            return;
        }
        luatest::Recorder rec;
        luatest::CallSpec entity;
        entity.function = "chipotle_entity_headers";
        entity.rec = &rec;
        entity.push = [m](lua_State *L) {
            lua_pushinteger(L, m);
            return 1;
        };
        if (luatest::call_global(w, entity) != LUA_SCRIPT_OK) ++*failures;
        std::string want = std::to_string(m) + ", " + std::to_string(m) + ", message bytes";
        if (luatest::call_text(w, "chipotle_end") != want) ++*failures;
        // spin() never returns by itself, so "code 3" shows that the run was cut off. With 40
        // messages this happens at 0, 8, 16, 24 and 32, and the next message must still give the
        // right results.
        if (m % 8 == 0 && luatest::call_text(w, "spin") != "code 3") ++*failures;
        // Only the address counts: rec is on this thread's stack, so two running workers cannot
        // add the same pointer to the shared set.
        void *rec_ptr = &rec;
        if (!luabind_owned_record_add(rec_ptr) || !luabind_owned_record_remove(rec_ptr)) ++*failures;
        w.end_message();
    }
}

// Compiles the script once and runs it on count workers at the same time; none may fail.
void run_workers(int count, bool development, int messages) {
    luatest::Recorder rec;
    bool ok = false;
    std::string kept = luatest::compile_kept(script_source, &rec, &ok);
    ASSERT_TRUE(ok);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back(run_worker, &kept, development, messages, &failures);
    // The threads hold pointers to kept and failures, which are locals here, so they must all end
    // before this function returns.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(LuaScriptThreads, WorkersRunIndependently) {
    run_workers(6, false, 40);
}

TEST(LuaScriptThreads, DevelopmentWorkersShareTheProfilerStream) {
    char dir[] = "/tmp/luaprof_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/threads.txt";
    // The environment is set before a worker starts, because setenv must not run while another
    // thread reads it.
    setenv("LUAPROF_FILE", path.c_str(), 1);
    setenv("LUAPROF_TYPE", "calls", 1);
    ASSERT_NO_FATAL_FAILURE(run_workers(4, true, 10));
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256];
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "# luaprof_type=calls\n");
    // The first line is already read, so the count starts at 1; a header written by a second
    // worker would raise it.
    int headers = 1, records = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '#') ++headers;
        if (strstr(line, " enter: ") != nullptr || strstr(line, " exit: ") != nullptr) ++records;
    }
    fclose(f);
    EXPECT_EQ(headers, 1);
    EXPECT_GT(records, 0);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
