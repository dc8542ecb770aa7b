/*
 * Checks the sequence operators that work on message parts: picking, unfolding and injecting
 * headers, undoing transfer encodings and decoding RFC 2047 words. A test loads a sequence list
 * into the fixture's state, parses a message or wraps a lone text as an entity, opens a run over
 * that entity and evaluates sequences by name. The run is built from the state and the entity, so
 * both must be in place before it. Opening the next run frees the current one, so object pointers
 * must not be kept across on, on_text or on_headers. Comparing a result with root() tells an item
 * passed through untouched from one that was rebuilt.
 */
#include "analysis/flexproc/flexproc_mime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/analysis/flexproc/flexproc_message_fixture.h"

namespace {

// Initialized before main, so the environment is registered before the tests run and its SetUp can
// acquire the file-type database first. GoogleTest takes ownership of the object and deletes it;
// the pointer is kept just to give the call a place at namespace scope.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

using MimeOps = FlexprocMessageTest;

// Compares addresses, not bytes: an equal copy in another buffer fails, which is how the tests
// tell a view into the message from a rebuilt content. Both ends are checked, so a view running
// past the text fails too.
bool inside(const vq_string &s, const std::string &text) {
    return s.data >= text.data() && s.data + s.len <= text.data() + text.size();
}

// Reads the mime_part side of the object's data, so it is meant for part items. Headers items keep
// their fields in data.headers instead.
std::string part_headers(const pinnix_object *o) {
    return fx_str(o->data.mime_part.raw_headers);
}

// Each part serves a decoder. The second has no Content-Type, so the parser's default shows up in
// the injected headers. The uuencoded line "#86)C" starts with the length 3 and holds "abc". The
// 7bit part holds "YWJj", base64 for "abc", so a decoder that ignores the declared encoding gives
// a visibly different result. Adding or removing a part shifts the entity indexes and part numbers
// the tests rely on.
const char kMultipart[] =
    "From: a@example.com\r\n"
    "Subject: parts\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "preamble text\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "X-Razor2-Id: r\r\n"
    "X-Other: o\r\n"
    "\r\n"
    "aGVsbG8gd29ybGQ=\r\n"
    "--b1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "a=3Db=\r\nc\r\n"
    "--b1\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: x-uuencode\r\n"
    "\r\n"
    "begin 644 f\n#86)C\n`\nend\n"
    "\r\n"
    "--b1\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "\r\n"
    "YWJj\r\n"
    "--b1--\r\n"
    "epilogue text\r\n";

// Entities of kMultipart: 0 headers, 1 preamble, 2 base64, 3 qp, 4 uuencode, 5 7bit, 6 postamble.

// ---- Argument parsing ----

TEST_F(MimeOps, ParseErrors) {
    struct Case {
        const char *step;
        const char *message;  // "" when the step is accepted
    };
    // The rows also pin the order of the checks. "SelectFirstHeader," has one argument, an empty
    // one, so it passes the count and fails on length. "normalize=nfkc,transcode" is accepted
    // although transcode comes last, so that dependency is judged after all the options are read.
    // Form names ignore case (NFD, nfkc), while "Force" is refused.
    const Case cases[] = {
        {"SelectFirstHeader", "invalid number of arguments"},
        {"SelectFirstHeader,a,b", "invalid number of arguments"},
        {"SelectFirstHeader,", "header name can not be zero length"},
        {"SelectAllHeaders,", "header name can not be zero length"},
        {"SelectAllHeaders,received", ""},
        {"DeBase64", ""},
        {"DeBase64,force", ""},
        {"DeBase64,Force", "unrecognized type identifier"},
        {"DeBase64,force,force", "invalid number of arguments"},
        {"UuDecode,x", "unrecognized type identifier"},
        {"UuDecode,force", ""},
        {"DeRFC2047", ""},
        {"DeRFC2047,transcode", ""},
        {"DeRFC2047,transcode,normalize=NFD", ""},
        {"DeRFC2047,normalize=nfkc,transcode", ""},
        {"DeRFC2047,normalize=nfkc", "normalization requires transcoding"},
        {"DeRFC2047,transcode,normalize=nfx", "unknown unicode normalization form"},
        {"DeRFC2047,transcode,normalize", "option requires an argument"},
        {"DeRFC2047,transcode=yes", "option does not allow an argument"},
        {"DeRFC2047,transcode,transcode", "option cannot be specified more than once"},
        {"DeRFC2047,decode", "unrecognized option"},
        {"InjectParserHeaders", ""},
        {"InjectParserHeaders,legacy", ""},
        {"InjectParserHeaders,anything", ""},
        {"InjectParserHeaders,a,b", "invalid number of arguments"},
        {"EnsureHeaders,x", "unexpected argument list"},
        {"EnsureBody,x", "unexpected argument list"},
        {"ExtractMIMEHeaders,x", "unexpected argument list"},
        {"UnwrapHeaders,x", "unexpected argument list"},
        {"RemoveHeaderNames,x", "unexpected argument list"},
        {"TransferDecode,x", "unexpected argument list"},
        {"DeQP,force", "unexpected argument list"},
        {"InjectSplashHeader,x", "unexpected argument list"},
    };
    // Every row is parsed into the same state under the same sequence name, so a row accepted
    // earlier must not make a later one fail.
    for (const Case &c : cases)
        EXPECT_EQ(refusal(std::string("11 seq s ") + c.step + "\n"), c.message) << c.step;
}

TEST_F(MimeOps, ParsedArguments) {
    load(
        "11 seq a SelectFirstHeader,Subject\n"
        "11 seq b SelectAllHeaders,Received\n"
        "11 seq c DeRFC2047,transcode,normalize=nfd\n"
        "11 seq d DeRFC2047\n"
        "11 seq e InjectParserHeaders,LeG\n"
        "11 seq f InjectParserHeaders,\n"
        "11 seq g InjectParserHeaders,legacyx\n"
        "11 seq h InjectParserHeaders\n"
        "11 seq i DeBase64,force\n");
    // args is untyped, so the cast has to name the struct that belongs to this step's operator; a
    // mismatch would compile and read the wrong fields.
    auto *a = static_cast<const flexproc_header_select *>(seq("a")->steps[0].args);
    EXPECT_EQ(std::string(a->name, a->name_len), "Subject");
    EXPECT_TRUE(a->first_only);
    EXPECT_FALSE(static_cast<const flexproc_header_select *>(seq("b")->steps[0].args)->first_only);
    auto *c = static_cast<const flexproc_rfc2047_args *>(seq("c")->steps[0].args);
    EXPECT_EQ(c->form, VQ_NFD);
    EXPECT_TRUE(c->transcode);
    EXPECT_TRUE(c->normalize);
    auto *d = static_cast<const flexproc_rfc2047_args *>(seq("d")->steps[0].args);
    // The form holds NFKC even when no option was given, so it says nothing by itself; the
    // normalize flag decides whether it counts.
    EXPECT_EQ(d->form, VQ_NFKC);
    EXPECT_FALSE(d->transcode);
    EXPECT_FALSE(d->normalize);
    // The argument is matched as a case-insensitive prefix of "legacy": "LeG" turns the mode on,
    // while "legacyx" is longer than the word and does not. Leaving the argument out differs from
    // giving an empty one.
    auto legacy = [&](const char *name) {
        return static_cast<const flexproc_parser_headers_args *>(seq(name)->steps[0].args)->legacy;
    };
    EXPECT_TRUE(legacy("e"));
    EXPECT_TRUE(legacy("f"));   // the empty argument is a prefix of "legacy"
    EXPECT_FALSE(legacy("g"));  // not a prefix
    EXPECT_FALSE(legacy("h"));
    EXPECT_TRUE(static_cast<const flexproc_force_args *>(seq("i")->steps[0].args)->force);
}

// ---- Entities ----

TEST_F(MimeOps, EnsureHeadersAndBodyByEntity) {
    load(
        "11 seq h EnsureHeaders\n"
        "11 seq b EnsureBody\n");
    message(kMultipart);
    // Indexed by entity: the header entity yields nothing for EnsureBody, and the preamble, the
    // four parts and the postamble yield one item each. EnsureHeaders is the exact opposite.
    const size_t expected_body[] = {0, 1, 1, 1, 1, 1, 1};
    ASSERT_EQ(entities.count, 7u);
    for (uint64_t i = 0; i < entities.count; ++i) {
        on(i);
        EXPECT_EQ(objects("h").size(), i == 0 ? 1u : 0u) << i;
        EXPECT_EQ(objects("b").size(), expected_body[i]) << i;
        if (i > 0) {
            // The filter hands on the run's own root object and does not build a new one.
            EXPECT_EQ(objects("b")[0], root()) << i;
        }
    }
}

// ---- Headers ----

TEST_F(MimeOps, SelectFirstHeaderThenRemoveHeaderNames) {
    load(
        "11 seq raw SelectFirstHeader,subject\n"
        "11 seq value apply raw RemoveHeaderNames\n");
    // The names differ in case from the argument, and a second match follows later, so the result
    // shows both the case-insensitive comparison and the stop at the first hit.
    on_headers("From: a@example.com\r\nSubject:   Hello there\r\nTo: b@example.com\r\nsubject: second\r\n");
    std::vector<pinnix_object *> raw_objects = objects("raw");
    ASSERT_EQ(raw_objects.size(), 1u);
    EXPECT_EQ(fx_str(raw_objects[0]->content), "Subject:   Hello there\r\n");
    EXPECT_TRUE(inside(raw_objects[0]->content, raw));  // a view, not a copy
    EXPECT_EQ(raw_objects[0]->kind, PINNIX_OBJECT_HEADERS);
    ASSERT_EQ(raw_objects[0]->data.headers.count, 1u);
    std::vector<pinnix_object *> values = objects("value");
    ASSERT_EQ(values.size(), 1u);
    // The blanks after the colon go with the name, but the line break stays part of the value.
    EXPECT_EQ(fx_str(values[0]->content), "Hello there\r\n");
    // Without names the content is no longer a header block, so the kind becomes raw and a later
    // header selection drops the item.
    EXPECT_EQ(values[0]->kind, PINNIX_OBJECT_RAW);
}

TEST_F(MimeOps, SelectAllHeadersKeepsEveryMatchInOrder) {
    load(
        "11 seq all SelectAllHeaders,received\n"
        "11 seq values apply all RemoveHeaderNames\n"
        "11 seq one SelectAllHeaders,x-once\n"
        "11 seq none SelectAllHeaders,x-missing\n"
        "11 seq first SelectFirstHeader,received\n");
    // The three matches differ in case, one is folded, one has a tab after the colon, and X-Once
    // and Subject stand between them, so the result cannot be one stretch of the message.
    on_headers("Received: from a\n by b\nX-Once: 1\nreceived:\tfrom c\nSubject: s\nRECEIVED: from d\n");
    // All matches are joined into a single item in message order; the folded line goes along with
    // its header.
    EXPECT_EQ(only("all"), "Received: from a\n by b\nreceived:\tfrom c\nRECEIVED: from d\n");
    std::vector<pinnix_object *> all = objects("all");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->data.headers.count, 3u);  // parsed again from the new content
    // Names are cut from each header in turn. The continuation " by b" keeps its leading blank
    // because it belongs to the value.
    EXPECT_EQ(only("values"), "from a\n by b\nfrom c\nfrom d\n");
    EXPECT_EQ(only("one"), "X-Once: 1\n");
    // A single match is one contiguous stretch, so the content can point into the message without
    // a copy.
    EXPECT_TRUE(inside(objects("one")[0]->content, raw));
    // No match drops the item; it does not yield an item with empty content.
    EXPECT_TRUE(objects("none").empty());
    EXPECT_EQ(only("first"), "Received: from a\n by b\n");
}

