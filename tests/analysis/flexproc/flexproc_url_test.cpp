/*
 * Runs the URL and e-mail address operators over short texts and HTML fragments and compares the
 * resulting objects, their parsed fields and the parse errors. A test loads a list into the
 * fixture's state, may swap a step for a test operator, starts a run over one text part and then
 * evaluates a sequence by name. Most content checks go through step, which runs the operator
 * twice, once on the original bytes and once on a private copy, and requires equal results. The
 * hosts of the link decoder are a process-wide setting, so expected links are built from the
 * prefixes in force and the hosts are reset after each test.
 */
#include "analysis/flexproc/flexproc_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/email_address.h"
#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_filetype.h"
#include "analysis/pinnix_mime_tree.h"
#include "analysis/url_match.h"
#include "tests/analysis/flexproc/flexproc_message_fixture.h"
#include "tests/test_support.h"

namespace {

const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

// The normalised form the URL library gives a URL text parsed on its own.
std::string normalized(const std::string &text) {
    // Expected values come from the URL library itself, so the tests follow its normal form
    // instead of repeating its rules.
    vq_string t = {text.data(), text.size()};
    url_match m;
    url_scratch_block *block = nullptr;
    EXPECT_TRUE(url_match_parse(&t, &m, &block));
    vq_bytebuf out = {};
    vq_string result = {};
    EXPECT_TRUE(url_match_format(&m, &out, &result));
    // Copied into a string of its own before the buffer and the scratch block are released, since
    // result may point into them.
    std::string s = fx_str(result);
    vq_buffer_release(&out);
    url_scratch_block_free(block);
    return s;
}

std::string prefix(size_t index) {
    char buffer[300];
    // The function returns the length written and 0 on refusal, so the string is built from the
    // length and not from a terminator.
    size_t n = flexproc_url_defense_prefix(index, buffer, sizeof buffer);
    EXPECT_GT(n, 0u);
    return std::string(buffer, n);
}

// Changes only the attribute, not the bytes. The touch call reports the item as modified; without
// it the engine has no sign of a change, as the content is the same.
bool op_mark_utf8(flexproc_item *item, flexproc_ctx *ctx, const void *) {
    item->attributes.utf8 = 1;
    flexproc_ctx_touch(ctx);
    return true;
}
const flexproc_operator k_mark_utf8 = {"mark", 4, op_mark_utf8, nullptr, nullptr};

enum class Entity { html, plain };

// Fixture that plays the part of the engine's caller: it owns the state, one text part and the
// current run. The run points at the entity, and the entity at message and part, so these are
// members and not locals. A test can load and start several times.
class UrlOpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
        params = tarvik_test::operator_test_params();
    }
    // The run goes before the state it was created from. Resetting the hosts keeps a test that
    // changed them from altering the links the next one expects.
    void TearDown() override {
        if (run) flexproc_entity_run_free(run);
        flexproc_state_free(state);
        flexproc_url_defense_reset_hosts();
    }

    // Lists are added to the same state, and step loads the names s and t again and again, so the
    // tests rely on a later definition taking the place of an earlier one.
    void load(const std::string &list) {
        const char *message = nullptr;
        ASSERT_EQ(flexproc_state_parse(state, list.data(), list.size(), &message, nullptr, nullptr),
                  FLEXPROC_OK)
            << (message ? message : "");
    }

    // Replaces step index of the named sequence by a test operator.
    void patch(const char *name, uint64_t index, const flexproc_operator *op) {
        vq_string n;
        vq_string_from_cstr(&n, name);
        flexproc_sequence *s = flexproc_state_find_sequence(state, &n);
        ASSERT_NE(s, nullptr);
        ASSERT_LT(index, s->step_count);
        // Only the operator is exchanged. The step keeps its position and the args parsed for the
        // old operator, so a replacement has to ignore them or be able to read them. Patch before
        // evaluating, or the old operator will already have run.
        s->steps[index].op = op;
    }

    void start(const std::string &text, Entity kind = Entity::plain) {
        // The old run is freed before message, part and entity are overwritten, because it refers
        // to them. Objects taken from it are invalid from here on.
        if (run) flexproc_entity_run_free(run);
        run = nullptr;
        message = text;
        part = pinnix_mime_part{};
        part.type.major = PINNIX_MIME_MAJOR_TEXT;
        // The subtype decides how the operators read the text: "html" makes them parse tags and
        // decode references, "plain" does not.
        vq_string_from_cstr(&part.type.subtype, kind == Entity::html ? "html" : "plain");
        entity = pinnix_entity{};
        entity.kind = PINNIX_ENTITY_MIME_PART;
        entity.data.part.part = &part;
        entity.content = {message.data(), message.size()};
        ASSERT_EQ(flexproc_entity_run_create(state, &entity, nullptr, nullptr, 0, &params, &run), 0);
    }

    // The objects belong to the run and stay valid until the next start or the end of the test. An
    // evaluation that fails is recorded as a test failure and gives an empty vector, so a test
    // that expects no objects cannot pass by accident.
    std::vector<pinnix_object *> objects(const char *name) {
        vq_string n;
        vq_string_from_cstr(&n, name);
        flexproc_sequence *s = flexproc_state_find_sequence(state, &n);
        EXPECT_NE(s, nullptr);
        pinnix_object *const *items = nullptr;
        uint64_t count = 0;
        if (!s || !flexproc_sequence_evaluate(run, s, &items, &count)) {
            ADD_FAILURE() << "evaluation failed";
            return {};
        }
        return std::vector<pinnix_object *>(items, items + count);
    }

    std::vector<std::string> contents(const char *name) {
        std::vector<std::string> out;
        for (pinnix_object *o : objects(name)) out.push_back(fx_str(o->content));
        return out;
    }

    // The contents one step gives for the text, written into a new buffer and in place.
    std::vector<std::string> step(const std::string &op, const std::string &text,
                                  Entity kind = Entity::plain) {
        // In t the DeCR step is only a placeholder for fx_copy. It puts the text in a buffer the
        // item owns, so the operator after it can write in place, while in s the operator meets
        // the original bytes and needs a new buffer. Both paths must give the same contents.
        load("11 seq s " + op + "\n11 seq t DeCR " + op + "\n");
        patch("t", 0, &fx_copy);
        start(text, kind);
        std::vector<std::string> a = contents("s");
        std::vector<std::string> b = contents("t");
        EXPECT_EQ(a, b);
        return a;
    }

    // Gives "" when the list is accepted, so one comparison covers acceptance and refusal; a
    // refusal without text shows up as "<no message>" and not as success.
    std::string parse_error(const std::string &op) {
        std::string list = "11 seq s " + op + "\n";
        const char *text = nullptr;
        int rc = flexproc_state_parse(state, list.data(), list.size(), &text, nullptr, nullptr);
        if (rc == FLEXPROC_OK) return "";
        return text ? text : "<no message>";
    }

    flexproc_state *state = nullptr;
    mime_parse_params params{};
    // Owns the bytes that entity.content points at; changing it while a run exists would pull the
    // text from under that run.
    std::string message;
    pinnix_mime_part part{};
    pinnix_entity entity{};
    flexproc_entity_run *run = nullptr;
};

