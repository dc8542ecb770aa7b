/*
 * Checks the steps that rewrite HTML by parsing small sequence lists, evaluating them over
 * entities built in memory and comparing the outputs with expected bytes. The fixture owns one
 * state; its helpers parse a list into that state, create an entity run over a local copy of the
 * input, evaluate, and copy the outputs into strings before the run is freed. Fixed examples go
 * through a table and are evaluated twice, into a new buffer and in place. Generated markup from
 * fixed seeds then compares the two ways of writing, and compares rewrites shared within one run
 * with rewrites made on their own. The last test covers how step arguments are accepted or
 * rejected.
 */
#include "analysis/flexproc/flexproc_html.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_filetype.h"
#include "analysis/pinnix_mime_tree.h"
#include "foundation/vq_cpmap.h"
#include "tests/analysis/flexproc/flexproc_message_fixture.h"
#include "tests/test_support.h"

namespace {

// The initializer registers the environment during static initialization, before the tests start.
// GoogleTest takes ownership of the object, so nothing here may delete it.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

// Chooses how the input is presented: html and plain become a text MIME part with that subtype,
// while headers becomes a header block with no part attached.
enum class Entity { html, plain, headers };

struct Result {
    std::vector<std::string> contents;
    // Compares addresses, not bytes, so an equal copy of the input still gives false. It also
    // stays false when there are no outputs or several.
    bool same = false;  // the one output is the input object itself
};

// Each test gets a fresh state and starts with the built-in look-alike map installed. Expected
// values such as a plain space for &nbsp; in RenderHTML depend on that map.
class HtmlOpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
        params = tarvik_test::operator_test_params();
        vq_cpmap_use_builtin();
    }
    void TearDown() override {
        // Undoes the map installed by SetUp, so that later tests in the process do not inherit it.
        vq_cpmap_use(nullptr, nullptr);
        flexproc_state_free(state);
    }

    // Runs the step over the input; after a leading copy (so in place) when asked.
    Result run(const std::string &step, const std::string &input, Entity kind = Entity::html,
               bool in_place = false) {
        Result result;
        // With in_place and the step DeHTML the list reads "11 seq s DeCR DeHTML", so the tested
        // step is the second one; otherwise it is the first.
        std::string list = std::string("11 seq s ") + (in_place ? "DeCR " : "") + step + "\n";
        const char *message = nullptr;
        EXPECT_EQ(flexproc_state_parse(state, list.data(), list.size(), &message, nullptr, nullptr),
                  FLEXPROC_OK)
            << (message ? message : "");
        // Tests call this helper many times on one state, so each parse must leave exactly one
        // sequence. Returning early keeps the index below in range and gives an empty Result,
        // which callers notice by its size.
        if (state->sequence_count != 1) return result;
        flexproc_sequence *s = state->sequences[0];
        // DeCR is there to give the parser a first step; its operator is exchanged before
        // evaluation. The guard matters because without the leading step, steps[0] is the operator
        // under test.
        if (in_place) s->steps[0].op = &fx_copy;
        // The entity gets a view of this copy rather than of the input, so a stray write shows up
        // as a difference between the two. It has to outlive the run.
        std::string text = input;
        pinnix_mime_part part{};
        part.type.major = PINNIX_MIME_MAJOR_TEXT;
        vq_string_from_cstr(&part.type.subtype, kind == Entity::html ? "html" : "plain");
        pinnix_entity entity{};
        if (kind == Entity::headers) {
            entity.kind = PINNIX_ENTITY_HEADERS;
        } else {
            entity.kind = PINNIX_ENTITY_MIME_PART;
            entity.data.part.part = &part;
        }
        entity.content = {text.data(), text.size()};
        flexproc_entity_run *run = nullptr;
        EXPECT_EQ(flexproc_entity_run_create(state, &entity, nullptr, nullptr, 0, &params, &run), 0);
        // EXPECT_EQ does not stop the function, so a failed creation must be caught here before
        // the run is used.
        if (!run) return result;
        pinnix_object *const *objects = nullptr;
        uint64_t count = 0;
        EXPECT_TRUE(flexproc_sequence_evaluate(run, s, &objects, &count));
        for (uint64_t i = 0; i < count; ++i) result.contents.push_back(fx_str(objects[i]->content));
        // Must be worked out before the run is freed, because root is a member of the run.
        result.same = count == 1 && objects[0] == &run->root;
        EXPECT_EQ(text, input);  // the message is never written
        flexproc_entity_run_free(run);
        return result;
    }

    // The one output, the same whether written into a new buffer or in place.
    std::string one(const std::string &step, const std::string &input, Entity kind = Entity::html) {
        Result a = run(step, input, kind, false);
        Result b = run(step, input, kind, true);
        EXPECT_EQ(a.contents.size(), 1u);
        EXPECT_EQ(a.contents, b.contents);
        // The placeholder avoids indexing an empty vector and makes the caller's comparison fail
        // with a readable value.
        return a.contents.empty() ? std::string("<none>") : a.contents[0];
    }

    // Every operator in four sequences of one run over the same bytes: alone, after a copy (the
    // bytes owned by the item), after a step that changes nothing, and followed by a step that
    // writes (the kept output must not change). Evaluated in the given order of those four;
    // the outputs by sequence name. *kept: how many rewrites the run kept.
    std::map<std::string, std::string> run_shared(const std::vector<std::string> &ops, const std::string &input,
                                                  const std::string &order, uint32_t *kept) {
        std::map<std::string, std::string> out;
        std::string list;
        for (size_t i = 0; i < ops.size(); ++i) {
            std::string n = std::to_string(i);
            // Four lines per operator put the sequences of operator i at indexes 4*i to 4*i+3, in
            // the order a, b, c, d. The lookups below rely on this layout, so a new variant means
            // changing each factor of 4.
            list += "11 seq a" + n + " " + ops[i] + "\n11 seq b" + n + " DeCR " + ops[i] + "\n11 seq c" + n +
                    " DeNull " + ops[i] + "\n11 seq d" + n + " " + ops[i] + " ToUpper\n";
        }
        const char *message = nullptr;
        EXPECT_EQ(flexproc_state_parse(state, list.data(), list.size(), &message, nullptr, nullptr),
                  FLEXPROC_OK);
        // On this early return *kept is not written and the map is empty. The caller starts its
        // counter at zero, so its check for kept rewrites fails too.
        if (state->sequence_count != 4 * ops.size()) return out;
        // Index 4*i+1 is the b sequence, whose leading DeCR becomes the copy, as in run().
        for (size_t i = 0; i < ops.size(); ++i) state->sequences[4 * i + 1]->steps[0].op = &fx_copy;
        std::string text = input;
        pinnix_mime_part part{};
        part.type.major = PINNIX_MIME_MAJOR_TEXT;
        vq_string_from_cstr(&part.type.subtype, "html");
        pinnix_entity entity{};
        entity.kind = PINNIX_ENTITY_MIME_PART;
        entity.data.part.part = &part;
        entity.content = {text.data(), text.size()};
        flexproc_entity_run *run = nullptr;
        EXPECT_EQ(flexproc_entity_run_create(state, &entity, nullptr, nullptr, 0, &params, &run), 0);
        if (!run) return out;
        // The outer loop goes over the letters, so one variant is evaluated for every operator
        // before the next variant begins. This decides which variant walks the bytes first.
        for (char which : order) {
            for (size_t i = 0; i < ops.size(); ++i) {
                std::string name = which + std::to_string(i);
                pinnix_object *const *objects = nullptr;
                uint64_t count = 0;
                // The letter gives the offset within the group of four: for operator 2 and letter
                // c the index is 4*2 + 2 = 10, stored under the name "c2".
                EXPECT_TRUE(flexproc_sequence_evaluate(run, state->sequences[4 * i + (which - 'a')], &objects, &count));
                out[name] = count == 1 ? fx_str(objects[0]->content) : std::string("<count>");
            }
        }
        // Every output again, after all the writes: kept outputs stayed as they were.
        for (auto &[name, content] : out) {
            // Reverses the naming: the digits after the letter are the operator's index, which
            // also works with more than one digit.
            size_t i = std::stoul(name.substr(1));
            pinnix_object *const *objects = nullptr;
            uint64_t count = 0;
            EXPECT_TRUE(flexproc_sequence_evaluate(run, state->sequences[4 * i + (name[0] - 'a')], &objects, &count));
            EXPECT_EQ(count == 1 ? fx_str(objects[0]->content) : std::string("<count>"), content) << name;
        }
        *kept = run->html_result_count;
        EXPECT_EQ(text, input);
        flexproc_entity_run_free(run);
        // Replaces the state so that the next call starts with no sequences left from this one.
        // The pointer is cleared in between, so a failed creation does not leave the freed address
        // for TearDown.
        flexproc_state_free(state);
        state = nullptr;
        EXPECT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
        return out;
    }

    // Returns an empty string when the step parses and the parser's message when it does not. A
    // rejection without a message gets its own text, so it cannot be mistaken for success.
    std::string parse_error(const std::string &step) {
        std::string list = "11 seq s " + step + "\n";
        const char *message = nullptr;
        int rc = flexproc_state_parse(state, list.data(), list.size(), &message, nullptr, nullptr);
        if (rc == FLEXPROC_OK) return "";
        return message ? message : "<no message>";
    }

    // run_shared() frees this state and creates another, so pointers to its sequences must not be
    // held across that call.
    flexproc_state *state = nullptr;
    mime_parse_params params{};
};

