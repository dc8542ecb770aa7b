/*
 * Tests the parsing of Received header values into clauses, hosts, client address, recipient and
 * date, together with the address finders and the header splitting that feed it. A parse yields
 * two forms of a clause: an owned, normalized text and a view into the caller's value that keeps
 * the original bytes. Parsed runs one parse on an exact-size heap block and owns the results, so
 * the views stay valid for as long as it lives. Later tests chain the steps, from a header block
 * through the iterator or the split array to the parser. The last part feeds seeded random bytes
 * through the same functions and checks that the results stay inside the input.
 */
#include "analysis/pinnix_received.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/pinnix_header.h"
#include "tests/analysis/fake_domain_suffixes.h"
#include "tests/test_support.h"

namespace {

using namespace std::string_literals;

// Gives an empty string for both an absent view and an empty one. Tests that must tell these apart
// look at the data pointer as well.
std::string str(const vq_string &s) {
    return s.len ? std::string(s.data, s.len) : std::string();
}

// Maps null to a visible marker, so an absent text does not compare equal to an empty one and
// streaming it does not crash.
std::string cstr(const char *s) {
    return s ? std::string(s) : std::string("<null>");
}

std::string read_data(const char *name) {
    return tarvik_test::read_test_data(std::string("analysis/data/") + name);
}

using testsuffix::fake_registered_domain;

// Only names under these endings have a registered domain here. The hosts "localhost" and "relay"
// have none, and ppp.example.co.uk gives example.co.uk because the two-part ending is listed.
const std::vector<std::string> kSuffixes = {".com", ".net", ".co.uk", ".test"};
const pinnix_domain_suffix_set kSet = {fake_registered_domain, &kSuffixes};

// The parsed value held in an exact-size heap block, so that reads past it are caught.
struct Parsed {
    int rc = 0;
    std::string held;
    char *buf = nullptr;
    pinnix_received r{};
    // The address 1 marks an output not yet written. A failed parse is expected to set it to null,
    // which a null start value could not show.
    char *recipient = reinterpret_cast<char *>(1);

