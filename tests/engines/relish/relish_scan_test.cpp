// The relish scan on fixtures: the subject of each kind, match records and signature texts,
// repeats, conditions, positions of after and before, and the error records of the limits.
#include "engines/relish/relish_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/pinnix_context.h"
#include "engines/sig_encode.h"
#include "foundation/vq_sha1.h"
#include "tests/engines/relish/relish_fixture.h"

namespace {

using namespace relish_test;

// Works out the expected signature apart from the scan: the SHA-1 of the text, cut to its first 8
// of 20 bytes and then encoded. The tests compare this with what the scan stored, so a change of
// hash, length or encoding breaks them.
std::string signature_of(const std::string &hashed) {
    unsigned char digest[20];
    vq_sha1(hashed.data(), hashed.size(), digest);
    char out[16] = {0};
    size_t n = sig_encode_bytes(digest, 8, out, nullptr);
    return std::string(out, n);
}

// Loads a list and scans one object with it. The object and its engine are gone when this returns,
// so callers may use the texts and flags of the hits but not their object pointers. A test that
// checks which object was hit builds its objects itself.
std::vector<Hit> scan_text(const std::string &list, const std::string &text, const char *seq = "s") {
    Loaded l(list);
    EXPECT_EQ(l.result, RELISH_OK) << l.error();
    pinnix_object o = object_of(text);
    std::vector<pinnix_object *> objects{&o};
    return scan_all(l.engine, {sequence(seq, objects)});
}

// Picks one text member out of each hit, so a test can compare the number, the order and the
// values of the hits in one assertion.
std::vector<std::string> field(const std::vector<Hit> &hits, std::string Hit::*member) {
    std::vector<std::string> out;
    for (const Hit &h : hits) out.push_back(h.*member);
    return out;
}

// One question to relish_subject_of. A null text means that the call must return false, which is
// not the same as finding an empty text.
struct SubjectCase {
    uint32_t kind;
    int object;  // 0 URL, 1 URL without authority, 2 e-mail, 3 file, 4 raw
    const char *text;  // null: the object has no such subject
};

// The first URL has escapes in several parts to separate raw from processed subjects. HOST keeps
// "Ex%41mple.COM", while HOST_PREPROC decodes %41 to "A" and leaves the case alone. USERINFO keeps
// "us%65r", USERNAME decodes it to "user". PATH_NORM drops "." and lets ".." cancel "b", so
// /a/./b/../c becomes /a/c. HOST_REMAINDER runs from the path through query and fragment. The last
// three rows ask an object for a kind of another sort and must find nothing.
const SubjectCase kSubjects[] = {
    {RELISH_SUBJECT_CONTENT, 4, "raw text"},
    {RELISH_SUBJECT_URL_SOURCE, 0, "http://us%65r:pw@Ex%41mple.COM:8080/a/./b/../c?y=%41&x#frag"},
    {RELISH_SUBJECT_URL_ORIGINAL, 0, "http://us%65r:pw@Ex%41mple.COM:8080/a/./b/../c?y=%41&x#frag"},
    {RELISH_SUBJECT_URL_HOST, 0, "Ex%41mple.COM"},
    {RELISH_SUBJECT_URL_HOST_PREPROC, 0, "ExAmple.COM"},
    {RELISH_SUBJECT_URL_HOSTNAME, 0, "ExAmple.COM"},
    {RELISH_SUBJECT_URL_HOSTIP, 0, nullptr},
    {RELISH_SUBJECT_URL_AUTHORITY, 0, "us%65r:pw@Ex%41mple.COM:8080"},
    {RELISH_SUBJECT_URL_PATH, 0, "/a/./b/../c"},
    {RELISH_SUBJECT_URL_PATH_NORM, 0, "/a/c"},
    {RELISH_SUBJECT_URL_QUERY, 0, "y=%41&x"},
    {RELISH_SUBJECT_URL_HOST_REMAINDER, 0, "/a/./b/../c?y=%41&x#frag"},
    {RELISH_SUBJECT_URL_SCHEME, 0, "http"},
    {RELISH_SUBJECT_URL_PORT, 0, "8080"},
    {RELISH_SUBJECT_URL_FRAGMENT, 0, "frag"},
    {RELISH_SUBJECT_URL_USERINFO, 0, "us%65r:pw"},
    {RELISH_SUBJECT_URL_USERNAME, 0, "user"},
    {RELISH_SUBJECT_URL_PASSWORD, 0, "pw"},
    {RELISH_SUBJECT_URL_HOST, 1, nullptr},
    {RELISH_SUBJECT_URL_PORT, 1, nullptr},
    {RELISH_SUBJECT_URL_USERINFO, 1, nullptr},
    {RELISH_SUBJECT_URL_PATH, 1, "just/a/path"},
    {RELISH_SUBJECT_URL_QUERY, 1, nullptr},
    {RELISH_SUBJECT_URL_FRAGMENT, 1, nullptr},
    {RELISH_SUBJECT_URL_HOST_REMAINDER, 1, nullptr},
    {RELISH_SUBJECT_EMAIL_MAILBOX, 2, "Ann Example <ann.x@example.org>"},
    {RELISH_SUBJECT_EMAIL_DISPLAY_NAME, 2, "Ann Example"},
    {RELISH_SUBJECT_EMAIL_ADDR_SPEC, 2, "ann.x@example.org"},
    {RELISH_SUBJECT_EMAIL_LOCAL_PART, 2, "ann.x"},
    {RELISH_SUBJECT_EMAIL_SERVER_NAME, 2, "example.org"},
    {RELISH_SUBJECT_FILE_PATH, 3, "dir/name.txt"},
    {RELISH_SUBJECT_FILE_NAME, 3, "name.txt"},
    {RELISH_SUBJECT_URL_HOST, 2, nullptr},
    {RELISH_SUBJECT_FILE_NAME, 0, nullptr},
    {RELISH_SUBJECT_EMAIL_LOCAL_PART, 3, nullptr},
};

// The order of the array has to match the numbers in SubjectCase::object, which serve as its
// index.
TEST(RelishScan, EachSubjectKindSelectsItsText) {
    UrlObject url("http://us%65r:pw@Ex%41mple.COM:8080/a/./b/../c?y=%41&x#frag");
    UrlObject bare("just/a/path");
    EmailObject email("Ann Example <ann.x@example.org>");
    FileObject file("dir/name.txt", "file bytes");
    std::string raw = "raw text";
    pinnix_object raw_object = object_of(raw);
    pinnix_object *objects[] = {&url.object, &bare.object, &email.object, &file.object, &raw_object};
    for (const SubjectCase &c : kSubjects) {
        vq_string out;
        bool found = relish_subject_of(objects[c.object], c.kind, &out);
        const char *name = relish_subject_name(c.kind);
        EXPECT_EQ(found, c.text != nullptr) << name << " of object " << c.object;
        if (found && c.text) {
            EXPECT_EQ(str(out), c.text) << name;
        }
    }
    // RELISH_SUBJECT_COUNT is one past the last kind, so it has no name.
    EXPECT_EQ(relish_subject_name(RELISH_SUBJECT_COUNT), nullptr);

    UrlObject query_only("http://host.example?q=1#f");
    vq_string out;
    ASSERT_TRUE(relish_subject_of(&query_only.object, RELISH_SUBJECT_URL_HOST_REMAINDER, &out));
    // Without a path the span starts at the query and never runs past the URL's end.
    EXPECT_EQ(str(out), "q=1#f");
    // HOSTIP and HOSTNAME exclude each other: a numeric host has just the first, and the named
    // host in the table just the second.
    UrlObject ip("http://192.0.2.7/x");
    ASSERT_TRUE(relish_subject_of(&ip.object, RELISH_SUBJECT_URL_HOSTIP, &out));
    EXPECT_EQ(str(out), "192.0.2.7");
    EXPECT_FALSE(relish_subject_of(&ip.object, RELISH_SUBJECT_URL_HOSTNAME, &out));
}

// Both parsers see both objects, but each object lacks the subject that the other parser asks for,
// so there are two hits and not four. The host keeps its capitals because of bin.
TEST(RelishScan, TheSubjectOptionScansThatText) {
    UrlObject url("http://Host.Example/Path?q=1");
    EmailObject email("ann@example.org");
    Loaded l("C4,host,u,subject=url.host bin,(.+)\nC4,server,u,subject=email_address.server_name,(.+)\n");
    ASSERT_EQ(l.result, RELISH_OK) << l.error();
    std::vector<pinnix_object *> objects{&url.object, &email.object};
    std::vector<Hit> hits = scan_all(l.engine, {sequence("u", objects)});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].hashed, "host:Host.Example");
    EXPECT_EQ(hits[0].object, &url.object);
    EXPECT_EQ(hits[1].hashed, "server:example.org");
    EXPECT_EQ(hits[1].object, &email.object);
}