struct Case {
    const char *step;
    const char *input;
    const char *expected;
};

const Case kCases[] = {
    // DeHTML: decoded text only.
    {"DeHTML", "a&lt;b", "a<b"},
    {"DeHTML", "<p>Hello <b>world</b></p>", "Hello world"},
    {"DeHTML", "x<!-- note -->y<!DOCTYPE html>z", "xyz"},
    {"DeHTML", "<script>var a = 1;</script>t<style>p{}</style>", "t"},
    {"DeHTML", "caf&eacute; &#x263A;&#128512;", "caf\xc3\xa9 \xe2\x98\xba\xf0\x9f\x98\x80"},
    {"DeHTML", "a&amp b&unknown; c&#65", "a&amp b&unknown; cA"},
    {"DeHTML", "a&nbsp;b",
     "a\xc2\xa0"
     "b"},
    {"DeHTML", "x</3>y<a href='q'>z", "xyz"},
    {"DeHTML", "", ""},
    // DeHTMLComments: everything but comments and declarations, byte for byte.
    {"DeHTMLComments", "<div class=\"x\" id=y\tdata-a = 'q' / >t&amp;</div>",
     "<div class=\"x\" id=y\tdata-a = 'q' / >t&amp;</div>"},
    {"DeHTMLComments", "a<!-- x -->b<!DOCTYPE html>c<?xml v?>d", "abcd"},
    {"DeHTMLComments", "<foo bar=1>x</foo></3><script><!-- s --></script>",
     "<foo bar=1>x</foo></3><script><!-- s --></script>"},
    {"DeHTMLComments", "<p unterminated", "<p unterminated"},
    // DeInvalidHTML: undefined elements lose their tags, attributes included; text stays.
    {"DeInvalidHTML", "<foo a=\"1\" b>text</foo><b>bold</b>", "text<b>bold</b>"},
    {"DeInvalidHTML", "<a title=\"&lt;x&gt;\" href=q>a&amp;b</a>", "<a title=\"<x>\" href=q>a&b</a>"},
    {"DeInvalidHTML", "x<!-- c -->y</3>z", "xyz"},
    {"DeInvalidHTML", "<script>a&lt;b</script>", "<script>a&lt;b</script>"},
    {"DeInvalidHTML", "<o:p>x</o:p><xyz/>", "<o:p>x</o:p>"},
    {"DeInvalidHTML", "<input disabled value='&#65;'>", "<input disabled value='A'>"},
    // DeHTMLAttributes: tags reduced to their name, unknown ones too; look-alikes mapped.
    {"DeHTMLAttributes", "<div class=\"x\">a&nbsp;b&shy;c</div><foo bar=1>d</foo>",
     "<div>a bc</div><foo>d</foo>"},
    {"DeHTMLAttributes", "<!-- a long comment -->x<!DOCTYPE html>z<?x?><!>", "<!---->x<!>z<?><!>"},
    {"DeHTMLAttributes", "y<!--->", "y<!--"},
    {"DeHTMLAttributes", "y<!--->z-->", "y<!---->"},
    {"DeHTMLAttributes", "<br/>x<div", "<br>x<div"},
    {"DeHTMLAttributes", "<style>a{}</style></3>", "<style>a{}</style>"},
    // ExtractHTML: the skeleton of defined elements.
    {"ExtractHTML", "<html><body class=a><p>Hi <foo>there</foo><!-- c --></p></body></html>",
     "<html><body><p><!----></p></body></html>"},
    {"ExtractHTML", "<script>x</script>text<!DOCTYPE html><!--x-->", "<script></script><!><!---->"},
    // RenderHTML.
    {"RenderHTML", "<p>one</p><script>hidden()</script><p>two</p>", "\none\n\ntwo\n"},
    {"RenderHTML", "<a href=\"http://a.example/x\">link</a>", " \"http://a.example/x\" link"},
    {"RenderHTML", "<a href=' HTTP://a.example/%41 b&amp;c '>x</a>", " \"http://a.example/A+b&c\" x"},
    {"RenderHTML", "<table><tr><td>a</td><td>b</td></tr></table>", "\n\n a  b \n\n"},
    {"RenderHTML", "x<br>y<br/>z</br>", "x\ny\nz"},
    {"RenderHTML", "<head><title>T</title><link href=\"s.css\"></head>body", "body"},
    {"RenderHTML", "<p>a&nbsp;b&shy;c</p>", "\na bc\n"},
    {"RenderHTML", "<img src=\"http://i.example/p.png\" alt=x>", " \"http://i.example/p.png\" "},
    {"RenderHTML", "</script>after</head>x", "afterx"},
    {"RenderHTML", "<textarea>t&lt;</textarea><foo>u</foo>", "t&lt;u"},
    {"RenderHTML", "<a href>x</a><a name=\"n\">y</a><area href=\"\">", "xy \"\" "},
    // NormalizeURIHTML.
    {"NormalizeURIHTML", "a&lt;b", "a%3Cb"},
    {"NormalizeURIHTML", "x%41%20y%2F%3c%zz%7e", "xA+y%2F%3c%zz~"},
    {"NormalizeURIHTML", "<a href=\" HTTP://Ex.example/%41%2f b \">t</a>",
     "<a href=\"http://Ex.example/A%2f+b\">t</a>"},
    {"NormalizeURIHTML", "<img alt=\"&lt;x&gt;\" src=&#104;ttp://i.example/>",
     "<img alt=\"%3Cx%3E\" src=http://i.example/>"},
    {"NormalizeURIHTML", "a<!-- c -->b</3>&nbsp;", "ab</3> "},
    {"NormalizeURIHTML", "<script>if (a < b) {}</script>", "<script>if (a < b) {}</script>"},
};

