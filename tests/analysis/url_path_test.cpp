/*
 * Checks the path, query and whole-URL parsers against tables of inputs, together with the
 * formatter that writes a parsed match back as text. Part runs one parser on a bare path or query,
 * while Parsed and Format take a complete URL through parsing, formatting and copying. Parsed
 * results are slices into the input text, the scratch memory or the output buffer, so the helpers
 * hold those owners until the results have been read. Later tests walk segments and query items
 * through callbacks.
 */
#include "analysis/url_path.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "analysis/url_match.h"

namespace {

// The result borrows the bytes of s, so s has to outlive it; passing a temporary would leave a
// dangling slice. The length comes from size(), which keeps embedded zero bytes.
vq_string S(const std::string &s) {
    return vq_string{s.data(), s.size()};
}
std::string Str(const vq_string &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// One path or query parsed on its own, with its scratch.
struct Part {
    std::string text;
    url_match m{};
    url_scratch scratch{};
    bool ok = false;

    Part(std::string t, bool query) : text(std::move(t)) {
        url_scratch_reset(&scratch, text.size());
        if (query) {
            m.query.raw = S(text);
            ok = url_parse_query(&m, &scratch);
        } else {
            m.path.raw = S(text);
            ok = url_parse_path(&m, &scratch);
        }
    }
    // A copy would keep slices into the other object's text, and both destructors would free the
    // same scratch.
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;
    ~Part() { url_scratch_free(&scratch); }
};

struct Parsed {
    std::string text;
    url_match m{};
    url_scratch_block *block = nullptr;
    bool ok;
    explicit Parsed(std::string t) : text(std::move(t)) {
        vq_string s = S(text);
        ok = url_match_parse(&s, &m, &block);
    }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    ~Parsed() { url_scratch_block_free(block); }
};

// Uses EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile
// in a function that returns a string. The formatted text is copied into r before out is released,
// as f refers to bytes in out.
std::string Format(const std::string &text) {
    Parsed p(text);
    EXPECT_TRUE(p.ok) << text;
    vq_bytebuf out{};
    vq_string f{};
    EXPECT_TRUE(url_match_format(&p.m, &out, &f)) << text;
    std::string r = Str(f);
    vq_buffer_release(&out);
    return r;
}

TEST(UrlPath, FlagsAndForms) {
    struct Case {
        std::string path;
        uint32_t flags;
        uint64_t segments;
        std::string normalized, decoded, resolved;
    };
    const uint32_t REL = PATH_RELATIVE_SEGMENT;
    const uint32_t STACK = PATH_RELATIVE_SEGMENT | PATH_RELATIVE_STACKING;
    // Segment counts include dot segments but no empty ones: /a/b/c/./../../g counts 7, //a counts
    // 1. With no flags set, all three forms repeat the input. Once a flag forces a rebuild, each
    // form goes a step further: /a/%252e%252e//b normalizes to /a/%252e%252e/b, decodes to
    // /a/%2e%2e/b, and resolving decodes again, finds .. and drops a, leaving /b.
    const Case cases[] = {
        // The dot test of the flags reads the raw segment; the rebuild the decoded one.
        {"/a/%2e%2e/b", PATH_ENCODED_UNRESERVED | PATH_ENCODED_DOT, 3, "/b", "/b", "/b"},
        {"/a/%252e%252e/b", 0, 3, "/a/%252e%252e/b", "/a/%252e%252e/b", "/a/%252e%252e/b"},
        {"/a/%252e%252e//b", PATH_EXTRA_SLASH, 3, "/a/%252e%252e/b", "/a/%2e%2e/b", "/b"},
        // The two worked examples of RFC 3986 section 5.2.4.
        {"/a/b/c/./../../g", STACK, 7, "/a/g", "/a/g", "/a/g"},
        {"mid/content=5/../6", PATH_RELATIVE | STACK | PATH_SPECIALS, 4, "mid/6", "mid/6", "mid/6"},
        {"", PATH_RELATIVE, 0, "", "", ""},
        {"/", 0, 0, "/", "/", "/"},
        {"/a/", 0, 1, "/a/", "/a/", "/a/"},
        {"//a", PATH_EXTRA_SLASH, 1, "/a", "/a", "/a"},
        {"\\a\\b", PATH_BACKSLASH, 2, "/a/b", "/a/b", "/a/b"},
        {"/a\\\\b", PATH_BACKSLASH | PATH_EXTRA_SLASH, 2, "/a/b", "/a/b", "/a/b"},
        {"/a b", PATH_UNENCODED_WHITESPACE | PATH_SPECIALS, 1, "/a%20b", "/a b", "/a b"},
        {"/a%2Fb", PATH_ENCODED_SLASH, 1, "/a%2Fb", "/a/b", "/a/b"},
        {"/a%2fb/../c", PATH_ENCODED_SLASH | STACK, 3, "/c", "/c", "/c"},
        // Slashes and dots that appear only after decoding are resolved in the third form.
        {"/a/b/%2e%2e%2fc", PATH_ENCODED_UNRESERVED | PATH_ENCODED_DOT | PATH_ENCODED_SLASH, 3, "/a/b/..%2Fc",
         "/a/b/../c", "/a/c"},
        {"/x/%252e%252e%252fy/z//", PATH_EXTRA_SLASH, 3, "/x/%252e%252e%252fy/z/", "/x/%2e%2e%2fy/z/",
         "/x/../y/z/"},
        {"/%7E", PATH_ENCODED_UNRESERVED, 1, "/~", "/~", "/~"},
        {"/a/../../b", STACK, 4, "/b", "/b", "/b"},
        {"/a/b/..", STACK, 3, "/a/", "/a/", "/a/"},
        {"/a/.", REL, 2, "/a/", "/a/", "/a/"},
        {"a/./b", PATH_RELATIVE | REL, 3, "a/b", "a/b", "a/b"},
        {"../a", PATH_RELATIVE | STACK, 2, "a", "a", "a"},
        {"/%C3%A9", 0, 1, "/%C3%A9", "/%C3%A9", "/%C3%A9"},
        {"/\xc3\xa9", PATH_SPECIALS, 1, "/%C3%A9", "/\xc3\xa9", "/\xc3\xa9"},
        {"/a:b@c", PATH_SPECIALS, 1, "/a%3Ab%40c", "/a:b@c", "/a:b@c"},
        {"/%zz", 0, 1, "/%zz", "/%zz", "/%zz"},
        {"/%2e/./x", PATH_ENCODED_UNRESERVED | PATH_ENCODED_DOT | REL, 3, "/x", "/x", "/x"},
        {"/%41%3a", PATH_ENCODED_UNRESERVED, 1, "/A%3A", "/A:", "/A:"},
    };
    for (const Case &c : cases) {
        Part p(c.path, false);
        ASSERT_TRUE(p.ok) << c.path;
        const url_path_info &i = p.m.path;
        EXPECT_EQ(i.flags, c.flags) << c.path;
        EXPECT_EQ(i.segment_count, c.segments) << c.path;
        EXPECT_EQ(Str(i.normalized), c.normalized) << c.path;
        EXPECT_EQ(Str(i.decoded), c.decoded) << c.path;
        EXPECT_EQ(Str(i.resolved), c.resolved) << c.path;
        // Even /a/ and /a/b/.. whose forms end in a slash leave this flag clear after
        // url_parse_path.
        EXPECT_EQ(i.flags & PATH_TRAILING_SLASH, 0u) << c.path;
    }
}

TEST(UrlPath, UnflaggedFormsAreTheRawSlice) {
    Part p("/a/b/c.html", false);
    EXPECT_EQ(p.m.path.flags, 0u);
    EXPECT_EQ(p.m.path.normalized.data, p.text.data());
    EXPECT_EQ(p.m.path.decoded.data, p.text.data());
    EXPECT_EQ(p.m.path.resolved.data, p.text.data());
    EXPECT_EQ(Str(p.m.path.leading), "/");
    EXPECT_EQ(p.scratch.current, nullptr);  // no allocation
}

TEST(UrlPath, DeepStacksSpillToTheHeap) {
    // 300 pushes, then 299 pops: far beyond the 128 entries kept on the call stack.
    std::string path = "/";
    for (int i = 0; i < 300; ++i) path += "s" + std::to_string(i) + "/";
    for (int i = 0; i < 299; ++i) path += "../";
    path += "end";
    Part p(path, false);
    ASSERT_TRUE(p.ok);
    // The 299 parent segments remove s299 down to s1, so only s0 is left in front of end. Removed
    // segments still count: 300 names, 299 parents and end make 600.
    EXPECT_EQ(Str(p.m.path.resolved), "/s0/end");
    EXPECT_EQ(p.m.path.segment_count, 600u);
}

// url_text_is_normal predicts the encoded length and url_encode_canonical writes the text, so both
// run over the same inputs. Escaped unreserved characters are decoded, and a lone or malformed
// percent sign stays as it is. Escapes that remain get upper-case hex, so %2f%2F%3a counts as
// normal although %2F%2F%3A is written.
TEST(UrlCanonical, EncodingAndNormalTest) {
    struct Case {
        std::string in, out;
        bool normal;
    };
    const Case cases[] = {
        {"", "", true},
        {"abc-._~XYZ019", "abc-._~XYZ019", true},
        {"%41%7e", "A~", false},
        {"%2f%2F%3a", "%2F%2F%3A", true},  // hex case is not tested
        {":/?#[]@!$&'()*+,;=", "%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D", false},
        {" \x7f\x01\xff", "%20%7F%01%FF", false},
        {"%", "%", true},
        {"%g1%", "%g1%", true},
        {"\"<>\\^`{|}", "\"<>\\^`{|}", true},
        {"%41 ", "A%20", false},  // -2 and +2: same length, still not normal
    };
    for (const Case &c : cases) {
        vq_string s = S(c.in);
        // A value no case can produce, so a call that leaves len unset is noticed.
        size_t len = 12345;
        EXPECT_EQ(url_text_is_normal(&s, &len), c.normal) << c.in;
        EXPECT_EQ(len, c.out.size()) << c.in;
        // Each input byte grows to at most three, a percent sign and two hex digits. The extra
        // byte keeps the buffer non-empty for an empty input.
        std::string buf(3 * c.in.size() + 1, '#');
        size_t n = url_encode_canonical(&s, buf.data());
        EXPECT_EQ(buf.substr(0, n), c.out) << c.in;
    }
    // The predicted length always matches what is written.
    std::mt19937 rng(5);
    for (int round = 0; round < 5000; ++round) {
        std::string t;
        for (size_t i = rng() % 24; i > 0; --i) {
            unsigned r = rng();
            // The low bit of r picks the branch and is shifted out before the rest is used. Odd
            // values take one of seven characters that tend to join into valid or broken escapes
            // such as %4a or %1; even values give an arbitrary byte.
            t += (r & 1) ? "%4a1 f:"[(r >> 1) % 7] : static_cast<char>(r >> 8);
        }
        vq_string s = S(t);
        size_t len;
        url_text_is_normal(&s, &len);
        std::string buf(3 * t.size() + 1, '#');
        EXPECT_EQ(url_encode_canonical(&s, buf.data()), len);
    }
}

// Without QUERY_NON_NORMAL the normalized form is the raw text, leading question mark and empty
// items included: &a%20b&&c=%zz& stays whole. With the flag the query is rebuilt without them, so
// &a b&&c=%zz& becomes a%20b&c=%zz. Empty items are not counted, whereas a bare = is one item. A
// plus is literal text and becomes %2B.
TEST(UrlQuery, FlagsAndNormalForm) {
    struct Case {
        std::string query;
        uint32_t flags;
        uint64_t items;
        std::string normalized;
    };
    const uint32_t NN = QUERY_NON_NORMAL;
    const Case cases[] = {
        {"a=%41&&b", NN, 2, "a=A&b"},
        {"%41=1", NN | QUERY_NAME_ENCODED, 1, "A=1"},
        {"%2f=1", QUERY_NAME_ENCODED, 1, "%2f=1"},
        {"a=1&b=2", 0, 2, "a=1&b=2"},
        {"?a=1", 0, 1, "?a=1"},
        {"??a=%7e&", NN, 1, "a=~"},
        {"&&&", 0, 0, "&&&"},
        {"", 0, 0, ""},
        {"=", 0, 1, "="},
        {"a=b c", NN, 1, "a=b%20c"},
        {"q=a+b", NN, 1, "q=a%2Bb"},
        {"a=b=c", NN, 1, "a=b%3Dc"},
        {"k&=v&x=", 0, 3, "k&=v&x="},
        {"&a%20b&&c=%zz&", QUERY_NAME_ENCODED, 2, "&a%20b&&c=%zz&"},
        {"&a b&&c=%zz&", NN, 2, "a%20b&c=%zz"},
    };
    for (const Case &c : cases) {
        Part p(c.query, true);
        ASSERT_TRUE(p.ok) << c.query;
        EXPECT_EQ(p.m.query.flags, c.flags) << c.query;
        EXPECT_EQ(p.m.query.item_count, c.items) << c.query;
        EXPECT_EQ(Str(p.m.query.normalized), c.normalized) << c.query;
    }
}

TEST(UrlSegments, ForeachAndNext) {
    std::string path = "//a/%41b\\c//";
    vq_string s = S(path);
    struct Seen {
        std::vector<std::string> raw, decoded, sep;
        std::vector<size_t> index;
        size_t stop_at = 100;
    } seen;
    // A lambda without captures converts to a plain function pointer, so its state travels through
    // user. The slices are copied into strings at once, so the checks do not depend on how long
    // seg stays valid.
    auto fn = [](const url_segment *seg, size_t index, void *user) {
        auto *v = static_cast<Seen *>(user);
        v->raw.push_back(Str(seg->raw));
        v->decoded.push_back(Str(seg->decoded));
        v->sep.push_back(Str(seg->separator));
        v->index.push_back(index);
        // True asks for the next segment. With stop_at 1 the answer is true for index 0 and false
        // for index 1, so two segments are seen and the count includes the one that stopped the
        // walk.
        return index < v->stop_at;
    };
    vq_string leading{};
    uint64_t count = 0;
    EXPECT_TRUE(url_path_foreach_segment(&s, fn, &seen, &leading, &count, true));
    EXPECT_EQ(Str(leading), "//");
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(seen.raw, (std::vector<std::string>{"a", "%41b", "c"}));
    EXPECT_EQ(seen.decoded, (std::vector<std::string>{"a", "Ab", "c"}));
    EXPECT_EQ(seen.sep, (std::vector<std::string>{"/", "\\", "//"}));
    EXPECT_EQ(seen.index, (std::vector<size_t>{0, 1, 2}));

    Seen raw;
    EXPECT_TRUE(url_path_foreach_segment(&s, fn, &raw, nullptr, nullptr, false));
    EXPECT_EQ(raw.decoded, (std::vector<std::string>{"a", "%41b", "c"}));

    Seen stop;
    stop.stop_at = 1;  // false at the second segment
    EXPECT_FALSE(url_path_foreach_segment(&s, fn, &stop, nullptr, &count, true));
    EXPECT_EQ(stop.raw.size(), 2u);
    EXPECT_EQ(count, 2u);

    std::string last = "a/b";
    vq_string l = S(last);
    Seen tail;
    // leading still holds // from the first walk and must be overwritten with an empty slice,
    // since a/b starts without a slash. The last segment has no separator, which reads as an empty
    // one.
    EXPECT_TRUE(url_path_foreach_segment(&l, fn, &tail, &leading, &count, true));
    EXPECT_EQ(Str(leading), "");
    EXPECT_EQ(tail.sep, (std::vector<std::string>{"/", ""}));

    // A decoded copy longer than the small buffer.
    std::string longer = "/" + std::string(300, 'x') + "%41";
    vq_string lg = S(longer);
    Seen big;
    EXPECT_TRUE(url_path_foreach_segment(&lg, fn, &big, nullptr, &count, true));
    EXPECT_EQ(big.decoded[0], std::string(300, 'x') + "A");

    const char *cur = path.data();
    const char *end = path.data() + path.size();
    std::vector<std::string> walked;
    url_segment seg;
    // cur is both the start argument and the place for the next start, so each call resumes behind
    // the separator just consumed. The two leading slashes are skipped. This walk does not decode,
    // so decoded starts at the same byte as raw.
    while (url_path_next_segment(cur, end, &seg, &cur)) {
        walked.push_back(Str(seg.raw) + "|" + Str(seg.separator));
        EXPECT_EQ(seg.decoded.data, seg.raw.data);
    }
    EXPECT_EQ(walked, (std::vector<std::string>{"a|/", "%41b|\\", "c|//"}));
    EXPECT_EQ(cur, end);
    EXPECT_FALSE(url_path_next_segment(end, end, &seg, &cur));
}

// The leading question mark and the empty item between && are skipped and take no index, so c is
// item 3. The item =x has an empty key, which is distinct from an item without a value.
TEST(UrlQueryItems, ForeachWithAndWithoutDecoding) {
    std::string q = "?a=%41&%42&&=x&c";
    vq_string s = S(q);
    struct Item {
        std::string whole, raw_key, key, raw_value, value;
        int key_decoded, value_decoded;
        size_t index;
        bool has_value;
    };
    auto fn = [](const url_query_item *it, size_t index, void *user) {
        // Whether an item has an = is told by raw_value.data being non-null, which Str would hide
        // by turning null into an empty string.
        static_cast<std::vector<Item> *>(user)->push_back(
            {Str(it->whole), Str(it->raw_key), Str(it->key), Str(it->raw_value), Str(it->value),
             it->key_decoded, it->value_decoded, index, it->raw_value.data != nullptr});
        return true;
    };
    std::vector<Item> items;
    EXPECT_TRUE(url_query_foreach_item(&s, fn, &items, true));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].whole, "a=%41");
    EXPECT_EQ(items[0].key, "a");
    EXPECT_EQ(items[0].raw_value, "%41");
    EXPECT_EQ(items[0].value, "A");
    EXPECT_EQ(items[0].value_decoded, 1);
    EXPECT_EQ(items[0].key_decoded, 0);
    EXPECT_EQ(items[1].raw_key, "%42");
    EXPECT_EQ(items[1].key, "B");
    EXPECT_EQ(items[1].key_decoded, 1);
    EXPECT_FALSE(items[1].has_value);
    EXPECT_EQ(items[2].key, "");
    EXPECT_EQ(items[2].value, "x");
    EXPECT_TRUE(items[2].has_value);
    EXPECT_EQ(items[3].key, "c");
    EXPECT_EQ(items[3].index, 3u);