// In "FOO" the groups take "F" and the last "O", which give "fo", the same as for "foo". In "bar"
// they take "b" and "a". The "r" and the middle "o" are outside the groups and do not enter the
// text.
TEST(RelishScan, MatchRecordsAndSignatureTexts) {
    std::vector<Hit> hits = scan_text("C1,p,s,*,(F)o(o)\nC1,q,s,silent,nothing|(b)(a)?r\n", "x FOO foo bar");
    ASSERT_EQ(hits.size(), 3u);
    // Captures are lower-cased and joined without separator; equal captures give one text.
    EXPECT_EQ(field(hits, &Hit::hashed), (std::vector<std::string>{"p:fo", "p:fo", "q:ba"}));
    EXPECT_EQ(hits[0].signature, hits[1].signature);
    EXPECT_EQ(hits[0].signature, signature_of("p:fo"));
    EXPECT_EQ(hits[0].signature.size(), RELISH_SIGNATURE_LENGTH);
    EXPECT_EQ(hits[0].match, "FOO");
    EXPECT_EQ(hits[1].match, "foo");
    EXPECT_EQ(hits[0].captures, "fo");
    EXPECT_EQ(hits[0].sequence, "s");
    EXPECT_EQ(hits[0].silent, 0);
    EXPECT_EQ(hits[2].silent, 1);
    EXPECT_EQ(hits[2].error, 0);

    // bin keeps the case; a pattern without groups gives one text for every match.
    hits = scan_text("C1,p,s,bin,(f)oo\nC1,n,s,*,o\n", "Foo foo");
    // "Foo foo" gives two hits for p and four for n, one for each "o". The signature of n covers
    // just its name and the colon.
    ASSERT_EQ(hits.size(), 6u);
    EXPECT_NE(hits[0].signature, hits[1].signature);
    EXPECT_EQ(hits[0].hashed, "p:F");
    for (size_t i = 3; i < 6; ++i) EXPECT_EQ(hits[i].signature, signature_of("n:"));
}

