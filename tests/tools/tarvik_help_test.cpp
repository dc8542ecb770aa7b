// tarvik's usage: the whole of it on --help, one command's with COMMAND --help, and a wrong
// argument named with its command's usage (exit 2).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// What one run of the program leaves behind; status stays -1 when the run never started or did not
// exit normally, so it matches neither 0 nor 2.
struct Outcome {
    int status = -1;
    std::string out;  // standard output, or standard error with err
};

// Runs the program through the shell and collects one of its two output streams. The arguments go
// in unquoted, so the shell splits them at spaces and a caller must quote special characters
// itself.
Outcome tarvik(const std::string &args, bool err = false) {
    // The order of the redirections matters: standard error first takes over the pipe, then
    // standard output is dropped. The other way round both would end in /dev/null.
    std::string cmd = std::string(TARVIK_TOOLS_DIR) + "/tarvik " + args + (err ? " 2>&1 >/dev/null" : " 2>/dev/null");
    Outcome r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, got);
    // Closing comes after the read loop has reached end of file, and yields the wait status that
    // the next line decodes.
    int rc = pclose(p);
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return r;
}

TEST(TarvikHelp, HelpListsEveryCommandAndTheDefaults) {
    for (const char *form : {"--help", "help"}) {
        Outcome r = tarvik(form);
        EXPECT_EQ(r.status, 0) << form;
        // Searching backwards from position 0 can only match at the very start, so nothing may be
        // printed before the usage line.
        EXPECT_EQ(r.out.rfind("usage: tarvik [--lib PATH]", 0), 0u) << r.out;
        // The line break, indent and trailing space tie each name to its own list line: "ip"
        // inside a longer word does not count.
        for (const char *command : {"version", "config", "score", "categories", "envelope", "kv", "checks",
                                    "header", "ip"})
            EXPECT_NE(r.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
        // The library path is joined at compile time, so the macro has to be a string literal.
        EXPECT_NE(r.out.find("defaults: --lib " TARVIK_LIBRARY_PATH " --config-dir "), std::string::npos) << r.out;
    }
}

TEST(TarvikHelp, OneCommandsUsage) {
    struct Case {
        const char *command;
        const char *line;
    };
    // Each text is a piece of that command's own usage.
    const Case cases[] = {
        {"score", "--start-checks"}, {"checks", "checks --manifests"}, {"ip", "ip [--form 0|40|41|42]"},
        {"kv", "kv encode K=V"},     {"version", "version "},         {"header", "header [--result] LINE"},
    };
    for (const Case &c : cases) {
        Outcome r = tarvik(std::string(c.command) + " --help");
        EXPECT_EQ(r.status, 0) << c.command;
        EXPECT_EQ(r.out.rfind(std::string("usage: tarvik [GLOBAL OPTIONS] ") + c.command, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        // The full help has an indented categories line, so finding one here would mean the whole
        // list was printed.
        EXPECT_EQ(r.out.find("  categories"), std::string::npos) << "only the one command: " << r.out;
        Outcome h = tarvik(std::string("help ") + c.command);
        EXPECT_EQ(h.out, r.out);
    }
}

TEST(TarvikHelp, WaitBeforeTakesSeconds) {
    Outcome h = tarvik("score --help");
    EXPECT_NE(h.out.find("--wait-before SECONDS"), std::string::npos) << h.out;
    // The first two lie just outside the range 0 to 3600, the third is no number.
    for (const char *bad : {"-1", "3601", "x"}) {
        Outcome r = tarvik(std::string("score --wait-before ") + bad + " x", true);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.out.find("tarvik: --wait-before takes 0 to 3600 seconds"), std::string::npos) << r.out;
    }
}

TEST(TarvikHelp, AWrongArgumentNamesItselfAndItsCommandsUsage) {
    Outcome r = tarvik("score --bogus x", true);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("tarvik: score does not take '--bogus'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("usage: tarvik [GLOBAL OPTIONS] score"), std::string::npos) << r.out;
    Outcome k = tarvik("kv frobnicate", true);
    EXPECT_EQ(k.status, 2);
    EXPECT_NE(k.out.find("usage: tarvik [GLOBAL OPTIONS] kv"), std::string::npos) << k.out;
    Outcome u = tarvik("bogus", true);
    EXPECT_EQ(u.status, 2);
    EXPECT_NE(u.out.find("tarvik: unknown command 'bogus'"), std::string::npos) << u.out;
    EXPECT_EQ(tarvik("", true).status, 2);
}

}  // namespace
