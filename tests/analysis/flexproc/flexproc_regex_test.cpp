/*
 * Runs the regex operators through the real parser and evaluator and compares the objects that
 * come out. Pipeline does the shared work: it parses a list, optionally swaps some parsed steps
 * for test operators, evaluates the last sequence over one entity and keeps the run alive so the
 * results can be inspected. Beyond the text, the tests check where the bytes live: whether the
 * input object passes through unchanged, whether a buffer is reused, and whether extracted objects
 * are views. The last group stays at the parser and checks error messages and the argument
 * structures that the steps carry.
 */
#include "analysis/flexproc/flexproc_regex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_filetype.h"
#include "analysis/pinnix_mime_tree.h"
#include "tests/analysis/flexproc/flexproc_message_fixture.h"
#include "tests/test_support.h"

namespace {

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so it must not be deleted here.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

// Parses a list whose sequence "s" runs over one entity, and evaluates it.
class Pipeline {
  public:
    // Failures are recorded with expectations because the ASSERT macros return from the function
    // and cannot be used in a constructor. After a failed parse, ok stays false, so callers must
    // assert r.ok before they touch out or run.
    Pipeline(const std::string &list, const std::string &content, bool in_place = false, uint8_t utf8 = 0,
             pinnix_entity *entity = nullptr, uint32_t entity_kind = PINNIX_ENTITY_ARTIFACT,
             const std::function<void(flexproc_sequence *)> &patch = {})
        : input(content) {
        EXPECT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
        const char *message = nullptr;
        parsed =
            flexproc_state_parse(state, list.data(), list.size(), &message, nullptr, nullptr) == FLEXPROC_OK;
        EXPECT_TRUE(parsed) << list << ": " << (message ? message : "");
        if (!parsed) return;
        // The last sequence is the one evaluated, so a list that also defines named patterns has
        // to put its tested sequence at the end.
        sequence = state->sequences[state->sequence_count - 1];
        // The copy step is written as DeCR in the list and swapped here.
        if (in_place) sequence->steps[0].op = &fx_copy;
        // Runs between parsing and evaluation, the one point where steps exist but have not yet
        // been used.
        if (patch) patch(sequence);
        if (!entity) {
            own.kind = entity_kind;
            // Points into the member copy, not the caller's argument, so views made by the
            // operators stay valid as long as the Pipeline does.
            own.content = {input.data(), input.size()};
            entity = &own;
        }
        EXPECT_EQ(flexproc_entity_run_create(state, entity, nullptr, nullptr, 0, &params, &run), 0);
        // Set on the root object after the run is created and before evaluation, so that the steps
        // see it.
        run->root.attributes.utf8 = utf8;
        pinnix_object *const *objects = nullptr;
        uint64_t count = 0;
        ok = flexproc_sequence_evaluate(run, sequence, &objects, &count);
        // Copies the pointers, not the objects, so the entries of out must not be used once the
        // run has been freed.
        if (ok) out.assign(objects, objects + count);
    }
    ~Pipeline() {
        // The run was created from the state and goes first.
        flexproc_entity_run_free(run);
        flexproc_state_free(state);
    }
    // A copy would free the same run and state twice, and its entity would still point into the
    // first object's input.
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (const pinnix_object *o : out) t.push_back(fx_str(o->content));
        return t;
    }

    std::string input;
    pinnix_entity own{};
    mime_parse_params params = tarvik_test::operator_test_params();
    flexproc_state *state = nullptr;
    flexproc_sequence *sequence = nullptr;
    flexproc_entity_run *run = nullptr;
    bool parsed = false;
    bool ok = false;
    std::vector<pinnix_object *> out;
};

struct Case {
    // Written as it stands in a list, where a sequence argument has its own layer of backslashes.
    // Four in the C++ source are two in the list and one in the pattern, so "bfor\\\\s{1\\,5}x"
    // reaches the regex as bfor\s{1,5}x, with the escaped comma no longer splitting arguments.
    const char *step;
    std::string input;
    std::string expected;
    bool same;  // the input object passes by identity
};

