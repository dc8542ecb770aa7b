// The chipotle engine end to end: the example rules of rules/ loaded into the test variant of the
// library (TARVIK_TEST_RULES) give engine-22 records and content categories, the written header
// turns back into the category's full name, a failing analysis staged by the test variant still
// fails with the rules loaded, and the rules give the same results run after run.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/tarvik_runner.h"

namespace {

using namespace tarvik_test;

const std::string k_rules = "TARVIK_TEST_RULES=" + std::string(TARVIK_SOURCE_DIR) + "/rules";

// Hash texts of the example script's signatures (first 20 characters of the encoded SHA-1 of
// "rule:capture"), worked out apart from the engine.
constexpr char k_bulk_relay[] = "  signature 22 wjtkbUmAJ1s_lv6IiTyR unscored 0:0\n";      // bulk_relay:198.51.100.23
constexpr char k_linked_domains[] = "  signature 22 HWD2MOMhYFzXdqoURRCX unscored 0:0\n";  // linked_domains:2
constexpr char k_known_sender[] = "  signature 22 83Og6032YojM76_hL-2_ unscored 0:0\n";    // known_sender:partner
constexpr char k_listed_url[] = "  signature 22 PB09O6BW5rVTcWOlfXRD unscored 0:0\n";      // listed_url:example.com
constexpr char k_subject_work[] = "  signature 22 l8LsJaJxeBZxr6uxYBaD unscored 0:0\n";    // subject_word:work
constexpr char k_error_run[] = "6agqIlNAt2dh2Umj0gsx";                                     // ERROR:RUN
constexpr char k_error_execlimit[] = "8PFTWF2uOuUY0dT75iIc";                               // ERROR:EXECLIMIT

// The lines of one message's block in tarvik score's output.
std::string block_of(const std::string &out, const std::string &name) {
    size_t at = out.find(name + "\n");
    if (at == std::string::npos) return "";
    size_t end = out.find("\n", at + name.size() + 1);
    while (end != std::string::npos && end + 1 < out.size() && out[end + 1] == ' ') end = out.find("\n", end + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

std::string header_of(const std::string &block) {
    size_t at = block.find("  header ");
    if (at == std::string::npos) return "";
    size_t end = block.find('\n', at);
    return block.substr(at + 9, end - at - 9);
}

class TarvikChipotle : public Tarvik {};

TEST_F(TarvikChipotle, ExampleRulesGiveRecordsAndCategories) {
    Result r = run({"--lib", k_test_library, "score", k_samples}, {k_rules});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("rules "), std::string::npos) << r.err;  // every example list loads

    std::string relayed = block_of(r.out, k_samples + "/05-envelope.eml");
    EXPECT_EQ(count(relayed, k_bulk_relay), 1u) << relayed;
    EXPECT_NE(relayed.find(" a=wjtkbUmAJ1s_lv6IiTyR:22"), std::string::npos) << relayed;
    EXPECT_NE(relayed.find(" cc=bulk"), std::string::npos) << relayed;
    EXPECT_NE(relayed.find("  attribute 4 content category Bulk_mail\n"), std::string::npos) << relayed;

    // the end call reports the URLs the part calls counted in this message only
    std::string links = block_of(r.out, k_samples + "/03-html-links.eml");
    EXPECT_EQ(count(links, k_linked_domains), 1u) << links;
    EXPECT_EQ(count(r.out, k_linked_domains), 1u) << r.out;
    // the table lookups: every sample's sender domain is listed, the HTML sample's URL domain
    // gives its category, "report" and "meeting" are work subjects
    EXPECT_EQ(count(r.out, k_known_sender), 5u) << r.out;
    EXPECT_EQ(count(links, k_listed_url), 1u) << links;
    EXPECT_NE(links.find(" cc=com:news"), std::string::npos) << links;
    EXPECT_NE(links.find("  attribute 4 content category Commerce:Newsletter\n"), std::string::npos) << links;
    EXPECT_EQ(count(block_of(r.out, k_samples + "/02-attachment.eml"), k_subject_work), 1u) << r.out;
    EXPECT_EQ(count(relayed, k_subject_work), 1u) << relayed;
    EXPECT_EQ(count(r.out, k_subject_work), 2u) << r.out;
    EXPECT_EQ(r.out.find(k_error_run), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(k_error_execlimit), std::string::npos) << r.out;

    // without the rules no engine-22 record
    Result plain = run({"--lib", k_test_library, "score", k_samples});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find(":22"), std::string::npos) << plain.out;
}

TEST_F(TarvikChipotle, HeaderResultGivesTheCategoryFullName) {
    Result scored = run({"--lib", k_test_library, "score", k_samples + "/05-envelope.eml"}, {k_rules});
    ASSERT_EQ(scored.status, 0) << scored.err;
    std::string header = header_of(scored.out);
    ASSERT_NE(header.find("cc=bulk"), std::string::npos) << scored.out;

    Result back = run({"--lib", k_test_library, "header", "--result", header}, {k_rules});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.out.find("  attribute 4 content category Bulk_mail\n"), std::string::npos) << back.out;
    // a sub-category by its path
    back = run({"--lib", k_test_library, "header", "--result", "v=2.4 c=1 sm=1 tr=0 cc=com:news"}, {k_rules});
    EXPECT_NE(back.out.find("  attribute 4 content category Commerce:Newsletter\n"), std::string::npos) << back.out;
    back = run({"--lib", k_test_library, "header", "--result", "v=2.4 c=1 sm=1 tr=0 cc=com:nothing"}, {k_rules});
    EXPECT_EQ(back.out.find("content category"), std::string::npos) << back.out;
    // without the script nothing resolves the path
    back = run({"--lib", k_test_library, "header", "--result", header});
    EXPECT_EQ(back.out.find("content category"), std::string::npos) << back.out;
}

TEST_F(TarvikChipotle, StagedFailureReplacesTheScriptRecord) {
    std::string bad = write("bad.eml", "X-Tarvik-Test: fail\r\nSubject: x\r\n\r\nbody\r\n");
    std::string relayed = k_samples + "/05-envelope.eml";
    Result r = run({"--lib", k_test_library, "score", bad, relayed},
                   {k_rules, "TARVIK_TEST_FAIL_MARKER=X-Tarvik-Test: fail"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(count(r.err, "analysis failed with result: pinnix_analyze_disposition_error_internal\n"), 1u)
        << r.err;
    // the staged record runs in place of the script: the other message has no script record
    std::string block = block_of(r.out, relayed);
    EXPECT_NE(block.find("  score "), std::string::npos) << r.out;
    EXPECT_EQ(block.find(k_bulk_relay), std::string::npos) << block;
}

TEST_F(TarvikChipotle, PythonTestMessagesGiveStableResults) {
    std::vector<std::string> messages;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(TARVIK_TEST_DATA_DIR) + "/analysis/data/email")) {
        std::string name = entry.path().filename().string();
        if (name.rfind("msg_", 0) == 0) messages.push_back(entry.path().string());
    }
    std::sort(messages.begin(), messages.end());
    ASSERT_GT(messages.size(), 40u);
    auto score = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"--lib", k_test_library, "score"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), messages.begin(), messages.end());
        return run(args, {k_rules});
    };
    Result first = score({});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err.find("rules "), std::string::npos) << first.err;
    EXPECT_EQ(first.out.find(k_error_run), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find(k_error_execlimit), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(k_linked_domains), std::string::npos) << first.out;
    Result again = score({"--threads", "3"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(without_timestamp(again.out), without_timestamp(first.out));
}

}  // namespace
