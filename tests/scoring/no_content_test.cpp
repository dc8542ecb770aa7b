// no_content over the real bootstrap: the edge cases of the subject and body rule, the
// record's fields and "nc=1", and agreement with an independent Python statement of the rule
// over Python's own e-mail test messages.
#include "scoring/checks/no_content.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfg_pin.h"
#include "host/host_adapters.h"
#include "include/tarvik_checks.h"
#include "scoring/header_writer.h"
#include "scoring/msg_stats.h"
#include "tests/config/cfe_support.h"
#include "tests/scoring/api_host.h"

using namespace cfe_test;

namespace {

constexpr char kPythonMessages[] = "/usr/lib/python3.11/test/test_email/data";

// Commits one key, then refreshes the pin this thread has held since SetUp, so that the next check
// sees the new value. The Outcome used here has a result and a reason and comes from the headers;
// the struct of that name below would hide it if it were declared first.
void set_key(const char *key, const char *value) {
    Outcome o = commit_one(CFE_SRC_USER, key, value, false);
    EXPECT_EQ(o.result, 0) << key << ": " << o.reason;
    cfg_pin_refresh();
}

// The fields of the record that the tests compare. The tables fill them by position: {1, 100, 1,
// 1} is an empty message scored 100, final and marked as spam.
struct Outcome {
    uint32_t empty_messages, score, final, empty_spam;
};

// Runs no_content_check on a fresh message and record. The default score of 30 makes the outcome
// visible: it turns into 100 when the message is scored as empty and stays 30 otherwise.
Outcome check(const std::string &data, uint32_t mode = MSGSTATS_MODE_MESSAGE, uint32_t final = 0,
              uint32_t overridable = 0, uint32_t score = 30) {
    api_host::Message m = api_host::make(data);
    VQ_Tarv_MsgStats r;
    msgstats_init(&r, nullptr, 0, nullptr);
    r.mode = mode;
    r.final = final;
    r.overridable_whitelist = overridable;
    r.score = score;
    no_content_check(&m, &r);
    host_body_offset_release(&m);
    // Copied out before msgstats_free, so the answer does not depend on the record after it is
    // freed.
    Outcome o{r.empty_messages, r.score, r.final, r.empty_spam};
    msgstats_free(&r);
    return o;
}

class NoContent : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so configuration changes made by one test are still there for
    // the next. Capture starts first, to include the log lines of the boot.
    static void SetUpTestSuite() {
        capture_logs();
        api_host::boot();
        ASSERT_TRUE(no_content::init(""));
    }
    static void TearDownTestSuite() {
        api_host::shut_down();
        stop_capture();
    }
    // The pin comes first because set_key refreshes it. The key is set again for each test, since
    // RecordStatesAndModes ends with it at "no".
    void SetUp() override {
        cfg_pin_enter();
        set_key("consider empty messages spam", "yes");
    }
    void TearDown() override { cfg_pin_leave(); }
};

// A message is empty when its subject has at most one character and its body at most one visible
// byte. Blanks before the subject text are skipped but those after it count, so "x" followed by
// two spaces has three characters and is not empty. With several Subject lines only the last one
// decides.
TEST_F(NoContent, SubjectAndBodyRule) {
    struct Case {
        const char *what;
        std::string message;
        bool empty;
    } cases[] = {
        {"no subject, blank lines", "From: a@example.org\n\n\n \n\t\n", true},
        {"no subject, one visible byte", "From: a@example.org\n\n  x \n", true},
        {"no subject, two visible bytes", "From: a@example.org\n\nx y\n", false},
        {"subject x, one visible byte", "Subject: x\n\n.\n", true},
        {"subject Hi, empty body", "Subject: Hi\n\n", false},
        {"one character and two spaces", "Subject: x  \n\n", false},
        {"blanks after the colon do not count", "Subject:\t  x\n\n", true},
        {"continuation lines are not counted", "Subject: x\n more text\n\n", true},
        {"the last Subject counts", "Subject: long subject\nSubject: x\n\n", true},
        {"the last Subject counts, long", "Subject: x\nSubject: long subject\n\n", false},
        {"case of the name", "SUBJECT: y\n\n", true},
        {"a Subject in the body is body", "From: a\n\nSubject: x\n", false},
        {"CR LF", "Subject: x\r\n\r\n\r\n", true},
        {"no header block at all", "", true},
        {"header only, no blank line", "Subject: Hello there", false},
        {"Subject-Line is not Subject", "Subject-Line: hello\n\n", true},
    };
    for (const Case &c : cases) {
        Outcome o = check(c.message);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(o.empty_messages, c.empty ? 1u : 0u);
        EXPECT_EQ(o.score, c.empty ? 100u : 30u);
        EXPECT_EQ(o.final, c.empty ? 1u : 0u);
        EXPECT_EQ(o.empty_spam, c.empty ? 1u : 0u);
    }
}

