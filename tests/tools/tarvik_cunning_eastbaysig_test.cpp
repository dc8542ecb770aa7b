// The cunning and eastbaysig engines end to end: the example lists of rules/ loaded into the test
// variant of the library (TARVIK_TEST_RULES) give their records when tarvik scores a crafted
// message, and the lgl tokens of a newer list version, loaded before the ebl list, take effect
// once it is in.

#include <string>
#include <vector>

#include "tests/tools/tarvik_runner.h"

namespace {

using namespace tarvik_test;

const std::string k_rules = std::string(TARVIK_SOURCE_DIR) + "/rules";

constexpr char k_message[] =
    "From: a@example.com\r\nTo: b@example.com\r\nSubject: An unbelievable offer\r\n\r\n"
    "Claim now your prize, it is free! Lottery winner.\r\nSend a wire transfer today.\r\n";

// Rule 7 of rules/eastbaysig.ebl: the fingerprint "7 <claim now> <prize> free".
constexpr char k_rule7[] = "  signature 21 6SMAtd1bLk-2DHV9 unscored 0:0\n";
// Rule 8 with the lgl tokens: "8 <lottery> 48 winner 4".
constexpr char k_rule8[] = "  signature 21 I8cl_oCst9Gw201_ unscored 0:0\n";

class TarvikRules : public Tarvik {
  protected:
    Result score(const std::string &rules) {
        return run({"--lib", k_test_library, "score", write("crafted.eml", k_message)},
                   {"TARVIK_TEST_RULES=" + rules});
    }
    // A rules directory of our own holding copies of the named example lists.
    std::string rules_of(const std::vector<std::string> &names) {
        std::string dir = dir_ + "/rules";
        std::string cmd = "mkdir -p " + quote(dir);
        for (const std::string &n : names) cmd += " && cp " + quote(k_rules + "/" + n) + " " + quote(dir);
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return dir;
    }
};

TEST_F(TarvikRules, ExampleListsGiveCunningAndEastbaysigRecords) {
    Result r = score(k_rules);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("rules cunning"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("rules eastbaysig"), std::string::npos) << r.err;
    // The subject pattern and the bounded body pattern; the letters-only pattern has no match.
    EXPECT_EQ(count(r.out, "  signature 19 CUexampleSubjectOffer0000001 unscored 0:0\n"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "  signature 19 CUexampleBodyWireTransfer002 unscored 0:0\n"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "  signature 19 "), 2u) << r.out;
    EXPECT_EQ(count(r.out, k_rule7), 1u) << r.out;
    EXPECT_EQ(count(r.out, k_rule8), 1u) << r.out;
    EXPECT_NE(r.out.find(" a=CUexampleSubjectOffer0000001:19"), std::string::npos) << r.out;
}

TEST_F(TarvikRules, NewerLglTokensWaitForTheirEblList) {
    // Without the lgl list rule 8 has nothing to find.
    Result r = score(rules_of({"eastbaysig.ebl"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, k_rule7), 1u) << r.out;
    EXPECT_EQ(count(r.out, "  signature 21 "), 1u) << r.out;
    // The lgl list (version 2) loads first, while no ebl list is in, and applies once it is.
    r = score(rules_of({"eastbaysig-tokens.lgl", "eastbaysig.ebl"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("load result"), std::string::npos) << r.err;
    EXPECT_EQ(count(r.out, k_rule8), 1u) << r.out;
    EXPECT_EQ(count(r.out, "  signature 21 "), 2u) << r.out;
}

// The committed image is what the generator makes of its description.
TEST_F(TarvikRules, TheEblImageMatchesItsDescription) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    std::string made = dir_ + "/made.ebl";
    std::string cmd = quote(std::string(TARVIK_SOURCE_DIR) + "/scripts/make-ebl") + " " +
                      quote(k_rules + "/eastbaysig.ebl.in") + " " + quote(made);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    cmd = "cmp -s " + quote(made) + " " + quote(k_rules + "/eastbaysig.ebl");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "rules/eastbaysig.ebl is out of date: run scripts/make-ebl";
}

}  // namespace
