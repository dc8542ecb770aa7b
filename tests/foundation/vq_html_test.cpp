/*
 * Checks the HTML tag table with its reference-counted lookup trie, and the named-entity table
 * with its hashed lookup. A hit must be the address of the table row itself, so most comparisons
 * are between pointers, not texts. Tag lookups find rows only while a trie reference is held. The
 * reference count and the build source are shared by the whole process, so a test that takes
 * references or swaps the source must undo both, or later tests would meet a different trie.
 * Entity lookups need no such setup.
 */
#include "foundation/vq_html.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

const vq_html_tag *find(const std::string &name) {
    return vq_html_tag_lookup(name.data(), name.size());
}

const vq_html_entity *entity(const std::string &name) {
    return vq_html_entity_find(name.data(), name.size());
}

// Holds one reference for the length of a test.
struct TrieRef {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // acquire is only recorded and the test body still runs.
    TrieRef() { EXPECT_EQ(vq_html_tag_trie_acquire(), 0); }
    ~TrieRef() { vq_html_tag_trie_release(); }
};

TEST(VqHtmlTags, TableOrderAndCount) {
    ASSERT_EQ(vq_html_tag_count, 123u);
    EXPECT_STREQ(vq_html_tags[0].name, "a");
    EXPECT_STREQ(vq_html_tags[92].name, "xmp");
    EXPECT_STREQ(vq_html_tags[93].name, "article");
    EXPECT_STREQ(vq_html_tags[122].name, "wbr");
    std::set<std::string> seen;
    for (size_t i = 0; i < vq_html_tag_count; ++i) {
        const vq_html_tag &t = vq_html_tags[i];
        EXPECT_EQ(strlen(t.name), t.name_len) << t.name;
        // The insert reports false for a name already seen. The order check below compares
        // neighbours only and would miss a name standing in both sorted runs.
        EXPECT_TRUE(seen.insert(t.name).second) << t.name;
        EXPECT_EQ(t.temporary, 0) << t.name;
        // The table is two sorted runs, rows 0 to 92 and rows 93 to 122. Row 0 has no predecessor,
        // and row 93 ("article") sorts before row 92 ("xmp"), so neither is compared.
        if (i != 0 && i != 93) {
            EXPECT_LT(strcmp(vq_html_tags[i - 1].name, t.name), 0) << t.name;
        }
    }
}

TEST(VqHtmlTags, FlagsOfEveryElement) {
    // These sets are the full expectation: a tag that is absent from a set must have that flag
    // clear. A new or changed table row therefore needs its sets updated too.
    const std::set<std::string> hidden = {"head",  "link",  "param",   "script",   "style",
                                          "title", "audio", "command", "datalist", "wbr"};
    const std::set<std::string> raw = {"script", "style", "textarea", "title"};
    const std::set<std::string> voids = {"area",   "base",   "br",    "col",  "embed", "hr",
                                         "img",    "input",  "link",  "meta", "param", "command",
                                         "keygen", "source", "track", "wbr"};
    const std::set<std::string> line = {
        "blockquote", "body",   "br", "button", "caption", "center", "dd",  "div",  "dl",    "dt",
        "fieldset",   "form",   "h1", "h2",     "h3",      "h4",     "h5",  "h6",   "hr",    "input",
        "label",      "legend", "li", "ol",     "option",  "p",      "pre", "q",    "table", "tfoot",
        "thead",      "tr",     "ul", "canvas", "mark",    "meter",  "svg", "video"};
    const std::set<std::string> cell = {"td", "th"};
    TrieRef ref;
    for (size_t i = 0; i < vq_html_tag_count; ++i) {
        const vq_html_tag &t = vq_html_tags[i];
        SCOPED_TRACE(t.name);
        // A set's count is 0 or 1, so each equality also pins the flag to exactly those values.
        EXPECT_EQ(t.hidden, hidden.count(t.name));
        EXPECT_EQ(t.raw_text, raw.count(t.name));
        EXPECT_EQ(t.void_element, voids.count(t.name));
        // Three outcomes: "div" is in line and gives 1, "td" is only in cell and gives 2, and "a"
        // is in neither and gives 0.
        EXPECT_EQ(t.break_kind, line.count(t.name) ? 1 : cell.count(t.name) ? 2 : 0);
        EXPECT_EQ(find(t.name), &t);  // every row is reachable through the trie
    }
}

TEST(VqHtmlTags, LookupIgnoresCaseAndRejectsOutsiders) {
    TrieRef ref;
    const vq_html_tag *tbody = find("tbody");
    ASSERT_NE(tbody, nullptr);
    EXPECT_STREQ(tbody->name, "tbody");
    EXPECT_EQ(find("TBODY"), tbody);
    EXPECT_EQ(find("tBody"), tbody);
    EXPECT_EQ(find("H1"), find("h1"));
    EXPECT_NE(find("h6"), nullptr);
    // The misses cover a proper prefix of a real name (tbod), a name that runs on past one
    // (tbodyx), digits just outside h1 to h6, and bytes that cannot occur in a tag name.
    for (const char *name : {"blink", "zz", "h7", "h0", "tbod", "tbodyx", "b\xC3\xA9", "b r", "figcaptio"}) {
        EXPECT_EQ(find(name), nullptr) << name;
    }
    EXPECT_EQ(vq_html_tag_lookup(nullptr, 3), nullptr);
    EXPECT_EQ(vq_html_tag_lookup("a", 0), nullptr);
    // Only the given bytes count.
    EXPECT_EQ(vq_html_tag_lookup("brx", 2), find("br"));
}

