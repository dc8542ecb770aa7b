/*
 * Runs small sequence programs through the evaluator and checks the objects that come out: their
 * bytes, identity, parents and order. A test first parses a program into the shared state and may
 * swap parsed steps for operators defined here. It then wraps a message in an entity and creates a
 * run over both; evaluation happens when a sequence or an engine's results are requested. Results
 * are cached in the run's cells, so steps have to be swapped before the first request, and a
 * changed program or entity needs a new run. The local operators drive the item calls directly and
 * put part of their expectations inside the step.
 */
#include "analysis/flexproc/flexproc_eval.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_ops.h"
#include "analysis/pinnix_context.h"
#include "analysis/pinnix_filetype.h"
#include "analysis/pinnix_mime_tree.h"
#include "analysis/url_match.h"
#include "tests/analysis/flexproc/flexproc_message_fixture.h"
#include "tests/test_support.h"

namespace {

// Registration happens during static initialisation, before the tests are started. GoogleTest
// takes ownership of the environment, so nothing here deletes it.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

// ---- Test operators, patched into parsed steps ----

int g_calls = 0;

// Leaves the item alone and returns true, so the step counts as a success without a change and the
// input object itself is the result. SetUp resets the counter for each fixture test.
bool op_count(flexproc_item *, flexproc_ctx *, const void *) {
    ++g_calls;
    return true;
}

// Rewrites its own copy, emits a view of the first five bytes, then drops itself.
bool op_emit_then_eliminate(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    // The item may still be a view of the message, so it needs its own copy before the loop below
    // flips bytes.
    if (!flexproc_ctx_writable_all(ctx)) return false;
    char *bytes = flexproc_item_bytes(item);
    // Flipping bit 0x20 changes the case of an ASCII letter: 'h' is 0x68 and becomes 0x48, 'H'.
    // The input "hello world" therefore starts with "HELLO" in the copy while the message keeps
    // its lower case.
    for (size_t i = 0; i < item->content.len; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x20);
    vq_string head = {item->content.data, item->content.len < 5 ? item->content.len : 5};
    if (!flexproc_ctx_emit_view(ctx, PINNIX_OBJECT_RAW, &head)) return false;
    // Dropping the item after the emit leaves the child as the sole output. The child still points
    // into this item's buffer, so that buffer has to outlive the item.
    flexproc_ctx_eliminate(ctx);
    return true;
}

// Emits a view of its first five bytes, then writes its own content again.
bool op_emit_then_write(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    if (!flexproc_ctx_writable_all(ctx)) return false;
    // The view is cut to the content length, so an input shorter than five bytes is not read past
    // its end.
    vq_string head = {item->content.data, item->content.len < 5 ? item->content.len : 5};
    if (!flexproc_ctx_emit_view(ctx, PINNIX_OBJECT_RAW, &head)) return false;
    // Once a child views the buffer, the item is marked as shared. The next request for write
    // access depends on that to move the item to a fresh buffer.
    EXPECT_TRUE(item->shared);
    EXPECT_TRUE(item->has_outputs);
    const char *before = item->content.data;
    if (!flexproc_ctx_writable(ctx, item->content.len, nullptr)) return false;
    EXPECT_NE(item->content.data, before);  // copied, not written under the child
    // The byte pointer is fetched again because the call above moved the content. The fill lands
    // in the new buffer, and the child keeps "abcde" in the old one.
    memset(flexproc_item_bytes(item), 'X', item->content.len);
    return true;
}

// Narrows to a view inside its own copy.
bool op_view_inside_own(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    if (!flexproc_ctx_writable_all(ctx)) return false;
    // Writing the first byte assumes the content is not empty. The view set below then covers
    // memory the item already owns, so setting it must not release that buffer.
    char *bytes = flexproc_item_bytes(item);
    bytes[0] = '#';
    return flexproc_ctx_set_view(ctx, bytes, item->content.len > 3 ? 3 : item->content.len);
}

// Five UTF-16 units that become six UTF-8 bytes, because U+00E9 is encoded as the two bytes c3 a9.
// The capacity test in op_set_utf8_owned uses that six.
const char16_t kUtf16[] = u"h\u00e9llo";

// Asks for no write access first, so on an untouched item the content is still a view of the
// message when the converted text is stored.
bool op_set_utf8(flexproc_item *, flexproc_ctx *ctx, const void *) {
    vq_u16string text = {kUtf16, 5};
    return flexproc_ctx_set_utf8(ctx, &text);
}

bool op_set_utf8_owned(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    if (!flexproc_ctx_writable_all(ctx)) return false;
    const char *buffer = item->buffer;
    // Recorded before the conversion, since the call may replace the buffer. With room for six
    // bytes the same buffer must be reused; otherwise the pointer must differ.
    bool room = item->capacity >= 6;
    vq_u16string text = {kUtf16, 5};
    if (!flexproc_ctx_set_utf8(ctx, &text)) return false;
    if (room) {
        EXPECT_EQ(item->buffer, buffer);  // written in place
    } else {
        EXPECT_NE(item->buffer, buffer);
    }
    return true;
}

// Turns an item of another kind into a URL by setting the kind and then the content. The text is
// static, so the view stays valid after the operator returns.
bool op_make_url(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    static const char text[] = "http://example.com/a%20b";
    item->kind = PINNIX_OBJECT_URL;
    return flexproc_ctx_set_view(ctx, text, sizeof(text) - 1);
}

bool op_move_url(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    static const char text[] = "https://other.test/x";
    // The host is already filled in here, which shows that the URL set by the earlier sequence was
    // parsed before this step began.
    EXPECT_EQ(fx_str(item->data.url.host), "example.com");
    // The mark and the depth are set on the old URL data before the content is replaced. The parse
    // of the new text has to carry them over.
    item->data.url.general_flags |= RECURSIVE;
    item->data.url.depth = 3;
    return flexproc_ctx_set_view(ctx, text, sizeof(text) - 1);
}

bool op_to_raw(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    item->kind = PINNIX_OBJECT_RAW;
    // The kind is assigned directly and no content call follows, so this call is what reports the
    // item as changed.
    flexproc_ctx_touch(ctx);
    return true;
}

bool op_emit_headers(flexproc_item *, flexproc_ctx *ctx, const void *) {
    static const char text[] = "A: 1\nB: 2\n";
    // The emitted item takes the buffer over, so the text goes into heap memory instead of being
    // passed as the static array. The operator does not free it after the call.
    char *copy = static_cast<char *>(malloc(sizeof(text) - 1));
    if (!copy) return false;
    memcpy(copy, text, sizeof(text) - 1);
    return flexproc_ctx_emit_owned(ctx, PINNIX_OBJECT_HEADERS, copy, sizeof(text) - 1) != nullptr;
}

// Replaces the headers of the part and leaves its content alone, so a change outside the bytes
// must also lead to a new object.
bool op_part_headers(flexproc_item *, flexproc_ctx *ctx, const void *) {
    static const char text[] = "Content-Type: text/html\nX-A: b\n";
    return flexproc_ctx_set_part_headers(ctx, text, sizeof(text) - 1);
}

// Leaves work behind and fails.
bool op_fail_after_work(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    if (!flexproc_ctx_writable_all(ctx)) return false;
    vq_string head = {item->content.data, 1};
    char *buffer = nullptr;
    if (!flexproc_ctx_emit_view(ctx, PINNIX_OBJECT_RAW, &head)) return false;
    // Adds a second kind of pending output, one with a buffer of its own, beside the view above.
    // The failure then has to clean up both.
    if (!flexproc_ctx_emit_buffer(ctx, PINNIX_OBJECT_RAW, 16, &buffer)) return false;
    return false;
}

// Emits more items than fit in the first blocks of the work list; the current item stays valid.
bool op_emit_many(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    for (int i = 0; i < 1000; ++i) {
        char *buffer = nullptr;
        // Asks for eight bytes and fills one, so the length is cut to 1 below. Without that the
        // child would also show bytes that were not written.
        flexproc_item *child = flexproc_ctx_emit_buffer(ctx, PINNIX_OBJECT_RAW, 8, &buffer);
        if (!child) return false;
        buffer[0] = static_cast<char>('a' + i % 26);
        child->content.len = 1;
    }
    // The list has grown by 1000 items by now, and the current item must not have moved, because
    // operators keep using the pointer they were given.
    EXPECT_EQ(item, ctx->item);
    flexproc_ctx_eliminate(ctx);
    return true;
}

// The name must be a string literal, as sizeof on a pointer would give the wrong length. Rows are
// put into steps by address, so the parser does not need to know these names.
#define TEST_ROW(name, fn) \
    { name, sizeof(name) - 1, fn, nullptr, nullptr }

// The rows sit at namespace scope because patch stores their addresses in the parsed steps, which
// outlive the call.
const flexproc_operator k_count = TEST_ROW("count", op_count);
const flexproc_operator k_emit_then_eliminate = TEST_ROW("emit_then_eliminate", op_emit_then_eliminate);
const flexproc_operator k_emit_then_write = TEST_ROW("emit_then_write", op_emit_then_write);
const flexproc_operator k_view_inside_own = TEST_ROW("view_inside_own", op_view_inside_own);
const flexproc_operator k_set_utf8 = TEST_ROW("set_utf8", op_set_utf8);
const flexproc_operator k_set_utf8_owned = TEST_ROW("set_utf8_owned", op_set_utf8_owned);
const flexproc_operator k_make_url = TEST_ROW("make_url", op_make_url);
const flexproc_operator k_move_url = TEST_ROW("move_url", op_move_url);
const flexproc_operator k_to_raw = TEST_ROW("to_raw", op_to_raw);
const flexproc_operator k_emit_headers = TEST_ROW("emit_headers", op_emit_headers);
const flexproc_operator k_part_headers = TEST_ROW("part_headers", op_part_headers);
const flexproc_operator k_fail_after_work = TEST_ROW("fail_after_work", op_fail_after_work);
const flexproc_operator k_emit_many = TEST_ROW("emit_many", op_emit_many);

// ---- Fixture ----

class EvalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
        params = tarvik_test::operator_test_params();
        g_calls = 0;
    }
    // The run goes first because it was created from the state, the entity and the context. The
    // header array is freed here, after the run whose root points at it.
    void TearDown() override {
        if (run) flexproc_entity_run_free(run);
        free(headers.items);
        flexproc_state_free(state);
        pinnix_context_set_free(context);
    }

    // A second load replaces the earlier program, and a new run must follow it. A failed ASSERT
    // leaves only this helper, not the test that called it.
    void load(const std::string &text) {
        const char *message = nullptr;
        uint64_t number = 0;
        ASSERT_EQ(flexproc_state_parse(state, text.data(), text.size(), &message, &number, nullptr),
                  FLEXPROC_OK)
            << (message ? message : "") << " at " << number;
    }

    flexproc_sequence *seq(const char *name) {
        vq_string n;
        vq_string_from_cstr(&n, name);
        flexproc_sequence *s = flexproc_state_find_sequence(state, &n);
        // This is an EXPECT because ASSERT needs a function returning void. An unknown name is
        // reported and null is returned.
        EXPECT_NE(s, nullptr) << name;
        return s;
    }

    // Swaps the function row of one parsed step, counted from 0, and leaves its other fields as
    // parsed. It has to come before evaluation, because a computed cell is not evaluated again.
    void patch(const char *name, uint64_t step, const flexproc_operator *row) {
        flexproc_sequence *s = seq(name);
        ASSERT_LT(step, s->step_count);
        s->steps[step].op = row;
    }

    void header_entity(const std::string &text) {
        // The text is kept in the fixture because the header fields and the entity content are
        // views into it. Assigning a new message makes the earlier views unusable.
        message = text;
        vq_string block = fx_view(message);
        ASSERT_TRUE(pinnix_header_block_split(&params, &headers, &block, nullptr));
        entity = pinnix_entity{};
        entity.kind = PINNIX_ENTITY_HEADERS;
        entity.content = fx_view(message);
        // Copies the struct but not the items, so the entity and the fixture share one array,
        // which TearDown frees.
        entity.data.headers = headers;
        make_run();
    }

    void artifact_entity(const std::string &text) {
        message = text;
        entity = pinnix_entity{};
        entity.kind = PINNIX_ENTITY_ARTIFACT;
        entity.content = fx_view(message);
        entity.data.artifact.name = {"preamble", 8};
        make_run();
    }

    void make_run() {
        if (run) flexproc_entity_run_free(run);
        // Cleared before the create call, so that a failure there cannot leave TearDown with a run
        // that was already freed.
        run = nullptr;
        ASSERT_EQ(flexproc_entity_run_create(state, &entity, context, nullptr, 0, &params, &run), 0);
    }

    // Returns pointers, not copies, so the objects must not be used after make_run has replaced
    // the run. If evaluation fails, the test is marked failed and the vector is empty.
    std::vector<pinnix_object *> objects(const char *name) {
        pinnix_object *const *items = nullptr;
        uint64_t count = 0;
        EXPECT_TRUE(flexproc_sequence_evaluate(run, seq(name), &items, &count));
        return std::vector<pinnix_object *>(items, items + count);
    }

    std::vector<std::string> contents(const char *name) {
        std::vector<std::string> out;
        for (pinnix_object *o : objects(name)) out.push_back(fx_str(o->content));
        return out;
    }

    // Lists the sequences that have this object among their results. An object that passes through
    // several unchanged collects several names.
    std::vector<std::string> names_of(const pinnix_object *o) {
        std::vector<std::string> out;
        for (size_t i = 0; i < o->sequences.count; ++i) out.push_back(fx_str(o->sequences.items[i]));
        return out;
    }

    flexproc_state *state = nullptr;
    mime_parse_params params{};
    std::string message;
    pinnix_header_array headers{};
    pinnix_entity entity{};
    // Stays null unless a test fills it, which has to happen before make_run hands it to the run.
    pinnix_context_set *context = nullptr;
    flexproc_entity_run *run = nullptr;
};