TEST_F(MimeOps, HeaderOperatorsOnOtherKinds) {
    // Three outcomes are told apart here: a selector drops an item of the wrong kind,
    // ExtractMIMEHeaders drops headers items, and the two rewriting operators pass on what they
    // cannot treat as headers.
    load(
        "11 seq select SelectFirstHeader,subject\n"
        "11 seq reselect apply select RemoveHeaderNames SelectFirstHeader,subject\n"
        "11 seq unwrap UnwrapHeaders\n"
        "11 seq names RemoveHeaderNames\n"
        "11 seq extract ExtractMIMEHeaders\n");
    on_headers("Subject: x\n y\n");
    EXPECT_TRUE(objects("reselect").empty());  // raw items are dropped
    EXPECT_TRUE(objects("extract").empty());   // headers items are dropped
    on_text("Subject: a\n b\n");               // a mimepart item of an artifact
    EXPECT_TRUE(objects("select").empty());
    EXPECT_EQ(objects("unwrap")[0], root());  // passes
    EXPECT_EQ(objects("names")[0], root());
}

TEST_F(MimeOps, RemoveHeaderNamesSkipsLeadingWhiteSpace) {
    load("11 seq v RemoveHeaderNames\n");
    on_headers("Subject: \t value\n");
    EXPECT_EQ(only("v"), "value\n");
    on_headers("Subject:\nTo:  x\n");
    EXPECT_EQ(only("v"), "x\n");  // an empty value yields nothing of its own
}