// Empty matches count: x* on "abc" matches before each letter and at the end, giving "-a-b-c-".
// Lookbehind must see the original bytes even when text is removed in place. In "aaababb",
// (?<=a..)b removes the b at offsets 3 and 5 but keeps the one at 6, because offset 3 held a b.
// Had the shortened text already been moved down, offset 3 would hold an a and the last b would go
// too. "\\bc" on "cc cc" tests the same: the second c of a pair does not become a word start when
// the first is dropped.
const Case kRewrites[] = {
    // The ideographic full stop of the utf8 sequence, matched byte by byte.
    {"Regsub,\\\\xe3\\\\x80\\\\x82,.",
     "a\xe3\x80\x82"
     "b\xe3\x80\x82",
     "a.b.", false},
    {"Regsub,\\\\xe3\\\\x80\\\\x82,.", "no stop \xe3\x80", "no stop \xe3\x80", true},
    {"Regsub,o,0", "foo boo", "f00 b00", false},
    {"Regsub,xyz,-", "abc", "abc", true},
    {"Regsub,b+,", "abbbcb", "ac", false},
    {"Regsub,abc,", "abc", "", false},
    // The replacement is literal.
    {"Regsub,(a)(b),$1\\\\1&", "xaby", "x$1\\1&y", false},
    // Longer output than input: the spill buffer gathers pieces.
    {"Regsub,a,<LONG>", "aXa", "<LONG>X<LONG>", false},
    {"Regsub,^,>>", "abc", ">>abc", false},
    {"Regsub,$,!!", "abc", "abc!!", false},
    {"Regsub,x*,-", "abc", "-a-b-c-", false},
    {"Regsub,x*,-", "", "-", false},
    {"Regsub,x*,", "", "", false},
    {"Regsub,(?i)bfor\\\\s{1\\,5}x,for\\ <>", "BFOR   x and bfor x", "for <> and for <>", false},
    // Byte mode against UTF-8 mode: one replacement per byte or per character.
    {"Regsub,.,x", "\xc3\xa9!", "xxx", false},
    {"UTF8Regsub,.,x", "\xc3\xa9!", "xx", false},
    {"UTF8Regsub,\\\\x{3002},.", "a\xe3\x80\x82", "a.", false},
    {"UTF8Regsub,.,x", "\xc3(", "\xc3(", true},            // not UTF-8: nothing matches
    {"UTF8Regsub,x*,-", "\xc3\xa9", "-\xc3\xa9-", false},  // an empty match never splits a character
    {"Regsub,(*UTF8).,x", "\xc3\xa9!", "xx", false},
    {"Regsub,(*UTF8).,x", "\xff!", "\xff!", true},
    // DeRegex.
    {"DeRegex,\\\\d+", "a1b22c333", "abc", false},
    {"DeRegex,\\\\d+", "abc", "abc", true},
    {"DeRegex,.*", "whole content", "", false},
    {"DeRegex,^\\\\s+|\\\\s+$", "  pad  ", "pad", false},
    {"DeRegex,x*", "abc", "abc", false},
    {"DeRegex,(?<=a..)b", "aaababb", "aaaab", false},
    {"DeRegex,\\\\bc", "cc cc", "c c", false},
    {"UTF8DeRegex,\\\\x{e9}", "caf\xc3\xa9 caf\xc3\xa9", "caf caf", false},
    {"UTF8DeRegex,.", "\xc3\xa9\xff", "\xc3\xa9\xff", true},
    {"DeRegex,.", "\xc3\xa9\xff", "", false},
};