// In "abc", x* matches nothing at offsets 0, 1 and 2, and the scan moves on one byte each time.
// The end of the text is not tried, so there are 3 hits and not 4. Without such a step an empty
// match would repeat at the same place. With 100 letters the limit decides: 30 by default, 45 or 2
// when max says so.
TEST(RelishScan, EmptyMatchesAdvanceAndStopAtTheLimit) {
    EXPECT_EQ(scan_text("C1,p,s,*,x*\n", "abc").size(), 3u);
    EXPECT_EQ(scan_text("C1,p,s,*,x*\n", std::string(100, 'a')).size(), 30u);
    EXPECT_EQ(scan_text("C1,p,s,max=45,x*\n", std::string(100, 'a')).size(), 45u);
    EXPECT_EQ(scan_text("C1,p,s,max=2,a\n", "aaaa").size(), 2u);
    // An empty subject gives nothing, not even for a pattern that matches nothing.
    EXPECT_EQ(scan_text("C1,p,s,*,x*\n", "").size(), 0u);
}

// Without overlap the search goes on after the match, so "aaaaa" gives "aa" at 0 and 2. With
// overlap it goes on one character after the start of the match, which gives 0, 1, 2 and 3.
TEST(RelishScan, OverlapAndLiterals) {
    EXPECT_EQ(scan_text("C4,p,s,*,aa\n", "aaaaa").size(), 2u);
    EXPECT_EQ(scan_text("C4,p,s,overlap,aa\n", "aaaaa").size(), 4u);
    // Literals: case-sensitive without a value, caseless with "i", escapes resolved.
    EXPECT_EQ(scan_text("C1,p,s,bm,Ab\n", "ab Ab AB").size(), 1u);
    EXPECT_EQ(scan_text("C1,p,s,bm=i,Ab\n", "ab Ab AB").size(), 3u);
    // After C++ has read the literal, the pattern in the list is \x41\t\\, which the loader
    // resolves to "A", a tab and one backslash. A literal has no groups, so nothing follows the
    // colon in its text.
    std::vector<Hit> hits = scan_text("C1,p,s,bm,\\x41\\t\\\\\n", "xA\t\\y");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].match, "A\t\\");
    EXPECT_EQ(hits[0].hashed, "p:");
    // Regular expressions are caseless, multi-line and dot-all.
    EXPECT_EQ(field(scan_text("C1,p,s,*,^(B.C)$\n", "a\nb\nc\nB\nC\n"), &Hit::hashed),
              (std::vector<std::string>{"p:b\nc", "p:b\nc"}));
}