TEST_F(MimeOps, UnwrapHeadersFolds) {
    load("11 seq u UnwrapHeaders\n");
    struct Case {
        const char *in;
        const char *out;
    };
    // A line break and the white space after it shrink to one blank, however long that white space
    // is: "a\r\n \t b" becomes "a b". When only white space follows up to a line that starts a new
    // header or ends the block, the blank is written and the final break is kept. The kept break
    // is in the style of the input, LF or CRLF.
    const Case cases[] = {
        {"Subject: a\n\tb\n", "Subject: a b\n"},
        {"Subject: a\r\n   b\r\n", "Subject: a b\r\n"},
        {"Subject: a\r\n \t b\r\n\tc\r\n", "Subject: a b c\r\n"},
        // A whitespace-only line followed by another continuation is crossed.
        {"Subject: a\n \n\tb\n", "Subject: a b\n"},
        {"Subject: a\r\n \r\n b\r\n", "Subject: a b\r\n"},
        // A whitespace-only continuation line does not swallow the next header.
        {"Subject: a\n \nFrom: evil\n", "Subject: a \nFrom: evil\n"},
        {"Subject: a\r\n \t\r\nFrom: evil\r\n", "Subject: a \r\nFrom: evil\r\n"},
        // ... nor does one that is the last line: the final line break stays.
        {"Subject: a\n \n", "Subject: a \n"},
        {"Subject: a\r\n  \r\n", "Subject: a \r\n"},
        // VT, FF and a CR not followed by LF are consumed with the blanks.
        {"Subject: a\n \v\f\rb\n", "Subject: a b\n"},
        {"X: 1\n 2\n 3\nY: 4\n", "X: 1 2 3\nY: 4\n"},
    };
    for (const Case &c : cases) {
        // on_headers appends "\nbody\n", so each input must end with its own line break; the added
        // one then forms the empty line that closes the header block.
        on_headers(c.in);
        EXPECT_EQ(only("u"), c.out) << c.in;
    }
}