using Strings = std::vector<std::string>;

// ---- ExtractURLs ----

const char kThree[] = "see http://a.example/x and https://b.example/y?q=1 or ftp://c.example/ now";

// By default the input handling drops the text itself, so the result holds the URLs alone, in the
// order they occur.
TEST_F(UrlOpsTest, ExtractUrlsMakesUrlObjectsAndDropsTheBody) {
    load("11 seq s ExtractURLs,max=200\n");
    start(kThree);
    std::vector<pinnix_object *> o = objects("s");
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(fx_str(o[0]->content), "http://a.example/x");
    EXPECT_EQ(fx_str(o[1]->content), "https://b.example/y?q=1");
    EXPECT_EQ(fx_str(o[2]->content), "ftp://c.example/");
    const uint32_t ids[] = {URL_SCHEME_HTTP, URL_SCHEME_HTTPS, URL_SCHEME_FTP};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(o[i]->kind, PINNIX_OBJECT_URL);
        EXPECT_EQ(o[i]->attributes.url_extracted, 1);
        // The attribute is taken over from the input, which is not marked here; a later test marks
        // it and expects 1.
        EXPECT_EQ(o[i]->attributes.utf8, 0);
        EXPECT_EQ(o[i]->data.url.scheme.id, ids[i]);
        // Each URL hangs directly under the root object of the run, which makes its origin
        // traceable.
        EXPECT_EQ(o[i]->parent, &run->root);
    }
    EXPECT_EQ(fx_str(o[1]->data.url.host), "b.example");
    // The raw query starts after the question mark.
    EXPECT_EQ(fx_str(o[1]->data.url.query.raw), "q=1");
}

TEST_F(UrlOpsTest, ExtractUrlsMax) {
    // Zero is a valid limit and means no URL objects. As the text is dropped too, nothing is left.
    EXPECT_EQ(step("ExtractURLs,max=0", kThree), Strings{});
    EXPECT_EQ(step("ExtractURLs,max=2", kThree), (Strings{"http://a.example/x", "https://b.example/y?q=1"}));
    // Quotes around a value are removed before it is read as a number.
    EXPECT_EQ(step("ExtractURLs,max=\"1\"", kThree), Strings{"http://a.example/x"});
    EXPECT_EQ(step("ExtractURLs,max=1", "no links here"), Strings{});
}

TEST_F(UrlOpsTest, ExtractUrlsInputHandling) {
    const std::string third = normalized("ftp://c.example/");
    // The text comes first, then the URLs. Only the two URLs within max are replaced by the token;
    // the third is past the limit and is written in normal form instead.
    Strings replaced = step("ExtractURLs,max=2,input=replace", kThree);
    EXPECT_EQ(replaced, (Strings{"see [URL] and [URL] or " + third + " now", "http://a.example/x",
                                 "https://b.example/y?q=1"}));
    EXPECT_EQ(step("ExtractURLs,max=3,input=replace,token=\"LINK\"", kThree),
              (Strings{"see LINK and LINK or LINK now", "http://a.example/x", "https://b.example/y?q=1",
                       "ftp://c.example/"}));
    // Sanitize cuts the extracted URL out, which leaves two blanks after "see". The URLs past
    // max=1 stay in the text, normalised.
    EXPECT_EQ(step("ExtractURLs,max=1,input=sanitize", kThree),
              (Strings{"see  and " + normalized("https://b.example/y?q=1") + " or " + third + " now",
                       "http://a.example/x"}));
    // With max=0 this is a pure rewrite: the text is normalised and no URL object is added.
    EXPECT_EQ(step("ExtractURLs,max=0,input=normalize", "go HTTP://A.Example/%7Ex today"),
              Strings{"go " + normalized("HTTP://A.Example/%7Ex") + " today"});
    // A long token makes the text grow.
    std::string token(99, 'T');
    Strings grown =
        step("ExtractURLs,max=5,input=replace,token=" + token, "a http://x.example/ b http://y.example/");
    ASSERT_EQ(grown.size(), 3u);
    EXPECT_EQ(grown[0], "a " + token + " b " + token);
}

