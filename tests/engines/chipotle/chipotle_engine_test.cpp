// The chipotle engine on its own: kept scripts, instances and message contexts with recording
// hooks; signatures and error signatures, budgets, memory, stops, categories and their lookup,
// the dpl and esp lists, and the data tables a script reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engines/chipotle/chipotle.h"
#include "engines/engines_startup.h"
#include "engines/sig_encode.h"
#include "foundation/vq_sha1.h"

namespace {

// Null data becomes an empty string. Where a test must tell absent from empty, it needs a separate
// flag, as Signature has for its capture.
std::string str(const vq_string &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// The result borrows the characters of s. A temporary argument lives to the end of the full
// expression, which is enough for a call but not for storing the view.
vq_string vs(const std::string &s) {
    return vq_string{s.data(), s.size()};
}

// Computes the hash a signature must have, independently of the engine: the SHA-1 of the text,
// encoded, and cut to the first 20 of the 28 characters in the buffer.
std::string expected_hash(const std::string &text) {
    unsigned char digest[20];
    EXPECT_EQ(vq_sha1(text.data(), text.size(), digest), 1);
    char out[28];
    sig_encode_bytes(digest, sizeof digest, out, nullptr);
    return std::string(out, 20);
}

// The texts are copied because the tests read them after the hook has returned. has_capture
// records whether the pointer was set, since str() gives an empty string for both a missing
// capture and an empty one.
struct Signature {
    uint32_t engine;
    std::string hash, source, extra, capture;
    bool has_capture;
    uint8_t error;
};

// What the driver's hooks saw.
struct Recorder {
    std::vector<Signature> signatures;
    std::vector<std::string> errors;
    std::vector<uint32_t> budgets;
    std::vector<std::string> categories;  // "+abbr", "-abbr", "-*"
    std::vector<std::string> messages;
    uint64_t remaining = 0;               // what a remove reports as left
    size_t stop_after = 0;                // ask the script to stop at this signature
    const void *run_seen = nullptr;
};

// The hooks below receive the run but no user pointer, so they reach the recorder of the current
// test through this global. SetUp points it at the fixture's recorder and TearDown clears it.
Recorder *g_rec = nullptr;
// An invented address that must not be dereferenced. It is handed to the context, and a test
// checks that the same value arrives in the signature hook.
pinnix_run *const k_run = reinterpret_cast<pinnix_run *>(0x1234);

bool on_signature(pinnix_signature *s, pinnix_run *run, chipotle_reply *reply) {
    g_rec->run_seen = run;
    g_rec->signatures.push_back({s->engine, str(s->hash), str(s->source), str(s->extra), str(s->capture),
                                 s->capture.data != nullptr, s->error});
    // Asked after the signature is recorded, so the one that triggers the stop is counted. With
    // stop_after at 0 the hook does not ask for a stop.
    if (g_rec->stop_after && g_rec->signatures.size() == g_rec->stop_after) chipotle_reply_stop(reply);
    return true;
}

// One hook serves both directions. A null remaining means a category is being applied; otherwise
// it is a removal, and there a null category stands for removing all of them.
bool on_category(pinnix_content_category *c, pinnix_run *, chipotle_reply *, uint64_t *remaining) {
    if (!remaining) {
        g_rec->categories.push_back("+" + str(c->full_abbreviation));
        return true;
    }
    // The recorder's number is then reported as what is left, so a test can play a message that
    // still has categories, or none, without a real analysis behind it.
    g_rec->categories.push_back(c ? "-" + str(c->full_abbreviation) : "-*");
    *remaining = g_rec->remaining;
    return true;
}

void on_error(const LuaErrorText *e, pinnix_run *) {
    // A missing text is stored as an empty entry, so the number of entries still equals the number
    // of hook calls.
    g_rec->errors.push_back(e && e->text ? e->text : "");
}

void on_budget(const LuaBudgetReport *, uint32_t limit, pinnix_run *) {
    g_rec->budgets.push_back(limit);
}

void on_messages(const vq_string *items, size_t count, pinnix_run *) {
    for (size_t i = 0; i < count; ++i) g_rec->messages.push_back(str(items[i]));
}

const chipotle_hooks k_hooks = {
    .signature = on_signature, .category = on_category, .run_error = on_error, .budget_exceeded = on_budget};
const chipotle_message_hooks k_message_hooks = {.messages = on_messages};

// Load reports of clfv2 imports.
struct LoadLog {
    std::vector<std::string> reports;
};

// Here user is the LoadLog that import() puts into the load context.
void on_load_report(const pinnix_list_type *, const vq_string *, const pinnix_load_report *r, void *user) {
    static_cast<LoadLog *>(user)->reports.push_back(str(r->message));
}

const pinnix_load_callbacks k_load_callbacks = {.error = on_load_report};

class Environment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(engines_install_all()); }
};
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new Environment);

class ChipotleEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        g_rec = &rec;
        lists = chipotle_lists_new();
        ASSERT_NE(lists, nullptr);
        // The engine is tested without the driver, so the analysis is made by hand: zeroed memory,
        // then the init call. TearDown releases it with pinnix_analysis_free.
        analysis = static_cast<pinnix_analysis *>(calloc(1, sizeof(pinnix_analysis)));
        ASSERT_TRUE(pinnix_analysis_init(analysis));
        // The entities have a kind and otherwise zeroed fields, the artifact also its content.
        // This is enough to choose the script function and build its arguments.
        headers_entity.kind = PINNIX_ENTITY_HEADERS;
        part_entity.kind = PINNIX_ENTITY_MIME_PART;
        artifact_entity.kind = PINNIX_ENTITY_ARTIFACT;
        // The view points into the fixture's own string, so artifact_text must not change or move
        // while the entity is in use.
        artifact_entity.content = vs(artifact_text);
    }
    void TearDown() override {
        // The order follows who uses whom: the context works on the instance, the instance was
        // made from the clf, and the clf was built with the lists. The recorder is unset last,
        // when nothing is left that could call a hook.
        end_message();
        chipotle_instance_free(instance);
        chipotle_clf_free(clf);
        chipotle_lists_free(lists);
        pinnix_analysis_free(analysis);
        g_rec = nullptr;
    }

    // The caller owns the result. Stored in clf it is freed by TearDown; a test that keeps it
    // elsewhere frees it itself. The default for authenticated is false, so precompiled input is
    // refused unless a test asks for it.
    chipotle_clf *import(const std::string &text, bool authenticated = false) {
        // This local has the same name as the fixture's message context and hides it inside this
        // function.
        pinnix_load_context context{};
        context.type = pinnix_list_type_find("clfv2");
        context.callbacks = &k_load_callbacks;
        context.user = &load_log;
        return chipotle_import_clf(vs(text), nullptr, lists, false, &chipotle_clf_compile_hooks,
                                   &chipotle_clf_timing_hooks, &context, authenticated);
    }
    // Compiles, makes the worker and opens a message.
    void start(const std::string &text) {
        clf = import(text);
        ASSERT_NE(clf, nullptr) << (load_log.reports.empty() ? "" : load_log.reports[0]);
        instance = chipotle_instance_new(clf);
        ASSERT_NE(instance, nullptr);
        begin_message();
    }
    // One context stands for one message. Calling end_message and then this moves to a new message
    // on the same instance, which the tests use to see what is kept and what is reset.
    void begin_message() {
        context = chipotle_context_begin(instance, analysis, nullptr, &k_hooks, &k_message_hooks, k_run);
        ASSERT_NE(context, nullptr);
    }
    void end_message() {
        chipotle_context_end(context);
        // Set to null because TearDown ends the message again. A test may already have closed it,
        // and the second call then passes null.
        context = nullptr;
    }
    // The objects array is zeroed and stays so, which is why a script sees a set of length 0 in
    // these tests.
    bool call(const pinnix_entity &e) { return chipotle_call_entity(context, &e, &objects); }

    Recorder rec;
    LoadLog load_log;
    chipotle_lists *lists = nullptr;
    pinnix_analysis *analysis = nullptr;
    chipotle_clf *clf = nullptr;
    chipotle_instance *instance = nullptr;
    chipotle_context *context = nullptr;
    pinnix_entity headers_entity{}, part_entity{}, artifact_entity{};
    std::string artifact_text = "preamble text";
    pinnix_object_sequence_array objects{};
};

// A function the script does not define is no error: the call succeeds and makes no signature.
// False is kept for a null context or entity.
TEST_F(ChipotleEngine, ScriptWithoutFunctionsIsNeverCalled) {
    start("x = 1\n");
    pinnix_entity other{};
    other.kind = 3;
    EXPECT_TRUE(call(headers_entity));
    EXPECT_TRUE(call(part_entity));
    EXPECT_TRUE(call(artifact_entity));
    EXPECT_TRUE(call(other));
    EXPECT_TRUE(chipotle_call_end(context));
    EXPECT_TRUE(rec.signatures.empty());
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_FALSE(chipotle_call_entity(nullptr, &headers_entity, &objects));
    EXPECT_FALSE(chipotle_call_entity(context, nullptr, &objects));
    EXPECT_FALSE(chipotle_call_end(nullptr));
}