// The same empty pattern runs in both modes over a text of two characters, one of 2 bytes and one
// of 3. The utf8 parser stops twice, the byte parser five times.
TEST(RelishScan, Utf8ModeAdvancesWholeCharacters) {
    std::string text = "\xc3\xa9\xe2\x82\xac";  // two characters, five bytes
    Loaded l("C2,u,s,utf8,x*\nC2,b,s,*,x*\n");
    ASSERT_EQ(l.result, RELISH_OK);
    pinnix_object o = object_of(text);
    o.attributes.utf8 = 1;
    std::vector<pinnix_object *> objects{&o};
    std::vector<Hit> hits = scan_all(l.engine, {sequence("s", objects)});
    EXPECT_EQ(field(hits, &Hit::parser), (std::vector<std::string>{"u", "u", "b", "b", "b", "b", "b"}));
    // An overlapping UTF-8 parser also moves on by a whole character.
    Loaded o2("C4,o,s,utf8 overlap,(.)\n");
    hits = scan_all(o2.engine, {sequence("s", objects)});
    EXPECT_EQ(field(hits, &Hit::captures), (std::vector<std::string>{"\xc3\xa9", "\xe2\x82\xac"}));
    // Invalid UTF-8 only skips the object for a UTF-8 parser.
    std::string bad = "\xff\xfe x";
    pinnix_object b = object_of(bad);
    objects = {&b, &o};
    hits = scan_all(l.engine, {sequence("s", objects)});
    // u skips the bad object and finds 2 in the good one. b finds 4 in the four bytes of the bad
    // object, where the last is a real "x", and 5 in the good one.
    EXPECT_EQ(hits.size(), 2u + 4u + 5u);
}

