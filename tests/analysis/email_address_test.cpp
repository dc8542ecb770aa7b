/*
 * Checks how one mailbox text is split into display name, local part and server, how its address
 * is put into canonical form, and how a comma-separated list is walked element by element. Tables
 * of cases go through small helpers that parse, copy the results and compare them with the
 * expected flags and parts. Ownership runs through all of it: an unchanged address is a view into
 * the caller's text, while a changed one lies in a malloc'd buffer that the test frees through
 * address.data. The last tests cover random input, quoted local parts and blanks uncovered by
 * removed dots.
 */
#include "analysis/email_address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The result borrows the string's bytes, so the string must outlive it and everything parsed from
// it.
vq_string S(const std::string &s) {
    return {s.data(), s.size()};
}
// Null data and an empty view both come out as an empty string, which is why Parsed carries
// display_null as well.
std::string T(const vq_string &s) {
    return s.data ? std::string(s.data, s.len) : std::string();
}

struct Parsed {
    bool ok;
    uint32_t flags;
    std::string display, address, local, server;
    bool display_null;
};

// Reads the record whether or not the parse succeeded, so the parser has to fill it on failure
// too. The parts are copied into strings before the free, because after a canonical change they
// may lie in the buffer being released.
Parsed run(const std::string &text, uint32_t options = 0) {
    email_address a;
    vq_string v = S(text);
    Parsed p{};
    p.ok = email_address_parse(&v, options, &a);
    p.flags = a.flags;
    p.display = T(a.display_name);
    p.display_null = a.display_name.data == nullptr;
    p.address = T(a.address);
    p.local = T(a.local_part);
    p.server = T(a.server_name);
    if (email_address_changed(&a)) free(const_cast<char *>(a.address.data));
    return p;
}

struct Case {
    const char *text;
    bool ok;
    uint32_t flags;
    const char *display;
    const char *local;
    const char *server;
};

// For a rejected text only the return value is compared, so the other columns of such a case carry
// no meaning. An empty expected display name also demands null data, not just zero length.
void check(const Case &c, uint32_t options = 0) {
    SCOPED_TRACE(c.text);
    Parsed p = run(c.text, options);
    ASSERT_EQ(p.ok, c.ok);
    if (!c.ok) return;
    EXPECT_EQ(p.flags, c.flags) << std::hex << p.flags;
    EXPECT_EQ(p.display, c.display);
    EXPECT_EQ(p.display_null, c.display[0] == '\0');
    EXPECT_EQ(p.local, c.local);
    EXPECT_EQ(p.server, c.server);
}

constexpr uint32_t V = EMAIL_ADDRESS_VALID, D = EMAIL_ADDRESS_DISPLAY_NAME, NQ = EMAIL_ADDRESS_NO_QUOTES,
                   NA = EMAIL_ADDRESS_NO_ANGLES;

TEST(EmailAddress, PartEdgeCases) {
    const Case cases[] = {
        // display name, blank, bracketed address
        {"John Doe <jdoe@machine.example>", true, V | D | NQ, "John Doe", "jdoe", "machine.example"},
        // quoted display name holding an '@'
        {"\"ann@home\" <ann@work.example>", true, V | D, "ann@home", "ann", "work.example"},
        // bare address
        {"jdoe@example.org", true, V | NQ | NA, "", "jdoe", "example.org"},
        // trailing comment: the last blank lies after the '@'
        {"jdoe@example.org (John)", false, 0, "", "", ""},
        {"jdoe@example.org (John Doe)", false, 0, "", "", ""},
        // IPv4 literal in brackets
        {"user@[192.0.2.1]", true, V | NQ | NA | EMAIL_ADDRESS_IPV4 | EMAIL_ADDRESS_BRACKETS, "", "user",
         "192.0.2.1"},
        {"<user@192.0.2.1>", true, V | NQ | EMAIL_ADDRESS_IPV4, "", "user", "192.0.2.1"},
        // a bracket on one side only clears the valid bit
        {"user@[192.0.2.1", true, NQ | NA | EMAIL_ADDRESS_IPV4, "", "user", "[192.0.2.1"},
        {"user@192.0.2.1]", true, NQ | NA | EMAIL_ADDRESS_IPV4, "", "user", "192.0.2.1]"},
        {"x <user@[2001:db8::1]>", true, V | D | NQ | EMAIL_ADDRESS_IPV6 | EMAIL_ADDRESS_BRACKETS, "x",
         "user", "2001:db8::1"},
        // brackets around a name that is no address stay
        {"user@[example]", true, V | NQ | NA, "", "user", "[example]"},
    };
    for (const Case &c : cases) check(c);
}

