// msgdump end to end: Python's e-mail test messages against their frozen leaf table, our samples,
// and crafted hostile messages. Under the sanitizer builds msgdump is instrumented too, and any
// report makes it exit non-zero.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

// Each test builds a shell command for the msgdump binary, captures what it prints and checks the
// exit status and chosen values. The text goes from run() to parse(), which reads it line by line
// and picks out keys with field() and number() rather than with a JSON parser. The checks
// therefore depend on the printed layout: a leaf, a URL or an entity must stay on one line. Tests
// on crafted input write their files to a temporary directory first, and the fixture removes them
// afterwards.
const std::string k_tool = std::string(TARVIK_TOOLS_DIR) + "/msgdump";
const std::string k_email = std::string(TARVIK_SOURCE_DIR) + "/tests/analysis/data/email/";

// The status stays -1 if the command could not be started or did not exit normally, so it matches
// neither the 0 nor the 1 that tests expect.
struct Result {
    int status = -1;
    std::string out;
};

Result run(const std::vector<std::string> &files) {
    std::string command = k_tool;
    // The single quotes keep the shell from splitting or expanding a path; the path itself must
    // not contain a single quote.
    for (const std::string &f : files) command += " '" + f + "'";
    // Diagnostics are dropped, so a test learns of a failure from the exit status and the entries
    // printed.
    command += " 2>/dev/null";
    Result r;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    // The pipe is read to its end before this call, so msgdump can write all its output; the
    // result is a wait status that still has to be decoded.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The JSON string value of "key": on a line, unescaped; "" when absent.
std::string field(const std::string &line, const std::string &key) {
    // The pattern includes the opening quote, so a value that is not a string counts as absent.
    // The first match on the line wins.
    std::string pattern = "\"" + key + "\": \"";
    size_t at = line.find(pattern);
    if (at == std::string::npos) return "";
    std::string value;
    for (size_t i = at + pattern.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
            value += line[i];
            continue;
        }
        // Stepping onto the escaped character here keeps an escaped quote from ending the loop:
        // a\"b followed by a plain quote gives a"b.
        char e = line[++i];
        if (e == 'n')
            value += '\n';
        else if (e == 'r')
            value += '\r';
        else if (e == 't')
            value += '\t';
        else if (e == 'u' && i + 4 < line.size()) {
            value += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else
            value += e;
    }
    return value;
}

// A missing key gives -1, which keeps it apart from a real 0. atoi stops at the first character
// after the digits, so a trailing comma does no harm.
int number(const std::string &line, const std::string &key) {
    std::string pattern = "\"" + key + "\": ";
    size_t at = line.find(pattern);
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + pattern.size());
}

struct Part {
    // parse() and the leaf table test fill these by position, so a change of order must be made
    // there too.
    std::string number, type, charset, disposition, file_name;
};

struct Message {
    std::string file;
    int disposition = -1;
    std::vector<Part> leaves;
    std::vector<std::string> urls;
    int entities = 0;
};

