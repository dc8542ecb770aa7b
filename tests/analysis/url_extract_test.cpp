/*
 * Runs url_extract over literal strings and compares what its callback receives with the expected
 * URLs, parts, flags and result codes. Most tests go through extract(), which passes the collect
 * callback and a Collector; collect copies each match into a Found, so the results can be read
 * after the run. Tests of stopping, result codes or ownership call url_extract themselves. The
 * unanchored switch, the code point map and the set of invisible characters are shared by the
 * whole process, so a test that changes one sets it back at its end for the tests that follow.
 */
#include "analysis/url_extract.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/url_settings.h"
#include "foundation/vq_cpmap.h"

namespace {

// A vq_string is a pointer and a length, so the copy goes by length and needs no terminator. Null
// data becomes an empty string, which means an absent part and an empty part look alike in a
// Found.
std::string str(const vq_string &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// Owned copies of the slices of one match, because a slice may point into storage that ends with
// the run. collect fills the members by position, so the order here and the initialiser there have
// to change together.
struct Found {
    std::string text, base, joined, decoded, hier, scheme_text, scheme, host, path, query, fragment;
    uint32_t id, general, anchor, depth, host_kind;
};

struct Collector {
    std::vector<Found> found;
    std::vector<uint32_t> codes;  // answer for the n-th URL (0 when not listed)
    // When set, collect also calls url_match_take for each match, and taken[i] then belongs with
    // blocks[i].
    bool take = false;
    std::vector<url_match> taken;
    std::vector<url_scratch_block *> blocks;

    // Slices in taken may point into these blocks, so they are readable only while the Collector
    // lives. An entry may be null, for a match that needed no storage of its own. Copying a
    // Collector would free the same blocks twice.
    ~Collector() {
        for (url_scratch_block *b : blocks) url_scratch_block_free(b);
    }
};

// Callback for url_extract; user has to be a Collector. It first checks that the context and its
// state both name the match being reported, then stores it and answers with the code the test
// listed for that position.
uint32_t collect(const url_match *m, const url_found_context *ctx, void *user) {
    Collector *c = static_cast<Collector *>(user);
    EXPECT_EQ(ctx->match, m);
    EXPECT_EQ(ctx->state->current, m);
    // Filled by position: eleven strings, then five numbers. For path and query the raw slice is
    // taken.
    Found f{
        str(m->text),        str(m->base),        str(m->joined),   str(m->decoded_text), str(m->hier),
        str(m->scheme_text), str(m->scheme.name), str(m->host),     str(m->path.raw),     str(m->query.raw),
        str(m->fragment),    m->scheme.id,        m->general_flags, m->anchor_flags,      m->depth,
        m->host_kind};
    c->found.push_back(f);
    // Taking needs the context, so it happens here inside the callback. The block starts as null,
    // and the tests read null afterwards as "nothing was allocated".
    if (c->take) {
        url_match out;
        url_scratch_block *block = nullptr;
        url_match_take(ctx, &out, &block);
        c->taken.push_back(out);
        c->blocks.push_back(block);
    }
    // Position of this match in reporting order, nested URLs included. With codes {0, 3} the first
    // match answers 0, the second 3, and any later one would answer 0 again.
    size_t i = c->found.size() - 1;
    return i < c->codes.size() ? c->codes[i] : 0;
}

// Runs one extraction with no listed codes, so each callback answers 0 and the run goes to its
// end. With the default depth of 0 nested URLs are not reported. The result code is checked with
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<Found> extract(const std::string &text, uint32_t mode, uint32_t depth = 0,
                           bool unanchored = false, int expect_rc = 0) {
    Collector c;
    int rc = url_extract(text.data(), text.size(), mode, depth, unanchored, collect, &c);
    EXPECT_EQ(rc, expect_rc) << text;
    return c.found;
}

// Keeps the reporting order, so comparing the result with a list checks the order and the count as
// well as the texts.
std::vector<std::string> texts(const std::vector<Found> &found) {
    std::vector<std::string> out;
    for (const Found &f : found) out.push_back(f.text);
    return out;
}

// ---- Plain text ----

TEST(UrlExtractText, SchemeAnchoredUrls) {
    struct Case {
        std::string text;
        std::vector<std::string> urls;
    };
    const std::vector<Case> cases = {
        {"see xhttp://a.b/c.", {"http://a.b/c."}},
        {"mailto:user>rest", {"mailto:user"}},
        {"write to mailto:a@b.c now", {"mailto:a@b.c"}},
        {"http: //a.b", {}},
        {"http:\t//a.b", {}},
        {"url=http://x.y/z", {"http://x.y/z"}},
        {"HTTPS://A.B/ and ftp://c.d\tsftp://e.f\ntel:+1-555",
         {"HTTPS://A.B/", "ftp://c.d", "sftp://e.f", "tel:+1-555"}},
        {"ab:cd xyz:abc nope://x", {}},
        {"x: http://a.b", {"http://a.b"}},
        {"http://a.b:80/x http://c.d", {"http://a.b:80/x", "http://c.d"}},
        {"(https://a.b/)", {"https://a.b/)"}},
        {"http:", {}},
        {"ftp:x", {"ftp:x"}},
        {"", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(texts(extract(c.text, URL_EXTRACT_TEXT)), c.urls) << c.text;
}

TEST(UrlExtractText, PartsOfAnAnchoredUrl) {
    auto found = extract("see xhttp://a.b/c.", URL_EXTRACT_TEXT);
    ASSERT_EQ(found.size(), 1u);
    // The scheme text includes the colon and the scheme name does not. The hier part starts right
    // after the colon, so "http:" and "//a.b/c." put together give the decoded text.
    EXPECT_EQ(found[0].scheme_text, "http:");
    EXPECT_EQ(found[0].scheme, "http");
    EXPECT_EQ(found[0].id, 1u);
    EXPECT_EQ(found[0].hier, "//a.b/c.");
    EXPECT_EQ(found[0].decoded, "http://a.b/c.");
    EXPECT_EQ(found[0].host, "a.b");
    // The letter in front of "http" leaves no trace in the general flags.
    EXPECT_EQ(found[0].general, 0u);
    EXPECT_EQ(found[0].depth, 0u);
    EXPECT_TRUE(found[0].anchor & ANCHOR_AUTHORITY);

    found = extract("mailto:user>rest", URL_EXTRACT_TEXT);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, static_cast<uint32_t>(URL_SCHEME_MAILTO));
}

TEST(UrlExtractText, DoublePercentEncodingCollapses) {
    // "%25" is an encoded percent sign, so "%2541" becomes "%41" and stays in that form; it is not
    // decoded further to "A". Only hier and the decoded text change, while text remains what the
    // document says.
    auto found = extract("http://a.b/%2541", URL_EXTRACT_TEXT);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, "http://a.b/%2541");
    EXPECT_EQ(found[0].hier, "//a.b/%41");
    EXPECT_EQ(found[0].decoded, "http://a.b/%41");
    EXPECT_EQ(found[0].general, static_cast<uint32_t>(DOUBLE_PERCENT_ENCODING));

    found = extract("http://a.b/%2525", URL_EXTRACT_TEXT);  // one pass only
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].hier, "//a.b/%25");

