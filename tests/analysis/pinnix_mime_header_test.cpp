/*
 * Checks MIME header parsing from the bottom up: name lookups, splitting a value from its
 * parameters, decoding parameters and encoded words, the charset cache, and then whole parts. Most
 * tests walk a table of inputs through small helpers that turn strings into borrowed views and
 * results back into owned strings. The part tests go through a recording sink: header lines are
 * initialised, content headers are collected into it, and the collected set is applied once at the
 * end. Views in the results point into the header text or the sink's arena, so both must outlive
 * the checks. The last groups feed long, repetitive and random text.
 */
#include "analysis/pinnix_mime_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/vq_arena.h"

namespace {

// The view borrows the string's bytes, so the string must outlive it. That is why callers keep
// texts in named variables instead of passing a temporary whose view is used in a later statement.
vq_string S(const std::string &s) {
    return {s.data(), s.size()};
}
// The length comes from strlen, so the view ends at the first NUL. A text with a NUL inside has to
// be built as a std::string and go through S.
vq_string C(const char *s) {
    return {s, strlen(s)};
}
// Null data and an empty view both become an empty string. A test that must tell an absent text
// from an empty one has to look at the data pointer itself.
std::string T(const vq_string &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// The tests vary only the clean flag, which decides whether a stray word at the end of a value
// empties that value. Everything else is fixed here, and fields not named stay zero.
mime_parse_params params(bool clean) {
    mime_parse_params p{};
    p.header_parse_version = 2;
    p.header_max_invalid = 1;
    p.header_name_trim = true;
    p.mime_part_depth_max = 100;
    p.mime_rfc822_depth_max = 2;
    p.mime_boundary_version = 1;
    p.mime_param_value_clean = clean;
    return p;
}

// ---- Lookups ----

TEST(MimeHeaderLookups, HeaderIds) {
    // Ids 0 to 12 belong to the known names and 13 to any other name that starts with "Content-",
    // even when nothing follows the hyphen. "Content" without the hyphen is no content header. In
    // the rows marked false the id column is not used.
    const struct {
        const char *name;
        bool content;
        uint32_t id;
    } cases[] = {
        {"Content-Type", true, 0},
        {"content-transfer-encoding", true, 1},
        {"CONTENT-ID", true, 2},
        {"Content-Description", true, 3},
        {"Content-Disposition", true, 4},
        {"Content-Language", true, 5},
        {"Content-Base", true, 6},
        {"Content-Location", true, 7},
        {"Content-Duration", true, 8},
        {"Content-Features", true, 9},
        {"Content-MD5", true, 10},
        {"Content-Class", true, 11},
        {"Content-Length", true, 12},
        {"Content-Typex", true, 13},
        {"Content-", true, 13},
        {"Content-Type ", true, 13},  // compared whole
        {"Content-X-Whatever", true, 13},
        {"X-Content-Type", false, 0},
        {"Content", false, 0},
        {"Subject", false, 0},
        {"", false, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        vq_string n = C(c.name);
        // No row uses 99, so finding it afterwards shows that a refused name left the output
        // untouched.
        uint32_t id = 99;
        EXPECT_EQ(pinnix_mime_header_id(&n, &id), c.content);
        if (c.content) {
            EXPECT_EQ(id, c.id);
        } else {
            EXPECT_EQ(id, 99u);
        }
    }
    vq_string n = C("content-id");
    // The id output is optional, which lets a caller ask only whether a name is a content header.
    // Part's constructor uses the call that way.
    EXPECT_TRUE(pinnix_mime_header_id(&n, nullptr));
    EXPECT_FALSE(pinnix_mime_header_id(nullptr, nullptr));
}

TEST(MimeHeaderLookups, EncodingsDispositionsMajors) {
    // Names match without regard to case but as a whole: "base64 " with its trailing blank is id
    // 7, the id for everything unknown, so blanks must be trimmed before the lookup. Ids 1 to 3
    // and 7 need no decoder and give 0.
    const struct {
        const char *value;
        uint32_t id, decoder;
    } enc[] = {
        {"7bit", 1, 0},
        {"8BIT", 2, 0},
        {"Binary", 3, 0},
        {"BASE64", 4, 1},
        {"base64 ", 7, 0},
        {"quoted-printable", 5, 3},
        {"Quoted-Printable", 5, 3},
        {"uuencode", 6, 2},
        {"X-UUENCODE", 6, 2},
        {"x-gzip", 7, 0},
        {"", 7, 0},
    };
    for (auto &e : enc) {
        SCOPED_TRACE(e.value);
        vq_string v = C(e.value);
        EXPECT_EQ(pinnix_mime_encoding_id(&v), e.id);
        EXPECT_EQ(pinnix_mime_encoding_decoder(pinnix_mime_encoding_id(&v)), e.decoder);
    }
    // A missing value counts as unknown, and ids without a decoder, 0 included, give 0 instead of
    // failing.
    EXPECT_EQ(pinnix_mime_encoding_id(nullptr), 7u);
    EXPECT_EQ(pinnix_mime_encoding_decoder(0), 0u);
    EXPECT_EQ(pinnix_mime_encoding_decoder(7), 0u);

    // Id 3 stands for every disposition other than inline and attachment, and for a null value as
    // well.
    vq_string inl = C("INLINE"), att = C("attachment"), other = C("form-data");
    EXPECT_EQ(pinnix_mime_disposition_id(&inl), 1u);
    EXPECT_EQ(pinnix_mime_disposition_id(&att), 2u);
    EXPECT_EQ(pinnix_mime_disposition_id(&other), 3u);
    EXPECT_EQ(pinnix_mime_disposition_id(nullptr), 3u);

    // The position in this list is the major id. The loop checks both directions: id to name, then
    // "name/x" parsed back to the same id.
    const char *names[] = {"text", "image", "audio", "video", "application", "multipart", "message", "model"};
    for (uint32_t i = 0; i < 8; ++i) {
        const vq_string *n = pinnix_mime_type_major_name(i);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(T(*n), names[i]);
        // The view made from this string is read by the parse two statements later, so the text
        // needs a name of its own.
        std::string keep = std::string(names[i]) + "/x";
        vq_string type = S(keep);
        pinnix_mime_media_type mt;
        ASSERT_TRUE(pinnix_mime_media_type_parse(&type, &mt));
        EXPECT_EQ(mt.major, i);
    }
    // The parser gives major 8 to unknown types. That id has no name, so callers must be ready for
    // null.
    EXPECT_EQ(pinnix_mime_type_major_name(8), nullptr);
    EXPECT_EQ(pinnix_mime_type_major_name(1000), nullptr);
}

TEST(MimeHeaderLookups, MediaTypes) {
    // The split is at the first '/', so "a/b/c" gives "a" and "b/c". Blanks around the slash are
    // trimmed from the two halves but stay in the full media type. An empty half is accepted; only
    // a value without a slash is refused.
    const struct {
        const char *value;
        bool ok;
        const char *media, *type, *subtype;
        uint32_t major;
    } cases[] = {
        {"text/plain", true, "text/plain", "text", "plain", 0},
        {"TEXT / Plain", true, "TEXT / Plain", "TEXT", "Plain", 0},
        {"Multipart/Mixed", true, "Multipart/Mixed", "Multipart", "Mixed", 5},
        {"x-foo/bar", true, "x-foo/bar", "x-foo", "bar", 8},
        {"text/", true, "text/", "text", "", 0},
        {"/plain", true, "/plain", "", "plain", 8},
        {"a/b/c", true, "a/b/c", "a", "b/c", 8},
        {"textplain", false, "", "", "", 0},
        {"", false, "", "", "", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        vq_string v = C(c.value);
        pinnix_mime_media_type mt;
        ASSERT_EQ(pinnix_mime_media_type_parse(&v, &mt), c.ok);
        if (!c.ok) {
            // A refused value still writes the result: the media type's null data is how a caller
            // can recognise it later.
            EXPECT_EQ(mt.media_type.data, nullptr);
            continue;
        }
        EXPECT_EQ(T(mt.media_type), c.media);
        EXPECT_EQ(T(mt.type), c.type);
        EXPECT_EQ(T(mt.subtype), c.subtype);
        EXPECT_EQ(mt.major, c.major);
    }
}

// ---- Value split ----

struct SplitCase {
    const char *value;
    bool clean;
    // raw is the text before the parameters with outer blanks trimmed and comments still in it;
    // main is the same text with the comments cut out.
    const char *raw, *main;
    const char *rest;  // null: no parameter text
};

// Parameter text starts after the first ';' outside a comment, or without one at a name and '='
// that follow a blank. So "text/plain; a=b" leaves " a=b" with its blank, while "text/plain a=b"
// leaves "a=b". In "text/plain a.b=c" the name is read backwards from the '=' and stops at the
// dot, which leaves "text/plain a." as the main value.
TEST(MimeValueSplit, Cases) {
    const SplitCase cases[] = {
        {" text/plain; charset=us-ascii", true, "text/plain", "text/plain", " charset=us-ascii"},
        {"text/plain;", true, "text/plain", "text/plain", ""},
        {"text/plain", true, "text/plain", "text/plain", nullptr},
        {"  text/plain  ", true, "text/plain", "text/plain", nullptr},
        // a missing ';' before the first parameter
        {"text/plain charset=us-ascii", true, "text/plain", "text/plain", "charset=us-ascii"},
        {"text/plain\r\n\tcharset = x", true, "text/plain", "text/plain", "charset = x"},
        {"multipart/mixed boundary=\"=_a\"", true, "multipart/mixed", "multipart/mixed", "boundary=\"=_a\""},
        // a stray word after a blank
        {"text/plain foo", true, "", "", nullptr},
        {"text/plain foo", false, "text/plain foo", "text/plain foo", nullptr},
        {"text/plain foo; a=b", true, "text/plain foo", "text/plain foo", " a=b"},
        {"text/plain x foo=bar", true, "text/plain x", "text/plain x", "foo=bar"},
        {"text/plain a.b=c", true, "text/plain a.", "text/plain a.", "b=c"},
        {"text/plain =x", true, "", "", nullptr},
        // no blank before the run: not a parameter
        {"charset=x", true, "charset=x", "charset=x", nullptr},
        // comments
        {"text/plain (comment); a=b", true, "text/plain (comment)", "text/plain", " a=b"},
        {"(c) text/plain", false, "(c) text/plain", "text/plain", nullptr},
        {"(c)text/plain", true, "(c)text/plain", "text/plain", nullptr},
        {"(c) text/plain", true, "", "", nullptr},  // the word after the blank is a stray token
        {"te(c)xt/plain", true, "te(c)xt/plain", "text/plain", nullptr},
        {"text/(a)plain(b)", true, "text/(a)plain(b)", "text/plain", nullptr},
        {"text/plain (a(b)c) ;x=1", true, "text/plain (a(b)c)", "text/plain", "x=1"},
        {"text/plain (a\\)b)", true, "text/plain (a\\)b)", "text/plain", nullptr},
        {"text/plain (a;b)", true, "text/plain (a;b)", "text/plain", nullptr},
        {"text/plain (a) (b)", true, "text/plain (a) (b)", "text/plain", nullptr},
        {"(a)(b)", true, "(a)(b)", "", nullptr},
        {"text (c) /plain", false, "text (c) /plain", "text  /plain", nullptr},
        // a '(' without ')' is an ordinary byte (a stray one after a blank)
        {"text/plain (unclosed", true, "", "", nullptr},
        {"text/plain (unclosed", false, "text/plain (unclosed", "text/plain (unclosed", nullptr},
        {"text/plain(unclosed", true, "text/plain(unclosed", "text/plain(unclosed", nullptr},
        {"", true, "", "", nullptr},
        {"   ", true, "", "", nullptr},
    };
    mime_parse_params on = params(true), off = params(false);
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        // The views in main and rest may point into this string, so it has to live until the
        // checks of this row are done.
        std::string text = c.value;
        vq_string v = S(text);
        vq_bytebuf scratch{};
        pinnix_mime_value main;
        vq_string rest;
        ASSERT_TRUE(pinnix_mime_value_split(&v, c.clean ? &on : &off, &main, &rest, &scratch));
        EXPECT_EQ(T(main.raw), c.raw);
        EXPECT_EQ(T(main.value), c.main);
        if (c.rest) {
            // An empty rest and an absent one differ: "text/plain;" gives non-null data of length
            // 0, while "text/plain" gives null.
            EXPECT_NE(rest.data, nullptr);
            EXPECT_EQ(T(rest), c.rest);
        } else {
            EXPECT_EQ(rest.data, nullptr);
        }
        if (main.raw.len) {
            // raw must be a piece of the input. The cleaned value need not be: "te(c)xt/plain"
            // becomes "text/plain", which is nowhere in the input in one piece and so has to be
            // built in scratch.
            EXPECT_TRUE(vq_string_contains_span(&v, &main.raw));
        }
        // Released only after the last check, because main.value may point into this buffer.
        vq_buffer_release(&scratch);
    }
    // null parameters: the clean rule is off
    vq_string v = C("text/plain foo");
    vq_bytebuf scratch{};
    pinnix_mime_value main;
    vq_string rest;
    ASSERT_TRUE(pinnix_mime_value_split(&v, nullptr, &main, &rest, &scratch));
    EXPECT_EQ(T(main.value), "text/plain foo");
    // Without a place for the main value or without scratch the call returns false.
    EXPECT_FALSE(pinnix_mime_value_split(&v, nullptr, nullptr, &rest, &scratch));
    EXPECT_FALSE(pinnix_mime_value_split(&v, nullptr, &main, &rest, nullptr));
    vq_buffer_release(&scratch);
}

// ---- Parameters ----

struct P {
    // The texts are owned copies, so they can be compared after the parse has returned and its
    // buffers are gone.
    std::string whole, name_raw, name, value_raw, value;
    // 0 means that the name had no section number; otherwise this is the number plus one, so "a*0"
    // gives 1.
    uint64_t section;
};

// Copies every view of the parameter into the vector passed as user. Returning true asks the
// parser to go on with the next parameter.
bool collect_cb(const pinnix_mime_param *p, void *user) {
    static_cast<std::vector<P> *>(user)->push_back(
        {T(p->whole), T(p->name_raw), T(p->name), T(p->value_raw), T(p->value), p->section});
    return true;
}

// The text is only borrowed until the call returns, so a temporary is fine as the argument. The
// result owns all its strings.
std::vector<P> parse(const std::string &text, bool clean = true) {
    std::vector<P> out;
    mime_parse_params pp = params(clean);
    vq_string v = S(text);
    EXPECT_TRUE(pinnix_mime_params_parse(&v, &pp, collect_cb, &out));
    return out;
}

struct NV {
    const char *name, *value;
};

// Compares names and values only; the raw views and sections have tests of their own. The size
// check leaves this helper at once on a mismatch, which keeps the indexing below within both
// vectors.
void expect_params(const std::string &text, const std::vector<NV> &want, bool clean = true) {
    SCOPED_TRACE(text);
    std::vector<P> got = parse(text, clean);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].value, want[i].value) << i;
    }
}

