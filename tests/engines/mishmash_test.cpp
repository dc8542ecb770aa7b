// The mishmash fingerprint: the window and text rules, the run search against the plain
// quadratic search (also on crafted input of 8 MB, which the plain search could not finish),
// and the per-object hook through the real driver.
#include "engines/mishmash/mishmash.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "engines/engines_startup.h"
#include "engines/mishmash/mishmash_run.h"
#include "engines/sig_encode.h"
#include "foundation/vq_sha1.h"
#include "tests/engines/engine_analysis.h"

namespace {

// The plain search: every start, extended as far as the pattern allows.
void plain_longest_run(const std::string &c, size_t *start, size_t *bytes) {
    size_t best_start = 0, best = 0;
    for (size_t s = 0; s < c.size(); ++s) {
        size_t k = 0;
        while (s + k + 1 < c.size()) {
            bool rise = static_cast<unsigned char>(c[s + k + 1]) > static_cast<unsigned char>(c[s + k]);
            if (rise != (((MISHMASH_PATTERN >> (k % 32)) & 1u) != 0)) break;
            ++k;
        }
        if (k + 1 > best) {
            best = k + 1;
            best_start = s;
        }
    }
    *start = best_start;
    *bytes = best;
}

std::pair<size_t, size_t> longest(const std::string &c) {
    size_t start = 0, bytes = 0;
    mishmash_longest_run(reinterpret_cast<const unsigned char *>(c.data()), c.size(), &start, &bytes);
    return {start, bytes};
}

std::pair<size_t, size_t> plain(const std::string &c) {
    size_t start = 0, bytes = 0;
    plain_longest_run(c, &start, &bytes);
    return {start, bytes};
}

// Bytes that follow the pattern for `length` steps from bit `phase`, from about the middle of the
// byte range (rises by 1, falls by 1 or 2 so that the walk stays in range).
void follow(std::string *out, size_t length, uint32_t phase = 0) {
    unsigned char b = out->empty() ? 128 : static_cast<unsigned char>(out->back());
    if (out->empty()) out->push_back(static_cast<char>(b));
    for (size_t k = 0; k < length; ++k) {
        bool rise = ((MISHMASH_PATTERN >> ((k + phase) % 32)) & 1u) != 0;
        b = rise ? static_cast<unsigned char>(b + 1) : static_cast<unsigned char>(b - (b > 128 ? 2 : 1));
        out->push_back(static_cast<char>(b));
    }
}

// Blocks of pattern-following bytes, each broken off by a byte against the pattern, at varying
// phases: every start inside a block begins a long run for the plain search.
std::string crafted(size_t blocks, size_t block) {
    std::string c;
    for (size_t i = 0; i < blocks; ++i) {
        uint32_t phase = static_cast<uint32_t>(i * 7 % 32);
        follow(&c, block + i, phase);
        bool rise = ((MISHMASH_PATTERN >> ((block + i + phase) % 32)) & 1u) != 0;
        unsigned char last = static_cast<unsigned char>(c.back());
        c.push_back(static_cast<char>(rise ? last : last + 1));
    }
    return c;
}

std::string expected_signature(const std::string &text) {
    unsigned char digest[20];
    EXPECT_EQ(vq_sha1(text.data(), text.size(), digest), 1);
    char out[21];
    size_t n = sig_encode_bytes(digest, 14, out, nullptr);
    return std::string(out, n);
}

struct Fingerprint {
    bool ok;
    std::string signature, text, window;
    size_t window_offset;
};

Fingerprint fingerprint(const std::string &c) {
    mishmash_result r;
    Fingerprint f{};
    f.ok = mishmash_fingerprint(c.data(), c.size(), &r);
    if (!f.ok) return f;
    f.signature.assign(r.signature, r.signature_len);
    EXPECT_EQ(r.signature[r.signature_len], '\0');
    f.text.assign(r.text, r.text_len);
    f.window.assign(r.window, r.window_len);
    f.window_offset = static_cast<size_t>(r.window - c.data());
    return f;
}

TEST(Mishmash, NoContentOrResultIsRefused) {
    mishmash_result r;
    EXPECT_FALSE(mishmash_fingerprint(nullptr, 0, &r));
    EXPECT_FALSE(mishmash_fingerprint("abcd", 4, nullptr));
}

TEST(Mishmash, AContentUnderFourBytesIsItsOwnTextWithoutTheSize) {
    for (const std::string &c : {std::string("xyz"), std::string("ab"), std::string()}) {
        Fingerprint f = fingerprint(c);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.text, c);
        EXPECT_EQ(f.window, c);
        EXPECT_EQ(f.signature, expected_signature(c));
        EXPECT_EQ(f.signature.size(), MISHMASH_SIGNATURE_LENGTH);
    }
}