TEST_F(HtmlOpsTest, Cases) {
    for (const Case &c : kCases) {
        // The traces add step and input to a failure message, since all rows share the same
        // assertion line.
        SCOPED_TRACE(c.step);
        SCOPED_TRACE(c.input);
        EXPECT_EQ(one(c.step, c.input), c.expected);
    }
}

TEST_F(HtmlOpsTest, PlainPartsPassUnlessForced) {
    const char *const ops[] = {"DeHTML",     "DeInvalidHTML", "DeHTMLAttributes", "DeHTMLComments",
                               "RenderHTML", "ExtractHTML",   "NormalizeURIHTML"};
    for (const char *op : ops) {
        SCOPED_TRACE(op);
        Result r = run(op, "a&lt;b", Entity::plain);
        ASSERT_EQ(r.contents.size(), 1u);
        // Identity is checked as well as content: without force, a plain part has to come out as
        // the input object, not as an equal copy.
        EXPECT_TRUE(r.same);
        EXPECT_EQ(r.contents[0], "a&lt;b");
        // Items of other kinds (here the header block) are always rewritten.
        Result a = run(op, "<p>x</p>", Entity::headers);
        ASSERT_EQ(a.contents.size(), 1u);
        // Content is not compared because it differs by operator. DeHTMLComments finds nothing to
        // remove in this input, so identity is what tells a rewrite from a pass-through.
        EXPECT_FALSE(a.same);
    }
    EXPECT_EQ(one("DeHTML,force", "a&lt;b", Entity::plain), "a<b");
    EXPECT_EQ(one("NormalizeURIHTML,force", "a&lt;b", Entity::plain), "a%3Cb");
    EXPECT_EQ(one("DeHTML", "X: a&lt;b", Entity::headers), "X: a<b");
}