TEST(RegexOperators, Rewrites) {
    for (const Case &c : kRewrites) {
        // The second pass puts a copy step in front, so the operator gets a buffer that the item
        // owns instead of a view of the message. The text must come out the same on both paths.
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(std::string(c.step) + (in_place ? " in place" : ""));
            SCOPED_TRACE(testing::PrintToString(c.input));
            Pipeline r(std::string("11 seq s ") + (in_place ? "DeCR " : "") + c.step + "\n", c.input,
                       in_place);
            ASSERT_TRUE(r.ok);
            ASSERT_EQ(r.out.size(), 1u);
            EXPECT_EQ(fx_str(r.out[0]->content), c.expected);
            // Identity is judged just without the copy step, since that step changes the item
            // before the tested operator sees it.
            if (!in_place) {
                EXPECT_EQ(r.out[0] == &r.run->root, c.same);
            }
            EXPECT_EQ(r.input, c.input);  // the message is never written
        }
    }
}

// Shared by the note steps of one evaluation, in running order. It has to be cleared before each
// case.
std::vector<const char *> g_seen;

// Notes where the content lies.
bool op_note(flexproc_item *item, flexproc_ctx *, const void *) {
    g_seen.push_back(item->content.data);
    return true;
}
// Takes the place of an already parsed step, so it needs no parse function of its own.
const flexproc_operator k_note = {"note", 4, op_note, nullptr, nullptr};

// Regsub with an empty replacement gives DeRegex's text but always in a new buffer; DeRegex
// writes a view's text into one copy, and an owned buffer in place.
TEST(RegexOperators, BuffersOfRegsubAndDeRegex) {
    struct B {
        const char *step;
        bool owned_first;  // the content is an owned copy before the step
        bool same_buffer;
    };
    // With the digits removed, the text is "abc" in each case; what differs is the buffer it ends
    // up in.
    const B cases[] = {
        {"Regsub,\\\\d,", false, false},
        {"Regsub,\\\\d,", true, false},
        {"DeRegex,\\\\d", false, false},
        {"DeRegex,\\\\d", true, true},
    };
    for (const B &c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.owned_first ? " after a copy" : ""));
        g_seen.clear();
        // The DeCR steps stand for the copy and note steps.
        Pipeline r(std::string("11 seq s DeCR DeCR ") + c.step + " DeCR\n", "a1b2c3", false, 0, nullptr,
                   PINNIX_ENTITY_ARTIFACT, [&](flexproc_sequence *s) {
                       // Step 2 is the operator under test, with a note directly before and after
                       // it. Step 0 is either the copy or one more note, which keeps the step
                       // positions equal in both variants.
                       s->steps[0].op = c.owned_first ? &fx_copy : &k_note;
                       s->steps[1].op = &k_note;
                       s->steps[3].op = &k_note;
                   });
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(fx_str(r.out[0]->content), "abc");
        // The copy step notes nothing, so one entry fewer is recorded when it comes first.
        ASSERT_EQ(g_seen.size(), c.owned_first ? 2u : 3u);
        // Counting from the end picks the notes on both sides of the tested step, whichever
        // operator step 0 was.
        const char *before = g_seen[g_seen.size() - 2], *after = g_seen.back();
        EXPECT_EQ(before == after, c.same_buffer);
        if (!c.owned_first) {
            EXPECT_EQ(before, r.input.data());
        }
        // In both variants the result must lie outside the message: either in a new buffer or in
        // the copy made earlier.
        EXPECT_NE(after, r.input.data());
    }
}

