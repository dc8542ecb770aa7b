// The profiler's stream and header are process-wide: each case runs in a child process of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lua/lua_script.h"
#include "tests/lua/lua_test_support.h"

namespace {

// Each successful call makes a new empty directory, so a profile found there comes from the
// current case. If none can be made, /tmp itself is used.
std::string temp_dir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/luaprof_XXXXXX";
    if (mkdtemp(dir) == nullptr) return "/tmp";
    return dir;
}

// A file that can't be opened gives an empty vector, so callers check for that before touching
// lines[0]. They read while the profiled process is still running, so records must have reached
// the file by then, not just at exit.
std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(f, line)) lines.push_back(line);
    return lines;
}

// Compiles and runs src with the last constructor argument true, the mode that profiles;
// ProductionModeDoesNotProfile passes false. The script is destroyed on return, before the caller
// reads the profile.
bool compile_dev(const std::string &src, luatest::Recorder *rec) {
    LuaScript s("CLF", luatest::test_components, 4096, true);
    vq_bytebuf out{};
    vq_string source{src.data(), src.size()};
    bool ok = s.compile(&source, &luatest::run_hooks, &luatest::script_hooks, rec, &out);
    vq_buffer_release(&out);
    return ok;
}

// Runs check in a child process and expects it to exit with 0.
#define IN_CHILD(check) EXPECT_EXIT({ std::exit((check) ? 0 : 1); }, ::testing::ExitedWithCode(0), "")

// The check functions return false at the first mismatch instead of using gtest assertions, since
// they run in the child and the parent sees its exit status.
bool calls_profile(const std::string &path) {
    // The environment has to be set before the first script of the process, because the stream
    // chosen then is kept. Clearing LUAPROF_TYPE keeps a value inherited from the shell from
    // hiding the default.
    setenv("LUAPROF_FILE", path.c_str(), 1);
    unsetenv("LUAPROF_TYPE");
    luatest::Recorder rec;
    // The "+ 1" keeps the call to inner from being a tail call, which would replace the frame of
    // outer and change the enter and exit records.
    if (!compile_dev("local function inner() return 1 end\nlocal function outer() return inner() + 1 end\n"
                     "outer()\n",
                     &rec))
        return false;
    std::vector<std::string> lines = read_lines(path);
    if (lines.empty() || lines[0] != "# luaprof_type=calls") return false;
    // "%09lld enter: name:line", the first record printing 0; only script functions appear
    const char *const want[] = {"enter: ?:0",    "enter: outer:2", "enter: inner:1",
                                "exit: inner:1", "exit: outer:2",  "exit: ?:0"};
    // One header and six records. This size check also keeps want[i - 1] in range below.
    if (lines.size() != 7 || lines[1].rfind("000000000 ", 0) != 0) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        // Nine digits fill positions 0 to 8, the space is at 9 and the text starts at 10, as in
        // "000000000 enter: ?:0". The length test comes first so that these positions exist.
        if (l.size() < 11 || l[9] != ' ' || l.substr(10) != want[i - 1]) return false;
        for (int d = 0; d < 9; ++d)
            if (l[d] < '0' || l[d] > '9') return false;
    }
    return true;
}

TEST(LuaProfiler, CallsIsTheDefault) {
    std::string path = temp_dir() + "/calls.txt";
    IN_CHILD(calls_profile(path));
}

bool samples_profile(const std::string &path) {
    setenv("LUAPROF_FILE", path.c_str(), 1);
    setenv("LUAPROF_TYPE", "SAMPLES", 1);
    setenv("LUAPROF_FREQ", "0", 1);
    luatest::Recorder rec;
    // 450 stores and the return: samples at instructions 100, 200, 300 and 400
    std::string src;
    for (int i = 0; i < 450; ++i) src += "x = 1\n";
    if (!compile_dev(src, &rec)) return false;
    std::vector<std::string> lines = read_lines(path);
    // The header reports the values in effect, not the settings: SAMPLES appears in lower case and
    // the frequency 0 as 100. Four samples follow it, since just over 450 instructions pass the
    // hundred mark four times.
    if (lines.size() != 5 || lines[0] != "# luaprof_type=samples luaprof_freq=100") return false;
    for (size_t i = 1; i < lines.size(); ++i)
        if (lines[i] != "?:0") return false;  // the nameless main chunk, defined at line 0
    return true;
}

TEST(LuaProfiler, SamplesInCapitalsWithFrequencyZeroSampleEvery100Instructions) {
    std::string path = temp_dir() + "/samples.txt";
    IN_CHILD(samples_profile(path));
}

bool sample_stack(const std::string &path) {
    setenv("LUAPROF_FILE", path.c_str(), 1);
    setenv("LUAPROF_TYPE", "sample", 1);
    setenv("LUAPROF_FREQ", "7", 1);
    luatest::Recorder rec;
    // The loop runs 20 rounds of at least two instructions, so with a sample every 7 some must
    // land inside inner. Adding 0 avoids a tail call, which would drop outer from the stack.
    if (!compile_dev("function inner() local n = 0 for i = 1, 20 do n = n + i end return n end\n"
                     "function outer() return inner() + 0 end\nouter()\n",
                     &rec))
        return false;
    std::vector<std::string> lines = read_lines(path);
    if (lines.empty() || lines[0] != "# luaprof_type=samples luaprof_freq=7") return false;
    // One full stack is enough, as other samples may fall in outer or in the main chunk alone.
    for (size_t i = 1; i < lines.size(); ++i)
        if (lines[i] == "inner:1;outer:2;?:0") return true;
    return false;
}

