// Whitelist rule text: fields and brackets, every rule type with its errors and duplicates,
// rule numbers, host address classification and the sorted host-name list.
#include "config/whitelist/wl_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/vq_ip.h"
#include "tests/config/cfe_support.h"

using namespace cfe_test;

namespace {

// Holds one of each rule set for a test and passes them together to wl_parse_rules. Repeated parse
// calls add to the same sets, which is how the tests check new text against rules already held; a
// test that needs a clean start makes a new Sets.
struct Sets {
    wl_env_set_t helo, mail_from, rcpt_to;
    wl_header_set_t header;
    wl_host_set_t blocks;
    wl_name_list_t names;
    wl_regex_set_t body;
    Sets() {
        wl_env_set_init(&helo);
        wl_env_set_init(&mail_from);
        wl_env_set_init(&rcpt_to);
        wl_header_set_init(&header);
        EXPECT_TRUE(wl_host_set_init(&blocks));
        wl_name_list_init(&names);
        wl_regex_set_init(&body);
    }
    ~Sets() {
        wl_env_set_free(&helo);
        wl_env_set_free(&mail_from);
        wl_env_set_free(&rcpt_to);
        wl_header_set_free(&header);
        wl_host_set_free(&blocks);
        wl_name_list_free(&names);
        wl_regex_set_free(&body);
    }
    // Returns the parser's own code, which is 0 also when lines were skipped as malformed. With
    // first given, it receives the first malformed line, or a marker text when there was none;
    // without it the parser gets a null out pointer.
    int parse(const std::string &text, std::string *first = nullptr) {
        char *malformed = nullptr;
        int rc = wl_parse_rules(text.data(), text.size(), first ? &malformed : nullptr, &helo, &mail_from,
                                &rcpt_to, &header, &blocks, &names, &body);
        if (first) *first = malformed ? malformed : "<none>";
        // The parser hands over the malformed line as allocated memory, so it is freed here once
        // copied; free accepts the null left when no line was bad.
        std::free(malformed);
        return rc;
    }
    // The host rule number of the block that holds the address, 0 when none.
    int32_t host_rule(const char *address) const {
        // Rule numbers start at 1, so 0 is free to mean that no block holds the address.
        vq_ipset_value v{0, 0};
        return vq_ipset_lookup(&blocks.blocks, 0, address, std::strlen(address), &v) ? v.first : 0;
    }
    bool has_block(const char *block) const {
        return vq_ipset_contains_exact(&blocks.blocks, block, std::strlen(block));
    }
};

bool matches(vq_regex *re, const char *subject) {
    vq_string s;
    vq_string_from_cstr(&s, subject);
    return vq_regex_match(re, &s, 0, 0, nullptr, nullptr, nullptr);
}

// Log capture runs for the whole of a test, so lines_with_code counts over all parses made in it
// unless clear_logs is called in between.
class WlRules : public ::testing::Test {
  protected:
    void SetUp() override { capture_logs(); }
    void TearDown() override { stop_capture(); }
};

TEST_F(WlRules, FieldsBracketsAndPatterns) {
    Sets s;
    std::string first;
    // Line by line: the brackets around a value are dropped, so [^billing] gives ^billing, and
    // they let a value hold a semicolon, as in [a;b]. Blanks around keys and values go, and the
    // unknown key other is passed over. For a body rule value= is read like regex=, and the later
    // field wins, so the fourth line gives second. The fifth line ends as a body rule because its
    // second type replaces the first.
    ASSERT_EQ(s.parse("type=envelope;command=MAIL FROM;regex=[^billing]\n"
                      "type=body;regex=[a;b]\n"
                      "  type = body ; regex = spaced out ; other = ignored\n"
                      "type=body;regex=first;value=second\n"
                      "type=host;type=body;value=last type counts\n",
                      &first),
              0);
    EXPECT_EQ(first, "<none>");
    ASSERT_EQ(s.mail_from.count, 1u);
    EXPECT_STREQ(s.mail_from.texts[0], "^billing");
    EXPECT_EQ(s.mail_from.rule_numbers[0], 1);
    ASSERT_EQ(s.body.count, 4u);
    EXPECT_STREQ(s.body.texts[0], "a;b");
    EXPECT_STREQ(s.body.texts[1], "spaced out");
    EXPECT_STREQ(s.body.texts[2], "second");
    EXPECT_STREQ(s.body.texts[3], "last type counts");
    EXPECT_EQ(wl_host_set_count(&s.blocks), 0u);
    EXPECT_TRUE(lines_with_code(2529).empty());

    // Caseless, and found anywhere in the subject.
    EXPECT_TRUE(matches(s.mail_from.patterns[0], "BILLING@example"));
    EXPECT_FALSE(matches(s.mail_from.patterns[0], "x-billing@example"));
    EXPECT_TRUE(matches(s.body.patterns[1], "text with SPACED OUT inside"));
    const vq_regex_options *o = vq_regex_options_get(s.body.patterns[0]);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->caseless);
    EXPECT_TRUE(o->ungreedy);
}

