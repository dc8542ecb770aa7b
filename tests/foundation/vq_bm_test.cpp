/*
 * Checks substring search in three forms: a one-shot find, a search with a prepared vq_bm, and a
 * walk that reports successive matches to a callback. Results are turned into offsets, with -1 for
 * no match, and compared with fixed expectations or with a plain std::search. The prepared form
 * works from 16-bit sized skip values and hands over to the one-shot search when the buffer is
 * longer than the matcher's reach, so buffers on both sides of that limit are used. The callbacks
 * collect what they receive in a Seen record passed through the user pointer.
 */
#include "foundation/vq_bm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Owns the matcher it creates, so it must not be copied, or the same vq_bm would be freed twice.
// The constructor uses EXPECT because the ASSERT macros return from the function and cannot be
// used in a constructor.
struct Matcher {
    vq_bm *bm = nullptr;
    Matcher(const std::string &p, bool caseless) {
        EXPECT_EQ(vq_bm_create(&bm, p.data(), p.size(), caseless), 1);
    }
    ~Matcher() { vq_bm_free(bm); }
};

// Offset of the match or -1.
long at(const char *hit, const std::string &buf) {
    // hit has to point into buf itself; the difference means nothing for a pointer into a copy of
    // the string.
    return hit ? static_cast<long>(hit - buf.data()) : -1;
}

// Folds ASCII letters only, 'a' (97) to 'A' (65). Bytes such as 0xE9 stay as they are, which is
// the rule the caseless search is held to.
char fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// Reference result for the random comparison. It expects a non-empty pattern: std::search finds an
// empty one at the start, whereas vq_bm_find returns null for it.
long naive(const std::string &buf, const std::string &pat, bool caseless) {
    auto eq = [caseless](char x, char y) { return caseless ? fold(x) == fold(y) : x == y; };
    auto it = std::search(buf.begin(), buf.end(), pat.begin(), pat.end(), eq);
    return it == buf.end() ? -1 : static_cast<long>(it - buf.begin());
}

// '[' (0x5B) and '{' (0x7B) differ by 32 just like a letter and its other case, so folding by
// clearing a bit would wrongly match them. The buffers with a NUL and 0xFF show that lengths
// count, not terminators.
TEST(Bm, EdgeCases) {
    struct Case {
        std::string buf, pat;
        bool caseless;
        long expect;
    } cases[] = {
        {"a needle", "needle", false, 2},
        {"a needle", "NEEDLE", false, -1},
        {"a needle", "NEEDLE", true, 2},
        {"A NeEdLe", "needle", true, 2},
        {"xyzzy", "z", false, 2},
        {"xyz", "xyzz", false, -1},
        {"abc", "abc", false, 0},
        {"aaab", "aab", false, 1},
        {"abcabcab", "abcab", false, 0},
        {"xxabcabxx", "abcab", false, 2},
        {"ab[ab", "[AB", true, 2},  // bytes that are not letters only match themselves
        {"ab{ab", "[AB", true, -1},
        {std::string("a\0b\xff", 4), std::string("\0b\xff", 3), false, 1},
        {"\xe9\xc9", "\xc9", true, 1},  // no folding beyond ASCII
        {"", "a", false, -1},
    };
    // Every case goes through the one-shot and the prepared search, and caseless ones also through
    // the nocase entry point, so the forms cannot drift apart.
    for (const Case &c : cases) {
        EXPECT_EQ(at(vq_bm_find(c.buf.data(), c.buf.size(), c.pat.data(), c.pat.size(), c.caseless), c.buf),
                  c.expect)
            << c.buf << " / " << c.pat;
        Matcher m(c.pat, c.caseless);
        EXPECT_EQ(at(vq_bm_search(m.bm, c.buf.data(), c.buf.size()), c.buf), c.expect)
            << c.buf << " / " << c.pat;
        if (c.caseless) {
            EXPECT_EQ(at(vq_bm_find_nocase(c.buf.data(), c.buf.size(), c.pat.data(), c.pat.size()), c.buf),
                      c.expect);
        }
    }
}