TEST_F(UrlOpsTest, ExtractUrlsNestedAndRecursion) {
    // The second URL sits percent-encoded in the query of the first. Without recursion it is only
    // part of that query, so one object results.
    const std::string text = "x http://a.example/?u=http%3A%2F%2Fc.example%2F y";
    EXPECT_EQ(step("ExtractURLs,max=9", text).size(), 1u);
    load("11 seq s ExtractURLs,max=9,recursion=1,input=replace\n");
    start(text);
    std::vector<pinnix_object *> o = objects("s");
    ASSERT_EQ(o.size(), 3u);
    // The nested URL is not part of the text, which keeps one token.
    EXPECT_EQ(fx_str(o[0]->content), "x [URL] y");
    EXPECT_EQ(fx_str(o[1]->content), "http://a.example/?u=http%3A%2F%2Fc.example%2F");
    EXPECT_EQ(fx_str(o[2]->content), "http://c.example/");
    // The flag and the depth tell a nested URL from one written in the text; depth 1 is the first
    // level below.
    EXPECT_TRUE(o[2]->data.url.general_flags & RECURSIVE);
    EXPECT_EQ(o[2]->data.url.depth, 1u);
}

TEST_F(UrlOpsTest, ExtractUrlsInHtmlJoinsTheBase) {
    const std::string html =
        "<base href=\"http://h.example/a/b\"><a href=\"y\">x</a><a href=\"/z\">z</a>"
        "<img src=\"http&#58;//i.example/p\"> text http://t.example/";
    Strings got = step("ExtractURLs,max=10", html, Entity::html);
    EXPECT_EQ(got, (Strings{"http://h.example/a/y", "http://h.example/z", "http://i.example/p",
                            "http://t.example/"}));
    load("11 seq s ExtractURLs,max=10\n");
    start(html, Entity::html);
    std::vector<pinnix_object *> o = objects("s");
    ASSERT_EQ(o.size(), 4u);
    EXPECT_TRUE(o[0]->data.url.general_flags & HTML_SPLIT_BASE);
    // The field keeps the link as written, "y", while the content is the joined URL, so both forms
    // remain available.
    EXPECT_EQ(fx_str(o[0]->data.url.text), "y");
    // As plain text, a URL runs to the next white space and references are not decoded.
    EXPECT_EQ(step("ExtractURLs,max=10", html), (Strings{"http://h.example/a/b\"><a", "http://t.example/"}));
}

TEST_F(UrlOpsTest, ExtractUrlsLaterStepsAndAttributes) {
    // DeCR only holds the place for the operator that sets utf8. ToUpper then runs on the URL
    // objects, not on the text, since ExtractURLs changed the set of items for the steps after it.
    load("11 seq s DeCR ExtractURLs,max=5 ToUpper\n");
    patch("s", 0, &k_mark_utf8);
    start("a http://a.example/x b");
    std::vector<pinnix_object *> o = objects("s");
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(fx_str(o[0]->content), "HTTP://A.EXAMPLE/X");
    EXPECT_EQ(o[0]->kind, PINNIX_OBJECT_URL);
    EXPECT_EQ(o[0]->attributes.url_extracted, 1);
    EXPECT_EQ(o[0]->attributes.utf8, 1);
    // The URL was parsed again from its new content.
    EXPECT_EQ(fx_str(o[0]->data.url.host), "A.EXAMPLE");
}

TEST_F(UrlOpsTest, ExtractUrlsUnanchored) {
    // By default a URL needs a scheme to be found; unanchored also accepts a host with a path, and
    // the object keeps the text without adding a scheme.
    EXPECT_EQ(step("ExtractURLs,max=5", "visit a.example/x today"), Strings{});
    Strings got = step("ExtractURLs,max=5,unanchored", "visit a.example/x today");
    EXPECT_EQ(got, Strings{"a.example/x"});
}