TEST(EmailAddress, Rejections) {
    const char *texts[] = {
        "",
        "   \t ",
        "no at sign here",
        "\"a@b\"",      // '@' inside the last quoted string
        "a@b\"",        // the only double quote follows the '@'
        "x <a\"@\"b>",  // '@' between the quotes
        "a@b <c>",      // address start after the '@'
        "><a@b",        // '>' before the '@'
        "a@b \"x\"",    // the scan stops at the opening quote, before the '@'
        "Undisclosed recipients:;",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        email_address a;
        // Non-zero filler makes it likely that a field left unwritten shows up. A rejected record
        // must read as unchanged, or a caller following the ownership rule would free a garbage
        // pointer.
        memset(&a, 0x5A, sizeof a);
        vq_string v{t, strlen(t)};
        // Options 7 asks for every canonical step, so this also shows that a rejection leaves no
        // buffer for the caller to free.
        EXPECT_FALSE(email_address_parse(&v, 7, &a));
        EXPECT_FALSE(email_address_changed(&a));
    }
    email_address a;
    // A null text still resets the record, while a null record is refused even though the text
    // itself would parse.
    EXPECT_FALSE(email_address_parse(nullptr, 0, &a));
    EXPECT_EQ(a.flags, 0u);
    EXPECT_EQ(a.whole.data, nullptr);
    vq_string v{"a@b", 3};
    EXPECT_FALSE(email_address_parse(&v, 0, nullptr));
}

TEST(EmailAddress, ViewsPointIntoTheText) {
    std::string text = "  \"Ann Lee\"  < ann.lee@example.com >  ";
    vq_string v = S(text);
    email_address a;
    ASSERT_TRUE(email_address_parse(&v, 0, &a));
    // Blanks are trimmed at two levels: outside the whole element, and again between the angle
    // brackets around the address. Those between the name and the '<' stay in whole.
    EXPECT_EQ(T(a.whole), "\"Ann Lee\"  < ann.lee@example.com >");
    EXPECT_EQ(T(a.display_name), "Ann Lee");
    EXPECT_EQ(T(a.address), "ann.lee@example.com");
    EXPECT_EQ(T(a.local_part), "ann.lee");
    EXPECT_EQ(T(a.server_name), "example.com");
    // Equal text would not prove that nothing was copied; the span check does, and it means these
    // views last only as long as the caller's buffer.
    for (const vq_string *s : {&a.whole, &a.display_name, &a.address, &a.local_part, &a.server_name})
        EXPECT_TRUE(vq_string_contains_span(&v, s));
    EXPECT_EQ(a.flags, V | D);
    EXPECT_FALSE(email_address_changed(&a));
}

TEST(EmailAddress, DisplayNameSources) {
    const Case cases[] = {
        {"Ann<ann@x.test>", true, V | D | NQ, "Ann", "ann", "x.test"},      // before the '<'
        {"\"Ann\"ann@x.test", true, V | D | NA, "Ann", "ann", "x.test"},    // after the closing quote
        {"Ann ann@x.test", true, V | D | NQ | NA, "Ann", "ann", "x.test"},  // before the last blank
        {"<ann@x.test>", true, V | NQ, "", "ann", "x.test"},                // empty: none
        {"\"\" <ann@x.test>", true, V, "", "ann", "x.test"},
        {"<@x.test>", true, NQ, "", "", "x.test"},  // no local part
        {"<ann@>", true, NQ, "", "ann", ""},
    };
    // An empty local part or server name does not make the parse fail, it only leaves V out:
    // "<ann@>" returns true with local part "ann". Callers that need a usable address must test
    // the flag too.
    for (const Case &c : cases) check(c);
}