TEST_F(ChipotleEngine, EachKindGetsItsFunctionAndArguments) {
    // Each function reports what it was given. The set is empty, so the headers call gives
    // 0:true:true. The part entity carries no part object, so p is nil and the comparison gives
    // true. The artifact's content arrives as an ordinary Lua string.
    start(
        "function chipotle_entity_headers(a, e, set, h) cp.signature('h', tostring(#set) .. ':' .. "
        "tostring(e:isheaders()) .. ':' .. tostring(h ~= nil)) end\n"
        "function chipotle_entity_mimepart(a, e, set, p) cp.signature('m', tostring(e:ismimepart()) .. "
        "tostring(p == nil)) end\n"
        "function chipotle_entity_artifact(a, e, set, bytes, p) cp.signature('a', type(bytes) .. ':' .. bytes) end\n"
        "function chipotle_entity_other() cp.signature('never') end\n"
        "function chipotle_end(a) cp.signature('end', tostring(a ~= nil)) end\n");
    pinnix_entity other{};
    other.kind = 7;
    EXPECT_TRUE(call(headers_entity));
    EXPECT_TRUE(call(part_entity));
    EXPECT_TRUE(call(artifact_entity));
    EXPECT_TRUE(call(other));
    EXPECT_TRUE(chipotle_call_end(context));
    // Five calls but four signatures: the entity of kind 7 runs nothing, although the script
    // defines chipotle_entity_other.
    ASSERT_EQ(rec.signatures.size(), 4u);
    EXPECT_EQ(rec.signatures[0].source, "h:0:true:true");
    EXPECT_EQ(rec.signatures[1].source, "m:truetrue");
    EXPECT_EQ(rec.signatures[2].source, "a:string:preamble text");
    EXPECT_EQ(rec.signatures[3].source, "end:true");
    EXPECT_EQ(rec.run_seen, k_run);
}

// The source is the name, a colon and the value, and the hash is taken over that whole text.
// Leaving the value out and passing an empty string both give rule: and so the same hash; the
// capture pointer, null or set, is what tells them apart.
TEST_F(ChipotleEngine, SignatureTextHashAndCapture) {
    start(
        "function chipotle_entity_headers() cp.signature('rule') cp.signature('rule', '') "
        "cp.signature('rule', 'abc') end\n");
    EXPECT_TRUE(call(headers_entity));
    ASSERT_EQ(rec.signatures.size(), 3u);
    const Signature &bare = rec.signatures[0], &empty = rec.signatures[1], &full = rec.signatures[2];
    EXPECT_EQ(bare.engine, PINNIX_ENGINE_CHIPOTLE);
    EXPECT_EQ(bare.hash, expected_hash("rule:"));
    EXPECT_EQ(bare.hash.size(), 20u);
    EXPECT_EQ(bare.source, "rule:");
    // The extra text is the name alone, without the colon.
    EXPECT_EQ(bare.extra, "rule");
    EXPECT_FALSE(bare.has_capture);
    EXPECT_EQ(empty.hash, bare.hash);
    EXPECT_TRUE(empty.has_capture);
    EXPECT_EQ(empty.capture, "");
    EXPECT_EQ(full.hash, expected_hash("rule:abc"));
    EXPECT_EQ(full.source, "rule:abc");
    EXPECT_EQ(full.capture, "abc");
    EXPECT_EQ(full.error, 0);
}

TEST_F(ChipotleEngine, SignaturesOnlyInsideAMessage) {
    // The top level of a script runs during import, when there is no message a signature could
    // belong to. The call raises an error and the import returns null.
    clf = import("cp.signature('x')\n");
    EXPECT_EQ(clf, nullptr);
    ASSERT_FALSE(load_log.reports.empty());
    EXPECT_NE(load_log.reports[0].find("cannot generate signatures during initialization"), std::string::npos);
}

TEST_F(ChipotleEngine, EndlessLoopGivesOneExecLimitAndTheNextEntityRuns) {
    start(
        "function chipotle_entity_headers() while true do end end\n"
        "function chipotle_entity_mimepart() cp.signature('next') end\n");
    EXPECT_TRUE(call(headers_entity));
    EXPECT_TRUE(call(part_entity));
    ASSERT_EQ(rec.signatures.size(), 2u);
    // The call itself still returns true. The failure is seen through the signature and one budget
    // report, and the mimepart call afterwards runs normally, so a used-up budget does not carry
    // over to the next entity.
    EXPECT_EQ(rec.signatures[0].source, "ERROR:EXECLIMIT");
    EXPECT_EQ(rec.signatures[0].extra, "maximum executed lines count reached");
    EXPECT_EQ(rec.signatures[0].error, 1);
    // Unlike a signature made by the script, an error signature is hashed without a trailing
    // colon.
    EXPECT_EQ(rec.signatures[0].hash, expected_hash("ERROR:EXECLIMIT"));
    EXPECT_EQ(rec.budgets, (std::vector<uint32_t>{CHIPOTLE_INSTRUCTION_LIMIT}));
    EXPECT_EQ(rec.signatures[1].source, "next:");
}

// A limit raised as an ordinary Lua error would be caught by pcall, and the outer loop would go on
// forever or report again and again. One signature and one budget report show that the limit ends
// the whole call.
TEST_F(ChipotleEngine, PcallLoopGivesOneExecLimit) {
    start(
        "function chipotle_entity_headers() while true do pcall(function() while true do end end) end end\n");
    EXPECT_TRUE(call(headers_entity));
    ASSERT_EQ(rec.signatures.size(), 1u);
    EXPECT_EQ(rec.signatures[0].source, "ERROR:EXECLIMIT");
    EXPECT_EQ(rec.budgets.size(), 1u);
}