TEST(MimeParams, QuotedAndUnquoted) {
    expect_params(" charset=\"us-ascii\"", {{"charset", "us-ascii"}});
    expect_params("charset=us-ascii; format=flowed", {{"charset", "us-ascii"}, {"format", "flowed"}});
    // A blank followed by a name and '=' starts a new parameter just as ';' does. After a closing
    // quote not even the blank is needed, as the fourth case from here shows.
    expect_params("a=1 b=2", {{"a", "1"}, {"b", "2"}});  // missing ';'
    expect_params("a=\"x\" b=2", {{"a", "x"}, {"b", "2"}});
    expect_params("a=\"x\";b=2", {{"a", "x"}, {"b", "2"}});
    expect_params("a=\"x\"b=2", {{"a", "x"}, {"b", "2"}});
    expect_params("a=\"x\" (c) ; b=2", {{"a", "x"}, {"b", "2"}});
    // A stretch without '=' is no parameter and is passed over without a callback.
    expect_params("novalue; a=1", {{"a", "1"}});
    expect_params("a; b; c=3;", {{"c", "3"}});
    // An empty value is still a parameter, and so is an empty name further down: "=x" is reported
    // with the name "".
    expect_params("a=", {{"a", ""}});
    expect_params("a=   ", {{"a", ""}});
    expect_params("a=;b=1", {{"a", ""}, {"b", "1"}});
    expect_params("  ;;  ", {});
    expect_params("(comment) a=1", {{"a", "1"}});
    expect_params(" A = 1 ", {{"A", "1"}});
    expect_params("=x", {{"", "x"}});
    // escapes inside quotes
    expect_params("name=\"a \\\"b\\\" c\"", {{"name", "a \"b\" c"}});
    expect_params("name=\"a\\\\b\"", {{"name", "a\\b"}});
    // a quote that is not followed by ';', a name or the end is no closing quote
    expect_params("a=\"x\"y\"; b=1", {{"a", "x\"y"}, {"b", "1"}});
    // the clean rule takes a quote at the last ';'-free stretch whatever follows
    expect_params("a=\"x\" junk", {{"a", "x"}}, true);
    // With the clean rule off, the quote before " junk" does not count as closing. The whole
    // stretch is then read as an unquoted value and keeps both quotes.
    expect_params("a=\"x\" junk", {{"a", "\"x\" junk"}}, false);
    // no closing quote: read unquoted from the opening quote, trailing quotes dropped
    expect_params("a=\"unterminated", {{"a", "\"unterminated"}});
    // Without a closing quote the ';' inside ends the value, so one unbalanced quote cannot
    // swallow the parameters behind it.
    expect_params("a=\"x; b=2", {{"a", "\"x"}, {"b", "2"}});
    expect_params("a=b\"\"", {{"a", "b"}});
    // unquoted values: comments cut out, stray tokens
    expect_params("a=b (c) ; d=e", {{"a", "b"}, {"d", "e"}});
    expect_params("a=(c)b", {{"a", "b"}});
    // The clean rule touches only a last value with no ';' after it. "a=b c" is emptied, while the
    // same words in "a=b c; d=e" below are kept whole.
    expect_params("a=b c", {{"a", ""}}, true);
    expect_params("a=b c", {{"a", "b c"}}, false);
    expect_params("a=b c; d=e", {{"a", "b c"}, {"d", "e"}});
}

