// The whiplash engine itself: list readers, the scanner's hosts, numeric hosts, multimatch,
// switchback rules, smashed case, signature digits and spans.
#include "engines/whiplash/whiplash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/vq_sha1.h"

namespace {

// Runs texts through a whiplash engine and compares the hits, copied into values that outlive the
// scan. The fixture makes a new engine for each test; wpl and xrl load lists into it, scan drives
// begin, next and end, and names keeps only the hit names for tests that need no more. Lists go in
// before the scan that should see them, and a later wpl import replaces the suffixes and settings
// of the one before.
struct Hit {
    uint32_t kind;
    std::string name;
    uint8_t flags;
    std::string span;
    std::string digits;
};

// The ASSERTs in the helpers return from the helper only, so a test goes on after a failed import
// and its later checks may fail as a consequence.
class Whiplash : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(whiplash_init(&engine)); }
    void TearDown() override { whiplash_deinit(&engine); }

    // The importer takes over the text and releases it with the function passed along, hence a
    // heap copy made by strdup and no free here.
    void wpl(const std::string &text) {
        char *copy = strdup(text.c_str());
        ASSERT_EQ(whiplash_import_wpl(&engine, copy, free), 1);
    }
    void xrl(const std::string &text) { ASSERT_EQ(whiplash_import_xrl(&engine, text.c_str()), 1); }

    // Collects hits until next returns something other than 1. The spans point into the caller's
    // text, not into a decoded copy, which the two range checks hold for each hit; they are copied
    // out because the text may be a temporary.
    std::vector<Hit> scan(const std::string &text, bool switchback = true) {
        std::vector<Hit> hits;
        whiplash_scan *s = nullptr;
        EXPECT_TRUE(whiplash_scan_begin(&engine, &s, text.data(), text.size(), switchback));
        // Room for 16 digits and a NUL, and for the 1025 bytes of name that next insists on;
        // SmallBuffersGiveNoHits shows that one byte less is refused.
        char sig[17], name[1025];
        uint32_t kind = 0;
        uint8_t flags = 0;
        const char *span = nullptr;
        size_t span_length = 0;
        while (whiplash_scan_next(&engine, s, sig, sizeof sig, name, sizeof name, &kind, &flags, &span,
                                  &span_length) == 1) {
            EXPECT_GE(span, text.data());
            EXPECT_LE(span + span_length, text.data() + text.size());
            hits.push_back({kind, name, flags, std::string(span, span_length), sig});
            // Ends a scan that keeps returning hits, so a fault shows as a failed comparison and
            // not as a hang.
            if (hits.size() > 64) break;
        }
        whiplash_scan_end(&engine, s);
        return hits;
    }
    std::vector<std::string> names(const std::string &text, bool switchback = true) {
        std::vector<std::string> out;
        for (const Hit &h : scan(text, switchback)) out.push_back(h.name);
        return out;
    }
    whiplash_engine *engine = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(Whiplash, BuiltInListFindsRegisteredDomains) {
    // The name is the registered domain in lower case, while the span is the whole host as
    // written, without scheme, port or path.
    std::vector<Hit> hits = scan("Read <a href=\"https://www.Example.COM/articles?id=7\">it</a> at HTTP://News.Example.Co.UK:8080/x");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].name, "example.com");
    EXPECT_EQ(hits[0].kind, WHIPLASH_HIT_DOMAIN);
    EXPECT_EQ(hits[0].flags, 0);
    EXPECT_EQ(hits[0].span, "www.Example.COM");
    EXPECT_EQ(hits[1].name, "example.co.uk");
    EXPECT_EQ(hits[1].span, "News.Example.Co.UK");
    // Bare names need a restricted list: none is built in.
    EXPECT_TRUE(names("visit example.com today").empty());
}

