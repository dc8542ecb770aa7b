// tarvik end to end: the program loads the built library as a host does and runs each
// subcommand on our samples and on crafted messages. It works in a temporary directory of its
// own with the build tree's copy of tools/etc (with a throw-away CA file), so nothing is reported or downloaded.

#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/tools/tarvik_runner.h"

namespace {

using namespace tarvik_test;

// This test and the ones below that give no --lib run against whatever library the program loads
// by default; the staged levels and failures further down need k_test_library.
TEST_F(Tarvik, Version) {
    Result r = run({"version"});
    EXPECT_EQ(r.status, 0);
    // The output is compared whole, so a new library version or attribute has to be entered here
    // too. The ids and names are the ones the "  attribute N name value" lines of score and header
    // --result print, as in "  attribute 3 bulk sender 1".
    EXPECT_EQ(r.out,
              "SDI 11\nSDIS 12 13 14\nVERSION 3058.2.1.29\nATTRIBUTES 1=category:sub-category pair 2=rescan "
              "3=bulk sender 4=content category 5=whitelist entry 6=awl entry 7=precedence order 8=context "
              "attribute\n");
}

TEST_F(Tarvik, MissingExportFailsLoudly) {
    // zlib is a real shared library that loads but lacks the engine's exports, so this run gets
    // past loading and fails at the symbol lookup. It needs the library at this path; otherwise
    // the program would stop earlier with the other message. The second run takes that earlier
    // path on purpose, with a file that does not exist.
    Result r = run({"--lib", "/usr/lib/x86_64-linux-gnu/libz.so.1", "version"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("does not export TARVIK_SDI"), std::string::npos) << r.err;
    r = run({"--lib", dir_ + "/none.so", "version"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot load"), std::string::npos);
}

TEST_F(Tarvik, UsageErrors) {
    // Status 2 stands for a command line or library the program cannot work with; status 1 is for
    // a command that ran and failed, such as the unknown key in ConfigSetAndQuery.
    EXPECT_EQ(run({}).status, 2);
    EXPECT_EQ(run({"frobnicate"}).status, 2);
    // Values just outside what other tests use successfully: boot names there are plain and 11 to
    // 14, and the highest log level is 7. The last case lacks the "=" that splits key from value.
    EXPECT_EQ(run({"--boot", "9", "config", "--query"}).status, 2);
    EXPECT_EQ(run({"--log-level", "8", "version"}).status, 2);
    EXPECT_EQ(run({"config", "--set", "no-equals"}).status, 2);
}

TEST_F(Tarvik, ConfigSetAndQuery) {
    // Both options in one run show the order: the setting is applied first, so the query that
    // follows already prints the new value. The number after "set ...:" is the result for that one
    // key, ChangeConfig the result of applying the change.
    Result r = run({"config", "--set", "report statistics=no", "--query"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("set report statistics = no: 0\nChangeConfig 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nreport statistics = no\n"), std::string::npos);
    // Our configuration file's values are in force.
    EXPECT_NE(r.out.find("\nmicro-update hostname = 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nenable read-only = yes\n"), std::string::npos);

    // An unknown key gets result 4 of its own, the change as a whole reports 1, and the program's
    // exit status follows as 1.
    r = run({"config", "--set", "no such key=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("set no such key = 1: 4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ChangeConfig 1"), std::string::npos);
}

TEST_F(Tarvik, ProxySettingsAndTheirCredentials) {
    // The newline in front of the searched text makes sure the query's line is found and not the
    // echo of the argument, which begins with "set " and ends in ": 0".
    Result r = run({"config", "--set", "http proxy=proxy:8080", "--query"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nhttp proxy = proxy:8080\n"), std::string::npos) << r.out;
    // Log level 7 lets through the most detail, so the later search of stderr for the password
    // covers the debug lines as well.
    r = run({"--log-level", "7", "config", "--set", "http proxy basic auth=joe:secret", "--query"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nhttp proxy basic auth = ******\n"), std::string::npos) << r.out;
    // Only the program's echo of its own argument holds the password.
    EXPECT_EQ(count(r.out, "secret"), 1u) << r.out;
    EXPECT_NE(r.out.find("set http proxy basic auth = joe:secret: 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
}

TEST_F(Tarvik, StateDirectoryChoosesTheBootstrapExport) {
    // Without one, the plain export's "var" inside the program's working directory.
    Result r = run({"config", "--query"});
    EXPECT_NE(r.out.find("\nvar directory = var\n"), std::string::npos) << r.out;
    // The test does not create this directory beforehand: the run has to succeed with a state
    // directory that does not exist yet, and report its path unchanged.
    r = run({"--state-dir", dir_ + "/state", "config", "--query"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nvar directory = " + dir_ + "/state\n"), std::string::npos) << r.out;
}

TEST_F(Tarvik, LogLevelFiltersTheEngineLines) {
    // The same command runs at both ends of the scale. The loud run proves that there are lines to
    // suppress; without it the empty stderr of the quiet run would show nothing.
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
        // A zero status alone does not show that the configuration was loaded, so a value from the
        // configuration file has to come back too.
        EXPECT_NE(r.out.find("enable read-only = yes"), std::string::npos) << boot;
    }
}

TEST_F(Tarvik, Manifests) {
    Result r = run({"checks", "--manifests"});
    EXPECT_EQ(r.status, 0);
    // 109 matches plus the first line make the 110 checks that the summary line reports, so the
    // listing and the summary must be changed together.
    EXPECT_EQ(count(r.out, "\ncheck "), 109u);  // the first line has no newline before it
    EXPECT_EQ(r.out.compare(0, 6, "check "), 0);
    EXPECT_NE(r.out.find("checks 110, corpus entries 99, configuration block 4096 of 4096 bytes zero\n"),
              std::string::npos);
}

TEST_F(Tarvik, CheckPipelineOnTheSamples) {
    // A directory argument stands for the messages in it; they are reported as the directory, a
    // slash and the file name, which is how the loop below builds its expected lines.
    Result r = run({"checks", k_samples});
    EXPECT_EQ(r.status, 0) << r.err;
    // Built-in content only: every sample scores 0, matched by exactly one msgscore check.
    for (const char *name : {"01-plain.eml", "02-attachment.eml", "03-html-links.eml",
                             "04-encoded-subject.eml", "05-envelope.eml"})
        EXPECT_NE(r.out.find(k_samples + "/" + name + ": msgscore_0\n"), std::string::npos) << name << r.out;
    // The loop above finds the expected lines but would miss additional ones. A line of another
    // kind, such as "no msgscore check matched", adds a newline without a ": msgscore_" and makes
    // the two counts differ.
    EXPECT_EQ(count(r.out, ": msgscore_"), count(r.out, "\n"));
    // single_gene registered and removed its listeners on the real update sources.
    EXPECT_EQ(r.err.find("Could not receive"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Could not stop receiving"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("still has listeners"), std::string::npos) << r.err;
    // The networking module is there.
    EXPECT_EQ(r.err.find("Could not initialize micro-update module"), std::string::npos) << r.err;
    // The working directory was the program's own.
    EXPECT_EQ(access((k_samples + "/var").c_str(), F_OK), -1);
}

TEST_F(Tarvik, CheckPipelineOnCraftedMessagesAndAnMbox) {
    std::string empty = write("empty.eml", "");
    std::string headers_only = write("headers.eml", "Subject: no body");
    // The length is given because the text holds a zero byte, at which a plain string literal
    // would end: 7 bytes for "From: a", 4 for the two line ends and 4 of body make 15.
    std::string binary = write("binary.eml", std::string("From: a\r\n\r\n\0\xff\xfe\x01", 15));
    // A "From " line starts a new message in an mbox. Its messages are reported as the file name
    // with "#" and their number, counted from 1.
    std::string mbox = write("box.mbox",
                             "From a@example.org Mon Jun  2 10:00:00 2025\nSubject: one\n\nfirst\n"
                             "From b@example.org Mon Jun  2 10:01:00 2025\nSubject: two\n\nsecond\n");
    Result r = run({"checks", empty, headers_only, binary, mbox});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(mbox + "#1: msgscore_0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(mbox + "#2: msgscore_0\n"), std::string::npos);
    // Three single files and the two messages of the mbox: also the empty file and the one without
    // a body count as messages and get a score.
    EXPECT_EQ(count(r.out, ": msgscore_0\n"), 5u);
}

TEST_F(Tarvik, UnreadableMessageExitsNonZero) {
    // The missing file comes first on purpose: the program has to go on to the next message and
    // still remember the failure for its exit status.
    Result r = run({"checks", dir_ + "/missing.eml", k_samples + "/01-plain.eml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read " + dir_ + "/missing.eml"), std::string::npos);
    EXPECT_NE(r.out.find("01-plain.eml: msgscore_0"), std::string::npos);
}

}  // namespace

namespace {

using namespace tarvik_test;

TEST_F(Tarvik, HeaderReadBack) {
    // The line carries a wl= field but no nc=1, and reads back as score 0. The next call has nc=1
    // without a wl= field and gets 100.
    Result r = run({"header", "v=2.4 cv= c=1 sm=1 tr=0 ts=0 wl=hdr:5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "VQ_Tarv_Score_Analysis 0\nscore 0\ncategory 0\nsubcategory 0\nrescan 0\n");
    r = run({"header", "v=2.4 c=1 sm=0 nc=1"});
    EXPECT_NE(r.out.find("score 100\n"), std::string::npos);
    // tr=1 marks the line as cut short. The parser refuses it with result 1, and the program then
    // prints the return line alone, without score or category values that could be mistaken for a
    // verdict.
    r = run({"header", "v=2.4 cv= c=1 sm=1 tr=1 ts=0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "VQ_Tarv_Score_Analysis 1\n");
    EXPECT_NE(r.err.find("WARNING CORE 2013 Incomplete analysis string"), std::string::npos) << r.err;
}

}  // namespace

namespace {

using namespace tarvik_test;

// The totals asserted for runs over k_samples, such as 5 scores or 7 fingerprint records, depend
// on the samples directory holding just these files. Adding a sample means changing this list and
// those totals.
const char *const k_sample_names[] = {"01-plain.eml", "02-attachment.eml", "03-html-links.eml",
                                      "04-encoded-subject.eml", "05-envelope.eml"};

// The value after "  KEY " on the first such line of a block, or "" without one.
std::string field(const std::string &out, const std::string &key) {
    // The two blanks in front and the one behind keep a key from matching inside another word:
    // "score" is not found in "unscored". With several messages in the output, the first block
    // that has the key wins, so callers mostly pass the output of a single message.
    size_t at = out.find("  " + key + " ");
    if (at == std::string::npos) return "";
    // Skips the two leading blanks, the key and the blank after it. For "  score 42" that is 5 + 3
    // = 8 characters, which leaves "42". When no newline follows, the length becomes huge and
    // substr stops at the end of the text.
    at += key.size() + 3;
    return out.substr(at, out.find('\n', at) - at);
}

TEST_F(Tarvik, ScoreOnTheSamples) {
    Result r = run({"score", k_samples});
    EXPECT_EQ(r.status, 0) << r.err;
    // Built-in content: no hits, score 0, an empty result.
    for (const char *name : k_sample_names)
        EXPECT_NE(r.out.find(k_samples + "/" + name + "\n  score 0\n  header v=2.4 cv="), std::string::npos)
            << name << r.out;
    // The XML form is compared down to its line end, so a result element that unexpectedly holds a
    // record or attribute would lower this count.
    EXPECT_EQ(count(r.out, "  xml <vqae_results><vqae_result v=\"1\"></vqae_result></vqae_results>\n"), 5u);
    EXPECT_EQ(count(r.out, " c=1 sm=1 tr=0 ts="), 5u);
    // The envelope sample's X-VQAE-Envelope header gives the sender-address record; besides it
    // mishmash fingerprints each body (three in the attachment sample) and whiplash finds the
    // registered domains of the HTML sample's two links.
    EXPECT_EQ(count(r.out, "  signature 117 "), 1u);
    // One body each in four samples and three in the attachment sample give 4 + 3 = 7. Together
    // with 1 sender-address record and 2 domains that makes the 10 below, which leaves no room for
    // a record of any other type.
    EXPECT_EQ(count(r.out, "  signature 9 "), 7u) << r.out;
    EXPECT_EQ(count(r.out, "  signature 8 "), 2u) << r.out;
    EXPECT_EQ(count(r.out, "  signature "), 10u) << r.out;
    size_t envelope = r.out.find(k_samples + "/05-envelope.eml\n");
    // The search result is used as an offset below, and substr would throw on npos, so the test
    // has to stop here when the block is absent.
    ASSERT_NE(envelope, std::string::npos);
    // The header's tokens are captured and demanded again in the signature lines: \1 is the
    // 24-character sender-address token, \2 the 20-character fingerprint. The order differs
    // between the two: the header puts 117 before 9, the records list 9 before 117. Cutting the
    // output at the envelope sample makes the leading ^ match its name line.
    EXPECT_TRUE(
        std::regex_search(r.out.substr(envelope),
                          std::regex("^[^\n]*\n  score 0\n  header v=2\\.4 cv= c=1 sm=1 tr=0 ts=[0-9a-f]+ "
                                     "a=([A-Za-z0-9+/=]{24}):117 a=([A-Za-z0-9_-]{20}):9\n"
                                     "  signature 9 \\2 unscored 0:0\n  signature 117 \\1 unscored 0:0\n")))
        << r.out;
    EXPECT_EQ(access((k_samples + "/var").c_str(), F_OK), -1);

    // With --json each message takes exactly one line, so the newline count equals the number of
    // samples.
    r = run({"score", "--json", k_samples});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count(r.out, "\n"), 5u);
    EXPECT_EQ(count(r.out, "{\"message\":\""), 5u);
    EXPECT_EQ(count(r.out, ",\"rc\":0,\"score\":0,\"header\":\"v=2.4 "), 5u) << r.out;
}

TEST_F(Tarvik, EveryModeAndForm) {
    std::string plain = k_samples + "/01-plain.eml";
    // Three modes times four forms give 12 runs, all with the full set of envelope and key-value
    // options: a combination that has no use for one of them must still accept it. The client
    // address is not staged with a level here, so the score stays 0.
    for (const char *mode : {"message", "content", "sender"})
        for (const char *form : {"0", "40", "41", "42"}) {
            Result r =
                run({"score", "--mode", mode, "--form", form, "--kv", "k=v", "--client", "192.0.2.9",
                     "--helo", "mx.example", "--sender", "a@example.org", "--rcpt", "b@example.org", plain});
            EXPECT_EQ(r.status, 0) << mode << form << r.err;
            EXPECT_EQ(field(r.out, "score"), "0") << mode << form << r.out;
        }
    // The sender forms write the client address token, a record without verdict.
    Result r = run({"score", "--mode", "sender", "--client", "192.0.2.9", plain});
    EXPECT_NE(r.out.find(":117\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  signature 117 "), std::string::npos);
    EXPECT_NE(r.out.find(" unscored 0:0\n"), std::string::npos);

    // The engine mask goes into the header's "m=" field.
    r = run({"score", "--engines", "0x3", "--form", "40", plain});
    // The mask given as 0x3 is written as eight hex digits, and it stands directly in front of the
    // hit tokens.
    EXPECT_NE(r.out.find(" m=00000003 a="), std::string::npos) << r.out;

    // The part of --header-edit before the first colon is a number, the rest is a complete header
    // line with a colon of its own. ScoreFailuresAndUsage checks that "x:y" is refused.
    r = run({"score", "--mode", "score", "--header-edit", "1:X-Test: yes", "--context", "alpha", plain});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(field(r.out, "category"), "0:0 rescan 0");

    // The features mode gives no verdict, so the JSON line must leave the score key out altogether
    // and not report a 0.
    r = run({"score", "--mode", "features", "--json", plain});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("\"score\""), std::string::npos);
}

TEST_F(Tarvik, ScoreThreadsGiveTheSameOutput) {
    std::string mbox;
    // Numbered subjects and bodies make 40 different messages. With the 5 samples, that is the 45
    // scores counted below.
    for (int i = 0; i < 40; ++i)
        mbox += "From a@example.org Mon Jun  2 10:00:00 2025\nSubject: n" + std::to_string(i) + "\n\nbody " +
                std::to_string(i) + "\n";
    std::string box = write("many.mbox", mbox);
    Result one = run({"score", box, k_samples});
    Result four = run({"score", "--threads", "4", box, k_samples});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(four.status, 0);
    EXPECT_EQ(count(one.out, "  score 0\n"), 45u);
    // The ts= value can differ between two runs, so it is cut out on both sides. The rest has to
    // agree byte for byte, order included: four threads may finish in any order but must not print
    // that way.
    EXPECT_EQ(without_timestamp(one.out), without_timestamp(four.out));
}

TEST_F(Tarvik, LongRunsReportProgress) {
    std::string mbox;
    // 2500 is not a multiple of 1000, so exactly two progress lines are due, after 1000 and 2000
    // messages, and none at the end.
    for (int i = 0; i < 2500; ++i)
        mbox += "From a@example.org Mon Jun  2 10:00:00 2025\nSubject: n\n\nbody\n";
    std::string box = write("long.mbox", mbox);
    // Scoring through the exports never sets tracking up, so every message would warn (2431).
    Result r = run({"--log-level", "3", "score", "--bench", "--threads", "2", box});
    EXPECT_EQ(r.status, 0);
    // The two lines are searched as one text, so nothing may come between them on stderr. That is
    // what the log level of 3 in the call above is needed for.
    EXPECT_NE(r.err.find("tarvik: scored 1000 of 2500\ntarvik: scored 2000 of 2500\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(count(r.err, "tarvik: scored "), 2u);
    EXPECT_EQ(r.out.compare(0, 26, "2500 messages, 2 threads, "), 0) << r.out;
}

TEST_F(Tarvik, ScoreFailuresAndUsage) {
    Result r = run({"score", dir_ + "/missing.eml", k_samples + "/01-plain.eml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read " + dir_ + "/missing.eml"), std::string::npos);
    EXPECT_NE(r.out.find("01-plain.eml\n  score 0\n"), std::string::npos);
    // Each row breaks one rule: no message, an unknown mode, a form outside 0, 40, 41 and 42, a
    // letter that is no hex digit, a pair without "=", an edit without its number, zero threads,
    // an unknown option, a category that is no number, and two commands lacking their arguments.
    for (const std::vector<std::string> &bad :
         std::vector<std::vector<std::string>>{{"score"},
                                               {"score", "--mode", "x", k_samples},
                                               {"score", "--form", "43", k_samples},
                                               {"score", "--engines", "0xg", k_samples},
                                               {"score", "--kv", "novalue", k_samples},
                                               {"score", "--header-edit", "x:y", k_samples},
                                               {"score", "--threads", "0", k_samples},
                                               {"score", "--frob", k_samples},
                                               {"categories", "x"},
                                               {"envelope"},
                                               {"kv", "decode"}})
        EXPECT_EQ(run(bad).status, 2) << bad[1];
}

TEST_F(Tarvik, HeaderWrittenByScoringReadsBackToTheSameVerdict) {
    std::string empty = write("empty.eml", "");
    // The empty message joins the five samples: its header must survive the way back as well,
    // although there is no content behind it. Six messages in two modes make 12 round trips.
    std::vector<std::string> messages = {empty};
    for (const char *name : k_sample_names) messages.push_back(k_samples + "/" + name);
    for (const std::string &m : messages)
        for (const char *mode : {"score", "sender"}) {
            Result scored = run({"score", "--mode", mode, "--client", "192.0.2.9", m});
            ASSERT_EQ(scored.status, 0) << m;
            std::string header = field(scored.out, "header");
            // field returns "" when the header line is missing; stopping here keeps such an empty
            // string from being passed on to the header command as if it had been scored.
            ASSERT_EQ(header.compare(0, 6, "v=2.4 "), 0) << scored.out;
            Result back = run({"header", header});
            EXPECT_EQ(back.status, 0) << header << back.err;
            // Comparing the position with 0 demands that the output begins with this text, which
            // also pins the return line to result 0.
            EXPECT_EQ(back.out.find("VQ_Tarv_Score_Analysis 0\nscore " + field(scored.out, "score") + "\n"),
                      0u)
                << back.out;
            if (std::string(mode) == "score") {
                std::string c = field(scored.out, "category");  // "C:S rescan R"
                // For "0:0 rescan 0" colon is 1 and blank is 3. The category is the 1 character
                // before the colon, the subcategory the 3 - 1 - 1 = 1 character between the two,
                // and the rescan value follows the last blank.
                size_t colon = c.find(':'), blank = c.find(' ');
                EXPECT_NE(back.out.find("\ncategory " + c.substr(0, colon) + "\nsubcategory " +
                                        c.substr(colon + 1, blank - colon - 1) + "\nrescan " +
                                        c.substr(c.rfind(' ') + 1) + "\n"),
                          std::string::npos)
                    << c << back.out;
            }
            // The plain header command gives a few numbers; --result builds the full result block,
            // with the records and attributes that the comparisons below need.
            Result full = run({"header", "--result", header});
            EXPECT_EQ(full.status, 0);
            EXPECT_EQ(field(full.out, "score"), field(scored.out, "score"));
            // The same hit names as the header's records; a parsed line has no sender-address
            // record. (The score mode lists no signature records of its own.)
            EXPECT_EQ(count(full.out, "  signature "), count(header, " a=") - count(header, ":117"))
                << full.out;
            // In this mode the scoring run lists its records itself, so they can be compared
            // directly: the parsed result has to hold as many, less the sender-address ones.
            if (std::string(mode) == "sender") {
                EXPECT_EQ(count(full.out, "  signature "),
                          count(scored.out, "  signature ") - count(scored.out, "  signature 117 "))
                    << full.out;
            }
            EXPECT_EQ(full.out.find("  signature 117 "), std::string::npos);
        }
}

TEST_F(Tarvik, HeaderResultCarriesTheParsedFields) {
    Result r = run({"header", "--result", "v=2.4 cv=x c=1 sm=1 tr=0 ts=0 wl=hdr:5 cx=abc b=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("VQ_Tarv_ScoreAnalysisResult 0\n"), std::string::npos);
    EXPECT_EQ(field(r.out, "score"), "0");
    // The fields were given as wl, cx, b and come back as b, cx, wl: the header is written anew
    // from the parsed values in the engine's own order, and the input line is not simply echoed.
    EXPECT_NE(field(r.out, "header").find(" b=1 cx=abc wl=hdr:5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  attribute 3 bulk sender 1\n"), std::string::npos);
    EXPECT_NE(r.out.find("  attribute 5 whitelist entry hdr:5\n"), std::string::npos);
    EXPECT_NE(r.out.find("  attribute 8 context attribute abc\n"), std::string::npos);
    // The XML form must agree with the printed attributes: the whitelist entry is a text, so str
    // is filled and num stays empty.
    EXPECT_NE(r.out.find("<attr id=\"5\" str=\"hdr:5\" num=\"\"/>"), std::string::npos);

    // "nc=1" without whitelist field: 100; truncated and unversioned lines are refused.
    r = run({"header", "--result", "v=1.1 c=1 nc=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(field(r.out, "score"), "100");
    // In order: a line marked as cut short, a version the parser does not know, a line with
    // neither the sm= nor the nc= field that the accepted lines have, and one with c=0. Each fails
    // as a whole, without a partial result.
    for (const char *bad : {"v=2.4 c=1 sm=1 tr=1", "v=9.9 c=1 sm=1", "v=2.4 c=1", "v=2.4 c=0 sm=1"}) {
        r = run({"header", "--result", bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.out, "VQ_Tarv_ScoreAnalysisResult 1\n") << bad;
    }
}

TEST_F(Tarvik, HitTokensSurviveARewrittenHeader) {
    // Whiplash (8) hits the hot-set lacks: unscored records; the duplicate token makes no second one.
    Result first =
        run({"header", "--result", "v=2.4 c=1 sm=1 p=abcdefabcdef:8 p=abcdefabcdef:8:text a=other:8:x m=ff"});
    // The header of this run is the input of the next one, so a failure here would make the
    // comparisons that follow meaningless.
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(count(first.out, "  signature 8 abcdefabcdef unscored 0:0\n"), 1u) << first.out;
    EXPECT_EQ(count(first.out, "  signature 8 other unscored 0:0\n"), 1u);
    std::string header = field(first.out, "header");
    // The rewritten header normalises its input: the mask is padded to eight digits, the third
    // part of a token (":text", ":x") is dropped, the repeated token stands once, and the p= token
    // becomes a= because its hit is now unscored.
    EXPECT_NE(header.find(" m=000000FF a=abcdefabcdef:8 a=other:8"), std::string::npos) << header;
    Result again = run({"header", "--result", header});
    EXPECT_EQ(again.status, 0);
    // Reading the rewritten header has to reproduce the whole output, including the header itself.
    // A rewrite that changed something on each pass would show here.
    EXPECT_EQ(without_timestamp(again.out), without_timestamp(first.out));
    // The mask clears engine 8 wherever it stands.
    Result masked = run({"header", "--result", "v=2.4 c=1 sm=1 p=abcdefabcdef:8 m=7f"});
    // The mask ff of the first call includes the bit 0x80, and the hits of engine 8 were kept; 7f
    // lacks that bit, and the same token leaves no record.
    EXPECT_EQ(masked.out.find("  signature "), std::string::npos) << masked.out;
}

TEST_F(Tarvik, EnvelopeAndKVStringsRoundTrip) {
    // Both the plain and the protected form are tried. The option must be given to encode and
    // decode alike, since the decoder is told which form it gets.
    for (bool protect : {false, true}) {
        std::vector<std::string> args = {"envelope", "encode",         "--client", "2001:db8::7",
                                         "--helo",   "h.example",      "--sender", "s@example.org",
                                         "--rcpt",   "r1@example.org", "--rcpt",   "r2@example.org"};
        if (protect) args.push_back("--protect");
        Result e = run(args);
        ASSERT_EQ(e.status, 0) << e.err;
        // The first output line is the call's return line; the encoded string is what follows, and
        // pop_back removes the newline at its end before the string becomes an argument.
        std::string text = e.out.substr(e.out.find('\n') + 1);
        text.pop_back();
        std::vector<std::string> dec = {"envelope", "decode", text};
        if (protect) dec.push_back("--protect");
        Result d = run(dec);
        EXPECT_EQ(d.status, 0) << text;
        // The name was not given to encode, so client-name comes back empty but keeps its line.
        // The two recipients have to return in the order they were given.
        EXPECT_EQ(d.out,
                  "VQ_Tarv_InitEnvelopeFromEncodedString41 0\nclient 2001:db8::7\nclient-name \n"
                  "helo h.example\nsender s@example.org\nrcpt r1@example.org\nrcpt r2@example.org\n");
    }
    // The envelope sample carries its envelope protected with the built-in keys.
    std::ifstream sample(k_samples + "/05-envelope.eml");
    std::string line;
    // The body is empty on purpose: the loop ends with the wanted header still in line. The 17
    // here and in the substr below is the length of "X-VQAE-Envelope: " including its blank.
    while (std::getline(sample, line) && line.compare(0, 17, "X-VQAE-Envelope: ") != 0) {
    }
    Result d = run({"envelope", "decode", "--protect", line.substr(17)});
    EXPECT_EQ(d.status, 0) << line;
    EXPECT_EQ(
        d.out,
        "VQ_Tarv_InitEnvelopeFromEncodedString41 0\nclient 198.51.100.23\nclient-name mail.example.org\n"
        "helo mail.example.org\nsender alice@example.org\nrcpt bob@example.net\n");

    // Without a client address there is nothing valid to encode. Like the undecodable string
    // below, this is a failed call with status 1 and not a usage error with status 2.
    EXPECT_EQ(run({"envelope", "encode", "--helo", "no-address"}).status, 1);
    EXPECT_EQ(run({"envelope", "decode", "garbage"}).status, 1);

    // The second pair has an upper-case key and a blank in its value; both have to pass through
    // the encoded string unchanged, and the pairs keep their order.
    Result k = run({"kv", "encode", "a=1", "B=two words"});
    ASSERT_EQ(k.status, 0);
    std::string text = k.out.substr(k.out.find('\n') + 1);
    text.pop_back();
    d = run({"kv", "decode", text});
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, "VQ_Tarv_InitKVDataFromEncodedString41 0\na=1\nB=two words\n");
    EXPECT_EQ(run({"kv", "decode", "zzz"}).status, 1);
}

TEST_F(Tarvik, IpScoringForms) {
    // Every form gives the same verdict and record for an IPv4 address and its mapped IPv6 form.
    std::string record;
    for (const char *form : {"0", "40", "41", "42"})
        for (const char *address : {"192.0.2.1", "::ffff:192.0.2.1"}) {
            // Form 0 is tried with the dotted address alone, so the two loops make 4 * 2 - 1 = 7
            // runs.
            if (std::string(form) == "0" && std::string(address) != "192.0.2.1") continue;
            Result r = run({"ip", "--form", form, "--context", "alpha", address});
            EXPECT_EQ(r.status, 0) << form << address << r.err;
            EXPECT_EQ(field(r.out, "score"), "0") << r.out;
            std::string sig = field(r.out, "signature");
            EXPECT_EQ(sig.compare(0, 5, "1017 "), 0) << r.out;
            // The first run fills record and the later ones are compared with it, which proves
            // that all forms and both spellings of the address give the same token.
            if (record.empty()) record = sig;
            EXPECT_EQ(sig, record) << form << address;
        }
    // A native IPv6 address: result 1 (the program's exit 1), score 0, its own record type.
    Result r = run({"ip", "--form", "40", "2001:db8::1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("VQ_Tarv_ScoreIP40 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(field(r.out, "score"), "0");
    // The three record types tell the cases apart: 6017 for this native IPv6 address, 1017 for an
    // IPv4 address without a listed level, and 17 for a listed one, as the next test shows.
    EXPECT_EQ(field(r.out, "signature").compare(0, 5, "6017 "), 0) << r.out;
    // No --form is given here, and then a native IPv6 address is refused as a usage error, just
    // like text that is no address.
    EXPECT_EQ(run({"ip", "2001:db8::1"}).status, 2);
    EXPECT_EQ(run({"ip", "not-an-address"}).status, 2);
}

TEST_F(Tarvik, IpScoringFindsTheHotSetLevel) {
    // A listed address gives its level and a scored record of type 17 in every form.
    std::string record;
    for (const char *form : {"0", "40", "41", "42"})
        for (const char *address : {"192.0.2.42", "::ffff:192.0.2.42"}) {
            if (std::string(form) == "0" && std::string(address) != "192.0.2.42") continue;
            Result r = run({"--lib", k_test_library, "ip", "--form", form, address}, {k_levels});
            EXPECT_EQ(r.status, 0) << form << address << r.err;
            EXPECT_EQ(field(r.out, "score"), "42") << form << address << r.out;
            std::string sig = field(r.out, "signature");
            // regex_match has to cover the whole value, so anything after the category pair fails
            // the test.
            EXPECT_TRUE(std::regex_match(sig, std::regex("17 [A-Za-z0-9+/=]{24} scored 0:0"))) << sig;
            if (record.empty()) record = sig;
            EXPECT_EQ(sig, record) << form << address;
        }
    // Levels above 100 are not clamped; the next address is not listed.
    Result r = run({"--lib", k_test_library, "ip", "192.0.2.127"}, {k_levels});
    EXPECT_EQ(field(r.out, "score"), "127");
    // The staged levels end at 127. One address further the result is the same as without any
    // listing: score 0 and a record of type 1017.
    r = run({"--lib", k_test_library, "ip", "192.0.2.128"}, {k_levels});
    EXPECT_EQ(field(r.out, "score"), "0");
    EXPECT_EQ(field(r.out, "signature").compare(0, 5, "1017 "), 0) << r.out;
}

TEST_F(Tarvik, BenchFxmAndOlderBoots) {
    // The benchmark prints a single summary line in place of the result blocks; the newline count
    // at the end of this part checks that.
    Result r = run({"score", "--bench", "--threads", "2", k_samples});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.compare(0, 23, "5 messages, 2 threads, "), 0) << r.out;
    EXPECT_NE(r.out.find(" messages/s, p50 "), std::string::npos);
    EXPECT_NE(r.out.find(" us, p99 "), std::string::npos);
    EXPECT_EQ(count(r.out, "\n"), 1u);

    // The filter takes the callbacks; without a running worker every message comes straight back
    // during its scoring call, once.
    r = run({"--fxm", "score", k_samples + "/01-plain.eml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("VQ_Tarv_FXM_Init"), std::string::npos) << r.err;
    EXPECT_EQ(field(r.out, "score"), "0");
    EXPECT_EQ(count(r.out, "fxm release ("), 1u) << r.out;
    // The same must hold for a whole directory and with a threshold set: five messages, five
    // releases, and no second verdict for any of them.
    r = run({"--fxm", "score", "--threshold", "50", k_samples});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "fxm release ("), 5u) << r.out;
    EXPECT_EQ(count(r.out, "fxm reverdict"), 0u) << r.out;
    r = run({"--fxm", "score", "--threshold", "x", k_samples});
    EXPECT_EQ(r.status, 2);

    // EveryBootVersionBootsAndBringsTheEngineUp stops at a configuration query; here a message is
    // also scored after the boot, with a client address given.
    for (const char *boot : {"plain", "11", "13"}) {
        r = run({"--boot", boot, "score", "--client", "192.0.2.1", k_samples + "/01-plain.eml"});
        EXPECT_EQ(r.status, 0) << boot << r.err;
        EXPECT_EQ(field(r.out, "score"), "0") << boot;
    }
}

TEST_F(Tarvik, CategoriesOfTheBuiltInTable) {
    Result r = run({"categories"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The built-in signature data carries no category table.
    EXPECT_EQ(r.out, "");
    // A well-formed number that is not in the table is a failed lookup with status 1, and the
    // message goes to the normal output. Text in its place is a usage error, tested in
    // ScoreFailuresAndUsage.
    r = run({"categories", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "unknown category\n");
}

TEST_F(Tarvik, CheckPipelineMatchesExactlyOneScoreCheckForEveryScore) {
    std::string box = write("levels.mbox", relayed_mbox(128));
    Result r = run({"--lib", k_test_library, "checks", box}, {k_levels});
    EXPECT_EQ(r.status, 0) << r.err;
    for (int n = 0; n <= 100; ++n)
        EXPECT_NE(r.out.find(box + "#" + std::to_string(n + 1) + ": msgscore_" + std::to_string(n) + "\n"),
                  std::string::npos)
            << n;
    // Scores are not clamped: above 100 no check matches, which is reported and is no failure.
    for (int n = 101; n < 128; ++n)
        EXPECT_NE(
            r.out.find(box + "#" + std::to_string(n + 1) + ": no msgscore check matched (score above 100)\n"),
            std::string::npos)
            << n;
    // 101 lines for the scores 0 to 100 and 27 for 101 to 127 make 128, one for each message, so
    // no message matched a second check on a line of its own.
    EXPECT_EQ(count(r.out, "\n"), 128u);

    // The same box through the score command, where scores above 100 are printed as they are. The
    // picked values are the ends of the range, one in the middle and those on both sides of 100.
    r = run({"--lib", k_test_library, "score", box}, {k_levels});
    EXPECT_EQ(r.status, 0);
    for (int n : {0, 1, 42, 99, 100, 101, 127})
        EXPECT_NE(r.out.find(box + "#" + std::to_string(n + 1) + "\n  score " + std::to_string(n) + "\n"),
                  std::string::npos)
            << n;
    // Distinct scores, same output in the same order from four threads.
    Result four = run({"--lib", k_test_library, "score", "--threads", "4", box}, {k_levels});
    EXPECT_EQ(four.status, 0);
    EXPECT_EQ(without_timestamp(four.out), without_timestamp(r.out));

    // Without the staging the test library is the product library: every message scores 0.
    for (const std::string &lib : {k_test_library, std::string(TARVIK_LIBRARY_PATH)}) {
        // The environment is left out on purpose, and the messages are the same as above: their
        // scores must come from the staging alone.
        r = run({"--lib", lib, "checks", box});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(count(r.out, ": msgscore_0\n"), 128u) << lib;
    }
}

TEST_F(Tarvik, ScoredHitReadsBackFromTheHeader) {
    std::string message = write("relayed.eml", relayed(42));
    Result scored = run({"--lib", k_test_library, "score", message}, {k_levels});
    ASSERT_EQ(scored.status, 0) << scored.err;
    EXPECT_EQ(field(scored.out, "score"), "42");
    std::string header = field(scored.out, "header");
    std::smatch hit;
    // A scored hit is written with p=, an unscored one with a=. The type 17 must be followed by a
    // blank or the end, so that a longer number does not match. The captured token is used in the
    // checks below, which is why the test stops when there is none.
    ASSERT_TRUE(std::regex_search(header, hit, std::regex(" p=([A-Za-z0-9+/=]{24}):17( |$)"))) << header;
    EXPECT_EQ(count(scored.out, "  signature 17 " + hit[1].str() + " scored 0:0\n"), 1u) << scored.out;

    // The parser looks the hit up in the live hot set again.
    Result back = run({"--lib", k_test_library, "header", "--result", header}, {k_levels});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(field(back.out, "score"), "42");
    EXPECT_EQ(count(back.out, "  signature 17 " + hit[1].str() + " scored 0:0\n"), 1u) << back.out;
    // The short form of the command has to reach the same score from the same line. It too needs
    // the staged levels, since each run is a new process.
    back = run({"--lib", k_test_library, "header", header}, {k_levels});
    EXPECT_EQ(back.out, "VQ_Tarv_Score_Analysis 0\nscore 42\ncategory 0\nsubcategory 0\nrescan 0\n");
}

TEST_F(Tarvik, ResultQueriesSelectAttributesAndRecords) {
    std::string message = write("relayed.eml", relayed(42));
    // Runs the same message with varying query options, placed before the file name. The client
    // address adds a sender-address record to the relay's hit, and the context "a,b" gives two
    // values of attribute 8, so each selection below has something to leave out.
    auto scored = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"--lib",     k_test_library, "score", "--client",
                                         "192.0.2.9", "--context",    "a,b"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(message);
        return run(args, {k_levels});
    };
    // The relay's hit is scored, the client's sender-address record is not.
    Result all = scored({});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(field(all.out, "score"), "42");
    EXPECT_EQ(count(all.out, "  signature 17 "), 1u);
    EXPECT_EQ(count(all.out, "  signature 117 "), 1u);
    EXPECT_EQ(count(all.out, "  attribute 8 context attribute "), 2u);

    // The scored selection gives 1 record and the unscored one 2; together they are the 3 that
    // appear when no selection is made.
    Result only = scored({"--signatures", "scored"});
    EXPECT_EQ(count(only.out, "  signature "), 1u);
    EXPECT_EQ(field(only.out, "signature").compare(0, 3, "17 "), 0) << only.out;
    // Unscored: the sender-address record and the body's mishmash fingerprint.
    only = scored({"--signatures", "unscored"});
    EXPECT_EQ(count(only.out, "  signature "), 2u);
    EXPECT_EQ(count(only.out, "  signature 117 "), 1u) << only.out;
    EXPECT_EQ(count(only.out, "  signature 9 "), 1u) << only.out;

    only = scored({"--attribute", "8"});
    EXPECT_NE(only.out.find("  attribute 8 context attribute a\n  attribute 8 context attribute b\n"),
              std::string::npos)
        << only.out;
    only = scored({"--attribute", "1"});  // no category: no such attribute
    EXPECT_EQ(count(only.out, "  attribute "), 0u) << only.out;
    // Choosing an attribute narrows the attributes and leaves the records alone: all 3 are still
    // listed.
    EXPECT_EQ(count(only.out, "  signature "), 3u);

    // Valid ids are 1 to 8, as the version command lists them; 0 and 9 are the nearest values
    // outside.
    for (const char *bad : {"0", "9", "x"}) EXPECT_EQ(scored({"--attribute", bad}).status, 2) << bad;
    EXPECT_EQ(scored({"--signatures", "some"}).status, 2);
}

TEST_F(Tarvik, FailedOrMissingAnalysisSetsTheExitStatus) {
    // The test library fails the analysis of a message that contains this marker; messages without
    // it are scored as usual in the same run.
    const std::vector<std::string> env = {"TARVIK_TEST_FAIL_MARKER=X-Tarvik-Test: fail"};
    std::string bad = write("bad.eml", "X-Tarvik-Test: fail\r\nSubject: x\r\n\r\nbody\r\n");
    std::string good = k_samples + "/01-plain.eml";
    const std::string line =
        "ERR SIGNATURES 2910 analysis failed with result: pinnix_analyze_disposition_error_internal\n";
    for (const char *command : {"score", "checks"}) {
        // The control run has the marker set but no message that contains it, so it must succeed.
        // This shows that the failure below comes from the message and not from the setting.
        Result r = run({"--lib", k_test_library, command, good}, env);
        EXPECT_EQ(r.status, 0) << command << r.err;
        EXPECT_EQ(r.err.find("2910"), std::string::npos);

        r = run({"--lib", k_test_library, command, bad, good}, env);
        EXPECT_EQ(r.status, 1) << command;
        // One error line for two messages: the failure stays with the message that has the marker,
        // even though that one is processed first.
        EXPECT_EQ(count(r.err, line), 1u) << r.err;
        // The other message is still scored and printed.
        EXPECT_NE(r.out.find(good), std::string::npos) << r.out;
    }
    // No thread state with an analyzer: the message is not analysed, its outputs stay at 0.
    Result none = run({"--lib", k_test_library, "score", good}, {"TARVIK_TEST_NO_ANALYZER=1"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("ERR CORE 2909 could not acquire a thread state for analysis\n"),
              std::string::npos)
        << none.err;
    // The block is still printed with its score of 0, which looks like a normal verdict. The exit
    // status and the log line are what tell a caller that nothing was analysed.
    EXPECT_EQ(field(none.out, "score"), "0");

    // The status does not depend on the log lines being shown, nor on the scoring thread.
    Result r = run({"--lib", k_test_library, "--log-level", "0", "score", "--threads", "2", good, bad}, env);
    // The failing message now comes last and two threads share the work, so the failure has to be
    // carried from the thread that met it to the exit status.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

// Every chunk after a "From " line is scored, also when no line feed follows that line.
TEST_F(Tarvik, MboxWithoutLineFeedsIsScoredWhole) {
    std::string cr = write("cr.mbox",
                           "From a@example.org Mon Jun  2 10:00:00 2025\rSubject: one\r\rfirst\r"
                           "From b@example.org Mon Jun  2 10:01:00 2025\rSubject: two\r\rsecond\r");
    // The second "From " line ends the file, so the message behind it has neither headers nor
    // body. It still has to be reported as #2.
    std::string tail = write("tail.mbox",
                             "From a@example.org Mon Jun  2 10:00:00 2025\nSubject: one\n\nfirst\n"
                             "From b@example.org Mon Jun  2 10:01:00 2025");
    std::string lone = write("lone.mbox", "From a@example.org Mon Jun  2 10:00:00 2025");
    Result r = run({"score", cr, tail, lone});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string &name : {cr + "#1", cr + "#2", tail + "#1", tail + "#2", lone + "#1"})
        EXPECT_NE(r.out.find(name + "\n  score "), std::string::npos) << name << "\n" << r.out;
    // Two messages from each of the first two files and one from the last; the total shows that
    // none was split or counted twice.
    EXPECT_EQ(count(r.out, "  score "), 5u) << r.out;
}

// single_gene's init sets fingerprint tracking up, so the check pipeline queues its lines
// quietly; the exported calls never do, and each scored message warns that its line was lost.
TEST_F(Tarvik, TrackingIsSetUpOnlyByTheCheckPipeline) {
    Result checks = run({"checks", k_samples});
    EXPECT_EQ(checks.status, 0) << checks.err;
    EXPECT_EQ(checks.err.find("SIGTRACK"), std::string::npos) << checks.err;
    Result score = run({"score", k_samples});
    EXPECT_EQ(score.status, 0) << score.err;
    // The counts must agree, one lost line for one score. The check after this one fixes the
    // number at 5, as two zeros would be equal as well.
    EXPECT_EQ(count(score.err, "SIGTRACK 2431 "), count(score.out, "  score "));
    EXPECT_EQ(count(score.out, "  score "), 5u);
}

}  // namespace

// single_gene's init checks the CA file: without it, or with one that does not read, the
// engine does not start and the program fails.
TEST_F(Tarvik, CheckPipelineNeedsAReadableCaFile) {
    // The configuration is copied unchanged from the build tree, so the runs below differ from a
    // working one in their CA file and not in their settings.
    std::ifstream in(std::string(TARVIK_BINARY_DIR) + "/tools/etc/tarvik.cfg");
    std::string cfg((std::istreambuf_iterator<char>(in)), {});
    struct Row {
        const char *name;
        const char *cert;  // null: no file
        const char *code, *text;
    };
    // The corrupt file has the outer form of a certificate, so it can be opened and read and fails
    // when its content is used. The two causes have separate codes and texts, which lets the log
    // tell them apart.
    const Row rows[] = {
        {"missing", nullptr, "2624", "Could not read local SSL certificate file: "},
        {"corrupt", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n", "2625",
         "Corrupt local SSL certificate file: "},
    };
    for (const Row &row : rows) {
        // Adds the row's name to any failure message in this round, since both rows go through the
        // same checks.
        SCOPED_TRACE(row.name);
        // Each row gets a directory of its own: a certificate file written for one row cannot be
        // found by the other.
        std::string etc = dir_ + "/etc-" + row.name;
        ASSERT_EQ(std::system(("mkdir -p " + quote(etc)).c_str()), 0);
        write(std::string("etc-") + row.name + "/tarvik.cfg", cfg);
        if (row.cert) write(std::string("etc-") + row.name + "/vq_cert.pem", row.cert);
        // The samples are fine and score in CheckPipelineOnTheSamples; with this directory the
        // start-up has to fail before they matter.
        Result r = run({"--config-dir", etc, "checks", k_samples});
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(row.text), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(row.code), std::string::npos) << r.err;
    }
}