TEST_F(HtmlOpsTest, CommentFreeDocumentIsCopiedAsNewObject) {
    const std::string doc = "<html><body><p class=a>x &amp; y</p></body></html>";
    Result r = run("DeHTMLComments", doc);
    ASSERT_EQ(r.contents.size(), 1u);
    // Even when no byte changes, an HTML part yields a new object, unlike the plain part that
    // passes through.
    EXPECT_FALSE(r.same);
    EXPECT_EQ(r.contents[0], doc);
}

TEST_F(HtmlOpsTest, WithoutLookAlikeMapCharactersStayUtf8) {
    // Removes the map that SetUp installed, so &nbsp; comes out as its two UTF-8 bytes instead of
    // a space. The next test's SetUp installs the map again.
    vq_cpmap_use(nullptr, nullptr);
    EXPECT_EQ(one("RenderHTML", "a&nbsp;b"),
              "a\xc2\xa0"
              "b");
}

TEST_F(HtmlOpsTest, LargeDocumentInPlace) {
    std::string doc;
    std::string text;
    // Builds about 160 KB of markup. The running number makes each piece's text different, so
    // lost, repeated or reordered pieces would change the expected text.
    for (int i = 0; i < 2000; ++i) {
        doc += "<div class=\"c\"><!-- n --><a href=\"HTTP://h.example/p?x=" + std::to_string(i) +
               "\">l&amp;" + std::to_string(i) + "</a></div>";
        text += "l&" + std::to_string(i);
    }
    EXPECT_EQ(one("DeHTML", doc), text);
    std::string skeleton = one("ExtractHTML", doc);
    // Checks the length alone: each piece shrinks to the same 25 bytes, giving 50,000 for 2000
    // pieces.
    EXPECT_EQ(skeleton.size(), 2000u * std::string("<div><!----><a></a></div>").size());
}