// Names joined by "|" within one if are alternatives, while repeated if options must all hold. In
// "beta x y z" only b has matched, which is enough for if_ab but not for if_a_and_b, and unless_a
// passes. The conditions look at matches made so far, so the parsers they name must stand earlier
// in the list.
TEST(RelishScan, GlobalConditionsFollowMatchesEarlierInTheScan) {
    const char list[] =
        "C1,a,s,*,alpha\nC1,b,s,*,beta\n"
        "C1,if_ab,s,if=a|b,(x)\nC1,if_a_and_b,s,if=a if=b,(y)\nC1,unless_a,s,unless=a,(z)\n";
    std::vector<Hit> hits = scan_text(list, "beta x y z");
    EXPECT_EQ(field(hits, &Hit::parser), (std::vector<std::string>{"b", "if_ab", "unless_a"}));
    hits = scan_text(list, "alpha beta x y z");
    EXPECT_EQ(field(hits, &Hit::parser), (std::vector<std::string>{"a", "b", "if_ab", "if_a_and_b"}));
    // A parser named by if may have matched any earlier object.
    Loaded l(list);
    // a matches in the first object and its result lasts into the second, where "x" then satisfies
    // if_ab. if_a_and_b stays out although "y" is there, because b never matched.
    std::string t1 = "alpha", t2 = "x y";
    pinnix_object o1 = object_of(t1), o2 = object_of(t2);
    std::vector<pinnix_object *> objects{&o1, &o2};
    hits = scan_all(l.engine, {sequence("s", objects)});
    EXPECT_EQ(field(hits, &Hit::parser), (std::vector<std::string>{"a", "if_ab"}));
    EXPECT_EQ(hits[1].object, &o2);
}

// The first object has "alpha", so la fires and nla does not. For the second object the local
// state starts afresh, which turns this round. With a global if, la would have fired there as
// well.
TEST(RelishScan, LocalConditionsFollowMatchesInTheSameObject) {
    Loaded l(
        "C4,a,s,*,alpha\n"
        "C4,la,s,local-if=a,(x)\n"
        "C4,nla,s,local-unless=a,(x)\n");
    ASSERT_EQ(l.result, RELISH_OK) << l.error();
    std::string t1 = "alpha x", t2 = "x";
    pinnix_object o1 = object_of(t1), o2 = object_of(t2);
    std::vector<pinnix_object *> objects{&o1, &o2};
    std::vector<Hit> hits = scan_all(l.engine, {sequence("s", objects)});
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[1].parser, "la");
    EXPECT_EQ(hits[1].object, &o1);
    EXPECT_EQ(hits[2].parser, "nla");
    EXPECT_EQ(hits[2].object, &o2);
}

// after starts at the end of the last match of the named parser, and before ends at the start of
// the first one. In t1 the last "<" is the one in front of "x", behind the first ">", so no text
// is left. t2 has no marks to take a position from, and in t3 the ">" comes first.
TEST(RelishScan, AfterAndBeforeNarrowTheSubject) {
    Loaded l(
        "C4,open,s,*,<\nC4,close,s,*,>\n"
        "C4,inner,s,after=open before=close,(\\w+)\n");
    ASSERT_EQ(l.result, RELISH_OK) << l.error();
    std::string t1 = "pre < one two > post <x>", t2 = "no marks here", t3 = "> before <";
    pinnix_object o1 = object_of(t1), o2 = object_of(t2), o3 = object_of(t3);
    std::vector<pinnix_object *> objects{&o1, &o2, &o3};
    std::vector<Hit> hits = scan_all(l.engine, {sequence("s", objects)});
    std::vector<std::string> inner;
    for (const Hit &h : hits)
        if (h.parser == "inner") inner.push_back(h.captures);
    // After the last '<' of o1 and before its first '>': that '>' begins before the new start.
    EXPECT_TRUE(inner.empty());

    // max=1 makes the first "<" of t1 the only match of open, and so also its last. The range is
    // now " one two ", which holds two words.
    Loaded l2("C4,open,s,max=1,<\nC4,close,s,*,>\nC4,inner,s,after=open before=close,(\\w+)\n");
    hits = scan_all(l2.engine, {sequence("s", objects)});
    inner.clear();
    for (const Hit &h : hits)
        if (h.parser == "inner") inner.push_back(h.captures + "@" + (h.object == &o1 ? "1" : "?"));
    EXPECT_EQ(inner, (std::vector<std::string>{"one@1", "two@1"}));
}

// The query contains "host" too, so q would match if its pattern were all that counted.
TEST(RelishScan, PositionsFromAnotherSubjectSkipTheObject) {
    UrlObject url("http://host.example/path?q=host");
    Loaded l("C4,h,u,subject=url.host,host\nC4,q,u,subject=url.query after=h,(host)\n");
    ASSERT_EQ(l.result, RELISH_OK) << l.error();
    std::vector<pinnix_object *> objects{&url.object};
    std::vector<Hit> hits = scan_all(l.engine, {sequence("u", objects)});
    // The host's match lies outside the query: no position to start from.
    EXPECT_EQ(field(hits, &Hit::parser), (std::vector<std::string>{"h"}));
}