TEST(Mishmash, TheWindowSurroundsTheLongestRunAndTheSizeFollows) {
    // 100 bytes of noise against the pattern (all equal: every step expecting a rise fails),
    // then a long run, then more equal bytes.
    std::string c(100, 'a');
    follow(&c, 60);
    c += std::string(2000, c.back());
    ASSERT_EQ(longest(c), plain(c));
    auto [start, bytes] = longest(c);
    EXPECT_EQ(start, 99u);
    EXPECT_EQ(bytes, 61u);
    Fingerprint f = fingerprint(c);
    EXPECT_EQ(f.window_offset, start - MISHMASH_BEFORE);
    EXPECT_EQ(f.window, c.substr(start - MISHMASH_BEFORE, MISHMASH_WINDOW));
    EXPECT_EQ(f.text, f.window + "2");  // 2,161 bytes
    EXPECT_EQ(f.signature, expected_signature(f.text));
}

TEST(Mishmash, TheWindowIsCutAtBothEnds) {
    // The run starts within the first 20 bytes: the window starts at 0.
    std::string c = "q";
    follow(&c, 40);
    c += std::string(500, c.back());
    Fingerprint f = fingerprint(c);
    EXPECT_EQ(f.window_offset, 0u);
    EXPECT_EQ(f.window, c.substr(0, 80));
    EXPECT_EQ(f.text, f.window + "0");
    // A run near the end: fewer than 80 bytes are left.
    std::string d(300, 'z');
    follow(&d, 30);
    auto [start, bytes] = longest(d);
    EXPECT_EQ(start + bytes, d.size());
    f = fingerprint(d);
    EXPECT_EQ(f.window, d.substr(start - MISHMASH_BEFORE));
    EXPECT_EQ(f.window.size(), 51u);
}

TEST(Mishmash, WithoutAnyAgreementTheFirstByteWins) {
    std::string c(50, 'm');  // bit 0 expects a rise
    EXPECT_EQ(longest(c), (std::pair<size_t, size_t>{0, 1}));
    EXPECT_EQ(fingerprint(c).window, c.substr(0, 50));
}

TEST(Mishmash, TheSameWindowAndThousandsGiveTheSameSignature) {
    std::string core(30, 'a');
    follow(&core, 50);
    std::string a = core + std::string(5000, core.back()), b = core + std::string(5600, core.back());
    std::string c = core + std::string(6200, core.back());
    EXPECT_EQ(fingerprint(a).signature, fingerprint(b).signature);  // 5,080 and 5,680 bytes
    EXPECT_NE(fingerprint(a).signature, fingerprint(c).signature);  // 6,280 bytes
}

TEST(Mishmash, TheRunSearchEqualsThePlainSearch) {
    std::mt19937 rng(46);
    for (int round = 0; round < 2000; ++round) {
        size_t n = 4 + rng() % 300;
        std::string c(n, '\0');
        int alphabet = 2 + static_cast<int>(rng() % 6);
        for (char &ch : c) ch = static_cast<char>('a' + rng() % alphabet);
        // Splice in pattern-following stretches at random phases.
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
            std::string piece(1, static_cast<char>(100 + rng() % 50));
            follow(&piece, rng() % 120, static_cast<uint32_t>(rng() % 32));
            size_t at = rng() % c.size();
            c.replace(at, std::min(piece.size(), c.size() - at), piece);
        }
        ASSERT_EQ(longest(c), plain(c)) << round;
    }
    for (size_t blocks : {1, 3, 8})
        for (size_t block : {31, 32, 33, 64, 200, 1000}) {
            std::string c = crafted(blocks, block);
            ASSERT_EQ(longest(c), plain(c)) << blocks << "x" << block;
        }
}

// The plain extension from one start: how many bytes the run there has.
size_t run_at(const std::string &c, size_t s) {
    size_t k = 0;
    while (s + k + 1 < c.size() && (static_cast<unsigned char>(c[s + k + 1]) > static_cast<unsigned char>(c[s + k])) ==
                                       (((MISHMASH_PATTERN >> (k % 32)) & 1u) != 0))
        ++k;
    return k + 1;
}