TEST_F(WlRules, PatternsAreUngreedy) {
    Sets s;
    // Inside an atomic group the lazy quantifier keeps one 'a', leaving "ab" to match; a
    // greedy one would take both and fail.
    ASSERT_EQ(s.parse("type=body;regex=(?>a+)ab\n"), 0);
    ASSERT_EQ(s.body.count, 1u);
    EXPECT_TRUE(matches(s.body.patterns[0], "AAB"));
}

TEST_F(WlRules, LinesCommentsAndLineEnds) {
    Sets s;
    // Mixes bare and carriage-return line ends, blank lines, and comments with and without indent.
    // The last rule has no line end, so the end of the text must close it too.
    ASSERT_EQ(s.parse("\r\n\r\n# comment\n   \t# indented comment\n\n"
                      "type=body;regex=one\r\n\r\n\n"
                      "\ttype=body;regex=two\r\n"
                      "type=body;regex=three"),
              0);
    ASSERT_EQ(s.body.count, 3u);
    EXPECT_STREQ(s.body.texts[0], "one");
    EXPECT_STREQ(s.body.texts[1], "two");
    EXPECT_STREQ(s.body.texts[2], "three");
    EXPECT_TRUE(lines_with_code(2529).empty());
}

TEST_F(WlRules, MalformedLinesAndTheirTexts) {
    // Each case pairs one bad line with the code and full text it must log. The code depends on
    // how far the line got: type=host lacks the address field (2532), address= has it but empty
    // (2535), and /33 is past the 32 bits of an IPv4 address (2534). A broken regex has its own
    // code for body rules (2538), while envelope and header rules report it under the code for a
    // missing field (2530 and 2531).
    struct Case {
        const char *line;
        int code;
        const char *text;
    } cases[] = {
        {"type=bogus;regex=x", 2529, "Malformed line 'type=bogus;regex=x', wrong type, skipping"},
        {"no fields here", 2529, "Malformed line 'no fields here', wrong type, skipping"},
        {"Type=body;regex=x", 2529, "Malformed line 'Type=body;regex=x', wrong type, skipping"},
        {"command=helo;regex=x", 2529, "Malformed line 'command=helo;regex=x', wrong type, skipping"},
        {"type=envelope;regex=x", 2530,
         "Malformed line 'type=envelope;regex=x', missing command or regex, skipping"},
        {"type=envelope;command=ehlo;regex=x", 2530,
         "Malformed line 'type=envelope;command=ehlo;regex=x', missing command or regex, skipping"},
        {"type=envelope;command=helo;regex=", 2530,
         "Malformed line 'type=envelope;command=helo;regex=', missing command or regex, skipping"},
        {"type=envelope;command=helo;regex=(", 2530,
         "Malformed line 'type=envelope;command=helo;regex=(', missing command or regex, skipping"},
        {"type=header;regex=x", 2531,
         "Malformed line 'type=header;regex=x', missing header or regex, skipping"},
        {"type=header;header=Subject", 2531,
         "Malformed line 'type=header;header=Subject', missing header or regex, skipping"},
        {"type=header;header=Subject;regex=a)", 2531,
         "Malformed line 'type=header;header=Subject;regex=a)', missing header or regex, skipping"},
        {"type=host", 2532, "Malformed line 'type=host', missing address, skipping"},
        {"type=host;address=10.0.0.0/33", 2534,
         "Malformed line 'type=host;address=10.0.0.0/33', invalid address/masklen specification, skipping"},
        {"type=host;address=2001:db8::zz", 2534,
         "Malformed line 'type=host;address=2001:db8::zz', invalid address/masklen specification, skipping"},
        {"type=host;address=.", 2535, "Malformed line 'type=host;address=.', empty address, skipping"},
        {"type=host;address=", 2535, "Malformed line 'type=host;address=', empty address, skipping"},
        {"type=body", 2536, "Malformed line 'type=body', missing regex, skipping"},
        {"type=body;regex=   ", 2537,
         "Malformed line 'type=body;regex=   ', empty pattern for body pattern, skipping"},
        {"type=body;regex=(open", 2538,
         "Malformed line 'type=body;regex=(open', malformed regex '(open', skipping"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Capture covers the whole test, and several cases share a code; without clearing, the
        // second 2529 case would find two lines and fail the size check.
        clear_logs();
        Sets s;
        std::string first;
        ASSERT_EQ(s.parse(c.line, &first), 0);
        EXPECT_EQ(first, c.line);
        auto got = lines_with_code(c.code);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].level, HOST_LOG_WARNING);
        EXPECT_EQ(got[0].facility, "WL");
        EXPECT_EQ(got[0].text, c.text);
        EXPECT_EQ(s.helo.count + s.mail_from.count + s.rcpt_to.count + s.header.count + s.body.count +
                      s.names.count,
                  0u);
        EXPECT_EQ(wl_host_set_count(&s.blocks), 0u);
    }
}