// A document of n pieces, each drawn with the next value of a linear congruential generator.
template <size_t N>
std::string random_document(const char *const (&pieces)[N], int n, uint32_t *seed) {
    std::string doc;
    for (int i = 0; i < n; ++i) {
        *seed = *seed * 1103515245u + 12345u;
        // The shift skips the lowest bits, which repeat with short periods in a generator that
        // wraps at 2^32. From seed 12345 the next value is 3554416254; shifted it is 13884438, and
        // modulo the 42 pieces of HostileFragments that is index 36, "x.example".
        doc += pieces[(*seed >> 8) % N];
    }
    // The advanced seed stays with the caller, so successive calls give different documents while
    // a whole test run remains repeatable.
    return doc;
}

// Markup made of hostile fragments: every operator, written in place or not, stays within its
// input's length and agrees between both ways of writing.
TEST_F(HtmlOpsTest, HostileFragments) {
    const char *const pieces[] = {
        "<",         "</",       ">",         "a",       "p",        "script",    " ",       "=",     "\"",
        "'",         "&lt;",     "&#x",       "&#60",    "&nbsp;",   "&#128512;", "<!--",    "-->",   "<!",
        "<?",        "href",     "src",       "<a ",     "<img ",    "<base ",    "http://", "%3C",   "%20",
        "%",         "<script>", "</script>", "<title>", "</title>", "<br/>",     "<td>",    "&amp;", "\n",
        "x.example", "/",        "?q=",       "&#0;",    "&shy;",    "<o:p>"};
    const char *const ops[] = {"DeHTML",     "DeInvalidHTML", "DeHTMLAttributes", "DeHTMLComments",
                               "RenderHTML", "ExtractHTML",   "NormalizeURIHTML"};
    uint32_t seed = 12345;
    for (int doc = 0; doc < 300; ++doc) {
        // Lengths cycle from 1 to 40 pieces, so very short inputs, including single unfinished
        // fragments, come up repeatedly.
        std::string input = random_document(pieces, 1 + doc % 40, &seed);
        for (const char *op : ops) {
            SCOPED_TRACE(op);
            SCOPED_TRACE(input);
            Result a = run(op, input, Entity::html, false);
            Result b = run(op, input, Entity::html, true);
            ASSERT_EQ(a.contents.size(), 1u);
            EXPECT_EQ(a.contents, b.contents);
            // Writing over the input's own bytes leaves no room for growth, so anything an
            // operator adds, such as a line break for a tag, must be paid for by markup it drops.
            EXPECT_LE(a.contents[0].size(), input.size());
        }
    }
}

