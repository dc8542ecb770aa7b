// The fingerprint engines end to end through tarvik: an executable of clamav-testfiles attached
// to a crafted message gives its ultra record with the built-in content, and with the example
// lists of rules/ (TARVIK_TEST_RULES) one message shows the records of every engine: splash for
// its Received headers, whiplash, switchback and the chipotle script for its names and listed
// URL, and the others as below.
#include <fstream>
#include <sstream>
#include <string>

#include "tests/tools/tarvik_runner.h"

namespace {

using namespace tarvik_test;

const std::string k_clam_exe = "/usr/share/clamav-testfiles/clam.exe";
// Its 28 digits (pinned in the ultra tests for Capstone 4.0.2) in the signature alphabet.
constexpr char k_clam_ultra[] = "  signature 14 TjpHMz785y6SYjcfyVsA unscored 0:0\n";

std::string base64(const std::string &bytes) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? k[v & 63] : '=';
        if (out.size() % 78 == 76) out += "\r\n";
    }
    return out + "\r\n";
}

// trace: Received headers put first.
std::string with_attachment(const std::string &text, const std::string &bytes, const std::string &trace = "") {
    return trace + "From: Lottery Office <office@prize-example.com>\r\nTo: b@example.com\r\n"
           "Subject: Urgent: $1,000,000 - An unbelievable offer\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
           text +
           "--b1\r\nContent-Type: application/octet-stream; name=\"clam.exe\"\r\n"
           "Content-Disposition: attachment; filename=\"clam.exe\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64(bytes) + "--b1--\r\n";
}

class TarvikFingerprints : public Tarvik {
  protected:
    void SetUp() override {
        Tarvik::SetUp();
        std::ifstream in(k_clam_exe, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        exe_ = s.str();
    }
    std::string exe_;
};

TEST_F(TarvikFingerprints, AnAttachedExecutableGivesItsUltraRecord) {
    if (exe_.empty()) GTEST_SKIP() << "clamav-testfiles is not installed (scripts/install-deps)";
    std::string m = write("exe.eml", with_attachment("See the attachment.\r\n", exe_));
    Result r = run({"score", m});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "  signature 14 "), 1u) << r.out;
    EXPECT_EQ(count(r.out, k_clam_ultra), 1u) << r.out;
    EXPECT_NE(r.out.find(" a=TjpHMz785y6SYjcfyVsA:14"), std::string::npos) << r.out;
    // The text part and the attachment have their mishmash records.
    EXPECT_EQ(count(r.out, "  signature 9 "), 2u) << r.out;
    // The same message without the executable: no ultra record.
    r = run({"score", write("text.eml", with_attachment("See the attachment.\r\n", "MZ not really"))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "  signature 14 "), 0u) << r.out;
}

TEST_F(TarvikFingerprints, TheExampleRulesGiveEveryEngineItsRecordsForOneMessage) {
    if (exe_.empty()) GTEST_SKIP() << "clamav-testfiles is not installed (scripts/install-deps)";
    std::string m = write("all.eml", with_attachment("Claim now your prize, it is free! Lottery winner.\r\n"
                                                     "Send a wire transfer today.\r\n"
                                                     "Click here: http://claims.example.net/form\r\n"
                                                     "The story: http://news.example.com/articles?id=1234\r\n",
                                                     exe_,
                                                     "Received: from relay.example.org ([10.0.0.5]) by "
                                                     "mx.example.org; Mon, 1 Jan 2024 10:00:01 +0000\r\n"
                                                     "Received: from out.sender.com (out.sender.com [198.2.3.4]) "
                                                     "by relay.example.org; Mon, 1 Jan 2024 10:00:00 +0000\r\n"));
    Result r = run({"--lib", k_test_library, "score", m},
                   {"TARVIK_TEST_RULES=" + std::string(TARVIK_SOURCE_DIR) + "/rules"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("rules "), std::string::npos) << r.err;  // every list loaded
    for (const char *engine : {"8", "9", "10", "14", "17", "19", "20", "21", "22"})
        EXPECT_GE(count(r.out, std::string("  signature ") + engine + " "), 1u) << engine << "\n" << r.out;
    EXPECT_EQ(count(r.out, k_clam_ultra), 1u) << r.out;
    EXPECT_EQ(count(r.out, "  signature 19 CUexampleSubjectOffer0000001 unscored 0:0\n"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "  signature 21 6SMAtd1bLk-2DHV9 unscored 0:0\n"), 1u) << r.out;
    // One client address, the public hop behind the internal relay; it leads the header's hits.
    EXPECT_EQ(count(r.out, "  signature 17 "), 1u) << r.out;
    size_t first = r.out.find(" a=");
    ASSERT_NE(first, std::string::npos) << r.out;
    std::string hit = r.out.substr(first + 3, r.out.find(' ', first + 3) - first - 3);
    EXPECT_TRUE(hit.size() > 3 && hit.compare(hit.size() - 3, 3, ":17") == 0) << hit;
}

}  // namespace