TEST_F(WlRules, FirstMalformedLineIsKeptAndParsingGoesOn) {
    Sets s;
    std::string first;
    // Lines two and three are both bad, yet the reported one stays type=x, and ok2 after them
    // still gets in.
    ASSERT_EQ(s.parse("type=body;regex=ok1\ntype=x\ntype=body\ntype=body;regex=ok2\n", &first), 0);
    EXPECT_EQ(first, "type=x");
    EXPECT_EQ(s.body.count, 2u);
    // Without the out pointer the lines are only logged.
    Sets t;
    ASSERT_EQ(t.parse("type=x\n"), 0);
    // Two lines, one from each parse: type=body in the first text lacks a regex and is logged
    // under another code.
    EXPECT_EQ(lines_with_code(2529).size(), 2u);
}

// A duplicate is dropped with a warning in the facility and code of its kind, and the rule that
// came first stays. Kinds differ in what makes two rules equal, so the text also holds near
// misses: another envelope set, another header name, another letter case.
TEST_F(WlRules, Duplicates) {
    Sets s;
    std::string first;
    ASSERT_EQ(s.parse("type=envelope;command=helo;regex=^mx\\.example$\n"
                      "type=envelope;command=HELO;regex=^MX\\.EXAMPLE$\n"
                      "type=envelope;command=rcpt to;regex=^mx\\.example$\n"
                      "type=header;header=Subject;regex=offer\n"
                      "type=header;header=X-Subject;regex=offer\n"
                      "type=header;header=Subject;regex=offer\n"
                      "type=header;header=Subject;regex=OFFER\n"
                      "type=body;regex=Click\n"
                      "type=body;regex=click\n"
                      "type=host;address=gw.branch\n"
                      "type=host;address=other.branch\n"
                      "type=host;address=GW.BRANCH\n"
                      "type=host;address=10.2.0.0/16\n"
                      "type=host;address=10.2\n"
                      "type=host;address=2001:db8::1\n"
                      "type=host;address=2001:db8::1/128\n",
                      &first),
              0);
    EXPECT_EQ(first, "<none>");  // duplicates are not malformed
    EXPECT_EQ(s.helo.count, 1u);
    EXPECT_EQ(s.rcpt_to.count, 1u);  // another set: no duplicate
    auto env = lines_with_code(2525);
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].facility, "ENVWL");
    EXPECT_EQ(env[0].text, "'^MX\\.EXAMPLE$' is a duplicate, it's already in the set, skipping");

    // Header rules compare pattern and name exactly.
    EXPECT_EQ(s.header.count, 3u);
    auto hdr = lines_with_code(2527);
    ASSERT_EQ(hdr.size(), 1u);
    EXPECT_EQ(hdr[0].facility, "HDRWL");
    EXPECT_EQ(hdr[0].text, "'Subject':'offer' is a duplicate, it's already in the set, skipping");

    // Body patterns are compared without case, so click repeats Click.
    EXPECT_EQ(s.body.count, 1u);
    auto body = lines_with_code(2526);
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0].facility, "BODYWL");
    EXPECT_EQ(body[0].text, "'click' is a duplicate, it's already in the set, skipping");

    EXPECT_EQ(s.names.count, 2u);
    auto names = lines_with_code(2524);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].facility, "IPWL");
    EXPECT_EQ(names[0].text, "'GW.BRANCH' is a duplicate, it's already in the set, skipping");

    EXPECT_EQ(wl_host_set_count(&s.blocks), 2u);
    auto blocks = lines_with_code(2533);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].facility, "WL");
    // The log shows the address as the rule wrote it, 10.2, and not the widened block.
    EXPECT_EQ(blocks[0].text, "'10.2' is a duplicate, it's already in the set, skipping");
    EXPECT_EQ(blocks[1].text, "'2001:db8::1/128' is a duplicate, it's already in the set, skipping");
    for (const auto &l : env) EXPECT_EQ(l.level, HOST_LOG_WARNING);
}