// ---- Identity and memoisation ----

TEST_F(EvalTest, UntouchedObjectsPassByIdentity) {
    // No step finds work: the text has no CR, no NUL and no capitals, and its 12 bytes are below
    // the limit of 1000. The root itself must therefore come out of the whole chain.
    load(
        "11 seq a DeCR\n"
        "11 seq b apply a DeNull ToLower\n"
        "11 seq c apply b Truncate,1000\n");
    artifact_entity("hello world\n");
    std::vector<pinnix_object *> c = objects("c");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], &run->root);
    EXPECT_EQ(names_of(c[0]), (std::vector<std::string>{"a", "b", "c"}));
    // Passing an object through must cost neither a new object nor a buffer.
    EXPECT_EQ(run->object_count, 0u);
    EXPECT_EQ(run->buffer_count, 0u);
    // A second request is answered from the cell.
    std::vector<pinnix_object *> again = objects("c");
    EXPECT_EQ(again, c);
    // A repeated request must not add "c" to the object a second time.
    EXPECT_EQ(names_of(c[0]).size(), 3u);
}

TEST_F(EvalTest, ChangedObjectsAreNewWithTheirParent) {
    load(
        "11 seq a ToUpper\n"
        "11 seq b apply a DeChars,L\n"
        "11 seq c apply b DeNull\n");
    // The bytes go from "hello\r\n" to "HELLO\r\n" in a and to "HEO\r\n" in b. DeNull finds
    // nothing in c, so c returns b's object.
    artifact_entity("hello\r\n");
    std::vector<pinnix_object *> a = objects("a");
    std::vector<pinnix_object *> b = objects("b");
    std::vector<pinnix_object *> c = objects("c");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(fx_str(a[0]->content), "HELLO\r\n");
    EXPECT_EQ(a[0]->parent, &run->root);
    EXPECT_EQ(a[0]->source, &run->root);
    EXPECT_EQ(a[0]->entity, &entity);
    EXPECT_EQ(a[0]->kind, PINNIX_OBJECT_MIME_PART);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(fx_str(b[0]->content), "HEO\r\n");
    // The parent is the direct input of the step that made the change, so b's object points at a's
    // and not at the root.
    EXPECT_EQ(b[0]->parent, a[0]);
    EXPECT_EQ(c[0], b[0]);
    EXPECT_EQ(names_of(b[0]), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(message, "hello\r\n");  // the message itself is never written
}

TEST_F(EvalTest, TwoEnginesOnOneSequenceEvaluateOnce) {
    load(
        "11 seq s DeCR\n"
        "11 seq never DeCR\n"
        "11 assign s 8,10\n"
        "11 assign never 19\n");
    patch("s", 0, &k_count);
    patch("never", 0, &k_count);
    artifact_entity("x");
    flexproc_object_list list = {};
    ASSERT_EQ(flexproc_engine_objects(run, 8, &list), FLEXPROC_OK);
    EXPECT_EQ(list.count, 1u);
    // The second argument is the caller's own slot, which is null here because none was given.
    flexproc_engine_objects_free(&list, nullptr);
    pinnix_object_sequence_array sequences = {};
    uint64_t total = 0;
    ASSERT_EQ(flexproc_engine_sequences(run, 10, &sequences, &total), FLEXPROC_OK);
    ASSERT_EQ(sequences.count, 1u);
    EXPECT_EQ(fx_str(sequences.items[0].name), "s");
    EXPECT_EQ(total, 1u);
    flexproc_engine_sequences_free(&sequences);
    // Two engines asked for "s", yet its step ran once, as the second request used the stored
    // result.
    EXPECT_EQ(g_calls, 1);  // "never" is not asked for, so it never runs
}

TEST_F(EvalTest, MergeListsSharedObjectsOnceAtFirstPosition) {
    load(
        "11 seq body DeCR\n"
        "11 seq upper ToUpper\n"
        "11 seq both merge upper,body\n"
        "11 seq again merge body,upper,both ToLower\n");
    artifact_entity("Ab");
    std::vector<pinnix_object *> both = objects("both");
    // The order follows the merge line, upper before body, although body was declared first.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(fx_str(both[0]->content), "AB");
    EXPECT_EQ(both[1], &run->root);
    EXPECT_EQ(names_of(&run->root), (std::vector<std::string>{"body", "both"}));
    std::vector<std::string> again = contents("again");
    // The merge yields the root, then "AB", and drops their repeats from both. Lowering gives "ab"
    // twice, and the two stay separate because duplicates are judged by object and not by bytes.
    EXPECT_EQ(again, (std::vector<std::string>{"ab", "ab"}));
    std::vector<pinnix_object *> a = objects("again");
    EXPECT_EQ(a[0]->parent, &run->root);
    EXPECT_EQ(a[1]->parent, both[0]);
}

TEST_F(EvalTest, EliminatedSequencesAreLeftOutOfEngineSequences) {
    load(
        "11 seq gone TestEliminate\n"
        "11 seq kept DeCR\n"
        "11 seq after apply gone DeCR\n"
        "11 assign gone 10\n"
        "11 assign kept 10\n"
        "11 assign after 10\n"
        "11 assign kept 10\n");
    artifact_entity("abc");
    EXPECT_TRUE(objects("gone").empty());
    EXPECT_TRUE(objects("after").empty());
    pinnix_object_sequence_array sequences = {};
    uint64_t total = 0;
    ASSERT_EQ(flexproc_engine_sequences(run, 10, &sequences, &total), FLEXPROC_OK);
    // Four assignments lead to two entries: gone and after have no objects and are skipped, while
    // kept was assigned twice and is listed twice. The total counts its one object in each entry.
    ASSERT_EQ(sequences.count, 2u);
    EXPECT_EQ(fx_str(sequences.items[0].name), "kept");
    EXPECT_EQ(fx_str(sequences.items[1].name), "kept");
    EXPECT_EQ(sequences.items[0].objects[0], &run->root);
    EXPECT_EQ(total, 2u);
    flexproc_engine_sequences_free(&sequences);
    // The flat list names each object once.
    flexproc_object_list list = {};
    ASSERT_EQ(flexproc_engine_objects(run, 10, &list), FLEXPROC_OK);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.items[0], &run->root);
    flexproc_engine_objects_free(&list, nullptr);
}

