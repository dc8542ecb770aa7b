/*
 * Checks the HTML tokenizer and the character reference readers by feeding them short literals and
 * one real page. Tokenizer tests set a tokenizer to the start of a text, run it with a table of
 * callbacks and a user pointer, and compare what the callbacks gathered: either readable event
 * lines or a running byte position. The walk answers 0 when finished, 1 when a callback answered
 * false and 2 for bad arguments, and a stopped walk goes on with the same tokenizer and user
 * pointer. Tests that name tags hold a reference on the shared tag trie for their whole scope. The
 * reference tests need no such setup and compare pointers, lengths and code points directly.
 */
#include "analysis/html_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Ties the trie reference to a scope, so the release also runs when an ASSERT macro returns early
// from the test. It is declared before the walk because tag names are looked up during it.
struct TrieRef {
    // A failed acquire is only recorded here: EXPECT does not stop the test, which then runs on
    // without the trie.
    TrieRef() { EXPECT_EQ(vq_html_tag_trie_acquire(), 0); }
    ~TrieRef() { vq_html_tag_trie_release(); }
};

// The explicit length keeps embedded NUL bytes, and a null pointer becomes an empty string, so
// absent names can be printed without a check.
std::string str(const char *p, size_t n) {
    return p ? std::string(p, n) : std::string();
}
std::string str(const vq_string &s) {
    return str(s.data, s.len);
}

// Logs every event as one line; refuse_at (1-based call number) makes that call answer false.
struct Recorder {
    std::vector<std::string> events;
    // Counts on across resumed walks as long as the same Recorder is passed, which is why refusals
    // can be planned as absolute call numbers.
    size_t calls = 0;
    std::vector<size_t> refuse;  // call numbers that answer false
    bool with_lengths = false;

    bool add(std::string line) {
        // Counted before the comparison below, so the first event is call 1.
        ++calls;
        // The line is logged before the refusal is decided, so a refused event stays in the list
        // and appears again when the walk is resumed.
        events.push_back(std::move(line));
        for (size_t r : refuse) {
            if (r == calls) return false;
        }
        return true;
    }
};

Recorder *rec(void *u) {
    return static_cast<Recorder *>(u);
}

// Builds lines such as "start:rect[svg]" or "end:/a". With lengths on it also prints the covered
// bytes, because the length grows between the two events: for "</a >" it is 3 at the start and 5
// at the end.
std::string tag_line(const char *what, const html_tag *tag, bool with_length) {
    std::string s = std::string(what) + ":" + (tag->end_tag ? "/" : "") + str(tag->name);
    if (tag->prefix.len) s += "[" + str(tag->prefix) + "]";
    if (with_length) s += " len=" + std::to_string(tag->length) + " '" + str(tag->start, tag->length) + "'";
    return s;
}

// The initialisers are positional, so their order has to follow the fields of html_tokenizer_ops:
// text, comment, invalid tag, tag start, tag end, attribute, raw text. The lambdas capture nothing
// and reach their Recorder through the user pointer, so a walk with this table must be given a
// Recorder.
const html_tokenizer_ops kOps = {
    [](const html_token *t, void *u) { return rec(u)->add("text:" + str(t->start, t->length)); },
    [](const html_token *t, void *u) { return rec(u)->add("comment:" + str(t->start, t->length)); },
    [](const html_token *t, void *u) { return rec(u)->add("invalid:" + str(t->start, t->length)); },
    [](const html_tag *tag, void *u) { return rec(u)->add(tag_line("start", tag, rec(u)->with_lengths)); },
    [](const html_tag *tag, void *u) { return rec(u)->add(tag_line("end", tag, rec(u)->with_lengths)); },
    [](const html_attribute *a, const html_tag *, void *u) {
        std::string s = "attr:" + str(a->name);
        if (a->prefix.len) s += "[" + str(a->prefix) + "]";
        // A null value means no '=' was seen, while an empty value is a non-null pointer with
        // length 0. So "<input disabled>" logs "attr:disabled" and "<a href=>" logs "attr:href=".
        if (a->value) {
            s += "=" + str(a->value, static_cast<size_t>(a->value_length));
            // The quote is zero for an unquoted value and otherwise the quote character itself,
            // also when the closing quote is absent: "<a b='open" gives "attr:b=open q'".
            if (a->quote) s += std::string(" q") + static_cast<char>(a->quote);
        }
        if (rec(u)->with_lengths) s += " len=" + std::to_string(a->length);
        return rec(u)->add(s);
    },
    [](const html_token *t, void *u) { return rec(u)->add("raw:" + str(t->start, t->length)); },
};

