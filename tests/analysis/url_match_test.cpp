/*
 * Drives the URL matcher from raw text to parsed record, flag words and formatted text, mostly
 * through tables of inputs with exact expected fields. Most cases go through Parsed, which runs
 * url_match_parse on text it owns and frees the scratch chain at the end, so the views in the
 * record stay readable for the whole test. Other tests fill a url_match and a url_scratch by hand
 * and call url_match_parse_parts, which needs the scratch reset to the text size first. The last
 * tests trade exact fields for scale: a megabyte of escapes, long single-byte runs and seeded
 * random bytes, checked by size bounds and by formatting and parsing again.
 */
#include "analysis/url_match.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/url_path.h"

namespace {

// The result is a view, not a copy: the string passed in must outlive it. That is why the tests
// name a std::string before calling this and never pass a temporary whose view is used later. An
// empty string gives length 0 with a non-null pointer.
vq_string S(const std::string &s) {
    return vq_string{s.data(), s.size()};
}
// Copies by length, so embedded zero bytes survive. Null data and empty data both come back as an
// empty string; where the difference matters, as with a missing against an empty password, the
// tests look at the data pointer itself.
std::string Str(const vq_string &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

// A parsed URL that owns its text and scratch chain.
struct Parsed {
    std::string text;
    url_match m{};
    url_scratch_block *block = nullptr;
    bool ok = false;

    // The view is taken from the member, after the move, because the record keeps pointers into
    // the text it was parsed from. A view of the parameter would dangle once the constructor
    // returns.
    explicit Parsed(std::string t) : text(std::move(t)) {
        vq_string s = S(text);
        ok = url_match_parse(&s, &m, &block);
    }
    // A copy would hold views into the other object's text and would free the same chain a second
    // time.
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    // Runs for failed parses and for texts that needed no scratch too, where block is null;
    // url_scratch_block_free accepts null.
    ~Parsed() { url_scratch_block_free(block); }

    // Goes through url_host_ip and the general formatter, so a comparison with this text checks
    // both the stored bytes and the conversion of the kind. Str copies the result while t is still
    // alive.
    std::string ip() const {
        vq_ip ip = url_host_ip(&m.host_detail);
        vq_ip_text t;
        vq_ip_format(&ip, &t);
        return Str(t.view);
    }
};

TEST(UrlSchemeDetect, LengthRuleAndNames) {
    struct Case {
        std::string text;
        bool found;
        uint32_t id;
        std::string scheme_text;
    };
    const Case cases[] = {
        // Up to 8 bytes the walk may reach the end; beyond, it stops 4 bytes before it and the
        // ':' must lie at least 2 bytes before that stop.
        {"http://a", true, 1, "http:"},
        {"http://ab", false, 0, ""},
        {"http://abc", true, 1, "http:"},
        {"https://ab", false, 0, ""},
        {"https://abc", true, 2, "https:"},
        {"tel:12345", true, 6, "tel:"},
        {"tel:1234", true, 6, "tel:"},
        {"tel:", false, 0, ""},  // the ':' is 1 byte before the stop
        {"ftp", false, 0, ""},
        {"HTTP://host", true, 1, "HTTP:"},
        {"MailTo:someone@example.com", true, 7, "MailTo:"},
        {"sftp://host", true, 5, "sftp:"},
        {"ftps://host", true, 4, "ftps:"},
        {"ftp://host", true, 3, "ftp:"},
        {"url=http://xyz.com", true, 1, "http:"},
        {"a=b=https://xyz.com", true, 2, "https:"},
        {"url=http://x", false, 0, ""},  // the ':' is at the stop
        {"http: //x.y.z", false, 0, ""},
        {"http:\t//x.y.z", false, 0, ""},
        {"gopher://host", false, 0, ""},
        {"x+http://host.example", false, 0, ""},
        {"ht tp://host.example", false, 0, ""},
        {"=:host.example", false, 0, ""},
    };
    for (const Case &c : cases) {
        vq_string t = S(c.text);
        vq_string scheme{};
        // Starts at a value no scheme has, so a detector that returns true without writing the id
        // is caught.
        uint32_t id = 99;
        const char *after = nullptr;
        bool found = url_scheme_detect(&t, &scheme, &id, &after);
        EXPECT_EQ(found, c.found) << c.text;
        // Outputs are compared only when both sides agree that a scheme exists; a disagreement has
        // already been reported above.
        if (!found || !c.found) continue;
        EXPECT_EQ(id, c.id) << c.text;
        EXPECT_EQ(Str(scheme), c.scheme_text) << c.text;
        // The scheme text includes the ':', so the end of that view is where the remainder of the
        // URL begins.
        EXPECT_EQ(after, scheme.data + scheme.len) << c.text;
    }
    EXPECT_FALSE(url_scheme_detect(nullptr, nullptr, nullptr, nullptr));
}

// When detection refuses a short text, the parser does not fail: it marks the scheme as implied,
// keeps id 0 and hands the whole text on, "http:" included, as the remainder.
TEST(UrlSchemeDetect, TooShortForTheRuleIsImplied) {
    for (const char *t : {"http://ab", "https://ab"}) {
        Parsed p(t);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.m.general_flags, SCHEME_IMPLIED) << t;
        EXPECT_EQ(p.m.scheme.id, 0u);
        EXPECT_EQ(p.m.scheme_text.len, 0u);
        EXPECT_EQ(Str(p.m.rest), t);
        // Without separators at its start the whole text is a relative path.
        EXPECT_EQ(p.m.anchor_flags, ANCHOR_PATH);
        EXPECT_EQ(Str(p.m.path.raw), t);
    }
    Parsed a("http://a");
    EXPECT_EQ(a.m.general_flags, 0u);
    EXPECT_EQ(a.m.scheme.id, URL_SCHEME_HTTP);
    EXPECT_EQ(Str(a.m.host), "a");
}

TEST(UrlSchemeLookup, TableIsSortedAndCaseless) {
    // Strictly less, so the check rules out duplicate names as well as wrong order. Ids do not
    // follow this order: "ftp" sorts before "http" but has id 3 against 1.
    for (size_t i = 1; i < URL_SCHEME_COUNT; ++i)
        EXPECT_LT(strcmp(url_scheme_table[i - 1].name, url_scheme_table[i].name), 0);
    const std::pair<const char *, uint32_t> names[] = {{"http", 1}, {"HTTPS", 2}, {"Ftp", 3},   {"ftpS", 4},
                                                       {"sftp", 5}, {"TEL", 6},   {"mailto", 7}};
    for (auto [name, id] : names) {
        std::string n = name;
        vq_string s = S(n);
        uint32_t got = 0;
        EXPECT_TRUE(url_scheme_lookup(&s, &got)) << name;
        EXPECT_EQ(got, id) << name;
    }
    // Near misses on both sides: prefixes such as "htt", extensions such as "httpx", and the empty
    // name. A lookup that compares only the shorter length would accept some of them.
    for (const char *name : {"", "htt", "httpx", "ft", "mailtoo", "z"}) {
        std::string n = name;
        vq_string s = S(n);
        EXPECT_FALSE(url_scheme_lookup(&s, nullptr)) << name;
    }
}

// A known id decides the name even though scheme.name holds something else; only id 0 falls back
// to the text as it was found, with its case kept.
TEST(UrlSchemeCanonical, ByIdElseAsFound) {
    url_match m{};
    const char *names[] = {"http", "https", "ftp", "ftps", "sftp", "tel", "mailto"};
    std::string upper = "WHATEVER";
    m.scheme.name = S(upper);
    for (uint32_t id = 1; id <= 7; ++id) {
        m.scheme.id = id;
        EXPECT_EQ(Str(url_scheme_canonical(&m)), names[id - 1]);
    }
    m.scheme.id = 0;
    EXPECT_EQ(Str(url_scheme_canonical(&m)), "WHATEVER");
}

TEST(UrlMatchParse, RecordFields) {
    // The leading blanks and tab are trimmed before the text is recorded, and the mixed case of
    // the host is left as written. Every component occurs once, so a view that is off by one byte
    // shows up in exactly one expectation.
    Parsed p("  \thttp://user:pw@Example.COM:8080/a/b?x=1#frag");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(Str(p.m.text), "http://user:pw@Example.COM:8080/a/b?x=1#frag");
    EXPECT_EQ(Str(p.m.decoded_text), Str(p.m.text));
    EXPECT_EQ(Str(p.m.scheme_text), "http:");
    // The name leaves out the ':' that scheme_text keeps.
    EXPECT_EQ(Str(p.m.scheme.name), "http");
    EXPECT_EQ(Str(p.m.rest), "//user:pw@Example.COM:8080/a/b?x=1#frag");
    EXPECT_EQ(Str(p.m.hier), Str(p.m.rest));
    EXPECT_EQ(Str(p.m.authority), "user:pw@Example.COM:8080");
    EXPECT_EQ(Str(p.m.userinfo), "user:pw");
    EXPECT_EQ(Str(p.m.user), "user");
    EXPECT_EQ(Str(p.m.password), "pw");
    EXPECT_EQ(Str(p.m.host_raw), "Example.COM");
    EXPECT_EQ(Str(p.m.host), "Example.COM");
    EXPECT_EQ(Str(p.m.host_detail.text), "Example.COM");
    EXPECT_EQ(p.m.host_kind, URL_HOST_NAME);
    EXPECT_EQ(Str(p.m.port_raw), "8080");
    EXPECT_EQ(p.m.port, 8080u);
    EXPECT_EQ(p.m.port_flags, 0u);
    EXPECT_EQ(p.m.authority_flags, AUTHORITY_USERINFO | AUTHORITY_PORT);
    EXPECT_EQ(Str(p.m.path.raw), "/a/b");
    EXPECT_EQ(p.m.path.segment_count, 2u);
    EXPECT_EQ(Str(p.m.query.raw), "x=1");
    EXPECT_EQ(p.m.query.item_count, 1u);
    EXPECT_EQ(Str(p.m.fragment), "frag");
    EXPECT_EQ(p.m.anchor_flags, ANCHOR_AUTHORITY | ANCHOR_PATH | ANCHOR_QUERY | ANCHOR_FRAGMENT);
    EXPECT_EQ(p.m.general_flags, 0u);
    EXPECT_EQ(p.m.depth, 0u);
    EXPECT_EQ(p.m.base.len, 0u);
    EXPECT_EQ(p.m.joined.len, 0u);
    // Nothing needed decoding or rebuilding: no scratch was allocated.
    EXPECT_EQ(p.block, nullptr);
}

TEST(UrlMatchParse, ComponentSplit) {
    struct Case {
        std::string text;
        uint32_t anchors;
        std::string authority, path, query, fragment;
    };
    const Case cases[] = {
        {"http://h", ANCHOR_AUTHORITY, "h", "", "", ""},
        {"http://h?q#f", ANCHOR_AUTHORITY | ANCHOR_QUERY | ANCHOR_FRAGMENT, "h", "", "q", "f"},
        {"http://h#f?q", ANCHOR_AUTHORITY | ANCHOR_FRAGMENT, "h", "", "", "f?q"},
        {"http://h\\p?q", ANCHOR_AUTHORITY | ANCHOR_PATH | ANCHOR_QUERY, "h", "\\p", "q", ""},
        {"http://h/p#f#g", ANCHOR_AUTHORITY | ANCHOR_PATH | ANCHOR_FRAGMENT, "h", "/p", "", "f#g"},
        {"http:/\\/h/p", ANCHOR_AUTHORITY | ANCHOR_PATH | ANCHOR_BACKSLASH | ANCHOR_EXTRA_SLASH, "h", "/p",
         "", ""},
        {"http:\\\\h", ANCHOR_AUTHORITY | ANCHOR_BACKSLASH, "h", "", "", ""},
        {"http:////h", ANCHOR_AUTHORITY | ANCHOR_EXTRA_SLASH, "h", "", "", ""},
        {"http://", ANCHOR_AUTHORITY, "", "", "", ""},
        {"http:/host/p", ANCHOR_PATH, "", "/host/p", "", ""},
        {"mailto:a@b.c?subject=x", ANCHOR_PATH | ANCHOR_QUERY, "", "a@b.c", "subject=x", ""},
        {"tel:1", ANCHOR_PATH, "", "1", "", ""},
        {"http:?q", ANCHOR_PATH | ANCHOR_QUERY, "", "", "q", ""},
    };
    for (const Case &c : cases) {
        Parsed p(c.text);
        ASSERT_TRUE(p.ok) << c.text;
        EXPECT_EQ(p.m.anchor_flags, c.anchors) << c.text;
        EXPECT_EQ(Str(p.m.authority), c.authority) << c.text;
        EXPECT_EQ(Str(p.m.path.raw), c.path) << c.text;
        EXPECT_EQ(Str(p.m.query.raw), c.query) << c.text;
        EXPECT_EQ(Str(p.m.fragment), c.fragment) << c.text;
    }
}

TEST(UrlMatchParse, UserinfoLastChunkWins) {
    // The host starts after the last '@', and the userinfo is only the piece directly before it,
    // so "a" is dropped rather than joined to "b".
    Parsed p("http://a@b@host/");
    EXPECT_EQ(Str(p.m.userinfo), "b");
    EXPECT_EQ(Str(p.m.user), "b");
    // A null pointer means there was no ':' at all, in contrast to the empty but present password
    // of "user:@h" below.
    EXPECT_EQ(p.m.password.data, nullptr);
    EXPECT_EQ(Str(p.m.host), "host");
    EXPECT_TRUE(p.m.authority_flags & AUTHORITY_USERINFO);

    // A run of '@' counts as one separator. Otherwise the doubled one before the host would leave
    // an empty last piece and lose "x:y".
    Parsed runs("http://a@@@x:y@@host/");
    EXPECT_EQ(Str(runs.m.userinfo), "x:y");
    EXPECT_EQ(Str(runs.m.user), "x");
    EXPECT_EQ(Str(runs.m.password), "y");
    EXPECT_EQ(Str(runs.m.host), "host");

    Parsed empty_pw("http://user:@h/");
    EXPECT_NE(empty_pw.m.password.data, nullptr);
    EXPECT_EQ(empty_pw.m.password.len, 0u);

    // The escapes decode to 'A' and ':'. The decoded colon becomes part of the password "p:ss" and
    // does not split it again.
    Parsed decoded("http://us%41er:p%3Ass@h/");
    EXPECT_EQ(Str(decoded.m.user), "usAer");
    EXPECT_EQ(Str(decoded.m.password), "p:ss");
    EXPECT_EQ(decoded.m.userinfo_flags, USERINFO_ENCODED);

    // Every chunk's escapes count, even where a later chunk wins.
    Parsed earlier("http://%41@b@h/");
    EXPECT_EQ(Str(earlier.m.user), "b");
    EXPECT_EQ(earlier.m.userinfo_flags, USERINFO_ENCODED);

    // Userinfo followed directly by the path is still a successful parse, with no host kind and an
    // empty host.
    Parsed nothing_left("http://user@/");
    EXPECT_EQ(nothing_left.m.host_kind, URL_HOST_NONE);
    EXPECT_EQ(nothing_left.m.host.len, 0u);
}

TEST(UrlMatchParse, AuthorityWhitespaceIsRemoved) {
    // The blank and the tab have to go before host and port are split, or "8", tab, "0" would not
    // read as port 80. The joined bytes no longer exist side by side in the input, so this parse
    // needs scratch and returns a block.
    Parsed p("http://ho st:8\t0/x");
    EXPECT_EQ(p.m.authority_flags, AUTHORITY_WHITESPACE | AUTHORITY_PORT);
    EXPECT_EQ(Str(p.m.authority), "host:80");
    EXPECT_EQ(Str(p.m.host), "host");
    EXPECT_EQ(p.m.port, 80u);
    EXPECT_NE(p.block, nullptr);
}

TEST(UrlMatchParse, IPv4Hosts) {
    struct Case {
        std::string host;
        // Kind 2 speaks of the form, not of success: "1.2.3.4.5" is made of numbers and dots and
        // gets kind 2, but its ip_kind stays 0 because no address comes out. Kind 1 is an ordinary
        // name, such as "1a.b".
        uint32_t host_kind;
        uint32_t ip_kind;
        std::string address;  // formatted, when valid
        uint32_t ip_flags;
        std::string detail;
    };
    const Case cases[] = {
        {"192.168.1.1", 2, 1, "192.168.1.1", 0, "192.168.1.1"},
        {"3232235777", 2, 1, "192.168.1.1", IP_PACKED, "3232235777"},
        {"0xC0.0250.1.1", 2, 1, "192.168.1.1", IP_NON_DECIMAL, "0xC0.0250.1.1"},
        {"1.2.3.4.", 2, 1, "1.2.3.4", IP_TRAILING_DOT, "1.2.3.4"},
        {"1.2.3.", 2, 0, "", 0, "1.2.3."},
        {"1.2.3.4.5", 2, 0, "", 0, "1.2.3.4.5"},
        {"1.2.3", 2, 1, "1.2.0.3", IP_PACKED, "1.2.3"},
        {"1.2", 2, 1, "1.0.0.2", IP_PACKED, "1.2"},
        {"7", 2, 1, "0.0.0.7", IP_PACKED, "7"},
        {"1.300", 2, 1, "1.0.1.44", IP_PACKED, "1.300"},
        {"1.2.3.300", 2, 1, "1.2.3.44", IP_PACKED | IP_OVERFLOW, "1.2.3.300"},
        {"4294967296", 2, 1, "0.0.0.0", IP_PACKED | IP_OVERFLOW, "4294967296"},
        {"300.1.1.1", 2, 0, "", IP_PACKED, "300.1.1.1"},  // the packed part is followed by more
        {"08.1.1.1", 2, 1, "8.1.1.1", 0, "08.1.1.1"},
        {"010.1.1.1", 2, 1, "8.1.1.1", IP_NON_DECIMAL, "010.1.1.1"},
        {"00.1.1.1", 2, 1, "0.1.1.1", 0, "00.1.1.1"},
        {"0x", 2, 1, "0.0.0.0", IP_NON_DECIMAL | IP_PACKED, "0x"},
        {"0x11111111111111111.1.1.1", 2, 0, "", IP_NON_DECIMAL | IP_OVERFLOW | IP_PACKED,
         "0x11111111111111111.1.1.1"},
        {"1.0x000000000000000000002.3.4", 2, 1, "1.2.3.4", IP_NON_DECIMAL, "1.0x000000000000000000002.3.4"},
        {"1a.b", 1, 0, "", 0, "1a.b"},
        {"1..2", 1, 0, "", 0, "1..2"},
        {"1.2.3.4x", 1, 0, "", 0, "1.2.3.4x"},
        {"a1.2.3.4", 1, 0, "", 0, "a1.2.3.4"},
        {"1.2.3.4..", 1, 0, "", 0, "1.2.3.4"},  // not IPv4: a name with its trailing dots cut
    };
    for (const Case &c : cases) {
        Parsed p("http://" + c.host + "/x");
        ASSERT_TRUE(p.ok) << c.host;
        EXPECT_EQ(p.m.general_flags, 0u) << c.host;
        EXPECT_EQ(p.m.host_kind, c.host_kind) << c.host;
        EXPECT_EQ(p.m.host_detail.ip_kind, c.ip_kind) << c.host;
        // Without a valid address there is nothing to format; such rows are checked by kind, flags
        // and text only.
        if (c.ip_kind == 1) {
            EXPECT_EQ(p.ip(), c.address) << c.host;
        }
        if (c.host_kind == 2) {
            EXPECT_EQ(p.m.host_detail.ip_flags, c.ip_flags) << c.host;
            EXPECT_EQ(p.m.host_flags, 0u) << c.host;  // a trailing dot of an IP is an IP flag
        }
        EXPECT_EQ(Str(p.m.host_detail.text), c.detail) << c.host;
    }
    Parsed packed("http://3232235777/");
    url_flag_union_t u;
    url_flag_union_build(&packed.m, &u);
    // Word 5 of the union carries the IP flags, and only the packed bit is expected in it.
    EXPECT_EQ(u.words[5], IP_PACKED);  // IP_PACKED only
    // The address bytes are stored most significant first, whatever the byte order of the machine.
    EXPECT_EQ(packed.m.host_detail.address[0], 192);
    EXPECT_EQ(packed.m.host_detail.address[3], 1);
}

TEST(UrlMatchParse, BracketedHosts) {
    // The colons inside the brackets must not be taken for the port separator; only the one after
    // ']' starts the port.
    Parsed v6("http://[::1]:8080/");
    EXPECT_EQ(v6.m.host_kind, URL_HOST_IP);
    EXPECT_EQ(v6.m.host_detail.ip_kind, URL_IP_V6);
    EXPECT_EQ(v6.ip(), "::1");
    EXPECT_EQ(v6.m.host_flags, HOST_BRACKETED);
    EXPECT_EQ(Str(v6.m.host_raw), "[::1]");
    EXPECT_EQ(Str(v6.m.host_detail.text), "::1");
    EXPECT_EQ(v6.m.authority_flags, AUTHORITY_PORT);
    EXPECT_EQ(v6.m.port, 8080u);

    // Encoded brackets count as brackets, and the colons between them are still not a port. The
    // raw view keeps the escapes while host holds the decoded form.
    Parsed enc("http://%5B::1%5D/");
    EXPECT_EQ(enc.m.host_kind, URL_HOST_IP);
    EXPECT_EQ(enc.m.host_detail.ip_kind, URL_IP_V6);
    EXPECT_EQ(enc.ip(), "::1");
    EXPECT_EQ(enc.m.host_flags, HOST_BRACKETED | HOST_ENCODED);
    EXPECT_EQ(Str(enc.m.host_raw), "%5B::1%5D");
    EXPECT_EQ(Str(enc.m.host), "[::1]");
    EXPECT_EQ(enc.m.authority_flags, 0u);

    Parsed lower("http://%5b::1%5d:81/");
    EXPECT_EQ(lower.m.host_detail.ip_kind, URL_IP_V6);
    EXPECT_EQ(lower.m.port, 81u);

    Parsed v4("http://[1.2.3.4]/");
    EXPECT_EQ(v4.m.host_kind, URL_HOST_IP);
    EXPECT_EQ(v4.m.host_detail.ip_kind, URL_IP_V4);
    EXPECT_EQ(v4.ip(), "1.2.3.4");

    // The brackets alone decide that the host is an IP. Unusable content shows up as an invalid
    // ip_kind, so a caller has to check both fields before using the address.
    Parsed junk("http://[junk]/");
    EXPECT_EQ(junk.m.host_kind, URL_HOST_IP);
    EXPECT_EQ(junk.m.host_detail.ip_kind, URL_IP_INVALID);
    EXPECT_EQ(Str(junk.m.host_detail.text), "junk");

    Parsed empty("http://[]/");
    EXPECT_EQ(empty.m.host_kind, URL_HOST_IP);
    EXPECT_EQ(empty.m.host_detail.ip_kind, URL_IP_INVALID);

    // An address too long for an IPv6 text.
    Parsed longer("http://[0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:1]/");
    EXPECT_EQ(longer.m.host_detail.ip_kind, URL_IP_INVALID);

    // With no closing bracket the host has no kind, but its text is kept, and the colons in it are
    // not searched for a port.
    Parsed open("http://[::1/x");
    EXPECT_EQ(open.m.host_kind, URL_HOST_NONE);
    EXPECT_EQ(Str(open.m.host), "[::1");
    EXPECT_EQ(open.m.host_flags, 0u);
    EXPECT_EQ(open.m.authority_flags, 0u);

    Parsed open_enc("http://%5B%3A%3A1/x");
    EXPECT_EQ(open_enc.m.host_kind, URL_HOST_NONE);
    EXPECT_EQ(Str(open_enc.m.host), "[::1");
    EXPECT_EQ(open_enc.m.host_flags, HOST_ENCODED);

    // A byte between ']' and ':' spoils the bracketed form, and then ":80" stays in the host text
    // instead of becoming a port.
    Parsed trailing("http://[::1]x:80/");
    EXPECT_EQ(trailing.m.host_kind, URL_HOST_NONE);
    EXPECT_EQ(Str(trailing.m.host), "[::1]x:80");
    EXPECT_EQ(trailing.m.authority_flags, 0u);

    // An IPv4-mapped address keeps the IPv6 kind; neither the parser nor the conversion reduces it
    // to IPv4.
    Parsed mapped("http://[::ffff:1.2.3.4]/");
    EXPECT_EQ(mapped.m.host_detail.ip_kind, URL_IP_V6);
    vq_ip ip = url_host_ip(&mapped.m.host_detail);
    EXPECT_EQ(ip.kind, VQ_IP_V6);
}

TEST(UrlMatchParse, Ports) {
    struct Case {
        std::string authority;
        uint32_t port;
        uint32_t flags;
        std::string host;
    };
    // The last ':' splits host from port, so "a:b:80" leaves "a:b", and a run of colons before the
    // digits is dropped, so "host::80" leaves "host". Values are kept modulo 65536: 99999 becomes
    // 34463 and 65536 becomes 0, both with the overflow flag. 0x50 and octal 0120 are both 80.
    const Case cases[] = {
        {"host:80", 80, 0, "host"},
        {"host:0x50", 80, PORT_NON_DECIMAL, "host"},
        {"host:0120", 80, PORT_NON_DECIMAL, "host"},
        {"host:00", 0, 0, "host"},
        {"host:080", 80, 0, "host"},  // '0' and a non-octal digit: decimal
        {"host:99999", 99999 & 0xFFFF, PORT_OVERFLOW, "host"},
        {"host:65535", 65535, 0, "host"},
        {"host:65536", 0, PORT_OVERFLOW, "host"},
        {"host:", 0, PORT_UNPARSABLE, "host"},
        {"host:8a", 0, PORT_UNPARSABLE, "host"},
        {"host:a8", 0, PORT_UNPARSABLE, "host"},
        {"host:%38%30", 80, PORT_ENCODED, "host"},
        {"host:99999999999999999999999", 0, PORT_OVERFLOW, "host"},
        {"host::80", 80, 0, "host"},
        {"::80", 80, 0, ""},
        {"a:b:80", 80, 0, "a:b"},
    };
    for (const Case &c : cases) {
        Parsed p("http://" + c.authority + "/");
        ASSERT_TRUE(p.ok) << c.authority;
        EXPECT_TRUE(p.m.authority_flags & AUTHORITY_PORT) << c.authority;
        EXPECT_EQ(p.m.port_flags, c.flags) << c.authority;
        // An unparsable port has no value to compare, and the 23-digit port is checked by its
        // overflow flag alone.
        if (!(c.flags & PORT_UNPARSABLE) && c.authority != "host:99999999999999999999999") {
            EXPECT_EQ(p.m.port, c.port) << c.authority;
        }
        EXPECT_EQ(Str(p.m.host), c.host) << c.authority;
    }
    Parsed none("http://host/");
    EXPECT_EQ(none.m.authority_flags, 0u);
    url_flag_union_t u;
    url_flag_union_build(&none.m, &u);
    // Without a port in the authority, the port word of the union stays 0.
    EXPECT_EQ(u.words[7], 0u);
}

TEST(UrlMatchParse, HostNames) {
    // Trimming runs once in a fixed order, dots first and closing punctuation second: "a.b)."
    // loses the dot, then the ')', leaving "a.b". Only host_detail.text is trimmed; host keeps
    // everything.
    Parsed p("http://a.b).");
    EXPECT_EQ(p.m.host_kind, URL_HOST_NAME);
    EXPECT_EQ(p.m.host_flags, HOST_TRAILING_DOT);
    EXPECT_EQ(Str(p.m.host), "a.b).");
    EXPECT_EQ(Str(p.m.host_detail.text), "a.b");

    struct Case {
        std::string host;
        uint32_t flags;
        std::string detail;
    };
    // "a.b.)" shows the order from the other side: it does not end in a dot, so no flag is set,
    // and the dot uncovered by cutting ')' remains. A trailing hyphen is not trimmed. Text made
    // only of dots or punctuation ends up empty. An invalid escape such as "%zz" stays literal and
    // does not set the encoded flag.
    const Case cases[] = {
        {"example.com", 0, "example.com"},
        {"example.com..", HOST_TRAILING_DOT, "example.com"},
        {"a-b.c-", 0, "a-b.c-"},
        {"a.b.)", 0, "a.b."},
        {"a.b!\"", 0, "a.b"},
        {"...", HOST_TRAILING_DOT, ""},
        {")", 0, ""},
        {"ex%61mple.com", HOST_ENCODED, "example.com"},
        {"ex%zzmple.com", 0, "ex%zzmple.com"},
        {"%31.2.3.4", HOST_ENCODED, "1.2.3.4"},  // decoded first, then an IPv4 form
    };
    for (const Case &c : cases) {
        Parsed q("http://" + c.host + "/");
        EXPECT_EQ(q.m.host_flags, c.flags) << c.host;
        EXPECT_EQ(Str(q.m.host_detail.text), c.detail) << c.host;
    }
    Parsed ip("http://%31.2.3.4/");
    EXPECT_EQ(ip.m.host_kind, URL_HOST_IP);
    EXPECT_EQ(ip.ip(), "1.2.3.4");
}

TEST(UrlParseNumber, Forms) {
    struct Case {
        std::string text;
        bool ok;
        uint64_t value;
        size_t end;
        uint32_t bits;
    };
    const uint32_t N = URL_NUMBER_NON_DECIMAL;
    const uint32_t O = URL_NUMBER_OVERFLOW;
    // For octal input the non-decimal bit is set only when the value is not zero, so "00" has no
    // bits, while a bare "0x" has it with value 0. Too many digits are consumed but only the last
    // ones count: 16 hex, 22 octal, 20 decimal. Among those 20, the digit that would pass the
    // 64-bit limit is consumed but not added, which leaves 2^64 as 1844674407370955161.
    const Case cases[] = {
        {"", false, 0, 0, 0},
        {"a", false, 0, 0, 0},
        {"x1", false, 0, 0, 0},
        {"0", true, 0, 1, 0},
        {"08", true, 8, 2, 0},
        {"123abc", true, 123, 3, 0},
        {"0x", true, 0, 2, N},
        {"0X1f", true, 31, 4, N},
        {"0x0000000000000000000000ff", true, 255, 26, N},
        {"0xffffffffffffffff", true, UINT64_MAX, 18, N},
        {"0x1ffffffffffffffff", true, UINT64_MAX, 19, N | O},  // the last 16 digits count
        {"0xg", true, 0, 2, N},
        {"0777", true, 511, 4, N},
        {"00", true, 0, 2, 0},
        {"0009", true, 0, 3, 0},  // octal "000", then '9' is left
        {"01777777777777777777777", true, UINT64_MAX, 23, N},
        {"02000000000000000000000", true, 0, 23, O},   // 2^64 wraps to 0: not "non-zero"
        {"010000000000000000000000", true, 0, 24, O},  // 23 digits: only the last 22 count
        {"18446744073709551615", true, UINT64_MAX, 20, 0},
        {"18446744073709551616", true, 1844674407370955161ull, 20, O},
        {"100000000000000000001", true, 1, 21, O},          // 21 digits: the last 20 count
        {"0000000000000000000000000042", true, 34, 28, N},  // leading zeros, then octal 42
        {"0000000000000000000000000089", true, 0, 26, 0},   // octal zeros end at the 8
    };
    for (const Case &c : cases) {
        // The starting values match no expected result, so an output that was left unwritten is
        // noticed.
        uint64_t value = 777;
        const char *next = nullptr;
        uint32_t bits = 777;
        const char *p = c.text.data();
        bool ok = url_parse_number(p, p + c.text.size(), &value, &next, &bits);
        EXPECT_EQ(ok, c.ok) << c.text;
        // On failure only the return value is checked; the outputs carry no meaning then.
        if (!ok) continue;
        EXPECT_EQ(value, c.value) << c.text;
        // The end position shows where a caller goes on reading: "0009" stops after three octal
        // zeros and leaves the '9' for whatever follows.
        EXPECT_EQ(static_cast<size_t>(next - p), c.end) << c.text;
        EXPECT_EQ(bits, c.bits) << c.text;
    }
}

TEST(UrlPercentDecode, ValidEscapesOnly) {
    struct Case {
        std::string in, out;
        bool escaped;
    };
    // Decoding makes one pass and does not look at its own output again: "%2541" gives "%41", not
    // "A". In "%%41" the first '%' is no escape and is copied, after which "%41" still decodes.
    // The zero byte from "%00" is ordinary output, so the length has to be used, not a terminator.
    const Case cases[] = {
        {"", "", false},
        {"abc", "abc", false},
        {"%41%4a%4A", "AJJ", true},
        {"%zz%4", "%zz%4", false},
        {"%", "%", false},
        {"%%41", "%A", true},
        {"a%2", "a%2", false},
        {"%00x", std::string("\0x", 2), true},
        {"%ff%FF", "\xff\xff", true},
        {"%2541", "%41", true},
    };
    for (const Case &c : cases) {
        vq_string s = S(c.in);
        EXPECT_EQ(url_has_percent_escape(&s), c.escaped) << c.in;
        std::string buf(c.in.size() + 1, '#');
        size_t n = url_percent_decode(&s, buf.data());
        EXPECT_EQ(buf.substr(0, n), c.out) << c.in;
        // Decoding over the source works because the output never overtakes the reading position:
        // an escape turns three bytes into one and other bytes are copied one for one. Both
        // routines must give the same result.
        std::string inplace = c.in;
        n = url_percent_decode_inplace(inplace.data(), inplace.size());
        EXPECT_EQ(inplace.substr(0, n), c.out) << c.in;
    }
}

TEST(UrlHostIp, KindsToAddresses) {
    url_host_detail d{};
    vq_ip ip = url_host_ip(&d);
    EXPECT_EQ(ip.kind, VQ_IP_NONE);
    d.ip_kind = URL_IP_V4;
    d.address[0] = 10;
    d.address[3] = 7;
    ip = url_host_ip(&d);
    EXPECT_EQ(ip.kind, VQ_IP_V4);
    // The four bytes 10, 0, 0, 7 are combined with the first one on top.
    EXPECT_EQ(ip.v4, 0x0A000007u);  // host order
    d.ip_kind = URL_IP_V6;
    ip = url_host_ip(&d);
    EXPECT_EQ(ip.kind, VQ_IP_V6);
    // The same bytes now fill the start of the 16-byte form in their stored order, without any
    // swap.
    EXPECT_EQ(ip.v6[0], 10);
    EXPECT_EQ(ip.v6[3], 7);
    // A kind outside the known ones is treated like no address, and so is a null detail.
    d.ip_kind = 5;
    EXPECT_EQ(url_host_ip(&d).kind, VQ_IP_NONE);
    EXPECT_EQ(url_host_ip(nullptr).kind, VQ_IP_NONE);
}

TEST(UrlFlagNames, TableAndCaselessLookup) {
    EXPECT_STREQ(url_flag_table[0].name, "SCHEME_IMPLIED");
    EXPECT_STREQ(url_flag_table[URL_FLAG_COUNT - 1].name, "PORT_OVERFLOW");
    // Pinning the first, last and one inner row makes an insertion or reordering in the table
    // visible.
    EXPECT_STREQ(url_flag_table[39].name, "USERINFO_ENCODED");
    std::set<std::pair<uint32_t, uint16_t>> seen;
    for (const url_flag_name &row : url_flag_table) {
        // No two names may share a word and bit, since a flag word could then not be traced back
        // to a single name.
        EXPECT_TRUE(seen.insert({row.word, row.bit}).second) << row.name;
        // Word 0 holds no flags, and the union has ten words, so valid rows lie between 1 and 9.
        EXPECT_GE(row.word, 1u);
        EXPECT_LE(row.word, 9u);
        std::string upper = row.name;
        std::string lower = upper;
        for (char &c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        for (const std::string &n : {upper, lower}) {
            vq_string s = S(n);
            uint32_t word = 0;
            uint16_t bit = 0;
            ASSERT_TRUE(url_flag_lookup(&s, &word, &bit)) << n;
            EXPECT_EQ(word, row.word) << n;
            EXPECT_EQ(bit, row.bit) << n;
        }
    }
    // A match has to cover the whole name: prefixes, added characters and '-' in place of '_' all
    // fail. Both outputs may be null on this path.
    for (const char *n : {"", "IP", "SCHEME_IMPLIEDX", "SCHEME-IMPLIED", "PATH_", "ZZZ", "A"}) {
        std::string name = n;
        vq_string s = S(name);
        EXPECT_FALSE(url_flag_lookup(&s, nullptr, nullptr)) << n;
    }
}

TEST(UrlFlagUnion, WordsFollowTheAnchors) {
    // Every flag field is filled, even those of parts the anchors do not announce, so the test
    // shows that the anchors decide what is copied and not the field contents.
    url_match m{};
    m.general_flags = 0x101;
    m.anchor_flags = 0;
    m.authority_flags = AUTHORITY_USERINFO | AUTHORITY_PORT;
    m.host_flags = 0x4;
    m.host_kind = URL_HOST_IP;
    m.host_detail.ip_flags = 0x8;
    m.userinfo_flags = 0x1;
    m.port_flags = 0x2;
    m.path.flags = 0x400;
    m.query.flags = 0x2;
    url_flag_union_t u;
    url_flag_union_build(&m, &u);
    // With no anchors, only the general flags in word 1 get through.
    const uint16_t none[10] = {0, 0x101, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(u.words, none, sizeof none), 0);

    m.anchor_flags = ANCHOR_AUTHORITY | ANCHOR_PATH | ANCHOR_QUERY;
    url_flag_union_build(&m, &u);
    // In order from word 1: general, anchor, authority, host, IP, userinfo, port, path and query
    // flags.
    const uint16_t all[10] = {0, 0x101, 0x7, 0x3, 0x4, 0x8, 0x1, 0x2, 0x400, 0x2};
    EXPECT_EQ(memcmp(u.words, all, sizeof all), 0);

    // Three words depend on more than the anchors: the IP word needs an IP host, and the userinfo
    // and port words need their authority bits. The fields still hold 0x8, 0x1 and 0x2 here, yet
    // the words must be 0.
    m.host_kind = URL_HOST_NAME;
    m.authority_flags = 0;
    url_flag_union_build(&m, &u);
    EXPECT_EQ(u.words[3], 0u);
    EXPECT_EQ(u.words[5], 0u);
    EXPECT_EQ(u.words[6], 0u);
    EXPECT_EQ(u.words[7], 0u);
    EXPECT_EQ(u.words[8], 0x400u);
}

TEST(UrlScratch, ReuseChainAndDetach) {
    url_scratch s{};
    // The reset only records the size; the first block appears with the first allocation and has
    // room for at least 8 bytes per input byte, here 800.
    url_scratch_reset(&s, 100);
    EXPECT_EQ(url_scratch_detach(&s), nullptr);  // nothing allocated yet
    char *a = url_scratch_alloc(&s, 10);
    ASSERT_NE(a, nullptr);
    url_scratch_block *first = s.block;
    ASSERT_NE(first, nullptr);
    EXPECT_GE(first->capacity, 800u);
    memcpy(a, "0123456789", 10);
    // Gives back the tail of the latest allocation, here 6 of 10 bytes. The next slice starts
    // directly behind the 4 kept ones, with no padding for alignment.
    url_scratch_shrink_last(&s, 4);
    char *b = url_scratch_alloc(&s, 4);
    EXPECT_EQ(b, a + 4);  // the rest of the last allocation came back

    // Past the first block: a second block, the first stays in place with its bytes.
    char *big = url_scratch_alloc(&s, first->capacity);
    ASSERT_NE(big, nullptr);
    EXPECT_NE(first->next, nullptr);
    EXPECT_EQ(s.block, first);
    EXPECT_EQ(memcmp(a, "0123", 4), 0);
    memset(big, 'x', first->capacity);

    // A smaller URL reuses the first block and drops the rest of the chain.
    url_scratch_reset(&s, 50);
    char *c = url_scratch_alloc(&s, 1);
    EXPECT_EQ(s.block, first);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(c, a);

    // A larger one replaces it.
    url_scratch_reset(&s, 100000);
    ASSERT_NE(url_scratch_alloc(&s, 1), nullptr);
    EXPECT_GE(s.block->capacity, 800000u);

    // Detaching passes ownership to the caller, who must free the chain; the scratch itself is
    // empty afterwards and can be reset and used again.
    url_scratch_block *taken = url_scratch_detach(&s);
    EXPECT_NE(taken, nullptr);
    EXPECT_EQ(s.block, nullptr);
    url_scratch_block_free(taken);
    url_scratch_reset(&s, 10);
    EXPECT_NE(url_scratch_alloc(&s, 5), nullptr);
    url_scratch_free(&s);
    EXPECT_EQ(s.block, nullptr);
    url_scratch_block_free(nullptr);
}

TEST(UrlScratch, ManyAllocationsNeverFail) {
    // Far past 8 bytes per unit: the chain keeps growing and every slice keeps its bytes.
    url_scratch s{};
    url_scratch_reset(&s, 4);
    std::vector<std::pair<char *, char>> slices;
    for (int i = 0; i < 2000; ++i) {
        // The sizes run from 1 to 97, so slices meet the block ends at changing offsets. About
        // 98000 bytes are requested in total, against an estimate of 32 for a size of 4.
        size_t n = static_cast<size_t>(1 + i % 97);
        char *p = url_scratch_alloc(&s, n);
        ASSERT_NE(p, nullptr);
        char fill = static_cast<char>('a' + i % 26);
        memset(p, fill, n);
        slices.push_back({p, fill});
    }
    // Checked only after all allocations are done, because growing the chain must not move or
    // overwrite earlier slices.
    for (auto [p, fill] : slices) EXPECT_EQ(*p, fill);
    url_scratch_free(&s);
}

TEST(UrlMatchTake, MovesTheChain) {
    std::string text = "http://h/%41";
    url_scratch s{};
    url_match m{};
    // Builds by hand the state that url_match_parse_parts expects after scheme detection: "http:"
    // is 5 bytes, the name 4, and the remainder starts behind the colon.
    m.text = m.decoded_text = S(text);
    m.scheme_text = vq_string{text.data(), 5};
    m.scheme = url_scheme{vq_string{text.data(), 4}, URL_SCHEME_HTTP};
    m.rest = m.hier = vq_string{text.data() + 5, text.size() - 5};
    url_scratch_reset(&s, text.size());
    ASSERT_TRUE(url_match_parse_parts(&m, &s));
    EXPECT_EQ(Str(m.path.resolved), "/A");
    url_match kept{};
    url_scratch_block *block = nullptr;
    // The record is copied out together with the ownership of the blocks its views point into.
    // Without the blocks, the resolved path "/A" would be lost at the next reset.
    url_match_take(&s, &m, &kept, &block);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(s.block, nullptr);
    EXPECT_EQ(Str(kept.path.resolved), "/A");

    // The next URL needs no scratch: nothing to hand over.
    std::string plain = "http://h/a";
    m.text = m.decoded_text = S(plain);
    m.rest = m.hier = vq_string{plain.data() + 5, plain.size() - 5};
    url_scratch_reset(&s, plain.size());
    ASSERT_TRUE(url_match_parse_parts(&m, &s));
    url_match again{};
    // Starts non-null, so the check below proves that the take writes null when there is no chain.
    url_scratch_block *none = reinterpret_cast<url_scratch_block *>(1);
    url_match_take(&s, &m, &again, &none);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(Str(again.path.resolved), "/a");
    EXPECT_EQ(Str(kept.path.resolved), "/A");  // still in the taken chain
    url_scratch_block_free(block);
    url_scratch_free(&s);
}

TEST(UrlMatchParseParts, UnanchoredAndBase) {
    // The text has no separators in front, so the unanchored flag is what makes "a.b" an
    // authority.
    std::string text = "a.b/x";
    url_match m{};
    m.text = m.rest = m.hier = m.decoded_text = S(text);
    m.general_flags = UNANCHORED;
    url_scratch s{};
    url_scratch_reset(&s, text.size());
    ASSERT_TRUE(url_match_parse_parts(&m, &s));
    EXPECT_EQ(m.anchor_flags, ANCHOR_AUTHORITY | ANCHOR_PATH);
    EXPECT_EQ(Str(m.host), "a.b");
    EXPECT_EQ(Str(m.path.raw), "/x");

    std::string base = "http://h/";
    // A base turns the same text into a relative reference, and the whole of it becomes the path
    // although the flag is still set.
    m.base = S(base);
    url_scratch_reset(&s, text.size());
    ASSERT_TRUE(url_match_parse_parts(&m, &s));
    EXPECT_EQ(m.anchor_flags, ANCHOR_PATH);
    EXPECT_EQ(Str(m.path.raw), "a.b/x");

    // Too short for an authority even when unanchored.
    std::string one = "a";
    m = url_match{};
    m.text = m.rest = m.hier = S(one);
    m.general_flags = UNANCHORED;
    ASSERT_TRUE(url_match_parse_parts(&m, &s));
    EXPECT_EQ(m.anchor_flags, ANCHOR_PATH);
    url_scratch_free(&s);
}

TEST(UrlMatchParse, BadArguments) {
    std::string t = "http://h/";
    vq_string s = S(t);
    url_match m{};
    url_scratch_block *b = nullptr;
    EXPECT_FALSE(url_match_parse(nullptr, &m, &b));
    EXPECT_FALSE(url_match_parse(&s, nullptr, &b));
    EXPECT_FALSE(url_match_parse(&s, &m, nullptr));
    // Null data is refused only together with a length. Null with length 0 is a valid empty text
    // and yields an implied scheme and an empty relative path.
    vq_string bad{nullptr, 3};
    EXPECT_FALSE(url_match_parse(&bad, &m, &b));
    vq_string empty{nullptr, 0};
    ASSERT_TRUE(url_match_parse(&empty, &m, &b));
    EXPECT_EQ(m.general_flags, SCHEME_IMPLIED);
    EXPECT_EQ(m.anchor_flags, ANCHOR_PATH);
    EXPECT_EQ(m.path.flags, PATH_RELATIVE);
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(url_match_parse_parts(nullptr, nullptr));
}

TEST(UrlMatchParse, MegabyteOfEscapesDotsAndSeparators) {
    // Resolving one unit: "a" is cancelled by the encoded "..", both "." segments vanish, "%41"
    // becomes "A", and the decoded slash and the separators after it collapse into one.
    const std::string unit = "a/%2e%2e/./%2e/%41%2F//\\";
    // Userinfo, brackets and port are all escaped, so each component needs decoding in the same
    // parse as the long path.
    std::string text = "http://us%65r@%5B::1%5D:%38%30/";
    size_t units = 0;
    while (text.size() < (1u << 20)) {
        text += unit;
        ++units;
    }
    text += "?";
    for (int i = 0; i < 20000; ++i) text += "k%41=%zz+&&";
    text += "#end";
    Parsed p(text);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.m.host_detail.ip_kind, URL_IP_V6);
    EXPECT_EQ(p.m.port, 80u);
    EXPECT_EQ(Str(p.m.user), "user");
    // Each unit leaves "A" and a separator after resolving.
    std::string expected = "/";
    for (size_t i = 0; i < units; ++i) expected += "A/";
    EXPECT_EQ(Str(p.m.path.resolved), expected);
    // The doubled '&' adds an empty piece per round that is not counted, so 20000 rounds give
    // 20000 items.
    EXPECT_EQ(p.m.query.item_count, 20000u);
    EXPECT_TRUE(p.m.query.flags & QUERY_NON_NORMAL);
    vq_bytebuf out{};
    vq_string formatted;
    ASSERT_TRUE(url_match_format(&p.m, &out, &formatted));
    // These 19 bytes show that the port is left out when it is the default 80 of http, and that
    // the user is written decoded.
    EXPECT_EQ(Str(formatted).substr(0, 19), "http://user@[::1]/A");
    EXPECT_EQ(Str(formatted).substr(formatted.len - 4), "#end");
    vq_buffer_release(&out);

    // Runs that walk every byte: digits, '@', brackets and colons.
    for (std::string host :
         {std::string(1 << 20, '7'), std::string(1 << 20, '@'), "[" + std::string(1 << 20, ':'),
          std::string(1 << 20, ':'), std::string(1 << 19, '1') + std::string(1 << 19, '.')}) {
        Parsed h("http://" + host + "/");
        EXPECT_TRUE(h.ok);
    }
}

TEST(UrlMatchParse, RandomBytesNeverFault) {
    // The fixed seed gives the same byte sequence on each run, so a failing round can be repeated.
    std::mt19937 rng(17);
    const std::string alphabet = "%25aAfF09:/\\?#@[].!=&+- \t~x5bBdD";
    vq_bytebuf out{};
    for (int round = 0; round < 20000; ++round) {
        size_t len = rng() % 64;
        std::string text;
        for (size_t i = 0; i < len; ++i) {
            unsigned r = rng();
            // One byte in four is arbitrary; the others come from the alphabet, so that escapes,
            // separators and brackets meet often enough to reach the deeper branches.
            text += (r & 3) == 0 ? static_cast<char>(r >> 8) : alphabet[(r >> 8) % alphabet.size()];
        }
        if (round % 3 == 0) text = "http://" + text;
        Parsed p(text);
        ASSERT_TRUE(p.ok);
        // Each form is bounded by its source.
        EXPECT_LE(p.m.path.decoded.len, p.m.path.raw.len);
        EXPECT_LE(p.m.path.resolved.len, p.m.path.decoded.len);
        // Decoding and resolving can only shorten, but normalizing may write a byte as a
        // three-byte escape, hence the factor of 3.
        EXPECT_LE(p.m.path.normalized.len, 3 * p.m.path.raw.len);
        EXPECT_LE(p.m.host.len, p.m.host_raw.len);
        url_flag_union_t u;
        url_flag_union_build(&p.m, &u);
        EXPECT_EQ(u.words[0], 0u);
        // The buffer is shared by all rounds, so the previous text has to be cleared before
        // formatting into it.
        vq_bytebuf_clear(&out);
        vq_string f;
        ASSERT_TRUE(url_match_format(&p.m, &out, &f));
        // The formatted text parses again.
        Parsed again(Str(f));
        EXPECT_TRUE(again.ok);
    }
    vq_buffer_release(&out);
}

}  // namespace