// Content whose UTF-8 attribute is set but which is not valid UTF-8 still finds nothing in
// UTF-8 mode, and valid content without the attribute is matched.
TEST(RegexOperators, Utf8CheckIgnoresTheAttribute) {
    struct U {
        std::string input;
        uint8_t attribute;
        std::string expected;
    };
    // The first two rows show that valid text is matched whether or not the attribute is set. The
    // others claim to be UTF-8 but hold an encoded surrogate, an overlong form and a cut-off
    // character. Their expected text equals the input even where a valid x or y stands beside the
    // bad bytes, because the whole content has to be valid before anything can match.
    const U cases[] = {
        {"\xc3\xa9x", 0, "-x"},          {"\xc3\xa9x", 1, "-x"},      {"\xed\xa0\x80x", 1, "\xed\xa0\x80x"},
        {"x\xc0\xafy", 1, "x\xc0\xafy"}, {"\xe3\x80", 1, "\xe3\x80"},
    };
    for (const U &c : cases) {
        // Gets UTF-8 mode in two ways: from the operator's name, and from a named pattern with the
        // utf8 option used by the plain operators. The check must therefore follow the regex and
        // not the operator. The regex lines need one backslash less than the sequence arguments.
        for (const char *list :
             {"11 seq s UTF8Regsub,\\\\x{e9},-\n", "11 regex e options utf8 \\x{e9}\n11 seq s Regsub,{e},-\n",
              "11 regex e options utf8 \\x{e9}\n11 seq s DeRegex,{e}\n"}) {
            SCOPED_TRACE(testing::PrintToString(c.input) + " " + list);
            Pipeline r(list, c.input, false, c.attribute);
            ASSERT_TRUE(r.ok);
            ASSERT_EQ(r.out.size(), 1u);
            std::string expected = c.expected;
            // DeRegex deletes the match instead of putting a dash there, so "-x" becomes "x".
            if (strstr(list, "DeRegex") && expected == "-x") expected = "x";
            EXPECT_EQ(fx_str(r.out[0]->content), expected);
            // No changed result in this table equals its input, so equal text means that nothing
            // matched and the root object itself must come through.
            EXPECT_EQ(r.out[0] == &r.run->root, expected == c.input);
        }
    }
}

TEST(RegexOperators, ExtractRegex) {
    struct E {
        const char *step;
        std::string input;
        std::vector<std::string> expected;
    };
    // The group named extract is used wherever it stands, and without one the whole match is
    // taken. A max of 0 means no limit. With max=1 on "a ab ab", the first a leaves the group
    // unset and is not counted, the first ab yields "b" and reaches the limit, and the last ab is
    // not used. A group that matched empty text is different: (?<extract>b?) on "a ab" makes two
    // objects, "" and "b".
    const E cases[] = {
        {"ExtractRegex,id=(?<extract>\\\\d+)", "id=1 id=22 x=5 id=333", {"1", "22", "333"}},
        {"ExtractRegex,id=(?<extract>\\\\d+),max=2", "id=1 id=22 id=333", {"1", "22"}},
        {"ExtractRegex,id=(?<extract>\\\\d+),max=0", "id=1 id=22 id=333", {"1", "22", "333"}},
        {"ExtractRegex,id=(?<extract>\\\\d+),max=\"1\"", "id=1 id=22 id=333", {"1"}},
        {"ExtractRegex,\\\\d+", "a1b22", {"1", "22"}},
        {"ExtractRegex,(x)(?<extract>\\\\d)", "x1 x2", {"1", "2"}},
        // A match in which the group took no part makes nothing and does not count.
        {"ExtractRegex,a(?<extract>b)?,max=1", "a ab ab", {"b"}},
        {"ExtractRegex,a(?<extract>b?)", "a ab", {"", "b"}},
        {"ExtractRegex,\\\\d+", "no digits", {}},
        {"ExtractRegex,\\\\d+", "", {}},
        {"ExtractRegex,(*UTF8).", "\xc3\xa9\xff", {}},
        {"ExtractRegex,(*UTF8).", "\xc3\xa9z", {"\xc3\xa9", "z"}},
        // The new objects continue with the steps after ExtractRegex.
        {"ExtractRegex,[a-z]+ ToUpper", "ab cd", {"AB", "CD"}},
        {"ExtractRegex,[a-z]+ ExtractRegex,.", "ab c", {"a", "b", "c"}},
    };
    for (const E &c : cases) {
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(std::string(c.step) + (in_place ? " in place" : ""));
            // Over the header entity, whose root is a headers object: the outputs are raw.
            Pipeline r(std::string("11 seq s ") + (in_place ? "DeCR " : "") + c.step + "\n", c.input,
                       in_place, 0, nullptr, PINNIX_ENTITY_HEADERS);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.run->root.kind, PINNIX_OBJECT_HEADERS);
            // Order counts as well. With two ExtractRegex steps, "ab c" first gives "ab" and "c",
            // then "a", "b", "c", so the pieces of one object come before those of the next.
            EXPECT_EQ(r.texts(), c.expected);
            for (const pinnix_object *o : r.out) {
                EXPECT_EQ(o->kind, PINNIX_OBJECT_RAW);
                // Holds for the chained case too: objects made by the second ExtractRegex name the
                // root as parent, not the object they were cut from.
                EXPECT_EQ(o->parent, &r.run->root);
                // Views of the input's bytes, no copies.
                if (!in_place && strstr(c.step, "ToUpper") == nullptr) {
                    // The upper bound is inclusive because an empty view may sit just past the
                    // last byte. ToUpper and the copy step are left out, as they move the text
                    // into another buffer.
                    EXPECT_TRUE(o->content.data >= r.input.data() &&
                                o->content.data <= r.input.data() + r.input.size());
                }
            }
        }
    }
}