TEST_F(UrlOpsTest, ExtractUrlsParseErrors) {
    struct E {
        const char *op;
        const char *message;
    };
    // The numbers sit just past the limits: 18446744073709551616 is 2^64 and 4294967296 is 2^32.
    // Signs are refused, even "+1". A "max" without "=" is reported as a missing parameter, while
    // "input" and "recursion" without one are reported as lacking an argument. Option words are
    // matched with regard to case, so "Replace" is refused.
    const E cases[] = {
        {"ExtractURLs", "parameter 'max' is required"},
        {"ExtractURLs,recursion=1", "parameter 'max' is required"},
        {"ExtractURLs,max", "parameter 'max' is required"},
        {"ExtractURLs,max=", "maximum match count must be a positive integer"},
        {"ExtractURLs,max=x", "maximum match count must be a positive integer"},
        {"ExtractURLs,max=-1", "maximum match count must be a positive integer"},
        {"ExtractURLs,max=+1", "maximum match count must be a positive integer"},
        {"ExtractURLs,max=18446744073709551616", "maximum match count must be a positive integer"},
        {"ExtractURLs,max=1,recursion=a", "recursion depth limit must be an unsigned integer"},
        {"ExtractURLs,max=1,recursion=4294967296", "recursion depth limit must be an unsigned integer"},
        {"ExtractURLs,max=1,input=keep", "invalid input handling option"},
        {"ExtractURLs,max=1,input=Replace", "invalid input handling option"},
        {"ExtractURLs,max=1,token=x", "replacement token must be 2-99 characters"},
        {"ExtractURLs,max=1,token=\"\"", "replacement token must be 2-99 characters"},
        {"ExtractURLs,max=1,max=2", "option cannot be specified more than once"},
        {"ExtractURLs,max=1,foo", "unrecognized option"},
        {"ExtractURLs,max=1,unanchored=1", "option does not allow an argument"},
        {"ExtractURLs,max=1,input", "option requires an argument"},
        {"ExtractURLs,max=1,recursion", "option requires an argument"},
    };
    for (const E &c : cases) EXPECT_EQ(parse_error(c.op), c.message) << c.op;
    // 2^64 - 1 is the largest limit that fits and is accepted. Together with the lines below,
    // which take 99 characters and refuse 100, it fixes the exact edges.
    EXPECT_EQ(parse_error("ExtractURLs,max=18446744073709551615"), "");
    EXPECT_EQ(parse_error("ExtractURLs,max=0,recursion=16,input=sanitize,token=ab,unanchored"), "");
    EXPECT_EQ(parse_error("ExtractURLs,max=1,token=" + std::string(99, 'x')), "");
    EXPECT_EQ(parse_error("ExtractURLs,max=1,token=" + std::string(100, 'x')),
              "replacement token must be 2-99 characters");
}

// ---- NormalizeURI ----

TEST_F(UrlOpsTest, NormalizeUriOnUrlItems) {
    load("11 seq u ExtractURLs,max=5\n11 seq n apply u NormalizeURI\n");
    start("a http://a.example/x b HTTP://B.Example/%7Ey c");
    std::vector<pinnix_object *> u = objects("u");
    std::vector<pinnix_object *> n = objects("n");
    ASSERT_EQ(u.size(), 2u);
    ASSERT_EQ(n.size(), 2u);
    const std::string first = normalized("http://a.example/x");
    // Confirms the premise of the identity check below: the first URL must already be in normal
    // form, or a new object would be right.
    ASSERT_EQ(first, "http://a.example/x");
    EXPECT_EQ(n[0], u[0]);  // already normal: the same object
    EXPECT_NE(n[1], u[1]);
    // A changed URL gets a new object that is still of the URL kind, and its parsed fields come
    // from the new text, so the scheme reads "http" in lower case.
    EXPECT_EQ(fx_str(n[1]->content), normalized("HTTP://B.Example/%7Ey"));
    EXPECT_EQ(n[1]->kind, PINNIX_OBJECT_URL);
    EXPECT_EQ(fx_str(n[1]->data.url.scheme.name), "http");
}

TEST_F(UrlOpsTest, NormalizeUriKeepsRecursiveFlagAndDepth) {
    load("11 seq u ExtractURLs,max=5,recursion=1\n11 seq n apply u NormalizeURI\n");
    start("x http://a.example/?u=HTTP%3A%2F%2FC.example%2F%7Ez y");
    // The nested URL is rewritten by the second sequence. Its flag and depth cannot be worked out
    // from the URL text alone, so they have to be carried over to the new object.
    std::vector<pinnix_object *> n = objects("n");
    ASSERT_EQ(n.size(), 2u);
    EXPECT_TRUE(n[1]->data.url.general_flags & RECURSIVE);
    EXPECT_EQ(n[1]->data.url.depth, 1u);
}

TEST_F(UrlOpsTest, NormalizeUriInText) {
    const std::string text = "a HTTP://B.Example/%7Ey c http://a.example/x d";
    EXPECT_EQ(step("NormalizeURI", text),
              Strings{"a " + normalized("HTTP://B.Example/%7Ey") + " c http://a.example/x d"});
    // No URL: the same bytes, as a new object.
    load("11 seq s NormalizeURI\n");
    start("nothing to see");
    std::vector<pinnix_object *> o = objects("s");
    ASSERT_EQ(o.size(), 1u);
    // On text this operator hands back a new object even when no byte changed, unlike
    // NormalizeURIText, which returns the root in that case. Callers cannot use identity as a sign
    // of change here.
    EXPECT_NE(o[0], &run->root);
    EXPECT_EQ(fx_str(o[0]->content), "nothing to see");
    Strings bare = step("NormalizeURI,unanchored", "visit A.Example/x today");
    ASSERT_EQ(bare.size(), 1u);
    // Only the change is asserted, which is enough to show that the bare host was recognised; the
    // next check shows that without the option it is left alone.
    EXPECT_NE(bare[0], "visit A.Example/x today");
    EXPECT_EQ(step("NormalizeURI", "visit A.Example/x today"), Strings{"visit A.Example/x today"});
}