    std::vector<Item> plain;
    EXPECT_TRUE(url_query_foreach_item(&s, fn, &plain, false));
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_EQ(plain[0].key, "a");
    EXPECT_EQ(plain[0].value, "");  // the raw value carries it
    EXPECT_EQ(plain[0].raw_value, "%41");
    EXPECT_EQ(plain[1].key, "%42");
    EXPECT_EQ(plain[1].key_decoded, 0);

    auto stop = [](const url_query_item *, size_t index, void *) { return index == 0; };
    EXPECT_FALSE(url_query_foreach_item(&s, stop, nullptr, true));
}

TEST(UrlMatchFormat, NormalisedText) {
    struct Case {
        std::string text, formatted;
    };
    // A numeric port is dropped only when it is the default of http or https, 80 or 443; ftp keeps
    // 21. The port is read as a number first, so 0x50 is 80 and disappears too. Numeric hosts take
    // dotted form: 3232235777 is 0xC0A80101, whose bytes are 192, 168, 1 and 1. A password without
    // a user name is left out.
    const Case cases[] = {
        {"HTTP://Host:80/a/./b", "http://Host/a/b"},
        {"https://h:443/", "https://h/"},
        {"https://h:80/", "https://h:80/"},
        {"http://h:443/", "http://h:443/"},
        {"ftp://h:21/x", "ftp://h:21/x"},
        {"http://h:0x50/", "http://h/"},
        {"http://h:abc/", "http://h/"},
        {"http://[::ffff:1.2.3.4]/", "http://1.2.3.4/"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"http://%5B::1%5D/", "http://[::1]/"},
        {"http://3232235777/", "http://192.168.1.1/"},
        {"http://0xC0.0250.1.1/", "http://192.168.1.1/"},
        {"http://1.2.3./", "http://1.2.3./"},
        {"http://us%65r:p%40ss@h/", "http://user:p%40ss@h/"},
        {"http://user:@h/", "http://user@h/"},
        {"http://:pw@h/", "http://h/"},
        {"http:// @h/", "http://h/"},
        {"http://[::1/", "http://%5B%3A%3A1/"},
        {"http://h/?a=%41&&b#frag%41", "http://h/?a=A&b#frag%41"},
        {"http://h/a%2fb/../c?x", "http://h/c?x"},
        {"http://a.b)./", "http://a.b/"},
        {"http://Ex%41mple.com/", "http://ExAmple.com/"},
        {"mailto:someone@x.y", "mailto:someone@x.y"},
        {"tel:+1-555", "tel:+1-555"},
        {"www.example.com/x", "www.example.com/x"},
        {"http:\\\\h\\a", "http://h/a"},
    };
    for (const Case &c : cases) EXPECT_EQ(Format(c.text), c.formatted) << c.text;
}

