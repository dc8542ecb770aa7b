// The analysis and scoring outputs on the test corpora (our samples, Python's e-mail test messages
// and the generated messages of data/corpus) against outputs recorded before speed work: msgdump
// as one FNV-1a digest per message, tarvik score in full. Work that changes a result on purpose
// records them again (tests/tools/data/record.sh) in its own commit, saying why. On a mismatch the
// output is left in the build directory for a diff.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

namespace {

const std::string k_source = TARVIK_SOURCE_DIR;
const std::string k_tools = TARVIK_TOOLS_DIR;
const std::string k_corpus = "samples/* tests/analysis/data/email/msg_*.txt tests/tools/data/corpus/*.eml";

std::string run(const std::string &command) {
    std::string full = "cd '" + k_source + "' && " + command + " " + k_corpus + " 2>/dev/null";
    std::string out;
    FILE *p = popen(full.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    out += "rc=" + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) + "\n";
    // The header's time stamp is the only field that moves from run to run.
    return std::regex_replace(out, std::regex("ts=[0-9a-f]+"), "ts=X");
}

std::string recorded(const std::string &name) {
    std::ifstream in(k_source + "/tests/tools/data/recorded/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void expect_recorded(const std::string &name, const std::string &actual) {
    std::string expected = recorded(name);
    if (actual != expected) {
        std::ofstream(name + ".actual", std::ios::binary) << actual;
        ADD_FAILURE() << name << " differs from the recorded output; see " << name << ".actual";
    }
}

// One line per message: its file name and the digest of its dump.
std::string digests(const std::string &dump) {
    std::ostringstream out;
    std::istringstream in(dump);
    std::string line, file;
    uint64_t h = 14695981039346656037ull;
    auto flush = [&] {
        if (!file.empty()) out << file << " " << std::hex << h << std::dec << "\n";
        h = 14695981039346656037ull;
    };
    while (std::getline(in, line)) {
        if (line.rfind("  \"file\": ", 0) == 0) {
            flush();
            file = line.substr(10);
        }
        for (unsigned char c : line + "\n") h = (h ^ c) * 1099511628211ull;
    }
    flush();
    return out.str();
}

TEST(RecordedOutputs, MsgdumpIsUnchanged) {
    expect_recorded("msgdump.digests", digests(run("'" + k_tools + "/msgdump'")));
}

TEST(RecordedOutputs, ScoresAreUnchanged) {
    for (const char *mode : {"message", "content", "features"})
        expect_recorded(std::string("score-") + mode + ".txt",
                        run("'" + k_tools + "/tarvik' --log-level 3 score --mode " + mode));
    expect_recorded("score-json.txt", run("'" + k_tools + "/tarvik' --log-level 3 score --json"));
}

}  // namespace