TEST_F(UrlOpsTest, NormalizeUriInHtmlWithBase) {
    // The text URL before the base is rewritten (and shortened) before the link after the base
    // is joined: the link still joins to the base as written.
    const std::string html =
        "<p>HTTP://X.Example/%7E%7E%7Ea</p><base href=\"http://h.example/a/b\"><a href=\"y\">y</a>";
    // %7E shrinks to one byte each time, so the text before the base gets six to nine bytes
    // shorter while the link is still waiting. A base read by position from the rewritten text
    // would then be wrong.
    Strings got = step("NormalizeURI", html, Entity::html);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "<p>" + normalized("HTTP://X.Example/%7E%7E%7Ea") +
                          "</p><base href=\"http://h.example/a/b\"><a href=\"" +
                          normalized("http://h.example/a/y") + "\">y</a>");
}

TEST_F(UrlOpsTest, NormalizeUriParseErrors) {
    EXPECT_EQ(parse_error("NormalizeURI"), "");
    EXPECT_EQ(parse_error("NormalizeURI,unanchored"), "");
    EXPECT_EQ(parse_error("NormalizeURI,force"), "unrecognized type identifier");
    // The count is checked as well as the words, so a repeated option is reported by number and
    // not as unknown.
    EXPECT_EQ(parse_error("NormalizeURI,unanchored,unanchored"), "invalid number of arguments");
}

// ---- NormalizeURIText and DeURI ----

struct TextCase {
    const char *op;
    const char *input;
    const char *expected;
    // True when the result must be the root object itself. It is not the same as equal text: a
    // case can have unchanged bytes and still expect a new object.
    bool same;
};

// In NormalizeURIText %20 becomes "+", quotes are dropped whether raw or escaped, control bytes
// such as %01 stay escaped, and "HTTP:" is lowered only when a slash follows. Both operators copy
// an incomplete or non-hex escape such as "%zz". Decoding is a single pass: "%2541" gives "%41",
// not "A".
const TextCase kTextCases[] = {
    {"NormalizeURIText", "go HTTP://a.example/x%20y now", "go http://a.example/x+y now", false},
    {"NormalizeURIText", "x http://a.example/%01z%1F", "x http://a.example/%01z%1F", false},
    {"NormalizeURIText", "http://a.example/\"x'y%22z%27w", "http://a.example/xyzw", false},
    {"NormalizeURIText", "http://a.example/%41%25%7e%zz", "http://a.example/A%~%zz", false},
    {"NormalizeURIText", "HtTpS://X.Example/", "https://X.Example/", false},
    {"NormalizeURIText", "HTTP://a b http://c%41 d", "http://a b http://cA d", false},
    {"NormalizeURIText", "a http://b.example/ HTTP://c", "a http://b.example/ http://c", false},
    {"NormalizeURIText", "plain http://a.example/x text", "plain http://a.example/x text", true},
    {"NormalizeURIText", "ab HTTP:", "ab HTTP:", true},
    {"NormalizeURIText", "ab HTTP:/", "ab http:/", false},
    {"NormalizeURIText", "httpx://A%41 http//b", "httpx://A%41 http//b", true},
    {"NormalizeURIText", "", "", true},
    {"DeURI", "a%41%zz%4", "aA%zz%4", false},
    {"DeURI", "%2541%2f", "%41/", false},
    {"DeURI", "x%G1y%", "x%G1y%", true},
    {"DeURI", "%4", "%4", true},
    {"DeURI", "%41", "A", false},
};

TEST_F(UrlOpsTest, TextCases) {
    for (const TextCase &c : kTextCases) {
        SCOPED_TRACE(c.op);
        SCOPED_TRACE(c.input);
        std::string expected = c.expected;
        EXPECT_EQ(step(c.op, c.input), Strings{expected});
        // The force option is expected to change nothing in the contents.
        EXPECT_EQ(step(std::string(c.op) + ",force", c.input), Strings{expected});
        load(std::string("11 seq s ") + c.op + "\n");
        start(c.input);
        std::vector<pinnix_object *> o = objects("s");
        ASSERT_EQ(o.size(), 1u);
        // Checked in a run of its own without force, since step compares contents only and would
        // not notice an equal copy.
        EXPECT_EQ(o[0] == &run->root, c.same);
    }
}

TEST_F(UrlOpsTest, DeUriDecodesEveryByte) {
    // The length 3 is given because the decoded text starts with a zero byte, at which a plain C
    // string would end.
    EXPECT_EQ(step("DeURI", "%00%ff%0A"), Strings{std::string("\0\xff\n", 3)});
}

TEST_F(UrlOpsTest, TextParseErrors) {
    for (const char *op : {"NormalizeURIText", "DeURI"}) {
        std::string name = op;
        EXPECT_EQ(parse_error(name + ",force"), "");
        EXPECT_EQ(parse_error(name + ",other"), "unrecognized type identifier");
        // Two valid words are still refused, by their number.
        EXPECT_EQ(parse_error(name + ",force,force"), "invalid number of arguments");
    }
    EXPECT_EQ(parse_error("UrlDefenseDecode,x"), "unexpected argument list");
}

// ---- UrlDefenseDecode ----

TEST_F(UrlOpsTest, DefaultPrefixesUseReservedNames) {
    for (size_t i = 0; i < FLEXPROC_URL_DEFENSE_HOSTS; ++i) {
        std::string p = prefix(i);
        // The prefix stops after the "v", so the tests append the version, as in "2/url" or
        // "3/__".
        EXPECT_EQ(p, std::string("https://") + flexproc_url_defense_default_hosts[i] + "/v");
        EXPECT_NE(p.find(".example"), std::string::npos);
    }
    char small[8];
    EXPECT_EQ(flexproc_url_defense_prefix(0, small, sizeof small), 0u);
    EXPECT_EQ(flexproc_url_defense_prefix(3, small, sizeof small), 0u);
}

