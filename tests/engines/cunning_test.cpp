// The cunning engine: the csl reader's rules, the hit order and the cut-off against a brute-force
// reference, loads through the instance, and the per-object hook through the real driver.
#include "engines/cunning/cunning.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/flexproc/flexproc_runtime.h"
#include "engines/cunning/cunning_run.h"
#include "tests/engines/engine_analysis.h"
#include "tests/engines/engine_lists.h"

namespace {

// A 28-character signature text ending in the given tag.
std::string sig(const std::string &tag) {
    // The tag may have at most 28 characters, as the unsigned subtraction would wrap otherwise.
    // "AB" gives 26 times S and then AB.
    return std::string(28 - tag.size(), 'S') + tag;
}

// Builds one csl line in the order id, version, source, signature, encoded pattern and optional
// bounds. The bounds string holds both numbers, as in "100 200", because a minimum alone is
// refused.
std::string line(int id, const std::string &source, const std::string &signature, const std::string &pattern,
                 const std::string &bounds = "") {
    return std::to_string(id) + " 3 " + source + " " + signature + " " + engine_lists::base64(pattern) +
           (bounds.empty() ? "" : " " + bounds) + "\n";
}

struct Hit {
    std::string signature;
    std::string pattern;
    uint64_t start;
    bool operator==(const Hit &o) const {
        return std::tie(signature, pattern, start) == std::tie(o.signature, o.pattern, o.start);
    }
};

std::ostream &operator<<(std::ostream &os, const Hit &h) {
    // Prints only the last eight characters, where the tag is. A signature shorter than 20
    // characters would make substr throw.
    return os << "{" << h.signature.substr(20) << " '" << h.pattern << "' @" << h.start << "}";
}

// Owns one engine from cunning_init to cunning_deinit, so each test works on an engine of its own.
struct Engine {
    cunning_engine *engine = nullptr;
    // Starts at -2 to stay distinct from the import's own results, which are -1 for a null
    // argument and otherwise the number of accepted lines.
    int result = -2;
    Engine() { EXPECT_TRUE(cunning_init(&engine)); }
    explicit Engine(const std::string &list) : Engine() {
        // Takes the address of the pointer because an import can put a new engine in its place.
        result = cunning_import_csl(&engine, list.data(), list.size());
    }
    ~Engine() { cunning_deinit(&engine); }