// The error text goes into extra and stays out of the hash, so two different errors share one hash
// while their extra differs.
TEST_F(ChipotleEngine, RunErrorsHashTheNameOnly) {
    start(
        "function chipotle_entity_headers() error('first problem') end\n"
        "function chipotle_entity_mimepart() error('second\\r\\nproblem') end\n");
    EXPECT_TRUE(call(headers_entity));
    EXPECT_TRUE(call(part_entity));
    ASSERT_EQ(rec.signatures.size(), 2u);
    EXPECT_EQ(rec.signatures[0].source, "ERROR:RUN");
    EXPECT_EQ(rec.signatures[0].hash, expected_hash("ERROR:RUN"));
    EXPECT_EQ(rec.signatures[0].hash, rec.signatures[1].hash);
    EXPECT_NE(rec.signatures[0].extra, rec.signatures[1].extra);
    EXPECT_NE(rec.signatures[0].extra.find("first problem"), std::string::npos);
    EXPECT_NE(rec.signatures[1].extra.find("second\r\nproblem"), std::string::npos);
    EXPECT_EQ(rec.signatures[1].error, 1);
    ASSERT_EQ(rec.errors.size(), 2u);
    // The run error hook and the signature get the same text.
    EXPECT_EQ(rec.errors[0], rec.signatures[0].extra);
}

TEST_F(ChipotleEngine, MemoryCapGivesOneRunErrorAndTheMessageGoesOn) {
    // The separator roughly doubles each string: with one digit it has 65536 + 65535 = 131071
    // bytes. The table keeps them all reachable, so fewer than ten fit into the extra 1 MiB set
    // below, and the loop runs out of memory long before 100.
    start(
        "function chipotle_entity_headers() local t = {} for i = 1, 100 do t[i] = string.rep('x', 65536, tostring(i)) end end\n"
        "function chipotle_entity_mimepart() cp.signature('after') end\n");
    // The cap is relative to what the state already uses, so the test does not depend on the size
    // of the loaded libraries.
    instance->script->set_memory_limit(instance->script->memory_in_use() + (1u << 20));
    // Raised so that the instruction budget cannot end the call before the memory cap does.
    instance->script->set_instruction_limit(LUA_SCRIPT_MAX_INSTRUCTION_LIMIT);
    EXPECT_TRUE(call(headers_entity));
    EXPECT_TRUE(call(part_entity));
    ASSERT_EQ(rec.signatures.size(), 2u);
    EXPECT_EQ(rec.signatures[0].source, "ERROR:RUN");
    EXPECT_NE(rec.signatures[0].extra.find("not enough memory"), std::string::npos) << rec.signatures[0].extra;
    EXPECT_EQ(rec.signatures[1].source, "after:");
}

TEST_F(ChipotleEngine, StopFromTheSignatureHookEndsTheCallAtOnce) {
    start("function chipotle_entity_headers() cp.signature('one') cp.signature('two') end\n"
          "function chipotle_end() cp.signature('end') end\n");
    rec.stop_after = 1;
    // A stop is not a failure: the call returns true, the second signature is not made, and no
    // error signature appears. It ends this one call, so the end function still runs afterwards.
    EXPECT_TRUE(call(headers_entity));
    ASSERT_EQ(rec.signatures.size(), 1u);
    EXPECT_EQ(rec.signatures[0].source, "one:");
    rec.stop_after = 0;
    EXPECT_TRUE(chipotle_call_end(context));
    EXPECT_EQ(rec.signatures.size(), 2u);
}

TEST_F(ChipotleEngine, StopDuringAnErrorSignatureIsAStop) {
    // the error signature is made while the message handler runs: the stop ends the call there
    start("function chipotle_entity_headers() error('boom') end\n");
    rec.stop_after = 1;
    EXPECT_TRUE(call(headers_entity));
    // There is no second error signature for the stop itself, although it interrupts the handling
    // of the first error.
    ASSERT_EQ(rec.signatures.size(), 1u);
    EXPECT_EQ(rec.signatures[0].source, "ERROR:RUN");
}

// The host's result for a stop raised while the message handler reports a run error.
int g_stop_code = -1;
void *g_stop_token = reinterpret_cast<void *>(1);

void stopping_error(const LuaErrorText *, void *data) {
    // The last argument but one of call() arrives here as data, so the hook can raise the stop on
    // the same script whose error is being reported.
    static_cast<LuaScript *>(data)->raise(nullptr);
}

// Runs inside protect. The stop ends at the inner call, which hands back a code and a token, so
// this body goes on and returns normally. That is why the test expects OK from protect and reads
// the stop from the globals.
int stop_body(LuaScript *s, lua_State *, void *) {
    if (!s->find_function("chipotle_entity_headers")) return LUA_SCRIPT_FAILED;
    static const LuaRunHooks hooks = {.run_error = stopping_error};
    g_stop_code = s->call(0, 0, &hooks, nullptr, s, &g_stop_token);
    return LUA_SCRIPT_OK;
}

