// The debug mailbox: mboxrd quoting read back by Python's mailbox module, file mode, separator
// line, path changes, disabling and the one-time open error.
#include "scoring/debug_mbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_log.h"
#include "tests/host/fake_host.h"
#include "tests/test_support.h"

using tarvik_test::read_file;

namespace {

// Exercises DebugMbox directly, without the configuration engine: tests give it a path with
// set_path, write messages and compare the resulting file byte for byte or through Python's
// reader. The fixture supplies a fresh directory for each test and routes the host log into
// fake_host, where open_errors picks out the failed-open lines. The file is opened lazily, so a
// bad path shows up at the first write or at reopen and not in set_path. A write returns 1 when
// the message reached the file and 0 when the mailbox is off or could not be opened.
void write_all(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// Gives each test its own directory and an empty fake log, so files and error counts from one test
// cannot affect another.
class DebugMboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/debug_mbox_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        host_log_set_hooks(nullptr);
        // The callback is registered before the reset, so the test starts with no recorded lines;
        // TearDown unregisters it again.
        TARVIK_BOOT_LOGCB_WCODE(fake_host::log_callback);
        fake_host::reset();
    }
    void TearDown() override {
        TARVIK_BOOT_LOGCB_WCODE(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const char *name) const { return dir + "/" + name; }
    // Passes the whole message as a single range with an explicit length, so the bytes go in
    // without relying on a terminator.
    static int write_one(DebugMbox &mbox, const std::string &message) {
        vq_string range{message.data(), message.size()};
        return mbox.write(&range, 1);
    }
    // Collects the log lines with the failed-open code, in the order they were logged, so tests
    // can count the reports as well as read them.
    std::vector<fake_host::LogLine> open_errors() const {
        std::vector<fake_host::LogLine> out;
        for (const auto &l : fake_host::lines())
            if (l.code == 2429) out.push_back(l);
        return out;
    }
    std::string dir;
};

// Lines that readers would take as separators, and lines already quoted once or more.
const std::string kMessages[3] = {
    "From: a@example\nSubject: one\n\nFrom here on\nplain line\n",
    "Subject: two\r\n\r\n>From quoted\r\n>>From twice\r\nFromage\r\n>From\r\n",
    "Subject: three\n\n\nFrom \n>>>From deep\n> From spaced\nend\n",
};

// Takes the mailbox as its first argument and the original messages after it, in the order they
// were written. The pattern drops exactly one leading '>' from lines of the form ">From " or
// ">>From ", which undoes the mboxrd quoting: ">>>From twice" becomes ">>From twice". With
// create=False a missing mailbox raises an error and so fails the command. A mismatch prints the
// body it read, which then appears in the test's failure text.
constexpr char kPythonCheck[] = R"PY(
import mailbox, re, sys
box = mailbox.mbox(sys.argv[1], create=False)
keys = list(box.keys())
print("count=%d" % len(keys))
quoted = re.compile(rb"^>(>*From )", re.M)
for i, key in enumerate(keys):
    body = quoted.sub(rb"\1", box.get_bytes(key))
    with open(sys.argv[2 + i], "rb") as f:
        original = f.read()
    print("message%d=%s" % (i, "equal" if body == original else "differs " + repr(body)))
)PY";

TEST_F(DebugMboxTest, PythonsMailboxReadsThreeMessagesBack) {
    DebugMbox mbox("debug", DebugMbox::report_open_error);
    std::string box = path("debug.mbox");
    mbox.set_path(box.c_str(), DEBUG_MBOX_APPEND);
    std::string args;
    for (int i = 0; i < 3; ++i) {
        // Message i must be written i-th, because the script pairs mailbox entries with the
        // original files by position.
        ASSERT_EQ(write_one(mbox, kMessages[i]), 1);
        std::string original = path(("orig" + std::to_string(i)).c_str());
        write_all(original, kMessages[i]);
        args += " '" + original + "'";
    }
    std::string script = path("check.py");
    write_all(script, kPythonCheck);
    std::string out = path("out.txt");
    // Error output goes into the same file, so a Python traceback is shown when the command fails.
    std::string cmd = "python3 '" + script + "' '" + box + "'" + args + " > '" + out + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(out);
    EXPECT_EQ(read_file(out), "count=3\nmessage0=equal\nmessage1=equal\nmessage2=equal\n");

    // Each quoted form gains exactly one '>' in the file.
    std::string text = read_file(box);
    EXPECT_NE(text.find("\n>From here on\n"), std::string::npos);
    // "Fromage" and ">From" with no blank after it are not separator lines, so they stay as they
    // were, while ">From quoted" and ">>From twice" each gain one '>'.
    EXPECT_NE(text.find("\n>>From quoted\r\n>>>From twice\r\nFromage\r\n>From\r\n"), std::string::npos);
    // A line holding only "From " is still quoted. "> From spaced" has a blank between the '>' and
    // the word, so it is left alone.
    EXPECT_NE(text.find("\n>From \n>>>>From deep\n> From spaced\n"), std::string::npos);
}