TEST(Mishmash, CraftedEightMegabytesFinish) {
    // Eight blocks of a megabyte (the small version is checked against the plain search above):
    // the plain search would make about 4 * 10^12 comparisons here.
    std::string c = crafted(8, 1 << 20);
    ASSERT_GE(c.size(), 8u << 20);
    auto [start, bytes] = longest(c);
    EXPECT_EQ(run_at(c, start), bytes);
    EXPECT_GE(bytes, (1u << 20) - 31);  // at least the run aligned with the pattern in a block
    EXPECT_LE(bytes, (1u << 20) + 40);
    Fingerprint f = fingerprint(c);
    EXPECT_EQ(f.text, c.substr(start - MISHMASH_BEFORE, MISHMASH_WINDOW) + std::to_string(c.size() / 1000));
}

// ---- The hook through the driver ----

class MishmashHook : public engine_analysis::EngineAnalysis {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(engines_install_all()); }
};

TEST_F(MishmashHook, EveryObjectOfItsSequencesIsFingerprinted) {
    make("11 seq body EnsureBody\n11 seq subject EnsureHeaders UnwrapHeaders SelectFirstHeader,Subject "
         "RemoveHeaderNames\n11 assign body 9\n11 assign subject 9\n");
    std::string body = std::string(40, 'x');
    follow(&body, 70);
    body += "\r\n";
    ASSERT_EQ(analyze("Subject: ab\r\n\r\n" + body), PINNIX_ANALYZE_OK_COMPLETE);
    std::vector<engine_analysis::Reported> mm;
    for (const auto &r : reports)
        if (r.engine == PINNIX_ENGINE_MISHMASH) mm.push_back(r);
    ASSERT_EQ(mm.size(), 2u);
    for (const auto &r : mm) {
        Fingerprint f = fingerprint(r.object_content);
        EXPECT_EQ(r.hash, f.signature);
        EXPECT_EQ(r.source, f.text);
        EXPECT_EQ(r.capture, f.window);
        EXPECT_EQ(r.extra, "");
        EXPECT_TRUE(r.first);
    }
    // The subject "ab" and its line end: the whole content is the window.
    EXPECT_EQ(mm[0].source, mm[0].object_content + "0");
}

TEST_F(MishmashHook, TheFurtherValueIsTheWindowInTheContent) {
    make("11 seq body EnsureBody\n11 assign body 9\n");
    static std::vector<std::string> windows;
    windows.clear();
    static pinnix_handler_table table = k_handlers;
    table.report = [](pinnix_signature_report *report, const pinnix_engine *, const void *extra1,
                      const void *extra2, bool, const uint64_t *, void *, pinnix_run *) {
        EXPECT_EQ(extra1, nullptr);
        EXPECT_EQ(extra2, nullptr);
        const vq_string &w = *static_cast<const vq_string *>(report->value);
        const vq_string &content = report->object->content;
        EXPECT_GE(w.data, content.data);
        EXPECT_LE(w.data + w.len, content.data + content.len);
        windows.emplace_back(w.data, w.len);
        return true;
    };
    pinnix_analyzer *a = pinnix_analyzer_new(instance);
    std::string message = "Subject: x\r\n\r\n" + std::string(200, 'k') + "\r\n";
    vq_string text{message.data(), message.size()};
    pinnix_analysis *analysis = nullptr;
    EXPECT_EQ(pinnix_analyze(a, &text, nullptr, nullptr, nullptr, &table, this, &analysis), PINNIX_ANALYZE_OK_COMPLETE);
    pinnix_analysis_free(analysis);
    pinnix_analyzer_free(a);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], std::string(80, 'k'));
}

TEST_F(MishmashHook, EachOfTwoHundredObjectsOfAnEntityHasItsRecord) {
    make("11 seq url EnsureBody ExtractURLs,max=200\n11 assign url 9\n");
    std::string message = "Subject: links\r\n\r\n";
    for (int i = 0; i < 250; ++i) message += "http://host" + std::to_string(i) + ".example.com/page\r\n";
    ASSERT_EQ(analyze(message), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(reports.size(), 200u);  // the sequence keeps the first 200 URLs
    std::set<std::string> hashes;
    for (const auto &r : reports) {
        EXPECT_EQ(r.hash, fingerprint(r.object_content).signature);
        hashes.insert(r.hash);
    }
    EXPECT_EQ(hashes.size(), 200u);
}

}  // namespace