TEST_F(ChipotleEngine, StopFromTheMessageHandlerGivesCodeOneWithTheToken) {
    start("function chipotle_entity_headers() error('boom') end\n");
    // The test drives the script directly, so the fixture's message is closed before the script's
    // own begin_message is called. The context stays null until TearDown.
    end_message();
    ChipotleScript *script = instance->script;
    ASSERT_TRUE(script->begin_message(nullptr, nullptr));
    EXPECT_EQ(script->protect(stop_body, nullptr, nullptr, nullptr), LUA_SCRIPT_OK);
    script->end_message();
    EXPECT_EQ(g_stop_code, LUA_SCRIPT_STOPPED);
    EXPECT_EQ(g_stop_token, nullptr);
}

// By default a message takes one category. The second apply raises before the hook is reached, so
// no +ad is recorded for it. After reset the hook reports 0 left and the artifact call may apply
// ads.
TEST_F(ChipotleEngine, ApplyTwiceRaisesUntilReset) {
    start(
        "local spam = content_category.register('Spam', 'sp')\n"
        "local ads = content_category.register('Ads', 'ad')\n"
        "function chipotle_entity_headers() spam:apply() end\n"
        "function chipotle_entity_mimepart() ads:apply() end\n"
        "function chipotle_entity_artifact() content_category.reset() ads:apply() end\n");
    EXPECT_TRUE(call(headers_entity));
    EXPECT_TRUE(call(part_entity));  // raises: one category per message
    ASSERT_EQ(rec.signatures.size(), 1u);
    EXPECT_NE(rec.signatures[0].extra.find("multiple content categories per message disallowed by configuration"),
              std::string::npos);
    // States the number that matters here: 0 left means the message counts as having no category,
    // so another one may be applied.
    rec.remaining = 0;
    EXPECT_TRUE(call(artifact_entity));
    EXPECT_EQ(rec.categories, (std::vector<std::string>{"+sp", "-*", "+ad"}));
    EXPECT_EQ(rec.signatures.size(), 1u);
    // a new message starts with nothing applied
    end_message();
    begin_message();
    EXPECT_TRUE(call(part_entity));
    EXPECT_EQ(rec.categories.back(), "+ad");
}

TEST_F(ChipotleEngine, RemoveWithCategoriesLeftKeepsTheMessageApplied) {
    start(
        "content_category.multiple(true)\n"
        "local a = content_category.register('A', 'a')\n"
        "local b = content_category.register('B', 'b')\n"
        "function chipotle_entity_headers() a:apply() b:apply() a:remove() end\n");
    // After a:remove() category b is still applied. The hook says so by reporting 1 left, and the
    // context must then keep category_applied set.
    rec.remaining = 1;
    EXPECT_TRUE(call(headers_entity));
    EXPECT_EQ(rec.categories, (std::vector<std::string>{"+a", "+b", "-a"}));
    EXPECT_TRUE(rec.signatures.empty());
    EXPECT_EQ(context->category_applied, 1);
    EXPECT_EQ(context->multiple_categories, 1);
}

TEST_F(ChipotleEngine, CategoryServicesOutsideTheirCase) {
    start("x = 1\n");
    // The null category asks for everything to be removed, which is refused while the message has
    // none.
    EXPECT_FALSE(chipotle_remove_category(context, nullptr, nullptr));  // nothing applied yet
    EXPECT_FALSE(chipotle_apply_category(nullptr, nullptr, nullptr));
    EXPECT_FALSE(chipotle_emit_signature(nullptr, nullptr, nullptr, nullptr));
}

// The list holds the four top-level categories, sorted by abbreviation; children are not in it.
// The two with abbreviation a keep the order they were registered in, so First comes before Second
// although Bulk was registered ahead of both.
TEST_F(ChipotleEngine, FindCategoryByPath) {
    start(
        "local b = content_category.register('Bulk', 'b')\n"
        "local a1 = content_category.register('First', 'a')\n"
        "local a2 = content_category.register('Second', 'a')\n"
        "local ab = content_category.register('Longer', 'ab')\n"
        "local x = content_category.register(a1, 'Child', 'x')\n"
        "content_category.register(x, 'Grandchild', 'y')\n"
        "content_category.register(a2, 'Other', 'z')\n");
    const List<const pinnix_content_category *, 64> &list = instance->script->categories;
    ASSERT_EQ(list.count, 4u);
    std::vector<std::string> order;
    for (size_t i = 0; i < list.count; ++i) order.push_back(str(list.items[i]->full_name));
    EXPECT_EQ(order, (std::vector<std::string>{"First", "Second", "Longer", "Bulk"}));
    // A path is matched part by part, case included, and the first match at each level counts. So
    // a:z is not found: z belongs to Second, but a leads to First, and the search does not go back
    // to try the other one.
    struct Case {
        const char *path;
        const char *full_name;  // null: not found
    } cases[] = {
        {"a", "First"},  {"a:x", "First:Child"}, {"a:x:y", "First:Child:Grandchild"},
        {"a:z", nullptr}, {"ab", "Longer"},       {"b", "Bulk"},
        {"c", nullptr},  {"", nullptr},          {"a:x:q", nullptr},
        {"A", nullptr},
    };
    for (const Case &c : cases) {
        const pinnix_content_category *found = nullptr;
        bool ok = chipotle_find_category(instance, vs(c.path), &found);
        EXPECT_EQ(ok, c.full_name != nullptr) << c.path;
        if (ok && c.full_name) {
            EXPECT_EQ(str(found->full_name), c.full_name) << c.path;
        }
    }
}