// Runs one uninterrupted walk on a new tokenizer. The tokenizer reads the caller's bytes through a
// view, so html has to live until the walk ends; the returned lines are copies and may outlive it.
std::vector<std::string> tokenize(const std::string &html, bool with_lengths = false) {
    html_tokenizer t;
    vq_string text = {html.data(), html.size()};
    html_tokenizer_init(&t, &text);
    Recorder r;
    r.with_lengths = with_lengths;
    EXPECT_EQ(html_tokenize(&t, &kOps, &r), 0) << html;
    return r.events;
}

struct EventCase {
    std::string html;
    std::vector<std::string> events;
};

TEST(HtmlTokenizer, EventTable) {
    TrieRef trie;
    // The length 4 is needed because the string would otherwise end at the NUL and hold just "<".
    const std::string nul_tag("<\0>x", 4);
    // Some rows fix less obvious rules. "<!--->" does not close a comment if a "-->" follows
    // later. A slash separates attributes in "<a/b//c>" but belongs to the value in "<a href=x/>".
    // After a script, style, title or textarea start tag the content is raw until an end tag with
    // the same whole name in either case: "</stylex>" does not end a style, "</TITLE >" does end a
    // title. An empty raw content gives no event, and an unclosed one runs to the end of the text.
    const std::vector<EventCase> cases = {
        {"a < b", {"text:a < b"}},
        {"x<", {"text:x<"}},
        {"<", {"text:<"}},
        {"a<b", {"text:a", "start:b", "end:b"}},
        {"<!-- x -- y -->z", {"comment:<!-- x -- y -->", "text:z"}},
        {"<!--->a->b-->c", {"comment:<!--->a->b-->", "text:c"}},
        {"<!--->", {"comment:<!--->"}},
        {"<!--->x--!>y", {"comment:<!--->x--!>", "text:y"}},
        {"<!---->x", {"comment:<!---->", "text:x"}},
        {"<!-->x", {"comment:<!-->", "text:x"}},
        {"<!>x", {"comment:<!>", "text:x"}},
        {"<?>x", {"comment:<?>", "text:x"}},
        {"<!-x>y", {"comment:<!-x>", "text:y"}},
        {"<!DOCTYPE html><p>", {"comment:<!DOCTYPE html>", "start:p", "end:p"}},
        {"<?xml version='1.0'?>t", {"comment:<?xml version='1.0'?>", "text:t"}},
        {"a<!-- open", {"text:a", "comment:<!-- open"}},
        {"<!decl", {"comment:<!decl"}},
        {"<a href=x>", {"start:a", "attr:href=x", "end:a"}},
        {"<a href = 'x y'>", {"start:a", "attr:href=x y q'", "end:a"}},
        {"<a href=\"x'y\" title='a\"b'>", {"start:a", "attr:href=x'y q\"", "attr:title=a\"b q'", "end:a"}},
        {"<input disabled>", {"start:input", "attr:disabled", "end:input"}},
        {"<input disabled checked>", {"start:input", "attr:disabled", "attr:checked", "end:input"}},
        {"<a href=>", {"start:a", "attr:href=", "end:a"}},
        {"<a href=x/>", {"start:a", "attr:href=x/", "end:a"}},
        {"<a href=x>y</a>", {"start:a", "attr:href=x", "end:a", "text:y", "start:/a", "end:/a"}},
        {"<a =x>", {"start:a", "attr:x", "end:a"}},
        {"<a/b//c>", {"start:a", "attr:b", "attr:c", "end:a"}},
        {"<a b='open", {"start:a", "attr:b=open q'", "end:a"}},
        {"<a b=", {"start:a", "attr:b=", "end:a"}},
        {"<a", {"start:a", "end:a"}},
        {"<a <b>", {"start:a", "attr:<b", "end:a"}},
        {"<svg:rect>", {"start:rect[svg]", "end:rect[svg]"}},
        {"<a xlink:href=u>", {"start:a", "attr:href[xlink]=u", "end:a"}},
        {"<p\n\tclass=c>", {"start:p", "attr:class=c", "end:p"}},
        {"</ >", {"invalid:</ >"}},
        {"</>x", {"invalid:</>", "text:x"}},
        {"<1>x", {"text:<1>x"}},  // "<" and a digit is no markup
        {"a</1>x", {"text:a", "invalid:</1>", "text:x"}},
        {"</1 open", {"invalid:</1 open"}},
        {"a</", {"text:a", "invalid:</"}},
        {nul_tag, {"invalid:" + std::string("<\0>", 3), "text:x"}},
        {"<script>if (a<b) x='</scr'+'ipt>'</script>",
         {"start:script", "end:script", "raw:if (a<b) x='</scr'+'ipt>'", "start:/script", "end:/script"}},
        {"<title>a<b>c</TITLE >d",
         {"start:title", "end:title", "raw:a<b>c", "start:/TITLE", "end:/TITLE", "text:d"}},
        {"<style>x</stylex></style>",
         {"start:style", "end:style", "raw:x</stylex>", "start:/style", "end:/style"}},
        {"<script>abc</script", {"start:script", "end:script", "raw:abc</script"}},
        {"<textarea></textarea>", {"start:textarea", "end:textarea", "start:/textarea", "end:/textarea"}},
        {"</script>x", {"start:/script", "end:/script", "text:x"}},
        {"<SCRIPT type=t>a</Script>",
         {"start:SCRIPT", "attr:type=t", "end:SCRIPT", "raw:a", "start:/Script", "end:/Script"}},
        {"&amp; <b>&lt;</b>", {"text:&amp; ", "start:b", "end:b", "text:&lt;", "start:/b", "end:/b"}},
    };
    // A mismatch prints the input and the loop goes on, so one run shows all failing rows.
    for (const EventCase &c : cases) EXPECT_EQ(tokenize(c.html), c.events) << c.html;
}