TEST_F(EvalTest, EngineObjectsInOrderOfFirstAppearance) {
    load(
        "11 seq a ToUpper\n"
        "11 seq b DeCR\n"
        "11 seq c apply a ToLower\n"
        "11 seq d merge a,b\n"
        "11 assign c 9\n"
        "11 assign d 9\n"
        "11 assign a 9\n");
    artifact_entity("Ab");
    pinnix_object *slot[1];
    // The fields are the storage, the count and the capacity, so this list starts with room for
    // one object in the caller's array.
    flexproc_object_list list = {slot, 0, 1};
    ASSERT_EQ(flexproc_engine_objects(run, 9, &list), FLEXPROC_OK);
    // In assignment order, c gives "ab", d gives "AB" and the root, and a only repeats "AB". That
    // makes three distinct objects, too many for the slot, so the list moves to other storage.
    ASSERT_EQ(list.count, 3u);
    EXPECT_NE(list.items, slot);
    EXPECT_EQ(fx_str(list.items[0]->content), "ab");
    EXPECT_EQ(fx_str(list.items[1]->content), "AB");
    EXPECT_EQ(list.items[2], &run->root);
    // Passing the slot lets the call tell the caller's array from storage it allocated itself.
    flexproc_engine_objects_free(&list, slot);
    // One object fits in the caller's slot.
    list = {slot, 0, 1};
    ASSERT_EQ(flexproc_engine_objects(run, 9, &list), FLEXPROC_OK);
    EXPECT_EQ(list.count, 3u);
    flexproc_engine_objects_free(&list, slot);
    // Replaces the program with one whose single result is the root, so the list can stay in the
    // slot.
    load("11 seq a DeCR\n11 assign a 9\n");
    make_run();
    list = {slot, 0, 1};
    ASSERT_EQ(flexproc_engine_objects(run, 9, &list), FLEXPROC_OK);
    EXPECT_EQ(list.items, slot);
    EXPECT_EQ(list.count, 1u);
    flexproc_engine_objects_free(&list, slot);
}

