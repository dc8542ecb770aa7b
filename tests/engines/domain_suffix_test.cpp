/*
 * Exercises a store of domain suffixes and the lookups made on it. The store has two phases:
 * entries go in while it is open, and freezing it ends adding and lets lookups answer. The Set
 * helper therefore adds and freezes in its constructor and frees the store when it leaves scope.
 * On such stores the tests check the registered part of a host, the length of the longest matching
 * suffix, a query that steps through successive suffixes, and the same lookup through a
 * pinnix_domain_suffix_set view.
 */
#include "engines/domain_suffix/domain_suffix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Set {
    domain_suffix_set *set;
    explicit Set(std::initializer_list<const char *> entries) : set(domain_suffix_set_new()) {
        for (const char *e : entries) EXPECT_TRUE(domain_suffix_set_add(set, e, strlen(e))) << e;
        domain_suffix_set_freeze(set);
    }
    ~Set() { domain_suffix_set_free(set); }
};

// Every result other than 1 becomes "-", which keeps a failed lookup apart from an empty answer.
// The range is read only after a 1 and is copied out of it.
std::string registered(const domain_suffix_set *set, const std::string &host) {
    const char *start = nullptr;
    size_t n = 0;
    if (dpl_registered_domain(set, host.data(), host.size(), &start, &n) != 1) return "-";
    return std::string(start, n);
}

}  // namespace

TEST(DomainSuffix, RegisteredDomainIsTheLabelBeforeTheLongestSuffix) {
    Set s{".com", ".uk", ".co.uk", ".AC.UK"};
    struct Case {
        const char *host, *want;
    } cases[] = {
        {"www.example.com", "example.com"},
        {"MAIL.Example.CO.UK", "Example.CO.UK"},  // a range of the caller's text, case kept
        {"a.b.ac.uk", "b.ac.uk"},
        {"co.uk", "co.uk"},  // itself a suffix: the whole host
        {"uk", "uk"},
        {"example.org", "-"},
        {"examplecom", "-"},  // entries match whole labels only
        {"a..com", ".com"},
        {"", "-"},
    };
    for (const Case &c : cases) EXPECT_EQ(registered(s.set, c.host), c.want) << c.host;
}

TEST(DomainSuffix, AddOnlyWhileOpenAndLookupOnlyOnceFrozen) {
    domain_suffix_set *set = domain_suffix_set_new();
    ASSERT_TRUE(domain_suffix_set_add(set, ".z", 2));
    EXPECT_EQ(domain_suffix_set_longest(set, "a.z", 3), 0u);  // not frozen
    // An empty entry and an entry holding a NUL are refused even while the set is open.
    EXPECT_FALSE(domain_suffix_set_add(set, "", 0));
    EXPECT_FALSE(domain_suffix_set_add(set, "a\0b", 3));
    domain_suffix_set_freeze(set);
    EXPECT_FALSE(domain_suffix_set_add(set, ".y", 2));
    EXPECT_EQ(domain_suffix_set_longest(set, "a.z", 3), 2u);
    EXPECT_EQ(domain_suffix_set_longest(set, "a.y", 3), 0u);
    EXPECT_EQ(domain_suffix_set_longest(set, "a\0.z", 4), 2u);  // a NUL ends the walk
    domain_suffix_set_free(set);
}

TEST(DomainSuffix, NodesGrowFromOneTo128To256Slots) {
    // Bytes above 127 force the widest arrays, both directly and from 128 slots.
    Set s{".a", ".b", "\xe9.c", ".\xfa"};
    EXPECT_EQ(registered(s.set, "x.a"), "x.a");
    EXPECT_EQ(registered(s.set, "x.B"), "x.B");
    EXPECT_EQ(registered(s.set, "q\xe9.c"), "q\xe9.c");
    EXPECT_EQ(registered(s.set, "y.\xfa"), "y.\xfa");
    EXPECT_EQ(registered(s.set, "y.\xfb"), "-");
}

TEST(DomainSuffix, QueryWalksTheSuffixesLabelByLabel) {
    Set s{".z", ".y.z", ".x.y", ".w.x"};
    std::string name = "v.w.x.y.z";
    domain_suffix_query q;
    domain_suffix_query_begin(&q, s.set, name.data(), name.size());
    std::string got;
    size_t start = 0, end = 0;
    bool dotted = false;
    while (domain_suffix_query_step(&q, &start, &end, &dotted)) got += name.substr(start, end - start) + " ";
    // The first answer is the suffix .y.z with x before it. Each round then drops the last label:
    // v.w.x.y matches .x.y, v.w.x matches .w.x, and v.w matches nothing, which ends the walk after
    // three answers.
    EXPECT_EQ(got, "x.y.z w.x.y v.w.x ");
    // A name that is itself a suffix gives a dotted answer.
    Set t{".uk", ".co.uk"};
    domain_suffix_query_begin(&q, t.set, "co.uk", 5);
    ASSERT_TRUE(domain_suffix_query_step(&q, &start, &end, &dotted));
    EXPECT_TRUE(dotted);
}

TEST(DomainSuffix, ReceivedParserViewOverAStore) {
    Set s{".net"};
    pinnix_domain_suffix_set view = dpl_suffix_set(s.set);
    const char *start = nullptr;
    size_t n = 0;
    ASSERT_EQ(pinnix_domain_suffix_registered(&view, "mx.example.net", 14, &start, &n), 1);
    EXPECT_EQ(std::string(start, n), "example.net");
    pinnix_domain_suffix_set none = dpl_suffix_set(nullptr);
    EXPECT_EQ(pinnix_domain_suffix_registered(&none, "mx.example.net", 14, &start, &n), 0);
}