TEST(HtmlTokenizer, LengthsOfTagsAndAttributes) {
    TrieRef trie;
    // The start event covers only "<a", since attributes come later. The attribute counts name,
    // '=' and both quotes, 4 + 1 + 3 = 8, and the end event counts from '<' through '>', 2 + 2 + 8
    // + 1 + 1 + 1 = 15.
    EXPECT_EQ(tokenize("<a  href='x' b>t", true),
              (std::vector<std::string>{"start:a len=2 '<a'", "attr:href=x q' len=8", "attr:b len=1",
                                        "end:a len=15 '<a  href='x' b>'", "text:t"}));
    EXPECT_EQ(tokenize("</a >", true),
              (std::vector<std::string>{"start:/a len=3 '</a'", "end:/a len=5 '</a >'"}));
    // An attribute without '=' covers the white space before the next one.
    EXPECT_EQ(tokenize("<x a  b>", true),
              (std::vector<std::string>{"start:x len=2 '<x'", "attr:a len=3", "attr:b len=1",
                                        "end:x len=8 '<x a  b>'"}));
}

// Concatenating every event's bytes in order gives back the document.
TEST(HtmlTokenizer, EventsCoverTheText) {
    TrieRef trie;
    const std::string doc =
        "<!DOCTYPE html><html><head><title>T &amp; t</title><style>p{}</style></head>"
        "<body class=x><!-- c --><p>a < b<br/><a href='h' id=y>link</a></1><1>"
        "<script>var s='</scr'+'ipt>';</script><img src=i alt>tail";
    // Holds the address at which the next event must begin. Any gap, overlap or change of order
    // makes the addresses differ, and ok then stays false for the rest of the walk.
    struct Cover {
        const char *next;
        bool ok = true;
        void take(const char *p, size_t n) {
            if (p != next) ok = false;
            next = p + n;
        }
    } cover{doc.data()};
    // The tag start and attribute callbacks stay null on purpose: the tag end event already spans
    // the whole tag, so taking those as well would count the same bytes twice.
    html_tokenizer_ops ops = {};
    ops.text = [](const html_token *t, void *u) {
        static_cast<Cover *>(u)->take(t->start, t->length);
        return true;
    };
    // The four token events share one signature and need the same bookkeeping, so one callback
    // serves them all.
    ops.comment = ops.text;
    ops.invalid_tag = ops.text;
    ops.raw_text = ops.text;
    ops.tag_end = [](const html_tag *tag, void *u) {
        static_cast<Cover *>(u)->take(tag->start, tag->length);
        return true;
    };
    html_tokenizer t;
    vq_string text = {doc.data(), doc.size()};
    html_tokenizer_init(&t, &text);
    EXPECT_EQ(html_tokenize(&t, &ops, &cover), 0);
    EXPECT_TRUE(cover.ok);
    // The callbacks alone cannot notice a missing tail, because no event follows it. This check
    // makes the last event end exactly at the end of the document.
    EXPECT_EQ(cover.next, doc.data() + doc.size());
}