TEST_F(EvalTest, EnginesWithoutAssignmentGetNothing) {
    load("11 seq a DeCR\n11 assign a 8\n");
    artifact_entity("x");
    // Engine 8 is the assigned one. An id without an assignment, even one as large as 100000,
    // gives success with an empty result and not an error.
    for (uint64_t id : {uint64_t{0}, uint64_t{9}, uint64_t{31}, uint64_t{255}, uint64_t{100000}}) {
        flexproc_object_list list = {};
        EXPECT_EQ(flexproc_engine_objects(run, id, &list), FLEXPROC_OK);
        EXPECT_EQ(list.count, 0u);
        EXPECT_EQ(list.items, nullptr);
        pinnix_object_sequence_array sequences = {};
        // Starts at a nonzero value so the check below proves that the call wrote 0.
        uint64_t total = 7;
        EXPECT_EQ(flexproc_engine_sequences(run, id, &sequences, &total), FLEXPROC_OK);
        EXPECT_EQ(sequences.count, 0u);
        EXPECT_EQ(sequences.items, nullptr);
        EXPECT_EQ(total, 0u);
    }
    flexproc_object_list list = {};
    EXPECT_EQ(flexproc_engine_objects(nullptr, 8, &list), FLEXPROC_BAD_ARGUMENT);
    EXPECT_EQ(flexproc_engine_objects(run, 8, nullptr), FLEXPROC_BAD_ARGUMENT);
    pinnix_object_sequence_array sequences = {};
    EXPECT_EQ(flexproc_engine_sequences(nullptr, 8, &sequences, nullptr), FLEXPROC_BAD_ARGUMENT);
    EXPECT_EQ(flexproc_engine_sequences(run, 8, nullptr, nullptr), FLEXPROC_BAD_ARGUMENT);
    EXPECT_FALSE(flexproc_sequence_evaluate(run, nullptr, nullptr, nullptr));
    // A copy with equal fields at another address is refused, so a sequence has to be the state's
    // own object.
    flexproc_sequence stranger = *seq("a");
    EXPECT_FALSE(flexproc_sequence_evaluate(run, &stranger, nullptr, nullptr));
}