// The message has neither subject nor body, so it always meets the rule, and only the record and
// the key make the rows differ. The mode decides whether it is counted at all. A final record or a
// key set to "no" stops it there, while an overridable whitelisting still sets empty_spam but
// leaves score and final alone.
TEST_F(NoContent, RecordStatesAndModes) {
    const std::string empty = "From: a\n\n";
    struct Case {
        const char *what;
        uint32_t mode, final, overridable;
        bool spam_key;
        Outcome want;
    } cases[] = {
        {"plain", MSGSTATS_MODE_PLAIN, 0, 0, true, {1, 100, 1, 1}},
        {"content", MSGSTATS_MODE_CONTENT, 0, 0, true, {1, 100, 1, 1}},
        {"sender scoring is left alone", MSGSTATS_MODE_SENDER, 0, 0, true, {0, 30, 0, 0}},
        {"ip scoring is left alone", MSGSTATS_MODE_IP, 0, 0, true, {0, 30, 0, 0}},
        {"whitelisted: counted only", MSGSTATS_MODE_MESSAGE, 1, 0, true, {1, 30, 1, 0}},
        {"overridably whitelisted: marked, not scored", MSGSTATS_MODE_MESSAGE, 0, 1, true, {1, 30, 0, 1}},
        {"key off: counted only", MSGSTATS_MODE_MESSAGE, 0, 0, false, {1, 30, 0, 0}},
    };
    for (const Case &c : cases) {
        set_key("consider empty messages spam", c.spam_key ? "yes" : "no");
        Outcome o = check(empty, c.mode, c.final, c.overridable);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(o.empty_messages, c.want.empty_messages);
        EXPECT_EQ(o.score, c.want.score);
        EXPECT_EQ(o.final, c.want.final);
        EXPECT_EQ(o.empty_spam, c.want.empty_spam);
    }
}

// Both messages are counted as empty, but the one whose record is already final gets no mark: "
// nc=1" goes with empty_spam, not with empty_messages.
TEST_F(NoContent, HeaderMarksTheEmptyMessage) {
    struct Case {
        uint32_t final;
        bool marked;
    } cases[] = {{0, true}, {1, false}};
    for (const Case &c : cases) {
        api_host::Message m = api_host::make("From: a\n\n\n");
        VQ_Tarv_MsgStats r;
        msgstats_init(&r, nullptr, 0, nullptr);
        r.mode = MSGSTATS_MODE_MESSAGE;
        r.final = c.final;
        no_content_check(&m, &r);
        host_body_offset_release(&m);
        char *header = analysis_header_write(&r, 1);
        // Fatal, because building a std::string from a null pointer below is undefined. The caller
        // owns the header and releases it with free.
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(std::string(header).find(" nc=1") != std::string::npos, c.marked) << header;
        std::free(header);
        msgstats_free(&r);
    }
}

// Reads in binary, so line ends and NUL bytes stay as they are. A file that cannot be opened gives
// an empty string, not an error.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The header block without its Subject lines, and the body replaced.
std::string variant(const std::string &data, bool drop_subject, const std::string &body) {
    size_t end = data.find("\n\n");
    // The + 1 keeps the line end of the last header line: in "A: b\n\nxy" the pair is found at 4
    // and the head is "A: b\n". Without such a pair, as at the blank line of a CR LF message, the
    // search runs on and may take the whole text as head.
    std::string head = data.substr(0, end == std::string::npos ? data.size() : end + 1);
    std::string out;
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
        // Drops only the line that carries the name. Continuation lines of a folded subject stay
        // and then belong to whatever header line precedes them.
        if (drop_subject && line.size() >= 8 && strncasecmp(line.c_str(), "Subject:", 8) == 0) continue;
        out += line + "\n";
    }
    return out + "\n" + body;
}

// Writes four variants of each message to files, has the Python script judge them all in one run,
// and compares its answers by position with those of no_content_check.
TEST_F(NoContent, AgreesWithAnIndependentOracleOnPythonsTestMessages) {
    DIR *d = opendir(kPythonMessages);
    if (!d) GTEST_SKIP() << "libpython3.11-testsuite is not installed";
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.starts_with("msg_") && n.ends_with(".txt")) names.push_back(n);
    }
    closedir(d);
    // readdir gives no fixed order; sorting keeps the variant numbers and failure messages the
    // same from run to run.
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 40u);
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/no_content_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // Each message as it is, with one visible body byte, with a one-letter subject and a blank
    // body, and without its subject and body.
    std::vector<std::string> files, texts;
    std::string cmd = std::string("python3 '") + TARVIK_TEST_DATA_DIR + "/scoring/data/no_content_oracle.py'";
    for (const std::string &n : names) {
        std::string data = read_all(std::string(kPythonMessages) + "/" + n);
        std::string one_letter = variant(data, true, "\n");
        one_letter.insert(0, "Subject: z\n");
        for (const std::string &v :
             {data, variant(data, false, " \t\n x\n"), one_letter, variant(data, true, "\n \n")}) {
            // The file is named by its index before the push, so file 9 belongs to message 2,
            // variant 1, the same arithmetic as in the failure message below.
            files.push_back(dir + "/" + std::to_string(files.size()));
            texts.push_back(v);
            // The temporary stream closes at the end of the statement, so the file is complete
            // before the script reads it.
            std::ofstream(files.back(), std::ios::binary) << v;
            // Where the body starts is the host's business; the oracle gets the body it hands out.
            api_host::Message m = api_host::make(v);
            const char *body = host_msg_body(&m);
            std::ofstream(files.back() + ".body", std::ios::binary)
                << std::string(body ? body : "", body ? host_msg_body_len(&m) : 0);
            host_body_offset_release(&m);
            cmd += " '" + files.back() + "' '" + files.back() + ".body'";
        }
    }
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> verdicts;
    char line[64];
    while (std::fgets(line, sizeof line, p)) verdicts.emplace_back(line, std::strcspn(line, "\n"));
    EXPECT_EQ(pclose(p), 0);
    // Verdicts are matched by index, so a missing or extra line would pair the rest with the wrong
    // messages.
    ASSERT_EQ(verdicts.size(), files.size());
    size_t empties = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        bool empty = check(texts[i]).empty_messages == 1;
        empties += empty;
        EXPECT_EQ(empty ? "empty" : "full", verdicts[i]) << names[i / 4] << " variant " << i % 4;
    }
    // The variants make both answers common.
    EXPECT_GT(empties, files.size() / 4);
    // A check that always gave the same answer would agree with a broken oracle; this bound
    // requires at least one message that is not empty.
    EXPECT_LT(empties, files.size());
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

}  // namespace
