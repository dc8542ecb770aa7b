// The ultra fingerprint: the header checks, the walk over crafted PE images (written and skipped
// instructions, short and near jumps, the retry in another section, the jump text, the walk
// limit), the executables of clamav-testfiles with stable results and every truncated prefix,
// and the per-object hook through the real driver.
#include "engines/ultra/ultra.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engines/engines_startup.h"
#include "engines/sig_encode.h"
#include "engines/ultra/ultra_run.h"
#include "foundation/vq_sha1.h"
#include "tests/engines/engine_analysis.h"
#include "tests/engines/pe_image.h"

namespace {

using pe_image::pe;
using pe_image::put16;
using pe_image::put32;
using pe_image::Section;

const std::string k_testfiles = "/usr/share/clamav-testfiles";

std::string text_of(const std::string &image, bool *ok = nullptr) {
    size_t len = 0;
    char *t = ultra_entry_text(image.data(), image.size(), &len);
    if (ok) *ok = t != nullptr;
    std::string out = t ? std::string(t, len) : std::string();
    free(t);
    return out;
}

std::string hash_of(const std::string &image) {
    char *h = ultra_entry_hash(image.data(), image.size());
    std::string out = h ? h : "";
    free(h);
    return out;
}

std::string first_lines(const std::string &text, size_t n) {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return text;
        at = end + 1;
    }
    return text.substr(0, at);
}

const std::string k_zero_line = "add byte ptr [eax], al\n";

// The bytes of a literal, NULs included.
template <size_t N>
std::string bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

TEST(UltraHeaders, WhatIsNoExecutableGivesNothing) {
    std::string mz = "MZ" + std::string(25, '\0');  // 27 bytes
    EXPECT_EQ(hash_of(mz), "");
    EXPECT_EQ(ultra_entry_hash(nullptr, 0), nullptr);
    EXPECT_EQ(hash_of("ZM" + std::string(100, '\0')), "");
    // e_ip past the end.
    std::string dos = "MZ" + std::string(40, '\0');
    put16(dos, 20, 43);
    EXPECT_EQ(hash_of(dos), "");
    // A bad PE signature, a short optional header, no sections, a table past the end.
    std::string image = pe(0x1000, {{0x1000, 0x200, 0x200, "\xc3"}});
    std::string bad = image;
    bad[65] = 'X';
    EXPECT_EQ(hash_of(bad), "");
    bad = image;
    put16(bad, 64 + 20, 71);
    EXPECT_EQ(hash_of(bad), "");
    bad = image;
    put16(bad, 64 + 6, 0);
    EXPECT_EQ(hash_of(bad), "");
    bad = image;
    put16(bad, 64 + 6, 40);
    EXPECT_EQ(hash_of(bad), "");
    bad = image;
    put32(bad, 60, 0xFFFFFFF0u);  // e_lfanew near the top of 32 bits
    EXPECT_EQ(hash_of(bad), "");
    // An entry point in no section.
    EXPECT_EQ(hash_of(pe(0x9000, {{0x1000, 0x200, 0x200, "\xc3"}})), "");
    EXPECT_EQ(hash_of(image).size(), ULTRA_HASH_DIGITS);
}

TEST(UltraHeaders, WithoutPEHeadersTheWalkStartsAtTheDosEntry) {
    // 28 bytes, e_ip 24: "inc eax; ret" at offset 24 of the file.
    std::string dos = "MZ" + std::string(26, '\0');
    put16(dos, 20, 24);
    dos[24] = 0x40;
    dos[25] = static_cast<char>(0xc3);
    EXPECT_EQ(text_of(dos), "inc eax\nret\n" + k_zero_line);
    // e_ip equal to the length: an empty walk, still a result.
    put16(dos, 20, 28);
    bool ok = false;
    EXPECT_EQ(text_of(dos, &ok), "");
    EXPECT_TRUE(ok);
    char *digits = vq_sha1_hex("", 0);
    EXPECT_EQ(hash_of(dos), std::string(digits, ULTRA_HASH_DIGITS));
    free(digits);
}

TEST(UltraWalk, OrdinaryInstructionsAreWrittenInIntelSyntax) {
    std::string image = pe(0x1000, {{0x1000, 0x200, 0x200, "\x55\x8b\xec\x33\xc0\x5d\xc3"}});
    std::string text = text_of(image);
    EXPECT_EQ(first_lines(text, 6), "push ebp\nmov ebp, esp\nxor eax, eax\npop ebp\nret\n" + k_zero_line);
    // The decoder goes on through the section's zeros: 0x200 - 7 bytes of two-byte lines.
    EXPECT_EQ(text.size(), 47 + k_zero_line.size() * ((0x200 - 7) / 2));
    char *digits = vq_sha1_hex(text.data(), text.size());
    EXPECT_EQ(hash_of(image), std::string(digits, ULTRA_HASH_DIGITS));
    free(digits);
}