TEST_F(Whiplash, SignatureDigitsAreTheHitHashThenTheSizeClass) {
    std::string text = "see http://www.example.org/ now";
    std::vector<Hit> hits = scan(text);
    ASSERT_EQ(hits.size(), 1u);
    char *hit_hex = vq_sha1_hex("example.org", 11);
    char *size_hex = vq_sha1_hex("0", 1);  // 31 bytes: class 0
    EXPECT_EQ(hits[0].digits, std::string(hit_hex, 12) + std::string(size_hex, 4));
    free(hit_hex);
    free(size_hex);
    // 1234 bytes: class 1200.
    std::string big = text + std::string(1234 - text.size(), ' ');
    // The added spaces change only the length, and 1234 is rounded down to 1200 before it is
    // hashed as decimal text.
    hits = scan(big);
    ASSERT_EQ(hits.size(), 1u);
    char *c1200 = vq_sha1_hex("1200", 4);
    EXPECT_EQ(hits[0].digits.substr(12), std::string(c1200, 4));
    free(c1200);
}

TEST_F(Whiplash, NumericHosts) {
    wpl("unanchored ip=1\ndom=.com\nrtld=.com\n");
    // The first four cases are one address: 0xC0A80101 equals 3232235777, octal 0300 and 0250 are
    // 192 and 168, and 257 as a last part over two bytes is 1*256 + 1, so 1.1.
    struct Case {
        const char *text;
        Names want;
    } cases[] = {
        {"http://0xC0A80101/x", {"192.168.1.1"}},
        {"http://3232235777/x", {"192.168.1.1"}},
        {"http://0300.0250.1.1/", {"192.168.1.1"}},
        {"http://192.168.257/", {"192.168.1.1"}},  // the last part fills the bytes left
        {"http://0.1.2.3/", {}},                     // 0.0.0.0/8
        {"http://256.1.1.1/", {}},
        {"http://1.2.3.4x/", {}},
        {"http://0x100000000/", {}},  // overflows 32 bits
        {"go to 10.20.30.40 now", {"10.20.30.40"}},
        {"go to 10.20.30 now", {}},  // bare: exactly four parts
    };
    for (const Case &c : cases) EXPECT_EQ(names(c.text), c.want) << c.text;
    // Settings do not carry over between wpl imports: leaving the line out is enough to turn bare
    // addresses off again.
    wpl("dom=.com\nrtld=.com\n");  // unanchored ip off
    EXPECT_TRUE(names("go to 10.20.30.40 now").empty());
}

TEST_F(Whiplash, AHostThatIsItselfASuffixGivesNoHit) {
    EXPECT_TRUE(names("http://co.uk/ and http://www.com/").size() == 1);
    EXPECT_EQ(names("http://co.uk/"), Names{});
}

TEST_F(Whiplash, MultimatchSeries) {
    // The first name uses the longest suffix, .y.z, and gives x.y.z. Each further name ends one
    // label earlier: .x.y gives w.x.y, then .w.x gives v.w.x. With multimatch=2 all three come
    // out, with 0 only the first, and without .w.x in the list the series stops after two.
    wpl("dpl multimatch=2\ndom=.z\ndom=.y.z\ndom=.x.y\ndom=.w.x\n");
    EXPECT_EQ(names("http://v.w.x.y.z/"), (Names{"x.y.z", "w.x.y", "v.w.x"}));
    wpl("dpl multimatch=0\ndom=.z\ndom=.y.z\ndom=.x.y\ndom=.w.x\n");
    EXPECT_EQ(names("http://v.w.x.y.z/"), (Names{"x.y.z"}));
    wpl("dpl multimatch=2\ndom=.z\ndom=.y.z\ndom=.x.y\n");
    EXPECT_EQ(names("http://v.w.x.y.z/"), (Names{"x.y.z", "w.x.y"}));
}

TEST_F(Whiplash, WplSettingsAndRestrictedSuffixes) {
    // No dom lines: anchored names give nothing.
    wpl("# a comment\nsmash case=1\n");
    EXPECT_TRUE(names("http://www.example.com/").empty());
    // rtld with add bits: 1 the suffix itself, 2 the longer dom entries under it.
    wpl("DOM=.com\ndom=.co.uk\nrtld=.uk&add=2\nrtld=.net\n");
    EXPECT_EQ(names("visit shop.example.co.uk or a.b.net, not x.example.com"),
              (Names{"example.co.uk", "b.net"}));
    std::vector<Hit> hits = scan("visit b.example.net");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].flags, WHIPLASH_FLAG_BARE);
    EXPECT_EQ(hits[0].span, "b.example.net");
}