TEST_F(MimeOps, UnwrapHeadersKeepsTheNextHeaderVisible) {
    load(
        "11 seq u UnwrapHeaders\n"
        "11 seq from apply u SelectFirstHeader,from RemoveHeaderNames\n"
        "11 seq subject apply u SelectFirstHeader,subject RemoveHeaderNames\n");
    // The line holding one blank is a continuation of Subject. If its line break were folded away
    // too, From would become part of the Subject value and the second selection would find
    // nothing.
    on_headers("Subject: hi\n \nFrom: hidden@example.com\n");
    EXPECT_EQ(only("from"), "hidden@example.com\n");
    EXPECT_EQ(only("subject"), "hi \n");
    std::vector<pinnix_object *> u = objects("u");
    ASSERT_EQ(u.size(), 1u);
    // The headers are indexed again after the rewrite, so selectors further down the chain see
    // both fields.
    EXPECT_EQ(u[0]->data.headers.count, 2u);
}

TEST_F(MimeOps, UnwrapHeadersWithoutFoldsPassesByIdentity) {
    load(
        "11 seq u UnwrapHeaders\n"
        "11 seq copy ToUpper\n"
        "11 seq u2 apply copy UnwrapHeaders\n");
    // The first message has two headers and no continuation line, so nothing needs rewriting. The
    // second has a fold, and ToUpper ahead of UnwrapHeaders gives the item a content it may
    // change.
    on_headers("A: 1\r\nB: 2\r\n");
    EXPECT_EQ(objects("u")[0], root());
    on_headers("A: 1\n\tb\n");
    EXPECT_EQ(only("u2"), "A: 1 B\n");  // rewritten in the item's own buffer
}

TEST_F(MimeOps, ExtractMimeHeadersGivesTheHeaderBlock) {
    load(
        "11 seq h ExtractMIMEHeaders\n"
        "11 seq ct apply h SelectFirstHeader,content-type RemoveHeaderNames\n");
    message(kMultipart);
    on(2);
    std::vector<pinnix_object *> h = objects("h");
    ASSERT_EQ(h.size(), 1u);
    // The part item becomes a headers item, which is what lets SelectFirstHeader work on it in
    // sequence ct.
    EXPECT_EQ(h[0]->kind, PINNIX_OBJECT_HEADERS);
    EXPECT_EQ(fx_str(h[0]->content),
              "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n"
              "X-Razor2-Id: r\r\nX-Other: o\r\n");
    EXPECT_EQ(h[0]->data.headers.count, 4u);
    EXPECT_EQ(only("ct"), "text/plain; charset=utf-8\r\n");
}

TEST_F(MimeOps, InjectSplashHeader) {
    load(
        "11 seq s InjectSplashHeader\n"
        "11 seq r apply s SelectFirstHeader,received RemoveHeaderNames\n");
    on_headers("Subject: x\n");
    EXPECT_EQ(objects("s")[0], root());  // no trace header
    const char trace[] = "Received: from [192.0.2.1] by mx";
    // The length leaves out the array's terminating NUL, which would otherwise end up in the
    // injected header.
    vq_string text = {trace, sizeof(trace) - 1};
    on_headers("Subject: x\n");
    // The trace text belongs to the run, so it is set after on_headers has opened a new one and
    // before the first evaluation.
    ASSERT_EQ(flexproc_entity_run_set_trace_header(run, &text), 0);
    // The trace text carries no line break; the operator adds an LF and puts the line ahead of the
    // existing headers, so a search for the first Received finds it.
    EXPECT_EQ(only("s"), "Received: from [192.0.2.1] by mx\nSubject: x\n");
    EXPECT_EQ(only("r"), "from [192.0.2.1] by mx\n");
    // An empty trace text is no header.
    on_headers("Subject: x\n");
    // The pointer is not null; the zero length alone marks the text as empty.
    vq_string empty = {trace, 0};
    ASSERT_EQ(flexproc_entity_run_set_trace_header(run, &empty), 0);
    EXPECT_EQ(objects("s")[0], root());
    on_text("Subject: y\n");
    ASSERT_EQ(flexproc_entity_run_set_trace_header(run, &text), 0);
    EXPECT_EQ(objects("s")[0], root());  // only headers items
}