TEST_F(DebugMboxTest, SeparatorLineModeAndEnding) {
    DebugMbox mbox("debug", DebugMbox::report_open_error);
    std::string box = path("m");
    mbox.set_path(box.c_str(), DEBUG_MBOX_APPEND);
    ASSERT_EQ(write_one(mbox, "A: 1\n\nno final line break"), 1);
    struct stat st;
    ASSERT_EQ(stat(box.c_str(), &st), 0);
    // The file holds mail text, so it is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = read_file(box);
    const std::string head = "From tarvik-debug@localhost ";
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // "begins with" check.
    ASSERT_EQ(text.rfind(head, 0), 0u);
    // The asctime form: "Www Mmm dd hh:mm:ss yyyy" and a line break.
    std::string when = text.substr(head.size(), 25);
    // In the shape 'A' stands for a capital, 'a' for a small letter and 'd' for a digit; other
    // characters stand for themselves. It has 25 characters, 24 for the time and one for the line
    // break.
    const char *shape = "Aaa Aaa dd dd:dd:dd dddd\n";
    for (size_t i = 0; i < 25; ++i) {
        char c = when[i];
        switch (shape[i]) {
            case 'A':
                EXPECT_TRUE(c >= 'A' && c <= 'Z') << when;
                break;
            case 'a':
                EXPECT_TRUE(c >= 'a' && c <= 'z') << when;
                break;
            case 'd':
                // Index 8 is the first digit of the day, which asctime fills with a blank for days
                // 1 to 9, as in "Jan  5".
                EXPECT_TRUE((c >= '0' && c <= '9') || (i == 8 && c == ' ')) << when;
                break;
            default:
                EXPECT_EQ(c, shape[i]) << when;
        }
    }
    // The message ends without a line break, so two are added: one to finish its last line and one
    // for the blank line that parts it from the next message.
    EXPECT_EQ(text.substr(head.size() + 25), "A: 1\n\nno final line break\n\n");
}

TEST_F(DebugMboxTest, RangesAreOneMessageAndQuotingSpansTheirBoundaries) {
    DebugMbox mbox("debug", DebugMbox::report_open_error);
    std::string box = path("m");
    mbox.set_path(box.c_str(), DEBUG_MBOX_APPEND);
    // A rebuilt header block, then the rest of the message; a "From " line split over three
    // ranges and a quoted one split after its '>'.
    std::string parts[] = {"X-New: 1\nSubject: s\n\n", "body\nFr", "om split\n>", "From quoted\nFro",
                           "\nend\n"};
    // The ranges only point into the strings in parts, which must stay alive and unchanged until
    // the write returns.
    std::vector<vq_string> ranges;
    for (const auto &p : parts) ranges.push_back({p.data(), p.size()});
    // An empty range with a null pointer adds nothing and does not end the message early.
    ranges.push_back({nullptr, 0});
    ASSERT_EQ(mbox.write(ranges.data(), ranges.size()), 1);
    std::string text = read_file(box);
    // Skips the separator line, whose time differs from run to run.
    size_t start = text.find('\n') + 1;
    // "Fro" before the line break could have become "From " until the next range arrived, so it
    // has to come out unquoted and complete. The quoted forms show that the line state carries
    // over from range to range.
    EXPECT_EQ(text.substr(start), "X-New: 1\nSubject: s\n\nbody\n>From split\n>>From quoted\nFro\nend\n\n");
}