    found = extract("http://a.b/%41%2", URL_EXTRACT_TEXT);  // no "%25": nothing collapsed
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].general, 0u);
    EXPECT_EQ(found[0].hier, "//a.b/%41%2");
    EXPECT_EQ(found[0].decoded, found[0].text);
}

TEST(UrlExtractText, UnanchoredBareHosts) {
    struct Case {
        std::string text;
        std::vector<std::string> urls;
    };
    // A bare host needs a dot with something on both sides, so "a..b" and "nodots here" give
    // nothing and "a. b.c" starts at "b". Hyphens before the first dot can move the start:
    // "a--b.c" gives "b.c" and "a-.b.c" gives "b.c". After the first dot they are kept, as in
    // "a.b--c". A comma or a full stop at the end stays in the match, and broken escapes such as
    // "%zz" do not end it.
    const std::vector<Case> cases = {
        {"visit a.b/x today", {"a.b/x"}},
        {"a--b.c", {"b.c"}},
        {"ab_-c.d", {"c.d"}},
        {"a-.b.c", {"b.c"}},
        {"a.b--c x", {"a.b--c"}},
        {"1.5", {"1.5"}},
        {"end a.b.", {"a.b."}},
        {"a. b.c", {"b.c"}},
        {"one.two.three, four", {"one.two.three,"}},
        {"%41.b x", {"%41.b"}},
        {"a%zz.b", {"a%zz.b"}},
        {"a.b%4", {"a.b%4"}},
        {"nodots here", {}},
        {"a..b", {}},
        {"c.d then http://x.y/ and e.f", {"c.d", "http://x.y/", "e.f"}},
    };
    for (const Case &c : cases) {
        auto found = extract(c.text, URL_EXTRACT_TEXT, 0, true);
        EXPECT_EQ(texts(found), c.urls) << c.text;
        for (const Found &f : found) {
            if (f.scheme_text.empty()) {
                // Only this bit is compared, so a case is free to set other general flags.
                EXPECT_EQ(f.general & UNANCHORED, static_cast<uint32_t>(UNANCHORED)) << f.text;
                EXPECT_TRUE(f.anchor & ANCHOR_AUTHORITY) << f.text;
                EXPECT_EQ(f.id, 0u);
            } else {
                EXPECT_EQ(f.general & UNANCHORED, 0u) << f.text;
            }
        }
    }
    auto found = extract("visit a.b/x today", URL_EXTRACT_TEXT, 0, true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].host, "a.b");
    EXPECT_EQ(found[0].path, "/x");
    found = extract("1.5", URL_EXTRACT_TEXT, 0, true);
    ASSERT_EQ(found.size(), 1u);
    // Two numeric parts are enough for the host to be classed as an IP address; four are not
    // required.
    EXPECT_EQ(found[0].host_kind, static_cast<uint32_t>(URL_HOST_IP));
    // The same text gives nothing when the argument is false, which also relies on the
    // process-wide switch being off.
    EXPECT_TRUE(extract("visit a.b/x today", URL_EXTRACT_TEXT, 0, false).empty());
}