// Rewrites of the same kind over equal bytes in one run view the first walk's output: every
// operator, whichever sequence walks first, gives what its own walk over a copy gives, and a
// later step that writes leaves the kept output as it was.
TEST_F(HtmlOpsTest, SharedRewritesMatchTheirOwn) {
    const char *const pieces[] = {"<",       "</",     ">",         "a",        "p",       "script", " ",
                                  "=",       "\"",     "'",         "&lt;",     "&#60",    "&nbsp;", "<!--",
                                  "-->",     "<!",     "<?",        "href",     "<a ",     "<img ",  "http://",
                                  "%3C",     "%20",    "<o:p>",     "<x-y>",    "</x-y>",  "<script>", "</script>",
                                  "<title>", "</title>", "<br/>",   "src",      "\n",      "&amp;",  "&#0;",
                                  "<td>",    "x.example", "?q=",    "&shy;",    "&#128512;"};
    // The position in this list is also the number in the sequence names, and it links the entries
    // of own and upper to the shared results.
    const std::vector<std::string> ops = {"DeHTMLComments", "DeHTML",        "RenderHTML", "DeHTMLAttributes",
                                          "ExtractHTML",    "DeInvalidHTML", "NormalizeURIHTML"};
    uint32_t seed = 4747;
    for (int doc = 0; doc < 150; ++doc) {
        std::string input = random_document(pieces, 1 + doc % 50, &seed);
        SCOPED_TRACE(input);
        std::vector<std::string> own, upper;
        for (const std::string &op : ops) {
            Result r = run(op, input, Entity::html, true);  // a copy: walked on its own
            // Expected value for the d sequences, obtained in a separate run so that no other
            // sequence can affect it.
            Result u = run(op + " ToUpper", input, Entity::html, true);
            ASSERT_EQ(r.contents.size(), 1u);
            ASSERT_EQ(u.contents.size(), 1u);
            own.push_back(r.contents[0]);
            upper.push_back(u.contents[0]);
        }
        // The orders let a, d and b go first in turn. With d first, the uppercase step has already
        // written before the other variants ask for the same rewrite, which would expose a write
        // into the kept output.
        for (const char *order : {"abcd", "dcba", "bdac"}) {
            SCOPED_TRACE(order);
            uint32_t kept = 0;
            std::map<std::string, std::string> shared = run_shared(ops, input, order, &kept);
            // Shows that sharing really took place; without this check the comparisons below would
            // also pass if every sequence did its own walk.
            EXPECT_GT(kept, 0u);
            for (size_t i = 0; i < ops.size(); ++i) {
                SCOPED_TRACE(ops[i]);
                std::string n = std::to_string(i);
                EXPECT_EQ(shared["a" + n], own[i]);
                EXPECT_EQ(shared["b" + n], own[i]);
                EXPECT_EQ(shared["c" + n], own[i]);
                // The d sequences end in ToUpper, so they are compared with the uppercase results,
                // while the other three must equal the operator's plain output.
                EXPECT_EQ(shared["d" + n], upper[i]);
            }
        }
    }
}

TEST_F(HtmlOpsTest, ParseErrors) {
    const char *const ops[] = {"DeHTML",     "DeInvalidHTML", "DeHTMLAttributes", "DeHTMLComments",
                               "RenderHTML", "ExtractHTML",   "NormalizeURIHTML"};
    for (const char *op : ops) {
        SCOPED_TRACE(op);
        std::string name = op;
        // All these parses use the same state, so a list must still be accepted after earlier ones
        // were rejected.
        EXPECT_EQ(parse_error(name), "");
        EXPECT_EQ(parse_error(name + ",force"), "");
        // The argument is matched with regard to case, and an empty argument after the comma gets
        // the same message as an unknown one.
        EXPECT_EQ(parse_error(name + ",Force"), "unrecognized type identifier");
        EXPECT_EQ(parse_error(name + ","), "unrecognized type identifier");
        // A repeated argument is reported as a wrong count, although each one is valid by itself.
        EXPECT_EQ(parse_error(name + ",force,force"), "invalid number of arguments");
    }
}

}  // namespace