// The first lookup expects an empty trie, so a reference leaked by an earlier test in the same
// process makes this one fail.
TEST(VqHtmlTags, ReferenceCounting) {
    // Without a reference the trie is empty.
    EXPECT_EQ(find("div"), nullptr);
    ASSERT_EQ(vq_html_tag_trie_acquire(), 0);
    ASSERT_EQ(vq_html_tag_trie_acquire(), 0);
    vq_html_tag_trie_release();
    EXPECT_NE(find("div"), nullptr) << "one reference is still held";
    vq_html_tag_trie_release();
    EXPECT_EQ(find("div"), nullptr) << "the last release frees the trie";
    // Releasing with no reference left does nothing; the next acquire builds the trie again.
    vq_html_tag_trie_release();
    vq_html_tag_trie_release();
    ASSERT_EQ(vq_html_tag_trie_acquire(), 0);
    EXPECT_NE(find("div"), nullptr);
    vq_html_tag_trie_release();
    EXPECT_EQ(find("div"), nullptr);
}

// Number of further allocations counted_calloc grants; set it before each build.
int g_allocs_left = 0;
// Counts granted allocations. Nothing lowers it when a node is freed, so it must be zeroed before
// the build to be measured.
int g_allocs_live = 0;
void *counted_calloc(size_t n) {
    // The test reads the value before the decrement: with a budget of 1 the first call sees 1 and
    // succeeds, the second sees 0 and returns null.
    if (g_allocs_left-- <= 0) return nullptr;
    ++g_allocs_live;
    return calloc(1, n);
}

TEST(VqHtmlTags, FailedBuildIsUndoneAndRetried) {
    // Each failing build stops at a later node; the next acquire must try again from scratch.
    for (int budget : {0, 1, 5, 40}) {
        SCOPED_TRACE(budget);
        // Even 40 is too small for a full build: the table has 123 distinct names, and each needs
        // a node of its own besides the root.
        g_allocs_left = budget;
        vq_html_tag_trie_set_build_source(nullptr, 0, counted_calloc);
        EXPECT_EQ(vq_html_tag_trie_acquire(), -1);
        EXPECT_EQ(find("a"), nullptr);
        // Null rows and a null allocator bring back the built-in table and allocator, so the retry
        // no longer depends on the used-up budget.
        vq_html_tag_trie_set_build_source(nullptr, 0, nullptr);
        ASSERT_EQ(vq_html_tag_trie_acquire(), 0);
        EXPECT_NE(find("video"), nullptr);
        vq_html_tag_trie_release();
        EXPECT_EQ(find("video"), nullptr);
    }
    // A name outside the alphabet fails with -2 after earlier rows were built.
    const vq_html_tag rows[] = {{"ok", 2, 0, 0, 0, 0, 0}, {"bad7", 4, 0, 0, 0, 0, 0}};
    vq_html_tag_trie_set_build_source(rows, 2, nullptr);
    EXPECT_EQ(vq_html_tag_trie_acquire(), -2);
    EXPECT_EQ(find("ok"), nullptr);
    vq_html_tag_trie_release();  // no reference was taken: nothing to drop
    // A count of 1 leaves out "bad7", so the same array now builds.
    vq_html_tag_trie_set_build_source(rows, 1, nullptr);
    ASSERT_EQ(vq_html_tag_trie_acquire(), 0);
    // The hit points into the local rows array, so the trie must be released and the source reset
    // before rows goes out of scope.
    EXPECT_EQ(find("OK"), &rows[0]);
    vq_html_tag_trie_release();
    vq_html_tag_trie_set_build_source(nullptr, 0, nullptr);
}

TEST(VqHtmlTags, BuiltTrieIsFreedNodeForNode) {
    // A build makes one root and one node per distinct name prefix, nothing more.
    std::set<std::string> prefixes;
    for (size_t i = 0; i < vq_html_tag_count; ++i) {
        std::string n = vq_html_tags[i].name;
        // Names share the nodes of their common prefix: "td" and "th" together add "t", "td" and
        // "th", three nodes rather than four.
        for (size_t k = 1; k <= n.size(); ++k) prefixes.insert(n.substr(0, k));
    }
    // The budget of 1048576 is far above the need, so it only counts here and never makes the
    // build fail.
    g_allocs_left = 1 << 20;
    g_allocs_live = 0;
    vq_html_tag_trie_set_build_source(nullptr, 0, counted_calloc);
    ASSERT_EQ(vq_html_tag_trie_acquire(), 0);
    EXPECT_EQ(static_cast<size_t>(g_allocs_live), prefixes.size() + 1);
    vq_html_tag_trie_release();
    vq_html_tag_trie_set_build_source(nullptr, 0, nullptr);
}