TEST(RegexOperators, ExtractFromAMimePartKeepsItsHeaders) {
    std::string message =
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\nX-Tag: t\n\nk=1 "
        "k=2\n--b--\n";
    mime_parse_params params = tarvik_test::operator_test_params();
    vq_string all = {message.data(), message.size()};
    pinnix_header_list list;
    pinnix_header_list_init(&list);
    vq_string raw;
    const char *end = nullptr;
    ASSERT_TRUE(pinnix_header_block_parse(&all, &params, &list, &raw, &end));
    pinnix_header_block block{};
    pinnix_header_block_take(&block, &raw, &list);
    // The body runs from where the header parser stopped to the end of the message.
    vq_string body = {end, static_cast<size_t>(message.data() + message.size() - end)};
    pinnix_mime_tree *tree = nullptr;
    ASSERT_TRUE(pinnix_mime_parse(&block, &body, &params, &tree));
    // The part with the text/plain header; its body holds "k=1 k=2".
    pinnix_mime_part *part = tree->root->data.multipart.children[0].part;
    pinnix_entity entity{};
    entity.kind = PINNIX_ENTITY_MIME_PART;
    entity.data.part.part = part;
    entity.content = part->body;
    {
        // The content argument is empty because the given entity brings its own. The enclosing
        // block destroys the Pipeline before the tree is freed, since its objects point at the
        // part's headers. The utf8 attribute is set to 1 so that inheritance can be told from a
        // zero default.
        Pipeline r("11 seq s ExtractRegex,k=(?<extract>\\\\d)\n", "", false, 1, &entity);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.texts(), (std::vector<std::string>{"1", "2"}));
        for (const pinnix_object *o : r.out) {
            EXPECT_EQ(o->kind, PINNIX_OBJECT_MIME_PART);
            // Same address, so the raw headers are shared with the part and not copied.
            EXPECT_EQ(o->data.mime_part.raw_headers.data, part->raw_headers.data);
            // Content-Type and X-Tag, the part's own headers and not those of the enclosing
            // message.
            EXPECT_EQ(o->data.mime_part.headers.count, 2u);
            EXPECT_EQ(o->attributes.utf8, 1);  // inherited
        }
    }
    pinnix_mime_tree_free(tree);
    // The block took over the header list, and freeing the tree does not release its items. They
    // go last because the tree was parsed from this block.
    free(block.headers.items);
}

// The outputs view the buffer of an item that wrote before: it must outlive the item (the
// sanitizers check the reads).
TEST(RegexOperators, ExtractedViewsOfAWrittenBuffer) {
    // ToUpper writes "ABC DEF" into a buffer, ExtractRegex makes the views "ABC" and "DEF" of it,
    // and DeRegex then shortens the first to "AC". The second view must still read "DEF" after
    // that.
    Pipeline r("11 seq s ToUpper ExtractRegex,[A-Z]+ DeRegex,B\n", "abc def");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.texts(), (std::vector<std::string>{"AC", "DEF"}));
}

struct ParseCase {
    // Written without the final newline, which the loop adds.
    const char *list;
    const char *message;
};