    std::vector<Hit> scan(const std::string &text, std::vector<std::string> sources,
                          uint32_t limit = 100) const {
        cunning_scan s;
        // Begun once for all sources, so the hits and the limit run on across the calls to
        // cunning_scan_content.
        cunning_scan_begin(engine, &s, limit);
        for (const std::string &name : sources) {
            vq_string n{name.data(), name.size()};
            cunning_scan_content(engine, &s, text.data(), text.size(), &n);
        }
        std::vector<Hit> out;
        // Room for 28 characters and the terminating NUL, which the conversion to std::string in
        // Hit depends on.
        char signature[29];
        char *pattern = nullptr;
        uint64_t length = 0, start = 0;
        while (cunning_scan_next(engine, &s, signature, &pattern, &length, &start) == 1) {
            out.push_back(Hit{signature, std::string(pattern, length), start});
            // Each pattern handed out belongs to the caller. It is copied first with its explicit
            // length, so bytes of value zero would survive.
            free(pattern);
        }
        cunning_scan_end(engine, &s);
        return out;
    }
};

TEST(CunningOrder, ShorterPatternFirstAtOneEnd) {
    Engine e(line(1, "s", sig("AB"), "ab") + line(2, "s", sig("B"), "b"));
    ASSERT_EQ(e.result, 2);
    // Both patterns end after the second byte, so "b" at 1 comes before "ab" at 0 although it
    // starts later.
    EXPECT_EQ(e.scan("ab", {"s"}), (std::vector<Hit>{{sig("B"), "b", 1}, {sig("AB"), "ab", 0}}));
}

// Every occurrence, by end position and then shortest first, cut at the limit: the same as a
// brute-force search over random patterns and texts of a small alphabet.
TEST(CunningOrder, MatchesBruteForceOrderAndCutOff) {
    // The fixed seed gives the same 200 rounds on every run, so a failing round can be repeated.
    std::mt19937 rng(45);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> patterns;
        std::string list;
        int count = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) {
            std::string p;
            for (size_t n = 1 + rng() % 5; n; --n) p += static_cast<char>('a' + rng() % 3);
            bool duplicate = false;
            for (const std::string &q : patterns) duplicate |= q == p;
            // Equal patterns are left out because the engine answers only with the first line's
            // entry, whereas the reference below would list both.
            if (duplicate) continue;
            patterns.push_back(p);
            // The tag is the pattern's position in the vector plus one, not i, which skips numbers
            // when a duplicate is dropped. The reference rebuilds the same tag.
            list += line(i, "s", sig(std::to_string(patterns.size())), p);
        }
        std::string text;
        for (size_t n = rng() % 120; n; --n) text += static_cast<char>('a' + rng() % 3);
        // Odd rounds use the full limit of 100, even ones a small limit from 1 to 20, so that the
        // cut-off is often reached.
        uint32_t limit = round % 2 ? 100 : 1 + rng() % 20;
        std::vector<Hit> expected;
        // The loop nesting is the expected order: end position outside, length inside. As the
        // patterns are distinct, at most one matches for a given end and length, so the innermost
        // order has no effect.
        for (size_t end = 1; end <= text.size(); ++end) {
            for (size_t len = 1; len <= end; ++len)
                for (size_t i = 0; i < patterns.size(); ++i)
                    if (patterns[i].size() == len && text.compare(end - len, len, patterns[i]) == 0)
                        expected.push_back(Hit{sig(std::to_string(i + 1)), patterns[i], end - len});
        }
        // Cut only once the list is in order, so the earliest hits must be the ones that remain.
        if (expected.size() > limit) expected.resize(limit);
        Engine e(list);
        ASSERT_EQ(e.result, static_cast<int>(patterns.size()));
        EXPECT_EQ(e.scan(text, {"s"}, limit), expected) << "round " << round << " text " << text;
    }
}

TEST(CunningOrder, TheHundredAndFirstHitIsNotRecorded) {
    Engine e(line(1, "s", sig("A"), "a"));
    std::vector<Hit> hits = e.scan(std::string(150, 'a'), {"s"});
    ASSERT_EQ(hits.size(), 100u);
    // Hit number 100 starts at 99; the 50 later occurrences are dropped.
    EXPECT_EQ(hits.back().start, 99u);
    // The limit counts over every source of the scan; a limit above 100 is capped.
    EXPECT_EQ(e.scan(std::string(60, 'a'), {"s", "s"}, 1000).size(), 100u);
    // A limit of zero is taken literally and does not mean unlimited.
    EXPECT_TRUE(e.scan(std::string(60, 'a'), {"s"}, 0).empty());
}

TEST(CunningOrder, LengthBoundsCountPerEntry) {
    // The bounds refer to the length of the scanned text: "xx" applies only to texts of 100 to 200
    // bytes.
    Engine e(line(1, "s", sig("FREE"), "x") + line(2, "s", sig("BOUND"), "xx", "100 200"));
    std::vector<Hit> hits = e.scan(std::string(50, 'x'), {"s"});
    // One hit for each x. The 49 occurrences of "xx" are left out because 50 bytes is below the
    // minimum.
    ASSERT_EQ(hits.size(), 50u);
    for (const Hit &h : hits) EXPECT_EQ(h.signature, sig("FREE"));
    // Within the bound both count, and shorter first at each end.
    hits = e.scan(std::string(150, 'x'), {"s"});
    ASSERT_EQ(hits.size(), 100u);
    EXPECT_EQ(hits[0], (Hit{sig("FREE"), "x", 0}));
    EXPECT_EQ(hits[1], (Hit{sig("FREE"), "x", 1}));
    EXPECT_EQ(hits[2], (Hit{sig("BOUND"), "xx", 0}));
    // The first end position gives one hit and each later one two, which makes 99 after position
    // 50. The hundredth is therefore the single x ending at 51, which starts at 50.
    EXPECT_EQ(hits[99], (Hit{sig("FREE"), "x", 50}));
}