TEST_F(Whiplash, DecodingCopyAndSpans) {
    struct Case {
        const char *text;
        Names want;
    } cases[] = {
        {"h%74tp://www.example.com/", {"example.com"}},       // %74 is not decoded: no scheme
        {"http%3A//www.example.com/", {"example.com"}},       // ":" is, via www.
        {"&#104;ttp://mail.example.com/", {"example.com"}},   // &# decimal
        {"&#x68;ttp://mail.example.com/", {"example.com"}},   // &#x hexadecimal
        {"&#360;ttp://mail.example.com/", {}},                 // above 255: stays as written
        {"&#00000000104;ttp://mail.example.com/", {}},         // too long: stays as written
        {"http:\\\\mail.example.com\\x", {"example.com"}},    // backslashes
        {"http://user:pw@mail.example.com:81/", {"example.com"}},
        {"<a href = 'http://a.example.com/p'>", {"example.com"}},
        {"<a href=\"ht\r\ntp://www.example.com/\">", {"example.com"}},  // line breaks inside a quoted value
        {"<a title=\"x\" href=\"zz\">http://b.example.org/</a>", {"example.org"}},
    };
    for (const Case &c : cases) EXPECT_EQ(names(c.text), c.want) << c.text;
    // 104 is "h" and 109 is "m", so the host is recognised after decoding, but its span must lead
    // back to the escaped characters in the original text.
    std::string text = "x &#104;ttp://&#109;ail.example.com/";
    std::vector<Hit> hits = scan(text);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].span, "&#109;ail.example.com");
}

TEST_F(Whiplash, XrlReaderSkipsBadLines) {
    xrl("# comment\n"
        "2, .Example.COM , 1, ^/go/([a-z]+)\n"
        "1, example.com, 1, ^/x(.)\n"         // wrong version
        "2, example.com, , ^/y(.)\n"          // blank field
        "2, example.com, 1\n"                 // three fields
        "2, example.com, 0, ^/z(.)\n"         // never tried
        "02, shop.example.com, 1, ^/buy/([0-9]+),x\n"  // the number 2
        "2, zz.org, 1, ^/last(.)");           // no line feed: not read
    // Rules are grouped by lower-case domain, so two records remain. A leading dot makes a
    // subdomain rule, no dot an exact one; the exact rule counted for example.com is the line with
    // 0, which is stored although it is never tried.
    ASSERT_EQ(engine->xrl_count, 2u);
    EXPECT_STREQ(engine->xrl[0]->domain, "example.com");
    EXPECT_EQ(engine->xrl[0]->subdomain_count, 1u);
    EXPECT_EQ(engine->xrl[0]->exact_count, 1u);
    EXPECT_STREQ(engine->xrl[1]->domain, "shop.example.com");
    // Only the first three commas separate fields, so the pattern keeps its own comma.
    EXPECT_STREQ(engine->xrl[1]->exact_rules[0].pattern, "^/buy/([0-9]+),x");
    EXPECT_EQ(whiplash_import_xrl(nullptr, ""), 0);
    EXPECT_EQ(whiplash_import_wpl(&engine, nullptr, free), 0);
    EXPECT_EQ(whiplash_import_wpl(nullptr, strdup("dom=.x\n"), free), 0);  // the text is released
}

TEST_F(Whiplash, SwitchbackHits) {
    // In these four rules the third field equals the number of groups in the pattern. A hit's name
    // is the domain, a slash and the captures joined together, as in 42 and x giving "42x". Where
    // no rule matches, the host still gives its registered domain.
    xrl("2, .example.com, 1, /go/([a-z]+)\n"
        "2, shop.example.com, 2, /buy/([0-9]+)/(x)\n"
        "2, other.org, 6, /(a)(b)(c)(d)(e)(f)\n"
        "2, bad.org, 1, /([a-z]+\n");
    std::vector<Hit> hits = scan("http://www.deep.example.com/go/away and http://shop.example.com:80/buy/42/x");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].kind, WHIPLASH_HIT_SWITCHBACK);
    EXPECT_EQ(hits[0].name, "deep.example.com/away");  // one label below the record's domain
    EXPECT_EQ(hits[0].span, "www.deep.example.com");
    EXPECT_EQ(hits[1].name, "shop.example.com/42x");  // the port is skipped
    // The record's own domain takes its subdomain rules too; exact rules only the domain itself.
    EXPECT_EQ(names("http://example.com/go/x http://a.shop.example.com/buy/1/x"),
              (Names{"example.com/x", "example.com"}));
    // Rules are anchored at the text after the host.
    EXPECT_EQ(names("http://shop.example.com/x/buy/42/x"), (Names{"example.com"}));
    // Without switchback the same text gives registered domains.
    EXPECT_EQ(names("http://www.deep.example.com/go/away", false), (Names{"example.com"}));
    // More than five captures never match; a pattern that did not compile never matches.
    EXPECT_EQ(names("http://other.org/abcdef http://bad.org/x"), (Names{"other.org", "bad.org"}));
}