TEST_F(WlRules, HostAddressClassification) {
    struct Case {
        const char *address;
        const char *block;  // null: a host name
        const char *name;
    } cases[] = {
        {"10.1", "10.1.0.0/16", nullptr},
        {"10", "10.0.0.0/8", nullptr},
        {"10.1.", "10.1.0.0/16", nullptr},
        {"192.0.2.7", "192.0.2.7/32", nullptr},
        {"192.0.2.7.", "192.0.2.7/32", nullptr},
        {"255.255.255.255", "255.255.255.255/32", nullptr},
        {"0.0.0.0", "0.0.0.0/32", nullptr},
        {"198.51.100.0/24", "198.51.100.0/24", nullptr},
        {"10.9/16", "10.9.0.0/16", nullptr},
        {"2001:db8::1", "2001:db8::1/128", nullptr},
        {"2001:db8::/32", "2001:db8::/32", nullptr},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1/128", nullptr},
        {"relay.branch.", nullptr, "relay.branch"},
        {".corp.example", nullptr, "corp.example"},
        {"host.example trailing words", nullptr, "host.example"},
        {"1.2.3.4.5", nullptr, "1.2.3.4.5"},
        {"300.1.1.1", nullptr, "300.1.1.1"},
        {"0x0a.1", nullptr, "0x0a.1"},
        {"localhost", nullptr, "localhost"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        Sets s;
        std::string first;
        ASSERT_EQ(s.parse(std::string("type=host;address=") + c.address, &first), 0);
        EXPECT_EQ(first, "<none>");
        if (c.block) {
            EXPECT_TRUE(s.has_block(c.block));
            EXPECT_EQ(wl_host_set_count(&s.blocks), 1u);
            EXPECT_EQ(s.names.count, 0u);
        } else {
            EXPECT_EQ(wl_host_set_count(&s.blocks), 0u);
            ASSERT_EQ(s.names.count, 1u);
            EXPECT_STREQ(s.names.entries[0].name, c.name);
            EXPECT_EQ(s.names.entries[0].rule_number, 1u);
        }
    }
}

TEST_F(WlRules, RuleNumbersCountTheirOwnTypeOnly) {
    Sets s;
    ASSERT_EQ(s.parse("type=envelope;command=helo;regex=a\n"
                      "type=host;address=10.1\n"
                      "type=envelope;command=bogus;regex=b\n"  // counted though malformed
                      "type=host\n"                            // counted though malformed
                      "type=body;regex=z\n"
                      "type=host;address=relay.branch\n"
                      "type=envelope;command=rcpt to;regex=c\n"
                      "type=host;address=192.0.2.0/24\n"),
              0);
    ASSERT_EQ(s.helo.count, 1u);
    EXPECT_EQ(s.helo.rule_numbers[0], 1);
    ASSERT_EQ(s.rcpt_to.count, 1u);
    EXPECT_EQ(s.rcpt_to.rule_numbers[0], 3);
    EXPECT_EQ(s.host_rule("10.1.200.3"), 1);
    ASSERT_EQ(s.names.count, 1u);
    EXPECT_EQ(s.names.entries[0].rule_number, 3u);
    EXPECT_EQ(s.host_rule("192.0.2.99"), 4);
    EXPECT_EQ(s.host_rule("203.0.113.1"), 0);

    // An envelope line, then two host lines: the second host line is rule 2.
    Sets t;
    ASSERT_EQ(t.parse("type=envelope;command=helo;regex=x\ntype=host;address=10.1\ntype=host;address=10.2\n"),
              0);
    EXPECT_EQ(t.host_rule("10.2.0.1"), 2);
}

TEST_F(WlRules, SetsNotGivenAreSkippedInSilence) {
    wl_regex_set_t body;
    wl_regex_set_init(&body);
    char *first = nullptr;
    // Bad lines for three kinds whose sets are null, then a valid host rule, then a body rule for
    // the one set given. A kind without a set must be passed over before its faults are reported.
    std::string text =
        "type=envelope;command=ehlo;regex=x\ntype=header;regex=x\ntype=host\ntype=host;address=10.1\n"
        "type=body;regex=kept\n";
    ASSERT_EQ(wl_parse_rules(text.data(), text.size(), &first, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &body),
              0);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(body.count, 1u);
    EXPECT_TRUE(lines_with_code(2530).empty());
    EXPECT_TRUE(lines_with_code(2531).empty());
    EXPECT_TRUE(lines_with_code(2532).empty());
    wl_regex_set_free(&body);

    // With the helo set alone, a valid rcpt-to rule is passed over; a malformed envelope line
    // is still reported.
    wl_env_set_t helo;
    wl_env_set_init(&helo);
    text =
        "type=envelope;command=rcpt to;regex=r\ntype=envelope;command=helo;regex=h\ntype=envelope;regex=m\n";
    ASSERT_EQ(wl_parse_rules(text.data(), text.size(), &first, &helo, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              0);
    ASSERT_EQ(helo.count, 1u);
    // The skipped rcpt-to rule still took number 1, so the helo rule is number 2: the numbers
    // follow the text and not the sets given.
    EXPECT_EQ(helo.rule_numbers[0], 2);
    // A line without a command cannot be tied to one of the three envelope sets, so giving one of
    // them is enough to have it reported.
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "type=envelope;regex=m");
    std::free(first);
    wl_env_set_free(&helo);

    // Host rules need both host sets.
    wl_host_set_t blocks;
    ASSERT_TRUE(wl_host_set_init(&blocks));
    text = "type=host;address=10.1\n";
    // The address is a plain block that would fit the set given, but the name list is null, so the
    // rule is passed over.
    ASSERT_EQ(wl_parse_rules(text.data(), text.size(), nullptr, nullptr, nullptr, nullptr, nullptr, &blocks,
                             nullptr, nullptr),
              0);
    EXPECT_EQ(wl_host_set_count(&blocks), 0u);
    wl_host_set_free(&blocks);
}

TEST_F(WlRules, MissingAndEmptyText) {
    Sets s;
    char *first = nullptr;
    // Null text with a nonzero length is the one input here that fails the parse: it returns 1 and
    // logs an error, where bad lines return 0 and log warnings.
    EXPECT_EQ(wl_parse_rules(nullptr, 10, &first, &s.helo, &s.mail_from, &s.rcpt_to, &s.header, &s.blocks,
                             &s.names, &s.body),
              1);
    auto got = lines_with_code(2528);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, HOST_LOG_ERR);
    EXPECT_EQ(got[0].facility, "WL");
    EXPECT_EQ(got[0].text, "Invalid data pointer");
    // With length 0 the bad line is not looked at, so the result is 0 and no malformed line comes
    // back.
    EXPECT_EQ(wl_parse_rules("type=bogus", 0, &first, &s.helo, &s.mail_from, &s.rcpt_to, &s.header, &s.blocks,
                             &s.names, &s.body),
              0);
    EXPECT_EQ(first, nullptr);
    // The length bounds the text: the rule after it is not read.
    std::string text = "type=body;regex=a\ntype=body;regex=b";
    // 17 is the length of type=body;regex=a, which leaves out the newline and the b rule.
    EXPECT_EQ(wl_parse_rules(text.data(), 17, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             &s.body),
              0);
    ASSERT_EQ(s.body.count, 1u);
    EXPECT_STREQ(s.body.texts[0], "a");
}