TEST_F(UrlOpsTest, UrlDefenseVersion2) {
    const std::string p = prefix(0);
    const std::string link =
        p + "2/url?u=https-3A__www.target.example_path_page-3Fq-3D1&d=DwMF&c=abc&r=def&e=";
    EXPECT_EQ(step("UrlDefenseDecode", "see " + link + " now"),
              Strings{"see https://www.target.example/path/page?q=1 now"});
    // HTML-escaped separators; the link ends at the quote; the text after "e=" stays.
    const std::string html = "<a href=\"" + p + "2/url?u=http-3A__a.example_x&amp;d=1&amp;e=tail\">t</a>";
    EXPECT_EQ(step("UrlDefenseDecode", html), Strings{"<a href=\"http://a.example/xtail\">t</a>"});
    // The separator before "e=" is also found when the ampersand is written as a decimal or
    // hexadecimal character reference, with either case of "x".
    for (const char *form : {"&#38;e=", "&#x26;e=", "&#X26;e="}) {
        std::string l = p + "2/url?u=http-3A__b.example_&d=1" + form;
        EXPECT_EQ(step("UrlDefenseDecode", l + ">"), Strings{"http://b.example/>"}) << form;
    }
    // Percent-escapes in the value are undone first.
    EXPECT_EQ(step("UrlDefenseDecode", p + "2/url?u=http%2D3A__c.example_-2541&e="),
              Strings{"http://c.example/%41"});
    // Forms that do not decode stay as written.
    const std::string bad[] = {
        p + "2/url?u=http-3A__a.example_&d=1",  // no e=
        p + "2/url?x=http-3A__a.example_&e=",   // no u=
        p + "2/url?u=http-3A__a.example_",      // no '&'
        p + "2/urlu=http-3A__a.example_&e=",    // no '?'
        p + "4/url?u=http-3A__a.example_&e=",   // unknown version
        p + "2",                                // no version end
    };
    // The surrounding "x " and " y" show that a link which does not decode costs none of the text
    // around it.
    for (const std::string &b : bad)
        EXPECT_EQ(step("UrlDefenseDecode", "x " + b + " y"), Strings{"x " + b + " y"});
}

TEST_F(UrlOpsTest, UrlDefenseVersion3) {
    const std::string p = prefix(1);
    // Version 3 keeps the URL between "__" and "__;", followed by a base64 text up to "!" and a
    // last part that ends at "$". All of it is replaced by the URL.
    EXPECT_EQ(step("UrlDefenseDecode", p + "3/__https://a.example/path__;!!AbC!sig$"),
              Strings{"https://a.example/path"});
    // Percent-escapes in the URL are decoded, so %7E becomes "~". Whatever follows "$" belongs to
    // the text and stays joined on.
    EXPECT_EQ(step("UrlDefenseDecode", "x " + p + "3/__https://a.example/%7Ep__;!!x$tail y"),
              Strings{"x https://a.example/~ptail y"});
    // A single slash after the scheme is doubled.
    EXPECT_EQ(step("UrlDefenseDecode", p + "3/__https:/a.example/x__;!!$"), Strings{"https://a.example/x"});
    // Placeholders take bytes of the URL-safe base64 text.
    EXPECT_EQ(step("UrlDefenseDecode", p + "3/__https://a.example/a*c__;Yg!!x$"),
              Strings{"https://a.example/abc"});
    // Two stars with a letter stand for a run, where "A" means 2 bytes. From "YWJj", which is
    // "abc", the run takes "ab", and the single star after the "x" takes the "c" that is left.
    EXPECT_EQ(step("UrlDefenseDecode", p + "3/__https://a.example/**Ax*__;YWJj!x$"),
              Strings{"https://a.example/abxc"});
    // "-" and "_" are the URL-safe digits for 62 and 63, so "-_8" decodes to FB FF. The bytes are
    // inserted as they are, even when they are not valid UTF-8.
    EXPECT_EQ(step("UrlDefenseDecode", p + "3/__http://x.example/**A__;-_8!x$"),
              Strings{"http://x.example/\xfb\xff"});
    // "C" stands for a run of 4, and "YWJjZA" decodes to exactly the four bytes "abcd".
    std::string many = p + "3/__http://x.example/**C__;" + "YWJjZA" + "!x$";
    EXPECT_EQ(step("UrlDefenseDecode", many), Strings{"http://x.example/abcd"});
    const std::string bad[] = {
        p + "3/__https://a.example/**C__;YQ!x$",   // too few decoded bytes
        p + "3/__https://a.example/*__;!!x$",      // nothing decoded
        p + "3/__https://a.example/**__;YWJj!x$",  // "**" without its count
        p + "3/__https://a.example/x__;!!x",       // no '$'
        p + "3/https://a.example/x__;!!x$",        // no opening "__"
        p + "3/__x;!!$",                           // no closing "__"
        p + "3/___;!!$",                           // fewer than 5 bytes
    };
    // A single missing or malformed piece, or too few bytes for the stars, leaves the whole link
    // as it was; nothing is decoded in part.
    for (const std::string &b : bad) EXPECT_EQ(step("UrlDefenseDecode", b), Strings{b});
}