TEST_F(DebugMboxTest, EmptyAndHeldBackEndings) {
    DebugMbox mbox("debug", DebugMbox::report_open_error);
    std::string box = path("m");
    mbox.set_path(box.c_str(), DEBUG_MBOX_APPEND);
    // No ranges at all still count as a message: a separator line and an empty body are written.
    ASSERT_EQ(mbox.write(nullptr, 0), 1);
    // The message ends while ">>Fro" could still grow into a quoted "From " line. Bytes held back
    // for that decision must be written at the end, or the tail would be lost.
    ASSERT_EQ(write_one(mbox, "a\n>>Fro"), 1);
    std::string text = read_file(box);
    std::vector<std::string> bodies;
    size_t pos = 0;
    // Cuts the file at its separator lines. Each body runs from the line after one separator to
    // the start of the next, or to the end of the file.
    while ((pos = text.find("From tarvik-debug@localhost ", pos)) != std::string::npos) {
        size_t start = text.find('\n', pos) + 1;
        size_t next = text.find("From tarvik-debug@localhost ", start);
        bodies.push_back(text.substr(start, next == std::string::npos ? std::string::npos : next - start));
        // Continuing from the body's start moves past the separator just found; otherwise the loop
        // would find it again forever.
        pos = start;
    }
    ASSERT_EQ(bodies.size(), 2u);
    // An empty message leaves only the blank line, with no extra line break for an unfinished last
    // line.
    EXPECT_EQ(bodies[0], "\n");
    EXPECT_EQ(bodies[1], "a\n>>Fro\n\n");
}

TEST_F(DebugMboxTest, DisabledUntilAPathIsSet) {
    DebugMbox mbox("debug", DebugMbox::report_open_error);
    EXPECT_FALSE(mbox.enabled());
    EXPECT_EQ(write_one(mbox, "x\n"), 0);
    // An empty path means the same as a null one: the mailbox is off.
    mbox.set_path("", DEBUG_MBOX_APPEND);
    EXPECT_FALSE(mbox.enabled());
    mbox.set_path(nullptr, DEBUG_MBOX_APPEND);
    EXPECT_EQ(write_one(mbox, "x\n"), 0);
    // A mailbox that is off tries no open, so its dropped messages cause no error line.
    EXPECT_TRUE(open_errors().empty());
}

TEST_F(DebugMboxTest, ANewPathTakesEffectAtTheNextMessage) {
    DebugMbox mbox("debug", DebugMbox::report_open_error);
    std::string first = path("first");
    std::string second = path("second");
    mbox.set_path(first.c_str(), DEBUG_MBOX_APPEND);
    ASSERT_EQ(write_one(mbox, "one\n"), 1);
    // The first file may still be open here; the write that follows is what has to notice the new
    // path.
    mbox.set_path(second.c_str(), DEBUG_MBOX_APPEND);
    ASSERT_EQ(write_one(mbox, "two\n"), 1);
    EXPECT_EQ(read_file(first).find("two"), std::string::npos);
    EXPECT_NE(read_file(first).find("one\n"), std::string::npos);
    EXPECT_NE(read_file(second).find("two\n"), std::string::npos);

    // The same setting again keeps the open file; appending keeps what was there.
    mbox.set_path(second.c_str(), DEBUG_MBOX_APPEND);
    ASSERT_EQ(write_one(mbox, "three\n"), 1);
    std::string text = read_file(second);
    // A file opened afresh in truncate mode would have lost "two", and one written from its start
    // would have the order reversed.
    EXPECT_LT(text.find("two\n"), text.find("three\n"));

    // Back to the first path: appended to, not truncated.
    mbox.set_path(first.c_str(), DEBUG_MBOX_APPEND);
    ASSERT_EQ(write_one(mbox, "four\n"), 1);
    text = read_file(first);
    EXPECT_NE(text.find("one\n"), std::string::npos);
    EXPECT_NE(text.find("four\n"), std::string::npos);
}

TEST_F(DebugMboxTest, DisableStopsWriting) {
    DebugMbox mbox("debug", DebugMbox::report_open_error);
    std::string box = path("m");
    mbox.set_path(box.c_str(), DEBUG_MBOX_APPEND);
    ASSERT_EQ(write_one(mbox, "one\n"), 1);
    mbox.disable();
    EXPECT_FALSE(mbox.enabled());
    EXPECT_EQ(write_one(mbox, "two\n"), 0);
    EXPECT_EQ(read_file(box).find("two"), std::string::npos);
    // The path is the same as before disable, yet setting it again must turn the mailbox back on.
    mbox.set_path(box.c_str(), DEBUG_MBOX_APPEND);
    EXPECT_EQ(write_one(mbox, "three\n"), 1);
    EXPECT_NE(read_file(box).find("three\n"), std::string::npos);
}