TEST(LuaProfiler, SamplesListTheStackInnermostFirst) {
    std::string path = temp_dir() + "/stack.txt";
    IN_CHILD(sample_stack(path));
}

bool lines_profile(const std::string &path) {
    setenv("LUAPROF_FILE", path.c_str(), 1);
    setenv("LUAPROF_TYPE", "Lines", 1);
    luatest::Recorder rec;
    std::string src = "local a = 1\nlocal b = 2\nfunction f() return a + b end\n";
    if (!compile_dev(src, &rec)) return false;
    // a worker's stripped code has no lines: it adds nothing
    bool ok = false;
    std::string kept = luatest::compile_kept(src, &rec, &ok);
    // Also created in profiling mode, so the silence comes from the stripped code and not from the
    // mode.
    LuaScript w("CLF", luatest::test_components, 4096, true);
    if (!ok || !w.load_kept(kept.data(), kept.size())) return false;
    std::vector<std::string> lines = read_lines(path);
    // The exact comparison proves that neither compile_kept nor load_kept added a record. CLF:3
    // comes from the statement that defines f, whose body is never called.
    return lines == std::vector<std::string>{"# luaprof_type=lines", "CLF:1", "CLF:2", "CLF:3"};
}

TEST(LuaProfiler, LinesNameTheChunkAndLine) {
    std::string path = temp_dir() + "/lines.txt";
    IN_CHILD(lines_profile(path));
}

bool one_header(const std::string &path) {
    setenv("LUAPROF_FILE", path.c_str(), 1);
    setenv("LUAPROF_TYPE", "calls", 1);
    luatest::Recorder rec;
    if (!compile_dev("x = 1", &rec)) return false;
    setenv("LUAPROF_TYPE", "lines", 1);  // later scripts keep the stream and write no second header
    setenv("LUAPROF_FILE", "/nonexistent/other.txt", 1);
    if (!compile_dev("x = 2", &rec)) return false;
    std::vector<std::string> lines = read_lines(path);
    int headers = 0;
    for (const std::string &l : lines)
        if (l.rfind("# luaprof_type=", 0) == 0) ++headers;
    // The header count is tested first, so lines is not empty when its first and last elements are
    // read. The last record "CLF:1" has the form of the lines type: the second script took the new
    // type but still wrote to the first file.
    return headers == 1 && lines[0] == "# luaprof_type=calls" && lines.back() == "CLF:1";
}

TEST(LuaProfiler, HeaderOncePerProcess) {
    std::string path = temp_dir() + "/once.txt";
    IN_CHILD(one_header(path));
}

bool unrecognized(const std::string &path) {
    setenv("LUAPROF_FILE", path.c_str(), 1);
    setenv("LUAPROF_TYPE", "everything", 1);
    luatest::Recorder rec;
    if (!compile_dev("local function g() end g()", &rec)) return false;
    std::vector<std::string> lines = read_lines(path);
    // More than one line is required, so that falling back means records are written and not just
    // the header.
    return !lines.empty() && lines[0] == "# luaprof_type=calls" && lines.size() > 1;
}

TEST(LuaProfiler, UnrecognizedTypeFallsBackToCalls) {
    std::string path = temp_dir() + "/bogus.txt";
    // Written out because IN_CHILD accepts any error output, while here the warning on standard
    // error has to match. The dollar sign is escaped, as it would otherwise be an anchor in the
    // pattern.
    EXPECT_EXIT({ std::exit(unrecognized(path) ? 0 : 1); }, ::testing::ExitedWithCode(0),
                "unrecognized \\$LUAPROF_TYPE setting");
}

bool unopenable_file(const std::string &out) {
    // standard output goes to a file, so that what stays on it can be read back
    if (freopen(out.c_str(), "w", stdout) == nullptr) return false;
    // The directory does not exist, so opening the file for writing fails.
    setenv("LUAPROF_FILE", "/nonexistent/dir/profile.txt", 1);
    unsetenv("LUAPROF_TYPE");
    luatest::Recorder rec;
    if (!compile_dev("x = 1", &rec)) return false;
    // Standard output is normally fully buffered once it goes to a file, so without the flush the
    // header could still be in memory when the file is read.
    fflush(stdout);
    std::vector<std::string> lines = read_lines(out);
    return !lines.empty() && lines[0] == "# luaprof_type=calls";
}

TEST(LuaProfiler, UnopenableFileKeepsStandardOutput) {
    std::string out = temp_dir() + "/stdout.txt";
    EXPECT_EXIT({ std::exit(unopenable_file(out) ? 0 : 1); }, ::testing::ExitedWithCode(0),
                "unable to open \\$LUAPROF_FILE for writing");
}

bool production_writes_nothing(const std::string &path) {
    setenv("LUAPROF_FILE", path.c_str(), 1);
    // The path is set as in the other cases, so the false passed here is what keeps the profiler
    // off.
    LuaScript s("CLF", luatest::test_components, 4096, false);
    std::string src = "local function g() end g()";
    vq_bytebuf out{};
    vq_string source{src.data(), src.size()};
    bool ok = s.compile(&source, nullptr, nullptr, nullptr, &out);
    vq_buffer_release(&out);
    // The file must not even have been created. Testing ok first keeps a script that failed to
    // compile from passing as one that wrote nothing.
    return ok && access(path.c_str(), F_OK) != 0;
}

TEST(LuaProfiler, ProductionModeDoesNotProfile) {
    std::string path = temp_dir() + "/none.txt";
    IN_CHILD(production_writes_nothing(path));
}

}  // namespace