// size tests the length of the whole subject, not of the match, and both bounds are included:
// "aaa" has length 3 and passes 3~5, then each "a" is a hit.
TEST(RelishScan, SizeContextAndUrlFlags) {
    EXPECT_EQ(scan_text("C1,p,s,size=3~5,a\n", "aa").size(), 0u);
    EXPECT_EQ(scan_text("C1,p,s,size=3~5,a\n", "aaa").size(), 3u);
    EXPECT_EQ(scan_text("C1,p,s,size=~2,a\n", "aaa").size(), 0u);

    Loaded l("C4,p,s,context=spam&!ham,x\n");
    std::string text = "x";
    pinnix_object o = object_of(text);
    std::vector<pinnix_object *> objects{&o};
    // The set starts empty, so "spam" is not yet true and the parser is held back. Adding it makes
    // spam&!ham true, as "ham" is still absent. The test owns the set and frees it after the last
    // scan that uses it.
    pinnix_context_set *set = pinnix_context_set_new();
    EXPECT_TRUE(scan_all(l.engine, {sequence("s", objects)}, set).empty());
    vq_string spam{"spam", 4};
    pinnix_context_set_add(set, &spam);
    EXPECT_EQ(scan_all(l.engine, {sequence("s", objects)}, set).size(), 1u);
    pinnix_context_set_free(set);

    UrlObject implied("example.com/x");
    UrlObject full("http://example.com/x");
    Loaded u("C7,p,u,url-flags=SCHEME_IMPLIED subject=url.source,/x\n");
    ASSERT_EQ(u.result, RELISH_OK) << u.error();
    // All three texts are offered to one parser. full matches /x but has its scheme written out,
    // and o is no URL at all, so just the URL without a scheme remains.
    std::vector<pinnix_object *> urls{&full.object, &implied.object, &o};
    std::vector<Hit> hits = scan_all(u.engine, {sequence("u", urls)});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].object, &implied.object);
}

// The second input for "a" takes the place of the first, so p finds the two letters of "xx" and
// not three in all. The one hit of q comes from the input for "b".
TEST(RelishScan, InputsBySequenceName) {
    Loaded l("C1,p,a,*,(x)\nC1,q,b,*,(x)\n");
    std::string t1 = "x", t2 = "xx";
    pinnix_object o1 = object_of(t1), o2 = object_of(t2);
    std::vector<pinnix_object *> first{&o1}, second{&o2};
    // An unknown sequence is ignored; a later input of a name replaces an earlier one.
    std::vector<Hit> hits =
        scan_all(l.engine, {sequence("zz", first), sequence("a", first), sequence("a", second), sequence("b", first)});
    EXPECT_EQ(field(hits, &Hit::parser), (std::vector<std::string>{"p", "p", "q"}));
    EXPECT_EQ(hits[0].object, &o2);
    // Suppressed parsers never run.
    EXPECT_TRUE(scan_text("C1,p,s,*,x\nC3,q,s,suppress=p,y\n", "x").empty());
    // Starting a scan without an engine gives null, and the two release calls have to accept that
    // null.
    EXPECT_EQ(relish_scan_begin(nullptr, nullptr, nullptr), nullptr);
    relish_scan_end(nullptr);
    relish_match_release(nullptr);
}