TEST_F(ChipotleEngine, ARebuiltStateRegistersItsCategoriesAnew) {
    // the old state's category records go with it: the list holds only the new state's
    start(
        "keep = {}\n"
        "local spam = content_category.register('Spam', 'sp')\n"
        "function chipotle_entity_headers() local k = _G.keep for i = 1, 1e9 do k[#k + 1] = string.rep('k', 64) .. i end end\n"
        "function chipotle_entity_mimepart() spam:apply() end\n");
    ChipotleScript *script = instance->script;
    script->set_memory_limit(script->memory_in_use() + (static_cast<size_t>(8) << 20));
    script->set_instruction_limit(LUA_SCRIPT_MAX_INSTRUCTION_LIMIT);
    EXPECT_TRUE(call(headers_entity));
    // Filling the kept table leaves a rebuild pending, and the state stays as it is for the
    // current message. Closing that message and opening the next one is what gets the rebuild
    // done.
    ASSERT_TRUE(script->rebuild_pending());
    end_message();
    begin_message();
    ASSERT_FALSE(script->rebuild_pending());
    // The top level ran again and registered Spam a second time. A count of 1 shows that the old
    // record was dropped; a leftover would point into the state that is gone.
    ASSERT_EQ(script->categories.count, 1u);
    const pinnix_content_category *found = nullptr;
    ASSERT_TRUE(chipotle_find_category(instance, vs("sp"), &found));
    EXPECT_EQ(str(found->full_name), "Spam");
    EXPECT_TRUE(call(part_entity));
    EXPECT_EQ(rec.categories, (std::vector<std::string>{"+sp"}));
}

// The same script runs twice, first against empty lists and then against filled ones. With nothing
// loaded the domain lookup gives nil and the address lookups false, without raising an error.
TEST_F(ChipotleEngine, DplAndEspLibraries) {
    const std::string script =
        "function chipotle_entity_headers() "
        "cp.signature('d', tostring(dpl.domain('www.example.co.uk'))) "
        "cp.signature('e', tostring(esp.lookup('10.1.2.3')) .. tostring(esp.lookup({})) .. "
        "tostring(esp.lookup(vqip.parse('10.9.9.9'))) .. tostring(esp.lookup('11.0.0.1'))) end\n";
    start(script);
    EXPECT_TRUE(call(headers_entity));
    ASSERT_EQ(rec.signatures.size(), 2u);
    EXPECT_EQ(rec.signatures[0].source, "d:nil");
    EXPECT_EQ(rec.signatures[1].source, "e:falsefalsefalsefalse") << rec.signatures[1].extra;

    end_message();
    // The instance goes before the clf it was made from. Both pointers are cleared because start()
    // stores new objects in them, and TearDown would otherwise meet freed ones if an assertion
    // ended the test in between.
    chipotle_instance_free(instance);
    chipotle_clf_free(clf);
    instance = nullptr;
    clf = nullptr;
    // A line starting with # is a comment, blanks before the suffix are skipped, and what follows
    // the first word is ignored.
    ASSERT_TRUE(chipotle_import_dpl(lists, vs("# suffixes\n.co.uk\n  .com extra words\n")));
    ASSERT_TRUE(chipotle_import_esp(lists, vs("10.0.0.0/8\n"), nullptr, nullptr));
    rec.signatures.clear();
    start(script);
    EXPECT_TRUE(call(headers_entity));
    ASSERT_EQ(rec.signatures.size(), 2u);
    EXPECT_EQ(rec.signatures[0].source, "d:example.co.uk");
    EXPECT_EQ(rec.signatures[1].source, "e:truefalsetruefalse");
}

struct ListError {
    std::string message, item, line;
    uint64_t number;
};

void on_list_error(const char *message, const vq_string *item, uint64_t number, vq_string line, void *user) {
    // The item may be null and is then stored as an empty string.
    static_cast<std::vector<ListError> *>(user)->push_back({message, item ? str(*item) : "", str(line), number});
}