TEST(RegexOperators, ParseErrors) {
    const ParseCase cases[] = {
        {"11 seq s Regsub", "invalid number of arguments"},
        {"11 seq s Regsub,a", "invalid number of arguments"},
        {"11 seq s Regsub,a,b,c", "invalid number of arguments"},
        {"11 seq s UTF8Regsub,a", "invalid number of arguments"},
        {"11 seq s Regsub,,x", "search pattern can not be zero length"},
        {"11 seq s UTF8Regsub,,x", "search pattern can not be zero length"},
        {"11 seq s DeRegex", "invalid number of arguments"},
        {"11 seq s DeRegex,a,b", "invalid number of arguments"},
        {"11 seq s DeRegex,", "search pattern can not be zero length"},
        {"11 seq s UTF8DeRegex,", "search pattern can not be zero length"},
        {"11 seq s Regsub,(,x", "missing )"},
        {"11 seq s DeRegex,[a", "missing terminating ] for character class"},
        {"11 seq s Regsub,{nothing},x", "undefined named-regex reference"},
        {"11 regex n a\n11 seq s Regsub,{n}\\ x,y", "expected end of parameter after named-regex reference"},
        {"11 seq s DeRegex,{n", "unmatched brace in named-regex reference"},
        {"11 seq s DeRegex,{}", "missing name for regex reference"},
        {"11 seq s DeRegex,{a.b}", "invalid named-regex identifier"},
        {"11 regex n a\n11 seq s UTF8Regsub,{n},x", "named-regex must have utf8 option specified"},
        {"11 regex n options ci a\n11 seq s UTF8DeRegex,{n}", "named-regex must have utf8 option specified"},
        {"11 seq s UTF8Regsub,\\\\xff\\\\x{110000},x", "character value in \\x{} or \\o{} is too large"},
        {"11 seq s ExtractRegex", "invalid number of arguments"},
        {"11 seq s ExtractRegex,a,max=x", "maximum output count must be a positive integer"},
        {"11 seq s ExtractRegex,a,max=-1", "maximum output count must be a positive integer"},
        {"11 seq s ExtractRegex,a,max=+1", "maximum output count must be a positive integer"},
        {"11 seq s ExtractRegex,a,max=", "maximum output count must be a positive integer"},
        {"11 seq s ExtractRegex,a,max=18446744073709551616",
         "maximum output count must be a positive integer"},
        {"11 seq s ExtractRegex,a,max", "option requires an argument"},
        {"11 seq s ExtractRegex,a,max=1,max=2", "option cannot be specified more than once"},
        {"11 seq s ExtractRegex,a,limit=1", "unrecognized option"},
        {"11 seq s ExtractRegex,(", "missing )"},
        {"11 seq s ExtractRegex,{none}", "undefined named-regex reference"},
    };
    flexproc_state *state = nullptr;
    // Shared by all the lists, several of which define the name n again. Each must still reach the
    // error of its own sequence line, so a failed parse may not leave names behind that get in the
    // way.
    ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.list);
        std::string list = std::string(c.list) + "\n";
        // Starts as null for each list, so a message from the previous one cannot satisfy the
        // check.
        const char *message = nullptr;
        EXPECT_EQ(flexproc_state_parse(state, list.data(), list.size(), &message, nullptr, nullptr),
                  FLEXPROC_PARSE_ERROR);
        EXPECT_STREQ(message, c.message);
    }
    flexproc_state_free(state);
}