TEST(Bm, CreateRefusesAnEmptyPattern) {
    // Starts as a non-null dummy, so the check below proves that a refused create writes null to
    // the output.
    vq_bm *bm = reinterpret_cast<vq_bm *>(1);
    EXPECT_EQ(vq_bm_create(&bm, "x", 0, 0), 0);
    EXPECT_EQ(bm, nullptr);
    EXPECT_EQ(vq_bm_create(&bm, nullptr, 3, 0), 0);
    EXPECT_EQ(vq_bm_create(nullptr, "x", 1, 0), 0);
    EXPECT_EQ(vq_bm_find("abc", 3, "", 0, 0), nullptr);
    EXPECT_EQ(vq_bm_find(nullptr, 3, "a", 1, 0), nullptr);
    EXPECT_EQ(vq_bm_search(nullptr, "abc", 3), nullptr);
    EXPECT_EQ(vq_bm_free(nullptr), 1);
}

TEST(Bm, Tables) {
    // A skip value is the distance from a byte's last place to the pattern's end: in "abcab" 'a'
    // gives 1 and 'c' gives 2, and absent bytes give the full length 5. The final byte 'b' holds
    // the guard 0x7FFF instead, a jump longer than any buffer within reach. last_shift is 3, the
    // distance from the final 'b' back to the one before it.
    Matcher m("abcab", false);
    EXPECT_EQ(m.bm->last_shift, 3);
    EXPECT_EQ(m.bm->skip['a'], 1);
    EXPECT_EQ(m.bm->skip['c'], 2);
    EXPECT_EQ(m.bm->skip['b'], 0x7FFF);
    EXPECT_EQ(m.bm->skip['z'], 5);
    EXPECT_EQ(m.bm->skip['A'], 5);
    EXPECT_EQ(m.bm->guard, 0x7FFF);
    EXPECT_EQ(m.bm->reach, 32766 - 5);
    EXPECT_EQ(m.bm->length, 5u);
    EXPECT_EQ(std::string(m.bm->pattern, 5), "abcab");

    // The caseless matcher keeps the pattern as given next to an upper-case copy, and both cases
    // of a letter share one skip value. With no earlier 'c', last_shift is the whole length.
    Matcher c("aBc", true);
    EXPECT_EQ(std::string(c.bm->folded, 3), "ABC");
    EXPECT_EQ(std::string(c.bm->pattern, 3), "aBc");
    EXPECT_EQ(c.bm->caseless, 1);
    EXPECT_EQ(c.bm->skip['a'], 2);
    EXPECT_EQ(c.bm->skip['A'], 2);
    EXPECT_EQ(c.bm->skip['b'], 1);
    EXPECT_EQ(c.bm->skip['c'], 0x7FFF);
    EXPECT_EQ(c.bm->skip['C'], 0x7FFF);
    EXPECT_EQ(c.bm->last_shift, 3);

    Matcher one("x", false);
    EXPECT_EQ(one.bm->last_shift, 1);
    EXPECT_EQ(one.bm->skip['x'], 0x7FFF);
}

TEST(Bm, PreparedTableOnlyWithinReach) {
    const std::string pat = "0123456789";
    Matcher m(pat, false);
    // 32766 less the pattern length of 10.
    ASSERT_EQ(m.bm->reach, 32756);
    // The prepared scan reads the folded copy and the one-shot search the pattern copy; make
    // them differ to see which one ran.
    Matcher probe(pat, false);
    // Only the bytes of one copy change; the length and the skip table stay those of the digits.
    memcpy(probe.bm->pattern, "ABCDEFGHIJ", 10);
    // n is the whole buffer length, pattern included. The first value equals the reach and still
    // uses the prepared table; one byte more switches over.
    for (size_t n : {32756u, 32757u}) {
        std::string buf(n - pat.size(), '.');
        buf += pat;
        EXPECT_EQ(at(vq_bm_search(m.bm, buf.data(), buf.size()), buf), static_cast<long>(n - 10)) << n;
        const char *hit = vq_bm_search(probe.bm, buf.data(), buf.size());
        if (n == 32756u) {
            EXPECT_EQ(at(hit, buf), static_cast<long>(n - 10));
        } else {
            EXPECT_EQ(hit, nullptr);  // the one-shot search looked for "ABCDEFGHIJ"
        }
    }

    std::string big(40000, 'x');
    big.replace(39990, 10, "ABCDEFGHIJ");
    EXPECT_EQ(at(vq_bm_search(probe.bm, big.data(), big.size()), big), 39990);
    // The caseless flag has to survive the switch to the one-shot search: a lower-case pattern
    // finds upper-case text at 39990.
    Matcher nc("abcdefghij", true);
    EXPECT_EQ(at(vq_bm_search(nc.bm, big.data(), big.size()), big), 39990);
}