TEST(CunningOrder, SourcesAreSeparateAndNamedBytewise) {
    Engine e(line(1, "subject", sig("S"), "offer") + line(2, "body", sig("B"), "offer"));
    EXPECT_EQ(cunning_source_count(e.engine), 2u);
    EXPECT_EQ(e.scan("an offer", {"body"}), (std::vector<Hit>{{sig("B"), "offer", 3}}));
    // Neither a name in different case nor an unknown one matches a source; both yield no hits and
    // no error.
    EXPECT_TRUE(e.scan("an offer", {"Subject", "none"}).empty());
    EXPECT_EQ(e.scan("an offer", {"subject", "body"}).size(), 2u);
    EXPECT_TRUE(e.scan("", {"body"}).empty());
}

TEST(CunningOrder, DuplicatePatternsGiveTheFirstLinesHits) {
    Engine e(line(1, "s", sig("FIRST"), "dup", "3 3") + line(2, "s", sig("SECOND"), "dup"));
    // Both lines count as accepted even though only the first supplies hits.
    EXPECT_EQ(e.result, 2);
    // The first line's entry, with its bound, answers for the pattern.
    EXPECT_EQ(e.scan("dup", {"s"}), (std::vector<Hit>{{sig("FIRST"), "dup", 0}}));
    // Four bytes lie outside the first line's bound of exactly 3, and the second line, which has
    // no bound, does not step in.
    EXPECT_EQ(e.scan("xdup", {"s"}), (std::vector<Hit>{}));
    Engine f(line(1, "s", sig("FIRST"), "dup") + line(2, "s", sig("SECOND"), "dup"));
    EXPECT_EQ(f.scan("dup", {"s"}), (std::vector<Hit>{{sig("FIRST"), "dup", 0}}));
}

// The automaton is linear: a long pattern of one repeated byte but its first over a long run of
// that byte finishes (the backward walk would compare the pattern at every position).
TEST(CunningOrder, LongPatternOverARunOfItsByte) {
    // The pattern has 65500 bytes, the longest length the reader accepts.
    std::string pattern = "b" + std::string(65499, 'a');
    Engine e(line(1, "s", sig("LONG"), pattern) + line(2, "s", sig("TAIL"), "ab"));
    ASSERT_EQ(e.result, 2);
    std::string text = std::string(2 << 20, 'a') + "b" + std::string(65499, 'a') + "b";
    std::vector<Hit> hits = e.scan(text, {"s"});
    size_t run = 2u << 20;
    // The b that starts the long pattern also ends an "ab" one byte earlier, giving run - 1. The
    // long match covers run to run + 65499, and the closing b completes the last "ab", which
    // starts on the long match's final byte.
    EXPECT_EQ(hits, (std::vector<Hit>{{sig("TAIL"), "ab", run - 1},
                                      {sig("LONG"), pattern, run},
                                      {sig("TAIL"), "ab", run + 65499}}));
}

// ---- The reader ----

struct LineCase {
    const char *name;
    std::string line;
    bool accepted;
};