TEST_F(Whiplash, SmashedCaseSwitchbackFollowsWithTheLowerCaseText) {
    wpl("dom=.com\n");  // a wpl list turns the second switchback on
    xrl("2, example.com, 1, /p/(.+)\n");
    std::vector<Hit> hits = scan("http://example.com/p/AbC");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].name, "example.com/AbC");
    EXPECT_EQ(hits[1].name, "example.com/abc");
    EXPECT_EQ(hits[1].kind, WHIPLASH_HIT_SWITCHBACK);
    // The digits are hashed from the name with its case kept, so AbC and abc give different
    // signatures.
    EXPECT_NE(hits[0].digits, hits[1].digits);
    // The new wpl list replaces settings and suffixes but leaves the xrl rules in place: the first
    // switchback hit still appears.
    wpl("also smashed case switchbacks=0\ndom=.com\n");
    EXPECT_EQ(names("http://example.com/p/AbC"), (Names{"example.com/AbC"}));
}

TEST_F(Whiplash, SmallBuffersGiveNoHits) {
    std::string text = "http://www.example.com/";
    whiplash_scan *s = nullptr;
    ASSERT_TRUE(whiplash_scan_begin(&engine, &s, text.data(), text.size(), false));
    char sig[17], name[1025];
    uint32_t kind;
    uint8_t flags;
    const char *span;
    size_t n;
    // A refused call returns 0 without using up the hit; the third call on the same scan, with
    // full-size buffers, still gets it.
    EXPECT_EQ(whiplash_scan_next(&engine, s, sig, 16, name, sizeof name, &kind, &flags, &span, &n), 0);
    EXPECT_EQ(whiplash_scan_next(&engine, s, sig, sizeof sig, name, 1024, &kind, &flags, &span, &n), 0);
    EXPECT_EQ(whiplash_scan_next(&engine, s, sig, sizeof sig, name, sizeof name, &kind, &flags, &span, &n), 1);
    whiplash_scan_end(&engine, s);
}

TEST_F(Whiplash, ExtractDomains) {
    StringBuffer out;
    // Only dom values come out, one per line: the comment and the rtld line are passed over,
    // blanks around the key and value are dropped, "&" ends a value, and the last line counts
    // without a line feed, unlike in an xrl list.
    std::string text = "dom=.a\n# dom=.no\nrtld=.b\n dom = .c & x=y\nDom=.d";
    ASSERT_TRUE(wpl_extract_domains(text.data(), text.size(), &out));
    EXPECT_EQ(std::string(out.data, out.len), ".a\n.c\n.d\n");
}

TEST_F(Whiplash, HostileTextsStayInBounds) {
    // Escapes and look-aheads cut at the end of the text.
    for (const char *t : {"%", "%4", "&#", "&#x", "&#1", "http:", "http://", "www.", "a.b%", "a=", " a= '",
                          "http://a.b.", "http://a.-", "x.y%zz@", "http://[::1]/", "http://%41%"})
        scan(t);
    // The hits do not matter here; what is checked is that the scan ends and that its spans stay
    // inside the text.
    std::string many(5000, '%');
    scan(many);
    // A host of 6000 characters, far longer than the 1025-byte name buffer.
    std::string dots;
    for (int i = 0; i < 3000; ++i) dots += "a.";
    scan("http://" + dots);
}

}  // namespace
