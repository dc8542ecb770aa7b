// Relish end to end: our example rplv2 list loaded into the test library's engine instance,
// the program scoring our samples, and the nop_rescan hit asking the front end to rescan.
#include <string>

#include "tests/tools/tarvik_runner.h"

namespace {

using namespace tarvik_test;

// The program works in a directory of its own, so the rule directory is given whole.
const std::string k_rules = "TARVIK_TEST_RULES=" + std::string(TARVIK_SOURCE_DIR) + "/rules";

TEST_F(Tarvik, RelishSignaturesAndTheRescanMark) {
    Result r = run({"--lib", k_test_library, "score", k_samples + "/03-html-links.eml"}, {k_rules});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("rules "), std::string::npos) << r.err;  // no load report
    // from_domain, nop_rescan, html_click ("visit") and two base_link hosts.
    EXPECT_EQ(count(r.out, "\n  signature 10 "), 5u) << r.out;
    EXPECT_NE(r.out.find("  signature 10 8gBBfaJFwi8A unscored 0:0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  attribute 2 rescan 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" a=NWVoK91CQyQA:10"), std::string::npos) << r.out;  // nop_rescan in the header

    r = run({"--lib", k_test_library, "score", "--mode", "score", k_samples + "/03-html-links.eml"}, {k_rules});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  category 0:0 rescan 1\n"), std::string::npos) << r.out;

    // Every sample has a subject: each one gets the rescan mark.
    r = run({"--lib", k_test_library, "score", k_samples}, {k_rules});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "  attribute 2 rescan 1\n"), 5u) << r.out;
}

TEST_F(Tarvik, WithoutRelishRulesNoRelishSignature) {
    Result r = run({"--lib", k_test_library, "score", k_samples + "/03-html-links.eml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "signature 10 "), 0u) << r.out;
    EXPECT_EQ(r.out.find("rescan 1"), std::string::npos) << r.out;
}

TEST_F(Tarvik, ARefusedRelishListIsReported) {
    std::string dir = dir_ + "/bad";
    ASSERT_EQ(std::system(("mkdir -p " + quote(dir)).c_str()), 0);
    write("bad/broken.rplv2", "C1,ok,subject,*,x\nC1,ok,subject,*,y\n");
    Result r = run({"--lib", k_test_library, "score", k_samples + "/01-plain.eml"}, {"TARVIK_TEST_RULES=" + dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("rules broken.rplv2 (rplv2): error: duplicate parser name (line 2: C1,ok,subject,*,y)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("rules broken.rplv2 (rplv2): load result 4"), std::string::npos) << r.err;
    EXPECT_EQ(count(r.out, "signature 10 "), 0u) << r.out;
}

}  // namespace