TEST_F(MimeOps, InjectParserHeadersLines) {
    load(
        "11 seq p InjectParserHeaders\n"
        "11 seq l InjectParserHeaders,legacy\n");
    message(kMultipart);
    struct Case {
        uint64_t entity;
        const char *seq;
        const char *headers;
    };
    // Entity 2 declares its type and gets no second Content-Type. Entity 3 declares none and gets
    // text/plain. In legacy mode X-Other disappears, while the Content- fields and X-Razor2-Id
    // stay. Preamble and postamble have no boundary line and carry a Special line instead. The
    // part number equals the entity index, and injected lines end in a bare LF even after CRLF
    // headers.
    const Case cases[] = {
        {2, "p",
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\nX-Razor2-Id: r\r\n"
         "X-Other: o\r\nX-VQ-MimeParser-BoundaryString: b1\nX-VQ-MimeParser-PartNumber: 2\n"},
        {2, "l",
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\nX-Razor2-Id: r\r\n"
         "X-VQ-MimeParser-BoundaryString: b1\nX-VQ-MimeParser-PartNumber: 2\n"},
        {3, "p",
         "Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain\n"
         "X-VQ-MimeParser-BoundaryString: b1\nX-VQ-MimeParser-PartNumber: 3\n"},
        {1, "p",
         "Content-Type: text/plain\nX-VQ-MimeParser-Special: preamble\nX-VQ-MimeParser-PartNumber: 1\n"},
        {6, "p",
         "Content-Type: text/plain\nX-VQ-MimeParser-Special: postamble\nX-VQ-MimeParser-PartNumber: 6\n"},
    };
    for (const Case &c : cases) {
        on(c.entity);
        std::vector<pinnix_object *> out = objects(c.seq);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NE(out[0], root());
        EXPECT_EQ(part_headers(out[0]), c.headers) << c.entity << c.seq;
        EXPECT_EQ(fx_str(out[0]->content), fx_str(entity(c.entity)->content));  // content unchanged
        // Each expected header takes one unfolded line, so counting LFs gives the number of
        // headers, CRLF or not: six for entity 2 in sequence p, four of its own plus two injected.
        // This shows the index was rebuilt along with the text.
        EXPECT_EQ(out[0]->data.mime_part.headers.count,
                  static_cast<uint64_t>(std::count(c.headers, c.headers + strlen(c.headers), '\n')));
    }
    on(0);
    EXPECT_EQ(objects("p")[0], root());  // headers items pass
}

TEST_F(MimeOps, InjectParserHeadersUsesTheParsersContentType) {
    load("11 seq p InjectParserHeaders,l\n");
    // message() hands params to the parser, so the limit has to be changed before that call.
    params.mime_rfc822_depth_max = 0;  // digest children stay discrete message/rfc822 parts
    // The part declares no type, and the default inside multipart/digest is message/rfc822, not
    // text/plain. The argument "l" is a prefix of "legacy", so X-A is dropped while X-Razor2-Sig
    // stays.
    message(
        "Content-Type: multipart/digest; boundary=d\n\n--d\nX-Razor2-Sig: s\nX-A: 1\n\nFrom: "
        "x\n\nbody\n--d--\n");
    ASSERT_EQ(entities.count, 2u);
    on(1);
    EXPECT_EQ(part_headers(objects("p")[0]),
              "X-Razor2-Sig: s\nContent-Type: message/rfc822\nX-VQ-MimeParser-BoundaryString: d\n"
              "X-VQ-MimeParser-PartNumber: 1\n");
}

TEST_F(MimeOps, InjectParserHeadersBoundaryLosesLineBreaks) {
    load("11 seq p InjectParserHeaders\n");
    // The quoted boundary is folded, and the delimiter lines of the body contain the same CRLF and
    // blank.
    message(
        "Content-Type: multipart/mixed; boundary=\"ab\r\n cd\"\r\n\r\n"
        "--ab\r\n cd\r\nX-A: 1\r\n\r\none\r\n--ab\r\n cd--\r\n");
    ASSERT_EQ(entities.count, 2u);
    on(1);
    std::string h = part_headers(objects("p")[0]);
    // CR and LF are removed from the boundary but the blank stays, giving "ab cd" on one line.
    EXPECT_NE(h.find("X-VQ-MimeParser-BoundaryString: ab cd\nX-VQ-MimeParser-PartNumber: 1\n"),
              std::string::npos)
        << h;
    std::vector<pinnix_object *> out = objects("p");
    // Every line the parser wrote is a header of its own.
    uint64_t found = 0;
    // 30 is the exact length of the name without its NUL; it must change along with the name.
    vq_string name = {"X-VQ-MimeParser-BoundaryString", 30};
    EXPECT_TRUE(pinnix_header_array_find(&out[0]->data.mime_part.headers, &name, 0, &found));
}

