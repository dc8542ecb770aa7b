/*
 * Imports small Lua scripts into the flexparse engine and checks the parser parameters, URL
 * settings and reports that result. A script becomes an fma, an instance is made from it, and a
 * context on that instance serves one message; they are released in reverse order. Callbacks copy
 * errors, budget stops and messages into recorders, the run callbacks finding theirs through g_run
 * and the load callbacks through a user pointer. The unanchored switch and the invisible set
 * outlive a test, so the fixtures put them back. The closing tests take the same path through an
 * instance, its rule states and an analyzer's worker.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "analysis/pinnix_instance.h"
#include "analysis/pinnix_registry.h"
#include "analysis/url_settings.h"
#include "engines/flexparse/flexparse_script.h"
#include "lua/lua_common.h"
#include "lua/lua_common.h"
#include "lua/lua_component.h"

namespace {

// ---- Load reports ----

struct LoadReport {
    uint32_t kind;
    std::string message;
    // Kept apart from line_number, because a report without a position also stores 0 there.
    bool has_position;
    uint64_t line_number;
};

// Reports stay in arrival order and add up over several loads that share one recorder, so counts
// in the tests are running totals.
struct LoadRecorder {
    std::vector<LoadReport> reports;
};

void on_load_report(const pinnix_list_type *, const vq_string *, const pinnix_load_report *r, void *user) {
    static_cast<LoadRecorder *>(user)->reports.push_back(
        {r->kind, std::string(r->message.data ? r->message.data : "", r->message.len), r->position != nullptr,
         r->position ? r->position->line_number : 0});
}

const pinnix_load_callbacks k_load_callbacks = {.error = on_load_report};

// A load context of the kind the instance hands to loaders.
struct FakeLoad {
    // The context below stores the address of this member, so a FakeLoad has to stay where it was
    // built; a copy would still report into the original's recorder.
    LoadRecorder recorder;
    pinnix_load_context context{};
    FakeLoad() {
        // The type is looked up by name in the list type table, so the context carries the same
        // descriptor that a load of an fmav2 list is given.
        context.type = pinnix_list_type_find("fmav2");
        context.callbacks = &k_load_callbacks;
        context.user = &recorder;
    }
};

// Imports text outside development mode with the engine's own compile and timing hooks. The result
// is null when the script is refused or its top level fails; otherwise the caller frees it with
// flexparse_fma_free. Without a load there is no context, so failures show up only as the null
// result.
flexparse_fma *import(const std::string &text, FakeLoad *load = nullptr, bool authenticated = false) {
    // Borrows the characters of text with an explicit length, so source with embedded zero bytes,
    // such as a dumped chunk, arrives whole.
    vq_string s = {text.data(), text.size()};
    return flexparse_import_fma(&s, false, &flexparse_fma_compile_hooks, &flexparse_fma_timing_hooks,
                                load ? &load->context : nullptr, authenticated);
}

// Registers the Lua components once before the first test runs. Scripts below call dbg.echo and
// xstring.new, which need this registration.
class Environment : public ::testing::Environment {
  public:
    // the real script libraries, dbg among them, so scripts can post messages
    void SetUp() override { ASSERT_TRUE(lua_register_common_components()); }
};

// The initializer runs during static initialization, before the tests start. GoogleTest takes
// ownership of the environment object, so it must not be deleted here.
const ::testing::Environment *const k_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// ---- Message runs ----

struct RunRecorder {
    std::vector<std::string> errors;
    // Holds copies of the report structs; the limit that came with each one is at the same index
    // in limits.
    std::vector<LuaBudgetReport> budgets;
    std::vector<uint32_t> limits;
    // One entry for each message call, with its items joined by a bar.
    std::vector<std::string> messages;
    // Gets one entry from each callback of whatever kind, so runs[0] belongs to the first callback
    // and matches errors[0] or budgets[0] only when nothing else was reported before it.
    std::vector<pinnix_run *> runs;
};

// The run callbacks have no user pointer, only a run, so they reach the recorder through this
// global. It has to be set before a context with these hooks is used and cleared before the
// recorder goes away.
RunRecorder *g_run = nullptr;  // the recorder of the running test

void on_run_error(const LuaErrorText *e, pinnix_run *run) {
    g_run->errors.push_back(e->text ? e->text : "<none>");
    g_run->runs.push_back(run);
}

// Pushes to budgets and limits together, which keeps the two lists index for index in step.
void on_run_budget(const LuaBudgetReport *r, uint32_t limit, pinnix_run *run) {
    g_run->budgets.push_back(*r);
    g_run->limits.push_back(limit);
    g_run->runs.push_back(run);
}

void on_run_messages(const vq_string *items, size_t count, pinnix_run *run) {
    std::string joined;
    // The separator goes in front of each item but the first: the items "asked" and "mime" become
    // "asked|mime". Item boundaries therefore stay visible in the expected strings.
    for (size_t i = 0; i < count; ++i) joined += (i ? "|" : "") + std::string(items[i].data, items[i].len);
    g_run->messages.push_back(joined);
    g_run->runs.push_back(run);
}

// Errors and budget stops travel in one hook table and script messages in another, so a test can
// pass null for either of them.
const flexparse_hooks k_run_hooks = {.run_error = on_run_error, .budget_exceeded = on_run_budget};
const flexparse_message_hooks k_message_hooks = {.messages = on_run_messages};

// Aligned blocks that stand for opaque objects. The tests pass their addresses through the engine
// and compare the pointers that come back; no real analysis or run is built.
alignas(8) char fake_analysis_storage[64];
alignas(8) char fake_run_storage[64];
pinnix_analysis *const fake_analysis = reinterpret_cast<pinnix_analysis *>(fake_analysis_storage);
pinnix_run *const fake_run = reinterpret_cast<pinnix_run *>(fake_run_storage);

// Result of one parameter request, copied out so that it can be checked after the context, the
// instance and the fma are gone.
struct Params {
    // Stays false when the import, the instance or the context fails, so a setup failure never
    // looks like an accepted script.
    bool ok = false;
    mime_parse_params p{};
    bool unanchored = false;  // the analysis' switch after the call
};

// Gives each test an empty recorder and a switch that starts as false, and supplies the two
// helpers that carry a script from source to parameters.
class Flexparse : public ::testing::Test {
  protected:
    RunRecorder rec;
    void SetUp() override {
        // Points the callbacks at this fixture's recorder. Tests that clear it assign a new value
        // to rec in place, so the pointer stays good.
        g_run = &rec;
        url_set_unanchored(false);
    }
    void TearDown() override {
        // A script that answers the url call writes the process-wide switch, which would otherwise
        // carry over into the next test.
        url_set_unanchored(false);
        g_run = nullptr;
    }

    // Parameters of one message under a fresh instance of script.
    Params run_script(const std::string &script) {
        // Default values mean a failed call, which is what the early return hands back after a
        // refused import.
        Params out;
        flexparse_fma *fma = import(script);
        EXPECT_NE(fma, nullptr) << script;
        if (!fma) return out;
        out = run_kept(fma);
        // The instance keeps a pointer to the fma, so the fma is freed only now, after run_kept
        // has freed its instance.
        flexparse_fma_free(fma);
        return out;
    }

    // Serves one message on an instance of its own and leaves the fma to the caller, so the same
    // fma can be run again. The order inside is instance, context, parameters, end of context, end
    // of instance.
    Params run_kept(const flexparse_fma *fma) {
        Params out;
        flexparse_instance *instance = flexparse_instance_new(fma);
        EXPECT_NE(instance, nullptr);
        if (!instance) return out;
        flexparse_context *c = flexparse_context_begin(instance, fake_analysis, nullptr, &k_run_hooks,
                                                       &k_message_hooks, fake_run);
        EXPECT_NE(c, nullptr);
        if (c) {
            // Fills the struct with a pattern that matches none of the expected values. A field
            // the engine leaves unwritten then fails the checks, and built-in values seen after a
            // failed script must have been stored by the call itself.
            memset(&out.p, 0x5A, sizeof(out.p));
            out.ok = flexparse_get_parser_params(c, &out.p);
            // Has to be read before the context ends: inside the analysis this gives the analysis'
            // own copy, afterwards the process-wide value.
            out.unanchored = url_unanchored_get();
            flexparse_context_end(c);
        }
        flexparse_instance_free(instance);
        return out;
    }
};

// The values a message gets when no script answer replaces them. They differ from kMimeOk in all
// seven fields, so a check can tell which source a field came from.
void expect_builtin(const mime_parse_params &p) {
    EXPECT_EQ(p.header_parse_version, 1);
    EXPECT_EQ(p.header_max_invalid, 2);
    EXPECT_TRUE(p.header_name_trim);
    EXPECT_EQ(p.mime_part_depth_max, 100);
    EXPECT_EQ(p.mime_rfc822_depth_max, 2);
    EXPECT_EQ(p.mime_boundary_version, 1);
    EXPECT_TRUE(p.mime_param_value_clean);
}

// A script answering mime with the given table body and url with url_unanchored = url.
std::string answer_script(const std::string &mime_fields, const std::string &url = "false") {
    // The arguments are pasted in as Lua source, not as values, so a caller can pass expressions
    // such as 1/0, quoted strings or nil. For other values of pp the function returns nothing.
    return "function get_values(v, pp)\n"
           "  if pp == 'mime' then return {" +
           mime_fields +
           "} end\n"
           "  if pp == 'url' then return { url_unanchored = " +
           url +
           " } end\n"
           "end\n";
}

// A valid answer with no built-in value in it: for example depth 30 against 100 and false against
// true for both booleans. Some tests search this text for an exact field and replace it by length,
// so changing the spacing or the numbers breaks them.
const char kMimeOk[] =
    "header_parse_version = 2, header_max_invalid = 7, header_name_trim = false, mime_part_depth_max = 30,"
    "mime_rfc822_depth_max = 4, mime_boundary_version = 2, mime_param_value_clean = false";

// ---- Built-in script ----

TEST_F(Flexparse, BuiltinScriptGivesTheBuiltinValues) {
    vq_string builtin = flexparse_builtin_script();
    ASSERT_GT(builtin.len, 0u);
    // With no hooks and no load context the import must still work, since neither is needed for a
    // script that loads without trouble.
    flexparse_fma *fma = flexparse_import_fma(&builtin, false, nullptr, nullptr, nullptr);
    ASSERT_NE(fma, nullptr);
    EXPECT_EQ(fma->development_mode, 0);
    EXPECT_GT(fma->bytecode.len, 0u);
    // LUA_SIGNATURE is the four-byte mark at the start of a precompiled Lua chunk.
    EXPECT_EQ(memcmp(fma->bytecode.data, LUA_SIGNATURE, 4), 0);  // kept as bytecode
    url_set_unanchored(true);                                    // the script answers false
    Params p = run_kept(fma);
    EXPECT_TRUE(p.ok);
    expect_builtin(p.p);
    EXPECT_FALSE(p.unanchored);
    // The context has ended by now, so this reads the process-wide value: the script's answer
    // replaced the true set above there as well.
    EXPECT_FALSE(url_unanchored_get());
    EXPECT_TRUE(rec.errors.empty());
    // The same answers twice in a row on one instance.
    flexparse_instance *instance = flexparse_instance_new(fma);
    ASSERT_NE(instance, nullptr);
    // The second pass shows that ending a context leaves the instance ready for another one. Null
    // hooks are accepted too.
    for (int i = 0; i < 2; ++i) {
        flexparse_context *c =
            flexparse_context_begin(instance, fake_analysis, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        mime_parse_params params{};
        EXPECT_TRUE(flexparse_get_parser_params(c, &params));
        expect_builtin(params);
        flexparse_context_end(c);
    }
    flexparse_instance_free(instance);
    flexparse_fma_free(fma);
}

TEST_F(Flexparse, BuiltinGetValuesEdgeAnswers) {
    // get_values itself, called by a wrapper script that includes the built-in source.
    vq_string builtin = flexparse_builtin_script();
    std::string script(builtin.data, builtin.len);
    // The asserts sit at the top level, so a failed one makes the import return null and
    // run_script reports it. Counting results with select tells returning nothing apart from
    // returning nil. The built-in get_values stays the global one, so the run afterwards must
    // succeed as well.
    script +=
        "\nlocal real = get_values\n"
        "assert(real(nil, 'mime') == false)\n"
        "assert(real(2, nil) == false)\n"
        "assert(real(2, 'smtp') == false)\n"
        "assert(real(2, 'html') == nil)\n"
        "assert(select('#', real(1, 'mime')) == 0)\n"
        "assert(not pcall(real, 3, 'mime'))\n"
        "assert(real(2, 'url').url_unanchored == false)\n"
        "assert(#real(2, 'url').url_invisibles == 7)\n"
        "assert(contains({1, 2, 3}, 2) and not contains({1, 2}, 5))\n"
        "assert(get_url_invisibles == nil)\n";
    EXPECT_TRUE(run_script(script).ok);
}

// ---- Parameter checks ----

TEST_F(Flexparse, VersionArgumentIsTheFloatTwo) {
    // A failed assert inside get_values would still leave ok true, because a raised error falls
    // back to the built-in values. The proof is therefore the version 2, where the built-in value
    // is 1, together with the empty error list.
    Params p = run_script(
        "function get_values(v, pp)\n"
        "  assert(math.type(v) == 'float' and v == 2)\n"
        "  if pp == 'mime' then return { header_parse_version = 2, header_max_invalid = 0, header_name_trim "
        "= "
        "true, mime_part_depth_max = 1, mime_rfc822_depth_max = 1, mime_boundary_version = 1, "
        "mime_param_value_clean = true } end\n"
        "  return { url_unanchored = true }\n"
        "end\n");
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.p.header_parse_version, 2);
    EXPECT_TRUE(p.unanchored);
    EXPECT_TRUE(rec.errors.empty());
}

TEST_F(Flexparse, ScriptValuesAreStored) {
    Params p = run_script(answer_script(kMimeOk, "true"));
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.p.header_parse_version, 2);
    EXPECT_EQ(p.p.header_max_invalid, 7);
    EXPECT_FALSE(p.p.header_name_trim);
    EXPECT_EQ(p.p.mime_part_depth_max, 30);
    EXPECT_EQ(p.p.mime_rfc822_depth_max, 4);
    EXPECT_EQ(p.p.mime_boundary_version, 2);
    EXPECT_FALSE(p.p.mime_param_value_clean);
    EXPECT_TRUE(p.unanchored);
}

// A string that Lua can read as a number passes for a number field, whereas 'two' and '1x' fail in
// the wrong-type test.
TEST_F(Flexparse, NumericStringIsAccepted) {
    std::string fields = kMimeOk;
    // 24 is the length of the text being replaced, "header_parse_version = 2".
    fields.replace(fields.find("header_parse_version = 2"), 24, "header_parse_version = \"2\"");
    Params p = run_script(answer_script(fields));
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.p.header_parse_version, 2);
}

struct NumberCase {
    const char *lua;
    int64_t want;
};

// Fractions are cut toward zero, so -3.9 gives -3 and not -4. Values outside 32 bits stop at the
// nearest limit instead of wrapping: 2147483648 gives 2147483647, where keeping the low 32 bits
// would give the most negative number. NaN becomes 0, and numeric strings may be hexadecimal,
// padded with spaces or in exponent form.
TEST_F(Flexparse, NumbersTruncateAndSaturate) {
    const NumberCase cases[] = {
        {"3.9", 3},
        {"-3.9", -3},
        {"1e20", INT32_MAX},
        {"-1e20", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"math.maxinteger", INT32_MAX},
        {"math.mininteger", INT32_MIN},
        {"1/0", INT32_MAX},
        {"-1/0", INT32_MIN},
        {"0/0", 0},
        {"'0x10'", 16},
        {"' 12 '", 12},
        {"'1e3'", 1000},
    };
    for (const NumberCase &c : cases) {
        std::string fields = kMimeOk;
        // 22 is the length of "header_max_invalid = 7". The other fields stay valid, so the
        // outcome depends on this one alone.
        fields.replace(fields.find("header_max_invalid = 7"), 22,
                       std::string("header_max_invalid = ") + c.lua);
        Params p = run_script(answer_script(fields));
        EXPECT_TRUE(p.ok) << c.lua;
        EXPECT_EQ(p.p.header_max_invalid, c.want) << c.lua;
    }
}

struct BadField {
    const char *field;
    const char *value;
    // This also fixes the order in which the engine reads the fields: reordering the reads would
    // change the counts in the cases below.
    size_t stored_before;  // fields of kMimeOk stored before the failing one
};

TEST_F(Flexparse, FieldOfTheWrongTypeFailsAfterStoringTheEarlierOnes) {
    const BadField cases[] = {
        {"header_parse_version", "'two'", 0},
        {"header_max_invalid", "{}", 1},
        {"header_name_trim", "1", 2},
        {"mime_part_depth_max", "true", 3},
        {"mime_rfc822_depth_max", "nil", 4},
        {"mime_boundary_version", "'1x'", 5},
        {"mime_param_value_clean", "'true'", 6},
    };
    for (const BadField &c : cases) {
        // Appends the bad field after the good ones, so the table constructor names that key twice
        // and the later value is the one in effect. With nil the later entry removes the field.
        std::string fields = std::string(kMimeOk) + ", " + c.field + " = " + c.value;
        Params p = run_script(answer_script(fields));
        EXPECT_FALSE(p.ok) << c.field;
        // Fields before the failing one hold the script's values, the others the built-in ones.
        EXPECT_EQ(p.p.header_parse_version, c.stored_before > 0 ? 2 : 1) << c.field;
        // For the case header_max_invalid = {} the count is 1: the version already holds the
        // script's 2, while this field and the ones after it keep 2, true, 100, 2, 1 and true.
        EXPECT_EQ(p.p.header_max_invalid, c.stored_before > 1 ? 7 : 2) << c.field;
        EXPECT_EQ(p.p.header_name_trim, c.stored_before > 2 ? false : true) << c.field;
        EXPECT_EQ(p.p.mime_part_depth_max, c.stored_before > 3 ? 30 : 100) << c.field;
        EXPECT_EQ(p.p.mime_rfc822_depth_max, c.stored_before > 4 ? 4 : 2) << c.field;
        EXPECT_EQ(p.p.mime_boundary_version, c.stored_before > 5 ? 2 : 1) << c.field;
        // This field is read last, so no case gets far enough to store the script's false.
        EXPECT_TRUE(p.p.mime_param_value_clean) << c.field;
    }
}

// The table stops after the fourth field. An absent field reads as nil, which fails like a wrong
// type; there is no fallback to the built-in value for a single field.
TEST_F(Flexparse, MissingFieldFails) {
    Params p =
        run_script(answer_script("header_parse_version = 1, header_max_invalid = 2, header_name_trim = true, "
                                 "mime_part_depth_max = 5"));
    EXPECT_FALSE(p.ok);
}

// An answer of the wrong shape makes the whole call fail, unlike a raised error, after which the
// call still succeeds. A failed mime answer also ends the request before url is asked.
TEST_F(Flexparse, AnswersThatAreNotTablesFail) {
    const char *scripts[] = {
        "function get_values(v, pp) if pp == 'mime' then return 5 end return { url_unanchored = true } end",
        "function get_values(v, pp) if pp == 'mime' then return end return { url_unanchored = true } end",
        "function get_values(v, pp) if pp == 'mime' then return 'x' end return { url_unanchored = true } end",
    };
    for (const char *s : scripts) {
        Params p = run_script(s);
        EXPECT_FALSE(p.ok) << s;
        EXPECT_FALSE(p.unanchored) << s;  // the url call never ran
        expect_builtin(p.p);
    }
    // The switch accepts a boolean and nothing else: the number 1, the string 'true' and nil are
    // refused, without Lua's usual notion of truth.
    Params url_number = run_script(answer_script(kMimeOk, "1"));
    EXPECT_FALSE(url_number.ok);
    Params url_string = run_script(answer_script(kMimeOk, "'true'"));
    EXPECT_FALSE(url_string.ok);
    Params url_missing = run_script(answer_script(kMimeOk, "nil"));
    EXPECT_FALSE(url_missing.ok);
    Params url_not_table =
        run_script(std::string("function get_values(v, pp) if pp == 'mime' then return {") + kMimeOk +
                   "} end return true end");
    EXPECT_FALSE(url_not_table.ok);
}

// Both scripts import without trouble, since a missing or non-callable get_values is noticed only
// when parameters are requested.
TEST_F(Flexparse, NoGetValuesFails) {
    EXPECT_FALSE(run_script("x = 1").ok);
    EXPECT_FALSE(run_script("get_values = { mime = {} }").ok);
}

TEST_F(Flexparse, UrlErrorKeepsTheSwitchAndProceeds) {
    // The fixture starts with false, so true here lets the check tell a kept value from a default
    // one.
    url_set_unanchored(true);
    Params p = run_script(std::string("function get_values(v, pp)\n"
                                      "  if pp == 'url' then error('no url today') end\n"
                                      "  return {") +
                          kMimeOk + "}\nend\n");
    // A raised error is reported through the hook but does not fail the request; the mime answer,
    // fetched earlier, stays in force.
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.p.header_parse_version, 2);
    EXPECT_EQ(p.p.mime_part_depth_max, 30);
    EXPECT_TRUE(p.unanchored);  // kept the value the analysis started with
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_NE(rec.errors[0].find("no url today"), std::string::npos);
    EXPECT_EQ(rec.runs[0], fake_run);
}

TEST_F(Flexparse, MimeErrorLeavesTheBuiltinValues) {
    Params p = run_script(
        "function get_values(v, pp)\n"
        "  if pp == 'mime' then error('broken mime') end\n"
        "  return { url_unanchored = true }\n"
        "end\n");
    // The error costs the script its mime answer only. The url call still follows, which the
    // switch shows by turning true from the fixture's false.
    EXPECT_TRUE(p.ok);
    expect_builtin(p.p);
    EXPECT_TRUE(p.unanchored);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_NE(rec.errors[0].find("broken mime"), std::string::npos);
}

TEST_F(Flexparse, MimeBudgetStopLeavesTheBuiltinValues) {
    Params p = run_script(
        "function get_values(v, pp)\n"
        "  if pp == 'mime' then\n"
        "    while true do end\n"
        "  end\n"
        "  return { url_unanchored = true }\n"
        "end\n");
    EXPECT_TRUE(p.ok);
    expect_builtin(p.p);
    EXPECT_TRUE(p.unanchored);  // the url call gets a fresh budget
    // A budget stop arrives through its own hook and is not repeated as a run error, hence the
    // empty error list below.
    ASSERT_EQ(rec.budgets.size(), 1u);
    EXPECT_EQ(rec.limits[0], FLEXPARSE_INSTRUCTION_LIMIT);
    EXPECT_EQ(rec.runs[0], fake_run);
    EXPECT_TRUE(rec.errors.empty());
}

TEST_F(Flexparse, MetamethodsOfTheAnswerRunInsideTheCall) {
    // A raising __index on the mime answer: a failed call, so the built-in values stay.
    Params raising = run_script(
        "function get_values(v, pp)\n"
        "  if pp == 'mime' then\n"
        "    return setmetatable({}, { __index = function(t, k) error('no field ' .. k) end })\n"
        "  end\n"
        "  return { url_unanchored = true }\n"
        "end\n");
    EXPECT_TRUE(raising.ok);
    expect_builtin(raising.p);
    EXPECT_TRUE(raising.unanchored);
    ASSERT_EQ(rec.errors.size(), 1u);
    // The name in the message shows that header_parse_version is the first field read, so nothing
    // had been stored from the script.
    EXPECT_NE(rec.errors[0].find("no field header_parse_version"), std::string::npos);

    // A looping __index counts into the call's budget.
    rec = RunRecorder();
    Params looping = run_script(
        "function get_values(v, pp)\n"
        "  if pp == 'mime' then\n"
        "    return setmetatable({}, { __index = function() while true do end end })\n"
        "  end\n"
        "  return { url_unanchored = true }\n"
        "end\n");
    EXPECT_TRUE(looping.ok);
    expect_builtin(looping.p);
    EXPECT_EQ(rec.budgets.size(), 1u);

    // On the url answer: the call failed, the switch stays.
    rec = RunRecorder();
    // Set again explicitly, so the result does not depend on what the earlier scripts in this test
    // wrote.
    url_set_unanchored(true);
    Params url = run_script(std::string("function get_values(v, pp)\n"
                                        "  if pp == 'mime' then return {") +
                            kMimeOk +
                            "} end\n"
                            "  return setmetatable({}, { __index = function() while true do end end })\n"
                            "end\n");
    EXPECT_TRUE(url.ok);
    EXPECT_TRUE(url.unanchored);
    EXPECT_EQ(url.p.header_parse_version, 2);
    EXPECT_EQ(rec.budgets.size(), 1u);

    // A metamethod that answers is used like a field.
    rec = RunRecorder();
    // One shared table answers both calls through __index, although the returned tables themselves
    // are empty. Fields are thus read with metamethods honoured, not raw.
    Params answering = run_script(
        "local values = { header_parse_version = 2, header_max_invalid = 3, header_name_trim = true,\n"
        "  mime_part_depth_max = 9, mime_rfc822_depth_max = 1, mime_boundary_version = 1,\n"
        "  mime_param_value_clean = true, url_unanchored = true }\n"
        "function get_values(v, pp) return setmetatable({}, { __index = values }) end\n");
    EXPECT_TRUE(answering.ok);
    EXPECT_EQ(answering.p.mime_part_depth_max, 9);
    EXPECT_TRUE(answering.unanchored);
}

// Two values are in play: the process-wide one and the copy an open context holds. The script's
// true goes to both, the other thread then turns the process-wide one to false, and the copy stays
// true until the context ends.
TEST_F(Flexparse, UnanchoredSwitchIsPerAnalysis) {
    flexparse_fma *fma = import(answer_script(kMimeOk, "true"));
    ASSERT_NE(fma, nullptr);
    flexparse_instance *instance = flexparse_instance_new(fma);
    ASSERT_NE(instance, nullptr);
    flexparse_context *c =
        flexparse_context_begin(instance, fake_analysis, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    mime_parse_params params{};
    ASSERT_TRUE(flexparse_get_parser_params(c, &params));
    EXPECT_TRUE(url_unanchored_get());
    // Another thread outside an analysis sees the process-wide value the script wrote; one that
    // writes it does not change this analysis' copy.
    bool seen = false;
    std::thread t([&] {
        seen = url_unanchored_get();
        url_set_unanchored(false);
    });
    // The join has to come before seen is read, as the thread writes it through a reference.
    t.join();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(url_unanchored_get());
    flexparse_context_end(c);
    EXPECT_FALSE(url_unanchored_get());  // outside the analysis: the process-wide value
    flexparse_instance_free(instance);
    flexparse_fma_free(fma);
}

TEST_F(Flexparse, ScriptMessagesReachTheMessageHooks) {
    Params p = run_script(std::string("function get_values(v, pp)\n"
                                      "  dbg.echo('asked', pp)\n"
                                      "  if pp == 'mime' then return {") +
                          kMimeOk + "} end\n  return { url_unanchored = false }\nend\n");
    EXPECT_TRUE(p.ok);
    // One message comes from each call, which also shows that get_values is asked for mime first
    // and url second.
    ASSERT_EQ(rec.messages.size(), 2u);
    EXPECT_EQ(rec.messages[0], "asked|mime");
    EXPECT_EQ(rec.messages[1], "asked|url");
    EXPECT_EQ(rec.runs[0], fake_run);

    // Without message hooks nothing is forwarded and the call still works.
    rec = RunRecorder();
    flexparse_fma *fma = import(
        "function get_values(v, pp) dbg.echo('x') return { url_unanchored = true,"
        "header_parse_version = 1, header_max_invalid = 2, header_name_trim = true,"
        "mime_part_depth_max = 100, mime_rfc822_depth_max = 2, mime_boundary_version = 1,"
        "mime_param_value_clean = true } end");
    ASSERT_NE(fma, nullptr);
    flexparse_instance *instance = flexparse_instance_new(fma);
    ASSERT_NE(instance, nullptr);
    flexparse_context *c =
        flexparse_context_begin(instance, fake_analysis, nullptr, &k_run_hooks, nullptr, fake_run);
    ASSERT_NE(c, nullptr);
    // Without message hooks the context installs no script hooks, yet dbg.echo must still be
    // callable from the script.
    EXPECT_EQ(c->script_hooks, nullptr);
    mime_parse_params params{};
    EXPECT_TRUE(flexparse_get_parser_params(c, &params));
    EXPECT_TRUE(rec.messages.empty());
    flexparse_context_end(c);
    flexparse_instance_free(instance);
    flexparse_fma_free(fma);
}

TEST_F(Flexparse, ScriptsSeeTheXstringType) {
    Params p = run_script(std::string("function get_values(v, pp)\n"
                                      "  local x = xstring.new(pp .. ' part')\n"
                                      "  dbg.echo(tostring(x:sub(1, 2)), tostring(x:luamatch('(%a+)$')), #x)\n"
                                      "  if pp == 'mime' then return {") +
                          kMimeOk + "} end\n  return { url_unanchored = false }\nend\n");
    EXPECT_TRUE(p.ok);
    ASSERT_EQ(rec.messages.size(), 2u);
    // For mime the string is "mime part": its first two characters are "mi", the letters at its
    // end are "part" and its length is 9. For url it is "url part", with length 8.
    EXPECT_EQ(rec.messages[0], "mi|part|9");
    EXPECT_EQ(rec.messages[1], "ur|part|8");
}

// ---- Instances and contexts ----

TEST_F(Flexparse, ContextFields) {
    flexparse_fma *fma = import(answer_script(kMimeOk));
    ASSERT_NE(fma, nullptr);
    flexparse_instance *instance = flexparse_instance_new(fma);
    ASSERT_NE(instance, nullptr);
    // The instance refers to the fma itself and not to a copy, which is why the instance is freed
    // first in these tests.
    EXPECT_EQ(instance->kept, fma);
    EXPECT_STREQ(instance->script->name, "FMA");
    EXPECT_EQ(instance->script->get_instruction_limit(), 4096u);
    EXPECT_FALSE(instance->script->is_development_mode());

    // Both the instance and the analysis are required; options, hooks and run may be null.
    EXPECT_EQ(flexparse_context_begin(nullptr, fake_analysis, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(flexparse_context_begin(instance, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    // Only the address matters here: it is compared with what the context and the script store,
    // and the bytes are left unset.
    alignas(8) char options_storage[16];
    const pinnix_analyze_options *options = reinterpret_cast<const pinnix_analyze_options *>(options_storage);
    flexparse_context *c =
        flexparse_context_begin(instance, fake_analysis, options, &k_run_hooks, &k_message_hooks, fake_run);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->instance, instance);
    EXPECT_EQ(c->analysis, fake_analysis);
    EXPECT_EQ(c->options, options);
    EXPECT_NE(c->script_hooks, nullptr);
    EXPECT_EQ(c->hooks.run_error, k_run_hooks.run_error);
    EXPECT_EQ(c->message_hooks.messages, k_message_hooks.messages);
    EXPECT_EQ(c->run, fake_run);
    EXPECT_EQ(instance->script->options, options);
    EXPECT_EQ(instance->script->context, c);
    // One message at a time per instance.
    EXPECT_EQ(flexparse_context_begin(instance, fake_analysis, nullptr, nullptr, nullptr, nullptr), nullptr);
    flexparse_context_end(c);
    // Ending the context clears the script's pointer to it, which frees the instance for the next
    // message.
    EXPECT_EQ(instance->script->context, nullptr);
    flexparse_context_end(nullptr);
    // The null context is refused before the output pointer is needed, so null is passed for both.
    EXPECT_FALSE(flexparse_get_parser_params(nullptr, nullptr));

    // Null is accepted by the constructor and by the free functions, so cleanup paths need no
    // checks of their own.
    EXPECT_EQ(flexparse_instance_new(nullptr), nullptr);
    flexparse_instance_free(nullptr);
    flexparse_instance_free(instance);
    flexparse_fma_free(fma);
    flexparse_fma_free(nullptr);
}

TEST_F(Flexparse, WorkerInitRunsWithTheKeptGlobals) {
    // The chunk's top level runs again in each worker; its globals are the script's own.
    flexparse_fma *fma =
        import(std::string("depth = 40\nfunction get_values(v, pp)\n") +
               "  return { header_parse_version = 1, header_max_invalid = 2,"
               " header_name_trim = true, mime_part_depth_max = depth, mime_rfc822_depth_max = 2,"
               " mime_boundary_version = 1, mime_param_value_clean = true,"
               " url_unanchored = false }\nend\n");
    ASSERT_NE(fma, nullptr);
    Params p = run_kept(fma);
    EXPECT_TRUE(p.ok);
    // 40 can come only from the global depth, set by the top-level line and not by get_values. The
    // built-in value would be 100.
    EXPECT_EQ(p.p.mime_part_depth_max, 40);
    flexparse_fma_free(fma);
}

// ---- Import failures and their reports ----

TEST_F(Flexparse, TopLevelLoopFailsTheImport) {
    // An endless top level is stopped by the instruction limit during the import, so no fma comes
    // out of it.
    FakeLoad load;
    EXPECT_EQ(import("local n = 0\nwhile true do\n  n = n + 1\nend\n", &load), nullptr);
    ASSERT_EQ(load.recorder.reports.size(), 1u);
    const LoadReport &r = load.recorder.reports[0];
    // rfind with start 0 can match only at the beginning, so this is a test for the prefix.
    EXPECT_EQ(r.kind, PINNIX_REPORT_ERROR);
    EXPECT_EQ(r.message.rfind("instruction limit (4096) reached during fma initialization at line ", 0), 0u)
        << r.message;
    ASSERT_TRUE(r.has_position);
    EXPECT_GE(r.line_number, 2u);
    EXPECT_LE(r.line_number, 4u);
    EXPECT_EQ(r.message, "instruction limit (4096) reached during fma initialization at line " +
                             std::to_string(r.line_number));
}

TEST_F(Flexparse, SyntaxAndRunErrorsFailTheImport) {
    FakeLoad syntax;
    EXPECT_EQ(import("function get_values(\n", &syntax), nullptr);
    ASSERT_EQ(syntax.recorder.reports.size(), 1u);
    EXPECT_EQ(syntax.recorder.reports[0].kind, PINNIX_REPORT_ERROR);
    // The error text carries the script's name, FMA, while the report itself has no position.
    EXPECT_NE(syntax.recorder.reports[0].message.find("FMA"), std::string::npos);
    EXPECT_FALSE(syntax.recorder.reports[0].has_position);

    FakeLoad run;
    EXPECT_EQ(import("error('init refused')\n", &run), nullptr);
    ASSERT_EQ(run.recorder.reports.size(), 1u);
    EXPECT_NE(run.recorder.reports[0].message.find("init refused"), std::string::npos);

    // Without a load context nothing is reported and nothing crashes.
    EXPECT_EQ(import("error('quiet')\n"), nullptr);
    EXPECT_EQ(import("while true do end\n"), nullptr);
    EXPECT_EQ(import("dbg.echo('quiet')\nerror('x')\n"), nullptr);
    // A null pointer with length 3 must be refused before anything reads through it.
    vq_string null_text = {nullptr, 3};
    EXPECT_EQ(flexparse_import_fma(&null_text, false, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(flexparse_import_fma(nullptr, false, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(Flexparse, InitMessagesBecomeNotices) {
    FakeLoad load;
    flexparse_fma *fma =
        import("dbg.echo('one')\ndbg.echo('a', 'b', 'c')\nfunction get_values() end\n", &load);
    ASSERT_NE(fma, nullptr);
    ASSERT_EQ(load.recorder.reports.size(), 2u);
    EXPECT_EQ(load.recorder.reports[0].kind, PINNIX_REPORT_NOTICE);
    EXPECT_EQ(load.recorder.reports[0].message, "one");
    // The arguments of one echo become a single notice joined by spaces. At run time the items
    // reach the message hook separately.
    EXPECT_EQ(load.recorder.reports[1].message, "a b c");
    EXPECT_FALSE(load.recorder.reports[1].has_position);
    flexparse_fma_free(fma);
}

TEST_F(Flexparse, PrecompiledChunkIsAcceptedFromAuthenticatedContent) {
    flexparse_fma *first = import(answer_script(kMimeOk, "true"));
    ASSERT_NE(first, nullptr);
    // The length is passed explicitly because a dumped chunk is binary and holds zero bytes. The
    // copy also lets both imports below use bytes that do not belong to an fma.
    std::string bytecode(first->bytecode.data, first->bytecode.len);
    EXPECT_EQ(import(bytecode), nullptr);  // a downloaded list without authentication
    flexparse_fma *second = import(bytecode, nullptr, true);
    ASSERT_NE(second, nullptr);
    Params p = run_kept(second);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.p.mime_part_depth_max, 30);
    flexparse_fma_free(second);
    flexparse_fma_free(first);
}

// ---- Invisible code points ----

class Invisibles : public Flexparse {
  protected:
    void TearDown() override {
        static const uint32_t defaults[] = {0x00AD, 0x180E, 0x200B, 0x200C, 0x2060, 0x2063, 0xFEFF};
        // The array comes from malloc and is handed over to the installer; nothing here frees it.
        uint32_t *copy = static_cast<uint32_t *>(malloc(sizeof(defaults)));
        memcpy(copy, defaults, sizeof(defaults));
        url_invisibles_install(copy, 7);
        Flexparse::TearDown();
    }

    // Installs {0x2062} as a marker of "the previous set".
    static void install_marker() {
        uint32_t *one = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
        one[0] = 0x2062;
        // The assertion ends this helper only, so a test would carry on with the set it had
        // before.
        ASSERT_TRUE(url_invisibles_install(one, 1));
    }

    // Imports the script, asks for its invisible set and frees the fma, so the installed set must
    // not depend on it. The result says whether a set was installed; an import that fails counts
    // as a test failure too.
    static bool install(const std::string &script, FakeLoad *load = nullptr) {
        flexparse_fma *fma = import(script, load);
        EXPECT_NE(fma, nullptr) << script;
        if (!fma) return false;
        bool installed = flexparse_install_url_invisibles(
            fma, &flexparse_fma_compile_hooks, &flexparse_fma_timing_hooks, load ? &load->context : nullptr);
        flexparse_fma_free(fma);
        return installed;
    }
};

TEST_F(Invisibles, TwoCodePointsAreInstalled) {
    install_marker();
    // The code points are given in descending order and both must still be found afterwards.
    EXPECT_TRUE(install("function get_url_invisibles() return { 0xFEFF, 0x200B } end"));
    EXPECT_TRUE(url_is_invisible(0x200B));
    EXPECT_TRUE(url_is_invisible(0xFEFF));
    // The marker is gone, so an installation replaces the earlier set and does not add to it.
    EXPECT_FALSE(url_is_invisible(0x2062));
    EXPECT_FALSE(url_is_invisible(0x00AD));
}

// A single entry that converts to 0 rejects the whole answer, even when the others are usable:
// 0x200B is not stored and the marker stays.
TEST_F(Invisibles, ZeroInstallsNothing) {
    install_marker();
    EXPECT_FALSE(install("function get_url_invisibles() return { 0x200B, 0 } end"));
    EXPECT_TRUE(url_is_invisible(0x2062));
    EXPECT_FALSE(url_is_invisible(0x200B));
    // A value that is not a number counts as 0, and so does NaN.
    EXPECT_FALSE(install("function get_url_invisibles() return { 0x200B, 'zwsp' } end"));
    EXPECT_FALSE(install("function get_url_invisibles() return { 0x200B, 0/0 } end"));
    // 0.5 is cut to 0 and is refused for that reason.
    EXPECT_FALSE(install("function get_url_invisibles() return { 0.5 } end"));
    EXPECT_TRUE(url_is_invisible(0x2062));
}

// An empty table is a valid answer meaning that no code point is invisible, unlike a missing
// answer, which keeps the earlier set.
TEST_F(Invisibles, EmptyTableInstallsAnEmptySet) {
    EXPECT_TRUE(install("function get_url_invisibles() return {} end"));
    for (uint32_t cp : {0x00ADu, 0x180Eu, 0x200Bu, 0x200Cu, 0x2060u, 0x2063u, 0xFEFFu})
        EXPECT_FALSE(url_is_invisible(cp)) << std::hex << cp;
}

TEST_F(Invisibles, PreviousSetStaysWithoutAnAnswer) {
    install_marker();
    FakeLoad load;
    EXPECT_FALSE(install("function get_values() end", &load));
    EXPECT_FALSE(install("get_url_invisibles = { 0x200B }"));
    EXPECT_FALSE(install("function get_url_invisibles() return 0x200B end"));
    EXPECT_FALSE(install("function get_url_invisibles() end"));
    EXPECT_FALSE(install("function get_url_invisibles() error('no list') end", &load));
    EXPECT_FALSE(install("function get_url_invisibles() while true do end end", &load));
    EXPECT_TRUE(url_is_invisible(0x2062));
    EXPECT_FALSE(url_is_invisible(0x200B));
    // Three of the calls pass the load context but only two report. A script without
    // get_url_invisibles is accepted silently, while a raised error and a budget stop each leave
    // one report.
    ASSERT_EQ(load.recorder.reports.size(), 2u);
    EXPECT_NE(load.recorder.reports[0].message.find("no list"), std::string::npos);
    EXPECT_EQ(load.recorder.reports[1].message.rfind(
                  "instruction limit (4096) reached during fma initialization", 0),
              0u);
    EXPECT_FALSE(flexparse_install_url_invisibles(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(Invisibles, ConversionOfCodePoints) {
    // Truncated toward zero to 64 bits, low 32 bits kept; out-of-range numbers saturate.
    EXPECT_TRUE(install(
        "function get_url_invisibles() return { 0x200B + 0.75, '0x2060', -1, 1e300, 0x100000041 } end"));
    EXPECT_TRUE(url_is_invisible(0x200B));
    EXPECT_TRUE(url_is_invisible(0x2060));
    EXPECT_TRUE(url_is_invisible(0xFFFFFFFFu));  // -1, and 1e300 saturated to INT64_MAX
    EXPECT_TRUE(url_is_invisible(0x41));         // low 32 bits of 0x100000041
    EXPECT_FALSE(url_is_invisible(0x200C));
}

TEST_F(Invisibles, AtMostTheLengthAndTheEntriesAreStored) {
    // Hash entries beyond the sequence length are walked too, up to the length's count.
    EXPECT_TRUE(install("function get_url_invisibles() local t = { 0x200B } t.x = 0x2060 return t end"));
    // The length is 1 although the table holds two values, so one is stored. Which one depends on
    // the order of the walk, so the sum is checked and not a particular code point.
    int found = url_is_invisible(0x200B) + url_is_invisible(0x2060);
    EXPECT_EQ(found, 1);
    // A sparse table whose length is far beyond its contents stores only what it holds.
    EXPECT_TRUE(
        install("function get_url_invisibles() local t = {} local k = 1\n"
                "  for i = 1, 40 do t[k] = 0x3000 + i; k = k * 2 end\n"
                "  return t end"));
    EXPECT_TRUE(url_is_invisible(0x3001));
    // Slots without a value must not turn up in the set as code point 0.
    EXPECT_FALSE(url_is_invisible(0));
}

// ---- Through the engine registry ----

TEST(FlexparseRuntime, BuiltinDataAndFmav2Loads) {
    ASSERT_TRUE(engines_register_flexparse());
    pinnix_instance *instance = pinnix_instance_new();
    ASSERT_NE(instance, nullptr);
    pinnix_analyzer *analyzer = pinnix_analyzer_new(instance);
    ASSERT_NE(analyzer, nullptr);
    // The worker belongs to the analyzer, so the test never frees it and has to fetch it again
    // after a rebind.
    flexparse_instance *worker =
        static_cast<flexparse_instance *>(pinnix_analyzer_worker(analyzer, PINNIX_RUNTIME_FLEXPARSE));
    ASSERT_NE(worker, nullptr);
    RunRecorder rec;
    // Points at a local recorder, so it is cleared again before the test returns.
    g_run = &rec;
    {
        flexparse_context *c =
            flexparse_context_begin(worker, fake_analysis, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        mime_parse_params p{};
        EXPECT_TRUE(flexparse_get_parser_params(c, &p));
        expect_builtin(p);
        flexparse_context_end(c);
    }

    const pinnix_list_type *fmav2 = pinnix_list_type_find("fmav2");
    LoadRecorder reports;
    // Carries parameters and an invisible code point together, so one load has to bring both into
    // effect.
    std::string script = answer_script(kMimeOk) + "function get_url_invisibles() return { 0x2064 } end\n";
    vq_string text = {script.data(), script.size()};
    EXPECT_EQ(pinnix_instance_load_list(instance, fmav2, false, &text, &k_load_callbacks, &reports),
              PINNIX_LOAD_OK);
    EXPECT_TRUE(reports.reports.empty());
    EXPECT_TRUE(url_is_invisible(0x2064));
    EXPECT_FALSE(url_is_invisible(0x200B));

    pinnix_rule_state *state = pinnix_instance_acquire_state(instance);
    // The analyzer goes on with its old rule state until it is rebound. Only then does its worker
    // come from the newly loaded script.
    ASSERT_TRUE(pinnix_analyzer_rebind(analyzer, state));
    worker = static_cast<flexparse_instance *>(pinnix_analyzer_worker(analyzer, PINNIX_RUNTIME_FLEXPARSE));
    ASSERT_NE(worker, nullptr);
    const flexparse_engine *engine = static_cast<const flexparse_engine *>(
        pinnix_rule_state_engine_data(state, PINNIX_RUNTIME_FLEXPARSE)->data);
    EXPECT_EQ(worker->kept, engine->kept);
    {
        flexparse_context *c =
            flexparse_context_begin(worker, fake_analysis, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(c, nullptr);
        mime_parse_params p{};
        EXPECT_TRUE(flexparse_get_parser_params(c, &p));
        EXPECT_EQ(p.mime_part_depth_max, 30);
        flexparse_context_end(c);
    }

    // A failing load reports and keeps the previous script.
    const char looping[] = "while true do end\n";
    // The length leaves out the terminating zero of the array.
    vq_string bad = {looping, sizeof(looping) - 1};
    EXPECT_EQ(pinnix_instance_load_list(instance, fmav2, false, &bad, &k_load_callbacks, &reports),
              PINNIX_LOAD_LIST_ERRORS);
    // The recorder was empty after the first load, so the single entry comes from this one.
    ASSERT_EQ(reports.reports.size(), 1u);
    EXPECT_EQ(reports.reports[0].message,
              "instruction limit (4096) reached during fma initialization at line 1");
    pinnix_rule_state *after = pinnix_instance_acquire_state(instance);
    // The same pointer in the state before and after shows that the failed load left the engine's
    // data in place and did not build an equal copy.
    EXPECT_EQ(pinnix_rule_state_engine_data(after, PINNIX_RUNTIME_FLEXPARSE),
              pinnix_rule_state_engine_data(state, PINNIX_RUNTIME_FLEXPARSE));

    // A script without get_url_invisibles keeps the invisible set.
    std::string plain = answer_script(kMimeOk);
    vq_string plain_text = {plain.data(), plain.size()};
    EXPECT_EQ(pinnix_instance_load_list(instance, fmav2, false, &plain_text, &k_load_callbacks, &reports),
              PINNIX_LOAD_OK);
    EXPECT_TRUE(url_is_invisible(0x2064));

    // Both acquired states are released before the analyzer and the instance are freed.
    pinnix_rule_state_release(after);
    pinnix_rule_state_release(state);
    pinnix_analyzer_free(analyzer);
    pinnix_instance_free(instance);
    // Takes back the registration made at the start, so later tests do not find this runtime
    // installed.
    pinnix_runtime_install(PINNIX_RUNTIME_FLEXPARSE, nullptr);
    g_run = nullptr;
    static const uint32_t defaults[] = {0x00AD, 0x180E, 0x200B, 0x200C, 0x2060, 0x2063, 0xFEFF};
    uint32_t *copy = static_cast<uint32_t *>(malloc(sizeof(defaults)));
    memcpy(copy, defaults, sizeof(defaults));
    url_invisibles_install(copy, 7);
}

}  // namespace

namespace {

// Checks the authentication rule at the level of list loading, where the callbacks carry the flag
// that import passes as an argument.
TEST(FlexparseRuntime, PrecompiledFmav2OnlyFromAuthenticatedContent) {
    ASSERT_TRUE(engines_register_flexparse());
    pinnix_instance *instance = pinnix_instance_new();
    ASSERT_NE(instance, nullptr);
    const pinnix_list_type *fmav2 = pinnix_list_type_find("fmav2");
    const std::string source = answer_script(kMimeOk);
    flexparse_fma *compiled = import(source);
    ASSERT_NE(compiled, nullptr);
    // Copied before the fma is freed, since the bytes belong to it.
    const std::string bytecode(compiled->bytecode.data, compiled->bytecode.len);
    flexparse_fma_free(compiled);
    ASSERT_EQ(memcmp(bytecode.data(), LUA_SIGNATURE, 4), 0);

    // Differs from k_load_callbacks in the flag alone, so the different outcomes below come from
    // authentication.
    const pinnix_load_callbacks authenticated{.error = on_load_report, .authenticated = true};
    LoadRecorder reports;
    vq_string dumped = {bytecode.data(), bytecode.size()};
    vq_string text = {source.data(), source.size()};
    EXPECT_EQ(pinnix_instance_load_list(instance, fmav2, false, &dumped, &k_load_callbacks, &reports),
              PINNIX_LOAD_LIST_ERRORS);
    // The same bytes are accepted right after they were refused, so a refused load does not count
    // as the list already being present.
    EXPECT_EQ(pinnix_instance_load_list(instance, fmav2, false, &dumped, &authenticated, &reports), PINNIX_LOAD_OK);
    // Source text loads either way (on a fresh instance each, a repeated text is identical).
    EXPECT_EQ(pinnix_instance_load_list(instance, fmav2, false, &text, &k_load_callbacks, &reports), PINNIX_LOAD_OK);
    pinnix_instance_free(instance);
    // A new instance is needed because the previous one already holds this text, and loading it
    // again would not exercise the load.
    ASSERT_NE(instance = pinnix_instance_new(), nullptr);
    EXPECT_EQ(pinnix_instance_load_list(instance, fmav2, false, &text, &authenticated, &reports), PINNIX_LOAD_OK);
    pinnix_instance_free(instance);
    pinnix_runtime_install(PINNIX_RUNTIME_FLEXPARSE, nullptr);
}

}  // namespace