    Parsed(const std::string &value, const pinnix_domain_suffix_set *set, bool ipv6 = false,
           bool want_recipient = true)
        : held(value) {
        // One byte is reserved for an empty value, since malloc(0) may return null. No NUL follows
        // the text, so the parser has to rely on the length alone.
        buf = static_cast<char *>(malloc(value.size() ? value.size() : 1));
        memcpy(buf, value.data(), value.size());
        // Without want_recipient the parser gets no output pointer and the marker stays in place,
        // which the destructor must not pass to free.
        rc = pinnix_received_parse(set, buf, value.size(), &r, want_recipient ? &recipient : nullptr, ipv6);
    }
    ~Parsed() {
        pinnix_received_free(&r);
        // The recipient is an allocation of its own that belongs to the caller, so
        // pinnix_received_free does not cover it.
        if (recipient != reinterpret_cast<char *>(1)) free(recipient);
        free(buf);
    }
    // A view as an offset into the value (-1 when absent) and its text.
    long off(const vq_string &v) const { return v.data ? static_cast<long>(v.data - buf) : -1; }
};

// The mixed case is deliberate: it shows which results are lowered and which keep their spelling.
// The offsets checked below count from the start of this text.
const char *kFull =
    "from mail.Example.com (mail.example.com [192.0.2.10]) by MX.example.net (Postfix) with ESMTP id "
    "4ABC123 for <User@Example.NET>; Tue, 2 Jan 2024 10:00:00 +0000 (UTC)";

TEST(ReceivedParse, AllClausesWithoutSuffixSet) {
    Parsed p(kFull, nullptr);
    ASSERT_EQ(p.rc, 1);
    const pinnix_received &r = p.r;
    // Without a suffix set the clause is kept whole and lowered, comment included. The id and the
    // protocol keep their case, and of the recipient only the part after the '@' is lowered.
    EXPECT_EQ(cstr(r.from_text), "mail.example.com (mail.example.com [192.0.2.10])");
    EXPECT_EQ(r.from_host, nullptr);
    EXPECT_EQ(cstr(r.from_ip_text), "192.0.2.10");
    EXPECT_EQ(cstr(r.by_text), "mx.example.net (postfix)");
    EXPECT_EQ(r.by_host, nullptr);
    EXPECT_EQ(cstr(r.recipient_text), "User@example.net");
    EXPECT_EQ(r.via_text, nullptr);
    EXPECT_EQ(cstr(r.with_text), "ESMTP");
    EXPECT_EQ(cstr(r.id_text), "4ABC123");
    // The comment (UTC) is overwritten with five spaces, which with the space before it leave six
    // at the end. The date view further down is trimmed instead.
    EXPECT_EQ(cstr(r.date_text), "Tue, 2 Jan 2024 10:00:00 +0000      ");
    EXPECT_NE(r.copy, nullptr);

    EXPECT_EQ(str(r.from), "mail.Example.com (mail.example.com [192.0.2.10])");
    EXPECT_EQ(p.off(r.from), 5);
    EXPECT_EQ(r.from_domain.data, nullptr);
    EXPECT_EQ(str(r.from_ip_source), "192.0.2.10");
    // "from " takes 5 bytes, the host 16, then a space and "(" bring it to 23; the second host
    // ends at 39, and a space and "[" lead to 41.
    EXPECT_EQ(p.off(r.from_ip_source), 41);
    EXPECT_EQ(r.from_ip.kind, VQ_IP_V4);
    // The number holds the first field in its highest byte: C0 is 192, 00 is 0, 02 is 2 and 0A is
    // 10.
    EXPECT_EQ(r.from_ip.v4, 0xC000020Au);
    EXPECT_EQ(str(r.by), "MX.example.net (Postfix)");
    EXPECT_EQ(r.by_domain.data, nullptr);
    EXPECT_EQ(str(r.recipient), "User@Example.NET");
    EXPECT_EQ(r.via.data, nullptr);
    EXPECT_EQ(r.via.len, 0u);
    EXPECT_EQ(str(r.with), "ESMTP");
    EXPECT_EQ(str(r.id), "4ABC123");
    EXPECT_EQ(str(r.date), "Tue, 2 Jan 2024 10:00:00 +0000");
    ASSERT_NE(p.recipient, nullptr);
    EXPECT_EQ(cstr(p.recipient), "User@example.net");
    // Two separate allocations are needed, as the caller frees one and pinnix_received_free the
    // other.
    EXPECT_NE(p.recipient, r.recipient_text);
}

TEST(ReceivedParse, HostsWithSuffixSet) {
    Parsed p(kFull, &kSet);
    ASSERT_EQ(p.rc, 1);
    const pinnix_received &r = p.r;
    // With a set, the text is cut to the first word of the clause, and from_host is the registered
    // part of that word.
    EXPECT_EQ(cstr(r.from_text), "mail.example.com");
    EXPECT_EQ(cstr(r.from_host), "example.com");
    EXPECT_EQ(str(r.from_domain), "Example.com");
    // The clause starts at 5 and "mail." takes 5 more bytes, so the domain begins at 10. The view
    // keeps the capital E that from_host has lost.
    EXPECT_EQ(p.off(r.from_domain), 10);
    EXPECT_EQ(cstr(r.by_text), "mx.example.net");
    EXPECT_EQ(cstr(r.by_host), "example.net");
    EXPECT_EQ(str(r.by_domain), "example.net");
    // The clause views stay whole.
    EXPECT_EQ(str(r.from), "mail.Example.com (mail.example.com [192.0.2.10])");
    EXPECT_EQ(str(r.by), "MX.example.net (Postfix)");
    // The address stands in the comment that was cut from from_text, so the search for it has to
    // cover the whole clause.
    EXPECT_EQ(cstr(r.from_ip_text), "192.0.2.10");
}

// Folded over three lines with CRLF and tabs: the same result, views into the folded value.
TEST(ReceivedParse, FoldedValue) {
    // The space in front moves the from view to offset 6. Breaks and tabs stand where the flat
    // value has single spaces, so the clause words must be found across either.
    const std::string folded =
        " from mail.Example.com\r\n\t(mail.example.com [192.0.2.10])\r\n\tby MX.example.net (Postfix) with "
        "ESMTP id\t\t4ABC123\r\n \tfor <User@Example.NET>; Tue, 2 Jan 2024 10:00:00 +0000 (UTC)\r\n";
    Parsed p(folded, &kSet);
    Parsed flat(kFull, &kSet);
    ASSERT_EQ(p.rc, 1);
    const pinnix_received &r = p.r;
    // Pointers to members let one loop compare the owned texts of both parses. Line breaks leave
    // no trace in them, while the views below still contain the raw CRLF and tab.
    for (auto field :
         {&pinnix_received::from_text, &pinnix_received::from_host, &pinnix_received::from_ip_text,
          &pinnix_received::by_text, &pinnix_received::by_host, &pinnix_received::recipient_text,
          &pinnix_received::with_text, &pinnix_received::id_text, &pinnix_received::date_text})
        EXPECT_EQ(cstr(r.*field), cstr(flat.r.*field));
    EXPECT_EQ(str(r.from), "mail.Example.com\r\n\t(mail.example.com [192.0.2.10])");
    EXPECT_EQ(p.off(r.from), 6);
    EXPECT_EQ(str(r.by), "MX.example.net (Postfix)");
    EXPECT_EQ(p.off(r.by), static_cast<long>(folded.find("MX.")));
    EXPECT_EQ(str(r.id), "4ABC123");
    EXPECT_EQ(str(r.recipient), "User@Example.NET");
    EXPECT_EQ(str(r.date), "Tue, 2 Jan 2024 10:00:00 +0000");
    EXPECT_EQ(str(r.from_ip_source), "192.0.2.10");
    EXPECT_EQ(p.off(r.from_ip_source), static_cast<long>(folded.find("192.")));
    EXPECT_EQ(str(r.from_domain), "Example.com");
    EXPECT_EQ(r.from_ip.v4, flat.r.from_ip.v4);
}

struct ParseCase {
    const char *label;
    std::string value;
    bool ipv6;
    int rc;
    const char *ip_text;  // expected from IP text when rc is 1
    const char *ip_source;
};

// A parse succeeds only with a leading "from ", a " by " and a client address; without one of them
// the result is 0, even if the other clauses are readable. An address directly behind a lower-case
// "helo=" does not count, and the search then goes on to its left.
TEST(ReceivedParse, ClientAddressCases) {
    // Fields are decimal despite leading zeros, so 010 is 10 and not the octal 8. The rightmost
    // valid address wins, and an IPv4 address is taken before an IPv6 one wherever it stands. IPv6
    // is looked for only when the flag allows it, and its zone must be a number: %3 passes, %eth0
    // does not.
    const ParseCase cases[] = {
        {"helo_only", "from unknown (helo=[192.0.2.1]) by mx", false, 0, nullptr, nullptr},
        {"helo_only_v6_allowed", "from unknown (helo=[192.0.2.1]) by mx", true, 0, nullptr, nullptr},
        {"helo_then_other", "from x ([198.51.100.7] helo=[192.0.2.1]) by mx", false, 1, "198.51.100.7",
         "198.51.100.7"},
        {"helo_upper_case_is_no_helo", "from x (HELO=[192.0.2.1]) by mx", false, 1, "192.0.2.1", "192.0.2.1"},
        {"four_digit_field", "from x ([192.0.2.1234]) by mx", false, 0, nullptr, nullptr},
        {"field_above_255", "from x ([192.0.2.256]) by mx", false, 0, nullptr, nullptr},
        {"bad_then_good", "from x ([198.51.100.7]) ([192.0.2.256]) by mx", false, 1, "198.51.100.7",
         "198.51.100.7"},
        {"leading_zeros", "from x ([010.001.002.003]) by mx", false, 1, "10.1.2.3", "010.001.002.003"},
        {"many_leading_zeros", "from x ([0000192.000.02.1]) by mx", false, 1, "192.0.2.1",
         "0000192.000.02.1"},
        {"rightmost_wins", "from [192.0.2.193] (ppp.example.com [192.0.2.199]) by mx", false, 1,
         "192.0.2.199", "192.0.2.199"},
        {"bare_first_word", "from 192.0.2.5 by mx", false, 1, "192.0.2.5", "192.0.2.5"},
        {"port_after_colon", "from x (192.0.2.5:25) by mx", false, 1, "192.0.2.5", "192.0.2.5"},
        {"no_address", "from x.example by mx", true, 0, nullptr, nullptr},
        {"ipv6_literal", "from x ([IPv6:2001:db8::1]) by mx", true, 1, "2001:db8::1", "2001:db8::1"},
        {"ipv6_literal_upper", "from x ([IPV6:2001:DB8::1]) by mx", true, 1, "2001:DB8::1", "2001:DB8::1"},
        {"ipv6_not_allowed", "from x ([IPv6:2001:db8::1]) by mx", false, 0, nullptr, nullptr},
        {"ipv6_plain", "from x (host [2001:db8::25]) by mx", true, 1, "2001:db8::25", "2001:db8::25"},
        {"ipv6_zone", "from x ([fe80::1%3]) by mx", true, 1, "fe80::1%3", "fe80::1%3"},
        {"ipv6_named_zone", "from x ([fe80::1%eth0]) by mx", true, 0, nullptr, nullptr},
        {"ipv6_helo", "from x (helo=[IPv6:2001:db8::1]) by mx", true, 0, nullptr, nullptr},
        {"ipv4_preferred", "from x ([IPv6:2001:db8::1] [192.0.2.9]) by mx", true, 1, "192.0.2.9",
         "192.0.2.9"},
        {"ipv4_anywhere_before_v6", "from x ([192.0.2.9] [IPv6:2001:db8::1]) by mx", true, 1, "192.0.2.9",
         "192.0.2.9"},
        {"no_from", "received by mx [192.0.2.1]", true, 0, nullptr, nullptr},
        {"no_by", "from x [192.0.2.1] with smtp", true, 0, nullptr, nullptr},
        {"from_inside_comment", "(from daemon@localhost) by y", true, 0, nullptr, nullptr},
        {"case_sensitive_from", "FROM x [192.0.2.1] by y", false, 0, nullptr, nullptr},
        {"empty", "", false, 0, nullptr, nullptr},
    };
    for (const ParseCase &c : cases) {
        Parsed p(c.value, nullptr, c.ipv6);
        ASSERT_EQ(p.rc, c.rc) << c.label;
        if (c.rc == 0) {
            // A failed parse leaves no partial result behind: no copy, no views, and a null
            // recipient in place of the marker set by Parsed.
            EXPECT_EQ(p.r.copy, nullptr) << c.label;
            EXPECT_EQ(p.r.from.data, nullptr) << c.label;
            EXPECT_EQ(p.recipient, nullptr) << c.label;
            continue;
        }
        EXPECT_EQ(cstr(p.r.from_ip_text), c.ip_text) << c.label;
        EXPECT_EQ(str(p.r.from_ip_source), c.ip_source) << c.label;
        // find returns the first occurrence, so the expected address may stand only once in a
        // case's value.
        EXPECT_EQ(p.off(p.r.from_ip_source), static_cast<long>(c.value.find(c.ip_source))) << c.label;
        // from_ip is the stripped text (without a zone) as an address.
        std::string stripped = c.ip_text;
        // Cuts fe80::1%3 to fe80::1. Without a '%' find gives npos and substr returns the whole
        // text.
        stripped = stripped.substr(0, stripped.find('%'));
        vq_string sv{stripped.data(), stripped.size()};
        vq_ip expect;
        ASSERT_TRUE(vq_ip_parse(&sv, &expect)) << c.label;
        EXPECT_EQ(p.r.from_ip.kind, expect.kind) << c.label;
        // Four bytes are compared for IPv4, the size of such an address, and sixteen for IPv6. The
        // rest of expect is left out because it was not initialized before the call.
        EXPECT_EQ(memcmp(p.r.from_ip.v6, expect.v6, expect.kind == VQ_IP_V4 ? 4 : 16), 0) << c.label;
    }
}

TEST(ReceivedParse, ClausesOnlyInOrder) {
    // Once " via " is found, the " id " and " with " before it stay part of the by clause.
    Parsed p("from a [192.0.2.1] by b id X with Y via Z", nullptr);
    ASSERT_EQ(p.rc, 1);
    EXPECT_EQ(cstr(p.r.by_text), "b id x with y");
    EXPECT_EQ(cstr(p.r.via_text), "Z");
    EXPECT_EQ(p.r.with_text, nullptr);
    EXPECT_EQ(p.r.id_text, nullptr);
    EXPECT_EQ(str(p.r.by), "b id X with Y");

    Parsed q("from a [192.0.2.1] by b via V with W id I for F", nullptr);
    ASSERT_EQ(q.rc, 1);
    EXPECT_EQ(cstr(q.r.by_text), "b");
    EXPECT_EQ(cstr(q.r.via_text), "V");
    EXPECT_EQ(cstr(q.r.with_text), "W");
    EXPECT_EQ(cstr(q.r.id_text), "I");
    EXPECT_EQ(q.r.recipient_text, nullptr);  // no '@' in the for clause
    EXPECT_EQ(q.r.recipient.data, nullptr);
    EXPECT_EQ(q.recipient, nullptr);
    EXPECT_EQ(q.r.date_text, nullptr);
    EXPECT_EQ(q.r.date.data, nullptr);
}

// The recipient needs no more than an '@' in the for clause. Angle brackets pick the address out
// of other words, and without them it ends at the semicolon. Either side of the '@' may be empty,
// as "u@" and "@h" show, and the case of the local part is kept.
TEST(ReceivedParse, RecipientForms) {
    struct {
        std::string value;
        const char *text;
        const char *view;
    } cases[] = {
        {"from a [192.0.2.1] by b for user@Example.COM; date", "user@example.com", "user@Example.COM"},
        {"from a [192.0.2.1] by b for <Some.User@Example.COM>", "Some.User@example.com",
         "Some.User@Example.COM"},
        {"from a [192.0.2.1] by b for list x<u@h.test> (via y)", "u@h.test", "u@h.test"},
        {"from a [192.0.2.1] by b for <u@>", "u@", "u@"},
        {"from a [192.0.2.1] by b for @h", "@h", "@h"},
    };
    for (const auto &c : cases) {
        Parsed p(c.value, nullptr);
        ASSERT_EQ(p.rc, 1) << c.value;
        EXPECT_EQ(cstr(p.r.recipient_text), c.text) << c.value;
        EXPECT_EQ(str(p.r.recipient), c.view) << c.value;
        EXPECT_EQ(cstr(p.recipient), c.text) << c.value;
    }
    // The recipient is still stored in the result when the caller asks for no separate copy.
    Parsed none("from a [192.0.2.1] by b for <u@h.test>", nullptr, false, false);  // no recipient output
    ASSERT_EQ(none.rc, 1);
    EXPECT_EQ(cstr(none.r.recipient_text), "u@h.test");
}

// The date is what follows the first semicolon after " by ", with blanks trimmed at both ends. In
// the text a comment becomes spaces of the same length, so (only a comment) gives 16 of them. In
// the view nothing is replaced: a comment at the end is cut off and one in the middle stays.
TEST(ReceivedParse, DateForms) {
    // Nested parentheses count as one comment. In "x ) y ( z" the stray ')' turns into a space and
    // the open '(' blanks everything to the end, giving three spaces after x and four after y. A
    // semicolon in front of " by " belongs to the from clause and starts no date.
    struct {
        std::string value;
        const char *text;  // null: absent
        const char *view;
        bool view_present;
    } cases[] = {
        {"from a [192.0.2.1] by b; (only a comment)", "                ", "", true},
        {"from a [192.0.2.1] by b;", nullptr, "", false},
        {"from a [192.0.2.1] by b;   \r\n ", nullptr, "", false},
        {"from a [192.0.2.1] by b; Mon, 1 Jan 2024 (a (nested) one) +0000",
         "Mon, 1 Jan 2024                  +0000", "Mon, 1 Jan 2024 (a (nested) one) +0000", true},
        {"from a [192.0.2.1] by b; x ) y ( z", "x   y    ", "x ) y", true},
        {"from a [192.0.2.1] by b;\r\n\t1 Jan 2024 ; more", "1 Jan 2024 ; more", "1 Jan 2024 ; more", true},
        {"from a [192.0.2.1]; not a date by b", nullptr, "", false},
    };
    for (const auto &c : cases) {
        Parsed p(c.value, nullptr);
        ASSERT_EQ(p.rc, 1) << c.value;
        // Both sides go through cstr, so an expected null matches only a null result.
        EXPECT_EQ(cstr(p.r.date_text), cstr(c.text)) << c.value;
        EXPECT_EQ(str(p.r.date), c.view) << c.value;
        // An all-comment date has an empty view with a pointer, while a missing date has no
        // pointer. The text comparison above cannot see that difference.
        EXPECT_EQ(p.r.date.data != nullptr, c.view_present) << c.value;
    }
}

TEST(ReceivedParse, OnlyFirstWordHostsAndIpFromWord) {
    // Without a listed suffix the word's IPv4 address is the host.
    Parsed p("from [192.0.2.193] (ppp.example.co.uk [192.0.2.199]) by Relay.Example.CO.UK", &kSet);
    ASSERT_EQ(p.rc, 1);
    EXPECT_EQ(cstr(p.r.from_text), "[192.0.2.193]");
    EXPECT_EQ(cstr(p.r.from_host), "192.0.2.193");
    EXPECT_EQ(str(p.r.from_domain), "192.0.2.193");
    EXPECT_EQ(p.off(p.r.from_domain), 6);
    EXPECT_EQ(cstr(p.r.from_ip_text), "192.0.2.199");
    EXPECT_EQ(cstr(p.r.by_host), "example.co.uk");
    EXPECT_EQ(str(p.r.by_domain), "Example.CO.UK");

    // Neither word has a listed suffix or is an address, so the hosts stay absent while the parse
    // itself succeeds.
    Parsed none("from localhost ([192.0.2.1]) by relay", &kSet);
    ASSERT_EQ(none.rc, 1);
    EXPECT_EQ(none.r.from_host, nullptr);
    EXPECT_EQ(none.r.from_domain.data, nullptr);
    EXPECT_EQ(none.r.by_host, nullptr);
    EXPECT_EQ(cstr(none.r.from_text), "localhost");

    // A set without a lookup behaves as no set for the hosts, but still cuts the clauses.
    pinnix_domain_suffix_set empty{nullptr, nullptr};
    Parsed cut("from a.example.com ([192.0.2.1]) by b.example.com x", &empty);
    ASSERT_EQ(cut.rc, 1);
    EXPECT_EQ(cstr(cut.r.from_text), "a.example.com");
    EXPECT_EQ(cstr(cut.r.by_text), "b.example.com");
    EXPECT_EQ(cut.r.from_host, nullptr);
}

// RFC 5322 Appendix A.4: trace fields without addresses, found by the iterator.
TEST(ReceivedParse, Rfc5322TraceExample) {
    const std::string msg =
        "Received: from x.y.test\r\n"
        "   by example.net\r\n"
        "   via TCP\r\n"
        "   with ESMTP\r\n"
        "   id ABC12345\r\n"
        "   for <mary@example.net>;  21 Nov 1997 10:05:43 -0600\r\n"
        "Received: from node.example by x.y.test; 21 Nov 1997 10:01:22 -0600\r\n"
        "From: John Doe <jdoe@node.example>\r\n"
        "To: Mary Smith <mary@example.net>\r\n"
        "Subject: Saying Hello\r\n"
        "Date: Fri, 21 Nov 1997 09:55:06 -0600\r\n"
        "Message-ID: <1234@local.node.example>\r\n"
        "\r\n"
        "This is a message just to say hello.\r\n"
        "So, \"Hello\".\r\n";
    std::vector<std::string> received;
    pinnix_header_iterator it{};
    int headers = 0;
    // The iterator returns 0 for a header and stops at the blank line, so the body is not counted
    // among the seven headers.
    while (pinnix_header_block_next(msg.data(), msg.data() + msg.size(), &it) == 0) {
        ++headers;
        if (std::string(it.name, it.name_length) == "Received")
            received.push_back(std::string(it.value, it.value_length));
    }
    EXPECT_EQ(headers, 7);
    ASSERT_EQ(received.size(), 2u);
    // Unfolding removes the line breaks but keeps the blanks behind them, hence three spaces
    // before "by".
    EXPECT_EQ(
        received[0],
        "from x.y.test   by example.net   via TCP   with ESMTP   id ABC12345   for <mary@example.net>;  "
        "21 Nov 1997 10:05:43 -0600");
    for (const std::string &v : received) {
        Parsed p(v, &kSet, true);
        EXPECT_EQ(p.rc, 0) << v;  // no client address
    }
    // The same trace with an address literal: every clause, from the folded header value.
    pinnix_header_array array{};
    std::string with_ip = msg;
    // The 8 is the length of "x.y.test". find stops at its first occurrence, so only the upper
    // Received field gains an address.
    with_ip.insert(with_ip.find("x.y.test") + 8, " ([192.0.2.1])");
    vq_string block{with_ip.data(), with_ip.size()};
    ASSERT_TRUE(pinnix_header_block_split(nullptr, &array, &block, nullptr));
    ASSERT_EQ(array.count, 7u);
    // The split leaves the value folded, so the parser meets the line breaks that the iterator
    // removed above.
    const vq_string &value = array.items[0].value;
    pinnix_received r{};
    ASSERT_EQ(pinnix_received_parse(&kSet, value.data, value.len, &r, nullptr, false), 1);
    EXPECT_EQ(str(r.from), "x.y.test ([192.0.2.1])");
    EXPECT_EQ(cstr(r.from_host), "y.test");
    EXPECT_EQ(str(r.by), "example.net");
    EXPECT_EQ(str(r.via), "TCP");
    EXPECT_EQ(str(r.with), "ESMTP");
    EXPECT_EQ(str(r.id), "ABC12345");
    EXPECT_EQ(str(r.recipient), "mary@example.net");
    EXPECT_EQ(str(r.date), "21 Nov 1997 10:05:43 -0600");
    EXPECT_EQ(cstr(r.date_text), "21 Nov 1997 10:05:43 -0600");
    // The date view must lie inside the value passed in, not inside the parser's own copy.
    EXPECT_TRUE(r.date.data > value.data && r.date.data + r.date.len <= value.data + value.len);
    pinnix_received_free(&r);
    EXPECT_EQ(r.copy, nullptr);
    free(array.items);
}

// Runs a stored header sample hop by hop, newest first as the fields stand in the block. Hops with
// a null ip have no client address and must fail to parse, and they still count as hops.
TEST(ReceivedParse, SampleChain) {
    const std::string text = read_data("sample-nonspam.hdr");
    pinnix_header_array array{};
    vq_string block{text.data(), text.size()};
    ASSERT_TRUE(pinnix_header_block_split(nullptr, &array, &block, nullptr));
    struct Hop {
        const char *ip;  // null: no client address
        const char *from_host;
        const char *by_host;
        const char *recipient;
    } expected[] = {
        {"199.172.62.20", "std.com", "netnoteinc.com", "foo@foo.com"},
        {nullptr, nullptr, nullptr, nullptr},
        {"199.172.62.134", "std.com", "std.com", "tbtf@facteur.std.com"},
        {"199.172.62.5", "std.com", "std.com", "tbtf@facteur.std.com"},
        {nullptr, nullptr, nullptr, nullptr},
        {"199.172.62.134", "std.com", "std.com", "tbtf@facteur.std.com"},
        {"199.172.62.5", "std.com", "std.com", "tbtf@facteur.std.com"},
        {"208.192.102.199", "208.192.102.193", "std.com", "tbtf@world.std.com"},
    };
    size_t hop = 0;
    vq_string name{"received", 8};
    uint64_t index = 0;
    // The search starts at index inclusive and writes the hit back to it. Without the increment at
    // the end of the loop the same header would be found again.
    while (pinnix_header_array_find(&array, &name, index, &index)) {
        // Stops the test before expected is read past its end, should more headers be found than
        // listed.
        ASSERT_LT(hop, std::size(expected));
        const vq_string &v = array.items[index].value;
        pinnix_received r{};
        int rc = pinnix_received_parse(&kSet, v.data, v.len, &r, nullptr, true);
        const Hop &e = expected[hop];
        ASSERT_EQ(rc, e.ip ? 1 : 0) << hop;
        if (rc) {
            EXPECT_EQ(cstr(r.from_ip_text), e.ip) << hop;
            EXPECT_EQ(cstr(r.from_host), e.from_host) << hop;
            EXPECT_EQ(cstr(r.by_host), e.by_host) << hop;
            EXPECT_EQ(cstr(r.recipient_text), e.recipient) << hop;
            EXPECT_NE(r.date_text, nullptr) << hop;
            EXPECT_EQ(str(r.date).substr(0, 16), "Fri, 20 Apr 2001") << hop;
            EXPECT_EQ(str(r.with), "ESMTP") << hop;
        }
        // Runs after failed parses too, which is fine because those leave a zeroed result without
        // a copy.
        pinnix_received_free(&r);
        ++hop;
        ++index;
    }
    EXPECT_EQ(hop, 8u);
    free(array.items);
}

// ---- Address finders ----

struct FindCase {
    std::string text;
    const char *found;  // null: none
};

TEST(ReceivedFind, Ipv4) {
    // There must be exactly four fields, none above 255, and the first may not be zero: 01 passes,
    // 00 does not. Fields are judged by value, so 0255 is accepted and 1234 is not. Brackets,
    // blanks, NUL or the ends of the text may surround an address and a colon may follow it, but a
    // letter or a further dot rules it out. The literal after "ab\0" is split because "\01" would
    // be read as a single octal escape.
    const FindCase cases[] = {
        {"x [1.2.3.4]", "1.2.3.4"},
        {"1.2.3.4", "1.2.3.4"},
        {"(1.2.3.4)", "1.2.3.4"},
        {"x 1.2.3.4:25", "1.2.3.4"},
        {"x [1.2.3.1234]", nullptr},
        {"x [1.2.3.0255]", "1.2.3.0255"},
        {"x [1.2.3.256]", nullptr},
        {"x [1.2.3.255]", "1.2.3.255"},
        {"x [0.1.2.3]", nullptr},
        {"x [255.1.2.3]", "255.1.2.3"},
        {"x [01.1.2.3]", "01.1.2.3"},
        {"x [00.1.2.3]", nullptr},
        {"x [1.2.3]", nullptr},
        {"x [1.2.3.4.5]", nullptr},
        {"x [1..3.4]", nullptr},
        {"x [.1.2.3]", nullptr},
        {"x [1.2.3.]", nullptr},
        {"x a1.2.3.4 ", nullptr},
        {"x 1.2.3.4x", nullptr},
        {"x 1.2.3.4.", nullptr},
        {"[5.6.7.8] [1.2.3.4]", "1.2.3.4"},
        {"[5.6.7.8] [1.2.3.999]", "5.6.7.8"},
        {"[5.6.7.8] [1.2.3.4.9]", "5.6.7.8"},
        {"helo=[1.2.3.4]", nullptr},
        {"(helo=[1.2.3.4])", nullptr},
        {"helo=(1.2.3.4)", nullptr},
        {"HELO=[1.2.3.4]", "1.2.3.4"},
        {"helo= [1.2.3.4]", "1.2.3.4"},
        {"1.2.3", nullptr},
        {"[1.2.3", nullptr},
        {"ab 1.2.3.4\0zz"s, "1.2.3.4"},
        {"ab\0"s
         "1.2.3.4 zz",
         "1.2.3.4"},
        {"[192.168.000.001]", "192.168.000.001"},
    };
    for (const FindCase &c : cases) {
        const char *start = nullptr;
        size_t len = 0;
        int rc = pinnix_received_find_ipv4(c.text.data(), c.text.size(), &start, &len);
        ASSERT_EQ(rc, c.found ? 1 : 0) << c.text;
        if (c.found) {
            EXPECT_EQ(std::string(start, len), c.found) << c.text;
            // rfind fits the search from the right.
            EXPECT_EQ(start - c.text.data(), static_cast<long>(c.text.rfind(c.found))) << c.text;
        }
    }
    // Null text or a zero length finds nothing. The outputs are optional even on a hit, as the
    // last call shows.
    EXPECT_EQ(pinnix_received_find_ipv4(nullptr, 9, nullptr, nullptr), 0);
    EXPECT_EQ(pinnix_received_find_ipv4("1.2.3.4", 0, nullptr, nullptr), 0);
    EXPECT_EQ(pinnix_received_find_ipv4("1.2.3.4", 7, nullptr, nullptr), 1);
}

// An "IPv6:" prefix in any case is accepted at the start of a word and left out of the result. An
// IPv4 address alone is not found here, though one embedded in an IPv6 address is, so both finders
// are needed to cover both kinds.
TEST(ReceivedFind, Ipv6) {
    // A zone needs digits and has an upper limit: %25 passes, while %, %x and %99999999999 make
    // the address invalid. The seven-byte minimum counts from the start of the text: "x (::1" has
    // six bytes and is refused, "host (::1" has nine and is found.
    const FindCase cases[] = {
        {"[IPv6:2001:db8::1]", "2001:db8::1"},
        {"[ipv6:2001:db8::1]", "2001:db8::1"},
        {"host (::1)", "::1"},
        {"host [2001:db8::]", "2001:db8::"},
        {"host 2001:db8::5", "2001:db8::5"},
        {"host [::ffff:192.0.2.1]", "::ffff:192.0.2.1"},
        {"host [fe80::1%25]", "fe80::1%25"},
        {"host [fe80::1%]", nullptr},
        {"host [fe80::1%x]", nullptr},
        {"host [fe80::1%99999999999]", nullptr},
        {"host [2001:db8::g1]", nullptr},
        {"host [1:2:3:4:5:6:7:8:9]", nullptr},
        {"host x2001:db8::1", nullptr},
        {"host [IPv6:]", nullptr},
        {"host xIPv6:2001:db8::1]", nullptr},
        {"helo=[IPv6:2001:db8::1]", nullptr},
        {"helo=[2001:db8::1]", nullptr},
        {"[2001:db8::7] helo=[2001:db8::1]", "2001:db8::7"},
        {"host [192.0.2.1]", nullptr},
        {"host deadbeef", nullptr},
        {"x (::1)", nullptr},  // fewer than seven bytes up to its end
    };
    for (const FindCase &c : cases) {
        const char *start = nullptr;
        size_t len = 0;
        int rc = pinnix_received_find_ipv6(c.text.data(), c.text.size(), &start, &len);
        ASSERT_EQ(rc, c.found ? 1 : 0) << c.text;
        if (c.found) {
            EXPECT_EQ(std::string(start, len), c.found) << c.text;
        }
    }
    EXPECT_EQ(pinnix_received_find_ipv6(nullptr, 9, nullptr, nullptr), 0);
    EXPECT_EQ(pinnix_received_find_ipv6("x [::1]", 0, nullptr, nullptr), 0);
}

// Zeros are dropped only where another digit follows in the same field, so 000 keeps one 0 and
// "0a" stays as it is. A text with a colon is left alone, even if it ends in a dotted address.
TEST(ReceivedStripZeros, Table) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"001", "1"},
        {"000", "0"},
        {"0", "0"},
        {"00", "0"},
        {"10.0.0.1", "10.0.0.1"},
        {"010.001.000.100", "10.1.0.100"},
        {"0.00.000.0000", "0.0.0.0"},
        {"192.168.001.010", "192.168.1.10"},
        {"::ffff:01.2.3.4", "::ffff:01.2.3.4"},
        {"", ""},
        {".05", ".5"},
        {"0a", "0a"},
    };
    for (const auto &c : cases) {
        // The function edits its argument in place, which a string literal would not permit. The
        // result is never longer than the input.
        char buf[64];
        strcpy(buf, c.in);
        pinnix_received_ip_strip_zeros(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    pinnix_received_ip_strip_zeros(nullptr);
}

// ---- Line cursor and header iterator ----

TEST(HeaderLineCursor, KindsAndBreaks) {
    // One line can end in CRLF, LF, a lone CR, or several CRs with or without an LF. The two CRs
    // after " b" therefore end that line once and do not make a blank line.
    const std::string text = "A: 1\r\n b\r\rC: 2\nD\r\r\n\tE\n\nbody";
    pinnix_header_line_cursor c{};
    struct Step {
        int rc;
        uint32_t kind;
        const char *line;
    } steps[] = {
        {0, PINNIX_LINE_HEADER, "A: 1"},      {0, PINNIX_LINE_CONTINUATION, " b"},
        {0, PINNIX_LINE_HEADER, "C: 2"},      {0, PINNIX_LINE_HEADER, "D"},
        {0, PINNIX_LINE_CONTINUATION, "\tE"}, {1, PINNIX_LINE_BLANK, ""},
        {1, PINNIX_LINE_BLANK, ""},  // stays at the blank line
    };
    const char *b = text.data(), *e = text.data() + text.size();
    bool first = true;
    for (const Step &s : steps) {
        // Only the first call passes the bounds. Later calls pass null and go on from the position
        // and end kept in the cursor.
        int rc = first ? pinnix_header_line_next(b, e, &c) : pinnix_header_line_next(nullptr, nullptr, &c);
        first = false;
        ASSERT_EQ(rc, s.rc) << s.line;
        EXPECT_EQ(c.kind, s.kind) << s.line;
        EXPECT_EQ(std::string(c.line, c.length), s.line);
        EXPECT_EQ(c.end, e);
    }
    // The cursor stays on the line feed that forms the blank line, one byte before the body, so a
    // caller can find where the body starts.
    EXPECT_EQ(c.line, b + text.find("\nbody"));

    // A block without a blank line ends with its own kind, which lets a caller tell a header block
    // that just ran out from one that was closed.
    pinnix_header_line_cursor d{};
    const std::string last = "A: 1";
    EXPECT_EQ(pinnix_header_line_next(last.data(), last.data() + last.size(), &d), 0);
    EXPECT_EQ(pinnix_header_line_next(nullptr, nullptr, &d), 1);
    EXPECT_EQ(d.kind, PINNIX_LINE_END);
    EXPECT_EQ(d.length, 0u);

    pinnix_header_line_cursor empty{};
    EXPECT_EQ(pinnix_header_line_next(last.data(), last.data(), &empty), 1);
    EXPECT_EQ(empty.kind, PINNIX_LINE_END);
    pinnix_header_line_cursor null_start{};
    EXPECT_EQ(pinnix_header_line_next(nullptr, last.data(), &null_start), 1);
    EXPECT_EQ(pinnix_header_line_next(last.data(), last.data() + 4, nullptr), 1);
}

// value_null is kept because a missing value would otherwise look like an empty string here.
struct IterHeader {
    std::string name, value;
    bool value_null;
};

// Copies name and value out before the next step, since a folded header lives in a buffer that the
// iterator releases when it moves on. The exact-size block exposes reads past the end of the text.
std::vector<IterHeader> iterate(const std::string &text) {
    char *buf = static_cast<char *>(malloc(text.size() ? text.size() : 1));
    memcpy(buf, text.data(), text.size());
    std::vector<IterHeader> out;
    pinnix_header_iterator it{};
    while (pinnix_header_block_next(buf, buf + text.size(), &it) == 0) {
        out.push_back(IterHeader{it.name ? std::string(it.name, it.name_length) : std::string(),
                                 it.value ? std::string(it.value, it.value_length) : std::string(),
                                 it.value == nullptr});
        EXPECT_EQ(it.value == nullptr, it.value_length == 0);
    }
    // A walk to the end leaves nothing for the caller to free. Only a caller that stops early has
    // to call pinnix_header_iterator_free.
    EXPECT_EQ(it.owns_copy, 0u);
    free(buf);
    return out;
}

// Blanks around a value are trimmed, those inside a fold are kept: "Hello", a break and two spaces
// before "world" give "Hello  world". A missing colon and a value of blanks both give a null
// value, and the name is kept.
TEST(HeaderIterator, Headers) {
    // A continuation line with no header above it still counts as a header. Alone it has an empty
    // name; with a second one behind it, the first is left out and the second supplies the name,
    // blank included, as in " more".
    const struct {
        std::string text;
        std::vector<IterHeader> headers;
    } cases[] = {
        {"Subject: Hello\r\n  world\r\n\tagain\r\nTo: x\r\n\r\nbody",
         {{"Subject", "Hello  world\tagain", false}, {"To", "x", false}}},
        {"Subject:\r\n folded only\r\n\r\n", {{"Subject", "folded only", false}}},
        {"Empty:\r\nSpaces: \t \r\nNoColon\r\n\r\n",
         {{"Empty", "", true}, {"Spaces", "", true}, {"NoColon", "", true}}},
        {"Subject: a\rX-Next: b\r\n", {{"Subject", "a", false}, {"X-Next", "b", false}}},
        {" lead\r\nA: 1\r\n", {{"", "", true}, {"A", "1", false}}},
        {" lead\r\n more: x\r\n again\r\nA: 1\r\n", {{" more", "x again", false}, {"A", "1", false}}},
        {"A: 1", {{"A", "1", false}}},
        {"", {}},
        {"\r\nA: 1\r\n", {}},
        {"A: 1\r\n\r\n\r\nB: 2", {{"A", "1", false}}},
    };
    for (const auto &c : cases) {
        std::vector<IterHeader> got = iterate(c.text);
        // An ASSERT is needed here, as the loop below indexes both vectors by the same count.
        ASSERT_EQ(got.size(), c.headers.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.headers[i].name) << c.text;
            EXPECT_EQ(got[i].value, c.headers[i].value) << c.text;
            EXPECT_EQ(got[i].value_null, c.headers[i].value_null) << c.text;
        }
    }
}