TEST(MimeParams, RawViewsAndWhole) {
    // whole runs from the first byte of the name up to and including the ending ';', or to the end
    // of the text. It leaves out the blank before the name, which is why the second one starts
    // with "b".
    std::vector<P> got = parse("a=1; b = \"x y\" ; c=(k)v(l) ;d=\"q\\\"\"");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].whole, "a=1;");
    EXPECT_EQ(got[1].whole, "b = \"x y\" ;");
    EXPECT_EQ(got[1].name_raw, "b");
    EXPECT_EQ(got[1].value_raw, "x y");
    EXPECT_EQ(got[2].value_raw, "(k)v(l)");
    EXPECT_EQ(got[2].value, "v");
    // The raw value keeps the backslash, three bytes in all; the decoded value drops it and has
    // two.
    EXPECT_EQ(got[3].value_raw, "q\\\"");
    EXPECT_EQ(got[3].value, "q\"");
    EXPECT_EQ(got[3].whole, "d=\"q\\\"\"");
    // a quoted value keeps its inner blanks
    got = parse("a=\"  x  \"");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value_raw, "  x  ");
    EXPECT_EQ(got[0].value, "  x  ");
    // a name= after the closing quote ends the parameter at that name
    got = parse("a=\"x\"  b=2");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].whole, "a=\"x\"  ");
}

// A name with multi-byte characters is normalised by NFKC. The four fullwidth letters take three
// bytes each, and the 12 bytes become the 4 of "name"; the raw name keeps the original bytes.
TEST(MimeParams, NonAsciiNamesAreNfkc) {
    std::vector<P> got = parse("\xEF\xBD\x8E\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x85=x.txt");  // fullwidth "name"
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "name");
    EXPECT_EQ(got[0].name_raw, "\xEF\xBD\x8E\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x85");
    // ill-formed bytes alone are no multi-byte sequence: the name stays
    got = parse("na\xFFme=x");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "na\xFFme");
}

// A name that ends in '*' carries an extended value of the form charset'language'text. The percent
// escapes are decoded first, so %2A%2A%2A gives "***", and the bytes are then converted from the
// named charset. The language is dropped.
TEST(MimeParams, Rfc2231) {
    // Section 4
    expect_params("title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A",
                  {{"title", "This is ***fun***"}});
    // Section 4.1: pieces keep their sections
    std::vector<P> got = parse(
        "title*0*=us-ascii'en'This%20is%20even%20more%20;\r\n title*1*=%2A%2A%2Afun%2A%2A%2A%20;\r\n "
        "title*2=\"isn't it!\"");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "title");
    EXPECT_EQ(got[0].value, "This is even more ");
    // Stored as the number plus one, which leaves 0 free for parameters without a section. The
    // parser reports each piece separately; joining them is the work of
    // pinnix_mime_header_collect.
    EXPECT_EQ(got[0].section, 1u);
    EXPECT_EQ(got[1].value, "***fun*** ");
    EXPECT_EQ(got[1].section, 2u);
    EXPECT_EQ(got[2].value, "isn't it!");
    EXPECT_EQ(got[2].section, 3u);
    EXPECT_EQ(got[2].name_raw, "title*2");
    // Section 3
    got = parse(
        "access-type=URL;\r\n URL*0=\"ftp://\";\r\n "
        "URL*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\"");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].name, "URL");
    EXPECT_EQ(got[1].section, 1u);
    EXPECT_EQ(got[2].section, 2u);

    expect_params("t*=''%41%42", {{"t", "AB"}});    // empty charset: bytes as they are
    // An escape needs two hex digits. "%41" becomes "A", while the cut off "%4" stays as written.
    expect_params("t*=%41%4", {{"t", "A%4"}});      // no quote: all encoded text
    // A single quote delimits nothing, so neither the quote nor the escape behind it is touched.
    expect_params("t*=a'%41", {{"t", "a'%41"}});    // one quote: as written
    expect_params("t*=a'b'c'%41", {{"t", "c'A"}});  // the first two quotes delimit
    expect_params("t***=%41", {{"t", "A"}});
    expect_params("t*=\"%41\"", {{"t", "A"}});
    // conversion to UTF-8 with NFC
    expect_params("filename*=iso-8859-1''caf%E9", {{"filename", "caf\xC3\xA9"}});
    // "e" followed by the combining accent CC 81 is composed into the single character C3 A9.
    expect_params("filename*=utf-8''e%CC%81", {{"filename", "\xC3\xA9"}});
    expect_params("filename*=UTF-8'de'%EF%AC%81", {{"filename", "\xEF\xAC\x81"}});  // NFC keeps the ligature
    expect_params("filename*= UTF-8 ' de '%C3%A9", {{"filename", "\xC3\xA9"}}, false);  // trimmed charset
    // The blanks around the charset make the words after the first one stray, so the value is
    // already empty before any charset is read from it.
    expect_params("filename*= UTF-8 ' de '%C3%A9", {{"filename", ""}}, true);           // a stray token
    // a charset no converter knows: the bytes stay
    expect_params("filename*=x-no-such-charset''caf%E9", {{"filename", "caf\xE9"}});
}

TEST(MimeParams, Sections) {
    // The number may have leading zeros and must fit in 32 bits. A number that is too large, is
    // signed or has other characters behind it is no section at all: the name then stays as
    // written, asterisk included, and the section is 0.
    const struct {
        const char *name;
        const char *out;
        // Needs 64 bits: the largest accepted number, 4294967295, is stored as 4294967296.
        uint64_t section;
    } cases[] = {
        {"a*0", "a", 1},
        {"a*00001", "a", 2},
        {"a**1", "a", 2},
        {"a*4294967295", "a", 4294967296ull},
        {"a*4294967296", "a*4294967296", 0},
        {"a*1234567890123456789", "a*1234567890123456789", 0},
        {"a*12345678901234567890", "a*12345678901234567890", 0},
        {"a*1x", "a*1x", 0},
        {"a*", "a", 0},  // extended, no section
        {"a*-1", "a*-1", 0},
        {"*3", "", 4},
        {"a", "a", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<P> got = parse(std::string(c.name) + "=v");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, c.out);
        EXPECT_EQ(got[0].section, c.section);
    }
}

// Counts its calls and refuses to go on, so the count shows whether the parser obeyed the first
// false.
bool stop_after_one(const pinnix_mime_param *, void *user) {
    ++*static_cast<int *>(user);
    return false;
}

TEST(MimeParams, CallbackStops) {
    vq_string v = C("a=1; b=2");
    int calls = 0;
    // The text has two parameters, so a parser that ignored the answer would reach a count of 2.
    // The false answer also becomes the result of the whole parse.
    EXPECT_FALSE(pinnix_mime_params_parse(&v, nullptr, stop_after_one, &calls));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(pinnix_mime_params_parse(&v, nullptr, nullptr, nullptr));
    vq_string empty{};
    // Empty and null texts succeed without a callback, so the count is still 1 below. A missing
    // callback, by contrast, makes the call fail.
    EXPECT_TRUE(pinnix_mime_params_parse(&empty, nullptr, stop_after_one, &calls));
    EXPECT_TRUE(pinnix_mime_params_parse(nullptr, nullptr, stop_after_one, &calls));
    EXPECT_EQ(calls, 1);
}

// ---- RFC 2047 ----

std::string decode(const std::string &in, int kind, bool *changed = nullptr) {
    vq_bytebuf scratch{};
    vq_string v = S(in), out;
    bool ch;
    EXPECT_TRUE(pinnix_mime_rfc2047_decode(&v, kind, &scratch, &out, &ch));
    // Copied before the release below, because decoded text may live in scratch.
    std::string result = T(out);
    if (!ch) {
        // Text without a decodable word comes back as the very view that went in. Callers rely on
        // this to see that no copy is needed, and they must keep the input alive.
        EXPECT_EQ(out.data, v.data);
    }
    if (changed) *changed = ch;
    vq_buffer_release(&scratch);
    return result;
}