// ---- Transfer decoding ----

TEST_F(MimeOps, TransferDecodingByEncoding) {
    load(
        "11 seq t TransferDecode\n"
        "11 seq b DeBase64\n"
        "11 seq bf DeBase64,force\n"
        "11 seq q DeQP\n"
        "11 seq u UuDecode\n"
        "11 seq uf UuDecode,force\n");
    message(kMultipart);
    struct Case {
        uint64_t entity;
        const char *t, *b, *bf, *q, *u;  // nullptr: the root object itself; "*": changed
    };
    // Each decoder acts on its own declared encoding and otherwise returns the root object, while
    // TransferDecode picks the decoder from the declaration. With force the declaration is
    // ignored: "YWJj" in the 7bit part becomes "abc". For entities 3 and 4 forced base64 yields
    // meaningless bytes, so the table asks just for a changed object.
    const Case cases[] = {
        {2, "hello world", "hello world", "hello world", nullptr, nullptr},
        {3, "a=bc", nullptr, "*", "a=bc", nullptr},
        {4, "abc", nullptr, "*", nullptr, "abc"},
        {5, nullptr, nullptr, "abc", nullptr, nullptr},  // 7bit: only "force" decodes
        {0, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        on(c.entity);
        // ASSERT_EQ returns from the lambda alone, so a failed check does not stop the remaining
        // ones.
        auto check = [&](const char *name, const char *want) {
            std::vector<pinnix_object *> out = objects(name);
            ASSERT_EQ(out.size(), 1u);
            if (!want)
                EXPECT_EQ(out[0], root()) << c.entity << " " << name;
            else if (std::string(want) == "*")
                EXPECT_NE(out[0], root()) << c.entity << " " << name;
            else
                EXPECT_EQ(fx_str(out[0]->content), want) << c.entity << " " << name;
        };
        check("t", c.t);
        check("b", c.b);
        // Left out for the header entity: its nullptr entry would demand the root object, but a
        // forced decode rewrites headers items as well.
        if (c.entity != 0) check("bf", c.bf);
        check("q", c.q);
        check("u", c.u);
    }
    on(0);
    EXPECT_NE(objects("uf")[0], root());  // "force" decodes any item
}

TEST_F(MimeOps, QuotedPrintableWithoutEscapesPassesByIdentity) {
    load("11 seq q DeQP\n11 seq t TransferDecode\n");
    // The encoding is declared, but the body has no "=", so there is nothing to decode and no new
    // object is made.
    message("Content-Transfer-Encoding: quoted-printable\n\nplain text\n");
    on(1);
    EXPECT_EQ(objects("q")[0], root());
    EXPECT_EQ(objects("t")[0], root());
}

TEST_F(MimeOps, DecodersHaveRoomForTheirNul) {
    // One base64 character decodes to one byte and the NUL lands behind it: in a view, in a
    // buffer of exactly the content's size (after ToUpper) and in a shared buffer.
    load(
        "11 seq v DeBase64,force\n"
        "11 seq owned ToUpper DeBase64,force\n"
        "11 seq uu ToUpper UuDecode,force\n"
        "11 seq twice DeBase64,force DeBase64,force\n");
    on_text("Q");
    // "Q" is 16 in base64. A lone character still gives a byte: its six bits move up by two, 16 *
    // 4 = 0x40.
    EXPECT_EQ(only("v"), std::string(1, '\x40'));
    on_text("q");
    // ToUpper turns "q" into "Q" in a one-byte buffer, so the decoded byte fills it and the NUL
    // needs room beyond it.
    EXPECT_EQ(only("owned"), std::string(1, '\x40'));
    on_text("a");
    // There is no "begin" line, so the forced decode ends with empty content.
    EXPECT_EQ(only("uu"), "");
    on_text("UVE=");  // "QQ", which decodes in place to "A"
    // In "QQ" the first eight of the twelve bits make 0x41, "A"; the four left over are zero and
    // add no byte.
    EXPECT_EQ(only("twice"), "A");
    on_text("QQ==QUI=");
    // Padding does not end the decode: "QQ==" gives "A" and "QUI=" then gives "AB".
    EXPECT_EQ(only("v"), "AAB");
}

TEST_F(MimeOps, OneBase64DecodePerRunOfTheSameBytes) {
    // Sequences decoding the same bytes share one decode; later in-place steps never write it.
    load(
        "11 seq a DeNull DeBase64 DeQP DeTrailingLF\n"
        "11 seq b DeBase64 DeQP\n"
        "11 seq c DeBase64 ToUpper\n"
        "11 seq d Truncate,4 DeBase64\n");
    message(kMultipart);
    on(2);
    // All four come from one run, as addresses from different runs would prove nothing about
    // sharing. In sequence a the steps around DeBase64 find nothing to change, so it decodes the
    // same bytes as b and keeps that result.
    std::vector<pinnix_object *> a = objects("a"), b = objects("b"), c = objects("c"), d = objects("d");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(c.size(), 1u);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(fx_str(b[0]->content), "hello world");
    EXPECT_EQ(a[0]->content.data, b[0]->content.data);  // the same decode
    EXPECT_EQ(fx_str(a[0]->content), "hello world");
    EXPECT_EQ(fx_str(c[0]->content), "HELLO WORLD");
    EXPECT_NE(c[0]->content.data, b[0]->content.data);
    EXPECT_EQ(fx_str(b[0]->content), "hello world");
    // Truncate leaves "aGVs", which decodes to "hel".
    EXPECT_EQ(fx_str(d[0]->content), "hel");  // other bytes: a decode of their own
    // A new run decodes again.
    on(2);
    // This time the upper-casing sequence is evaluated first, so b would read "HELLO WORLD" if
    // ToUpper had written into the shared decode.
    EXPECT_EQ(only("c"), "HELLO WORLD");
    EXPECT_EQ(only("b"), "hello world");
}

// ---- RFC 2047 ----

TEST_F(MimeOps, DeRfc2047Words) {
    load(
        "11 seq d DeRFC2047\n"
        "11 seq t DeRFC2047,transcode\n"
        "11 seq n DeRFC2047,transcode,normalize=nfc\n"
        "11 seq k DeRFC2047,transcode,normalize=nfkc\n");
    struct Case {
        const char *in;
        const char *d;  // nullptr: unchanged (identity)
        const char *t;
    };
    const Case cases[] = {
        {"=?utf-8?q?caf=C3=A9?=", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"=?iso-8859-1?q?caf=E9?=", "caf\xE9", "caf\xC3\xA9"},
        {"=?ISO-8859-1?Q?a_b?=", "a b", "a b"},
        {"=?utf-8?B?SGVsbG8=?=", "Hello", "Hello"},
        {"Re: =?utf-8?b?SGVs?= =?utf-8?b?bG8=?= world", "Re: Hello world", "Re: Hello world"},
        {"=?utf-8?q?a?=\t \t=?utf-8?q?b?=", "ab", "ab"},
        {"=?utf-8?q?a?= and =?utf-8?q?b?=", "a and b", "a and b"},
        {"=?utf-8?q?a?=\r\n =?utf-8?q?b?=", "a\r\n b", "a\r\n b"},
        // A charset ICU does not know is read as UTF-8.
        {"=?x-unknown-cs?b?w6k=?=", "\xC3\xA9", "\xC3\xA9"},
        // Decoded CR and LF go (without transcoding).
        {"=?utf-8?q?a=0D=0Ab?=", "ab", "a\r\nb"},
        // Extra bytes after the encoding letter are ignored.
        {"=?utf-8?qx?z?=", "z", "z"},
        // An unknown encoding letter, or a word without its close, is skipped.
        {"=?utf-8?x?a?= =?utf-8?q?b?=", "=?utf-8?x?a?= b", "=?utf-8?x?a?= b"},
        {"=?utf-8?q?a?b =?utf-8?q?c?=", "=?utf-8?q?a?b c", "=?utf-8?q?a?b c"},
        // "=??" ends the search for the whole content.
        {"=??q?a?= =?utf-8?q?b?=", nullptr, nullptr},
        {"x =?utf-8?q?b?= =??q?a?= =?utf-8?q?c?=", "x b =??q?a?= =?utf-8?q?c?=",
         "x b =??q?a?= =?utf-8?q?c?="},
        // Fewer than eight bytes from the "=".
        {"ab =?a?q??", nullptr, nullptr},
        {"=?a?q?"
         "?=",
         "", ""},
        {"no words here", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        on_text(c.in);
        for (const char *name : {"d", "t"}) {
            const char *want = name[0] == 'd' ? c.d : c.t;
            std::vector<pinnix_object *> out = objects(name);
            ASSERT_EQ(out.size(), 1u);
            if (!want)
                EXPECT_EQ(out[0], root()) << name << ": " << c.in;
            else
                EXPECT_EQ(fx_str(out[0]->content), want) << name << ": " << c.in;
        }
    }
    // The text is "e" with a combining acute accent, then the "fi" ligature. Transcoding alone
    // leaves both as they are, NFC joins the accent to the letter, and NFKC also splits the
    // ligature.
    on_text("=?utf-8?q?e=CC=81?= =?utf-8?q?=EF=AC=81?=");
    EXPECT_EQ(only("t"), "e\xCC\x81\xEF\xAC\x81");
    EXPECT_EQ(only("n"), "\xC3\xA9\xEF\xAC\x81");
    // The literal is split because "f" is a hex digit and would be read as part of the escape
    // before it.
    EXPECT_EQ(only("k"),
              "\xC3\xA9"
              "fi");
}

TEST_F(MimeOps, DeRfc2047ResultLongerThanItsWord) {
    // Twelve bytes of 0x80 in windows-1252 become twelve euro signs of three bytes each: more
    // than the word's 29 bytes, so the output leaves the buffer for a new one.
    load("11 seq t DeRFC2047,transcode\n");
    std::string euros;
    for (int i = 0; i < 12; ++i) euros += "\xE2\x82\xAC";
    // The plain text and the second word after the long one must survive the move to the new
    // buffer.
    on_text("a =?cp1252?b?gICAgICAgICAgICA?= b =?utf-8?q?c?= tail");
    EXPECT_EQ(only("t"), "a " + euros + " b c tail");
    std::string many;
    std::string want;
    // Fifty words of 29 bytes and a blank, 1500 bytes, grow to 1800 bytes of euro signs, so the
    // output outgrows the input as a whole. The blanks between words go; the last one stays
    // because "end" is not an encoded word.
    for (int i = 0; i < 50; ++i) {
        many += "=?cp1252?b?gICAgICAgICAgICA?= ";
        want += euros;
    }
    on_text(many + "end");
    EXPECT_EQ(only("t"), want + " end");
}

TEST_F(MimeOps, DeRfc2047RefusedConversionKeepsTheDecodedBytes) {
    load("11 seq t DeRFC2047,transcode,normalize=nfc\n");
    on_text("x =?iso-8859-1?q?caf=E9=0A?= =?utf-8?q?ok?= y");
    // The switch is not tied to a run, so it must be turned off before any ASSERT can leave the
    // test; hence the result is stored first and checked afterwards.
    flexproc_rfc2047_refuse_conversions_for_test(true);
    bool ok = evaluates("t");
    flexproc_rfc2047_refuse_conversions_for_test(false);
    ASSERT_TRUE(ok);  // the analysis goes on
    // The conversion is allowed again by now, yet E9 is still there: the run returns the result of
    // its first evaluation. The decoded LF stays because line breaks are removed just when
    // transcoding was not asked for.
    EXPECT_EQ(only("t"), "x caf\xE9\nok y");
}

TEST_F(MimeOps, DeRfc2047OnAHeaderChain) {
    load(
        "11 seq subject SelectFirstHeader,subject RemoveHeaderNames DeRFC2047,transcode\n"
        "11 seq raw SelectFirstHeader,subject RemoveHeaderNames DeRFC2047\n");
    // Two charsets share one value. Transcoding brings both to UTF-8, while the plain form leaves
    // FC and DF next to the ASCII text. The undecoded " aus " and the header's line break are
    // copied as they are.
    on_headers("Subject: =?iso-8859-1?q?Gr=FC=DFe?= aus =?utf-8?b?QmVybGlu?=\n");
    EXPECT_EQ(only("subject"),
              "Gr\xC3\xBC\xC3\x9F"
              "e aus Berlin\n");
    EXPECT_EQ(only("raw"),
              "Gr\xFC\xDF"
              "e aus Berlin\n");
}

// A Q word whose text is a lone "_" is a blank, in every form of the operator.
TEST_F(MimeOps, DeRfc2047LoneUnderscoreIsABlank) {
    load(
        "11 seq d DeRFC2047\n"
        "11 seq t DeRFC2047,transcode\n"
        "11 seq n DeRFC2047,transcode,normalize=nfc\n"
        "11 seq k DeRFC2047,transcode,normalize=nfkc\n");
    struct Case {
        const char *in;
        const char *out;
    };
    // In the third row the blanks between the words are dropped as separators, so the one blank
    // before "ok" comes from the "_" word itself.
    const Case cases[] = {
        {"=?utf-8?q?_?=", " "},
        {"=?utf-8?Q?_?=", " "},
        {"Re: =?utf-8?q?caf=C3=A9?= =?utf-8?q?_?= =?utf-8?q?ok?=", "Re: caf\xC3\xA9 ok"},
        {"=?utf-8?q?=?=", "="},  // a lone "=" stays as written
    };
    for (const Case &c : cases) {
        on_text(c.in);
        for (const char *name : {"d", "t", "n", "k"}) EXPECT_EQ(only(name), c.out) << name << ": " << c.in;
    }
}

}  // namespace