TEST_F(WlRules, NameListSortAndFind) {
    Sets s;
    ASSERT_EQ(s.parse("type=host;address=zeta.example\ntype=host;address=Alpha.example\n"
                      "type=host;address=mid.example\ntype=host;address=beta.EXAMPLE\n"),
              0);
    // The sort comes before the lookups and moves whole entries: zeta.example was rule 1 and
    // Alpha.example rule 2, and the finds below still return those numbers.
    wl_name_list_sort(&s.names);
    std::vector<std::string> order;
    for (uint32_t i = 0; i < s.names.count; ++i) order.push_back(s.names.entries[i].name);
    EXPECT_EQ(order,
              (std::vector<std::string>{"Alpha.example", "beta.EXAMPLE", "mid.example", "zeta.example"}));
    uint32_t rule = 0;
    EXPECT_TRUE(wl_name_list_find(&s.names, "ALPHA.EXAMPLE", 13, &rule));
    EXPECT_EQ(rule, 2u);
    // The length 12 covers zeta.example alone, so the name need not be terminated and the rest is
    // not compared.
    EXPECT_TRUE(wl_name_list_find(&s.names, "zeta.example.trailing", 12, &rule));
    EXPECT_EQ(rule, 1u);
    EXPECT_FALSE(wl_name_list_find(&s.names, "gamma.example", 13, &rule));
    EXPECT_FALSE(wl_name_list_find(&s.names, "", 0, nullptr));
    EXPECT_FALSE(wl_name_list_find(nullptr, "a", 1, nullptr));
}