TEST(UltraWalk, NopsAndJumpLikeInstructionsAreNotWritten) {
    // nop; je +0; call +0; loop +0; inc eax; ret
    std::string image = pe(0x1000, {{0x1000, 0x200, 0x200, bytes("\x90\x74\x00\xe8\x00\x00\x00\x00\xe2\x00\x40\xc3")}});
    EXPECT_EQ(first_lines(text_of(image), 3), "inc eax\nret\n" + k_zero_line);
}

TEST(UltraWalk, AShortJumpMovesTheTrackedPositionOnly) {
    // jmp +1 over "inc eax": the tracked position lands on "inc ecx" while the decoder reads on
    // from "inc eax", whose end is the position just visited: the walk stops there.
    std::string image = pe(0x1000, {{0x1000, 0x200, 0x200, "\xeb\x01\x40\x41\xc3"}});
    EXPECT_EQ(text_of(image), "inc eax\n");
    // A short jump in the last byte of the region ends the walk.
    std::string end = pe(0x11ff, {{0x1000, 0x200, 0x200, std::string(0x1ff, '\x90') + "\xeb"}});
    bool ok = false;
    EXPECT_EQ(text_of(end, &ok), "");
    EXPECT_TRUE(ok);
}

TEST(UltraWalk, ANearJumpToAnotherSectionIsWalkedAgainThere) {
    std::string body = "\x55\x8b\xec\xc3";
    // jmp from 0x1000 (next instruction at 0x1005) to 0x2000.
    std::string jump = bytes("\xe9\xfb\x0f\x00\x00");
    std::string image = pe(0x1000, {{0x1000, 0x200, 0x200, jump}, {0x2000, 0x400, 0x200, body}});
    std::string direct = pe(0x2000, {{0x1000, 0x200, 0x200, ""}, {0x2000, 0x400, 0x200, body}});
    EXPECT_EQ(first_lines(text_of(image), 3), "push ebp\nmov ebp, esp\nret\n");
    EXPECT_EQ(text_of(image), text_of(direct));
    EXPECT_EQ(hash_of(image), hash_of(direct));
}

TEST(UltraWalk, ANearJumpInsideTheRegionIsFollowed) {
    // jmp +2 over two bytes the tracked position never visits; the decoder reads them.
    std::string image = pe(0x1000, {{0x1000, 0x200, 0x200, bytes("\xe9\x02\x00\x00\x00\x40\x41\x42\xc3")}});
    // Step 2: the tracked position at "inc edx", the decoder at "inc eax"; step 3 writes "inc
    // ecx", after which the tracked position is back at "inc edx", visited already.
    EXPECT_EQ(text_of(image), "inc eax\ninc ecx\n");
}

TEST(UltraWalk, AJumpToNoSectionGivesTheJumpText) {
    std::string jump = bytes("\xe9\xfb\x7f\x00\x00");  // to 0x9000
    std::string image = pe(0x1000, {{0x1000, 0x200, 0x200, jump}});
    EXPECT_EQ(text_of(image), "00001000: jmp 00009000\n");
    // A DOS image has no sections for the target; its region starts at e_ip with address 0.
    std::string dos = "MZ" + std::string(40, '\0');
    put16(dos, 20, 28);
    memcpy(&dos[28], "\xe9\x00\x01\x00\x00", 5);
    EXPECT_EQ(text_of(dos), "00000000: jmp 00000105\n");
}