TEST_F(EvalTest, AlwaysFailsFailsTheEvaluation) {
    load(
        "11 seq ok DeCR\n"
        "11 seq bad apply ok TestAlwaysFails\n"
        "11 seq later apply bad DeCR\n"
        "11 assign ok 8\n"
        "11 assign later 8\n"
        "11 assign later 10\n");
    artifact_entity("a\r\nb");
    flexproc_object_list list = {};
    // "ok" comes first and evaluates, but "later" depends on "bad" and fails. The whole request
    // fails then, and no partial list is handed back.
    EXPECT_EQ(flexproc_engine_objects(run, 8, &list), FLEXPROC_EVAL_FAILED);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
    pinnix_object_sequence_array sequences = {};
    EXPECT_EQ(flexproc_engine_sequences(run, 10, &sequences, nullptr), FLEXPROC_EVAL_FAILED);
    EXPECT_EQ(sequences.items, nullptr);
    EXPECT_FALSE(flexproc_sequence_evaluate(run, seq("bad"), nullptr, nullptr));
    // A failed cell is not marked as computed, so the failure is not mistaken for a stored result.
    EXPECT_EQ(run->cells[seq("bad")->index].computed, FLEXPROC_CELL_PENDING);
    // What did evaluate stays usable.
    EXPECT_EQ(contents("ok"), (std::vector<std::string>{"a\nb"}));
}