// The same over a real newsletter, with every tag named and every tag end counted.
TEST(HtmlTokenizer, RealDocumentIsTiled) {
    TrieRef trie;
    // Binary mode keeps line endings as they are in the file, so the walk sees the real bytes on
    // each platform.
    std::ifstream in(TARVIK_TEST_DATA_DIR "/analysis/data/newsletter.html", std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string doc = ss.str();
    // Follows the position like the Cover struct above and adds counts, so that a walk which tiles
    // the text but classifies it wrongly also fails.
    struct Tally {
        const char *next;
        bool ok = true;
        size_t starts = 0, ends = 0, unknown = 0, comments = 0, raw = 0;
    } tally{doc.data()};
    html_tokenizer_ops ops = {};
    ops.text = [](const html_token *tk, void *u) {
        Tally *t = static_cast<Tally *>(u);
        if (tk->start != t->next) t->ok = false;
        t->next = tk->start + tk->length;
        return true;
    };
    ops.comment = [](const html_token *tk, void *u) {
        Tally *t = static_cast<Tally *>(u);
        ++t->comments;
        if (tk->start != t->next) t->ok = false;
        t->next = tk->start + tk->length;
        return true;
    };
    ops.raw_text = [](const html_token *tk, void *u) {
        Tally *t = static_cast<Tally *>(u);
        ++t->raw;
        if (tk->start != t->next) t->ok = false;
        t->next = tk->start + tk->length;
        return true;
    };
    ops.invalid_tag = ops.text;
    ops.tag_start = [](const html_tag *tag, void *u) {
        Tally *t = static_cast<Tally *>(u);
        ++t->starts;
        // A null descriptor means the name was not found in the trie. This counts correctly only
        // while describe_unknown_tags is off, since otherwise unknown names get a temporary
        // descriptor.
        if (!tag->descriptor) ++t->unknown;
        return true;
    };
    ops.tag_end = [](const html_tag *tag, void *u) {
        Tally *t = static_cast<Tally *>(u);
        ++t->ends;
        // Besides the position, the last byte has to be '>', which rejects a tag cut off by the
        // end of the text. Reading that byte relies on the length being at least 1.
        if (tag->start != t->next || tag->start[tag->length - 1] != '>') t->ok = false;
        t->next = tag->start + tag->length;
        return true;
    };
    html_tokenizer t;
    vq_string text = {doc.data(), doc.size()};
    html_tokenizer_init(&t, &text);
    ASSERT_EQ(html_tokenize(&t, &ops, &tally), 0);
    EXPECT_TRUE(tally.ok);
    EXPECT_EQ(tally.next, doc.data() + doc.size());
    EXPECT_EQ(tally.starts, tally.ends);
    // A lower bound on the amount of markup, so that an empty or truncated data file cannot pass
    // with equal but tiny counts.
    EXPECT_GT(tally.starts, 500u);
    EXPECT_EQ(tally.unknown, 0u);
    EXPECT_EQ(tally.comments, 2u + 14u);  // the doctype, the conditional comment, one per product row
    EXPECT_EQ(tally.raw, 2u);             // title and style
}

TEST(HtmlTokenizer, RefusalAtEveryPhaseResumes) {
    TrieRef trie;
    const std::string doc = "hi<!--c--></1><script>x</script><a href=y>z";
    html_tokenizer t;
    vq_string text = {doc.data(), doc.size()};
    html_tokenizer_init(&t, &text);
    Recorder base;
    // An undisturbed walk gives the reference sequence that the interrupted walks are compared
    // with.
    ASSERT_EQ(html_tokenize(&t, &kOps, &base), 0);
    const std::vector<std::string> expected = {
        "text:hi",       "comment:<!--c-->", "invalid:</1>", "start:script", "end:script", "raw:x",
        "start:/script", "end:/script",      "start:a",      "attr:href=y",  "end:a",      "text:z"};
    ASSERT_EQ(base.events, expected);
    // Parallel to expected: entry i is the phase in which the walk stands after event i was
    // refused. The two plain texts differ: "hi" is followed by markup and stops in the text phase,
    // while "z" reaches the end of the document and stops in the end text phase.
    const std::vector<uint32_t> phases = {HTML_PHASE_TEXT,      HTML_PHASE_COMMENT, HTML_PHASE_INVALID_TAG,
                                          HTML_PHASE_TAG_START, HTML_PHASE_TAG_END, HTML_PHASE_RAW_TEXT,
                                          HTML_PHASE_TAG_START, HTML_PHASE_TAG_END, HTML_PHASE_TAG_START,
                                          HTML_PHASE_ATTRIBUTE, HTML_PHASE_TAG_END, HTML_PHASE_END_TEXT};

    // Refuse each event once: the walk stops in that event's phase, the next call repeats the
    // same event and the rest follows unchanged.
    for (size_t i = 0; i < expected.size(); ++i) {
        // Puts the tokenizer back to the start of the text; without it the finished walk of the
        // round before would give no events.
        html_tokenizer_init(&t, &text);
        Recorder r;
        // Call numbers start at 1, so event i is call i + 1. Its repetition is call i + 2, which
        // is not refused.
        r.refuse = {i + 1};
        ASSERT_EQ(html_tokenize(&t, &kOps, &r), 1) << i;
        EXPECT_EQ(t.phase, phases[i]) << i;
        EXPECT_EQ(r.events.back(), expected[i]);
        EXPECT_EQ(html_tokenize(&t, &kOps, &r), 0) << i;
        std::vector<std::string> want = expected;
        // The refused event is logged twice in a row. For i = 1 the list begins "text:hi",
        // "comment:<!--c-->", "comment:<!--c-->", "invalid:</1>".
        want.insert(want.begin() + static_cast<ptrdiff_t>(i), expected[i]);
        EXPECT_EQ(r.events, want) << i;
        // A completed walk returns to the fresh phase, the same one for each place of
        // interruption.
        EXPECT_EQ(t.phase, static_cast<uint32_t>(HTML_PHASE_FRESH));
    }

    // Refusing every event twice in a row still ends with the same sequence, each event thrice.
    html_tokenizer_init(&t, &text);
    Recorder r;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Each event takes three calls, two refused and one accepted. For i = 1 calls 4 and 5 are
        // refused and call 6 goes through, so the next event begins at call 7.
        r.refuse.push_back(3 * i + 1);
        r.refuse.push_back(3 * i + 2);
    }
    int rc;
    int stops = 0;
    while ((rc = html_tokenize(&t, &kOps, &r)) == 1) ++stops;
    EXPECT_EQ(rc, 0);
    // Each refusal stops the walk once: 12 events refused twice give 24 stops, and 36 logged
    // lines.
    EXPECT_EQ(stops, static_cast<int>(2 * expected.size()));
    // Has to be an ASSERT, because the loop below indexes the list up to this size.
    ASSERT_EQ(r.events.size(), 3 * expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(r.events[3 * i + k], expected[i]);
    }
    // A finished walk stays finished.
    EXPECT_EQ(html_tokenize(&t, &kOps, &r), 0);
    EXPECT_EQ(r.events.size(), 3 * expected.size());
}