TEST(Bm, LongPatternAlwaysUsesTheOneShotTable) {
    std::string pat(40000, 'p');
    pat.back() = 'q';
    Matcher m(pat, false);
    // 32766 - 40000 would be negative, so the reach is held at 0 and no buffer that could contain
    // the pattern qualifies for the prepared scan.
    EXPECT_EQ(m.bm->reach, 0);
    std::string buf = "xx" + pat + "yy";
    EXPECT_EQ(at(vq_bm_search(m.bm, buf.data(), buf.size()), buf), 2);
    // A buffer one byte shorter than the pattern cannot match.
    EXPECT_EQ(vq_bm_search(m.bm, pat.data(), pat.size() - 1), nullptr);
}

TEST(Bm, AgreesWithANaiveSearch) {
    std::mt19937 rng(12345);
    // So few letters, in both cases, give many partial and repeated matches, which is where a
    // wrong shift would skip a hit. Patterns have 1 to 6 bytes and buffers 0 to 63, so the pattern
    // can be longer than the buffer.
    const char alphabet[] = "abAB-";
    for (int round = 0; round < 4000; ++round) {
        size_t n = rng() % 64;
        size_t m = 1 + rng() % 6;
        std::string buf(n, ' '), pat(m, ' ');
        for (char &c : buf) c = alphabet[rng() % 5];
        for (char &c : pat) c = alphabet[rng() % 5];
        bool caseless = rng() & 1;
        long expect = naive(buf, pat, caseless);
        ASSERT_EQ(at(vq_bm_find(buf.data(), buf.size(), pat.data(), pat.size(), caseless), buf), expect)
            << buf << " / " << pat << " " << caseless;
        Matcher mt(pat, caseless);
        ASSERT_EQ(at(vq_bm_search(mt.bm, buf.data(), buf.size()), buf), expect) << buf << " / " << pat;
    }
}

TEST(Bm, LargeBufferOneShot) {
    // 3 MiB, far beyond what a 16-bit skip value could span, with the only match in the last 4
    // bytes.
    std::string buf(3u << 20, 'a');
    std::string pat = "aaab";
    buf.replace(buf.size() - 4, 4, pat);
    EXPECT_EQ(at(vq_bm_find(buf.data(), buf.size(), pat.data(), pat.size(), 0), buf),
              static_cast<long>(buf.size() - 4));
    EXPECT_EQ(at(vq_bm_find(buf.data(), buf.size(), "AAAB", 4, 1), buf), static_cast<long>(buf.size() - 4));
    // Cutting off the final 'b' removes the match; reading one byte past the given length would
    // find it again.
    EXPECT_EQ(vq_bm_find(buf.data(), buf.size() - 1, pat.data(), pat.size(), 0), nullptr);
}

// The vectors run in parallel: index i describes one callback call. base must be set to the
// haystack start before the walk, since offsets are taken from it. Match numbers start at 1, so a
// stop_at of 0 never stops.
struct Seen {
    std::vector<long> offsets;
    std::vector<std::string> between;
    std::vector<size_t> numbers;
    std::vector<long> after;
    std::vector<char> which;
    const char *base = nullptr;
    size_t stop_at = 0;
};

// Stores the match before deciding whether to go on, so the match that stops the walk is recorded
// too.
bool record(char tag, const vq_string *match, const vq_string *between, const char *after, size_t number,
            void *user) {
    Seen *s = static_cast<Seen *>(user);
    s->offsets.push_back(match->data - s->base);
    s->between.emplace_back(between->data, between->len);
    s->after.push_back(after - s->base);
    s->numbers.push_back(number);
    s->which.push_back(tag);
    return number != s->stop_at;
}