TEST(VqHtmlEntities, TableIsSortedAndBounded) {
    ASSERT_GT(vq_html_entity_count, 2000u);
    for (size_t i = 0; i < vq_html_entity_count; ++i) {
        const vq_html_entity &e = vq_html_entities[i];
        EXPECT_EQ(strlen(e.name), e.name_len);
        EXPECT_GE(e.name_len, 2u);
        EXPECT_LE(e.name_len, 31u);
        // 0x10FFFF is the last Unicode code point.
        EXPECT_LT(e.code_point, 0x110000u);
        if (i) {
            // Strictly ascending byte order rules out duplicates and is what the binary search in
            // LookupMatchesTheSortedTable relies on. Capitals sort before small letters, so "AMP"
            // precedes "amp".
            EXPECT_LT(strcmp(vq_html_entities[i - 1].name, e.name), 0) << e.name;
        }
        EXPECT_EQ(entity(e.name), &e) << e.name;
    }
}

TEST(VqHtmlEntities, KnownRows) {
    struct Case {
        const char *name;
        uint32_t cp;
    } cases[] = {
        {"amp", 0x26},       {"AMP", 0x26},
        {"nbsp", 0xA0},      {"shy", 0xAD},
        {"Tab", 0x09},       {"NewLine", 0x0A},
        {"colon", 0x3A},     {"ZeroWidthSpace", 0x200B},
        {"NoBreak", 0x2060}, {"ic", 0x2063},
        {"Afr", 0x1D504},    {"CounterClockwiseContourIntegral", 0x2233},
        {"epsi", 0x03F5},    {"varepsilon", 0x03B5},
        {"phiv", 0x03C6},    {"varphi", 0x03C6},
        {"OverBar", 0xAF},   {"UnderBar", 0x0332},
        {"race", 0x29DA},    {"AElig", 0xC6},
        {"zwnj", 0x200C},    {"lt", 0x3C},
        {"euro", 0x20AC},
    };
    for (const Case &c : cases) {
        const vq_html_entity *e = entity(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->code_point, c.cp) << c.name;
        EXPECT_STREQ(e->name, c.name);
    }
    // Both rows hold 0x26, so only the addresses show that names differing in case are separate
    // rows.
    EXPECT_NE(entity("amp"), entity("AMP"));
}

TEST(VqHtmlEntities, Misses) {
    // Two-code-point references are absent; names match exactly and within 1 to 31 bytes.
    for (const char *name : {"Amp", "amp;", "&amp", "am", "ampx", "", "nvlt", "acE", "NotEqualTilde",
                             "CounterClockwiseContourIntegra", "CounterClockwiseContourIntegralX"}) {
        EXPECT_EQ(entity(name), nullptr) << name;
    }
    std::string n32 = "CounterClockwiseContourIntegral";  // 31 bytes, found
    EXPECT_NE(entity(n32), nullptr);
    n32 += "l";
    EXPECT_EQ(entity(n32), nullptr);
    EXPECT_EQ(vq_html_entity_find(nullptr, 3), nullptr);
    // Only the given bytes count.
    EXPECT_EQ(vq_html_entity_find("ampersand", 3), entity("amp"));
}

// The hashed lookup finds what a binary search of the sorted table finds: every name, its
// prefixes and extensions, names with one byte changed, and random letters and digits.
TEST(VqHtmlEntities, LookupMatchesTheSortedTable) {
    auto sorted = [](const std::string &name) -> const vq_html_entity * {
        if (name.empty() || name.size() > 31) return nullptr;
        const vq_html_entity *end = vq_html_entities + vq_html_entity_count;
        // The search yields the first row not below name, which may be the end or merely a
        // neighbour; hence the end check before the row is read, then the test for equality.
        const vq_html_entity *it = std::lower_bound(
            vq_html_entities, end, name,
            [](const vq_html_entity &e, const std::string &n) { return std::string(e.name, e.name_len) < n; });
        return it != end && std::string(it->name, it->name_len) == name ? it : nullptr;
    };
    std::vector<std::string> names;
    for (size_t i = 0; i < vq_html_entity_count; ++i) {
        std::string name = vq_html_entities[i].name;
        names.push_back(name);
        names.push_back(name.substr(0, name.size() - 1));
        names.push_back(name + "x");
        names.push_back(name + ";");
        std::string changed = name;
        // Flipping bit 0x20 changes the case of an ASCII letter, and i moves the position from row
        // to row. The result can be another real name, so it is compared with the search instead
        // of being expected to miss.
        changed[i % changed.size()] ^= 0x20;
        names.push_back(changed);
    }
    // The fixed seed gives the same names on every run, so a failure can be repeated.
    std::mt19937 rng(4749);
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int n = 0; n < 20000; ++n) {
        std::string name(1 + rng() % 8, 'a');
        // Subtracting 1 keeps the terminating NUL of alphabet out of the choice, leaving 62
        // characters.
        for (char &c : name) c = alphabet[rng() % (sizeof alphabet - 1)];
        names.push_back(name);
    }
    for (const std::string &name : names) EXPECT_EQ(entity(name), sorted(name)) << name;
}

}  // namespace
