/*
 * Runs byte-level operators on small inputs and compares the result with a table, with class
 * membership spelled out as ranges, or with a simple loop over random bytes. The evaluation tests
 * except the last go through check(), which parses a one-sequence list, evaluates it over an
 * artifact entity and looks at the object that comes out. It has two modes, one where the step
 * gets the message's own bytes and one where a copy precedes it. The remaining tests cover
 * argument errors and the reuse of a single buffer along a chain. State and parameters are set up
 * anew for each test.
 */
#include "analysis/flexproc/flexproc_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "analysis/flexproc/flexproc_eval.h"
#include "analysis/flexproc/flexproc_state.h"
#include "analysis/pinnix_filetype.h"
#include "tests/analysis/flexproc/flexproc_message_fixture.h"
#include "tests/test_support.h"

namespace {

// Held in a constant so that registration happens before the tests start; the framework owns the
// environment from then on.
const auto *const k_env = ::testing::AddGlobalTestEnvironment(new FlexprocFiletypeEnvironment);

// Marks a case in which the step yields no object at all, as opposed to an object with empty
// content. It is compared by text, so no case can expect these very bytes as output.
const char kDropped[] = "<dropped>";

// One step, its input and its outcome. The step text includes the arguments, written as in a list
// line.
struct Case {
    // Not owned: a caller that builds the text at run time has to keep its string alive while the
    // case is in use.
    const char *step;
    std::string input;
    std::string expected;  // kDropped: no object
    // Looked at only when the step runs directly on the message and yields an object; with a
    // leading copy it has no effect.
    bool same;             // the input object passes by identity
};

const std::string kAll = [] {
    std::string s;
    // The counter is an int because a char could never reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
}();

// The bytes accepted by the predicate in ascending order, which is the order they have in kAll.
// The result is therefore what filtering kAll should give.
std::string bytes_where(bool (*keep)(int)) {
    std::string s;
    for (int b = 0; b < 256; ++b)
        if (keep(b)) s.push_back(static_cast<char>(b));
    return s;
}

// Inputs with a NUL inside are built with an explicit length, as a plain literal would stop at it.
// DeStr matches from the left without overlap, so "aa" taken from "aaa" leaves "a". In Truncate a
// negative offset counts from the end: length 2 and offset -4 on ten bytes start at 6 and give
// "67". An offset of -40 is held at the start. For 15 bytes an offset of 15 gives an empty object,
// while 20 gives none.
const Case kCases[] = {
    // Line ends and NUL bytes.
    {"DeCR", "no carriage return", "no carriage return", true},
    {"DeCR", "a\r\nb\rc\r", "a\nbc", false},
    {"DeCR", "\r\r\r", "", false},
    {"DeCR", "", "", true},
    {"DeCRLF", std::string("a\r\r\nb"), "a\r\nb", false},
    {"DeCRLF", "a\rb\r", "a\rb\r", true},
    {"DeCRLF", "x\r\n\r\ny\r\n", "x\n\ny\n", false},
    {"DeCRLF", "\r", "\r", true},
    {"DeNull", std::string("a\0b\0\0", 5), "ab", false},
    {"DeNull", "abc", "abc", true},
    {"DeTrailingLF", "x\r\n", "x\r", false},
    {"DeTrailingLF", "x\n\n\n", "x", false},
    {"DeTrailingLF", "\n\n", "", false},
    {"DeTrailingLF", "x\ny", "x\ny", true},
    // Case.
    {"ToLower", "MiXeD 123 \xc4\xd6", "mixed 123 \xc4\xd6", false},
    {"ToLower", "already lower", "already lower", true},
    {"ToUpper", "MiXeD z{", "MIXED Z{", false},
    {"ToUpper", "@[`{", "@[`{", true},
    // Byte sets.
    {"DeChars,abc", "aXbYcZabc", "XYZ", false},
    {"DeChars,%41", "AAbA", "b", false},
    {"DeChars,xyz", "abc", "abc", true},
    {"DeChars,%00%ff", std::string("a\0b\xff", 4), "ab", false},
    {"DeChars,!\"#$\\,-/", "a!b,c-d/e", "abcde", false},
    {"CollapseChars,%09%20,%20", "a \t  b c\t\td", "a b c d", false},
    {"CollapseChars,%09%20,%20", "a b c", "a b c", true},
    {"CollapseChars,%09%20,%20", "a\tb", "a b", false},
    {"CollapseChars,xy,-", "axyyxbyc", "a-b-c", false},
    {"CollapseChars,x,x", "axxb", "axb", false},
    // Character classes.
    {"DeCharClass,space", " a\tb\nc\x0b\x0c\rd ", "abcd", false},
    {"DeCharClass,digit,punct", "a1,b2.c", "abc", false},
    {"DeCharClass,upper", "lower only", "lower only", true},
    {"KeepCharClass,alpha", "Hi, 5 there!", "Hithere", false},
    {"KeepCharClass,alnum", "a-1_b", "a1b", false},
    {"KeepCharClass,ascii", "caf\xc3\xa9 \x80\xff ok", "caf  ok", false},
    {"KeepCharClass,printspace", "a\tb\nc\x0b\x0c\r\x01\x7f\x1f", "a\tb\nc\x0b\x0c\r", false},
    {"KeepCharClass,lower,digit", "aB3c", "a3c", false},
    {"CollapseCharClass,digit,#", "call 555 1234 now", "call # # now", false},
    {"CollapseCharClass,digit,#", "no numbers", "no numbers", true},
    {"CollapseCharClass,punct,%2E", "a.b,,c!?d", "a.b.c.d", false},
    {"CollapseCharClass,punct,%2E", "a.b.c", "a.b.c", true},
    {"CollapseCharClass,space,%20", "a \r\n b", "a b", false},
    {"CollapseCharClass,punctnodomain,_", "www.a-b.com/x?y", "www.a-b.com_x_y", false},
    // Translation.
    {"TranslateChars,aa,xy", "banana", "bynyny", false},
    {"TranslateChars,ab,ba", "abba", "baab", false},
    {"TranslateChars,ab,ab", "abba", "abba", true},
    {"TranslateChars,%00,%20", std::string("a\0b", 3), "a b", false},
    // Fixed string.
    {"DeStr,aa", "aaa", "a", false},
    {"DeStr,aa", "aaaa", "", false},
    {"DeStr,ab", "xabyabzab", "xyz", false},
    {"DeStr,abc", "ab", "ab", true},
    {"DeStr,abc", "xyz", "xyz", true},
    {"DeStr,Ab", "ab Ab AB", "ab  AB", false},
    {"DeStr,%0d%0a", "a\r\nb\r\n", "ab", false},
    // Windows.
    {"Truncate,1024", std::string(2000, 'x'), std::string(1024, 'x'), false},
    {"Truncate,1024", std::string(1024, 'x'), std::string(1024, 'x'), true},
    {"Truncate,10,-4", "0123456789", "6789", false},
    {"Truncate,2,-4", "0123456789", "67", false},
    {"Truncate,10,-40", "0123456789", "0123456789", true},
    {"Truncate,3,-40", "0123456789", "012", false},
    {"Truncate,10,20", "012345678901234", kDropped, false},
    {"Truncate,10,15", "012345678901234", "", false},
    {"Truncate,4,+3", "0123456789", "3456", false},
    {"Truncate,0", "abc", "", false},
    {"Truncate,0", "", "", true},
    {"Truncate,5,0", "abc", "abc", true},
};

// Each test gets its own state, which check() parses into again and again. A new parse has to put
// its sequence at index 0, where check() picks it up.
class BytesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(flexproc_state_new(&state), FLEXPROC_OK);
        params = tarvik_test::operator_test_params();
    }
    void TearDown() override { flexproc_state_free(state); }

    // Runs the step over an artifact entity; in place after a leading copy when asked.
    void check(const Case &c, bool in_place) {
        // The DeCR written here is a placeholder that gives the sequence a first step, whose
        // operator is replaced below.
        std::string list = std::string("11 seq s ") + (in_place ? "DeCR " : "") + c.step + "\n";
        const char *message = nullptr;
        ASSERT_EQ(flexproc_state_parse(state, list.data(), list.size(), &message, nullptr, nullptr),
                  FLEXPROC_OK)
            << message;
        flexproc_sequence *s = state->sequences[0];
        // Swapping in fx_copy makes the first step hand on the bytes unchanged. If DeCR stayed, it
        // would strip carriage returns before the step under test saw them.
        if (in_place) s->steps[0].op = &fx_copy;
        // A private copy, so that comparing it with c.input at the end reveals a write into the
        // message.
        std::string input = c.input;
        pinnix_entity entity{};
        entity.kind = PINNIX_ENTITY_ARTIFACT;
        // The entity refers to this buffer by pointer, so input has to outlive the run.
        entity.content = {input.data(), input.size()};
        flexproc_entity_run *run = nullptr;
        ASSERT_EQ(flexproc_entity_run_create(state, &entity, nullptr, nullptr, 0, &params, &run), 0);
        pinnix_object *const *objects = nullptr;
        uint64_t count = 0;
        ASSERT_TRUE(flexproc_sequence_evaluate(run, s, &objects, &count));
        // A dropped object shows as a count of zero; empty output still counts as one object.
        if (c.expected == kDropped) {
            EXPECT_EQ(count, 0u);
        } else {
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(fx_str(objects[0]->content), c.expected);
            if (!in_place) {
                // A step that changes nothing is expected to return the run's root object itself,
                // not an equal copy. After a leading copy the result is a different object in any
                // case, so the check is left to the direct mode.
                EXPECT_EQ(objects[0] == &run->root, c.same);
            }
        }
        EXPECT_EQ(input, c.input);  // the message is never written
        flexproc_entity_run_free(run);
    }

    flexproc_state *state = nullptr;
    mime_parse_params params{};
};