bool on_match(const vq_string *m, const vq_string *b, const char *a, size_t n, void *u) {
    return record('c', m, b, a, n, u);
}
bool on_first(const vq_string *m, const vq_string *b, const char *a, size_t n, void *u) {
    return record('f', m, b, a, n, u);
}

// "--b" sits at 1 and 4 in "x--b--b". The text between is "x" and then empty, as the second match
// begins where the first ends, and the last after pointer is the haystack's end, 7.
TEST(Bm, ForeachMatch) {
    std::string hay = "x--b--b";
    vq_string h{hay.data(), hay.size()}, n{"--b", 3};
    Seen s;
    s.base = hay.data();
    EXPECT_TRUE(vq_bm_foreach_match(&n, 0, &h, on_match, nullptr, &s));
    EXPECT_EQ(s.offsets, (std::vector<long>{1, 4}));
    EXPECT_EQ(s.between, (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(s.after, (std::vector<long>{4, 7}));
    EXPECT_EQ(s.numbers, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(s.which, (std::vector<char>{'c', 'c'}));

    // With a first-match callback given, it replaces the general one for match 1 and is not called
    // in addition to it.
    Seen f;
    f.base = hay.data();
    EXPECT_TRUE(vq_bm_foreach_match(&n, 0, &h, on_match, on_first, &f));
    EXPECT_EQ(f.which, (std::vector<char>{'f', 'c'}));

    // Non-overlapping, caseless.
    std::string aaa = "AaAaA";
    vq_string a{aaa.data(), aaa.size()}, aa{"aa", 2};
    // The walk resumes behind a match: 0 and 2 are reported, 1 and 3 overlap them, and the single
    // letter at 4 is too short.
    Seen o;
    o.base = aaa.data();
    EXPECT_TRUE(vq_bm_foreach_match(&aa, 1, &a, on_match, nullptr, &o));
    EXPECT_EQ(o.offsets, (std::vector<long>{0, 2}));
    Seen cs;
    cs.base = aaa.data();
    EXPECT_TRUE(vq_bm_foreach_match(&aa, 0, &a, on_match, nullptr, &cs));
    EXPECT_TRUE(cs.offsets.empty());

    // A callback that returns false ends the walk and makes the whole call return false, the same
    // value as for bad arguments.
    Seen stop;
    stop.base = hay.data();
    stop.stop_at = 1;
    EXPECT_FALSE(vq_bm_foreach_match(&n, 0, &h, on_match, nullptr, &stop));
    EXPECT_EQ(stop.offsets.size(), 1u);

    // No match is still a success. base can stay null because the callback is never called.
    Seen none;
    vq_string shorter{"--", 2};
    EXPECT_TRUE(vq_bm_foreach_match(&n, 0, &shorter, on_match, nullptr, &none));
    EXPECT_TRUE(none.offsets.empty());
    vq_string empty{};
    EXPECT_FALSE(vq_bm_foreach_match(&empty, 0, &h, on_match, nullptr, &none));
    EXPECT_FALSE(vq_bm_foreach_match(nullptr, 0, &h, on_match, nullptr, &none));
    EXPECT_TRUE(none.offsets.empty());
}

// 5000 pieces of 12 bytes make 60000, more than the reach of an 8-byte pattern (32758), so the
// walk has to work while the rest is too long for the prepared table and also once it is short
// enough.
TEST(Bm, ForeachMatchOverALongHaystack) {
    std::string hay;
    for (int i = 0; i < 5000; ++i) hay += "....BoUnDaRy";
    vq_string h{hay.data(), hay.size()}, n{"boundary", 8};
    Seen s;
    s.base = hay.data();
    EXPECT_TRUE(vq_bm_foreach_match(&n, 1, &h, on_match, nullptr, &s));
    ASSERT_EQ(s.offsets.size(), 5000u);
    EXPECT_EQ(s.offsets.back(), static_cast<long>(hay.size() - 8));
    EXPECT_EQ(s.between[1], "....");
}

}  // namespace