TEST_F(EvalTest, FailureFreesTheWorkList) {
    load("11 seq s DeCR DeCR\n");
    patch("s", 0, &k_fail_after_work);
    artifact_entity("abcdef");
    EXPECT_FALSE(flexproc_sequence_evaluate(run, seq("s"), nullptr, nullptr));
    // This shows that none of the emitted items became an object of the run. Whether their memory
    // was released is visible only to a leak checker.
    EXPECT_EQ(run->object_count, 0u);
}

TEST_F(EvalTest, LongChainsEvaluateWithoutRecursion) {
    const int n = 3000;
    std::string text = "11 seq s0 ToUpper\n";
    // Odd steps lower and even steps raise the case, so each link changes the bytes and makes a
    // new object. The last one, s2999, is odd and ends as "mixed".
    for (int i = 1; i < n; ++i)
        text += "11 seq s" + std::to_string(i) + " apply s" + std::to_string(i - 1) +
                (i % 2 ? " ToLower\n" : " ToUpper\n");
    text += "11 seq m merge s" + std::to_string(n - 1) + ",s0\n";
    text += "11 assign m 22\n";
    load(text);
    artifact_entity("Mixed");
    pinnix_object_sequence_array sequences = {};
    uint64_t total = 0;
    ASSERT_EQ(flexproc_engine_sequences(run, 22, &sequences, &total), FLEXPROC_OK);
    ASSERT_EQ(sequences.count, 1u);
    ASSERT_EQ(total, 2u);
    EXPECT_EQ(fx_str(sequences.items[0].objects[0]->content), "mixed");
    EXPECT_EQ(fx_str(sequences.items[0].objects[1]->content), "MIXED");
    flexproc_engine_sequences_free(&sequences);
    // One request for m must have filled the cell of each link it depends on.
    for (uint64_t i = 0; i < run->cell_count; ++i) EXPECT_EQ(run->cells[i].computed, FLEXPROC_CELL_COMPUTED);
}

// Carries the inputs into the thread and the results back, so the expectations can run on the main
// thread after the join.
struct DeepRun {
    flexproc_entity_run *run;
    const flexproc_sequence *last;
    bool ok;
    uint64_t count;
};

void *evaluate_deep(void *arg) {
    auto *d = static_cast<DeepRun *>(arg);
    d->ok = flexproc_sequence_evaluate(d->run, d->last, nullptr, &d->count);
    return nullptr;
}

// Evaluating the whole chain on a small stack: the needed cells are computed in index order.
TEST_F(EvalTest, LongChainsFitASmallStack) {
    const int n = 3000;
    std::string text = "11 seq s0 ToUpper\n";
    for (int i = 1; i < n; ++i)
        text += "11 seq s" + std::to_string(i) + " apply s" + std::to_string(i - 1) + " DeCR\n";
    load(text);
    artifact_entity("x");
    // Takes the last sequence by position, relying on the state keeping sequences in the order
    // they were parsed.
    DeepRun deep = {run, state->sequences[n - 1], false, 0};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 256 KiB over 3000 links leaves about 87 bytes for each, too little for a nested call per
    // link.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, evaluate_deep, &deep), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(deep.ok);
    EXPECT_EQ(deep.count, 1u);
}

// ---- Buffers and views ----

TEST_F(EvalTest, OutputsOfAnEliminatedItemKeepItsBuffer) {
    load("11 seq s DeCR ToUpper\n");
    patch("s", 0, &k_emit_then_eliminate);
    artifact_entity("hello world");
    EXPECT_EQ(contents("s"), (std::vector<std::string>{"HELLO"}));
    std::vector<pinnix_object *> s = objects("s");
    // The dropped item never became an object, so the child's parent is the input object of the
    // step.
    EXPECT_EQ(s[0]->parent, &run->root);
    EXPECT_EQ(message, "hello world");
}

TEST_F(EvalTest, ChildrenOfAViewKeepTheirBytesWhenTheParentIsWrittenAgain) {
    load("11 seq s DeCR DeNull\n");
    patch("s", 0, &k_emit_then_write);
    artifact_entity("abcdefgh");
    // The current item stays ahead of what it emitted, and the child still shows the bytes from
    // before the second write.
    EXPECT_EQ(contents("s"), (std::vector<std::string>{"XXXXXXXX", "abcde"}));
}

TEST_F(EvalTest, ViewIntoTheItemsOwnBufferSurvives) {
    load("11 seq s DeCR ToUpper\n");
    patch("s", 0, &k_view_inside_own);
    artifact_entity("abcdef");
    // "abcdef" becomes "#bcdef" in the copy and "#bc" as the view. ToUpper then has to work on
    // bytes inside a buffer the item already owns.
    EXPECT_EQ(contents("s"), (std::vector<std::string>{"#BC"}));
}