TEST(EmailAddress, CanonicalForm) {
    std::string text = "Jo <John.Q.Doe+News@Example.COM>";
    vq_string v = S(text);
    email_address a;
    ASSERT_TRUE(email_address_parse(&v, 7, &a));
    EXPECT_EQ(T(a.address), "johnqdoe@example.com");
    EXPECT_EQ(T(a.local_part), "johnqdoe");
    EXPECT_EQ(T(a.server_name), "example.com");
    EXPECT_EQ(a.flags, V | D | NQ | EMAIL_ADDRESS_LOWERED | EMAIL_ADDRESS_DOTS | EMAIL_ADDRESS_TAG);
    ASSERT_TRUE(email_address_changed(&a));
    EXPECT_FALSE(vq_string_contains_span(&v, &a.address));
    EXPECT_EQ(a.address.data[a.address.len], '\0');  // shorter than the input: terminated
    free(const_cast<char *>(a.address.data));

    struct {
        const char *text;
        uint32_t options;
        const char *address;
        uint32_t changes;
    } cases[] = {
        {"a.b+c@d.e", 1, "a.b+c@d.e", 0},
        {"A.b+c@d.E", 1, "a.b+c@d.e", EMAIL_ADDRESS_LOWERED},
        {"a.b+c@d.e", 2, "ab+c@d.e", EMAIL_ADDRESS_DOTS},
        {"a.b+c@d.e", 4, "a.b@d.e", EMAIL_ADDRESS_TAG},
        {"a+b+c@d.e", 4, "a@d.e", EMAIL_ADDRESS_TAG},
        {"a+@d.e", 4, "a@d.e", EMAIL_ADDRESS_TAG},
        {"ab@c+d.e", 4, "ab@c+d.e", 0},  // a '+' in the server name stays
        {"a.b@c.d@e.f", 2, "ab@c.d@e.f", EMAIL_ADDRESS_DOTS},
        {"ab@x.test", 7, "ab@x.test", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        vq_string t{c.text, strlen(c.text)};
        email_address r{};
        ASSERT_TRUE(email_address_parse(&t, c.options, &r));
        EXPECT_EQ(T(r.address), c.address);
        EXPECT_EQ(r.flags & (EMAIL_ADDRESS_LOWERED | EMAIL_ADDRESS_DOTS | EMAIL_ADDRESS_TAG), c.changes);
        EXPECT_EQ(email_address_changed(&r), c.changes != 0);
        // Freeing is right only after a change; otherwise address.data points into the string
        // literal.
        if (c.changes) {
            free(const_cast<char *>(r.address.data));
        } else {
            EXPECT_TRUE(vq_string_contains_span(&t, &r.address));
        }
    }
}

TEST(EmailAddress, CanonicalizeDirect) {
    vq_string out;
    email_address rec{};
    vq_string in{"AB", 2};
    // The result is the index of the '@' in the output, and -1 when there is none. Here -1 comes
    // with a lowered, allocated output, so it must not be taken to mean that there is nothing to
    // free.
    EXPECT_EQ(email_address_canonicalize(&in, &out, 1, &rec), -1);  // no '@', but lowered
    EXPECT_EQ(T(out), "ab");
    EXPECT_TRUE(email_address_changed(&rec));
    free(const_cast<char *>(out.data));

    vq_string at{"x.y@z", 5};
    // Cleared so that the exact flag comparison below sees this call's changes alone.
    rec = {};
    // The '@' stands at index 3 in "x.y@z"; one dot removed before it moves it to 2.
    EXPECT_EQ(email_address_canonicalize(&at, &out, 2, &rec), 2);
    EXPECT_EQ(T(out), "xy@z");
    EXPECT_EQ(out.data[4], '\0');
    EXPECT_EQ(rec.flags, EMAIL_ADDRESS_DOTS);
    free(const_cast<char *>(out.data));

    // With no option set the output is the input's own pointer, and no record is needed to learn
    // about a change.
    EXPECT_EQ(email_address_canonicalize(&at, &out, 0, nullptr), 3);
    EXPECT_EQ(out.data, at.data);
    EXPECT_EQ(email_address_canonicalize(nullptr, &out, 0, nullptr), -1);
    EXPECT_EQ(email_address_canonicalize(&at, nullptr, 0, nullptr), -1);
    vq_string empty{};
    EXPECT_EQ(email_address_canonicalize(&empty, &out, 7, nullptr), -1);
    EXPECT_EQ(out.len, 0u);
}

TEST(EmailAddress, Rfc5322AppendixA) {
    // A.1.1, A.1.2, A.2, A.3 single mailboxes.
    const Case cases[] = {
        {"John Doe <jdoe@machine.example>", true, V | D | NQ, "John Doe", "jdoe", "machine.example"},
        {"Mary Smith <mary@example.net>", true, V | D | NQ, "Mary Smith", "mary", "example.net"},
        {"\"Joe Q. Public\" <john.q.public@example.com>", true, V | D, "Joe Q. Public", "john.q.public",
         "example.com"},
        {"\"Mary Smith: Personal Account\" <smith@home.example>", true, V | D, "Mary Smith: Personal Account",
         "smith", "home.example"},
        {"Jane Brown <j-brown@other.example>", true, V | D | NQ, "Jane Brown", "j-brown", "other.example"},
        {"Pete <pete@silly.example>", true, V | D | NQ, "Pete", "pete", "silly.example"},
    };
    for (const Case &c : cases) check(c);

    // A.1.2 and A.1.3 lists.
    struct Expect {
        bool ok;
        const char *display, *address;
    };
    struct ListCase {
        const char *list;
        std::vector<Expect> items;
    } lists[] = {
        {"Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>",
         {{true, "Mary Smith", "mary@x.test"}, {true, "", "jdoe@example.org"}, {true, "Who?", "one@y.test"}}},
        // The backward scan takes the escaped quote before "Box" as the opening quote.
        {"<boss@nil.test>, \"Giant; \\\"Big\\\" Box\" <sysservices@example.net>",
         {{true, "", "boss@nil.test"}, {true, "Box", "sysservices@example.net"}}},
        {"A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;",
         {{true, "A Group:Ed Jones", "c@a.test"},
          {true, "", "joe@where.test"},
          {true, "John", "jdoe@one.test"}}},
        {"Undisclosed recipients:;", {{false, "", ""}}},
    };
    // A group gets no treatment of its own: its label stays in the first member's display name, as
    // in "A Group:Ed Jones", and the final ';' after a '>' does no harm. A group without members
    // gives one rejected element.
    for (auto &l : lists) {
        SCOPED_TRACE(l.list);
        vq_string rest{l.list, strlen(l.list)};
        size_t i = 0;
        do {
            // Stops the walk before it reads past the expected items, which also ends it if the
            // rest never becomes empty.
            ASSERT_LT(i, l.items.size());
            email_address a;
            // The call reads the list and writes the rest, so the current position is copied to
            // keep the two apart.
            vq_string list = rest;
            bool ok = email_address_next(&list, 0, &a, &rest);
            EXPECT_EQ(ok, l.items[i].ok) << i;
            if (ok) {
                EXPECT_EQ(T(a.display_name), l.items[i].display) << i;
                EXPECT_EQ(T(a.address), l.items[i].address) << i;
            }
            ++i;
        } while (rest.len);
        EXPECT_EQ(i, l.items.size());
    }
}

// Collects the whole text of rejected elements as well, so the list tests rely on it being set
// even when the call returns false. Options stay 0, hence no address is allocated and nothing is
// freed.
std::vector<std::string> elements(const std::string &list, std::vector<bool> *oks = nullptr) {
    std::vector<std::string> out;
    vq_string rest = S(list);
    for (;;) {
        email_address a;
        vq_string l = rest;
        bool ok = email_address_next(&l, 0, &a, &rest);
        out.push_back(T(a.whole));
        if (oks) oks->push_back(ok);
        if (!rest.len) break;
    }
    return out;
}

TEST(EmailAddress, ListElements) {
    // a comma inside a quoted display name does not separate
    std::vector<bool> oks;
    auto e = elements("\"Doe, John\" <jd@x.test>, ann@y.test", &oks);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], "\"Doe, John\" <jd@x.test>");
    EXPECT_EQ(e[1], "ann@y.test");
    EXPECT_TRUE(oks[0] && oks[1]);

    // a backslash escapes the quote inside a quoted string
    e = elements("\"a\\\", b\" <c@d>, e@f");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], "\"a\\\", b\" <c@d>");

    // an unterminated quote takes the rest
    e = elements("\"Doe, John <jd@x.test>, ann@y.test");
    ASSERT_EQ(e.size(), 1u);

    // An element whose last byte is its closing quote is parsed as it stands, and the list
    // goes on with the text after its comma.
    oks.clear();
    e = elements("\"Only A Name\", ann@y.test, \"Bob\" <bob@z.test>", &oks);
    ASSERT_EQ(e.size(), 3u);
    // False means that this element is no address, not that the list has ended. A loop that
    // stopped here would lose the two good addresses behind it; the length of the rest is the end
    // test.
    EXPECT_FALSE(oks[0]);
    EXPECT_EQ(e[0], "\"Only A Name\"");
    EXPECT_TRUE(oks[1]);
    EXPECT_EQ(e[1], "ann@y.test");
    EXPECT_TRUE(oks[2]);
    oks.clear();
    e = elements("ann@y.test, \"Trailing\"", &oks);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_TRUE(oks[0]);
    EXPECT_FALSE(oks[1]);
    EXPECT_EQ(e[1], "\"Trailing\"");

    // the rest starts right after the comma; a final comma leaves an empty rest
    vq_string list{"a@b,", 4}, rest;
    email_address a;
    EXPECT_TRUE(email_address_next(&list, 0, &a, &rest));
    EXPECT_EQ(rest.len, 0u);
    EXPECT_EQ(rest.data, list.data + 4);
    // A leading comma makes an empty first element, which is rejected, yet the rest still moves on
    // to "a@b".
    vq_string comma{",a@b", 4};
    EXPECT_FALSE(email_address_next(&comma, 0, &a, &rest));
    EXPECT_EQ(T(rest), "a@b");
    // A null list empties the rest, so a loop that tests its length ends.
    EXPECT_FALSE(email_address_next(nullptr, 0, &a, &rest));
    EXPECT_EQ(rest.len, 0u);
}

