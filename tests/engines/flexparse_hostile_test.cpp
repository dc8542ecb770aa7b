// Rule lists of the flexparse engine as a hostile author writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engines/flexparse/flexparse_script.h"
#include "lua/lua_script.h"
#include "tests/lua/lua_test_support.h"

namespace {

using luatest::Recorder;

// Downloaded lists are source text only: a binary chunk (which Lua does not verify) is refused with
// the list's load notice.
TEST(LuaHostile, FlexparseListsRefuseBinaryChunks) {
    std::string kept;
    {
        LuaScript compiler("FMA", nullptr, 4096, false);
        Recorder rec;
        vq_bytebuf out{};
        std::string src = "function get_values() return {} end";
        vq_string source{src.data(), src.size()};
        ASSERT_TRUE(compiler.compile(&source, &luatest::run_hooks, &luatest::script_hooks, &rec, &out));
        kept = luatest::bytes_of(out);
        vq_buffer_release(&out);
    }
    Recorder rec;
    const LuaRunHooks hooks = luatest::run_hooks;
    vq_string text{kept.data(), kept.size()};
    flexparse_fma *fma = flexparse_import_fma(&text, false, &hooks, nullptr, &rec);
    EXPECT_EQ(fma, nullptr);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_NE(rec.errors[0].find("attempt to load a binary chunk"), std::string::npos) << rec.errors[0];
    flexparse_fma_free(fma);
}

// A list's top level runs under the same budget and guards as a message call: native work that
// never returns to the interpreter cannot hang the load (which holds the loading lock).
TEST(LuaHostile, ListTopLevelsEndWithinTheBudget) {
    const char *const tops[] = {
        "string.find(string.rep('a', 10000), '.-.-.-b')\nfunction get_values() return {} end",
        "string.rep('', math.maxinteger)\nwhile true do end",
        "table.move({}, 1, math.maxinteger - 1, 1, {})\nfunction get_values() return {} end",
        "local s = string.rep('x', 64 << 20) for i = 1, 100 do s:upper() end",
    };
    for (const char *top : tops) {
        SCOPED_TRACE(top);
        Recorder rec;
        vq_string text{top, strlen(top)};
        flexparse_fma *fma = flexparse_import_fma(&text, false, &luatest::run_hooks, nullptr, &rec);
        EXPECT_EQ(fma, nullptr);
        EXPECT_EQ(rec.budgets.size(), 1u);
        flexparse_fma_free(fma);
    }
}

}  // namespace