TEST_F(EvalTest, SetUtf8NeverWritesThroughAView) {
    load("11 seq s DeCR\n11 seq t DeCR\n");
    patch("s", 0, &k_set_utf8);
    patch("t", 0, &k_set_utf8_owned);
    artifact_entity("0123456789");
    std::vector<pinnix_object *> s = objects("s");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(fx_str(s[0]->content), "h\xc3\xa9llo");
    EXPECT_EQ(s[0]->attributes.utf8, 1);
    EXPECT_EQ(message, "0123456789");
    // The attribute belongs to the new object, and the root it came from keeps its own value.
    EXPECT_EQ(run->root.attributes.utf8, 0);
    std::vector<pinnix_object *> t = objects("t");
    EXPECT_EQ(fx_str(t[0]->content), "h\xc3\xa9llo");
    EXPECT_EQ(t[0]->attributes.utf8, 1);
    // Too little room: a new buffer.
    artifact_entity("abc");
    EXPECT_EQ(contents("t"), (std::vector<std::string>{"h\xc3\xa9llo"}));
}

TEST_F(EvalTest, ManyEmittedItemsInOrder) {
    load("11 seq s DeCR ToUpper\n");
    patch("s", 0, &k_emit_many);
    artifact_entity("x");
    std::vector<std::string> got = contents("s");
    ASSERT_EQ(got.size(), 1000u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], std::string(1, static_cast<char>('A' + i % 26)));
}

// ---- Kind data follows the content ----

TEST_F(EvalTest, HeaderItemsAreParsedAgain) {
    load(
        "11 seq h DeCR\n"
        "11 seq raw apply h DeNull\n");
    patch("raw", 0, &k_to_raw);
    header_entity("Subject: x\r\nFrom: y\r\n");
    std::vector<pinnix_object *> h = objects("h");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]->kind, PINNIX_OBJECT_HEADERS);
    EXPECT_EQ(fx_str(h[0]->content), "Subject: x\nFrom: y\n");
    ASSERT_EQ(h[0]->data.headers.count, 2u);
    EXPECT_EQ(fx_str(h[0]->data.headers.items[1].name), "From");
    // The header fields must point into the new content without the CRs, not into the message the
    // root was split from.
    EXPECT_TRUE(vq_string_contains_span(&h[0]->content, &h[0]->data.headers.items[1].whole));
    // One array for h, as raw has not been evaluated yet.
    EXPECT_EQ(run->header_array_count, 1u);
    std::vector<pinnix_object *> raw = objects("raw");
    EXPECT_EQ(raw[0]->kind, PINNIX_OBJECT_RAW);
    // The root keeps the entity's array.
    EXPECT_EQ(run->root.data.headers.items, headers.items);
}

TEST_F(EvalTest, EmittedHeaderItemsGetTheirArray) {
    load("11 seq s DeCR\n");
    patch("s", 0, &k_emit_headers);
    artifact_entity("x");
    std::vector<pinnix_object *> s = objects("s");
    ASSERT_EQ(s.size(), 2u);
    // The operator left its input alone, so the root comes first and the emitted item follows it.
    EXPECT_EQ(s[0], &run->root);
    EXPECT_EQ(s[1]->kind, PINNIX_OBJECT_HEADERS);
    ASSERT_EQ(s[1]->data.headers.count, 2u);
    // The space after the colon is kept in the value.
    EXPECT_EQ(fx_str(s[1]->data.headers.items[0].value), " 1");
}

TEST_F(EvalTest, UrlItemsAreParsedAgainKeepingRecursionMarks) {
    load(
        "11 seq u DeCR\n"
        "11 seq v apply u DeCR\n");
    patch("u", 0, &k_make_url);
    patch("v", 0, &k_move_url);
    artifact_entity("ignored");
    std::vector<pinnix_object *> u = objects("u");
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0]->kind, PINNIX_OBJECT_URL);
    EXPECT_EQ(fx_str(u[0]->data.url.host), "example.com");
    EXPECT_EQ(u[0]->data.url.scheme.id, URL_SCHEME_HTTP);
    EXPECT_EQ(u[0]->data.url.depth, 0u);
    std::vector<pinnix_object *> v = objects("v");
    EXPECT_EQ(fx_str(v[0]->data.url.host), "other.test");
    EXPECT_EQ(v[0]->data.url.scheme.id, URL_SCHEME_HTTPS);
    // The host and scheme come from the new text, while the depth of 3 was set on the old URL and
    // survived the parse.
    EXPECT_EQ(v[0]->data.url.depth, 3u);
    EXPECT_TRUE(v[0]->data.url.general_flags & RECURSIVE);
}

TEST_F(EvalTest, PartHeadersAreReplacedAndHeldByTheRun) {
    load("11 seq p DeCR\n");
    patch("p", 0, &k_part_headers);
    artifact_entity("body");
    std::vector<pinnix_object *> p = objects("p");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]->kind, PINNIX_OBJECT_MIME_PART);
    EXPECT_EQ(fx_str(p[0]->content), "body");
    ASSERT_EQ(p[0]->data.mime_part.headers.count, 2u);
    EXPECT_EQ(fx_str(p[0]->data.mime_part.headers.items[0].name), "Content-Type");
    EXPECT_EQ(fx_str(p[0]->data.mime_part.raw_headers), "Content-Type: text/html\nX-A: b\n");
    // The new headers live on the new object, and the root's part data stays empty.
    EXPECT_EQ(run->root.data.mime_part.headers.count, 0u);
}

// ---- Context services ----

bool g_seen = false;