TEST(UrlExtractText, ProcessWideUnanchoredSwitch) {
    url_set_unanchored(true);
    // extract() passes false for unanchored here, so the match can only come from the process-wide
    // switch. Either of the two is enough to turn the search on.
    EXPECT_EQ(texts(extract("visit a.b/x today", URL_EXTRACT_TEXT)), (std::vector<std::string>{"a.b/x"}));
    url_set_unanchored(false);
    EXPECT_TRUE(extract("visit a.b/x today", URL_EXTRACT_TEXT).empty());

    // An analysis keeps the value it started with until its own "url" answer changes it.
    url_set_unanchored(true);
    // From here until the matching end call the getter answers for this analysis, which starts
    // with the current value, true.
    url_unanchored_analysis_begin();
    EXPECT_TRUE(url_unanchored_get());
    // Called between begin and end, the setter takes effect at once: both the getter and the
    // extraction that follow see false.
    url_set_unanchored(false);
    EXPECT_FALSE(url_unanchored_get());
    EXPECT_TRUE(extract("visit a.b/x today", URL_EXTRACT_TEXT).empty());
    url_unanchored_analysis_end();
    // The switch is left off, as tests that expect no bare hosts need it to be.
    EXPECT_FALSE(url_unanchored_get());
}

// ---- Nested URLs and depth ----

TEST(UrlExtractNested, QueryPathAndFragment) {
    // "%3A%2F%2F" stands for "://", so the inner URL can be seen only after the query item is
    // decoded. Depth 0 reports the outer URL alone and depth 1 adds the inner one.
    const std::string url = "http://a.b/?u=http%3A%2F%2Fc.d%2F";
    EXPECT_EQ(extract(url, URL_EXTRACT_TEXT, 0).size(), 1u);
    auto found = extract(url, URL_EXTRACT_TEXT, 1);
    ASSERT_EQ(found.size(), 2u);
    // The text of a nested URL is the decoded item, not the escaped form in the document.
    EXPECT_EQ(found[1].text, "http://c.d/");
    // Decoding the item once does not count as double encoding, so RECURSIVE is the only general
    // flag.
    EXPECT_EQ(found[1].general, static_cast<uint32_t>(RECURSIVE));
    EXPECT_EQ(found[1].depth, 1u);
    EXPECT_EQ(found[1].host, "c.d");
    EXPECT_EQ(found[1].scheme, "http");

    found = extract("http://a.b/x/http%3A%2F%2Fe.f%2Fg?k=v", URL_EXTRACT_TEXT, 1);
    EXPECT_EQ(texts(found),
              (std::vector<std::string>{"http://a.b/x/http%3A%2F%2Fe.f%2Fg?k=v", "http://e.f/g"}));

    found = extract("http://a.b/#https://g.h/i", URL_EXTRACT_TEXT, 1);
    EXPECT_EQ(texts(found), (std::vector<std::string>{"http://a.b/#https://g.h/i", "https://g.h/i"}));
    // https has the id 2, where http has 1.
    EXPECT_EQ(found[1].id, 2u);

    // An undecoded query item is not copied; a "name=" prefix before the scheme is passed over.
    found = extract("http://a.b/?go=x=ftp://k.l/m&n=1", URL_EXTRACT_TEXT, 1);
    // "&" separates query items, so the nested URL ends at "/m" and "n=1" is left out.
    EXPECT_EQ(texts(found), (std::vector<std::string>{"http://a.b/?go=x=ftp://k.l/m&n=1", "ftp://k.l/m"}));
    // A key without '=' is searched too.
    found = extract("http://a.b/?http%3A%2F%2Fq.r", URL_EXTRACT_TEXT, 1);
    EXPECT_EQ(texts(found), (std::vector<std::string>{"http://a.b/?http%3A%2F%2Fq.r", "http://q.r"}));
}

TEST(UrlExtractNested, DepthIsCapped) {
    std::string chain = "http://a/";
    // Each added piece sits in the fragment of the URL before it, which makes 25 URLs in all, at
    // depths 0 to 24.
    for (int i = 0; i < 24; ++i) chain += "#http://a/";
    auto found = extract(chain, URL_EXTRACT_TEXT, 3);
    // A depth of 3 allows three nested levels below the outer URL, so four are reported.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[3].depth, 3u);
    found = extract(chain, URL_EXTRACT_TEXT, 1000);
    // The requested 1000 is cut to the cap, and the outer URL adds one. The chain reaches depth 24
    // only, so a cap above 24 would need a longer chain here.
    ASSERT_EQ(found.size(), URL_EXTRACT_DEPTH_CAP + 1);
    for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].depth, i);
}

