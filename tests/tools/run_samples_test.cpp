// The main job (make run): scripts/run-samples packs our rules/ as local update files, and the
// samples score with them through hotstuff_loader. Its output is the README's, and each example
// list shows on the samples.
#include <fstream>
#include <iterator>
#include <string>

#include "tests/tools/tarvik_runner.h"

namespace {

using namespace tarvik_test;

// The header's version and time change from run to run.
std::string without_run_values(const std::string &text) {
    std::string out = without_timestamp(text);
    for (size_t at = out.find(" cv="); at != std::string::npos; at = out.find(" cv=", at + 1)) {
        size_t end = out.find_first_of(" \n", at + 1);
        out.erase(at + 4, end - at - 4);
    }
    return out;
}

// The README's code block that starts with the line given, without its fences; empty if none.
std::string readme_block(const std::string &first_line) {
    std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/README.md");
    std::string readme(std::istreambuf_iterator<char>(in), {});
    size_t at = readme.find("```\n" + first_line + "\n");
    if (at == std::string::npos) return "";
    at += 4;
    size_t end = readme.find("```\n", at);
    return end == std::string::npos ? "" : readme.substr(at, end - at);
}

// The lines of one message's block in tarvik score's output.
std::string block_of(const std::string &out, const std::string &name) {
    size_t at = out.find(name + "\n");
    if (at == std::string::npos) return "";
    size_t end = out.find("\nsamples/", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

class RunSamples : public Tarvik {
  protected:
    void SetUp() override {
        Tarvik::SetUp();
        std::string cmd = quote(std::string(TARVIK_SOURCE_DIR) + "/scripts/run-samples") + " " +
                          quote(TARVIK_BINARY_DIR) + " " + quote(dir_ + "/run") + " 2>" + quote(dir_ + "/stderr");
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out_.append(buf, n);
        status_ = pclose(p);
        std::ifstream e(dir_ + "/stderr");
        err_.assign(std::istreambuf_iterator<char>(e), {});
        size_t checks = out_.find("samples/01-plain.eml: ");
        score_ = out_.substr(0, checks);
        checks_ = checks == std::string::npos ? "" : out_.substr(checks);
    }
    int status_ = -1;
    std::string out_, err_, score_, checks_;
};

TEST_F(RunSamples, TheOutputIsTheReadmes) {
    ASSERT_EQ(status_, 0) << err_;
    const std::string score = readme_block("samples/01-plain.eml");
    const std::string checks = readme_block("samples/01-plain.eml: msgscore_0");
    ASSERT_FALSE(score.empty());
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(without_run_values(score_), without_run_values(score));
    EXPECT_EQ(checks_, checks);
}

TEST_F(RunSamples, TheVerdictsListScoresTheSamples) {
    ASSERT_EQ(status_, 0) << err_;
    const char *names[] = {"01-plain", "02-attachment", "03-html-links", "04-encoded-subject", "05-envelope"};
    const int scores[] = {0, 40, 30, 0, 60};
    for (size_t i = 0; i < 5; ++i) {
        const std::string name = std::string("samples/") + names[i] + ".eml";
        EXPECT_NE(score_.find(name + "\n  score " + std::to_string(scores[i]) + "\n"), std::string::npos)
            << name << "\n" << score_;
        EXPECT_NE(checks_.find(name + ": msgscore_" + std::to_string(scores[i]) + "\n"), std::string::npos)
            << name << "\n" << checks_;
    }
    EXPECT_EQ(count(score_, " scored 0:0\n"), 3u) << score_;
}

TEST_F(RunSamples, EveryListLoadsFromItsLocalFileAndShows) {
    ASSERT_EQ(status_, 0) << err_;
    // The loader names each source it could not load from disk: none of ours is among them,
    // and no list was refused.
    for (const char *source : {"wpl", "xrl", "mfl", "rplv2", "csl", "ebl", "lgl", "clfv2", "cdfv1", "esp"})
        EXPECT_EQ(err_.find(std::string("Could not update signature meta-data-") + source + " "), std::string::npos)
            << source << "\n" << err_;
    EXPECT_EQ(err_.find("Could not update signatures "), std::string::npos) << err_;
    EXPECT_EQ(err_.find("MICROUPDATE 2188 "), std::string::npos) << err_;
    EXPECT_EQ(err_.find("run-samples:"), std::string::npos) << err_;

    const std::string plain = block_of(score_, "samples/01-plain.eml");
    const std::string attachment = block_of(score_, "samples/02-attachment.eml");
    const std::string links = block_of(score_, "samples/03-html-links.eml");
    const std::string envelope = block_of(score_, "samples/05-envelope.eml");
    // whiplash's domain suffixes give the sender's registered domain, which the built-in ones do not
    EXPECT_NE(plain.find("  signature 8 QIhr-27iAAAA unscored 0:0\n"), std::string::npos) << plain;
    // switchback: the links' captures
    EXPECT_EQ(count(links, "  signature 20 "), 3u) << links;
    // relish: the rescan mark on every sample
    EXPECT_EQ(count(score_, "  attribute 2 rescan 1\n"), 5u) << score_;
    EXPECT_NE(links.find("  signature 10 "), std::string::npos) << links;
    // cunning, with its verdict
    EXPECT_NE(attachment.find("  signature 19 CUexampleBodyReportAttach004 scored 0:0\n"), std::string::npos)
        << attachment;
    // eastbaysig rule 8 with the lgl tokens
    EXPECT_EQ(count(envelope, "  signature 21 "), 1u) << envelope;
    // chipotle with its tables and the bulk senders
    EXPECT_NE(links.find("  attribute 4 content category Commerce:Newsletter\n"), std::string::npos) << links;
    EXPECT_NE(envelope.find("  attribute 3 bulk sender 1\n"), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("  signature 22 wjtkbUmAJ1s_lv6IiTyR scored 0:0\n"), std::string::npos) << envelope;
}

}  // namespace