bool op_inspect(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    // Expectations inside an operator that never runs cannot fail, so the test checks this flag
    // afterwards.
    g_seen = true;
    EXPECT_EQ(flexproc_ctx_entity(ctx), ctx->run->entity);
    vq_string name = {"vip", 3};
    EXPECT_TRUE(flexproc_ctx_has_context(ctx, &name));
    name = {"other", 5};
    EXPECT_FALSE(flexproc_ctx_has_context(ctx, &name));
    const vq_string *trace = flexproc_ctx_trace_header(ctx);
    EXPECT_NE(trace, nullptr);
    if (trace) {
        EXPECT_EQ(fx_str(*trace), "Received: from x");
    }
    vq_string copy;
    EXPECT_TRUE(flexproc_ctx_arena_copy(ctx, &item->content, &copy));
    EXPECT_EQ(fx_str(copy), fx_str(item->content));
    // Equal bytes at another address show that a real copy was made and not a view.
    EXPECT_NE(copy.data, item->content.data);
    vq_string file;
    EXPECT_TRUE(flexproc_ctx_part_filename(ctx, &file));
    EXPECT_EQ(fx_str(file), "page.html");
    EXPECT_TRUE(flexproc_ctx_entity_is_html(ctx));
    EXPECT_EQ(flexproc_ctx_params(ctx)->header_parse_version, 1);
    // The run takes the file over, so there is no delete here.
    pinnix_file *f = new pinnix_file{};
    EXPECT_TRUE(flexproc_ctx_add_file(ctx, f));
    List<pinnix_file *, 64> more;
    more.append(new pinnix_file{});
    more.append(new pinnix_file{});
    EXPECT_TRUE(flexproc_ctx_add_files(ctx, &more));
    // The files move out of the list, which is left empty. With the single file above, the run
    // ends up holding three.
    EXPECT_EQ(more.count, 0u);
    return true;
}

const flexproc_operator k_inspect = TEST_ROW("inspect", op_inspect);

TEST_F(EvalTest, ContextServices) {
    load("11 seq s DeCR\n");
    patch("s", 0, &k_inspect);
    // Must be filled before make_run, which passes it to the run.
    context = pinnix_context_set_new();
    vq_string vip = {"vip", 3};
    ASSERT_TRUE(pinnix_context_set_add(context, &vip));
    message = "<p>x</p>";
    pinnix_mime_part part{};
    part.file_name = {"page.html", 9};
    part.type.major = PINNIX_MIME_MAJOR_TEXT;
    // Upper case on purpose, as op_inspect expects the type to count as HTML whatever the letter
    // case.
    part.type.subtype = {"HTML", 4};
    entity = pinnix_entity{};
    entity.kind = PINNIX_ENTITY_MIME_PART;
    entity.content = fx_view(message);
    entity.data.part.part = &part;
    make_run();
    vq_string trace = {"Received: from x", 16};
    // The header is set on the run itself, so it has to follow make_run, which starts a new one.
    flexproc_entity_run_set_trace_header(run, &trace);
    g_seen = false;
    EXPECT_EQ(objects("s").size(), 1u);
    EXPECT_TRUE(g_seen);
    EXPECT_EQ(run->files.count, 3u);
}

struct HtmlCase {
    uint32_t major;
    const char *subtype;
    bool html;
};

TEST(EntityHtml, Types) {
    // Type and subtype have to match as a pair: "html" counts under text but not under image, and
    // "htm" is not accepted as a short form.
    const HtmlCase cases[] = {
        {PINNIX_MIME_MAJOR_TEXT, "html", true},
        {PINNIX_MIME_MAJOR_APPLICATION, "xhtml+xml", true},
        {PINNIX_MIME_MAJOR_APPLICATION, "XHTML+XML", true},
        {PINNIX_MIME_MAJOR_TEXT, "plain", false},
        {PINNIX_MIME_MAJOR_IMAGE, "html", false},
        {PINNIX_MIME_MAJOR_TEXT, "htm", false},
    };
    for (const HtmlCase &c : cases) {
        pinnix_mime_part part{};
        part.type.major = c.major;
        vq_string_from_cstr(&part.type.subtype, c.subtype);
        pinnix_entity entity{};
        entity.kind = PINNIX_ENTITY_MIME_PART;
        entity.data.part.part = &part;
        // A zeroed run with just an entity is enough here, because these queries need no parsed
        // program.
        flexproc_entity_run run{};
        run.entity = &entity;
        flexproc_ctx ctx{};
        ctx.run = &run;
        EXPECT_EQ(flexproc_ctx_entity_is_html(&ctx), c.html) << c.subtype;
        // The part has no file name, so the call returns false and the null output is not written.
        EXPECT_FALSE(flexproc_ctx_part_filename(&ctx, nullptr));
        EXPECT_EQ(flexproc_ctx_trace_header(&ctx), nullptr);
        vq_string name = {"a", 1};
        EXPECT_FALSE(flexproc_ctx_has_context(&ctx, &name));
    }
    pinnix_entity headers{};
    headers.kind = PINNIX_ENTITY_HEADERS;
    flexproc_entity_run run{};
    run.entity = &headers;
    flexproc_ctx ctx{};
    ctx.run = &run;
    // An entity of headers has no part to ask for a type, so the answer is false.
    EXPECT_FALSE(flexproc_ctx_entity_is_html(&ctx));
}

}  // namespace