TEST(UltraWalk, TheTenthWalkThatGivesUpLeavesNoResult) {
    // Each section jumps to the next; the last one holds code.
    auto chain = [](int sections) {
        std::vector<Section> s;
        for (int i = 0; i < sections; ++i) {
            uint32_t address = 0x1000 * static_cast<uint32_t>(i + 1);
            std::string code = bytes("\xe9\xfb\x0f\x00\x00");
            if (i + 1 == sections) code = "\x40\xc3";
            s.push_back(Section{address, 0x400 + 0x200 * static_cast<uint32_t>(i), 0x200, code});
        }
        return pe(0x1000, s);
    };
    std::string ten = chain(10), eleven = chain(11);
    EXPECT_EQ(first_lines(text_of(ten), 2), "inc eax\nret\n");  // the tenth walk ends normally
    bool ok = true;
    text_of(eleven, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(hash_of(eleven), "");
}

TEST(UltraWalk, AtMost1024InstructionsAreWritten) {
    std::string image = pe(0x1000, {{0x1000, 0x400, 0x1000, std::string(0x1000, '\x40')}});
    std::string text = text_of(image);
    EXPECT_EQ(text.size(), 1024 * std::string("inc eax\n").size());
}

// ---- The executables of clamav-testfiles ----

std::map<std::string, std::string> executables() {
    std::map<std::string, std::string> out;
    DIR *d = opendir(k_testfiles.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".exe") != 0) continue;
        std::ifstream in(k_testfiles + "/" + name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        out[name] = s.str();
    }
    closedir(d);
    return out;
}

// The digits each executable gives with Capstone 4.0.2.
const std::map<std::string, std::string> k_expected = {
#include "tests/engines/ultra_expected.inc"
};

TEST(UltraTestfiles, StableResults) {
    auto files = executables();
    if (files.empty()) GTEST_SKIP() << "clamav-testfiles is not installed (scripts/install-deps)";
    for (const auto &[name, bytes] : files) {
        std::string first = hash_of(bytes);
        EXPECT_EQ(hash_of(bytes), first) << name;
        auto it = k_expected.find(name);
        if (it == k_expected.end()) {
            ADD_FAILURE() << "no expected value for " << name << ": {\"" << name << "\", \"" << first << "\"},";
            continue;
        }
        EXPECT_EQ(first, it->second) << name;
    }
}

TEST(UltraTestfiles, EveryTruncatedPrefixRunsClean) {
    auto files = executables();
    if (files.empty()) GTEST_SKIP() << "clamav-testfiles is not installed (scripts/install-deps)";
    size_t results = 0;
    for (const auto &[name, bytes] : files) {
        // Whole files up to 64 KB prefix by prefix; the large installers every prefix of their
        // first 8 KB (the headers and the entry code), then in strides of a prime.
        size_t limit = bytes.size();
        for (size_t n = 0; n <= limit; n += (bytes.size() <= 65536 || n < 8192) ? 1 : 4093) {
            // Each prefix in a heap block of its own size, so that a read past it is caught.
            char *copy = static_cast<char *>(malloc(n ? n : 1));
            ASSERT_NE(copy, nullptr);
            memcpy(copy, bytes.data(), n);
            char *h = ultra_entry_hash(copy, n);
            if (h) {
                EXPECT_EQ(strlen(h), ULTRA_HASH_DIGITS) << name << " " << n;
                ++results;
            }
            free(h);
            free(copy);
        }
    }
    EXPECT_GT(results, 0u);
}

// ---- The hook through the driver ----

class UltraHook : public engine_analysis::EngineAnalysis {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(engines_install_all()); }
};

TEST_F(UltraHook, AnExecutableObjectGivesItsEncodedDigits) {
    make("11 seq body EnsureBody\n11 assign body 14\n");
    std::string image = pe(0x1000, {{0x1000, 0x200, 0x200, "\x55\x8b\xec\xc3"}});
    // The body is the image itself, written raw (it has no line breaks of its own).
    std::string message = "Subject: x\r\n\r\n" + image;
    ASSERT_EQ(analyze(message), PINNIX_ANALYZE_OK_COMPLETE);
    ASSERT_EQ(reports.size(), 1u);
    const auto &r = reports[0];
    EXPECT_EQ(r.engine, PINNIX_ENGINE_ULTRA);
    std::string digits = hash_of(r.object_content);
    ASSERT_EQ(digits.size(), ULTRA_HASH_DIGITS);
    char encoded[ULTRA_SIGNATURE_LENGTH + 1];
    size_t len = 0;
    ASSERT_TRUE(sig_encode_hex(digits.data(), digits.size(), encoded, &len));
    EXPECT_EQ(r.hash, std::string(encoded, len));
    EXPECT_EQ(r.hash.size(), ULTRA_SIGNATURE_LENGTH);
    EXPECT_EQ(r.source, "");
    EXPECT_EQ(r.extra, "");
    EXPECT_EQ(r.capture, "");
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.extra1, -1);
    // A body that is no executable gives nothing.
    ASSERT_EQ(analyze("Subject: x\r\n\r\nplain text\r\n"), PINNIX_ANALYZE_OK_COMPLETE);
    EXPECT_TRUE(reports.empty());
}

}  // namespace