TEST_F(WlRules, ManyRulesGrowTheSets) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += "type=body;regex=word" + std::to_string(i) + "\n";
        text += "type=host;address=h" + std::to_string(i) + ".example\n";
        text += "type=envelope;command=helo;regex=^h" + std::to_string(i) + "$\n";
        text += "type=header;header=X-" + std::to_string(i) + ";regex=v\n";
    }
    Sets s;
    ASSERT_EQ(s.parse(text), 0);
    EXPECT_EQ(s.body.count, 300u);
    EXPECT_EQ(s.names.count, 300u);
    EXPECT_EQ(s.helo.count, 300u);
    EXPECT_EQ(s.header.count, 300u);
    // Index 299 holds rule 300 because indexes start at 0 and rule numbers at 1; the other kinds
    // in between do not advance the envelope count.
    EXPECT_EQ(s.helo.rule_numbers[299], 300);
    EXPECT_STREQ(s.header.headers[299], "X-299");
}

// Duplicates are found among many rules of a kind, in long rules, and against the rules a set
// already holds from an earlier parse.
TEST_F(WlRules, DuplicatesAmongManyRules) {
    Sets s;
    // The two long patterns agree in their first 400 characters and differ by a final b, so a
    // comparison that stopped early would take them for duplicates.
    const std::string long_pattern(400, 'a');
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        std::string n = std::to_string(i);
        text += "type=body;regex=word" + n + "\ntype=envelope;command=helo;regex=^mx" + n +
                "$\ntype=header;header=Subject;regex=s" + n + "\ntype=host;address=h" + n + ".example\n";
    }
    text += "type=body;regex=" + long_pattern + "\ntype=body;regex=" + long_pattern + "b\n";
    ASSERT_EQ(s.parse(text), 0);
    EXPECT_EQ(s.body.count, 3002u);
    EXPECT_EQ(s.helo.count, 3000u);
    EXPECT_EQ(s.header.count, 3000u);
    EXPECT_EQ(s.names.count, 3000u);
    EXPECT_TRUE(lines_with_code(2526).empty());

    // The same rules again, in other case where the kind ignores it, into the same sets.
    ASSERT_EQ(s.parse("type=body;regex=WORD2999\ntype=body;regex=" + long_pattern +
                      "\ntype=envelope;command=helo;regex=^MX17$\n"
                      "type=header;header=Subject;regex=s5\ntype=header;header=Subject;regex=S5\n"
                      "type=header;header=subject;regex=s5\ntype=host;address=H42.example\n"
                      "type=body;regex=word3000\n"),
              0);
    // WORD2999 and the long pattern are repeats; word3000 is new and lifts the body count from
    // 3002 to 3003.
    EXPECT_EQ(lines_with_code(2526).size(), 2u);
    EXPECT_EQ(lines_with_code(2525).size(), 1u);
    EXPECT_EQ(lines_with_code(2527).size(), 1u);  // header rules compare exactly
    EXPECT_EQ(lines_with_code(2524).size(), 1u);
    EXPECT_EQ(s.body.count, 3003u);
    // Subject with S5 and subject with s5 both count as new, which adds two to the 3000 held
    // before.
    EXPECT_EQ(s.header.count, 3002u);
    EXPECT_EQ(s.helo.count, 3000u);
    EXPECT_EQ(s.names.count, 3000u);
}

}  // namespace