TEST(CunningImport, LineRules) {
    std::string s = sig("X");
    std::string p = engine_lists::base64("pat");
    // Each row breaks or stretches one rule of an otherwise good line. Numbers follow C notation,
    // so 0x1F, 017 and 010 are accepted, and version 03 passes because it has the value 3.
    const LineCase cases[] = {
        {"plain", "1 3 src " + s + " " + p, true},
        {"hex id", "0x1F 3 src " + s + " " + p, true},
        {"octal id and bounds", "017 3 src " + s + " " + p + " 010 0x20", true},
        {"tabs and form feeds", "1\t3\fsrc " + s + "\t" + p, true},
        {"version 2", "1 2 src " + s + " " + p, false},
        {"version 03", "1 03 src " + s + " " + p, true},
        {"27-character signature", "1 3 src " + s.substr(1) + " " + p, false},
        {"29-character signature", "1 3 src " + s + "Z " + p, false},
        {"id with junk", "12abc 3 src " + s + " " + p, false},
        {"negative id", "-1 3 src " + s + " " + p, false},
        {"id over 32 bits", "4294967296 3 src " + s + " " + p, false},
        {"minimum without maximum", "1 3 src " + s + " " + p + " 5", false},
        {"one token too many", "1 3 src " + s + " " + p + " 1 2 3", false},
        {"bad bound", "1 3 src " + s + " " + p + " 1 x", false},
        {"comment", "#1 3 src " + s + " " + p, false},
        {"four tokens", "1 3 src " + s, false},
        {"pattern of no base64", "1 3 src " + s + " ****", false},
    };
    for (const LineCase &c : cases) {
        // A new engine for each row keeps the results independent. A refused line gives 0, not -1,
        // since bad lines are passed over and do not fail the import.
        Engine e(c.line + "\n");
        EXPECT_EQ(e.result, c.accepted ? 1 : 0) << c.name;
    }
}

TEST(CunningImport, PatternLengthLimit) {
    // The limit applies to the decoded bytes, not to the longer base64 text on the line.
    EXPECT_EQ(Engine(line(1, "s", sig("A"), std::string(65500, 'x'))).result, 1);
    EXPECT_EQ(Engine(line(1, "s", sig("A"), std::string(65501, 'x'))).result, 0);
    // Lenient decoding: bytes outside the alphabet are passed over.
    Engine e("1 3 s " + sig("A") + " Y*W*J*j\n");
    ASSERT_EQ(e.result, 1);
    // Without the asterisks the pattern is YWJj, which decodes to "abc".
    EXPECT_EQ(e.scan("xabcx", {"s"}), (std::vector<Hit>{{sig("A"), "abc", 1}}));
}

TEST(CunningImport, LinesEndAtCrOrLf) {
    // Doubled line ends make empty lines that are ignored. If a lone CR did not end a line, "junk"
    // would run into the second entry and spoil it, and the count would be 1.
    Engine e(line(1, "s", sig("A"), "a") + "\r\r" + "junk\r" + line(2, "s", sig("B"), "b") + "\r\n");
    EXPECT_EQ(e.result, 2);
    EXPECT_EQ(cunning_entry_count(e.engine), 2u);
}

TEST(CunningImport, AFailedOrEmptyImport) {
    // A null engine address is the caller's error and returns -1, unlike a list without good
    // lines, which returns 0.
    EXPECT_EQ(cunning_import_csl(nullptr, "x", 1), -1);
    Engine e(line(1, "s", sig("A"), "a"));
    ASSERT_EQ(e.result, 1);
    // No good line: an empty engine replaces the old one.
    std::string bad = "# nothing\n1 2 s " + sig("A") + " YQ==\n";
    // Zero accepted lines still replaces the engine, so the pattern loaded before is gone
    // afterwards.
    EXPECT_EQ(cunning_import_csl(&e.engine, bad.data(), bad.size()), 0);
    ASSERT_NE(e.engine, nullptr);
    EXPECT_EQ(cunning_entry_count(e.engine), 0u);
    EXPECT_TRUE(e.scan("a", {"s"}).empty());
    // A null engine finds nothing.
    cunning_scan s;
    cunning_scan_begin(nullptr, &s, 100);
    vq_string n{"s", 1};
    cunning_scan_content(nullptr, &s, "a", 1, &n);
    // Null output pointers are fine here because a null engine has no hit to write.
    EXPECT_EQ(cunning_scan_next(nullptr, &s, nullptr, nullptr, nullptr, nullptr), 0);
}

// ---- Loads and the run hook through the driver ----

