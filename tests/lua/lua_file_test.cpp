// vqfile over files that the built-in zip_file sequence unpacked from a ZIP attachment.

#include "lua/lua_file.h"

#include <gtest/gtest.h>

#include <string>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_run.h"
#include "analysis/flexproc/flexproc_runtime.h"
#include "lua/lua_common.h"
#include "lua/lua_message.h"
#include "tests/analysis/flexproc/flexproc_files_support.h"
#include "tests/lua/lua_test_support.h"

namespace {

// The pointer exists only so that this call runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

// Global because t_set is a plain C function that cannot capture the fixture. unpack fills it and
// TearDown empties it.
pinnix_object_sequence_array g_set{};

int t_set(lua_State *L) {
    lua_vqobjectset.push(L, g_set);
    return 1;
}

const luaL_Reg f_functions[] = {{"set", t_set}, {nullptr, nullptr}};
const LuaLibrary f_library("m", f_functions);
const LuaComponent *const components[] = {&f_library, nullptr};

class LuaFileZip : public FlexprocMessageTest {
  protected:
    // Runs once, before the first test of the suite, so registration is done before a script state
    // is built.
    static void SetUpTestSuite() { ASSERT_TRUE(lua_register_common_components()); }

    // The sequences came from the base fixture's run, so they are freed before the base class
    // tears down. Resetting g_set keeps the next test from seeing freed entries.
    void TearDown() override {
        flexproc_engine_sequences_free(&g_set);
        g_set = {};
        FlexprocMessageTest::TearDown();
    }

    // The engine-14 sequences of the attachment entity of a message carrying archive.
    void unpack(const std::string &archive) {
        vq_string text = flexproc_builtin_list();
        load(std::string(text.data, text.len));
        message(files_support::attachment_message(archive, "outer.zip", "application/zip"));
        on(2);
        ASSERT_EQ(flexproc_engine_sequences(run, 14, &g_set, nullptr), FLEXPROC_OK);
    }

    // Wraps body in a global function f and returns its results as text. Failures to compile or
    // load come back as text too, so the caller's comparison shows them. count() walks with pairs
    // because children are keyed by name, where the # operator would not count them.
    std::string run_script(const std::string &body) {
        luatest::Recorder rec;
        bool ok = false;
        std::string src = "local function count(t) local n = 0 for _ in pairs(t) do n = n + 1 end return n end\n"
                          "function f() " + body + " end";
        std::string kept = luatest::compile_kept(src, &rec, &ok, components);
        if (!ok) return "compile failed: " + (rec.errors.empty() ? std::string() : rec.errors.back());
        LuaScript s("CLF", components, LUA_SCRIPT_MAX_INSTRUCTION_LIMIT, false);
        // begin_message is tried only after the kept bytes have loaded. It gets no options, as the
        // scripts take their objects from m.set().
        if (!s.load_kept(kept.data(), kept.size()) || !s.begin_message(nullptr, nullptr)) return "no message";
        std::string out = luatest::call_text(s, "f");
        s.end_message();
        return out;
    }
};

TEST_F(LuaFileZip, NestedArchiveChildren) {
    std::string inner = files_support::zip({{"deep/b.exe", "MZ inner"}});
    unpack(files_support::zip({{"d/", "", true}, {"a.exe", "MZ outer"}, {"n.zip", inner}}));
    // n.zip is an archive too, so isroot is needed to pick the outer one. Its children include
    // those of the nested archive: d/, a.exe, n.zip and deep/b.exe make 4, and passing true leaves
    // out the directory, giving 3. a.exe has position 2 because d/ comes first, and deep/b.exe has
    // depth 2 because it lies inside n.zip. The 0 passed to child_name_match lets both names
    // through; without it there is one result.
    EXPECT_EQ(run_script("local z for o in m.set():object_iterate('zip_file') do "
                         "  local f = o:file() if f and f:isarchive() and f:isroot() then z = f break end end "
                         "if not z then return 'no archive' end "
                         "local c, d = z:children(), z:children(true) "
                         "local a, b = z:child_name_match('%.exe$', false, 0) "
                         "return count(c), count(d), tostring(c['deep/b.exe']), c['deep/b.exe']:depth(), "
                         "c['a.exe']:position(), c['n.zip']:isarchive(), c['d/']:isdirectory(), "
                         "tostring(a:name()), tostring(b:name()), select('#', z:child_name_match('%.exe$')), "
                         "z:cvt_meta('x')"),
              "4, 3, MZ inner, 2, 2, true, true, a.exe, b.exe, 1, nil");
}

TEST_F(LuaFileZip, FlatFixture) {
    unpack(files_support::fixture("flat.zip"));
    // Each child is rendered as its name, '#' and its content length, so one string checks order,
    // names and sizes together.
    EXPECT_EQ(run_script("local names = {} for o in m.set():object_iterate('zip_file') do local f = o:file() "
                         "if f and f:isarchive() then for c, i in f:child_iterate(true) do "
                         "names[#names + 1] = tostring(c:name()) .. '#' .. #c end end end "
                         "return table.concat(names, ',')"),
              "alpha.txt#" + std::to_string(files_support::alpha_content().size()) + ",beta.bin#" +
                  std::to_string(files_support::beta_content().size()) + ",gamma.txt#" +
                  std::to_string(files_support::gamma_content().size()));
}

}  // namespace