TEST_F(UrlOpsTest, UrlDefenseFirstPrefixOnlyAndManyLinks) {
    const std::string l0 = prefix(0) + "2/url?u=http-3A__a.example_&e=";
    const std::string l1 = prefix(1) + "2/url?u=http-3A__b.example_&e=";
    const std::string l2 = prefix(2) + "3/__http://c.example/__;!!$";
    // The prefixes are tried in index order, not in the order of the text, and the first one that
    // occurs is the only one decoded. The link of prefix 1 comes first here but stays, because
    // prefix 0 is present.
    EXPECT_EQ(step("UrlDefenseDecode", l1 + " " + l0 + " " + l0),
              Strings{l1 + " http://a.example/ http://a.example/"});
    // Same rule the other way round: prefix 1 goes before prefix 2, so the earlier link in the
    // text is left.
    EXPECT_EQ(step("UrlDefenseDecode", l2 + "'" + l1), Strings{l2 + "'http://b.example/"});
    EXPECT_EQ(step("UrlDefenseDecode", l2 + ">" + l2), Strings{"http://c.example/>http://c.example/"});
    // Nothing to do: the very same object.
    load("11 seq s UrlDefenseDecode\n");
    for (const char *text : {"", "https://links.example.com/x", "plain text"}) {
        start(text);
        std::vector<pinnix_object *> o = objects("s");
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0], &run->root) << text;
    }
}

TEST_F(UrlOpsTest, UrlDefenseHostsAreASetting) {
    const vq_string hosts[] = {{"w1.example", 10}, {"w2.example", 10}, {"w3.example", 10}};
    ASSERT_TRUE(flexproc_url_defense_set_hosts(hosts, 3));
    EXPECT_EQ(prefix(1), "https://w2.example/v");
    const std::string link = "https://w2.example/v2/url?u=http-3A__a.example_&e=";
    // The links are recognised by the hosts now set, so the change applies to sequences loaded
    // after it.
    EXPECT_EQ(step("UrlDefenseDecode", link), Strings{"http://a.example/"});
    const std::string old = prefix(0) + "2/url?u=http-3A__a.example_&e=";
    EXPECT_EQ(old.rfind("https://w1.example/v", 0), 0u);
    // Each row has one bad entry: an empty name, a blank, a slash, a quote or ">". The last two
    // rows place it in the second and third position, so a check of the first entry alone would
    // not do.
    const vq_string wrong[][3] = {
        {{"", 0}, {"b", 1}, {"c", 1}},    {{"a b", 3}, {"b", 1}, {"c", 1}}, {{"a/b", 3}, {"b", 1}, {"c", 1}},
        {{"a", 1}, {"b\"", 2}, {"c", 1}}, {{"a", 1}, {"b", 1}, {"c>", 2}},
    };
    for (const auto &w : wrong) EXPECT_FALSE(flexproc_url_defense_set_hosts(w, 3));
    // The number of hosts has to be exactly 3, and a null array is refused even with the right
    // count.
    EXPECT_FALSE(flexproc_url_defense_set_hosts(hosts, 2));
    EXPECT_FALSE(flexproc_url_defense_set_hosts(nullptr, 3));
    // 254 characters, longer than the 253 a domain name can have in text form.
    std::string long_host(254, 'a');
    const vq_string too_long[] = {{long_host.data(), long_host.size()}, {"b", 1}, {"c", 1}};
    EXPECT_FALSE(flexproc_url_defense_set_hosts(too_long, 3));
    EXPECT_EQ(prefix(1), "https://w2.example/v");  // unchanged by the refusals
    flexproc_url_defense_reset_hosts();
    EXPECT_EQ(prefix(1), std::string("https://") + flexproc_url_defense_default_hosts[1] + "/v");
}

// Hostile text through every operator of the family, written in place or not.
TEST_F(UrlOpsTest, HostileFragments) {
    const std::string p0 = prefix(0), p1 = prefix(1);
    // Fragments of every syntax the operators look for, many of them cut short, so that joined at
    // random they give half-finished escapes, tags, links and addresses.
    const std::string pieces[] = {
        "http://", "HTTP:",  "https:/", "a.example", "/",           "?u=",        "&e=",
        "&amp;e=", "%",      "%2",      "%41",       "%25",         "%20",        "\"",
        "'",       ">",      " ",       "\n",        "__",          ";",          "!",
        "$",       "*",      "**",      "-3A",       "_",           "<a href=\"", "<base href=\"",
        "&#58;",   ",",      "@",       "<",         "x@y.example", "\\",         p0 + "2/url",
        p1 + "3/", "mailto:"};
    const char *const ops[] = {"ExtractURLs,max=3",
                               "ExtractURLs,max=2,recursion=3,input=replace",
                               "ExtractURLs,max=1,input=sanitize,unanchored",
                               "ExtractURLs,max=0,input=normalize",
                               "NormalizeURI",
                               "NormalizeURI,unanchored",
                               "NormalizeURIText",
                               "DeURI",
                               "UrlDefenseDecode",
                               "ParseEmailAddress,strip_case,strip_dot,strip_plus"};
    // The seed is fixed, so each run builds the same 150 documents of 1 to 30 pieces.
    uint32_t seed = 777;
    for (int doc = 0; doc < 150; ++doc) {
        std::string input;
        int n = 1 + doc % 30;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            input += pieces[(seed >> 8) % (sizeof(pieces) / sizeof(pieces[0]))];
        }
        for (const char *op : ops) {
            SCOPED_TRACE(op);
            SCOPED_TRACE(input);
            // Most of the checking is inside step: both evaluations must succeed and agree, on
            // plain text here and on HTML in the next line.
            std::vector<std::string> text = step(op, input);
            std::vector<std::string> html = step(op, input, Entity::html);
            // These operators rewrite an item and must return exactly one, however odd the text.
            // The extracting operators may return none, so no count is asked of them. The rfind
            // call with position 0 tests for a prefix and covers both NormalizeURI and
            // NormalizeURIText.
            if (std::string(op).rfind("Normalize", 0) == 0 || std::string(op) == "DeURI") {
                ASSERT_EQ(text.size(), 1u);
                ASSERT_EQ(html.size(), 1u);
            }
            if (std::string(op) == "NormalizeURIText" || std::string(op) == "DeURI") {
                // Neither operator can lengthen its text: an escape of three bytes becomes one,
                // quotes are dropped and the rest is copied. That makes writing in place possible.
                EXPECT_LE(text[0].size(), input.size());
            }
        }
    }
}