TEST(Rfc2047, Section8Examples) {
    // White space between two encoded words is dropped, line breaks included, while text next to
    // an ordinary word keeps its blank. In the row with "?_b?=" the gap vanishes too, and the
    // blank in "(a b)" comes from the '_'.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"(=?ISO-8859-1?Q?a?=)", "(a)"},
        {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
        {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
        {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
        {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
        {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>",
         "Keld J\xC3\xB8rn Simonsen <keld@dkuug.dk>"},
        {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
         "Andr\xC3\xA9 Pirard <PIRARD@vm1.ulg.ac.be>"},
        {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=\r\n "
         "=?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
         "If you can read this you understand the example."},
        {"=?ISO-8859-1?Q?Olle_J=E4rnefors?= <ojarnef@admin.kth.se>",
         "Olle J\xC3\xA4rnefors <ojarnef@admin.kth.se>"},
        {"Nathaniel Borenstein <nsb@thumper.bellcore.com>\r\n (=?iso-8859-8?b?7eXs+SDv4SDp7Oj08A==?=)",
         "Nathaniel Borenstein <nsb@thumper.bellcore.com>\r\n ("
         "\xD7\x9D\xD7\x95\xD7\x9C\xD7\xA9\x20\xD7\x9F\xD7\x91\x20\xD7\x99\xD7\x9C\xD7\x98\xD7\xA4\xD7\xA0)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        bool changed;
        // The words are converted to UTF-8, so the one byte F8 from ISO-8859-1 comes out as C3 B8.
        EXPECT_EQ(decode(c.in, PINNIX_RFC2047_UTF8, &changed), c.out);
        EXPECT_TRUE(changed);
    }
}

TEST(Rfc2047, SearchRules) {
    // The rows fix how the search goes on after something that only looks like an encoded word.
    // Base64 is decoded run by run: in "QU JD" the run "QU" gives 41 and "JD" gives 24 hex,
    // whereas "QUJD" in one piece gives "ABC".
    const struct {
        const char *in;
        // Kind 0 returns the decoded bytes as they are and 1 converts them to UTF-8. Kind 2 also
        // composes characters but keeps the "fi" ligature, and 3 folds the ligature into two
        // letters as well.
        int kind;
        const char *out;
        // Needed beside the text because an empty result can be a real decoding: an encoded word
        // with empty text gives "" and true.
        bool changed;
    } cases[] = {
        {"plain text", 1, "plain text", false},
        {"=?a?q?x?", 1, "=?a?q?x?", false},  // fewer than 8 bytes
        {"=?a?q?"
         "?=",
         1, "", true},                                                       // 8 bytes, empty text
        {"=??q?abc?= =?utf-8?q?d?=", 1, "=??q?abc?= =?utf-8?q?d?=", false},  // empty charset ends it
        {"=?utf-8?", 1, "=?utf-8?", false},
        {"x =?utf-8?q?a?= y", 1, "x a y", true},
        {"  =?utf-8?q?a?=  ", 1, "a  ", true},  // blank text before a word disappears
        // not followed by '=': passed over, the search goes on after its '='
        {"=?utf-8?q?a?x =?utf-8?q?b?=", 1, "=?utf-8?q?a?x b", true},
        // unknown encoding: left as written
        {"=?utf-8?x?abc?= =?utf-8?q?d?=", 1, "=?utf-8?x?abc?= d", true},
        {"=?utf-8??abc?=", 1, "=?utf-8??abc?=", false},
        {"=?utf-8?x?abc?=", 1, "=?utf-8?x?abc?=", false},
        // an encoded word inside the charset of an unknown-encoding candidate
        {"=?a=?utf-8?q?x?=", 1, "=?ax", true},
        // the text's closing '?' as the last byte ends the search
        {"=?utf-8?q?abc?", 1, "=?utf-8?q?abc?", false},
        // language after '*'
        {"=?US-ASCII*EN?Q?a?=", 1, "a", true},
        {"=?utf-8?Qxx?a=3Db=3?=", 1, "a=b=3", true},
        // kinds
        {"=?ISO-8859-1?Q?J=F8rn?=", 0, "J\xF8rn", true},
        {"=?ISO-8859-1?Q?J=F8rn?=", 1, "J\xC3\xB8rn", true},
        {"=?utf-8?q?=EF=AC=81le.txt?=", 2, "\xEF\xAC\x81le.txt", true},
        {"=?utf-8?q?=EF=AC=81le.txt?=", 3, "file.txt", true},
        {"=?utf-8?q?e=CC=81?=", 2, "\xC3\xA9", true},
        // unknown charset: read as UTF-8
        {"=?x-no-such?q?=C3=A9?=", 1, "\xC3\xA9", true},
        {"=?x-no-such?q?=E9?=", 0, "\xE9", true},
        // loose base64 decodes each run by itself
        {"=?utf-8?b?QU JD?=", 0, "\x41\x24", true},
        {"=?utf-8?B?QUJD?==?utf-8?B?REVG?=", 1, "ABCDEF", true},
        {"=?utf-8?b?"
         "?=",
         1, "", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        bool changed;
        EXPECT_EQ(decode(c.in, c.kind, &changed), std::string(c.out));
        EXPECT_EQ(changed, c.changed);
    }
    // an ill-formed UTF-8 byte under an unknown charset becomes U+FFFD
    EXPECT_EQ(decode("=?x-no-such?q?a=FF?=", 1), "a\xEF\xBF\xBD");
}

TEST(Rfc2047, Arguments) {
    vq_bytebuf scratch{};
    vq_string v = C("=?utf-8?q?a?="), out;
    bool changed = true;
    // Kinds run from 0 to 3, and a value on either side is refused.
    EXPECT_FALSE(pinnix_mime_rfc2047_decode(&v, 4, &scratch, &out, &changed));
    EXPECT_FALSE(pinnix_mime_rfc2047_decode(&v, -1, &scratch, &out, &changed));
    EXPECT_FALSE(pinnix_mime_rfc2047_decode(&v, 1, nullptr, &out, &changed));
    EXPECT_FALSE(pinnix_mime_rfc2047_decode(&v, 1, &scratch, nullptr, &changed));
    // Null input is read as an empty text and succeeds, while a null scratch or output is an
    // error.
    EXPECT_TRUE(pinnix_mime_rfc2047_decode(nullptr, 1, &scratch, &out, &changed));
    EXPECT_EQ(out.len, 0u);
    EXPECT_FALSE(changed);
    // The changed flag may be left out by a caller that needs only the text.
    EXPECT_TRUE(pinnix_mime_rfc2047_decode(&v, 1, &scratch, &out, nullptr));
    EXPECT_EQ(T(out), "a");
    vq_buffer_release(&scratch);
}

// ---- Charset cache ----

TEST(MimeCharsetCache, AnswersAndCounts) {
    // The cache belongs to the thread and other tests on it have used it too, so the exact counts
    // below need an empty start.
    pinnix_mime_charset_cache_reset();
    vq_string utf8 = C("utf-8"), latin = C("ISO-8859-1"), bad = C("x-no-such-charset");
    pinnix_mime_charset_cache_stats st;
    EXPECT_TRUE(pinnix_mime_charset_known(&utf8));
    EXPECT_TRUE(pinnix_mime_charset_known(&latin));
    EXPECT_FALSE(pinnix_mime_charset_known(&bad));
    pinnix_mime_charset_cache_get_stats(&st);
    // A name that no converter knows costs an open as well, and its failure is remembered: three
    // names give three opens and three entries.
    EXPECT_EQ(st.opens, 3u);
    EXPECT_EQ(st.hits, 0u);
    EXPECT_EQ(st.entries, 3u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(pinnix_mime_charset_known(&utf8));
        EXPECT_FALSE(pinnix_mime_charset_known(&bad));
    }
    pinnix_mime_charset_cache_get_stats(&st);
    EXPECT_EQ(st.opens, 3u);
    // Ten rounds over two names. The unknown name is answered from the cache just like the known
    // one, so repeated bad charsets stay cheap.
    EXPECT_EQ(st.hits, 20u);
    // keyed by the exact bytes
    vq_string upper = C("UTF-8");
    // "UTF-8" and "utf-8" are separate entries although they mean the same charset, so this lookup
    // opens again.
    EXPECT_TRUE(pinnix_mime_charset_known(&upper));
    pinnix_mime_charset_cache_get_stats(&st);
    EXPECT_EQ(st.opens, 4u);
    EXPECT_EQ(st.entries, 4u);
    // empty names and names of 512 bytes or more open nothing
    std::string long_name(512, 'a'), just_below(511, 'a');
    vq_string longer = S(long_name), below = S(just_below), empty{};
    // Refused before any open, so the counter stays at 4. The name of 511 bytes below is just
    // short enough to be tried and raises it to 5.
    EXPECT_FALSE(pinnix_mime_charset_known(&longer));
    EXPECT_FALSE(pinnix_mime_charset_known(&empty));
    EXPECT_FALSE(pinnix_mime_charset_known(nullptr));
    pinnix_mime_charset_cache_get_stats(&st);
    EXPECT_EQ(st.opens, 4u);
    EXPECT_FALSE(pinnix_mime_charset_known(&below));
    pinnix_mime_charset_cache_get_stats(&st);
    EXPECT_EQ(st.opens, 5u);
    // a name with a NUL inside is not the name before the NUL
    std::string nul("utf-8\0junk", 10);
    vq_string with_nul = S(nul);
    // The answer is ignored on purpose; what counts is the open. Had the key stopped at the NUL,
    // the lookup would have hit the "utf-8" entry and left the counter at 5.
    pinnix_mime_charset_known(&with_nul);
    pinnix_mime_charset_cache_get_stats(&st);
    EXPECT_EQ(st.opens, 6u);
    pinnix_mime_charset_cache_reset();
    pinnix_mime_charset_cache_get_stats(&st);
    EXPECT_EQ(st.opens, 0u);
    EXPECT_EQ(st.entries, 0u);
}

TEST(MimeCharsetCache, LeastRecentlyUsedGoesFirst) {
    // The cache must be empty here, because the steps below depend on filling it with exactly 64
    // names in a known order.
    pinnix_mime_charset_cache_reset();
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i) names.push_back("x-unknown-" + std::to_string(i));
    for (auto &n : names) {
        vq_string v = S(n);
        EXPECT_FALSE(pinnix_mime_charset_known(&v));
    }
    pinnix_mime_charset_cache_stats st;
    pinnix_mime_charset_cache_get_stats(&st);
    EXPECT_EQ(st.entries, 64u);
    EXPECT_EQ(st.opens, 64u);
    // touch entry 0, so entry 1 is the oldest
    vq_string first = S(names[0]);
    // A hit makes the entry the most recently used one; it opens nothing, so the next open is
    // still number 65.
    pinnix_mime_charset_known(&first);
    std::string extra = "utf-8";
    vq_string e = S(extra);
    // A 65th name does not fit beside the 64 held, so one entry has to go: opens rise to 65 while
    // entries stay at 64.
    EXPECT_TRUE(pinnix_mime_charset_known(&e));
    pinnix_mime_charset_cache_get_stats(&st);
    EXPECT_EQ(st.entries, 64u);
    EXPECT_EQ(st.opens, 65u);
    pinnix_mime_charset_known(&first);  // still held
    pinnix_mime_charset_cache_get_stats(&st);
    EXPECT_EQ(st.opens, 65u);
    vq_string second = S(names[1]);  // evicted
    pinnix_mime_charset_known(&second);
    pinnix_mime_charset_cache_get_stats(&st);
    // The open shows that entry 1 was gone. Bringing it back pushes out another entry, so the
    // cache is still at 64.
    EXPECT_EQ(st.opens, 66u);
    EXPECT_EQ(st.entries, 64u);
    pinnix_mime_charset_cache_reset();
}

TEST(MimeCharsetCache, Disabled) {
    pinnix_mime_charset_cache_reset();
    // With the cache off each lookup opens a converter and stores nothing, so two equal questions
    // cost two opens and leave no entry.
    pinnix_mime_charset_cache_set_enabled(false);
    vq_string utf8 = C("utf-8");
    EXPECT_TRUE(pinnix_mime_charset_known(&utf8));
    EXPECT_TRUE(pinnix_mime_charset_known(&utf8));
    pinnix_mime_charset_cache_stats st;
    pinnix_mime_charset_cache_get_stats(&st);
    EXPECT_EQ(st.opens, 2u);
    EXPECT_EQ(st.entries, 0u);
    // The switch outlives this test, so it is turned on again for the tests that count hits. The
    // checks above are EXPECT ones, which do not leave the function before this line.
    pinnix_mime_charset_cache_set_enabled(true);
    pinnix_mime_charset_cache_reset();
}

// ---- Parts, through a stand-in for the tree's part record ----

class StandInPart : public MimePartSink {
  public:
    // Every copy is made in an arena that lives as long as the object, so the stored views and the
    // parameter records stay readable until the destructor runs.
    StandInPart() {
        vq_arena_init(&arena);
        params.reserve(4096);
    }
    ~StandInPart() { vq_arena_free(&arena); }

    // Duplicates the text into the arena and notes the copy for in_copies. Empty texts are not
    // noted because they have no bytes to be found. False stands for exhausted memory, and the
    // caller has to give up on it.
    bool copy(const vq_string *in, vq_string *out) override {
        if (fail_copies) return false;
        if (!vq_arena_dup(&arena, in, out)) return false;
        if (out->len) copies.push_back(*out);
        return true;
    }
    // Returns the address of the stored record, which the collected header keeps as its parameter
    // list. Null reports that there was no memory.
    pinnix_mime_param *add_param(const pinnix_mime_param *param) override {
        if (fail_params) return nullptr;
        // Records of one header must be contiguous; the room reserved keeps them in place.
        if (params.size() == params.capacity()) ADD_FAILURE() << "stand-in parameter storage full";
        if (params.size() == params.capacity()) return nullptr;
        params.push_back(*param);
        return &params.back();
    }
    // The setters keep the latest value and most also count their calls. The count lets a test
    // tell a value set once from one that replaced another.
    void set_media_type(const pinnix_mime_media_type *type) override {
        media = *type;
        ++media_sets;
    }
    void set_encoding(const vq_string *value, uint32_t id) override {
        encoding = *value;
        encoding_id = id;
        ++encoding_sets;
    }
    void set_charset(const vq_string *c) override {
        charset = *c;
        ++charset_sets;
    }
    void set_boundary(const vq_string *b) override {
        boundary = *b;
        ++boundary_sets;
    }
    void set_file_name(const vq_string *n) override {
        file_name = *n;
        ++file_name_sets;
    }
    // Not counted: 0 is no disposition id, so a value still at 0 shows that the setter was not
    // called.
    void set_disposition(uint32_t id) override { disposition = id; }

    // True if the view lies inside one arena copy. Together with a check against the header text
    // it tells where a stored view gets its bytes from.
    bool in_copies(const vq_string &s) const {
        for (const vq_string &c : copies)
            if (vq_string_contains_span(&c, &s)) return true;
        return false;
    }

    vq_arena arena;
    // Views into the arena, not owned strings; they end with it.
    std::vector<vq_string> copies;
    std::vector<pinnix_mime_param> params;
    // Switches that make the next copy or parameter record fail, to follow a memory failure
    // through collect and apply.
    bool fail_copies = false;
    bool fail_params = false;
    pinnix_mime_media_type media{};
    vq_string encoding{}, charset{}, boundary{}, file_name{};
    uint32_t encoding_id = 0, disposition = 0;
    int media_sets = 0, encoding_sets = 0, charset_sets = 0, boundary_sets = 0, file_name_sets = 0;
};

// A part's header lines, their records and the content headers read from them.
struct Part {
    // The headers are views into these strings, so the vector is filled once and then left alone.
    // Moving a short string would move the bytes it holds inside itself.
    std::vector<std::string> lines;
    // Collected headers point back to the elements of this vector, so it must not grow once
    // collecting has begun.
    std::vector<pinnix_header> headers;
    std::vector<pinnix_mime_header> content;
    StandInPart sink;

    // Works in three passes: initialise a record for every line, collect the content headers among
    // them, and apply all of these together. Failures are EXPECT ones because the fatal ASSERT
    // forms cannot be used in a constructor; tests look at ok instead.
    Part(std::initializer_list<const char *> ls, bool clean = true) : lines(ls.begin(), ls.end()) {
        mime_parse_params pp = params(clean);
        // Taken by reference, since the view must point at the stored string and not at a copy
        // that ends with the iteration.
        for (auto &l : lines) {
            pinnix_header h;
            vq_string v = S(l);
            EXPECT_TRUE(pinnix_header_init(&h, &v));
            headers.push_back(h);
        }
        // Only now is the vector complete and its element addresses final. The reference matters
        // as well, because &h is kept in the collected record.
        for (auto &h : headers) {
            if (!pinnix_mime_header_id(&h.name, nullptr)) continue;
            pinnix_mime_header m;
            EXPECT_TRUE(pinnix_mime_header_collect(&h, &pp, &sink, &m));
            content.push_back(m);
        }
        // The headers go in as one list in their written order, because many rules span several of
        // them, such as the first boundary winning.
        ok = pinnix_mime_headers_apply(content.data(), content.size(), &sink);
    }
    // The result of the final apply; a failed collect is reported by its own check.
    bool ok = false;
};

TEST(MimePart, TextPlainWithQuotedCharset) {
    Part p({"Content-Type: text/plain; charset=\"us-ascii\"\r\n"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.sink.media.major, PINNIX_MIME_MAJOR_TEXT);
    EXPECT_EQ(T(p.sink.media.subtype), "plain");
    EXPECT_EQ(T(p.sink.media.media_type), "text/plain");
    EXPECT_EQ(T(p.sink.charset), "us-ascii");
    ASSERT_EQ(p.content.size(), 1u);
    EXPECT_EQ(p.content[0].id, 0u);
    // The record refers to the header it was read from by address, so it is compared with the
    // vector element and not by content.
    EXPECT_EQ(p.content[0].header, &p.headers[0]);
    EXPECT_EQ(p.content[0].param_count, 1u);
    EXPECT_EQ(T(p.content[0].params[0].value), "us-ascii");
}

TEST(MimePart, ParameterWithoutSemicolon) {
    // The name and '=' after the blank start the parameters here, so the subtype is "plain" and
    // not "plain charset=utf-8".
    Part p({"Content-Type: text/plain charset=utf-8\n"});
    EXPECT_EQ(T(p.sink.media.media_type), "text/plain");
    EXPECT_EQ(T(p.sink.charset), "utf-8");
}

TEST(MimePart, StrayWordEmptiesTheMainValue) {
    // The stray word empties the value together with its raw view. Without a slash there is no
    // media type to parse, so the setter is not called.
    Part p({"Content-Type: text/html junk\n"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.content[0].value.len, 0u);
    EXPECT_EQ(p.sink.media_sets, 0);  // passed over: the tree's default applies
    Part q({"Content-Type: text/html junk\n"}, false);
    EXPECT_EQ(p.content[0].value_raw.len, 0u);
    EXPECT_EQ(q.sink.media_sets, 1);
    // With the rule off the value is cut only at the slash, and everything after it becomes the
    // subtype, stray word included.
    EXPECT_EQ(T(q.sink.media.subtype), "html junk");
}

TEST(MimePart, CommentInMainValue) {
    // Cutting a comment off the end leaves a piece of the header that can be used in place. A
    // comment in the middle, as in the second part, leaves two pieces that have to be joined in a
    // copy.
    Part p({"Content-Type: text/plain (plain text); charset=us-ascii\n"});
    EXPECT_EQ(T(p.content[0].value_raw), "text/plain (plain text)");
    EXPECT_EQ(T(p.content[0].value), "text/plain");
    EXPECT_EQ(T(p.sink.media.media_type), "text/plain");
    // a rebuilt main value is a copy in the part's storage
    Part q({"Content-Type: te(x)xt/plain\n"});
    EXPECT_EQ(T(q.sink.media.media_type), "text/plain");
    EXPECT_TRUE(q.sink.in_copies(q.content[0].value));
}

TEST(MimePart, FirstNonBlankBoundary) {
    // The first boundary is blank and is passed over without being set. "abc" is then taken and
    // "def" comes too late, so the setter runs once.
    Part p({"Content-Type: multipart/mixed; boundary=\"  \"; boundary=\"abc\"; boundary=def\n"});
    EXPECT_EQ(T(p.sink.boundary), "abc");
    EXPECT_EQ(p.sink.boundary_sets, 1);
    // The first type has a known major, so the second one replaces neither the media type nor the
    // boundary.
    Part q({"Content-Type: multipart/mixed; boundary=one\n",
            "Content-Type: multipart/alternative; boundary=two\n"});
    EXPECT_EQ(T(q.sink.boundary), "one");
    EXPECT_EQ(T(q.sink.media.subtype), "mixed");
}

TEST(MimePart, UnknownCharsetIsNotKept) {
    // An unknown charset leaves the place free, so a later parameter can still fill it.
    Part p({"Content-Type: text/plain; charset=x-no-such-charset; charset=utf-8\n"});
    EXPECT_EQ(T(p.sink.charset), "utf-8");
    Part q({"Content-Type: text/plain; charset=x-no-such-charset\n"});
    EXPECT_EQ(q.sink.charset_sets, 0);
    EXPECT_EQ(q.sink.charset.data, nullptr);
}

TEST(MimePart, ExtendedFileNameOverTwoSections) {
    // The sections are joined as bytes, "caf" E9 and ".txt", and converted from the charset of the
    // first one. The joined parameter is appended behind its pieces, so the record holds three.
    Part p(
        {"Content-Type: application/octet-stream\n",
         "Content-Disposition: attachment;\r\n filename*0*=iso-8859-1''caf%E9;\r\n filename*1*=%2Etxt\r\n"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(T(p.sink.file_name), "caf\xC3\xA9.txt");
    EXPECT_EQ(p.sink.disposition, PINNIX_MIME_DISPOSITION_ATTACHMENT);
    const pinnix_mime_header &d = p.content[1];
    ASSERT_EQ(d.param_count, 3u);  // two pieces and the joined parameter
    EXPECT_EQ(d.params[0].section, 1u);
    EXPECT_EQ(d.params[1].section, 2u);
    EXPECT_EQ(d.params[2].section, 0u);
    EXPECT_EQ(T(d.params[2].name), "filename");
    // The joined parameter has no single place in the header, so its raw views are empty. Code
    // that walks the parameters must expect that.
    EXPECT_EQ(d.params[2].whole.len, 0u);
    EXPECT_EQ(d.params[2].name_raw.len, 0u);
    EXPECT_EQ(d.params[2].value_raw.len, 0u);
    EXPECT_TRUE(p.sink.in_copies(d.params[2].value));
    EXPECT_TRUE(p.sink.in_copies(d.params[0].value));  // converted piece copied
}

TEST(MimePart, PiecesJoinInSectionOrderPerName) {
    // Names group without regard to case and sections sort by number: c, a, b arrive as 2, 0, 1
    // and become "abc". The five pieces come first in written order, then one joined parameter per
    // name, seven in all. The joined name is spelled as in section 0, hence "NAME".
    Part p({"Content-Type: text/plain; name*2=c; NAME*0=a; other*1=y; name*1=b; other*0=x\n"});
    const pinnix_mime_header &h = p.content[0];
    ASSERT_EQ(h.param_count, 7u);
    EXPECT_EQ(T(h.params[5].name), "NAME");
    EXPECT_EQ(T(h.params[5].value), "abc");
    EXPECT_EQ(T(h.params[6].name), "other");
    EXPECT_EQ(T(h.params[6].value), "xy");
    EXPECT_EQ(T(p.sink.file_name), "abc");
    EXPECT_EQ(p.sink.file_name_sets, 1);  // the pieces themselves are never applied
}

TEST(MimePart, Rfc2231Section3Join) {
    Part p(
        {"Content-Type: message/external-body; access-type=URL;\r\n URL*0=\"ftp://\";\r\n "
         "URL*1=\"cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar\"\r\n"});
    const pinnix_mime_header &h = p.content[0];
    // One plain parameter, two pieces and the joined one. access-type has no section number and
    // takes no part in the joining.
    ASSERT_EQ(h.param_count, 4u);
    EXPECT_EQ(T(h.params[3].name), "URL");
    EXPECT_EQ(T(h.params[3].value), "ftp://cs.utk.edu/pub/moore/bulk-mailer/bulk-mailer.tar");
    EXPECT_EQ(p.sink.media.major, PINNIX_MIME_MAJOR_MESSAGE);
}

TEST(MimePart, EncodedWordFileName) {
    // File names are decoded with the compatibility folding: EF AC 81 is the "fi" ligature and
    // becomes two letters, EF BC 91 is a fullwidth 1 and becomes a digit, and '_' is a blank. The
    // result is not in the header, so it has to be a copy.
    Part p({"Content-Type: application/pdf; name=\"=?utf-8?q?=EF=AC=81le_=EF=BC=91.pdf?=\"\n"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(T(p.sink.file_name), "file 1.pdf");
    EXPECT_TRUE(p.sink.in_copies(p.sink.file_name));
    // no encoded word: the parameter's own view
    Part q({"Content-Disposition: attachment; filename=report.pdf\n"});
    EXPECT_EQ(T(q.sink.file_name), "report.pdf");
    EXPECT_FALSE(q.sink.in_copies(q.sink.file_name));
}

TEST(MimePart, UnknownEncodingInFileNameStaysAsWritten) {
    // The unknown encoding letter is no error. The name is kept as written, and the header after
    // it must still be applied.
    Part p({"Content-Disposition: attachment; filename=\"=?utf-8?x?abc?=.txt\"\n",
            "Content-Transfer-Encoding: base64\n"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(T(p.sink.file_name), "=?utf-8?x?abc?=.txt");
    EXPECT_EQ(p.sink.encoding_id, PINNIX_MIME_ENCODING_BASE64);  // the parse went on
}

TEST(MimePart, SecondContentTypeReplacesAnUnknownMajor) {
    // An unknown major is stored but stays replaceable, so text/html takes its place. That major
    // is known and therefore final, which makes image/png the third type but not the third call.
    Part p({"Content-Type: x-foo/bar; charset=utf-8\n", "Content-Type: text/html; charset=iso-8859-1\n",
            "Content-Type: image/png\n"});
    EXPECT_EQ(T(p.sink.media.media_type), "text/html");
    EXPECT_EQ(p.sink.media_sets, 2);
    EXPECT_EQ(T(p.sink.charset), "iso-8859-1");  // no parameters for the unknown major
}

TEST(MimePart, ParametersOfAnUntakenTypeStillApply) {
    // Only the media type of the second header is dropped. Its parameters are still read and fill
    // what the first header left unset.
    Part p({"Content-Type: text/plain\n", "Content-Type: image/png; name=x.png; charset=utf-8\n"});
    EXPECT_EQ(T(p.sink.media.media_type), "text/plain");
    EXPECT_EQ(T(p.sink.file_name), "x.png");
    EXPECT_EQ(T(p.sink.charset), "utf-8");
}

TEST(MimePart, DispositionLaterOneWins) {
    // The two rules run in opposite directions: each inline or attachment overwrites the
    // disposition, while the first file name stays.
    Part p({"Content-Disposition: attachment; filename=a.txt\n",
            "Content-Disposition: inline; filename=b.txt\n"});
    EXPECT_EQ(p.sink.disposition, PINNIX_MIME_DISPOSITION_INLINE);
    EXPECT_EQ(T(p.sink.file_name), "a.txt");
    Part q({"Content-Disposition: form-data; filename=c.txt\n"});
    // form-data is neither inline nor attachment, so nothing is set and its filename is not looked
    // at either.
    EXPECT_EQ(q.sink.disposition, 0u);
    EXPECT_EQ(q.sink.file_name_sets, 0);
}

TEST(MimePart, TransferEncodingFirstWins) {
    // The first header wins even though its encoding is unknown, and the comment is cut from the
    // stored value.
    Part p({"Content-Transfer-Encoding: x-gzip (compressed)\n", "Content-Transfer-Encoding: base64\n"});
    EXPECT_EQ(p.sink.encoding_id, PINNIX_MIME_ENCODING_OTHER);
    EXPECT_EQ(T(p.sink.encoding), "x-gzip");
    EXPECT_EQ(p.sink.encoding_sets, 1);
    EXPECT_EQ(p.content[0].param_count, 0u);  // only Content-Type and -Disposition get parameters
}

TEST(MimePart, ParameterTables) {
    // Which parameters count depends on the type. multipart/mixed takes charset and boundary, but
    // related, report and signed take the boundary alone; octet-stream takes only the name; and an
    // unknown major takes nothing. In the disposition row only filename counts, so name is
    // ignored.
    const struct {
        const char *header;
        bool charset, file_name, boundary;
    } cases[] = {
        {"Content-Type: text/plain; charset=utf-8; name=a; boundary=b", true, true, false},
        {"Content-Type: multipart/related; charset=utf-8; name=a; boundary=b", false, false, true},
        {"Content-Type: multipart/report; charset=utf-8; name=a; boundary=b", false, false, true},
        {"Content-Type: multipart/signed; charset=utf-8; name=a; boundary=b", false, false, true},
        {"Content-Type: multipart/mixed; charset=utf-8; name=a; boundary=b", true, false, true},
        {"Content-Type: application/octet-stream; charset=utf-8; name=a; boundary=b", false, true, false},
        {"Content-Type: application/pdf; charset=utf-8; name=a; boundary=b", true, true, false},
        {"Content-Type: image/gif; charset=utf-8; name=a; boundary=b", true, true, false},
        {"Content-Type: audio/ogg; charset=utf-8; name=a; boundary=b", true, true, false},
        {"Content-Type: video/mp4; charset=utf-8; name=a; boundary=b", true, true, false},
        {"Content-Type: message/rfc822; charset=utf-8; name=a; boundary=b", true, true, false},
        {"Content-Type: model/vrml; charset=utf-8; name=a; boundary=b", true, true, false},
        {"Content-Type: chemical/x-pdb; charset=utf-8; name=a; boundary=b", false, false, false},
        {"Content-Disposition: attachment; charset=utf-8; name=a; filename=f; boundary=b", false, true,
         false},
        {"Content-Type: TEXT/PLAIN; CHARSET=utf-8; NAME=a", true, true, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.header);
        Part p({c.header});
        ASSERT_TRUE(p.ok);
        // The counts are compared instead of the values, so a parameter that is applied twice
        // fails as well as one that is wrongly applied.
        EXPECT_EQ(p.sink.charset_sets, c.charset ? 1 : 0);
        EXPECT_EQ(p.sink.file_name_sets, c.file_name ? 1 : 0);
        EXPECT_EQ(p.sink.boundary_sets, c.boundary ? 1 : 0);
    }
}

TEST(MimePart, FileNameWhileBlank) {
    // Unlike a boundary, a blank name is set, but it can be replaced. The first call stores "",
    // the second "b.txt", and then the name is no longer blank, so "c.txt" is ignored.
    Part p({"Content-Type: text/plain; name=\"\"; name=\"b.txt\"; name=c.txt\n"});
    EXPECT_EQ(T(p.sink.file_name), "b.txt");
    EXPECT_EQ(p.sink.file_name_sets, 2);
    Part q({"Content-Type: text/plain; name=a.txt\n", "Content-Disposition: attachment; filename=b.txt\n"});
    EXPECT_EQ(T(q.sink.file_name), "b.txt");  // the disposition's filename wins
}

TEST(MimePart, OtherContentHeadersChangeNothing) {
    Part p({"Content-ID: <x@y>\n", "Content-Description: a; b=c\n", "Content-Language: en\n",
            "Content-Class: x\n", "Content-Length: 10\n", "Content-Base: http://x/\n",
            "Content-Whatever: x; name=y\n"});
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.content.size(), 7u);
    EXPECT_EQ(p.content[0].id, 2u);
    EXPECT_EQ(p.content[6].id, 13u);
    for (auto &h : p.content) EXPECT_EQ(h.param_count, 0u);
    EXPECT_EQ(p.sink.media_sets + p.sink.encoding_sets + p.sink.file_name_sets, 0);
    EXPECT_EQ(p.sink.disposition, 0u);
    // The value is cut at the ';' for every content header, even where no parameters are collected
    // from the rest.
    EXPECT_EQ(T(p.content[1].value), "a");
}

TEST(MimePart, StoredViewsNeverPointIntoScratch) {
    // Each parameter takes a different way to text that is not in the header as such: a normalised
    // name, a removed backslash, percent escapes, a comment cut out, and two sections joined.
    Part p(
        {"Content-Type: text/plain; \xEF\xBD\x8E\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x85=\"a\\\"b\"; "
         "title*=utf-8''%41%42; x=(c)y(d); f*0=1; f*1=2\n"});
    ASSERT_TRUE(p.ok);
    vq_string value = p.headers[0].value;
    for (uint64_t i = 0; i < p.content[0].param_count; ++i) {
        const pinnix_mime_param &m = p.content[0].params[i];
        for (const vq_string *s : {&m.name, &m.value}) {
            // An empty view has no bytes that could be lost, so its pointer does not matter.
            if (!s->len) continue;
            EXPECT_TRUE(vq_string_contains_span(&value, s) || p.sink.in_copies(*s)) << T(*s);
        }
    }
    // The fullwidth name is normalised before the lookup and so counts as "name".
    EXPECT_EQ(T(p.sink.file_name), "a\"b");
}

TEST(MimePart, MemoryFailuresFail) {
    pinnix_header h;
    vq_string line = C("Content-Type: text/plain; name*0*=utf-8''%41; name*1=b\n");
    ASSERT_TRUE(pinnix_header_init(&h, &line));
    mime_parse_params pp = params(true);
    pinnix_mime_header m;
    {
        StandInPart sink;
        // The first parameter record cannot be stored, and collect has to report that instead of
        // returning a shorter list.
        sink.fail_params = true;
        EXPECT_FALSE(pinnix_mime_header_collect(&h, &pp, &sink, &m));
    }
    {
        StandInPart sink;
        // The decoded %41 is not in the header and needs a copy, so this failure reaches collect
        // while it reads a value.
        sink.fail_copies = true;
        EXPECT_FALSE(pinnix_mime_header_collect(&h, &pp, &sink, &m));
    }
    {
        StandInPart sink;
        ASSERT_TRUE(pinnix_mime_header_collect(&h, &pp, &sink, &m));
        // The first '=' ends the name and the second belongs to the value. Collecting stores it as
        // a plain view; the encoded word is decoded only when the headers are applied.
        vq_string dline = C("Content-Disposition: attachment; filename==?utf-8?q?a?=\n");
        pinnix_header dh;
        ASSERT_TRUE(pinnix_header_init(&dh, &dline));
        pinnix_mime_header dm;
        ASSERT_TRUE(pinnix_mime_header_collect(&dh, &pp, &sink, &dm));
        // Turned on after collecting, so that the failure hits the copy of the decoded file name
        // inside apply.
        sink.fail_copies = true;
        EXPECT_FALSE(pinnix_mime_headers_apply(&dm, 1, &sink));
    }
    StandInPart sink;
    EXPECT_FALSE(pinnix_mime_header_collect(nullptr, &pp, &sink, &m));
    // A null list is an error only if the count says that it has elements; an empty list is a
    // success.
    EXPECT_FALSE(pinnix_mime_headers_apply(nullptr, 1, &sink));
    EXPECT_TRUE(pinnix_mime_headers_apply(nullptr, 0, &sink));
}

TEST(MimePart, NonContentHeaderGetsIdOther) {
    pinnix_header h;
    vq_string line = C("Subject: a; name=b\n");
    ASSERT_TRUE(pinnix_header_init(&h, &line));
    StandInPart sink;
    pinnix_mime_header m;
    // Collect does not filter by name itself, so a caller that wants content headers only has to
    // ask pinnix_mime_header_id first, as Part does. Null settings are accepted.
    ASSERT_TRUE(pinnix_mime_header_collect(&h, nullptr, &sink, &m));
    EXPECT_EQ(m.id, 13u);
    EXPECT_EQ(m.param_count, 0u);
}

// ---- Hostile input ----

// Inputs whose naive handling rescans the rest of the text for every byte; they must finish
// at once.
TEST(MimeHostile, LongRepetitiveValues) {
    mime_parse_params pp = params(true);
    // In the first text substr applies to the second string alone, so 100000 opening parentheses
    // meet a single closing one. Most of the others have around 200000 bytes or more, where a
    // rescan from each byte would cost about 20 billion steps. No time is measured: slow handling
    // shows as a test that does not come to an end.
    std::vector<std::string> texts = {
        std::string(100000, '(') + std::string(100000, ')').substr(0, 1),
        std::string(50000, '(') +
            [] {
                std::string s;
                for (int i = 0; i < 50000; ++i) s += "()";
                return s;
            }(),
        [] {
            std::string s = "text/plain ";
            for (int i = 0; i < 50000; ++i) s += "a=\"x; ";
            return s;
        }(),
        [] {
            std::string s = "text/plain; ";
            for (int i = 0; i < 50000; ++i) s += "a;";
            return s + "b=1";
        }(),
        [] {
            std::string s = "text/plain; a=";
            for (int i = 0; i < 50000; ++i) s += "\"(\" ";
            return s;
        }(),
        "text/plain " + std::string(200000, 'a'),
        [] {
            std::string s;
            for (int i = 0; i < 50000; ++i) s += "=?=?";
            return s;
        }(),
    };
    for (auto &text : texts) {
        vq_string v = S(text);
        vq_bytebuf scratch{};
        pinnix_mime_value main;
        vq_string rest;
        // Only success is asked for here, since the texts are too long to write out an expected
        // result. The same text goes through all three parsers, whether or not it makes sense to
        // each of them.
        ASSERT_TRUE(pinnix_mime_value_split(&v, &pp, &main, &rest, &scratch));
        std::vector<P> got;
        ASSERT_TRUE(pinnix_mime_params_parse(&v, &pp, collect_cb, &got));
        vq_string out;
        ASSERT_TRUE(pinnix_mime_rfc2047_decode(&v, 3, &scratch, &out, nullptr));
        vq_buffer_release(&scratch);
    }
}

// Texts with many parentheses use the one-pass comment index, others scan from each '(':
// the same text must give the same answers either way. The padding after the final ';' adds
// parentheses only, which neither opens nor closes anything before it.
TEST(MimeHostile, CommentIndexAgreesWithDirectScan) {
    // The fixed seed gives the same texts in every run, so a failure can be repeated.
    std::mt19937 rng(4242);
    // '(' is listed twice and comes up in 2 of 11 draws, which makes nested and unclosed comments
    // more frequent. The last element of the array is the terminating NUL, which the draws below
    // leave out.
    const char alphabet[] = "ab (()\\\"=;x";
    mime_parse_params pp = params(true);
    for (int round = 0; round < 20000; ++round) {
        std::string body;
        size_t n = rng() % 40;
        for (size_t i = 0; i < n; ++i) body += alphabet[rng() % (sizeof alphabet - 1)];
        // The body has at most 39 bytes, so the plain text holds at most 39 opening parentheses
        // and the padded one at least 80.
        std::string plain = body + "; ", indexed = body + "; " + std::string(80, '(');
        vq_string a = S(plain), b = S(indexed);
        vq_bytebuf sa{}, sb{};
        pinnix_mime_value ma, mb;
        vq_string ra, rb;
        ASSERT_TRUE(pinnix_mime_value_split(&a, &pp, &ma, &ra, &sa));
        ASSERT_TRUE(pinnix_mime_value_split(&b, &pp, &mb, &rb, &sb));
        // The remaining texts ra and rb are not compared, because the padding is part of the
        // second one.
        EXPECT_EQ(T(ma.raw), T(mb.raw)) << body;
        EXPECT_EQ(T(ma.value), T(mb.value)) << body;
        vq_buffer_release(&sa);
        vq_buffer_release(&sb);
        std::vector<P> pa, pb;
        ASSERT_TRUE(pinnix_mime_params_parse(&a, &pp, collect_cb, &pa));
        ASSERT_TRUE(pinnix_mime_params_parse(&b, &pp, collect_cb, &pb));
        // The padding has no '=' and so adds no parameter. The counts must match before the two
        // lists are compared by index.
        ASSERT_EQ(pa.size(), pb.size()) << body;
        for (size_t i = 0; i < pa.size(); ++i) {
            EXPECT_EQ(pa[i].name, pb[i].name) << body;
            EXPECT_EQ(pa[i].value, pb[i].value) << body;
            EXPECT_EQ(pa[i].value_raw, pb[i].value_raw) << body;
        }
    }
    std::string many = "text/plain";
    // Each comment nests and holds an escaped parenthesis: the depth goes to 1, the escaped ')'
    // does not count, "(d" makes it 2, and the last two close it. Taking the escaped one as the
    // end would leave a loose ')' in the main value.
    for (int i = 0; i < 70; ++i) many += " (c\\)(d))";
    many += "; a=(x)1";
    vq_string v = S(many);
    vq_bytebuf scratch{};
    pinnix_mime_value main;
    vq_string rest;
    ASSERT_TRUE(pinnix_mime_value_split(&v, &pp, &main, &rest, &scratch));
    EXPECT_EQ(T(main.value), "text/plain");
    // The rest is handed on unprocessed and keeps its comment, which is cut out only when the
    // parameters are parsed.
    EXPECT_EQ(T(rest), " a=(x)1");
    vq_buffer_release(&scratch);
}

TEST(MimeHostile, RandomHeaders) {
    std::mt19937 rng(777);
    const char alphabet[] = "ab=;\"\\()*'% \r\n\t?_01";
    const char *prefixes[] = {"Content-Type: text/plain; ", "Content-Type: multipart/mixed ",
                              "Content-Disposition: attachment; ", "Content-Type: "};
    // The prefixes lead into different rules: parameters after a ';', parameters after a blank
    // only, a disposition, and a type that is itself random.
    for (int round = 0; round < 3000; ++round) {
        std::string line = prefixes[rng() % 4];
        size_t n = rng() % 48;
        for (size_t i = 0; i < n; ++i) line += alphabet[rng() % (sizeof alphabet - 1)];
        // A std::string would have a NUL behind its last byte. This buffer ends with the text, so
        // a read beyond it can be noticed by a memory checker.
        std::vector<char> exact(line.begin(), line.end());  // no slack behind the text
        pinnix_header h;
        vq_string v{exact.data(), exact.size()};
        // Random text need not form a header, and such rounds are left out. Once the header is
        // accepted, collect and apply must succeed whatever the value holds.
        if (!pinnix_header_init(&h, &v)) continue;
        mime_parse_params pp = params(rng() % 2);
        StandInPart sink;
        pinnix_mime_header m;
        ASSERT_TRUE(pinnix_mime_header_collect(&h, &pp, &sink, &m));
        ASSERT_TRUE(pinnix_mime_headers_apply(&m, 1, &sink));
        for (uint64_t i = 0; i < m.param_count; ++i) {
            const pinnix_mime_param &p = m.params[i];
            // Joined parameters have no whole text in the header, so an empty one is not checked.
            if (p.whole.len) {
                EXPECT_TRUE(vq_string_contains_span(&h.value, &p.whole));
            }
            if (p.value.len) {
                // Each value must point into the header or into the sink's copies; anything else
                // would be a view into a buffer that is gone.
                EXPECT_TRUE(vq_string_contains_span(&h.value, &p.value) || sink.in_copies(p.value));
            }
        }
        vq_bytebuf scratch{};
        vq_string out;
        // All four kinds run over the whole line, name included, and share one scratch buffer, as
        // each result is dropped before the next call.
        for (int kind = 0; kind < 4; ++kind)
            ASSERT_TRUE(pinnix_mime_rfc2047_decode(&v, kind, &scratch, &out, nullptr));
        vq_buffer_release(&scratch);
    }
}

// RFC 2231 continuations: the octets of all sections are joined, then converted once from the
// charset of the first section.
TEST(MimePart, ContinuationsDecodeOverAllSections) {
    // In the second row C3 and A9 are each ill-formed alone, and only the joined bytes give the
    // one character, so converting piece by piece would break it. The charset comes from the
    // lowest section present, even if that is number 1. Sections without a trailing '*' are
    // literal, so "100%41" keeps its escape.
    const struct {
        const char *params;
        const char *file_name;
    } cases[] = {
        {"filename*0*=iso-8859-1''caf; filename*1*=%E9.txt", "caf\xC3\xA9.txt"},
        // a UTF-8 character split across two sections
        {"filename*0*=utf-8''caf%C3; filename*1*=%A9.txt", "caf\xC3\xA9.txt"},
        // an unencoded section joins as its literal bytes
        {"filename*0*=iso-8859-1''caf%E9; filename*1=\" 100%41.txt\"", "caf\xC3\xA9 100%41.txt"},
        {"filename*0=\"caf\"; filename*1*=%C3%A9", "caf\xC3\xA9"},
        // sections out of order
        {"filename*1*=%A9.txt; filename*0*=utf-8''caf%C3", "caf\xC3\xA9.txt"},
        {"filename*2=.txt; filename*0*=utf-8''%E2%82; filename*1*=%AC", "\xE2\x82\xAC.txt"},
        // a missing section: the present ones join in order
        {"filename*0*=iso-8859-1''caf%E9; filename*2*=.txt", "caf\xC3\xA9.txt"},
        {"filename*1*=utf-8''caf%C3%A9", "caf\xC3\xA9"},
        // only the first section names a charset
        {"filename*0*=utf-8''a; filename*1*=b''c", "ab''c"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.params);
        // The pointer taken from this string is read by Part's constructor, which makes its own
        // copy of the line.
        std::string header = std::string("Content-Disposition: attachment; ") + c.params + "\n";
        Part p({header.c_str()});
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(T(p.sink.file_name), c.file_name);
    }
}

// Mail clients save a part under the disposition's filename, so the rules see that one.
TEST(MimePart, DispositionFileNameWinsOverTypeName) {
    const char *type = "Content-Type: application/octet-stream; name=\"invoice.pdf\"\n";
    const char *disposition = "Content-Disposition: attachment; filename=\"invoice.exe\"\n";
    // The same two headers are given in both orders, because the filename must win by its kind and
    // not by coming last.
    Part a({type, disposition});
    EXPECT_EQ(T(a.sink.file_name), "invoice.exe");
    Part b({disposition, type});
    EXPECT_EQ(T(b.sink.file_name), "invoice.exe");
    // the type's name when there is no filename, or only a blank one
    Part c({type, "Content-Disposition: attachment\n"});
    EXPECT_EQ(T(c.sink.file_name), "invoice.pdf");
    // A blank filename does not displace the name from the type, so a part with a usable name
    // somewhere does not end up without one.
    Part d({type, "Content-Disposition: attachment; filename=\"\"\n"});
    EXPECT_EQ(T(d.sink.file_name), "invoice.pdf");
    // the first filename of the dispositions stays
    Part e({disposition, "Content-Disposition: inline; filename=b.txt\n", type});
    // Neither the filename of a later disposition nor a type's name that comes last may replace
    // the first filename.
    EXPECT_EQ(T(e.sink.file_name), "invoice.exe");
}

}  // namespace