TEST(EmailAddress, ListWithCanonicalForm) {
    std::string list = "A <A.B+x@Y.test>, c.d@e.test";
    vq_string rest = S(list), l;
    email_address a;
    l = rest;
    // Canonical changes touch only the element's own buffer; the rest keeps pointing into the
    // original list, so the walk can go on after the free.
    ASSERT_TRUE(email_address_next(&l, 7, &a, &rest));
    EXPECT_EQ(T(a.address), "ab@y.test");
    ASSERT_TRUE(email_address_changed(&a));
    // Must come before the next call, which overwrites the record and with it the only pointer to
    // this buffer.
    free(const_cast<char *>(a.address.data));
    l = rest;
    ASSERT_TRUE(email_address_next(&l, 2, &a, &rest));
    EXPECT_EQ(T(a.address), "cd@e.test");
    EXPECT_EQ(T(a.local_part), "cd");
    free(const_cast<char *>(a.address.data));
}

TEST(EmailAddress, RandomTextStaysInside) {
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    const char alphabet[] = "ab.+@<>\"\\, \t[]:1";
    for (int round = 0; round < 20000; ++round) {
        size_t n = rng() % 24;
        // Sized to the text with no terminator after it, so a parser that looked for a NUL would
        // run off the end. The single spare byte exists only for length 0, where the view gets
        // null data instead.
        std::vector<char> buf(n ? n : 1);
        for (size_t i = 0; i < n; ++i) buf[i] = alphabet[rng() % (sizeof alphabet - 1)];
        vq_string text{n ? buf.data() : nullptr, n};
        vq_string rest = text;
        int guard = 0;
        do {
            email_address a;
            vq_string l = rest;
            // Values 0 to 7 cover every combination of the three canonical steps.
            bool ok = email_address_next(&l, rng() % 8, &a, &rest);
            if (ok) {
                EXPECT_TRUE(vq_string_contains_span(&text, &a.whole));
                if (a.display_name.data) {
                    EXPECT_TRUE(vq_string_contains_span(&text, &a.display_name));
                }
                // A changed address lies outside the text by design, so the span checks apply only
                // to the other branch.
                if (email_address_changed(&a)) {
                    free(const_cast<char *>(a.address.data));
                } else if (a.address.len) {
                    EXPECT_TRUE(vq_string_contains_span(&text, &a.address));
                    EXPECT_TRUE(vq_string_contains_span(&text, &a.local_part) || a.local_part.len == 0);
                }
            }
            // Each call has to consume at least one byte, and a text has at most 23, so reaching
            // 64 means the walk has stopped advancing.
            ASSERT_LT(++guard, 64);
        } while (rest.len);
    }
}