// ---- ParseEmailAddress ----

TEST_F(UrlOpsTest, ParseEmailAddressList) {
    load("11 seq s ParseEmailAddress\n");
    start("\"Doe, John\" <jd@a.example>, other@b.example");
    std::vector<pinnix_object *> o = objects("s");
    ASSERT_EQ(o.size(), 2u);
    // The comma inside the quoted name does not separate addresses, so the list holds two entries
    // and not three.
    EXPECT_EQ(fx_str(o[0]->content), "\"Doe, John\" <jd@a.example>");
    // The content is rebuilt in one form for all addresses, so a bare address gets an empty quoted
    // name and angle brackets.
    EXPECT_EQ(fx_str(o[1]->content), "\"\" <other@b.example>");
    for (pinnix_object *x : o) {
        EXPECT_EQ(x->kind, PINNIX_OBJECT_EMAIL);
        ASSERT_NE(x->data.email, nullptr);
    }
    EXPECT_EQ(fx_str(o[0]->data.email->display_name), "Doe, John");
    EXPECT_EQ(fx_str(o[0]->data.email->server_name), "a.example");
    EXPECT_EQ(fx_str(o[1]->data.email->address), "other@b.example");
}

TEST_F(UrlOpsTest, ParseEmailAddressOptionsAndLimits) {
    // The local part "J.Doe+tag" loses the dot and everything from the plus sign on, and
    // strip_case lowers both it and the domain. The display name keeps its case.
    EXPECT_EQ(step("ParseEmailAddress,strip_case,strip_dot,strip_plus", "Jo <J.Doe+tag@A.Example>"),
              Strings{"\"Jo\" <jdoe@a.example>"});
    EXPECT_EQ(step("ParseEmailAddress,strip_case", "A@B.Example"), Strings{"\"\" <a@b.example>"});
    EXPECT_EQ(step("ParseEmailAddress,max=1", "a@b.example, c@d.example"), Strings{"\"\" <a@b.example>"});
    // Here 0 means no limit, unlike ExtractURLs, where max=0 yields no URLs.
    EXPECT_EQ(step("ParseEmailAddress,max=0", "a@b.example, c@d.example").size(), 2u);
    // Entries that are empty or hold no address are skipped without an error, so the one good
    // entry is still returned.
    EXPECT_EQ(step("ParseEmailAddress", "nonsense, , x@y.example,"), Strings{"\"\" <x@y.example>"});
    EXPECT_EQ(step("ParseEmailAddress", "no addresses"), Strings{});
    EXPECT_EQ(step("ParseEmailAddress", ""), Strings{});
    // An unclosed quote takes in the commas after it, so the text is not split into separate
    // entries; only the count is fixed here.
    EXPECT_EQ(step("ParseEmailAddress", "\"unclosed, a@b.example, c@d.example").size(), 1u);
    load("11 seq s ParseEmailAddress,strip_dot\n");
    start("J.D@a.example");
    std::vector<pinnix_object *> o = objects("s");
    ASSERT_EQ(o.size(), 1u);
    // The address records that an option altered it, so a caller can tell it from one that was
    // already in that form.
    EXPECT_TRUE(email_address_changed(o[0]->data.email));
    EXPECT_EQ(fx_str(o[0]->data.email->address), "JD@a.example");
}

TEST_F(UrlOpsTest, ParseEmailAddressParseErrors) {
    EXPECT_EQ(parse_error("ParseEmailAddress,strip_case,strip_dot,strip_plus,max=3"), "");
    EXPECT_EQ(parse_error("ParseEmailAddress,strip"), "unrecognized email address option");
    // Without "=" the word "max" is not recognised as the limit at all, so it gets the message for
    // unknown options; with "=" and no digits it gets the one about the number.
    EXPECT_EQ(parse_error("ParseEmailAddress,max"), "unrecognized email address option");
    EXPECT_EQ(parse_error("ParseEmailAddress,max=x"), "maximum address count must be a positive integer");
    EXPECT_EQ(parse_error("ParseEmailAddress,max="), "maximum address count must be a positive integer");
    EXPECT_EQ(parse_error("ParseEmailAddress,max=-2"), "maximum address count must be a positive integer");
    // Four options is the most that can be given, and five are refused by their number, although
    // each of these words is unknown as well.
    EXPECT_EQ(parse_error("ParseEmailAddress,a,b,c,d,e"), "invalid number of arguments");
}

}  // namespace