TEST(HeaderIterator, CopyLivesUntilNextStepAndCanBeFreed) {
    const std::string text = "Subject: a\r\n b\r\nTo: c\r\n d\r\nX: y\r\n\r\n";
    const char *b = text.data(), *e = b + text.size();
    pinnix_header_iterator it{};
    ASSERT_EQ(pinnix_header_block_next(b, e, &it), 0);
    // A folded header has to be joined into a new buffer that the iterator owns, so its text lies
    // outside the source block.
    EXPECT_EQ(it.owns_copy, 1u);
    EXPECT_EQ(std::string(it.text, it.text_length), "Subject: a b");
    EXPECT_EQ(it.text[it.text_length], '\0');
    EXPECT_TRUE(it.text < b || it.text >= e);
    // The end of a folded header shows only when the next line is read, so the cursor is already
    // on "To: c" while Subject is being returned.
    EXPECT_EQ(it.cursor.kind, PINNIX_LINE_HEADER);
    EXPECT_EQ(std::string(it.cursor.line, it.cursor.length), "To: c");
    ASSERT_EQ(pinnix_header_block_next(b, e, &it), 0);
    EXPECT_EQ(std::string(it.value, it.value_length), "c d");
    // Stopping here: the held copy is freed on request (the sanitizers would see a leak).
    pinnix_header_iterator_free(&it);
    EXPECT_EQ(it.owns_copy, 0u);
    EXPECT_EQ(it.text, nullptr);
    // A second free, or one on null, does nothing because the first cleared the pointer and the
    // flag.
    pinnix_header_iterator_free(&it);
    pinnix_header_iterator_free(nullptr);

    pinnix_header_iterator plain{};
    // The offset is the sum of the folded lines before it: 12 and 4 bytes for Subject, 7 and 4 for
    // To.
    ASSERT_EQ(pinnix_header_block_next(b + 27, e, &plain), 0);  // "X: y"
    // A header on one line needs no joining, so its text points straight into the source and there
    // is nothing to free.
    EXPECT_EQ(plain.owns_copy, 0u);
    EXPECT_EQ(plain.text, b + 27);
    EXPECT_EQ(pinnix_header_block_next(b + 27, e, &plain), 1);
    EXPECT_EQ(pinnix_header_block_next(b, e, nullptr), 1);
}