// ---- Result codes ----

TEST(UrlExtractResult, Codes) {
    // Result 2 means refused arguments: null text with a length, a null callback even for empty
    // text, or a mode other than 0 and 1. The user pointer is null in these calls, and collect
    // would write through it, so the refusal has to come before any callback.
    EXPECT_EQ(url_extract(nullptr, 3, 0, 0, false, collect, nullptr), 2);
    EXPECT_EQ(url_extract("abc", 3, 0, 0, false, nullptr, nullptr), 2);
    EXPECT_EQ(url_extract("abc", 3, 2, 0, false, collect, nullptr), 2);
    EXPECT_EQ(url_extract(nullptr, 0, 0, 0, false, nullptr, nullptr), 2);
    // Null text is accepted when the length is 0. Nothing is found, so collect is not called with
    // the null user pointer.
    EXPECT_EQ(url_extract(nullptr, 0, 1, 0, false, collect, nullptr), 0);

    const std::string text = "http://a.b http://c.d";
    // The first URL is in an attribute and the second in a text run, so a stop asked for in the
    // one must also prevent the search of the other.
    const std::string html = "<a href=http://a.b>x</a> http://c.d";
    struct Case {
        uint32_t code;
        int rc;
    };
    // Answer 0 goes on and any other value stops the run. Since 2 already reports bad arguments,
    // the answers 2 and 3 come back as 3 and 4. A value with no meaning of its own, such as 9, is
    // treated like 2.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {9, 3}};
    for (uint32_t mode : {URL_EXTRACT_TEXT, URL_EXTRACT_HTML}) {
        const std::string &doc = mode == URL_EXTRACT_TEXT ? text : html;
        for (const Case &c : cases) {
            Collector col;
            col.codes = {c.code};
            EXPECT_EQ(url_extract(doc.data(), doc.size(), mode, 0, false, collect, &col), c.rc)
                << mode << c.code;
            EXPECT_EQ(col.found.size(), c.code == 0 ? 2u : 1u) << mode << c.code;
        }
    }
    // A nested URL's code ends the whole run.
    Collector col;
    col.codes = {0, 3};
    const std::string nested = "http://a.b/?u=http%3A%2F%2Fc.d%2F http://e.f";
    EXPECT_EQ(url_extract(nested.data(), nested.size(), 0, 1, false, collect, &col), 4);
    EXPECT_EQ(col.found.size(), 2u);
}

TEST(UrlExtractResult, TakenMatchesOutliveTheRun) {
    Collector c;
    c.take = true;
    const std::string text = "http://a.b/%2541 http://plain.c/d?e=f";
    // The checks below read the slices after url_extract has returned. A taken match without a
    // block still points into text, so text has to live as long as the match is used.
    ASSERT_EQ(url_extract(text.data(), text.size(), 0, 0, false, collect, &c), 0);
    ASSERT_EQ(c.taken.size(), 2u);
    EXPECT_NE(c.blocks[0], nullptr);  // the collapsed hier lives in the taken chain
    EXPECT_EQ(str(c.taken[0].hier), "//a.b/%41");
    EXPECT_EQ(str(c.taken[0].decoded_text), "http://a.b/%41");
    EXPECT_EQ(c.blocks[1], nullptr);  // no escapes, no references: nothing was allocated
    EXPECT_EQ(str(c.taken[1].host), "plain.c");

    Collector h;
    h.take = true;
    // "&amp;" in the first link has to be resolved into new storage. The second link has neither
    // references nor escapes, so its slices can stay in the document and its block is null.
    const std::string html = "<a href='http://x.y/?a=1&amp;b=2'><a href='http://plain.d/e?f=g'>";
    ASSERT_EQ(url_extract(html.data(), html.size(), 1, 1, false, collect, &h), 0);
    ASSERT_EQ(h.taken.size(), 2u);
    EXPECT_NE(h.blocks[0], nullptr);
    EXPECT_EQ(str(h.taken[0].query.raw), "a=1&b=2");
    EXPECT_EQ(h.blocks[1], nullptr);
}

// A nested URL found in its parent's scratch (a decoded item of a decoded parent) is copied, so
// a consumer that keeps only the grandchild can still read it after the run.
TEST(UrlExtractResult, TakenGrandchildOwnsItsText) {
    // Holds one match and the block that backs it, so the test has to free the block itself.
    struct Keep {
        url_match match = {};
        url_scratch_block *block = nullptr;
        int seen = 0;
    } keep;
    // Takes only the third match and leaves the first two to the run. The lambda captures nothing,
    // which is what lets it convert to a plain callback pointer.
    auto take_third = [](const url_match *, const url_found_context *ctx, void *user) -> uint32_t {
        Keep *k = static_cast<Keep *>(user);
        if (++k->seen == 3) url_match_take(ctx, &k->match, &k->block);
        return 0;
    };
    const std::string text = "http://a/?u=http%3A%2F%2Fb%2F%3Fv%3Dftp://c/d x";
    ASSERT_EQ(url_extract(text.data(), text.size(), 0, 2, false, take_third, &keep), 0);
    ASSERT_EQ(keep.seen, 3);
    // The grandchild's text was never a plain slice of the document's query item, so a block must
    // come with it.
    ASSERT_NE(keep.block, nullptr);
    EXPECT_EQ(str(keep.match.text), "ftp://c/d");
    EXPECT_EQ(str(keep.match.host), "c");
    EXPECT_EQ(keep.match.depth, 2u);
    // The match's slices may point into this block, so they are read before it is freed.
    url_scratch_block_free(keep.block);
}

