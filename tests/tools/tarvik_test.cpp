// tarvik end to end: the program loads the built library as a host does and runs each
// subcommand on our samples and on crafted messages. It works in a temporary directory of its
// own with the repository's tools/etc configuration, so nothing is reported or downloaded.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string k_tool = std::string(TARVIK_TOOLS_DIR) + "/tarvik";
const std::string k_samples = std::string(TARVIK_SOURCE_DIR) + "/samples";

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class Tarvik : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvik-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + quote(dir_);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    Result run(const std::vector<std::string> &args) {
        std::string cmd = k_tool;
        for (const std::string &a : args) cmd += " " + quote(a);
        cmd += " 2>" + quote(dir_ + "/stderr");
        Result r;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return r;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::ifstream e(dir_ + "/stderr");
        r.err.assign(std::istreambuf_iterator<char>(e), {});
        return r;
    }
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir_;
};

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(Tarvik, Version) {
    Result r = run({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "SDI 11\nSDIS 12 13 14\nVERSION 3058.2.1.29\n");
}

TEST_F(Tarvik, MissingExportFailsLoudly) {
    Result r = run({"--lib", "/usr/lib/x86_64-linux-gnu/libz.so.1", "version"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("does not export TARVIK_SDI"), std::string::npos) << r.err;
    r = run({"--lib", dir_ + "/none.so", "version"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot load"), std::string::npos);
}

TEST_F(Tarvik, UsageErrors) {
    EXPECT_EQ(run({}).status, 2);
    EXPECT_EQ(run({"frobnicate"}).status, 2);
    EXPECT_EQ(run({"--boot", "9", "config", "--query"}).status, 2);
    EXPECT_EQ(run({"--log-level", "8", "version"}).status, 2);
    EXPECT_EQ(run({"config", "--set", "no-equals"}).status, 2);
}

TEST_F(Tarvik, ConfigSetAndQuery) {
    Result r = run({"config", "--set", "report statistics=no", "--query"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("set report statistics = no: 0\nChangeConfig 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nreport statistics = no\n"), std::string::npos);
    // Our configuration file's values are in force.
    EXPECT_NE(r.out.find("\nmicro-update hostname = 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nenable read-only = yes\n"), std::string::npos);

    r = run({"config", "--set", "no such key=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("set no such key = 1: 4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ChangeConfig 1"), std::string::npos);
}

TEST_F(Tarvik, LogLevelFiltersTheEngineLines) {
    Result quiet = run({"--log-level", "0", "config", "--query"});
    Result loud = run({"--log-level", "7", "config", "--query"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    // level name, facility, code, text
    EXPECT_NE(loud.err.find("INFO INIT 2951 Initializing Tarvik 3058.2.1.29\n"), std::string::npos)
        << loud.err;
}

TEST_F(Tarvik, EveryBootVersionBootsAndBringsTheEngineUp) {
    for (const char *boot : {"plain", "11", "12", "13", "14"}) {
        Result r = run({"--boot", boot, "config", "--query"});
        EXPECT_EQ(r.status, 0) << boot << r.err;
        EXPECT_NE(r.out.find("enable read-only = yes"), std::string::npos) << boot;
    }
}

TEST_F(Tarvik, Manifests) {
    Result r = run({"checks", "--manifests"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.out, "\ncheck "), 109u);  // the first line has no newline before it
    EXPECT_EQ(r.out.compare(0, 6, "check "), 0);
    EXPECT_NE(r.out.find("checks 110, corpus entries 99, configuration block 4096 of 4096 bytes zero\n"),
              std::string::npos);
}

TEST_F(Tarvik, CheckPipelineOnTheSamples) {
    Result r = run({"checks", k_samples});
    EXPECT_EQ(r.status, 0) << r.err;
    // Built-in content only: every sample scores 0, matched by exactly one msgscore check.
    for (const char *name :
         {"01-plain.eml", "02-attachment.eml", "03-html-links.eml", "04-encoded-subject.eml"})
        EXPECT_NE(r.out.find(k_samples + "/" + name + ": msgscore_0\n"), std::string::npos) << name << r.out;
    EXPECT_EQ(count(r.out, ": msgscore_"), count(r.out, "\n"));
    // The working directory was the program's own.
    EXPECT_EQ(access((k_samples + "/var").c_str(), F_OK), -1);
}

TEST_F(Tarvik, CheckPipelineOnCraftedMessagesAndAnMbox) {
    std::string empty = write("empty.eml", "");
    std::string headers_only = write("headers.eml", "Subject: no body");
    std::string binary = write("binary.eml", std::string("From: a\r\n\r\n\0\xff\xfe\x01", 15));
    std::string mbox = write("box.mbox",
                             "From a@example.org Mon Jun  2 10:00:00 2025\nSubject: one\n\nfirst\n"
                             "From b@example.org Mon Jun  2 10:01:00 2025\nSubject: two\n\nsecond\n");
    Result r = run({"checks", empty, headers_only, binary, mbox});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(mbox + "#1: msgscore_0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(mbox + "#2: msgscore_0\n"), std::string::npos);
    EXPECT_EQ(count(r.out, ": msgscore_0\n"), 5u);
}

TEST_F(Tarvik, UnreadableMessageExitsNonZero) {
    Result r = run({"checks", dir_ + "/missing.eml", k_samples + "/01-plain.eml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read " + dir_ + "/missing.eml"), std::string::npos);
    EXPECT_NE(r.out.find("01-plain.eml: msgscore_0"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Tarvik, HeaderReadBack) {
    Result r = run({"header", "v=2.4 cv= c=1 sm=1 tr=0 ts=0 wl=hdr:5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "VQ_Tarv_Score_Analysis 0\nscore 0\ncategory 0\nsubcategory 0\nrescan 0\n");
    r = run({"header", "v=2.4 c=1 sm=0 nc=1"});
    EXPECT_NE(r.out.find("score 100\n"), std::string::npos);
    r = run({"header", "v=2.4 cv= c=1 sm=1 tr=1 ts=0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "VQ_Tarv_Score_Analysis 1\n");
    EXPECT_NE(r.err.find("WARNING CORE 2013 Incomplete analysis string"), std::string::npos) << r.err;
}

}  // namespace