// A "file" line opens a new message and later lines add to the last one opened, so the order of
// the lines carries the structure.
std::vector<Message> parse(const std::string &out) {
    std::vector<Message> messages;
    std::stringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        if (line.find("\"file\": ") != std::string::npos) {
            messages.push_back({});
            messages.back().file = field(line, "file");
        } else if (messages.empty()) {
            // Lines before the first message, such as the opening bracket, have no entry to go to,
            // and back() on an empty vector is undefined.
            continue;
        } else if (line.find("\"disposition\": ") == 2) {
            // The key must start at column 2, the message's own indentation. Leaf lines carry a
            // "disposition" too, a string further along the line.
            messages.back().disposition = number(line, "disposition");
        } else if (line.find("\"class\": \"discrete\"") != std::string::npos) {
            messages.back().leaves.push_back({field(line, "number"), field(line, "type"),
                                              field(line, "charset"), field(line, "disposition"),
                                              field(line, "file_name")});
        } else if (line.find("{\"url\": ") != std::string::npos) {
            // The URL and the rest of the line from "flags" share one string, so tests can search
            // it for flag names. A URL line without "flags" would make substr throw.
            messages.back().urls.push_back(field(line, "url") + " " + line.substr(line.find("\"flags\"")));
        } else if (line.find("{\"index\": ") != std::string::npos) {
            messages.back().entities++;
        }
    }
    return messages;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string base(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

TEST(Msgdump, PythonEmailMessagesMatchTheirLeafTable) {
    tarvik_test::email_corpus corpus;
    // A fatal assertion inside the helper only returns from the helper; this wrapper ends the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(tarvik_test::read_email_corpus(&corpus));
    std::map<std::string, std::vector<Part>> expected;
    std::map<std::string, size_t> &counts = corpus.counts;
    // The table writes "-" for no value, while field() returns an empty string.
    auto dash = [](const std::string &s) { return s == "-" ? std::string() : s; };
    // Number and disposition are left empty here because the comparison below does not use them.
    for (const auto &[name, leaves] : corpus.leaves)
        for (const tarvik_test::corpus_leaf &l : leaves)
            expected[name].push_back({"", l.type, dash(l.charset), "", dash(l.file_name)});
    // A fixed count keeps a table that was only partly read from passing with fewer messages.
    ASSERT_EQ(counts.size(), 47u);
    std::vector<std::string> files;
    for (const auto &[name, count] : counts) files.push_back(k_email + name);
    Result r = run(files);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.out.front(), '[');
    std::vector<Message> messages = parse(r.out);
    ASSERT_EQ(messages.size(), files.size());
    for (const Message &m : messages) {
        std::string name = base(m.file);
        // msg_25 and msg_43 start with a "From " line: an mbox of one message, "FILE#1".
        if (name.size() > 2 && name.compare(name.size() - 2, 2, "#1") == 0) name.resize(name.size() - 2);
        EXPECT_EQ(m.disposition, 0) << name;
        ASSERT_EQ(m.leaves.size(), counts[name]) << name;
        // The header block is an entity besides the leaves, so one leaf means at least 2.
        // Preambles can add more, hence a lower bound.
        EXPECT_GE(m.entities, static_cast<int>(m.leaves.size()) + 1) << name;
        const std::vector<Part> &want = expected[name];
        // The leaf count was checked against counts, not against this list, so both sizes limit
        // the index.
        for (size_t i = 0; i < want.size() && i < m.leaves.size(); ++i) {
            // Type and charset are compared without regard to ASCII case, the file name exactly.
            EXPECT_EQ(lower(m.leaves[i].type), lower(want[i].type)) << name << " leaf " << i;
            EXPECT_EQ(lower(m.leaves[i].charset), lower(want[i].charset)) << name << " leaf " << i;
            EXPECT_EQ(m.leaves[i].file_name, want[i].file_name) << name << " leaf " << i;
        }
    }
}

TEST(Msgdump, Samples) {
    const std::string dir = std::string(TARVIK_SOURCE_DIR) + "/samples/";
    Result r = run({dir + "01-plain.eml", dir + "02-attachment.eml", dir + "03-html-links.eml",
                    dir + "04-encoded-subject.eml"});
    ASSERT_EQ(r.status, 0);
    std::vector<Message> m = parse(r.out);
    // The checks below index messages in the order of the arguments, so m[1] is 02-attachment.eml.
    ASSERT_EQ(m.size(), 4u);
    for (const Message &x : m) EXPECT_EQ(x.disposition, 0) << x.file;
    ASSERT_EQ(m[1].leaves.size(), 2u);
    EXPECT_EQ(m[1].leaves[1].number, "1");
    EXPECT_EQ(m[1].leaves[1].disposition, "attachment");
    EXPECT_EQ(m[1].leaves[1].file_name, "report.txt");
    EXPECT_EQ(m[1].leaves[0].charset, "us-ascii");
    EXPECT_EQ(m[1].entities, 4);  // headers, the preamble and two parts
    ASSERT_EQ(m[2].urls.size(), 2u);
    // Only the 37 characters of the URL are compared, since parse() appends the flags to it.
    EXPECT_EQ(m[2].urls[0].substr(0, 37), "https://www.example.com/articles?id=7");
    EXPECT_NE(m[2].urls[0].find("\"HTML_ATTRIBUTE\""), std::string::npos);
    EXPECT_NE(m[2].urls[1].find("\"PATH_ENCODED_UNRESERVED\""), std::string::npos);
    EXPECT_EQ(m[3].leaves[0].charset, "utf-8");
    // This searches the raw output: the subject must appear in its encoded form.
    EXPECT_NE(r.out.find("=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_M=C3=BCnchen?="), std::string::npos);
}

class Crafted : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/msgdump_test_XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so a file created without write() would leave the
        // directory behind.
        for (const std::string &f : written) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string &name, const std::string &content) {
        std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before msgdump starts. Binary mode keeps line ends as given.
        std::ofstream(path, std::ios::binary) << content;
        written.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> written;
};