class CunningRun : public engine_analysis::EngineAnalysis {
  protected:
    static void SetUpTestSuite() {
        // Runs once before the suite's tests. The flexproc runtime is needed as well, since the
        // engine scans the objects that the sequences produce.
        ASSERT_TRUE(flexproc_runtime_install());
        ASSERT_TRUE(engines_register_cunning());
    }
    static void TearDownTestSuite() {
        // Clears the cunning runtime and its run hook so that later suites in the same process do
        // not run this engine.
        pinnix_runtime_install(PINNIX_RUNTIME_CUNNING, nullptr);
        pinnix_run_record_install(PINNIX_ENGINE_CUNNING, nullptr);
    }
};

// The body passes untouched through a, b and c: one object in three sequences.
constexpr char k_three[] =
    "11 seq body EnsureBody\n"
    "11 seq a apply body DeCR\n"
    "11 seq b apply a DeNull\n"
    "11 seq c apply b Truncate,1000\n"
    "11 assign a 19\n11 assign b 19\n11 assign c 19\n";
// In the body, "offer" starts at 3 and again at 28, the offsets expected below. At 38 bytes it is
// far shorter than the 1000 given to Truncate.
constexpr char k_message[] = "Subject: x\n\nan offer you cannot refuse, offer ends";

TEST_F(CunningRun, AnObjectInThreeSequencesIsScannedThreeTimes) {
    make(k_three);
    ASSERT_EQ(load("csl", line(1, "a", sig("A"), "offer") + line(2, "c", sig("C"), "offer") +
                              line(3, "zz", sig("Z"), "offer")),
              PINNIX_LOAD_OK);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    // Source a's two hits, then c's: b has no patterns, zz no objects.
    ASSERT_EQ(reports.size(), 4u);
    const char *hashes[] = {"A", "A", "C", "C"};
    for (size_t i = 0; i < 4; ++i) {
        const engine_analysis::Reported &r = reports[i];
        EXPECT_EQ(r.engine, PINNIX_ENGINE_CUNNING);
        EXPECT_EQ(r.hash, sig(hashes[i]));
        EXPECT_EQ(r.source, "offer");
        EXPECT_EQ(r.capture, "offer");
        EXPECT_EQ(r.range, "offer");
        // The hits of one source come in text order, so even reports are the occurrence at 3 and
        // odd ones that at 28.
        EXPECT_EQ(r.range_offset, i % 2 == 0 ? 3 : 28);
        EXPECT_EQ(r.first, i % 2 == 0);  // equal hits count again in the index
    }
    EXPECT_EQ(reports[0].object_content, "an offer you cannot refuse, offer ends");
}

TEST_F(CunningRun, AHaltDuringTheScanStoresNoFurtherHit) {
    make(k_three);
    ASSERT_EQ(load("csl", line(1, "a", sig("A"), "o") + line(2, "c", sig("C"), "f")), PINNIX_LOAD_OK);
    // Without the halt there would be nine hits: the letter o occurs four times for source a and f
    // five times for source c. Stopping at two therefore falls within the first source.
    halt_after = 2;
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_HALTED);
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(CunningRun, AListWithoutAGoodLineKeepsTheLoadedGeneration) {
    make(k_three);
    ASSERT_EQ(load("csl", line(1, "a", sig("A"), "offer")), PINNIX_LOAD_OK);
    void *loaded = data(PINNIX_RUNTIME_CUNNING);
    EXPECT_EQ(load("csl", "# only a comment\n1 2 a " + sig("A") + " b2ZmZXI=\n"), PINNIX_LOAD_LIST_ERRORS);
    // The same pointer means that the old engine was not replaced. This differs from calling
    // cunning_import_csl directly, where a list without good lines leaves an empty engine.
    EXPECT_EQ(data(PINNIX_RUNTIME_CUNNING), loaded);
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    // Both occurrences in source a are still found, so the kept engine is also still in use.
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(CunningRun, WithoutAListNothingIsFound) {
    make(k_three);
    // With no engine loaded the hook reports nothing and the analysis still completes normally.
    EXPECT_EQ(analyze(k_message), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_TRUE(reports.empty());
}

}  // namespace