TEST(RegexOperators, ParsedArguments) {
    flexproc_state *state = nullptr;
    ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
    // The names are defined before the sequences that refer to them. Each sequence isolates one
    // question: a and b the quoting of a comma, c and d the sharing of named patterns, e the
    // choice of group, and f the largest limit.
    const std::string list =
        "11 regex u options utf8,ci caf\\x{e9}\n"
        "11 regex b b+\n"
        "11 seq a Regsub,a\\,b,c\n"
        "11 seq b Regsub,<<a,b>>,c\n"
        "11 seq c UTF8Regsub,{u},\n"
        "11 seq d DeRegex,{b} UTF8DeRegex,{u} Regsub,{u},x\n"
        "11 seq e ExtractRegex,(?<extract>a)(b),max=7 ExtractRegex,(a)(?<extract>b) ExtractRegex,ab\n"
        "11 seq f ExtractRegex,a,max=18446744073709551615\n";
    const char *message = nullptr;
    ASSERT_EQ(flexproc_state_parse(state, list.data(), list.size(), &message, nullptr, nullptr), FLEXPROC_OK)
        << message;
    // Named patterns are stored in the order of the list, so u comes first and b second.
    vq_regex *u = state->named.items[0].regex;
    vq_regex *b = state->named.items[1].regex;

    // Regsub,a\,b,c and Regsub,<<a,b>>,c parse alike: pattern "a,b", replacement "c".
    for (int i = 0; i < 2; ++i) {
        const auto *a = static_cast<const flexproc_regsub_args *>(state->sequences[i]->steps[0].args);
        EXPECT_EQ(std::string(a->replacement, a->replacement_len), "c");
        vq_string subject = {"xa,by", 5};
        vq_string match;
        // Running the regex shows which pattern was compiled: finding "a,b" inside "xa,by" proves
        // that the comma reached it as plain text.
        ASSERT_TRUE(vq_regex_match(a->regex, &subject, 0, 0, nullptr, &match, nullptr));
        EXPECT_EQ(fx_str(match), "a,b");
        EXPECT_FALSE(a->regex->utf8_mode);
    }
    const auto *c = static_cast<const flexproc_regsub_args *>(state->sequences[2]->steps[0].args);
    EXPECT_EQ(c->regex, u);  // shared, not copied
    EXPECT_EQ(c->replacement_len, 0u);
    const flexproc_sequence *d = state->sequences[3];
    // A DeRegex step needs nothing but its pattern, so args is the regex itself, whereas Regsub
    // wraps it in a structure with the replacement.
    EXPECT_EQ(d->steps[0].args, b);
    EXPECT_EQ(d->steps[1].args, u);
    // The plain Regsub may use a utf8 pattern, although the UTF8 operators refuse one that lacks
    // the option.
    EXPECT_EQ(static_cast<const flexproc_regsub_args *>(d->steps[2].args)->regex, u);

    const flexproc_sequence *e = state->sequences[4];
    const auto *e0 = static_cast<const flexproc_extract_regex_args *>(e->steps[0].args);
    EXPECT_TRUE(e0->has_extract);
    // The index counts capture groups from zero, so the first group gives 0 and the second, in
    // (a)(?<extract>b), gives 1. As 0 is a real index, has_extract is needed to tell it from
    // having no such group.
    EXPECT_EQ(e0->extract_index, 0u);
    EXPECT_EQ(e0->max, 7u);
    const auto *e1 = static_cast<const flexproc_extract_regex_args *>(e->steps[1].args);
    EXPECT_TRUE(e1->has_extract);
    EXPECT_EQ(e1->extract_index, 1u);
    EXPECT_EQ(e1->max, 0u);
    EXPECT_FALSE(static_cast<const flexproc_extract_regex_args *>(e->steps[2].args)->has_extract);
    // The largest accepted limit; one more is among the parse errors above.
    EXPECT_EQ(static_cast<const flexproc_extract_regex_args *>(state->sequences[5]->steps[0].args)->max,
              UINT64_MAX);
    // Anonymous patterns: two from a and b, UTF8... none for the references, three in e, one in f.
    EXPECT_EQ(state->anonymous.count, 6u);
    flexproc_state_free(state);
}

// The built-in utf8 sequence's step on the Unicode ideographic full stop.
TEST(RegexOperators, BuiltinFullStopStep) {
    // Two stops stand side by side, so the search must resume directly after a replaced match:
    // three stops become three dots and the x between them stays.
    Pipeline r("11 seq s Regsub,\\\\xe3\\\\x80\\\\x82,.\n", "\xe3\x80\x82\xe3\x80\x82x\xe3\x80\x82");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.texts(), (std::vector<std::string>{"..x."}));
}

}  // namespace