// A quoted string directly followed by the '@' is the local part of an addr-spec.
TEST(EmailAddress, QuotedLocalPart) {
    const Case cases[] = {
        {"\"a\"@x", true, V | NA, "", "\"a\"", "x"},
        {"\"john smith\"@example.com", true, V | NA, "", "\"john smith\"", "example.com"},
        {"<\"john smith\"@example.com>", true, V, "", "\"john smith\"", "example.com"},
        {"John <\"john smith\"@example.com>", true, V | D, "John", "\"john smith\"", "example.com"},
        {"\"John S\" <\"john smith\"@example.com>", true, V | D, "John S", "\"john smith\"", "example.com"},
        {"John \"j.s\"@example.com", true, V | D | NA, "John", "\"j.s\"", "example.com"},
        // not directly followed by the '@': a display name as before
        {"\"Ann\"ann@x.test", true, V | D | NA, "Ann", "ann", "x.test"},
    };
    for (const Case &c : cases) check(c);
    Parsed p = run("\"john smith\"@example.com");
    EXPECT_EQ(p.address, "\"john smith\"@example.com");
    EXPECT_TRUE(p.display_null);
    // The canonical form keeps the quotes; a dropped tag ends at the closing quote.
    EXPECT_EQ(run("\"John.Smith\"@Example.com", 7).address, "\"johnsmith\"@example.com");
    // Cutting from the '+' right up to the '@' would leave an unclosed quote before it; keeping
    // the last quote gives "a"@x.
    EXPECT_EQ(run("\"a+tag\"@x", EMAIL_ADDRESS_NO_TAG).address, "\"a\"@x");
    EXPECT_EQ(run("\"a+tag\"@x", EMAIL_ADDRESS_NO_TAG).local, "\"a\"");
}