TEST_F(Crafted, HostileMessagesNeverFail) {
    std::string nested = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
    // Each round opens a part of the previous boundary and declares the next, giving 400 multipart
    // levels, b0 to b399, none of them closed.
    for (int i = 1; i < 400; ++i)
        nested += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
                  std::to_string(i) + "\r\n\r\n";
    nested += "leaf\r\n";
    std::string binary;
    // As 131 is odd, any 256 consecutive rounds give every byte value once; the sequence starts 7,
    // 138, 13.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) & 0xFF);
    std::string rfc822 = "Content-Type: message/rfc822\r\n\r\n";
    for (int i = 0; i < 50; ++i) rfc822 += "Content-Type: message/rfc822\r\n\r\n";
    rfc822 += "Subject: inner\r\n\r\nbody";
    // The names double as file names. The "nul-bytes" text needs an explicit length, or it would
    // end at its first NUL; 20 counts its 19 characters and the literal's closing NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"headers-only", "Subject: no body\r\n"},
        {"body-only", "\r\njust a body"},
        {"no-colon", "this is not a header\r\nnor this\r\n\r\nbody"},
        {"cr-only", "Subject: a\rFrom: b\r\rbody"},
        {"nul-bytes", std::string("Subject: a\0b\r\n\r\nx\0y", 20)},
        {"long-header", "Subject: " + std::string(200000, 'a') + "\r\n\r\nx"},
        {"nested", nested},
        {"unclosed-boundary",
         "Content-Type: multipart/alternative; boundary=\"x\"\r\n\r\n--x\r\nContent-Type: "
         "text/html\r\n\r\n<a "
         "href=\"http://[::1]:99999999/%%2e%2e/\">"},
        {"bad-encodings",
         "Content-Type: text/plain; charset=\"nope-charset\"\r\nContent-Transfer-Encoding: "
         "base64\r\n\r\n!!!====@@@"},
        {"rfc822-chain", rfc822},
        {"binary", binary},
        {"envelope-header-garbage",
         "X-VQAE-Envelope: not base64 at all\r\nX-VQAE-Input-Data: ###\r\n\r\nbody"},
    };
    std::vector<std::string> files;
    for (const auto &[name, content] : cases) files.push_back(write(name, content));
    Result r = run(files);
    ASSERT_EQ(r.status, 0);
    std::vector<Message> messages = parse(r.out);
    // Even the empty file must give an entry of its own.
    ASSERT_EQ(messages.size(), cases.size());
    for (const Message &m : messages) {
        EXPECT_EQ(m.disposition, 0) << m.file;
        EXPECT_GE(m.entities, 1) << m.file;
    }
    // The closing bracket shows that the array was finished, not cut off midway.
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "]\n");
}

TEST_F(Crafted, UnreadableFileIsReportedAndTheRestAnalysed) {
    std::string good = write("good", "Subject: x\r\n\r\nhello");
    // The missing file comes first, so the good one appears only if msgdump carries on after the
    // error; the status still has to be 1.
    Result r = run({dir + "/missing", good});
    EXPECT_EQ(r.status, 1);
    std::vector<Message> messages = parse(r.out);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].disposition, 0);
    EXPECT_EQ(run({}).status, 1);  // usage
}

// An mbox is read as tarvik reads it: one entry per message, the "From " line no header.
TEST_F(Crafted, MboxGivesOneEntryPerMessage) {
    std::string box = write("box.mbox",
                            "From a@example.org Mon Jun  2 10:00:00 2025\nSubject: one\n\nfirst\n"
                            "From b@example.org Mon Jun  2 10:01:00 2025\nSubject: two\n\nsecond\n"
                            "From c@example.org Mon Jun  2 10:02:00 2025");
    std::string cr = write("cr.mbox", "From a@example.org Mon Jun  2 10:00:00 2025\rSubject: one\r\rfirst\r");
    Result r = run({box, cr});
    ASSERT_EQ(r.status, 0);
    std::vector<Message> messages = parse(r.out);
    // Three messages come from the first box and one from the second, whose line ends are lone
    // CRs. The numbering after "#" starts again at 1 for the second file.
    ASSERT_EQ(messages.size(), 4u) << r.out;
    EXPECT_EQ(messages[0].file, box + "#1");
    EXPECT_EQ(messages[1].file, box + "#2");
    EXPECT_EQ(messages[2].file, box + "#3");  // the last "From " line: an empty message
    EXPECT_EQ(messages[3].file, cr + "#1");
    EXPECT_EQ(r.out.find("example.org Mon Jun"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"size\": 20,"), std::string::npos);  // "Subject: one\n\nfirst\n"
    // The value keeps the space that follows the colon.
    EXPECT_NE(r.out.find("\"name\": \"Subject\", \"value\": \" two\""), std::string::npos);
}

}  // namespace