TEST(HtmlTokenizer, RefusedTagStartIsReportedAgain) {
    TrieRef trie;
    const std::string doc = "<p id=1>x";
    html_tokenizer t;
    vq_string text = {doc.data(), doc.size()};
    html_tokenizer_init(&t, &text);
    Recorder r;
    // Refuses the very first call. The attribute must wait until the repeated tag start is
    // accepted, so "attr:id=1" appears once and after both starts.
    r.refuse = {1};
    EXPECT_EQ(html_tokenize(&t, &kOps, &r), 1);
    EXPECT_EQ(t.phase, static_cast<uint32_t>(HTML_PHASE_TAG_START));
    EXPECT_EQ(html_tokenize(&t, &kOps, &r), 0);
    EXPECT_EQ(r.events, (std::vector<std::string>{"start:p", "start:p", "attr:id=1", "end:p", "text:x"}));
}

TEST(HtmlTokenizer, MissingCallbacksPassEventsOver) {
    TrieRef trie;
    const std::string doc = "a<b c=d>e<!--f--></b>";
    // Zeroed, so all callbacks except the one set below are null. A null callback counts as
    // acceptance: the walk goes on and returns 0.
    html_tokenizer_ops ops = {};
    ops.attribute = kOps.attribute;
    html_tokenizer t;
    vq_string text = {doc.data(), doc.size()};
    html_tokenizer_init(&t, &text);
    Recorder r;
    EXPECT_EQ(html_tokenize(&t, &ops, &r), 0);
    EXPECT_EQ(r.events, (std::vector<std::string>{"attr:c=d"}));
}