// Dots removed from the front of the local part uncover no blank in the canonical address.
TEST(EmailAddress, CanonicalFormIsTrimmedAfterStripping) {
    const struct {
        const char *text;
        uint32_t options;
        const char *address, *local;
    } cases[] = {
        {"<. a@b>", EMAIL_ADDRESS_NO_DOTS, "a@b", "a"},
        {"<.. \tA.c@b>", EMAIL_ADDRESS_NO_DOTS | EMAIL_ADDRESS_LOWER, "ac@b", "ac"},
        {"x <a .@b>", EMAIL_ADDRESS_NO_DOTS, "a @b", "a"},
        {"<. @b>", EMAIL_ADDRESS_NO_DOTS, "@b", ""},
    };
    // Inside the brackets ". a@b" loses its dot and would start with a blank, so the result is
    // trimmed again to "a@b". In "a .@b" the uncovered blank is inside the address and stays
    // there, while the local part is trimmed to "a"; the address is therefore not simply local
    // part, '@' and server name joined.
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        vq_string v = S(text);
        email_address a;
        ASSERT_TRUE(email_address_parse(&v, c.options, &a));
        EXPECT_EQ(T(a.address), c.address);
        EXPECT_EQ(T(a.local_part), c.local);
        EXPECT_EQ(T(a.server_name), "b");
        ASSERT_TRUE(email_address_changed(&a));
        EXPECT_EQ(a.address.data[a.address.len], '\0');
        free(const_cast<char *>(a.address.data));  // the buffer still starts at address.data
    }
}

}  // namespace