// ---- Hostile input ----

TEST(ReceivedFuzz, RandomBytesStayInside) {
    // The fixed seed gives the same sequence on each run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(20240607);
    // The words and signs are those the parsers react to, which takes random text deeper into them
    // than plain noise. The embedded NUL is part of the choice; only the terminator is left out
    // below.
    const char alphabet[] = "from by via with id for ;()[]<>@:.%=helo IPv6 0123456789abcdef\r\n\t \0xyz";
    const std::string sample = read_data("sample-nonspam.hdr");
    for (int round = 0; round < 4000; ++round) {
        size_t n = rng() % 300;
        std::string s;
        // Every third round takes a slice of the real sample and overwrites up to four bytes. Of
        // the others, odd rounds draw from the alphabet and even ones use arbitrary bytes.
        if (round % 3 == 0 && !sample.empty()) {
            size_t at = rng() % sample.size();
            s = sample.substr(at, n);
            for (int k = 0; k < 4 && !s.empty(); ++k) s[rng() % s.size()] = static_cast<char>(rng());
        } else {
            for (size_t i = 0; i < n; ++i)
                s += round % 2 ? alphabet[rng() % (sizeof(alphabet) - 1)] : static_cast<char>(rng());
        }
        char *buf = static_cast<char *>(malloc(s.size() ? s.size() : 1));
        memcpy(buf, s.data(), s.size());
        const char *end = buf + s.size();

        for (const pinnix_domain_suffix_set *set :
             {static_cast<const pinnix_domain_suffix_set *>(nullptr), &kSet}) {
            pinnix_received r{};
            char *rcpt = nullptr;
            if (pinnix_received_parse(set, buf, s.size(), &r, &rcpt, round % 2 == 0)) {
                // Views with no length are let through because an absent clause has a null
                // pointer, which would fail the range check.
                for (const vq_string *v : {&r.from, &r.from_domain, &r.from_ip_source, &r.by, &r.by_domain,
                                           &r.recipient, &r.via, &r.with, &r.id, &r.date})
                    ASSERT_TRUE(v->len == 0 || (v->data >= buf && v->data + v->len <= end)) << round;
                // Success implies a client address, so both its text and its source must be
                // present whatever the input was.
                ASSERT_NE(r.from_ip_text, nullptr);
                ASSERT_NE(r.from_ip_source.data, nullptr);
            }
            free(rcpt);
            pinnix_received_free(&r);
        }
        const char *at = nullptr;
        size_t len = 0;
        if (pinnix_received_find_ipv4(buf, s.size(), &at, &len)) {
            ASSERT_TRUE(at >= buf && at + len <= end);
        }
        if (pinnix_received_find_ipv6(buf, s.size(), &at, &len)) {
            ASSERT_TRUE(at >= buf && at + len <= end);
        }

        pinnix_header_iterator it{};
        int guard = 0;
        while (pinnix_header_block_next(buf, end, &it) == 0) {
            // The input has fewer than 300 bytes, so 1000 steps are out of reach unless the
            // iterator stops making progress.
            ASSERT_LT(++guard, 1000);
            // Joined headers live in a buffer of their own and cannot be checked against the
            // bounds of buf.
            if (!it.owns_copy && it.text) {
                ASSERT_TRUE(it.text >= buf && it.text + it.text_length <= end);
            }
        }
        // Both versions read the same bytes, and the list is set up anew for each so that no
        // entries carry over.
        for (int version = 1; version <= 2; ++version) {
            mime_parse_params p{version, static_cast<int64_t>(rng() % 4), (rng() & 1) != 0, 100, 2, 1, true};
            pinnix_header_list list;
            pinnix_header_list_init(&list);
            vq_string block{buf, s.size()}, raw{};
            const char *body = nullptr;
            ASSERT_TRUE(pinnix_header_block_parse(&block, &p, &list, &raw, &body));
            ASSERT_TRUE(body >= buf && body <= end);
            // The raw headers start at the first byte of the block and end no later than the body
            // begins.
            ASSERT_TRUE(raw.data == buf && raw.data + raw.len <= body);
            for (uint64_t i = 0; i < list.count; ++i) {
                const pinnix_header &h = list.items[i];
                // The ranges nest: name and value lie inside the whole header, and the whole
                // header inside the raw block.
                for (const vq_string *v : {&h.whole, &h.name, &h.value})
                    ASSERT_TRUE(v->len == 0 ||
                                (v->data >= h.whole.data && v->data + v->len <= h.whole.data + h.whole.len));
                ASSERT_TRUE(h.whole.data >= buf && h.whole.data + h.whole.len <= raw.data + raw.len);
            }
            free(list.items);
        }
        free(buf);
    }
}