TEST(HtmlTokenizer, Descriptors) {
    TrieRef trie;
    // The three lists run in parallel, one entry per tag start, so index 1 is the blink tag in
    // each.
    struct Seen {
        std::vector<const vq_html_tag *> descriptors;
        std::vector<std::string> names;
        std::vector<int> temporary;
    };
    html_tokenizer_ops ops = {};
    ops.tag_start = [](const html_tag *tag, void *u) {
        Seen *s = static_cast<Seen *>(u);
        s->descriptors.push_back(tag->descriptor);
        // The name is copied inside the callback because a temporary descriptor is storage within
        // the tokenizer and does not last beyond its tag. "-" stands for no descriptor.
        s->names.push_back(tag->descriptor ? str(tag->descriptor->name, tag->descriptor->name_len) : "-");
        // -1 keeps a missing descriptor apart from the real values 0 and 1.
        s->temporary.push_back(tag->descriptor ? tag->descriptor->temporary : -1);
        return true;
    };
    const std::string doc = "<DIV><blink><h7 x>";
    vq_string text = {doc.data(), doc.size()};
    html_tokenizer t;

    html_tokenizer_init(&t, &text);
    Seen plain;
    ASSERT_EQ(html_tokenize(&t, &ops, &plain), 0);
    EXPECT_EQ(plain.names, (std::vector<std::string>{"div", "-", "-"}));
    // Compares addresses, not names: a known tag gets the trie's own entry, the one a lookup
    // returns, even when the document spells it "DIV".
    EXPECT_EQ(plain.descriptors[0], vq_html_tag_lookup("div", 3));

    html_tokenizer_init(&t, &text);
    // Set after the init call, as the first walk relies on init leaving this option off. With it
    // on, "blink" and "h7" are described by name and marked temporary.
    t.describe_unknown_tags = 1;
    Seen described;
    ASSERT_EQ(html_tokenize(&t, &ops, &described), 0);
    EXPECT_EQ(described.names, (std::vector<std::string>{"div", "blink", "h7"}));
    EXPECT_EQ(described.temporary, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(described.descriptors[1], &t.unknown_tag);
    EXPECT_EQ(t.tag.descriptor, nullptr);  // dropped by the end step
}

TEST(HtmlTokenizer, BadArgumentsAndEmptyText) {
    // No trie reference is held here: the texts are empty or the call is rejected, so no tag name
    // is ever looked up.
    html_tokenizer t;
    vq_string empty = {nullptr, 0};
    html_tokenizer_init(&t, &empty);
    Recorder r;
    EXPECT_EQ(html_tokenize(nullptr, &kOps, &r), 2);
    EXPECT_EQ(html_tokenize(&t, nullptr, &r), 2);
    // A null data pointer is fine when the length is 0; the walk simply finishes without an event.
    EXPECT_EQ(html_tokenize(&t, &kOps, &r), 0);
    // A null text is treated like an empty one and not as a bad argument, so the walk returns 0
    // and not 2.
    html_tokenizer_init(&t, nullptr);
    EXPECT_EQ(html_tokenize(&t, &kOps, &r), 0);
    EXPECT_TRUE(r.events.empty());

    const char buf[] = "abc";
    // Puts the cursor one byte behind the end. Such a range is rejected before any callback runs.
    t.cursor = buf + 2;
    t.end = buf + 1;
    EXPECT_EQ(html_tokenize(&t, &kOps, &r), 2);
    // Makes the range valid again, so that the next result 2 comes from the phase number alone.
    t.cursor = buf;
    t.end = buf + 3;
    t.phase = 9;
    EXPECT_EQ(html_tokenize(&t, &kOps, &r), 2);
    EXPECT_TRUE(r.events.empty());
}

TEST(HtmlTokenizer, AttributeIsUrl) {
    TrieRef trie;
    struct Case {
        const char *element;
        const char *attribute;
        bool url;
    };
    // The answer depends on the pair: href counts for a, link and area but not for img or form,
    // and src the other way round for img and a. Case does not matter on either side, and the
    // whole attribute name has to match, so "hrefx" fails.
    const Case cases[] = {
        {"a", "href", true},      {"A", "HREF", true},
        {"link", "href", true},   {"area", "Href", true},
        {"img", "src", true},     {"input", "src", true},
        {"form", "action", true}, {"button", "formaction", true},
        {"img", "href", false},   {"a", "src", false},
        {"form", "href", false},  {"button", "action", false},
        {"base", "href", false},  {"iframe", "src", false},
        {"a", "hrefx", false},
    };
    for (const Case &c : cases) {
        html_tag tag = {};
        // The descriptor comes from the trie, as in a real walk; the lookup also finds "A" in
        // upper case.
        tag.descriptor = vq_html_tag_lookup(c.element, strlen(c.element));
        ASSERT_NE(tag.descriptor, nullptr) << c.element;
        // Only the name is filled in below, so the decision cannot rest on the attribute's value.
        html_attribute a = {};
        a.name = {c.attribute, strlen(c.attribute)};
        EXPECT_EQ(html_attribute_is_url(&tag, &a), c.url) << c.element << " " << c.attribute;
    }
    html_tag tag = {};
    html_attribute a = {};
    a.name = {"href", 4};
    EXPECT_FALSE(html_attribute_is_url(&tag, &a));  // no descriptor
    // Named "a" and paired with href, this would be a URL by name alone; the last field marks the
    // descriptor as temporary and turns the answer to false.
    vq_html_tag temp = {"a", 1, 0, 0, 0, 0, 1};
    tag.descriptor = &temp;
    EXPECT_FALSE(html_attribute_is_url(&tag, &a));  // a temporary descriptor is no element
    EXPECT_FALSE(html_attribute_is_url(nullptr, &a));
    EXPECT_FALSE(html_attribute_is_url(&tag, nullptr));
}

// ---- Character references ----

struct RefCase {
    // For a valid row, length counts from '&' through the ';' if there is one, and name holds the
    // digits or letters as written without "#" or "x". In rows that are not valid the later fields
    // are fillers and are not compared.
    std::string text;
    bool valid;
    uint32_t cp;
    size_t length;
    int numeric;
    int hex;
    std::string name;
};

TEST(HtmlCharRef, At) {
    // A numeric reference may lack its ';', a named one may not. Zeros in front do not count
    // towards the limit, so 30 of them still give 65 with length 2 + 30 + 2 + 1 = 35. The largest
    // accepted value is 0x10FFFF, or 1114111. "&#x100000041;" would wrap to 65 in 32 bits and must
    // be refused. Names match by case, so "&AMP;" passes and "&Amp;" fails.
    const std::vector<RefCase> cases = {
        {"&#x41;", true, 65, 6, 1, 1, "41"},
        {"&#X41;", true, 65, 6, 1, 1, "41"},
        {"&#65", true, 65, 4, 1, 0, "65"},
        {"&#65;x", true, 65, 5, 1, 0, "65"},
        {"&#65x", true, 65, 4, 1, 0, "65"},
        {"&#0;", true, 0, 4, 1, 0, "0"},
        {"&#58;", true, 58, 5, 1, 0, "58"},
        {"&#xD800;", true, 0xD800, 8, 1, 1, "D800"},
        {"&#x10FFFF;", true, 0x10FFFF, 10, 1, 1, "10FFFF"},
        {"&#1114111;", true, 0x10FFFF, 10, 1, 0, "1114111"},
        {"&#" + std::string(30, '0') + "65;", true, 65, 35, 1, 0, std::string(30, '0') + "65"},
        {"&#x" + std::string(30, '0') + "41;", true, 65, 36, 1, 1, std::string(30, '0') + "41"},
        {"&amp;", true, 38, 5, 0, 0, "amp"},
        {"&AMP;", true, 38, 5, 0, 0, "AMP"},
        {"&colon;", true, 58, 7, 0, 0, "colon"},
        {"&CounterClockwiseContourIntegral;", true, 0x2233, 33, 0, 0, "CounterClockwiseContourIntegral"},
        {"&frac12;", true, 0xBD, 8, 0, 0, "frac12"},
        {"&amp", false, 0, 0, 0, 0, ""},
        {"&Amp;", false, 0, 0, 0, 0, ""},
        {"&amp ;", false, 0, 0, 0, 0, ""},
        {"&nosuch;", false, 0, 0, 0, 0, ""},
        {"&1;", false, 0, 0, 0, 0, ""},
        {"&;", false, 0, 0, 0, 0, ""},
        {"&", false, 0, 0, 0, 0, ""},
        {"&#", false, 0, 0, 0, 0, ""},
        {"&#;", false, 0, 0, 0, 0, ""},
        {"&#x;", false, 0, 0, 0, 0, ""},
        {"&#xg;", false, 0, 0, 0, 0, ""},
        {"&#x110000;", false, 0, 0, 0, 0, ""},
        {"&#1114112;", false, 0, 0, 0, 0, ""},
        {"&#x100000041;", false, 0, 0, 0, 0, ""},
        {"&#99999999999999999999999999;", false, 0, 0, 0, 0, ""},
        {"&" + std::string(32, 'a') + ";", false, 0, 0, 0, 0, ""},
        {"&" + std::string(200, 'a') + ";", false, 0, 0, 0, 0, ""},
        {"x&amp;", false, 0, 0, 0, 0, ""},
    };
    for (const RefCase &c : cases) {
        html_char_ref ref = {};
        const char *p = c.text.data();
        bool ok = html_char_ref_at(p, p + c.text.size(), &ref);
        ASSERT_EQ(ok, c.valid) << c.text;
        // After a failed read the contents of ref are not looked at.
        if (!ok) continue;
        EXPECT_EQ(ref.start, p) << c.text;
        EXPECT_EQ(ref.code_point, c.cp) << c.text;
        EXPECT_EQ(ref.length, c.length) << c.text;
        EXPECT_EQ(ref.numeric, c.numeric) << c.text;
        EXPECT_EQ(ref.hexadecimal, c.hex) << c.text;
        EXPECT_EQ(str(ref.name), c.name) << c.text;
    }
    html_char_ref ref;
    const char amp[] = "&amp;";
    EXPECT_FALSE(html_char_ref_at(amp, amp + 4, &ref));  // the ';' lies beyond the end
    EXPECT_FALSE(html_char_ref_at(nullptr, amp + 4, &ref));
    EXPECT_FALSE(html_char_ref_at(amp, amp + 5, nullptr));
}

TEST(HtmlCharRef, Before) {
    // Each text ends where the reference must end; "valid" reads it back from the end.
    const std::vector<RefCase> cases = {
        {"x&amp;", true, 38, 5, 0, 0, "amp"},
        {"&#58;", true, 58, 5, 1, 0, "58"},
        {"a&#x3A;", true, 58, 6, 1, 1, "3A"},
        {"&#X3a;", true, 58, 6, 1, 1, "3a"},
        {"&colon;", true, 58, 7, 0, 0, "colon"},
        {"&ac;", true, 0x223E, 4, 0, 0, "ac"},
        {"&#" + std::string(40, '0') + "65;", true, 65, 45, 1, 0, std::string(40, '0') + "65"},
        {"&#x" + std::string(28, '0') + "41;", true, 65, 34, 1, 1, std::string(28, '0') + "41"},
        {"&#x" + std::string(29, '0') + "41;", false, 0, 0, 0, 0, ""},  // looks back more than 31 bytes
        {"&#3a;", false, 0, 0, 0, 0, ""},                               // hex letters without 'x'
        {"&#65", false, 0, 0, 0, 0, ""},
        {"&#;", false, 0, 0, 0, 0, ""},
        {"&#x;", false, 0, 0, 0, 0, ""},
        {"&#x110000;", false, 0, 0, 0, 0, ""},
        {"&#x100000041;", false, 0, 0, 0, 0, ""},
        {"&amp", false, 0, 0, 0, 0, ""},
        {"amp;", false, 0, 0, 0, 0, ""},
        {"#58;", false, 0, 0, 0, 0, ""},
        {"&1ab;", false, 0, 0, 0, 0, ""},
        {"& amp;", false, 0, 0, 0, 0, ""},
        {"&" + std::string(32, 'z') + ";", false, 0, 0, 0, 0, ""},
    };
    for (const RefCase &c : cases) {
        html_char_ref ref = {};
        const char *p = c.text.data();
        // The end comes first and the lower bound second, the reverse of the forward reader. The
        // end points just behind the ';'.
        bool ok = html_char_ref_before(p + c.text.size(), p, &ref);
        ASSERT_EQ(ok, c.valid) << c.text;
        if (!ok) continue;
        // Found by looking back, the reference must still close exactly at the given end.
        EXPECT_EQ(ref.start + ref.length, p + c.text.size()) << c.text;
        EXPECT_EQ(ref.code_point, c.cp) << c.text;
        EXPECT_EQ(ref.length, c.length) << c.text;
        EXPECT_EQ(ref.numeric, c.numeric) << c.text;
        EXPECT_EQ(ref.hexadecimal, c.hex) << c.text;
        EXPECT_EQ(str(ref.name), c.name) << c.text;
    }
    // The lower bound cuts the '&' off.
    const char text[] = "&amp;";
    html_char_ref ref;
    EXPECT_FALSE(html_char_ref_before(text + 5, text + 1, &ref));
    const char numeric[] = "&#58;";
    EXPECT_FALSE(html_char_ref_before(numeric + 5, numeric + 1, &ref));
    // The bound itself may be read: with the '&' exactly at the bound the same text is accepted.
    EXPECT_TRUE(html_char_ref_before(numeric + 5, numeric, &ref));
}

TEST(HtmlCharRef, Find) {
    struct Case {
        std::string text;
        bool found;
        size_t offset;
        uint32_t cp;
        size_t after;
    };
    // Candidates that fail are skipped and the search goes on at a later '&'. In "&nosuch;
    // &#x110000; &#58" the unknown name at 0 and the too large number at 9 are passed over, and
    // the reference at 20 with length 4 gives 24 as the position after it.
    const std::vector<Case> cases = {
        {"a &amp b &lt; c", true, 9, '<', 13},
        {"&#65", true, 0, 65, 4},
        {"x&#6", false, 0, 0, 0},  // fewer than three bytes after '&'
        {"&&&#x41;", true, 2, 65, 8},
        {"&nosuch; &#x110000; &#58", true, 20, 58, 24},
        {"no references", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        html_char_ref ref = {};
        // Receives the address just behind the reference and is compared only for rows with a
        // match.
        const char *after = nullptr;
        const char *p = c.text.data();
        bool found = html_char_ref_find(p, p + c.text.size(), &ref, &after);
        ASSERT_EQ(found, c.found) << c.text;
        if (!found) continue;
        EXPECT_EQ(ref.start, p + c.offset) << c.text;
        EXPECT_EQ(ref.code_point, c.cp) << c.text;
        EXPECT_EQ(after, p + c.after) << c.text;
    }
    // The range end bounds the reference too.
    const char text[] = "&amp;";
    html_char_ref ref;
    // Four bytes leave the ';' outside the range, and a named reference is not accepted without
    // it.
    EXPECT_FALSE(html_char_ref_find(text, text + 4, &ref, nullptr));
}

}  // namespace