// The error ends the work of slow on the first object but not the scan: the second object is still
// read, and after_it matches there. The failed attempt has no match or captures to show, so both
// are empty. The notice comes with the record and points at the same object.
TEST(RelishScan, AMatchLimitGivesAnErrorRecordAndTheScanGoesOn) {
    Loaded l("C1,slow,s,*,(a+)+$\nC1,after_it,s,*,(b)\n");
    std::string bad = std::string(40, 'a') + "!", good = "b";
    pinnix_object o1 = object_of(bad), o2 = object_of(good);
    std::vector<pinnix_object *> objects{&o1, &o2};
    std::vector<Hit> hits = scan_all(l.engine, {sequence("s", objects)});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].hashed, "error_matchlimit");
    EXPECT_EQ(hits[0].signature, signature_of("error_matchlimit"));
    EXPECT_EQ(hits[0].error, 1);
    EXPECT_EQ(hits[0].silent, 0);
    EXPECT_EQ(hits[0].captures, "");
    EXPECT_EQ(hits[0].match, "");
    EXPECT_EQ(hits[0].parser, "slow");
    EXPECT_EQ(hits[0].object, &o1);
    EXPECT_EQ(hits[1].hashed, "after_it:b");
    ASSERT_EQ(l.notices.size(), 1u);
    EXPECT_EQ(l.notices[0].message, "pcre_exec() returned error code -8");
    EXPECT_EQ(l.notices[0].parser, "slow");
    EXPECT_EQ(l.notices[0].object, &o1);
}

// A matcher that fails with a given code on its first call, then finds nothing.
uint32_t g_code = 0;
// Counts the calls, so that only the first one fails. The code and the counter are globals because
// the exec signature has no place for test data.
int g_calls = 0;
// Returns false for "no match" in both cases; the scan learns the reason from out->code. The other
// parameters are not used.
bool failing_exec(const void *, int *, const vq_string *, uint64_t, relish_scan *, bool, relish_exec_result *out,
                  vq_string *) {
    out->code = g_calls++ == 0 ? g_code : RELISH_EXEC_NO_MATCH;
    return false;
}

// The first parser gets a matcher that fails on the first object, and the second parser shows how
// far the scan still goes: it matches "y" once in each object it reaches.
TEST(RelishScan, EachMatcherErrorCode) {
    struct Case {
        uint32_t code;
        const char *record;  // null: no record
        size_t later;        // hits of the next parser
    };
    // The three limits give a record and let the scan go on. Bad UTF-8 gives no record and also
    // goes on. Any other error ends the whole scan, so the next parser does not run even on the
    // first object.
    const Case cases[] = {
        {RELISH_EXEC_RECURSION_LIMIT, "error_recursionlimit", 1},
        {RELISH_EXEC_STACK_LIMIT, "error_stacklimit", 1},
        {RELISH_EXEC_MATCH_LIMIT, "error_matchlimit", 1},
        {RELISH_EXEC_BAD_UTF8, nullptr, 1},
        {RELISH_EXEC_OTHER, nullptr, 0},  // stops the scan
    };
    for (const Case &c : cases) {
        Loaded l("C1,f,s,*,x\nC1,next,s,*,(y)\n");
        // Copies the table and replaces just exec, so the compiled pattern is still handled by the
        // functions that made it.
        relish_matcher_ops ops = *l.engine->parsers[0].ops;
        ops.exec = failing_exec;
        l.engine->parsers[0].ops = &ops;
        g_code = c.code;
        g_calls = 0;
        std::string text = "y";
        pinnix_object o1 = object_of(text), o2 = object_of(text);
        std::vector<pinnix_object *> objects{&o1, &o2};
        std::vector<Hit> hits = scan_all(l.engine, {sequence("s", objects)});
        size_t records = c.record ? 1 : 0;
        // A limit code gives 1 + 2 * 1 = 3 hits, bad UTF-8 gives 0 + 2 * 1 = 2, and the fatal code
        // gives 0.
        ASSERT_EQ(hits.size(), records + 2 * c.later) << c.code;
        if (c.record) {
            EXPECT_EQ(hits[0].hashed, c.record);
            EXPECT_EQ(hits[0].error, 1);
        }
        // ops is declared after l and so is destroyed first. The real table has to be back in
        // place before l is torn down, or the parser would point to a dead object.
        l.engine->parsers[0].ops = &relish_regex_ops;
    }
}

}  // namespace