TEST_F(BytesTest, Cases) {
    for (const Case &c : kCases) {
        // Failures are reported from lines inside check(), so the traces are what tells one case
        // from another.
        SCOPED_TRACE(c.step);
        SCOPED_TRACE(c.input);
        check(c, false);
        check(c, true);
    }
}

TEST_F(BytesTest, ClassesOverAllBytes) {
    struct ClassCase {
        const char *name;
        bool (*member)(int);
    };
    // Membership is written as plain ranges instead of calls to the C library's classification
    // functions, which depend on the locale. None of the classes takes a byte of 0x80 or above.
    const ClassCase classes[] = {
        {"alnum",
         [](int b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }},
        {"alpha", [](int b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }},
        {"ascii", [](int b) { return b < 0x80; }},
        {"cntrl", [](int b) { return b < 0x20 || b == 0x7f; }},
        {"digit", [](int b) { return b >= '0' && b <= '9'; }},
        {"graph", [](int b) { return b >= 0x21 && b <= 0x7e; }},
        {"lower", [](int b) { return b >= 'a' && b <= 'z'; }},
        {"print", [](int b) { return b >= 0x20 && b <= 0x7e; }},
        {"printspace", [](int b) { return (b >= 0x09 && b <= 0x0d) || (b >= 0x20 && b <= 0x7e); }},
        {"punct",
         [](int b) {
             // The four gaps around digits and letters in printable ASCII, without the blank: 15 +
             // 7 + 6 + 4 = 32 characters.
             return (b >= 0x21 && b <= 0x2f) || (b >= 0x3a && b <= 0x40) || (b >= 0x5b && b <= 0x60) ||
                    (b >= 0x7b && b <= 0x7e);
         }},
        {"punctnodomain",
         [](int b) {
             return b != '-' && b != '.' &&
                    ((b >= 0x21 && b <= 0x2f) || (b >= 0x3a && b <= 0x40) || (b >= 0x5b && b <= 0x60) ||
                     (b >= 0x7b && b <= 0x7e));
         }},
        {"space", [](int b) { return (b >= 0x09 && b <= 0x0d) || b == 0x20; }},
        {"upper", [](int b) { return b >= 'A' && b <= 'Z'; }},
        {"xdigit",
         [](int b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F') || (b >= 'a' && b <= 'f'); }},
    };
    for (const ClassCase &k : classes) {
        SCOPED_TRACE(k.name);
        // Kept in a named string because the case holds only a pointer to its characters.
        std::string keep = std::string("KeepCharClass,") + k.name;
        // No class covers all 256 values, so something is always removed and the input object
        // cannot be the result.
        check({keep.c_str(), kAll, bytes_where(k.member), false}, false);
        std::string drop = std::string("DeCharClass,") + k.name;
        std::string rest;
        for (int b = 0; b < 256; ++b)
            if (!k.member(b)) rest.push_back(static_cast<char>(b));
        // The complement is checked with the leading copy, so together the two calls cover both
        // modes for each class.
        check({drop.c_str(), kAll, rest, false}, true);
    }
}

// DeCR and DeNull find their byte with memchr and move the spans between: over random bytes
// dense and sparse in CR and NUL, written in place or not, they give what a byte-by-byte
// removal gives, and keep the input object when there is nothing to remove.
TEST_F(BytesTest, RemovedBytesMatchAByteByByteRemoval) {
    // A fixed seed gives the same inputs on each run, so a failure can be repeated from the number
    // in the trace.
    std::mt19937 rng(4711);
    for (int n = 0; n < 400; ++n) {
        // The first 200 rounds use lengths from 0 to 39, the rest from 0 to 2999. Short inputs
        // bring out edge cases at the ends, long ones have wide spans between removed bytes.
        size_t len = rng() % (n < 200 ? 40 : 3000);
        unsigned density = 1 + rng() % 64;  // one byte in density is CR or NUL
        std::string input(len, '\0');
        for (char &c : input) {
            unsigned r = rng();
            // One draw decides everything: its remainder selects the position, bit 8 picks CR or
            // NUL, and the bits from 16 up supply an ordinary byte. That byte may itself happen to
            // be CR or NUL, which does no harm because the expected text is computed from the
            // finished input.
            c = r % density == 0 ? ((r >> 8) & 1 ? '\r' : '\0') : static_cast<char>(r >> 16);
        }
        for (const auto &[step, byte] : {std::pair<const char *, char>{"DeCR", '\r'}, {"DeNull", '\0'}}) {
            std::string expected;
            for (char c : input)
                if (c != byte) expected.push_back(c);
            SCOPED_TRACE(step);
            SCOPED_TRACE(n);
            // Removal can only shorten, so equal sizes mean that nothing was removed. An empty
            // input counts as unchanged too.
            bool same = expected.size() == input.size();
            check({step, input, expected, same}, false);
            check({step, input, expected, same}, true);
        }
    }
}

// The class steps write every byte and move past the kept ones: over random bytes dense and
// sparse in the class, in place and not, they give what a plain byte-by-byte pass gives.
TEST_F(BytesTest, ClassStepsMatchAPlainPass) {
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    std::mt19937 rng(4712);
    for (int n = 0; n < 400; ++n) {
        size_t len = rng() % (n < 200 ? 30 : 2000);
        unsigned density = 1 + rng() % 8;  // one byte in density is a digit
        std::string input(len, '\0');
        for (char &c : input) {
            unsigned r = rng();
            c = r % density == 0 ? static_cast<char>('0' + (r >> 8) % 10) : static_cast<char>(r >> 16);
            // A random byte that happens to be a digit is replaced, so digits stand only at the
            // selected positions and the density holds.
            if (!(r % density == 0) && digit(static_cast<unsigned char>(c))) c = 'x';
        }
        std::string kept, dropped, collapsed;
        for (size_t i = 0; i < input.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(input[i]);
            (digit(c) ? kept : dropped).push_back(static_cast<char>(c));
            // Only the first digit of a run adds a '#', found by looking at the byte before it.
            // For "a12b" the three results are "12", "ab" and "a#b".
            if (!digit(c))
                collapsed.push_back(static_cast<char>(c));
            else if (i == 0 || !digit(static_cast<unsigned char>(input[i - 1])))
                collapsed.push_back('#');
        }
        SCOPED_TRACE(n);
        // The collapsed text is compared as a whole, because equal length proves nothing there:
        // "a1" becomes "a#" without getting shorter.
        for (const Case &c : {Case{"KeepCharClass,digit", input, kept, kept.size() == input.size()},
                              Case{"DeCharClass,digit", input, dropped, dropped.size() == input.size()},
                              Case{"CollapseCharClass,digit,#", input, collapsed, collapsed == input}}) {
            SCOPED_TRACE(c.step);
            check(c, false);
            check(c, true);
        }
    }
}

struct ParseCase {
    const char *step;
    const char *message;
};

TEST_F(BytesTest, ParseErrors) {
    // A trailing comma counts as one empty argument, so "DeNull," has an argument too many, while
    // "DeChars," has the right number and fails on the empty list. With both arguments empty,
    // CollapseChars reports the character list rather than the replacement. Truncate's length
    // takes no sign and must fit 32 bits, so 4294967296 is refused; its offset may carry one sign,
    // and 2147483648 is too large.
    const ParseCase cases[] = {
        {"DeCR,x", "unexpected argument list"},
        {"DeCRLF,x", "unexpected argument list"},
        {"DeNull,", "unexpected argument list"},
        {"DeTrailingLF,1", "unexpected argument list"},
        {"ToLower,a", "unexpected argument list"},
        {"ToUpper,a,b", "unexpected argument list"},
        {"DeChars", "invalid number of arguments"},
        {"DeChars,", "character list cannot be zero length"},
        {"DeChars,a,b", "invalid number of arguments"},
        {"CollapseChars,ab", "invalid number of arguments"},
        {"CollapseChars,,x", "character list cannot be zero length"},
        {"CollapseChars,ab,", "replacement parameter must be single character"},
        {"CollapseChars,ab,xy", "replacement parameter must be single character"},
        {"CollapseChars,,", "character list cannot be zero length"},
        {"DeCharClass", "invalid number of arguments"},
        {"DeCharClass,alpha,Digit", "unrecognized character class"},
        {"KeepCharClass,words", "unrecognized character class"},
        {"KeepCharClass,", "unrecognized character class"},
        {"CollapseCharClass,digit", "invalid number of arguments"},
        {"CollapseCharClass,digits,#", "unrecognized character class"},
        {"CollapseCharClass,digit,##", "replacement parameter must be single character"},
        {"CollapseCharClass,digit,#,x", "invalid number of arguments"},
        {"TranslateChars,ab", "invalid number of arguments"},
        {"TranslateChars,,", "character lists can not be zero length"},
        {"TranslateChars,ab,c", "search and replacement parameters must match in length"},
        {"TranslateChars,a,", "search and replacement parameters must match in length"},
        {"DeStr", "invalid number of arguments"},
        {"DeStr,", "search pattern can not be zero length"},
        {"DeStr,a,b", "invalid number of arguments"},
        {"Truncate", "invalid number of arguments"},
        {"Truncate,1,2,3", "invalid number of arguments"},
        {"Truncate,-1", "length parameter not an unsigned integer"},
        {"Truncate,+1", "length parameter not an unsigned integer"},
        {"Truncate,4294967296", "length parameter not an unsigned integer"},
        {"Truncate,", "length parameter not an unsigned integer"},
        {"Truncate,10,x", "offset parameter not a signed integer"},
        {"Truncate,10,2147483648", "offset parameter not a signed integer"},
        {"Truncate,10,", "offset parameter not a signed integer"},
        {"Truncate,10,--1", "offset parameter not a signed integer"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.step);
        std::string list = std::string("11 seq s ") + c.step + "\n";
        const char *message = nullptr;
        uint64_t number = 0;
        EXPECT_EQ(flexproc_state_parse(state, list.data(), list.size(), &message, &number, nullptr),
                  FLEXPROC_PARSE_ERROR);
        EXPECT_STREQ(message, c.message);
        // Lines are numbered from 1, and the list has just one.
        EXPECT_EQ(number, 1u);
    }
    // The accepted side of the same limits: the largest 32-bit length, a far negative offset, an
    // explicit plus sign, and an escaped comma that does not split the arguments.
    const char *good[] = {"Truncate,4294967295", "Truncate,0,-2147483647", "Truncate,1,+5", "DeChars,%2C"};
    for (const char *g : good) {
        std::string list = std::string("11 seq s ") + g + "\n";
        EXPECT_EQ(flexproc_state_parse(state, list.data(), list.size(), nullptr, nullptr, nullptr),
                  FLEXPROC_OK)
            << g;
    }
}

// A content of only bytes to remove through a chain: every step writes in place after the
// first copy, and the last leaves an empty object.
TEST_F(BytesTest, ChainWritesOnceAndShrinks) {
    const std::string list = "11 seq s ToUpper DeChars,AB DeCR DeCharClass,space CollapseChars,C,c\n";
    ASSERT_EQ(flexproc_state_parse(state, list.data(), list.size(), nullptr, nullptr, nullptr), FLEXPROC_OK);
    // Upper-casing and dropping A and B leaves a blank, CR, LF, "CCC" and two blanks. DeCR and the
    // space class reduce that to "CCC", which the last step collapses to "c".
    std::string input = "a b\r\nccc b a";
    pinnix_entity entity{};
    entity.kind = PINNIX_ENTITY_ARTIFACT;
    entity.content = {input.data(), input.size()};
    flexproc_entity_run *run = nullptr;
    ASSERT_EQ(flexproc_entity_run_create(state, &entity, nullptr, nullptr, 0, &params, &run), 0);
    pinnix_object *const *objects = nullptr;
    uint64_t count = 0;
    ASSERT_TRUE(flexproc_sequence_evaluate(run, state->sequences[0], &objects, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(fx_str(objects[0]->content), "c");
    // ToUpper already has to change this input, so the copy is made at the first step and the four
    // later steps must work in that same buffer.
    EXPECT_EQ(run->buffer_count, 1u);  // one copy for the whole chain
    flexproc_entity_run_free(run);
}

}  // namespace
