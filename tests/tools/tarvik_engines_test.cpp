// Whiplash, switchback and splash records end to end: the real library with its built-in
// suffix list, the test variant with the example lists of rules/ loaded.
#include "tests/tools/tarvik_runner.h"

namespace {

using namespace tarvik_test;

const std::string k_html = k_samples + "/03-html-links.eml";
const std::string k_rules = "TARVIK_TEST_RULES=" + std::string(TARVIK_SOURCE_DIR) + "/rules";

TEST_F(Tarvik, BuiltInSuffixesGiveWhiplashRecordsForTheLinks) {
    Result r = run({"score", k_html});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "  signature 8 "), 2u) << r.out;
    EXPECT_EQ(count(r.out, "AAAA unscored"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "  signature 20 "), 0u) << r.out;
}

TEST_F(Tarvik, ExampleListsGiveSwitchbackRecords) {
    Result r = run({"--lib", k_test_library, "score", k_html}, {k_rules});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("rules "), std::string::npos) << r.err;  // every example list loads
    EXPECT_GE(count(r.out, "  signature 20 "), 2u) << r.out;
    EXPECT_NE(r.out.find(":20"), std::string::npos) << r.out;
}

TEST_F(Tarvik, AMessageRelayedFromAPublicAddressGivesASplashRecord) {
    std::string message = write("relayed.eml",
                                "Received: from out.sender.com (out.sender.com [198.2.3.4]) by mx.example.net; "
                                "Tue, 3 Jun 2025 09:15:00 +0000\nSubject: hi\n\nbody\n");
    Result r = run({"score", message});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "  signature 17 "), 1u) << r.out;
    // The same relay as the envelope client gives the envelope's IP signature.
    Result ip = run({"score", "--client", "198.2.3.4", message});
    std::string record = r.out.substr(r.out.find("  signature 17 ") + 15, 24);
    EXPECT_NE(ip.out.find(record), std::string::npos) << ip.out;
    // Documentation ranges are internal.
    std::string inside = write("inside.eml",
                               "Received: from out.sender.com ([203.0.113.9]) by mx.example.net\nSubject: hi\n\nx\n");
    r = run({"score", inside});
    EXPECT_EQ(count(r.out, "  signature 17 "), 0u) << r.out;
}

}  // namespace