// ---- HTML ----

TEST(UrlExtractHtml, AttributeWithReferences) {
    // "&#58;" is the colon, so the scheme is recognised only once the reference is resolved. text
    // and scheme_text keep the reference as written, while scheme, hier and decoded show the
    // resolved form. The spaces around the value are trimmed.
    auto found = extract("<a href=\" http&#58;//a.b/ \">x</a>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, "http&#58;//a.b/");
    // HTML_ENTITY marks a reference of either kind, HTML_ENTITY_NUMERIC a numeric one, and
    // HTML_ENTITY_ANCHOR one that takes part in the scheme or its colon.
    EXPECT_EQ(found[0].general,
              static_cast<uint32_t>(HTML_ATTRIBUTE | HTML_ENTITY | HTML_ENTITY_NUMERIC | HTML_ENTITY_ANCHOR));
    EXPECT_EQ(found[0].scheme, "http");
    EXPECT_EQ(found[0].scheme_text, "http&#58;");
    EXPECT_EQ(found[0].id, 1u);
    EXPECT_EQ(found[0].hier, "//a.b/");
    EXPECT_EQ(found[0].decoded, "http://a.b/");
    EXPECT_EQ(found[0].host, "a.b");

    // Mixes both kinds: "&#104;" is the "h", "&colon;" the colon and "&amp;" part of the path. A
    // single numeric reference is enough to set HTML_ENTITY_NUMERIC for the whole URL.
    found = extract("<a href='&#104;ttp&colon;//x.y/p&amp;q'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].scheme, "http");
    EXPECT_EQ(found[0].decoded, "http://x.y/p&q");
    EXPECT_EQ(found[0].general,
              static_cast<uint32_t>(HTML_ATTRIBUTE | HTML_ENTITY | HTML_ENTITY_NUMERIC | HTML_ENTITY_ANCHOR));

    // A reference only after the scheme: no anchor flag, named only.
    found = extract("<a href='http://x.y/?a=1&amp;b=2'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].general, static_cast<uint32_t>(HTML_ATTRIBUTE | HTML_ENTITY));
    EXPECT_EQ(found[0].query, "a=1&b=2");

    // Plain attribute: slices of the document, no flags beyond the attribute mark.
    found = extract("<A HREF=http://p.q/r>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].general, static_cast<uint32_t>(HTML_ATTRIBUTE));
    EXPECT_EQ(found[0].decoded, "http://p.q/r");
}

TEST(UrlExtractHtml, WhichAttributesCount) {
    // The attribute has to fit its element: href on img and src on a are ignored, and so is the
    // src of iframe. A "data:" value is skipped in any letter case. A missing value, white space,
    // or references that stand only for white space leave nothing to report.
    const std::string doc =
        "<img href=\"http://no1.x/\"><a src=\"http://no2.x/\"><a href=\"DATA:text/html,x\">"
        "<a href=\" \t\"><a href><a href=\"&#32;&#x9;\">"
        "<link href=http://l.x/><area href=http://ar.x/><img src=http://i.x/><input src=http://in.x/>"
        "<form action=http://f.x/><button formaction=http://b.x/><iframe src=http://if.x/>";
    EXPECT_EQ(texts(extract(doc, URL_EXTRACT_HTML)),
              (std::vector<std::string>{"http://l.x/", "http://ar.x/", "http://i.x/", "http://in.x/",
                                        "http://f.x/", "http://b.x/"}));
}

TEST(UrlExtractHtml, TrimsBytesAndReferencesUpToSpace) {
    // Raw white space and references to it are trimmed in any mix from both ends. References that
    // were trimmed away are not part of the URL, so HTML_ENTITY stays clear.
    auto found = extract("<a href=\"&#32;\n http://a.b/x&#x20;&Tab;\r\">", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, "http://a.b/x");
    EXPECT_EQ(found[0].general, static_cast<uint32_t>(HTML_ATTRIBUTE));
}

TEST(UrlExtractHtml, NoSchemeIsImplied) {
    auto found = extract("<a href='www.x.y/z'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].general, static_cast<uint32_t>(HTML_ATTRIBUTE | SCHEME_IMPLIED));
    // The id is that of http, but the scheme name stays empty and no "//" is added to hier.
    // SCHEME_IMPLIED is what separates this from a written "http:".
    EXPECT_EQ(found[0].id, 1u);
    EXPECT_EQ(found[0].scheme, "");
    EXPECT_EQ(found[0].hier, "www.x.y/z");

    found = extract("<a href='javascript:go()'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].scheme, "javascript");
    // A scheme outside the known list is still split off and named. Its id is 0 and it does not
    // count as implied.
    EXPECT_EQ(found[0].id, 0u);
    EXPECT_EQ(found[0].general, static_cast<uint32_t>(HTML_ATTRIBUTE));
}

TEST(UrlExtractHtml, BaseJoining) {
    struct Case {
        std::string base;
        std::string href;
        std::string joined;  // empty: not joined
        // The piece of the base that was used, which ends where the href is attached.
        std::string part;
    };
    const std::vector<Case> cases = {
        {"http://h/a/b", "/x", "http://h/x", "http://h"},
        {"http://h/a/b", "y", "http://h/a/y", "http://h/a/"},
        {"http://h/a/b", "\\x", "http://h\\x", "http://h"},
        {"http://h/a/b?q=/z#/w", "y", "http://h/a/y", "http://h/a/"},
        {"http://h/a/b", "https://o/", "", ""},
        {"http://h", "y", "http://h/y", "http://h/"},
        {"http://h", "/x", "http://h/x", "http://h"},
        {"http://h", "?q", "http://h?q", "http://h"},
        {"http://h", "#f", "http://h#f", "http://h"},
        {"http://h?z", "y", "http://h/y", "http://h/"},
        {"http://h#z", "/x", "http://h/x", "http://h"},
        {"http://", "y", "http:y", "http:"},
        {"http:h/a", "y", "http:h/ay", "http:h/a"},
        {"  http://h/d/  ", "y", "http://h/d/y", "http://h/d/"},
        {"//h/d/e", "y", "//h/d/y", "//h/d/"},
    };
    for (const Case &c : cases) {
        // The base element has to come first, since it applies to the links after it.
        const std::string doc = "<base href='" + c.base + "'><a href='" + c.href + "'>";
        auto found = extract(doc, URL_EXTRACT_HTML);
        ASSERT_EQ(found.size(), 1u) << doc;
        const Found &f = found[0];
        EXPECT_EQ(f.text, c.href) << doc;
        EXPECT_EQ(f.joined, c.joined) << doc;
        EXPECT_EQ(f.base, c.part) << doc;
        // The flag is set exactly when a join took place, so an href with its own scheme must
        // leave it clear even though a base is known.
        EXPECT_EQ((f.general & HTML_SPLIT_BASE) != 0, !c.joined.empty()) << doc;
        if (!c.joined.empty()) {
            EXPECT_EQ(f.decoded, c.joined) << doc;
        }
    }
    auto found = extract("<base href='http://h/a/b'><a href='y'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    // The href has no host, so the host, the scheme and part of the path come from the joined
    // text.
    EXPECT_EQ(found[0].host, "h");
    EXPECT_EQ(found[0].path, "/a/y");
    EXPECT_EQ(found[0].scheme, "http");
    EXPECT_EQ(found[0].general, static_cast<uint32_t>(HTML_ATTRIBUTE | HTML_SPLIT_BASE));

    // A blank base clears the earlier one; a later base replaces it.
    EXPECT_EQ(extract("<base href='http://h/'><base href=' '><a href=y>", URL_EXTRACT_HTML)[0].joined, "");
    EXPECT_EQ(extract("<base href='http://h/'><BASE HREF='http://k/'><a href=y>", URL_EXTRACT_HTML)[0].joined,
              "http://k/y");
}

TEST(UrlExtractHtml, InvisiblesAndLookAlikes) {
    // The rows of the current map decide several results below, so the test starts from the
    // built-in map whatever was in use before.
    vq_cpmap_use_builtin();
    auto found = extract("<a href='http://a&#x200B;b.c/'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    // U+200B is in the set of invisible characters, so the host closes up from "a" and "b.c" to
    // "ab.c" and the flag records it.
    EXPECT_EQ(found[0].host, "ab.c");
    EXPECT_TRUE(found[0].general & HTML_ENTITY_INVISIBLE);
    EXPECT_TRUE(found[0].general & HTML_ENTITY_NUMERIC);

    // An invisible reference inside the scheme is passed over.
    found = extract("<a href='ht&ZeroWidthSpace;tp://d.e/'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].scheme, "http");
    // SCHEME_IMPLIED is in the mask but not in the expected value, which proves that the scheme
    // was read in spite of the character inside it.
    EXPECT_EQ(found[0].general & (HTML_ENTITY_ANCHOR | HTML_ENTITY_INVISIBLE | SCHEME_IMPLIED),
              static_cast<uint32_t>(HTML_ENTITY_ANCHOR | HTML_ENTITY_INVISIBLE));

    // The map's empty replacement drops a character without counting it as invisible.
    found = extract("<a href='http://a&#x200D;b.c/'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    // The host is the same as with U+200B above; only the missing flag tells the two ways of
    // dropping a character apart.
    EXPECT_EQ(found[0].host, "ab.c");
    EXPECT_EQ(found[0].general & HTML_ENTITY_INVISIBLE, 0u);

    // Look-alikes fold through the current map: Cyrillic a becomes "a".
    found = extract("<a href='http://&#x430;.b/'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].host, "a.b");

    // Without a row the code point is written as UTF-8, surrogates included.
    found = extract("<a href='http://x/&#x4E2D;&#xD800;'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    // U+4E2D becomes E4 B8 AD and the lone surrogate U+D800 becomes ED A0 80, three bytes each.
    EXPECT_EQ(found[0].path, "/\xE4\xB8\xAD\xED\xA0\x80");

    // NUL, TAB, LF and CR go from attribute values; references to other controls stay.
    found = extract("<a href='http://a&#10;.b/&#0;c&#1;d'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    // The literal is split because "d" is a hex digit and would otherwise be read as part of the
    // "\x01" escape.
    EXPECT_EQ(found[0].hier,
              "//a.b/c\x01"
              "d");

    // A replacement longer than its reference is dropped.
    static const char kPool[] = "eeeeeee";
    vq_cpmap *map = vq_cpmap_new(1, 0, 0xFF);
    ASSERT_NE(map, nullptr);
    // Gives U+00E9 a replacement of 7 bytes, taken from offset 0 of the pool.
    ASSERT_TRUE(vq_cpmap_add(map, 0xE9, 0, 7));
    vq_cpmap_pool pool = {kPool, 7};
    ASSERT_TRUE(vq_cpmap_validate(&pool, map));
    vq_cpmap_use(&pool, map);
    found = extract("<a href='http://x/&#233;&eacute;'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, "/eeeeeee");  // "&#233;" (6 bytes) is too short, "&eacute;" (8) is not
    // The built-in map goes back into use before the test's own map is freed, so the current map
    // never refers to freed memory.
    vq_cpmap_use_builtin();
    vq_cpmap_free(map);
}

TEST(UrlExtractHtml, TextRuns) {
    struct Case {
        std::string html;
        std::vector<std::string> urls;
    };
    // A reference may stand for the colon or for a letter of the scheme, and the match still
    // starts at the reference and keeps it as written. Colons that follow no scheme, as in "see:"
    // and ":8080", start nothing. Script, style and comments are not searched, and a tag ends the
    // URL before it.
    const std::vector<Case> cases = {
        {"<p>visit http://a.b/ now</p>", {"http://a.b/"}},
        {"go http&#58;//a.b/ x", {"http&#58;//a.b/"}},
        {"a http&#x3a;//x.y b https://z.w c ftp&colon;//q.r",
         {"http&#x3a;//x.y", "https://z.w", "ftp&colon;//q.r"}},
        {"&#104;ttp://a.b", {"&#104;ttp://a.b"}},
        {"see: http://a.b:8080/p", {"http://a.b:8080/p"}},
        {"<script>http://a.b</script><style>http://c.d</style>", {}},
        {"<!-- http://e.f -->", {}},
        {"xmailto:a@b", {"mailto:a@b"}},
        {"<b>https://s.t</b>", {"https://s.t"}},
        {"x ht&#x200B;tp://i.j y", {"ht&#x200B;tp://i.j"}},
    };
    for (const Case &c : cases) EXPECT_EQ(texts(extract(c.html, URL_EXTRACT_HTML)), c.urls) << c.html;

    auto found = extract("go http&#58;//a.b/ x", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    // The flags are those of the attribute case without HTML_ATTRIBUTE, because this URL comes
    // from a text run.
    EXPECT_EQ(found[0].general,
              static_cast<uint32_t>(HTML_ENTITY | HTML_ENTITY_NUMERIC | HTML_ENTITY_ANCHOR));
    EXPECT_EQ(found[0].decoded, "http://a.b/");
    EXPECT_EQ(found[0].scheme, "http");
    found = extract("x ht&#x200B;tp://i.j y", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].scheme, "http");
    EXPECT_EQ(found[0].general, static_cast<uint32_t>(HTML_ENTITY | HTML_ENTITY_NUMERIC |
                                                      HTML_ENTITY_INVISIBLE | HTML_ENTITY_ANCHOR));
    found = extract("<p>visit http://a.b/&amp; now</p>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    // "&amp;" comes after the scheme and is a named reference, so neither the anchor flag nor the
    // numeric one is set.
    EXPECT_EQ(found[0].general, static_cast<uint32_t>(HTML_ENTITY));
    EXPECT_EQ(found[0].decoded, "http://a.b/&");
}

TEST(UrlExtractHtml, NestedInAttributes) {
    auto found = extract("<a href='http://a.b/?u=http%3A%2F%2Fc.d%2F'>", URL_EXTRACT_HTML, 1);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].text, "http://c.d/");
    // The nested URL does not inherit HTML_ATTRIBUTE from its parent.
    EXPECT_EQ(found[1].general, static_cast<uint32_t>(RECURSIVE));
    EXPECT_EQ(found[1].depth, 1u);
    EXPECT_EQ(extract("<a href='http://a.b/?u=http%3A%2F%2Fc.d%2F'>", URL_EXTRACT_HTML, 0).size(), 1u);
}

// A real newsletter: 68 link and 32 image attributes, and a URL written twice in the text.
TEST(UrlExtractHtml, RealDocument) {
    // Opened as binary so that line endings reach the parser as they are in the file.
    std::ifstream in(TARVIK_TEST_DATA_DIR "/analysis/data/newsletter.html", std::ios::binary);
    ASSERT_TRUE(in);
    std::stringstream ss;
    ss << in.rdbuf();
    auto found = extract(ss.str(), URL_EXTRACT_HTML);
    // 68 links and 32 images make 100 attributes, and the two URLs in the text bring the total to
    // 102.
    ASSERT_EQ(found.size(), 102u);
    size_t attributes = 0, mailto = 0, referenced = 0;
    for (const Found &f : found) {
        if (f.general & HTML_ATTRIBUTE) ++attributes;
        if (f.id == URL_SCHEME_MAILTO) ++mailto;
        if (f.general & HTML_ENTITY) ++referenced;
        EXPECT_EQ(f.general & SCHEME_IMPLIED, 0u) << f.text;
    }
    EXPECT_EQ(attributes, 100u);
    EXPECT_EQ(mailto, 1u);
    EXPECT_GT(referenced, 30u);  // the "&amp;" of tracking links
    // The click-tracking links carry the product page one level down.
    EXPECT_EQ(extract(ss.str(), URL_EXTRACT_HTML, 1).size(), 102u + 28u);
}

// ---- Settings ----

uint32_t *copy_of(std::initializer_list<uint32_t> cps) {
    // Allocated with malloc because the installed list is later freed by url_invisibles_install.
    // The extra byte keeps the size above 0 for an empty list, where malloc could return null.
    uint32_t *a = static_cast<uint32_t *>(malloc(cps.size() * sizeof(uint32_t) + 1));
    size_t i = 0;
    for (uint32_t cp : cps) a[i++] = cp;
    return a;
}

TEST(UrlSettings, InvisibleSets) {
    const uint32_t defaults[] = {0x00AD, 0x180E, 0x200B, 0x200C, 0x2060, 0x2063, 0xFEFF};
    for (uint32_t cp : defaults) EXPECT_TRUE(url_is_invisible(cp)) << cp;
    // U+200D is not in the default set, which agrees with the extraction test where only the map
    // drops it.
    EXPECT_FALSE(url_is_invisible(0x200D));
    EXPECT_FALSE(url_is_invisible('a'));

    // Installed unsorted, found all the same.
    ASSERT_TRUE(url_invisibles_install(copy_of({0xFEFF, 0x41, 0x10FFFF, 0x200D, 0x3000}), 5));
    for (uint32_t cp : {0xFEFFu, 0x41u, 0x10FFFFu, 0x200Du, 0x3000u}) EXPECT_TRUE(url_is_invisible(cp)) << cp;
    EXPECT_FALSE(url_is_invisible(0x200B));

    // The extraction follows the installed set.
    auto found = extract("<a href='http://a&#x200B;b&#x3000;c.d/'>", URL_EXTRACT_HTML);
    ASSERT_EQ(found.size(), 1u);
    // The install removed U+200B from the set, so the flag has to come from "&#x3000;".
    EXPECT_TRUE(found[0].general & HTML_ENTITY_INVISIBLE);

    // A second list replaces (and frees) the first; an empty set makes nothing invisible.
    ASSERT_TRUE(url_invisibles_install(copy_of({0x2060}), 1));
    EXPECT_TRUE(url_is_invisible(0x2060));
    EXPECT_FALSE(url_is_invisible(0xFEFF));
    // A count of 0 empties the set, with or without an array. Null with a count above 0 is
    // refused.
    ASSERT_TRUE(url_invisibles_install(static_cast<uint32_t *>(malloc(4)), 0));
    EXPECT_FALSE(url_is_invisible(0x2060));
    ASSERT_TRUE(url_invisibles_install(nullptr, 0));
    EXPECT_FALSE(url_is_invisible(0x2060));
    EXPECT_FALSE(url_invisibles_install(nullptr, 3));

    // Puts the default set back, again unsorted, because other tests need U+200B to be invisible.
    ASSERT_TRUE(url_invisibles_install(copy_of({0xFEFF, 0x2063, 0x2060, 0x200C, 0x200B, 0x180E, 0x00AD}), 7));
    for (uint32_t cp : defaults) EXPECT_TRUE(url_is_invisible(cp)) << cp;
}

}  // namespace