TEST_F(DebugMboxTest, TruncateModeStartsTheFileAfresh) {
    std::string box = path("m");
    // The file exists beforehand, so its old content shows whether the open truncated it.
    write_all(box, "old content\n");
    DebugMbox mbox("debug", DebugMbox::report_open_error);
    mbox.set_path(box.c_str(), DEBUG_MBOX_TRUNCATE);
    ASSERT_EQ(write_one(mbox, "new\n"), 1);
    std::string text = read_file(box);
    EXPECT_EQ(text.find("old content"), std::string::npos);
    EXPECT_EQ(text.rfind("From ", 0), 0u);
    // Opened once: the second message follows the first.
    ASSERT_EQ(write_one(mbox, "newer\n"), 1);
    text = read_file(box);
    // The line break matters in this search: "newer\n" does not contain "new\n", so only the first
    // message can satisfy it.
    EXPECT_NE(text.find("new\n"), std::string::npos);
    EXPECT_NE(text.find("newer\n"), std::string::npos);
}

TEST_F(DebugMboxTest, AFailedOpenIsReportedOncePerPath) {
    DebugMbox mbox("debug", DebugMbox::report_open_error);
    // The parent directories do not exist and the mailbox does not create them, so the open fails.
    std::string missing = path("no/such/dir/box");
    mbox.set_path(missing.c_str(), DEBUG_MBOX_APPEND);
    EXPECT_EQ(write_one(mbox, "one\n"), 0);
    EXPECT_EQ(write_one(mbox, "two\n"), 0);
    mbox.set_path(missing.c_str(), DEBUG_MBOX_APPEND);  // the same setting: no new attempt
    EXPECT_EQ(write_one(mbox, "three\n"), 0);
    auto errors = open_errors();
    // Three writes and a repeated set_path produce one line. The failure is remembered with the
    // path, so a busy scanner does not fill the log with the same error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, HOST_LOG_WARNING);
    EXPECT_EQ(errors[0].facility, "CORE");
    EXPECT_EQ(errors[0].text, "Failed to open debug msg mbox (" + missing + "): No such file or directory");

    // Another path is tried, and its failure reported in turn.
    std::string other = path("also/missing");
    mbox.set_path(other.c_str(), DEBUG_MBOX_APPEND);
    EXPECT_EQ(write_one(mbox, "four\n"), 0);
    // The new path gets its own attempt and its own report, which makes two lines in total.
    EXPECT_EQ(open_errors().size(), 2u);
    // A path that works afterwards is used.
    std::string good = path("good");
    mbox.set_path(good.c_str(), DEBUG_MBOX_APPEND);
    // Earlier failures do not leave the mailbox stuck: a usable path is opened and nothing further
    // is reported.
    EXPECT_EQ(write_one(mbox, "five\n"), 1);
    EXPECT_EQ(open_errors().size(), 2u);
}

TEST_F(DebugMboxTest, ReopenReportsThroughTheCallback) {
    // Static, because the callback is a lambda without captures and can reach only names that need
    // none. It therefore outlives the test body and is cleared before use.
    static std::vector<std::string> seen;
    seen.clear();
    DebugMbox mbox("mine",
                   [](DebugMbox *m, const char *text) { seen.push_back(std::string(m->name) + ":" + text); });
    EXPECT_EQ(std::string(mbox.name), "mine");
    std::string missing = path("x/y");
    mbox.set_path(missing.c_str(), DEBUG_MBOX_APPEND);
    // reopen opens the file at once, so the failure is returned and reported without any message
    // being written.
    EXPECT_FALSE(mbox.reopen());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "mine:No such file or directory");
    // The mailbox's own callback takes the report in place of report_open_error, so the host log
    // stays empty.
    EXPECT_TRUE(open_errors().empty());
    std::string good = path("ok");
    mbox.set_path(good.c_str(), DEBUG_MBOX_APPEND);
    EXPECT_TRUE(mbox.reopen());
    EXPECT_TRUE(mbox.reopen());  // closes and opens again
    EXPECT_EQ(write_one(mbox, "x\n"), 1);
}

// The global mailbox is compiled in with its name but stays off until something gives it a path.
TEST_F(DebugMboxTest, TheLibraryMailbox) {
    EXPECT_EQ(std::string(g_debug_mbox.name), "debug");
    EXPECT_FALSE(g_debug_mbox.enabled());
}

}  // namespace