TEST_F(ChipotleEngine, EspListLines) {
    std::vector<ListError> errors;
    // One import covers the harmless cases: a comment, CRLF and LF line ends, an empty line, a
    // repeated address, and a last line without a line end.
    EXPECT_TRUE(chipotle_import_esp(lists, vs("# senders\r\n192.0.2.1\r\n\r\n192.0.2.1\n2001:db8::/32"), on_list_error,
                                    &errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(chipotle_lists_esp_contains(lists, "192.0.2.1", 9));
    EXPECT_TRUE(chipotle_lists_esp_contains(lists, "2001:db8::5", 11));
    EXPECT_FALSE(chipotle_lists_esp_contains(lists, "192.0.2.2", 9));

    // the third line holds no address: the load fails there and the old set stays
    EXPECT_FALSE(chipotle_import_esp(lists, vs("10.0.0.0/8\n# note\nnot an address\r\n10.1.0.0/16\n"), on_list_error,
                                     &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "malformed line");
    // Comment lines count, so the bad line is number 3. Its text is reported without the carriage
    // return.
    EXPECT_EQ(errors[0].number, 3u);
    EXPECT_EQ(errors[0].line, "not an address");
    EXPECT_EQ(errors[0].item, "not an address");
    EXPECT_TRUE(chipotle_lists_esp_contains(lists, "192.0.2.1", 9));
    EXPECT_FALSE(chipotle_lists_esp_contains(lists, "10.1.2.3", 8));
}

TEST_F(ChipotleEngine, DplListLines) {
    EXPECT_TRUE(chipotle_import_dpl(lists, vs("")));
    // An empty list is still a list: the import succeeds and creates a set without suffixes, in
    // which no registered domain is found.
    ASSERT_NE(lists->domains, nullptr);
    pinnix_domain_suffix_set view = chipotle_lists_domains(lists);
    const char *start = nullptr;
    size_t length = 0;
    EXPECT_EQ(pinnix_domain_suffix_registered(&view, "a.example.org", 13, &start, &length), 0);
    EXPECT_TRUE(chipotle_import_dpl(lists, vs(".org\n#.example.org\n\t.example.org\tcomment\n")));
    // The view is fetched again because the import has just changed the lists it was taken from.
    view = chipotle_lists_domains(lists);
    ASSERT_EQ(pinnix_domain_suffix_registered(&view, "a.b.example.org", 15, &start, &length), 1);
    // The longer suffix wins. With .org alone the answer would be example.org; with .example.org
    // also listed, one more label belongs to it, which gives b.example.org.
    EXPECT_EQ(std::string(start, length), "b.example.org");
}

// A syntax error, an endless top level and an error raised at top level all return null with
// exactly one report. The log is cleared in between, so each count stands for one import.
TEST_F(ChipotleEngine, CompileFailuresAreReported) {
    EXPECT_EQ(import("function (\n"), nullptr);
    ASSERT_EQ(load_log.reports.size(), 1u);
    load_log.reports.clear();
    EXPECT_EQ(import("while true do end\n"), nullptr);
    ASSERT_EQ(load_log.reports.size(), 1u);
    EXPECT_NE(load_log.reports[0].find("instruction limit (4096) reached during clf initialization"),
              std::string::npos)
        << load_log.reports[0];
    load_log.reports.clear();
    EXPECT_EQ(import("error('init failed')\n"), nullptr);
    ASSERT_EQ(load_log.reports.size(), 1u);
    EXPECT_NE(load_log.reports[0].find("init failed"), std::string::npos);
}

TEST_F(ChipotleEngine, PrecompiledChunksOnlyWhenAuthenticated) {
    clf = import("x = 1\n");
    ASSERT_NE(clf, nullptr);
    std::string bytecode(clf->bytecode.data, clf->bytecode.len);
    // The same bytes are refused as plain input and accepted with the flag. The length is given
    // explicitly in the copy above, since bytecode may hold zero bytes.
    EXPECT_EQ(import(bytecode), nullptr);
    chipotle_clf *again = import(bytecode, true);
    EXPECT_NE(again, nullptr);
    // The fixture frees clf alone, so this second result is released here.
    chipotle_clf_free(again);
}

// The script changes one global set at load time and one that first appears during a message. Both
// keep their values between calls of one message, giving 1:1 and 2:2. In the next message count is
// back at its loaded 0 and seen is nil again, so the result is 1:1.
TEST_F(ChipotleEngine, MessageGlobalsDoNotLeak) {
    start(
        "count = 0\n"
        "function chipotle_entity_headers() count = count + 1 seen = (seen or 0) + 1 "
        "cp.signature('n', tostring(count) .. ':' .. tostring(seen)) end\n");
    EXPECT_TRUE(call(headers_entity));
    EXPECT_TRUE(call(headers_entity));
    end_message();
    begin_message();
    EXPECT_TRUE(call(headers_entity));
    ASSERT_EQ(rec.signatures.size(), 3u);
    EXPECT_EQ(rec.signatures[0].source, "n:1:1");
    EXPECT_EQ(rec.signatures[1].source, "n:2:2");
    EXPECT_EQ(rec.signatures[2].source, "n:1:1");
}

TEST_F(ChipotleEngine, ScriptMessagesReachTheMessageHook) {
    start("function chipotle_end() dbg.echo('hello', 1) end\n");
    EXPECT_TRUE(chipotle_call_end(context));
    // Each argument of echo becomes a message of its own, and the number arrives as text.
    EXPECT_EQ(rec.messages, (std::vector<std::string>{"hello", "1"}));
}

TEST_F(ChipotleEngine, WithoutSignatureHookNothingIsReported) {
    clf = import("function chipotle_entity_headers() cp.signature('x') error('y') end\n");
    ASSERT_NE(clf, nullptr);
    instance = chipotle_instance_new(clf);
    ASSERT_NE(instance, nullptr);
    // Without hooks the script still runs: making a signature and raising an error both pass
    // without a report, and the call returns true.
    context = chipotle_context_begin(instance, analysis, nullptr, nullptr, nullptr, k_run);
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(call(headers_entity));
    EXPECT_TRUE(rec.signatures.empty());
    // An analysis is required, unlike the hooks, so a context without one is refused.
    EXPECT_EQ(chipotle_context_begin(instance, nullptr, nullptr, nullptr, nullptr, k_run), nullptr);
    EXPECT_EQ(chipotle_instance_new(nullptr), nullptr);
}

// Scripts over a table set of their own.
class ChipotleTables : public ChipotleEngine {
  protected:
    void TearDown() override {
        // The base class frees the context, instance and clf first, because the clf was imported
        // with these tables and they must outlive it.
        ChipotleEngine::TearDown();
        chipotle_tables_free(tables);
    }
    void start_with(const std::string &cdf, const std::string &script) {
        tables = chipotle_import_cdf(vs(cdf), nullptr, nullptr);
        ASSERT_NE(tables, nullptr);
        // No load context is passed, so a script that fails to compile leaves nothing in load_log
        // and shows up here as a null clf.
        clf = chipotle_import_clf(vs(script), tables, lists, false, nullptr, nullptr, nullptr);
        ASSERT_NE(clf, nullptr);
        instance = chipotle_instance_new(clf);
        ASSERT_NE(instance, nullptr);
        begin_message();
    }
    chipotle_tables *tables = nullptr;
};

TEST_F(ChipotleTables, ScriptReadsItsTables) {
    start_with("/1:senders\nalice@example.org=trusted\n/1:nets,cidr\n10.0.0.0/8=corp\n",
               "loaded = cdf.check('senders', 'alice@example.org')\n"
               "function chipotle_entity_headers() "
               "cp.signature('t', tostring(loaded) .. ':' .. tostring(cdf.lookup('senders', 'alice@example.org')) .. ':' "
               ".. tostring(cdf.lookup('nets', '10.2.3.4')) .. ':' .. tostring(cdf.check('senders', 'bob')) .. ':' "
               ".. tostring(cdf.table('missing'):isnull())) end\n");
    EXPECT_TRUE(call(headers_entity));
    ASSERT_EQ(rec.signatures.size(), 1u);
    EXPECT_EQ(rec.signatures[0].source, "t:true:trusted:corp:false:true");
}

TEST_F(ChipotleTables, ARebuiltStateStillReadsItsTables) {
    start_with("/1:t\nkey=value\n",
               "keep = {}\n"
               "function chipotle_entity_headers() local k = _G.keep for i = 1, 1e9 do k[#k + 1] = string.rep('k', 64) .. i end end\n"
               "function chipotle_entity_mimepart() cp.signature('t', tostring(cdf.lookup('t', 'key'))) end\n");
    ChipotleScript *script = instance->script;
    // The cap lies 8 MiB above the present use, so the headers call runs out of memory and leaves
    // a rebuild pending, which the next message then carries out.
    script->set_memory_limit(script->memory_in_use() + (static_cast<size_t>(8) << 20));
    script->set_instruction_limit(LUA_SCRIPT_MAX_INSTRUCTION_LIMIT);
    EXPECT_TRUE(call(headers_entity));
    ASSERT_TRUE(script->rebuild_pending());
    end_message();
    begin_message();
    EXPECT_FALSE(script->rebuild_pending());
    EXPECT_TRUE(call(part_entity));
    ASSERT_EQ(rec.signatures.size(), 2u);
    EXPECT_EQ(rec.signatures[0].source, "ERROR:RUN");
    // The lookup runs in the rebuilt state, so the rebuild connected it to the same tables again.
    EXPECT_EQ(rec.signatures[1].source, "t:value");
}

TEST_F(ChipotleTables, HundredThousandEntriesLoadAndAnswer) {
    std::string cdf = "/1:big\n";
    for (int i = 0; i < 100000; ++i) cdf += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    cdf += "/1:nets,cidr\n";
    for (int i = 0; i < 100000; ++i)
        cdf += "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "." +
               std::to_string(i / 65536) + "=n" + std::to_string(i) + "\n";
    start_with(cdf,
               "function chipotle_entity_headers() "
               "cp.signature('t', #cdf.table('big') .. ':' .. #cdf.table('nets') .. ':' .. "
               "tostring(cdf.lookup('big', 'key0')) .. ':' .. tostring(cdf.lookup('big', 'key99999')) .. ':' .. "
               "tostring(cdf.lookup('big', 'key100000')) .. ':' .. tostring(cdf.lookup('nets', '10.134.159.1'))) end\n");
    EXPECT_TRUE(call(headers_entity));
    ASSERT_EQ(rec.signatures.size(), 1u);
    // Both lengths are the full 100000, so no entry was lost or merged. The keys tested are the
    // first, the last and the one just past the end, which gives nil.
    EXPECT_EQ(rec.signatures[0].source, "t:100000:100000:value0:value99999:nil:n99999");
}

}  // namespace
