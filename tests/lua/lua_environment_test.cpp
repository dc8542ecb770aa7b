/*
 * Drives a Lua script that calls environment.context, environment.data and environment.out_data,
 * and compares the returned values as text. The fixture owns a context set and an input list,
 * hands them over through pointers in its options, and loads the script from kept bytes. Calls
 * that need this data run between begin_message and end_message. Output flows the other way: the
 * script's writes create a list through options.output_data, which a test reads back and the
 * fixture frees.
 */
#include "lua/lua_environment.h"

#include <gtest/gtest.h>

#include <string>

#include "analysis/pinnix_analyze.h"
#include "analysis/pinnix_context.h"
#include "analysis/pinnix_kv_data.h"
#include "lua/lua_xstring.h"
#include "tests/lua/lua_test_support.h"

namespace {

// The script calls xstring.new, so the xstring component is listed beside the one under test; the
// null pointer ends the list.
const LuaComponent *const components[] = {&lua_xstring, &lua_environment, nullptr};

const char source[] =
    "local function keys(t) local k = {} for name, v in pairs(t) do k[#k + 1] = name .. '=' .. tostring(v) .. "
    "':' .. (math.type(v) or type(v)) end table.sort(k) return table.concat(k, ' ') end\n"
    "local function mt(v) return math.type(v) or type(v) end\n"
    "function context() return environment.context('beta'), environment.context(xstring.new('Alpha')), "
    "environment.context('gamma'), table.concat(environment.context(), ',') end\n"
    "function data() return environment.data('name'), environment.data('COUNT'), mt(environment.data('count')), "
    "environment.data('missing'), #environment.data('raw'), keys(environment.data()) end\n"
    "function out() environment.out_data('Score', 5) environment.out_data('text', xstring.new('ab\\0')) "
    "environment.out_data('half', 2.5) environment.out_data('ignored', {}) environment.out_data('big', (1 << 32) + 3) "
    "return environment.out_data('score'), environment.out_data('never'), #environment.out_data('text'), "
    "environment.out_data('half'), environment.out_data('big'), environment.out_data('ignored'), "
    "keys(environment.out_data()) end\n"
    "function outside() return environment.context('x'), environment.data('x'), environment.out_data('x'), "
    "select('#', environment.context()), select('#', environment.data()), select('#', environment.out_data()), "
    "select('#', environment.out_data('x', 1)) end\n"
    "function bad() return environment.context({}) end\n";

class Environment : public ::testing::Test {
  protected:
    void SetUp() override {
        pinnix_analyze_options_init(&options);
        set = pinnix_context_set_new();
        ASSERT_NE(set, nullptr);
        for (const char *n : {"beta", "Alpha"}) {
            vq_string name{n, strlen(n)};
            ASSERT_TRUE(pinnix_context_set_add(set, &name));
        }
        ASSERT_EQ(pinnix_kv_data_new(&input), PINNIX_KV_OK);
        ASSERT_EQ(pinnix_kv_data_set(input, "Name", "value", 6), PINNIX_KV_OK);  // with its NUL
        // A null value marks an integer entry, and the length argument then carries the number
        // itself, here 42.
        ASSERT_EQ(pinnix_kv_data_set(input, "Count", nullptr, 42), PINNIX_KV_OK);
        // Only one of the two trailing NULs is dropped on reading, so the script sees 3 bytes of
        // these 4.
        ASSERT_EQ(pinnix_kv_data_set(input, "Raw", "ab\0\0", 4), PINNIX_KV_OK);
        options.context = set;
        options.input_data = &input;
        options.output_data = &output;  // no list yet: out_data makes one
        luatest::Recorder rec;
        bool ok = false;
        std::string kept = luatest::compile_kept(source, &rec, &ok, components);
        ASSERT_TRUE(ok) << (rec.errors.empty() ? "" : rec.errors.back());
        ASSERT_TRUE(script.load_kept(kept.data(), kept.size()));
    }
    void TearDown() override {
        pinnix_context_set_free(set);
        pinnix_kv_data_free(input);
        // The list exists only if a script wrote to it; the other tests leave the pointer null.
        if (output != nullptr) pinnix_kv_data_free(output);
    }

    LuaScript script{"CLF", components, 4096, false};
    pinnix_analyze_options options{};
    pinnix_context_set *set = nullptr;
    pinnix_kv_data *input = nullptr;
    pinnix_kv_data *output = nullptr;
};

TEST_F(Environment, ContextAndInputData) {
    ASSERT_TRUE(script.begin_message(&options, nullptr));
    EXPECT_EQ(luatest::call_text(script, "context"), "true, true, false, Alpha,beta");
    // one trailing NUL is dropped from input texts
    EXPECT_EQ(luatest::call_text(script, "data"),
              "value, 42, integer, nil, 3, Count=42:integer Name=value:string Raw=ab" + std::string(1, '\0') + ":string");
    EXPECT_EQ(luatest::call_text(script, "bad"),
              "error: bad argument #1 to 'context' (string or xstring expected, got table)");
    script.end_message();
}

TEST_F(Environment, OutputDataIsSetAndReadIgnoringCase) {
    ASSERT_TRUE(script.begin_message(&options, nullptr));
    // An integer keeps its low 32 bits, so (1 << 32) + 3 reads back as 3. The table value is not
    // stored, so 'ignored' answers 0 just as 'never' does. Unlike input texts, the output text
    // keeps its trailing NUL and has length 3.
    EXPECT_EQ(luatest::call_text(script, "out"),
              "5, 0, 3, 2.5, 3, 0, Score=5:integer big=3:integer half=2.5:string text=ab" + std::string(1, '\0') + ":string");
    script.end_message();
    ASSERT_NE(output, nullptr);
    const void *value = nullptr;
    int32_t length = 0;
    // The list outlives the message, since the fixture owns it. Integers have the same form as in
    // SetUp: no value pointer, and the number in length.
    ASSERT_EQ(pinnix_kv_data_find(output, "SCORE", &value, &length), PINNIX_KV_OK);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 5);
    ASSERT_EQ(pinnix_kv_data_find(output, "text", &value, &length), PINNIX_KV_OK);
    EXPECT_EQ(std::string(static_cast<const char *>(value), static_cast<size_t>(length)), std::string("ab\0", 3));
}

TEST_F(Environment, WithoutOptionsNamesGiveNothingFound) {
    // No begin_message has run yet, so there are no options at all. The last 0 counts the results
    // of out_data as a setter: it returns nothing.
    EXPECT_EQ(luatest::call_text(script, "outside"), "false, nil, 0, 0, 0, 0, 0");
    // a message without sets or data answers the same way
    pinnix_analyze_options empty;
    pinnix_analyze_options_init(&empty);
    ASSERT_TRUE(script.begin_message(&empty, nullptr));
    EXPECT_EQ(luatest::call_text(script, "outside"), "false, nil, 0, 0, 0, 0, 0");
    script.end_message();
}

}  // namespace