// Lines ending in a lone CR before a far line feed: the line ends and headers are the same as
// when every line is searched on its own.
TEST(HeaderIterator, LoneCrLinesBeforeALateLineFeed) {
    // Six lines before the blank one give five headers, because " c" is a continuation and joins
    // B.
    EXPECT_EQ(iterate("A: 1\rB: 2\r c\rD: 4\r\nE: 5\rF: 6\n\nbody").size(), 5u);
    // In the last case the three CRs after "A: 1" end one line. The CR after the line feed stands
    // at the start of a line, so it makes a blank line and C is never reached.
    const struct {
        std::string text;
        std::vector<IterHeader> headers;
    } cases[] = {
        {"A: 1\rB: 2\r c\rD: 4\r\nE: 5\rF: 6\n\nbody",
         {{"A", "1", false}, {"B", "2 c", false}, {"D", "4", false}, {"E", "5", false}, {"F", "6", false}}},
        {"A: 1\rB: 2", {{"A", "1", false}, {"B", "2", false}}},
        {"A: 1\r\r\rB: 2\n\rC: 3\r\n\r\nbody", {{"A", "1", false}, {"B", "2", false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<IterHeader> got = iterate(c.text);
        ASSERT_EQ(got.size(), c.headers.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.headers[i].name) << i;
            EXPECT_EQ(got[i].value, c.headers[i].value) << i;
        }
    }
    // Many lone-CR lines: every one is a header of its own.
    std::string many;
    // No line feed follows until the very end, so a search for the nearest one runs across all
    // remaining lines each time unless its result is kept.
    for (int i = 0; i < 5000; ++i) many += "X-" + std::to_string(i) + ": v\r";
    // The last CR and the first added line feed form one line end, and the second line feed is the
    // blank line that closes the block.
    std::vector<IterHeader> got = iterate(many + "\n\nbody");
    ASSERT_EQ(got.size(), 5000u);
    EXPECT_EQ(got[4999].name, "X-4999");
    EXPECT_EQ(got[4999].value, "v");
}

}  // namespace