TEST(UrlMatchFormat, SchemeRuleFollowsTheFlags) {
    // With a general flag set, the scheme is written only for an anchored authority.
    std::string text = "a.b/x";
    url_match m{};
    m.text = m.rest = m.hier = S(text);
    m.general_flags = UNANCHORED;
    m.scheme.id = URL_SCHEME_HTTP;
    url_scratch s{};
    url_scratch_reset(&s, text.size());
    ASSERT_TRUE(url_match_parse_parts(&m, &s));
    vq_bytebuf out{};
    vq_string f;
    ASSERT_TRUE(url_match_format(&m, &out, &f));
    EXPECT_EQ(Str(f), "//a.b/x");

    // Only the flags change between the two calls, with no new parse, so the formatter decides
    // about the scheme from the flags at the time it runs.
    m.general_flags = HTML_ATTRIBUTE;  // an authority without UNANCHORED
    vq_bytebuf_clear(&out);
    ASSERT_TRUE(url_match_format(&m, &out, &f));
    EXPECT_EQ(Str(f), "http://a.b/x");

    // Appends behind what the buffer holds.
    vq_bytebuf_clear(&out);
    ASSERT_TRUE(vq_bytebuf_append_cstr(&out, "prefix "));
    ASSERT_TRUE(url_match_format(&m, &out, &f));
    EXPECT_EQ(Str(f), "http://a.b/x");
    EXPECT_EQ(Str(vq_bytebuf_view(&out)), "prefix http://a.b/x");
    vq_buffer_release(&out);
    url_scratch_free(&s);

    EXPECT_FALSE(url_match_format(nullptr, &out, &f));
}

}  // namespace
